// The HTTP transfer seam of the downloader: the few calls it makes of an
// HTTP client. The production client comes from src/net; tests may hand in
// any other implementation through Options::NewClient.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brindell::downloader {

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  net::Header header;
};

struct TransferResponse {
  int status = 0;
  net::Header header;
  // -1 when the response declared no length.
  std::int64_t content_length = -1;
  // Never null. Dropping it unread closes the body.
  std::unique_ptr<net::BodyReader> body;
};

// What the downloader asks of a client when it (re)builds one. Tests build
// clients with short limits through Options::NewClient.
struct ClientSettings {
  // Redirects are followed only to https addresses (net::ClientOptions).
  bool https_redirects_only = false;
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 10;
  std::chrono::milliseconds idle_conn_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // From the request having gone out to the response head.
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // TCP keep-alive probe interval.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  // A body that sends nothing for this long has stalled: the request fails
  // with a time-out, which the retry loops repeat. A minute is far beyond
  // the pauses of a healthy server and short against the whole-request limit
  // (24 h by default).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  bool attempt_http2 = true;
  bool proxy_from_environment = true;
  // Whole-request limit including the body; 0 means none.
  std::chrono::milliseconds timeout{0};
};

class TransferClient {
 public:
  virtual ~TransferClient() = default;
  // Sends req and returns once the response headers are in; the body is
  // read from the response. Ends early when ctx ends.
  virtual base::Result<TransferResponse> Do(const base::Context& ctx, const TransferRequest& req) = 0;
  // Closes pooled connections that are not in use.
  virtual void CloseIdleConnections() = 0;
};

using ClientFactory = std::function<std::shared_ptr<TransferClient>(const ClientSettings&)>;

// The client of src/net with these settings.
std::shared_ptr<TransferClient> NewNetClient(const ClientSettings& settings);

}  // namespace brindell::downloader
