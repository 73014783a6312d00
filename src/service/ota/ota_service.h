// The update service of the web panel. From the moment the application has
// started it checks for a newer release now and then at random intervals,
// keeps the offered update and, once the panel asked for it, the downloaded
// package; DoUpdate leaves the restart notice and starts the apply helper,
// which ends this program and starts the new one. Every step goes to the
// panel as an "ota:event" event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "ota/updater.h"
#include "shell/bridge/services.h"

namespace brindell::service::ota {

namespace updates = brindell::ota;

inline constexpr const char* kOtaEventName = "ota:event";

// The data of every "ota:event" event.
struct OtaEvent {
  std::string Message;
  base::OrderedJson Data;  // null when the event has no details
};

base::OrderedJson ToJSON(const OtaEvent& e);

// What the service uses of the updater; tests stand in for it.
class OtaUpdater {
 public:
  virtual ~OtaUpdater() = default;
  virtual base::Result<updates::VersionInfo> CheckForUpdate(const base::Context& ctx) = 0;
  virtual base::Result<bool> IsNewer(const std::string& version) = 0;
  virtual base::Result<std::string> DownloadUpdate(const base::Context& ctx, const updates::VersionInfo& info,
                                                   updates::DownloadProgressFunc progress) = 0;
  // storage.temp_dir of the configuration: where the helper copy goes.
  virtual std::string TempDir() = 0;
};

// The updater as the service uses it; null for null.
std::shared_ptr<OtaUpdater> OtaUpdaterOf(std::shared_ptr<updates::Updater> updater);

// Sends one event to the web panel with its keys in order.
using OtaEmitter = std::function<void(const std::string& name, const base::OrderedJson& data)>;
// Starts the apply helper: self copied to temp_dir runs "ota apply".
using OtaHelperSpawner = std::function<base::Status(const std::string& self, const std::string& target,
                                                    const std::string& package, const std::string& sha256,
                                                    const std::string& temp_dir)>;

struct OtaServiceOptions {
  OtaEmitter emit;  // null: events go nowhere
  // The program that an update replaces and that DoUpdate copies as the
  // helper; empty: the running executable.
  std::string executable;
  // The wait between checks: interval plus a uniform extra up to jitter;
  // while a download runs, the next check is held back in steps of poll.
  std::chrono::nanoseconds check_interval = std::chrono::seconds(600);
  std::chrono::nanoseconds check_jitter = std::chrono::seconds(3000);
  std::chrono::nanoseconds download_poll = std::chrono::seconds(5);
  // The time those waits are measured on; null: the steady clock.
  std::shared_ptr<const base::Clock> clock;
  // Null: ota::SpawnOtaApplyDetached.
  OtaHelperSpawner spawn;
};

// A wait of interval plus a uniformly random extra from 0 to jitter inclusive.
std::chrono::nanoseconds RandomCheckWait(std::chrono::nanoseconds interval, std::chrono::nanoseconds jitter,
                                         std::mt19937_64& rng);

struct ServiceOptions {};

class OtaService : public std::enable_shared_from_this<OtaService> {
 public:
  // Use NewOtaService.
  OtaService(std::shared_ptr<OtaUpdater> updater, std::shared_ptr<logger::Logger> log, std::string data_dir,
             OtaServiceOptions options);
  ~OtaService();
  OtaService(const OtaService&) = delete;
  OtaService& operator=(const OtaService&) = delete;

  // Arranges the first check for the application-started event of the hub
  // that ctx carries; the checks run until ctx ends or Stop.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  // Ends the check loop and waits for it; no loop starts afterwards.
  void Stop();

  base::Status DownloadUpdate(const base::Context& ctx);
  base::Status DoUpdate(const base::Context& ctx);
  // The event of the last check step (its start or its outcome), or null
  // before the first check: a panel opened after it learns how it ended.
  std::optional<OtaEvent> LastCheck(const base::Context& ctx);

 private:
  void startChecks(const base::Context& ctx);
  void runPeriodicOtaChecks(const base::Context& ctx);
  // False when ctx ended during the wait.
  bool sleepRandomOtaIntervalThenIdle(const base::Context& ctx);
  // Waits d on the options' clock; true when ctx ended first.
  bool waitOnClock(const base::Context& ctx, std::chrono::nanoseconds d);
  void runOtaCheckOnce(const base::Context& ctx);
  void emit(const std::string& message, base::OrderedJson data);
  // Emits a step of the check, kept as the last one for a panel opened later.
  void emitCheck(const std::string& message, base::OrderedJson data);
  std::shared_ptr<logger::Logger> log();

  std::shared_ptr<OtaUpdater> updater_;
  std::shared_ptr<logger::Logger> logger_;
  std::string targetExe_;  // absolute and clean; empty when it could not be found
  std::string selfExe_;
  std::string dataDir_;
  OtaServiceOptions options_;
  std::mt19937_64 rng_;  // only the check loop draws from it

  std::mutex mu_;  // guards the four fields below
  std::optional<updates::VersionInfo> pending_;
  bool downloading_ = false;
  std::string downloadedUpdatePath_;
  std::optional<updates::VersionInfo> downloadedVersion_;

  std::mutex check_mu_;  // guards lastCheck_
  std::optional<OtaEvent> lastCheck_;

  std::mutex loop_mu_;  // guards the check loop's thread and its stop
  bool loop_started_ = false;
  base::CancelFunc stop_loop_;
  std::jthread loop_;
};

std::shared_ptr<OtaService> NewOtaService(std::shared_ptr<OtaUpdater> updater, std::shared_ptr<logger::Logger> log,
                                          std::string data_dir, OtaServiceOptions options = {});

// The service as the web panel reaches it ("OtaService"); its shut-down
// ends the check loop.
std::shared_ptr<shell::FrontendService> NewOtaPanelService(std::shared_ptr<OtaService> svc);

}  // namespace brindell::service::ota
