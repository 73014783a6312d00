// The OpenVINO Qwen omni service kind ("ov-qwen-omni"): one service process
// per model, each with its own loaded model id. Its runtime manifest ships
// disabled, so the registry finds no manifest for it and never builds it;
// the record stands ready for the day the manifest is enabled.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/base_runtime.h"
#include "runtime/types.h"

namespace brindell::platform {
class Process;
}

namespace brindell::runtime::ov_qwen_omni {

class OVQwenOmniRuntime : public BaseRuntime {
 public:
  // Starts nothing and reads nothing: a new record holds no model.
  explicit OVQwenOmniRuntime(BaseRuntimeArgs args);
  ~OVQwenOmniRuntime() override;

  // Models with a service process, a run record or a loaded id.
  std::size_t TrackedModels() const;

 private:
  mutable std::mutex mu_;  // guards the tables below
  // A child's handle is also its kill-on-close job: dropping it ends the group.
  std::map<std::string, std::shared_ptr<platform::Process>> cmds_;
  std::map<std::string, ModelRuntimeInfo> model_infos_;
  std::map<std::string, std::string> loaded_model_ids_;
};

RuntimeBuilder OVQwenOmniRuntimeBuilder();

}  // namespace brindell::runtime::ov_qwen_omni
