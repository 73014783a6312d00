/*
 * Runs a real Server on sockets in a temporary folder, with a stub handler that records each
 * request and can be held in mid-request. Exchange speaks raw bytes, for checks of the exact wire
 * format and of malformed input, while Call covers the client side. The fixture's server starts in
 * SetUp with a grace of 100 ms; tests that need other time limits or a bad folder build their own.
 */
#include "skillcontrol/server.h"

#include "platform/ipc.h"
#include "testing/common/other_user.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers ok with the request's operation as its result; records what it saw.
// With hold set, it waits until Release (or its context ends) first.
class StubHandler : public Handler {
 public:
  // The lock guards the recorded state, and the wait gives it up, so the test's thread can call
  // the getters and Release while a request is held. Nothing notifies the condition variable when
  // the context ends, so the loop wakes every 5 ms to look.
  Response HandleSkillControl(const base::Context& ctx, const Request& req) override {
    {
      std::unique_lock lock(mu_);
      ++calls_;
      last_ = req;
      // Measured on entry, before any hold, so it shows how much of the time-out the handler was
      // given.
      if (auto d = ctx.Deadline()) time_left_ = *d - Clock::now();
      entered_ = true;
      cv_.notify_all();
      while (hold_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
      // Stored under the same lock as finished_, so a test that sees finished also sees the right
      // saw_cancel.
      saw_cancel_ = ctx.Done();
      finished_ = true;
    }
    // The version and id are wrong on purpose for the envelope check: the server must replace them
    // with 1 and the request's own id.
    Response resp{.Version = 7, .RequestID = "not-the-request's", .OK = true,
                  .Result = base::OrderedJson{{"operation", req.Operation}}};
    // The string alone is one byte over the client's limit, before its quotes and the envelope are
    // counted.
    if (req.Operation == "big") resp.Result = std::string(kMaxResponseBytes + 1, 'x');
    return resp;
  }

  void Hold() { std::lock_guard lock(mu_); hold_ = true; }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int calls() { std::lock_guard lock(mu_); return calls_; }
  bool entered() { std::lock_guard lock(mu_); return entered_; }
  bool finished() { std::lock_guard lock(mu_); return finished_; }
  bool saw_cancel() { std::lock_guard lock(mu_); return saw_cancel_; }
  Request last() { std::lock_guard lock(mu_); return last_; }
  Clock::duration time_left() { std::lock_guard lock(mu_); return time_left_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, entered_ = false, finished_ = false, saw_cancel_ = false;
  int calls_ = 0;
  Request last_;
  Clock::duration time_left_{};
};

// Sends raw bytes on a fresh connection and reads everything until the server closes.
std::string Exchange(const std::filesystem::path& socket, std::string_view bytes) {
  auto fd = platform::ipc::Connect(socket, platform::ipc::SocketKind::kStream);
  if (!fd) return "connect failed: " + fd.error().message();
  // MSG_NOSIGNAL turns a connection the server has closed into an error return in place of a
  // SIGPIPE that would end the test program.
  if (::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return "send failed";
  }
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd->get(), POLLIN, 0};
    // The 20 seconds apply to each wait for more bytes, not to the whole exchange. The marker
    // makes a comparison fail visibly where the test would otherwise hang.
    if (::poll(&p, 1, 20000) != 1) return out + "<timed out>";
    ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
    // A close and an error both end the read, and what arrived before is still returned.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class SkillServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<StubHandler>();
    // Only the grace is shortened, so a test that leaves a request held waits 100 ms in Stop and
    // not 5 seconds. The read and write limits keep their defaults.
    server_ = std::make_unique<Server>(handler_, dir_.path(), ServerOptions{.stop_grace = 100ms});
    ASSERT_TRUE(server_->Start());
  }

  Request Valid(std::string op = "env.check") {
    return Request{.Version = 1, .RequestID = "req-1", .Operation = std::move(op)};
  }

  // Members are destroyed in reverse order, so the server stops while its handler and its folder
  // still exist.
  testkit::TempDir dir_;
  std::shared_ptr<StubHandler> handler_;
  std::unique_ptr<Server> server_;
};

