// What the IM gateway uses of the inference manager, as a role, so that its
// tests hand in a fake: the WeChat runtime looks a chat model up, asks
// whether it runs, launches it and lists the installed models. Without one
// the gateway never starts the WeChat runtime.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "manager/lookup.h"
#include "runtime/contract/types.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}

namespace brindell::service::gateway {

class InferenceHost {
 public:
  virtual ~InferenceHost() = default;
  // The model's record; "can't find model [name]" when nothing knows it. Starts nothing.
  virtual base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) = 0;
  // "running" with the running instance, or "stopped". Starts nothing.
  virtual base::Result<manager::TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context& ctx,
                                                                               const std::string& name) = 0;
  // Brings the model to the running state with the manager's own choice of options.
  virtual base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter& filter) = 0;
};

// The role over the program's inference manager.
std::shared_ptr<InferenceHost> NewInferenceHost(std::shared_ptr<manager::InferenceManager> manager);

}  // namespace brindell::service::gateway
