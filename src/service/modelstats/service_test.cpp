// The store over a real folder: the file it writes, what it loads back, the
// 20,000-event window, failures that must not be reported as success, and
// concurrent writers.
#include "service/modelstats/service.h"

#include "base/file.h"
#include "logger/logger.h"
#include "testing/common/temp_dir.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace brindell::service::modelstats {
namespace {

namespace fs = std::filesystem;

// Mirrors the service's folder layout, so tests can prepare, damage or read the log directly.
class TempDir : public ::brindell::testkit::TempDir {
 public:
  fs::path events() const { return path() / "model_stats" / "events.jsonl"; }
};

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The mask drops the file-type bits: a regular file's 0100600 becomes 0600.
mode_t Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Start and end are equal, so a duration worked out from them would be 0; a positive duration_ms
// that comes back unchanged shows the given value was kept.
Event Chat(std::string model, std::int64_t duration_ms) {
  Event e;
  e.Model = std::move(model);
  e.Capability = "chat";
  e.StartedAt = base::Time::Now();
  e.EndedAt = e.StartedAt;
  e.DurationMS = duration_ms;
  return e;
}

TEST(ModelStatsService, FirstRecordCreatesTheLogAndCompletesTheEvent) {
  TempDir dir;
  auto svc = NewService(dir.path().string());
  auto empty = svc->GetSummary(base::Context(), Query{});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->TotalRequests, 0);
  EXPECT_EQ(empty->Range, "7d");
  EXPECT_TRUE(empty->TimeSeries.empty());
  // Asking for a summary must not create the folder; only recording does.
  EXPECT_FALSE(fs::exists(dir.path() / "model_stats"));

  Event e;
  e.Model = "  qwen  ";
  // Two whole seconds back plus a quarter puts the start at least 1.75 s in the past, which gives
  // the 1750 ms bound below. The offset of 3600 s must show up as "+01:00".
  e.StartedAt = base::Time::FromUnix(base::Time::Now().Unix() - 2, 250000000, 3600);
  // Given out of key order and with a secret-like key, to show that the stored params are sorted
  // and that key is dropped.
  e.Params = {{"top_p", 0.5}, {"api_key", "sk-x"}, {"temperature", 1}};
  ASSERT_TRUE(svc->Record(base::Context(), e));

  EXPECT_EQ(Mode(dir.path() / "model_stats"), 0755u);
  EXPECT_EQ(Mode(dir.events()), 0600u);
  auto lines = Lines(dir.events());
  ASSERT_EQ(lines.size(), 1u);
  auto j = base::ParseOrderedJSON(lines[0]);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // Unset fields such as "stream" and the token counts must be missing, not written as false or 0.
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "started_at", "ended_at", "model", "status", "duration_ms",
                                            "params"}));
  const std::string id = (*j)["request_id"];
  // Three characters of prefix and 24 hex digits.
  EXPECT_EQ(id.size(), 27u);
  EXPECT_EQ(id.rfind("ms-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ((*j)["model"], "qwen");
  EXPECT_EQ((*j)["status"], "succeeded");
  EXPECT_GE((*j)["duration_ms"].get<std::int64_t>(), 1750);  // from the given start to now
  // The first 19 characters are the date and time up to the seconds, as in "2026-01-02T03:04:05";
  // the fraction and the zone follow.
  EXPECT_EQ((*j)["started_at"].get<std::string>().substr(19), ".25+01:00");
  EXPECT_EQ((*j)["params"].dump(), R"({"temperature":1,"top_p":0.5})");
  EXPECT_EQ(lines[0].find("sk-x"), std::string::npos);

  // A given id, end time and duration are kept.
  Event given = Chat("m", 42);
  given.RequestID = "ms-given";
  given.Status = "failed";
  ASSERT_TRUE(svc->Record(base::Context(), given));
  auto held = svc->Events();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[1].RequestID, "ms-given");
  EXPECT_EQ(held[1].DurationMS, 42);
  EXPECT_EQ(held[1].Status, "failed");
  // The id made up for the first event must be the same in memory as in the file.
  EXPECT_EQ(held[0].RequestID, id);
}

