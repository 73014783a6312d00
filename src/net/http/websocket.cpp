// Beast websocket streams, each driven by its own I/O thread once the
// handshake is done. Blocked calls are ended from other threads with
// shutdown() on the native socket, which is safe where closing the Asio
// object would not be.
#include "net/http/websocket.h"

#include "base/text/text.h"
#include "net/http/hijack.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace brindell::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Status;

namespace {

Error WsError(std::string_view what, const beast::error_code& ec) {
  return Error(fmt::format("websocket: {}: {}", what, ec.message()));
}

// One WebSocket connection. Beast's stream is not safe to touch from two
// threads at once, and a blocking read on one thread with a write on
// another does exactly that, so every operation runs on the connection's
// own I/O thread: callers hand it an asynchronous operation and wait for
// its end outside the stream. Beast allows one read and one write
// (including pings and the close) in flight at a time and answers pings
// inside the read; write_mu_ queues the writers.
template <class Stream>
class BeastWebSocket : public WebSocket {
 public:
  // client: this end dialled, so the frames it writes itself are masked.
  template <class... Args>
  explicit BeastWebSocket(std::unique_ptr<asio::io_context> io, int fd, bool client, Args&&... args)
      : io_(std::move(io)), fd_(fd), client_(client), ws_(std::forward<Args>(args)...) {}

  ~BeastWebSocket() override {
    if (thread_.joinable()) {
      asio::post(*io_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
      });
      work_.reset();
      thread_.join();
    } else {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    }
  }

  // The stream, for the handshake before Start.
  Stream& stream() { return ws_; }

