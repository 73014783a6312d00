/*
 * Turns application manifests into live application objects and runs the requested actions on
 * them. Start fills the map; an action then fetches its object through GetApp, checks its state,
 * calls it and publishes the result if an event manager is set. Abilities that not every
 * application has, such as a UI or a rewritable model endpoint, are found by casting to side
 * interfaces. A background thread checks the running applications at a fixed interval until Stop
 * or the destructor ends it. Event manager, endpoint and factories should be in place before
 * Start, which uses the factories at once.
 */
#include "manager/app/app_manager.h"

#include "app/base_app.h"
#include "config/paths.h"
#include "downloader/downloader.h"
#include "downloader/selector.h"
#include "event/event.h"
#include "logger/logger.h"

#include <condition_variable>
#include <filesystem>

namespace brindell::manager::app {

namespace fs = std::filesystem;

namespace {

// Used both by the constructor and by ApplyDownloadSettings, so a settings change at run time is
// converted exactly as the initial settings were.
downloader::Options DownloaderOptions(const config::DownloadSettings& d, std::shared_ptr<logger::Logger> log) {
  downloader::Options o;
  o.ConcurrentDownloads = static_cast<int>(d.ConcurrentDownloads);
  o.MaxRetries = static_cast<int>(d.MaxRetries);
  o.Timeout = static_cast<int>(d.Timeout);
  o.ChunkSize = static_cast<int>(d.ChunkSize);
  o.ParallelThreshold = d.ParallelThreshold;
  o.Logger = std::move(log);
  return o;
}

}  // namespace

std::shared_ptr<AppManager> NewAppManager(std::shared_ptr<const config::Config> config,
                                          std::shared_ptr<logger::Logger> log, AppManagerOptions options) {
  return std::make_shared<AppManager>(std::move(config), std::move(log), std::move(options));
}

// manifestLoader_ is built from options_, not from the moved-from parameter, so options_ must stay
// declared ahead of it in the class.
AppManager::AppManager(std::shared_ptr<const config::Config> config, std::shared_ptr<logger::Logger> log,
                       AppManagerOptions options)
    : config_(std::move(config)),
      log_(std::move(log)),
      options_(std::move(options)),
      manifestLoader_(options_.manifest_loader ? std::move(*options_.manifest_loader)
                                               : manifest::NewManifestLoader({})) {
  // The loader inside has been moved out, so the optional is emptied rather than left holding a
  // moved-from value.
  options_.manifest_loader.reset();
  // Without a configuration neither download object exists. Start then injects none, and
  // ApplyDownloadSettings does nothing.
  if (config_) {
    downloader::SelectorOptions so;
    so.Logger = log_;
    so.CacheFile = (fs::path(config_->General.CacheDir) / "download_source" / "download_source_cache.json").string();
    downloadSourceSelector_ = std::make_shared<downloader::DownloadSourceSelector>(std::move(so));
    downloader_ = std::make_shared<downloader::HTTPDownloader>(DownloaderOptions(config_->Download, log_));
  }
}

// The health thread works on this object's members, so it has to end before they are destroyed.
// After Stop the thread is no longer joinable and nothing is left to do.
AppManager::~AppManager() {
  std::lock_guard lock(health_loop_mu_);
  if (healthLoop_.joinable()) {
    // The stop request wakes the loop out of its wait, so the join lasts no longer than a round of
    // checks already under way.
    healthLoop_.request_stop();
    healthLoop_.join();
  }
}

void AppManager::SetEventManager(std::shared_ptr<event::EventManager> events) { eventManager_ = std::move(events); }

void AppManager::SetAPIEndpoint(const std::string& base_url, const std::string& api_key) {
  // Both values change under one lock, so injectEndpoint can't pair a new address with an old key.
  std::lock_guard lock(endpoint_mu_);
  apiBaseURL_ = base_url;
  apiKey_ = api_key;
}

void AppManager::RegisterFactory(const std::string& name, apps::AppFactory factory) {
  factoryManager_.Register(name, std::move(factory));
}

// Without a configuration the folders are relative and the log folder stays empty. With AppsDir
// "/a", DataDir "/d" and the name "x", the result is "/a/x" for the installation and
// "/d/apps_data/x" for the data: AppsDir moves the installation but not the data.
AppManager::AppDirs AppManager::resolveAppDirs(const std::string& name) const {
  AppDirs d;
  if (!config_) {
    d.install = (fs::path("apps") / name).string();
    d.data = (fs::path("apps_data") / name).string();
    return d;
  }
  std::string root = config_->Storage.AppsDir.empty() ? (fs::path(config_->General.DataDir) / "apps").string()
                                                      : config_->Storage.AppsDir;
  d.install = (fs::path(root) / name).string();
  d.data = (fs::path(config_->General.DataDir) / "apps_data" / name).string();
  d.log = config::ResolveLogDir(config_->Log);
  return d;
}

base::Status AppManager::Start() {
  std::vector<std::string> names = manifestLoader_.ListApps();
  if (names.empty()) {
    if (log_) log_->Info("未发现应用 manifest，跳过应用加载");
    // Returns before the health thread is created, as there is nothing to check.
    return base::Ok();
  }
  for (const auto& name : names) {
    auto m = manifestLoader_.LoadAppManifest(name);
    // A manifest that can't be loaded costs its own application and no other; the loop goes on
    // with the next name.
    if (!m) {
      if (log_) log_->Warn("加载应用 manifest 失败", {{"app", name}, {"error", m.error().message()}});
      continue;
    }
    if (!m->SupportsChannel(options_.channel)) {
      if (log_) log_->Info("跳过当前渠道不可见的应用", {{"app", name}, {"channel", options_.channel}});
      continue;
    }
    AppDirs dirs = resolveAppDirs(name);
    std::shared_ptr<apps::App> application;
    auto created = factoryManager_.Create(name, *m, dirs.install, dirs.data, dirs.log);
    if (created) {
      application = *created;
    } else {
      // When Create reports an error, a plain base application built from the same manifest and
      // folders takes its place. A factory that succeeds with a null pointer gets no such
      // substitute and is skipped below.
      auto base = apps::NewBaseApp(m->name, *m, dirs.install, dirs.data, dirs.log);
      if (base) application = *base;
    }
    // A factory that could not build its application leaves nothing to register.
    if (!application) {
      if (log_) log_->Warn("创建默认应用实例失败", {{"app", name}});
      continue;
    }
    // Injection comes before LoadConfig and before the map entry, so an application is equipped by
    // the time other threads can find it. Dependencies that don't exist are not passed.
    if (auto* inj = dynamic_cast<apps::Injector*>(application.get())) {
      if (downloader_) inj->SetDownloader(downloader_);
      if (downloadSourceSelector_) inj->SetDownloadSource(downloadSourceSelector_);
      if (log_) inj->SetLogger(log_);
    }
    // A configuration that fails to load is logged and the application is registered all the same,
    // so it can still be listed and installed.
    if (auto st = application->LoadConfig(); !st) {
      if (log_) log_->Warn("加载应用配置失败", {{"app", name}, {"error", st.error().message()}});
    }
    {
      // The exclusive lock covers the insertion alone; loading manifests and building objects
      // happen without blocking readers.
      std::unique_lock lock(mu_);
      apps_[name] = application;
    }
    if (log_) log_->Info("应用已加载", {{"app", name}, {"installed", application->IsInstalled()}});
  }
  std::lock_guard lock(health_loop_mu_);
  // Keeps a second Start from launching another loop. After Stop the thread is no longer joinable,
  // so Start can create a new one.
  if (!healthLoop_.joinable()) {
    healthLoop_ = std::jthread([this](std::stop_token stop) { runHealthCheckLoop(stop); });
  }
  return base::Ok();
}

void AppManager::runHealthCheckLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    std::unique_lock lock(mu);
    // Nothing notifies this variable and the predicate is constantly false, so the wait ends by
    // timeout or stop request, and the token tells which. Waiting first means that the first check
    // comes one full interval after Start.
    if (cv.wait_for(lock, stop, options_.health_interval, [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    checkAllAppsHealth();
  }
}

std::vector<apps::AppInfo> AppManager::ListApps() {
  std::shared_lock lock(mu_);
  std::vector<apps::AppInfo> out;
  // The map is ordered, so the list comes out sorted by name.
  for (const auto& [name, a] : apps_) out.push_back(a->GetInfo());
  return out;
}

base::Result<std::shared_ptr<apps::App>> AppManager::GetApp(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = apps_.find(name);
  if (it == apps_.end()) {
    return tl::unexpected(base::Error(fmt::format("app not found: {}", name), std::string(kAppNotFoundCode)));
  }
  // Hands out a shared pointer, so the caller works on the application after the lock is released.
  // A long installation therefore doesn't hold up ListApps or other lookups.
  return it->second;
}

// Copies the endpoint under the lock and calls the application outside it. An empty address or an
// application without the override interface makes this a no-op, and a failure is logged but not
// returned, so installing and starting carry on.
void AppManager::injectEndpoint(const std::shared_ptr<apps::App>& application, std::string_view failure_message) {
  std::string url, key;
  {
    std::lock_guard lock(endpoint_mu_);
    url = apiBaseURL_;
    key = apiKey_;
  }
  if (url.empty()) return;
  auto* overrider = dynamic_cast<apps::ModelConfigOverrider*>(application.get());
  if (overrider == nullptr) return;
  if (auto st = overrider->OverrideModelEndpoint(url, key); !st) {
    if (log_) log_->Warn(failure_message, {{"app", application->GetName()}, {"error", st.error().message()}});
  }
}

base::Status AppManager::InstallApp(const base::Context& ctx, const std::string& name, apps::InstallCallback cb) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  // The refusals up to the mark below return before any event is published, so listeners hear
  // nothing about an installation that didn't begin.
  if ((*application)->IsInstalled()) return tl::unexpected(base::Error(fmt::format("app is already installed: {}", name)));
  {
    // Two installs at once would download over each other's files.
    std::lock_guard lock(installing_mu_);
    // insert reports false when the name is already in the set, which makes test and mark one step
    // under the lock. Of two simultaneous calls for "x", one proceeds and the other is refused.
    if (!installing_.insert(name).second) {
      return tl::unexpected(base::Error(fmt::format("app is already being installed: {}", name)));
    }
  }
  // Removes the mark on every way out, including an exception; otherwise one failed installation
  // would block the name from then on. It is created after the mark is set, so a refused second
  // caller can't erase the mark of the first.
  struct Done {
    AppManager* m;
    std::string name;
    ~Done() {
      std::lock_guard lock(m->installing_mu_);
      m->installing_.erase(name);
    }
  } done{this, name};

  if (eventManager_) eventManager_->PublishAppInstalling(name, "preparing", 0, 0);
  auto events = eventManager_;
  // The callback owns copies of the event manager pointer, the name and the caller's callback, so
  // it doesn't depend on this object or on the caller's arguments. An empty cb is allowed.
  auto st = (*application)->Install(ctx, [events, name, cb](const apps::InstallState& s) {
    if (events) events->PublishAppInstalling(name, s.Stage, s.Progress, s.Speed);
    if (cb) cb(s);
  });
  if (!st) {
    if (eventManager_) eventManager_->PublishAppError(name, st.error());
    if (log_) log_->Error("应用安装失败", {{"app", name}, {"error", st.error().message()}});
    return st;
  }
  // Runs after the files are in place and before the installed event, so listeners reacting to
  // that event find the endpoint already written.
  injectEndpoint(*application, "安装后自动注入模型端点失败");
  if (eventManager_) eventManager_->PublishAppInstalled(name);
  if (log_) log_->Info("应用安装完成", {{"app", name}});
  return base::Ok();
}

base::Status AppManager::UninstallApp(const base::Context& ctx, const std::string& name) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  // Whether the application is installed or running isn't checked here; that is left to its
  // Uninstall. The object stays in the map afterwards, so the same name can be installed again.
  if (auto st = (*application)->Uninstall(ctx); !st) {
    if (eventManager_) eventManager_->PublishAppError(name, st.error());
    return st;
  }
  if (eventManager_) eventManager_->PublishAppUninstalled(name);
  if (log_) log_->Info("应用卸载完成", {{"app", name}});
  return base::Ok();
}

