// The model install and uninstall operations: one combined progress bar for
// a runtime install and the model download it precedes, the outcome events,
// and the agent model list kept in step on success.
#include <cmath>
#include <mutex>

#include "base/error/invalid_request.h"
#include "agent/models/models.h"
#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/manager.h"
#include "manager/model_ops.h"
#include "manager/runtime_ops.h"
#include "manifest/records.h"
#include "runtime/server/start_error.h"

namespace brindell::manager {

namespace {

// Gives a name to use when the runtime's own info has none; empty if the model lists no engines.
std::string FirstEngine(const runtime::ModelInfo& m) {
  return m.InferenceEngines.empty() ? std::string() : m.InferenceEngines.front();
}

// Written as !(share > 0) so that NaN gives 0 along with zero and negative shares. Truncating
// keeps 99.9 at 99, so 100 shows only when all bytes are in, and the cap is applied before the
// cast to keep the value within int.
int ClampPercent(double share) {
  if (!(share > 0)) return 0;
  return static_cast<int>(std::min(100.0, std::trunc(share)));
}

// The catalogue rescans the runtimes refreshAllSupportedRuntimes asked in
// the background; the full sync that follows must not read the lists from
// before the change, or it would drop a model just installed from the agent
// list, or bring back one just removed.
void RefreshSupportedCatalogs(InferenceManager& mgr, const runtime::ModelInfo& model) {
  // Engines that are not registered or not enabled are passed over without an error. The refresh
  // gets a fresh context, so cancelling the operation does not reach it.
  for (const auto& engine : model.InferenceEngines) {
    auto rt = mgr.GetRuntime(engine);
    if (rt && (*rt)->IsEnabled()) mgr.Catalog().refreshEntry(base::Context(), engine, true);
  }
}

// Wraps the cause in an error with a code and notes the runtime type. The text reads like
// "start_model[RUNTIME_INSTALL_FAILED]: failed to install runtime before model install: runtime is
// already being installed".
base::Error CodedInstallError(std::string_view code, std::string message, const base::Error& cause,
                              const std::string& runtime_type) {
  runtime::StartModelError e{std::string(code), std::move(message)};
  e.WithCause(cause).WithDetail("runtime", runtime_type);
  return e.ToError();
}

}  // namespace

// One model install. The counters are written from the runtime install's
// observer and from the download's two callbacks, which may report from
// other tasks, so each report updates and publishes under mu.
struct ModelInstallOperation {
  // These two pointers are not owned; the manager and its context must outlive the operation, also
  // when it runs as a background task.
  InferenceManager* manager = nullptr;
  ManagerContext* shared = nullptr;
  std::shared_ptr<runtime::Runtime> rt;
  runtime::ModelInfo modelInfo;
  base::Context ctx;
  // Used in the outcome logs. It is set by the operation's own steps and not by the progress
  // callbacks, so mu does not cover it.
  std::string phase = "prepare";

  std::mutex mu;  // guards runtimeInfo and the progress fields
  runtime::RuntimeInfo runtimeInfo;
  // -1 matches no percentage, so a first report of 0 is still published.
  int lastProgress = -1;
  std::int64_t runtimeDownloadedBytes = 0;
  std::int64_t runtimeTotalBytes = 0;
  std::int64_t modelDownloadedBytes = 0;
  std::int64_t modelTotalBytes = 0;

  // Takes mu, which is not recursive, so it must not be called with mu held. The callbacks below
  // fetch the name before they lock for this reason; runtimeType has the same rule.
  std::string runtimeName() {
    std::lock_guard lock(mu);
    return runtimeInfo.Name.empty() ? FirstEngine(modelInfo) : runtimeInfo.Name;
  }
  std::string runtimeType() {
    std::lock_guard lock(mu);
    return runtimeInfo.Type.empty() ? FirstEngine(modelInfo) : runtimeInfo.Type;
  }
  logger::Logger* log() const { return manager->Log().get(); }

