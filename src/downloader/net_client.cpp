// The production TransferClient over the HTTP client of src/net.
#include "base/text/number.h"
#include "base/text/text.h"
#include "downloader/errors.h"
#include "downloader/transport.h"
#include "net/client/client.h"


namespace brindell::downloader {

namespace {

// A body that ends before its declared length is reported by curl as a
// closed transfer; the retry rules know it as an unexpected end of data.
bool CutShort(const base::Error& err) {
  const std::string& m = err.message();
  return m.find("transfer closed with") != std::string::npos || m.find("Partial file") != std::string::npos;
}

class ResponseBody : public net::BodyReader {
 public:
  explicit ResponseBody(std::unique_ptr<net::ClientResponse> resp) : resp_(std::move(resp)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = resp_->Body().Read(buf, n);
    if (!got && CutShort(got.error())) {
      return base::Err(base::Error(got.error().message(), std::string(kUnexpectedEOFCode)).WithCause(got.error()));
    }
    return got;
  }

 private:
  std::unique_ptr<net::ClientResponse> resp_;
};

class NetTransferClient : public TransferClient {
 public:
  explicit NetTransferClient(net::ClientOptions options) : client_(std::move(options)) {}

  base::Result<TransferResponse> Do(const base::Context& ctx, const TransferRequest& req) override {
    net::ClientRequest r;
    r.method = req.method;
    r.url = req.url;
    r.header = req.header;
    auto resp = client_.Send(ctx, r);
    if (!resp) return base::Err(resp.error());
    TransferResponse out;
    out.status = (*resp)->status;
    out.header = (*resp)->header;
    auto length = base::ParseInt<std::int64_t>(base::TrimSpace(out.header.Get("Content-Length")));
    if (length && *length >= 0) out.content_length = *length;
    out.body = std::make_unique<ResponseBody>(std::move(*resp));
    return out;
  }

  // Connections live in the client and close with it; a reconfiguration
  // drops the old client once its last download ends.
  void CloseIdleConnections() override {}

 private:
  net::Client client_;
};

}  // namespace

// The settings the client carries: connect, response-head,
// whole-request and idle limits, TCP keep-alive, the pool's size and idle
// age, proxies from the environment. curl has no separate TLS-handshake limit
// (the connect limit covers TCP and TLS together) and no per-host cap on idle
// connections; the downloader sends no bodies, so "100 Continue" never
// arises. HTTP/2 stays off: each request runs in a multi handle of its own,
// so requests could not share one HTTP/2 connection, and the ranges already
// run in parallel over HTTP/1.1 connections.
std::shared_ptr<TransferClient> NewNetClient(const ClientSettings& settings) {
  net::ClientOptions o;
  o.connect_timeout = settings.connect_timeout;
  o.timeout = settings.timeout;
  o.response_header_timeout = settings.response_header_timeout;
  o.idle_timeout = settings.idle_timeout;
  o.keep_alive = settings.keep_alive;
  o.max_idle_connections = settings.max_idle_conns;
  o.idle_connection_timeout = settings.idle_conn_timeout;
  o.max_redirects = 10;
  o.https_redirects_only = settings.https_redirects_only;
  // Empty: http_proxy / https_proxy / no_proxy from the environment.
  o.proxy = settings.proxy_from_environment ? "" : "none";
  // As large as the range copy buffer: a sixteenth of the reads and write
  // callbacks per byte of libcurl's 16 KiB, still small enough for the CPU cache.
  o.receive_buffer = 256 << 10;
  return std::make_shared<NetTransferClient>(std::move(o));
}

}  // namespace brindell::downloader
