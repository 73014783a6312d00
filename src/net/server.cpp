// The server keeps its own POSIX sockets (poll-based time-outs, shutdown()
// to wake blocked threads) and uses Beast only to parse requests.
#include "net/server.h"

#include "base/text.h"
#include "logger/logger.h"
#include "net/connection.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace brindell::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using base::Error;
using base::Result;
using base::Status;

std::string Endpoint::String() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kDrainLimit = 256 * 1024;

Error ConnClosed(std::string_view what) {
  return Error(fmt::format("http: {}: connection closed", what), std::string(kConnectionClosedCode));
}

// Waits until fd is ready for events; false on time-out or a poll error.
// timeout zero waits without limit.
bool WaitFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A blocking socket with poll-based time-outs, shaped as Beast's SyncReadStream.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  // The longest wait for one read or write; zero waits without limit.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
  // A point after which reads fail whatever the per-read time-out says, so
  // that a head sent a byte at a time cannot hold the connection for ever.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      // Try first and wait only when nothing is there: a busy keep-alive
      // connection then costs one system call per read.
      for (bool waited = false;; waited = true) {
        if (waited && !WaitFd(fd_, POLLIN, ReadWait())) {
          ec = beast::error::timeout;
          return 0;
        }
        ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends all of data; false when the peer is gone or the time-out passed.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFd(fd_, POLLOUT, timeout_)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  int fd() const { return fd_; }

 private:
  // The wait for the next read: the time-out, shortened by the deadline
  // (at least 1 ms, since zero would mean no limit).
  std::chrono::milliseconds ReadWait() const {
    if (!deadline_) return timeout_;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    return timeout_.count() > 0 ? std::min(timeout_, left) : left;
  }

  int fd_;
  std::chrono::milliseconds timeout_{0};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// What the hang-up monitor cancels for one connection: the context of its
// request in flight, if any.
struct HangupTarget {
  std::mutex mu;  // guards current and hung_up
  base::CancelFunc current;
  bool in_request = false;
  bool hung_up = false;

  void Begin(base::CancelFunc c) {
    std::lock_guard lock(mu);
    current = std::move(c);
    in_request = true;
    if (hung_up) current();
  }
  void End() {
    std::lock_guard lock(mu);
    current = {};
    in_request = false;
  }
  void HangUp() {
    std::lock_guard lock(mu);
    hung_up = true;
    if (in_request) current();
  }
};

// Watches every connection's socket and cancels the running request's
// context as soon as the peer hangs up. Each socket is registered once, so a
// request costs no system call here.
class HangupMonitor {
 public:
  HangupMonitor() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~HangupMonitor() {
    stop_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(ep_);
    ::close(wake_);
  }

  void Watch(std::uint64_t id, int fd, std::shared_ptr<HangupTarget> target) {
    {
      std::lock_guard lock(watched_mu_);
      watched_[id] = std::move(target);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Unwatch(std::uint64_t id, int fd) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(watched_mu_);
    watched_.erase(id);
  }

 private:
  void Loop() {
    epoll_event evs[64];
    while (!stop_) {
      int n = ::epoll_wait(ep_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == 0) continue;
        if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          std::shared_ptr<HangupTarget> t;
          {
            std::lock_guard lock(watched_mu_);
            if (auto it = watched_.find(evs[i].data.u64); it != watched_.end()) t = it->second;
          }
          if (t) t->HangUp();
        }
      }
    }
  }

  int ep_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex watched_mu_;  // guards watched_
  std::map<std::uint64_t, std::shared_ptr<HangupTarget>> watched_;
  std::jthread thread_;
};

