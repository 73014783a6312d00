// The ending every small loopback fake shares: serve the handler on
// 127.0.0.1 at a port the system picks, print "listening <port>" on standard
// output (tests read the port from it), and serve until SIGTERM or SIGINT.
#pragma once

#include "net/server.h"

namespace brindell::toolserve {

// Returns the process's exit code: 0 after a stop signal, 1 when the
// listener could not be opened (the reason on standard error).
int ServeOnLoopbackUntilStopped(const net::Handler& handler);

}  // namespace brindell::toolserve
