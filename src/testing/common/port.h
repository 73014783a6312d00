// A loopback port for a test's own server or child: the kernel picks a free
// one, the socket is released, and the caller binds it right after.
#pragma once

namespace brindell::testkit {

int FreeLoopbackPort();

// A port p with p and p + 1 both free, for a child that listens on the port
// it is given and the next one. It lies below the kernel's ephemeral range,
// so that no outgoing connection of the test can take p + 1 before the
// child binds it (the kernel hands connections the ports next to the ones
// it gives to listeners).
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