base::Status AppManager::StartApp(const base::Context& ctx, const std::string& name) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  // State refusals carry a code and publish no event. An error from the application's own Start
  // further down is published and passed on unchanged.
  if (!(*application)->IsInstalled())
    return tl::unexpected(
        base::Error(fmt::format("app is not installed: {}", name), std::string(kAppNotInstalledCode)));
  if ((*application)->IsRunning())
    return tl::unexpected(
        base::Error(fmt::format("app is already running: {}", name), std::string(kAppAlreadyRunningCode)));
  // Written again at each start, because the API address or key may have changed since
  // installation. It comes before Start so that the application can pick it up while launching.
  injectEndpoint(*application, "启动前自动注入模型端点失败");
  if (eventManager_) eventManager_->PublishAppStarting(name);
  if (auto st = (*application)->Start(ctx); !st) {
    if (eventManager_) eventManager_->PublishAppError(name, st.error());
    return st;
  }
  std::string endpoint;
  if (auto* opener = dynamic_cast<apps::UIOpener*>(application->get())) {
    // Takes the first web mode with a non-empty endpoint. It runs after Start, and without such a
    // mode the started event carries an empty endpoint.
    for (const auto& m : opener->ListUIModes()) {
      if (m.Type == apps::kUITypeWeb && !m.Endpoint.empty()) {
        endpoint = m.Endpoint;
        break;
      }
    }
  }
  if (eventManager_) eventManager_->PublishAppStarted(name, endpoint);
  if (log_) log_->Info("应用已启动", {{"app", name}});
  return base::Ok();
}

