// Start-up's fourth phase: the work agent, the shell backend, the services
// behind the panel with the boot among them, and the shutdown over them.
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "audio/capture/manager.h"
#include "base/stores.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/loader.h"
#include "db/db.h"
#include "desktop/skill_control.h"
#include "desktop/start.h"
#include "desktop/wiring/panel_key_file.h"
#include "desktop/wiring/panel_services.h"
#include "desktop/wiring/status_pipe.h"
#include "desktop/wiring/tokenrouter_wiring.h"
#include "desktop/wiring/work_providers.h"
#include "environment/diagnosis.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/agui_sync.h"
#include "manager/app/app_manager.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/startup_state.h"
#include "net/client/client.h"
#include "ota/updater.h"
#include "platform/fs/folders.h"
#include "platform/process/process_memory.h"
#include "service/account/account_service.h"
#include "service/boot/boot_service.h"
#include "service/envfix/envfix_service.h"
#include "service/feedback/feedback_service.h"
#include "service/history/history_service.h"
#include "service/meeting/live/manager_provider.h"
#include "service/meeting/notes/notes_summarizer.h"
#include "service/meeting/service.h"
#include "service/modelrecord/modelrecord_service.h"
#include "service/monitor/monitor_service.h"
#include "service/ota/ota_service.h"
#include "service/persona/persona_service.h"
#include "service/persona/rules.h"
#include "service/runtime/runtime_service.h"
#include "service/staup_notice/notice.h"
#include "service/telemetry/telemetry_service.h"
#include "service/tokenrouter/service.h"
#include "service/work/market/marrowick.h"
#include "service/work/routes.h"
#include "service/work/service.h"
#include "service/work/workspace/work_folders.h"
#include "shell/bridge/bridge.h"
#include "shell/desktop_module.h"
#include "shell/identity.h"
#include "shell/notifications.h"
#include "shell/sqlite.h"
#include "utils/gpu/hardware.h"

#include <malloc.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindell::desktop {

// Waits on the bus for the boot's "system_startup", then hands back what only
// the start-up needed: the executable's code and constants it touched (the
// kernel maps them in 64 KiB windows, so a start that ran a little of every
// subsystem leaves most of the executable resident) and the heap's free
// tops. Later use reads the code back from the page cache.
class StartupPageRelease {
 public:
  explicit StartupPageRelease(const std::shared_ptr<event::EventManager>& bus)
      : subscription_(bus->Subscribe(kQueue)), waiter_([this] { Wait(); }) {}
  StartupPageRelease(const StartupPageRelease&) = delete;
  StartupPageRelease& operator=(const StartupPageRelease&) = delete;
  // Leaving the bus closes the queue, which ends a wait still going.
  ~StartupPageRelease() { subscription_.unsubscribe(); }

 private:
  void Wait() {
    while (auto ev = subscription_.queue->Receive()) {
      if (ev->Type != "system_startup") continue;
      const std::size_t code = platform::ReleaseProgramStartupPages();
      malloc_trim(0);
      logger::Debugf("start-up pages released: {} KiB of code and constants", code / 1024);
      break;
    }
    subscription_.unsubscribe();  // no more events to hold
  }

  // Room for every boot stage published before the waiter reads them.
  static constexpr int kQueue = 256;
  event::Subscription subscription_;
  std::jthread waiter_;
};

// The work agent's first runner opens its session, memory and skill
// databases, lays out the bundled skills and tries the sandbox: a good part
// of the start on a busy machine, and nothing else before the API serves
// needs it. So it is built on a thread of its own while the start-up goes on
// and the API serves; the work routes wait for it (and answer as absent
// routes when no runner could be built).
class WorkRunnerStart {
 public:
  WorkRunnerStart(std::shared_ptr<service::work::WorkService> work, base::Context sig_ctx)
      : thread_([this, work = std::move(work), sig_ctx = std::move(sig_ctx)] {
          // A runner that cannot be built leaves the program running without the work routes.
          if (auto st = work->InitRunner(sig_ctx); !st) {
            logger::Errorf("Work runner 初始化失败: {}", st.error().message());
          } else if (work->AGUIHandler()) {
            logger::Infof("Work AGUI 已挂在 /work");
          }
          std::lock_guard lock(mu_);
          built_ = true;
          built_cv_.notify_all();
        }) {}
  WorkRunnerStart(const WorkRunnerStart&) = delete;
  WorkRunnerStart& operator=(const WorkRunnerStart&) = delete;

