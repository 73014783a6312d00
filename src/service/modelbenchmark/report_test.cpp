// The Markdown and CSV exports, compared with golden files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "service/modelbenchmark/report.h"
#include "utils/gpu/gpu_info.h"
#include "utils/gpu/test_util.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// BRINDELL_TESTDATA_DIR has to come from the build as a string macro, so the golden files are
// found whatever the working directory.
const fs::path kReportTestdata = BRINDELL_TESTDATA_DIR;

// Reads in binary mode, so line endings are compared byte for byte. A missing file gives an empty
// string, which then shows up as a mismatch in ExpectGolden.
std::string SlurpReport(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares text with the golden file; BRINDELL_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& text) {
  // Only the presence of the variable counts: BRINDELL_UPDATE_GOLDEN=0 rewrites the files too.
  if (std::getenv("BRINDELL_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the comparison below reads the file again.
    std::ofstream(kReportTestdata / name, std::ios::binary) << text;
  }
  EXPECT_EQ(text, SlurpReport(kReportTestdata / name)) << name;
}

CaseResult Case(std::string model, std::string variant, std::int64_t ctx, std::string status) {
  CaseResult c;
  c.Case = {std::move(model), std::move(variant), ctx};
  c.Status = std::move(status);
  return c;
}

// A finished run whose values are picked for the awkward spots of both exports: pipes and line
// breaks for Markdown, commas and quotes for CSV, and numbers close to a rounding step. Changing a
// value here means regenerating both report_rich golden files.
RunRecord RichRun() {
  RunRecord r;
  r.ID = "run-1";
  // The offset and the fraction matter: this is 09:00:00.75 UTC, while the finish is given in UTC,
  // so the run lasts 1 h 5 min 29.25 s.
  r.CreatedAt = *base::ParseRFC3339("2026-12-15T10:00:00.75+01:00");
  r.FinishedAt = *base::ParseRFC3339("2026-12-15T10:05:30Z");
  r.Status = "succeeded";
  RunConfig& c = r.Config;
  c.ModelName = "qwen";
  c.ModelNames = {"qwen", "llama|3"};
  c.Variants = {"mtp", "standard"};
  c.ContextSizes = {4096, 8192};
  c.CacheReuseMode = "same_prompt_second";
  c.WarmupCount = 1;
  c.RepeatCount = 2;
  c.RestartBetweenMeasurements = true;
  c.Concurrency = 1;
  c.Request.SystemPrompt = "Line one\r\nline | two\nthree";
  c.Request.UserPrompt = std::string(1200, 'u');
  c.Request.Temperature = 0.7;
  c.Request.TopP = 0.9;
  c.Request.TopK = 40;
  c.Request.RepeatPenalty = 1.0005;
  c.Request.MaxTokens = 8192;
  c.Request.Seed = 42;
  c.Request.Stream = true;
  c.Request.TimeoutSeconds = 1800;
  c.Request.Stop = {"</s>", "|end|"};

  // The one case with a full set of metrics. They are stored figures, not computed here, but they
  // fit together: 203 + 64 = 267 tokens, 400.125 - 100 = 300.125 ms saved, and 400.125 / 100 =
  // 4.00125 as the speedup.
  CaseResult a = Case("qwen", "mtp", 4096, "succeeded");
  a.DurationMS = 1500;
  a.TTFTMSAvg = 120.4;
  a.TTFTMSP95 = 130.456;
  a.InputTokens = 203;
  a.OutputTokens = 64;
  a.TotalTokens = 267;
  a.CachedTokens = 3;
  a.PromptMS = 400.125;
  a.PromptPerTokenMS = 1.97044;
  a.PromptTokensTPS = 507.5;
  a.SecondDurationMS = 900;
  a.SecondTTFTMSAvg = 35.5;
  a.SecondPromptMS = 100;
  a.SecondPromptPerTokenMS = 0.49261;
  a.SecondPromptTokensTPS = 2030;
  a.SecondCachedTokens = 190;
  a.PrefillSpeedupRatio = 4.00125;
  a.PrefillMSSaved = 300.125;
  a.PredictedMS = 640;
  a.PredictedPerTokenMS = 10;
  a.PredictedTokensTPS = 100.005;
  a.OutputTokensTPS = 99;
  a.HTTPStatus = 200;
  a.RuntimePath = "/r/llama.cpp/linux/amd64/cpu/b100";
  a.Port = 20001;
  a.EffectiveLaunchParams = {{"context_size", 4096}, {"cache_type_k", "f16"}, {"flag", "<&>"}};
  a.KeptLaunchSettings = true;
  // The two samples add up to the case's 203 input tokens (101 + 102).
  CaseSample s1, s2;
  s1.Phase = s2.Phase = "first";
  s1.InputTokens = 101;
  s2.InputTokens = 102;
  a.Samples = {s1, s2};

  // A blank variant id, which the per-variant summary has to count as "standard". Throughput is
  // its only metric, so the others stay at zero.
  CaseResult b = Case("qwen", "", 8192, "failed");
  b.OutputTokensTPS = 12.5;
  b.Error = "boom, again";
  CaseResult d = Case("llama|3", "standard", 0, "failed");
  d.Error = "variant \"standard\" is not allowed by model \"llama|3\"";
  CaseResult e = Case("llama|3", "mtp", 4096, "canceled");
  e.Error = "context canceled";
  e.ParamsAutoDetected = true;
  e.EffectiveLaunchParams = {{"gpu_layers", 99}};
  e.RuntimePath = " leading space";
  r.Cases = {a, b, d, e};
  // Has to follow the assignment of Cases, since the summary is computed from them.
  r.Summary = summarizeCases(r.Cases);
  return r;
}

// One adapter of each kind. The shifts are byte counts: 2ull << 30 is 2 GiB and 1ull << 29 is half
// a GiB. The last adapter has no Name, so its map key is the only text that names it.
BenchmarkHardwareSnapshot Machine() {
  std::map<std::string, utils::gpu::DxGPUInfo> adapters;
  utils::gpu::DxGPUInfo igpu, dgpu, big;
  igpu.Name = " intel arc ";
  igpu.Kind = utils::gpu::GPUKind::kIntegrated;
  igpu.TotalDedicatedMemory = 2ull << 30;
  igpu.TotalSharedSystemMemory = 8ull << 30;
  igpu.VendorID = 0x8086;
  igpu.DeviceID = 0x7d55;
  dgpu.Name = "amd radeon";
  dgpu.Kind = utils::gpu::GPUKind::kDiscrete;
  dgpu.KindReason = "heuristic";
  dgpu.TotalDedicatedMemory = 2ull << 30;
  dgpu.VendorID = 0x1002;
  dgpu.DeviceID = 0x73bf;
  big.Kind = utils::gpu::GPUKind::kUnknown;
  big.TotalDedicatedMemory = 24ull << 30;
  big.DedicatedSystemMemory = 1ull << 29;
  big.VendorID = 0x10de;
  big.DeviceID = 0x2684;
  adapters["a-igpu"] = igpu;
  adapters["b-dgpu"] = dgpu;
  adapters["nvidia key"] = big;
  // A total of 0 bytes stands for unknown RAM; the core count is fixed so that the golden file
  // does not depend on the test machine.
  return buildBenchmarkHardwareSnapshot(adapters, 0, 8);
}

TEST(ReportTest, MarkdownOfARichRunMatchesTheGoldenFile) { ExpectGolden("report_rich.md", buildMarkdownReport(RichRun(), Machine())); }

TEST(ReportTest, CSVOfARichRunMatchesTheGoldenFile) {
  auto csv = buildCSVReport(RichRun());
  ASSERT_TRUE(csv);
  ExpectGolden("report_rich.csv", *csv);
}

// The smallest record: no finish time, no cases and a failed adapter query. The optional rows and
// sections must disappear, while the summary row stays with zero counts and dashes for the
// averages.
TEST(ReportTest, AQueuedRunWithoutCasesOrAdapters) {
  RunRecord r;
  r.ID = "q";
  r.Status = "queued";
  r.CreatedAt = *base::ParseRFC3339("2026-12-15T09:00:00Z");
  BenchmarkHardwareSnapshot hw = buildBenchmarkHardwareSnapshot(tl::unexpected(base::Error("no | adapters")), 0, 2);
  ExpectGolden("report_empty.md", buildMarkdownReport(r, hw));
  const std::string md = buildMarkdownReport(r, hw);
  EXPECT_THAT(md, Not(HasSubstr("| Finished |")));
  EXPECT_THAT(md, HasSubstr("| 0 | 0 | 0 | 0 | - | - | - |"));
  // The snapshot was built with 0 bytes of RAM, so 16.0 GB is the fallback for an unknown total.
  EXPECT_THAT(md, HasSubstr("| RAM | 16.0 GB |"));
  EXPECT_THAT(md, HasSubstr("| GPU detection | no \\| adapters |"));
  EXPECT_THAT(md, Not(HasSubstr("## Variant averages")));
  EXPECT_THAT(md, Not(HasSubstr("## Effective launch parameters")));
  auto csv = buildCSVReport(r);
  ASSERT_TRUE(csv);
  // Without cases the table is its header line alone, newline included.
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 1);
}

