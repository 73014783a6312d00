// A loopback port for a test's own server or child: the kernel picks a free
// one, the socket is released, and the caller binds it right after.
#pragma once

namespace brindell::testkit {

int FreeLoopbackPort();

}  // namespace brindell::testkit
