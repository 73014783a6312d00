// How a runtime model record becomes an entry of the agent model list, and
// the image-input rule that listings publish. Used by the manager's sync
// operations and their tests.
#pragma once

#include <optional>
#include <string>

#include "agent/models/models.h"
#include "manager/image_input.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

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
