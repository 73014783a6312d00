// ChatRequest: one chat completion request as the chat road carries it from
// the route (or an in-process caller) through the readiness gate, the
// engine's rewrites and the forwarder. The body is parsed once, here; every
// stage reads and rewrites the one parsed object, and the bytes the engine
// gets are encoded again only when a stage changed it, so that a body no
// stage touches reaches the engine as the client wrote it.
#pragma once

#include "api/openai/shared/store/chat_types.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/media_input.h"
#include "runtime/contract/types.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::api::openai {

struct ChatRequest {
  // The bytes as received; what the engine gets while changed is false.
  std::string bytes;
  // The body as a JSON object; the stages rewrite it in place.
  base::Json body;
  // Set by a stage that changed body.
  bool changed = false;
  // The typed view the road reads: the model, "store", "metadata", the tools.
  ChatCompletionRequest typed;
  // "stream" is the boolean true.
  bool stream = false;
  // Who asked: the media a request may name depend on it.
  runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient;

  // The model the request names.
  const std::string& model() const { return typed.Model; }
  // The bytes to send: the received ones unless a stage changed the body.
  const std::string& wire();
  // The same, moved out of the request.
  std::string takeWire();
};

// bytes parsed as JSON: the one parse of a chat body on its road.
base::Result<base::Json> ParseChatBody(std::string_view bytes);
// The request of a parsed body (the result of ParseChatBody on bytes): the
// tools' parameter schemas repaired, then decoded, a model required when
// require_model. Its error is the decoder's text.
base::Result<ChatRequest> NewChatRequest(std::string bytes, base::Result<base::Json> parsed, bool require_model,
                                         runtime::MediaCaller caller);
// The same from bytes alone, for in-process callers.
base::Result<ChatRequest> NewChatRequest(std::string bytes, runtime::MediaCaller caller);

// The refusal of a chat for the model's catalogue entry found (or the
// lookup's failure): 404 for an unknown model, 400 for one of another type
// than a chat's or not installed; an httpStatusError to relay unchanged.
// route names the road in the wrong type's message.
base::Status checkChatModel(const base::Result<runtime::ModelInfo>& found, const std::string& model,
                            std::string_view route = "chat completions");

// The route of text completions, at the API and at the engines that serve it.
inline constexpr const char* kCompletionsRoute = "/v1/completions";
// Whether models of engine answer text completions: llama-server does, and a
// remote endpoint is given the request to answer as it can; the other local
// engines speak chat only.
bool engineServesTextCompletions(std::string_view engine);
// The refusals of checkChatModel for text completions, then a 400 naming the
// route for a model whose engine does not serve it.
base::Status checkCompletionModel(const base::Result<runtime::ModelInfo>& found, const std::string& model);

// How many chat bodies this process has parsed: tests read it to see that a
// request is parsed once on its whole road.
std::uint64_t chatBodyParses();

}  // namespace brindell::api::openai