base::Status AppManager::StopApp(const base::Context& ctx, const std::string& name) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  if (!(*application)->IsRunning())
    return tl::unexpected(base::Error(fmt::format("app is not running: {}", name), std::string(kAppNotRunningCode)));
  // The stopped event follows only a successful Stop; a failure publishes an error instead and is
  // returned as it is.
  if (auto st = (*application)->Stop(ctx); !st) {
    if (eventManager_) eventManager_->PublishAppError(name, st.error());
    return st;
  }
  if (eventManager_) eventManager_->PublishAppStopped(name);
  if (log_) log_->Info("应用已停止", {{"app", name}});
  return base::Ok();
}

base::Status AppManager::OpenAppUI(const std::string& name, const std::string& mode) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  auto* opener = dynamic_cast<apps::UIOpener*>(application->get());
  if (opener == nullptr) return tl::unexpected(base::Error(fmt::format("app does not support UI: {}", name)));
  return opener->OpenUI(mode);
}

base::Status AppManager::OpenAppInstallDir(const std::string& name) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  if (!(*application)->IsInstalled()) return tl::unexpected(base::Error(fmt::format("app is not installed: {}", name)));
  std::string dir;
  // An application that names its own folder takes precedence over the install path in its general
  // information.
  if (auto* p = dynamic_cast<apps::InstallDirProvider*>(application->get())) {
    dir = p->GetInstallDir();
  } else {
    dir = (*application)->GetInfo().InstallPath;
  }
  if (dir.empty()) return tl::unexpected(base::Error(fmt::format("app install directory is empty: {}", name)));
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // A missing path may be reported through the error code or only through the file type, so both
  // are tested. The fixed text fills in for the message when the code is empty.
  if (ec || !fs::exists(st)) {
    return tl::unexpected(base::Error(fmt::format("app install directory is not accessible: stat {}: {}", dir,
                                                  ec ? ec.message() : "no such file or directory")));
  }
  // An install path may name a file: "/a/x/run" opens "/a/x". The next line makes the path
  // absolute, since the folders are relative when there is no configuration.
  if (!fs::is_directory(st)) dir = fs::path(dir).parent_path().string();
  dir = fs::absolute(dir).string();
  if (options_.open_folder) return options_.open_folder(dir);
  return apps::OpenWithDesktop(dir);
}

