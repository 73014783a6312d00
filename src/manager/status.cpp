// Whether and where a model runs, stopping one or all models, and the
// model-level install, uninstall and install cancel.
#include <set>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/manager.h"
#include "manager/model_ops.h"
#include "platform/process/process.h"

namespace brindell::manager {

namespace {

// A cached record whose child has ended is not running, even before the
// runtime's notice of the end has reached the catalogue: a request then
// launches the model again instead of being sent to a dead port.
bool IsRunning(const runtime::ModelInfo& m) {
  // The record must say running and, if it holds a child process, that child must still be alive.
  // A record without a child handle is taken at its word, since there is nothing to ask.
  if (m.RuntimeInfo.RunStatus != runtime::kRunStatusRunning) return false;
  return !m.RuntimeInfo.cmd || m.RuntimeInfo.cmd->Running();
}
bool IsInstalled(const runtime::ModelInfo& m) { return m.Status == runtime::kInstallStatusInstalled; }

}  // namespace

// Answers from the catalogue in two passes: first the runtimes the lookup names for this model, in
// order, then cached runtimes outside that list. An unknown name gives "stopped", not an error,
// unlike GetModelRuntimeInfo.
std::string InferenceManager::GetRunningModelStatus(const std::string& name) {
  auto [order, preferred] = Lookup().runtimeNamesForModelLookup(name);
  // Holds the whole order, including runtimes the loop skips as unregistered or disabled, so the
  // second pass does not bring those back through their cached records.
  std::set<runtime::Name, std::less<>> visited(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto rt = GetRuntime(order[i]);
    if (!rt || !(*rt)->IsEnabled()) continue;
    ctx_->catalog_.ensureLoaded(base::Context(), order[i], *rt);
    auto hit = ctx_->catalog_.findModel(order[i], name);
    if (!hit) continue;
    if (IsRunning(*hit)) return std::string(runtime::kRunStatusRunning);
    // The first `preferred` entries of the order can settle the answer. With order {a, b, c} and
    // preferred 1, a model installed but idle at a gives "stopped" at once; the same finding at b
    // lets the search go on to c, where it may be running.
    if (i < preferred && IsInstalled(*hit)) return std::string(runtime::kRunStatusStopped);
  }
  for (const auto& cached : ctx_->catalog_.cachedRuntimeNames()) {
    if (visited.contains(cached)) continue;
    auto hit = ctx_->catalog_.findModel(cached, name);
    if (hit && IsRunning(*hit)) return std::string(runtime::kRunStatusRunning);
  }
  return std::string(runtime::kRunStatusStopped);
}

// Walks the same two passes as GetRunningModelStatus but collects two candidates: a running
// record, which wins whenever there is one, and a fallback that describes a model at rest. Success
// therefore does not mean that the model runs; callers have to look at RunStatus.
base::Result<runtime::ModelRuntimeInfo> InferenceManager::GetModelRuntimeInfo(const std::string& name) {
  auto [order, preferred] = Lookup().runtimeNamesForModelLookup(name);
  std::set<runtime::Name, std::less<>> visited(order.begin(), order.end());
  std::optional<runtime::ModelRuntimeInfo> running, fallback;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto rt = GetRuntime(order[i]);
    if (!rt || !(*rt)->IsEnabled()) continue;
    ctx_->catalog_.ensureLoaded(base::Context(), order[i], *rt);
    auto hit = ctx_->catalog_.findModel(order[i], name);
    if (!hit) continue;
    if (IsRunning(*hit)) {
      // The search goes on after a running hit, so when several runtimes in the order run the
      // model, the last of them is reported.
      running = hit->RuntimeInfo;
      continue;
    }
    // Each later hit that is not running replaces the earlier fallback, until an installed one
    // among the preferred runtimes ends the loop and stands.
    fallback = hit->RuntimeInfo;
    if (i < preferred && IsInstalled(*hit)) break;
  }
  for (const auto& cached : ctx_->catalog_.cachedRuntimeNames()) {
    if (visited.contains(cached)) continue;
    auto hit = ctx_->catalog_.findModel(cached, name);
    if (!hit) continue;
    if (IsRunning(*hit)) {
      running = hit->RuntimeInfo;
    } else if (!fallback) {
      // Records from outside the order only fill a gap: they never replace a fallback the first
      // pass found.
      fallback = hit->RuntimeInfo;
    }
  }
  if (running) return *running;
  if (fallback) return *fallback;
  // No runtime knows the name at all.
  return base::Err(base::Error(fmt::format("model [{}] is not running", name), std::string(base::kRequestNotFoundCode)));
}

