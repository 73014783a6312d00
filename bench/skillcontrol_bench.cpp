// Skill control: one forced change of the operation store (the whole file
// rewritten, flushed and renamed) with 1,000 and 10,000 records kept, and one
// request whose response is just under the 16 MiB limit, sent over the skill
// socket and read back by Call. Run by hand:
//   bench_skillcontrol --benchmark_counters_tabular=true
#include "base/file.h"
#include "base/text/json.h"
#include "skillcontrol/operation_store.h"
#include "skillcontrol/server.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace sc = brindell::skillcontrol;
using brindell::base::OrderedJson;

// A file of n ended records of the sizes real ones have, written once.
void WriteRecords(const std::filesystem::path& file, int n) {
  OrderedJson all = OrderedJson::array();
  const auto t0 = brindell::base::Time::Now();
  for (int i = 0; i < n; ++i) {
    sc::Operation op;
    op.ID = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
    op.Kind = std::string(sc::kOperationImageGenerate);
    op.Model = "stable-diffusion-xl";
    op.Status = std::string(sc::kStatusCompleted);
    op.Stage = "completed";
    op.Progress = 100;
    op.Artifacts = {{.Name = "image.png", .MIMEType = "image/png", .Bytes = 1 << 20, .SHA256 = std::string(64, 'a'),
                     .Path = "/home/user/.brindell/skill-artifacts/" + op.ID + "/image.png"}};
    op.CreatedAt = t0.Add(std::chrono::milliseconds(i));
    op.UpdatedAt = op.CreatedAt;
    op.CompletedAt = op.CreatedAt;
    OrderedJson j = sc::OperationToJSON(op);
    j["artifact_paths"] = OrderedJson::array({op.Artifacts[0].Path});
    all.push_back(std::move(j));
  }
  (void)brindell::base::WriteFileAtomic(file, brindell::base::EncodeJSON(all), 0600);
}

void BM_StoreForcedWrite(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  WriteRecords(dir.path() / std::string(sc::kOperationsFileName), static_cast<int>(state.range(0)));
  auto store = sc::newOperationStore(dir.path(), nullptr);
  auto job = store->startMedia(sc::kOperationImageGenerate, "m");
  bool generating = false;
  for (auto _ : state) {
    // A stage change is always written at once.
    generating = !generating;
    store->updateMediaStage(job.op.ID, generating ? "generating" : "preparing_model");
  }
  state.counters["records"] = static_cast<double>(state.range(0) + 1);
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(store->path())) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StoreForcedWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

class BigAnswer : public sc::Handler {
 public:
  sc::Response HandleSkillControl(const brindell::base::Context&, const sc::Request&) override {
    return sc::Response{.OK = true, .Result = OrderedJson{{"data_base64", payload_}}};
  }
  // Leaves room for the envelope around the text.
  std::string payload_ = std::string(sc::kMaxResponseBytes - 256, 'A');
};

void BM_SocketRoundTrip16MiB(benchmark::State& state) {
  brindell::testkit::TempDir dir;
  sc::Server server(std::make_shared<BigAnswer>(), dir.path());
  if (!server.Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  const sc::Request req{.Version = 1, .RequestID = "bench", .Operation = "artifact.get"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto resp = sc::Call(brindell::base::Context(), dir.path(), req);
    if (!resp || !resp->OK) {
      state.SkipWithError(resp ? "response not ok" : resp.error().message().c_str());
      break;
    }
    bytes = resp->Result->at("data_base64").get_ref<const std::string&>().size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  server.Stop();
}
BENCHMARK(BM_SocketRoundTrip16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
