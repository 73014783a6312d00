// The retrieval routes: embeddings and reranking, each the client's body
// relayed to a local engine (or for embeddings a remote endpoint) with the
// model started on demand, and their shared pieces: the part of an
// embeddings or rerank body that the API reads (only "model"; the rest
// reaches the engine as the client sent it) and where a local model's
// engine listens. The chat routes (routes.h) own and mount them.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/context.h"
#include "net/http/http.h"

namespace brindell::manager {
class InferenceManager;
}

namespace brindell::api::openai {

inline constexpr const char* kEmbeddingsRoute = "/v1/embeddings";
inline constexpr const char* kRerankRoute = "/v1/rerank";

struct EmbeddingRequest {
  std::string Model;
  base::Json Input;  // any value; never looked at
};

template <class V>
void Fields(V& v, EmbeddingRequest& r) {
  v("model", r.Model);
  v("input", r.Input, base::kAnyJson);
}

// Decodes the body; a body that is no JSON, no object or whose "model" is
// no text fails with the decoder's message.
base::Result<EmbeddingRequest> decodeEmbeddingRequest(std::string_view body);

// The port of a local model's engine: the running instance's, else the one
// the model's target runtime reports. Fails with the message the client gets:
// "Failed to get model runtime: " and the first lookup's error when that
// lookup failed, else "Failed to get model runtime port".
base::Result<int> localModelRuntimePort(const base::Context& ctx, manager::InferenceManager* mgr,
                                        const std::string& model);

class StatsSource;

class RetrievalRoutes {
 public:
  // ctx and usage (what the usage events read) outlive this group.
  RetrievalRoutes(const APIContext& ctx, const StatsSource* usage) : ctx_(ctx), usage_(usage) {}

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

 private:
  const APIContext& ctx_;
  const StatsSource* usage_;
};

}  // namespace brindell::api::openai
