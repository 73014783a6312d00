/*
 * Forwards the meeting feature's model questions and commands to the inference manager, handing
 * its results and errors back as they come. Two calls do more than forward: the model list is
 * narrowed to installed models, and the runtime info is wrapped in an optional to fit the provider
 * interface. No state is kept besides the manager pointer.
 */
#include "service/meeting/live/manager_provider.h"

#include "manager/lookup.h"
#include "manager/manager.h"

namespace brindell::service::meeting {

base::Result<runtime::ModelInfo> InferenceManagerProvider::GetModelInfo(const std::string& name) {
  return manager_->GetModelInfo(name);
}

base::Result<std::vector<runtime::ModelInfo>> InferenceManagerProvider::ListInstalledModels() {
  // Only Installed is set; the other filter fields keep their defaults.
  runtime::ModelFilter filter;
  filter.Installed = true;
  return manager_->Lookup().ListModels(filter);
}

base::Result<std::optional<runtime::ModelRuntimeInfo>> InferenceManagerProvider::GetModelRuntimeInfo(
    const std::string& name) {
  // The manager returns plain info, the interface an optional. An error is passed on as an error,
  // so a successful result from here holds a value and is not nullopt.
  auto info = manager_->GetModelRuntimeInfo(name);
  if (!info) return tl::unexpected(info.error());
  return std::optional<runtime::ModelRuntimeInfo>(std::move(*info));
}

base::Result<runtime::RunStatus> InferenceManagerProvider::GetRunningModelStatus(const std::string& name) {
  return manager_->GetRunningModelStatus(name);
}

base::Result<std::shared_ptr<runtime::Runtime>> InferenceManagerProvider::GetRuntime(const runtime::Name& name) {
  return manager_->GetRuntime(name);
}

base::Result<runtime::ModelRuntimeInfo> InferenceManagerProvider::LaunchModel(const base::Context& ctx,
                                                                              const std::string& name,
                                                                              runtime::ModelStartOptions* options) {
  return manager_->LaunchModel(ctx, name, options);
}

base::Status InferenceManagerProvider::StopModel(const std::string& name) { return manager_->StopModel(name); }

}  // namespace brindell::service::meeting
