/*
 * Wraps plain service objects as front-end services that the shell can start, stop and call by
 * name. Each factory makes a StartingService holding the service's start-up call, registers the
 * methods the panel may call, and returns it as the base type. A panel call then finds the service
 * by the name given to the constructor and the method by its string, and runs on the shared
 * service object. The wrapper's callbacks hold that object by shared pointer, so it lives at least
 * as long as they do.
 */
#include "desktop/panel_services.h"

#include "config/openrouter.h"
#include "platform/shell/binding.h"
#include "service/envfix/envfix_service.h"
#include "service/modelbenchmark/service.h"
#include "service/model/model_service.h"
#include "service/modelrecord/modelrecord_service.h"
#include "service/monitor/monitor_service.h"
#include "service/runtime/runtime_service.h"

namespace brindell::desktop {

using platform::shell::Bind;
using platform::shell::FrontendService;

namespace {

// A service with start-up (and shut-down) work of its own, run when the
// shell starts (and stops) the services.
class StartingService : public FrontendService {
 public:
  // Both callbacks are moved into the wrapper. Leaving out stop gives an empty function, which
  // OnShutdown checks before calling; of the factories below only RuntimePanel passes one.
  StartingService(std::string name, std::function<base::Status(const base::Context&)> start,
                  std::function<void()> stop = nullptr)
      : FrontendService(std::move(name)), start_(std::move(start)), stop_(std::move(stop)) {}
  // An empty start counts as success, since calling an empty std::function would throw. A failing
  // start is handed back to the caller unchanged.
  base::Status OnStartup(const base::Context& ctx) override { return start_ ? start_(ctx) : base::Ok(); }
  void OnShutdown() override {
    if (stop_) stop_();
  }

