#include "shell/bridge/bridge.h"
#include "shell/gtk/gtk.h"

#include "base/text/json.h"
#include "logger/logger.h"
#include "platform/fs/folders.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

namespace brindell::shell::gtk {

namespace {

using nlohmann::json;

// Runs fn on the GTK main loop's thread.
void OnUI(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Service calls may take long; they run here so the window never waits on them.
class CallPool {
 public:
  explicit CallPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
  }
  ~CallPool() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Work(std::stop_token stop) {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !tasks_.empty(); })) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;  // guards tasks_
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
};

GdkPixbuf* PixbufFromPNG(std::string_view png, int size) {
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, nullptr);
  g_object_unref(in);
  return pix;
}

// What the scheme handler hands to the asset server: the response kept in memory.
class MemoryWriter : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return headers; }
  net::Header& Trailers() override { return trailers; }
  void WriteHeader(int s) override {
    if (!written) status = s;
  }
  base::Status Write(std::string_view d) override {
    written = true;
    body.append(d);
    return {};
  }
  base::Status Flush() override {
    written = true;
    return {};
  }
  bool Written() const override { return written; }
  int StatusCode() const override { return status; }

  net::Header headers, trailers;
  int status = 200;
  std::string body;
  bool written = false;
};

class GtkBackendImpl;

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackendImpl& backend, const WindowOptions& options);
  ~GtkWindowImpl() override;

  void Show() override {
    OnUI([w = window_] { gtk_widget_show_all(GTK_WIDGET(w)); });
  }
  void Hide() override {
    OnUI([w = window_] { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void Restore() override {
    OnUI([w = window_] { gtk_window_deiconify(w); });
  }
  void Focus() override {
    OnUI([w = window_] { gtk_window_present(w); });
  }
  void Maximise() override {
    OnUI([w = window_] { gtk_window_maximize(w); });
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
  bool IsMaximised() const override { return maximised_; }
  bool IsMinimised() const override { return minimised_; }
  bool IsVisible() const override { return visible_; }
  std::uintptr_t NativeHandle() const override { return realised_ ? reinterpret_cast<std::uintptr_t>(window_) : 0; }
  IconHandle CreateIcon(std::string_view png, IconSize size) override {
    return reinterpret_cast<IconHandle>(PixbufFromPNG(png, size == IconSize::kLarge ? 256 : 48));
  }
  void DestroyIcon(IconHandle icon) override {
    if (icon != 0) g_object_unref(reinterpret_cast<GdkPixbuf*>(icon));
  }
  void SetIcons(IconHandle big, IconHandle small) override {
    std::promise<void> done;
    OnUI([&] {
      GList* list = nullptr;
      list = g_list_append(list, reinterpret_cast<GdkPixbuf*>(big));
      list = g_list_append(list, reinterpret_cast<GdkPixbuf*>(small));
      gtk_window_set_icon_list(window_, list);
      g_list_free(list);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Sends a bridge message to the page; any thread.
  void Deliver(const json& message) { DeliverText(message.dump()); }
  void DeliverText(const std::string& message);

 private:
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer self);
  static gboolean OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer self);

  GtkBackendImpl& backend_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool grant_notifications_ = false;
  mutable std::mutex mu_;  // guards the geometry below
  std::int64_t width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  std::atomic<bool> maximised_{false}, minimised_{false}, visible_{false}, realised_{false}, ready_{false};
  std::uint64_t sink_ = 0;
};

class GtkTrayImpl : public Tray {
 public:
  GtkTrayImpl(const std::string& id, const TrayOptions& options);
  ~GtkTrayImpl() override;
  void SetIcon(std::string_view png) override { SetIconFile(png); }
  // An Ayatana indicator has one icon whatever the panel's colours.
  void SetDarkModeIcon(std::string_view) override {}
  void SetTooltip(std::string_view text) override {
    OnUI([ind = indicator_, t = std::string(text)] { app_indicator_set_title(ind, t.c_str()); });
  }

 private:
  // The indicator shows icons by file name, so the PNG goes to a private file.
  void SetIconFile(std::string_view png);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<std::function<void()>>> actions_;
  std::vector<std::string> files_;
  unsigned icon_serial_ = 0;
};

class GtkBackendImpl : public Backend {
 public:
  explicit GtkBackendImpl(Application& app) : app_(app), gpu_(DisplayDrawsWithGPU()), calls_(4) {
    if (!gpu_) {
      // WebKit has no setting for its DMA-BUF renderer, only this variable,
      // which its web processes read when they start (after this). One the
      // user set is kept.
      ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
      logger::Infof("window: no GPU drawing on this display; WebKit draws in software");
    }
    WebKitWebsiteDataManager* data = nullptr;
    const std::string& dir = app.Options().WebviewUserDataPath;
    if (!dir.empty()) {
      data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                             (dir + "/cache").c_str(), nullptr);
    }
    context_ = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    if (data) g_object_unref(data);
    webkit_web_context_register_uri_scheme(context_, std::string(kPanelScheme).c_str(), &GtkBackendImpl::ServeScheme,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                          std::string(kPanelScheme).c_str());
  }
  ~GtkBackendImpl() override {
    windows_.clear();
    trays_.clear();
    if (context_) g_object_unref(context_);
  }

  base::Result<std::shared_ptr<Window>> OpenWindow(const WindowOptions& options) override {
    auto w = std::make_shared<GtkWindowImpl>(*this, options);
    windows_.push_back(w);
    return std::shared_ptr<Window>(w);
  }
  base::Result<std::shared_ptr<Tray>> OpenTray(const TrayOptions& options) override {
    std::string id = app_.Options().Name.empty() ? "brindell" : app_.Options().Name;
    auto t = std::make_shared<GtkTrayImpl>(id, options);
    trays_.push_back(t);
    return std::shared_ptr<Tray>(t);
  }
  std::vector<windowStateScreen> Screens() override {
    std::vector<windowStateScreen> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (m == nullptr) continue;
      GdkRectangle work, bounds;
      gdk_monitor_get_workarea(m, &work);
      gdk_monitor_get_geometry(m, &bounds);
      out.push_back({{work.x, work.y, work.width, work.height}, {bounds.x, bounds.y, bounds.width, bounds.height}});
    }
    return out;
  }
  base::Status Run() override {
    quit_ = false;
    gtk_main();
    return base::Ok();
  }
  void Quit() override {
    OnUI([this] {
      if (!quit_.exchange(true)) gtk_main_quit();
    });
  }

  Application& app() { return app_; }
  WebKitWebContext* context() { return context_; }
  // Whether pages draw on the GPU (DisplayDrawsWithGPU at the start).
  bool gpu() const { return gpu_; }
  CallPool& calls() { return calls_; }

 private:
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer self);

  Application& app_;
  bool gpu_ = false;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  std::vector<std::shared_ptr<GtkTrayImpl>> trays_;
  std::atomic<bool> quit_{false};
  CallPool calls_;
};

void GtkBackendImpl::ServeScheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* backend = static_cast<GtkBackendImpl*>(self);
  net::Request r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.path = webkit_uri_scheme_request_get_path(request);
  r.target = r.path;
  r.host = "app";
  r.remote_ip = "127.0.0.1";
  MemoryWriter w;
  if (r.path == std::string(kBridgePrefix) + "/runtime.js") {
    net::WriteBody(w, 200, "text/javascript; charset=utf-8", BridgeScript());
  } else if (const auto& assets = backend->app_.Options().Assets) {
    assets(w, r);
  } else {
    net::WriteText(w, 404, "404 page not found");
  }
  auto* bytes = g_bytes_new(w.body.data(), w.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(w.body.size()));
  g_object_unref(in);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(w.StatusCode()), nullptr);
  std::string type = w.headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

