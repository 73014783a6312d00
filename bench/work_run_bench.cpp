// The work page's history of a long conversation: POST "/work/history" on
// loopback for a thread whose "agui" track in the SQLite session database
// holds 50,000 recorded events (5,000 turns of a user message, reasoning,
// a tool call with its result and an answer, as the recorder merges them).
// The snapshot is rebuilt per request in one pass; the figures are the
// request's time and the peak resident size above the size before; the
// rebuild alone is timed apart.
//
// One long answer streamed live: POST "/work" on loopback to a real work
// runner whose local model streams 10,000 text pieces, so every piece goes
// through the artifact signal runner, the completion runner, the scheduled
// model under its foreground lease, the work event translator and the AG-UI
// server's SSE writer. The figures are the times to the first body byte,
// to the first TEXT_MESSAGE_CONTENT and to the end of the stream, the cost
// of one SSE event, and the peak resident size above the size before.
// Run by hand:
//   bench_work_run --benchmark_counters_tabular=true
#include "agent/agui/event.h"
#include "agent/agui/messages.h"
#include "agent/agui/recorder.h"
#include "agent/models/models.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/server.h"
#include "platform/keyring.h"
#include "service/work/runner/run/history.h"
#include "service/work/runner/run/session_db.h"
#include "service/work/runner/runner.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace agui = brindell::agent::agui;
namespace work = brindell::service::work;
using brindell::base::Json;

constexpr int kTurns = 5000;  // 10 events each

// VmHWM or VmRSS of this process in bytes.
std::uint64_t WorkRunBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

std::vector<agui::Event> Turn(int i) {
  const std::string n = std::to_string(i);
  const std::string answer(400, 'a');
  return {agui::NewCustom(std::string(agui::kUserMessageEventName),
                          {{"id", "u" + n}, {"role", "user"}, {"content", "please list the folder, turn " + n}}),
          agui::NewReasoningMessageStart("r" + n),
          agui::NewReasoningMessageContent("r" + n, std::string(200, 'r')),
          agui::NewReasoningMessageEnd("r" + n),
          agui::NewToolCallStart("c" + n, "list_file", "m" + n),
          agui::NewToolCallArgs("c" + n, R"({"path":"C:\\Users\\me\\Documents"})"),
          agui::NewToolCallEnd("c" + n),
          agui::NewToolCallResult("t" + n, "c" + n, std::string(300, 'f')),
          agui::NewTextMessageStart("m" + n),
          agui::NewTextMessageContent("m" + n, answer)};
}

