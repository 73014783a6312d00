// How an engine's chat event stream ended. An OpenAI-compatible server
// closes a whole answer with "data: [DONE]"; llama-server reports a failure
// mid-answer with a "data: {"error": ...}" event and stops there; and a body
// that stops before the marker was cut short (an engine that quit, a
// connection an endpoint dropped). Every route that reads such a stream (the
// chat route's relay, the Messages, Ollama and Responses converters) asks
// StreamEnd which it was, so that a client never takes a broken answer for a
// whole one.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "base/error/error.h"
#include "net/http/http.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// The error code of a stream that ended without its end marker.
inline constexpr std::string_view kStreamCutCode = "stream_cut";
// The error code of a stream in which the engine reported an error.
inline constexpr std::string_view kEngineStreamErrorCode = "engine_stream_error";

// Follows one stream's events. Feed it each event's payload (the text after
// "data:") in order, then ask Broken once reading has stopped.
class StreamEnd {
 public:
  enum class Payload {
    kChunk,      // anything else: the reader handles it
    kEndMarker,  // "[DONE]": the answer is whole; stop reading
    kError,      // the engine's {"error": ...}: the answer is broken; stop reading
  };

  // What one payload is; blanks around it do not count.
  Payload See(std::string_view payload);

  // Why the answer is not whole, once reading has stopped: read_error is
  // the reader's failure (a read error, a line over its limit), or null
  // when the body ended or the reader stopped at what See said. nullopt
  // when the end marker came (and no error before it).
  std::optional<base::Error> Broken(const base::Error* read_error = nullptr) const;

  bool ended() const { return done_ || error_.has_value(); }

 private:
  bool done_ = false;
  std::optional<base::Error> error_;  // the engine's own, from its error event
};

// The engine's message in an error event's payload, address-free; nullopt
// when the payload is no error event (an object with "error" and without
// "choices").
std::optional<std::string> EngineErrorMessage(std::string_view payload);

// Hands the source's bytes on unchanged; at the source's end, fails with
// kStreamCutCode unless a "data: [DONE]" line came, and with
// kEngineStreamErrorCode when the engine sent an error event (which is
// handed on too). Closing closes the source.
class StreamEndCheck : public ReadCloser {
 public:
  explicit StreamEndCheck(std::unique_ptr<net::BodyReader> src) : src_(std::move(src)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Status Close() override;

 private:
  void Scan(std::string_view bytes);
  void EndLine();

  std::unique_ptr<net::BodyReader> src_;
  StreamEnd end_;
  std::string line_;  // the current line, up to the bound an error event is read within
  bool line_long_ = false;
};

}  // namespace brindell::api::openai