TEST_F(SkillServerTest, AnswersEachRequestOnceOnThePrivateSocket) {
  struct stat st {};
  // lstat does not follow a link, so the mode checked is that of the entry at the path itself.
  ASSERT_EQ(::lstat(server_->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(server_->SocketPath(), dir_.path() / "Brindell-skill-v1.sock");
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The start of an answer to a request whose id is unknown or empty: request_id is then left out
  // altogether.
  const std::string invalid = R"({"version":1,"ok":false,"error":{"code":"invalid_request","message":")";
  struct Case {
    const char* name;
    std::string sent;
    std::string want;  // the exact bytes answered; a prefix when it ends in '*'
  };
  // Where the request decodes but fails validation, the answer echoes its id, as with r2. Where it
  // cannot be decoded, the id is lost even though it was sent, as with r6. In the last case the
  // filler alone is as long as the limit, so the value is never complete within it and the reader
  // reports an unexpected end.
  const Case cases[] = {
      {"version 2", R"({"version":2,"request_id":"r2","operation":"x"})",
       R"({"version":1,"request_id":"r2","ok":false,"error":{"code":"invalid_request","message":"unsupported protocol version 2"}})"
       "\n"},
      {"version 0 without id", R"({"version":0,"operation":"x"})", invalid + "unsupported protocol version 0\"}}\n"},
      {"3601", R"({"version":1,"request_id":"r3","operation":"x","timeout_seconds":3601})",
       R"({"version":1,"request_id":"r3","ok":false,"error":{"code":"invalid_request","message":"timeout_seconds must be between 0 and 3600"}})"
       "\n"},
      {"-1", R"({"version":1,"request_id":"r4","operation":"x","timeout_seconds":-1})",
       R"({"version":1,"request_id":"r4","ok":false,"error":{"code":"invalid_request","message":"timeout_seconds must be between 0 and 3600"}})"
       "\n"},
      {"3600 and a blank id reach the handler",
       R"({"version":1,"request_id":"   ","operation":"x","timeout_seconds":3600})",
       R"({"version":1,"request_id":"   ","ok":true,"result":{"operation":"x"}})"
       "\n"},
      {"bytes after the first value are ignored",
       R"( {"version":1,"request_id":"r5","operation":"after"} {"version":2} not json)",
       R"({"version":1,"request_id":"r5","ok":true,"result":{"operation":"after"}})"
       "\n"},
      {"not JSON", "hello there", invalid + "*"},
      {"a string version", R"({"version":"1","request_id":"r6","operation":"x"})", invalid + "*"},
      {"over 1 MiB", R"({"version":1,"request_id":"r7","operation":")" + std::string(kMaxRequestBytes, 'o') + "\"}",
       invalid + "unexpected EOF\"}}\n"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(server_->SocketPath(), c.sent);
    // A trailing star leaves the rest of the message open, so the JSON parser's own wording is not
    // pinned; only the prefix and the final newline are checked.
    if (c.want.back() == '*') {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.name;
      EXPECT_EQ(got.back(), '\n') << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Only the case with 3600 and the one with bytes after the first value reach the handler; the
  // others are refused before it.
  EXPECT_EQ(handler_->calls(), 2);
}

TEST_F(SkillServerTest, HandlerGetsTheRequestsTimeOutAndItsAnswerKeepsTheEnvelope) {
  struct Case {
    std::int64_t timeout_seconds;
    std::chrono::seconds want;
  };
  // A time-out of 0 selects the default, which must come to 900 seconds.
  for (const auto& c : {Case{0, 900s}, Case{5, 5s}}) {
    Request req = Valid();
    req.TimeoutSeconds = c.timeout_seconds;
    auto resp = Call(base::Context(), dir_.path(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    // The handler ran with a context that ends at the time-out from its start.
    EXPECT_LE(handler_->time_left(), c.want);
    // The lower bound tells the right time-out from a much shorter one while leaving room for a
    // slow machine: more than 450 s must be left of 900, and more than 2 s of 5, since whole
    // seconds are halved.
    EXPECT_GT(handler_->time_left(), c.want / 2);
    // Whatever the handler put in the envelope, the wire has version 1 and the request's id.
    EXPECT_EQ(resp->Version, 1);
    EXPECT_EQ(resp->RequestID, "req-1");
    EXPECT_TRUE(resp->OK);
    EXPECT_EQ(resp->Result, (base::OrderedJson{{"operation", "env.check"}}));
    EXPECT_FALSE(handler_->last().Input);
  }
}

TEST_F(SkillServerTest, CallChecksTheRequestBeforeItDials) {
  // With no server to reach, a validation error can only come from a check made before dialling;
  // the valid request further down gets the dial error.
  server_->Stop();
  Request bad = Valid();
  bad.Version = 3;
  auto invalid = Call(base::Context(), dir_.path(), bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "unsupported protocol version 3");

  auto unreachable = Call(base::Context(), dir_.path(), Valid());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "brindell desktop process is not running or skill control is unavailable: "))
      << unreachable.error().message();
  EXPECT_EQ(handler_->calls(), 0);
}

// A command in the work agent's sandbox has no data folder to look in: it is
// told where the socket is bound. Only an absolute path is taken.
TEST_F(SkillServerTest, CallDialsTheSocketNamedInTheEnvironment) {
  testkit::TempDir elsewhere;
  {
    // No server listens in elsewhere, so the call below can succeed only through the path in the
    // variable.
    testkit::ScopedEnv named(std::string(kSkillSocketEnv), SkillSocketPath(dir_.path()).string());
    EXPECT_EQ(ClientSkillSocketPath(elsewhere.path()), SkillSocketPath(dir_.path()));
    auto resp = Call(base::Context(), elsewhere.path(), Valid());
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(resp->OK);
    EXPECT_EQ(handler_->calls(), 1);
  }
  // Unset, empty and relative values must each fall back to the socket in the given folder.
  // Nothing listens there, so the calls fail and the count stays at 1.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>(std::string(kSkillSocketName))}) {
    testkit::ScopedEnv named(std::string(kSkillSocketEnv), value);
    EXPECT_EQ(ClientSkillSocketPath(elsewhere.path()), SkillSocketPath(elsewhere.path()));
    EXPECT_FALSE(Call(base::Context(), elsewhere.path(), Valid()));
  }
  EXPECT_EQ(handler_->calls(), 1);
}

TEST_F(SkillServerTest, CallDeadlineEndsTheReadWhileTheHandlerRunsOn) {
  handler_->Hold();
  // The 200 ms bind only the client. They are not sent with the request, whose own time-out of 0
  // gives the handler the default.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  auto resp = Call(ctx, dir_.path(), Valid());
  ASSERT_FALSE(resp);
  // The prefix shows that the request had been written and the wait for the answer was what ended.
  EXPECT_EQ(resp.error().message(), "read skill control response: context deadline exceeded");
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceededCode));
  EXPECT_TRUE(handler_->entered());
  EXPECT_FALSE(handler_->finished());
  handler_->Release();
  EXPECT_TRUE(testkit::Eventually([&] { return handler_->finished(); }));
  // The handler ended because it was released: a client that gives up and closes its connection
  // does not cancel the operation.
  EXPECT_FALSE(handler_->saw_cancel());
}