  // Returns once the build is over, whatever its outcome.
  void Wait() {
    std::unique_lock lock(mu_);
    built_cv_.wait(lock, [this] { return built_; });
  }

 private:
  std::mutex mu_;  // guards built_
  std::condition_variable built_cv_;
  bool built_ = false;
  std::jthread thread_;  // last: it starts once the members it uses exist
};

namespace {

using namespace std::chrono_literals;

// The boot's view of the manager's chat-model restore.
class ManagerRestore : public service::boot::ChatModelRestoreProvider,
                       public service::boot::StartupRestoreStateProvider {
 public:
  explicit ManagerRestore(std::shared_ptr<manager::InferenceManager> m) : m_(std::move(m)) {}
  manager::ChatModelRestoreOutcome RestoreLastActiveChatModel(const base::Context& ctx) override {
    return m_->ChatRestore().RestoreLastActiveChatModel(ctx);
  }
  base::Result<manager::StartupRestoreState> GetStartupRestoreState(const base::Context&) override {
    return m_->ChatRestore().GetStartupRestoreState();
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
  auto opened = db::Database::Open(base::stores::PathOf(base::stores::kAppDatabase, data_dir).string(),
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
      [chat = api::openai::ChatRoadOf(std::move(openai))](const base::Context& ctx, std::string body) {
        return chat->OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kInProcess);
      }));
  options.PanelEmit = [panel_emit](const std::string& name, const base::OrderedJson& payload) {
    panel_emit->EmitOrdered(name, payload);
  };
  return service::meeting::MeetingService::NewMeetingService(std::move(options));
}

// The work agent, with its first runner on the way (WorkRunnerStart).
void StartWork(Startup& s) {
  const ConfigPhase& c = s.config;
  const InferencePhase& i = s.inference;
  service::work::ServiceOptions work_opts{
      .DataDir = c.data_dir,
      .Config = i.shared->Get(),
      .InferenceManager = {.models = i.agent_models,
                           .refresh_models =
                               [inference = i.inference](const base::Context& ctx) {
                                 inference->AgentModels().RefreshAGUILocalModelsOnMiss(ctx);
                               }},
      .ConfigLoader = c.loader,
      .MarrowickBaseURL = service::work::kMarrowickDefaultBaseURL,
      .Secrets = i.keyring};
  work_opts.SharedWorkChanged = [shared = i.shared](const config::WorkConfig& w) {
    shared->Update([&](config::Config& c) { c.Work = w; });
  };
  // Before any of its stores opens, once: what earlier builds kept in the
  // default workspace moves to the store folder, out of every command's reach.
  service::work::adoptWorkStores(c.data_dir, c.cfg.Work);
  auto& work = s.services.work;
  work = std::make_shared<service::work::WorkService>(std::move(work_opts), c.cfg.Work);
  s.services.work_start = std::make_shared<WorkRunnerStart>(work, s.sig_ctx);
  service::work::SetupWorkRoutesOnceBuilt(*s.apis.engine, work, s.apis.management,
                                          [start = s.services.work_start] { start->Wait(); });
}

// The key file goes before the panel's address is out; without it the
// printed address still opens the panel.
void WritePanelKeyFile(Startup& s, const std::string& key) {
  auto dir = platform::RuntimeDirectory();
  if (!dir) {
    logger::Warnf("write the panel key file: {}", dir.error().message());
    return;
  }
  auto file = PanelKeyFile::Write(*dir, key);
  if (!file) {
    logger::Warnf("{}", file.error().message());
    return;
  }
  s.services.panel_key_file = std::move(*file);
}

