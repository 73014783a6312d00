/*
 * Sends notifications over the session bus and passes the user's answers back to a handler.
 * Sending is a blocking call on the caller's thread, while answers arrive on a private thread that
 * runs its own GLib loop. The two meet in a map from the server's numbers to the callers' IDs,
 * guarded by a mutex together with the handler. The private thread subscribes before the
 * constructor returns and unsubscribes before the destructor finishes.
 */
#include "shell/gtk/gtk.h"

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace brindell::shell::gtk {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Talks to the notification server; the answers arrive on a main loop of its
// own, so they come whether or not a window's loop runs.
class DesktopNotifier : public Notifier {
 public:
  // Takes over the caller's reference to bus, which the destructor releases.
  DesktopNotifier(GDBusConnection* bus, std::string app_name) : bus_(bus), app_name_(std::move(app_name)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> subscribed;
    thread_ = std::thread([this, &subscribed] {
      // GDBus delivers a signal on the context that was the thread default at the time of
      // subscribing, so the push has to come first.
      g_main_context_push_thread_default(context_);
      subscription_ = g_dbus_connection_signal_subscribe(bus_, kBusName, kInterface, "ActionInvoked", kPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &DesktopNotifier::OnAction, this,
                                                         nullptr);
      subscribed.set_value();
      g_main_loop_run(loop_);
      // Done on the loop's own thread after the loop has ended, so no OnAction is running or can
      // follow with a pointer to a destroyed object.
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_main_context_pop_thread_default(context_);
    });
    // Waiting here means the subscription is in place before the first Send, and keeps the local
    // promise alive while the thread uses it.
    subscribed.get_future().wait();
  }
  ~DesktopNotifier() override {
    // Queued on the context and not called directly, so the quit takes effect even if the thread
    // has not reached g_main_loop_run yet.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }

  base::Status Send(const NotificationOptions& n) override {
    // Subtitle "qwen" and body "loaded" become "qwen", a line break and "loaded"; with just one of
    // them there is no line break.
    std::string body = n.Subtitle.empty() ? n.Body : (n.Body.empty() ? n.Subtitle : n.Subtitle + "\n" + n.Body);
    // Actions go in pairs of identifier and label, and the null ends the array for "^as".
    // "default" is the identifier that comes back in ActionInvoked.
    const char* actions[] = {"default", "Open", nullptr};
    GError* err = nullptr;
    // Blocks for at most 10 seconds. The 0 replaces no earlier notification, and the -1 leaves the
    // time on screen to the server.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kBusName, kPath, kInterface, "Notify",
        g_variant_new("(susss^as@a{sv}i)", app_name_.c_str(), 0u, "", n.Title.c_str(), body.c_str(), actions,
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (reply == nullptr) {
      std::string msg = err ? err->message : "no reply";
      if (err) g_error_free(err);
      return base::Err("send notification: {}", msg);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    std::lock_guard lock(mu_);
    // OnAction looks answers up by the server's number and hands out the caller's ID stored here.
    ids_[id] = n.ID;
    return base::Ok();
  }

  void SetResponseHandler(std::function<void(const NotificationResponse&)> fn) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(fn);
  }

 private:
  static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer p) {
    auto* self = static_cast<DesktopNotifier*>(p);
    // g_variant_get needs a value that matches its format, and a signal's contents are up to its
    // sender, so other shapes are dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    std::function<void(const NotificationResponse&)> fn;
    NotificationResponse r;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->ids_.find(id);
      // The server tells every client of every answer; only ours count.
      if (it == self->ids_.end()) return;
      r = {it->second, action ? action : ""};
      fn = self->handler_;
    }
    // The handler runs on the notifier's thread, from a copy and with mu_ released, so it can call
    // Send or SetResponseHandler without a deadlock. It is empty until one has been set.
    if (fn) fn(r);
  }

  GDBusConnection* bus_;
  std::string app_name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subscription_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards ids_ and handler_
  std::map<guint32, std::string> ids_;
  std::function<void(const NotificationResponse&)> handler_;
};

}  // namespace

base::Result<std::shared_ptr<Notifier>> NewDesktopNotifier(std::string app_name) {
  GError* err = nullptr;
  // GLib shares one session connection within the process; this call returns a new reference to
  // it, which the notifier then owns.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string msg = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return base::Err("desktop notifications: {}", msg);
  }
  return std::shared_ptr<Notifier>(std::make_shared<DesktopNotifier>(bus, std::move(app_name)));
}

}  // namespace brindell::shell::gtk
