// Upstream chat forwarding: carries a chat body from the API to the engine
// that answers it, a local model's child server on loopback or a remote
// OpenAI-compatible endpoint named by the model's manifest, and brings the
// answer back whole or as a stream. ChatRoutes::forwardChat (chat/routes.h)
// is the one forwarder, in either mode, under the chat route and the
// in-process chat contract that the other dialects call; the helpers here
// are shared with the embeddings forwarder.
#pragma once

#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/context.h"
#include "api/openai/chat/stats_tracker.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::api::openai {

// The chat route of the engines.
inline constexpr const char* kChatCompletionsRoute = "/v1/chat/completions";
// Longest wait for an answer (and its headers) from an engine; building an
// SSD-cache entry may take longer.
inline constexpr std::chrono::seconds kUpstreamTimeout{600};
inline constexpr std::chrono::seconds kCacheBuildTimeout{900};

// Where a request goes: the URL, the bearer key (may be empty), whether
// the endpoint is a remote one, and then the id it serves the model under.
struct UpstreamEndpoint {
  std::string url;
  std::string key;
  bool remote = false;
  std::string model_id;
};

// The two modes of the one chat forwarder.
enum class ChatMode { kWhole, kStream };

// What the chat forwarder answers: the status, and in stream mode on
// success the engine's event stream; else the body (the whole answer, or an
// OpenAI-style error body).
struct ChatReply {
  int status = 0;
  std::string body;
  std::unique_ptr<ReadCloser> stream;
};

// True only when the body is a JSON object whose "stream" is the boolean true.
bool requestWantsStream(const base::Json& body);
// True when "vizarizo_cache_build_only" or "vizarizo_cache_prompt_build_only" is true.
bool requestBuildsVIZarizoCache(const base::Json& body);
// base joined with route without doubling a version segment or the chat route.
std::string openAIEndpointURL(std::string_view base, std::string_view route);
// A parameter as text: absent or null "", text as is, anything else its JSON text.
std::string parameterString(const base::Json& params, std::string_view key);

// The key of a remote endpoint: its own, else for provider "openrouter"
// the stored OpenRouter key of ctx, else none.
base::Result<std::string> resolveOpenAICompatibleAPIKey(const APIContext& ctx, const base::Json& params);
// The remote endpoint of a model of engine "openai-compatible" or
// "brindell_free" whose manifest names a base URL and a model id (the
// request's "model" is to become that id); not remote otherwise. An error
// means a remote model whose key cannot be had.
base::Result<UpstreamEndpoint> openAICompatibleUpstreamForEndpoint(const APIContext& ctx, const std::string& model,
                                                                   std::string_view route);
// A whole POST of body to url through engines' client, which waits for an
// SSD-cache entry to be built when cache_build; transport failures are 502
// "bad_gateway".
ChatForwardResult forwardOpenAIChatHTTP(const base::Context& ctx, const EngineClients& engines, const std::string& url,
                                        const std::string& key, const std::string& body, bool cache_build = false);
// A streamed POST of body to url.
ChatStreamResult openAIChatStreamHTTP(const base::Context& ctx, const EngineClients& engines, const std::string& url,
                                      const std::string& key, const std::string& body);

}  // namespace brindell::api::openai