base::Status AppManager::OverrideAppModelConfig(const std::string& name, const std::string& base_url,
                                                const std::string& api_key) {
  auto application = GetApp(name);
  if (!application) return tl::unexpected(application.error());
  auto* overrider = dynamic_cast<apps::ModelConfigOverrider*>(application->get());
  if (overrider == nullptr) {
    return tl::unexpected(base::Error(fmt::format("app does not support model config override: {}", name)));
  }
  // The error goes back to the caller, unlike in injectEndpoint. The values aren't stored here, so
  // the next StartApp writes the endpoint from SetAPIEndpoint over them if one is set.
  return overrider->OverrideModelEndpoint(base_url, api_key);
}

void AppManager::checkAllAppsHealth() {
  // Held in shared mode for the whole round: lookups and listings go on, but an insertion by Start
  // waits until the checks are done.
  std::shared_lock lock(mu_);
  for (const auto& [name, a] : apps_) {
    if (a->IsRunning()) {
      if (auto st = a->CheckHealth(); !st) {
        handleAppHealthFailure(name, st.error());
        continue;
      }
    }
    // Reached by an application that passed its check and by one that isn't running; the continue
    // above keeps a fresh failure from being wiped at once.
    clearAppHealthFailure(name);
  }
}

void AppManager::handleAppHealthFailure(const std::string& name, const base::Error& err) {
  if (!eventManager_) return;
  {
    std::lock_guard lock(healthErrorMu_);
    auto& seen = healthErrorSeen_[name];
    // Reports a failure once for as long as its message stays the same. Three rounds of "timeout"
    // give one event, a change to "refused" gives another, and "timeout" after a recovery is
    // reported anew because the record was cleared. Without an event manager the method has
    // returned already, so nothing is logged either.
    if (seen == err.message()) return;
    seen = err.message();
  }
  // Published after the lock is released, so listeners don't run while healthErrorMu_ is held.
  eventManager_->PublishAppHealthChange(name, false, err.message());
  if (log_) log_->Warn("应用健康检查失败", {{"app", name}, {"error", err.message()}});
}

void AppManager::clearAppHealthFailure(const std::string& name) {
  std::lock_guard lock(healthErrorMu_);
  healthErrorSeen_.erase(name);
}

base::Status AppManager::Stop(const base::Context& ctx) {
  {
    // The loop ends before any application is stopped, so no round can report a health failure for
    // one that is just shutting down.
    std::lock_guard lock(health_loop_mu_);
    if (healthLoop_.joinable()) {
      healthLoop_.request_stop();
      healthLoop_.join();
    }
  }
  std::shared_lock lock(mu_);
  for (const auto& [name, a] : apps_) {
    if (!a->IsRunning()) continue;
    if (auto st = a->Stop(ctx); !st) {
      // One application that fails to stop doesn't keep the others from being stopped. The failure
      // is logged and the result is still Ok.
      if (log_) log_->Error("停止应用失败", {{"app", name}, {"error", st.error().message()}});
    }
  }
  return base::Ok();
}

void AppManager::ApplyDownloadSettings(const config::DownloadSettings& settings) {
  if (!downloader_) return;
  // Changes the existing downloader in place. The applications received this same object at Start,
  // so they get the new settings without another injection.
  downloader_->Reconfigure(DownloaderOptions(settings, log_));
}

}  // namespace brindell::manager::app
