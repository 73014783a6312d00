// The API object's chat-road methods, each answered by its chat routes.
#include "api/openai/api.h"
#include "api/openai/chat/routes.h"

#include <utility>

namespace brindell::api::openai {

// chat_ writes the answer straight to w, so nothing comes back here. Like the other methods, this
// one uses chat_ without a check, so it must be set before any of them is called.
void OpenAICompatibleAPI::CreateChatCompletion(net::ResponseWriter& w, net::Request& r) {
  chat_->CreateChatCompletion(w, r);
}
ChatForwardResult OpenAICompatibleAPI::ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                                   runtime::MediaCaller caller) {
  // body is taken by value and moved on, so a long conversation is not copied again on the way.
  return chat_->ForwardOpenAIChatCompletion(ctx, std::move(body), caller);
}
ChatStreamResult OpenAICompatibleAPI::OpenAIChatStream(const base::Context& ctx, std::string body,
                                                       runtime::MediaCaller caller) {
  return chat_->OpenAIChatStream(ctx, std::move(body), caller);
}
void OpenAICompatibleAPI::CreateEmbedding(net::ResponseWriter& w, net::Request& r) { chat_->CreateEmbedding(w, r); }
ChatForwardResult OpenAICompatibleAPI::ForwardOpenAIEmbedding(const base::Context& ctx, std::string body) {
  return chat_->ForwardOpenAIEmbedding(ctx, std::move(body));
}
base::Status OpenAICompatibleAPI::ensureModelReadyForEmbedding(const base::Context& ctx, const std::string& model) {
  // The status goes back unchanged; a caller must look at it before sending the embedding request.
  return chat_->ensureModelReadyForEmbedding(ctx, model);
}
void OpenAICompatibleAPI::Rerank(net::ResponseWriter& w, net::Request& r) { chat_->Rerank(w, r); }
base::Result<std::string> OpenAICompatibleAPI::resolveOpenAICompatibleAPIKey(const base::Json& params) const {
  return chat_->resolveOpenAICompatibleAPIKey(params);
}
// Asking the chat road keeps both stats sources in agreement: a tracker built over the API object
// or over its chat road sees the same status.
std::string OpenAICompatibleAPI::modelStartStatus(const std::string& model) const {
  return chat_->modelStartStatus(model);
}
net::Middleware OpenAICompatibleAPI::modelStatsMiddleware(std::string capability,
                                                          std::function<base::Json(net::Request&)> params) const {
  // An empty params is passed on as it is and means events without parameters.
  return chat_->modelStatsMiddleware(std::move(capability), std::move(params));
}

}  // namespace brindell::api::openai
