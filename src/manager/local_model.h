// ImportedModelStore, the imported models' part of the inference manager
// (InferenceManager::Imported), and its import request from the front end: a
// GGUF file on the disk, which the llama.cpp runtime then runs in place, or a
// remote OpenAI-compatible endpoint, which the openai-compatible runtime
// serves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

namespace brindell::platform {
class Keyring;
}  // namespace brindell::platform
namespace brindell::manager::localmodel {
class Registry;
struct ProbeResult;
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

// The imported models' state: the registry of the imported GGUF files; their
// endpoints' keys go to the credential store of the manager's options.
struct ImportedModels {
  std::shared_ptr<localmodel::Registry> local_models_;
  // Held for a whole refresh of the imported models, so that a refresh that
  // read older state never hands over after one that read newer state.
  std::mutex imported_refresh_mu_;
};

struct ManagerContext;
class ModelLookup;
class AgentModelList;

// Stops the named model when it runs (the manager's status and stop).
using StopIfRunningFunc = std::function<base::Status(const std::string& name)>;

class ImportedModelStore {
 public:
  ImportedModelStore(ManagerContext& ctx, ModelLookup& lookup, AgentModelList& agent_models,
                     StopIfRunningFunc stop_if_running);

  // Registers a GGUF file that stays where it is, or an OpenAI-compatible
  // endpoint whose key goes to the credential store, and returns the model
  // as the lookup gives it. A failed import leaves nothing behind.
  base::Result<runtime::ModelInfo> ImportLocalModel(const ImportLocalModelRequest& req);
  // Forgets an imported model (stopping it first when it runs), whatever
  // letter case name uses; its files are never touched.
  base::Status RemoveImportedLocalModel(const std::string& name);
  bool IsImportedModel(const std::string& name);
  // The GGUF probe, for the import form.
  base::Result<localmodel::ProbeResult> ProbeLocalModel(const std::string& path);
  // Rebuilds every imported model from the registry and the saved manifests
  // and hands them to the llama.cpp and openai-compatible runtimes (or,
  // before those exist, straight to the catalogue).
  void refreshImportedRuntimeModels();
  // The registry of imported GGUF files; null when it did not load or there
  // is no configuration.
  const std::shared_ptr<localmodel::Registry>& LocalModels() const;
  // Set once while the manager is built.
  void SetRegistry(std::shared_ptr<localmodel::Registry> registry);

 private:
  base::Result<runtime::ModelInfo> importGGUFModel(const ImportLocalModelRequest& req);
  base::Result<runtime::ModelInfo> importOpenAICompatibleModel(const ImportLocalModelRequest& req);

  ManagerContext* ctx_;
  ModelLookup* lookup_;
  AgentModelList* agent_models_;
  StopIfRunningFunc stop_if_running_;
  ImportedModels imported_;
};

}  // namespace brindell::manager
