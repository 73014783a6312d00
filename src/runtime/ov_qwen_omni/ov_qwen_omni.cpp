/*
 * Sets up a runtime on top of BaseRuntime, with a builder for it and a count of its tracked
 * entries.
 */
#include "runtime/ov_qwen_omni/ov_qwen_omni.h"

#include "platform/process.h"

namespace brindell::runtime::ov_qwen_omni {

OVQwenOmniRuntime::OVQwenOmniRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)) {}

OVQwenOmniRuntime::~OVQwenOmniRuntime() = default;

std::size_t OVQwenOmniRuntime::TrackedModels() const {
  // One lock covers all three sizes; an id held in two containers counts twice.
  std::lock_guard lock(mu_);
  return cmds_.size() + model_infos_.size() + loaded_model_ids_.size();
}

RuntimeBuilder OVQwenOmniRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<OVQwenOmniRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::ov_qwen_omni
