// ResponsesRoutes: the Responses and Conversations group of the
// OpenAI-compatible routes — a Responses request answered whole or as named
// events through the chat road, the stored chat completions, and
// conversations with their items. The API object (api/openai/api.h) owns
// one and forwards its Responses methods to it; the chat route keeps its
// answers in the same response store through it.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/context.h"
#include "base/sync/context.h"
#include "net/http/http.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindell::api::openai {

class ResponseStore;
class ConversationStore;
struct CreateResponseResponse;

// What the API object hands the group beside the context.
struct ResponsesParts {
  std::shared_ptr<ResponseStore> responses;
  std::shared_ptr<ConversationStore> conversations;
  // The chat road: a whole answer to a body without "stream": true, and
  // the event stream of one with it.
  std::function<ChatForwardResult(const base::Context&, std::string body)> forward_chat;
  std::function<ChatStreamResult(const base::Context&, std::string body)> stream_chat;
  // Runs a task that the API object joins before this group goes away.
  std::function<void(std::function<void()>)> run_in_background;
};

class ResponsesRoutes {
 public:
  explicit ResponsesRoutes(ResponsesParts parts) : parts_(std::move(parts)) {}

  // Mounts the stored responses, "/v1/responses" and the conversations.
  void SetupRoutes(const RouteTable& routes);

  // POST "/v1/responses": a Responses request answered whole or as named events.
  void CreateResponse(net::ResponseWriter& w, net::Request& r);
  // GET "/v1/responses", GET and DELETE "/v1/responses/:id": the stored chat completions.
  void ListResponses(net::ResponseWriter& w, net::Request& r);
  void GetResponse(net::ResponseWriter& w, net::Request& r);
  void DeleteResponse(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/conversations", GET and DELETE "/v1/conversations/:id".
  void CreateConversation(net::ResponseWriter& w, net::Request& r);
  void GetConversation(net::ResponseWriter& w, net::Request& r);
  void DeleteConversation(net::ResponseWriter& w, net::Request& r);
  // Keeps a whole chat answer (its body) in the response store, metadata
  // replacing the body's own when given; failures are only logged.
  void storeCompletionResponse(const std::string& body,
                               const std::optional<std::map<std::string, std::string>>& metadata);
  // Appends this turn (its user text messages, then the answer's items) to
  // the conversation, one item at a time; failures are only logged.
  void saveToConversation(const std::string& conversation_id, const std::vector<base::Json>& user_messages,
                          const CreateResponseResponse& answer);

  // The stores the group answers from.
  const std::shared_ptr<ResponseStore>& responseStore() const { return parts_.responses; }
  const std::shared_ptr<ConversationStore>& conversationStore() const { return parts_.conversations; }

 private:
  ResponsesParts parts_;
};

}  // namespace brindell::api::openai
