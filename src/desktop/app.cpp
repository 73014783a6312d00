#include "desktop/app.h"

#include "agent/models/models.h"
#include "api/benchmark_api.h"
#include "api/agui/routes.h"
#include "api/agui/tools/builtin/stores.h"
#include "api/anthropic/anthropic.h"
#include "api/apps_api.h"
#include "api/ollama/api.h"
#include "api/openai/api.h"
#include "api/openrouter_settings_api.h"
#include "app/dornicbox.h"
#include "app/sillytavern.h"
#include "audio/capture/manager.h"
#include "api/server_manager.h"
#include "api/summary_api.h"
#include "base/crypto.h"
#include "base/context.h"
#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "config/loader.h"
#include "config/openrouter.h"
#include "config/paths.h"
#include "desktop/panel_services.h"
#include "desktop/status_pipe.h"
#include "desktop/tokenrouter_wiring.h"
#include "desktop/work_providers.h"
#include "db/db.h"
#include "event/event.h"
#include "logger/logger.h"
#include "logger/setup/setup.h"
#include "manager/app/app_manager.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/options.h"
#include "manager/shared_config.h"
#include "net/middleware.h"
#include "net/router.h"
#include "ota/updater.h"
#include "platform/junction.h"
#include "platform/keyring.h"
#include "shell/application.h"
#include "shell/desktop_module.h"
#include "shell/identity.h"
#include "shell/notifications.h"
#include "shell/sqlite.h"
#include "shell/window_state.h"
#include "environment/diagnosis.h"
#include "service/app/app_service.h"
#include "service/boot/boot_service.h"
#include "service/envfix/envfix_service.h"
#include "service/feedback/feedback_service.h"
#include "service/model/model_service.h"
#include "service/work/market/marrowick.h"
#include "service/work/routes.h"
#include "service/work/service.h"
#include "service/work/toolchains/tool_resolver.h"
#include "service/model/panel.h"
#include "service/account/account_service.h"
#include "service/account/panel.h"
#include "service/modelbenchmark/inference.h"
#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/store.h"
#include "service/modelrecord/modelrecord_service.h"
#include "service/modelstats/service.h"
#include "service/monitor/monitor_service.h"
#include "service/ota/ota_service.h"
#include "service/runtime/panel.h"
#include "service/runtime/runtime_service.h"
#include "service/history/history_service.h"
#include "service/staup_notice/notice.h"
#include "service/summary/export.h"
#include "service/summary/json_client.h"
#include "service/summary/service.h"
#include "service/telemetry/telemetry_service.h"
#include "service/tokenrouter/service.h"
#include "service/meeting/manager_provider.h"
#include "service/meeting/notes_summarizer.h"
#include "service/meeting/audio_route.h"
#include "service/meeting/service.h"
#include "platform/child_umask.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUniqueID = "com.kelpmoor.brindell.app-unique-id";
constexpr auto kShutdownDeadline = 45s;
constexpr auto kTelemetryShutdownGrace = 2s;

// Interrupt and terminate: the first ends the signal context and quits the
// event loop, so that the ordered shutdown runs; a second one during the
// shutdown ends the process at once.
class SignalWatcher {
 public:
  SignalWatcher() {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipe_fd_ = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    thread_ = std::jthread([this](std::stop_token stop) { Watch(stop); });
  }
  ~SignalWatcher() {
    if (thread_.joinable()) {
      ::sigaction(SIGINT, &old_int_, nullptr);
      ::sigaction(SIGTERM, &old_term_, nullptr);
      pipe_fd_ = -1;
      thread_.request_stop();
      thread_.join();
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
    cancel_();
  }

  const base::Context& ctx() const { return ctx_; }
  // What a signal asks of the running application; set once it exists.
  void OnQuit(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    quit_ = std::move(fn);
    if (signalled_ && quit_) quit_();
  }

 private:
  static void OnSignal(int) {
    int fd = pipe_fd_.load();
    char c = 1;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &c, 1);
  }

  void Watch(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[16];
      ssize_t n = 0;
      int count = 0;
      while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0) count += static_cast<int>(n);
      std::lock_guard lock(mu_);
      if (signalled_ || count > 1) {
        logger::Warnf("second signal: ending the process without waiting for the shutdown");
        std::_Exit(1);
      }
      signalled_ = true;
      logger::Infof("signal received: shutting down");
      cancel_();
      if (quit_) quit_();
    }
  }

  static inline std::atomic<int> pipe_fd_{-1};
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {}, old_term_ {};
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards quit_ and signalled_
  std::function<void()> quit_;
  bool signalled_ = false;
  std::jthread thread_;
};