std::string PeerString(const sockaddr_storage& ss, std::string* ip_only) {
  char buf[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  *ip_only = buf;
  return Endpoint{buf, port}.String();
}

// Why a request's body framing is refused, or "" when it is sound: a
// Transfer-Encoding other than a lone "chunked", or one next to a
// Content-Length, would let a proxy in front and this server disagree on
// where the body ends.
std::string_view FramingProblem(const Header& h) {
  std::vector<std::string> te = h.Values("Transfer-Encoding");
  if (te.empty()) return {};
  if (h.Has("Content-Length")) return "Transfer-Encoding together with Content-Length";
  std::vector<std::string> codings;
  for (const std::string& v : te) {
    for (const std::string& c : base::Split(v, ",")) {
      std::string_view t = base::TrimSpace(c);
      if (!t.empty()) codings.push_back(base::ToLowerASCII(t));
    }
  }
  if (codings.size() != 1 || codings[0] != "chunked") return "unsupported Transfer-Encoding";
  return {};
}

// Appends "name: value\r\n". Values often carry outside text (file names,
// URLs), so line breaks in them become blanks and a field with an invalid
// name is left out: neither can start a field or a response of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out += name;
  out += ": ";
  out += CleanHeaderValue(value);
  out += "\r\n";
}

bool BodyForbidden(int status, bool head) {
  return head || status == 204 || status == 304 || (status >= 100 && status < 200);
}

}  // namespace

struct Server::Impl {
  struct Slot;
  Handler handler;
  ServerOptions opts;
  int listen_fd = -1;
  Endpoint addr;
  std::jthread acceptor;
  std::unique_ptr<HangupMonitor> monitor;
  base::Context base_ctx;
  base::CancelFunc cancel_all;

  mutable std::mutex conns_mu;  // guards conns, stopping, next_id
  std::condition_variable conns_cv;
  std::map<std::uint64_t, std::unique_ptr<Slot>> conns;
  bool stopping = false;
  bool stopped = false;
  // Serialises Stop: a second caller waits for the first to finish, since
  // joining the same threads from two callers would hang or crash.
  std::mutex stop_mu;
  std::uint64_t next_id = 1;

  void AcceptLoop();
  void Reap(bool all);
};

struct Server::Impl::Slot {
  int fd = -1;
  bool idle = true;  // waiting for the next request (guarded by conns_mu)
  bool done = false;
  std::jthread thread;
};

namespace {

class Conn;

// The response side of one request.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(SocketStream& s, int version, bool head, base::CancelFunc cancel)
      : s_(s), version_(version), head_(head), cancel_(std::move(cancel)) {}

