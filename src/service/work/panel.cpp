// The "WorkService" front-end service: every method the web panel's work
// pages call, bound by name. Request records arrive as JSON objects and are
// read strictly; results go back in the records' own JSON form.
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/setting_keys.h"
#include "service/work/frontend.h"
#include "service/work/market/marrowick.h"
#include "service/work/service.h"
#include "service/work/skillstore/marrowick_install.h"
#include "shell/bridge/binding.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindell::service::work {
namespace {

// A result as the panel's JSON.
template <class T>
nlohmann::json panelJSON(const T& v) {
  if constexpr (base::DeclaresFields<T>) {
    return nlohmann::json::parse(base::RecordToJSON(v).dump());
  } else if constexpr (shell::binding::IsVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(panelJSON(e));
    return out;
  } else {
    return shell::binding::PanelJSON(v);
  }
}

// The i-th argument. A record is read strictly from its object; a missing
// one is the empty record.
template <class T>
base::Result<T> panelArg(const nlohmann::json& args, std::size_t i) {
  if constexpr (base::DeclaresFields<T>) {
    const nlohmann::json* v = nullptr;
    if (args.is_array() && i < args.size()) v = &args[i];
    if (!args.is_array() && i == 0) v = &args;
    T out{};
    if (v == nullptr || v->is_null()) return out;
    // What the page sent, of the wrong shape: its mistake.
    auto refuse = [i](std::string why) {
      return base::Err(base::Error(fmt::format("argument {}: {}", i + 1, why), std::string(base::kInvalidRequestCode)));
    };
    if (!v->is_object()) return refuse("want an object");
    if (auto st = base::ReadJSONStrict(*v, out); !st) return refuse(st.error().message());
    return out;
  } else {
    return shell::binding::Arg<T>(args, i);
  }
}

template <class R>
base::Result<nlohmann::json> finish(R&& r) {
  using Raw = std::decay_t<R>;
  if constexpr (std::is_same_v<Raw, base::Status>) {
    if (!r) return tl::unexpected(r.error());
    return nlohmann::json();
  } else if constexpr (shell::binding::IsResult<Raw>::value) {
    if (!r) return tl::unexpected(r.error());
    return panelJSON(*r);
  } else {
    return panelJSON(r);
  }
}

template <class... A, class F, std::size_t... I>
base::Result<nlohmann::json> invoke(const F& fn, const base::Context& ctx, const nlohmann::json& args,
                                    std::index_sequence<I...>) {
  std::tuple<base::Result<A>...> parsed{panelArg<A>(args, I)...};
  std::optional<base::Error> bad;
  [[maybe_unused]] auto check = [&](const auto& r) {
    if (!bad && !r) bad = r.error();
  };
  (check(std::get<I>(parsed)), ...);
  if (bad) return tl::unexpected(*bad);
  return finish(fn(ctx, std::move(*std::get<I>(parsed))...));
}

// Adds name, whose parameters after the context are A..., answered by fn.
template <class... A, class F>
void method(shell::FrontendService& fs, std::string name, F fn) {
  fs.AddMethod(std::move(name), [fn = std::move(fn)](const base::Context& ctx,
                                                     const nlohmann::json& args) -> base::Result<nlohmann::json> {
    return invoke<A...>(fn, ctx, args, std::index_sequence_for<A...>{});
  });
}

// The methods' way to the current runner: a lease held until Release.
workRunnerAccess accessOf(const std::shared_ptr<WorkService>& svc) {
  return {[svc]() -> base::Result<workRunnerLease> {
    auto lease = std::make_shared<runnerLease>(svc->acquireRunner());
    std::shared_ptr<workRunner> runner = lease->runner();
    return workRunnerLease{std::move(runner), [lease] { lease->Release(); }};
  }};
}

// The marketplace installs into the current runner's skill store.
workSkillStoreAcquirer skillStoreOf(const std::shared_ptr<WorkService>& svc) {
  return [svc]() -> base::Result<workSkillStoreLease> {
    auto lease = std::make_shared<runnerLease>(svc->acquireRunner());
    if (!lease->runner() || !lease->runner()->skillStore()) return base::Err(kWorkSkillUnavailable);
    return workSkillStoreLease{lease->runner()->skillStore(), [lease] { lease->Release(); }};
  };
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewWorkPanelService(std::shared_ptr<WorkService> svc) {
  auto fs = std::make_shared<shell::HookedService>(
      "WorkService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); },
      [svc] { (void)svc->ServiceShutdown(base::Context()); });
  using Ctx = const base::Context&;
  using Text = std::string;
  method(*fs, "IsEnabled", [svc](Ctx) { return svc->IsEnabled(); });
  shell::Bind(*fs, "GetWorkKnowledgeSettings", svc, &WorkService::GetWorkKnowledgeSettings);
  // A key the settings have not (a misspelt switch) is named before anything is read.
  fs->AddMethod("UpdateWorkKnowledgeSettings",
                [svc](Ctx ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
                  auto sent = shell::binding::Arg<nlohmann::json>(args, 0);
                  if (!sent) return tl::unexpected(sent.error());
                  if (auto st = CheckWorkKnowledgeKeys(*sent); !st) return tl::unexpected(st.error());
                  WorkKnowledgeSettings settings;
                  from_json(*sent, settings);
                  return shell::binding::Finish(svc->UpdateWorkKnowledgeSettings(ctx, std::move(settings)));
                });

  // Configuration and workspace; no runner needed.
  method(*fs, "GetWorkConfig", [svc](Ctx ctx) { return svc->GetWorkConfig(ctx); });
  // The keys the call names change; the others keep their values.
  fs->AddMethod("SetWorkConfig", [svc](Ctx ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    const nlohmann::json* given = args.is_array() ? (args.empty() ? nullptr : &args[0]) : &args;
    if (given == nullptr || given->is_null()) {
      return base::Err(base::Error("argument 1: want an object", std::string(base::kInvalidRequestCode)));
    }
    // A key nothing reads is refused, not taken in silence.
    if (auto st = config::CheckWorkConfigKeys(*given); !st) return tl::unexpected(st.error());
    auto changed = svc->ChangeWorkSettings(ctx, *given);
    if (!changed) return tl::unexpected(changed.error());
    return nlohmann::json{{"config", changed->Work},
                          {"applies_at_next_start", changed->NextStart},
                          {"work_tools_ignored", config::ToolSwitchesIgnoredByProfile(changed->Work)}};
  });
  auto fe = std::make_shared<workFrontEnd>(accessOf(svc));
  method<Text>(*fs, "ValidateWorkspaceDir", [fe](Ctx ctx, Text p) { return fe->ValidateWorkspaceDir(ctx, p); });
  method(*fs, "ListSkills", [fe](Ctx ctx) { return fe->ListSkills(ctx); });
  method(*fs, "GetWorkspaceAccess", [fe](Ctx ctx) { return fe->GetWorkspaceAccess(ctx); });

  // Skills.
  method<WorkSkillQuery>(*fs, "ListWorkSkills", [fe](Ctx ctx, WorkSkillQuery q) { return fe->ListWorkSkills(ctx, q); });
  method<Text>(*fs, "GetWorkSkill", [fe](Ctx ctx, Text id) { return fe->GetWorkSkill(ctx, id); });
  method<WorkSkillImportInput>(*fs, "ImportWorkSkill",
                               [fe](Ctx ctx, WorkSkillImportInput in) { return fe->ImportWorkSkill(ctx, in); });
  method<WorkSkillUpdateInput>(*fs, "UpdateWorkSkill",
                               [fe](Ctx ctx, WorkSkillUpdateInput in) { return fe->UpdateWorkSkill(ctx, in); });
  method<Text, bool>(*fs, "SetWorkSkillEnabled",
                     [fe](Ctx ctx, Text id, bool on) { return fe->SetWorkSkillEnabled(ctx, id, on); });
  method<Text, Text>(*fs, "ApproveWorkSkill", [fe](Ctx ctx, Text id, Text fingerprint) {
    return fe->ApproveWorkSkill(ctx, id, fingerprint);
  });
  method<Text>(*fs, "RemoveWorkSkill", [fe](Ctx ctx, Text id) { return fe->RemoveWorkSkill(ctx, id); });
  method<Text>(*fs, "RestoreWorkSkill", [fe](Ctx ctx, Text id) { return fe->RestoreWorkSkill(ctx, id); });
  method(*fs, "RefreshWorkSkills", [fe](Ctx ctx) { return fe->RefreshWorkSkills(ctx); });
  method<Text>(*fs, "OpenWorkSkillDirectory", [fe](Ctx ctx, Text id) { return fe->OpenWorkSkillDirectory(ctx, id); });
  method<Text>(*fs, "ListWorkSkillCredentialStatus",
               [fe](Ctx ctx, Text id) { return fe->ListWorkSkillCredentialStatus(ctx, id); });
  method<WorkSkillCredentialInput>(
      *fs, "SetWorkSkillCredential",
      [fe](Ctx ctx, WorkSkillCredentialInput in) { return fe->SetWorkSkillCredential(ctx, in); });
  method<Text, Text>(*fs, "DeleteWorkSkillCredential",
                     [fe](Ctx ctx, Text id, Text name) { return fe->DeleteWorkSkillCredential(ctx, id, name); });
  method<Text>(*fs, "ListWorkSkillRuntimeStatus",
               [fe](Ctx ctx, Text id) { return fe->ListWorkSkillRuntimeStatus(ctx, id); });
  method<Text>(*fs, "PrepareWorkSkillRuntime", [fe](Ctx ctx, Text id) { return fe->PrepareWorkSkillRuntime(ctx, id); });
  method<Text>(*fs, "RepairWorkSkillRuntime", [fe](Ctx ctx, Text id) { return fe->RepairWorkSkillRuntime(ctx, id); });
  method<Text>(*fs, "RemoveWorkSkillRuntime", [fe](Ctx ctx, Text id) { return fe->RemoveWorkSkillRuntime(ctx, id); });

  // The online skill marketplace, installing into the current runner's store.
  auto market = std::make_shared<MarrowickClient>(
      MarrowickClientOptions{.BaseURL = svc->opts().MarrowickBaseURL, .DataDir = workServiceDataDir(svc->opts())});
  method(*fs, "ListMarrowickCategories", [market](Ctx ctx) { return market->ListMarrowickCategories(ctx); });
  method<MarrowickSkillQuery>(*fs, "SearchMarrowickSkills",
                              [market](Ctx ctx, MarrowickSkillQuery q) { return market->SearchMarrowickSkills(ctx, q); });
  method<Text>(*fs, "GetMarrowickSkill", [market](Ctx ctx, Text slug) { return market->GetMarrowickSkill(ctx, slug); });
  method<MarrowickInstallInput>(*fs, "InstallMarrowickSkill",
                                [market, acquire = skillStoreOf(svc)](Ctx ctx, MarrowickInstallInput in) {
                                  return InstallMarrowickSkill(ctx, *market, in, acquire);
                                });

  // Portable toolchains; no runner needed.
  method(*fs, "ListWorkToolchains", [svc](Ctx ctx) { return svc->ListWorkToolchains(ctx); });
  method<Text, Text>(*fs, "InstallWorkToolchain",
                     [svc](Ctx ctx, Text kind, Text version) { return svc->InstallWorkToolchain(ctx, kind, version); });

  // Memories.
  method<WorkMemoryQuery>(*fs, "ListWorkMemories",
                          [fe](Ctx ctx, WorkMemoryQuery q) { return fe->ListWorkMemories(ctx, q); });
  method<WorkMemoryRecord>(*fs, "RememberWorkMemory",
                           [fe](Ctx ctx, WorkMemoryRecord m) { return fe->RememberWorkMemory(ctx, std::move(m)); });
  method<WorkMemoryRecord>(*fs, "UpdateWorkMemory",
                           [fe](Ctx ctx, WorkMemoryRecord m) { return fe->UpdateWorkMemory(ctx, m); });
  method<Text>(*fs, "DeleteWorkMemory", [fe](Ctx ctx, Text id) { return fe->DeleteWorkMemory(ctx, id); });
  method<Text>(*fs, "RestoreWorkMemory", [fe](Ctx ctx, Text id) { return fe->RestoreWorkMemory(ctx, id); });
  method<Text>(*fs, "ListWorkMemoryAudit", [fe](Ctx ctx, Text id) { return fe->ListWorkMemoryAudit(ctx, id); });

  // Conversation threads.
  method(*fs, "ListWorkSessions", [fe](Ctx ctx) { return fe->ListWorkSessions(ctx); });
  method<Text>(*fs, "GetWorkSession", [fe](Ctx ctx, Text thread) { return fe->GetWorkSession(ctx, thread); });
  method<Text>(*fs, "DeleteWorkSession", [fe](Ctx ctx, Text thread) { return fe->DeleteWorkSession(ctx, thread); });
  return fs;
}

}  // namespace brindell::service::work
