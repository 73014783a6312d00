// What the in-process chat contract hands back, shared by the chat road that
// produces it and the dialects that consume it (Responses here, the Ollama
// and Anthropic adapters beside): a whole answer, or a stream of the
// engine's events that the caller reads and closes.
#pragma once

#include "base/error/error.h"
#include "net/http/http.h"

#include <memory>
#include <string>

namespace brindell::api::openai {

// A stream that can be closed early: closing ends the exchange behind it.
class ReadCloser : public net::BodyReader {
 public:
  // Ends the stream; reads after it fail.
  virtual base::Status Close() = 0;
};

// A whole answer: the HTTP status and the body bytes.
struct ChatForwardResult {
  int status = 0;
  std::string body;
};

// A streamed answer: on success status 200 and the engine's event stream,
// which the caller reads to its end and closes (closing early ends the
// exchange); on failure no stream and an OpenAI-style error body.
struct ChatStreamResult {
  int status = 0;
  std::unique_ptr<ReadCloser> stream;
  std::string error_body;
};

}  // namespace brindell::api::openai
