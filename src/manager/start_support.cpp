// The hardware suggestion for chat starts: the manager checks the model and
// the engine, then leaves the suggestion itself to the llama.cpp runtime, or
// to whatever runtime is registered under that kind and plays the role (a
// stand-in in tests).
#include "manager/manager.h"
#include "manifest/records.h"
#include "runtime/contract/runtime.h"

namespace brindell::manager {

base::Result<base::Json> InferenceManager::SuggestHardwareAdaptedChatOptions(
    const base::Context& ctx, const std::string& model_name, const std::string& engine, const std::string& variant,
    int context_size, const std::string& main_gguf, const std::string& mmproj, const std::string& cache_type_k,
    const std::string& cache_type_v, const base::Json* current) {
  auto model = GetModelInfo(model_name);
  if (!model) return tl::unexpected(model.error());
  if (model->Type != manifest::kModelTypeTextGeneration && model->Type != manifest::kModelTypeMultimodal) {
    return base::Err("model type does not support chat hardware adaptation: {}", model->Type);
  }
  if (engine != runtime::kNameLlamaCpp) return base::Json();
  auto rt = GetRuntime(engine);
  if (!rt) return base::Err("inference engine not registered: {}", engine);
  // The runtime may normalise the options it is given; the caller's stay as they are.
  base::Json options = current != nullptr ? *current : base::Json::object();
  if (auto* advisor = dynamic_cast<runtime::ChatHardwareAdvisor*>(rt->get())) {
    return advisor->SuggestHardwareAdaptedChatOptions(ctx, *model, variant, context_size, main_gguf, mmproj,
                                                      cache_type_k, cache_type_v, &options);
  }
  return base::Json();
}

}  // namespace brindell::manager
