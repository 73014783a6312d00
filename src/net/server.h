// The HTTP/1.1 server: one thread per connection running blocking handler
// code, keep-alive and pipelining, size limits (413/431), idle time-outs, a
// per-request Context that ends when the client goes away, and a graceful
// Stop after which no handler thread is left.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brindell::net {

struct ServerOptions {
  // Request line plus header fields; more answers 431.
  std::size_t max_header_bytes = 1 << 20;
  // Request body; a larger declared length answers 413 before the handler
  // runs, a larger streamed body fails the handler's reads with kBodyTooLargeCode.
  std::uint64_t max_body_bytes = 2ULL << 30;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // How long the request line and headers may take once a request has begun.
  std::chrono::milliseconds header_timeout{30000};
  // Longest pause while a handler reads the body or writes the response;
  // zero waits as long as the request's Context lives.
  std::chrono::milliseconds io_timeout{0};
};

// A bound address.
struct Endpoint {
  std::string host;  // "127.0.0.1", "::1", "0.0.0.0"
  int port = 0;
  // "127.0.0.1:8080" or "[::1]:8080".
  std::string String() const;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Stops by force if still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving on
  // background threads. Returns the bound address once the socket listens.
  base::Result<Endpoint> Listen(std::string_view host, int port);
  // The bound address; port 0 before Listen.
  Endpoint Addr() const;

  // Stops accepting, closes idle connections, lets running requests finish
  // (their connections then close) until ctx ends; then cancels the
  // remaining requests' contexts, closes their sockets and waits for their
  // handlers to return. Returns ctx's error when it had to force. Safe to
  // call more than once.
  base::Status Stop(const base::Context& ctx);

  // Connections currently open (for tests and diagnostics).
  std::size_t OpenConnections() const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindell::net
