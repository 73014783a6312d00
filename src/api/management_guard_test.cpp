// With LAN access on, the benchmark and OpenRouter routes answer only
// loopback peers; while the server listens on loopback only they answer
// every peer (the Host check guards them then). The peer address is set on
// the request, as the server does from the socket.
#include "api/benchmark_api.h"
#include "api/openrouter_settings_api.h"
#include "api/server_manager.h"

#include "platform/keyring.h"
#include "testing/port.h"
#include "testing/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace brindell::api {
namespace {

namespace mb = service::modelbenchmark;

// Counts the calls that got through to the service.
class CountingService : public BenchmarkService {
 public:
  std::atomic<int> calls{0};
  base::Status CancelRun(const base::Context&, const std::string&) override {
    ++calls;
    return base::Ok();
  }
  base::Status DeleteRun(const base::Context&, const std::string&) override {
    ++calls;
    return base::Ok();
  }
  base::Result<mb::ExportPayload> ExportRun(const base::Context&, const std::string&) override {
    ++calls;
    return mb::ExportPayload{};
  }
  base::Result<mb::RunRecord> GetRun(const base::Context&, const std::string&) override {
    ++calls;
    return mb::RunRecord{};
  }
  base::Result<std::vector<mb::RunListItem>> ListRuns(const base::Context&) override {
    ++calls;
    return std::vector<mb::RunListItem>{};
  }
  base::Result<mb::RunRecord> StartRunConfig(const base::Context&, const mb::RunConfig&) override {
    ++calls;
    return mb::RunRecord{};
  }
};

TEST(ManagementRoutes, ALANPeerIsRefusedOnEveryRouteWhileLANAccessIsOn) {
  std::mutex mu;
  std::string host = "127.0.0.1";
  const int port = testkit::FreeLoopbackPort();
  Manager server(
      [&] {
        std::lock_guard lock(mu);
        return std::pair{host, port};
      },
      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);

  auto service = std::make_shared<CountingService>();
  auto keyring = std::make_shared<platform::MemoryKeyring>();
  BenchmarkAPI benchmarks(service);
  OpenRouterSettingsAPI openrouter(std::make_shared<config::OpenRouterKeyStore>(keyring));
  net::Router router;
  benchmarks.SetupRoutes(router, LocalManagementMiddleware(server));
  openrouter.SetupRoutes(router, LocalManagementMiddleware(server));

  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"POST", "/api/benchmarks",
       R"({"model_name":"m","variants":["cpu"],"context_sizes":[1],"request":{"user_prompt":"x"}})"},
      {"GET", "/api/benchmarks", ""},
      {"GET", "/api/benchmarks/r1", ""},
      {"POST", "/api/benchmarks/r1/cancel", ""},
      {"DELETE", "/api/benchmarks/r1", ""},
      {"GET", "/api/benchmarks/r1/export", ""},
      {"GET", "/api/openrouter/settings", ""},
      {"PUT", "/api/openrouter/settings", R"({"api_key":"sk-from-the-lan-0000000000"})"},
  };
  auto call = [&](const Route& route, const char* peer) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(route.method, route.target, route.body);
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    router.ServeHTTP(w, r);
    return w.StatusCode();
  };

  {
    std::lock_guard lock(mu);
    host = "0.0.0.0";
  }
  server.Start();
  ASSERT_FALSE(server.LoopbackOnly());
  for (const auto& route : routes) {
    for (const char* peer : {"192.168.1.20", "10.0.0.7", "::ffff:192.168.1.20", "fe80::1"}) {
      EXPECT_EQ(call(route, peer), 403) << route.method << " " << route.target << " from " << peer;
    }
  }
  EXPECT_EQ(service->calls.load(), 0);
  EXPECT_FALSE(keyring->Get(config::kOpenRouterKeyringService, config::kOpenRouterKeyringAccount));
  for (const auto& route : routes) {
    for (const char* peer : {"127.0.0.1", "::1"}) {
      EXPECT_LT(call(route, peer), 400) << route.method << " " << route.target << " from " << peer;
    }
  }
  EXPECT_EQ(service->calls.load(), 2 * 7);  // cancel asks twice: the cancel, then the record
  ASSERT_TRUE(server.Stop(base::Context()));

  // Loopback only: every peer reaches the routes.
  {
    std::lock_guard lock(mu);
    host = "127.0.0.1";
  }
  server.Start();
  ASSERT_TRUE(server.LoopbackOnly());
  for (const auto& route : routes) EXPECT_LT(call(route, "192.168.1.20"), 400) << route.target;
  ASSERT_TRUE(server.Stop(base::Context()));
}

}  // namespace
}  // namespace brindell::api
