// The work page's history of a long conversation: POST "/work/history" on
// loopback for a thread whose "agui" track in the SQLite session database
// holds 50,000 recorded events (5,000 turns of a user message, reasoning,
// a tool call with its result and an answer, as the recorder merges them).
// The snapshot is rebuilt per request in one pass; the figures are the
// request's time and the peak resident size above the size before; the
// rebuild alone is timed apart.
// Run by hand:
//   bench_work_run --benchmark_counters_tabular=true
#include "agent/agui/event.h"
#include "agent/agui/messages.h"
#include "agent/agui/recorder.h"
#include "net/client.h"
#include "net/server.h"
#include "service/work/history.h"
#include "service/work/session_db.h"
#include "testing/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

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

}  // namespace
