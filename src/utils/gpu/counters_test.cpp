/*
 * Tests the counter code from the text parsers up through the merges, the sampler and the cached
 * readers to the typeperf and PowerShell sources. Scripted collectors, fallbacks and on-demand
 * readers count their calls, so a test can tell which source answered as well as what it said.
 * Apart from the background-loop test, samplers get a zero period and are driven by hand through
 * collectAndStore; their exact call counts hold only if nothing collects in between. The first
 * start, direct or through a GpuCounters read, makes the first collection, so the first script
 * entry belongs to it.
 */
#include "utils/gpu/counters.h"

#include "utils/gpu/test_util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brindell::utils::gpu {
namespace {

using testkit::FakeRunner;
using testkit::Fixture;

// Both values fit in the low 32 bits, so their high half is zero: instance text
// "luid_0x00000000_0x0000D1B0" parses to exactly kLuidA. The fixture files use the same adapters.
constexpr std::uint64_t kLuidA = 0xD1B0;
constexpr std::uint64_t kLuidB = 0x11A2B;

// The LUID may sit anywhere in the instance name and in either letter case, but both halves must
// be present, hexadecimal and at most 32 bits wide.
TEST(CounterParsersTest, InstanceLUID) {
  EXPECT_EQ(parseCounterInstanceLUID("luid_0x00000000_0x0000d1b0_phys_0"), 0xD1B0u);
  // A nonzero high half shows that the halves are not swapped: 1 << 32 plus 2 is 4294967298, while
  // swapped halves would give (2 << 32) + 1.
  EXPECT_EQ(parseCounterInstanceLUID("luid_0x00000001_0x00000002"), (1ULL << 32) + 2);
  EXPECT_EQ(parseCounterInstanceLUID("  pid_12_LUID_0x00000000_0x0000D1B0_phys_0_eng_3 "), 0xD1B0u);
  EXPECT_EQ(parseCounterInstanceLUID("phys_0"), std::nullopt);
  // A single half is refused, not taken as a low half with an assumed zero high half.
  EXPECT_EQ(parseCounterInstanceLUID("luid_0x00000000"), std::nullopt);
  EXPECT_EQ(parseCounterInstanceLUID("luid_0xzz_0x0000d1b0"), std::nullopt);
  EXPECT_EQ(parseCounterInstanceLUID("luid_0x100000000_0x1"), std::nullopt);  // does not fit 32 bits
}

// An unusable cell must give nullopt and not 0, because 0 is a valid figure and would be taken for
// a real reading.
TEST(CounterParsersTest, ValueCells) {
  // Integer figures arrive with a decimal part or even an exponent, so a plain integer parse that
  // stopped at the first non-digit would turn "1e3" into 1.
  EXPECT_EQ(parseTypePerfCounterUint64("123456.000000"), 123456u);
  EXPECT_EQ(parseTypePerfCounterUint64("\"42\""), 42u);
  EXPECT_EQ(parseTypePerfCounterUint64("1e3"), 1000u);
  EXPECT_EQ(parseTypePerfCounterUint64("-5"), std::nullopt);
  EXPECT_EQ(parseTypePerfCounterUint64(""), std::nullopt);
  EXPECT_EQ(parseTypePerfCounterUint64("\" \""), std::nullopt);
  EXPECT_EQ(parseTypePerfCounterFloat64("\"12.5\""), 12.5);
  EXPECT_EQ(parseTypePerfCounterFloat64("-0.5"), std::nullopt);
  // The fraction is cut off, not rounded: 268435456.75 gives 268435456, where rounding would give
  // 268435457.
  EXPECT_EQ(parseFallbackCounterUint64(" 268435456.75 "), 268435456u);
  EXPECT_EQ(parseFallbackCounterUint64("-1"), std::nullopt);
  EXPECT_EQ(parseFallbackCounterFloat64("7.25"), 7.25);
}

TEST(CounterParsersTest, Headers) {
  // "Non Local Usage" contains "Local Usage" as a substring, so a check for the shorter name first
  // would label this column "local" and mix two different figures.
  auto h = parseTypePerfGPUCounterHeader(
      "\"\\\\PC\\GPU Non Local Adapter Memory(luid_0x00000000_0x0000D1B0_phys_0_part_0)\\Non Local Usage\"");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, kLuidA);
  EXPECT_EQ(h->second, "nonlocal");
  h = parseTypePerfGPUCounterHeader("\\\\PC\\GPU Local Adapter Memory(luid_0x00000000_0x0000D1B0_phys_0)\\Local Usage");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->second, "local");
  // A readable LUID is not enough; without a known usage name the column has no field to go to and
  // is refused.
  EXPECT_FALSE(parseTypePerfGPUCounterHeader("\\\\PC\\GPU Adapter Memory(luid_0x0_0x1)\\Something Else"));
  EXPECT_FALSE(parseTypePerfGPUCounterHeader("\\\\PC\\x)(luid_0x0_0x1)\\Dedicated Usage"));
  EXPECT_FALSE(parseTypePerfGPUCounterHeader("\"\""));
  // Engine instances put the process id before the LUID, so the LUID does not follow the
  // parenthesis directly. The counter name after the instance ("x" here) does not matter.
  EXPECT_EQ(parseTypePerfGPUEngineHeader("\\\\PC\\GPU Engine(pid_1_luid_0x00000000_0x0000D1B0_phys_0_eng_0)\\x"), kLuidA);
}

