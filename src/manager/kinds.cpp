/*
 * Builds the map from runtime kind name to builder; only the free cloud kind needs settings from
 * the caller.
 */
#include "manager/kinds.h"

#include "runtime/brindell_npu_runtime/npu_runtime.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/openai_compatible/openai_compatible.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud) {
  runtime::RuntimeBuilders b;
  b[std::string(runtime::kNameLlamaCpp)] = runtime::llama_cpp::LlamaCppRuntimeBuilder();
  b[std::string(runtime::kNameBrindellNPURuntime)] = runtime::brindell_npu_runtime::BrindellNPURuntimeBuilder();
  b[std::string(runtime::kNameOpenAICompatible)] = runtime::openai_compatible::OpenAICompatibleRuntimeBuilder();
  // The settings are moved into this builder, so free_cloud must not be read after this line.
  b[std::string(runtime::kNameBrindellFree)] = runtime::free_cloud::BrindellFreeRuntimeBuilder(std::move(free_cloud));
  return b;
}

}  // namespace brindell::manager
