/*
 * Runs the panel's update cycle: a background thread asks the updater for a release and keeps a
 * newer one as the pending offer, and the panel's calls then download that offer and hand the
 * package to the apply helper. The state moves one way under mu_: a check fills pending_,
 * DownloadUpdate turns it into the downloaded path and version, and DoUpdate clears those once the
 * helper has started. The check thread is created by the application-started event, not by
 * ServiceStartup, and ends with its context or with Stop. mu_ is released before the updater, the
 * helper or the emitter is called, so a long download blocks neither the checks' polling nor a
 * refused second call.
 */
#include "service/ota/ota_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <utility>

#include "base/error/invalid_request.h"
#include "config/build_values.h"
#include "ota/apply.h"
#include "platform/process/process.h"
#include "service/staup_notice/notice.h"
#include "shell/bridge/binding.h"

namespace brindell::service::ota {

namespace fs = std::filesystem;

namespace {

// Forwards each call unchanged to the real updater and shares its ownership, so the updater lives
// at least as long as the service that holds this adapter.
class UpdaterAdapter : public OtaUpdater {
 public:
  explicit UpdaterAdapter(std::shared_ptr<updates::Updater> u) : u_(std::move(u)) {}
  base::Result<updates::VersionInfo> CheckForUpdate(const base::Context& ctx) override {
    return u_->CheckForUpdate(ctx);
  }
  base::Result<bool> IsNewer(const std::string& version) override { return u_->IsNewer(version); }
  base::Result<std::string> DownloadUpdate(const base::Context& ctx, const updates::VersionInfo& info,
                                           updates::DownloadProgressFunc progress) override {
    return u_->DownloadUpdate(ctx, info, std::move(progress));
  }
  std::string TempDir() override { return u_->TempDir(); }

 private:
  std::shared_ptr<updates::Updater> u_;
};

// Works on the text of the path: "/a/program/./brindell" becomes "/a/program/brindell". The file
// need not exist and symbolic links are not resolved.
base::Result<std::string> CleanAbsolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return base::Err(base::ErrnoError(p, ec.value()));
  return abs.lexically_normal().string();
}

// An unknown executable becomes an empty string, which the constructor passes on as empty target
// and self paths and DoUpdate later refuses.
std::string RunningExecutable() {
  auto self = platform::CurrentExecutable();
  return self ? self->string() : std::string();
}

// Empty notes go out as JSON null rather than as an empty object.
base::OrderedJson NotesOrNull(const updates::VersionInfo& v) {
  return v.ReleaseNotes.empty() ? base::OrderedJson() : base::OrderedJson(v.ReleaseNotes);
}

}  // namespace

base::OrderedJson ToJSON(const OtaEvent& e) {
  base::OrderedJson j = base::OrderedJson::object();
  j["Message"] = e.Message;
  j["Data"] = e.Data;
  return j;
}

std::shared_ptr<OtaUpdater> OtaUpdaterOf(std::shared_ptr<updates::Updater> updater) {
  if (!updater) return nullptr;
  return std::make_shared<UpdaterAdapter>(std::move(updater));
}

std::chrono::nanoseconds RandomCheckWait(std::chrono::nanoseconds interval, std::chrono::nanoseconds jitter,
                                         std::mt19937_64& rng) {
  // The distribution below needs its lower bound not to exceed its upper one, so a zero or
  // negative jitter is answered here.
  if (jitter.count() <= 0) return interval;
  std::uniform_int_distribution<std::int64_t> extra(0, jitter.count());
  // With 600 s and a jitter of 3000 s the result lies between 600 s and 3600 s, both ends
  // included.
  return interval + std::chrono::nanoseconds(extra(rng));
}

OtaService::OtaService(std::shared_ptr<OtaUpdater> updater, std::shared_ptr<logger::Logger> log, std::string data_dir,
                       OtaServiceOptions options)
    : updater_(std::move(updater)),
      logger_(std::move(log)),
      dataDir_(std::move(data_dir)),
      options_(std::move(options)),
      rng_(std::random_device{}()) {
  // Filled in here once, so that waitOnClock can dereference the clock without a check; the spawn
  // default below does the same for DoUpdate.
  if (!options_.clock) options_.clock = base::SteadyClock();
  const std::string exe = options_.executable.empty() ? RunningExecutable() : options_.executable;
  if (!exe.empty()) {
    // A path that cannot be resolved leaves both members empty. Construction still succeeds,
    // checks and downloads work, and DoUpdate reports the missing target.
    if (auto abs = CleanAbsolute(exe)) targetExe_ = selfExe_ = *abs;
  }
  if (!options_.spawn) {
    options_.spawn = [](const std::string& self, const std::string& target, const std::string& package,
                        const std::string& sha256, const std::string& temp_dir) {
      return updates::SpawnOtaApplyDetached(self, target, package, sha256, temp_dir);
    };
  }
}

