// A loopback port for a test's own server or child: a free one is found, the
// socket is released, and the caller (or a child it starts) binds it later.
#pragma once

namespace brindell::testkit {

// A free port below the kernel's ephemeral range: no outgoing connection of
// a parallel test can take it between the test's pick and a child's bind,
// however late the child binds (the ports the kernel picks for listeners
// lie among those it hands connections).
int FreeLoopbackPort();

// A port p with p and p + 1 both free, for a child that listens on the port
// it is given and the next one; below the ephemeral range as above.
int FreeLoopbackPortPair();

// A loopback port where nothing answers, for as long as the object lives: the
// port stays bound without listening, so no other server of a parallel test
// can take it and no outgoing connection is handed it (a dial to a free
// ephemeral port can otherwise reach another test's listener, or connect to
// itself). Dials to it are refused. A child given this port cannot bind it.
class SilentLoopbackPort {
 public:
  SilentLoopbackPort();
  ~SilentLoopbackPort();
  SilentLoopbackPort(const SilentLoopbackPort&) = delete;
  SilentLoopbackPort& operator=(const SilentLoopbackPort&) = delete;

  // The held port, or 0 when no socket could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brindell::testkit