 private:
  // The factories' lambdas capture the service's shared pointer by value, so this member also
  // keeps the service alive, even after start-up has run.
  std::function<base::Status(const base::Context&)> start_;
  std::function<void()> stop_;
};

}  // namespace

// The empty braces passed to ServiceStartup are a default-made second argument; the context is the
// one the shell gives to OnStartup.
std::shared_ptr<FrontendService> EnvFixPanel(std::shared_ptr<service::envfix::EnvFixService> svc) {
  using S = service::envfix::EnvFixService;
  auto fs = std::make_shared<StartingService>(
      "EnvFixService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  // The string is the name the panel sends, and the compiler does not compare it with the member
  // pointer beside it. Renaming the C++ method leaves the panel's name as it was; changing the
  // string breaks callers that still use the old one.
  Bind(*fs, "GetEnvironmentReport", svc, &S::GetEnvironmentReport);
  Bind(*fs, "RecheckEnvironment", svc, &S::RecheckEnvironment);
  Bind(*fs, "CheckEnvFix", svc, &S::CheckEnvFix);
  Bind(*fs, "StartEnvFixRepair", svc, &S::StartEnvFixRepair);
  Bind(*fs, "StartAICacheEnvRepair", svc, &S::StartAICacheEnvRepair);
  Bind(*fs, "StartEnvironmentRepair", svc, &S::StartEnvironmentRepair);
  return fs;
}

std::shared_ptr<FrontendService> MonitorPanel(std::shared_ptr<service::monitor::MonitorService> svc) {
  auto fs = std::make_shared<StartingService>(
      "MonitorService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  // Registered by hand because GetResourceSnapshot answers with a struct of status and snapshot,
  // which is split here into either an error or a JSON value. The call's JSON arguments are
  // ignored.
  fs->AddMethod("GetResourceSnapshot", [svc](const base::Context& ctx, const nlohmann::json&) -> base::Result<nlohmann::json> {
    auto answer = svc->GetResourceSnapshot(ctx);
    // The status is tested before the snapshot is touched, so a failed reading reaches the panel
    // as an error and not as a snapshot.
    if (!answer.status) return tl::unexpected(answer.status.error());
    return nlohmann::json(answer.snapshot);
  });
  return fs;
}

std::shared_ptr<FrontendService> BenchmarkPanel(std::shared_ptr<service::modelbenchmark::Service> svc) {
  using S = service::modelbenchmark::Service;
  // The panel's name differs from the C++ class, which is just Service in the modelbenchmark
  // namespace. Callers must use "BenchmarkService".
  auto fs = std::make_shared<StartingService>("BenchmarkService",
                                              [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); });
  Bind(*fs, "ListRuns", svc, &S::ListRuns);
  Bind(*fs, "GetRun", svc, &S::GetRun);
  Bind(*fs, "StartRun", svc, &S::StartRun);
  Bind(*fs, "CancelRun", svc, &S::CancelRun);
  Bind(*fs, "DeleteRun", svc, &S::DeleteRun);
  Bind(*fs, "ExportRun", svc, &S::ExportRun);
  Bind(*fs, "OpenRunLogDir", svc, &S::OpenRunLogDir);
  return fs;
}

std::shared_ptr<FrontendService> ModelRecordPanel(std::shared_ptr<service::modelrecord::ModelRecordService> svc) {
  using S = service::modelrecord::ModelRecordService;
  // ServiceStartup is run by OnStartup, not here: building the wrapper only stores the call and
  // the bindings.
  auto fs = std::make_shared<StartingService>(
      "ModelRecordService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  Bind(*fs, "SaveLaunchRecord", svc, &S::SaveLaunchRecord);
  Bind(*fs, "GetLaunchHistory", svc, &S::GetLaunchHistory);
  Bind(*fs, "GetLastLaunchRecord", svc, &S::GetLastLaunchRecord);
  Bind(*fs, "GetAllLaunchRecords", svc, &S::GetAllLaunchRecords);
  Bind(*fs, "DeleteLaunchRecords", svc, &S::DeleteLaunchRecords);
  return fs;
}

std::shared_ptr<FrontendService> ModelPanel(std::shared_ptr<service::model::ModelService> svc) {
  using S = service::model::ModelService;
  auto fs = std::make_shared<StartingService>("ModelService",
                                              [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  // Arguments arrive as a JSON array in parameter order. The panel tests, for instance, call
  // "ModelService", "StartModel" with an array of one string, itself JSON text such as
  // {"model":"tiny-llama"}, so the request is encoded twice.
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

std::shared_ptr<FrontendService> RuntimePanel(std::shared_ptr<service::runtimesvc::RuntimeService> svc) {
  using S = service::runtimesvc::RuntimeService;
  // This service also has shutdown work. OnShutdown receives no context and returns nothing, so
  // the stop callback passes a fresh base::Context and drops the result: a failed shutdown is not
  // reported from here.
  auto fs = std::make_shared<StartingService>(
      "RuntimeService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); },
      [svc] { (void)svc->ServiceShutdown(base::Context()); });
  Bind(*fs, "IsRuntimeInstalled", svc, &S::IsRuntimeInstalled);
  Bind(*fs, "StartRuntimeInstall", svc, &S::StartRuntimeInstall);
  Bind(*fs, "StartRuntimeVariantInstall", svc, &S::StartRuntimeVariantInstall);
  Bind(*fs, "ClearRuntimeVariantPreference", svc, &S::ClearRuntimeVariantPreference);
  Bind(*fs, "SelectRuntimeVariant", svc, &S::SelectRuntimeVariant);
  Bind(*fs, "CancelRuntimeInstall", svc, &S::CancelRuntimeInstall);
  Bind(*fs, "CheckRuntimeUpdateRequired", svc, &S::CheckRuntimeUpdateRequired);
  Bind(*fs, "ListRuntimes", svc, &S::ListRuntimes);
  Bind(*fs, "UninstallRuntime", svc, &S::UninstallRuntime);
  Bind(*fs, "GetRuntimeConfig", svc, &S::GetRuntimeConfig);
  Bind(*fs, "GetRuntimeConfigMetas", svc, &S::GetRuntimeConfigMetas);
  Bind(*fs, "SetRuntimeConfig", svc, &S::SetRuntimeConfig);
  Bind(*fs, "SaveRuntimeConfig", svc, &S::SaveRuntimeConfig);
  Bind(*fs, "LoadRuntimeConfig", svc, &S::LoadRuntimeConfig);
  Bind(*fs, "GetSystemInfo", svc, &S::GetSystemInfo);
  // The OpenRouter, endpoint and system settings are reached under "RuntimeService" too, as
  // methods of the same object that handles runtimes.
  Bind(*fs, "GetOpenRouterSettings", svc, &S::GetOpenRouterSettings);
  Bind(*fs, "UpdateOpenRouterSettings", svc, &S::UpdateOpenRouterSettings);
  Bind(*fs, "GetEndpoint", svc, &S::GetEndpoint);
  Bind(*fs, "GetSystemConfig", svc, &S::GetSystemConfig);
  Bind(*fs, "UpdateSystemConfig", svc, &S::UpdateSystemConfig);
  Bind(*fs, "MigrateDataDirectory", svc, &S::MigrateDataDirectory);
  Bind(*fs, "ListLlamaCppGPUDevices", svc, &S::ListLlamaCppGPUDevices);
  return fs;
}

}  // namespace brindell::desktop
