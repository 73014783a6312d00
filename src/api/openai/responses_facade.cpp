// The API object's Responses and Conversations methods, each answered by its Responses routes.
#include "api/openai/api.h"
#include "api/openai/responses/routes.h"

namespace brindell::api::openai {

// Passes its arguments on untouched, as do the other methods here, so validation, storage and the
// answers written to the client are left to the object behind responses_. That pointer is used
// without a test and must be set before the first call. The two methods at the end take no writer:
// they are for callers that handle the HTTP exchange themselves.
void OpenAICompatibleAPI::CreateResponse(net::ResponseWriter& w, net::Request& r) { responses_->CreateResponse(w, r); }
void OpenAICompatibleAPI::ListResponses(net::ResponseWriter& w, net::Request& r) { responses_->ListResponses(w, r); }
void OpenAICompatibleAPI::GetResponse(net::ResponseWriter& w, net::Request& r) { responses_->GetResponse(w, r); }
void OpenAICompatibleAPI::DeleteResponse(net::ResponseWriter& w, net::Request& r) { responses_->DeleteResponse(w, r); }
void OpenAICompatibleAPI::CreateConversation(net::ResponseWriter& w, net::Request& r) {
  responses_->CreateConversation(w, r);
}
void OpenAICompatibleAPI::GetConversation(net::ResponseWriter& w, net::Request& r) {
  responses_->GetConversation(w, r);
}
void OpenAICompatibleAPI::DeleteConversation(net::ResponseWriter& w, net::Request& r) {
  responses_->DeleteConversation(w, r);
}
// An absent metadata is handed on as an empty optional, not as an empty map.
void OpenAICompatibleAPI::storeCompletionResponse(const std::string& body,
                                                  const std::optional<std::map<std::string, std::string>>& metadata) {
  responses_->storeCompletionResponse(body, metadata);
}
void OpenAICompatibleAPI::saveToConversation(const std::string& conversation_id,
                                             const std::vector<base::Json>& user_messages,
                                             const CreateResponseResponse& answer) {
  responses_->saveToConversation(conversation_id, user_messages, answer);
}

}  // namespace brindell::api::openai