TEST_F(SkillServerTest, CallRefusesAResponseOverSixteenMiB) {
  auto resp = Call(base::Context(), dir_.path(), Valid("big"));
  ASSERT_FALSE(resp);
  // The reader stops at its limit in the middle of the string, so the answer looks cut off, just
  // as an oversized request does to the server.
  EXPECT_EQ(resp.error().message(), "read skill control response: unexpected EOF");
}

TEST_F(SkillServerTest, PeerOfAnotherUserGetsNoAnswer) {
  if (!testkit::CanRunAsAnotherUser()) GTEST_SKIP() << "starting a client of another uid needs root";
  const std::string path = server_->SocketPath().string();
  const std::string request = EncodeDocument(Valid());
  // The child's exit code carries the result: 0 for a connection closed without an answer, 2 when
  // it could not connect and 3 when a byte came back. A failed send also counts as 0, since the
  // server may close before the child has written.
  pid_t child = testkit::StartAsAnotherUser([&] {
    auto fd = platform::ipc::Connect(path, platform::ipc::SocketKind::kStream);
    if (!fd) return 2;
    if (::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;  // already closed
    char c = 0;
    return ::recv(fd->get(), &c, 1, 0) <= 0 ? 0 : 3;
  });
  EXPECT_EQ(testkit::WaitChild(child), std::optional<int>(0));
  EXPECT_EQ(handler_->calls(), 0);
  // The server goes on serving its own user.
  EXPECT_TRUE(Call(base::Context(), dir_.path(), Valid()));
}

TEST_F(SkillServerTest, StartAndStopAreIdempotentAndStartListensAgain) {
  struct stat first {};
  ASSERT_EQ(::lstat(server_->SocketPath().c_str(), &first), 0);
  ASSERT_TRUE(server_->Start());
  struct stat second {};
  ASSERT_EQ(::lstat(server_->SocketPath().c_str(), &second), 0);
  // The same inode shows that the second Start left the socket file alone; binding again would
  // have made a new one.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_TRUE(Call(base::Context(), dir_.path(), Valid()));

  server_->Stop();
  server_->Stop();
  EXPECT_FALSE(std::filesystem::exists(server_->SocketPath()));
  EXPECT_FALSE(Call(base::Context(), dir_.path(), Valid()));

  ASSERT_TRUE(server_->Start());
  EXPECT_TRUE(Call(base::Context(), dir_.path(), Valid()));

  // Uses the same folder as the running server. The handler is checked before any socket is
  // touched, and this Server's destructor finds nothing to stop, so the other's files stay.
  Server no_handler(nullptr, dir_.path());
  auto st = no_handler.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "skill control handler is required");
}

