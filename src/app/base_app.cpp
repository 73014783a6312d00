/*
 * Takes an application described by a manifest through its life: download, digest check,
 * unpacking, start, stop and removal. Install status and run status are kept apart, both guarded
 * by mu_; Start demands the status "installed", which a finished Install or
 * checkInstallationStatus sets. The running program belongs to process_, whose exit callback
 * reaches back through self_, a shared block that can outlive the application. Hooks, where set,
 * replace or extend single steps. Since a process can end at any moment, syncRunStatus compares
 * the stored run status with the live process before others rely on it.
 */
#include "app/base_app.h"

#include "app/uninstall.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "platform/fs/file_browser.h"
#include "zip/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

namespace {

std::string PlatformText() {
  auto p = manifest::CurrentPlatform();
  return p.os + "/" + p.arch;
}

// Lets the install steps report without testing the callback themselves; an empty one is skipped.
void Report(const InstallCallback& cb, std::string_view status, int progress, std::string message,
            std::string_view stage, std::int64_t speed = 0) {
  if (cb) cb(InstallState{std::string(status), progress, std::move(message), std::string(stage), speed});
}

// A program is never started from a place anyone may write to.
base::Status CheckNotWorldWritable(const fs::path& exe) {
  // The parent folder counts too, since whoever may write to it can replace the program without
  // touching the file's own mode. A path that stat cannot read is not refused here.
  for (const fs::path& p : {exe, exe.parent_path()}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
      return tl::unexpected(base::Error(fmt::format("refusing to run {}: {} is world-writable", exe.string(), p.string())));
    }
  }
  return base::Ok();
}

}  // namespace