// Asks the runtime itself for its installed models and not the catalogue. An unknown or disabled
// engine, a failed listing and a model that is not running all give nullopt, so the caller cannot
// tell them apart.
std::optional<runtime::ModelRuntimeInfo> ManagerContext::RunningModelInfoFromRuntime(const base::Context& ctx,
                                                                                     const std::string& engine,
                                                                                     const std::string& name) const {
  auto rt = GetRuntime(engine);
  if (!rt || !(*rt)->IsEnabled()) return std::nullopt;
  runtime::ModelFilter filter;
  filter.Installed = true;
  filter.InferenceEngine = engine;
  auto models = (*rt)->ListModels(ctx, filter);
  if (!models) return std::nullopt;
  for (const auto& m : *models) {
    if (m.Name != name || !IsRunning(m)) continue;
    runtime::ModelRuntimeInfo info = m.RuntimeInfo;
    // A runtime may leave name and engine blank in its run record; they are filled in from the
    // arguments so that the result stands on its own.
    if (info.Name.empty()) info.Name = name;
    if (info.InferenceEngine.empty()) info.InferenceEngine = engine;
    return info;
  }
  return std::nullopt;
}

// Looks only at the engine the lookup picks for this model. If the model runs on another engine,
// the status here is still "stopped" and info stays empty.
base::Result<TargetModelStatus> InferenceManager::GetTargetRuntimeModelStatus(const base::Context& ctx,
                                                                              const std::string& name) {
  auto model = GetModelInfo(name);
  if (!model) return base::WrapErr(model.error(), "failed to get model info: {}");
  auto engine = Lookup().pickFirstEnabledInferenceEngine(*model);
  if (!engine) return tl::unexpected(engine.error());
  TargetModelStatus out{std::string(runtime::kRunStatusStopped), std::nullopt};
  if (auto running = ctx_->RunningModelInfoFromRuntime(ctx, *engine, name)) {
    out.status = std::string(runtime::kRunStatusRunning);
    out.info = std::move(*running);
  }
  return out;
}

base::Status InferenceManager::StopModel(const std::string& name) {
  if (ctx_->log_) ctx_->log_->Info(fmt::format("InferenceManager: 开始停止模型: {}", name));
  // This also succeeds for a known model at rest, so the runtime is then asked to stop it all the
  // same; only a name that no runtime knows ends here. The record is taken before the stop, so its
  // RunStatus below still tells what was true beforehand.
  auto info = GetModelRuntimeInfo(name);
  if (!info) {
    if (ctx_->log_) ctx_->log_->Error("InferenceManager: 模型未运行", {{"model", name}});
    return tl::unexpected(info.error());
  }
  auto rt = GetRuntime(info->InferenceEngine);
  if (!rt) {
    if (ctx_->log_) ctx_->log_->Error("InferenceManager: 找不到推理引擎", {{"engine", info->InferenceEngine}});
    return tl::unexpected(rt.error());
  }
  if (auto st = (*rt)->StopModel(base::Context(), name); !st) {
    if (ctx_->log_) ctx_->log_->Error("InferenceManager: 停止模型失败", {{"error", st.error().message()}});
    return st;
  }
  // Reloads the runtime's catalogue entry after the stop, so that the next status question does
  // not read the record from before it.
  ctx_->catalog_.refreshEntry(base::Context(), info->InferenceEngine, true);
  // Only a model that was running is announced as stopped.
  if (info->RunStatus == runtime::kRunStatusRunning) {
    if (auto bus = ctx_->EventBus()) {
      bus->PublishModelStateChanged(name, info->InferenceEngine, "stopped", "running", 0, "模型已停止");
    }
  }
  if (ctx_->log_) ctx_->log_->Info(fmt::format("InferenceManager: 模型停止成功: {}", name));
  return {};
}

// Tries every running model of the enabled runtimes even after a failure, so one that will not
// stop does not keep the others alive. Two failures "x" and "y" come back as one error with the
// text "x\ny" and the first of them as its cause.
base::Status InferenceManager::StopAllRunningModels(const base::Context& ctx) {
  std::vector<std::string> failures;
  std::optional<base::Error> first;
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (!rt->IsEnabled()) continue;
    ctx_->catalog_.ensureLoaded(ctx, name, rt);
    for (const auto& m : ctx_->catalog_.cachedModels(name)) {
      if (!IsRunning(m)) continue;
      if (auto st = rt->StopModel(ctx, m.Name); !st) {
        failures.push_back(st.error().message());
        if (!first) first = st.error();
        continue;
      }
      ctx_->catalog_.refreshEntry(ctx, name, true);
    }
  }
  if (failures.empty()) return {};
  return tl::unexpected(base::Error(base::Join(failures, "\n")).WithCause(*first));
}