TEST_F(SkillServerTest, StopCancelsRequestsThatOutliveTheGraceAndJoinsThem) {
  handler_->Hold();
  std::string answer;
  std::jthread client([&] { answer = Exchange(server_->SocketPath(), EncodeDocument(Valid())); });
  // Stopping before the handler has been entered could leave the connection unaccepted, and then
  // there would be no request to cancel.
  ASSERT_TRUE(testkit::Eventually([&] { return handler_->entered(); }));
  // The held request outlasts the 100 ms grace, so Stop cancels its context; the stub notices
  // within about 5 ms and returns, which lets the final join end.
  server_->Stop();
  // No connection task outlives Stop: the handler has seen its context end and returned.
  EXPECT_TRUE(handler_->finished());
  EXPECT_TRUE(handler_->saw_cancel());
  // The answer is not checked, because the hard stop may cut off its writing.
  client.join();
}

TEST(SkillServer, AClientThatSendsNothingIsAnsweredAndClosed) {
  testkit::TempDir dir;
  auto handler = std::make_shared<StubHandler>();
  Server server(handler, dir.path(), ServerOptions{.request_read_timeout = 20ms});
  ASSERT_TRUE(server.Start());
  // Sending an empty string puts no bytes on the stream, so the server waits out its 20 ms. The
  // answer still arrives because writing it has a time limit of its own.
  EXPECT_EQ(Exchange(server.SocketPath(), ""),
            R"({"version":1,"ok":false,"error":{"code":"invalid_request","message":"read request: i/o timeout"}})"
            "\n");
  EXPECT_EQ(handler->calls(), 0);
}

TEST(SkillServer, AClientThatNeverReadsItsAnswerIsDroppedAfterTheWriteBound) {
  testkit::TempDir dir;
  auto handler = std::make_shared<StubHandler>();
  Server server(handler, dir.path(), ServerOptions{.stop_grace = 100ms, .response_write_timeout = 50ms});
  ASSERT_TRUE(server.Start());
  auto fd = platform::ipc::Connect(server.SocketPath(), platform::ipc::SocketKind::kStream);
  ASSERT_TRUE(fd) << fd.error().message();
  // The answer to "big" is 16 MiB, far more than the socket buffers hold.
  const std::string request = EncodeDocument(Request{.Version = 1, .RequestID = "r", .Operation = "big"});
  ASSERT_EQ(::send(fd->get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The server gives up on the write and closes its end while nothing is read.
  EXPECT_TRUE(testkit::Eventually([&] {
    // POLLRDHUP reports that the server has closed its end without a byte being read here. Reading
    // first would empty the buffers and let the write go on.
    pollfd p{fd->get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
  }));
  std::size_t received = 0;
  char buf[65536];
  // MSG_DONTWAIT takes what is already buffered and ends the loop when there is no more, without
  // waiting.
  for (ssize_t n; (n = ::recv(fd->get(), buf, sizeof(buf), MSG_DONTWAIT)) > 0;) received += static_cast<std::size_t>(n);
  EXPECT_GT(received, 0u);
  // Some bytes but fewer than the limit means the write had begun and was given up part of the way
  // through.
  EXPECT_LT(received, kMaxResponseBytes);
  EXPECT_TRUE(handler->finished());
  // The server goes on answering others.
  EXPECT_TRUE(Call(base::Context(), dir.path(), Request{.Version = 1, .RequestID = "r2", .Operation = "x"}));
}

TEST(SkillServer, StartFailsWhereNoSocketCanBeMade) {
  testkit::TempDir dir;
  // The parent folders do not exist, so the first socket already fails. The destructor's Stop then
  // has nothing to do.
  Server server(std::make_shared<StubHandler>(), dir.path() / "missing" / "folder");
  auto st = server.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("listen skill control pipe: ")) << st.error().message();
}

}  // namespace
}  // namespace brindell::skillcontrol
