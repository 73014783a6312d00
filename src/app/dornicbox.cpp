#include "app/dornicbox.h"

#include "app/uninstall.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"

#include <cstdlib>
#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExeName = "Dornicbox.exe";

// Sleeps for d; false when stop was requested first.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

std::shared_ptr<App> NewDornicboxApp(const manifest::AppManifest& manifest, const std::string& install_dir,
                                     const std::string& data_dir, const std::string& log_dir) {
  auto writer = NewAppLogWriter(log_dir, "dornicbox");
  if (!writer) {
    logger::ProcessLogger()->Error("failed to create Dornicbox base app",
                                   {{"error", base::Wrap(writer.error(), "failed to create log writer: {}").message()}});
    return nullptr;
  }
  auto app = std::make_shared<DornicboxApp>("dornicbox", manifest, install_dir, data_dir, log_dir, *writer);
  DornicboxApp* raw = app.get();
  app->SetCheckInstallationStatusHook([raw] { raw->dbCheckInstallationStatus(); });
  app->checkInstallationStatus();
  return app;
}

DornicboxApp::~DornicboxApp() {
  std::lock_guard lock(monitor_mu_);
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
}

std::string DornicboxApp::getExpectedInstallDir() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || base::TrimSpace(local).empty()) return "";
  return (fs::path(local) / "Programs" / "Dornicbox").string();
}

std::string DornicboxApp::getExpectedExePath() {
  std::string dir = getExpectedInstallDir();
  return dir.empty() ? std::string() : (fs::path(dir) / kExeName).string();
}

void DornicboxApp::dbCheckInstallationStatus() {
  std::string exe = getExpectedExePath();
  if (exe.empty() || !isExecutableFile(exe)) return;
  {
    std::lock_guard lock(detected_mu_);
    detectedInstallDir_ = getExpectedInstallDir();
  }
  setInstallStatus(kInstallStatusInstalled);
}

std::string DornicboxApp::GetInstallDir() {
  std::lock_guard lock(detected_mu_);
  return detectedInstallDir_.empty() ? getExpectedInstallDir() : detectedInstallDir_;
}

bool DornicboxApp::isProcessRunningByName() const {
  std::string exe = getExpectedExePath();
  if (exe.empty()) return false;
  // Matching the installed executable, not any program of that file name.
  auto found = platform::ProcessWithImagePathExists(exe);
  return found && *found;
}

base::Status DornicboxApp::Install(const base::Context&, InstallCallback) {
  if (!downloader()) {
    setInstallStatus(kInstallStatusError);
    return tl::unexpected(base::Error(fmt::format("downloader not configured for app {}", GetName())));
  }
  if (manifest::CurrentPlatform().os != "windows") {
    setInstallStatus(kInstallStatusError);
    return tl::unexpected(base::Error(fmt::format("the Dornicbox installer is only available on Windows (this is {})",
                                                  manifest::CurrentPlatform().os)));
  }
  setInstallStatus(kInstallStatusError);
  return tl::unexpected(base::Error("the Dornicbox installer cannot run in this build"));
}

bool DornicboxApp::IsRunning() {
  bool found = isProcessRunningByName();
  if (found) {
    setRunStatus(kRunStatusRunning);
  } else {
    changeRunStatus(kRunStatusRunning, kRunStatusStopped);
  }
  return found;
}

AppInfo DornicboxApp::GetInfo() {
  bool running = IsRunning();
  return infoSnapshot(running, GetInstallDir());
}

base::Status DornicboxApp::Start(const base::Context&) {
  if (auto s = installStatus(); s != kInstallStatusInstalled) {
    return tl::unexpected(base::Error(fmt::format("app is not installed (status={})", s)));
  }
  if (isProcessRunningByName()) {
    setRunStatus(kRunStatusRunning);
    startMonitor();
    return base::Ok();
  }
  std::string exe = getExpectedExePath();
  if (exe.empty() || !isExecutableFile(exe)) {
    return tl::unexpected(base::Error(fmt::format("Dornicbox executable not found: {}", exe)));
  }
  platform::StartOptions opts;
  opts.executable = exe;
  opts.dir = getExpectedInstallDir();
  opts.detached = true;
  auto proc = platform::StartProcess(std::move(opts));
  if (!proc) {
    setRunStatus(kRunStatusError);
    return tl::unexpected(base::Wrap(proc.error(), "failed to start Dornicbox: {}"));
  }
  {
    std::lock_guard lock(monitor_mu_);
    launched_ = *proc;  // the handle reaps it when it exits
  }
  setRunStatus(kRunStatusRunning);
  startMonitor();
  log()->Info("Dornicbox 启动指令已发送", {{"exe", exe}});
  return base::Ok();
}

void DornicboxApp::startMonitor() {
  std::lock_guard lock(monitor_mu_);
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  monitor_ = std::jthread([this](std::stop_token stop) { monitorByProcessName(stop); });
}

void DornicboxApp::monitorByProcessName(std::stop_token stop) {
  if (!SleepFor(stop, monitor_first_wait)) return;
  if (!isProcessRunningByName()) {
    changeRunStatus(kRunStatusRunning, kRunStatusStopped);
    log()->Warn("Dornicbox 启动后未检测到运行进程");
    return;
  }
  while (SleepFor(stop, monitor_interval)) {
    if (runStatus() != kRunStatusRunning) return;
    if (isProcessRunningByName()) continue;
    changeRunStatus(kRunStatusRunning, kRunStatusStopped);
    log()->Info("Dornicbox 进程已退出（进程名检测）");
    return;
  }
}

base::Status DornicboxApp::Stop(const base::Context&) {
  if (std::string exe = getExpectedExePath(); !exe.empty()) {
    // Only this user's processes of the installed executable are ended.
    (void)platform::TerminateOwnProcessesWithImagePath(exe, {});
  }
  setRunStatus(kRunStatusStopped);
  log()->Info("Dornicbox 已停止");
  return base::Ok();
}

base::Status DornicboxApp::Uninstall(const base::Context& ctx) {
  if (IsRunning()) {
    if (auto st = Stop(ctx); !st) log()->Warn("failed to stop Dornicbox before uninstall", {{"error", st.error().message()}});
  }
  std::string dir = GetInstallDir();
  if (!dir.empty()) {
    const manifest::AppVersion* v = currentVersion();
    if (auto st = uninstallOrRemoveDir(ctx, dir, v ? v->uninstaller : std::string(), log()); !st) {
      return tl::unexpected(base::Wrap(st.error(), "failed to uninstall Dornicbox: {}"));
    }
  }
  if (!installPath().empty() && !platform::PathsEqual(installPath(), dir)) {
    std::error_code ec;
    fs::remove_all(installPath(), ec);
  }
  setInstallStatus(kInstallStatusNotInstalled);
  setRunStatus(kRunStatusStopped);
  {
    std::lock_guard lock(detected_mu_);
    detectedInstallDir_.clear();
  }
  log()->Info("Dornicbox uninstalled", {{"installDir", dir}});
  return base::Ok();
}

}  // namespace brindell::app
