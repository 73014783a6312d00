// The desktop application: front-end services, events, the single-instance
// guard and one backend that draws the window and tray and runs the event
// loop. Backends: the WebKitGTK one under a display (shell/gtk)
// and the headless one (headless.h) that serves the panel on loopback.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "shell/bridge/services.h"
#include "shell/single_instance.h"
#include "shell/window/window.h"
#include "shell/window/window_state.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::shell {

struct RGBA {
  std::uint8_t Red = 0, Green = 0, Blue = 0, Alpha = 255;
};

struct WindowOptions {
  std::string Title;
  std::int64_t Width = kDefaultWindowWidth;
  std::int64_t Height = kDefaultWindowHeight;
  std::int64_t MinWidth = 0;
  std::int64_t MinHeight = 0;
  // Placed at X, Y when Positioned; else where the backend places it.
  bool Positioned = false;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::string URL = "/";
  bool Frameless = false;
  RGBA BackgroundColour;
  // Web notifications are allowed without asking.
  bool GrantNotifications = false;
};

struct TrayMenuItem {
  std::string Label;
  std::function<void()> OnClick;
};

struct TrayOptions {
  std::string Tooltip;
  std::function<void()> OnClick;
  std::vector<TrayMenuItem> Menu;
};

// What a backend provides. The application calls it from the thread that
// built it; Quit may come from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::shared_ptr<Window>> OpenWindow(const WindowOptions& options) = 0;
  virtual base::Result<std::shared_ptr<Tray>> OpenTray(const TrayOptions& options) = 0;
  // The screens with their work areas and bounds, in the system's order.
  virtual std::vector<windowStateScreen> Screens() = 0;
  // Runs the event loop until Quit.
  virtual base::Status Run() = 0;
  virtual void Quit() = 0;
};

class Application;
using BackendFactory = std::function<base::Result<std::unique_ptr<Backend>>(Application& app)>;

struct ApplicationOptions {
  std::string Name;
  std::string Description;
  std::string Icon;  // PNG bytes
  std::vector<std::shared_ptr<FrontendService>> Services;
  // Serves the panel; also the window's pages.
  net::Handler Assets;
  std::string WebviewUserDataPath;
  std::vector<std::string> AdditionalBrowserArgs;
  std::optional<SingleInstanceOptions> SingleInstance;
  // This launch's arguments, handed to the running instance on a second launch.
  std::vector<std::string> Args;
  BackendFactory Backend;
  // By default an interrupt or terminate signal during Run quits the application.
  bool DisableDefaultSignalHandler = false;
};

class Application {
 public:
  // Registers the services, takes the single-instance lock (a second launch
  // fails with kSecondInstanceCode and its exit code) and builds the backend.
  static base::Result<std::unique_ptr<Application>> New(ApplicationOptions options);
  ~Application();

  const ApplicationOptions& Options() const { return options_; }
  ServiceRegistry& Registry() { return registry_; }
  EventHub& Events() { return events_; }
  Backend& GetBackend() { return *backend_; }

  base::Result<std::shared_ptr<Window>> NewWindow(const WindowOptions& options);
  base::Result<std::shared_ptr<Tray>> NewTray(const TrayOptions& options);
  std::vector<windowStateScreen> Screens() { return backend_->Screens(); }

  // Starts the services in order (their start-up context carries Events(),
  // see ApplicationEvents), sends kApplicationStartedEvent, runs the event
  // loop until Quit (or a signal, see ApplicationOptions), then tells the
  // services in reverse order. A service whose start fails ends the run with
  // its error.
  base::Status Run();
  void Quit();

 private:
  Application() = default;

  ApplicationOptions options_;
  ServiceRegistry registry_;
  EventHub events_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<Backend> backend_;
  base::Context run_ctx_;
  base::CancelFunc cancel_run_;
};

// The screens the window-state rules judge a saved position by, in the
// system's order; empty without an application or a display.
std::vector<windowStateScreen> screensForWindowState(Application* app);

}  // namespace brindell::shell
