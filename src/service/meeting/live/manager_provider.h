// The inference manager in the two provider roles of the meeting feature.
#pragma once

#include "service/meeting/live/readiness.h"

#include <memory>

namespace brindell::manager {
// A forward declaration is enough for the shared_ptr member and keeps the manager's headers out of
// the files that include this one; the .cpp includes the full type.
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::meeting {

// ASRRuntimeProvider derives from ModelInfoProvider, so one object can be passed for both
// constructor arguments of ModelReadiness.
class InferenceManagerProvider final : public ASRRuntimeProvider {
 public:
  explicit InferenceManagerProvider(std::shared_ptr<manager::InferenceManager> manager)
      : manager_(std::move(manager)) {}

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override;
  base::Result<std::vector<runtime::ModelInfo>> ListInstalledModels() override;
  base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) override;
  base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string& name) override;
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) override;
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context& ctx, const std::string& name,
                                                      runtime::ModelStartOptions* options) override;
  base::Status StopModel(const std::string& name) override;

 private:
  // Shared, so the manager lives at least as long as this provider. It must not be null: the
  // methods dereference it without a check.
  std::shared_ptr<manager::InferenceManager> manager_;
};

}  // namespace brindell::service::meeting