  Header& Headers() override { return headers_; }
  Header& Trailers() override { return trailers_; }
  void WriteHeader(int status) override {
    if (!committed_ && !wrote_) status_ = status;
  }
  bool Written() const override { return committed_ || wrote_; }
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }

  Status Write(std::string_view data) override {
    if (hijacked_) return tl::unexpected(Error("http: response written on a hijacked connection"));
    if (failed_) return tl::unexpected(ConnClosed("write"));
    wrote_ = true;
    if (data.empty()) return {};
    if (!committed_) {
      if (declared_length() >= 0 || BodyForbidden(StatusCode(), head_)) {
        Commit(false);
      } else if (out_.size() + data.size() > kFlushThreshold) {
        Commit(true);
      } else {
        pending_.append(data);
        return {};
      }
    }
    if (no_body_) return {};
    if (chunked_) {
      out_ += fmt::format("{:x}\r\n", data.size());
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
    body_sent_ += data.size();
    if (out_.size() >= kFlushThreshold) return Send();
    return {};
  }

  Status Flush() override {
    if (hijacked_) return {};
    if (failed_) return tl::unexpected(ConnClosed("flush"));
    wrote_ = true;
    if (!committed_) Commit(declared_length() < 0);
    return Send();
  }

  // Ends the response; false when the connection cannot be reused.
  bool Finish() {
    if (hijacked_) return false;
    if (!committed_) {
      if (!BodyForbidden(StatusCode(), head_) && declared_length() < 0) {
        headers_.Set("Content-Length", std::to_string(pending_.size()));
      }
      Commit(false);
    } else if (chunked_) {
      out_ += "0\r\n";
      for (const auto& [k, v] : trailers_.Entries()) AppendField(out_, k, v);
      out_ += "\r\n";
    }
    if (!Send()) return false;
    if (!chunked_ && !no_body_ && declared_length() >= 0 &&
        body_sent_ != static_cast<std::uint64_t>(declared_length())) {
      return false;  // the handler broke its own Content-Length
    }
    return !close_;
  }

  void set_close(bool c) { close_ = c; }
  // Replaces an answer that has not left yet by a bare 500.
  void FailWith500() {
    if (committed_) return;
    pending_.clear();
    headers_.clear();
    wrote_ = false;
    status_ = 500;
  }
  bool committed() const { return committed_; }
  bool failed() const { return failed_; }
  void set_hijacked() { hijacked_ = true; }
  void set_failed() { failed_ = true; }
  bool hijacked() const { return hijacked_; }
  // Bytes waiting to go out (a 100 Continue must not jump over them).
  bool idle() const { return !committed_ && pending_.empty(); }

 private:
  std::int64_t declared_length() const {
    if (!declared_checked_) {
      declared_checked_ = true;
      std::string v = headers_.Get("Content-Length");
      if (!v.empty()) {
        try {
          declared_ = std::stoll(v);
        } catch (...) {
          declared_ = -1;
        }
      }
    }
    return declared_;
  }

  void Commit(bool chunked) {
    committed_ = true;
    int status = StatusCode();
    no_body_ = BodyForbidden(status, head_);
    std::string te = base::ToLowerASCII(headers_.Get("Transfer-Encoding"));
    headers_.Del("Transfer-Encoding");
    if (!no_body_ && declared_length() < 0 && (chunked || te == "chunked")) {
      if (version_ >= 11) {
        chunked_ = true;
      } else {
        close_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    }
    if (chunked_) headers_.Del("Content-Length");
    std::string head;
    head.reserve(256);
    head += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status);
    head += ' ';
    std::string_view text = StatusText(status);
    head += text.empty() ? "Status" : text;
    head += "\r\n";
    for (const auto& [k, v] : headers_.Entries()) {
      if (base::EqualFoldASCII(k, "Connection")) continue;
      AppendField(head, k, v);
    }
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (base::EqualFoldASCII(headers_.Get("Connection"), "close")) close_ = true;
    if (close_) {
      head += "Connection: close\r\n";
    } else if (version_ < 11) {
      head += "Connection: keep-alive\r\n";
    } else if (std::string c = headers_.Get("Connection"); !c.empty()) {
      AppendField(head, "Connection", c);
    }
    head += "\r\n";
    out_.insert(0, head);
    // Body bytes written before the commit go out framed like the rest.
    if (!pending_.empty() && !no_body_) {
      if (chunked_) out_ += fmt::format("{:x}\r\n", pending_.size());
      out_.append(pending_);
      if (chunked_) out_ += "\r\n";
      body_sent_ += pending_.size();
    }
    pending_.clear();
  }

  Status Send() {
    if (out_.empty()) return {};
    bool ok = s_.SendAll(out_);
    out_.clear();
    if (!ok) {
      failed_ = true;
      cancel_();
      return tl::unexpected(ConnClosed("write"));
    }
    return {};
  }

  SocketStream& s_;
  int version_;
  bool head_;
  base::CancelFunc cancel_;
  Header headers_;
  Header trailers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool wrote_ = false;
  bool failed_ = false;
  bool close_ = false;
  bool hijacked_ = false;
  std::uint64_t body_sent_ = 0;
  std::string out_;      // committed bytes waiting for the socket
  std::string pending_;  // body bytes written before the commit
  mutable bool declared_checked_ = false;
  mutable std::int64_t declared_ = -1;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body, read straight from the socket through the parser.
class ConnBody : public BodyReader {
 public:
  ConnBody(SocketStream& s, beast::flat_buffer& buf, Parser& p, ConnWriter& w, bool expect_continue)
      : s_(s), buf_(buf), p_(p), w_(w), expect_continue_(expect_continue) {}

  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (p_.is_done() || n == 0) return 0;
    if (w_.hijacked()) return tl::unexpected(ConnClosed("read after hijack"));
    if (expect_continue_) {
      expect_continue_ = false;
      if (w_.idle() && !s_.SendAll("HTTP/1.1 100 Continue\r\n\r\n")) return tl::unexpected(ConnClosed("read"));
    }
    started_ = true;
    for (;;) {
      auto& body = p_.get().body();
      body.data = out;
      body.size = n;
      beast::error_code ec;
      http::read_some(s_, buf_, p_, ec);
      std::size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (ec == http::error::body_limit) {
          too_large_ = true;
          return tl::unexpected(Error("http: request body too large", std::string(kBodyTooLargeCode)));
        }
        if (ec == beast::error::timeout) {
          return tl::unexpected(Error("http: timeout reading request body", std::string(kTimeoutCode)));
        }
        if (ec == http::error::buffer_overflow) {
          return tl::unexpected(Error("http: request chunk line or trailer too long"));
        }
        return tl::unexpected(ConnClosed(fmt::format("read request body ({})", ec.message())));
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }

  bool started() const { return started_; }
  bool failed() const { return failed_; }
  bool too_large() const { return too_large_; }

 private:
  SocketStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  ConnWriter& w_;
  bool expect_continue_;
  bool started_ = false;
  bool failed_ = false;
  bool too_large_ = false;
};

// The parser leaves chunk-size lines and trailers in the read buffer until
// they end, with no limit of its own: capping the buffer keeps a body of
// endless chunk extensions or trailer fields from growing it without bound.
// Room for a head at the header limit plus one read keeps 431 answers as
// they are.
std::size_t ReadBufferLimit(const ServerOptions& o) {
  constexpr std::size_t kOneRead = 64 * 1024;
  return std::min<std::size_t>(o.max_header_bytes, SIZE_MAX / 2) + kOneRead;
}

// One accepted connection; Run() serves its requests one after another.
class Conn : public detail::Connection {
 public:
  Conn(Server::Impl* srv, Server::Impl::Slot* slot, std::uint64_t id, int fd, std::string peer, std::string peer_ip)
      : srv_(srv),
        slot_(slot),
        id_(id),
        s_(fd),
        peer_(std::move(peer)),
        peer_ip_(std::move(peer_ip)),
        buf_(ReadBufferLimit(srv->opts)) {
    // Requests derive from a per-connection context, so that creating one
    // never contends with other connections.
    auto [ctx, cancel] = base::WithCancel(srv_->base_ctx);
    conn_ctx_ = ctx;
    conn_cancel_ = cancel;
    srv_->monitor->Watch(id_, fd, hangup_);
  }
  ~Conn() override {
    srv_->monitor->Unwatch(id_, s_.fd());
    conn_cancel_();
  }

  void Run();
  bool hijacked() const { return hijacked_; }

  Result<int> Hijack(std::string* buffered) override {
    if (!writer_ || writer_->committed()) return tl::unexpected(Error("http: cannot hijack a started response"));
    int dup = ::fcntl(s_.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return tl::unexpected(base::ErrnoError("http: hijack", errno));
    auto data = buf_.data();
    buffered->assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    writer_->set_hijacked();
    hijacked_ = true;
    return dup;
  }
  bool ResponseStarted() const override { return writer_ && writer_->committed(); }
  void Abort() override {
    aborted_ = true;
    if (writer_) writer_->set_failed();
  }
  bool aborted() const { return aborted_; }

 private:
  bool WaitForRequest();
  void Reply(int status, std::string_view text);
  bool ServeOne();

  Server::Impl* srv_;
  Server::Impl::Slot* slot_;
  std::uint64_t id_;
  SocketStream s_;
  std::string peer_;
  std::string peer_ip_;
  beast::flat_buffer buf_;
  ConnWriter* writer_ = nullptr;
  bool hijacked_ = false;
  bool aborted_ = false;
  base::Context conn_ctx_;
  base::CancelFunc conn_cancel_;
  std::shared_ptr<HangupTarget> hangup_ = std::make_shared<HangupTarget>();
};

bool Conn::WaitForRequest() {
  // Turning idle and looking at stopping happen under one lock: Stop shuts
  // down the connections it finds idle, and one that turns idle after Stop
  // looked sees stopping here instead of waiting out its idle time-out.
  {
    std::lock_guard lock(srv_->conns_mu);
    if (srv_->stopping) return false;
    slot_->idle = true;
  }
  if (buf_.size() == 0 && !WaitFd(s_.fd(), POLLIN, srv_->opts.idle_timeout)) return false;
  std::lock_guard lock(srv_->conns_mu);
  if (srv_->stopping) return false;
  slot_->idle = false;
  return true;
}

void Conn::Reply(int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  s_.SendAll(msg);
}

bool Conn::ServeOne() {
  const ServerOptions& o = srv_->opts;
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX)));
  parser.body_limit(o.max_body_bytes);
  s_.set_timeout(o.header_timeout);
  if (o.header_timeout.count() > 0) s_.set_deadline(std::chrono::steady_clock::now() + o.header_timeout);
  beast::error_code ec;
  http::read_header(s_, buf_, parser, ec);
  s_.set_deadline(std::nullopt);
  if (ec) {
    if (ec == http::error::header_limit) {
      Reply(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      Reply(413, "413 Request Entity Too Large");
    } else if (ec != boost::asio::error::eof && ec != http::error::end_of_stream &&
               ec != beast::error::timeout && ec != boost::asio::error::connection_reset) {
      Reply(400, "400 Bad Request");
    }
    return false;
  }
  auto& h = parser.get();
  Request req;
  for (const auto& f : h) req.header.Add(f.name_string(), f.value());
  if (std::string_view why = FramingProblem(req.header); !why.empty()) {
    Reply(400, fmt::format("400 Bad Request: {}", why));
    return false;
  }
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  std::string_view target = req.target;
  // Origin form, absolute form or "*": any other target (say "@host") is
  // no path, and glued to a base URL it would name another host.
  if (!base::HasPrefix(target, "/") && target != "*" && target.find("://") == std::string_view::npos) {
    Reply(400, "400 Bad Request: malformed request target");
    return false;
  }
  std::size_t q = target.find('?');
  req.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  req.version = static_cast<int>(h.version());
  req.host = req.header.Get("Host");
  req.remote_addr = peer_;
  req.remote_ip = peer_ip_;
  if (auto cl = parser.content_length()) req.content_length = static_cast<std::int64_t>(*cl);
  if (!parser.chunked() && !parser.content_length()) req.content_length = 0;
  bool expect_continue = base::EqualFoldASCII(req.header.Get("Expect"), "100-continue") && !parser.is_done();

  s_.set_timeout(o.io_timeout);
  auto [ctx, cancel] = base::WithCancel(conn_ctx_);
  req.ctx = ctx;
  ConnWriter writer(s_, req.version, req.method == "HEAD", cancel);
  writer_ = &writer;
  ConnBody conn_body(s_, buf_, parser, writer, expect_continue);
  ConnBody* body_ptr = &conn_body;
  // The request gets a forwarding reader, so that a handler replacing the
  // body cannot destroy the one the server still drains.
  struct Forward : BodyReader {
    explicit Forward(ConnBody& b) : b(b) {}
    Result<std::size_t> Read(char* out, std::size_t n) override { return b.Read(out, n); }
    ConnBody& b;
  };
  req.SetBody(std::make_unique<Forward>(conn_body));
  req.set_connection(this);

  hangup_->Begin(cancel);
  try {
    srv_->handler(writer, req);
  } catch (const std::exception& e) {
    logger::Errorf("http: handler for {} {} threw: {}", req.method, req.path, e.what());
    writer.FailWith500();
    writer.set_close(true);
  } catch (...) {
    logger::Errorf("http: handler for {} {} threw", req.method, req.path);
    writer.FailWith500();
    writer.set_close(true);
  }
  hangup_->End();
  writer_ = nullptr;
  cancel();
  if (writer.hijacked() || aborted_) return false;
  if (body_ptr->too_large() && !writer.Written()) {
    writer.WriteHeader(413);
    (void)writer.Write("413 Request Entity Too Large");
  }

  bool keep = parser.keep_alive();
  if (!parser.is_done()) {
    if (body_ptr->failed() || (expect_continue && !body_ptr->started())) {
      keep = false;
    } else {
      // Drain a small unread body so that the connection can be reused.
      std::string sink(16384, '\0');
      std::size_t drained = 0;
      while (!parser.is_done() && drained < kDrainLimit) {
        auto n = body_ptr->Read(sink.data(), sink.size());
        if (!n || *n == 0) break;
        drained += *n;
      }
      if (!parser.is_done()) keep = false;
    }
  }
  {
    std::lock_guard lock(srv_->conns_mu);
    if (srv_->stopping) keep = false;
  }
  if (!keep) writer.set_close(true);
  bool reusable = writer.Finish();
  return keep && reusable;
}