// The API server's bindings go to the status socket and, once, to whoever
// prints the addresses.
class BindingReporter : public api::BindingUpdater {
 public:
  BindingReporter(std::shared_ptr<PipeServer> pipe, std::function<void(const std::string&, const std::string&)> tell)
      : pipe_(std::move(pipe)), tell_(std::move(tell)) {}
  void UpdateBinding(const std::string& host, int port) override {
    if (pipe_) pipe_->UpdateBinding(host, port);
    if (tell_) tell_("api", fmt::format("http://{}:{}/v1", host == "0.0.0.0" ? "127.0.0.1" : host, port));
  }

 private:
  std::shared_ptr<PipeServer> pipe_;
  std::function<void(const std::string&, const std::string&)> tell_;
};

// The boot's view of the manager's chat-model restore.
class ManagerRestore : public service::boot::ChatModelRestoreProvider,
                       public service::boot::StartupRestoreStateProvider {
 public:
  explicit ManagerRestore(std::shared_ptr<manager::InferenceManager> m) : m_(std::move(m)) {}
  manager::ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context& ctx) override {
    return m_->RestoreLastActiveChatModel(ctx);
  }
  base::Result<manager::StartupRestoreState> GetStartupRestoreState(const base::Context&) override {
    return m_->GetStartupRestoreState();
  }

 private:
  std::shared_ptr<manager::InferenceManager> m_;
};

// The boot's view of the token-router supervisor.
class TokenRouterBoot : public service::boot::TokenRouterProvider {
 public:
  explicit TokenRouterBoot(std::shared_ptr<service::tokenrouter::Service> s) : s_(std::move(s)) {}
  base::Result<std::string> EnsureInstalled(const base::Context& ctx) override { return s_->EnsureInstalled(ctx); }
  base::Status EnsureRunning(const base::Context& ctx, const std::string& local_api_base_url) override {
    return s_->EnsureRunning(ctx, local_api_base_url);
  }

 private:
  std::shared_ptr<service::tokenrouter::Service> s_;
};

// Hands events of services built before the application to its hub, and
// drops them once the hub is gone.
class PanelEmitter {
 public:
  void Set(shell::EventHub* hub) {
    std::lock_guard lock(mu_);
    hub_ = hub;
  }
  void Emit(const std::string& name, const nlohmann::json& data) {
    std::lock_guard lock(mu_);
    if (hub_ != nullptr) hub_->Emit(name, data);
  }
  // For receivers that rely on the payload's key order.
  void EmitOrdered(const std::string& name, const nlohmann::ordered_json& data) {
    std::lock_guard lock(mu_);
    if (hub_ != nullptr) hub_->EmitOrdered(name, data);
  }

 private:
  std::mutex mu_;
  shell::EventHub* hub_ = nullptr;
};

// The meeting service over its own handle on the application database (the
// shell's SQLite service keeps another on the same file). A file that cannot
// be opened leaves the service without a database: its start-up then fails,
// is logged, and the rest of the desktop starts.
std::shared_ptr<service::meeting::MeetingService> NewMeetings(const std::string& data_dir,
                                                              std::shared_ptr<logger::Logger> log,
                                                              std::shared_ptr<manager::InferenceManager> inference,
                                                              std::shared_ptr<api::openai::OpenAICompatibleAPI> openai,
                                                              std::shared_ptr<PanelEmitter> panel_emit) {
  service::meeting::MeetingServiceOptions options;
  options.DataDir = base::ReplaceAll(data_dir, "\\", "/");
  auto opened = db::Database::Open((std::filesystem::path(data_dir) / "brindell.sqlite3").string(),
                                   {.busy_timeout = std::chrono::milliseconds(5000), .wal = true});
  if (opened) {
    options.DB = *opened;
  } else {
    log->Warn("meeting database could not be opened", {{"error", opened.error().message()}});
  }
  options.Logger = log;
  auto provider = std::make_shared<service::meeting::InferenceManagerProvider>(std::move(inference));
  options.Models = provider;
  options.RuntimeProvider = provider;
  options.RequireAudioPreflight = false;
  options.Capture = audio::capture::NewManager();
  // The notes reach the chat road in process, as the program itself.
  options.Summarizer = service::meeting::NewOpenAIIncrementalSummarizer(service::meeting::NewChatStreamClient(
      [openai = std::move(openai)](const base::Context& ctx, std::string body) {
        return openai->OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kInProcess);
      }));
  options.PanelEmit = [panel_emit](const std::string& name, const base::OrderedJson& payload) {
    panel_emit->EmitOrdered(name, payload);
  };
  return service::meeting::MeetingService::NewMeetingService(std::move(options));
}

