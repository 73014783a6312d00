/*
 * Turns the raw bytes of a body into lines and the lines into events. Next calls ReadLine, which
 * calls Fill only when buf_ holds no whole line past pos_. Those two members carry left-over bytes
 * from one call to the next, so a second reader on the same body would miss what the first has
 * buffered.
 */
#include "net/client/sse.h"

namespace brindell::net {

base::Status SseReader::Fill() {
  // Consumed bytes are dropped only once they make up half the buffer: with 100 bytes and pos_ at
  // 60, 40 are moved, never more than were consumed.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16384];
  auto n = body_.Read(tmp, sizeof tmp);
  if (!n) return tl::unexpected(n.error());
  if (*n == 0) {
    eof_ = true;
  } else {
    buf_.append(tmp, *n);
  }
  return {};
}

base::Result<std::optional<std::string>> SseReader::ReadLine() {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no line end
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      if (nl - pos_ > max_line_) break;
      std::size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buf_.size() - pos_ > max_line_) break;
    if (eof_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Counted from pos_, so it stays right when Fill drops the bytes before pos_.
    scanned = buf_.size() - pos_;
    if (auto s = Fill(); !s) return tl::unexpected(s.error());
  }
  return tl::unexpected(
      base::Error(fmt::format("sse: line longer than {} bytes", max_line_), std::string(kLineTooLongCode)));
}

base::Result<std::optional<SseEvent>> SseReader::Next() {
  SseEvent ev;
  bool any = false;
  int data_lines = 0;
  for (;;) {
    auto line = ReadLine();
    if (!line) return tl::unexpected(line.error());
    if (!*line) {
      if (!any) return std::optional<SseEvent>();
      break;
    }
    const std::string& l = **line;
    if (l.empty()) {
      // Blank lines before the first field do not make an event.
      if (any) break;
      continue;
    }
    if (l.front() == ':') continue;
    std::size_t colon = l.find(':');
    std::string field = l.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (field == "data") {
      // Counting lines instead of testing ev.data keeps an empty first line: "data:" then "data:
      // x" gives a newline and x.
      if (data_lines++ > 0) ev.data += '\n';
      ev.data += value;
      any = true;
      // The line limit bounds a whole event too, or a stream of short data
      // lines without a blank one would grow it for ever.
      if (ev.data.size() > max_line_) {
        return tl::unexpected(base::Error(fmt::format("sse: event data longer than {} bytes", max_line_),
                                          std::string(kLineTooLongCode)));
      }
    } else if (field == "event") {
      ev.event = value;
      any = true;
    } else if (field == "id") {
      ev.id = value;
      any = true;
    }
  }
  ev.done = ev.data == "[DONE]";
  return ev;
}

}  // namespace brindell::net
