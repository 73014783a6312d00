// The end of an engine's event stream as the chat route relays it. An
// OpenAI-compatible server closes a whole answer with "data: [DONE]"; a body
// that stops before it was cut short (an engine that quit, a connection an
// endpoint dropped), and its client must learn that the answer is partial
// instead of taking what came for all of it.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "base/error/error.h"
#include "net/http/http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// The error code of a stream that ended without its end marker.
inline constexpr std::string_view kStreamCutCode = "stream_cut";

// Hands the source's bytes on unchanged; at the source's end, fails with
// kStreamCutCode unless a "data: [DONE]" line came. Closing closes the source.
class StreamEndCheck : public ReadCloser {
 public:
  explicit StreamEndCheck(std::unique_ptr<net::BodyReader> src) : src_(std::move(src)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Status Close() override;

 private:
  void Scan(std::string_view bytes);
  bool LineIsEndMarker() const;

  std::unique_ptr<net::BodyReader> src_;
  std::string line_;  // the current line's first bytes, enough to tell the marker
  bool line_long_ = false;
  bool done_seen_ = false;
};

}  // namespace brindell::api::openai
