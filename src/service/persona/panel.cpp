#include "service/persona/panel.h"

#include "base/text/json.h"
#include "logger/logger.h"
#include "shell/bridge/binding.h"

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace brindell::service::persona {

namespace {

using shell::binding::Arg;
using shell::binding::ArgumentFault;

// The service with its hooks: start-up loads the console, shutdown writes it.
class PersonaPanel : public shell::FrontendService {
 public:
  explicit PersonaPanel(std::shared_ptr<PersonaService> svc) : FrontendService(kPanelServiceName), svc_(std::move(svc)) {}
  base::Status OnStartup(const base::Context& ctx) override { return svc_->ServiceStartup(ctx); }
  void OnShutdown() override {
    if (auto st = svc_->ServiceShutdown(base::Context()); !st) {
      logger::ProcessLogger()->Warn("Failed to write the persona console state at shutdown",
                                    {{"error", st.error().message()}});
    }
  }

 private:
  std::shared_ptr<PersonaService> svc_;
};

template <typename T>
base::Result<T> RecordArg(const nlohmann::json& args, std::size_t i) {
  auto v = Arg<nlohmann::json>(args, i);
  if (!v) return tl::unexpected(v.error());
  base::Result<T> r = [&] {
    if constexpr (std::is_same_v<T, PersonaRecord>) {
      return DecodePersonaRecord(*v);
    } else {
      return DecodeAgentRecord(*v);
    }
  }();
  if (!r) return base::Err(ArgumentFault(i, r.error()));
  return r;
}

// A result as the panel's JSON. It goes through the shared encoder, which
// writes invalid UTF-8 (a gateway text, say) as U+FFFD instead of failing.
template <typename R>
base::Result<nlohmann::json> Answer(const R& r) {
  if (!r) return tl::unexpected(r.error());
  if constexpr (std::is_same_v<R, base::Status>) {
    return nlohmann::json();
  } else {
    return base::ParseJSON(base::EncodeJSON(ToJSON(*r)));
  }
}

template <typename Call, typename Readers, std::size_t... I>
base::Result<nlohmann::json> CallWith(const Call& call, [[maybe_unused]] const Readers& readers, const base::Context& ctx,
                                      [[maybe_unused]] const nlohmann::json& args, std::index_sequence<I...>) {
  [[maybe_unused]] auto parsed = std::make_tuple(std::get<I>(readers)(args, I)...);
  std::optional<base::Error> bad;
  [[maybe_unused]] auto check = [&](const auto& r) {
    if (!bad && !r) bad = r.error();
  };
  (check(std::get<I>(parsed)), ...);
  if (bad) return tl::unexpected(*bad);
  return Answer(call(ctx, std::move(*std::get<I>(parsed))...));
}

// Adds a method whose parameters after the context are read, in order, by
// the readers given.
template <typename Call, typename... Readers>
void AddMethod(shell::FrontendService& fs, std::string name, Call call, Readers... readers) {
  fs.AddMethod(std::move(name), [call, readers = std::make_tuple(readers...)](
                                    const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    return CallWith(call, readers, ctx, args, std::index_sequence_for<Readers...>{});
  });
}

base::Result<std::string> Text(const nlohmann::json& args, std::size_t i) { return Arg<std::string>(args, i); }
base::Result<bool> Flag(const nlohmann::json& args, std::size_t i) { return Arg<bool>(args, i); }
base::Result<PersonaRecord> Persona(const nlohmann::json& args, std::size_t i) {
  return RecordArg<PersonaRecord>(args, i);
}
base::Result<AgentRecord> Agent(const nlohmann::json& args, std::size_t i) { return RecordArg<AgentRecord>(args, i); }
base::Result<AgentSettingsUpdate> Settings(const nlohmann::json& args, std::size_t i) {
  auto v = Arg<nlohmann::json>(args, i);
  if (!v) return tl::unexpected(v.error());
  auto r = DecodeAgentSettingsUpdate(*v);
  if (!r) return base::Err(ArgumentFault(i, r.error()));
  return r;
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewPersonaPanelService(std::shared_ptr<PersonaService> svc) {
  auto fs = std::make_shared<PersonaPanel>(svc);
  using C = const base::Context&;
  AddMethod(*fs, "GetConsoleState", [svc](C ctx) { return svc->GetConsoleState(ctx); });
  AddMethod(*fs, "UpsertPersona", [svc](C ctx, PersonaRecord p) { return svc->UpsertPersona(ctx, std::move(p)); },
            Persona);
  AddMethod(*fs, "DeletePersona", [svc](C ctx, std::string id) { return svc->DeletePersona(ctx, id); }, Text);
  AddMethod(*fs, "UpsertAgent", [svc](C ctx, AgentRecord a) { return svc->UpsertAgent(ctx, std::move(a)); }, Agent);
  AddMethod(
      *fs, "UpdateAgentSettings",
      [svc](C ctx, std::string id, AgentSettingsUpdate u) { return svc->UpdateAgentSettings(ctx, id, u); }, Text,
      Settings);
  AddMethod(*fs, "DeleteAgent", [svc](C ctx, std::string id) { return svc->DeleteAgent(ctx, id); }, Text);
  AddMethod(*fs, "SetAgentOnline",
            [svc](C ctx, std::string id, std::string reason) { return svc->SetAgentOnline(ctx, id, reason); }, Text,
            Text);
  AddMethod(*fs, "SetAgentOffline",
            [svc](C ctx, std::string id, std::string reason) { return svc->SetAgentOffline(ctx, id, reason); }, Text,
            Text);
  AddMethod(*fs, "PauseAgent", [svc](C ctx, std::string id) { return svc->PauseAgent(ctx, id); }, Text);
  AddMethod(*fs, "RestartAgent", [svc](C ctx, std::string id) { return svc->RestartAgent(ctx, id); }, Text);
  AddMethod(*fs, "TestConnection", [svc](C ctx, std::string id) { return svc->TestConnection(ctx, id); }, Text);
  AddMethod(*fs, "SetActivePersona", [svc](C ctx, std::string id) { return svc->SetActivePersona(ctx, id); }, Text);
  AddMethod(*fs, "SetActiveAgent", [svc](C ctx, std::string id) { return svc->SetActiveAgent(ctx, id); }, Text);
  AddMethod(*fs, "GetAgentRuntimeProfile",
            [svc](C ctx, std::string id) { return svc->GetAgentRuntimeProfile(ctx, id); }, Text);
  AddMethod(
      *fs, "ApplyGatewayStatus",
      [svc](C ctx, std::string id, std::string status, std::string tone, std::string connection, std::string detail,
            std::string code, std::string cause, std::string reason) {
        return svc->ApplyGatewayStatus(ctx, id, status, tone, connection, detail, code, cause, reason);
      },
      Text, Text, Text, Text, Text, Text, Text, Text);
  AddMethod(
      *fs, "RecordGatewayConversation",
      [svc](C ctx, std::string id, std::string user, std::string reply) {
        return svc->RecordGatewayConversation(ctx, id, user, reply);
      },
      Text, Text, Text);
  AddMethod(
      *fs, "UpdateGatewayMetrics",
      [svc](C ctx, std::string id, std::string delay, bool success) {
        return svc->UpdateGatewayMetrics(ctx, id, delay, success);
      },
      Text, Text, Flag);
  return fs;
}

}  // namespace brindell::service::persona
