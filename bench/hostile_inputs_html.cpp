// Hostile web pages at their readers' caps: the HTML parse guard, the
// engines that read results pages, the chat page reader and the e-book
// chapter conversion. Each input is built first; then the peak resident size
// is reset (clear_refs) and the reader timed once. Goal: under 1 s per 8 MiB
// and under 64 MiB above the resident size before the read.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "api/agui/agents/chat/scrape.h"
#include "quarrix/engine/cctv/cctv.h"
#include "quarrix/engine/toutiao/toutiao.h"
#include "quarrix/html/document.h"
#include "service/summary/convert/ebook.h"

namespace {

namespace html = brindell::quarrix::html;

// Typed as size_t so that 8 * kMiB, which is 8,388,608, is computed in the type the builders take
// as their size.
constexpr std::size_t kMiB = 1u << 20;

// The field must carry its colon, as in "VmRSS:". For a line "VmRSS:   2048 kB", stoull skips the
// blanks, stops at the space before the unit and gives 2048, so 2,097,152 bytes come back.
std::uint64_t HostileBenchStatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests only the start of the line, so this is a prefix match and not a
    // search.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  // An absent field or an unreadable status file ends here as zero instead of an error.
  return 0;
}

// Writing 5 brings the kernel's VmHWM mark down to the current resident size. Without it, the peak
// of an earlier case, or of building this input, would be charged to the next read.
void ResetPeakRSS() {
  std::ofstream clear("/proc/self/clear_refs");
  // The byte may sit in the stream's buffer until the destructor closes the file, which happens
  // before the caller takes its first reading.
  clear << "5";
}

// Only whole units are written, so the result can fall short of size: "<q></b>" has 7 bytes, and 8
// MiB holds 1,198,372 of them, 8,388,604 bytes. The unit must not be empty, or the loop would
// never end.
std::string HostileRepeatedTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

