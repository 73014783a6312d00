#include "runtime/llama_cpp/child/log_levels.h"

#include "base/text/text.h"

#include <cctype>
#include <optional>
#include <string>

namespace brindell::runtime::llama_cpp {

namespace {

std::optional<logger::Level> MarkLevel(char c) {
  switch (c) {
    case 'I': return logger::Level::kInfo;
    case 'W': return logger::Level::kWarn;
    case 'E': return logger::Level::kError;
    case 'D': return logger::Level::kDebug;
    default: return std::nullopt;
  }
}

// The level of a line that carries no mark, from its first bytes.
logger::Level UnmarkedLevel(std::string_view rest) {
  if (base::HasPrefix(rest, "error:")) return logger::Level::kError;
  if (base::HasPrefix(rest, "warning:")) return logger::Level::kWarn;
  return logger::Level::kInfo;
}

}  // namespace

namespace {

// A line's time stamp ("0.04.157.398 ", minutes.seconds.ms.us) is at most this long.
constexpr std::size_t kMaxStamp = 24;

struct LineHead {
  bool decided = false;
  logger::Level level = logger::Level::kInfo;
  std::size_t mark = 0;      // where the level mark begins
  std::size_t mark_len = 0;  // 2 with a mark, 0 without
};

// What the first bytes of a line say: its level and where its mark lies, or
// that more bytes are needed. llama-server puts its time stamp, when it has
// one, before the mark.
LineHead ReadLineHead(std::string_view head) {
  const bool ended = !head.empty() && head.back() == '\n';
  std::size_t j = 0;
  bool dotted = false;
  while (j < head.size() && (std::isdigit(static_cast<unsigned char>(head[j])) != 0 || head[j] == '.')) {
    dotted = dotted || head[j] == '.';
    ++j;
  }
  std::size_t q = 0;
  if (j > 0 && j <= kMaxStamp) {
    if (j == head.size()) return {};  // digits so far: a stamp or a number
    if (dotted && head[j] == ' ') q = j + 1;
  }
  if (q == head.size() && !ended) return {};
  if (q < head.size()) {
    if (auto level = MarkLevel(head[q])) {
      if (q + 1 == head.size()) return {};
      if (head[q + 1] == ' ') return {true, *level, q, 2};
    }
  }
  std::string_view rest = head.substr(q);
  if (!ended) {
    for (std::string_view word : {"error:", "warning:"}) {
      if (rest.size() < word.size() && base::HasPrefix(word, rest)) return {};
    }
  }
  return {true, UnmarkedLevel(rest), q, 0};
}

}  // namespace

void LogLevelSplitter::Write(std::string_view data, const Sink& sink) {
  std::lock_guard lock(mu_);
  std::size_t i = 0;
  std::size_t piece = 0;  // where the text not yet handed on begins
  auto flush = [&](std::size_t end) {
    if (end > piece) sink(level_, data.substr(piece, end - piece));
  };
  while (i < data.size()) {
    if (line_start_) {
      flush(i);
      LineHead h;
      while (i < data.size() && !h.decided) {
        head_ += data[i++];
        h = ReadLineHead(head_);
      }
      piece = i;
      if (!h.decided) return;  // the rest of the head comes with the next write
      level_ = h.level;
      std::string text = head_.substr(0, h.mark) + head_.substr(h.mark + h.mark_len);
      line_start_ = !head_.empty() && head_.back() == '\n';
      head_.clear();
      if (!text.empty()) sink(level_, text);
      continue;
    }
    if (data[i] == '\n') line_start_ = true;
    ++i;
  }
  flush(i);
}

}  // namespace brindell::runtime::llama_cpp
