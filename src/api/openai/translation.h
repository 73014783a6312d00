// The translation endpoint's records and the pure steps of its chat-backed
// path: the request body, the chat request and system prompt sent to a chat
// model, and the reading of the model's reply, whole or as an event stream.
// The handler itself is TranslationRoutes::CreateTranslation, which the API
// object (api.h) owns and mounts.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/context.h"
#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"

#include <memory>
#include <string>
#include <string_view>

namespace brindell::net {
class BodyReader;
}

namespace brindell::api::openai {

// The JSON body of POST "/v1/translations".
struct TranslationRequest {
  std::string Model;
  std::string Input;
  std::string Text;  // used when Input is blank
  std::string SourceLanguage;
  std::string TargetLanguage;
  int MaxTokens = 0;
  bool Stream = false;
};

// POST "/v1/translations": a text translated whole or streamed as plain
// text, by the model's own runtime when it translates, else through the chat
// road. ctx and chat outlive it.
class TranslationRoutes {
 public:
  TranslationRoutes(const APIContext& ctx, ChatRoad& chat) : ctx_(ctx), chat_(chat) {}

  void CreateTranslation(net::ResponseWriter& w, net::Request& r);

  // Where a translation goes: the trimmed model name and, when the model's
  // runtime translates by itself, its servicer and the model's port. A cloud
  // model has neither and is asked through the chat road.
  struct translationTarget {
    std::string ModelName;
    std::shared_ptr<runtime::TranslateServicer> Servicer;  // null: chat-backed
    int Port = 0;
  };
  // The trimmed model and, for a local model (started under ctx when
  // stopped), its port and its runtime's translation capability, if any.
  base::Result<translationTarget> translationTargetForModel(const base::Context& ctx, const std::string& model);

 private:
  void handleCreateTranslation(net::ResponseWriter& w, net::Request& r);
  // The chat-backed translation, whole (a TranslationResult) or streamed.
  void createChatBackedTranslation(net::ResponseWriter& w, net::Request& r, const std::string& model,
                                   const std::string& text, const std::string& source, const std::string& target,
                                   int max_tokens);
  void streamChatBackedTranslation(net::ResponseWriter& w, net::Request& r, const std::string& model,
                                   const std::string& text, const std::string& source, const std::string& target,
                                   int max_tokens);

  const APIContext& ctx_;
  ChatRoad& chat_;
};

// The body bound into a request; a member of the wrong type fails.
base::Result<TranslationRequest> bindTranslationRequest(std::string_view body);

// The five-line system prompt that asks a chat model for a bare translation.
std::string buildTranslationSystemPrompt(std::string_view source, std::string_view target);

// The chat request of a translation; max_tokens at or below 0 asks for 8192.
base::Json chatBackedTranslationRequest(const std::string& model, const std::string& text, std::string_view source,
                                        std::string_view target, int max_tokens, bool stream);

// A message content as text: a string whole, the "text" strings of an
// array's object parts joined, anything else "".
std::string stringifyChatContent(const base::Json& content);

// The text of a whole chat reply: the first choice's non-blank "text"
// (trimmed), else its message content.
base::Result<std::string> extractChatCompletionText(std::string_view body);

// The text one streamed event carries; "" for anything unreadable.
std::string extractChatCompletionStreamDelta(std::string_view payload);

// The longest event line a chat stream may send.
inline constexpr std::size_t kChatStreamLineLimit = 1u << 20;

// Copies the text of every event of stream into out until "[DONE]" or the
// end; a read failure, a line over the limit or a failed write ends it.
base::Status writeChatCompletionStreamText(net::BodyReader& stream, runtime::ByteWriter& out);

}  // namespace brindell::api::openai
