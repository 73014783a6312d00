/*
 * Serves the notification interface from a GLib main loop on a thread of its own, so a test may
 * block in a call to it from another thread. Start returns only once that thread knows whether it
 * owns the bus name. Calls then arrive on the loop's thread and are recorded under a mutex, while
 * the test reads the records and sends signals from its own thread. Destruction stops the loop,
 * joins the thread and only then releases what the thread used.
 */
#include "shell/gtk/fake_notification_server.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace brindell::shell::gtk::testkit {

namespace {

// GDBus checks incoming calls against this description and refuses unknown methods and wrong
// argument types itself, so the format string in OnCall must match these arguments.
constexpr const char* kXML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

class Server : public FakeNotificationServer {
 public:
  // Returns true once the name is owned. The thread uses the local promise by reference, so it
  // must not touch it after set_value, when this method may return.
  bool Init() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> owned;
    thread_ = std::thread([this, &owned] {
      // GDBus delivers an object's calls to the context that was the thread default when the
      // object was registered, so this has to come before the registration.
      g_main_context_push_thread_default(context_);
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus_ == nullptr) {
        owned.set_value(false);
        g_main_context_pop_thread_default(context_);
        return;
      }
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {&Server::OnCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The name is requested after the object is registered, so a client that finds the name also
      // finds the object.
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 reply = 0;
      if (r) {
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
      }
      // 1 is the bus's answer for "primary owner". A name held by another program gives another
      // number, and a failed call leaves 0; both make Init fail.
      owned.set_value(reply == 1);
      // The loop also runs when the name was not obtained; the destructor then ends it as usual.
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return owned.get_future().get();
  }

  ~Server() override {
    // The thread holds the context from before Init returns, so the quit is queued there and runs
    // inside the loop. A direct g_main_loop_quit could come before g_main_loop_run and be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<ReceivedNotification> Received() override {
    std::lock_guard lock(mu_);
    return received_;
  }

  void Invoke(std::uint32_t id, const std::string& action) override {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
    // Flushing sends the signal out before Invoke returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<Server*>(p);
    if (std::string(method) != "Notify") return;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings point into params and are not freed; the iterator and the hints are owned
    // here and are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    ReceivedNotification n;
    n.app_name = app;
    n.summary = summary;
    n.body = body;
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mu_);
      // The id is taken under the same lock as the push, so ids are unique and follow the order of
      // the records: the first is 1, the second 2.
      n.id = static_cast<std::uint32_t>(self->received_.size() + 1);
      self->received_.push_back(n);
    }
    // The answer goes out after the record is stored, so a sender that has its reply will find the
    // notification in Received.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;  // guards received_
  std::vector<ReceivedNotification> received_;
};

}  // namespace

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::Start() {
  auto s = std::make_unique<Server>();
  // Dropping s here runs the destructor, which joins the thread that Init started.
  if (!s->Init()) return nullptr;
  return s;
}

}  // namespace brindell::shell::gtk::testkit