// Several columns share one LUID and must land in the same entry, each in its own field, without
// resetting what earlier columns set.
TEST(TypePerfCSVTest, MemoryColumnsFillOneEntryPerLUID) {
  auto parsed = parseTypePerfGPUCountersCSV(Fixture("windows/typeperf_memory.csv"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 2u);  // the header with ")" before "(luid_0x" is skipped
  const gpuPerfCounterValues& a = parsed->at(kLuidA);
  EXPECT_TRUE(a.hasAny);
  EXPECT_EQ(a.dedicatedUsage, 1073741824u);
  EXPECT_EQ(a.sharedUsage, 268435456u);
  EXPECT_EQ(a.totalCommitted, 1342177280u);
  EXPECT_EQ(a.localUsage, 1073741824u);
  EXPECT_EQ(a.nonLocalUsage, 268435456u);
  // hasAny is true although dedicatedUsage is 0, so callers must test hasAny, not a zero figure,
  // to learn whether an adapter has counters.
  EXPECT_TRUE(parsed->at(kLuidB).hasAny);
  EXPECT_EQ(parsed->at(kLuidB).dedicatedUsage, 0u);
}

// Only the last record counts, and an empty cell there leaves the LUID out of the map instead of
// storing 0 percent.
TEST(TypePerfCSVTest, EngineInstancesAddUpOnTheLastSample) {
  auto parsed = parseTypePerfGPUEngineCSV(Fixture("windows/typeperf_engine.csv"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_DOUBLE_EQ(parsed->at(kLuidA), 80);  // 30 + 50: typeperf sums the engines
  EXPECT_EQ(parsed->count(kLuidB), 0u);       // its cell in the last sample is empty
  EXPECT_EQ(parsed->size(), 1u);
}

// Short output is a success with an empty map, while malformed CSV is an error: a quote inside a
// bare field, text after a closing quote, or a quote that never closes. The last case has fewer
// than two records and still must fail, so syntax is checked before the record count can excuse
// it.
TEST(TypePerfCSVTest, ShortAndBrokenOutput) {
  auto one = parseTypePerfGPUCountersCSV("\"(PDH-CSV 4.0)\",\"x\"\r\n");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
  auto none = parseTypePerfGPUEngineCSV("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(parseTypePerfGPUCountersCSV("a,b\"c\n1,2\n"));
  EXPECT_FALSE(parseTypePerfGPUCountersCSV("\"a\"x,b\n1,2\n"));
  EXPECT_FALSE(parseTypePerfGPUEngineCSV("\"unterminated,b\n"));
}

// Engine instances are not summed here, unlike in the typeperf parser, so for the same load the
// two sources can report different percentages.
TEST(GetCounterFallbackTest, LargestEngineInstanceWins) {
  CounterMaps maps = parseGPUCounterFallbackOutput(Fixture("windows/getcounter_output.txt"));
  ASSERT_EQ(maps.memory.size(), 1u);
  const gpuPerfCounterValues& a = maps.memory.at(kLuidA);
  EXPECT_EQ(a.dedicatedUsage, 1073741824u);
  EXPECT_EQ(a.nonLocalUsage, 268435456u);
  EXPECT_EQ(a.totalCommitted, 1342177280u);
  EXPECT_DOUBLE_EQ(maps.engine.at(kLuidA), 50);
  EXPECT_TRUE(parseGPUCounterFallbackOutput("").memory.empty());
}

// Sets only the merge key; the counter fields keep their defaults, so whatever a test finds in
// them came from a merge.
DxGPUInfo WithLUID(std::uint64_t luid) {
  DxGPUInfo g;
  g.AdapterLUID = luid;
  return g;
}

// Three cases: a LUID match, a lone adapter without a match, and two adapters without a match.
// Only the first two may receive figures.
TEST(MergeCountersTest, ByLUIDOrBusiestForALoneAdapter) {
  MemoryCounterMap memory;
  setGPUCounterField(memory[1], "dedicated", 100);
  setGPUCounterField(memory[2], "shared", 900);
  setGPUCounterField(memory[3], "total", 500);
  EngineCounterMap engine{{1, 5}, {2, 70}, {3, 20}};

  // Adapter "a" takes entry 3 although entry 2 is busier, since a match beats size. "b" gets
  // nothing: with two adapters the busiest entry is not used as a guess.
  AdapterMap matched{{"a", WithLUID(3)}, {"b", WithLUID(99)}};
  mergeSystemMemoryCounters(matched, memory);
  mergeSystemEngineUtilization(matched, engine);
  EXPECT_TRUE(matched["a"].SystemMemoryCountersAvailable);
  EXPECT_EQ(matched["a"].SystemTotalCommitted, 500u);
  EXPECT_DOUBLE_EQ(matched["a"].SystemEngineUtilization, 20);
  EXPECT_FALSE(matched["b"].SystemMemoryCountersAvailable);

  // LUID 42 is in neither map. The largest single figures are 100, 900 and 500, so entry 2
  // supplies the memory; of 5, 70 and 20 percent, 70 is taken.
  AdapterMap lone{{"a", WithLUID(42)}};
  mergeSystemMemoryCounters(lone, memory);
  mergeSystemEngineUtilization(lone, engine);
  EXPECT_EQ(lone["a"].SystemSharedUsage, 900u);  // largest single value
  EXPECT_DOUBLE_EQ(lone["a"].SystemEngineUtilization, 70);

  // With two unmatched adapters nothing tells which one the busiest entry belongs to, so both stay
  // untouched.
  AdapterMap two{{"a", WithLUID(42)}, {"b", WithLUID(43)}};
  mergeSystemMemoryCounters(two, memory);
  mergeSystemEngineUtilization(two, engine);
  EXPECT_FALSE(two["a"].SystemMemoryCountersAvailable);
  EXPECT_FALSE(two["b"].SystemMemoryCountersAvailable);
  EXPECT_EQ(two["a"].SystemEngineUtilization, 0);

  EXPECT_FALSE(bestGPUPerfCounterValues({}));
}

// A collector that plays back a queue of collections.
class ScriptedCollector : public CounterCollector {
 public:
  base::Status init = base::Ok();
  // One entry per collection, the last one repeating for good. Fill it before the sampler starts,
  // since Collect reads it without a lock. An empty script gives empty maps with no error, the
  // state in which the on-demand reader is asked.
  std::vector<base::Result<CounterReadings>> script;
  // Atomic because the background loop raises it while the test thread reads it.
  std::atomic<int> collects{0};

  base::Status Init() override { return init; }
  base::Result<CounterReadings> Collect() override {
    // The old count is the index: with three entries, calls 0, 1 and 2 take them in turn and call
    // 5 takes min(5, 2) = 2.
    int i = collects++;
    if (script.empty()) return CounterReadings{};
    return script[std::min<std::size_t>(static_cast<std::size_t>(i), script.size() - 1)];
  }
};

// Availability and result can be changed between collections. The fields are plain, so use this
// only with a sampler that no background loop drives.
class ScriptedFallback : public CounterFallback {
 public:
  bool available = true;
  base::Result<CounterMaps> result = CounterMaps{};
  int reads = 0;
  bool Available() override { return available; }
  base::Result<CounterMaps> Read() override {
    ++reads;
    return result;
  }
};

// The read counts make cache hits visible: a repeated read that leaves a count unchanged was
// answered without coming here.
class CountingOnDemand : public OnDemandCounters {
 public:
  int memory_reads = 0;
  int engine_reads = 0;
  MemoryCounterRead memory;
  EngineCounterRead engine;
  MemoryCounterRead ReadMemory() override {
    ++memory_reads;
    return memory;
  }
  EngineCounterRead ReadEngine() override {
    ++engine_reads;
    return engine;
  }
};

// A zero leaves that map empty instead of storing a 0 entry, so Readings(kLuidA, 4096, 0) is a
// collection that lacks engine figures and makes the sampler ask its fallback.
CounterReadings Readings(std::uint64_t luid, std::uint64_t dedicated, double engine) {
  CounterReadings r;
  if (dedicated > 0) setGPUCounterField(r.memory[luid], "dedicated", dedicated);
  if (engine > 0) r.engine[luid] = engine;
  return r;
}

// The init error is stored as the sampler's answer, and a stored error counts as an answer, so the
// on-demand reader stays unused.
TEST(SamplerTest, FailedInitIsFinalAndHidesTheOnDemandPath) {
  auto collector = std::make_shared<ScriptedCollector>();
  collector->init = base::Err("PdhOpenQueryW failed: 0xC0000BB8");
  auto sampler = std::make_shared<gpuPDHSampler>(collector, nullptr, std::chrono::seconds(0));
  auto on_demand = std::make_shared<CountingOnDemand>();
  GpuCounters counters(sampler, on_demand);
  MemoryCounterRead m = counters.readWindowsGPUAdapterMemoryCounters();
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->message(), "PdhOpenQueryW failed: 0xC0000BB8");
  // The utilization lookup fails instead of reporting "not found", because the engine read carries
  // the same init error.
  EXPECT_FALSE(counters.GetGPUUtilizationByLUID(1));
  // Even a direct call must not reach a collector whose Init failed, as the zero count below
  // shows.
  sampler->collectAndStore();
  EXPECT_EQ(collector->collects, 0);
  EXPECT_EQ(on_demand->memory_reads + on_demand->engine_reads, 0);
}

// Three collections in a row: one without engine figures, one that fails outright, and one that is
// complete.
TEST(SamplerTest, FallbackFillsWhatIsMissingAndErrorsClear) {
  auto collector = std::make_shared<ScriptedCollector>();
  collector->script = {Readings(kLuidA, 4096, 0), base::Err("PdhCollectQueryData failed: 0x800007D5"),
                       Readings(kLuidA, 8192, 12)};
  auto fallback = std::make_shared<ScriptedFallback>();
  fallback->result = base::Err("GPU PowerShell counter fallback failed");
  auto sampler = std::make_shared<gpuPDHSampler>(collector, fallback, std::chrono::seconds(0));
  sampler->start();  // first collection: engine empty, the fallback fails
  EXPECT_EQ(fallback->reads, 1);
  // The failed fallback's error is stored beside the memory that was read.
  ASSERT_TRUE(sampler->snapshotMemory().error);
  EXPECT_EQ(sampler->snapshotMemory().error->message(), "GPU PowerShell counter fallback failed");
  EXPECT_EQ(sampler->snapshotMemory().values.at(kLuidA).dedicatedUsage, 4096u);
  EXPECT_TRUE(sampler->snapshotEngine().values.empty());

  sampler->collectAndStore();  // collection failure: maps kept, error stored
  EXPECT_EQ(sampler->snapshotMemory().values.at(kLuidA).dedicatedUsage, 4096u);
  ASSERT_TRUE(sampler->snapshotEngine().error);

  sampler->collectAndStore();  // success clears the error, no fallback needed
  EXPECT_FALSE(sampler->snapshotEngine().error);
  EXPECT_DOUBLE_EQ(sampler->snapshotEngine().values.at(kLuidA), 12);
  // Still 1: the failed collection did not ask the fallback, and the complete one had no empty map
  // to fill.
  EXPECT_EQ(fallback->reads, 1);
}

TEST(SamplerTest, FallbackErrorKeptWhenNothingWasRead) {
  auto collector = std::make_shared<ScriptedCollector>();
  auto fallback = std::make_shared<ScriptedFallback>();
  fallback->result = base::Err("powershell timed out");
  auto sampler = std::make_shared<gpuPDHSampler>(collector, fallback, std::chrono::seconds(0));
  sampler->start();
  ASSERT_TRUE(sampler->snapshotMemory().error);
  EXPECT_EQ(sampler->snapshotMemory().error->message(), "powershell timed out");

  // This time the fallback supplies both maps, which must replace the earlier error as well as the
  // empty values.
  CounterMaps maps;
  setGPUCounterField(maps.memory[kLuidB], "local", 77);
  maps.engine[kLuidB] = 33;
  fallback->result = maps;
  sampler->collectAndStore();
  EXPECT_FALSE(sampler->snapshotMemory().error);
  EXPECT_EQ(sampler->snapshotMemory().values.at(kLuidB).localUsage, 77u);
  EXPECT_DOUBLE_EQ(sampler->snapshotEngine().values.at(kLuidB), 33);

  // An unavailable fallback is never asked.
  fallback->available = false;
  int reads = fallback->reads;
  sampler->collectAndStore();
  EXPECT_EQ(fallback->reads, reads);
  // A successful but empty collection overwrites the stored maps, so the figures from the fallback
  // vanish; only a failed collection keeps old values.
  EXPECT_TRUE(sampler->snapshotMemory().values.empty());
}

TEST(SamplerTest, BackgroundLoopKeepsCollecting) {
  auto collector = std::make_shared<ScriptedCollector>();
  collector->script = {Readings(kLuidA, 1, 1)};
  auto sampler = std::make_shared<gpuPDHSampler>(collector, nullptr, std::chrono::milliseconds(10));
  sampler->start();
  // Polls for up to 2000 × 5 ms = 10 s instead of sleeping a fixed time, so a slow machine does
  // not fail the test. Three collections mean one from start and at least two from the loop.
  for (int i = 0; i < 2000 && collector->collects < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(collector->collects, 3);
  sampler.reset();  // joins the loop
}

TEST(GpuCountersTest, OnDemandReadsAreCachedForTwoSeconds) {
  auto collector = std::make_shared<ScriptedCollector>();  // empty maps, no error
  auto sampler = std::make_shared<gpuPDHSampler>(collector, nullptr, std::chrono::seconds(0));
  auto on_demand = std::make_shared<CountingOnDemand>();
  on_demand->engine.values = {{kLuidA, 45}};
  on_demand->memory.error = base::Error("GPU memory counters via typeperf failed");
  // The reader's clock captures this variable by reference, so adding to it below moves time
  // without sleeping. It starts an hour past the default time point that an unused cache holds as
  // its expiry.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  GpuCounters counters(sampler, on_demand, [&] { return now; });

  EXPECT_TRUE(counters.readWindowsGPUAdapterMemoryCounters().error);
  EXPECT_TRUE(counters.readWindowsGPUAdapterMemoryCounters().error);  // cached, error included
  EXPECT_EQ(on_demand->memory_reads, 1);
  auto u = counters.GetGPUUtilizationByLUID(kLuidA);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->found);
  EXPECT_DOUBLE_EQ(u->percent, 45);
  // An unknown LUID is a success with found unset, not an error. Both lookups share one cached
  // engine read, kept apart from the memory cache.
  auto missing = counters.GetGPUUtilizationByLUID(kLuidB);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(on_demand->engine_reads, 1);

  // Checks the edge of the lifetime: at 1999 ms the cached read still serves, and at exactly 2000
  // ms it has expired and the reader is asked again.
  now += std::chrono::milliseconds(1999);
  counters.readWindowsGPUAdapterMemoryCounters();
  EXPECT_EQ(on_demand->memory_reads, 1);
  now += std::chrono::milliseconds(1);
  counters.readWindowsGPUAdapterMemoryCounters();
  EXPECT_EQ(on_demand->memory_reads, 2);
}

// The choice of source is made separately for memory and engine: one sampler answers the first
// from its map and leaves the second to the on-demand reader.
TEST(GpuCountersTest, SamplerValuesWinAndNoReaderMeansEmpty) {
  auto collector = std::make_shared<ScriptedCollector>();
  collector->script = {Readings(kLuidA, 2048, 0)};
  auto on_demand = std::make_shared<CountingOnDemand>();
  GpuCounters counters(std::make_shared<gpuPDHSampler>(collector, nullptr, std::chrono::seconds(0)), on_demand);
  EXPECT_EQ(counters.readWindowsGPUAdapterMemoryCounters().values.at(kLuidA).dedicatedUsage, 2048u);
  EXPECT_EQ(on_demand->memory_reads, 0);
  // The engine map is empty and no error: the on-demand reader answers.
  counters.readWindowsGPUEngineUtilizationCounters();
  EXPECT_EQ(on_demand->engine_reads, 1);

  // Without an on-demand reader an empty sampler gives an empty result and no error, so a null
  // reader is a valid argument.
  GpuCounters bare(std::make_shared<gpuPDHSampler>(std::make_shared<ScriptedCollector>(), nullptr,
                                                   std::chrono::seconds(0)),
                   nullptr);
  auto read = bare.readWindowsGPUEngineUtilizationCounters();
  EXPECT_TRUE(read.values.empty());
  EXPECT_FALSE(read.error);
}

TEST(WindowsCounterSourcesTest, TypePerfThroughRunner) {
  auto runner = std::make_shared<FakeRunner>();
  runner->On("typeperf.exe", {Fixture("windows/typeperf_memory.csv"), std::nullopt});
  auto typeperf = NewTypePerfCounters(runner);
  MemoryCounterRead m = typeperf->ReadMemory();
  EXPECT_FALSE(m.error);
  EXPECT_EQ(m.values.at(kLuidA).dedicatedUsage, 1073741824u);
  std::vector<std::string> args = runner->LastArgs("typeperf.exe");
  // Five counter paths plus the four arguments "-sc 1 -f CSV" make nine.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[0], "\\GPU Adapter Memory(*)\\Dedicated Usage");
  EXPECT_EQ(args[4], "\\GPU Non Local Adapter Memory(*)\\Non Local Usage");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()),
            (std::vector<std::string>{"-sc", "1", "-f", "CSV"}));

  runner->On("typeperf.exe", {Fixture("windows/typeperf_engine.csv"), std::nullopt});
  // Utilization is a rate and needs two samples one second apart, hence "-si 1 -sc 2"; the memory
  // figures are momentary, so one sample does for them.
  EngineCounterRead e = typeperf->ReadEngine();
  EXPECT_DOUBLE_EQ(e.values.at(kLuidA), 80);
  EXPECT_EQ(runner->LastArgs("typeperf.exe"),
            (std::vector<std::string>{"\\GPU Engine(*)\\Utilization Percentage", "-si", "1", "-sc", "2", "-f", "CSV"}));

  // A failed run reports the runner's error and does not parse the output. A run that succeeds
  // with malformed CSV must also end in an error, as the next case shows.
  runner->On("typeperf.exe", {"Error: No valid counters.", base::Error("exit status 1")});
  EXPECT_EQ(typeperf->ReadMemory().error->message(), "exit status 1");
  runner->On("typeperf.exe", {"a\"b,c\n1,2\n", std::nullopt});
  EXPECT_TRUE(typeperf->ReadEngine().error);
}

TEST(WindowsCounterSourcesTest, GetCounterScriptThroughRunner) {
  auto runner = std::make_shared<FakeRunner>();
  auto fallback = NewPowerShellCounterFallback(runner);
  EXPECT_FALSE(fallback->Read());  // powershell missing
  runner->On("powershell.exe", {Fixture("windows/getcounter_output.txt"), std::nullopt});
  auto maps = fallback->Read();
  ASSERT_TRUE(maps);
  EXPECT_DOUBLE_EQ(maps->engine.at(kLuidA), 50);
  std::vector<std::string> args = runner->LastArgs("powershell.exe");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-Command");
  // The non-local test must come before the local one.
  EXPECT_LT(args[2].find("*Non Local Usage*"), args[2].find("'*Local Usage*'"));
}

}  // namespace
}  // namespace brindell::utils::gpu
