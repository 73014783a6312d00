/*
 * Puts the IM gateway's operations behind named calls that the web panel makes with JSON
 * arguments. A call decodes its arguments first and reaches the service only if that succeeds; the
 * result or status is then turned back into JSON by Answer or AnswerStatus. The panel object and
 * every handler hold a shared pointer to one service, so they all act on the same gateway state.
 * The panel object itself carries only the start-up and shutdown hooks.
 */
#include "service/gateway/panel.h"

#include "base/text/json.h"
#include "logger/logger.h"
#include "shell/bridge/binding.h"

#include <nlohmann/json.hpp>

namespace brindell::service::gateway {

namespace {

using shell::binding::Arg;
using shell::binding::ArgumentFault;

// Holds only the life-cycle hooks. The callable methods are registered on an instance after
// construction, by NewGatewayPanelService.
class GatewayPanel : public shell::FrontendService {
 public:
  explicit GatewayPanel(std::shared_ptr<GatewayService> svc) : FrontendService(kPanelServiceName), svc_(std::move(svc)) {}
  // A failed start-up is returned to the shell, whereas a failed shutdown is only logged.
  base::Status OnStartup(const base::Context& ctx) override { return svc_->ServiceStartup(ctx); }
  void OnShutdown() override {
    // The hook receives no context and returns nothing, so a fresh context is made here and the
    // log is the only place a failed write can appear.
    if (auto st = svc_->ServiceShutdown(base::Context()); !st) {
      logger::ProcessLogger()->Warn("Failed to write the gateway state at shutdown", {{"error", st.error().message()}});
    }
  }

 private:
  std::shared_ptr<GatewayService> svc_;
};

// A result as the panel's JSON, through the shared encoder (invalid UTF-8
// from a platform becomes U+FFFD instead of failing the call).
template <typename R>
base::Result<nlohmann::json> Answer(const R& r) {
  // A service error passes on unchanged; only a successful value is encoded.
  if (!r) return tl::unexpected(r.error());
  // ToJSON is chosen by the type of *r, so a method with a new result type needs its own ToJSON
  // overload. The value goes to text and back, and a parse error would become the answer of the
  // call.
  return base::ParseJSON(base::EncodeJSON(ToJSON(*r)));
}

// A status as the panel's answer: null on success.
base::Result<nlohmann::json> AnswerStatus(const base::Status& st) {
  if (!st) return tl::unexpected(st.error());
  return nlohmann::json();
}

// The first argument decoded strictly as a record.
template <typename T>
base::Result<T> RecordArg(const nlohmann::json& args, base::Result<T> (*decode)(const nlohmann::json&)) {
  // A first argument that Arg refuses ends the call here with Arg's own error.
  auto raw = Arg<nlohmann::json>(args, 0);
  if (!raw) return tl::unexpected(raw.error());
  auto in = decode(*raw);
  // The argument was there but is not a valid record, so the decoder's error is wrapped with the
  // argument's index, 0.
  if (!in) return base::Err(ArgumentFault(0, in.error()));
  return in;
}

}  // namespace

// Each handler captures its own copy of svc, so the service lives at least as long as the returned
// object or any handler. The method names are the strings the panel calls by; renaming one here
// breaks its callers.
std::shared_ptr<shell::FrontendService> NewGatewayPanelService(std::shared_ptr<GatewayService> svc) {
  auto fs = std::make_shared<GatewayPanel>(svc);
  using Args = const nlohmann::json&;
  using C = const base::Context&;
  // The arguments parameter is unnamed and unread: whatever the panel passes is ignored.
  fs->AddMethod("GetState", [svc](C ctx, Args) { return Answer(svc->GetState(ctx)); });
  // Takes the same steps as RecordArg, written out in place.
  fs->AddMethod("UpsertCredential", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto raw = Arg<nlohmann::json>(args, 0);
    if (!raw) return tl::unexpected(raw.error());
    auto input = DecodeUpsertCredentialInput(*raw);
    if (!input) return base::Err(ArgumentFault(0, input.error()));
    // The decoded input is moved out and is not read again after this call.
    return Answer(svc->UpsertCredential(ctx, std::move(*input)));
  });
  fs->AddMethod("CheckCredential", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto platform = Arg<std::string>(args, 0);
    if (!platform) return tl::unexpected(platform.error());
    // The platform string goes on exactly as decoded; nothing is trimmed or checked against known
    // platforms here.
    return Answer(svc->CheckCredential(ctx, *platform));
  });
  fs->AddMethod("SetAgentOnline", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->SetAgentOnline(ctx, *id));
  });
  fs->AddMethod("SetAgentOffline", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->SetAgentOffline(ctx, *id));
  });

  fs->AddMethod("StartBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeStartBindInput);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->StartBinding(ctx, std::move(*in)));
  });
  fs->AddMethod("GetSession", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->GetSession(ctx, *id));
  });
  fs->AddMethod("SimulateScan", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeSimulateScanInput);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->SimulateScan(ctx, std::move(*in)));
  });
  fs->AddMethod("ConfirmBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeConfirmBindInput);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->ConfirmBinding(ctx, std::move(*in)));
  });
  fs->AddMethod("CancelBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->CancelBinding(ctx, *id));
  });

  fs->AddMethod("GetAssistantChatIMState",
                [svc](C ctx, Args) { return Answer(svc->GetAssistantChatIMState(ctx)); });
  fs->AddMethod("UpdateAssistantChatIMStrategy", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeAssistantChatIMStrategy);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->UpdateAssistantChatIMStrategy(ctx, std::move(*in)));
  });
  fs->AddMethod("StartAssistantChatIMBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeStartAssistantChatIMBindingInput);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->StartAssistantChatIMBinding(ctx, std::move(*in)));
  });
  fs->AddMethod("CancelAssistantChatIMBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->CancelAssistantChatIMBinding(ctx, *id));
  });
  fs->AddMethod("UnbindAssistantChatIMBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    // Unbinding yields a status and not a record, so the panel gets null on success, unlike the
    // cancel call above.
    return AnswerStatus(svc->UnbindAssistantChatIMBinding(ctx, *id));
  });

  fs->AddMethod("ListConnectors", [svc](C ctx, Args) { return Answer(svc->ListConnectors(ctx)); });
  fs->AddMethod("StartPlatformBinding", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeStartPlatformBindingInput);
    if (!in) return tl::unexpected(in.error());
    return Answer(svc->StartPlatformBinding(ctx, *in));
  });
  fs->AddMethod("GetBindingSession", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->GetBindingSession(ctx, *id));
  });
  fs->AddMethod("SendMessage", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto in = RecordArg(args, &DecodeOutboundMessage);
    if (!in) return tl::unexpected(in.error());
    // Null tells the panel only that the service reported success; no message record comes back.
    return AnswerStatus(svc->SendMessage(ctx, *in));
  });
  return fs;
}

}  // namespace brindell::service::gateway
