// Start-up's fifth phase: the application with the front-end services, the
// main window and the tray.
#include "api/summary_api.h"
#include "base/stores.h"
#include "config/paths.h"
#include "desktop/start.h"
#include "desktop/wiring/frontend_events.h"
#include "desktop/wiring/panel_services.h"
#include "embedded/webpanel.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "runtime/server/start_error.h"
#include "service/account/panel.h"
#include "service/app/app_service.h"
#include "service/boot/boot_service.h"
#include "service/feedback/feedback_service.h"
#include "service/history/history_service.h"
#include "service/meeting/audio/audio_route.h"
#include "service/meeting/service.h"
#include "service/model/model_service.h"
#include "service/model/panel.h"
#include "service/ota/ota_service.h"
#include "service/gateway/gateway_service.h"
#include "service/gateway/panel.h"
#include "service/persona/panel.h"
#include "service/runtime/panel.h"
#include "service/staup_notice/notice.h"
#include "service/summary/export.h"
#include "service/telemetry/telemetry_service.h"
#include "service/tokenrouter/service.h"
#include "service/visualmonitor/panel.h"
#include "service/work/service.h"
#include "service/work/workspace/work_folders.h"
#include "shell/bridge/assets.h"
#include "shell/identity.h"
#include "shell/notifications.h"
#include "shell/sqlite.h"
#include "shell/window/window_state.h"

namespace brindell::desktop {
namespace {

// A failed start as the page reads it: the start code, the message and the
// details (the engine's last log lines among them) rather than one line of text.
class StartErrorForm : public shell::PanelErrorForm {
 public:
  explicit StartErrorForm(nlohmann::json form) : form_(std::move(form)) {}
  nlohmann::json PanelErrorJSON() const override { return form_; }

