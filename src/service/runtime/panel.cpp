/*
 * Wraps a RuntimeService for the shell by pairing start and stop callbacks with a table of named
 * methods. Calls from the panel are looked up by the strings given here and passed on to the
 * shared service object.
 */
#include "service/runtime/panel.h"

#include "config/openrouter.h"
#include "shell/bridge/binding.h"

namespace brindell::service::runtimesvc {

// The callbacks hold svc by shared pointer, so the service lives at least as long as they do.
// Shared ownership also matters to ServiceStartup, which takes a weak pointer to itself for the
// event bridge.
std::shared_ptr<shell::FrontendService> NewRuntimeFrontendService(std::shared_ptr<RuntimeService> svc) {
  using shell::Bind;
  using S = RuntimeService;
  // A failed start is returned to the shell; the stop callback gives nothing back, so its status
  // is dropped.
  auto fs = std::make_shared<shell::HookedService>(
      "RuntimeService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); },
      [svc] { (void)svc->ServiceShutdown(base::Context()); });
  // The string is the name the panel calls, so renaming the C++ method must leave it unchanged.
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
  Bind(*fs, "GetOpenRouterSettings", svc, &S::GetOpenRouterSettings);
  Bind(*fs, "UpdateOpenRouterSettings", svc, &S::UpdateOpenRouterSettings);
  Bind(*fs, "GetEndpoint", svc, &S::GetEndpoint);
  Bind(*fs, "GetSystemConfig", svc, &S::GetSystemConfig);
  Bind(*fs, "UpdateSystemConfig", svc, &S::UpdateSystemConfig);
  Bind(*fs, "MigrateDataDirectory", svc, &S::MigrateDataDirectory);
  Bind(*fs, "ListLlamaCppGPUDevices", svc, &S::ListLlamaCppGPUDevices);
  return fs;
}

}  // namespace brindell::service::runtimesvc
