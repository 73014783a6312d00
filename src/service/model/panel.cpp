/*
 * Wraps a ModelService in a shell front-end service and gives each operation the panel may call a
 * string name. A page's call arrives with that name and JSON arguments, and the matching binding
 * turns it into a call on the one shared service object. The strings are the contract with the
 * page, so a C++ method can be renamed freely as long as its string stays as it is.
 */
#include "service/model/panel.h"

#include "manager/image_weights.h"
#include "shell/bridge/binding.h"

namespace brindell::service::model {

std::shared_ptr<shell::FrontendService> NewModelFrontendService(std::shared_ptr<ModelService> svc) {
  using shell::Bind;
  using S = ModelService;
  // The startup hook captures svc by value, so the front-end service holds its own reference and
  // the model service lives at least as long as the hook. The second argument of ServiceStartup is
  // left at its default value.
  auto fs = std::make_shared<shell::HookedService>(
      "ModelService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  // An operation can be called by name only once it is bound, so a new panel method needs its own
  // line here.
  Bind(*fs, "StartModel", svc, &S::StartModel);
  Bind(*fs, "StopModel", svc, &S::StopModel);
  Bind(*fs, "CheckChatStartHistory", svc, &S::CheckChatStartHistory);
  Bind(*fs, "GetModelStartOptions", svc, &S::GetModelStartOptions);
  Bind(*fs, "GetLatestSuccessfulChatLaunch", svc, &S::GetLatestSuccessfulChatLaunch);
  Bind(*fs, "GetHardwareAdaptedChatOptions", svc, &S::GetHardwareAdaptedChatOptions);
  Bind(*fs, "ListModels", svc, &S::ListModels);
  Bind(*fs, "GetModel", svc, &S::GetModel);
  Bind(*fs, "SetCurrentChatModel", svc, &S::SetCurrentChatModel);
  Bind(*fs, "ProbeLocalModel", svc, &S::ProbeLocalModel);
  Bind(*fs, "ImportLocalModel", svc, &S::ImportLocalModel);
  Bind(*fs, "OpenModelLocation", svc, &S::OpenModelLocation);
  Bind(*fs, "InstallModel", svc, &S::InstallModel);
  Bind(*fs, "UninstallModel", svc, &S::UninstallModel);
  Bind(*fs, "CancelInstallModel", svc, &S::CancelInstallModel);
  Bind(*fs, "UpdateModel", svc, &S::UpdateModel);
  Bind(*fs, "GetModelStatus", svc, &S::GetModelStatus);
  Bind(*fs, "GetModelRuntimeInfo", svc, &S::GetModelRuntimeInfo);
  Bind(*fs, "GetModelSupportedEngines", svc, &S::GetModelSupportedEngines);
  Bind(*fs, "GetModelSupportedEnginesForCapability", svc, &S::GetModelSupportedEnginesForCapability);
  Bind(*fs, "ListModelAuthors", svc, &S::ListModelAuthors);
  Bind(*fs, "ListImageLoras", svc, &S::ListImageLoras);
  Bind(*fs, "ImportImageLora", svc, &S::ImportImageLora);
  Bind(*fs, "DeleteImageLora", svc, &S::DeleteImageLora);
  Bind(*fs, "OpenImageLoraFolder", svc, &S::OpenImageLoraFolder);
  Bind(*fs, "ListImageCustomModels", svc, &S::ListImageCustomModels);
  Bind(*fs, "ImportImageCustomModel", svc, &S::ImportImageCustomModel);
  Bind(*fs, "DeleteImageCustomModel", svc, &S::DeleteImageCustomModel);
  Bind(*fs, "OpenImageCustomModelFolder", svc, &S::OpenImageCustomModelFolder);
  Bind(*fs, "GetImageCustomModelSelection", svc, &S::GetImageCustomModelSelection);
  Bind(*fs, "SetImageCustomModelSelection", svc, &S::SetImageCustomModelSelection);
  Bind(*fs, "RecommendModelsByScenario", svc, &S::RecommendModelsByScenario);
  return fs;
}

}  // namespace brindell::service::model
