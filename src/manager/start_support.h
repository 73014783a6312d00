// What the front-end start services ask of the inference manager beyond a
// launch: a runtime role that suggests llama.cpp chat options suited to the
// machine. The llama.cpp runtime answers through its own method; any other
// runtime registered under that kind (a stand-in in tests) answers by
// implementing this role.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runtime/types.h"

namespace brindell::manager {

class ChatHardwareAdvisor {
 public:
  virtual ~ChatHardwareAdvisor() = default;
  // Options such as "context_size", "gpu_layers" and their "_auto" marks;
  // options (may be null) are the caller's current ones.
  virtual base::Result<base::Json> SuggestHardwareAdaptedChatOptions(
      const base::Context& ctx, const runtime::ModelInfo& model, const std::string& variant, int context_size,
      const std::string& main_gguf, const std::string& mmproj, const std::string& cache_type_k,
      const std::string& cache_type_v, base::Json* options) = 0;
};

}  // namespace brindell::manager
