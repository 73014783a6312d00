/*
 * Answers text commands on a local socket from one background thread and describes the API
 * server's current addresses as JSON. Start opens the listener and an eventfd, then launches
 * Listen, which accepts a client, checks its user and hands it to ServeConnection until that
 * client is finished. Update calls from other threads change the reported values under mu_, and
 * Status copies them under the same lock, so a reply reflects the latest report. Stop makes the
 * eventfd readable, which ends both poll loops, and then joins the thread.
 */
#include "desktop/wiring/status_pipe.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "platform/ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brindell::desktop {
namespace {

// Counted in bytes before trimming: a message of 4096 bytes is accepted, one of 4097 ends its
// connection.
constexpr std::size_t kMaxMessage = 4096;
constexpr std::string_view kExitReply = R"({"message":"connection closed"})";
constexpr std::string_view kUnknownReply = R"({"error":"unknown command"})";
constexpr std::string_view kMarshalFailedReply = R"({"error":"failed to marshal status"})";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string EncodeServerStatus(const ServerStatus& s) {
  // The ordered object keeps insertion order, so the order of these assignments is the order of
  // the keys in the reply.
  base::OrderedJson j;
  j["app_name"] = s.AppName;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["endpoint"] = s.Endpoint;
  j["webui_url"] = s.WebUIURL;
  j["openai_endpoint"] = s.OpenAIEndpoint;
  j["token_router_endpoint"] = s.TokenRouterEndpoint;
  if (!s.TokenRouterAPIKey.empty()) j["token_router_api_key"] = s.TokenRouterAPIKey;
  j["timestamp"] = s.Timestamp;
  return base::EncodeJSONIndent(j);
}

PipeServer::PipeServer(std::filesystem::path socket_path, std::string host, int port,
                       std::shared_ptr<logger::Logger> log)
    : socket_path_(std::move(socket_path)),
      log_(log ? std::move(log) : logger::ProcessLogger()),
      host_(std::move(host)),
      port_(port),
      token_router_endpoint_(fmt::format("http://{}:{}", "127.0.0.1", 16621)) {}

// The explicit Stop matters: the jthread destructor would request a stop and join, but it would
// not write the eventfd, and a poll without a timeout would go on sleeping.
PipeServer::~PipeServer() { Stop(); }

bool PipeServer::running() const {
  std::shared_lock lock(mu_);
  return running_;
}

base::Status PipeServer::Start() {
  std::unique_lock lock(mu_);
  // After a completed Stop both conditions are false, so the server can be started again with a
  // new listener and eventfd.
  if (running_ || thread_.joinable()) return base::Ok();
  auto listener = platform::ipc::ListenPrivate(socket_path_, 4);
  if (!listener) return tl::unexpected(listener.error());
  // The counter starts at 0, so the descriptor is not readable until Stop writes to it.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return base::Err(base::ErrnoError("eventfd", errno));
  listener_ = std::move(*listener);
  // Set before the thread exists, because ServeConnection leaves its loop as soon as running() is
  // false.
  running_ = true;
  log_->Info("启动命名管道服务器", {{"pipe_name", socket_path_.string()}});
  thread_ = std::jthread([this](std::stop_token stop) { Listen(stop); });
  return base::Ok();
}

void PipeServer::Stop() {
  {
    // The lock is held just for the flag. The serving thread takes mu_ in running() and Status(),
    // so joining it with the lock held could deadlock.
    std::unique_lock lock(mu_);
    if (!running_ && !thread_.joinable()) return;
    running_ = false;
  }
  log_->Info("正在停止命名管道服务器");
  if (thread_.joinable()) {
    // The stop request comes before the write, so a thread woken by the eventfd already sees it.
    // Nobody reads the counter back, so it stays readable and wakes the poll in ServeConnection
    // and then any later one in Listen.
    thread_.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
  // Closed after the join, since Listen polls and accepts on this descriptor until it returns.
  if (listener_) {
    listener_.reset();
    ::unlink(socket_path_.c_str());
  }
  log_->Info("命名管道服务器已停止");
}

void PipeServer::UpdateBinding(const std::string& host, int port) {
  // Host and port change under one lock, so Status cannot pair a new host with an old port.
  std::unique_lock lock(mu_);
  host_ = host;
  port_ = port;
}

void PipeServer::UpdateTokenRouterEndpoint(const std::string& endpoint) {
  std::unique_lock lock(mu_);
  token_router_endpoint_ = Trimmed(endpoint);
}

// The key is trimmed before it is stored, so a key of blanks becomes empty and drops out of the
// JSON reply.
void PipeServer::UpdateTokenRouterAPIKey(const std::string& key) {
  std::unique_lock lock(mu_);
  token_router_api_key_ = Trimmed(key);
}

ServerStatus PipeServer::Status() const {
  ServerStatus s;
  {
    std::shared_lock lock(mu_);
    s.Host = host_;
    s.Port = port_;
    s.TokenRouterEndpoint = token_router_endpoint_;
    s.TokenRouterAPIKey = token_router_api_key_;
  }
  s.AppName = "Brindell";
  s.Endpoint = fmt::format("http://{}:{}", s.Host, s.Port);
  // The panel and the OpenAI endpoint are named by loopback even on a LAN binding.
  s.WebUIURL = fmt::format("http://127.0.0.1:{}/webui", s.Port);
  s.OpenAIEndpoint = fmt::format("http://127.0.0.1:{}/v1", s.Port);
  s.Timestamp = base::Time::Now().Local().FormatRFC3339();
  return s;
}

void PipeServer::Listen(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_->Debug("处理管道连接错误", {{"error", base::ErrnoError("poll", errno).message()}});
      break;
    }
    // Checked before accepting, so a client that arrives together with the stop is not served.
    if (fds[1].revents != 0) break;
    platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    uid_t peer = 0;
    if (!platform::ipc::PeerIsThisUser(conn.get(), &peer)) {
      // The reply carries the token router's key: another account gets nothing.
      log_->Warn("refused a status client of another user", {{"uid", static_cast<std::int64_t>(peer)}});
      continue;
    }
    log_->Debug("客户端连接到命名管道");
    // Ownership of the descriptor moves into the call, so the connection closes on every return
    // path. An error ends just this client unless the server is stopping.
    if (auto st = ServeConnection(std::move(conn)); !st) {
      if (!running()) break;
      log_->Debug("处理管道连接错误", {{"error", st.error().message()}});
    }
  }
  log_->Info("命名管道服务器已停止");
}