void Conn::Run() {
  while (WaitForRequest() && ServeOne()) {
  }
}

}  // namespace

void Server::Impl::Reap(bool all) {
  if (all) {
    // Join first: a running connection still touches its slot.
    std::vector<Slot*> slots;
    {
      std::lock_guard lock(conns_mu);
      for (auto& [id, s] : conns) slots.push_back(s.get());
    }
    for (Slot* s : slots) {
      if (s->thread.joinable()) s->thread.join();
    }
    std::lock_guard lock(conns_mu);
    conns.clear();
    return;
  }
  std::vector<std::unique_ptr<Slot>> finished;
  {
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->done) {
        finished.push_back(std::move(it->second));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool stop;
        {
          std::lock_guard lock(conns_mu);
          stop = stopping;
        }
        if (stop) return;
        continue;
      }
      return;  // the listener was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string ip;
    std::string peer = PeerString(ss, &ip);
    Reap(false);
    std::lock_guard lock(conns_mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    std::uint64_t id = next_id++;
    auto slot = std::make_unique<Slot>();
    slot->fd = fd;
    Slot* raw = slot.get();
    conns[id] = std::move(slot);
    raw->thread = std::jthread([this, id, fd, peer = std::move(peer), ip = std::move(ip), raw] {
      bool hijacked, aborted;
      {
        Conn c(this, raw, id, fd, peer, ip);
        c.Run();
        hijacked = c.hijacked();
        aborted = c.aborted();
      }
      if (aborted) {
        linger l{1, 0};  // close() then sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      } else if (!hijacked) {
        // A hijacked socket ends however its new owner chose (FIN or RST).
        ::shutdown(fd, SHUT_RDWR);
      }
      std::lock_guard lock(conns_mu);
      ::close(fd);
      raw->fd = -1;
      raw->done = true;
      conns_cv.notify_all();
    });
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = options;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  impl_->base_ctx = ctx;
  impl_->cancel_all = cancel;
}

Server::~Server() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  (void)Stop(ctx);
}

