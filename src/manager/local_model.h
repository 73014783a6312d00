// The import request of the front end: a GGUF file on the disk, which the
// llama.cpp runtime then runs in place, or a remote OpenAI-compatible
// endpoint, which the openai-compatible runtime serves. InferenceManager::
// ImportLocalModel takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/text/json.h"

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform
namespace brindell::manager::localmodel {
class Registry;
}  // namespace brindell::manager::localmodel

namespace brindell::manager {

struct ImportLocalModelRequest {
  // "gguf", "local", "local-gguf" (or empty) for a file; "cloud", "openai",
  // "openai-compatible" for an endpoint; trimmed, any case.
  std::string Source;
  std::string Name;
  std::string Type;
  std::string MainGGUFPath;
  std::string MMProjPath;
  std::string DFlashPath;
  std::string ModelID;
  std::string BaseURL;
  // Kept in the credential store, never in a file; the request has no JSON
  // writer so that it cannot be logged with its key.
  std::string APIKey;
  std::int64_t ContextSize = 0;  // endpoints only: a file's size comes from its header
  base::Json ReasoningControl;
};
// Reads the front end's keys ("source", "name", "type", "main_gguf_path",
// "mmproj_path", "dflash_path", "model_id", "base_url", "api_key",
// "context_size", "reasoning_control"); missing or mistyped values stay empty.
void from_json(const base::Json& j, ImportLocalModelRequest& v);

// The imported models' part of the inference manager: the registry of the
// imported GGUF files; their endpoints' keys go to the credential store of
// the manager's options.
struct ImportedModels {
  std::shared_ptr<localmodel::Registry> local_models_;
  // Held for a whole refresh of the imported models, so that a refresh that
  // read older state never hands over after one that read newer state.
  std::mutex imported_refresh_mu_;
};

}  // namespace brindell::manager
