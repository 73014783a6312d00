#include "toolserve/serve.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>

namespace brindell::toolserve {

int ServeOnLoopbackUntilStopped(const net::Handler& handler) {
  // Blocked before the server's threads start, so that every thread inherits
  // the mask and only sigwait below takes the signal.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  net::Server server(handler, net::ServerOptions{});
  auto bound = server.Listen("127.0.0.1", 0);
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().message().c_str());
    return 1;
  }
  std::printf("listening %d\n", bound->port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace brindell::toolserve
