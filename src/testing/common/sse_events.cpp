/*
 * Splits a complete event stream at its blank lines and checks each frame before parsing its data
 * as JSON. The first bad frame fails the whole parse.
 */
#include "testing/common/sse_events.h"

namespace brindell::testkit {

base::Result<std::vector<NamedEvent>> ParseNamedEvents(std::string_view body) {
  std::vector<NamedEvent> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t end = body.find("\n\n", pos);
    if (end == std::string_view::npos) return base::Err("unterminated event: {}", body.substr(pos));
    const std::string_view frame = body.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t nl = frame.find('\n');
    if (nl == std::string_view::npos || !frame.starts_with("event: ") || frame.substr(nl + 1, 6) != "data: ") {
      return base::Err("bad frame: {}", frame);
    }
    // For "event: ping\ndata: {}" nl is 11: the name is the 4 characters from 7, the data starts
    // at 18.
    NamedEvent e{std::string(frame.substr(7, nl - 7)), nullptr, std::string(frame.substr(nl + 7))};
    // With exceptions off, malformed JSON yields a discarded value.
    e.data = nlohmann::json::parse(e.raw, nullptr, false);
    if (e.data.is_discarded()) return base::Err("event data is not JSON: {}", frame);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> EventNames(const std::vector<NamedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

}  // namespace brindell::testkit
