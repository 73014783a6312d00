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

}  // namespace brindell::testkit
