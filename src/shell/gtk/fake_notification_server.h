// A stand-in for the desktop's notification server on the session bus, for
// tests: it owns org.freedesktop.Notifications, records every Notify and
// answers with ids from 1, and sends ActionInvoked when told to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brindell::shell::gtk::testkit {

struct ReceivedNotification {
  std::uint32_t id = 0;
  std::string app_name, summary, body;
  std::vector<std::string> actions;
};

class FakeNotificationServer {
 public:
  // Owns the name on $DBUS_SESSION_BUS_ADDRESS; null when that fails.
  static std::unique_ptr<FakeNotificationServer> Start();
  virtual ~FakeNotificationServer() = default;
  virtual std::vector<ReceivedNotification> Received() = 0;
  virtual void Invoke(std::uint32_t id, const std::string& action) = 0;
};

}  // namespace brindell::shell::gtk::testkit