// The configuration as it is now, for services that read it through
// ConfigInterface long after start-up (the boot may move the API port).
// Every snapshot handed out is kept, so references into one stay valid; the
// log section is the one of start-up.
class LiveConfig final : public config::ConfigInterface {
 public:
  explicit LiveConfig(std::shared_ptr<manager::SharedConfig> shared)
      : shared_(std::move(shared)), log_(shared_->Get()->Log) {}
  const config::APIConfig& GetAPIConfig() const override { return Now().GetAPIConfig(); }
  std::string GetCacheDir() const override { return Now().GetCacheDir(); }
  std::string GetDataDir() const override { return Now().GetDataDir(); }
  const config::DownloadConfig& GetDownloadConfig() const override { return Now().GetDownloadConfig(); }
  config::LogConfig* GetLogConfig() override { return &log_; }
  std::string GetModelsDir() const override { return Now().GetModelsDir(); }
  std::string GetRuntimesDir() const override { return Now().GetRuntimesDir(); }
  std::string GetTempDir() const override { return Now().GetTempDir(); }

 private:
  const config::Config& Now() const {
    std::lock_guard lock(mu_);
    auto current = shared_->Get();
    if (held_.empty() || held_.back() != current) held_.push_back(std::move(current));
    return *held_.back();
  }
  std::shared_ptr<manager::SharedConfig> shared_;
  config::LogConfig log_;
  mutable std::mutex mu_;  // guards held_
  mutable std::vector<std::shared_ptr<const config::Config>> held_;
};

// Until the web panel is part of the build, its address says so.
void PanelPlaceholder(net::ResponseWriter& w, net::Request&) {
  net::WriteBody(w, 404, "text/plain; charset=utf-8",
                 "The web panel is not part of this build; the local API is served under /v1.\n");
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The objects the shutdown stops, in its order.
struct Shutdown {
  std::once_flag once;
  std::shared_ptr<manager::InferenceManager> inference;
  std::shared_ptr<api::Manager> api_server;
  std::shared_ptr<PipeServer> pipe;
  std::shared_ptr<service::telemetry::TelemetryService> telemetry;
  std::shared_ptr<service::tokenrouter::Service> token_router;
  std::shared_ptr<TokenRouterWiring> token_router_wiring;
  std::shared_ptr<service::work::WorkService> work;

  void Run(const std::string& reason) {
    std::call_once(once, [&] {
      logger::Infof("Application exiting: {}", reason);
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kShutdownDeadline);
      if (inference) {
        if (auto st = inference->SnapshotMainChatModelBeforeShutdown(ctx); !st) {
          logger::Warnf("Failed to snapshot main chat model before shutdown: {}", st.error().message());
        }
      }
      if (api_server) {
        if (auto st = api_server->Stop(ctx); !st) logger::Warnf("Failed to shutdown API server: {}", st.error().message());
      }
      // The shell has closed the work runners already unless it never ran.
      if (work) (void)work->ServiceShutdown(ctx);
      if (inference) {
        if (auto st = inference->StopAllRunningModels(ctx); !st) {
          logger::Warnf("Failed to stop running models: {}", st.error().message());
        }
        if (auto st = inference->Stop(ctx); !st) logger::Warnf("停止运行时失败: {}", st.error().message());
      }
      if (pipe) pipe->Stop();
      // The model watcher goes first, so nothing sets up a router on its way out.
      if (token_router_wiring) token_router_wiring->Stop();
      if (token_router) {
        if (auto st = token_router->Stop(ctx); !st) logger::Warnf("Failed to stop token-router: {}", st.error().message());
      }
      if (auto st = api::agui::tools::builtin::ClosePersistentStores(); !st) {
        logger::Errorf("Failed to close AG-UI persistent stores: {}", st.error().message());
      }
      if (telemetry) {
        // Posts in flight get a short grace; whatever is left then is cut off.
        auto [grace, end_grace] = base::WithTimeout(base::Context(), kTelemetryShutdownGrace);
        (void)telemetry->ServiceShutdown(grace);
        telemetry->Stop();
      }
      (void)platform::ClearAllMappingJunctions();
    });
  }
};

// What start-up does not build yet: each is named once in the log.
void LogMissingServices() {
  for (const char* what : {
           "the messaging gateway and personas", "the skill-control service and its pipe",
           "the visual monitor",
       }) {
    logger::Infof("start-up: {} is not part of this build yet", what);
  }
}

// The data and cache folders hold the chats, the parsed documents, the
// logs and the settings: they are the user's alone. Entries already there
// are tightened too (a walk bounded in size; symbolic links are not followed).
void MakeFolderPrivate(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::chmod(dir.c_str(), 0700) != 0) {
    logger::Warnf("Failed to make {} private: {}", dir.string(), std::strerror(errno));
    return;
  }
  constexpr std::size_t kMaxEntries = 200000;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (++seen > kMaxEntries) {
      logger::Warnf("Stopped tightening {} after {} entries", dir.string(), kMaxEntries);
      break;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      (void)::chmod(it->path().c_str(), st.st_mode & 07700);
    }
  }
}

}  // namespace