TEST(ReportTest, TheSnapshotReadsTheHardwareItIsHanded) {
  auto hw = utils::gpu::testkit::NewFakeHardware(std::vector<utils::gpu::DxGPUInfo>{
      utils::gpu::testkit::FakeAdapter("NVIDIA GeForce RTX 4070", utils::gpu::kVendorNVIDIA, 1, 12ULL << 30)});
  // 12ULL << 30 bytes must come back as 12 GB. The processor count is read from the real machine,
  // so only its lower bound can be checked.
  BenchmarkHardwareSnapshot snap = currentBenchmarkHardware(hw.get());
  ASSERT_EQ(snap.GPUs.size(), 1u);
  EXPECT_EQ(snap.GPUs[0].VendorID, utils::gpu::kVendorNVIDIA);
  EXPECT_DOUBLE_EQ(snap.GPUs[0].DedicatedVRAMGB, 12);
  EXPECT_GE(snap.CPUCores, 1);

  auto failing = utils::gpu::testkit::NewFakeHardware(base::Err("enumeration failed"));
  EXPECT_EQ(currentBenchmarkHardware(failing.get()).GPUError, "enumeration failed");
  // No hardware object is not an error: the adapter list and the error text are both empty, unlike
  // the failing query above.
  BenchmarkHardwareSnapshot none = currentBenchmarkHardware(nullptr);
  EXPECT_TRUE(none.GPUs.empty());
  EXPECT_EQ(none.GPUError, "");
}