GtkWindowImpl::GtkWindowImpl(GtkBackendImpl& backend, const WindowOptions& o)
    : backend_(backend), grant_notifications_(o.GrantNotifications), width_(o.Width), height_(o.Height), x_(o.X),
      y_(o.Y) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, o.Title.c_str());
  gtk_window_set_decorated(window_, o.Frameless ? FALSE : TRUE);
  if (o.MinWidth > 0 || o.MinHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(o.MinWidth);
    hints.min_height = static_cast<gint>(o.MinHeight);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_default_size(window_, static_cast<gint>(o.Width), static_cast<gint>(o.Height));
  if (o.Positioned) gtk_window_move(window_, static_cast<gint>(o.X), static_cast<gint>(o.Y));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.context(),
                                       "user-content-manager", content, nullptr));
  if (!backend_.gpu()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(content, "script-message-received::brindell", G_CALLBACK(&GtkWindowImpl::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "brindell");
  g_object_unref(content);
  GdkRGBA bg{o.BackgroundColour.Red / 255.0, o.BackgroundColour.Green / 255.0, o.BackgroundColour.Blue / 255.0,
             o.BackgroundColour.Alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::OnConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowImpl::OnWindowState), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::OnDelete), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowImpl::OnLoadChanged), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkWindowImpl::OnPermission), this);

  sink_ = backend_.app().Events().AddSink([this](const FrontendEvent& ev) { DeliverText(BridgeEventText(ev)); });

  std::string url = o.URL.empty() ? "/" : o.URL;
  if (url.find("://") == std::string::npos) url = std::string(kPanelOrigin) + (url[0] == '/' ? "" : "/") + url;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  realised_ = true;
  visible_ = true;
}