base::Status RunDesktopApp(const DesktopRunOptions& options) {
  // Everything the program creates is the user's alone; the programs it
  // starts get the user's own mask back.
  platform::SetChildUmask(::umask(077));
  SignalWatcher signals;
  const base::Context& sig_ctx = signals.ctx();

  std::string home = options.home;
  if (home.empty()) {
    auto h = config::UserHomeDir();
    if (!h) return base::Err("Failed to get user cache directory: {}", h.error().message());
    home = *h;
  }
  const std::string data_dir = config::DefaultDataDirForHome(home);
  MakeFolderPrivate(data_dir);

  auto loader = config::NewConfigLoader((std::filesystem::path(data_dir) / "config.yaml").string());
  auto loaded = loader->Load();
  if (!loaded) return base::Err("Failed to load config: {}", loaded.error().message());
  config::Config cfg = std::move(*loaded);

  // Before anything else starts: a second launch must leave the status
  // socket, the model links and the restore state to the running instance,
  // so it only hands over its arguments and ends here with exit status 0.
  std::shared_ptr<shell::Window> window;
  shell::SingleInstanceOptions single;
  single.UniqueID = std::string(kUniqueID);
  single.AdditionalData = {{"launchtime", base::Time::Now().Local().FormatRFC3339Nano()}};
  single.ExitCode = 0;
  single.DataDir = data_dir;
  single.OnSecondInstanceLaunch = [&window](const shell::SecondInstanceData& d) {
    logger::Infof("Second instance launched with args: {}", nlohmann::json(d.Args).dump());
    logger::Infof("Working directory: {}", d.WorkingDir);
    logger::Infof("Additional data: {}", d.AdditionalData.dump());
    shell::ShowWindowAction(window.get());
  };
  std::vector<std::string> launch_args = options.args;
  if (launch_args.empty()) launch_args = {ExecutablePath()};
  auto single_instance = shell::SingleInstance::Acquire(std::move(single), launch_args);
  if (!single_instance) return tl::unexpected(single_instance.error());

  config::LogConfig log_section = cfg.Log;
  if (config::IsDevMode()) {
    log_section.Level = "debug";
    log_section.Output = "console";
  }
  if (!cfg.GetCacheDir().empty()) MakeFolderPrivate(cfg.GetCacheDir());
  logger::InitLoggerWithConfig(&log_section);
  auto log = logger::ProcessLogger();
  // Only the one running instance gets here, so no other writer is midway:
  // the temporary files that a kill in the middle of an atomic write left in
  // the folders this program writes go (the API's stores follow below).
  for (const char* sub : {"", "launch_records", "launch_config"}) {
    for (const auto& p : base::RemoveAtomicWriteLeftovers(std::filesystem::path(data_dir) / sub)) {
      logger::Infof("Removed the leftover of an interrupted write: {}", p.string());
    }
  }

  config::RuntimeStorageRepairResult repair;
  if (auto st = loader->AutoRepairSplitRuntimeStorage(&cfg, &repair); !st) {
    logger::Warnf("Auto repair split runtime storage failed: {}", st.error().message());
  } else if (repair.Repaired) {
    logger::Infof("Auto repaired split runtime storage: {} -> {}", repair.SourceDir, repair.TargetDir);
  }
  if (std::string exe = ExecutablePath(); !exe.empty()) ::setenv("BRINDELL_EXE", exe.c_str(), 1);

  auto records = manager::modelrecord::NewFileRecordStore(data_dir);
  if (!records) logger::Warnf("初始化模型启动记录存储失败: {}", records.error().message());
  auto launch_configs = manager::modelrecord::NewFileLaunchConfigStore(data_dir);
  if (!launch_configs) logger::Warnf("初始化模型启动配置存储失败: {}", launch_configs.error().message());

  auto shared = std::make_shared<manager::SharedConfig>(cfg);
  manager::ManagerOptions mopts;
  auto keyring = platform::SystemKeyring();
  mopts.keyring = keyring.get();
  auto openrouter_keys = std::make_shared<config::OpenRouterKeyStore>(keyring);
  mopts.runtime_deps.openrouter_settings = [openrouter_keys](config::OpenRouterSettings* out) {
    return openrouter_keys->GetOpenRouterSettings(out);
  };
  // The agents' chat models, kept in step with the installed ones by the manager.
  auto agent_models = std::make_shared<agent::models::AgentModelList>();
  mopts.agent_models = agent_models;
  auto inference = manager::NewInferenceManager(shared, log, std::move(mopts));
  if (records) inference->SetRecordStore(*records);
  if (launch_configs) inference->SetLaunchConfigStore(*launch_configs);
  auto bus = event::NewEventManager();
  inference->SetEventManager(bus);

  auto apps = manager::app::NewAppManager(shared->Get(), log, {});
  apps->SetEventManager(bus);
  apps->RegisterFactory("sillytavern", &app::NewSillyTavernApp);
  apps->RegisterFactory("dornicbox", &app::NewDornicboxApp);

  std::shared_ptr<api::Manager> api_server;
  auto engine = std::make_shared<net::Router>();
  engine->Use(net::RequestLogMiddleware());
  engine->Use(net::RecoveryMiddleware());
  // The window's pages are the panel besides the local ones (the headless
  // panel is served on loopback).
  const net::CORSOptions panel_origins{{std::string(shell::kWindowPanelOrigin)}};
  engine->Use(net::CORSMiddleware(panel_origins));

  auto stats = service::modelstats::NewService(data_dir, log);
  service::modelstats::SetDefaultRecorder(stats);
  auto benchmarks = std::make_shared<service::modelbenchmark::Service>(
      service::modelbenchmark::NewManagerInference(inference),
      std::make_shared<service::modelbenchmark::Store>(data_dir));
  api::openai::APIOptions api_opts;
  api_opts.openrouter_keys = openrouter_keys;
  auto openai = api::openai::NewOpenAICompatibleAPI(inference, stats, std::move(api_opts));
  // ffmpeg is looked up in the work agent's toolchains first, then on PATH,
  // with the work settings as they are at each conversion.
  openai->SetAudioToolResolver([data_dir, shared](std::string_view tool) {
    return service::work::ResolveTool(data_dir, tool, shared->Get()->Work);
  });
  // The API's state-changing routes refuse other sites' pages as the
  // management routes do; programs, which send no Origin, pass.
  const net::BodyRouteGuard cross_site = net::CrossSiteRouteGuard(panel_origins);
  openai->RemoveStoreWriteLeftovers();
  openai->SetupRoutes(*engine, cross_site);
  auto ollama = api::ollama::NewAPI(inference, openai);
  ollama->SetupRoutes(*engine, cross_site);
  auto anthropic = api::anthropic::NewAnthropicAPI(openai);
  anthropic->SetupRoutes(*engine, cross_site);
  auto model_service = std::make_shared<service::model::ModelService>(
      inference, records ? *records : nullptr, launch_configs ? *launch_configs : nullptr, log);
  LogMissingServices();

  const std::string bind_host = cfg.API.LanAccessible ? "0.0.0.0" : "127.0.0.1";
  auto pipe = std::make_shared<PipeServer>(std::filesystem::path(data_dir) / std::string(kStatusSocketName), bind_host,
                                           static_cast<int>(cfg.API.Port), log);
  if (auto st = pipe->Start(); !st) logger::Warnf("Failed to start pipe server: {}", st.error().message());

  auto resolve_addr = [shared] {
    auto c = shared->Get();
    return std::pair<std::string, int>{c->API.LanAccessible ? "0.0.0.0" : "127.0.0.1", static_cast<int>(c->API.Port)};
  };
  // A busy configured port gives this run another one: the program uses it
  // and shows it (the boot reports the port the server has), but the file
  // keeps the user's port for the next start.
  auto commit_port = [shared, inference](const std::string&, int port) -> base::Status {
    if (port == shared->Get()->API.Port) return base::Ok();
    logger::Warnf("The configured API port is busy: this run listens on {}; config.yaml keeps its port", port);
    shared->Update([&](config::Config& c) { c.API.Port = port; });
    inference->ReplaceGlobalConfig(*shared->Get());
    return base::Ok();
  };
  auto host_check = net::HostCheckMiddleware([&api_server] { return !api_server || api_server->LoopbackOnly(); });
  net::Handler routes = engine->AsHandler();
  net::Handler guarded = [host_check, routes](net::ResponseWriter& w, net::Request& r) { host_check(w, r, routes); };
  api_server = std::make_shared<api::Manager>(resolve_addr, guarded,
                                              std::make_shared<BindingReporter>(pipe, options.on_address),
                                              commit_port, log);
  // Management routes answer loopback peers only while the server is reachable
  // from the network, and change state only for the panel and local pages;
  // mounted before the boot starts serving.
  const net::RouteGuard management = api::LocalManagementGuard(*api_server, panel_origins);
  api::OpenRouterSettingsAPI openrouter_api(openrouter_keys);
  openrouter_api.SetupRoutes(*engine, management);
  api::BenchmarkAPI benchmark_api(api::BenchmarkServiceOf(benchmarks));
  benchmark_api.SetupRoutes(*engine, management);
  auto live_config = std::make_shared<LiveConfig>(shared);
  auto summaries = std::make_shared<service::summary::SummaryService>(
      base::ReplaceAll(data_dir, "\\", "/"), log, live_config, inference,
      std::make_shared<service::summary::SummaryJSONClient>(inference, live_config, log),
      service::summary::PipelineConfig{1, 1});
  api::SummaryAPI summary_api(summaries);
  // Only the panel names a local file by its path: the secret of this run
  // reaches it through the bridge, never through a page or a file.
  const std::string summary_path_token = base::HexEncode(base::RandomBytes(32));
  summary_api.SetPathAccess({summary_path_token, {std::string(shell::kWindowPanelOrigin)}});
  summary_api.SetupRoutes(*engine, cross_site, api::LocalManagementMiddleware(*api_server));
  // Every AG-UI run acts as the local user: with LAN access on, only loopback
  // peers reach them, and only the panel's and local pages change state there.
  if (auto st = api::agui::SetupRoutes(sig_ctx, *engine, inference, agent_models, data_dir,
                                       {.loopback_only = [&api_server] { return !api_server || api_server->LoopbackOnly(); },
                                        .local_only = api::LocalManagementMiddleware(*api_server),
                                        .cross_site = cross_site});
      !st) {
    pipe->Stop();
    return tl::unexpected(st.error());
  }
  api::AppAPI apps_api(apps);
  apps_api.SetupRoutes(*engine, management);
  openai->SetupImageWeightRoutes(*engine, management);
  // The panel plays a meeting's recording from here; with LAN access on, only
  // loopback peers reach it, so an id alone never opens a recording to the network.
  const std::string meeting_data_dir = base::ReplaceAll(data_dir, "\\", "/");
  service::meeting::SetupAudioRoutes(*engine, management, meeting_data_dir);

  // The work agent: its first runner now, and its routes only when one exists.
  service::work::ServiceOptions work_opts{
      .DataDir = data_dir,
      .Config = shared->Get(),
      .InferenceManager = {.models = agent_models,
                           .refresh_models = [inference](const base::Context& ctx) {
                             inference->RefreshAGUILocalModelsOnMiss(ctx);
                           }},
      .ConfigLoader = loader,
      .MarrowickBaseURL = service::work::kMarrowickDefaultBaseURL,
      .Secrets = keyring};
  work_opts.SharedWorkChanged = [shared](const config::WorkConfig& w) {
    shared->Update([&](config::Config& c) {
      c.Work.Memory = w.Memory;
      c.Work.Skills = w.Skills;
    });
  };
  auto work = std::make_shared<service::work::WorkService>(std::move(work_opts), cfg.Work);
  // A runner that cannot be built leaves the program running without the work routes.
  if (auto st = work->InitRunner(sig_ctx); !st) logger::Errorf("Work runner 初始化失败: {}", st.error().message());
  if (service::work::SetupWorkRoutes(*engine, work, management)) logger::Infof("Work AGUI 已挂在 /work");

  // The window backend, or the headless one that serves the panel on loopback.
  shell::HeadlessOptions headless_opts;
  headless_opts.OnListening = [tell = options.on_address](const std::string& url) {
    if (tell) tell("panel", url);
  };
  shell::BackendFactory app_backend;

  auto sqlite = std::make_shared<shell::SQLiteService>();
  sqlite->Configure((std::filesystem::path(data_dir) / "brindell.sqlite3").string());
  std::shared_ptr<shell::Notifier> notifier;
  bool windowed = false;
  app_backend = shell::ChooseDesktopBackend(options.headless, headless_opts, &windowed);
  if (windowed) {
    if (auto n = (*shell::LoadDesktopModule())->NewDesktopNotifier(shell::desktopAppName())) {
      notifier = *n;
    }
  }
  auto notifications = std::make_shared<shell::NotificationService>(notifier);

  // The panel's events: the application's hub while it exists.
  auto panel_emit = std::make_shared<PanelEmitter>();
  service::runtimesvc::RuntimeServiceOptions runtime_opts;
  runtime_opts.panel_emit = [panel_emit](const std::string& name, const base::OrderedJson& payload) {
    panel_emit->EmitOrdered(name, payload);
  };
  runtime_opts.openrouter = openrouter_keys;
  auto runtime_service = std::make_shared<service::runtimesvc::RuntimeService>(
      inference, loader, bus, log, [api_server] { api_server->RestartAsync(); },
      [inference, apps](const config::DownloadSettings& d) {
        inference->ApplyDownloadSettings(d);
        apps->ApplyDownloadSettings(d);
      },
      std::move(runtime_opts));
  auto diagnoser = environment::NewDiagnoser();
  auto envfix = std::make_shared<service::envfix::EnvFixService>(
      log, diagnoser, std::make_shared<environmentRuntimeProvider>(work),
      [panel_emit](std::string_view name, const service::envfix::EnvFixEvent& e) {
        base::OrderedJson j = e;
        panel_emit->Emit(std::string(name), nlohmann::json::parse(j.dump()));
      },
      service::envfix::DefaultEnvFixRuns());
  auto monitor = std::make_shared<service::monitor::MonitorService>(log, service::monitor::DefaultMonitorSources());
  std::shared_ptr<shell::FrontendService> model_records;
  if (records) {
    model_records = ModelRecordPanel(std::make_shared<service::modelrecord::ModelRecordService>(*records));
  }

  service::boot::BootOptions boot;
  boot.targets.DiagnoseForBoot = [envfix](const base::Context& ctx) -> base::Result<std::string> {
    return envfix->DiagnoseForBoot(ctx).RunID;
  };
  boot.targets.StartRuntimes = [inference](const base::Context& ctx) { return inference->Start(ctx); };
  boot.targets.ConfiguredPort = [shared] { return static_cast<int>(shared->Get()->API.Port); };
  boot.targets.SyncAGUILocalModelsWithEndpoint = [inference](const std::string& e) {
    inference->SyncAGUILocalModelsWithEndpoint(e);
  };
  boot.targets.StartAppManager = [apps](const base::Context&) { return apps->Start(); };
  boot.targets.SetAppAPIEndpoint = [apps](const std::string& url, const std::string& key) {
    apps->SetAPIEndpoint(url, key);
  };
  boot.targets.StartAPIServer = [api_server] { api_server->Start(); };
  boot.targets.APIServerAddr = [api_server] { return api_server->Addr(); };
  boot.events = bus;
  boot.chat_model_restore = std::make_shared<ManagerRestore>(inference);
  boot.work_toolchains = NewWorkBootToolchainProvider(work);
  auto token_router = service::tokenrouter::NewService(data_dir, cfg.General.CacheDir, log, 0);
  pipe->UpdateTokenRouterEndpoint(*token_router->GetBaseURL(base::Context()));
  if (auto key = token_router->GetDefaultGatewayAuthKey(base::Context())) {
    pipe->UpdateTokenRouterAPIKey(*key);
  } else {
    logger::Warnf("Failed to read token-router gateway auth key: {}", key.error().message());
  }
  auto account = service::account::NewAccountService();
  auto token_router_wiring = wireTokenRouterDefaults(token_router, inference, account, bus);
  boot.token_router = std::make_shared<TokenRouterBoot>(token_router);
  boot.sig_ctx = sig_ctx;
  boot.log = log;
  // The delay lets the window paint before the engines start; without a
  // window there is nothing to wait for.
  boot.startup_delay = options.headless ? 0ms : 2000ms;
  auto boot_service = std::make_shared<service::boot::BootService>(std::move(boot));
  auto history = std::make_shared<service::history::HistoryService>(sqlite);
  auto meetings = NewMeetings(data_dir, log, inference, openai, panel_emit);

  auto updater = ota::NewUpdater([shared] { return shared->Get(); }, log);
  if (!updater) logger::Warnf("初始化 OTA 更新器失败: {}", updater.error().message());
  service::ota::OtaServiceOptions ota_opts;
  ota_opts.emit = [panel_emit](const std::string& name, const base::OrderedJson& data) {
    panel_emit->EmitOrdered(name, data);
  };
  auto ota_service = service::ota::NewOtaService(updater ? service::ota::OtaUpdaterOf(*updater) : nullptr, log,
                                                 data_dir, std::move(ota_opts));
  auto startup_notice = std::make_shared<service::staup_notice::StartupNoticeService>(options.ota_update, data_dir);
  auto telemetry = std::make_shared<service::telemetry::TelemetryService>(data_dir, log, nullptr);
  net::ClientOptions feedback_client;
  feedback_client.timeout = 20s;
  auto feedback_cfg = shared->Get();
  auto feedback = std::make_shared<service::feedback::FeedbackService>(
      log, std::make_shared<net::Client>(feedback_client), feedback_cfg,
      service::feedback::FeedbackWebhookURL(feedback_cfg.get()));

  Shutdown shutdown;
  shutdown.inference = inference;
  shutdown.api_server = api_server;
  shutdown.pipe = pipe;
  shutdown.telemetry = telemetry;
  shutdown.token_router = token_router;
  shutdown.token_router_wiring = token_router_wiring;
  shutdown.work = work;

  shell::ApplicationOptions app_opts;
  app_opts.Name = shell::desktopAppName();
  app_opts.Description = "BrindellApplication";
  app_opts.Icon = std::string(shell::DarkThemeIcon());
  // In the shell's order of the product's services; those not built yet are left out.
  app_opts.Services = {sqlite,
                       notifications,
                       EnvFixPanel(envfix),
                       MonitorPanel(monitor),
                       service::runtimesvc::NewRuntimeFrontendService(runtime_service),
                       BenchmarkPanel(benchmarks),
                       boot_service,
                       service::model::NewModelFrontendService(model_service)};
  if (model_records) app_opts.Services.push_back(model_records);
  app_opts.Services.push_back(history);
  auto summary_panel = service::summary::NewSummaryExportPanelService(
      std::make_shared<service::summary::SummaryExportService>(summaries));
  summary_panel->AddMethod("GetLocalPathAccess",
                           [summary_path_token](const base::Context&, const nlohmann::json&) -> base::Result<nlohmann::json> {
                             return nlohmann::json{{"header", api::kSummaryPathTokenHeader}, {"token", summary_path_token}};
                           });
  app_opts.Services.push_back(summary_panel);
  app_opts.Services.push_back(service::meeting::NewMeetingPanelService(meetings));
  app_opts.Services.push_back(service::work::NewWorkPanelService(work));
  app_opts.Services.push_back(service::app::NewAppFrontendService(std::make_shared<service::app::AppService>(apps, bus, log)));
  app_opts.Services.push_back(service::ota::NewOtaPanelService(ota_service));
  app_opts.Services.push_back(service::staup_notice::NewStartupNoticePanelService(startup_notice));
  app_opts.Services.push_back(service::tokenrouter::NewPanelService(token_router));
  app_opts.Services.push_back(service::account::NewAccountPanelService(account));
  app_opts.Services.push_back(service::telemetry::NewTelemetryPanelService(telemetry));
  app_opts.Services.push_back(service::feedback::NewFeedbackPanelService(feedback));
  // The panel's own origin reaches the meeting recordings too.
  app_opts.Assets = [audio = service::meeting::AudioAssetMiddleware(meeting_data_dir)](net::ResponseWriter& w,
                                                                                    net::Request& r) {
    audio(w, r, &PanelPlaceholder);
  };
  app_opts.WebviewUserDataPath = shell::desktopWebviewUserDataPath(data_dir);
  app_opts.AdditionalBrowserArgs = {"--disable-web-security", "--disable-site-isolation-trials", "--no-proxy-server",
                                    "--disable-features=ElasticOverscroll,TrackingPrevention,"
                                    "ThirdPartyStoragePartitioning,ThirdPartyCookiesBlocking,msTrackingPrevention",
                                    "--disable-pinch"};
  // The single-instance guard was taken at the start and is held to the end of the shutdown.
  app_opts.Args = launch_args;
  app_opts.DisableDefaultSignalHandler = true;  // the signal watcher above owns the signals
  app_opts.Backend = std::move(app_backend);

  auto app = shell::Application::New(std::move(app_opts));
  if (!app) {
    shutdown.Run("application failed");
    return tl::unexpected(app.error());
  }
  panel_emit->Set(&(*app)->Events());
  notifications->OnNotificationResponse(
      [&window](const shell::NotificationResponse&) { shell::ShowWindowAction(window.get()); });

  auto screens = (*app)->Screens();
  auto geometry = shell::windowStateOptionsFromConfig(cfg.Window.Width, cfg.Window.Height, cfg.Window.X, cfg.Window.Y,
                                                      cfg.Window.Positioned, cfg.Window.Maximized, screens);
  shell::WindowOptions wopts;
  wopts.Title = shell::desktopWindowTitle();
  wopts.Width = geometry.Width;
  wopts.Height = geometry.Height;
  wopts.MinWidth = 1270;
  wopts.MinHeight = 720;
  wopts.Positioned = geometry.Positioned;
  wopts.X = geometry.X;
  wopts.Y = geometry.Y;
  wopts.Frameless = true;
  wopts.GrantNotifications = true;
  auto opened = (*app)->NewWindow(wopts);
  if (!opened) {
    shutdown.Run("window failed");
    return base::WrapErr(opened.error(), "open the main window: {}");
  }
  window = *opened;
  auto window_state = std::make_shared<shell::windowStateStore>(loader, window, log);
  shell::wireWindowState(*window, window_state, geometry.StartMaximized);

  shell::Application* app_ptr = app->get();
  shell::TrayOptions tray_opts;
  tray_opts.Tooltip = shell::desktopAppName();
  tray_opts.OnClick = [&window] { shell::ShowWindowAction(window.get()); };
  tray_opts.Menu = {{"Quit", [window_state, app_ptr] {
                       window_state->SaveNow();
                       app_ptr->Quit();
                     }}};
  std::shared_ptr<shell::Tray> tray;
  if (auto t = (*app)->NewTray(tray_opts)) tray = *t;
  std::function<void()> release_icons;
  if (auto sw = shell::registerThemeIconSwitcher(**app, window, tray); !sw) {
    logger::Warnf("Failed to initialise theme icons: {}", sw.error().message());
  } else {
    release_icons = *sw;
  }

  signals.OnQuit([app_ptr] { app_ptr->Quit(); });
  base::Status ran = (*app)->Run();
  window_state->SaveNow();
  signals.OnQuit(nullptr);
  // The window and tray hold on to the application's event hub: they go first.
  auto release_ui = [&] {
    panel_emit->Set(nullptr);
    if (release_icons) release_icons();
    window_state.reset();
    tray.reset();
    window.reset();
  };
  if (!ran) {
    release_ui();
    log->Error("desktop event loop failed", {{"error", ran.error().message()}});
    return base::Err(base::Error(ran.error().message()).WithDetail(std::make_shared<base::ExitStatus>(1)));
  }
  shutdown.Run("App Quit");
  release_ui();
  return base::Ok();
}

}  // namespace brindell::desktop