// The loop thread uses a raw this, so it has to be joined before the members go. The jthread's own
// stop request would not end it, because the loop watches its context and not a stop token.
OtaService::~OtaService() { Stop(); }

// Shared ownership is a precondition of ServiceStartup: its weak_from_this would be empty for an
// object no shared_ptr owns, and the start event would then do nothing.
std::shared_ptr<OtaService> NewOtaService(std::shared_ptr<OtaUpdater> updater, std::shared_ptr<logger::Logger> log,
                                          std::string data_dir, OtaServiceOptions options) {
  return std::make_shared<OtaService>(std::move(updater), std::move(log), std::move(data_dir), std::move(options));
}

std::shared_ptr<logger::Logger> OtaService::log() { return logger_ ? logger_ : logger::ProcessLogger(); }

// Runs on the thread of whoever calls DownloadUpdate or DoUpdate, while emitCheck runs on the
// check thread, so options_.emit has to accept concurrent calls.
void OtaService::emit(const std::string& message, base::OrderedJson data) {
  if (options_.emit) options_.emit(kOtaEventName, ToJSON(OtaEvent{message, std::move(data)}));
}

void OtaService::emitCheck(const std::string& message, base::OrderedJson data) {
  OtaEvent e{message, std::move(data)};
  {
    // Stored before it is sent, so a panel that asks for LastCheck on receiving the event finds
    // this step or a later one. The lock ends before the emitter runs, which may therefore call
    // LastCheck itself.
    std::lock_guard lock(check_mu_);
    lastCheck_ = e;
  }
  if (options_.emit) options_.emit(kOtaEventName, ToJSON(e));
}

std::optional<OtaEvent> OtaService::LastCheck(const base::Context&) {
  std::lock_guard lock(check_mu_);
  return lastCheck_;
}

base::Status OtaService::ServiceStartup(const base::Context& ctx, const ServiceOptions&) {
  log()->Info("OTA ServiceStartup");
  // Without a hub in the context no check is arranged, and start-up still succeeds.
  if (shell::EventHub* hub = shell::ApplicationEvents(ctx)) {
    // The hub may keep the callback longer than the service lives. A weak reference neither
    // prolongs the service's life nor dangles, and lock() holds the service while startChecks
    // runs.
    std::weak_ptr<OtaService> weak = weak_from_this();
    hub->On(shell::kApplicationStartedEvent, [weak, ctx](const nlohmann::json&) {
      if (auto self = weak.lock()) self->startChecks(ctx);
    });
  }
  return base::Ok();
}

void OtaService::startChecks(const base::Context& ctx) {
  // No loop exists without an updater, which is why runOtaCheckOnce uses updater_ without testing
  // it.
  if (!updater_ || ctx.Done()) return;
  std::lock_guard lock(loop_mu_);
  // The event may come again (a page can send it too): one loop per service.
  if (loop_started_) return;
  loop_started_ = true;
  // A derived context lets Stop end the loop without ending the caller's context, while the end of
  // the caller's context still reaches the loop.
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  stop_loop_ = cancel;
  loop_ = std::jthread([this, loop_ctx = loop_ctx] { runPeriodicOtaChecks(loop_ctx); });
}

void OtaService::Stop() {
  // The thread is moved out under the lock and joined after it, so loop_mu_ is not held for as
  // long as a running check takes. A repeated call finds nothing joinable and returns.
  std::jthread loop;
  {
    std::lock_guard lock(loop_mu_);
    loop_started_ = true;  // a stopped service starts no loop, whatever event comes later
    stop_loop_();
    loop = std::move(loop_);
  }
  // Stop must not be called from the loop's own thread, for instance inside the emitter, because a
  // thread cannot join itself.
  if (loop.joinable()) loop.join();
}

