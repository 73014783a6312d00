/*
 * Lets the gateway reach the inference manager through the InferenceHost role. NewInferenceHost
 * wraps the shared manager in a ManagerHost, which forwards its calls and hands the manager's
 * results and errors back unchanged.
 */
#include "service/gateway/bridge/inference.h"

#include "manager/lookup.h"
#include "manager/manager.h"

namespace brindell::service::gateway {

namespace {

class ManagerHost final : public InferenceHost {
 public:
  explicit ManagerHost(std::shared_ptr<manager::InferenceManager> m) : manager_(std::move(m)) {}

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    return manager_->GetModelInfo(name);
  }
  base::Result<manager::TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context& ctx,
                                                                       const std::string& name) override {
    return manager_->GetTargetRuntimeModelStatus(ctx, name);
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name) override {
    return manager_->LaunchModel(ctx, name, nullptr);
  }
  base::Result<std::vector<runtime::ModelInfo>> ListModels(const runtime::ModelFilter& filter) override {
    return manager_->Lookup().ListModels(filter);
  }

 private:
  std::shared_ptr<manager::InferenceManager> manager_;
};

}  // namespace

std::shared_ptr<InferenceHost> NewInferenceHost(std::shared_ptr<manager::InferenceManager> manager) {
  // A null manager gives a null host rather than a wrapper around nothing. Callers then need only
  // test the host, as PersonaBridge does, and ManagerHost may dereference manager_ without a check
  // of its own.
  if (!manager) return nullptr;
  return std::make_shared<ManagerHost>(std::move(manager));
}

}  // namespace brindell::service::gateway
