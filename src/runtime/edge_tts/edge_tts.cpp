#include "runtime/edge_tts/edge_tts.h"

namespace brindell::runtime::edge_tts {

EdgeTTSRuntime::EdgeTTSRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)) {}

RuntimeBuilder EdgeTTSRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<EdgeTTSRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::edge_tts