// The window backend, or the headless one that serves the panel on loopback,
// with the services that depend on which it is.
void ChooseBackend(Startup& s) {
  ServicePhase& v = s.services;
  shell::HeadlessOptions headless_opts;
  // Every local program reaches the headless panel's port: the panel opens
  // only with this run's key, which goes out in the address (its fragment)
  // and, for scripts, in the key file.
  headless_opts.Key = shell::NewPanelKey();
  headless_opts.OnListening = [tell = s.options.on_address](const std::string& url) {
    if (tell) tell("panel", url);
  };
  v.sqlite = std::make_shared<shell::SQLiteService>();
  v.sqlite->Configure(base::stores::PathOf(base::stores::kAppDatabase, s.config.data_dir).string());
  std::shared_ptr<shell::Notifier> notifier;
  bool windowed = false;
  const std::string key = headless_opts.Key;
  v.app_backend = shell::ChooseDesktopBackend(s.options.headless, headless_opts, &windowed);
  if (!windowed) WritePanelKeyFile(s, key);
  if (windowed) {
    if (auto n = (*shell::LoadDesktopModule())->NewDesktopNotifier(shell::desktopAppName())) {
      notifier = *n;
    }
  }
  v.notifications = std::make_shared<shell::NotificationService>(notifier);
  v.panel_emit = std::make_shared<PanelEmitter>();
}

// The runtime, environment-repair, monitor and model-record services.
void BuildRuntimeServices(Startup& s) {
  const ConfigPhase& c = s.config;
  const InferencePhase& i = s.inference;
  ServicePhase& v = s.services;
  service::runtimesvc::RuntimeServiceOptions runtime_opts;
  runtime_opts.panel_emit = [panel_emit = v.panel_emit](const std::string& name, const base::OrderedJson& payload) {
    panel_emit->EmitOrdered(name, payload);
  };
  runtime_opts.openrouter = i.openrouter_keys;
  runtime_opts.probe_display_adapters = [hardware = i.hardware](const base::Context& ctx) {
    return hardware->ProbeDisplayAdapters(ctx);
  };
  runtime_opts.detect_npu = [hardware = i.hardware] { return hardware->DetectNPU(); };
  // The work section has one owner, the work service: the settings page's
  // saves go through it, and the page reads back what it holds.
  if (v.work) {
    runtime_opts.work_settings.change = [work = v.work](const base::Context& ctx, const nlohmann::json& patch)
        -> base::Result<service::runtimesvc::WorkSettingsSaved> {
      auto changed = work->ChangeWorkSettings(ctx, patch);
      if (!changed) return tl::unexpected(changed.error());
      return service::runtimesvc::WorkSettingsSaved{.work = std::move(changed->Work),
                                                     .next_start = std::move(changed->NextStart)};
    };
    runtime_opts.work_settings.current = [work = v.work] { return work->workConfig(); };
  }
  // The panel shows the address the server has, not the one configured.
  runtime_opts.api_listening_port = [api_server = std::weak_ptr<api::Manager>(s.apis.api_server)] {
    auto server = api_server.lock();
    return server ? server->ListeningPort() : 0;
  };
  v.runtime_service = std::make_shared<service::runtimesvc::RuntimeService>(
      i.inference, c.loader, i.bus, c.log, [api_server = s.apis.api_server] { api_server->RestartAsync(); },
      [inference = i.inference, apps = i.apps](const config::DownloadSettings& d) {
        inference->ApplyDownloadSettings(d);
        apps->ApplyDownloadSettings(d);
      },
      std::move(runtime_opts));
  // Each start of the API server (the boot's, a restart for a new port)
  // tells the pages that show its address.
  s.apis.api_server->SetListenObserver(
      [runtime = std::weak_ptr<service::runtimesvc::RuntimeService>(v.runtime_service)] {
        if (auto service = runtime.lock()) service->PublishAPIEndpoint();
      });
  v.diagnoser = environment::NewDiagnoser({}, nullptr, environment::DefaultDiagnoserProbes(i.hardware));
  v.envfix = std::make_shared<service::envfix::EnvFixService>(
      c.log, v.diagnoser, std::make_shared<environmentRuntimeProvider>(v.work),
      [panel_emit = v.panel_emit](std::string_view name, const service::envfix::EnvFixEvent& e) {
        base::OrderedJson j = e;
        panel_emit->Emit(std::string(name), nlohmann::json::parse(j.dump()));
      },
      service::envfix::DefaultEnvFixRuns());
  v.monitor =
      std::make_shared<service::monitor::MonitorService>(c.log, service::monitor::HardwareMonitorSources(*i.hardware));
  if (i.records) {
    v.model_records = ModelRecordPanel(std::make_shared<service::modelrecord::ModelRecordService>(i.records));
  }
}

