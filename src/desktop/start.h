// The desktop run in its phases, each in a file of its own: configuration
// and logging, inference, the APIs, the services, the panel, and the run
// until quit. Startup carries what a phase built to the phases after it and
// holds it to the end of the run in build order, so the objects go in the
// reverse order when the run is over; its close stack stops what stands when
// a later phase fails. RunDesktopApp calls the phases in that order.
#pragma once

#include "base/error/error.h"
#include "base/sync/close_stack.h"
#include "base/sync/context.h"
#include "config/config.h"
#include "desktop/app.h"
#include "net/http/middleware.h"
#include "shell/application.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::agent::models {
class AgentModelList;
}
namespace brindell::api {
class AppAPI;
class BenchmarkAPI;
class Manager;
class OpenRouterSettingsAPI;
class SummaryAPI;
}  // namespace brindell::api
namespace brindell::api::agui::tools::builtin {
class PersistentStores;
}
namespace brindell::api::anthropic {
class AnthropicAPI;
}
namespace brindell::api::ollama {
class API;
}
namespace brindell::api::openai {
class OpenAICompatibleAPI;
}
namespace brindell::config {
class ConfigLoader;
class OpenRouterKeyStore;
}  // namespace brindell::config
namespace brindell::environment {
class Diagnoser;
}
namespace brindell::event {
class EventManager;
}
namespace brindell::logger {
class Logger;
}
namespace brindell::manager {
class InferenceManager;
class SharedConfig;
}  // namespace brindell::manager
namespace brindell::manager::app {
class AppManager;
}
namespace brindell::manager::modelrecord {
class FileLaunchConfigStore;
class FileRecordStore;
}  // namespace brindell::manager::modelrecord
namespace brindell::net {
class Router;
}
namespace brindell::ota {
class Updater;
}
namespace brindell::platform {
class Keyring;
}
namespace brindell::utils::gpu {
class Hardware;
}
namespace brindell::service::account {
class AccountService;
}
namespace brindell::service::boot {
class BootService;
}
namespace brindell::service::envfix {
class EnvFixService;
}
namespace brindell::service::feedback {
class FeedbackService;
}
namespace brindell::service::gateway {
class GatewayService;
}
namespace brindell::service::history {
class HistoryService;
}
namespace brindell::service::meeting {
class MeetingService;
}
namespace brindell::service::model {
class ModelService;
}
namespace brindell::service::modelbenchmark {
class Service;
}
namespace brindell::service::modelstats {
class Service;
}
namespace brindell::service::monitor {
class MonitorService;
}
namespace brindell::service::ota {
class OtaService;
}
namespace brindell::service::persona {
class PersonaService;
}
namespace brindell::service::runtimesvc {
class RuntimeService;
}
namespace brindell::service::staup_notice {
class StartupNoticeService;
}
namespace brindell::service::summary {
class SummaryService;
}
namespace brindell::service::telemetry {
class TelemetryService;
}
namespace brindell::service::tokenrouter {
class Service;
}
namespace brindell::service::visualmonitor {
class MonitorService;
}
namespace brindell::service::work {
class WorkService;
}
namespace brindell::shell {
class NotificationService;
class SQLiteService;
}  // namespace brindell::shell
namespace brindell::skillcontrol {
class PanelService;
class Server;
class Service;
}  // namespace brindell::skillcontrol

namespace brindell::desktop {

class PipeServer;
class SignalWatcher;
class TokenRouterWiring;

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

// Where the program's own API is served at the moment of asking, for the
// program's own calls of it (the assistant, the work agent, summaries, the
// gateway): the port the server listens on now; before it listens and while
// it restarts, the configured one, where it comes back. Asked at every call,
// so a port chosen in the settings applies to the next one.
class LocalAPIAddress {
 public:
  explicit LocalAPIAddress(std::shared_ptr<manager::SharedConfig> shared) : shared_(std::move(shared)) {}
  // The server, once it is built.
  void SetServer(std::weak_ptr<api::Manager> server) {
    std::lock_guard lock(mu_);
    server_ = std::move(server);
  }
  // "http://127.0.0.1:<port>/v1"; "" when no port is known.
  std::string Now() const;  // start_apis.cpp
  // Whether the server listens now (not before the boot starts it, nor
  // while a restart moves it).
  bool Serving() const;  // start_apis.cpp

