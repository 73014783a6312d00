/*
 * Binds each Responses and Conversations path to a member handler by method and path; the handlers
 * do the work when a request arrives.
 */
#include "api/openai/responses/routes.h"

namespace brindell::api::openai {

void ResponsesRoutes::SetupRoutes(const RouteTable& routes) {
  net::Router& engine = routes.engine;
  net::RouteGroup media_json = routes.media_json;
  net::RouteGroup small_json = routes.small_json;
  // Each lambda holds a bare this, so the object must stay alive and in place while the router can
  // still call it.
  engine.GET("/v1/responses", [this](net::ResponseWriter& w, net::Request& r) { ListResponses(w, r); });
  engine.GET("/v1/responses/:id", [this](net::ResponseWriter& w, net::Request& r) { GetResponse(w, r); });
  // Same path as the GET above, but registered through a group, as the POSTs are.
  small_json.DELETE("/v1/responses/:id", [this](net::ResponseWriter& w, net::Request& r) { DeleteResponse(w, r); });
  media_json.POST("/v1/responses", [this](net::ResponseWriter& w, net::Request& r) { CreateResponse(w, r); });
  media_json.POST("/v1/conversations", [this](net::ResponseWriter& w, net::Request& r) { CreateConversation(w, r); });
  engine.GET("/v1/conversations/:id", [this](net::ResponseWriter& w, net::Request& r) { GetConversation(w, r); });
  small_json.DELETE("/v1/conversations/:id",
                    [this](net::ResponseWriter& w, net::Request& r) { DeleteConversation(w, r); });
}

}  // namespace brindell::api::openai