// The boot task with its targets, and the token router it installs and starts.
void BuildBoot(Startup& s) {
  const InferencePhase& i = s.inference;
  const APIPhase& a = s.apis;
  ServicePhase& v = s.services;
  service::boot::BootOptions boot;
  boot.targets.DiagnoseForBoot = [envfix = v.envfix](const base::Context& ctx) -> base::Result<std::string> {
    return envfix->DiagnoseForBoot(ctx).RunID;
  };
  // Begun by the inference phase; the stage waits for it.
  boot.targets.StartRuntimes = [started = i.runtimes_started](const base::Context&) { return started.get(); };
  boot.targets.ConfiguredPort = [shared = i.shared] { return static_cast<int>(shared->Get()->API.Port); };
  boot.targets.SyncAGUILocalModelsWithEndpoint = [inference = i.inference](const std::string& e) {
    inference->AgentModels().SyncAGUILocalModelsWithEndpoint(e);
  };
  boot.targets.StartAppManager = [apps = i.apps](const base::Context&) { return apps->Start(); };
  boot.targets.SetAppAPIEndpoint = [apps = i.apps](const std::string& url, const std::string& key) {
    apps->SetAPIEndpoint(url, key);
  };
  boot.targets.StartAPIServer = [api_server = a.api_server] { api_server->Start(); };
  boot.targets.APIServerAddr = [api_server = a.api_server] { return api_server->Addr(); };
  boot.events = i.bus;
  boot.chat_model_restore = std::make_shared<ManagerRestore>(i.inference);
  boot.work_toolchains = NewWorkBootToolchainProvider(v.work);
  v.token_router = service::tokenrouter::NewService(s.config.data_dir, s.config.cfg.General.CacheDir, s.config.log, 0);
  a.pipe->UpdateTokenRouterEndpoint(*v.token_router->GetBaseURL(base::Context()));
  if (auto key = v.token_router->GetDefaultGatewayAuthKey(base::Context())) {
    a.pipe->UpdateTokenRouterAPIKey(*key);
  } else {
    logger::Warnf("Failed to read token-router gateway auth key: {}", key.error().message());
  }
  v.token_router_wiring = wireTokenRouterDefaults(v.token_router, i.inference, v.account, i.bus);
  boot.token_router = std::make_shared<TokenRouterBoot>(v.token_router);
  boot.sig_ctx = s.sig_ctx;
  boot.log = s.config.log;
  // The delay lets the window paint before the engines start; without a
  // window there is nothing to wait for.
  boot.startup_delay = s.options.headless ? 0ms : 2000ms;
  v.boot_service = std::make_shared<service::boot::BootService>(std::move(boot));
  if (i.bus) v.startup_pages = std::make_shared<StartupPageRelease>(i.bus);
}

