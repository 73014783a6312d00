// The AG-UI turn benchmark: the latency an assistant chat turn through
// "/agui" adds over a direct streamed chat completion to the same engine.
// The engine is an in-process OpenAI-compatible fake that streams a short
// answer at once; the AG-UI road runs the whole workflow over it (run
// options, routing graph, chat agent, runner, SQLite session store in a
// temporary data folder, translators). Turns alternate between the two
// roads; each AG-UI turn opens a thread of its own.
//
//   bench_agui_turn [turns]   (default 200)
//
// One line:
//   agui_turn turns=N direct_ttft_ms_p50=… direct_ttft_ms_p99=… agui_ttft_ms_p50=… agui_ttft_ms_p99=…
//             added_ms_p50=… added_ms_p99=…
#include "api/agui/routes.h"
#include "api/agui/tools/builtin/stores.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/common/temp_dir.h"
#include "testing/http/fake_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace brindell;
using Clock = std::chrono::steady_clock;
using base::Json;

// A streamed answer of a few pieces, written at once.
void ServeEngine(testkit::FakeServer& fake) {
  fake.Handle("POST", "/v1/chat/completions", [](net::ResponseWriter& w, net::Request& r) {
    (void)r.ReadBody();
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (const char* piece : {"Hello", " there", ", friend."}) {
      Json c = {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}};
      (void)w.Write("data: " + c.dump() + "\n\n");
      (void)w.Flush();
    }
    Json end = {{"id", "c1"},
                {"object", "chat.completion.chunk"},
                {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}};
    (void)w.Write("data: " + end.dump() + "\n\ndata: [DONE]\n\n");
  });
}

// Milliseconds from sending req to the first line that holds marker; -1 when none came.
double TimeToFirst(net::Client& client, const net::ClientRequest& req, std::string_view marker) {
  const auto start = Clock::now();
  double first = -1;
  std::string seen;
  auto st = client.Stream(base::Context(), req, [&](std::string_view piece) -> base::Status {
    if (first < 0) {
      seen.append(piece);
      if (seen.find(marker) != std::string::npos) {
        first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    return base::Ok();
  });
  return st ? first : -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;
  testkit::FakeServer engine;
  ServeEngine(engine);
  auto models = std::make_shared<agent::models::AgentModelList>();
  if (auto st = models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = engine.URL("/v1")});
      !st) {
    std::fprintf(stderr, "model: %s\n", st.error().message().c_str());
    return 1;
  }
  testkit::TempDir data;
  net::Router router;
  auto stores = api::agui::tools::builtin::PersistentStores::Open(base::Context(), data.path().string());
  if (!stores) {
    std::fprintf(stderr, "stores: %s\n", stores.error().message().c_str());
    return 1;
  }
  if (auto st = api::agui::SetupRoutes(router, nullptr, models, *stores); !st) {
    std::fprintf(stderr, "routes: %s\n", st.error().message().c_str());
    return 1;
  }
  net::Server http(router.AsHandler());
  auto ep = http.Listen("127.0.0.1", 0);
  if (!ep) {
    std::fprintf(stderr, "listen: %s\n", ep.error().message().c_str());
    return 1;
  }
  const std::string agui_url = "http://" + ep->String() + "/agui";

  net::Client client;
  net::ClientRequest direct{.method = "POST", .url = engine.URL("/v1/chat/completions")};
  direct.header.Set("Content-Type", "application/json");
  direct.body = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"Hello!"}]})";

  std::vector<double> direct_ms, agui_ms, added_ms;
  for (int i = -5; i < turns; ++i) {  // five turns of warm-up
    const std::string thread = "bench-" + std::to_string(i + 5);
    net::ClientRequest turn{.method = "POST", .url = agui_url};
    turn.header.Set("Content-Type", "application/json");
    turn.body = Json{{"threadId", thread},
                     {"runId", thread + "-run"},
                     {"state", {{"model", "tiny"}, {"task_type", "chat"}}},
                     {"messages", {{{"id", thread + "-m"}, {"role", "user"}, {"content", "Hello!"}}}},
                     {"tools", Json::array()},
                     {"context", Json::array()}}
                    .dump();
    const double d = TimeToFirst(client, direct, R"("content":")");
    const double a = TimeToFirst(client, turn, "TEXT_MESSAGE_CONTENT");
    if (d < 0 || a < 0) {
      std::fprintf(stderr, "turn %d failed\n", i);
      return 1;
    }
    if (i < 0) continue;
    direct_ms.push_back(d);
    agui_ms.push_back(a);
    added_ms.push_back(a - d);
  }
  std::printf(
      "agui_turn turns=%d direct_ttft_ms_p50=%.2f direct_ttft_ms_p99=%.2f agui_ttft_ms_p50=%.2f agui_ttft_ms_p99=%.2f "
      "added_ms_p50=%.2f added_ms_p99=%.2f\n",
      turns, Percentile(direct_ms, 0.5), Percentile(direct_ms, 0.99), Percentile(agui_ms, 0.5),
      Percentile(agui_ms, 0.99), Percentile(added_ms, 0.5), Percentile(added_ms, 0.99));
  (void)http.Stop(base::Context());
  (void)(*stores)->Close();
  return 0;
}
