// The router's edge and cloud upstreams: the slots of its admin setup filled
// (or the cloud one cleared) over the child the supervisor runs, and the
// choice of the default local and cloud models. An upstream that already
// has a model is never replaced: each slot is filled only while the child's
// setup shows it empty, and the check and the fill are one step per slot.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "runtime/contract/types.h"
#include "service/account/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::tokenrouter {

class Supervisor;

// The local chat model the edge upstream is given: its name and context size.
struct EdgeDefault {
  std::string Model;
  std::int64_t ContextSize = 0;
};
// The cloud upstream: the account's OpenAI-compatible base URL, one of its
// models and its access token as the key.
struct CloudDefault {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
};
// Callbacks the desktop entry installs; nullopt: nothing to offer.
using EdgeDefaultProvider = std::function<std::optional<EdgeDefault>()>;
using CloudDefaultProvider = std::function<std::optional<CloudDefault>()>;

// The first running local chat model of models ("text-generation",
// "visual-language", "multimodal") with a non-blank name, in list order.
std::optional<EdgeDefault> FirstRunningEdgeLLM(const std::vector<runtime::ModelInfo>& models);
// Whether a model of this type can serve the edge upstream.
bool IsEdgeModelType(const std::string& type);
// The runtime's context size when above 0, else the first of the parameters
// "n_ctx", "context_size", "context_length" holding a number above 0 (cut to
// an integer), else 0.
std::int64_t EdgeContextSize(const runtime::ModelInfo& model);
// The first auto item (else cloud item) with a non-blank id or, failing
// that, name; its endpoint, else default_base_url, without trailing "/".
std::optional<CloudDefault> FirstCloudDeruUpstream(const std::vector<account::DeruModelItem>& auto_list,
                                                   const std::vector<account::DeruModelItem>& cloud_list,
                                                   const std::string& default_base_url, const std::string& token);

class Upstreams {
 public:
  // supervisor runs the child whose setup home_dir's config.toml holds; it outlives the upstreams.
  Upstreams(Supervisor& supervisor, std::string home_dir, std::shared_ptr<logger::Logger> log);

  void SetEdgeDefaultProvider(EdgeDefaultProvider provider);
  void SetCloudDefaultProvider(CloudDefaultProvider provider);
  // After a start: points the edge slot at the local API (endpoint, kept
  // when not blank) unless it has a base URL; failures are logged.
  void WireEdge(const std::string& endpoint);
  // Fills the empty slots from the providers; failures are logged.
  // endpoint (the local API's base URL) is kept when not blank.
  void ApplyDefaults(const std::string& endpoint);
  // Gives the edge slot model (and, from 4096 tokens, the gateway's edge
  // context limit) unless it has one. A blank endpoint: the one last given.
  base::Status EnsureEdge(const std::string& endpoint, const std::string& model, std::int64_t context_size);
  // Gives the cloud slot base URL, model and key unless it has a model. A
  // blank base URL: the setup's own.
  base::Status EnsureCloud(const std::string& base_url, const std::string& model, const std::string& api_key);
  // Removes the cloud upstream (and a "cloud" route) over the admin route,
  // else by editing the child's config.toml.
  base::Status ClearCloud(const base::Context& ctx);

 private:
  base::Result<base::Json> getSetupView();
  base::Status postSetup(const nlohmann::json& body, const base::Context& ctx = base::Context());
  std::string currentGatewayRoute(const base::Context& ctx = base::Context());
  base::Status clearCloudConfigOnDisk();

  Supervisor& supervisor_;
  const std::string homeDir_;
  const std::shared_ptr<logger::Logger> logger_;

  std::mutex mu_;                    // guards the fields from brindellAPIEndpoint_ to cloudDefaultProvider_
  std::string brindellAPIEndpoint_;  // the local API base URL last given, for the edge slot
  EdgeDefaultProvider edgeDefaultProvider_;
  CloudDefaultProvider cloudDefaultProvider_;

  // One per upstream slot, held from the setup read to the request that
  // fills (or clears) the slot, so that a boot, a sign-in and a model start
  // meeting each other send at most one fill.
  std::mutex edgeSlotMu_;
  std::mutex cloudSlotMu_;
};

}  // namespace brindell::service::tokenrouter