TEST(ModelStatsService, LoadsWhatItWroteAndSkipsLinesThatAreNoEvents) {
  TempDir dir;
  {
    auto svc = NewService(dir.path().string());
    // Each optional field gets a non-empty value, because an empty one is left out of the line and
    // its round trip would go untested.
    Event full = Chat("m1", 120);
    full.ModelType = "text-generation";
    full.Runtime = "llama.cpp";
    full.VariantID = "cpu";
    full.Entrypoint = "openai-compatible-api";
    full.Stream = true;
    full.AutoStarted = true;
    full.TTFTMS = 7;
    full.PromptMS = 1.5;
    full.PredictedMS = 30;
    full.PromptTPS = 100.25;
    full.PredictedTPS = 33.5;
    full.InputTokens = 12;
    full.OutputTokens = 30;
    full.TotalTokens = 42;
    full.CachedTokens = 4;
    full.HTTPStatus = 200;
    full.ErrorType = "stream_closed";
    full.ErrorStage = "client";
    full.Status = "canceled";
    full.Params = {{"temperature", 0.2}};
    ASSERT_TRUE(svc->Record(base::Context(), full));
  }
  {
    // Appends five lines behind the service's own. Three are no events; the fourth ends in CR LF
    // and the last has no line feed, and both of those must still load.
    std::ofstream out(dir.events(), std::ios::app);
    out << "\n"                                   // blank
        << "not json\n"                           // garbage
        << R"({"request_id": 5})" << "\n"         // a field of the wrong type
        << R"({"request_id":"ms-crlf","started_at":"2026-01-02T03:04:05Z","ended_at":"2026-01-02T03:04:05Z","status":"succeeded"})"
        << "\r\n"
        << R"({"request_id":"ms-last","started_at":"2026-01-02T03:04:05Z","ended_at":"2026-01-02T03:04:05Z","status":"failed"})";
  }
  // Events() returns a copy, so the list outlives the temporary service. That service was never
  // started, so it must be empty.
  auto first = NewService(dir.path().string())->Events();
  auto reloaded = NewService(dir.path().string());
  auto events = reloaded->Events();
  EXPECT_TRUE(events.empty());  // nothing is read before the first use
  ASSERT_TRUE(reloaded->ServiceStartup(base::Context(), {}));
  events = reloaded->Events();
  // Six lines in the file less the three invalid ones.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].RequestID, "ms-crlf");
  EXPECT_EQ(events[2].RequestID, "ms-last");
  const Event& e = events[0];
  EXPECT_EQ(e.Model, "m1");
  EXPECT_EQ(e.ModelType, "text-generation");
  EXPECT_EQ(e.VariantID, "cpu");
  EXPECT_TRUE(e.Stream && e.AutoStarted);
  EXPECT_EQ(e.TTFTMS, 7);
  EXPECT_DOUBLE_EQ(e.PromptTPS, 100.25);
  EXPECT_EQ(e.CachedTokens, 4);
  EXPECT_EQ(e.HTTPStatus, 200);
  EXPECT_EQ(e.ErrorStage, "client");
  EXPECT_EQ(e.Status, "canceled");
  EXPECT_EQ(e.Params, (base::Json{{"temperature", 0.2}}));
  // Re-encoding what was loaded gives the line that was written.
  EXPECT_EQ(EncodeEvent(e), Lines(dir.events())[0]);
  EXPECT_TRUE(first.empty());
}

