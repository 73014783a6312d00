// Beast websocket streams over blocking sockets. Blocked calls are ended from
// other threads with shutdown() on the native socket, which is safe where
// closing the Asio object would not be.
#include "net/websocket.h"

#include "base/text.h"
#include "net/hijack.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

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

template <class Stream>
class BeastWebSocket : public WebSocket {
 public:
  template <class... Args>
  explicit BeastWebSocket(std::unique_ptr<asio::io_context> io, int fd, Args&&... args)
      : io_(std::move(io)), fd_(fd), ws_(std::forward<Args>(args)...) {}

  ~BeastWebSocket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  Stream& stream() { return ws_; }

  Result<WebSocketMessage> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      if (ec == ws::error::closed) {
        std::lock_guard lock(close_mu_);
        code_ = ws_.reason().code;
        reason_ = std::string(ws_.reason().reason.c_str());
        return tl::unexpected(Error(fmt::format("websocket: close {} {}", code_, reason_),
                                    std::string(kWebSocketClosedCode)));
      }
      return tl::unexpected(WsError("read", ec));
    }
    WebSocketMessage m;
    m.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  Status Write(MessageType type, std::string_view data) override {
    std::lock_guard lock(write_mu_);
    ws_.text(type == MessageType::kText);
    beast::error_code ec;
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    if (ec) return tl::unexpected(WsError("write", ec));
    return {};
  }

  Status Ping(std::string_view payload) override {
    std::lock_guard lock(write_mu_);
    beast::error_code ec;
    std::string_view p = payload.substr(0, 125);
    ws_.ping(ws::ping_data(p.data(), p.size()), ec);
    if (ec) return tl::unexpected(WsError("ping", ec));
    return {};
  }

  Status Close(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    beast::error_code ec;
    std::string_view why = reason.substr(0, 123);
    ws::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason.assign(why.data(), why.size());
    ws_.close(cr, ec);
    if (ec && ec != ws::error::closed && ec != asio::error::eof) return tl::unexpected(WsError("close", ec));
    return {};
  }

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
  std::unique_ptr<asio::io_context> io_;
  int fd_;
  Stream ws_;
  std::mutex write_mu_;          // serialises frames written by several threads
  mutable std::mutex close_mu_;  // guards code_ and reason_
  int code_ = 0;
  std::string reason_;
};

// A socket whose writes are whole and serialised: Beast answers pings from
// inside read(), so without this a pong could land in the middle of a frame
// that another thread is writing. Beast writes an unmasked frame (and, with
// a large write buffer, a masked one) in one write_some call.
class LockedTcp : public tcp::socket {
 public:
  using tcp::socket::socket;
  explicit LockedTcp(tcp::socket&& s) : tcp::socket(std::move(s)) {}

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    std::lock_guard lock(*frame_mu_);
    return asio::write(static_cast<tcp::socket&>(*this), buffers, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::shared_ptr<std::mutex> frame_mu_ = std::make_shared<std::mutex>();  // one frame on the wire at a time
};

// Closing works as for the plain socket underneath.
void teardown(beast::role_type role, LockedTcp& s, beast::error_code& ec) {
  ws::teardown(role, static_cast<tcp::socket&>(s), ec);
}
template <class TeardownHandler>
void async_teardown(beast::role_type role, LockedTcp& s, TeardownHandler&& handler) {
  ws::async_teardown(role, static_cast<tcp::socket&>(s), std::forward<TeardownHandler>(handler));
}

using PlainWs = ws::stream<LockedTcp>;
using TlsWs = ws::stream<beast::ssl_stream<tcp::socket>>;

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
  auto conn = std::make_unique<BeastWebSocket<PlainWs>>(std::move(io), fd, LockedTcp(std::move(sock)));
  PlainWs& s = conn->stream();
  s.read_message_max(options.max_message_bytes);
  http::request<http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.header.Entries()) req.insert(k, v);
  s.accept(req, ec);
  if (ec) return tl::unexpected(WsError("handshake", ec));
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
    auto conn = std::make_unique<BeastWebSocket<PlainWs>>(std::move(io), fd, LockedTcp(std::move(sock)));
    auto& s = conn->stream();
    s.read_message_max(options.max_message_bytes);
    s.write_buffer_bytes(1u << 20);  // masked frames then go out in one piece
    s.set_option(ws::stream_base::decorator(decorate));
    s.handshake(host_header, target, ec);
    out = std::move(conn);
  } else {
    auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ssl->set_default_verify_paths(ec);
    ssl->set_verify_mode(options.verify_tls ? asio::ssl::verify_peer : asio::ssl::verify_none);
    auto conn = std::make_unique<BeastWebSocket<TlsWs>>(std::move(io), fd, std::move(sock), *ssl);
    auto& s = conn->stream();
    s.read_message_max(options.max_message_bytes);
    if (options.verify_tls) s.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(s.next_layer().native_handle(), host.c_str());
    s.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (!ec) {
      s.set_option(ws::stream_base::decorator(decorate));
      s.handshake(host_header, target, ec);
    }
    // The TLS context must live as long as the stream.
    struct Holder : WebSocket {
      std::shared_ptr<asio::ssl::context> ssl;
      std::unique_ptr<WebSocket> inner;
      Result<WebSocketMessage> Read() override { return inner->Read(); }
      Status Write(MessageType t, std::string_view d) override { return inner->Write(t, d); }
      Status Ping(std::string_view p) override { return inner->Ping(p); }
      Status Close(int c, std::string_view r) override { return inner->Close(c, r); }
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
