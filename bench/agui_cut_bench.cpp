// The cut-stream benchmark: what AG-UI streams that their client leaves
// cost the next chat. The real road over the real engine: llama-server with
// the tiny model, launched by the inference manager as the program launches
// a chat model (its default options), our OpenAI-compatible API in front of
// it, and the "/agui" routes over an agent model list that points at that
// API. A number of AG-UI chat runs are started and each is cut by its
// client once its answer has begun (or after 2 s); then a chat is timed.
//
//   bench_agui_cut <llama-server> <model.gguf> [cuts]   (default 64)
//   bench_agui_cut "$(scripts/engines llama)" "$(scripts/engines tiny-model)"
//
// One line:
//   agui_cut cuts=N answered=… idle_chat_ms=… busy_slots_after_cuts=… busy_slots_1s_later=…
//            next_chat_ms=… next_agui_ms=…
// idle_chat_ms and next_chat_ms are the times to the first answer piece of a
// streamed chat completion through our API, before the cuts and at once after
// them; next_agui_ms the same for an AG-UI turn after that; the busy slots are
// the engine's slots still generating (its "/slots"). BRINDELL_BENCH_AT_ONCE=N
// starts the runs N at a time; BRINDELL_BENCH_VERBOSE=1 prints, for each cut,
// how long the engine's slot stayed busy after it.
#include "api/agui/routes.h"
#include "api/agui/tools/builtin/stores.h"
#include "api/openai/api.h"
#include "base/sync/context.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/common/temp_dir.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/tiny_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brindell;
using Clock = std::chrono::steady_clock;
using base::Json;

double MsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Sends req on a client of its own and reads until marker arrives, the
// answer ends or limit passes; with cut, the client then leaves (its
// connection closes) at once. Milliseconds to the marker, -1 without one.
double Until(const net::ClientRequest& req, std::string_view marker, bool cut, std::chrono::milliseconds limit) {
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  const auto start = Clock::now();
  double first = -1;
  std::string seen;
  (void)client.Stream(ctx, req, [&](std::string_view piece) -> base::Status {
    seen.append(piece);
    if (first < 0 && seen.find(marker) != std::string::npos) {
      first = MsSince(start);
      if (cut) return base::Err("cut by its client");
    }
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096);
    return base::Ok();
  });
  return first;
}

net::ClientRequest Post(const std::string& url, const Json& body) {
  net::ClientRequest req{.method = "POST", .url = url, .body = body.dump()};
  req.header.Set("Content-Type", "application/json");
  return req;
}

net::ClientRequest AGUITurn(const std::string& url, const std::string& thread) {
  return Post(url, {{"threadId", thread},
                    {"runId", thread + "-run"},
                    {"state", {{"model", "tiny"}, {"task_type", "chat"}}},
                    {"messages", {{{"id", thread + "-m"}, {"role", "user"}, {"content", "Tell me a long story."}}}},
                    {"tools", Json::array()},
                    {"context", Json::array()}});
}

