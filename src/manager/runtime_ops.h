// RuntimeOperations, the runtime part of the inference manager
// (InferenceManager::Runtimes): the installs, updates, variant choices and
// removals of the runtimes and their per-runtime settings. Its state is the
// table of the runtime installs under way, one per runtime, which cancels and
// the model launches consult; the model installs go through its observed
// install too.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"
#include "runtime/contract/runtime.h"
#include "runtime/contract/types.h"

namespace brindell::manager {

struct ManagerContext;

// The answer of an update check.
struct RuntimeUpdateCheck {
  bool required = false;
  std::string latest_version;
  std::string current_version;
};

class RuntimeOperations {
 public:
  explicit RuntimeOperations(ManagerContext& ctx);

  // ---- Installs ----
  base::Status InstallRuntime(const runtime::Name& name, const std::string& source, bool background);
  base::Status InstallRuntimeCtx(const base::Context& ctx, const runtime::Name& name, const std::string& source,
                                 bool background);
  // Preparation refusals ("runtime is already being installed", "runtime is
  // already installed") come back at once; with background the install then
  // runs as its own task and the outcome is only published.
  base::Status InstallRuntimeCtxWithProgress(const base::Context& ctx, const runtime::Name& name,
                                             const std::string& source, bool background,
                                             runtime::InstallCallback observer);
  base::Status InstallRuntimeVariant(const runtime::Name& name, const std::string& variant_id, bool background);
  base::Status InstallRuntimeVariantCtx(const base::Context& ctx, const runtime::Name& name,
                                        const std::string& variant_id, bool background);
  base::Status InstallRuntimeVariantCtxWithProgress(const base::Context& ctx, const runtime::Name& name,
                                                    const std::string& variant_id, bool background,
                                                    runtime::InstallCallback observer);
  // Installs rt (with variant, that variant of it) under name, refused
  // during a storage migration, while another install of it runs, and
  // (unless force) when it is installed and current; publishes the progress
  // and the outcome, starts the runtime after a success and reloads its
  // catalogue entry when no source was named. With background the install
  // runs as a task of the manager and only the refusals come back.
  base::Status installRuntimeObserved(const base::Context& ctx, const runtime::Name& name,
                                      const std::shared_ptr<runtime::Runtime>& rt, const std::string& source,
                                      bool background, bool force, const std::string& variant,
                                      runtime::InstallCallback observer);
  // "runtime is not being installed" when no install of it is registered.
  base::Status CancelInstallRuntime(const runtime::Name& name);
  bool IsRuntimeInstalling(const runtime::Name& name) const;
  // (variant id, active) of the runtime's registered install.
  std::pair<std::string, bool> ActiveRuntimeInstall(const runtime::Name& name) const;
  // The runtime whose registered install was asked for by that model.
  std::optional<runtime::Name> ActiveRuntimeInstallForModel(const std::string& model_name) const;

  // ---- Variants, removal, updates and reads ----
  base::Status ClearRuntimeVariantPreference(const runtime::Name& name);
  base::Status SelectRuntimeVariant(const runtime::Name& name, const std::string& variant_id);
  // Cancels a running install, stops the runtime, uninstalls it, publishes
  // the outcome and reloads its catalogue entry on success.
  base::Status UninstallRuntime(const runtime::Name& name);
  base::Result<RuntimeUpdateCheck> CheckRuntimeUpdateRequired(const runtime::Name& name);
  base::Result<RuntimeUpdateCheck> CheckRuntimeVariantUpdateRequired(const runtime::Name& name,
                                                                     const std::string& variant_id);
  base::Status UpdateRuntime(const runtime::Name&) { return {}; }
  base::Result<runtime::RuntimeInfo> GetRuntimeFullInfo(const runtime::Name& name);
  base::Status CheckRuntimeHealth(runtime::Runtime& rt) { return rt.CheckHealth(); }
  base::Result<std::string> GetRuntimeInstallStatus(const runtime::Name& name);
  base::Result<base::Time> GetRuntimeInstallTime(const runtime::Name& name);

  // ---- Per-runtime settings (runtime_config.cpp) ----
  base::Result<std::shared_ptr<runtime::Config>> GetRuntimeConfig(const runtime::Name& name);
  base::Result<std::map<std::string, runtime::ConfigItem>> GetRuntimeConfigWithMeta(const runtime::Name& name);
  base::Result<std::map<std::string, runtime::ConfigMeta>> GetRuntimeConfigMetas(const runtime::Name& name);
  base::Status SetRuntimeConfig(const runtime::Name& name, std::shared_ptr<runtime::Config> cfg);
  base::Status SaveRuntimeConfig(const runtime::Name& name);
  base::Status LoadRuntimeConfig(const runtime::Name& name);

 private:
  struct InstallEntry {
    base::Context ctx;
    base::CancelFunc cancel;
    std::string variant;
    std::string source;
  };
  void clearRuntimeInstall(const runtime::Name& name);
  // The end of an install: its bookkeeping cleared, its outcome logged and
  // published, and a runtime installed anew refreshed and started.
  base::Status finishRuntimeInstall(const runtime::Name& name, runtime::Runtime& rt, const std::string& source,
                                    const std::string& variant, base::Status result);

  ManagerContext* ctx_;
  mutable std::mutex install_mu_;  // guards installs_
  std::map<runtime::Name, InstallEntry, std::less<>> installs_;
};

}  // namespace brindell::manager
