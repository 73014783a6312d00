// The in-process converters on large files: an EPUB of 1000 chapters, a 20 MB
// FB2 and a 200-page PDF, each converted whole (no cache). Each run reports the
// resident size before it and the peak during it. Run by hand:
//   bench_summary_convert --benchmark_counters_tabular=true
#include "base/file.h"
#include "service/summary/convert/ebook.h"
#include "service/summary/convert/office.h"
#include "testing/common/pdf.h"
#include "testing/common/temp_dir.h"
#include "zip/writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace summary = brindell::service::summary;

// VmHWM or VmRSS of this process in bytes.
std::uint64_t ConvertBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}

std::string ConvertBenchParagraph(int i) {
  return "Paragraph " + std::to_string(i) + " tells the <em>long</em> story of a reader and a book, again.";
}

std::string ConvertBenchEPUB() {
  brindell::testkit::TempDir dir;
  auto writer = brindell::zip::ZipWriter::Create(dir / "book.epub");
  std::string opf = "<package><metadata><title>Bench</title></metadata><manifest>";
  std::string spine;
  (void)(*writer)->AddBytes("META-INF/container.xml",
                            "<container><rootfiles><rootfile full-path=\"OPS/book.opf\"/></rootfiles></container>");
  for (int c = 0; c < 1000; ++c) {
    const std::string id = "c" + std::to_string(c);
    opf += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
    std::string html = "<html><head><title>" + id + "</title></head><body>";
    for (int p = 0; p < 40; ++p) html += "<p>" + ConvertBenchParagraph(p) + "</p>\n";
    (void)(*writer)->AddBytes("OPS/" + id + ".xhtml", html + "</body></html>");
  }
  (void)(*writer)->AddBytes("OPS/book.opf", opf + "</manifest><spine>" + spine + "</spine></package>");
  (void)(*writer)->Close();
  return brindell::base::ReadFile(dir / "book.epub").value_or("");
}

std::string ConvertBenchFB2() {
  std::string fb2 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FictionBook><description><title-info>"
      "<book-title>Bench</book-title></title-info></description><body>";
  while (fb2.size() < 20'000'000) {
    fb2 += "<section>";
    for (int p = 0; p < 50; ++p) fb2 += "<p>" + ConvertBenchParagraph(p) + "</p>";
    fb2 += "</section>";
  }
  return fb2 + "</body></FictionBook>";
}

std::string ConvertBenchPDF() {
  std::vector<std::vector<std::string>> pages(200);
  for (auto& lines : pages) {
    for (int l = 0; l < 40; ++l) lines.push_back("Line " + std::to_string(l) + " of a page of a long report, again.");
  }
  return brindell::testkit::TextPDF(pages);
}

template <typename Convert>
void ConvertBenchRun(benchmark::State& state, const char* name, const std::string& book, Convert convert) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = ConvertBenchStatusBytes("VmRSS:");
  int pages = 0;
  for (auto _ : state) {
    auto text = convert(name, book);
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      return;
    }
    pages = text->page_count;
    benchmark::DoNotOptimize(text->markdown.data());
  }
  const std::uint64_t peak = ConvertBenchStatusBytes("VmHWM:");
  const double mib = 1 << 20;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * book.size()));
  state.counters["pages"] = pages;
  state.counters["peak_above_before_MiB"] = static_cast<double>(peak > before ? peak - before : 0) / mib;
  std::printf("%s (%.1f MiB, %d pages): RSS before %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", name,
              static_cast<double>(book.size()) / mib, pages, static_cast<double>(before) / mib,
              static_cast<double>(peak) / mib, static_cast<double>(peak > before ? peak - before : 0) / mib);
}

void BM_EPUB1000Chapters(benchmark::State& state) {
  static const std::string book = ConvertBenchEPUB();
  ConvertBenchRun(state, "bench.epub", book, summary::ebookDocumentMarkdown);
}
BENCHMARK(BM_EPUB1000Chapters)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FB220MB(benchmark::State& state) {
  static const std::string book = ConvertBenchFB2();
  ConvertBenchRun(state, "bench.fb2", book, summary::ebookDocumentMarkdown);
}
BENCHMARK(BM_FB220MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PDF200Pages(benchmark::State& state) {
  static const std::string pdf = ConvertBenchPDF();
  ConvertBenchRun(state, "bench.pdf", pdf, [](std::string_view name, std::string_view data) {
    return summary::officeDocumentMarkdown(brindell::base::Context(), name, data);
  });
}
BENCHMARK(BM_PDF200Pages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