// The first check runs at once and the random wait follows it. The test between the two keeps a
// check that was cut short from going on to a wait.
void OtaService::runPeriodicOtaChecks(const base::Context& ctx) {
  for (;;) {
    runOtaCheckOnce(ctx);
    if (ctx.Done()) return;
    if (!sleepRandomOtaIntervalThenIdle(ctx)) return;
  }
}

bool OtaService::waitOnClock(const base::Context& ctx, std::chrono::nanoseconds d) {
  // The context's end stops the clock's wait; the stop source outlives a
  // callback that runs while the wait returns.
  auto stop = std::make_shared<std::stop_source>();
  const std::uint64_t done = ctx.OnDone([stop] { stop->request_stop(); });
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    const base::Clock& clock = *options_.clock;
    // The predicate stays false, so a chance wake-up does not shorten the wait: it lasts until the
    // deadline or the stop request.
    clock.WaitUntil(cv, lock, stop->get_token(),
                    clock.Now() + std::chrono::duration_cast<base::Clock::TimePoint::duration>(d),
                    [] { return false; });
  }
  // The context outlives many waits; without the removal each of them would leave a callback
  // behind.
  ctx.RemoveCallback(done);
  return ctx.Done();
}

bool OtaService::sleepRandomOtaIntervalThenIdle(const base::Context& ctx) {
  // The download is looked at after the interval has passed, then at every poll: with a 5 s poll,
  // one that ends 12 s into the polling is noticed at 15 s.
  if (waitOnClock(ctx, RandomCheckWait(options_.check_interval, options_.check_jitter, rng_))) return false;
  // A check waits for a running download, so that it cannot replace the
  // offer under it.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!downloading_) return true;
    }
    if (waitOnClock(ctx, options_.download_poll)) return false;
  }
}

// Tells "ota.checking" and then exactly one outcome. Both failures return without touching
// pending_, so an offer from an earlier check can still be downloaded.
void OtaService::runOtaCheckOnce(const base::Context& ctx) {
  log()->Info("checking OTA update");
  emitCheck("ota.checking", nullptr);
  auto info = updater_->CheckForUpdate(ctx);
  if (!info) {
    log()->Warn("OTA update check failed", {{"error", info.error().message()}});
    emitCheck("ota.checkFailed", {{"error", info.error().message()}});
    return;
  }
  log()->Info("received OTA version info", {{"remote_version", info->Version}, {"file", info->File}});
  auto newer = updater_->IsNewer(info->Version);
  if (!newer) {
    log()->Warn("OTA version comparison failed", {{"error", newer.error().message()}});
    emitCheck("ota.compareFailed", {{"error", newer.error().message()}});
    return;
  }
  const std::string current = config::GetBuildValues().Version;
  if (*newer) {
    log()->Info("found OTA update", {{"new_version", info->Version}});
    {
      std::lock_guard lock(mu_);
      // The offer is stored before its event goes out, so a panel that answers "ota.newVersion"
      // with DownloadUpdate finds it.
      pending_ = *info;
    }
    emitCheck("ota.newVersion", {{"new_version", info->Version},
                            {"file", info->File},
                            {"current_version", current},
                            {"release_notes", NotesOrNull(*info)}});
    return;
  }
  log()->Info("current version is up to date", {{"current_version", current}});
  {
    std::lock_guard lock(mu_);
    // Drops the offer but not a package already downloaded, which DoUpdate can still apply.
    pending_.reset();
  }
  emitCheck("ota.upToDate", {{"current_version", current}, {"remote_version", info->Version}});
}