Result<Endpoint> Server::Listen(std::string_view host_in, int port) {
  if (impl_->listen_fd >= 0) return base::Err("http: server already listening on {}", impl_->addr.String());
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return base::Err("listen tcp {}: {}", Endpoint{host, port}.String(), ::gai_strerror(gai));
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return tl::unexpected(base::ErrnoError(fmt::format("listen tcp {}", Endpoint{host, port}.String()), last_errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string ip;
  PeerString(ss, &ip);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  impl_->addr = Endpoint{ip, bound};
  impl_->monitor = std::make_unique<HangupMonitor>();
  impl_->acceptor = std::jthread([impl = impl_.get()] { impl->AcceptLoop(); });
  return impl_->addr;
}

Endpoint Server::Addr() const { return impl_->addr; }

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->conns_mu);
  std::size_t n = 0;
  for (const auto& [id, s] : impl_->conns) n += s->done ? 0 : 1;
  return n;
}

Status Server::Stop(const base::Context& ctx) {
  Impl& im = *impl_;
  std::lock_guard stop_lock(im.stop_mu);
  {
    std::lock_guard lock(im.conns_mu);
    if (im.stopped) return {};
    im.stopping = true;
    for (auto& [id, s] : im.conns) {
      if (s->idle && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
  }
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  if (im.acceptor.joinable()) im.acceptor.join();
  if (im.listen_fd >= 0) {
    ::close(im.listen_fd);
    im.listen_fd = -1;
  }
  bool forced = false;
  {
    std::unique_lock lock(im.conns_mu);
    auto all_done = [&] {
      for (auto& [id, s] : im.conns) {
        if (!s->done) return false;
      }
      return true;
    };
    while (!all_done()) {
      if (ctx.Done()) {
        forced = true;
        break;
      }
      im.conns_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (forced) {
      im.cancel_all();
      for (auto& [id, s] : im.conns) {
        if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
      }
    }
    im.stopped = true;
  }
  im.Reap(true);
  im.monitor.reset();
  if (forced) return tl::unexpected(ctx.Err().error());
  return {};
}

}  // namespace brindell::net