GtkWindowImpl::~GtkWindowImpl() {
  backend_.app().Events().RemoveSink(sink_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void GtkWindowImpl::DeliverText(const std::string& message) {
  std::string script = "window.__brindellReceive && window.__brindellReceive(" + message + ");";
  // The window may be gone by the time the loop runs this; hold it.
  std::weak_ptr<GtkWindowImpl> weak = weak_from_this();
  OnUI([weak, script] {
    auto self = weak.lock();
    if (!self) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

gboolean GtkWindowImpl::OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  bool moved, resized;
  {
    std::lock_guard lock(self->mu_);
    moved = self->x_ != ev->x || self->y_ != ev->y;
    resized = self->width_ != ev->width || self->height_ != ev->height;
    self->x_ = ev->x;
    self->y_ = ev->y;
    self->width_ = ev->width;
    self->height_ = ev->height;
  }
  if (moved) self->Fire(WindowEvent::kMoved);
  if (resized) self->Fire(WindowEvent::kResized);
  return FALSE;
}

gboolean GtkWindowImpl::OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  self->minimised_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    bool max = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->maximised_ = max;
    self->Fire(max ? WindowEvent::kMaximised : WindowEvent::kUnmaximised);
  }
  return FALSE;
}

gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (!self->ShouldClose()) return TRUE;
  // Closing only hides: the window belongs to the application's whole life.
  gtk_widget_hide(GTK_WIDGET(self->window_));
  self->visible_ = false;
  return TRUE;
}

void GtkWindowImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (ev == WEBKIT_LOAD_FINISHED && !self->ready_.exchange(true)) self->Fire(WindowEvent::kWebviewReady);
}

gboolean GtkWindowImpl::OnPermission(WebKitWebView*, WebKitPermissionRequest* req, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  if (self->grant_notifications_ && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) {
    webkit_permission_request_allow(req);
    return TRUE;
  }
  return FALSE;
}

void GtkWindowImpl::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* self = static_cast<GtkWindowImpl*>(p);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto message = base::ParseJSON(text);
  g_free(text);
  if (!message) return;
  std::weak_ptr<GtkWindowImpl> weak = self->weak_from_this();
  Application* app = &self->backend_.app();
  self->backend_.calls().Post([weak, app, msg = std::move(*message)] {
    auto reply = HandleBridgeMessage(app->Registry(), app->Events(), base::Context(), msg);
    if (!reply) return;
    if (auto win = weak.lock()) win->Deliver(*reply);
  });
}

GtkTrayImpl::GtkTrayImpl(const std::string& id, const TrayOptions& options) {
  indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& item : options.Menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.Label.c_str());
    actions_.push_back(std::make_unique<std::function<void()>>(item.OnClick));
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                       auto* f = static_cast<std::function<void()>*>(fn);
                       if (*f) (*f)();
                     }),
                     actions_.back().get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  if (!options.Tooltip.empty()) app_indicator_set_title(indicator_, options.Tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkTrayImpl::~GtkTrayImpl() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  for (const auto& f : files_) ::unlink(f.c_str());
}

void GtkTrayImpl::SetIconFile(std::string_view png) {
  auto dir = platform::RuntimeDirectory();
  if (!dir) return;
  // A new name each time: the indicator takes an unchanged name for an unchanged icon.
  std::string path = (*dir / fmt::format("brindell-tray-{}-{}.png", ::getpid(), ++icon_serial_ % 2)).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return;
  }
  if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
  OnUI([ind = indicator_, path] { app_indicator_set_icon_full(ind, path.c_str(), ""); });
}

}  // namespace

bool DisplayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (wl == nullptr || *wl == '\0')) return false;
  return gtk_init_check(nullptr, nullptr);
}

BackendFactory GtkBackend() {
  return [](Application& app) -> base::Result<std::unique_ptr<Backend>> {
    if (!gtk_init_check(nullptr, nullptr)) return base::Err("cannot open the display");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackendImpl>(app));
  };
}

BackendFactory DesktopBackend(bool headless, HeadlessOptions headless_options) {
  if (!headless && DisplayAvailable()) return GtkBackend();
  return HeadlessBackend(std::move(headless_options));
}

}  // namespace brindell::shell::gtk
