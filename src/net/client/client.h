// The HTTP(S) client over libcurl: streamed request and response bodies,
// redirects with a limit, connect / response-head / whole-exchange / idle
// time-outs, TCP keep-alive, Context
// cancellation (within 100 ms, also while a body is being read), connection
// reuse across requests of one Client, proxies from http_proxy / https_proxy
// / no_proxy (loopback always direct), and TLS verification on. Engines, hubs and web services are
// all reached through it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::net {

// Error codes of client failures (besides base::kCanceledCode /
// kDeadlineExceededCode when the Context ended, and kTimeoutCode for every
// time-out of the options, stalls included).
inline constexpr std::string_view kTooManyRedirectsCode = "http_too_many_redirects";
inline constexpr std::string_view kConnectFailedCode = "http_connect_failed";
// A redirect led where ClientOptions::https_redirects_only forbids.
inline constexpr std::string_view kRedirectRefusedCode = "http_redirect_refused";
// The body ended before its declared length (the message keeps curl's text).
inline constexpr std::string_view kBodyTruncatedCode = "http_body_truncated";
// Sending or receiving failed mid-exchange (reset, nothing received): kConnectionClosedCode.

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // Whole exchange, body included; zero for none.
  std::chrono::milliseconds timeout{0};
  // Longest wait for the final response head once the request (body
  // included) has gone out, per redirect hop; zero for none. Off by default:
  // an engine may think for minutes before it answers a request.
  std::chrono::milliseconds response_header_timeout{0};
  // Longest wait for the next body byte while the caller is reading; zero
  // for none. Time the caller spends away from the body does not count.
  std::chrono::milliseconds idle_timeout{0};
  // TCP keep-alive: idle time before the first probe and between probes
  // (whole seconds); zero leaves keep-alive off.
  std::chrono::milliseconds keep_alive{0};
  // Connections kept open for reuse by this client's requests; zero keeps
  // libcurl's own limit (4 per transfer).
  int max_idle_connections = 0;
  // A pooled connection idle longer than this is not reused but closed
  // (whole seconds); zero keeps libcurl's own (118 s).
  std::chrono::milliseconds idle_connection_timeout{0};
  // Redirects followed at most; 0 returns the 3xx answer itself.
  int max_redirects = 10;
  // Follows a redirect only to an https address: one that leads to plain
  // http fails the request with kRedirectRefusedCode.
  bool https_redirects_only = false;
  bool verify_tls = true;
  // Response status line plus headers; more fails the request.
  std::size_t max_response_header_bytes = 1 << 20;
  // An explicit proxy URL; empty uses the environment's http_proxy,
  // https_proxy and no_proxy; "none" uses no proxy at all.
  std::string proxy;
  std::string user_agent = "brindell";
  // Bytes libcurl receives into per read of a transfer; zero keeps its own
  // 16 KiB. Bulk downloads read far fewer times with a larger one.
  std::size_t receive_buffer = 0;
};

// What to send. The body is either fixed bytes or a stream.
struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // A streamed body read on the caller's thread while sending; sent chunked
  // unless body_length says how long it is. Must outlive the exchange.
  BodyReader* body_reader = nullptr;
  std::int64_t body_length = -1;
  // Read body_reader on a helper thread, so that the response streams in
  // while the body still trickles out (live audio up, events down). The
  // reader must then end (or fail) for the exchange to finish.
  bool duplex = false;
  // Overrides ClientOptions::timeout for this request when set.
  std::optional<std::chrono::milliseconds> timeout;
};

// A response whose body is still arriving. Reading honours the Context the
// request was sent with; destroying the response ends the exchange.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int status = 0;
  Header header;
  // The URL that answered (after redirects).
  std::string url;

  virtual BodyReader& Body() = 0;
  // The rest of the body; more than limit bytes fail with kBodyTooLargeCode.
  base::Result<std::string> ReadAll(std::size_t limit = SIZE_MAX) { return net::ReadAll(Body(), limit); }
};

// A response read whole.
struct FullResponse {
  int status = 0;
  Header header;
  std::string url;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns once the final response head has arrived; the
  // body is read from the response. Fails on transport errors only: any
  // HTTP status is a response.
  base::Result<std::unique_ptr<ClientResponse>> Send(const base::Context& ctx, const ClientRequest& req);
  // Send, then read the whole body (at most max_body bytes).
  base::Result<FullResponse> Do(const base::Context& ctx, const ClientRequest& req,
                                std::size_t max_body = 256u << 20);
  base::Result<FullResponse> Get(const base::Context& ctx, std::string_view url);
  base::Result<FullResponse> Post(const base::Context& ctx, std::string_view url, std::string_view content_type,
                                  std::string body);
  // Send, then hand each piece of the body to on_data as it arrives; an
  // error from on_data ends the exchange and is returned. The head is in
  // *head (status, header, url; body empty) when head is given.
  base::Status Stream(const base::Context& ctx, const ClientRequest& req,
                      const std::function<base::Status(std::string_view)>& on_data, FullResponse* head = nullptr);

  const ClientOptions& options() const { return options_; }

  struct Shared;  // internal

  // Hooks for the guarded fetch: addresses pinned for host:port
  // ("host:port:addr,addr" entries) and a check run on every address curl
  // is about to connect to.
  struct ConnectGuard {
    std::vector<std::string> resolve;
    std::function<bool(std::string_view ip)> allow;
  };
  base::Result<std::unique_ptr<ClientResponse>> SendGuarded(const base::Context& ctx, const ClientRequest& req,
                                                            const ConnectGuard& guard);

 private:
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;
};

// The process's default client (default options); lives until exit.
Client& DefaultClient();

}  // namespace brindell::net
