// Start-up's second phase: the inference manager, its stores and the
// application manager.
#include "agent/models/models.h"
#include "app/dornicbox.h"
#include "app/sillytavern.h"
#include "base/file.h"
#include "base/stores.h"
#include "config/openrouter.h"
#include "desktop/start.h"
#include "embedded/manifest_tree.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/app/app_manager.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/kinds/kinds.h"
#include "manager/launch.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "manifest/loader.h"
#include "platform/keyring.h"
#include "runtime/contract/vendor.h"
#include "utils/gpu/hardware.h"

#include <filesystem>
#include <future>

namespace brindell::desktop {

void StartInference(Startup& s) {
  const ConfigPhase& c = s.config;
  InferencePhase& i = s.inference;
  if (auto records = manager::modelrecord::NewFileRecordStore(c.data_dir)) {
    i.records = *records;
  } else {
    logger::Warnf("初始化模型启动记录存储失败: {}", records.error().message());
  }
  if (auto launch_configs = manager::modelrecord::NewFileLaunchConfigStore(c.data_dir)) {
    i.launch_configs = *launch_configs;
  } else {
    logger::Warnf("初始化模型启动配置存储失败: {}", launch_configs.error().message());
  }

  i.shared = std::make_shared<manager::SharedConfig>(c.cfg);
  manager::ManagerOptions mopts;
  // The one credential store and hardware probe of the run: every service
  // that keeps a secret or reads the hardware is handed these.
  // Where no Secret Service answers, secrets are kept in <data>/secrets, a
  // folder only the owner reads, hidden with the data folder from commands.
  // A write the last run was killed in left a copy of the secrets beside
  // the file: this one running instance removes it.
  const std::filesystem::path secrets =
      std::filesystem::path(c.data_dir) / base::stores::FolderOf(base::stores::kKeys.path);
  for (const auto& p : base::RemoveAtomicWriteLeftovers(secrets)) {
    logger::Infof("Removed the leftover of an interrupted write: {}", p.string());
  }
  i.keyring = platform::NewFileFallbackKeyring(
      platform::NewSecretServiceKeyring(), secrets,
      [](const std::filesystem::path& file) {
        logger::Warnf("No Secret Service answers: keys are kept in {}, readable only by this user", file.string());
      });
  i.hardware = utils::gpu::NewLinuxHardware();
  mopts.keyring = i.keyring.get();
  mopts.runtime_deps.hardware = i.hardware.get();
  mopts.detect_vendor = [hardware = i.hardware] { return runtime::VendorOfHardware(*hardware); };
  i.openrouter_keys = std::make_shared<config::OpenRouterKeyStore>(i.keyring);
  mopts.runtime_deps.openrouter_settings = [openrouter_keys = i.openrouter_keys](config::OpenRouterSettings* out) {
    return openrouter_keys->GetOpenRouterSettings(out);
  };
  // The agents' chat models, kept in step with the installed ones by the manager.
  i.agent_models = std::make_shared<agent::models::AgentModelList>();
  i.local_api = std::make_shared<LocalAPIAddress>(i.shared);
  i.agent_models->SetLocalAPIAddress(i.LocalAPI());
  mopts.agent_models = i.agent_models;
  // A run handed manifests reads them over the compiled-in ones, the
  // inference manager with its usual root of imported models; otherwise each
  // manager builds its own loader as always.
  manager::app::AppManagerOptions aopts;
  if (const base::EmbeddedTree* overlay = s.options.manifest_overlay) {
    const std::vector<const base::EmbeddedTree*> trees = {overlay, &embedded::manifest_tree()};
    mopts.manifest_loader.emplace(trees, std::vector<std::string>{
                                             (std::filesystem::path(c.cfg.General.DataDir) / "manifest").string()});
    aopts.manifest_loader.emplace(trees, std::vector<std::string>{});
  }
  i.inference = manager::NewInferenceManager(i.shared, c.log, manager::WithProgramKinds(std::move(mopts)));
  if (i.records) i.inference->Launcher().SetRecordStore(i.records);
  if (i.launch_configs) i.inference->Launcher().SetLaunchConfigStore(i.launch_configs);
  i.bus = event::NewEventManager();
  i.inference->SetEventManager(i.bus);

  i.apps = manager::app::NewAppManager(i.shared->Get(), c.log, std::move(aopts));
  i.apps->SetEventManager(i.bus);
  i.apps->RegisterFactory("sillytavern", &app::NewSillyTavernApp);
  i.apps->RegisterFactory("dornicbox", &app::NewDornicboxApp);

  // Building the runtimes reads every manifest and prepares each runtime's
  // folders and logs, tens of milliseconds that nothing before the boot's
  // runtimes stage waits on: they are built beside the routes and services.
  i.runtimes_started = std::async(std::launch::async, [inference = i.inference, &ctx = s.sig_ctx] {
                         return inference->Start(ctx);
                       }).share();
  // A start-up that fails before the boot waits here, before the manager goes.
  s.closers.Push([started = i.runtimes_started] { started.wait(); });
}

}  // namespace brindell::desktop
