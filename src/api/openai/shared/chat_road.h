// The in-process chat contract and what it hands back, shared by the chat
// road that serves it and the dialects that use it (Responses here, the
// Ollama and Anthropic adapters and translation beside, the meeting notes in
// the program): a whole answer, or a stream of the engine's events that the
// caller reads and closes.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "runtime/contract/media_input.h"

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

// The chat road as the dialects reach it. The chat routes (chat/routes.h)
// are the one; the API object hands them out (ChatRoadOf in api.h).
// Callable from many threads at once.
class ChatRoad {
 public:
  // A whole answer of the engine to a chat body without "stream": true, or
  // an OpenAI-style error body with its status; caller decides which media
  // the body may name.
  virtual ChatForwardResult ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                        runtime::MediaCaller caller) = 0;
  // A streamed answer to a chat body with "stream": true: the engine's event lines, repaired.
  virtual ChatStreamResult OpenAIChatStream(const base::Context& ctx, std::string body,
                                            runtime::MediaCaller caller) = 0;
  // The engine's status and body for an embeddings body, or an OpenAI-style
  // error body with its status.
  virtual ChatForwardResult ForwardOpenAIEmbedding(const base::Context& ctx, std::string body) = 0;

 protected:
  ~ChatRoad() = default;
};

}  // namespace brindell::api::openai