// The engine's slots that are generating now; -1 when it does not say.
int BusySlots(int port) {
  net::Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  auto got = client.Get(ctx, "http://127.0.0.1:" + std::to_string(port) + "/slots");
  if (!got || got->status != 200) return -1;
  const Json slots = Json::parse(got->body, nullptr, false);
  if (!slots.is_array()) return -1;
  int busy = 0;
  for (const Json& s : slots) busy += s.value("is_processing", false) ? 1 : 0;
  return busy;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_agui_cut <llama-server> <model.gguf> [cuts]\n");
    return 2;
  }
  const int cuts = argc > 3 ? std::atoi(argv[3]) : 64;
  testkit::TempDir scratch, data;
  // Random words can hold a broken character, which llama-server's output
  // parser refuses: the copy of the model that writes whole characters.
  const auto model = scratch.path() / "tiny-whole.gguf";
  if (auto st = testkit::WriteWholeCharacterModel(argv[2], model); !st) {
    std::fprintf(stderr, "model: %s\n", st.error().message().c_str());
    return 1;
  }
  testkit::LlamaChatModel llama;
  if (auto st = llama.Build(argv[1], model); !st) {
    std::fprintf(stderr, "engine: %s\n", st.error().message().c_str());
    return 1;
  }
  auto launched = llama.mgr()->LaunchModel(base::Context(), "tiny", nullptr);
  if (!launched) {
    std::fprintf(stderr, "launch: %s\n", launched.error().message().c_str());
    return 1;
  }
  const int engine_port = launched->Port;

  auto api = api::openai::NewOpenAICompatibleAPI(llama.mgr());
  net::Router api_router;
  api->SetupRoutes(api_router, net::CrossSiteRouteGuard({}));
  net::Server api_http(api_router.AsHandler());
  auto api_ep = api_http.Listen("127.0.0.1", 0);
  if (!api_ep) {
    std::fprintf(stderr, "listen: %s\n", api_ep.error().message().c_str());
    return 1;
  }
  const std::string api_base = "http://" + api_ep->String() + "/v1";

  auto models = std::make_shared<agent::models::AgentModelList>();
  if (auto st = models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = api_base}); !st) {
    std::fprintf(stderr, "models: %s\n", st.error().message().c_str());
    return 1;
  }
  auto stores = api::agui::tools::builtin::PersistentStores::Open(base::Context(), data.path().string());
  if (!stores) {
    std::fprintf(stderr, "stores: %s\n", stores.error().message().c_str());
    return 1;
  }
  net::Router agui_router;
  if (auto st = api::agui::SetupRoutes(agui_router, nullptr, models, *stores); !st) {
    std::fprintf(stderr, "routes: %s\n", st.error().message().c_str());
    return 1;
  }
  net::Server agui_http(agui_router.AsHandler());
  auto agui_ep = agui_http.Listen("127.0.0.1", 0);
  if (!agui_ep) {
    std::fprintf(stderr, "listen: %s\n", agui_ep.error().message().c_str());
    return 1;
  }
  const std::string agui_url = "http://" + agui_ep->String() + "/agui";

  const auto chat = Post(api_base + "/chat/completions",
                         {{"model", "tiny"},
                          {"stream", true},
                          {"max_tokens", 8},
                          {"messages", {{{"role", "user"}, {"content", "Hello!"}}}}});
  const std::string content = R"("content":")";
  const auto minutes = std::chrono::minutes(10);
  if (Until(chat, content, false, minutes) < 0) {  // warm-up
    std::fprintf(stderr, "the first chat got no answer\n");
    return 1;
  }
  const double idle_chat = Until(chat, content, false, minutes);

  int answered = 0;
  const bool verbose = std::getenv("BRINDELL_BENCH_VERBOSE") != nullptr;
  const char* at_once_text = std::getenv("BRINDELL_BENCH_AT_ONCE");
  const int at_once = at_once_text != nullptr ? std::max(1, std::atoi(at_once_text)) : 1;
  for (int i = 0; at_once > 1 && i < cuts; i += at_once) {
    std::vector<std::thread> streams;
    std::atomic<int> got{0};
    for (int j = i; j < std::min(cuts, i + at_once); ++j) {
      streams.emplace_back([&, j] {
        if (Until(AGUITurn(agui_url, "cut-" + std::to_string(j)), "TEXT_MESSAGE_CONTENT", true,
                  std::chrono::seconds(2)) >= 0) {
          ++got;
        }
      });
    }
    for (auto& t : streams) t.join();
    answered += got;
  }
  for (int i = 0; at_once == 1 && i < cuts; ++i) {
    const double first =
        Until(AGUITurn(agui_url, "cut-" + std::to_string(i)), "TEXT_MESSAGE_CONTENT", true, std::chrono::seconds(2));
    if (first >= 0) ++answered;
    if (verbose) {
      const auto cut = Clock::now();
      int busy = BusySlots(engine_port);
      const int at_cut = busy;
      while (busy > 0 && MsSince(cut) < 60000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        busy = BusySlots(engine_port);
      }
      std::fprintf(stderr, "cut %d first_ms=%.1f busy_at_cut=%d idle_after_ms=%.1f\n", i, first, at_cut, MsSince(cut));
    }
  }
  const int busy_after = BusySlots(engine_port);
  const double next_chat = Until(chat, content, false, minutes);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int busy_later = BusySlots(engine_port);
  const double next_agui = Until(AGUITurn(agui_url, "after"), "TEXT_MESSAGE_CONTENT", true, minutes);

  std::printf(
      "agui_cut cuts=%d answered=%d idle_chat_ms=%.1f busy_slots_after_cuts=%d busy_slots_1s_later=%d "
      "next_chat_ms=%.1f next_agui_ms=%.1f\n",
      cuts, answered, idle_chat, busy_after, busy_later, next_chat, next_agui);
  (void)agui_http.Stop(base::Context());
  (void)api_http.Stop(base::Context());
  return 0;
}