TEST(ModelStatsService, KeepsTheNewest20000OfMoreLinesAndTheirPercentiles) {
  TempDir dir;
  fs::create_directories(dir.events().parent_path());
  const base::Time now = base::Time::Now();
  {
    std::ostringstream out;
    for (int i = 1; i <= 20001; ++i) {
      Event e;
      e.RequestID = "ms-" + std::to_string(i);
      // The starts run from 29.999 s to 9.999 s before now, so the whole set lies inside the
      // 24-hour window.
      e.StartedAt = now.Add(std::chrono::milliseconds(i - 30000));
      e.EndedAt = e.StartedAt;
      e.Status = "succeeded";
      e.DurationMS = i;  // the line number, so the dropped line shows in the percentiles
      out << EncodeEvent(e) << "\n";
    }
    ASSERT_TRUE(base::WriteFileAtomic(dir.events(), out.str(), 0600));
  }
  auto svc = NewService(dir.path().string());
  Query q;
  q.Range = "24h";
  auto s = svc->GetSummary(base::Context(), q);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TotalRequests, 20000);
  EXPECT_DOUBLE_EQ(s->AvgDurationMS, 10001.5);
  EXPECT_DOUBLE_EQ(s->LatencyPercentiles.P50, 10001.5);
  EXPECT_DOUBLE_EQ(s->LatencyPercentiles.P90, 18001.1);
  EXPECT_NEAR(s->LatencyPercentiles.P95, 19001.05, 1e-9);
  EXPECT_NEAR(s->LatencyPercentiles.P99, 19801.01, 1e-9);
  EXPECT_EQ(svc->Events().front().RequestID, "ms-2");

  // One more: the oldest held event goes, the file keeps every line.
  ASSERT_TRUE(svc->Record(base::Context(), Chat("new", 5)));
  auto events = svc->Events();
  ASSERT_EQ(events.size(), kMaxEvents);
  // "ms-2" was the oldest after loading, and the new event pushes it out.
  EXPECT_EQ(events.front().RequestID, "ms-3");
  EXPECT_EQ(events.back().Model, "new");
  EXPECT_EQ(Lines(dir.events()).size(), 20002u);
}

TEST(ModelStatsService, AnUnreadableLogFailsEveryCallUntilItIsFixed) {
  TempDir dir;
  fs::create_directories(dir.events().parent_path());
  // One encoding: the time stamp's text is not of a fixed length.
  const std::string kept = EncodeEvent(Chat("kept", 1));
  {
    std::ofstream out(dir.events());
    // A valid line, then one a single byte over the loader's limit.
    out << kept << "\n" << std::string((2 << 20) + 1, 'x') << "\n";
  }
  auto svc = NewService(dir.path().string());
  EXPECT_FALSE(svc->GetSummary(base::Context(), Query{}));
  // Record loads the log before it opens the file for appending, so a failed load also stops the
  // write.
  EXPECT_FALSE(svc->Record(base::Context(), Chat("lost", 1)));
  testkit::ResponseRecorder w;
  net::Request r;
  svc->GetSummaryHTTP(w, r);
  EXPECT_EQ(w.StatusCode(), 500);
  auto body = base::ParseJSON(w.body);
  ASSERT_TRUE(body && body->contains("error")) << w.body;
  EXPECT_EQ(Lines(dir.events()).size(), 2u);  // nothing was appended

  // Cuts the file back to the valid line and its line feed. The same service then recovers without
  // a restart, because its failed loads never marked it as ready.
  fs::resize_file(dir.events(), kept.size() + 1);
  auto s = svc->GetSummary(base::Context(), Query{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->TotalRequests, 1);
}

TEST(ModelStatsService, AFailedAppendIsReportedAndTheEventNotKept) {
  TempDir dir;
  auto svc = NewService(dir.path().string());
  // This first call also completes the load, so what happens to the file afterwards cannot change
  // the events already held.
  ASSERT_TRUE(svc->Record(base::Context(), Chat("first", 1)));
  fs::remove(dir.events());
  // A directory in the file's place makes the open for writing fail, whatever rights the test runs
  // with.
  fs::create_directory(dir.events());  // the file can no longer be opened for writing
  EXPECT_FALSE(svc->Record(base::Context(), Chat("second", 1)));
  ASSERT_EQ(svc->Events().size(), 1u);
  EXPECT_EQ(svc->Events()[0].Model, "first");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // A service that has not loaded yet, on a path that does not exist: an ended context must stop
  // each call before anything is created there.
  auto fresh = NewService(dir.path().string() + "/other");
  EXPECT_FALSE(fresh->Record(ctx, Chat("x", 1)));
  EXPECT_FALSE(fresh->GetSummary(ctx, Query{}));
  EXPECT_FALSE(fresh->ServiceStartup(ctx, {}));
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

TEST(ModelStatsService, ConcurrentRecordsWriteWholeLines) {
  TempDir dir;
  auto svc = NewService(dir.path().string());
  constexpr int kThreads = 8, kEach = 200;
  {
    // The threads are joined when the vector goes out of scope, so the file is read only after the
    // last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Event e = Chat("model-" + std::to_string(t), i + 1);
          // Each thread fills its lines with its own letter, 'a' to 'h'.
          e.Params = {{"mode", std::string(512, static_cast<char>('a' + t))}};  // long lines interleave easily
          EXPECT_TRUE(svc->Record(base::Context(), e));
        }
      });
    }
  }
  auto lines = Lines(dir.events());
  // 8 threads of 200 events make 1600 lines; two lines run together would lower the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : lines) ASSERT_TRUE(DecodeEvent(line)) << line.substr(0, 80);
  // A new service has to read the file, so these totals come from disk and not from the writer's
  // memory.
  auto s = NewService(dir.path().string())->GetSummary(base::Context(), Query{});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalRequests, kThreads * kEach);
  EXPECT_EQ(s->ModelBreakdown.size(), static_cast<std::size_t>(kThreads));
}