void BM_WorkHistorySnapshot50k(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  auto db = work::newWorkSQLiteSessionService(dir.str(), nullptr);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const brindell::agent::session::Key key{std::string(work::kWorkAppName), "local-1000", "thread"};
  brindell::base::Context ctx;
  (void)db->service->CreateSession(ctx, key, {});
  auto* tracks = dynamic_cast<brindell::agent::session::TrackService*>(db->service.get());
  std::size_t events = 0;
  for (int i = 0; i < kTurns; ++i) {
    for (const auto& ev : Turn(i)) {
      (void)tracks->AppendTrackEvent(ctx, key,
                                     {.track = std::string(agui::kTrackName),
                                      .payload = agui::EventToJSON(ev),
                                      .timestamp = std::chrono::system_clock::now()});
      ++events;
    }
  }
  brindell::net::Server server(
      work::newWorkHistoryHandler({.session_service = db->service, .user_id = key.user_id}));
  auto ep = server.Listen("127.0.0.1", 0);
  if (!ep) {
    state.SkipWithError(ep.error().message().c_str());
    return;
  }
  const std::string url = "http://" + ep->String() + "/work/history";
  brindell::net::Client client;
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = WorkRunBenchStatusBytes("VmRSS:");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Post(ctx, url, "application/json", R"({"threadId":"thread"})");
    if (!r || r->status != 200) {
      state.SkipWithError("the snapshot request failed");
      break;
    }
    bytes = r->body.size();
    benchmark::DoNotOptimize(r->body.data());
  }
  const std::uint64_t peak = WorkRunBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["track_events"] = static_cast<double>(events);
  state.counters["answer_MiB"] = static_cast<double>(bytes) / mib;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  std::printf("history snapshot: %zu track events, %.1f MiB answer, RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n",
              events, static_cast<double>(bytes) / mib, static_cast<double>(before) / mib,
              static_cast<double>(peak) / mib, static_cast<double>(peak > before ? peak - before : 0) / mib);
  (void)db->close();
}
BENCHMARK(BM_WorkHistorySnapshot50k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The rebuild alone, from the same events already read and parsed: the
// share of the request that is this handler's, not the database's.
void BM_WorkHistoryRebuild50k(benchmark::State& state) {
  std::vector<Json> payloads;
  for (int i = 0; i < kTurns; ++i) {
    for (const auto& ev : Turn(i)) payloads.push_back(agui::EventToJSON(ev));
  }
  std::size_t messages = 0;
  for (auto _ : state) {
    auto out = work::workMessagesFromAGUIEvents(payloads);
    messages = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_WorkHistoryRebuild50k)->Unit(benchmark::kMillisecond);

namespace am = brindell::agent::model;
using Clock = std::chrono::steady_clock;

constexpr int kPieces = 10000;
constexpr std::string_view kPiece = "word ";
constexpr char kRunModel[] = "bench-local";

// The answer as a local engine streams it: the pieces, then the whole
// message in the final record.
std::vector<am::Response> LongAnswer() {
  std::vector<am::Response> records;
  records.reserve(kPieces + 1);
  std::string whole;
  for (int i = 0; i < kPieces; ++i) {
    am::Response r;
    r.id = "bench-response";
    r.object = std::string(am::kObjectChatCompletionChunk);
    r.timestamp = std::chrono::system_clock::now();
    r.is_partial = true;
    am::Choice c;
    c.delta = am::Message::Assistant(std::string(kPiece));
    r.choices.push_back(std::move(c));
    records.push_back(std::move(r));
    whole += kPiece;
  }
  am::Response fin;
  fin.id = "bench-response";
  fin.object = std::string(am::kObjectChatCompletion);
  fin.timestamp = std::chrono::system_clock::now();
  fin.done = true;
  am::Choice c;
  c.message = am::Message::Assistant(std::move(whole));
  c.finish_reason = "stop";
  fin.choices.push_back(std::move(c));
  records.push_back(std::move(fin));
  return records;
}

struct RunTimes {
  double first_byte_ms = 0;
  double first_content_ms = 0;
  double whole_ms = 0;
  std::size_t events = 0;
  std::size_t contents = 0;
  std::size_t bytes = 0;
};

// Reads the SSE body as it arrives, line by line, without keeping it: the
// client's side should not weigh in the resident size it is there to show.
// Gives the reason when the run did not end in RUN_FINISHED.
std::optional<std::string> ReadRun(brindell::net::ClientResponse& resp, Clock::time_point start, RunTimes& out) {
  auto since = [start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  std::string line;
  std::string last;
  char buf[16384];
  for (;;) {
    auto n = resp.Body().Read(buf, sizeof buf);
    if (!n) return "reading the stream: " + n.error().message();
    if (*n == 0) break;
    if (out.bytes == 0) out.first_byte_ms = since();
    out.bytes += *n;
    for (std::string_view rest(buf, *n); !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      line.append(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (line.starts_with("data: ")) {
        ++out.events;
        if (line.find(R"("type":"TEXT_MESSAGE_CONTENT")") != std::string::npos) {
          if (out.contents++ == 0) out.first_content_ms = since();
        }
        last.swap(line);
      }
      line.clear();
    }
  }
  out.whole_ms = since();
  auto doc = brindell::base::ParseJSON(last.size() > 6 ? last.substr(6) : std::string("null"));
  if (!doc || !doc->is_object()) return "the stream ended without a final event";
  const std::string type = doc->value("type", "");
  if (type == "RUN_ERROR") return "the run failed: " + doc->value("message", std::string());
  if (type != "RUN_FINISHED") return "the stream ended on " + type;
  return std::nullopt;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_WorkRunStream10k(benchmark::State& state) {
  namespace fs = std::filesystem;
  brindell::testkit::TempDir dir;
  fs::create_directories(dir.path() / "home");
  brindell::testkit::ScopedEnv home("HOME", (dir.path() / "home").string());
  brindell::testkit::ScopedEnv xdg("XDG_CACHE_HOME", (dir.path() / "xdg-cache").string());

  auto model = std::make_shared<brindell::testkit::ScriptedModel>(kRunModel);
  auto models = std::make_shared<brindell::agent::models::AgentModelList>();
  brindell::agent::models::GroupedModelWithInfo entry;
  entry.Name = kRunModel;
  // The provider that makes it a local model, so the scheduler leases it.
  entry.Provider = std::string(brindell::agent::models::kProviderBrindell);
  entry.Model = model;
  models->AddModel(entry);
  brindell::config::WorkConfig cfg;
  cfg.Enabled = true;
  cfg.Model = kRunModel;

  auto made = work::newWorkRunner({.cfg = cfg,
                                   .inference = {.models = models},
                                   .cacheDir = (dir.path() / "cache").string(),
                                   .dataDir = (dir.path() / "data").string(),
                                   .secrets = std::make_shared<brindell::platform::MemoryKeyring>()});
  if (!made) {
    state.SkipWithError(("building the work runner: " + made.error().message()).c_str());
    return;
  }
  std::shared_ptr<work::workRunner> runner = *made;
  auto closeRunner = [&runner] {
    if (auto st = runner->Close(); !st)
      std::fprintf(stderr, "closing the work runner: %s\n", st.error().message().c_str());
  };
  brindell::net::Handler handler = runner->Handler();
  if (!handler) {
    state.SkipWithError("the work runner has no AG-UI handler");
    closeRunner();
    return;
  }
  auto server = std::make_unique<brindell::net::Server>(handler);
  auto ep = server->Listen("127.0.0.1", 0);
  if (!ep) {
    state.SkipWithError(ep.error().message().c_str());
    closeRunner();
    return;
  }
  const std::string url = "http://" + ep->String() + "/work";
  brindell::net::Client client;
  // Every run's answer is queued before the size before is read: the
  // scripted records stand for an engine's socket, not for the chain.
  const std::uint64_t unscripted = WorkRunBenchStatusBytes("VmRSS:");
  for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i) model->Then(LongAnswer());
  const std::uint64_t scripted = WorkRunBenchStatusBytes("VmRSS:");

  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = WorkRunBenchStatusBytes("VmRSS:");
  std::vector<double> first_byte, first_content, whole, per_event;
  RunTimes last;
  int run = 0;
  for (auto _ : state) {
    const std::string thread = "bench-thread-" + std::to_string(++run);
    const Json input = {
        {"threadId", thread},
        {"runId", "run-" + thread},
        {"state", Json::object()},
        {"messages", Json::array({{{"id", "m-" + thread}, {"role", "user"}, {"content", "write a long answer"}}})}};
    brindell::net::ClientRequest req{.method = "POST", .url = url, .body = input.dump()};
    req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = brindell::base::WithTimeout(brindell::base::Context(), std::chrono::minutes(2));
    const Clock::time_point start = Clock::now();
    auto resp = client.Send(ctx, req);
    if (!resp) {
      state.SkipWithError(("posting the run: " + resp.error().message()).c_str());
      break;
    }
    if ((*resp)->status != 200) {
      auto body = (*resp)->ReadAll(4096);
      state.SkipWithError(
          ("the run was refused with " + std::to_string((*resp)->status) + ": " + (body ? *body : std::string()))
              .c_str());
      break;
    }
    RunTimes t;
    if (auto failed = ReadRun(**resp, start, t)) {
      state.SkipWithError(failed->c_str());
      break;
    }
    if (t.contents == 0) {
      state.SkipWithError("the run streamed no TEXT_MESSAGE_CONTENT");
      break;
    }
    state.SetIterationTime(t.whole_ms / 1000);
    first_byte.push_back(t.first_byte_ms);
    first_content.push_back(t.first_content_ms);
    whole.push_back(t.whole_ms);
    per_event.push_back(t.whole_ms * 1000 / static_cast<double>(t.events));
    last = t;
  }
  const std::uint64_t peak = WorkRunBenchStatusBytes("VmHWM:");
  {
    auto [ctx, cancel] = brindell::base::WithTimeout(brindell::base::Context(), std::chrono::seconds(5));
    (void)server->Stop(ctx);
    server.reset();
  }
  closeRunner();
  if (whole.empty()) return;

  const double mib = 1 << 20;
  const double above = static_cast<double>(peak > before ? peak - before : 0) / mib;
  state.counters["first_byte_ms"] = Median(first_byte);
  state.counters["first_content_ms"] = Median(first_content);
  state.counters["run_ms"] = Median(whole);
  state.counters["sse_events"] = static_cast<double>(last.events);
  state.counters["content_events"] = static_cast<double>(last.contents);
  state.counters["us_per_event"] = Median(per_event);
  state.counters["stream_MiB"] = static_cast<double>(last.bytes) / mib;
  state.counters["peak_above_before_MiB"] = above;
  std::printf(
      "work run: %d pieces, %zu SSE events (%zu TEXT_MESSAGE_CONTENT, %.1f MiB), medians of %zu runs: "
      "first byte %.2f ms, first content %.2f ms, whole %.1f ms, %.2f us an event; "
      "RSS before %.1f MiB (the queued answers added %.1f MiB), peak %.1f MiB (+%.1f MiB)\n",
      kPieces, last.events, last.contents, static_cast<double>(last.bytes) / mib, whole.size(), Median(first_byte),
      Median(first_content), Median(whole), Median(per_event), static_cast<double>(before) / mib,
      static_cast<double>(scripted > unscripted ? scripted - unscripted : 0) / mib, static_cast<double>(peak) / mib,
      above);
}
BENCHMARK(BM_WorkRunStream10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
