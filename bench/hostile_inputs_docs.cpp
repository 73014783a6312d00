// Hostile documents and tool arguments at their caps, through the summary's
// converters, scans and document road and the work agent's two reading tools: the time of
// one pass and the peak resident size above the size before it (the input
// already built). Goal: under 1 s per 8 MiB of input and under 64 MiB above
// that. Run by hand:
//   bench_hostile_docs --benchmark_counters_tabular=true
#include "base/file.h"
#include "config/config.h"
#include "service/summary/convert/bounds.h"
#include "service/summary/convert/cache.h"
#include "service/summary/convert/docx_bomb.h"
#include "service/summary/convert/direct_text.h"
#include "service/summary/convert/office.h"
#include "service/summary/pipeline.h"
#include "service/summary/service.h"
#include "service/work/octool/file_tools.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "utils/docread/test_util.h"
#include "zip/writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace summary = brindell::service::summary;
namespace octool = brindell::service::work::octool;
namespace docfix = brindell::utils::docread::testutil;
using brindell::base::Json;

constexpr std::size_t kUploadCap = 200u << 20;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t HostileDocsStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

std::string HostileDocsRepeat(std::string_view unit, std::size_t bytes, std::string_view tail = "") {
  std::string out;
  out.reserve(bytes + tail.size());
  while (out.size() + unit.size() <= bytes) out += unit;
  out += tail;
  return out;
}

brindell::testkit::TempDir& HostileDocsDir() {
  static brindell::testkit::TempDir dir;
  return dir;
}

