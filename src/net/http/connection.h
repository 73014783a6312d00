// Internal: what the WebSocket upgrade needs of a server connection. Not for
// handlers; they upgrade through websocket.h.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string>

namespace brindell::net::detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // Takes the socket over: the server sends nothing more on it and closes
  // the connection when the handler returns. Returns a duplicate descriptor
  // of the socket and, in *buffered, bytes already read past the request head.
  virtual base::Result<int> Hijack(std::string* buffered) = 0;
  // True iff the response has begun (a hijack is then refused).
  virtual bool ResponseStarted() const = 0;
  // Fails every later write and resets the connection (RST) once the handler returns.
  virtual void Abort() = 0;
  // The uid owning the peer's socket (Request::PeerUid), the same answer for
  // every request of the connection.
  virtual base::Result<std::uint32_t> PeerUid() = 0;
};

}  // namespace brindell::net::detail
