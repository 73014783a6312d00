// The listener, the accept loop and each connection's requests, served on
// the ready pool (ready_pool.h) whenever the next one begins. The pieces a
// connection uses live beside this file: the socket stream
// (socket_stream.h), the hang-up monitor (hangup_monitor.h), the response
// framing (response_framing.h) and the request body (request_body.h).
#include "net/server.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "net/hangup_monitor.h"
#include "net/http/connection.h"
#include "net/http/peer_uid.h"
#include "net/ready_pool.h"
#include "net/request_body.h"
#include "net/response_framing.h"
#include "net/socket_stream.h"

#include <boost/beast/http/read.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <tuple>
#include <utility>

namespace brindell::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using base::Error;
using base::Result;
using base::Status;
using detail::FramedWriter;
using detail::HangupMonitor;
using detail::HangupTarget;
using detail::ReadyPool;
using detail::RequestBody;
using detail::RequestParser;
using detail::SocketStream;
using detail::WaitFd;

std::string Endpoint::String() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

constexpr std::size_t kDrainLimit = 256 * 1024;
// What an answer given before its request was read (a refusal of the size,
// the form or the caller) waits for: the rest of a body of a few MiB, sent
// on by a client that reads only once it has written it all, or the
// client's close.
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr std::chrono::milliseconds kLingerTime{10000};
// ... and no longer than this after the last byte that came.
constexpr std::chrono::milliseconds kLingerQuiet{2000};
using Clock = std::chrono::steady_clock;

class Conn;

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

// This end of the accepted connection fd, as PeerString writes it.
std::string LocalString(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  std::string ip;
  return PeerString(ss, &ip);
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

}  // namespace

struct Server::Impl {
  struct Slot;
  Handler handler;
  ServerOptions opts;
  int listen_fd = -1;
  Endpoint addr;
  std::jthread acceptor;
  std::unique_ptr<HangupMonitor> monitor;
  // Serves the connections: a connection between requests is parked in it.
  std::unique_ptr<ReadyPool> pool;
  base::Context base_ctx;
  base::CancelFunc cancel_all;

  // Guards conns, slots, free_slots, open, evicted, the change of stopping,
  // timer_stop, next_deadline, next_id and the slots' fields that say so.
  mutable std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::map<std::uint64_t, Slot*> conns;
  // Every slot ever made, for as long as the pool runs: a pool thread may
  // look at a slot after its connection ended (ready_pool.h). An ended
  // connection's slot goes to free_slots for the next one.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> free_slots;
  std::size_t open = 0;     // connections not yet ended
  std::size_t evicted = 0;  // of those, idle ones closed to make room, still ending
  // Set under conns_mu; read without it where a late look only closes a
  // connection one request later (the park looks again under the lock).
  std::atomic<bool> stopping{false};
  // Connections dropping a refused request's rest (Conn::Linger).
  std::atomic<int> lingering{0};
  bool stopped = false;
  bool timer_stop = false;
  // The earliest time-out of a parked connection, or later (the timer then
  // looks again and finds the true one); max when none is parked.
  Clock::time_point next_deadline = Clock::time_point::max();
  // Closes parked connections whose idle or first-request time-out passed.
  std::jthread timer;
  // Serialises Stop: a second caller waits for the first to finish, since
  // stopping the same pool from two callers would hang or crash.
  std::mutex stop_mu;
  std::uint64_t next_id = 1;

  void AcceptLoop();
  void TimerLoop();
  // Closes the listener and the idle connections; the running requests go
  // on. Holds stop_mu.
  void StopAcceptingLocked();
  // Shuts down the parked connections whose time-out passed and finds the
  // next one. Holds conns_mu.
  void ExpireLocked(Clock::time_point now);
  // Takes a new connection on and parks it until its first request begins;
  // false when it could not be.
  bool Adopt(int fd, std::string peer, std::string ip);
  // Runs on a pool thread when bytes reached a parked connection: serves
  // its requests until it has to wait for the next one, then parks it
  // again, or ends it.
  void Serve(Slot* slot);
  // Marks slot busy as its serve begins; false when it was closed or the
  // server stops (it must end then).
  bool Unpark(Slot* slot);
  // Closes the connection and forgets it.
  void End(Slot* slot);
  // Marks slot parked until deadline (max: none). Holds conns_mu.
  void ParkLocked(Slot* slot, Clock::time_point deadline);
  // At the connection cap: closes the kept-alive connection that has waited
  // longest for its next request; false when none is waiting. Holds conns_mu.
  bool EvictOldestIdle();
  // Answers 503 and closes fd, without waiting on the client.
  static void Refuse(int fd, std::string_view why);
};

