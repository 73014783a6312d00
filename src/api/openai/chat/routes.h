// ChatRoutes: the chat road of the OpenAI-compatible routes — chat
// completions answered whole or streamed with the readiness gate that loads
// a model on demand and has the engine's kind rewrite the body, and the
// forwarding to a local engine or a remote endpoint; it owns and mounts the
// embeddings and rerank routes (RetrievalRoutes, embeddings.h), and is what
// the usage events of every route read (StatsSource). The API object (api/openai/api.h) owns one; the
// other dialects (Responses, Ollama, Anthropic, translation) reach the same
// road through it. A chat request is parsed once into a ChatRequest
// (chat/request.h) that every stage below reads and rewrites.
#pragma once

#include "api/openai/chat/embeddings.h"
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

class ChatRoutes final : public StatsSource, public ChatRoad {
 public:
  // ctx outlives this group; its recorder may be null (no usage is then recorded).
  ChatRoutes(const APIContext& ctx, ChatParts parts) : ctx_(ctx), parts_(std::move(parts)), retrieval_(ctx, this) {}

  // Mounts chat completions, embeddings and reranking.
  void SetupRoutes(const RouteTable& routes);

  // POST "/v1/chat/completions": a chat answered whole or streamed, the
  // model loaded on demand.
  void CreateChatCompletion(net::ResponseWriter& w, net::Request& r);
  // POST "/v1/completions": a text completion of a prompt, answered whole or
  // streamed by the model's engine where it serves the route, with the
  // chat's model checks, on-demand load and usage event.
  void CreateCompletion(net::ResponseWriter& w, net::Request& r);

  // The one chat forwarder: makes the request's model ready, rewrites the
  // request for its engine and sends it to the engine, answered whole or
  // streamed as mode says; a request whose "stream" says otherwise is a 400.
  // known, when given, is the model's catalogue entry just looked up.
  ChatReply forwardChat(const base::Context& ctx, ChatRequest& req, ChatMode mode,
                        const runtime::ModelInfo* known = nullptr);
  // The in-process chat contract (ChatRoad): the body parsed once, then forwardChat.
  ChatForwardResult ForwardOpenAIChatCompletion(const base::Context& ctx, std::string body,
                                                runtime::MediaCaller caller) override;
  ChatStreamResult OpenAIChatStream(const base::Context& ctx, std::string body, runtime::MediaCaller caller) override;

  // The embeddings and rerank routes, mounted with the chat route.
  RetrievalRoutes& retrieval() { return retrieval_; }
  // The in-process embeddings call (ChatRoad), answered by the retrieval routes.
  ChatForwardResult ForwardOpenAIEmbedding(const base::Context& ctx, std::string body) override {
    return retrieval_.ForwardOpenAIEmbedding(ctx, std::move(body));
  }

  // Makes the model of req ready for a chat: known, of a chat type,
  // installed, launched when stopped, with a port when local; then rewrites
  // req for its engine. A refusal is an httpStatusError to relay unchanged.
  // known, when given, is the model's catalogue entry that the caller has
  // just looked up, and spares the lookup; *ready, when given, gets the
  // instance the request goes to; known_status, when not empty, is the
  // model's modelStartStatus just read by the caller.
  base::Status ensureModelReadyForChat(const base::Context& ctx, ChatRequest& req,
                                       const runtime::ModelInfo* known = nullptr,
                                       runtime::ModelRuntimeInfo* ready = nullptr,
                                       std::string_view known_status = {});
  // The same gate for a text completion of the model of known, its
  // catalogue entry, which the caller has passed through checkCompletionModel:
  // its engine is launched when stopped, the instance started must serve the
  // route, and of the rewrites only the answer's bounds apply.
  base::Status ensureModelReadyForCompletion(const base::Context& ctx, ChatRequest& req,
                                             const runtime::ModelInfo& known, runtime::ModelRuntimeInfo* ready,
                                             std::string_view known_status);
  // "running", "stopped", or "" without a manager or a model name.
  std::string modelStartStatus(const std::string& model) const override;

  const std::shared_ptr<manager::InferenceManager>& inferenceManager() const override {
    return ctx_.inference_manager;
  }
  const std::shared_ptr<Recorder>& stats() const override { return ctx_.stats; }

 private:
  // The three roads of a chat completion past its checks: a whole answer,
  // a remote stream relayed, a local stream through a reverse proxy.
  void answerWhole(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                   statsTracker& tracker);
  void relayRemoteStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                         statsTracker& tracker);
  // Relays an engine's answer to a streamed request: its event stream, or
  // its error body when it has no stream; the tracker records the outcome.
  void relayStream(net::ResponseWriter& w, net::Request& r, ChatReply out, statsTracker& tracker);
  // start_status is the model's modelStartStatus as the route read it.
  void proxyLocalStream(net::ResponseWriter& w, net::Request& r, ChatRequest& req, const runtime::ModelInfo& info,
                        std::string_view start_status, statsTracker& tracker);
  // The instance with a port that a local stream goes to: ready, else asked again.
  std::optional<runtime::ModelRuntimeInfo> localStreamInstance(const base::Context& ctx, const std::string& model,
                                                               runtime::ModelRuntimeInfo ready) const;
  // Proxies the request (body, the final bytes) to the engine at target and records its outcome.
  void serveLocalStream(net::ResponseWriter& w, net::Request& r, const std::string& target, std::string body,
                        statsTracker& tracker);

  const APIContext& ctx_;
  ChatParts parts_;
  RetrievalRoutes retrieval_;
};

}  // namespace brindell::api::openai
