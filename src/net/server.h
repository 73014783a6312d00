// The HTTP/1.1 server: blocking handler code on a pool of threads that
// takes a connection whenever its next request begins, keep-alive and
// pipelining, size, field-count and connection limits
// (413/431/503), time-outs for heads, bodies, writes and idle connections, a
// per-request Context that ends when the client goes away, and a graceful
// Stop after which no handler thread is left.
//
// What ends a request's Context: the handler returning; the server stopping
// by force; the connection being reset (RST); the client's FIN; a write to
// the client failing. TCP cannot tell a client that closed its socket from
// one that only shut its sending side after a complete request (a
// half-close) and still reads the answer, so a FIN is always taken as the
// client leaving; requests pipelined before it start with their Context
// ended.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace brindell::net {

// The most refused connections that linger at once, taking in the rest of
// the body their answer came before so that their client can read it: each
// holds a thread of the server for up to ten seconds, and a peer that
// trickles its refused requests must not hold them all. Past it a refused
// connection closes at once, which resets a client still sending, so it
// stands well above a burst of honest oversized uploads.
inline constexpr int kMaxLingeringConnections = 64;

struct ServerOptions {
  // Request line plus header fields; more answers 431.
  std::size_t max_header_bytes = 64 << 10;
  // Header fields of one request, and trailer fields of a chunked body;
  // more answers 431 (fields) or fails the body read (trailers).
  std::size_t max_header_fields = 256;
  // Request body; a larger declared length answers 413 before the handler
  // runs, a larger streamed body fails the handler's reads with kBodyTooLargeCode.
  std::uint64_t max_body_bytes = 2ULL << 30;
  // Connections served at once. One more closes the kept-alive connection
  // that has waited longest for its next request and is served; when none
  // is waiting it is answered 503 and closed.
  std::size_t max_connections = 1024;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // How long a new connection may take to begin its first request, and the
  // request line and headers of any request may take once begun.
  std::chrono::milliseconds header_timeout{30000};
  // Longest pause while a handler reads the body or writes the response;
  // zero waits as long as the request's Context lives.
  std::chrono::milliseconds io_timeout{60000};
  // Once a body has been read for io_timeout, it must keep arriving at this
  // many bytes per second on average (counted from its start), so that a
  // body trickling in a byte at a time cannot hold a thread; zero turns the
  // check off. A request body is not for messages minutes apart: use a
  // WebSocket for that.
  std::uint64_t min_body_rate = 1024;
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
  // The first step of Stop, returning at once: the listener is closed (its
  // address is free for another server), idle connections are closed and
  // running requests go on, their connections closing as they finish. A
  // Stop must still follow.
  void StopAccepting();

  // Connections currently open (for tests and diagnostics).
  std::size_t OpenConnections() const;
  // Of those, the kept-alive ones waiting for their next request.
  std::size_t IdleConnections() const;
  // Of those, the refused ones held open a while so that their client reads
  // the answer.
  std::size_t LingeringConnections() const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindell::net