TEST(ModelStatsService, SummaryOverHTTPReadsTheFilters) {
  TempDir dir;
  auto svc = NewService(dir.path().string());
  Event a = Chat("a", 10);
  a.Runtime = "llama.cpp";
  ASSERT_TRUE(svc->Record(base::Context(), a));
  ASSERT_TRUE(svc->Record(base::Context(), Chat("b", 20)));

  testkit::ResponseRecorder w;
  // The "_" parameter is not one the handler reads, so it must not affect the result.
  net::Request r = testkit::NewRequest("GET", "/v1/model-stats/summary?range=24h&model=a&runtime=llama.cpp&_=123");
  svc->GetSummaryHTTP(w, r);
  ASSERT_EQ(w.StatusCode(), 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto j = base::ParseOrderedJSON(w.body);
  ASSERT_TRUE(j);
  // Parsed with order kept, so this shows that the body starts with the first declared field.
  EXPECT_EQ(j->begin().key(), "range");
  EXPECT_EQ((*j)["range"], "24h");
  // Two events are stored, but only "a" matches both the model and the runtime filter.
  EXPECT_EQ((*j)["total_requests"], 1);
  EXPECT_EQ((*j)["model_breakdown"][0]["key"], "a");
  EXPECT_EQ((*j)["time_series"].size(), 1u);
}

TEST(DefaultRecorder, IsTheNoopRecorderUntilStartUpInstallsTheService) {
  // NoopRecorder() hands out one shared instance, so comparing pointers is enough.
  EXPECT_EQ(DefaultRecorder(), NoopRecorder());
  EXPECT_TRUE(DefaultRecorder()->Record(base::Context(), Event{}));
  TempDir dir;
  auto svc = NewService(dir.path().string());
  SetDefaultRecorder(svc);
  EXPECT_EQ(DefaultRecorder(), svc);
  ASSERT_TRUE(DefaultRecorder()->Record(base::Context(), Chat("via default", 1)));
  EXPECT_EQ(svc->Events().size(), 1u);
  // The slot outlives this test; left in place, the service would stay installed after its
  // temporary folder is gone.
  SetDefaultRecorder(nullptr);
  EXPECT_EQ(DefaultRecorder(), NoopRecorder());
}

}  // namespace
}  // namespace brindell::service::modelstats
