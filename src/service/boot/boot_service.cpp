/*
 * Runs the start-up stages on a background thread and reports each one, so that clients can poll a
 * snapshot or follow events while the boot goes on. ServiceStartup sets the log and starts the
 * thread; Run calls Steps and catches what it throws, and Steps takes the stages in order, logging
 * failures it is told of as warnings and continuing. Publish replaces the displayed stage under
 * snapshot_mu_ and then notifies the event sink and the log. The diagnosis thread writes its
 * report ID under the same lock, while boot_done_ is kept apart and decides the Done that callers
 * see.
 */
#include "service/boot/boot_service.h"

#include "base/text/json.h"
#include "base/text/text.h"

#include <fmt/format.h>

namespace brindell::service::boot {
namespace {

using namespace std::chrono_literals;

// Puts ", " between the names, as in "a@1, b"; an empty list gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Found by the JSON library when a BootSnapshot is assigned to an OrderedJson. Empty texts and
// parameters are left out, while stage, progress and done are present even at their defaults.
void to_json(base::OrderedJson& j, const BootSnapshot& s) {
  j = base::OrderedJson::object();
  j["stage"] = s.Stage;
  j["progress"] = s.Progress;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (!s.MessageKey.empty()) j["message_key"] = s.MessageKey;
  if (!s.MessageParams.empty()) j["message_params"] = s.MessageParams;
  j["done"] = s.Done;
  if (!s.EnvironmentReportID.empty()) j["environment_report_id"] = s.EnvironmentReportID;
}

BootService::BootService(BootOptions options) : FrontendService("BootService"), o_(std::move(options)) {
  AddMethod("GetBootSnapshot", [this](const base::Context& ctx, const nlohmann::json&) -> base::Result<nlohmann::json> {
    auto s = GetBootSnapshot(ctx);
    if (!s) return tl::unexpected(s.error());
    base::OrderedJson j = *s;
    // Going through text turns the OrderedJson into the nlohmann::json that the method has to
    // return.
    return nlohmann::json::parse(j.dump());
  });
}

// The thread uses this object's members, so it must end before they are destroyed. Nothing here
// asks it to stop: the wait lasts until the current steps finish or react to sig_ctx.
BootService::~BootService() {
  if (task_.joinable()) task_.join();
}

base::Status BootService::ServiceStartup(const base::Context&) {
  // Must come before the thread starts, because Run, Publish and Warn use the log without testing
  // it.
  if (!o_.log) o_.log = logger::ProcessLogger();
  // A thread that has finished stays joinable until it is joined, so a repeated call starts no
  // second boot even after Run has ended, as long as WaitForBoot has not joined it.
  if (task_.joinable()) return base::Ok();
  task_ = std::jthread([this] { Run(); });
  return base::Ok();
}

// Returns at once if the thread was not started or is already joined. task_ has no lock of its
// own, so this and ServiceStartup must not run at the same time.
void BootService::WaitForBoot() {
  if (task_.joinable()) task_.join();
}

base::Result<BootSnapshot> BootService::GetBootSnapshot(const base::Context& ctx) const {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  std::shared_lock lock(snapshot_mu_);
  BootSnapshot s = snapshot_;
  // The flag overrides the stored Done. If Steps throws during "runtimes", Run still sets it, and
  // callers see that stage at 20 with done true instead of waiting for a "complete" that does not
  // come.
  s.Done = boot_done_.load();
  return s;
}

void BootService::Publish(const std::string& stage, std::int64_t progress, const std::string& key,
                          const std::string& message, const std::map<std::string, std::string>& params) {
  {
    // The displayed fields change together, so a reader does not see one stage with another's
    // message, and parameters of the previous stage do not linger. EnvironmentReportID is left
    // alone, as the diagnosis may have set it already. The lock ends before the event is sent, so
    // a listener may call GetBootSnapshot without deadlock.
    std::unique_lock lock(snapshot_mu_);
    snapshot_.Stage = stage;
    snapshot_.Progress = progress;
    snapshot_.Message = message;
    snapshot_.MessageKey = key;
    snapshot_.MessageParams = params;
    snapshot_.Done = stage == "complete";
  }
  if (o_.events) o_.events->PublishBootProgressLocalized(stage, progress, message, key, params);
  o_.log->Info("startup progress", {{"stage", stage}, {"progress", progress}, {"message", message}});
}

void BootService::Warn(const std::string& message, const base::Error& err) const {
  o_.log->Warn(message, {{"error", err.message()}});
}

// An exception that left the thread's function would terminate the process, hence the catch-all.
// The flag is set on every path out, so a failed boot also counts as done.
void BootService::Run() {
  try {
    Steps();
  } catch (const std::exception& e) {
    o_.log->Error("boot task panicked", {{"recover", e.what()}});
  } catch (...) {
    o_.log->Error("boot task panicked", {{"recover", "unknown exception"}});
  }
  boot_done_ = true;
}

void BootService::Steps() {
  const BootTargets& t = o_.targets;
  const base::Context& sig = o_.sig_ctx;
  // The result is dropped: a delay that fails does not end the boot.
  if (o_.startup_delay > 0ms) (void)base::SleepFor(sig, o_.startup_delay);

  Publish("environment_check", 10, "boot.environment_check", "Checking local environment...");
  // The diagnosis reads every disk and display adapter, seconds on a busy
  // machine, and nothing the next stages do waits on its answer: it runs
  // beside them, so the API does not wait on it, and the boot takes its
  // report before it goes on past the API server's start.
  std::jthread diagnosis;
  // Needs its own handlers, since those in Run do not cover another thread. The references it
  // captures point into o_, and if a later step throws, the jthread's destructor joins before
  // Steps is left.
  if (t.DiagnoseForBoot) {
    diagnosis = std::jthread([this, &t, &sig] {
      try {
        auto [ctx, cancel] = base::WithTimeout(sig, 8s);
        auto id = t.DiagnoseForBoot(ctx);
        // A failed diagnosis is not reported; the ID stays empty and is left out of the JSON.
        if (id) {
          std::unique_lock lock(snapshot_mu_);
          snapshot_.EnvironmentReportID = *id;
        }
      } catch (const std::exception& e) {
        o_.log->Error("boot task panicked", {{"recover", e.what()}});
      } catch (...) {
        o_.log->Error("boot task panicked", {{"recover", "unknown exception"}});
      }
    });
  }

  Publish("runtimes", 20, "boot.runtimes", "Initializing inference runtimes...");
  if (t.StartRuntimes) {
    if (auto st = t.StartRuntimes(sig); !st) Warn("inference runtime startup failed", st.error());
  }

  Publish("app_manager", 40, "boot.app_manager", "Initializing app manager...");
  if (t.StartAppManager) {
    if (auto st = t.StartAppManager(sig); !st) Warn("app manager startup failed", st.error());
  }

  Publish("api_server", 55, "boot.api_server", "Starting local API service...");
  if (t.StartAPIServer) t.StartAPIServer();
  // From here on the report ID is settled. A diagnosis still running holds the boot back, though
  // its context expires 8 seconds after it began.
  if (diagnosis.joinable()) diagnosis.join();

  Publish("finalizing", 70, "boot.finalizing", "Finalizing startup...");
  auto [host, port] = t.APIServerAddr ? t.APIServerAddr() : std::pair<std::string, int>{"", 0};
  if (port == 0 && t.ConfiguredPort) port = t.ConfiguredPort();
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  std::string base_url = fmt::format("http://{}:{}", host, port);
  if (t.SetAppAPIEndpoint) t.SetAppAPIEndpoint(base_url, "");
  if (t.SyncAGUILocalModelsWithEndpoint) t.SyncAGUILocalModelsWithEndpoint(base_url);

  Publish("token_router", 72, "boot.token_router", "Starting Token Router...");
  if (o_.token_router) {
    {
      auto [ctx, cancel] = base::WithTimeout(sig, 600s);
      // A failed installation only warns, and EnsureRunning is still tried, under its own 45
      // seconds and not what is left of the 600.
      if (auto path = o_.token_router->EnsureInstalled(ctx); !path) {
        Warn("token-router auto-install failed; continuing startup", path.error());
      }
    }
    auto [ctx, cancel] = base::WithTimeout(sig, 45s);
    if (auto st = o_.token_router->EnsureRunning(ctx, base_url); !st) Warn("token-router startup failed", st.error());
  }

  Publish("work_runtime_check", 75, "boot.work_runtime_check", "Checking Work toolchains...");
  CheckWorkToolchains();

  Publish("chat_model_restore", 95, "boot.chat_model_restore", "Checking whether to restore the last chat model...");
  RestoreChatModel();

  // Set before the last Publish, so that a listener who asks for the snapshot on "complete"
  // already gets done as true.
  boot_done_ = true;
  Publish("complete", 100, "", "");
  if (o_.events) o_.events->Publish(event::Event{"", "system_startup", {}, event::EventData{{"message", ""}}});
}

void BootService::CheckWorkToolchains() {
  if (!o_.work_toolchains) return;
  const base::Context& sig = o_.sig_ctx;
  const std::string stage = "work_runtime_check";
  // Declared outside the block so that the list outlives the 5-second context, which bounds the
  // listing alone.
  base::Result<std::vector<WorkToolchainStatus>> list = std::vector<WorkToolchainStatus>{};
  {
    auto [ctx, cancel] = base::WithTimeout(sig, 5s);
    list = o_.work_toolchains->ListWorkToolchains(ctx);
  }
  if (!list) {
    Publish(stage, 20, "boot.work_runtime_check_failed", "Work toolchain check failed; continuing startup.");
    Warn("work toolchain list failed during boot", list.error());
    return;
  }
  std::vector<WorkToolchainStatus> missing;
  std::vector<std::string> names;
  for (const auto& tc : *list) {
    if (tc.Installed) continue;
    missing.push_back(tc);
    // Kind "x" with version "2" is shown as "x@2", without a version as "x".
    names.push_back(tc.Version.empty() ? tc.Kind : tc.Kind + "@" + tc.Version);
  }
  if (missing.empty()) {
    Publish(stage, 25, "boot.work_runtime_ready", "Work toolchains are ready.");
    return;
  }
  Publish(stage, 21, "boot.work_runtime_missing", "Work toolchains are missing.", {{"tools", JoinNames(names)}});
  bool online = false;
  {
    auto [ctx, cancel] = base::WithTimeout(sig, 6s);
    // One probe decides for all missing toolchains, so that a machine without network does not try
    // each installation in turn.
    online = o_.work_toolchains->ProbeWorkToolchainNetwork(ctx);
  }
  if (!online) {
    Publish(stage, 25, "boot.work_runtime_no_network", "No network for Work toolchains; skipping auto-install.");
    o_.log->Warn("work toolchain auto-install skipped: download sources unavailable",
                 {{"missing", JoinNames(names)}});
    return;
  }
  for (const auto& tc : missing) {
    // Once the boot's context has ended, each further installation would get an expired context
    // too. Leaving here skips the closing message, but Steps still goes on to the next stage.
    if (sig.Done()) {
      Warn("work toolchain auto-install cancelled", sig.Err().error());
      return;
    }
    Publish(stage, 22, "boot.work_runtime_installing", "Installing Work toolchain...",
            {{"kind", tc.Kind}, {"version", tc.Version}});
    // The limit applies to each toolchain: two missing ones may take up to 20 minutes together. A
    // failure does not stop the loop.
    auto [ctx, cancel] = base::WithTimeout(sig, 600s);
    if (auto r = o_.work_toolchains->InstallWorkToolchain(ctx, tc.Kind, tc.Version); !r) {
      Publish(stage, 24, "boot.work_runtime_install_failed", "Work toolchain install failed; continuing startup.",
              {{"kind", tc.Kind}});
      o_.log->Warn(fmt::format("work toolchain auto-install failed: {} {}", tc.Kind, tc.Version),
                   {{"error", r.error().message()}});
    } else {
      Publish(stage, 24, "boot.work_runtime_item_ready", "Work toolchain is ready.", {{"kind", tc.Kind}});
    }
  }
  Publish(stage, 25, "boot.work_runtime_complete", "Work toolchain check complete.");
}

void BootService::RestoreChatModel() {
  if (!o_.chat_model_restore) return;
  // The 20 minutes cover the state lookup and the restore together.
  auto [ctx, cancel] = base::WithTimeout(o_.sig_ctx, 1200s);
  std::string message = "Checking whether to restore the last chat model...";
  std::string key = "boot.chat_model_restore";
  std::map<std::string, std::string> params;
  // The state is an optional extra interface of the restorer and serves only to name the model in
  // the message. Without it, or with a failed lookup, an inactive model or a blank name, the
  // general message stays, and the restore below is called all the same.
  if (auto* states = dynamic_cast<StartupRestoreStateProvider*>(o_.chat_model_restore.get())) {
    auto state = states->GetStartupRestoreState(ctx);
    std::string name = state ? std::string(base::TrimSpace(state->LastExitChatModelName)) : "";
    if (state && state->LastExitChatModelActive && !name.empty()) {
      message = fmt::format("Starting chat model {}...", name);
      key = "boot.chat_model_restore_starting";
      params = {{"model", name}};
    }
  }
  Publish("chat_model_restore", 95, key, message, params);
  manager::ChatModelRestoreOutcome out = o_.chat_model_restore->RestoreLastActiveChatModel(ctx);
  cancel();
  const auto& info = out.info;
  // The status is tested first, so an attempt that was made and failed is reported as a failure,
  // with restored logged as "attempted". Success without restored means there was nothing to
  // start.
  if (!out.status) {
    std::string model = info.Name.empty() ? "last chat model" : info.Name;
    Publish("chat_model_restore", 98, "boot.chat_model_restore_failed",
            fmt::format("Could not start {}; continuing startup.", model), {{"model", model}});
    o_.log->Warn("last active chat model restore failed", {{"attempted", out.restored},
                                                           {"model", info.Name},
                                                           {"engine", info.InferenceEngine},
                                                           {"variant", info.LlamaCppVariant},
                                                           {"error", out.status.error().message()}});
  } else if (out.restored) {
    Publish("chat_model_restore", 98, "boot.chat_model_restore_started",
            fmt::format("Chat model {} is starting.", info.Name), {{"model", info.Name}});
    o_.log->Info("last active chat model restored",
                 {{"model", info.Name}, {"engine", info.InferenceEngine}, {"variant", info.LlamaCppVariant}});
  } else {
    Publish("chat_model_restore", 98, "boot.chat_model_restore_none", "No active chat model to restore.");
  }
}

}  // namespace brindell::service::boot
