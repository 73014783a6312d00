// The per-runtime settings: each runtime keeps its own configuration, which
// these calls read, replace, save and load again by runtime name.
#include "manager/context.h"
#include "manager/runtime_ops.h"

namespace brindell::manager {

// Forwards each settings call to the runtime registered under the given name. The runtime is
// looked up again on every call; a failed lookup hands back its error unchanged, otherwise the
// runtime's own answer is returned. Nothing is cached, locked or published at this level, so the
// configuration lives in the runtime alone.
base::Result<std::shared_ptr<runtime::Config>> RuntimeOperations::GetRuntimeConfig(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetConfig();
}
base::Result<std::map<std::string, runtime::ConfigItem>> RuntimeOperations::GetRuntimeConfigWithMeta(
    const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetConfigWithMeta();
}
base::Result<std::map<std::string, runtime::ConfigMeta>> RuntimeOperations::GetRuntimeConfigMetas(
    const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetConfigMetas();
}
// Replaces the configuration without calling SaveConfig; saving is the separate SaveRuntimeConfig
// call. The pointer is moved on, so this call keeps no share in it.
base::Status RuntimeOperations::SetRuntimeConfig(const runtime::Name& name, std::shared_ptr<runtime::Config> cfg) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->SetConfig(std::move(cfg));
}
base::Status RuntimeOperations::SaveRuntimeConfig(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->SaveConfig();
}
base::Status RuntimeOperations::LoadRuntimeConfig(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->LoadConfig();
}

}  // namespace brindell::manager
