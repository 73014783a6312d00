// ChatRoutes: the chat road of the OpenAI-compatible routes — chat
// completions answered whole or streamed with the readiness gate that loads
// a model on demand and rewrites the body for its engine, the forwarding to
// a local engine or a remote endpoint, embeddings, reranking, and the usage
// events of every route. The API object (api/openai/api.h) owns one; the
// other dialects (Responses, Ollama, Anthropic, translation) reach the same
// road through it. A chat request is parsed once into a ChatRequest
// (chat/request.h) that every stage below reads and rewrites.
#pragma once

#include "api/openai/chat/forward.h"
#include "api/openai/chat/request.h"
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

  // The one chat forwarder: makes the request's model ready, rewrites the
  // request for its engine and sends it to the engine, answered whole or
  // streamed as mode says; a request whose "stream" says otherwise is a 400.
  // known, when given, is the model's catalogue entry just looked up.
  ChatReply forwardChat(const base::Context& ctx, ChatRequest& req, ChatMode mode,
                        const runtime::ModelInfo* known = nullptr);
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

  // Makes the model of req ready for a chat: known, of a chat type,
  // installed, launched when stopped, with a port when local; then rewrites
  // req for its engine. A refusal is an httpStatusError to relay unchanged.
  // known, when given, is the model's catalogue entry that the caller has
  // just looked up, and spares the lookup; *ready, when given, gets the
  // instance the request goes to.
  base::Status ensureModelReadyForChat(const base::Context& ctx, ChatRequest& req,
                                       const runtime::ModelInfo* known = nullptr,
                                       runtime::ModelRuntimeInfo* ready = nullptr);
  // The remote endpoint of a model of engine "openai-compatible" or
  // "brindell_free" whose manifest names a base URL and a model id (the
  // request's "model" is to become that id); not remote otherwise. An error
  // means a remote model whose key cannot be had.
  base::Result<UpstreamEndpoint> openAICompatibleUpstreamForEndpoint(const std::string& model,
                                                                     std::string_view route) const;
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
  // The three roads of a chat completion past its checks: a whole answer,
  // a remote stream relayed, a local stream through a reverse proxy.
  void answerWhole(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                   statsTracker& tracker);
  void relayRemoteStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                         statsTracker& tracker);
  void proxyLocalStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                        statsTracker& tracker);
  // The instance with a port that a local stream goes to: ready, else asked again.
  std::optional<runtime::ModelRuntimeInfo> localStreamInstance(const base::Context& ctx, const std::string& model,
                                                               runtime::ModelRuntimeInfo ready) const;
  // Proxies the request (body, the final bytes) to the engine at target and records its outcome.
  void serveLocalStream(net::ResponseWriter& w, net::Request& r, const std::string& target, std::string body,
                        statsTracker& tracker);

  const APIContext& ctx_;
  std::shared_ptr<Recorder> stats_;
  ChatParts parts_;
};

}  // namespace brindell::api::openai
