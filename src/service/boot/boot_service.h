// BootService: brings the system up after the window opens. The shell's
// start hook starts one background task that waits a moment, then starts in
// a fixed order the inference runtimes, the companion-application manager,
// the local API server, the token router, the work agent's toolchains and
// the last chat model, publishing every stage as "boot_progress" (an English
// message, a key for the panel's translations and optional parameters). No
// step stops the boot: a failure is logged and the next stage follows. The
// environment diagnosis of the first stage runs beside the stages up to the
// API server's start, which need none of its answer. The panel asks for the
// latest state with GetBootSnapshot.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/startup_state.h"
#include "shell/bridge/services.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindell::service::boot {

struct BootSnapshot {
  std::string Stage;
  std::int64_t Progress = 0;
  std::string Message;                               // omitted when empty
  std::string MessageKey;                            // omitted when empty
  std::map<std::string, std::string> MessageParams;  // omitted when empty
  bool Done = false;
  std::string EnvironmentReportID;  // omitted when empty
};
void to_json(base::OrderedJson& j, const BootSnapshot& s);

struct WorkToolchainStatus {
  std::string Kind;
  std::string Version;
  bool Installed = false;
};

class WorkToolchainProvider {
 public:
  virtual ~WorkToolchainProvider() = default;
  virtual base::Result<std::vector<WorkToolchainStatus>> ListWorkToolchains(const base::Context& ctx) = 0;
  virtual bool ProbeWorkToolchainNetwork(const base::Context& ctx) = 0;
  virtual base::Result<WorkToolchainStatus> InstallWorkToolchain(const base::Context& ctx, const std::string& kind,
                                                                 const std::string& version) = 0;
};

class ChatModelRestoreProvider {
 public:
  virtual ~ChatModelRestoreProvider() = default;
  virtual manager::ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context& ctx) = 0;
};

// Optional beside ChatModelRestoreProvider: found by dynamic_cast on it.
class StartupRestoreStateProvider {
 public:
  virtual ~StartupRestoreStateProvider() = default;
  virtual base::Result<manager::StartupRestoreState> GetStartupRestoreState(const base::Context& ctx) = 0;
};

class TokenRouterProvider {
 public:
  virtual ~TokenRouterProvider() = default;
  virtual base::Result<std::string> EnsureInstalled(const base::Context& ctx) = 0;
  virtual base::Status EnsureRunning(const base::Context& ctx, const std::string& local_api_base_url) = 0;
};

// What the boot drives, as the start-up wires it from the real objects.
// An empty hook is a step with nothing to do.
struct BootTargets {
  // The inference manager: Start, its configured API port, and the agent model list.
  std::function<base::Status(const base::Context&)> StartRuntimes;
  std::function<int()> ConfiguredPort;
  std::function<void(const std::string& endpoint)> SyncAGUILocalModelsWithEndpoint;
  // The companion-application manager.
  std::function<base::Status(const base::Context&)> StartAppManager;
  std::function<void(const std::string& endpoint, const std::string& api_key)> SetAppAPIEndpoint;
  // The API server manager: Start (its outcome is not examined) and the bound address.
  std::function<void()> StartAPIServer;
  std::function<std::pair<std::string, int>()> APIServerAddr;
  // The environment service's boot diagnosis: the report's run id.
  std::function<base::Result<std::string>(const base::Context&)> DiagnoseForBoot;
};

struct BootOptions {
  BootTargets targets;
  std::shared_ptr<event::EventManager> events;  // may be null: nothing is published
  std::shared_ptr<WorkToolchainProvider> work_toolchains;
  std::shared_ptr<ChatModelRestoreProvider> chat_model_restore;
  std::shared_ptr<TokenRouterProvider> token_router;
  base::Context sig_ctx;                 // ends on an interrupt or terminate signal
  std::shared_ptr<logger::Logger> log;   // the process logger when null
  std::chrono::milliseconds startup_delay{2000};
};

class BootService : public shell::FrontendService {
 public:
  explicit BootService(BootOptions options);
  ~BootService() override;

  // Starts the boot task and returns at once. A second call does nothing.
  base::Status ServiceStartup(const base::Context& ctx);
  base::Status OnStartup(const base::Context& ctx) override { return ServiceStartup(ctx); }

  // The latest state, with Done read now; an ended ctx gives its error.
  base::Result<BootSnapshot> GetBootSnapshot(const base::Context& ctx) const;

  // Waits until the boot task has ended (tests; the shutdown never waits).
  void WaitForBoot();

 private:
  void Run();
  void Steps();
  void Publish(const std::string& stage, std::int64_t progress, const std::string& key, const std::string& message,
               const std::map<std::string, std::string>& params = {});
  void Warn(const std::string& message, const base::Error& err) const;
  void CheckWorkToolchains();
  void RestoreChatModel();

  BootOptions o_;
  std::atomic<bool> boot_done_{false};
  mutable std::shared_mutex snapshot_mu_;
  BootSnapshot snapshot_;
  std::jthread task_;
};

}  // namespace brindell::service::boot