// The flags are set to true under conns_mu, and a serve that begins clears
// them without it: the timer, the eviction and Stop, which look under the
// lock, may then close a connection whose next request has just begun, as a
// request crossing any close would meet it. idle_since and deadline are
// written under conns_mu by the connection's own serve (or Adopt) only.
struct Server::Impl::Slot : ReadyPool::Item {
  std::uint64_t id = 0;
  int fd = -1;  // guarded by conns_mu
  std::atomic<bool> idle{true};  // waiting for the next request
  // Idle after a request, with nothing of the next one buffered, since
  // idle_since; a connection that has yet to send its first request is not
  // kept alive.
  std::atomic<bool> kept_alive{false};
  Clock::time_point idle_since;
  std::atomic<bool> parked{false};  // in the pool, waiting to turn readable
  Clock::time_point deadline = Clock::time_point::max();  // while parked
  std::atomic<bool> expired{false};  // closed by its time-out while parked (set under conns_mu)
  std::atomic<bool> evicted{false};  // closed to make room for a new connection (set under conns_mu)
  // Touched only by the thread that serves the connection, and by End.
  std::unique_ptr<Conn> conn;
};

namespace {

// Fills req's target, path, query and (for an absolute-form target) host
// from the request target; false when the target names no path. Origin
// form ("/p?q") and "*" are taken as they are. An absolute-form target
// ("http://host/p?q", what a client talking to a proxy sends) gives its path
// and query, and its authority replaces the Host field as RFC 9112 asks;
// target stays as sent, for the proxies that the test kit builds on this
// server. Any other target (say "@host") is no path, and glued to a base
// URL it would name another host.
bool SetTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  if (!base::HasPrefix(target, "/") && target != "*") {
    std::string_view before_query = target.substr(0, target.find('?'));
    std::size_t sep = before_query.find("://");
    if (sep == std::string_view::npos) return false;
    std::string scheme = base::ToLowerASCII(before_query.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = target.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    req.host = std::string(authority);
    req.header.Set("Host", authority);
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  req.path = path.empty() ? "/" : PercentDecode(path, false);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return true;
}

// Framed response bytes go straight to the connection's socket.
struct SocketSink : detail::ByteSink {
  explicit SocketSink(SocketStream& s) : s(s) {}
  bool SendAll(std::string_view data) override {
    // Bytes leaving before the handler returned: a streamed or large answer,
    // which holds its thread for long.
    if (ReadyPool* pool = std::exchange(hold, nullptr)) pool->Holding(item);
    return s.SendAll(data);
  }
  SocketStream& s;
  ReadyPool* hold = nullptr;  // told on the first send while a handler runs
  ReadyPool::Item* item = nullptr;  // the connection's slot in the pool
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

// What one turn of a connection came to.
enum class Served {
  kKeep,     // a request was answered and the connection may carry the next
  kEnd,      // the connection must end
  kNothing,  // no byte was there to begin a request with
};

// One accepted connection; the pool thread that takes it calls ServeOne for
// each of its requests.
class Conn : public detail::Connection {
 public:
  Conn(Server::Impl* srv, ReadyPool::Item* item, std::uint64_t id, int fd, std::string peer, std::string peer_ip)
      : srv_(srv),
        item_(item),
        id_(id),
        s_(fd),
        peer_(std::move(peer)),
        peer_ip_(std::move(peer_ip)),
        local_(LocalString(fd)),
        buf_(ReadBufferLimit(srv->opts)) {
    // Requests derive from a per-connection context, so that creating one
    // never contends with other connections.
    auto [ctx, cancel] = base::WithCancel(srv_->base_ctx);
    conn_ctx_ = ctx;
    conn_cancel_ = cancel;
    srv_->monitor->Watch(id_, fd, hangup_);
    // A serve that waits on its socket takes the bytes as they come, and
    // they need not wake another pool thread each.
    s_.set_before_wait([this] { srv_->pool->Quiet(s_.fd(), item_); });
    sink_.item = item_;
  }
  ~Conn() override {
    srv_->monitor->Unwatch(id_, s_.fd());
    conn_cancel_();
  }

  // Serves one request, if a byte of one is there or comes in time.
  Served ServeOne();
  // Bytes read past the last request (the start of a pipelined one).
  std::size_t buffered() const { return buf_.size(); }
  // True iff the socket held no unread byte at the last read (SocketStream).
  bool drained() const { return s_.drained(); }
  bool hijacked() const { return hijacked_; }

  Result<int> Hijack(std::string* buffered) override {
    if (!writer_ || writer_->committed()) return tl::unexpected(Error("http: cannot hijack a started response"));
    int dup = ::fcntl(s_.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return tl::unexpected(base::ErrnoError("http: hijack", errno));
    auto data = buf_.data();
    buffered->assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    srv_->pool->Quiet(s_.fd(), item_);
    srv_->pool->Holding(item_);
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
  // One connection's requests run one after another, each after the last
  // one's handover, so the answer needs no lock.
  Result<std::uint32_t> PeerUid() override {
    if (!peer_uid_) peer_uid_ = LoopbackPeerUid(peer_, local_);
    return *peer_uid_;
  }

 private:
  // Answers with a bare status and text before the request was read, and
  // lingers (see Linger).
  void Reply(int status, std::string_view text);
  // Lets the client read an answer while it is still sending its request:
  // half-closes and drops what still comes, within bounds (LingerAfterAnswer).
  void Linger();

  Server::Impl* srv_;
  ReadyPool::Item* item_;
  std::uint64_t id_;
  SocketStream s_;
  SocketSink sink_{s_};
  std::string peer_;
  std::string peer_ip_;
  std::string local_;
  std::optional<Result<std::uint32_t>> peer_uid_;
  beast::flat_buffer buf_;
  FramedWriter* writer_ = nullptr;
  bool hijacked_ = false;
  bool aborted_ = false;
  base::Context conn_ctx_;
  base::CancelFunc conn_cancel_;
  // The context of the connection's requests (see ServeOne).
  base::Context req_ctx_;
  base::CancelFunc req_cancel_;
  bool req_cancel_live_ = false;
  std::shared_ptr<HangupTarget> hangup_ = std::make_shared<HangupTarget>();
};

void Conn::Reply(int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  if (s_.SendAll(msg)) Linger();
}

void Conn::Linger() {
  // The bytes dropped are this thread's: they must wake no other one, and
  // the connections behind this one must not wait for it.
  srv_->pool->Quiet(s_.fd(), item_);
  srv_->pool->Holding(item_);
  // A stopping server answers nobody further: its stop does not wait.
  if (srv_->stopping.load(std::memory_order_relaxed)) return;
  if (srv_->lingering.fetch_add(1, std::memory_order_relaxed) >= kMaxLingeringConnections) {
    srv_->lingering.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  detail::LingerAfterAnswer(s_.fd(), kLingerBytes, kLingerTime, kLingerQuiet);
  srv_->lingering.fetch_sub(1, std::memory_order_relaxed);
}

Served Conn::ServeOne() {
  const ServerOptions& o = srv_->opts;
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_bytes, UINT32_MAX)));
  parser.body_limit(o.max_body_bytes);
  s_.set_timeout(o.header_timeout);
  if (o.header_timeout.count() > 0) s_.set_deadline(std::chrono::steady_clock::now() + o.header_timeout);
  // The edge that woke this connection may be one whose bytes an earlier
  // read took: then nothing is there and the connection parks again.
  const bool fresh = buf_.size() == 0;
  if (fresh) s_.set_no_wait_once();
  beast::error_code ec;
  try {
    http::read_header(s_, buf_, parser, ec);
  } catch (const std::length_error&) {
    // Beast cannot store a field name or value of 64 KiB or more and
    // throws instead of failing the read.
    ec = http::error::header_limit;
  } catch (const std::exception& e) {
    logger::Warnf("http: reading a request head from {}: {}", peer_, e.what());
    ec = http::error::bad_field;
  }
  s_.set_deadline(std::nullopt);
  if (ec == boost::asio::error::would_block && fresh && buf_.size() == 0) return Served::kNothing;
  if (ec) {
    if (ec == http::error::header_limit) {
      Reply(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      Reply(413, "413 Request Entity Too Large");
    } else if (ec != boost::asio::error::eof && ec != http::error::end_of_stream &&
               ec != beast::error::timeout && ec != boost::asio::error::connection_reset) {
      Reply(400, "400 Bad Request");
    }
    return Served::kEnd;
  }
  auto& h = parser.get();
  // Counted before anything is copied: the head limit bounds the bytes, not
  // the number of fields each costing an allocation or two.
  std::size_t head_fields = static_cast<std::size_t>(std::distance(h.begin(), h.end()));
  if (head_fields > o.max_header_fields) {
    Reply(431, "431 Request Header Fields Too Large");
    return Served::kEnd;
  }
  Request req;
  req.header.Reserve(head_fields);
  for (const auto& f : h) req.header.Add(f.name_string(), f.value());
  if (std::string_view why = FramingProblem(req.header); !why.empty()) {
    Reply(400, fmt::format("400 Bad Request: {}", why));
    return Served::kEnd;
  }
  req.method = std::string(h.method_string());
  req.version = static_cast<int>(h.version());
  const std::string* host = nullptr;
  std::size_t hosts = 0;
  for (const auto& [k, v] : req.header.Entries()) {
    if (!base::EqualFoldASCII(k, "Host")) continue;
    if (hosts++ == 0) host = &v;
  }
  if (hosts > 1 || (hosts == 0 && req.version >= 11)) {
    Reply(400, hosts == 0 ? "400 Bad Request: missing required Host header" : "400 Bad Request: too many Host headers");
    return Served::kEnd;
  }
  if (host != nullptr) req.host = *host;
  if (!SetTarget(req, h.target())) {
    Reply(400, "400 Bad Request: malformed request target");
    return Served::kEnd;
  }
  req.remote_addr = peer_;
  req.remote_ip = peer_ip_;
  req.local_addr = local_;
  if (auto cl = parser.content_length()) req.content_length = static_cast<std::int64_t>(*cl);
  if (!parser.chunked() && !parser.content_length()) req.content_length = 0;
  bool expect_continue = base::EqualFoldASCII(req.header.Get("Expect"), "100-continue") && !parser.is_done();

  s_.set_timeout(o.io_timeout);
  if (!req_cancel_live_) {
    std::tie(req_ctx_, req_cancel_) = base::WithCancel(conn_ctx_);
    req_cancel_live_ = true;
  }
  req.ctx = req_ctx_;
  FramedWriter writer(sink_, req.version, req.method == "HEAD", req_cancel_);
  writer_ = &writer;
  detail::BodyLimits limits;
  limits.timeout = o.io_timeout;
  limits.min_rate = o.min_body_rate;
  limits.head_fields = head_fields;
  limits.max_trailer_fields = o.max_header_fields;
  RequestBody conn_body(s_, buf_, parser, writer, expect_continue, limits);
  RequestBody* body_ptr = &conn_body;
  // The request gets a forwarding reader, so that a handler replacing the
  // body cannot destroy the one the server still drains.
  struct Forward : BodyReader {
    explicit Forward(RequestBody& b) : b(b) {}
    Result<std::size_t> Read(char* out, std::size_t n) override { return b.Read(out, n); }
    RequestBody& b;
  };
  req.SetBody(std::make_unique<Forward>(conn_body));
  req.set_connection(this);

  hangup_->Begin(req_cancel_);
  sink_.hold = srv_->pool.get();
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
  sink_.hold = nullptr;
  writer_ = nullptr;
  // The request has ended: whatever still holds its context sees it end.
  // When nothing does, the next request takes it as it is, which nobody
  // could tell from a new one, and saves making and cancelling one each.
  req.ctx = base::Context();
  writer.DropCancel();
  if (!base::Unshared(req_ctx_, req_cancel_)) {
    req_cancel_();
    req_cancel_live_ = false;
  }
  if (writer.hijacked() || aborted_) return Served::kEnd;
  if (body_ptr->too_large() && !writer.Written()) {
    writer.WriteHeader(413);
    (void)writer.Write("413 Request Entity Too Large");
  }

  bool keep = parser.keep_alive() && !body_ptr->failed();
  if (keep && !parser.is_done()) {
    auto rest = parser.content_length_remaining();
    if (body_ptr->failed() || (expect_continue && !body_ptr->started())) {
      keep = false;
    } else if (rest && *rest > kDrainLimit) {
      // Not waited for: the drain would give up on it anyway, and a client
      // that holds its body back until it sees the answer (a refusal of its
      // declared length) would only get it after the body time-out.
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
  if (srv_->stopping.load(std::memory_order_relaxed)) keep = false;
  if (!keep) writer.set_close(true);
  bool reusable = writer.Finish();
  if (keep && reusable) return Served::kKeep;
  // Refused with the body still coming (or held back for a 100 Continue):
  // on every route, so that the refusal reaches the client. Not after a body
  // too slow or broken to read, nor an answer that failed; and not after a
  // success, such as a streamed answer that ended before its request did:
  // there the client learns of the end by the connection's close, as it
  // would from the engines it stands for.
  if (!parser.is_done() && !writer.failed() && writer.StatusCode() >= 400 &&
      (!body_ptr->failed() || body_ptr->too_large())) {
    Linger();
  }
  return Served::kEnd;
}

}  // namespace

void Server::Impl::ExpireLocked(Clock::time_point now) {
  next_deadline = Clock::time_point::max();
  for (auto& [id, sl] : conns) {
    if (!sl->parked || sl->expired || sl->fd < 0) continue;
    if (sl->deadline <= now) {
      // Its pool thread wakes to the shutdown and ends it; a request that
      // crossed the close meets a closed connection, as at any time-out.
      ::shutdown(sl->fd, SHUT_RDWR);
      sl->expired = true;
    } else {
      next_deadline = std::min(next_deadline, sl->deadline);
    }
  }
}

void Server::Impl::TimerLoop() {
  std::unique_lock lock(conns_mu);
  while (!timer_stop) {
    auto now = Clock::now();
    if (next_deadline <= now) {
      ExpireLocked(now);
    } else if (next_deadline == Clock::time_point::max()) {
      conns_cv.wait(lock);
    } else {
      conns_cv.wait_until(lock, next_deadline);
    }
  }
}

void Server::Impl::ParkLocked(Slot* slot, Clock::time_point deadline) {
  slot->parked = true;
  slot->deadline = deadline;
  if (deadline < next_deadline) {
    next_deadline = deadline;
    conns_cv.notify_all();
  }
}

// How long a parked connection may wait: from now, timeout, or for ever when
// it is zero.
static Clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

bool Server::Impl::Adopt(int fd, std::string peer, std::string ip) {
  Slot* slot;
  {
    std::lock_guard lock(conns_mu);
    if (free_slots.empty()) {
      slot = slots.emplace_back(std::make_unique<Slot>()).get();
    } else {
      slot = free_slots.back();
      free_slots.pop_back();
    }
    slot->id = next_id++;
  }
  // An ended connection's slot is touched here by this thread alone: a
  // pool thread takes it only once Add has parked it.
  slot->fd = fd;
  slot->idle = true;
  slot->kept_alive = false;
  slot->parked = false;
  slot->deadline = Clock::time_point::max();
  slot->expired = false;
  slot->evicted = false;
  try {
    slot->conn = std::make_unique<Conn>(this, slot, slot->id, fd, std::move(peer), std::move(ip));
  } catch (const std::exception& e) {
    logger::Warnf("http: cannot take a new connection on: {}", e.what());
    std::lock_guard lock(conns_mu);
    slot->fd = -1;
    free_slots.push_back(slot);
    return false;
  }
  {
    std::lock_guard lock(conns_mu);
    // A new connection has the header time-out to begin its first request:
    // one that never sends a byte is no idle keep-alive connection.
    auto wait = opts.header_timeout.count() > 0 ? opts.header_timeout : opts.idle_timeout;
    slot->idle_since = Clock::now();
    ParkLocked(slot, DeadlineAfter(wait));
    conns[slot->id] = slot;
    ++open;
  }
  // From here on a pool thread may take it.
  if (!pool->Add(fd, slot)) {
    logger::Warnf("http: cannot watch a new connection: {}", std::strerror(errno));
    End(slot);
  }
  return true;
}

bool Server::Impl::Unpark(Slot* slot) {
  slot->parked = false;
  slot->kept_alive = false;
  // Cleared before stopping is read, as Stop sets stopping before it looks
  // for idle connections: either Stop shuts this one down or it is seen
  // here (or at the next park) and ends.
  slot->idle = false;
  if (stopping || slot->evicted || slot->expired) {
    slot->idle = true;
    return false;
  }
  return true;
}

void Server::Impl::Serve(Slot* slot) {
  // How it was parked, for a serve that finds nothing to read: it parks
  // again as it was, its time-out running on.
  const bool was_kept_alive = slot->kept_alive;
  const Clock::time_point was_idle_since = slot->idle_since;
  const Clock::time_point was_deadline = slot->deadline;
  if (!Unpark(slot)) {
    End(slot);
    return;
  }
  Conn& c = *slot->conn;
  bool served = false;
  for (;;) {
    Served turn = Served::kEnd;
    // Nothing a client sends may end the process: whatever escapes the
    // connection's own handling ends this connection only.
    try {
      turn = c.ServeOne();
    } catch (const std::exception& e) {
      logger::Errorf("http: connection {} failed: {}", slot->id, e.what());
    } catch (...) {
      logger::Errorf("http: connection {} failed", slot->id);
    }
    if (turn == Served::kEnd) break;
    if (turn == Served::kKeep) {
      served = true;
      // A pipelined request already read goes on at once, and so does a
      // look at a socket that may hold more than the last read took.
      if (c.buffered() > 0 || !c.drained()) {
        if (stopping.load()) break;
        continue;
      }
    }
    int fd;
    {
      std::lock_guard lock(conns_mu);
      if (stopping) break;
      slot->idle = true;
      if (served) {
        slot->kept_alive = true;
        slot->idle_since = Clock::now();
        ParkLocked(slot, DeadlineAfter(opts.idle_timeout));
      } else {
        slot->kept_alive = was_kept_alive;
        slot->idle_since = was_idle_since;
        ParkLocked(slot, was_deadline);
      }
      fd = slot->fd;
    }
    // Marked parked before the pool has it: once parked, another thread may
    // take it, and this one must not touch it any more.
    if (pool->Park(fd, slot)) return;
    // Bytes came since the last read: serve them.
    if (!Unpark(slot)) break;
  }
  End(slot);
}

void Server::Impl::End(Slot* slot) {
  int fd;
  {
    std::lock_guard lock(conns_mu);
    fd = slot->fd;
    slot->parked = false;
  }
  pool->Forget(fd, slot);
  bool hijacked = slot->conn->hijacked();
  bool aborted = slot->conn->aborted();
  slot->conn.reset();
  if (aborted) {
    linger l{1, 0};  // close() then sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (!hijacked) {
    // A hijacked socket ends however its new owner chose (FIN or RST).
    ::shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard lock(conns_mu);
  ::close(fd);
  slot->fd = -1;
  --open;
  if (slot->evicted) --evicted;
  conns.erase(slot->id);
  free_slots.push_back(slot);
  conns_cv.notify_all();
}

void Server::Impl::Refuse(int fd, std::string_view why) {
  std::string text = fmt::format("503 Service Unavailable: {}", why);
  std::string msg = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      text.size(), text);
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset that can destroy
  // the answer before the client reads it; take what has already come.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

bool Server::Impl::EvictOldestIdle() {
  Slot* oldest = nullptr;
  for (auto& [id, s] : conns) {
    if (!s->kept_alive || s->evicted || s->fd < 0) continue;
    if (oldest == nullptr || s->idle_since < oldest->idle_since) oldest = s;
  }
  if (oldest == nullptr) return false;
  // Its pool thread wakes to the shutdown and ends it; a request that
  // crossed the close meets a closed connection, as it could at any idle
  // time-out.
  ::shutdown(oldest->fd, SHUT_RDWR);
  oldest->evicted = true;
  ++evicted;
  return true;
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
    bool full;
    {
      std::lock_guard lock(conns_mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      // Idle keep-alive connections give way to new ones: a client that
      // keeps many open and unused must not shut others out until their
      // idle time-out.
      full = open - evicted >= opts.max_connections && !EvictOldestIdle();
    }
    if (full) {
      Refuse(fd, "too many connections");
      continue;
    }
    std::string ip;
    std::string peer = PeerString(ss, &ip);
    if (!Adopt(fd, std::move(peer), std::move(ip))) Refuse(fd, "server busy");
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
  auto monitor = HangupMonitor::Create();
  if (!monitor) return tl::unexpected(monitor.error());
  // Every connection may be in a handler at once, and one more thread then
  // waits for the next one that turns readable.
  Impl* im = impl_.get();
  auto pool = ReadyPool::Create([im](ReadyPool::Item* slot) { im->Serve(static_cast<Impl::Slot*>(slot)); },
                                std::min<std::size_t>(impl_->opts.max_connections, SIZE_MAX - 1) + 1);
  if (!pool) return tl::unexpected(pool.error());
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
  impl_->monitor = std::move(*monitor);
  impl_->pool = std::move(*pool);
  impl_->timer = std::jthread([impl = impl_.get()] { impl->TimerLoop(); });
  impl_->acceptor = std::jthread([impl = impl_.get()] { impl->AcceptLoop(); });
  return impl_->addr;
}

Endpoint Server::Addr() const { return impl_->addr; }

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->open;
}

std::size_t Server::LingeringConnections() const {
  return static_cast<std::size_t>(std::max(0, impl_->lingering.load(std::memory_order_relaxed)));
}

std::size_t Server::IdleConnections() const {
  std::lock_guard lock(impl_->conns_mu);
  std::size_t n = 0;
  for (const auto& [id, s] : impl_->conns) n += s->kept_alive && !s->evicted ? 1 : 0;
  return n;
}

void Server::Impl::StopAcceptingLocked() {
  {
    std::lock_guard lock(conns_mu);
    if (stopped) return;
    stopping = true;
    for (auto& [id, s] : conns) {
      if (s->idle && s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
  }
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  if (acceptor.joinable()) acceptor.join();
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
}

void Server::StopAccepting() {
  std::lock_guard stop_lock(impl_->stop_mu);
  impl_->StopAcceptingLocked();
}

Status Server::Stop(const base::Context& ctx) {
  Impl& im = *impl_;
  std::lock_guard stop_lock(im.stop_mu);
  {
    std::lock_guard lock(im.conns_mu);
    if (im.stopped) return {};
  }
  im.StopAcceptingLocked();
  bool forced = false;
  {
    std::unique_lock lock(im.conns_mu);
    while (!im.conns.empty()) {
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
      // The handlers see their contexts end and return; their connections
      // then end on the pool's threads.
      im.conns_cv.wait(lock, [&] { return im.conns.empty(); });
    }
    im.stopped = true;
    im.timer_stop = true;
    im.conns_cv.notify_all();
  }
  if (im.timer.joinable()) im.timer.join();
  if (im.pool) im.pool->Stop();
  im.monitor.reset();
  if (forced) return tl::unexpected(ctx.Err().error());
  return {};
}

}  // namespace brindell::net