// Zero and negative metrics count as not measured: a dash in Markdown, and a blank field for zero
// in CSV.
TEST(ReportTest, CellsAndNumbers) {
  EXPECT_EQ(markdownCell("  "), "-");
  // A CRLF pair collapses to one space, not two, and the pipe is escaped so that it cannot end the
  // table cell.
  EXPECT_EQ(markdownCell(" a\r\nb\nc|d "), "a b c\\|d");
  EXPECT_EQ(markdownFloatMetric(2, 0), "-");
  EXPECT_EQ(markdownFloatMetric(2, -1), "-");
  EXPECT_EQ(markdownFloatMetric(2, 12.5), "12.50");
  EXPECT_EQ(markdownFloatMetric(0, 1234567.5), "1234568");
  EXPECT_EQ(csvFloatMetric(4, 0), "");
  // A tiny positive value was measured, so it prints as 0.0000 and is not left blank.
  EXPECT_EQ(csvFloatMetric(4, 1e-5), "0.0000");
  EXPECT_EQ(intSliceString({}), "");
  EXPECT_EQ(intSliceString({4096, 8192}), "4096, 8192");
  EXPECT_EQ(compactBenchmarkJSON({}), "");
  EXPECT_EQ(compactBenchmarkJSON({{"b", 1}, {"a", "<x>"}}), R"({"a":"\u003cx\u003e","b":1})");
}

TEST(ReportTest, ASkippedCaseIsCountedApartAndGivesItsReason) {
  RunRecord r;
  r.ID = "s";
  r.Status = "succeeded";
  r.Config.ModelName = "m";
  r.Config.ContextSizes = {2048, 4096};
  CaseResult skipped = Case("m", "standard", 4096, "skipped");
  skipped.Error = "context size 4096 exceeds the 2048-token context of model \"m\"; the 2048 case measures it";
  r.Cases = {Case("m", "standard", 2048, "succeeded"), skipped};
  r.Summary = summarizeCases(r.Cases);
  EXPECT_EQ(r.Summary.TotalCases, 2);
  EXPECT_EQ(r.Summary.Skipped, 1);
  EXPECT_EQ(r.Summary.Failed, 0);
  // An empty map is a query that worked and found nothing, in contrast to the error passed in the
  // queued run test.
  const std::string md = buildMarkdownReport(r, buildBenchmarkHardwareSnapshot(std::map<std::string, utils::gpu::DxGPUInfo>{}, 0, 1));
  EXPECT_THAT(md, HasSubstr("| Context sizes | 2048, 4096 |\n| Skipped cases | 1 |\n"));
  // Two cases in total and one success; the skipped one must not appear in the failed or canceled
  // column.
  EXPECT_THAT(md, HasSubstr("| 2 | 1 | 0 | 0 |"));
  EXPECT_THAT(md, HasSubstr("| m | standard | 4096 | skipped |"));
  EXPECT_THAT(md, HasSubstr("the 2048 case measures it |"));
  auto csv = buildCSVReport(r);
  ASSERT_TRUE(csv);
  EXPECT_THAT(*csv, HasSubstr("m,standard,4096,skipped,"));
  auto v = summarizeCasesByVariant(r.Cases);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Failed, 0);
}

// RichRun has four cases: two are "mtp", one is "standard" and one is blank, so each group gets
// two.
TEST(ReportTest, VariantSummariesGroupBlankIdsUnderStandard) {
  auto v = summarizeCasesByVariant(RichRun().Cases);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].VariantID, "mtp");
  EXPECT_EQ(v[0].TotalCases, 2);
  EXPECT_EQ(v[1].VariantID, "standard");
  EXPECT_EQ(v[1].TotalCases, 2);
  EXPECT_EQ(v[1].Failed, 2);
  // One of the two cases has 12.5 and the other has no throughput. The average stays 12.5 and not
  // 6.25, so unmeasured cases are left out of the divisor.
  EXPECT_DOUBLE_EQ(v[1].AvgTPS, 12.5);
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