// Times read over input once and reports it as one line and as counters.
void MeasureHostile(benchmark::State& state, const std::string& name, const std::string& input,
                    const std::function<std::string(const std::string&)>& read) {
  std::string outcome;
  double seconds = 0;
  std::uint64_t before = 0;
  std::uint64_t peak = 0;
  // Each pass overwrites the readings, so the figures reported below belong to the last one.
  for (auto _ : state) {
    ResetPeakRSS();
    // Taken after the reset and with the input already in memory, so the input's own pages are
    // part of the baseline.
    before = HostileBenchStatusBytes("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    outcome = read(input);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The high-water mark still shows memory that the reader freed before returning.
    peak = HostileBenchStatusBytes("VmHWM:");
  }
  // Both values are unsigned, so a peak below the baseline is turned into 0 here; the bare
  // subtraction would wrap to a huge number.
  const double above = static_cast<double>(peak > before ? peak - before : 0) / kMiB;
  state.counters["input_MiB"] = static_cast<double>(input.size()) / kMiB;
  state.counters["seconds"] = seconds;
  state.counters["peak_above_before_MiB"] = above;
  std::printf("%-58s %7.2f MiB %8.3f s  +%6.1f MiB  %s\n", name.c_str(), static_cast<double>(input.size()) / kMiB,
              seconds, above, outcome.c_str());
}

// The parsed document is destroyed on return, so the timed span includes tearing down its tree as
// well as building it.
std::string ParseOutcome(const std::string& page) {
  auto doc = html::Parse(page);
  return doc ? std::string("parsed") : doc.error().message();
}

std::string EngineOutcome(const brindell::quarrix::search::EngineOutcome& got) {
  return got ? std::to_string(got->size()) + " results" : got.error().Message;
}

struct HostileCase {
  const char* name;
  // Kept as a function so that a page is built only when its case runs, and the large inputs are
  // not all held at once.
  std::function<std::string()> input;
  std::function<std::string(const std::string&)> read;
};

// A case's position is its benchmark argument. Where a size is a product, the second factor is the
// unit's length in bytes: 20,000 * 35 gives exactly 20,000 headings, so changing a unit means
// changing that factor too.
const HostileCase kHostileCases[] = {
    {"parse: <q></b>, 700 KB", [] { return HostileRepeatedTo("<q></b>", 700'000); }, ParseOutcome},
    {"parse: <q></b>, cap", [] { return HostileRepeatedTo("<q></b>", 8 * kMiB); }, ParseOutcome},
    {"parse: <div/>, 120 KB", [] { return HostileRepeatedTo("<div/>", 120'000); }, ParseOutcome},
    {"parse: <div/>, cap", [] { return HostileRepeatedTo("<div/>", 8 * kMiB); }, ParseOutcome},
    {"parse: <div></x>, 450 KB", [] { return HostileRepeatedTo("<div></x>", 450'000); }, ParseOutcome},
    {"parse: <div></x>, cap", [] { return HostileRepeatedTo("<div></x>", 8 * kMiB); }, ParseOutcome},
    {"parse: nested <div>, 900 KB", [] { return HostileRepeatedTo("<div>", 900'000); }, ParseOutcome},
    {"parse: nested <div>, cap", [] { return HostileRepeatedTo("<div>", 8 * kMiB); }, ParseOutcome},
    {"parse: <b><div></b>, cap", [] { return HostileRepeatedTo("<b><div></b>", 8 * kMiB); }, ParseOutcome},
    {"parse: <ul><li>, cap", [] { return HostileRepeatedTo("<ul><li>", 8 * kMiB); }, ParseOutcome},
    {"parse: <i></i> (tree past the memory cap), cap", [] { return HostileRepeatedTo("<i></i>", 8 * kMiB); },
     ParseOutcome},
    {"parse: text and comments, cap", [] { return HostileRepeatedTo("x<!---->", 8 * kMiB); }, ParseOutcome},
    {"parse: paragraphs (their text counted ahead), cap", [] { return HostileRepeatedTo("<p>some more words ", 8 * kMiB); },
     ParseOutcome},
    {"parse: text after end tags (tree reaches the cap in the parse), cap",
     [] { return HostileRepeatedTo("<i></i>some more words ", 8 * kMiB); }, ParseOutcome},
    {"parse: plain text, cap", [] { return HostileRepeatedTo("plain words ", 8 * kMiB); }, ParseOutcome},
    {"parse: 340,000 <br> (a wide tree just inside the cap)", [] { return HostileRepeatedTo("<br>", 340'000 * 4); },
     ParseOutcome},
    {"cctv: 20,000 headings under one parent",
     [] { return "<div>" + HostileRepeatedTo("<h3 class=tit><a href=/a>t</a></h3>", 20'000 * 35) + "</div>"; },
     [](const std::string& page) { return EngineOutcome(brindell::quarrix::engine::cctv::Engine().Parse(page)); }},
    {"cctv: headings under one parent, cap",
     [] { return "<div>" + HostileRepeatedTo("<h3 class=tit><a href=/a>t</a></h3>", 8 * kMiB); },
     [](const std::string& page) { return EngineOutcome(brindell::quarrix::engine::cctv::Engine().Parse(page)); }},
    {"toutiao: 40,000 unclosed merge_article arrays",
     [] { return HostileRepeatedTo(R"("merge_article":[)", 40'000 * 17); },
     [](const std::string& page) { return EngineOutcome(brindell::quarrix::engine::toutiao::Engine().Parse(page)); }},
    {"toutiao: unclosed merge_article arrays, cap",
     [] { return HostileRepeatedTo(R"("merge_article":[)", 8 * kMiB); },
     [](const std::string& page) { return EngineOutcome(brindell::quarrix::engine::toutiao::Engine().Parse(page)); }},
    {"page reader: <div></x>, its 4 MiB cap", [] { return HostileRepeatedTo("<div></x>", 4 * kMiB); },
     [](const std::string& page) {
       auto doc = brindell::api::agui::agents::chat::ScrapedDocumentFromHTML({}, page);
       return doc ? std::string("read") : doc.error().message();
     }},
    {"page reader: <i></i>, its 4 MiB cap", [] { return HostileRepeatedTo("<i></i>", 4 * kMiB); },
     [](const std::string& page) {
       auto doc = brindell::api::agui::agents::chat::ScrapedDocumentFromHTML({}, page);
       return doc ? std::string("read") : doc.error().message();
     }},
    {"e-book chapter: <q></b>, cap", [] { return HostileRepeatedTo("<q></b>", 8 * kMiB); },
     [](const std::string& page) {
       // The converter's answer is judged only by whether it is empty, as no error message comes
       // with it.
       return brindell::service::summary::htmlDocumentText(page).empty() ? std::string("left out")
                                                                         : std::string("read");
     }},
    {"e-book chapter: <i></i>, cap", [] { return HostileRepeatedTo("<i></i>", 8 * kMiB); },
     [](const std::string& page) {
       return brindell::service::summary::htmlDocumentText(page).empty() ? std::string("left out")
                                                                         : std::string("read");
     }},
};

// The input is built outside the measured loop, so its cost enters neither the time nor the peak.
void BM_HostileHTML(benchmark::State& state) {
  const HostileCase& c = kHostileCases[state.range(0)];
  const std::string input = c.input();
  MeasureHostile(state, c.name, input, c.read);
  state.SetLabel(c.name);
}

// DenseRange includes both ends, hence the minus one: 24 cases run as 0 to 23, and a new table row
// is picked up by itself. The fixed single iteration keeps the library from repeating slow cases
// to steady its timing.
BENCHMARK(BM_HostileHTML)->DenseRange(0, std::size(kHostileCases) - 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