 private:
  // Filled by ModelPanel with the keys code, message and details, and not changed after
  // construction, so each call of PanelErrorJSON returns a copy of the same object.
  nlohmann::json form_;
};

// The keys the records say were given that no store holds now, for the
// page to ask for again once the kept keys were set aside: each endpoint
// imported with a key, and each messaging binding, which holds its login.
nlohmann::json KeysToEnterAgain(manager::InferenceManager& inference, service::gateway::GatewayService& gateway) {
  // The list is gathered as far as it can be: when neither source answers, the page gets an empty
  // array rather than an error.
  nlohmann::json out = nlohmann::json::array();
  // A listing that fails leaves out the endpoints only; the bindings below are still looked at.
  if (auto models = inference.Lookup().ListModels(runtime::ModelFilter{.Installed = true})) {
    for (const runtime::ModelInfo& m : *models) {
      const auto lost = m.Parameters.find("api_key_lost");
      // The type is checked before get<bool>, which throws on a JSON value that is not a boolean.
      // A parameter of "true" as text is therefore passed over, not reported as a lost key.
      if (lost != m.Parameters.end() && lost->is_boolean() && lost->get<bool>()) {
        out.push_back({{"kind", "endpoint"}, {"name", m.Name}});
      }
    }
  }
  // Without the gateway's state there are no bindings to check, and the endpoints found so far are
  // returned alone.
  auto state = gateway.GetState(base::Context());
  if (!state) return out;
  // Generic, so that it serves both binding lists below whatever their element types. A binding
  // that still holds a token has lost nothing and adds no entry.
  auto binding = [&](const auto& b) {
    if (!b.Credential.Token.empty()) return;
    // The first name that is not empty wins: with no DisplayName, ExternalUserID "u7" and ID "b1",
    // the page shows "u7". The ID is the last resort and is taken as it is.
    const std::string& name = !b.DisplayName.empty() ? b.DisplayName : !b.ExternalUserID.empty() ? b.ExternalUserID : b.ID;
    out.push_back({{"kind", "binding"}, {"name", name}, {"platform", b.PlatformLabel}});
  };
  for (const auto& b : state->Bindings) binding(b);
  for (const auto& b : state->AssistantChatIM.Bindings) binding(b);
  return out;
}

// Puts a wrapper over the service's own StartModel, which turns a typed start error into a
// StartErrorForm. Successes and other errors pass through unchanged, and a service without that
// method is returned as it was built.
std::shared_ptr<shell::FrontendService> ModelPanel(std::shared_ptr<service::model::ModelService> svc) {
  auto fs = service::model::NewModelFrontendService(std::move(svc));
  const shell::MethodFunc* start = fs->FindMethod("StartModel");
  if (start == nullptr) return fs;
  // The original handler is copied into the wrapper before the same name is registered again.
  // Holding the pointer instead would tie the wrapper to the service's entry for StartModel, which
  // this very call sets.
  fs->AddMethod("StartModel", [start = *start](const base::Context& ctx,
                                               const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto started = start(ctx, args);
    if (started) return started;
    const runtime::StartModelError* failed = runtime::AsStartModelError(started.error());
    if (failed == nullptr) return started;
    // The page can count on details being an object: a Detail that is null, text or an array
    // becomes {} here.
    nlohmann::json form{{"code", failed->Code},
                        {"message", started.error().message()},
                        {"details", failed->Detail.is_object() ? nlohmann::json(failed->Detail) : nlohmann::json::object()}};
    // The form is added to the error that came back instead of replacing it, so callers that read
    // only the error still have it.
    return tl::unexpected(started.error().WithDetail(std::make_shared<StartErrorForm>(std::move(form))));
  });
  return fs;
}

// In the shell's order of the product's services, the work agent's jobs
// beside the work agent; the launch history needs its record store.
std::vector<std::shared_ptr<shell::FrontendService>> FrontendServices(const Startup& s) {
  const InferencePhase& i = s.inference;
  const APIPhase& a = s.apis;
  const ServicePhase& v = s.services;
  std::vector<std::shared_ptr<shell::FrontendService>> services = {
      v.sqlite,
      v.notifications,
      service::ota::NewOtaPanelService(v.ota_service),
      EnvFixPanel(v.envfix),
      service::feedback::NewFeedbackPanelService(v.feedback),
      MonitorPanel(v.monitor),
      service::runtimesvc::NewRuntimeFrontendService(v.runtime_service),
      BenchmarkPanel(a.benchmarks),
      v.boot_service,
      service::tokenrouter::NewPanelService(v.token_router),
      ModelPanel(a.model_service),
      SkillOperationsPanel(v.skill_panel),
      service::visualmonitor::NewVisualMonitorPanelService(v.visual_monitor),
      UsageStatsPanel(a.stats)};
  // BuildRuntimeServices sets this only when the record store opened. A null entry must not get
  // into the list, since the loop that joins the names calls Name() on every one.
  if (v.model_records) services.push_back(v.model_records);
  services.push_back(v.history);
  auto summary_panel = service::summary::NewSummaryExportPanelService(
      std::make_shared<service::summary::SummaryExportService>(a.summaries));
  // The page gets the header's name along with the token, so the name stays defined in one place,
  // the API's constant. The token is captured by value and does not depend on s later.
  summary_panel->AddMethod("GetLocalPathAccess", [summary_path_token = a.summary_path_token](
                                                     const base::Context&,
                                                     const nlohmann::json&) -> base::Result<nlohmann::json> {
    return nlohmann::json{{"header", api::kSummaryPathTokenHeader}, {"token", summary_path_token}};
  });
  services.push_back(summary_panel);
  services.push_back(service::meeting::NewMeetingPanelService(v.meetings));
  services.push_back(service::account::NewAccountPanelService(v.account));
  services.push_back(service::telemetry::NewTelemetryPanelService(v.telemetry));
  // The gateway starts before the persona console: until the console has
  // loaded, the gateway's calls into it fail as for an unknown agent.
  services.push_back(service::gateway::NewGatewayPanelService(v.gateway));
  services.push_back(service::persona::NewPersonaPanelService(v.persona));
  services.push_back(service::work::NewWorkPanelService(v.work));
  services.push_back(WorkJobPanel(v.work));
  services.push_back(
      service::app::NewAppFrontendService(std::make_shared<service::app::AppService>(i.apps, i.bus, s.config.log)));
  services.push_back(service::staup_notice::NewStartupNoticePanelService(v.startup_notice));
  // The stores set aside at some start: every store of the list.
  std::vector<std::string> stores;
  for (const base::stores::Store& store : base::stores::All()) {
    stores.push_back(base::stores::PathOf(store, s.config.data_dir).string());
  }
  // The callback is only stored here; the keys are looked up when it is called, so the answer
  // reflects the records at that moment. It shares ownership of the manager and the gateway, which
  // therefore outlive it.
  services.push_back(StoreNoticePanel(std::move(stores),
                                      base::stores::PathOf(base::stores::kKeys, s.config.data_dir).string(),
                                      [inference = i.inference, gateway = v.gateway] {
                                        return KeysToEnterAgain(*inference, *gateway);
                                      }));
  // Logged in the order the shell registers and starts them.
  std::string names;
  for (const auto& fs : services) names += (names.empty() ? "" : ",") + fs->Name();
  s.config.log->Info("front-end services registered", {{"services", names}});
  return services;
}

shell::ApplicationOptions AppOptions(Startup& s) {
  shell::ApplicationOptions app_opts;
  app_opts.Name = shell::desktopAppName();
  app_opts.Description = "BrindellApplication";
  app_opts.Icon = std::string(shell::DarkThemeIcon());
  app_opts.Services = FrontendServices(s);
  // The panel's own origin reaches the meeting recordings too.
  app_opts.Assets = [audio = service::meeting::AudioAssetMiddleware(s.apis.meeting_data_dir),
                      panel = shell::NewAssetHandler(embedded::webpanel())](net::ResponseWriter& w, net::Request& r) {
    audio(w, r, panel);
  };
  app_opts.WebviewUserDataPath = shell::desktopWebviewUserDataPath(s.config.data_dir);
  // The --disable-features pieces are adjacent literals that join into one argument. Chromium
  // keeps only the last of a repeated switch, so another feature belongs in this list, not in a
  // second switch. With --no-proxy-server the page connects directly, whatever proxy the system
  // has set.
  app_opts.AdditionalBrowserArgs = {"--disable-web-security", "--disable-site-isolation-trials", "--no-proxy-server",
                                    "--disable-features=ElasticOverscroll,TrackingPrevention,"
                                    "ThirdPartyStoragePartitioning,ThirdPartyCookiesBlocking,msTrackingPrevention",
                                    "--disable-pinch"};
  // The single-instance guard was taken at the start and is held to the end of the shutdown.
  app_opts.Args = s.config.launch_args;
  app_opts.DisableDefaultSignalHandler = true;  // the signal watcher owns the signals
  // Moves the backend out of the services phase, which is why s is not const here and why these
  // options can be built only once per start.
  app_opts.Backend = std::move(s.services.app_backend);
  return app_opts;
}

// The main window where the configuration left it, within today's screens.
base::Status OpenMainWindow(Startup& s) {
  const config::Config& cfg = s.config.cfg;
  PanelPhase& p = s.panel;
  // Asks the application for its screens, so p.app must be set before this function runs.
  auto screens = p.app->Screens();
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
  auto opened = p.app->NewWindow(wopts);
  if (!opened) {
    // Set before returning, because the closer pushed by StartServices reads s.failure when it
    // runs: the shutdown then logs "Application exiting: window failed".
    s.failure = "window failed";
    return base::WrapErr(opened.error(), "open the main window: {}");
  }
  p.opened_window = *opened;
  // This slot must be filled before the next two calls, which take the window from it. The tray
  // and notification callbacks refer to the same slot.
  s.config.window = *opened;
  p.window_state = std::make_shared<shell::windowStateStore>(s.config.loader, s.config.window, s.config.log);
  // The maximized state is not among the window options above; it is handed over here, once the
  // window exists.
  shell::wireWindowState(*s.config.window, p.window_state, geometry.StartMaximized);
  return base::Ok();
}

void AddTray(Startup& s) {
  PanelPhase& p = s.panel;
  shell::Application* app_ptr = p.app.get();
  shell::TrayOptions tray_opts;
  tray_opts.Tooltip = shell::desktopAppName();
  // Captures the slot by reference, not the window, so a click uses what the slot holds then and
  // does not keep the window alive after RunUntilQuit resets it. The Startup must outlive the
  // callback.
  tray_opts.OnClick = [&window = s.config.window] { shell::ShowWindowAction(window.get()); };
  // The position is saved before the quit is asked for, and RunUntilQuit saves once more after the
  // loop. The menu shares the state store but holds the application by plain pointer, so the tray
  // has to go before the application.
  tray_opts.Menu = {{"Quit", [window_state = p.window_state, app_ptr] {
                       window_state->SaveNow();
                       app_ptr->Quit();
                     }}};
  // A tray that cannot be made is no failure: p.tray stays as it was and the start goes on. The
  // icon switcher is handed p.tray, so it comes after this.
  if (auto t = p.app->NewTray(tray_opts)) p.tray = *t;
  if (auto sw = shell::registerThemeIconSwitcher(*p.app, s.config.window, p.tray); !sw) {
    logger::Warnf("Failed to initialise theme icons: {}", sw.error().message());
  } else {
    // Kept for RunUntilQuit, which calls it before it lets the tray and the window go.
    p.release_icons = *sw;
  }
}

}  // namespace

// Needs the services phase finished, since the options take its services and its backend. Only a
// failed application or main window ends the start; failed event registration, tray or theme icons
// leave the program running without them.
base::Status StartPanel(Startup& s) {
  if (auto st = RegisterProductEvents(ProductEventTypes()); !st) {
    logger::Warnf("Failed to register front-end events: {}", st.error().message());
  }
  auto app = shell::Application::New(AppOptions(s));
  if (!app) {
    s.failure = "application failed";
    return tl::unexpected(app.error());
  }
  PanelPhase& p = s.panel;
  p.app = std::move(*app);
  // Services built earlier already share this emitter, and this connects them to the page. It
  // holds a plain pointer into the application, so RunUntilQuit sets it back to null before the
  // application goes.
  s.services.panel_emit->Set(&p.app->Events());
  // Registered before the window exists, which works because the slot is captured by reference; a
  // copy would keep the value from before OpenMainWindow filled it.
  s.services.notifications->OnNotificationResponse(
      [&window = s.config.window](const shell::NotificationResponse&) { shell::ShowWindowAction(window.get()); });
  // Comes before the tray, whose Quit entry copies p.window_state: made earlier, it would copy a
  // null pointer and call SaveNow through it.
  if (auto st = OpenMainWindow(s); !st) return st;
  AddTray(s);
  return base::Ok();
}

}  // namespace brindell::desktop
