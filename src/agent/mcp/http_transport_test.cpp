// The older SSE transport against small loopback servers: where its
// messages, and the configured headers with them, may go.
#include "agent/mcp/transport.h"

#include "net/client/sse.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::mcp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An event stream at "/sse" that names endpoint and stays open until the client leaves.
void ServeEndpoint(testkit::FakeServer& server, std::string endpoint) {
  server.Handle("GET", "/sse", [endpoint](net::ResponseWriter& w, net::Request& r) {
    net::PrepareSSE(w);
    if (!net::WriteSSE(w, "endpoint", endpoint)) return;
    // A comment now and then finds out when the client has gone.
    while (!r.ctx.WaitFor(50ms)) {
      if (!w.Write(":\n\n") || !w.Flush()) return;
    }
  });
}

ConnectionConfig SecretConfig(const testkit::FakeServer& server) {
  return {.transport = "sse",
          .server_url = server.URL("/sse"),
          .headers = {{"Authorization", "Bearer secret-token"}},
          .timeout = 30s};
}

TEST(SSETransport, AnEndpointOnAnotherOriginIsAnErrorAndGetsNothing) {
  testkit::FakeServer elsewhere;
  elsewhere.RespondJSON("POST", "/messages", 202, Json::object());
  const std::string other_port = std::to_string(elsewhere.port());
  const std::vector<std::function<std::string(const testkit::FakeServer&)>> endpoints = {
      [&](const testkit::FakeServer&) { return elsewhere.URL("/messages"); },
      [&](const testkit::FakeServer&) { return "//127.0.0.1:" + other_port + "/messages"; },
      // The same port under another host name or scheme is another origin too.
      [](const testkit::FakeServer& s) { return "http://localhost:" + std::to_string(s.port()) + "/messages"; },
      [](const testkit::FakeServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()) + "/messages"; },
      [](const testkit::FakeServer&) { return std::string("ftp://127.0.0.1/messages"); },
  };
  for (const auto& endpoint_of : endpoints) {
    testkit::FakeServer server;
    const std::string endpoint = endpoint_of(server);
    ServeEndpoint(server, endpoint);
    auto transport = NewSSETransport(SecretConfig(server));
    auto started = transport->Start(base::Context(), [](Json) {}, [](const base::Error&) {});
    ASSERT_FALSE(started) << endpoint;
    EXPECT_THAT(started.error().message(), HasSubstr("another origin")) << endpoint;
    EXPECT_THAT(started.error().message(), HasSubstr(endpoint.substr(endpoint.find("/messages")))) << endpoint;
  }
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

TEST(SSETransport, TheStreamsOwnOriginGetsTheMessagesWithTheirHeaders) {
  testkit::FakeServer server;
  server.RespondJSON("POST", "/messages", 202, Json::object());
  // Written in full, the scheme in capitals.
  ServeEndpoint(server, "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/messages?sessionId=s1");
  auto transport = NewSSETransport(SecretConfig(server));
  auto started = transport->Start(base::Context(), [](Json) {}, [](const base::Error&) {});
  ASSERT_TRUE(started) << started.error().message();
  auto sent = transport->Send(base::Context(), {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_TRUE(sent) << sent.error().message();
  transport->Close();
  ASSERT_EQ(server.CountPath("/messages"), 1u);
  for (const auto& r : server.Requests()) {
    if (r.path == "/messages") {
      EXPECT_EQ(r.Query("sessionId"), "s1");
      EXPECT_EQ(r.header.Get("Authorization"), "Bearer secret-token");
    }
  }
}

}  // namespace
}  // namespace brindell::agent::mcp