// Runs fn once an iteration over an input of input_bytes, reporting the
// peak above the resident size before the first run and the time per 8 MiB.
void HostileDocsRun(benchmark::State& state, std::size_t input_bytes, const std::function<bool()>& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = HostileDocsStatusBytes("VmRSS:");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!fn()) {
      state.SkipWithError("the input was not handled as expected");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const std::uint64_t peak = HostileDocsStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  const double runs = static_cast<double>(state.iterations());
  state.counters["input_MiB"] = static_cast<double>(input_bytes) / mib;
  state.counters["s_per_8MiB"] = seconds / runs / std::max(static_cast<double>(input_bytes) / (8 * mib), 1e-9);
  state.counters["peak_above_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
}

// ---- the summary's scans of direct text and cached Markdown ----

void BM_FenceOfTildes(benchmark::State& state) {
  static const std::string text(kUploadCap, '~');
  HostileDocsRun(state, text.size(), [] { return summary::directTextMarkdownFence(text).size() == kUploadCap + 1; });
}
BENCHMARK(BM_FenceOfTildes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImageRefsUnclosed(benchmark::State& state) {
  static const std::string md = HostileDocsRepeat("![a](", kUploadCap);
  HostileDocsRun(state, md.size(), [] { return summary::localMarkdownImageRefs(md).empty(); });
}
BENCHMARK(BM_ImageRefsUnclosed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImageRefsOneCloseFarAhead(benchmark::State& state) {
  static const std::string md = HostileDocsRepeat("![", kUploadCap, "](x.png)");
  HostileDocsRun(state, md.size(), [] { return summary::localMarkdownImageRefs(md).size() == 1; });
}
BENCHMARK(BM_ImageRefsOneCloseFarAhead)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- XLSX workbooks, in the summary and in read_spreadsheet ----

// A workbook of one sheet "S"; its bytes.
std::string HostileDocsXlsx(const std::string& name, const std::string& rows, const std::string& shared) {
  const std::string path = HostileDocsDir() / name;
  if (!docfix::WriteXlsx(path, {{"S", rows}}, shared.empty() ? std::vector<std::string>{} : std::vector{shared})) {
    return "";
  }
  return brindell::base::ReadFile(path).value_or("");
}

std::string HostileDocsRows(int n, const char* cell) {
  std::string xml;
  for (int r = 1; r <= n; ++r) xml += fmt::format(fmt::runtime(cell), r);
  return xml;
}

constexpr const char* kFarCell = R"(<row r="{0}"><c r="XFD{0}"><v>1</v></c></row>)";
constexpr const char* kSharedUse = R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c></row>)";
// A row of 256 inline strings of 15 bytes: 4096 of them hold as many cells
// as a sheet takes, with nearly all of its text budget.
const std::string kFullRow = [] {
  std::string row = R"(<row r="{0}">)";
  for (int c = 0; c < 256; ++c) row += R"(<c t="inlineStr"><is><t>fifteen bytes..</t></is></c>)";
  return row + "</row>";
}();

struct HostileWorkbook {
  const char* name;
  int rows;
  const char* cell;
  std::size_t shared_bytes;
};

// A row at XFD for every cell a sheet holds; a 1 MiB and a 60 MiB shared
// string each used by 300 cells (the budget stops at 16 MiB of text); a
// sheet that fills its cells and text and is written whole.
const HostileWorkbook kWorkbooks[] = {
    {"far.xlsx", 1 << 20, kFarCell, 0},
    {"shared1m.xlsx", 300, kSharedUse, 1u << 20},
    {"shared60m.xlsx", 300, kSharedUse, 60u << 20},
    {"full.xlsx", 4096, kFullRow.c_str(), 0},
};

const std::string& HostileDocsWorkbook(int i) {
  static std::string books[std::size(kWorkbooks)];
  if (books[i].empty()) {
    const HostileWorkbook& w = kWorkbooks[i];
    books[i] = HostileDocsXlsx(w.name, HostileDocsRows(w.rows, w.cell), std::string(w.shared_bytes, 's'));
  }
  return books[i];
}

// The input size counted is what the archive inflates to, the bytes read.
std::size_t HostileDocsInflated(int i) {
  const HostileWorkbook& w = kWorkbooks[i];
  return static_cast<std::size_t>(w.rows) * fmt::format(fmt::runtime(w.cell), w.rows).size() + w.shared_bytes;
}

void BM_SummaryXlsx(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  const std::string& xlsx = HostileDocsWorkbook(i);
  state.SetLabel(kWorkbooks[i].name);
  HostileDocsRun(state, HostileDocsInflated(i), [&] {
    auto got = summary::xlsxDocumentMarkdown(xlsx);
    return got && got->markdown.size() < (64u << 20);
  });
}
BENCHMARK(BM_SummaryXlsx)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadSpreadsheetXlsx(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  (void)HostileDocsWorkbook(i);
  state.SetLabel(kWorkbooks[i].name);
  octool::readSpreadsheetTool tool(nullptr);
  const Json args = {{"path", HostileDocsDir() / kWorkbooks[i].name}, {"start_row", 1}, {"end_row", 1 << 20}};
  HostileDocsRun(state, HostileDocsInflated(i), [&] { return static_cast<bool>(tool.Call(brindell::base::Context(), args)); });
}
BENCHMARK(BM_ReadSpreadsheetXlsx)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- DOCX bombs on the summary road ----

// A summary service over a cache folder of its own, emptied before each run.
struct HostileDocsSummary {
  brindell::testkit::TempDir dir;
  std::unique_ptr<summary::SummaryService> service;
  HostileDocsSummary() {
    auto cfg = std::make_shared<brindell::config::Config>();
    cfg->General.CacheDir = (dir.path() / "cache").string();
    service = std::make_unique<summary::SummaryService>("", nullptr, cfg, nullptr, nullptr, summary::PipelineConfig{1, 1});
  }
  std::filesystem::path Root() const { return dir.path() / "cache" / "documents"; }
  std::uint64_t CacheBytes() const {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(Root(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) bytes += it->file_size();
    }
    return bytes;
  }
};

// Bodies that claim 8 GiB: paragraphs of text (stopped by the text bound)
// and empty paragraphs (stopped by the bytes inflated), uploaded with no
// parser model, so the in-process road converts them and writes the entry.
constexpr std::uint64_t kBombClaim = 8ull << 30;
const char* const kBombUnits[] = {"<w:p><w:r><w:t>word</w:t></w:r></w:p>", "<w:p/>"};

void BM_SummaryDocxBomb(benchmark::State& state) {
  const int i = static_cast<int>(state.range(0));
  static std::string bombs[std::size(kBombUnits)];
  // One paragraph of text ahead, so that the body has something to keep.
  if (bombs[i].empty()) {
    bombs[i] = summary::testutil::DocxBomb(kBombClaim, kBombUnits[i],
                                           R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>first</w:t></w:r></w:p>)");
  }
  state.SetLabel(i == 0 ? "8 GiB of paragraphs" : "8 GiB of empty paragraphs");
  HostileDocsSummary s;
  HostileDocsRun(state, bombs[i].size(), [&] {
    std::filesystem::remove_all(s.Root());
    auto got = s.service->ParseDocument(brindell::base::Context(), "bomb.docx", bombs[i], "");
    return got && got->Markdown.size() <= summary::kDocumentTextBound;
  });
}
BENCHMARK(BM_SummaryDocxBomb)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A PDF page whose 330 KB content stream shows the same words 2 million
// times at one place: poppler would hold them all (16 GB for a 750 KB file).
// The reader runs apart under its memory limit, so the program keeps only
// the refusal.
void BM_SummaryPdfPageBomb(benchmark::State& state) {
  static const std::string bomb = brindell::testkit::PageBombPDF(2'000'000);
  state.SetLabel("a page of 2 million overlaid words");
  HostileDocsSummary s;
  HostileDocsRun(state, bomb.size(), [&] {
    std::filesystem::remove_all(s.Root());
    auto got = s.service->ParseDocument(brindell::base::Context(), "bomb.pdf", bomb, "");
    return !got && got.error().message().find("memory") != std::string::npos;
  });
}
BENCHMARK(BM_SummaryPdfPageBomb)->Unit(benchmark::kMillisecond)->Iterations(3);

// A hundred different bombs, each filling the text bound: the cache stays
// within its limit however many come.
void BM_SummaryCacheHundredUploads(benchmark::State& state) {
  std::vector<std::string> bombs;
  std::size_t input = 0;
  for (int i = 0; i < 100; ++i) {
    bombs.push_back(summary::testutil::DocxBomb(
        256u << 20, kBombUnits[0], fmt::format(R"(<w:document xmlns:w="urn:w"><w:body><w:p><w:r><w:t>upload {}</w:t></w:r></w:p>)", i)));
    input += bombs.back().size();
  }
  HostileDocsSummary s;
  HostileDocsRun(state, input, [&] {
    std::filesystem::remove_all(s.Root());
    for (const std::string& bomb : bombs) {
      if (!s.service->ParseDocument(brindell::base::Context(), "bomb.docx", bomb, "")) return false;
    }
    return s.CacheBytes() <= summary::kDocumentCacheLimit;
  });
  state.counters["cache_MiB"] = static_cast<double>(s.CacheBytes()) / (1 << 20);
}
BENCHMARK(BM_SummaryCacheHundredUploads)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- read_document and read_spreadsheet on plain files ----

void BM_ReadDocumentHugeMaxChars(benchmark::State& state) {
  // A sparse 1 GiB log read with max_chars far past the cap.
  static const std::string path = [] {
    const std::string p = HostileDocsDir() / "huge.log";
    (void)brindell::base::WriteFileAtomic(p, "start ");
    if (::truncate(p.c_str(), 1LL << 30) != 0) return std::string();
    return p;
  }();
  octool::readDocumentTool tool(nullptr);
  const Json args = {{"path", path}, {"max_chars", 1'000'000'000'000}};
  HostileDocsRun(state, 4u * static_cast<std::size_t>(octool::kToolMaxChars), [&] {
    auto got = tool.Call(brindell::base::Context(), args);
    return got && (*got)["text"].get<std::string>().size() == static_cast<std::size_t>(octool::kToolMaxChars);
  });
}
BENCHMARK(BM_ReadDocumentHugeMaxChars)->Unit(benchmark::kMillisecond)->Iterations(3);

// A CSV of the upload cap's size in short rows: the default rows, and every
// row asked for (kept up to what one call returns).
const std::string& HostileDocsCsv() {
  static const std::string path = [] {
    const std::string p = HostileDocsDir() / "rows.csv";
    std::string data;
    data.reserve(kUploadCap + 64);
    for (int i = 1; data.size() < kUploadCap; ++i) data += fmt::format("{},some text,{}\n", i, i * 7);
    if (!brindell::base::WriteFileAtomic(p, data)) return std::string();
    return p;
  }();
  return path;
}

void BM_ReadSpreadsheetCsv(benchmark::State& state) {
  octool::readSpreadsheetTool tool(nullptr);
  Json args = {{"path", HostileDocsCsv()}};
  if (state.range(0) == 1) {
    args["start_row"] = 1;
    args["end_row"] = 1'000'000'000'000;
  }
  state.SetLabel(state.range(0) == 1 ? "all rows asked" : "default rows");
  HostileDocsRun(state, kUploadCap, [&] { return static_cast<bool>(tool.Call(brindell::base::Context(), args)); });
}
BENCHMARK(BM_ReadSpreadsheetCsv)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the detailed stage with an outline far longer than any document ----

class HostileDocsStages final : public summary::SummaryStageCaller {
 public:
  brindell::base::Result<summary::CallMetrics> GenerateJSON(const brindell::base::Context&,
                                                            const summary::SummaryJSONRequest&,
                                                            summary::outlineResult& target) override {
    target.OneLiner = "x";
    for (int i = 0; i < 100'000; ++i) target.Outline.push_back({.Title = "章 " + std::to_string(i)});
    return summary::CallMetrics{};
  }
  brindell::base::Result<summary::CallMetrics> GenerateJSON(const brindell::base::Context&,
                                                            const summary::SummaryJSONRequest&,
                                                            summary::sectionResult& target) override {
    target.Body = "正文";
    return summary::CallMetrics{};
  }
  brindell::base::Result<summary::CallMetrics> GenerateJSON(const brindell::base::Context&,
                                                            const summary::SummaryJSONRequest&,
                                                            summary::keywordsResult&) override {
    return summary::CallMetrics{};
  }
};

void BM_DetailedStageHugeOutline(benchmark::State& state) {
  summary::SummaryService service("", nullptr, nullptr, nullptr, nullptr, summary::PipelineConfig{8, 1});
  auto stages = std::make_shared<HostileDocsStages>();
  const summary::SummaryRequest req{.Markdown = "text", .ModelName = "bench"};
  HostileDocsRun(state, 100'000 * 16, [&] {
    auto got = service.RunPipeline(brindell::base::Context(), stages, nullptr, service.pipelineCfg(), req);
    return got && got->Detailed.size() == 32;
  });
}
BENCHMARK(BM_DetailedStageHugeOutline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
