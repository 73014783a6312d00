/*
 * Mounts the chat, embeddings and rerank POST routes, chat in the media group and the others in
 * the text group; the handlers capture this object, which must outlive them.
 */
#include "api/openai/chat/routes.h"

namespace brindell::api::openai {

void ChatRoutes::SetupRoutes(const RouteTable& routes) {
  net::RouteGroup media_json = routes.media_json;
  net::RouteGroup text_json = routes.text_json;
  media_json.POST("/v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) { CreateChatCompletion(w, r); });
  text_json.POST("/v1/embeddings", [this](net::ResponseWriter& w, net::Request& r) { CreateEmbedding(w, r); });
  text_json.POST("/v1/rerank", [this](net::ResponseWriter& w, net::Request& r) { Rerank(w, r); });
}

}  // namespace brindell::api::openai