// The history, meetings, the persona console and the IM gateway, updates, start-up notice,
// telemetry and feedback.
void BuildPanelServices(Startup& s) {
  const ConfigPhase& c = s.config;
  const std::string& data_dir = c.data_dir;
  const std::shared_ptr<manager::SharedConfig>& shared = s.inference.shared;
  ServicePhase& v = s.services;
  v.history = std::make_shared<service::history::HistoryService>(v.sqlite);
  v.meetings = NewMeetings(data_dir, c.log, s.inference.inference, s.apis.openai, v.panel_emit);
  v.persona = service::persona::NewPersonaService(data_dir, service::persona::defaultPersonaConsoleState(base::Time::Now()),
                                                  {.keyring = s.inference.keyring, .log = c.log});
  BuildGateway(s);

  auto updater = ota::NewUpdater([shared] { return shared->Get(); }, c.log);
  if (!updater) logger::Warnf("初始化 OTA 更新器失败: {}", updater.error().message());
  if (updater) v.updater = *updater;
  service::ota::OtaServiceOptions ota_opts;
  ota_opts.emit = [panel_emit = v.panel_emit](const std::string& name, const base::OrderedJson& data) {
    panel_emit->EmitOrdered(name, data);
  };
  v.ota_service = service::ota::NewOtaService(v.updater ? service::ota::OtaUpdaterOf(v.updater) : nullptr, c.log,
                                              data_dir, std::move(ota_opts));
  v.startup_notice = std::make_shared<service::staup_notice::StartupNoticeService>(s.options.ota_update, data_dir);
  // The panel keeps the answer to "Share usage statistics" in the history
  // state; read at each exchange, so that a change applies at once.
  auto sharing = [history = v.history] {
    auto answer = history->GetState(base::Context(), service::telemetry::kConsentStateKey);
    return answer && *answer == service::telemetry::kConsentGiven;
  };
  v.telemetry = std::make_shared<service::telemetry::TelemetryService>(
      data_dir, c.log, nullptr, config::RegionAccountBaseURL(config::EffectiveServers(shared->Get().get())),
      std::move(sharing));
  net::ClientOptions feedback_client;
  feedback_client.timeout = 20s;
  auto feedback_cfg = shared->Get();
  v.feedback = std::make_shared<service::feedback::FeedbackService>(
      c.log, std::make_shared<net::Client>(feedback_client), feedback_cfg,
      service::feedback::FeedbackWebhookURL(feedback_cfg.get()),
      service::feedback::FeedbackProbes{
          .hardware = [hardware = s.inference.hardware] { return hardware->DetectHardwareReport(); }});
}

}  // namespace

base::Status StartServices(Startup& s) {
  // The one step that can refuse comes first, before anything of this phase runs.
  // The outside servers as the settings name them; the updater reads its own at each check.
  const config::ServersConfig servers = config::EffectiveServers(s.inference.shared->Get().get());
  auto account = service::account::NewAccountService(
      {s.inference.keyring, config::RegionAccountBaseURL(servers), servers.WechatQRConnectURL});
  if (!account) return base::WrapErr(account.error(), "build the account service: {}");
  s.services.account = *account;
  StartWork(s);
  ChooseBackend(s);
  BuildRuntimeServices(s);
  StartSkillControl(s);
  BuildBoot(s);
  BuildPanelServices(s);

  ServicePhase& v = s.services;
  Shutdown& shutdown = v.shutdown;
  shutdown.inference = s.inference.inference;
  shutdown.runtimes_started = s.inference.runtimes_started;
  shutdown.api_server = s.apis.api_server;
  shutdown.pipe = s.apis.pipe;
  shutdown.skill_server = v.skill_server;
  shutdown.skill_control = v.skill_control;
  shutdown.visual_monitor = v.visual_monitor;
  shutdown.telemetry = v.telemetry;
  shutdown.token_router = v.token_router;
  shutdown.token_router_wiring = v.token_router_wiring;
  shutdown.work = v.work;
  shutdown.agui_stores = s.apis.agui_stores;
  // From here a failed start-up runs the ordered shutdown; it stops the
  // status socket too.
  s.closers.Push([&s] { s.services.shutdown.Run(s.failure); });
  return base::Ok();
}

}  // namespace brindell::desktop
