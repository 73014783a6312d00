// The retrieval routes' shared pieces: the part of an embeddings or rerank
// body that the API reads (only "model"; the rest reaches the engine as the
// client sent it) and where a local model's engine listens.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"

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

}  // namespace brindell::api::openai