base::Status OtaService::DownloadUpdate(const base::Context& ctx) {
  if (!updater_) return base::Err("updater is nil");
  updates::VersionInfo info;
  {
    std::lock_guard lock(mu_);
    if (downloading_) return base::Err("download already in progress");
    if (!pending_)
      return base::Err(base::Error("no pending update to download", std::string(base::kRequestConflictCode)));
    // Claimed under the same lock as the test above, so of two simultaneous calls one is refused.
    downloading_ = true;
    // An earlier package cannot be applied from here on, even if this download fails, because
    // DoUpdate looks at the path first.
    downloadedUpdatePath_.clear();
    info = *pending_;
  }
  emit("ota.downloadStarted", {{"version", info.Version}});
  auto path = updater_->DownloadUpdate(ctx, info, [this](int pct) { emit("ota.downloadProgress", {{"progress", pct}}); });
  if (!path) {
    {
      std::lock_guard lock(mu_);
      // The offer stays, so the download can be repeated. The flag falls before the event is told,
      // so a panel that retries on "ota.downloadFailed" is not refused.
      downloading_ = false;
    }
    log()->Warn("OTA update download failed", {{"error", path.error().message()}});
    emit("ota.downloadFailed", {{"error", path.error().message()}});
    return tl::unexpected(path.error());
  }
  log()->Info("OTA update downloaded", {{"file_path", *path}, {"version", info.Version}});
  emit("ota.downloadComplete", {{"file_path", *path}, {"version", info.Version}});
  // One lock covers all four changes, so DoUpdate cannot read the new path with an older version
  // record.
  std::lock_guard lock(mu_);
  downloading_ = false;
  pending_.reset();
  downloadedUpdatePath_ = *path;
  downloadedVersion_ = std::move(info);
  return base::Ok();
}

// Every check comes before the first event, the notice and the helper, so a refusal changes
// nothing and the downloaded package stays on offer.
base::Status OtaService::DoUpdate(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (!updater_) return base::Err("updater is nil");
  std::string package;
  std::optional<updates::VersionInfo> version;
  {
    std::lock_guard lock(mu_);
    package = downloadedUpdatePath_;
    version = downloadedVersion_;
  }
  if (package.empty())
    return base::Err(
        base::Error("no downloaded update; call DownloadUpdate first", std::string(base::kRequestConflictCode)));
  struct stat st {};
  if (::stat(package.c_str(), &st) != 0) {
    return base::WrapErr(base::ErrnoError("stat " + package, errno), "downloaded file not found: {}");
  }
  // The record's digest stands in for a code signature: a package that is
  // not the one the record names is neither noted nor handed on.
  const std::string sha256 = version ? version->SHA256 : std::string();
  if (auto ok = updates::VerifyPackageSignature(package, sha256); !ok) return ok;
  if (targetExe_.empty()) return base::Err("target exe is not configured");
  auto target = CleanAbsolute(targetExe_);
  if (!target) return base::WrapErr(target.error(), "resolve target exe: {}");
  if (selfExe_.empty()) return base::Err("executable: the running executable is not known");
  auto self = CleanAbsolute(selfExe_);
  if (!self) return base::WrapErr(self.error(), "resolve self exe: {}");

  emit("ota.updateApplyStarted", {{"target", *target}, {"installer", package}});
  if (version) {
    // Written before the helper starts, because the helper ends this program. A failed write is
    // logged and the update goes on without the notice.
    if (auto w = staup_notice::WritePostOtaRestartNotice(dataDir_, true, version->Version, version->ReleaseNotes); !w) {
      log()->Warn("write post OTA restart notice failed", {{"error", w.error().message()}});
    }
  }
  // A helper that fails to start leaves the downloaded state in place, so DoUpdate can be called
  // again without a new download.
  if (auto started = options_.spawn(*self, *target, package, sha256, updater_->TempDir()); !started) {
    log()->Warn("start OTA helper failed", {{"error", started.error().message()}});
    emit("ota.updateApplyFailed", {{"error", started.error().message()}});
    return started;
  }
  {
    std::lock_guard lock(mu_);
    // Cleared once the helper has the package, so a second call is refused instead of starting a
    // second helper.
    downloadedUpdatePath_.clear();
    downloadedVersion_.reset();
  }
  log()->Info("started OTA helper", {{"target", *target}, {"installer", package}});
  emit("ota.updateApplyComplete", {{"target", *target}, {"installer", package}});
  return base::Ok();
}

// The hooks and bindings hold svc, so the service lives at least as long as the panel object. The
// bound strings are the names the page calls, and LastCheck is reached as "GetLastCheck".
std::shared_ptr<shell::FrontendService> NewOtaPanelService(std::shared_ptr<OtaService> svc) {
  auto fs = std::make_shared<shell::HookedService>(
      "OtaService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); }, [svc] { svc->Stop(); });
  shell::Bind(*fs, "DownloadUpdate", svc, &OtaService::DownloadUpdate);
  shell::Bind(*fs, "DoUpdate", svc, &OtaService::DoUpdate);
  shell::Bind(*fs, "GetLastCheck", svc, &OtaService::LastCheck);
  return fs;
}

}  // namespace brindell::service::ota