  // The caller holds mu. Both parts share one scale: 500 of 1000 runtime bytes and 0 of 4000 model
  // bytes make 500 / 5000, or 10. It is 0 while no total is known.
  int aggregatedLocked() const {
    const std::int64_t total = runtimeTotalBytes + modelTotalBytes;
    if (total <= 0) return 0;
    const std::int64_t done = runtimeDownloadedBytes + modelDownloadedBytes;
    return ClampPercent(static_cast<double>(done) / static_cast<double>(total) * 100.0);
  }

  // The caller holds mu, so events leave in the order the counters changed. The percentage is
  // remembered even when there is no bus.
  void publishLocked(int percent, double speed, const std::string& runtime_name) {
    const std::int64_t total = runtimeTotalBytes + modelTotalBytes;
    const std::int64_t done = runtimeDownloadedBytes + modelDownloadedBytes;
    if (auto bus = shared->EventBus()) {
      bus->PublishModelDownloadedWithBytes(modelInfo.Name, runtime_name, percent, speed, done, total);
    }
    lastProgress = percent;
  }

  void onRuntimeState(const runtime::InstallState& s) {
    const std::string name = runtimeName();
    std::lock_guard lock(mu);
    // Keeping the larger value stops a late or smaller report from pulling the bar back.
    runtimeTotalBytes = std::max(runtimeTotalBytes, s.TotalBytes);
    runtimeDownloadedBytes = std::max(runtimeDownloadedBytes, s.DownloadedBytes);
    // A finished install counts in full even if its last report falls short: 900 of 1000 at
    // progress 100 becomes 1000.
    if (s.Progress >= 100 && runtimeTotalBytes > 0) runtimeDownloadedBytes = runtimeTotalBytes;
    const int percent = aggregatedLocked();
    if (percent == lastProgress) return;
    publishLocked(percent, static_cast<double>(s.Speed), name);
  }

  // Only records the byte counts; publishing is left to onDownloadPercent.
  void onDownloadBytes(const runtime::ModelDownloadProgress& p) {
    std::lock_guard lock(mu);
    modelTotalBytes = std::max(modelTotalBytes, p.TotalBytes);
    modelDownloadedBytes = std::max(modelDownloadedBytes, p.DownloadedBytes);
  }

  void onDownloadPercent(double percent, double speed) {
    const std::string name = runtimeName();
    std::lock_guard lock(mu);
    // The catalogue's file size stands in when the download has given no total.
    if (modelTotalBytes <= 0 && modelInfo.FileSize > 0) modelTotalBytes = modelInfo.FileSize;
    if (modelTotalBytes > 0) {
      // The bytes are worked out from the percentage and replace what onDownloadBytes stored: 25
      // percent of 4000 is 1000.
      modelDownloadedBytes =
          static_cast<std::int64_t>(std::trunc(static_cast<double>(modelTotalBytes) * percent / 100.0));
    }
    // With no sizes from either side there is nothing to weigh, so the download's own percentage
    // is used, cut to a whole number.
    const int aggregated = runtimeTotalBytes + modelTotalBytes <= 0 ? static_cast<int>(std::trunc(percent))
                                                                     : aggregatedLocked();
    if (aggregated == lastProgress) return;
    if (auto* l = log()) {
      l->Info("模型下载进度更新",
              {{"model", modelInfo.Name}, {"runtime", name}, {"progress", percent}, {"speed_mb", speed / 1024 / 1024}});
    }
    publishLocked(aggregated, speed, name);
  }

  base::Status installRuntime(const base::Context& run_ctx) {
    // The model's name goes along as the source of the install, and every runtime state comes back
    // to onRuntimeState to feed the shared bar.
    return manager->Runtimes().installRuntimeObserved(run_ctx, runtimeType(), rt, modelInfo.Name, false, false, "",
                                                      [this](runtime::InstallState s) { onRuntimeState(s); });
  }

  // The runtime is asked before the lock is taken, so mu is not held during a call into it.
  void reloadRuntimeInfo() {
    runtime::RuntimeInfo info = rt->GetInfo();
    std::lock_guard lock(mu);
    runtimeInfo = std::move(info);
  }