  // Hands the stream to its I/O thread; call once, after the handshake.
  void Start() {
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::close) return;
      peer_closed_ = true;
      // After our own close frame the handshake is complete, but Beast,
      // which did not send that frame, would answer with a second one.
      // Ending our sending side instead fails that answer, and Read takes
      // the failure for the close it is (below).
      if (close_sent_) ::shutdown(fd_, SHUT_WR);
    });
    work_.emplace(asio::make_work_guard(*io_));
    thread_ = std::jthread([this] { io_->run(); });
  }

  Result<WebSocketMessage> Read() override {
    struct Outcome {
      beast::error_code ec;
      bool text = false;
      int code = 0;
      std::string reason;
    };
    beast::flat_buffer buf;
    Outcome out = OnIo<Outcome>([&](auto done) {
      ws_.async_read(buf, [this, done](beast::error_code ec, std::size_t) {
        Outcome o;
        o.ec = ec;
        o.text = ws_.got_text();
        // Once the peer's close frame is in, its code is the outcome: a
        // failure of what follows (our answer, the TCP teardown, which
        // the peer may cut short once it has our close) changes nothing.
        if (o.ec && peer_closed_) o.ec = ws::error::closed;
        if (o.ec == ws::error::closed) {
          o.code = ws_.reason().code;
          o.reason = std::string(ws_.reason().reason.c_str());
        }
        done(std::move(o));
      });
    });
    if (out.ec) {
      if (out.ec == ws::error::closed) {
        std::lock_guard lock(close_mu_);
        code_ = out.code;
        reason_ = out.reason;
        return tl::unexpected(Error(fmt::format("websocket: close {} {}", code_, reason_),
                                    std::string(kWebSocketClosedCode)));
      }
      return tl::unexpected(WsError("read", out.ec));
    }
    WebSocketMessage m;
    m.type = out.text ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  Status Write(MessageType type, std::string_view data) override {
    std::lock_guard lock(write_mu_);
    if (close_requested_) return tl::unexpected(Error("websocket: write: close sent"));
    auto ec = OnIo<beast::error_code>([&](auto done) {
      ws_.text(type == MessageType::kText);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    if (ec) return tl::unexpected(WsError("write", ec));
    return {};
  }

  Status Ping(std::string_view payload) override {
    std::lock_guard lock(write_mu_);
    if (close_requested_) return tl::unexpected(Error("websocket: ping: close sent"));
    std::string_view p = payload.substr(0, 125);
    ws::ping_data pd(p.data(), p.size());
    auto ec = OnIo<beast::error_code>([&](auto done) { ws_.async_ping(pd, [done](beast::error_code ec) { done(ec); }); });
    if (ec) return tl::unexpected(WsError("ping", ec));
    return {};
  }

  Status Close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    if (close_requested_) return tl::unexpected(Error("websocket: close: close sent"));
    close_requested_ = true;
    std::string_view why = reason.substr(0, 123);
    ws::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason.assign(why.data(), why.size());
    auto ec = OnIo<beast::error_code>([&](auto done) { ws_.async_close(cr, [done](beast::error_code ec) { done(ec); }); });
    if (ec && ec != ws::error::closed && ec != asio::error::eof) return tl::unexpected(WsError("close", ec));
    return {};
  }

  // Beast's own close cannot be used with a read in flight: its handshake
  // takes the read side over and drops data frames until the answer. So
  // the frame is written below Beast, on the I/O thread, which is the only
  // one touching the stream.
  Status SendClose(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    if (close_requested_) return {};
    close_requested_ = true;
    const std::string frame = CloseFrame(code, reason);
    auto ec = OnIo<beast::error_code>([&](auto done) {
      // The peer closed first: Beast's reader answers that itself.
      if (peer_closed_) return done(beast::error_code());
      close_sent_ = true;
      asio::async_write(ws_.next_layer(), asio::buffer(frame),
                        [done](beast::error_code ec, std::size_t) { done(ec); });
    });
    if (ec) return tl::unexpected(WsError("close", ec));
    return {};
  }

  // shutdown() on the descriptor is safe from any thread, and the I/O
  // thread's pending operations then end with an error.
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

  int close_code() const override {
    std::lock_guard lock(close_mu_);
    return code_;
  }
  std::string close_reason() const override {
    std::lock_guard lock(close_mu_);
    return reason_;
  }

 private:
  // Runs start(done) on the I/O thread and waits until the operation it
  // starts calls done(result).
  template <class T, class Start>
  T OnIo(Start&& start) {
    std::promise<T> result;
    auto fut = result.get_future();
    auto done = [&result](T v) { result.set_value(std::move(v)); };
    asio::post(*io_, [&start, done] { start(done); });
    return fut.get();
  }

  // A close frame (RFC 6455 5.5.1) with code and up to 123 bytes of reason,
  // masked when this end is the client.
  std::string CloseFrame(int code, std::string_view reason) const {
    reason = reason.substr(0, 123);
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xff);
    payload += static_cast<char>(code & 0xff);
    payload.append(reason);
    std::string frame;
    frame += static_cast<char>(0x88);  // FIN, opcode close
    frame += static_cast<char>((client_ ? 0x80 : 0) | payload.size());
    if (client_) {
      unsigned char key[4];
      if (RAND_bytes(key, sizeof key) != 1) std::fill(std::begin(key), std::end(key), 0);
      frame.append(reinterpret_cast<const char*>(key), sizeof key);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return frame + payload;
  }

  std::unique_ptr<asio::io_context> io_;
  int fd_;
  const bool client_;
  Stream ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex write_mu_;          // one write, ping or close in flight at a time
  mutable std::mutex close_mu_;  // guards code_ and reason_
  int code_ = 0;
  std::string reason_;
  bool close_requested_ = false;  // guarded by write_mu_
  // Touched on the I/O thread only: our close frame is on its way, and the
  // peer's has arrived.
  bool close_sent_ = false;
  bool peer_closed_ = false;
  std::jthread thread_;  // last: joined before the stream goes
};

using PlainWs = ws::stream<tcp::socket>;
// Asio's own TLS stream: Beast's ssl_stream wrapper declares its teardown
// hooks twice, which clang rightly finds ambiguous.
using TlsWs = ws::stream<asio::ssl::stream<tcp::socket>>;

bool HeaderHasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const std::string& v : r.header.Values(name)) {
    for (const std::string& t : base::Split(v, ",")) {
      if (base::EqualFoldASCII(base::TrimSpace(t), token)) return true;
    }
  }
  return false;
}

