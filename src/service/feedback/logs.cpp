/*
 * Builds the bounded log text that goes with a feedback. collectLogText walks the main log and
 * then the runtime folders in name order, and AppendTail turns each file into a section through
 * readLastLines. A file that cannot be read becomes an error line in its section, so one bad file
 * does not cost the others. Size is checked between files, and a final cut enforces the cap.
 * Nothing here keeps state between calls.
 */
#include "service/feedback/logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace brindell::service::feedback {

namespace fs = std::filesystem;

namespace {

void Keep(std::deque<std::string>& ring, std::string line, std::size_t max_lines) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Without this return a limit of 0 would equal the size of the empty ring, and pop_front on an
  // empty deque is undefined.
  if (max_lines == 0) return;
  if (ring.size() == max_lines) ring.pop_front();
  ring.push_back(std::move(line));
}

// error_format is checked at run time only and must take one argument, the error's message. The
// closing empty line is written on success and failure alike.
void AppendTail(std::string& out, const std::string& path, const char* error_format) {
  auto lines = readLastLines(path);
  if (!lines) {
    out += fmt::format(fmt::runtime(error_format), lines.error().message());
  } else {
    for (const std::string& l : *lines) {
      out += l;
      out += '\n';
    }
  }
  out += '\n';
}

// Sorting by name makes the output repeatable, as a directory iterator promises no order. When ec
// is set the list may be partial, so callers test ec before they use it.
std::vector<fs::directory_entry> SortedEntries(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

}  // namespace

base::Result<std::deque<std::string>> readLastLines(const std::string& path, std::size_t max_lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err("open {}: {}", path, std::strerror(errno));
  std::deque<std::string> ring;
  std::string line;
  std::vector<char> buf(1 << 16);
  // The last read is usually short and sets the fail state, but gcount still tells how many bytes
  // arrived; they are handled before the loop condition ends the loop.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    std::size_t start = 0;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', n - start));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) : n;
      line.append(buf.data() + start, end - start);
      // line carries over from one 64 KiB block to the next, so this check also bounds memory for
      // a file without line feeds. A carriage return still counts towards the length here.
      if (line.size() > kMaxLineBytes) return base::Err("read {}: line longer than {} bytes", path, kMaxLineBytes);
      if (!nl) break;
      Keep(ring, std::move(line), max_lines);
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      line.clear();
      start = end + 1;
    }
  }
  if (in.bad()) return base::Err("read {}: {}", path, std::strerror(errno));
  // Keeps a last line that has no line feed; a file that ends in one adds no empty line.
  if (!line.empty()) Keep(ring, std::move(line), max_lines);
  return ring;
}

std::string collectLogText(const std::string& log_dir) {
  std::string out;
  const fs::path dir(log_dir);
  std::error_code ec;
  // Past the cap nothing more can survive the cut, so the rest goes unread.
  auto full = [&] { return out.size() > kMaxLogTextBytes; };

  const fs::path main_log = dir / "Brindell.log";
  if (fs::exists(main_log, ec)) {
    out += "===== 主日志 =====\n";
    AppendTail(out, main_log.string(), "读取主日志失败: {}\n");
  }

  const fs::path runtimes = dir / "runtimes";
  if (!full() && fs::exists(runtimes, ec)) {
    auto subs = SortedEntries(runtimes, ec);
    if (ec) {
      out += fmt::format("读取运行时目录失败: {}\n", ec.message());
    } else {
      for (const auto& sub : subs) {
        if (full()) break;
        std::error_code sub_ec;
        // Logs are looked for exactly one folder below runtimes, so files lying directly in it are
        // passed over.
        if (!sub.is_directory(sub_ec)) continue;
        auto files = SortedEntries(sub.path(), sub_ec);
        if (sub_ec) continue;
        for (const auto& f : files) {
          if (full()) break;
          const std::string name = f.path().filename().string();
          std::error_code f_ec;
          // The match is case-sensitive and on the end of the name: "a.log.1.log" counts, "c.LOG"
          // and "d.log.gz" do not.
          if (f.is_directory(f_ec) || !name.ends_with(".log")) continue;
          out += fmt::format("===== 运行时日志: {}/{} =====\n", sub.path().filename().string(), name);
          AppendTail(out, f.path().string(), "读取日志失败: {}\n");
        }
      }
    }
  }

  if (out.size() > kMaxLogTextBytes) {
    const std::string_view marker = kLogTruncatedMarker;
    // The 100 bytes make room for the marker: 20971520 - 100 + 32 gives 20971452 bytes, under the
    // cap.
    out.resize(kMaxLogTextBytes - 100);
    out += marker;
  }
  return out;
}

// std::tm counts years from 1900 and months from 0, so tm_year 126 and tm_mon 0 give "202601".
std::string feedbackLogFileName(const std::tm& t) {
  return fmt::format("brindell-feedback-logs-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.txt", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace brindell::service::feedback
