// ChatRoutes: the chat road of the OpenAI-compatible routes — chat
// completions answered whole or streamed with the readiness gate that loads
// a model on demand and rewrites the body for its engine, the forwarding to
// a local engine or a remote endpoint, embeddings, reranking, and the usage
// events of every route. The API object (api/openai/api.h) owns one and
// forwards its chat methods to it; the other dialects (Responses, Ollama,
// Anthropic, translation) reach the same road through the API object.
#pragma once

#include "api/openai/chat/forward.h"
#include "api/openai/chat/stats_tracker.h"
#include "api/openai/shared/context.h"
#include "api/openai/shared/usage.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "runtime/contract/capabilities.h"
#include "runtime/contract/types.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::api::openai {

// What the API object hands the chat road beside the context and the recorder.
struct ChatParts {
  // Keeps a whole chat answer in the response store.
  std::function<void(const std::string& body, const std::optional<std::map<std::string, std::string>>& metadata)>
      store_completion;
  // Runs a task that the API object joins before this group goes away.
  std::function<void(std::function<void()>)> run_in_background;
};

class ChatRoutes final : public StatsSource {
 public:
  // ctx outlives this group; stats may be null (no usage is then recorded).
  ChatRoutes(const APIContext& ctx, std::shared_ptr<Recorder> stats, ChatParts parts)
      : ctx_(ctx), stats_(std::move(stats)), parts_(std::move(parts)) {}

  // Mounts chat completions, embeddings and reranking.
  void SetupRoutes(const RouteTable& routes);

  // POST "/v1/chat/completions": a chat answered whole or streamed, the
  // model loaded on demand.
  void CreateChatCompletion(net::ResponseWriter& w, net::Request& r);

  // The in-process chat contract. A whole answer of the engine (body without
  // "stream": true), or an OpenAI-style error body with its status.
  ChatForwardResult ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient);
  // A streamed answer (body with "stream": true): the engine's event lines, repaired.
  ChatStreamResult OpenAIChatStream(const base::Context& ctx, std::string body,
                                    runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient);

  // POST "/v1/embeddings": the engine's answer to the client's unchanged
  // body, the model started when stopped.
  void CreateEmbedding(net::ResponseWriter& w, net::Request& r);
  // The in-process embeddings call: the engine's status and body, or an
  // OpenAI-style error body with its status. Never writes to a client.
  ChatForwardResult ForwardOpenAIEmbedding(const base::Context& ctx, std::string body);
  // Makes an embedding model ready: known, of type "embedding", installed,
  // launched when stopped. A refusal is an httpStatusError to relay unchanged.
  base::Status ensureModelReadyForEmbedding(const base::Context& ctx, const std::string& model);
  // POST "/v1/rerank": a local reranking model's "/rerank" behind a reverse proxy.
  void Rerank(net::ResponseWriter& w, net::Request& r);

  // body with the JSON schemas of its tools' (and function messages')
  // parameters completed; body itself when nothing changed or it is no object.
  std::string processFunctionParameters(const std::string& body) const;
  // The same in place over a parsed body; true iff something changed.
  static bool processFunctionParametersIn(base::Json& body);

  // Makes the model ready for a chat: known, of a chat type, installed,
  // launched when stopped, with a port when local; then rewrites *body for
  // its engine. A refusal is an httpStatusError to relay unchanged. known,
  // when given, is the model's catalogue entry that the caller has just
  // looked up, and spares the lookup.
  base::Status ensureModelReadyForChat(const base::Context& ctx, const std::string& model, std::string* body,
                                       runtime::MediaCaller caller = runtime::MediaCaller::kNetworkClient,
                                       const runtime::ModelInfo* known = nullptr);
  // The same over a body already parsed (null or no object: no rewrites):
  // rewrites it in place and sets *changed when one did; *ready, when given,
  // gets the instance the request goes to.
  base::Status ensureModelReadyForChatIn(const base::Context& ctx, const std::string& model, base::Json* body,
                                         bool* changed, runtime::MediaCaller caller,
                                         const runtime::ModelInfo* known = nullptr,
                                         runtime::ModelRuntimeInfo* ready = nullptr);
  // The remote endpoint of a model of engine "openai-compatible" or
  // "brindell_free" whose manifest names a base URL and a model id (the
  // body's "model" then becomes that id); not remote otherwise. An error
  // means a remote model whose key cannot be had.
  base::Result<UpstreamEndpoint> openAICompatibleUpstreamForEndpoint(const std::string& model, std::string* body,
                                                                     std::string_view route);
  // The key of a remote endpoint: its own, else for provider "openrouter"
  // the stored OpenRouter key, else none.
  base::Result<std::string> resolveOpenAICompatibleAPIKey(const base::Json& params) const;

  // "running", "stopped", or "" without a manager or a model name.
  std::string modelStartStatus(const std::string& model) const override;
  // Records one usage event per request of a media route.
  net::Middleware modelStatsMiddleware(std::string capability,
                                       std::function<base::Json(net::Request&)> params = nullptr) const;

  const std::shared_ptr<manager::InferenceManager>& inferenceManager() const override {
    return ctx_.inference_manager;
  }
  const std::shared_ptr<Recorder>& stats() const override { return stats_; }

 private:
  const APIContext& ctx_;
  std::shared_ptr<Recorder> stats_;
  ChatParts parts_;
};

}  // namespace brindell::api::openai
