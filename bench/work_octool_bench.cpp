// The command manager against the real bash: a foreground `true` without and
// with a policy (the policy's environment snapshot is one more shell start),
// and a session printing a million lines, which reports lines per second, the
// resident size the ring holds it to, and how long a poll takes meanwhile.
// Then the output redactor over 10 MB of output with 100 environment
// variables, and the conversation variables of one exec_command call over
// a session of 10,000 events. Run by hand:
//   bench_work_octool --benchmark_counters_tabular=true
#include "agent/agent/invocation.h"
#include "agent/event/event.h"
#include "agent/session/session.h"
#include "base/file.h"
#include "service/work/octool/command_env.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/octool/exec/redaction.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace octool = brindell::service::work::octool;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t OctoolBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

void RunForegroundTrue(benchmark::State& state, const std::shared_ptr<octool::Manager>& m) {
  octool::execParams p;
  p.Command = "true";
  p.YieldMs = 0;
  for (auto _ : state) {
    auto r = m->Exec(brindell::base::Context(), p);
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("true failed");
      break;
    }
  }
}

void BM_ForegroundTrue(benchmark::State& state) { RunForegroundTrue(state, octool::NewManager()); }
BENCHMARK(BM_ForegroundTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForegroundTrueWithPolicy(benchmark::State& state) {
  RunForegroundTrue(state, octool::NewManager({octool::WithCommandPolicy(
                               [](const brindell::base::Context&, const octool::CommandRequest&) {
                                 return brindell::base::Status{};
                               })}));
}
BENCHMARK(BM_ForegroundTrueWithPolicy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionMillionLines(benchmark::State& state) {
  constexpr std::int64_t kLines = 1000000;
  auto m = octool::NewManager();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = OctoolBenchStatusBytes("VmRSS:");
  double poll_total_us = 0, poll_max_us = 0;
  std::int64_t polls = 0;
  for (auto _ : state) {
    octool::execParams p;
    p.Command = "seq 1 " + std::to_string(kLines);
    p.Background = true;
    auto r = m->Exec(brindell::base::Context(), p);
    if (!r) {
      state.SkipWithError("start failed");
      break;
    }
    while (true) {
      auto start = std::chrono::steady_clock::now();
      auto polled = m->poll(r->SessionID, std::nullopt);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      poll_total_us += us;
      poll_max_us = std::max(poll_max_us, us);
      ++polls;
      if (!polled || polled->Status == "exited") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    (void)m->clearFinished(r->SessionID);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  const std::uint64_t peak = OctoolBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  state.counters["poll_mean_us"] = polls > 0 ? poll_total_us / static_cast<double>(polls) : 0;
  state.counters["poll_max_us"] = poll_max_us;
}
BENCHMARK(BM_SessionMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Redact10MBWith100Variables(benchmark::State& state) {
  octool::CommandRequest request;
  request.Command = "./build.sh --release";
  // Half of the variables have secret-looking names, so 50 values are searched for.
  for (int i = 0; i < 100; ++i) {
    std::string name = (i % 2 == 0 ? "SERVICE_TOKEN_" : "SETTING_") + std::to_string(i);
    request.Env[name] = "value-" + std::to_string(i * 7919) + "-abcdef";
  }
  std::string output;
  output.reserve(10u << 20);
  for (int line = 0; output.size() < (10u << 20); ++line) {
    if (line % 100 == 0) {
      output += "API_KEY=" + std::to_string(line) + "\n";
    } else if (line % 250 == 0) {
      output += "sent value-" + std::to_string((line % 100) * 7919) + "-abcdef upstream\n";
    } else {
      output += "compiling unit " + std::to_string(line) + " of the release build with the usual flags\n";
    }
  }
  for (auto _ : state) {
    std::string cleaned = octool::redactCommandOutput(request, output);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_Redact10MBWith100Variables)->Unit(benchmark::kMillisecond)->UseRealTime();

// Events of a long chat: text turns of both sides, with a file part in one
// user message of every hundred; the uploads store holds six files.
void BM_CommandEnvOver10000Events(benchmark::State& state) {
  namespace model = brindell::agent::model;
  brindell::testkit::TempDir dir;
  brindell::service::work::uploads::Store store(dir / "uploads");
  brindell::service::work::uploads::Scope scope{"", "u1", "s1"};
  for (int i = 0; i < 6; ++i) {
    (void)store.SaveWithMetadata(brindell::base::Context(), scope, "f" + std::to_string(i) + ".txt", "text/plain",
                                 "x");
  }
  (void)brindell::base::WriteFileAtomic(dir.path() / "sent.pdf", "pdf");
  auto inv = std::make_shared<brindell::agent::agent::Invocation>();
  inv->session = std::make_shared<brindell::agent::session::Session>(
      brindell::agent::session::Key{"Brindell", "u1", "s1"});
  for (int i = 0; i < 10000; ++i) {
    model::Response resp;
    model::Choice choice;
    choice.message.role = i % 2 == 0 ? "user" : "assistant";
    choice.message.content = "turn " + std::to_string(i) + " of a long conversation about the quarterly report";
    if (i % 200 == 0) {
      model::File f;
      f.file_id = dir / "sent.pdf";
      f.mime_type = "application/pdf";
      choice.message.content_parts.push_back(model::ContentPart::OfFile(f));
    }
    resp.choices.push_back(choice);
    inv->session->Append(brindell::agent::event::New("inv", choice.message.role, resp));
  }
  auto ctx = brindell::agent::agent::WithInvocation(brindell::base::Context(), inv);
  for (auto _ : state) {
    auto work = octool::workEnvFromContext(ctx);
    auto up = octool::uploadEnvFromContext(ctx, &store);
    if (!work || !up) {
      state.SkipWithError("no variables");
      break;
    }
    benchmark::DoNotOptimize(up->size());
  }
}
BENCHMARK(BM_CommandEnvOver10000Events)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
