// Whether a model takes images, as the model listings publish it and as the
// chat road decides before an image reaches an engine that cannot read it.
// Kept apart from the agent list sync that also uses it, so that the API
// layer can ask without the agent model records.
#pragma once

#include "runtime/contract/types.h"

namespace brindell::manager {

// Whether the model takes images: multimodal and visual-language models of
// engines other than llama.cpp, and llama.cpp ones with a projector.
bool runtimeModelSupportsImageInput(const runtime::ModelInfo& model);

}  // namespace brindell::manager
