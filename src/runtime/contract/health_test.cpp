/*
 * Exercises the port, HTTP and process probes against real local sockets, fake servers and a real
 * child process, with stub getters where only the status rule matters. Listener supplies ports
 * known to be open or just closed. The cancellation tests check the kind of error as well as the
 * failure, since callers need to tell a cancelled wait from a dead server.
 */
#include "runtime/contract/health.h"

#include "platform/process/process.h"
#include "testing/http/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace brindell::runtime {
namespace {

// A loopback listener on a free port; closing it leaves the port refused.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind lets the system choose a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes handshakes for a listening socket by itself, so a connect succeeds
    // though accept is not called here.
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Reads back the port the system chose; addr still holds 0 until then.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as closed, so the destructor after an explicit Close does not close a
    // number that may since belong to another descriptor.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CheckTCPPort, OpenClosedAndEmptyPorts) {
  Listener open;
  EXPECT_TRUE(CheckTCPPort(base::Context(), open.port()));

  // Taking a port and releasing it gives a number that was free a moment ago, so the connect
  // should be refused.
  Listener closed;
  int port = closed.port();
  closed.Close();
  auto st = CheckTCPPort(base::Context(), port);
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, which makes this a prefix test; the cause
  // after it is left open.
  EXPECT_EQ(st.error().message().rfind("port " + std::to_string(port) + " unavailable: ", 0), 0u)
      << st.error().message();

  for (int bad : {0, -1}) {
    auto empty = CheckTCPPort(base::Context(), bad);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "health check port is empty");
  }
}

TEST(CheckTCPPort, CancelledContextIsTheCause) {
  Listener open;
  // Cancelled before the call, while the port is open: the failure can come only from ctx.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = CheckTCPPort(ctx, open.port());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

TEST(FakeHTTPGet, StatusRules) {
  std::string asked;
  int answer = 0;
  // Captures answer by reference, so each round of the loop below changes what the getter returns.
  HealthHTTPGetFunc get = [&](const base::Context&, const std::string& url) -> base::Result<int> {
    asked = url;
    return answer;
  };
  struct Case {
    int status;
    std::string error;
  };
  // Covers both ends of the accepted range, 200 and 299. The stub follows no redirects, so its 301
  // counts as a final status and fails.
  const Case cases[] = {{200, ""}, {204, ""}, {299, ""}, {301, "health check returned status 301"},
                        {503, "health check returned status 503"}, {404, "health check returned status 404"}};
  for (const auto& c : cases) {
    answer = c.status;
    auto st = CheckHTTPStatus(base::Context(), "http://127.0.0.1:9/health", get);
    EXPECT_EQ(asked, "http://127.0.0.1:9/health");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.status;
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(FakeHTTPGet, TransportErrorsComeBackAsTheyAre) {
  HealthHTTPGetFunc get = [](const base::Context& ctx, const std::string&) -> base::Result<int> {
    // Hands back the context's own error, which must pass through without a wrapper or a status
    // message.
    return base::Err(ctx.Err().error());
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = CheckHTTPStatus(ctx, "http://127.0.0.1:9/", get);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

TEST(CheckHTTPStatus, AgainstALoopbackFake) {
  testkit::FakeServer fake;
  fake.Respond("GET", "/health", {.status = 204});
  fake.Respond("GET", "/moved", {.status = 301, .headers = {{"Location", "/ok"}}});
  fake.RespondJSON("GET", "/ok", 200, {{"status", "ok"}});
  fake.RespondJSON("GET", "/busy", 503, {{"error", "loading model"}});

  EXPECT_TRUE(CheckHTTPStatus(base::Context(), fake.URL("/health"), HealthHTTPGet));
  EXPECT_TRUE(CheckHTTPStatus(base::Context(), fake.URL("/moved"), HealthHTTPGet));
  // One request to the target proves that the redirect was followed and the 204 or 301 answers did
  // not stand in for it.
  EXPECT_EQ(fake.CountPath("/ok"), 1u);
  auto busy = CheckHTTPStatus(base::Context(), fake.URL("/busy"), HealthHTTPGet);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "health check returned status 503");

  // Read before Stop, while the server still holds its port.
  int port = fake.port();
  fake.Stop();
  EXPECT_FALSE(CheckHTTPStatus(base::Context(), "http://127.0.0.1:" + std::to_string(port) + "/health", HealthHTTPGet));

  testkit::FakeServer slow;
  // The 20 s delay far exceeds the 200 ms before cancel, so the request is still waiting when it
  // is cancelled.
  slow.Respond("GET", "/health", {.status = 200, .delay = std::chrono::seconds(20)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // A jthread joins in its destructor, and being declared after cancel it is destroyed first, so
  // the captured reference stays valid.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto st = CheckHTTPStatus(ctx, slow.URL("/health"), HealthHTTPGet);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
}

}  // namespace
}  // namespace brindell::runtime

namespace brindell::runtime {
namespace {

TEST(RuntimeProcessExited, NullRunningAndFinishedChildren) {
  EXPECT_TRUE(RuntimeProcessExited(nullptr));
  EXPECT_FALSE(ProcessRunning(0));
  EXPECT_FALSE(ProcessRunning(-5));
  // The test's own process is a pid certain to be running.
  EXPECT_TRUE(ProcessRunning(::getpid()));

  platform::StartOptions opts;
  opts.executable = "/bin/sleep";
  // Long enough to be alive during the checks below; Kill ends it early.
  opts.args = {"30"};
  auto child = platform::StartProcess(opts);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(RuntimeProcessExited(*child));
  EXPECT_TRUE(ProcessRunning((*child)->pid()));
  ASSERT_TRUE((*child)->Kill());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  // Kill only sends the signal. Waiting collects the exit, so the next check does not race with
  // the child's death; the 60 s limit keeps a stuck child from hanging the test.
  ASSERT_TRUE((*child)->Wait(ctx));
  EXPECT_TRUE(RuntimeProcessExited(*child));
  cancel();
}

}  // namespace
}  // namespace brindell::runtime
