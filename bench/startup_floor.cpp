// The floor of scripts/bench startup: a program that only binds the API's
// address and answers GET /v1/models with an empty list, on the same HTTP
// server as the program, until SIGTERM or SIGINT.
//   bench_startup_floor <port>
// The time from its exec to its first answer is what a start of brindell
// cannot go below; the benchmark measures both the same way in one run.
#include "net/http/router.h"
#include "net/server.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace brindell;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_startup_floor <port>\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread leaves them to sigwait.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  net::Router router;
  router.GET("/v1/models", [](net::ResponseWriter& w, net::Request&) {
    net::WriteJSON(w, 200, {{"object", "list"}, {"data", nlohmann::json::array()}});
  });
  net::Server server(router.AsHandler());
  auto ep = server.Listen("127.0.0.1", std::atoi(argv[1]));
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&quit, &sig);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)server.Stop(ctx);
  return 0;
}
