// Repair of upstream answers whose UTF-8 Chinese text was decoded somewhere
// on the way as GB18030 (mojibake): whole bodies (JSON, event streams, plain
// text), live event streams line by line, and the UTF-8 charset on text
// content types. Conservative: a string changes only when the reversal lowers
// its count of tell-tale characters, and JSON structure is never touched.
#pragma once

#include "api/openai/shared/body_limits.h"
#include "base/text/json.h"
#include "net/http/http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::api::openai {

// The number of tell-tale mojibake characters in text.
int mojibakeScore(std::string_view text);
// text with a wrong GB18030 decoding reversed, when that lowers its score.
std::string repairMojibakeString(std::string_view text);
// Every member name and text value repaired; true iff something changed.
std::pair<base::Json, bool> repairJSONValue(const base::Json& value);
// bytes with their JSON text repaired; false when bytes are no JSON.
std::pair<std::string, bool> repairJSONBytes(std::string_view bytes);
// One event-stream line; a "data:" line with a payload always leaves as "data: <payload>".
std::string repairSSELine(std::string_view line);
// A whole event-stream body ("\r\n" endings become "\n").
std::string repairSSEBytes(std::string_view bytes);
// True iff content_type is empty or names JSON, text or an event stream.
bool isRepairableTextContentType(std::string_view content_type);
// A whole upstream body of that content type, repaired.
std::string repairUpstreamTextResponse(std::string_view bytes, std::string_view content_type);

// The longest event-stream line the live repair takes, its line feed not
// counted: the chat route's own body limit, since one chunk of an engine's
// stream may carry a whole tool call that the next request sends back.
inline constexpr std::size_t kMaxRepairLine = kInlineMediaBodyLimit;

// Repairs an event stream line by line as it arrives: each line is handed on
// as soon as its "\n" has come, together with the rest of its event when
// that came in the same read, and nothing is held beyond the current line.
// A line longer than kMaxRepairLine ends the stream: the read fails with
// net::kLineTooLongCode.
class mojibakeRepairReadCloser : public net::BodyReader {
 public:
  explicit mojibakeRepairReadCloser(std::unique_ptr<net::BodyReader> src);
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Drops the upstream stream (ending its exchange).
  base::Status Close();

 private:
  // The next line up to and including "\n" (without one at the end of the stream).
  base::Result<std::string> ReadLine(bool* eof);
  // Puts line (with its "\n", if any) repaired at the end of buf_.
  void AppendRepaired(std::string line);

  std::unique_ptr<net::BodyReader> src_;
  std::string in_;    // bytes read from src_; lines before in_start_ are handed out
  std::size_t in_start_ = 0;
  std::size_t in_scanned_ = 0;  // bytes after in_start_ known to hold no "\n"
  bool src_done_ = false;
  std::string buf_;   // repaired bytes not yet handed out
  std::size_t buf_pos_ = 0;
};

// stream wrapped in a mojibakeRepairReadCloser when content_type is an event
// stream; otherwise stream itself.
std::unique_ptr<net::BodyReader> wrapUpstreamTextStream(std::unique_ptr<net::BodyReader> stream,
                                                        std::string_view content_type);

// Sets "charset=utf-8" on a repairable "Content-Type" (default_type when the
// header is empty); other types are only normalised.
void ensureUTF8ContentType(net::Header* headers, std::string_view default_type);

}  // namespace brindell::api::openai