  // Three ways through: an installed and current runtime needs nothing, an installed one that
  // needs an update is updated, and any other status leads to an install.
  base::Status ensureRuntimeInstalled(const base::Context& run_ctx) {
    std::string status;
    {
      // The inner block lets go of mu before runtimeType takes it again; without it this would
      // deadlock.
      std::lock_guard lock(mu);
      status = runtimeInfo.InstallStatus;
    }
    const std::string type = runtimeType();
    if (status == runtime::kInstallStatusInstalled) {
      auto check = manager->Runtimes().CheckRuntimeUpdateRequired(type);
      // A failed check ends the model install; it is not taken to mean that no update is needed.
      // It shares its code with a failed update.
      if (!check) {
        if (auto* l = log()) {
          l->Warn("检查模型依赖运行时更新失败，中断模型安装",
                  {{"model", modelInfo.Name}, {"runtime", runtimeName()}, {"error", check.error().message()}});
        }
        return tl::unexpected(CodedInstallError(runtime::kStartRuntimeUpdateFailed,
                                                "failed to check runtime updates before model install",
                                                check.error(), type));
      }
      if (!check->required) return {};
      phase = "ensure_runtime";
      if (auto* l = log()) {
        l->Info("模型安装前自动更新运行时", {{"model", modelInfo.Name},
                                             {"runtime", runtimeName()},
                                             {"latest", check->latest_version},
                                             {"current", check->current_version}});
      }
      if (auto st = installRuntime(run_ctx); !st) {
        return tl::unexpected(CodedInstallError(runtime::kStartRuntimeUpdateFailed,
                                                "failed to update runtime before model install", st.error(), type));
      }
      // The info copied at the start predates the install, and the names and type used from here
      // on should come from the new state.
      reloadRuntimeInfo();
      return {};
    }
    phase = "ensure_runtime";
    if (auto* l = log()) l->Info("模型安装前需要先安装运行时", {{"model", modelInfo.Name}, {"runtime", runtimeName()}});
    if (auto st = installRuntime(run_ctx); !st) {
      return tl::unexpected(CodedInstallError(runtime::kStartRuntimeInstallFailed,
                                              "failed to install runtime before model install", st.error(), type));
    }
    reloadRuntimeInfo();
    if (auto* l = log()) l->Info("模型依赖运行时安装完成", {{"model", modelInfo.Name}, {"runtime", runtimeName()}});
    return {};
  }

  base::Status execute(const base::Context& run_ctx) {
    if (auto st = ensureRuntimeInstalled(run_ctx); !st) return st;
    // Marks the change from runtime to download with an event of 0. lastProgress is left alone: if
    // the runtime ended at 20, a download starting at 20 publishes nothing until the figure moves.
    if (auto bus = shared->EventBus()) bus->PublishModelDownloadedWithBytes(modelInfo.Name, runtimeName(), 0, 0, 0, 0);
    // The reference below needs a manifest. This is checked only after the runtime step, so the
    // runtime may already have been installed when it fails.
    if (!modelInfo.Manifest) return base::Err("model {} has no manifest", modelInfo.Name);
    const manifest::ModelManifest& mf = *modelInfo.Manifest;
    // Each step runs only if the one before it succeeded, so AfterInstallModel does not follow a
    // failed download.
    if (auto st = rt->BeforeInstallModel(run_ctx, mf); !st) return st;
    auto on_percent = [this](double percent, double speed) { onDownloadPercent(percent, speed); };
    if (auto st = rt->InstallModel(run_ctx, mf, on_percent); !st) return st;
    return rt->AfterInstallModel(run_ctx, mf);
  }

  void finalize(const std::optional<base::Error>& err) {
    const std::string name = runtimeName();
    auto bus = shared->EventBus();
    if (err) {
      if (auto* l = log()) {
        l->Error("模型安装失败",
                 {{"model", modelInfo.Name}, {"runtime", name}, {"phase", phase}, {"error", err->message()}});
      }
      if (bus) bus->PublishModelError(modelInfo.Name, name, err->message());
      // A failure leaves the agent list and the catalogue as they were.
      return;
    }
    if (auto* l = log()) l->Info("模型安装完成", {{"model", modelInfo.Name}, {"runtime", name}, {"phase", phase}});
    if (bus) bus->PublishModelInstalled(modelInfo.Name, name);
    // Adds the one new model first, then has the runtimes rescan and the catalogue refresh, and
    // runs the full sync last so that it works from the refreshed lists.
    manager->AgentModels().SyncSingleAGUILocalModel(modelInfo);
    manager->refreshAllSupportedRuntimes(modelInfo);
    RefreshSupportedCatalogs(*manager, modelInfo);
    manager->AgentModels().SyncAGUILocalModels();
  }

