#include "shell/headless.h"

#include "logger/logger.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"
#include "shell/bridge/bridge.h"

#include <condition_variable>

namespace brindell::shell {

namespace {

// Starts visible, with the size and position it was asked for; no method here changes those
// afterwards.
class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(const WindowOptions& o) : width_(o.Width), height_(o.Height), x_(o.X), y_(o.Y) {}

  void Show() override { Set(visible_, true); }
  void Hide() override { Set(visible_, false); }
  void Restore() override { Set(minimised_, false); }
  void Focus() override {}
  void Maximise() override {
    Set(maximised_, true);
    // Fired after Set has released mu_, so a listener can call IsMaximised or Size without a
    // deadlock.
    Fire(WindowEvent::kMaximised);
  }
  void Size(std::int64_t* w, std::int64_t* h) const override {
    std::lock_guard lock(mu_);
    *w = width_;
    *h = height_;
  }
  void Position(std::int64_t* x, std::int64_t* y) const override {
    std::lock_guard lock(mu_);
    *x = x_;
    *y = y_;
  }
  bool IsMaximised() const override { return Get(maximised_); }
  bool IsMinimised() const override { return Get(minimised_); }
  bool IsVisible() const override { return Get(visible_); }
  std::uintptr_t NativeHandle() const override { return 0; }
  // Handles count up from 1, so none is 0 and no two calls share one, although no icon is made.
  IconHandle CreateIcon(std::string_view, IconSize) override { return ++last_icon_; }
  void DestroyIcon(IconHandle) override {}
  void SetIcons(IconHandle, IconHandle) override {}

 private:
  // field has to be one of this object's own flags, as mu_ protects nothing else. The reference is
  // formed without the lock, but the value is read and written only under it.
  void Set(bool& field, bool v) {
    std::lock_guard lock(mu_);
    field = v;
  }
  bool Get(const bool& field) const {
    std::lock_guard lock(mu_);
    return field;
  }

  mutable std::mutex mu_;  // guards the state below
  std::int64_t width_, height_, x_, y_;
  bool visible_ = true, minimised_ = false, maximised_ = false;
  IconHandle last_icon_ = 0;
};

class HeadlessTray : public Tray {
 public:
  void SetIcon(std::string_view) override {}
  void SetDarkModeIcon(std::string_view) override {}
  void SetTooltip(std::string_view) override {}
};

class Headless : public Backend {
 public:
  Headless(Application& app, HeadlessOptions options) : app_(app), options_(std::move(options)) {}

  base::Result<std::shared_ptr<Window>> OpenWindow(const WindowOptions& o) override {
    return std::shared_ptr<Window>(std::make_shared<HeadlessWindow>(o));
  }
  base::Result<std::shared_ptr<Tray>> OpenTray(const TrayOptions&) override {
    return std::shared_ptr<Tray>(std::make_shared<HeadlessTray>());
  }
  std::vector<windowStateScreen> Screens() override { return {}; }

  base::Status Run() override {
    net::Router router;
    router.Use(net::RecoveryMiddleware());
    // The panel is this machine's alone, as is the port it is served on.
    router.Use(net::HostCheckMiddleware([] { return true; }));
    router.Use(net::LoopbackOnlyMiddleware());
    BridgeOptions bridge;
    bridge.registry = &app_.Registry();
    bridge.events = &app_.Events();
    // Asked for at call time and not stored, because the port is known only once Listen has
    // succeeded.
    bridge.panel_origins = [this] { return Origins(); };
    bridge.key = options_.Key.empty() ? NewPanelKey() : options_.Key;
    bridge.key_cookie = [this] { return PanelKeyCookie(Port()); };
    // Copied out before bridge is moved into MountBridge, since the link for OnListening needs the
    // key later.
    const std::string key = bridge.key;
    MountBridge(router, std::move(bridge));
    net::Handler assets = app_.Options().Assets;
    // Requests that match no route go to the application's assets, or get a 404 when it has none.
    router.NoRoute([assets](net::ResponseWriter& w, net::Request& r) {
      if (assets) {
        assets(w, r);
      } else {
        net::WriteText(w, 404, "404 page not found");
      }
    });
    net::Server server(router.AsHandler());
    auto ep = server.Listen(options_.Host, options_.Port);
    if (!ep) return base::WrapErr(ep.error(), "serve the panel: {}");
    {
      std::lock_guard lock(mu_);
      // Stored before OnListening runs, so a page opened from that callback meets origins and a
      // cookie name with the real port.
      port_ = ep->port;
    }
    std::string url = "http://" + ep->String() + "/";
    // The key stays out of the log: it goes only to whoever opens the panel.
    logger::Infof("panel served at {}", url);
    // The key travels in the fragment, the part after "#", which browsers do not send to the
    // server.
    if (options_.OnListening) options_.OnListening(url + "#key=" + key);
    {
      std::unique_lock lock(mu_);
      // Checking quit_ covers wake-ups without a reason, and also a Quit that came before this
      // wait began.
      quit_cv_.wait(lock, [&] { return quit_; });
      // Cleared so that a later Run waits again and does not return at once.
      quit_ = false;
    }
    // Event streams stay open until their pages go; give them a moment, then end them.
    auto [ctx, cancel] = base::WithDeadline(base::Context(), base::Context::Clock::now() + std::chrono::seconds(1));
    server.Stop(ctx);
    cancel();
    return base::Ok();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so the change cannot slip in between Run's check and its sleep, where
      // the notification would be lost.
      quit_ = true;
    }
    quit_cv_.notify_all();
  }

 private:
  int Port() {
    std::lock_guard lock(mu_);
    return port_;
  }
  std::vector<std::string> Origins() {
    std::string port = std::to_string(Port());
    return {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port};
  }

  Application& app_;
  HeadlessOptions options_;
  std::mutex mu_;  // guards port_ and quit_
  std::condition_variable quit_cv_;
  int port_ = 0;
  bool quit_ = false;
};

}  // namespace

BackendFactory HeadlessBackend(HeadlessOptions options) {
  // The factory keeps its own copy of the options and copies them again for each backend, so it
  // can be called more than once. The backend holds app by reference, so app must outlive it.
  return [options](Application& app) -> base::Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(std::make_unique<Headless>(app, options));
  };
}

}  // namespace brindell::shell