base::Status PipeServer::ServeConnection(platform::UniqueFd conn) {
  // One byte more than the limit. With MSG_TRUNC n can exceed the buffer, so the length check
  // below has to come before buf is viewed with n bytes: a 5000-byte message returns there.
  std::string buf(kMaxMessage + 1, '\0');
  while (running()) {
    pollfd fds[2] = {{conn.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log_->Debug("等待管道事件失败", {{"error", base::ErrnoError("poll", errno).message()}});
      return base::Err("wait for multiple objects failed: {}", base::ErrnoError("poll", errno).message());
    }
    if (fds[1].revents != 0) {
      log_->Debug("收到停止事件，退出连接处理");
      return base::Ok();
    }
    // MSG_TRUNC reports the whole message's length, so one too long for
    // the buffer is recognised and its connection closed.
    ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n == 0) {
      log_->Debug("客户端断开连接");
      return base::Ok();
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET || errno == EPIPE) {
        log_->Debug("客户端断开连接");
        return base::Ok();
      }
      auto err = base::ErrnoError("recv", errno);
      log_->Debug("读取管道数据失败", {{"error", err.message()}});
      return base::Err("failed to read from pipe: {}", err.message());
    }
    if (static_cast<std::size_t>(n) > kMaxMessage) {
      log_->Debug("读取管道数据失败", {{"error", "message too long"}});
      return base::Err("failed to read from pipe: message of {} bytes is over {}", n, kMaxMessage);
    }
    std::string command = Trimmed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // A message of nothing but whitespace gets no reply, and the connection stays open.
    if (command.empty()) continue;
    log_->Debug("收到管道命令", {{"command", command}});
    std::string reply;
    if (command == "/status") {
      // An exception while the record is built or encoded becomes an error reply; if it left the
      // thread function, it would terminate the process.
      try {
        reply = EncodeServerStatus(Status());
      } catch (const std::exception&) {
        reply = std::string(kMarshalFailedReply);
      }
    } else if (command == "/exit") {
      log_->Debug("收到退出命令，关闭连接");
      [[maybe_unused]] auto sent = ::send(conn.get(), kExitReply.data(), kExitReply.size(), MSG_NOSIGNAL);
      return base::Ok();
    } else {
      log_->Warn("收到未知命令", {{"command", command}});
      reply = std::string(kUnknownReply);
    }
    // MSG_NOSIGNAL turns a write to a departed client into an EPIPE error instead of a SIGPIPE,
    // whose default action ends the process.
    if (::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
      auto err = base::ErrnoError("send", errno);
      log_->Error("写入管道响应失败", {{"error", err.message()}});
      return base::Err("failed to write to pipe: {}", err.message());
    }
  }
  return base::Ok();
}

}  // namespace brindell::desktop