std::string HostPart(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    return std::string(hostport.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(hostport.substr(0, hostport.find(':')));
}

}  // namespace

bool IsWebSocketUpgrade(const Request& r) {
  return r.method == "GET" && HeaderHasToken(r, "Connection", "upgrade") && HeaderHasToken(r, "Upgrade", "websocket");
}

bool DefaultOriginCheck(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  std::size_t scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view rest = std::string_view(origin).substr(scheme + 3);
  std::string host = base::ToLowerASCII(HostPart(rest.substr(0, rest.find('/'))));
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  return host == base::ToLowerASCII(HostPart(r.host));
}

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options) {
  if (!HeaderHasToken(r, "Connection", "upgrade")) {
    WriteText(w, 400, "Bad Request");
    return base::Err("websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r, "Upgrade", "websocket")) {
    WriteText(w, 400, "Bad Request");
    return base::Err("websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    WriteText(w, 405, "Method Not Allowed");
    return base::Err("websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (r.header.Get("Sec-WebSocket-Version") != "13") {
    w.Headers().Set("Sec-WebSocket-Version", "13");
    WriteText(w, 400, "Bad Request");
    return base::Err("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  bool origin_ok = options.check_origin ? options.check_origin(r) : DefaultOriginCheck(r);
  if (!origin_ok) {
    WriteText(w, 403, "Forbidden");
    return base::Err("websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (r.header.Get("Sec-WebSocket-Key").empty()) {
    WriteText(w, 400, "Bad Request");
    return base::Err("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  }
  std::string buffered;
  auto raw = Hijack(r, &buffered);
  if (!raw) return tl::unexpected(raw.error());
  int fd = (*raw)->Release();

  auto io = std::make_unique<asio::io_context>();
  tcp::socket sock(*io);
  beast::error_code ec;
  sock.assign(r.remote_ip.find(':') != std::string::npos ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return tl::unexpected(WsError("assign", ec));
  auto conn = std::make_unique<BeastWebSocket<PlainWs>>(std::move(io), fd, false, std::move(sock));
  PlainWs& s = conn->stream();
  s.read_message_max(options.max_message_bytes);
  http::request<http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.header.Entries()) req.insert(k, v);
  s.accept(req, ec);
  if (ec) return tl::unexpected(WsError("handshake", ec));
  conn->Start();
  return std::unique_ptr<WebSocket>(std::move(conn));
}

Result<std::unique_ptr<WebSocket>> DialWebSocket(const base::Context& parent, std::string_view url_in,
                                                 const DialOptions& options) {
  std::string url(url_in);
  std::size_t sep = url.find("://");
  // Blanks and control bytes would go into the request line of the handshake.
  bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
  if (sep == std::string::npos || !clean) return base::Err("websocket: malformed URL {}", base::Quote(url));
  std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  bool tls;
  if (scheme == "ws" || scheme == "http") {
    tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    tls = true;
  } else {
    return base::Err("websocket: bad scheme {}", base::Quote(scheme));
  }
  std::string rest = url.substr(sep + 3);
  std::size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = HostPart(hostport);
  std::string port;
  std::size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && (hostport.front() != '[' || colon > hostport.find(']'))) {
    port = hostport.substr(colon + 1);
  } else {
    port = tls ? "443" : "80";
  }

  auto [ctx, cancel] = base::WithTimeout(parent, options.handshake_timeout);
  auto io = std::make_unique<asio::io_context>();
  tcp::resolver resolver(*io);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return tl::unexpected(WsError("dial " + hostport, ec));
  tcp::socket sock(*io);
  // The context (and the handshake time-out) ends blocked calls by shutting
  // the socket down under them.
  struct Watch {
    std::mutex mu;  // guards fd
    int fd = -1;
  };
  auto watch = std::make_shared<Watch>();
  std::uint64_t cb = ctx.OnDone([watch] {
    std::lock_guard lock(watch->mu);
    if (watch->fd >= 0) ::shutdown(watch->fd, SHUT_RDWR);
  });
  auto unwatch = [&] {
    ctx.RemoveCallback(cb);
    std::lock_guard lock(watch->mu);
    watch->fd = -1;
  };
  for (const auto& entry : results) {
    sock.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    {
      std::lock_guard lock(watch->mu);
      watch->fd = sock.native_handle();
    }
    if (ctx.Done()) break;
    sock.connect(entry.endpoint(), ec);
    if (!ec) break;
    {
      std::lock_guard lock(watch->mu);
      watch->fd = -1;
    }
    beast::error_code ignored;
    sock.close(ignored);
  }
  if (ec || ctx.Done() || !sock.is_open()) {
    unwatch();
    if (ctx.Done()) return tl::unexpected(base::Wrap(ctx.Err().error(), "websocket: dial {}: {}", hostport));
    return tl::unexpected(WsError("dial " + hostport, ec ? ec : asio::error::host_not_found));
  }
  sock.set_option(tcp::no_delay(true), ec);
  int fd = sock.native_handle();
  std::string host_header = hostport;

  auto decorate = [&](ws::request_type& req) {
    for (const auto& [k, v] : options.header.Entries()) {
      if (ValidHeaderName(k)) req.set(k, CleanHeaderValue(v));
    }
  };
  std::unique_ptr<WebSocket> out;
  if (!tls) {
    auto conn = std::make_unique<BeastWebSocket<PlainWs>>(std::move(io), fd, true, std::move(sock));
    auto& s = conn->stream();
    s.read_message_max(options.max_message_bytes);
    s.set_option(ws::stream_base::decorator(decorate));
    s.handshake(host_header, target, ec);
    if (!ec) conn->Start();
    out = std::move(conn);
  } else {
    auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ssl->set_default_verify_paths(ec);
    ssl->set_verify_mode(options.verify_tls ? asio::ssl::verify_peer : asio::ssl::verify_none);
    auto conn = std::make_unique<BeastWebSocket<TlsWs>>(std::move(io), fd, true, std::move(sock), *ssl);
    auto& s = conn->stream();
    s.read_message_max(options.max_message_bytes);
    if (options.verify_tls) s.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(s.next_layer().native_handle(), host.c_str());
    s.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (!ec) {
      s.set_option(ws::stream_base::decorator(decorate));
      s.handshake(host_header, target, ec);
    }
    if (!ec) conn->Start();
    // The TLS context must live as long as the stream.
    struct Holder : WebSocket {
      std::shared_ptr<asio::ssl::context> ssl;
      std::unique_ptr<WebSocket> inner;
      Result<WebSocketMessage> Read() override { return inner->Read(); }
      Status Write(MessageType t, std::string_view d) override { return inner->Write(t, d); }
      Status Ping(std::string_view p) override { return inner->Ping(p); }
      Status Close(int c, std::string_view r) override { return inner->Close(c, r); }
      Status SendClose(int c, std::string_view r) override { return inner->SendClose(c, r); }
      void Abort() override { inner->Abort(); }
      int close_code() const override { return inner->close_code(); }
      std::string close_reason() const override { return inner->close_reason(); }
      ~Holder() override { inner.reset(); }
    };
    auto holder = std::make_unique<Holder>();
    holder->ssl = ssl;
    holder->inner = std::move(conn);
    out = std::move(holder);
  }
  unwatch();
  if (ec) {
    if (ctx.Done()) return tl::unexpected(base::Wrap(ctx.Err().error(), "websocket: handshake {}: {}", url));
    return tl::unexpected(WsError("handshake " + url, ec));
  }
  return out;
}

}  // namespace brindell::net
