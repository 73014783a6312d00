// The environment front-end service: the web panel reads the environment
// report through it and starts the three kinds of repair (the VC++ runtime,
// the AI-cache environment, the repair of selected report items) as detached
// elevated runs of this program. Every progress line of a run becomes a
// front-end event, and every run ends with exactly one "done" event. The
// desktop start-up builds it once; boot takes the first report from it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "envfix/progress.h"
#include "envfix/vcruntime.h"
#include "environment/diagnosis.h"
#include "environment/work_runtime.h"
#include "logger/logger.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::envfix {

// The front-end events of this service.
inline constexpr std::string_view kEnvFixEventName = "envfix:event";
inline constexpr std::string_view kAICacheEnvRepairEventName = "aicache:env-repair:event";
inline constexpr std::string_view kEnvironmentEventName = "environment:event";

inline constexpr std::chrono::minutes kWorkerDeadline{45};

// The payload of every event: keys "Message" and "Data" exactly as spelt.
struct EnvFixEvent {
  std::string Message;
  base::OrderedJson Data;  // an object, or null when there is none
};
void to_json(base::OrderedJson& j, const EnvFixEvent& e);

// Hands one named front-end event to the desktop shell; must not block.
using Emitter = std::function<void(std::string_view event_name, const EnvFixEvent& payload)>;

using DetachedRepair = std::function<base::Status(const base::Context&, const std::filesystem::path& exe,
                                                  const std::filesystem::path& log, const ::brindell::envfix::LineCallback&)>;
using DetachedRepairAll =
    std::function<base::Status(const base::Context&, const std::filesystem::path& exe, const std::filesystem::path& log,
                               const std::vector<std::string>& ids, const ::brindell::envfix::LineCallback&)>;

// What the service starts and reads besides the diagnoser; tests replace the members.
struct EnvFixRuns {
  // This program's executable.
  std::function<base::Result<std::filesystem::path>()> executable;
  // Where the private folders of the progress files are made; empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  DetachedRepair repair;          // "envfix repair"
  DetachedRepair aicache_repair;  // "aicache repair-env"
  DetachedRepairAll repair_all;   // "envfix repair-all"
  std::function<::brindell::envfix::CheckResult()> check;
  std::chrono::nanoseconds worker_deadline = kWorkerDeadline;
};
EnvFixRuns DefaultEnvFixRuns();

struct ServiceOptions {};

class EnvFixService {
 public:
  EnvFixService(std::shared_ptr<logger::Logger> logger, std::shared_ptr<environment::Diagnoser> diagnoser,
                std::shared_ptr<environment::WorkRuntimeProvider> workRuntime, Emitter emitter, EnvFixRuns runs);
  // Ends the running workers' follows and waits for them.
  ~EnvFixService();
  EnvFixService(const EnvFixService&) = delete;
  EnvFixService& operator=(const EnvFixService&) = delete;

  // The shell's start-up hook: gives the service the process logger when it has none.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // Replaces the emitter (the desktop shell installs its own once its application exists).
  void SetEmitter(Emitter emitter);

  // The stored report; the first call diagnoses.
  base::Result<environment::EnvironmentReport> GetEnvironmentReport(const base::Context& ctx);
  // A new diagnosis, stored and sent as "environment.report".
  base::Result<environment::EnvironmentReport> RecheckEnvironment(const base::Context& ctx);
  // A new diagnosis, stored.
  environment::EnvironmentReport DiagnoseForBoot(const base::Context& ctx);
  base::Result<::brindell::envfix::CheckResult> CheckEnvFix(const base::Context& ctx);

  // Each returns once its worker is started; the outcome arrives as events.
  base::Status StartEnvFixRepair(const base::Context& ctx);
  base::Status StartAICacheEnvRepair(const base::Context& ctx);
  // Repairs the given ids that the stored report marks "error" with an
  // automatic repair, in the given order.
  base::Status StartEnvironmentRepair(const base::Context& ctx, const std::vector<std::string>& ids);

 private:
  struct RunKind;
  static const RunKind& vcKind();
  static const RunKind& aicacheKind();
  base::Status startRepair(const base::Context& ctx, const RunKind& kind);
  void runRepairWorker(const RunKind& kind, std::filesystem::path exe, std::filesystem::path dir,
                       std::filesystem::path file);
  void runEnvironmentRepairWorker(std::filesystem::path exe, std::filesystem::path dir, std::filesystem::path file,
                                  std::vector<std::string> work_ids, std::vector<std::string> other_ids);
  void runWorkRuntimeRepairWorker(std::vector<std::string> work_ids);
  base::Status repairWorkRuntimes(const base::Context& ctx, const std::vector<std::string>& ids);
  void setReport(const environment::EnvironmentReport& r);
  void clearEnvironmentRepairFlag();
  void emitNamed(std::string_view event, std::string message, base::OrderedJson data);
  void emitEnvironmentDone(bool ok, const environment::EnvironmentReport& report, const std::string& error);
  // Makes the private folder and the empty progress file of one run.
  base::Result<std::pair<std::filesystem::path, std::filesystem::path>> makeProgressFile(std::string_view prefix);
  // This program's path, clean and absolute; wrap adds the "executable: " /
  // "resolve exe: " prefixes of the single-repair starts.
  base::Result<std::filesystem::path> resolveExecutable(bool wrap);
  // Starts fn on a worker the service owns; fails when no thread can be started.
  base::Status spawn(std::function<void()> fn);

  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<environment::Diagnoser> diagnoser_;
  std::shared_ptr<environment::WorkRuntimeProvider> workRuntime_;
  EnvFixRuns runs_;

  std::shared_mutex reportMu_;  // guards report_ and environmentRepairRunning_
  environment::EnvironmentReport report_;
  bool environmentRepairRunning_ = false;
  std::mutex mu_;  // guards repairRunning_
  bool repairRunning_ = false;
  std::mutex muAicache_;  // guards aicacheRepairRunning_
  bool aicacheRepairRunning_ = false;

  std::mutex emitter_mu_;  // guards emitter_ and logger_ replacement
  Emitter emitter_;

  // Workers end with the service: their follows derive from this context.
  base::Context life_;
  base::CancelFunc end_life_;
  base::TaskGroup workers_;
};

// The service with its flags clear and no report. A null diagnoser gets a new
// default one; a null provider means no work agent.
std::shared_ptr<EnvFixService> NewEnvFixService(std::shared_ptr<logger::Logger> logger,
                                                std::shared_ptr<environment::Diagnoser> diagnoser,
                                                std::shared_ptr<environment::WorkRuntimeProvider> workRuntime,
                                                Emitter emitter = nullptr, EnvFixRuns runs = DefaultEnvFixRuns());

}  // namespace brindell::service::envfix
