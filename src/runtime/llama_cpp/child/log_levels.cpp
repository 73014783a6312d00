#include "runtime/llama_cpp/child/log_levels.h"

#include "base/text/text.h"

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

void LogLevelSplitter::Write(std::string_view data, const Sink& sink) {
  std::lock_guard lock(mu_);
  std::string held_text;
  if (held_ != 0) {
    held_text.assign(1, held_);
    held_text.append(data);
    data = held_text;
    held_ = 0;
  }
  std::size_t i = 0;
  std::size_t piece = 0;  // where the text not yet handed on begins
  auto flush = [&](std::size_t end) {
    if (end > piece) sink(level_, data.substr(piece, end - piece));
  };
  while (i < data.size()) {
    if (line_start_) {
      line_start_ = false;
      flush(i);
      if (auto level = MarkLevel(data[i])) {
        if (i + 1 == data.size()) {
          held_ = data[i];  // the space may be in the next write
          line_start_ = true;
          return;
        }
        if (data[i + 1] == ' ') {
          level_ = *level;
          i += 2;
          piece = i;
          continue;
        }
      }
      level_ = UnmarkedLevel(data.substr(i));
      piece = i;
    }
    if (data[i] == '\n') line_start_ = true;
    ++i;
  }
  flush(i);
}

}  // namespace brindell::runtime::llama_cpp
