/*
 * Answers whether a child server is reachable and whether its process still runs. The port check
 * makes a non-blocking loopback connect and waits in short slices, so cancellation is noticed
 * midway. The HTTP check takes a status from the given getter, or from one client shared by the
 * whole process, and judges it. The exit check asks the child object first and the system last.
 */
#include "runtime/contract/health.h"

#include "net/client/client.h"
#include "platform/process/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace brindell::runtime {

namespace {

constexpr std::chrono::seconds kConnectTimeout{3};
// How often a blocked connect looks at the context.
constexpr std::chrono::milliseconds kContextPollSlice{50};

// Owns one descriptor and closes it on each return path of the connect; copying is deleted because
// two owners would close the same number twice.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

// Connects to 127.0.0.1:port; ok once the connection is established.
base::Status ConnectLoopback(const base::Context& ctx, int port) {
  if (auto st = ctx.Err(); !st) return st;
  // Non-blocking, so connect returns at once and the wait can watch ctx; close-on-exec keeps the
  // descriptor out of programs started meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::ErrnoError("socket", errno));
  SocketCloser closer(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string target = "127.0.0.1:" + std::to_string(port);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return base::Ok();
  // EINPROGRESS means the handshake is under way; other errors are final.
  if (errno != EINPROGRESS) return base::Err(base::ErrnoError("dial tcp " + target, errno));

  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // The earlier limit wins: with 1 s left in ctx the wait ends after 1 s, not 3.
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) deadline = *ctx_deadline;
  for (;;) {
    if (auto st = ctx.Err(); !st) return st;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // ctx may have ended since the check above; its own error must win over the plain timeout,
      // so that callers can test for the cause.
      if (auto st = ctx.Err(); !st) return st;
      if (ctx.Deadline() && *ctx.Deadline() <= now) return base::Err(base::ErrDeadlineExceeded());
      return base::Err(base::Error("dial tcp " + target + ": i/o timeout"));
    }
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kContextPollSlice);
    pollfd pfd{fd, POLLOUT, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
    // wait 1 ms, and a full slice 51 ms.
    int n = ::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("poll", errno));
    }
    if (n == 0) continue;
    // Writable only means that the attempt has finished. A refused connect wakes poll too, and
    // SO_ERROR tells which outcome it was.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return base::Err(base::ErrnoError("dial tcp " + target, so_error));
    return base::Ok();
  }
}

// Health routes belong to our own children on this machine: never send them
// through a proxy from the environment.
net::Client& ProbeClient() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static net::Client client([] {
    net::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(30);
    options.proxy = "none";
    return options;
  }());
  return client;
}

}  // namespace

base::Result<int> HealthHTTPGet(const base::Context& ctx, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  auto resp = ProbeClient().Send(ctx, req);
  if (!resp) return base::Err(resp.error());
  // Each read overwrites the last, as only the end of the body matters. A body that breaks off
  // fails the probe even though a status had arrived.
  char buf[16 * 1024];
  for (;;) {
    auto n = (*resp)->Body().Read(buf, sizeof buf);
    if (!n) return base::Err(n.error());
    if (*n == 0) break;
  }
  return (*resp)->status;
}

base::Status CheckTCPPort(const base::Context& ctx, int port) {
  if (port <= 0) return base::Err("health check port is empty");
  if (auto st = ConnectLoopback(ctx, port); !st) {
    return base::WrapErr(st.error(), "port {} unavailable: {}", port);
  }
  return base::Ok();
}

base::Status CheckHTTPStatus(const base::Context& ctx, const std::string& url, const HealthHTTPGetFunc& get) {
  auto status = get ? get(ctx, url) : HealthHTTPGet(ctx, url);
  if (!status) return base::Err(status.error());
  if (*status < 200 || *status > 299) return base::Err("health check returned status {}", *status);
  return base::Ok();
}

bool ProcessRunning(int pid) { return pid > 0 && platform::ProcessRunning(static_cast<pid_t>(pid)); }

bool RuntimeProcessExited(const std::shared_ptr<platform::Process>& child) {
  if (!child) return true;
  // Asked before the pid: once an exit is collected, the system may give that number to another
  // process, which would then look like a live child.
  if (child->TryWait().has_value()) return true;
  if (child->pid() <= 0) return true;
  return !ProcessRunning(child->pid());
}

}  // namespace brindell::runtime