namespace {

// The model by name and the runtime of its first engine, each failure logged.
struct ModelAndRuntime {
  runtime::ModelInfo model;
  std::shared_ptr<runtime::Runtime> runtime;
};

// Takes the first engine the model lists, whether or not its runtime is enabled, so uninstalling
// and cancelling still work for a runtime that is switched off. InstallModel does not use this
// because it prefers an enabled engine.
base::Result<ModelAndRuntime> modelAndFirstEngineRuntime(InferenceManager& mgr, ManagerContext& ctx,
                                                         const std::string& name) {
  auto model = mgr.Lookup().GetModelInfo(name);
  if (!model) {
    if (ctx.log_) ctx.log_->Error("模型未找到", {{"model", name}, {"error", model.error().message()}});
    return base::Err(base::Error(fmt::format("model not found: {}", name), std::string(base::kRequestNotFoundCode)));
  }
  if (model->InferenceEngines.empty()) {
    if (ctx.log_) ctx.log_->Error("模型未指定推理引擎");
    return base::Err("model has no inference engines specified");
  }
  const std::string& engine = model->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) {
    if (ctx.log_) ctx.log_->Error(fmt::format("推理引擎未找到: {}", engine));
    return tl::unexpected(rt.error());
  }
  // engine refers into model, so this move has to come after its last use.
  return ModelAndRuntime{std::move(*model), std::move(*rt)};
}

}  // namespace

base::Status InferenceManager::UninstallModel(const std::string& name) {
  if (ctx_->log_) ctx_->log_->Info(fmt::format("开始卸载模型: {}", name));
  // An imported model's files belong to the user: only its records go.
  if (Imported().IsImportedModel(name)) return Imported().RemoveImportedLocalModel(name);
  auto found = modelAndFirstEngineRuntime(*this, *ctx_, name);
  if (!found) return tl::unexpected(found.error());
  // The model is stopped before its files are removed, and a failed stop ends the uninstall with
  // nothing removed.
  if (GetRunningModelStatus(name) == runtime::kRunStatusRunning) {
    if (auto st = StopModel(name); !st) return st;
  }
  auto st = UninstallModelOperation(*this, *ctx_, base::Context(), found->runtime, found->model);
  if (!st && ctx_->log_) ctx_->log_->Error("卸载模型失败", {{"model", name}, {"error", st.error().message()}});
  return st;
}

base::Status InferenceManager::CancelInstallModel(const std::string& name) {
  // Installing a model can first install the runtime it needs. That part is cancelled first, and
  // if this fails the model's own download is not touched.
  if (auto runtime_name = Runtimes().ActiveRuntimeInstallForModel(name)) {
    if (auto st = Runtimes().CancelInstallRuntime(*runtime_name); !st) return st;
  }
  if (ctx_->log_) ctx_->log_->Info("取消模型安装", {{"model", name}});
  auto found = modelAndFirstEngineRuntime(*this, *ctx_, name);
  if (!found) return tl::unexpected(found.error());
  return found->runtime->CancelModelDownload(base::Context(), name);
}

base::Status InferenceManager::InstallModel(const std::string& name) {
  if (ctx_->log_) ctx_->log_->Info(fmt::format("开始安装模型: {}", name));
  // Refused before the lookup, because a download begun now would write into a folder that is
  // being moved.
  if (ctx_->IsStorageMigrating()) return base::Err("{}", kStorageMigrationInProgress);
  auto model = Lookup().GetModelInfo(name);
  if (!model) {
    if (ctx_->log_) ctx_->log_->Error(fmt::format("模型未找到: {}", name));
    return base::Err(base::Error(fmt::format("model not found: {}", name), std::string(base::kRequestNotFoundCode)));
  }
  if (model->InferenceEngines.empty()) {
    if (ctx_->log_) ctx_->log_->Error("模型未指定推理引擎");
    return base::Err("model has no inference engines specified");
  }
  // Chooses in three steps: the first enabled engine, else the first registered one, else the
  // first listed. For engines {a, b} with a disabled and b enabled it takes b; with both disabled
  // it takes a.
  std::string engine;
  for (const auto& e : model->InferenceEngines) {
    if (auto rt = GetRuntime(e); rt && (*rt)->IsEnabled()) {
      engine = e;
      break;
    }
  }
  if (engine.empty()) {
    for (const auto& e : model->InferenceEngines) {
      if (GetRuntime(e)) {
        engine = e;
        break;
      }
    }
  }
  // No listed engine has a runtime; taking the first one makes the lookup below fail with an error
  // that concerns a real engine name.
  if (engine.empty()) engine = model->InferenceEngines.front();
  auto rt = GetRuntime(engine);
  if (!rt) {
    if (ctx_->log_) ctx_->log_->Error(fmt::format("推理引擎未找到: {}", engine));
    return tl::unexpected(rt.error());
  }
  if (ctx_->log_) ctx_->log_->Info(fmt::format("使用推理引擎安装模型: {}", engine));
  return InstallModelOperation(*this, *ctx_, base::Context(), *rt, *model, true);
}

}  // namespace brindell::manager
