/*
 * Runs a real Manager on loopback ports and watches it from outside: through HTTP requests,
 * captured log messages, and the callbacks for the wanted address, the saved port, the binding and
 * the listen observer. Fixture wires these together and locks what they share, because restarts
 * call them from background tasks. HeldReply keeps one request open so that the tests can see what
 * a restart or a Stop does to a reply in flight. Tests of the port search and the management
 * middleware close the file.
 */
#include "api/server_manager.h"

#include "logger/logger.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace brindell::api {
namespace {

// Keeps every log message for exact comparison. It locks because restart and drain tasks log from
// their own threads.
class Messages : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    all_.push_back(r.message);
  }
  bool Has(const std::string& m) {
    std::lock_guard lock(mu_);
    return std::find(all_.begin(), all_.end(), m) != all_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

// Records each reported address in order. Every successful listen adds one entry, so the tests
// wait on the length of Seen to learn that a restart has got that far.
class Bindings : public BindingUpdater {
 public:
  void UpdateBinding(const std::string& host, int port) override {
    std::lock_guard lock(mu_);
    seen.emplace_back(host, port);
  }
  std::vector<std::pair<std::string, int>> Seen() {
    std::lock_guard lock(mu_);
    return seen;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> seen;
};

// Holds a loopback port with a listening socket.
class Occupied {
 public:
  explicit Occupied(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays false when the port was already held by someone else, so callers can tell whether this
    // object is what blocks it.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Occupied() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A free loopback port whose next one up is free as well.
int FreePairStart() {
  // The pair can be broken by any other program, so it is searched for afresh up to 50 times.
  // 65535 is left out because it has no next port; 0 means that no pair was found.
  for (int i = 0; i < 50; ++i) {
    int p = testkit::FreeLoopbackPort();
    if (p < 65535 && tcpListenProbe("127.0.0.1", p + 1)) return p;
  }
  return 0;
}

// The lambdas given to the manager capture this object, and restarts run them on other threads, so
// mu guards host, wanted, committed and told.
struct Fixture {
  std::shared_ptr<Messages> messages = std::make_shared<Messages>();
  std::shared_ptr<Bindings> bindings = std::make_shared<Bindings>();
  std::mutex mu;
  std::string host = "127.0.0.1";
  int wanted = 0;
  std::vector<int> committed;
  std::vector<int> told;  // ListeningPort as the listen observer found it, each time it was told
  net::Router router;
  // Declared last and so destroyed first: the manager's destructor waits for tasks that may still
  // use the members above.
  std::unique_ptr<Manager> manager;

  Fixture() {
    router.GET("/ping", [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "pong"); });
    manager = std::make_unique<Manager>(
        [this] {
          std::lock_guard lock(mu);
          return std::pair<std::string, int>{host, wanted};
        },
        router.AsHandler(), bindings,
        [this](const std::string&, int port) -> base::Status {
          std::lock_guard lock(mu);
          committed.push_back(port);
          // Saving always fails, so each test that moves to another port also shows that serving
          // does not depend on it.
          return base::Err("config.yaml is read-only");
        },
        std::make_shared<logger::Logger>(messages));
    manager->SetListenObserver([this] {
      // Read before mu is taken, so that mu and the manager's own lock are not held together.
      const int now = manager->ListeningPort();
      std::lock_guard lock(mu);
      told.push_back(now);
    });
  }
  std::vector<int> Told() {
    std::lock_guard lock(mu);
    return told;
  }
  void Want(int port) {
    std::lock_guard lock(mu);
    wanted = port;
  }
  std::vector<int> Committed() {
    std::lock_guard lock(mu);
    return committed;
  }
};

// A failed request comes back as text starting with "error: ", so comparing with "pong" covers
// both outcomes.
std::string Ping(int port) {
  net::Client client;
  auto r = client.Get(base::Context(), "http://127.0.0.1:" + std::to_string(port) + "/ping");
  if (!r) return "error: " + r.error().message();
  return r->body;
}

// With port taken, the search settles on port + 1, and every party must hear of that number: the
// log, the commit callback, the binding, the observer and Addr.
TEST(APIServerManager, BusyPortMovesToTheNextFreeOne) {
  Fixture f;
  const int port = FreePairStart();
  ASSERT_GT(port, 0);
  Occupied taken(port);
  ASSERT_TRUE(taken.ok());
  f.Want(port);
  // No start has succeeded yet, so the address is still empty.
  EXPECT_EQ(f.manager->Addr(), (std::pair<std::string, int>{"", 0}));

  f.manager->Start();
  EXPECT_EQ(f.manager->Addr(), (std::pair<std::string, int>{"127.0.0.1", port + 1}));
  EXPECT_EQ(Ping(port + 1), "pong");
  EXPECT_TRUE(f.messages->Has(fmt::format("API port {} busy, using {} instead", port, port + 1)));
  // A failed save is only a warning: the server still serves and the pipe still learns the port.
  EXPECT_TRUE(f.messages->Has(fmt::format("Failed to persist API port {}: config.yaml is read-only", port + 1)));
  EXPECT_TRUE(f.messages->Has(fmt::format("API server listening on 127.0.0.1:{}", port + 1)));
  EXPECT_EQ(f.Committed(), std::vector<int>{port + 1});
  EXPECT_EQ(f.bindings->Seen(), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", port + 1}}));
  // Whoever shows the address is told once the port in use can be read.
  EXPECT_EQ(f.Told(), std::vector<int>{port + 1});
  EXPECT_TRUE(f.manager->LoopbackOnly());

  ASSERT_TRUE(f.manager->Stop(base::Context()));
  // Stop gives up the server but keeps the last address; only the request below shows that nothing
  // answers there any more.
  EXPECT_EQ(f.manager->Addr(), (std::pair<std::string, int>{"127.0.0.1", port + 1}));
  EXPECT_NE(Ping(port + 1), "pong");
  // The second Stop finds neither a server nor a drain and reports success.
  EXPECT_TRUE(f.manager->Stop(base::Context()));
}

TEST(APIServerManager, FreeWantedPortIsUsedAsIsAndNotCommitted) {
  Fixture f;
  const int port = testkit::FreeLoopbackPort();
  f.Want(port);
  f.manager->Start();
  EXPECT_EQ(f.manager->Addr().second, port);
  EXPECT_EQ(Ping(port), "pong");
  // The commit callback is for a port that differs from the wanted one; saving an unchanged port
  // would be needless.
  EXPECT_TRUE(f.Committed().empty());
  EXPECT_TRUE(f.manager->Stop(base::Context()));
}

TEST(APIServerManager, RestartsPickUpTheNewPortOneCycleAtATime) {
  Fixture f;
  const int first = testkit::FreeLoopbackPort();
  f.Want(first);
  f.manager->Start();
  ASSERT_EQ(Ping(first), "pong");

  const int second = testkit::FreeLoopbackPort();
  // The running server still holds the first port, so a free port has to be a different one.
  ASSERT_NE(second, first);
  f.Want(second);
  f.manager->RestartAsync();
  f.manager->RestartAsync();
  // One entry from Start and one from each of the two restarts.
  ASSERT_TRUE(testkit::Eventually([&] { return f.bindings->Seen().size() == 3; }));
  EXPECT_EQ(f.manager->Addr().second, second);
  EXPECT_EQ(Ping(second), "pong");
  EXPECT_NE(Ping(first), "pong");
  auto seen = f.bindings->Seen();
  EXPECT_EQ(seen[1].second, second);
  // The second restart listens on the port its predecessor was using. Had the old server not
  // stopped accepting first, the search would have moved on to another port.
  EXPECT_EQ(seen[2].second, second);
  EXPECT_EQ(f.Told(), (std::vector<int>{first, second, second}));
  EXPECT_TRUE(f.manager->Stop(base::Context()));
}

// A reply held open by the test: it sends its first part, then waits for
// the test (or for its request to end) before the last.
struct HeldReply {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  bool saw_cancel = false;

  // Flushes the first part before it counts itself as entered, so a test that saw Entered knows
  // the reply has begun. The wait wakes every 20 ms because the end of the request does not signal
  // cv.
  void Serve(net::ResponseWriter& w, net::Request& r) {
    (void)w.Write("first ");
    (void)w.Flush();
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    while (!released && !r.ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(20));
    // The loop ends on release or on cancellation; without a release it was the latter.
    saw_cancel = !released;
    // Unlocked before the last write, so a slow client cannot keep the test from taking mu.
    lock.unlock();
    (void)w.Write("last");
  }
  bool Entered() {
    std::lock_guard lock(mu);
    return entered > 0;
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// What a held reply's client got: its body, or the error of the exchange.
std::future<std::string> Fetch(int port) {
  // The async policy starts the request at once on another thread; a deferred one would not run
  // until get, and the test would wait for Entered in vain.
  return std::async(std::launch::async, [port] {
    net::Client client;
    auto r = client.Get(base::Context(), "http://127.0.0.1:" + std::to_string(port) + "/held");
    return r ? r->body : "error: " + r.error().message();
  });
}

// Covers both cases, since they fail differently: on another port the old server could stay open
// unnoticed, and on the same port the new one could be pushed away from its address.
TEST(APIServerManager, ARestartLetsTheRepliesInFlightFinish) {
  for (const bool same_port : {false, true}) {
    SCOPED_TRACE(same_port ? "the same port" : "another port");
    Fixture f;
    HeldReply held;
    // Added after the manager was given the router's handler, so the test relies on that handler
    // serving later routes too.
    f.router.GET("/held", [&](net::ResponseWriter& w, net::Request& r) { held.Serve(w, r); });
    const int first = testkit::FreeLoopbackPort();
    f.Want(first);
    f.manager->Start();
    auto reply = Fetch(first);
    ASSERT_TRUE(testkit::Eventually([&] { return held.Entered(); }));

    const int second = same_port ? first : testkit::FreeLoopbackPort();
    ASSERT_EQ(second == first, same_port);
    f.Want(second);
    f.manager->RestartAsync();
    ASSERT_TRUE(testkit::Eventually([&] { return f.bindings->Seen().size() == 2; }));
    EXPECT_EQ(f.bindings->Seen().back().second, second) << "the old server gave its port up at once";
    EXPECT_EQ(Ping(second), "pong");
    // Left out for the same port, where the new server answers.
    if (!same_port) EXPECT_NE(Ping(first), "pong") << "the old server accepts no new request";
    // A wait of zero only looks at the state: the timeout means that the old reply is still open
    // after the restart.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    held.Release();
    // The full body shows that the connection to the old server lasted to the end of its reply.
    EXPECT_EQ(reply.get(), "first last");
    EXPECT_FALSE(held.saw_cancel);
    // Also in the same-port case the wanted port was found free, although a connection of the old
    // server was still using it.
    EXPECT_TRUE(f.Committed().empty());
    // held is destroyed before f, so no handler may be running when the scope ends.
    EXPECT_TRUE(f.manager->Stop(base::Context()));
  }
}

// After the restart two servers exist: the new one, and the old one draining with a held reply.
// Stop has to end both.
TEST(APIServerManager, StopEndsTheRepliesARestartLeftRunning) {
  Fixture f;
  HeldReply held;
  f.router.GET("/held", [&](net::ResponseWriter& w, net::Request& r) { held.Serve(w, r); });
  const int first = testkit::FreeLoopbackPort();
  f.Want(first);
  f.manager->Start();
  auto reply = Fetch(first);
  ASSERT_TRUE(testkit::Eventually([&] { return held.Entered(); }));
  f.Want(testkit::FreeLoopbackPort());
  f.manager->RestartAsync();
  ASSERT_TRUE(testkit::Eventually([&] { return f.bindings->Seen().size() == 2; }));

  // A context cancelled in advance leaves no time for grace, so Stop has to force the drain and
  // report failure.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(f.manager->Stop(ctx));
  {
    std::lock_guard lock(held.mu);
    // Stop returns only after the drain has finished, so the flag can be checked right away
    // without polling.
    EXPECT_TRUE(held.saw_cancel) << "the held reply's handler has returned";
  }
  EXPECT_NE(reply.get(), "first last");
  // The reason names the cancellation, which shows that the forced Stop ended the drain and not
  // its ten-minute limit.
  EXPECT_TRUE(f.messages->Has(fmt::format(
      "API server on 127.0.0.1:{}: requests still running after the restart were cut: context canceled", first)));
}

TEST(APIServerManager, StopBeforeStartIsNoError) {
  Fixture f;
  EXPECT_TRUE(f.manager->Stop(base::Context()));
  EXPECT_TRUE(f.manager->Stop(base::Context()));
  EXPECT_EQ(f.manager->Addr(), (std::pair<std::string, int>{"", 0}));
  // An address never set counts as loopback only.
  EXPECT_TRUE(f.manager->LoopbackOnly());
}

TEST(APIServerManager, LANAccessListensOnAllInterfaces) {
  Fixture f;
  {
    std::lock_guard lock(f.mu);
    f.host = "0.0.0.0";
  }
  const int port = testkit::FreeLoopbackPort();
  f.Want(port);
  f.manager->Start();
  EXPECT_EQ(f.manager->Addr(), (std::pair<std::string, int>{"0.0.0.0", port}));
  EXPECT_EQ(f.bindings->Seen().back(), (std::pair<std::string, int>{"0.0.0.0", port}));
  EXPECT_FALSE(f.manager->LoopbackOnly());
  // A listener on all interfaces includes loopback, so the same client address still reaches it.
  EXPECT_EQ(Ping(port), "pong");
  EXPECT_TRUE(f.manager->Stop(base::Context()));
}

TEST(APIServerManager, PortSearchBounds) {
  Occupied taken(65535);
  auto top = findAvailableTCPPort("127.0.0.1", 70000);
  ASSERT_TRUE(top);
  // Above the range the search begins at 65535 and goes downward.
  EXPECT_EQ(*top, taken.ok() ? 65534 : 65535);
  auto low = findAvailableTCPPort("127.0.0.1", -5);
  ASSERT_TRUE(low);
  // Which low port is found depends on the account's rights and on what else is running, so only
  // the lower bound is checked.
  EXPECT_GE(*low, 1);

  const int port = testkit::FreeLoopbackPort();
  Occupied busy(port);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(tcpListenProbe("127.0.0.1", port));
  // Names under ".invalid" are reserved never to resolve, so this probe fails at the lookup,
  // before any socket is opened.
  EXPECT_FALSE(tcpListenProbe("no-such-host.invalid", port));
}

// A writer that keeps what a middleware answered.
class Recorded : public net::ResponseWriter {
 public:
  net::Header& Headers() override { return h_; }
  net::Header& Trailers() override { return t_; }
  void WriteHeader(int s) override { status_ = s; }
  base::Status Write(std::string_view d) override {
    written_ = true;
    body += d;
    return {};
  }
  base::Status Flush() override { return {}; }
  bool Written() const override { return written_; }
  int StatusCode() const override { return status_; }
  std::string body;

 private:
  net::Header h_, t_;
  // Stands at 200 until a status is written, so it cannot tell an untouched request from an
  // accepted one.
  int status_ = 200;
  bool written_ = false;
};

TEST(APIServerManager, ManagementRoutesAnswerOnlyLocalPeersWhileReachableFromTheNetwork) {
  Fixture f;
  // Built once, before the first start, and used in both states below: this shows that the
  // middleware asks the manager anew for each request.
  auto guard = LocalManagementMiddleware(*f.manager);
  auto call = [&](const std::string& peer) {
    Recorded w;
    net::Request r;
    r.remote_ip = peer;
    bool reached = false;
    guard(w, r, [&](net::ResponseWriter&, net::Request&) { reached = true; });
    // 0 is no HTTP status, so it can stand for "passed on"; any other value is what the middleware
    // wrote.
    return reached ? 0 : w.StatusCode();
  };
  EXPECT_EQ(call("192.168.1.20"), 0);  // loopback only: the Host check protects the routes
  {
    std::lock_guard lock(f.mu);
    f.host = "0.0.0.0";
  }
  f.Want(testkit::FreeLoopbackPort());
  f.manager->Start();
  // The same peer as above is now refused, since the server has started on all interfaces.
  EXPECT_EQ(call("192.168.1.20"), 403);
  EXPECT_EQ(call("127.0.0.1"), 0);
  // Loopback peers are recognised in their IPv6 form as well.
  EXPECT_EQ(call("::1"), 0);
  EXPECT_TRUE(f.manager->Stop(base::Context()));
}

}  // namespace
}  // namespace brindell::api
