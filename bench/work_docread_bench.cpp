// read_document over a 500-page PDF: with the default limit of 6000
// characters it stops after the first pages that fill it, against the whole
// document read with a limit nothing reaches. Run by hand:
//   bench_work_docread --benchmark_counters_tabular=true
#include "base/file.h"
#include "service/work/octool/file_tools.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

namespace octool = brindell::service::work::octool;

// 500 pages of 40 lines of about 60 characters: 1.2 million characters.
const std::string& DocreadBenchPDF() {
  static brindell::testkit::TempDir dir;
  static const std::string path = [] {
    std::vector<std::vector<std::string>> pages(500);
    for (std::size_t p = 0; p < pages.size(); ++p) {
      for (int l = 0; l < 40; ++l) {
        pages[p].push_back("Page " + std::to_string(p + 1) + ", line " + std::to_string(l + 1) +
                           ": the quick brown fox jumps over the lazy dog.");
      }
    }
    const std::string file = dir / "book.pdf";
    if (!brindell::base::WriteFileAtomic(file, brindell::testkit::TextPDF(pages))) return std::string();
    return file;
  }();
  return path;
}

void ReadDocument(benchmark::State& state, brindell::base::Json args) {
  args["path"] = DocreadBenchPDF();
  octool::readDocumentTool tool(nullptr);
  std::size_t chars = 0;
  for (auto _ : state) {
    auto r = tool.Call(brindell::base::Context(), args);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    chars = (*r)["text"].get<std::string>().size();
    benchmark::DoNotOptimize(chars);
  }
  state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_ReadDocumentPDF_DefaultLimit(benchmark::State& state) { ReadDocument(state, brindell::base::Json::object()); }
BENCHMARK(BM_ReadDocumentPDF_DefaultLimit)->Unit(benchmark::kMillisecond);

void BM_ReadDocumentPDF_AllPages(benchmark::State& state) {
  ReadDocument(state, {{"max_chars", 100'000'000}});
}
BENCHMARK(BM_ReadDocumentPDF_AllPages)->Unit(benchmark::kMillisecond);

}  // namespace
