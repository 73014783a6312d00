// The Ollama adapter: lets programs written for the Ollama HTTP API use the
// local models. Chat, generate and embedding requests are rewritten into
// OpenAI-compatible bodies and run in process on the chat road of the
// OpenAI-compatible API (which makes the model ready and reaches the engine);
// the answers come back in Ollama's shapes, streamed as newline-delimited
// JSON or whole. Tags, ps and show are answered from the inference manager's
// catalogue. Start-up builds one and mounts it after the OpenAI routes.
#pragma once

#include <memory>

#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"

namespace brindell::manager {
class InferenceManager;
}
namespace brindell::api::openai {
class ChatRoad;
}

namespace brindell::api::ollama {

// The group every route of the adapter lives under.
inline constexpr const char* kRoutePrefix = "/api";

class API {
 public:
  // Either may be null: catalogue routes then answer 500, model calls the
  // chat road's "not found" errors.
  API(std::shared_ptr<manager::InferenceManager> inference_manager, std::shared_ptr<openai::ChatRoad> chat);

  // Mounts POST /chat, /generate, /embed, GET /tags, /ps, POST /show and
  // GET /version under "/api" on engine. Keeps nothing of the engine. The
  // POST routes take JSON and stand behind guard when one is given; its
  // refusals come in the Ollama error shape. The other routes Ollama's
  // clients call (pull, push, create, blobs, copy, delete, embeddings)
  // answer 404 in that shape, saying what is not offered.
  void SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard = {});

  // POST "/api/chat": one chat turn, streamed (the default) or whole.
  void Chat(net::ResponseWriter& w, net::Request& r);
  // POST "/api/generate": the completion of one prompt, streamed or whole.
  void Generate(net::ResponseWriter& w, net::Request& r);
  // POST "/api/embed": one vector per input.
  void Embed(net::ResponseWriter& w, net::Request& r);
  // GET "/api/tags": the installed models.
  void Tags(net::ResponseWriter& w, net::Request& r);
  // GET "/api/ps": the models running on a server of this machine.
  void PS(net::ResponseWriter& w, net::Request& r);
  // POST "/api/show": the details of one installed model, else 404.
  void Show(net::ResponseWriter& w, net::Request& r);
  // GET "/api/version": the build's version text.
  void Version(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<manager::InferenceManager> inference_manager_;
  std::shared_ptr<openai::ChatRoad> chat_;
};

std::shared_ptr<API> NewAPI(std::shared_ptr<manager::InferenceManager> inference_manager,
                            std::shared_ptr<openai::ChatRoad> chat);

}  // namespace brindell::api::ollama
