// The Edge TTS kind ("edge-tts"): speech synthesis through an online voice
// service, with no process or table of its own; everything it keeps is the
// shared runtime state.
#pragma once

#include "runtime/base_runtime.h"

namespace brindell::runtime::edge_tts {

class EdgeTTSRuntime : public BaseRuntime {
 public:
  explicit EdgeTTSRuntime(BaseRuntimeArgs args);
};

RuntimeBuilder EdgeTTSRuntimeBuilder();

}  // namespace brindell::runtime::edge_tts
