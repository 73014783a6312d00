/*
 * Runs the notifier against a private bus daemon, from a service call through to the answer of a
 * click, and checks the notification service without a notifier. The order of the set-up matters:
 * the daemon prints its address, the environment is pointed at it, the fake server takes the name,
 * and only then is the notifier made. Answers come in on another thread, so the test polls for
 * them under a mutex.
 */
#include "shell/gtk/gtk.h"

#include "platform/process/process.h"
#include "shell/gtk/fake_notification_server.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace brindell::shell::gtk {
namespace {

// A private session bus with a stand-in notification server on it.
TEST(DesktopNotifier, SendsToTheServerAndHandsBackClicksOnItsOwnNotifications) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  // Guards address, written by the daemon's output callback, and later answers, written by the
  // response handler.
  std::mutex mu;
  std::string address;
  platform::StartOptions so;
  so.executable = "/usr/bin/dbus-daemon";
  // The daemon stays in the foreground as the test's own child and prints its address on standard
  // output, where the callback below picks it up.
  so.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
  so.std_out = platform::Stdio::Lines([&](std::string_view line) {
    std::lock_guard lock(mu);
    // Only the first line is the address; later output must not replace it.
    if (address.empty()) address = std::string(line);
  });
  auto bus = platform::StartProcess(so);
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE(brindell::testkit::Eventually([&] {
    std::lock_guard lock(mu);
    return !address.empty();
  }));
  struct BusAddress {
    explicit BusAddress(const std::string& a) {
      // Copied into a string because the setenv that follows may invalidate the pointer from
      // getenv. When the variable was not set, previous stays empty and the destructor unsets it
      // again.
      if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous = old;
      ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    }
    ~BusAddress() {
      if (previous) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
    }
    std::optional<std::string> previous;
  } bus_address(address);

  auto server = testkit::FakeNotificationServer::Start();
  ASSERT_NE(server, nullptr);
  auto notifier = NewDesktopNotifier("Brindell");
  ASSERT_TRUE(notifier) << notifier.error().message();
  NotificationService service(*notifier);
  std::vector<NotificationResponse> answers;
  service.OnNotificationResponse([&](const NotificationResponse& r) {
    std::lock_guard lock(mu);
    answers.push_back(r);
  });

  const MethodFunc* send = service.FindMethod("SendNotification");
  ASSERT_NE(send, nullptr);
  auto sent = (*send)(base::Context(), {{"id", "n1"}, {"title", "Model ready"}, {"subtitle", "qwen"}, {"body", "loaded"}});
  ASSERT_TRUE(sent) << sent.error().message();
  // A notification with an empty ID is refused. The count of 1 below shows that it did not reach
  // the server either.
  EXPECT_FALSE(service.SendNotification({"", "no id", "", ""}));
  auto received = server->Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].app_name, "Brindell");
  EXPECT_EQ(received[0].summary, "Model ready");
  EXPECT_EQ(received[0].body, "qwen\nloaded");
  EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Open"}));

  // Only one notification was sent, so the server has given out no 99 and the notifier must drop
  // this answer.
  server->Invoke(99, "default");  // another program's notification
  server->Invoke(received[0].id, "default");
  ASSERT_TRUE(brindell::testkit::Eventually([&] {
    std::lock_guard lock(mu);
    return !answers.empty();
  }));
  // Leaves time for a wrong second answer to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mu);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].ID, "n1");
  EXPECT_EQ(answers[0].ActionIdentifier, "default");
}

// A service without a notifier still answers the authorisation question, with false and not with
// an error.
TEST(NotificationService, WithoutANotifierSendingFailsAndIsNotAuthorised) {
  NotificationService service(nullptr);
  EXPECT_FALSE(service.SendNotification({"n1", "t", "", ""}));
  auto check = (*service.FindMethod("CheckNotificationAuthorization"))(base::Context(), nullptr);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, false);
}

}  // namespace
}  // namespace brindell::shell::gtk