  base::Status run() {
    // Byte counts reach the operation through the context, while percentages come through the
    // callback handed to InstallModel.
    const base::Context run_ctx = runtime::WithModelDownloadProgressCallback(
        ctx, [this](const runtime::ModelDownloadProgress& p) { onDownloadBytes(p); });
    return runLifecycleOperation(
        [this](const char* p) { phase = p; }, "execute", "finalize", [&] { return execute(run_ctx); },
        [this](const std::optional<base::Error>& err) { finalize(err); });
  }
};

base::Status InstallModelOperation(InferenceManager& mgr, ManagerContext& shared, const base::Context& ctx,
                                   std::shared_ptr<runtime::Runtime> rt, const runtime::ModelInfo& model, bool async) {
  if (!rt) return base::Err(base::Error("runtime not found", "runtime_not_found"));
  auto op = std::make_shared<ModelInstallOperation>();
  op->manager = &mgr;
  op->shared = &shared;
  // Read before rt is moved on the next line, after which the parameter is empty.
  op->runtimeInfo = rt->GetInfo();
  op->rt = std::move(rt);
  op->modelInfo = model;
  op->ctx = ctx;
  // Known before the runtime install begins, so its bytes are weighed against the whole at once:
  // 500 of 1000 shows as 10 with a 4000-byte model, not as 50.
  op->modelTotalBytes = model.FileSize;
  if (!async) return op->run();
  // The task shares ownership of the operation, which holds its own copy of the model, so the
  // caller's arguments may go away. The result is dropped because finalize reports it; the status
  // returned here only concerns spawning the task.
  return shared.tasks_.Spawn([op] { (void)op->run(); });
}

base::Status UninstallModelOperation(InferenceManager& mgr, ManagerContext& shared, const base::Context& ctx,
                                     std::shared_ptr<runtime::Runtime> rt, const runtime::ModelInfo& model) {
  if (!rt) return base::Err(base::Error("runtime not found", "runtime_not_found"));
  const runtime::RuntimeInfo info = rt->GetInfo();
  const std::string runtime_name = info.Name.empty() ? FirstEngine(model) : info.Name;
  std::string phase = "prepare";
  // The steps run in order and stop at the first failure. Capturing by reference works because the
  // whole operation runs before this function returns.
  auto execute = [&]() -> base::Status {
    if (auto st = rt->BeforeUnInstallModel(ctx, model); !st) return st;
    if (auto st = rt->UnInstallModel(ctx, model); !st) return st;
    return rt->AfterUnInstallModel(ctx, model);
  };
  auto finalize = [&](const std::optional<base::Error>& err) {
    auto bus = shared.EventBus();
    if (err) {
      if (shared.log_) {
        shared.log_->Error(
            "模型卸载失败",
            {{"model", model.Name}, {"runtime", runtime_name}, {"phase", phase}, {"error", err->message()}});
      }
      if (bus) bus->PublishModelError(model.Name, runtime_name, err->message());
      return;
    }
    if (shared.log_)
      shared.log_->Info("模型卸载完成", {{"model", model.Name}, {"runtime", runtime_name}, {"phase", phase}});
    if (bus) bus->PublishModelUninstalled(model.Name, runtime_name);
    // The agent list is optional. The entry goes first, and the catalogue is refreshed before the
    // full sync so that the sync does not work from lists that still have the model.
    if (shared.options_.agent_models) shared.options_.agent_models->DeleteBrindellModelByName(model.Name);
    mgr.refreshAllSupportedRuntimes(model);
    RefreshSupportedCatalogs(mgr, model);
    mgr.AgentModels().SyncAGUILocalModels();
  };
  return runLifecycleOperation([&](const char* p) { phase = p; }, "execute", "finalize", execute, finalize);
}

}  // namespace brindell::manager
