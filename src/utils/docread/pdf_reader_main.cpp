// brindell-pdf-text: the PDF reader that runs apart (pdf_reader.h).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "utils/docread/pdf_module.h"
#include "utils/docread/pdf_reader.h"

// Reads one PDF from standard input and answers on standard output with a status line, then page
// records. main parses its arguments and sets the resource limits before it takes in any of the
// document, so reading and parsing both count against them. A refused or unreadable document still
// exits 0, because the "E" line carries the result; 1 means the answer could not be written.
// Running out of memory leaves through OutOfMemory, from the new handler or the catch.
extern "C" const brindell::utils::docread::PdfModule* brindell_pdf_module();

namespace {

using brindell::utils::docread::kMaxPdfPages;
using brindell::utils::docread::kPdfReaderOutOfMemory;

// Loops because a write may take only part of the data or be interrupted by a signal; any other
// error, or a write of nothing, gives false.
bool WriteAll(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Say(const std::string& s) { return WriteAll(s.data(), s.size()); }

// Only the write call: what runs once memory has run out allocates nothing.
[[noreturn]] void OutOfMemory() {
  static const char kLine[] = "M\n";
  (void)WriteAll(kLine, sizeof kLine - 1);
  ::_exit(kPdfReaderOutOfMemory);
}

bool ReadInput(std::string* out) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // Reserving the known size avoids regrowth, which would hold the old and new copies at once
    // under the memory limit.
    out->reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out->append(buf, static_cast<std::size_t>(r));
  }
}

// Text with anything after the digits counts as 0, which for the memory, processor-time and
// last-page arguments means no bound.
std::uint64_t Number(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  return end != nullptr && *end == '\0' ? v : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    Say("E usage: brindell-pdf-text <text-bytes> <memory-bytes> <cpu-seconds> <first-page> <last-page> "
        "< document.pdf\n");
    return 2;
  }
  const std::uint64_t max_text = Number(argv[1]);
  const std::uint64_t memory = Number(argv[2]);
  const std::uint64_t cpu = Number(argv[3]);
  const std::uint64_t first = Number(argv[4]);
  const std::uint64_t last = Number(argv[5]);
  // Nothing outlives the program that asked, and nothing of its own is
  // reachable from here but the document and the answer.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::close_range(3, ~0U, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (memory > 0) {
    const rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
  }
  if (cpu > 0) {
    // The soft limit raises SIGXCPU and the hard one kills: with 300, at 300 and 305 seconds.
    const rlimit cpu_limit{cpu, cpu + 5};
    ::setrlimit(RLIMIT_CPU, &cpu_limit);
  }
  std::set_new_handler(OutOfMemory);

  try {
    std::string data;
    if (!ReadInput(&data)) return Say("E the document could not be read from the program\n") ? 0 : 1;
    const auto* module = brindell_pdf_module();
    std::string why;
    void* doc = module->open_bytes(data, &why);
    if (doc == nullptr) {
      // The reason must stay on one line, since a line break ends the "E" record.
      for (char& c : why) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return Say("E " + (why.empty() ? std::string("not a readable PDF file") : why) + "\n") ? 0 : 1;
    }
    const bool locked = module->locked(doc);
    const int pages = locked ? 0 : module->pages(doc);
    // Refused before any page is made: the program would refuse it anyway.
    if (pages > kMaxPdfPages) {
      return Say("E the PDF has " + std::to_string(pages) + " pages, more than the " + std::to_string(kMaxPdfPages) +
                 " a document may have\n")
                 ? 0
                 : 1;
    }
    if (!Say("D " + std::string(locked ? "1" : "0") + " " + std::to_string(pages) + "\n")) return 1;
    std::uint64_t sent = 0;
    // i counts from 0 but first and last from 1: with both 4, i 0 to 2 send "X", i 3 is made and
    // the loop ends.
    for (int i = 0; i < pages && (last == 0 || static_cast<std::uint64_t>(i) < last); ++i) {
      if (sent >= max_text) return Say("C\n") ? 0 : 1;
      if (static_cast<std::uint64_t>(i) + 1 < first) {
        if (!Say("X\n")) return 1;
        continue;
      }
      std::string text;
      if (!module->page_text(doc, i, &text)) {
        if (!Say("X\n")) return 1;
        continue;
      }
      // With a bound of 40 and pages of 30 bytes, the second is cut to 10 and the third turn sends
      // "C".
      if (text.size() > max_text - sent) text.resize(static_cast<std::size_t>(max_text - sent));
      sent += text.size();
      if (!Say("P " + std::to_string(text.size()) + "\n") || !WriteAll(text.data(), text.size())) return 1;
    }
    module->close(doc);
    return Say("Z\n") ? 0 : 1;
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
}
