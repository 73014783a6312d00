// AgentModelList, the part of the inference manager that mirrors the
// installed chat models into the agent model list
// (InferenceManager::AgentModels), how a runtime model record becomes an
// entry of that list, and the image-input rule that listings publish.
#pragma once

#include <optional>
#include <string>

#include "agent/models/models.h"
#include "base/sync/context.h"
#include "manager/image_input.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

struct ManagerContext;
class ModelLookup;

class AgentModelList {
 public:
  AgentModelList(ManagerContext& ctx, ModelLookup& lookup);

  // Mirrors the installed chat models into the agent model list, pointing
  // every entry at this program's own API (configured port, else 8080).
  void SyncAGUILocalModels();
  // The same with the API's real address ("http://host:port", "/v1" added).
  void SyncAGUILocalModelsWithEndpoint(const std::string& endpoint);
  // Refreshes the enabled runtimes' catalogue entries, then syncs, never
  // replacing existing entries with an empty set.
  void RefreshAGUILocalModelsOnMiss(const base::Context& ctx);
  void RefreshAGUILocalModels(const base::Context& ctx);
  // Adds or replaces the one entry of a chat model (its install status is not checked).
  void SyncSingleAGUILocalModel(const runtime::ModelInfo& model);
  void RemoveSingleAGUILocalModel(const std::string& name);

 private:
  ManagerContext* ctx_;
  ModelLookup* lookup_;
};

// The entry of the agent model list for model, pointing at base_url; nullopt
// when the model is not mirrored (a remote model without "base_url" and
// "model_id" in its manifest parameters).
std::optional<agent::models::ModelInfo> aguiModelInfoFromRuntimeModel(const std::string& base_url,
                                                                      const runtime::ModelInfo& model);

// Sets the parameter "supports_image_input" to the image-input rule
// (runtimeModelSupportsImageInput); null is ignored.
void SetRuntimeModelImageInputCapability(runtime::ModelInfo* model);

// Whether model enters the list at all: "text-generation" or "multimodal".
bool aguiModelTypeQualifies(const runtime::ModelInfo& model);

// The endpoint trimmed, without trailing "/", with "/v1" unless it ends so
// (letter case ignored); "" for a blank endpoint.
std::string normalizeAGUIEndpoint(const std::string& endpoint);

}  // namespace brindell::manager
