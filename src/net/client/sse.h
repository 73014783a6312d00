// Reading server-sent event streams (engine chat streams, relayed events):
// lines up to a limit, "data:" framing and the "[DONE]" end marker.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"

#include <optional>
#include <string>

namespace brindell::net {

inline constexpr std::size_t kMaxSSELine = 4u << 20;
inline constexpr std::string_view kLineTooLongCode = "sse_line_too_long";

struct SseEvent {
  std::string event;  // "event:" field, "" when absent
  std::string data;   // "data:" lines joined with "\n"
  std::string id;
  // True iff data is exactly "[DONE]".
  bool done = false;
};

class SseReader {
 public:
  explicit SseReader(BodyReader& body, std::size_t max_line = kMaxSSELine) : body_(body), max_line_(max_line) {}

  // The next line without its "\n" / "\r\n"; nullopt at the end of the
  // stream. A longer line than the limit fails with kLineTooLongCode.
  base::Result<std::optional<std::string>> ReadLine();
  // The next event (fields up to an empty line, comments skipped); nullopt
  // at the end of the stream. An unterminated last event is still returned.
  // Data above the line limit in one event fails with kLineTooLongCode.
  base::Result<std::optional<SseEvent>> Next();

 private:
  base::Status Fill();
  BodyReader& body_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace brindell::net
