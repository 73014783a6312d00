#include "manager/kinds.h"

#include "runtime/openai_compatible/openai_compatible.h"

namespace brindell::manager {

runtime::RuntimeBuilders DefaultRuntimeBuilders(runtime::free_cloud::BrindellFreeSettings free_cloud) {
  runtime::RuntimeBuilders b;
  b[std::string(runtime::kNameOpenAICompatible)] = runtime::openai_compatible::OpenAICompatibleRuntimeBuilder();
  b[std::string(runtime::kNameBrindellFree)] = runtime::free_cloud::BrindellFreeRuntimeBuilder(std::move(free_cloud));
  return b;
}

}  // namespace brindell::manager
