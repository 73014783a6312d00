/*
 * Exercises the status server through a real socket, with each test starting its own server in a
 * temporary folder. Ask sends one message and turns the outcome into a string, either the reply or
 * a marker for a closed or silent connection, so tests compare plain text. The cases cover the
 * command sequence, updated bindings, overlong messages, stopping with a client connected and a
 * client of another user.
 */
#include "desktop/wiring/status_pipe.h"

#include "base/text/json.h"
#include "base/text/time.h"
#include "platform/ipc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brindell::desktop {
namespace {

class StatusPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("status-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    server_ = std::make_unique<PipeServer>(dir_ / std::string(kStatusSocketName), "127.0.0.1", 6655);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server goes first: its destructor joins the thread and removes the socket file before
    // the folder is deleted.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  platform::UniqueFd Connect() {
    auto fd = platform::ipc::Connect(server_->SocketPath());
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : platform::UniqueFd();
  }

  // One reply, or "<closed>" when the server ended the connection.
  static std::string Ask(int fd, std::string_view msg) {
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return "<closed>";
    pollfd p{fd, POLLIN, 0};
    // Five seconds bound the wait, so a server that stays silent yields a marker instead of
    // hanging the test.
    if (::poll(&p, 1, 5000) <= 0) return "<no answer>";
    std::string buf(8192, '\0');
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return "<closed>";
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  std::filesystem::path dir_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(StatusPipeTest, AnswersCommandsOneByOneOnAConnection) {
  struct stat st {};
  ASSERT_EQ(::stat(server_->SocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto fd = Connect();
  // The blanks and the line break show that a command is trimmed before it is compared.
  auto status = base::ParseJSON(Ask(fd.get(), "  /status\n"));
  ASSERT_TRUE(status) << "not JSON";
  EXPECT_EQ((*status)["app_name"], "Brindell");
  EXPECT_EQ((*status)["port"], 6655);
  EXPECT_EQ((*status)["token_router_endpoint"], "http://127.0.0.1:16621");
  EXPECT_FALSE(status->contains("token_router_api_key"));
  EXPECT_EQ(Ask(fd.get(), "/what"), R"({"error":"unknown command"})");
  EXPECT_EQ(Ask(fd.get(), "/exit"), R"({"message":"connection closed"})");
  EXPECT_EQ(Ask(fd.get(), "/status"), "<closed>");

  // The server goes on serving the next client.
  auto again = Connect();
  EXPECT_NE(Ask(again.get(), "/status").find("\"app_name\": \"Brindell\""), std::string::npos);
}

TEST_F(StatusPipeTest, ReportsTheLatestBindingWithLoopbackPanelAddresses) {
  // The server is already running here, so the values must reach the next reply without a restart.
  server_->UpdateBinding("0.0.0.0", 7001);
  server_->UpdateTokenRouterAPIKey("  key-1 ");
  auto fd = Connect();
  std::string text = Ask(fd.get(), "/status");
  auto status = base::ParseOrderedJSON(text);
  ASSERT_TRUE(status) << text;
  std::vector<std::string> keys;
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "host", "port", "endpoint", "webui_url", "openai_endpoint",
                                            "token_router_endpoint", "token_router_api_key", "timestamp"}));
  EXPECT_EQ((*status)["endpoint"], "http://0.0.0.0:7001");
  EXPECT_EQ((*status)["webui_url"], "http://127.0.0.1:7001/webui");
  EXPECT_EQ((*status)["openai_endpoint"], "http://127.0.0.1:7001/v1");
  EXPECT_EQ((*status)["token_router_api_key"], "key-1");
  EXPECT_TRUE(base::ParseRFC3339((*status)["timestamp"].get<std::string>()));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(StatusPipeTest, AnOverlongMessageClosesOnlyItsConnection) {
  auto fd = Connect();
  // 5000 bytes is over the limit of 4096, so the server closes this connection without a reply;
  // the second client shows that the listener survives.
  EXPECT_EQ(Ask(fd.get(), std::string(5000, 'x')), "<closed>");
  auto next = Connect();
  EXPECT_NE(Ask(next.get(), "/status").find("Brindell"), std::string::npos);
}

TEST_F(StatusPipeTest, StopWakesAConnectedClientAndRemovesTheSocket) {
  auto fd = Connect();
  // The completed exchange proves that the server is inside this connection's loop, so the Stop
  // below has to wake it there and not in the accept loop.
  ASSERT_NE(Ask(fd.get(), "/status"), "<closed>");
  server_->Stop();
  EXPECT_FALSE(std::filesystem::exists(server_->SocketPath()));
  EXPECT_EQ(Ask(fd.get(), "/status"), "<closed>");
}

TEST_F(StatusPipeTest, AnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The socket file is private; open it up so that only the peer check stands.
  ::chmod(server_->SocketPath().c_str(), 0666);
  pid_t pid = ::fork();
  // The child reports through its exit code: 2 when it could not change user, 3 when it could not
  // connect, 1 when it got anything but a closed connection, 0 on success. It leaves by _exit so
  // that the fixture copied by fork is not torn down, which would delete the parent's socket and
  // folder.
  if (pid == 0) {
    if (::setuid(65534) != 0) _exit(2);
    auto fd = platform::ipc::Connect(server_->SocketPath());
    if (!fd) _exit(3);
    _exit(Ask(fd->get(), "/status") == "<closed>" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code to compare, so a normal exit is required first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brindell::desktop