std::string DownloadFileName(std::string_view url) {
  // This must come before the search for slashes, or a slash inside the query or fragment would
  // decide the name.
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::size_t scheme = url.find("://");
  std::string_view path = url;
  if (scheme != std::string_view::npos) {
    std::size_t slash = url.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::size_t last = path.rfind('/');
  std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  // The name is used as it stands (never percent-decoded), so only a
  // backslash or a dot name could lead anywhere but into the install folder.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos) return "";
  return std::string(name);
}

base::Status OpenWithDesktop(const std::string& target) { return platform::FileBrowser().Open(target); }

base::Result<std::shared_ptr<BaseApp>> NewBaseApp(const Name& name, const manifest::AppManifest& manifest,
                                                  const std::string& install_dir, const std::string& data_dir,
                                                  const std::string& log_dir) {
  // The log writer is made before the object because a constructor could not return its failure as
  // a Result.
  auto writer = NewAppLogWriter(log_dir, name);
  if (!writer) return tl::unexpected(base::Wrap(writer.error(), "failed to create log writer: {}"));
  return std::make_shared<BaseApp>(name, manifest, install_dir, data_dir, log_dir, *writer);
}

// Members are initialised in the order the class declares them, not the order written here.
// logWriter_ must be declared before process_, dataDir_ before config_, and process_ before
// health_, because each of these is built from the other.
BaseApp::BaseApp(Name name, manifest::AppManifest manifest, std::string install_dir, std::string data_dir,
                 std::string log_dir, std::shared_ptr<AppLogWriter> log_writer)
    : name_(std::move(name)),
      appManifest_(std::move(manifest)),
      installPath_(std::move(install_dir)),
      dataDir_(std::move(data_dir)),
      logDir_(std::move(log_dir)),
      installStatus_(kInstallStatusNotInstalled),
      runStatus_(kRunStatusStopped),
      logWriter_(std::move(log_writer)),
      process_(std::make_shared<ProcessManager>(logWriter_)),
      config_(dataDir_),
      health_(std::make_unique<HealthChecker>(process_, std::chrono::seconds(3))),
      log_(logger::ProcessLogger()),
      self_(std::make_shared<std::pair<std::mutex, BaseApp*>>()) {
  // The exit callback holds this block instead of the application, so it can find out whether the
  // application still exists.
  self_->second = this;
}

BaseApp::~BaseApp() {
  // Waits for an exit callback that is already using the application; one that comes later finds
  // null and returns.
  std::lock_guard lock(self_->first);
  self_->second = nullptr;
}

// Null when the manifest has no version for this platform, so callers test the result unless an
// earlier step has already done so.
const manifest::AppVersion* BaseApp::currentVersion() const {
  auto p = manifest::CurrentPlatform();
  return appManifest_.GetLatestVersion(p.os, p.arch);
}

InstallStatus BaseApp::installStatus() const {
  std::shared_lock lock(mu_);
  return installStatus_;
}

void BaseApp::setInstallStatus(std::string_view s) {
  std::unique_lock lock(mu_);
  installStatus_ = s;
}

RunStatus BaseApp::runStatus() const {
  std::shared_lock lock(mu_);
  return runStatus_;
}

void BaseApp::setRunStatus(std::string_view s) {
  std::unique_lock lock(mu_);
  runStatus_ = s;
}

// Test and change happen under one lock, so a late caller cannot overwrite a newer state. With
// from "running" and to "stopped", a status of "error" stays "error".
void BaseApp::changeRunStatus(std::string_view from, std::string_view to) {
  std::unique_lock lock(mu_);
  if (runStatus_ == from) runStatus_ = to;
}

// Returns a copy made under the lock, so the caller may keep using it after the lock is released.
std::string BaseApp::GetInstallDir() {
  std::shared_lock lock(mu_);
  return installPath_;
}

void BaseApp::SetDownloadSource(std::shared_ptr<downloader::DownloadSourceSelector> selector) {
  downloadSource_ = std::move(selector);
}
void BaseApp::SetDownloader(std::shared_ptr<downloader::HTTPDownloader> d) { downloader_ = std::move(d); }
void BaseApp::SetLogger(std::shared_ptr<logger::Logger> log) {
  // A null logger falls back to the process logger, which is why log_ is used elsewhere without a
  // test.
  log_ = log ? std::move(log) : logger::ProcessLogger();
}

base::Status BaseApp::CheckHealth() { return health_->Check(); }

std::pair<std::map<std::string, ConfigMeta>, nlohmann::json> BaseApp::GetConfigWithMeta() {
  return {config_.GetMetas(), config_.GetAllMasked()};
}

base::Status BaseApp::SetConfig(const nlohmann::json& values) {
  config_.SetAll(values);
  return base::Ok();
}

std::string BaseApp::GetLogFilePath() { return logWriter_ ? logWriter_->GetLogFilePath() : std::string(); }

std::vector<std::string> BaseApp::RecentLogLines() {
  return logWriter_ ? logWriter_->RecentLines() : std::vector<std::string>{};
}

bool BaseApp::IsInstalled() { return installStatus() == kInstallStatusInstalled; }

// Corrects a stored "running" or "starting" when the process is gone, then tells whether the
// application really runs. If the program ended by itself, "running" becomes "stopped" and the
// result is false. "error" is left alone, so the reason for a failed start is not lost.
bool BaseApp::syncRunStatus() {
  bool alive = process_ && process_->IsAlive();
  std::unique_lock lock(mu_);
  if ((runStatus_ == kRunStatusRunning || runStatus_ == kRunStatusStarting) && !alive) runStatus_ = kRunStatusStopped;
  return alive && runStatus_ == kRunStatusRunning;
}

AppInfo BaseApp::GetInfo() {
  // Must come before the snapshot, which copies the stored run status and would otherwise show a
  // process that has ended as running.
  bool running = syncRunStatus();
  return infoSnapshot(running, GetInstallDir());
}

// Expects running to come from a fresh syncRunStatus; it decides whether a process number and
// start time are filled in.
AppInfo BaseApp::infoSnapshot(bool running, const std::string& install_dir) {
  AppInfo info;
  info.Name = name_;
  info.DisplayName = appManifest_.display_name;
  info.Description = appManifest_.description;
  info.Icon = appManifest_.icon;
  info.Homepage = appManifest_.homepage;
  info.UIModes = ListUIModes();
  info.InstallPath = install_dir;
  if (const auto* v = currentVersion()) info.Version = v->version;
  {
    // Both statuses are copied under one lock, so they belong to the same moment.
    std::shared_lock lock(mu_);
    info.InstallStatus = installStatus_;
    info.RunStatus = runStatus_;
    if (running && process_ && process_->GetPID() > 0) {
      info.PIDs = {process_->GetPID()};
      info.StartTime = process_->GetStartTime();
    }
  }
  // Capabilities follow from the manifest, the object's type and the hooks, so they are worked out
  // anew for each snapshot and not stored.
  if (!info.UIModes.empty()) info.Capabilities.push_back("ui_opener");
  if (!appManifest_.config_overrides.empty()) info.Capabilities.push_back("model_config_override");
  // True only when the object's actual class also derives from Updatable.
  if (dynamic_cast<Updatable*>(this) != nullptr) info.Capabilities.push_back("updatable");
  if (getHealthCheckURLHook_ && !getHealthCheckURLHook_().empty()) info.Capabilities.push_back("health_check");
  return info;
}

// Checks everything that can be known beforehand, then fetches the file into the install folder
// and returns its path. The digest is left to install, which has to compare it before the file is
// used.
base::Result<std::string> BaseApp::downloadCurrentVersion(const base::Context& ctx, const InstallCallback& cb) {
  const manifest::AppVersion* v = currentVersion();
  if (v == nullptr) return tl::unexpected(base::Error(fmt::format("no version found for {}", PlatformText())));
  const std::string& url = v->downloads.model_scope;
  if (url.empty()) return tl::unexpected(base::Error(fmt::format("no download URL available for {}", PlatformText())));
  // Without a digest to check, only the transport can vouch for the file.
  if (base::TrimSpace(v->sha_256).empty() && !base::HasPrefix(base::ToLowerASCII(url), "https://")) {
    return tl::unexpected(
        base::Error(fmt::format("download URL must use https when the manifest gives no SHA-256: {}", url)));
  }
  std::string file = DownloadFileName(url);
  if (file.empty()) return tl::unexpected(base::Error(fmt::format("no file name in download URL: {}", url)));
  if (auto st = base::MakeDirs(installPath_, 0755); !st) {
    return tl::unexpected(base::Wrap(st.error(), "failed to create install directory: {}"));
  }
  std::string dest = (fs::path(installPath_) / file).string();
  log_->Info("开始下载应用", {{"app", name_}, {"url", url}, {"dest", dest}});
  // No percentage equals -1, so the first report gets through even at 0.
  int last = -1;
  // cb and last are captured by reference, so this callback is valid only while the function runs.
  auto progress = [&cb, &last](double fraction, double speed) {
    // Clamped to 0..100 and cut, not rounded: a fraction of 0.429 gives 42. A repeated percentage
    // is skipped, so the receiver gets one call per step and not one per block of data.
    int percent = static_cast<int>(std::min(100.0, std::max(0.0, fraction * 100)));
    if (percent == last) return;
    last = percent;
    Report(cb, kInstallStatusDownloading, percent, fmt::format("下载中：{}%", percent), "downloading",
           static_cast<std::int64_t>(speed));
  };
  if (auto st = downloader_->DownloadWithContext(ctx, url, dest, "", v->file_size, progress); !st) {
    return tl::unexpected(base::Wrap(st.error(), "download failed: {}"));
  }
  return dest;
}

// The one place where a failed installation becomes the status "error", so install can return from
// any step without setting it. The callback hears nothing of the failure; the returned status
// carries it.
base::Status BaseApp::Install(const base::Context& ctx, InstallCallback cb) {
  auto st = install(ctx, cb);
  if (!st) setInstallStatus(kInstallStatusError);
  return st;
}

// Each step relies on the one before: the digest is compared before anything is unpacked, and the
// hook finds the files in place. Download percentages run over the full 0..100 and the later steps
// report 95 to 100, so a receiver should read the progress together with the stage.
base::Status BaseApp::install(const base::Context& ctx, const InstallCallback& cb) {
  if (!downloader_) return tl::unexpected(base::Error(fmt::format("downloader not configured for app {}", name_)));
  setInstallStatus(kInstallStatusDownloading);
  Report(cb, kInstallStatusDownloading, 0, "准备安装", "preparing");
  auto dest = downloadCurrentVersion(ctx, cb);
  if (!dest) return tl::unexpected(dest.error());
  // Not tested for null: downloadCurrentVersion made the same lookup and would have failed without
  // a version.
  const manifest::AppVersion* v = currentVersion();
  if (!base::TrimSpace(v->sha_256).empty()) {
    Report(cb, kInstallStatusInstalling, 95, "校验文件", "extracting");
    auto sum = base::Sha256File(*dest);
    if (!sum) return tl::unexpected(base::Wrap(sum.error(), "checksum verification failed: {}"));
    // Hex digits may be written in either case, and blanks around the manifest's digest do not
    // count.
    if (!base::EqualFoldASCII(*sum, base::TrimSpace(v->sha_256))) {
      std::error_code ec;
      fs::remove(*dest, ec);  // a file that is not what the manifest names must not stay to be run
      return tl::unexpected(base::Error(fmt::format("checksum verification failed: SHA256 mismatch: expected {}, got {}",
                                                    v->sha_256, *sum)));
    }
  }
  setInstallStatus(kInstallStatusInstalling);
  // Any other file, such as an installer, stays in the install folder as downloaded. Lower-casing
  // lets ".ZIP" count as an archive too.
  if (base::HasSuffix(base::ToLowerASCII(*dest), ".zip")) {
    Report(cb, kInstallStatusInstalling, 96, "解压文件", "extracting");
    zip::ZipExtractOptions opts;
    opts.create_folder_entries = false;
    auto n = zip::ExtractZipArchive(*dest, installPath_, opts);
    if (!n) return tl::unexpected(base::Wrap(n.error().error, "extraction failed: {}"));
    std::error_code ec;
    // The archive is no longer needed once unpacked. Failing to delete it does not fail the
    // installation, so the error code is ignored.
    fs::remove(*dest, ec);
  }
  // Runs before the status becomes "installed", so if the hook fails, Start goes on refusing the
  // application.
  if (afterInstallHook_) {
    Report(cb, kInstallStatusInstalling, 98, "配置应用", "configuring");
    if (auto st = afterInstallHook_(ctx); !st) return tl::unexpected(base::Wrap(st.error(), "after install hook failed: {}"));
  }
  // Only logged, since the program itself is in place by now.
  if (auto st = base::MakeDirs(dataDir_, 0755); !st) log_->Warn("创建应用数据目录失败", {{"error", st.error().message()}});
  // Set before the final report, so a callback that asks IsInstalled on "completed" gets true.
  setInstallStatus(kInstallStatusInstalled);
  Report(cb, kInstallStatusInstalled, 100, "安装完成", "completed");
  log_->Info("应用安装完成", {{"app", name_}});
  return base::Ok();
}

base::Status BaseApp::Uninstall(const base::Context& ctx) {
  if (syncRunStatus()) {
    // A program that will not stop does not block the removal; the failure is logged and the work
    // goes on.
    if (auto st = Stop(ctx); !st) log_->Warn("停止应用失败，继续卸载", {{"error", st.error().message()}});
  }
  const manifest::AppVersion* v = currentVersion();
  // Without a version for this platform the uninstaller is passed as empty, leaving the search to
  // find one by name. On failure the install status is unchanged, so the removal can be tried
  // again.
  if (auto st = uninstallOrRemoveDir(ctx, GetInstallDir(), v ? v->uninstaller : std::string(), log_); !st) {
    return st;
  }
  setInstallStatus(kInstallStatusNotInstalled);
  log_->Info("应用卸载完成", {{"app", name_}});
  return base::Ok();
}

// Prepares in a fixed order: hook, command, permission check, log rotation, then the process.
// Failures up to building the command leave the run status as it was; a refused path or a failed
// process start sets it to "error".
base::Status BaseApp::Start(const base::Context& ctx) {
  if (auto s = installStatus(); s != kInstallStatusInstalled) {
    return tl::unexpected(base::Error(fmt::format("app is not installed (status={})", s)));
  }
  if (beforeStartHook_) {
    if (auto st = beforeStartHook_(ctx); !st) return tl::unexpected(base::Wrap(st.error(), "before start hook failed: {}"));
  }
  Command cmd;
  if (buildStartCommandHook_) {
    auto built = buildStartCommandHook_();
    if (!built) return tl::unexpected(base::Wrap(built.error(), "build start command failed: {}"));
    cmd = std::move(*built);
  } else {
    const manifest::AppVersion* v = currentVersion();
    // The executable comes from the manifest and gets the same path check as an archive entry. An
    // empty, refused or absent path ends in the one error below.
    auto rel = v ? zip::SafeZipEntryPath(v->executable) : base::Result<std::string>(std::string());
    if (v == nullptr || v->executable.empty() || !rel || rel->empty()) {
      return tl::unexpected(base::Error(fmt::format("no executable found in manifest for {}", PlatformText())));
    }
    // Made absolute because the program gets its own working folder, against which a relative path
    // could be resolved wrongly.
    fs::path exe = fs::absolute(fs::path(GetInstallDir()) / *rel);
    cmd.Path = exe.string();
    cmd.Dir = fs::absolute(GetInstallDir()).string();
  }
  // Placed after both branches, so a command built by the hook is checked as well.
  if (auto st = CheckNotWorldWritable(cmd.Path); !st) {
    setRunStatus(kRunStatusError);
    return st;
  }
  // Done before the process exists, so its first output goes to the new log. A failed rotation
  // does not prevent the start.
  if (logWriter_) (void)logWriter_->RotateLog();
  // The callback may run after this object is gone, so it captures copies and the shared block,
  // not this.
  auto self = self_;
  auto log = log_;
  std::string name = name_;
  auto st = process_->Start(cmd, [self, log, name](int pid) {
    // Held until the callback returns, so the destructor cannot finish while the application is
    // being changed.
    std::lock_guard lock(self->first);
    if (self->second == nullptr) return;
    self->second->changeRunStatus(kRunStatusRunning, kRunStatusStopped);
    log->Info("应用进程已退出", {{"app", name}, {"pid", pid}});
  });
  if (!st) {
    setRunStatus(kRunStatusError);
    return st;
  }
  setRunStatus(kRunStatusRunning);
  // The process may already have ended and its watcher found the state not
  // yet "running"; it must not stay "running" then.
  if (!process_->IsAlive()) changeRunStatus(kRunStatusRunning, kRunStatusStopped);
  // The hook is asked on every start, so an address that differs from the last run is picked up.
  if (getHealthCheckURLHook_) health_->SetURL(getHealthCheckURLHook_());
  log_->Info("应用已启动", {{"app", name_}, {"pid", process_->GetPID()}});
  return base::Ok();
}

base::Status BaseApp::Stop(const base::Context& ctx) {
  // On failure the run status stays as it was, since the program may still be running.
  if (auto st = process_->Stop(ctx); !st) return st;
  setRunStatus(kRunStatusStopped);
  log_->Info("应用已停止", {{"app", name_}});
  return base::Ok();
}

// Finds an installation left by an earlier run of the program. It only ever raises the status to
// "installed"; a missing executable changes nothing. A hook replaces the whole check.
void BaseApp::checkInstallationStatus() {
  if (checkInstallationStatusHook_) {
    checkInstallationStatusHook_();
    return;
  }
  const manifest::AppVersion* v = currentVersion();
  if (v == nullptr || v->executable.empty()) return;
  auto rel = zip::SafeZipEntryPath(v->executable);
  if (!rel || rel->empty()) return;
  if (isExecutableFile((fs::path(GetInstallDir()) / *rel).string())) setInstallStatus(kInstallStatusInstalled);
}

std::vector<UIMode> BaseApp::ListUIModes() {
  std::vector<UIMode> out;
  for (const auto& m : appManifest_.ui_modes) {
    UIMode mode{m.type, m.label, ""};
    if (m.type == kUITypeWeb && m.port > 0) {
      mode.Endpoint = fmt::format("http://127.0.0.1:{}{}", m.port, m.path.empty() ? "/" : m.path);
    }
    out.push_back(std::move(mode));
  }
  return out;
}

// Opens the first web mode that has an endpoint, passing over those without a port. The other
// modes return an error saying why nothing was opened.
base::Status BaseApp::OpenUI(const UIType& mode) {
  if (mode == kUITypeCLI) return tl::unexpected(base::Error("CLI UI mode: please use the command line directly"));
  if (mode == kUITypeWeb) {
    for (const auto& m : ListUIModes()) {
      if (m.Type == kUITypeWeb && !m.Endpoint.empty()) return OpenWithDesktop(m.Endpoint);
    }
    return tl::unexpected(base::Error("no web UI mode configured"));
  }
  if (mode == kUITypeDesktop) return tl::unexpected(base::Error("desktop UI mode is not yet supported"));
  return tl::unexpected(base::Error(fmt::format("unknown UI mode: {}", mode)));
}

}  // namespace brindell::app
