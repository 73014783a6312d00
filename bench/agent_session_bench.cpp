// The SQLite session service: what an append costs the run when events are
// written in its own thread or by background writers, and reading a session
// of 1000 events back.
#include "agent/session/sqlite/sqlite.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace brindell;
using namespace brindell::agent;

fs::path BenchFile() {
  fs::path dir = fs::temp_directory_path() / ("agent_session_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / "sessions.sqlite3";
}

event::Event Answer(int i) {
  model::Response r;
  r.object = "chat.completion";
  r.choices.push_back({.message = model::Message::Assistant("answer number " + std::to_string(i) +
                                                            std::string(200, 'x'))});
  return event::New("inv", "agent", r);
}

std::shared_ptr<session::SQLiteService> Service(const fs::path& file, session::SQLiteOptions o) {
  fs::remove(file);
  auto d = *db::Database::Open(file.string(), {.busy_timeout = db::kFrameworkBusyTimeout, .wal = true});
  return *session::NewSQLiteService(d, std::move(o));
}

void BM_AppendEvent(benchmark::State& state) {
  fs::path file = BenchFile();
  auto svc = Service(file, {.async_persist = state.range(0) != 0, .async_writers = 2});
  base::Context ctx;
  auto s = *svc->CreateSession(ctx, {"app", "u", "s"}, {});
  int i = 0;
  for (auto _ : state) {
    if (!svc->AppendEvent(ctx, *s, Answer(i++))) state.SkipWithError("append failed");
  }
  // The time is what the appending run waits for; queued writes drain here, untimed.
  (void)svc->Close();
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_AppendEvent)->Arg(0)->Arg(1)->ArgName("async");

void BM_GetSessionOf1000Events(benchmark::State& state) {
  fs::path file = BenchFile();
  auto svc = Service(file, {});
  base::Context ctx;
  auto s = *svc->CreateSession(ctx, {"app", "u", "s"}, {});
  for (int i = 0; i < 1000; ++i) (void)svc->AppendEvent(ctx, *s, Answer(i));
  for (auto _ : state) {
    auto got = svc->GetSession(ctx, {"app", "u", "s"});
    benchmark::DoNotOptimize(got);
  }
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_GetSessionOf1000Events)->Unit(benchmark::kMillisecond);

}  // namespace
