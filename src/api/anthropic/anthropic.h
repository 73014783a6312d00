// AnthropicAPI: POST "/v1/anthropic/messages" (and the paths stock clients
// reach, "/v1/anthropic/v1/messages" and "/v1/messages") for clients that
// speak the Anthropic Messages protocol. A request is turned into an OpenAI chat body
// and run in process on the chat road of the OpenAI-compatible API object
// (which readies the model and talks to its engine); the answer comes back
// as an Anthropic message, whole or as named events, and engine errors in
// the Anthropic error shape. Start-up builds it over the chat road of the one
// OpenAICompatibleAPI (ChatRoadOf) and mounts its route; it keeps no state of its own.
#pragma once

#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"

#include <memory>
#include <string>

namespace brindell::api::openai {
class ChatRoad;
}

namespace brindell::api::anthropic {

struct MessagesRequest;

class AnthropicAPI {
 public:
  explicit AnthropicAPI(std::shared_ptr<openai::ChatRoad> chat);

  // Mounts POST "/v1/anthropic/messages", "/v1/anthropic/v1/messages" and
  // "/v1/messages" in the "/v1" group, all on the one handler, and answers
  // every other path under "/v1/anthropic" and "/v1/messages/" (token
  // counting, batches, ...) with the dialect's 404 saying what is not
  // offered (405 for another method on the three). The routes refer to this
  // object, which must outlive the engine. They take JSON and stand behind
  // guard when one is given; refusals come in the Anthropic error shape.
  void SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard = {});

  // The handler: a Messages request answered whole, or streamed when "stream" is true.
  void CreateMessage(net::ResponseWriter& w, net::Request& r);

 private:
  // The streamed branch: the chat road's event stream translated as it comes.
  void createMessageStream(net::ResponseWriter& w, net::Request& r, std::string chat_body, const MessagesRequest& req);

  std::shared_ptr<openai::ChatRoad> chat_;
};

std::shared_ptr<AnthropicAPI> NewAnthropicAPI(std::shared_ptr<openai::ChatRoad> chat);

}  // namespace brindell::api::anthropic