 private:
  const std::shared_ptr<manager::SharedConfig> shared_;
  mutable std::mutex mu_;  // guards server_
  std::weak_ptr<api::Manager> server_;
};

// The objects the shutdown stops, in its order.
struct Shutdown {
  std::once_flag once;
  std::shared_ptr<manager::InferenceManager> inference;
  std::shared_future<base::Status> runtimes_started;  // waited for before the runtimes stop
  std::shared_ptr<api::Manager> api_server;
  std::shared_ptr<PipeServer> pipe;
  std::shared_ptr<skillcontrol::Server> skill_server;
  std::shared_ptr<skillcontrol::Service> skill_control;
  std::shared_ptr<service::visualmonitor::MonitorService> visual_monitor;
  std::shared_ptr<service::telemetry::TelemetryService> telemetry;
  std::shared_ptr<service::tokenrouter::Service> token_router;
  std::shared_ptr<TokenRouterWiring> token_router_wiring;
  std::shared_ptr<service::work::WorkService> work;
  std::shared_ptr<api::agui::tools::builtin::PersistentStores> agui_stores;

  // Stops them once, under the 45 s deadline; later calls do nothing.
  void Run(const std::string& reason);
};

// The data folder, the configuration, the single-instance guard and the logger.
struct ConfigPhase {
  std::string data_dir;
  std::shared_ptr<config::ConfigLoader> loader;
  config::Config cfg;
  // The main window once it is open; a second launch shows it.
  std::shared_ptr<shell::Window> window;
  std::vector<std::string> launch_args;
  std::unique_ptr<shell::SingleInstance> single_instance;  // held to the end of the shutdown
  std::shared_ptr<logger::Logger> log;
};

// The inference manager with its stores and the application manager.
struct InferencePhase {
  std::shared_ptr<manager::modelrecord::FileRecordStore> records;  // none: the store failed
  std::shared_ptr<manager::modelrecord::FileLaunchConfigStore> launch_configs;  // none: the store failed
  std::shared_ptr<manager::SharedConfig> shared;
  // The run's one credential store, handed to every service that keeps a secret.
  std::shared_ptr<platform::Keyring> keyring;
  // The run's one GPU and NPU probe, handed to the services that read the
  // hardware; held here, it outlives every later phase and the manager.
  std::shared_ptr<utils::gpu::Hardware> hardware;
  std::shared_ptr<config::OpenRouterKeyStore> openrouter_keys;
  std::shared_ptr<agent::models::AgentModelList> agent_models;
  // Where the program's own API answers now, for every caller of it.
  std::shared_ptr<LocalAPIAddress> local_api;
  // Asks local_api; what the callers of the program's own API are handed.
  std::function<std::string()> LocalAPI() const {
    return [address = local_api] { return address ? address->Now() : std::string(); };
  }
  std::function<bool()> LocalAPIServing() const {
    return [address = local_api] { return address && address->Serving(); };
  }
  std::shared_ptr<manager::InferenceManager> inference;
  // The manager's start (building and starting its runtimes), begun on a
  // thread of its own as soon as the manager is built, so that it runs beside
  // the routes' and services' set-up: the boot's runtimes stage and the
  // shutdown wait for it.
  std::shared_future<base::Status> runtimes_started;
  std::shared_ptr<event::EventManager> bus;
  std::shared_ptr<manager::app::AppManager> apps;
};

// The HTTP routes, the API server that is started later by the boot, and the
// status socket.
struct APIPhase {
  std::shared_ptr<api::Manager> api_server;
  std::shared_ptr<net::Router> engine;
  std::shared_ptr<service::modelstats::Service> stats;
  std::shared_ptr<service::modelbenchmark::Service> benchmarks;
  std::shared_ptr<api::openai::OpenAICompatibleAPI> openai;
  std::shared_ptr<api::ollama::API> ollama;
  std::shared_ptr<api::anthropic::AnthropicAPI> anthropic;
  std::shared_ptr<service::model::ModelService> model_service;
  std::shared_ptr<PipeServer> pipe;
  // Management routes answer loopback peers only while the server is
  // reachable from the network, and change state only for the panel and
  // local pages.
  net::RouteGuard management;
  // The routes of these call into them: they live as long as the engine.
  std::shared_ptr<api::OpenRouterSettingsAPI> openrouter_api;
  std::shared_ptr<api::BenchmarkAPI> benchmark_api;
  std::shared_ptr<config::ConfigInterface> live_config;
  std::shared_ptr<service::summary::SummaryService> summaries;
  std::shared_ptr<api::SummaryAPI> summary_api;
  std::string summary_path_token;  // the panel's secret of this run for local paths
  std::shared_ptr<api::AppAPI> apps_api;
  // The desktop assistant's threads and memories, which its routes work over.
  std::shared_ptr<api::agui::tools::builtin::PersistentStores> agui_stores;
  std::string meeting_data_dir;
};

class StartupPageRelease;  // start_services.cpp
class WorkRunnerStart;     // start_services.cpp
class PanelKeyFile;

// The work agent, the shell backend and the long-lived services, and the
// shutdown over them.
struct ServicePhase {
  std::shared_ptr<service::work::WorkService> work;
  // Builds the work agent's first runner beside the rest of the start-up;
  // the work routes wait for it.
  std::shared_ptr<WorkRunnerStart> work_start;
  shell::BackendFactory app_backend;
  std::shared_ptr<shell::SQLiteService> sqlite;
  std::shared_ptr<shell::NotificationService> notifications;
  std::shared_ptr<PanelEmitter> panel_emit;  // the application's hub while it exists
  std::shared_ptr<service::runtimesvc::RuntimeService> runtime_service;
  std::shared_ptr<environment::Diagnoser> diagnoser;
  std::shared_ptr<service::envfix::EnvFixService> envfix;
  std::shared_ptr<service::monitor::MonitorService> monitor;
  // The screen-watching sessions skill control drives.
  std::shared_ptr<service::visualmonitor::MonitorService> visual_monitor;
  // Skill control: the service, its socket's server and the panel's view.
  std::shared_ptr<skillcontrol::Service> skill_control;
  std::shared_ptr<skillcontrol::Server> skill_server;
  std::shared_ptr<skillcontrol::PanelService> skill_panel;
  std::shared_ptr<shell::FrontendService> model_records;  // none without the record store
  std::shared_ptr<service::tokenrouter::Service> token_router;
  std::shared_ptr<service::account::AccountService> account;
  std::shared_ptr<TokenRouterWiring> token_router_wiring;
  std::shared_ptr<service::boot::BootService> boot_service;
  // Hands the start-up's code pages back once the boot is complete.
  std::shared_ptr<StartupPageRelease> startup_pages;
  std::shared_ptr<service::history::HistoryService> history;
  std::shared_ptr<service::meeting::MeetingService> meetings;
  // The persona console; the IM gateway is handed the same instance.
  std::shared_ptr<service::persona::PersonaService> persona;
  // The IM gateway over the persona console.
  std::shared_ptr<service::gateway::GatewayService> gateway;
  std::shared_ptr<ota::Updater> updater;  // none: it could not be set up
  std::shared_ptr<service::ota::OtaService> ota_service;
  std::shared_ptr<service::staup_notice::StartupNoticeService> startup_notice;
  std::shared_ptr<service::telemetry::TelemetryService> telemetry;
  std::shared_ptr<service::feedback::FeedbackService> feedback;
  // Headless, the panel's key for scripts; removed when the run is over.
  std::shared_ptr<PanelKeyFile> panel_key_file;
  Shutdown shutdown;
};

// The application with its front-end services, the main window and the tray.
struct PanelPhase {
  std::unique_ptr<shell::Application> app;
  // The window as opened: releasing the ui drops the other holds, and this
  // one keeps the window until the panel goes, after the run's last log line.
  std::shared_ptr<shell::Window> opened_window;
  std::shared_ptr<shell::windowStateStore> window_state;
  std::shared_ptr<shell::Tray> tray;
  std::function<void()> release_icons;  // empty without theme icons
};

struct Startup {
  Startup(const DesktopRunOptions& o, const base::Context& signal_ctx) : options(o), sig_ctx(signal_ctx) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  const DesktopRunOptions& options;
  const base::Context& sig_ctx;  // ends on the first interrupt or terminate
  ConfigPhase config;
  InferencePhase inference;
  APIPhase apis;
  ServicePhase services;
  PanelPhase panel;
  // What the shutdown logs when a phase fails after the shutdown took over.
  std::string failure;
  // Unwound when a phase fails; released once the run takes over.
  base::CloseStack closers;
};

// Resolves the data folder, loads the configuration, takes the
// single-instance lock and starts logging. A second launch ends here with an
// error carrying exit status 0.
base::Status StartConfig(Startup& s);
// Builds the inference manager with its stores, and the application manager.
void StartInference(Startup& s);
// Mounts every HTTP route on one engine, starts the status socket and builds
// the API server.
base::Status StartAPIs(Startup& s);
// Builds the work agent, the shell backend and the services behind the
// panel, the boot among them; fails, having built nothing, when the account
// service refuses the keyring.
base::Status StartServices(Startup& s);
// Builds the IM gateway over the persona console (start_gateway.cpp).
void BuildGateway(Startup& s);
// Builds the application with the front-end services, opens the main window
// and the tray.
base::Status StartPanel(Startup& s);
// Runs the event loop until the user or a signal quits, then shuts down in order.
base::Status RunUntilQuit(Startup& s, SignalWatcher& signals);
// A phase's failure as the start ends with it: one line "brindell: cannot
// start: <reason>" on stderr and in the log, and the error again carrying
// exit status 1, so nothing prints it twice. A data folder that cannot be
// written (a read-only or full disk) is named as such, no damage of a
// store. A second launch that handed over, or a failure said already,
// passes as it is.
base::Status CannotStart(const Startup& s, base::Status failed);

}  // namespace brindell::desktop
