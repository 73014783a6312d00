// Model launch: from a model name to a running instance — engine and start
// options, runtime install or update, ports, the runtime's start, state
// events, progress reports and the launch history.
#include "manager/launch.h"

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/manager.h"
#include "platform/port.h"
#include "runtime/contract/capabilities.h"
#include "runtime/server/start_error.h"

namespace brindell::manager {

namespace {

using namespace std::chrono_literals;

const char* const kWaitingForInstall = "waiting for active runtime install";

base::Json WithoutTransientKeys(const base::Json& table) {
  base::Json out = base::Json::object();
  if (!table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!base::HasPrefix(it.key(), "_")) out[it.key()] = it.value();
  }
  return out;
}

base::Error CodedStartError(std::string_view code, std::string message, const base::Error& cause,
                            const std::string& runtime_name, const std::string& variant) {
  runtime::StartModelError e{std::string(code), std::move(message)};
  e.WithCause(cause).WithDetail("runtime", runtime_name).WithDetail("variant_id", variant);
  return e.ToError();
}

// An empty variant is the standard build.
std::string VariantOrStandard(std::string_view v) {
  std::string t(base::TrimSpace(v));
  return t.empty() ? std::string("standard") : t;
}

}  // namespace

// One launch of a model that others may wait for.
struct LaunchFlight {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool done = false;
  // The leader's context ended before its launch did: waiters launch again
  // on their own instead of taking a cancellation that was not theirs.
  bool leader_cancelled = false;
  base::Result<runtime::ModelRuntimeInfo> result = base::Err("launch did not finish");
};

void reportModelStartProgress(const runtime::ModelStartOptions* options, std::string_view stage,
                              const std::string& runtime_name, const std::string& variant, int progress,
                              std::int64_t speed) {
  if (options == nullptr || !options->Progress) return;
  runtime::ModelStartProgress p;
  p.Stage = std::string(stage);
  p.Runtime = runtime_name;
  p.VariantID = variant;
  p.Progress = progress;
  p.Speed = speed;
  options->Progress(p);
}

std::string llamaCppVariantForStart(const runtime::ModelStartOptions* options) {
  if (options == nullptr) return "standard";
  if (auto v = base::TrimSpace(options->LlamaCppVariant); !v.empty()) return std::string(v);
  if (options->Options) {
    const base::Json table = options->Options->ToMap();
    if (auto flag = base::GetBool(table, "enable_phison_aicache"); flag && *flag) {
      return std::string(runtime::kLlamaCppVariantPhison);
    }
    if (auto v = optionString(table, "llama_cpp_variant"); !v.empty()) return v;
  }
  return "standard";
}

std::optional<std::string> missingRuntimeVariantID(const base::Error& err, const runtime::ModelStartOptions* options) {
  if (options == nullptr) return std::nullopt;
  const runtime::StartModelError* start = runtime::AsStartModelError(err);
  if (start == nullptr || start->Code != runtime::kStartRuntimeNotInstalled) return std::nullopt;
  std::string variant = VariantOrStandard(options->LlamaCppVariant);
  if (auto detail = base::GetString(start->Detail, "variant_id"); detail && !base::TrimSpace(*detail).empty()) {
    variant = std::string(base::TrimSpace(*detail));
  }
  std::string text = base::ToLowerASCII(base::TrimSpace(start->Message));
  if (text.empty()) text = base::ToLowerASCII(err.message());
  if (text.find("variant") == std::string::npos || text.find("not installed") == std::string::npos) {
    return std::nullopt;
  }
  if (variant.empty()) return std::nullopt;
  return variant;
}

bool modelUsesIntelLaunchPlatform(const std::string& host_vendor, const runtime::ModelInfo& model) {
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(model.Vendor));
  if (vendor == "intel") return true;
  if (vendor.empty() || vendor == "all") return base::EqualFoldASCII(base::TrimSpace(host_vendor), "intel");
  return false;
}

bool modelRequiresInstallPath(const std::string& engine_in, const runtime::ModelInfo& model) {
  const auto engine = base::TrimSpace(engine_in);
  if (engine == runtime::kNameEdgeTTS || engine == runtime::kNameBrindellFree ||
      engine == runtime::kNameOpenAICompatible) {
    return false;
  }
  if (model.Manifest) {
    for (const auto& arch : model.Manifest->architectures) {
      if (base::EqualFoldASCII(base::TrimSpace(arch.format), "online")) return false;
    }
  }
  return true;
}

namespace {

void applyLaunchDefaults(const std::string& host_vendor, const std::string& engine, runtime::ModelStartOptions& options,
                         const runtime::ModelInfo& model) {
  if (base::TrimSpace(engine) != runtime::kNameLlamaCpp) return;
  auto* chat = dynamic_cast<runtime::ChatModelOptions*>(options.Options.get());
  if (chat == nullptr || chat->UBatchSize) return;
  if (modelUsesIntelLaunchPlatform(host_vendor, model)) chat->UBatchSize = 512;
}

}  // namespace

namespace {

base::Result<int> pickPort(ManagerContext& ctx, const std::vector<int>& exclude) {
  if (ctx.options_.pick_port) return ctx.options_.pick_port(exclude);
  return exclude.empty() ? platform::GetDefaultRandomPort() : platform::GetDefaultRandomPortExclude(exclude);
}

}  // namespace

namespace {

runtime::InstallCallback modelStartInstallObserver(const runtime::ModelStartOptions* options,
                                                   const std::string& runtime_name, const std::string& variant) {
  if (options == nullptr || !options->Progress) return nullptr;
  runtime::ModelStartProgressCallback progress = options->Progress;
  return [progress, runtime_name, variant](runtime::InstallState s) {
    runtime::ModelStartProgress p;
    p.Stage = "updating_runtime";
    p.RuntimeStage = s.Stage;
    p.DownloadedBytes = s.DownloadedBytes;
    p.TotalBytes = s.TotalBytes;
    p.Speed = s.Speed;
    p.Progress = s.Progress;
    p.Runtime = runtime_name;
    p.VariantID = variant;
    progress(p);
  };
}

}  // namespace

base::Status InferenceManager::installRuntimeForModelStart(const base::Context& ctx, const runtime::Name& runtime_name,
                                                           const std::string& model_name, const std::string& variant,
                                                           bool variant_aware, runtime::InstallCallback observer) {
  const std::string wanted(base::TrimSpace(variant));
  const bool variant_install = variant_aware && runtime_name == runtime::kNameLlamaCpp && !wanted.empty();
  for (;;) {
    bool waited = false;
    for (;;) {
      auto [active_variant, active] = ActiveRuntimeInstall(runtime_name);
      if (!active) break;
      if (variant_install && !base::EqualFoldASCII(VariantOrStandard(active_variant), VariantOrStandard(wanted))) {
        return base::Err("runtime {} is installing variant {}; cannot update variant {}", runtime_name,
                         active_variant, wanted);
      }
      if (observer) {
        runtime::InstallState s;
        s.Message = kWaitingForInstall;
        s.Stage = std::string(runtime::kInstallStagePreparing);
        observer(s);
      }
      waited = true;
      if (ctx.WaitFor(100ms)) return ctx.Err();
    }
    if (waited) {
      auto check = variant_install ? CheckRuntimeVariantUpdateRequired(runtime_name, wanted)
                                   : CheckRuntimeUpdateRequired(runtime_name);
      if (!check || !check->required) return {};
    }
    base::Status st = variant_install
                          ? InstallRuntimeVariantCtxWithProgress(ctx, runtime_name, wanted, false, observer)
                          : InstallRuntimeCtxWithProgress(ctx, runtime_name, model_name, false, observer);
    if (st) return {};
    if (base::ToLowerASCII(st.error().message()).find("already being installed") == std::string::npos) return st;
  }
}

base::Status InferenceManager::EnsureRuntimeReadyForModelStart(const base::Context& ctx, const std::string& model_name,
                                                               const runtime::Name& runtime_name,
                                                               const std::string& variant_id,
                                                               runtime::InstallCallback observer) {
  if (ctx.Done()) return ctx.Err();
  auto bus = EventBus();
  if (bus) bus->PublishModelStateChanged(model_name, runtime_name, "loading", "", 0, "preparing runtime");
  auto fail = [&](base::Error err) -> base::Status {
    if (bus) bus->PublishModelStateChanged(model_name, runtime_name, "failed", "loading", 0, err.message());
    return tl::unexpected(std::move(err));
  };
  auto rt = GetRuntime(runtime_name);
  if (!rt) return fail(rt.error());
  if (!(*rt)->IsEnabled()) return fail(base::Error(fmt::format("inference engine not enabled: {}", runtime_name)));
  const std::string variant(base::TrimSpace(variant_id));
  const bool variant_install = runtime_name == runtime::kNameLlamaCpp && !variant.empty();
  bool just_installed = false;
  if ((*rt)->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) {
    if (auto st = installRuntimeForModelStart(ctx, runtime_name, model_name, variant, variant_install, observer); !st) {
      return fail(CodedStartError(runtime::kStartRuntimeInstallFailed,
                                  fmt::format("failed to install inference engine {}", runtime_name), st.error(),
                                  runtime_name, variant));
    }
    just_installed = true;
  }
  auto check = variant_install ? CheckRuntimeVariantUpdateRequired(runtime_name, variant)
                               : CheckRuntimeUpdateRequired(runtime_name);
  if (!check) {
    return fail(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                fmt::format("failed to check updates for inference engine {}", runtime_name),
                                check.error(), runtime_name, variant));
  }
  if (variant_install && base::TrimSpace(check->current_version).empty() &&
      !base::TrimSpace(check->latest_version).empty() && !just_installed) {
    if (auto st = installRuntimeForModelStart(ctx, runtime_name, model_name, variant, true, observer); !st) {
      return fail(CodedStartError(runtime::kStartRuntimeInstallFailed,
                                  fmt::format("failed to install inference engine {} variant {}", runtime_name, variant),
                                  st.error(), runtime_name, variant));
    }
  } else if (check->required) {
    if (ctx_->log_) {
      ctx_->log_->Info("runtime update required before model start", {{"model", model_name},
                                                                 {"runtime", runtime_name},
                                                                 {"variant_id", variant},
                                                                 {"latest", check->latest_version},
                                                                 {"current", check->current_version}});
    }
    if (auto st = installRuntimeForModelStart(ctx, runtime_name, model_name, variant, true, observer); !st) {
      return fail(CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                  fmt::format("failed to update inference engine {}", runtime_name), st.error(),
                                  runtime_name, variant));
    }
  }
  return {};
}

namespace {

base::Result<runtime::ModelRuntimeInfo> launchModelOnce(InferenceManager& mgr, ManagerContext& shared,
                                                        const base::Context& ctx, const std::string& name,
                                                        runtime::ModelStartOptions* options) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  if (shared.log_) shared.log_->Info(fmt::format("开始启动模型: {}", name));
  const bool explicit_options = options != nullptr && options->Options != nullptr;

  auto found = mgr.GetModelInfo(name);
  if (!found) {
    if (shared.log_) shared.log_->Error(fmt::format("获取模型信息失败: {}", found.error().message()));
    return base::WrapErr(found.error(), "failed to get model info: {}");
  }
  runtime::ModelInfo model = std::move(*found);
  const bool history = options == nullptr || !options->SkipLaunchHistory;
  auto record = [&](const std::string& engine, const base::Json& table, int port,
                    const std::optional<base::Error>& err) {
    if (history) mgr.recordModelLaunch(engine, table, port, err, model);
  };
  auto fail = [&](const std::string& engine, const base::Json& table, int port,
                  base::Error err) -> base::Result<runtime::ModelRuntimeInfo> {
    record(engine, table, port, err);
    return tl::unexpected(std::move(err));
  };

  if (model.Status != runtime::kInstallStatusInstalled) {
    if (shared.log_) shared.log_->Error(fmt::format("模型未安装: {}", name));
    return fail("", nullptr, 0, base::Error(fmt::format("model is not installed: {}", name)));
  }

  std::string engine;
  if (options != nullptr && !options->InferenceEngine.empty()) {
    engine = options->InferenceEngine;
    if (std::find(model.InferenceEngines.begin(), model.InferenceEngines.end(), engine) ==
        model.InferenceEngines.end()) {
      if (shared.log_) shared.log_->Error(fmt::format("推理引擎 {} 不支持模型 {}", engine, name));
      return fail(engine, nullptr, 0,
                  base::Error(fmt::format("inference engine {} does not support model {}", engine, name)));
    }
  } else {
    engine = mgr.latestCompatibleSuccessfulEngine(name, options, model);
    if (engine.empty()) {
      auto picked = mgr.pickFirstEnabledInferenceEngine(model);
      if (!picked) {
        if (shared.log_) shared.log_->Error("模型所列推理引擎当前均不可用或未启用", {{"error", picked.error().message()}});
        return fail("", nullptr, 0, picked.error());
      }
      engine = *picked;
    }
  }

  runtime::ModelStartProgressCallback progress;
  if (options != nullptr) {
    options->AutoUpdateRuntime = true;
    progress = options->Progress;
  }
  // The options of this launch: the caller's when explicit, else resolved here.
  runtime::ModelStartOptions resolved;
  runtime::ModelStartOptions* opts = options;
  if (!explicit_options) {
    auto auto_opts = mgr.resolveAutomaticStartOptions(name, engine, options, model);
    if (!auto_opts) return fail(engine, nullptr, 0, auto_opts.error());
    resolved = std::move(auto_opts->first);
    resolved.AutoUpdateRuntime = true;
    resolved.Progress = progress;
    if (options != nullptr) resolved.SkipLaunchHistory = options->SkipLaunchHistory;
    opts = &resolved;
    if (shared.log_) {
      shared.log_->Info("自动启动模型参数已解析", {{"model", name}, {"source", auto_opts->second}, {"engine", engine}});
    }
  }

  applyLaunchDefaults(mgr.DetectVendor(), engine, *opts, model);
  if (opts->Options->GetType() != model.Type) {
    if (shared.log_) shared.log_->Error(fmt::format("选项类型 {} 与模型类型 {} 不匹配", opts->Options->GetType(), model.Type));
    return fail(engine, nullptr, 0,
                base::Error(fmt::format("options type {} does not match model type {}", opts->Options->GetType(),
                                        model.Type)));
  }
  base::Json table = opts->Options->ToMap();
  if (auto st = opts->Options->Validate(); !st) {
    if (shared.log_) shared.log_->Error(fmt::format("选项验证失败: {}", st.error().message()));
    return fail(engine, table, 0, base::Wrap(st.error(), "options validation failed: {}"));
  }

  auto rt_found = mgr.GetRuntime(engine);
  if (!rt_found) {
    if (shared.log_) shared.log_->Error(fmt::format("推理引擎不存在: {}", engine));
    return fail(engine, table, 0, base::Error(fmt::format("inference engine not found: {}", engine)));
  }
  std::shared_ptr<runtime::Runtime> rt = *rt_found;
  if (!rt->IsEnabled()) {
    if (shared.log_) shared.log_->Error(fmt::format("推理引擎未启用: {}", engine));
    return fail(engine, table, 0, base::Error(fmt::format("inference engine not enabled: {}", engine)));
  }
  // A number out of its engine's range is refused before a running instance
  // is stopped or a runtime installed: the start could only fail later.
  if (auto checker = runtime::CapabilityOf<runtime::StartOptionsChecker>(rt)) {
    if (auto st = checker->CheckStartOptions(model, table); !st) {
      if (shared.log_) shared.log_->Error("启动选项超出范围", {{"model", name}, {"error", st.error().message()}});
      return fail(engine, table, 0, st.error());
    }
  }

  if (auto running = mgr.runningModelInfoFromRuntime(ctx, engine, name)) {
    if (explicit_options && engine == runtime::kNameFunAsrNative) {
      if (shared.log_) shared.log_->Info("模型已运行但收到显式参数，重启以应用新配置", {{"model", name}, {"engine", engine}});
      if (auto st = rt->StopModel(ctx, name); !st) {
        return fail(engine, table, running->Port, base::Wrap(st.error(), "stop running model before reconfiguration: {}"));
      }
    } else {
      if (shared.log_) shared.log_->Info("模型已在运行，复用现有实例", {{"model", name}, {"engine", engine}, {"port", running->Port}});
      model.RuntimeInfo = *running;
      mgr.SyncSingleAGUILocalModel(model);
      reportModelStartProgress(opts, "running", engine, running->LlamaCppVariant, 100, 0);
      return *running;
    }
  }

  const std::string variant = engine == runtime::kNameLlamaCpp ? llamaCppVariantForStart(opts) : std::string();
  reportModelStartProgress(opts, "checking_runtime", engine, variant, 0, 0);
  runtime::InstallCallback observer = modelStartInstallObserver(opts, engine, variant);

  if (rt->GetInfo().InstallStatus != runtime::kInstallStatusInstalled) {
    if (ctx.Done()) return fail(engine, table, 0, ctx.Err().error());
    if (shared.log_) shared.log_->Info(fmt::format("推理引擎未安装，正在安装: {}", engine));
    if (auto st = mgr.installRuntimeForModelStart(ctx, engine, name, variant, opts->AutoUpdateRuntime, observer); !st) {
      if (shared.log_) shared.log_->Error(fmt::format("安装推理引擎失败: {}", st.error().message()));
      return fail(engine, table, 0,
                  CodedStartError(runtime::kStartRuntimeInstallFailed,
                                  fmt::format("failed to install inference engine {}", engine), st.error(), engine,
                                  variant));
    }
  }
  auto check = !variant.empty() ? mgr.CheckRuntimeVariantUpdateRequired(engine, variant)
                                 : mgr.CheckRuntimeUpdateRequired(engine);
  if (!check) {
    if (shared.log_) shared.log_->Warn("检查推理引擎版本失败", {{"engine", engine}, {"error", check.error().message()}});
    return fail(engine, table, 0,
                CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                fmt::format("failed to check updates for inference engine {}", engine), check.error(),
                                engine, variant));
  }
  if (check->required) {
    if (shared.log_) {
      shared.log_->Info("推理引擎需要升级到 manifest 最新版本",
                 {{"engine", engine}, {"latest", check->latest_version}, {"current", check->current_version}});
    }
    if (auto st = mgr.installRuntimeForModelStart(ctx, engine, name, variant, true, observer); !st) {
      return fail(engine, table, 0,
                  CodedStartError(runtime::kStartRuntimeUpdateFailed,
                                  fmt::format("failed to update inference engine {}", engine), st.error(), engine,
                                  variant));
    }
  }

  if (model.InstallPath.empty() && modelRequiresInstallPath(engine, model)) {
    if (shared.log_) shared.log_->Error("获取模型安装目录失败");
    return fail(engine, table, 0, base::Error("model install path not found"));
  }
  if (shared.log_) {
    shared.log_->Info(fmt::format("模型路径: {}, 推理引擎: {}, 类型: {}", model.InstallPath, engine, model.Type));
    shared.log_->Info(fmt::format("启动选项: {}", table.dump()));
  }

  // A launch never starts a server on a port it could not reserve.
  auto port = pickPort(shared, {});
  if (!port) return fail(engine, table, 0, base::Wrap(port.error(), "failed to pick a free port: {}"));
  if (engine == runtime::kNameFunAsrNative) {
    if (auto ws = pickPort(shared, {*port})) table["funasr_ws_port"] = *ws;
  }
  const std::string requested_variant(base::TrimSpace(opts->LlamaCppVariant));
  if (engine == runtime::kNameLlamaCpp && !requested_variant.empty()) {
    table["llama_cpp_variant"] = requested_variant;
    if (requested_variant == runtime::kLlamaCppVariantPhison) table["enable_phison_aicache"] = true;
  }
  if (shared.log_) shared.log_->Info(fmt::format("InferenceManager: 启动选项: {}", table.dump()));
  if (ctx.Done()) return fail(engine, table, *port, ctx.Err().error());

  auto bus = mgr.EventBus();
  if (bus) bus->PublishModelStateChanged(name, engine, "loading", "", 0, "正在启动模型…");
  reportModelStartProgress(opts, "starting_model", engine, variant, 100, 0);

  int used_port = *port;
  base::Status started = rt->StartModel(ctx, model, used_port, table);
  record(engine, table, used_port, started ? std::nullopt : std::optional<base::Error>(started.error()));
  if (started && history) mgr.saveLaunchConfig(engine, table, model);

  if (!started && engine == runtime::kNameLlamaCpp) {
    if (auto missing = missingRuntimeVariantID(started.error(), opts)) {
      if (shared.log_) shared.log_->Info("llama.cpp variant 未安装，正在自动安装后重试启动", {{"model", name}, {"variant_id", *missing}});
      auto repair_observer = modelStartInstallObserver(opts, engine, *missing);
      if (auto st = mgr.installRuntimeForModelStart(ctx, engine, name, *missing, true, repair_observer); !st) {
        if (shared.log_) {
          shared.log_->Error("自动安装 llama.cpp variant 失败",
                      {{"model", name}, {"variant_id", *missing}, {"error", st.error().message()}});
        }
        return fail(engine, table, used_port,
                    CodedStartError(runtime::kStartRuntimeInstallFailed,
                                    fmt::format("failed to install llama.cpp variant {}", *missing), st.error(),
                                    std::string(runtime::kNameLlamaCpp), *missing));
      }
      if (ctx.Done()) return fail(engine, table, used_port, ctx.Err().error());
      auto retry_port = pickPort(shared, {});
      if (!retry_port) {
        return fail(engine, table, 0, base::Wrap(retry_port.error(), "failed to pick a free port: {}"));
      }
      used_port = *retry_port;
      if (shared.log_) shared.log_->Info("llama.cpp variant 安装完成，重试启动模型", {{"model", name}, {"variant_id", *missing}});
      started = rt->StartModel(ctx, model, used_port, table);
      record(engine, table, used_port, started ? std::nullopt : std::optional<base::Error>(started.error()));
      if (started && history) mgr.saveLaunchConfig(engine, table, model);
      if (started && shared.log_) shared.log_->Info(fmt::format("InferenceManager: 模型启动成功: {}", name));
    }
  }

  if (!started) {
    const runtime::StartModelError* coded = runtime::AsStartModelError(started.error());
    if (shared.log_) {
      if (coded) {
        shared.log_->Error("启动模型失败", {{"code", coded->Code}, {"error", started.error().message()}});
      } else {
        shared.log_->Error(fmt::format("启动模型失败: {}", started.error().message()));
      }
    }
    if (bus) bus->PublishModelStateChanged(name, engine, "failed", "loading", 0, started.error().message());
    return base::WrapErr(started.error(), "failed to start model: {}");
  }

  if (bus) bus->PublishModelStateChanged(name, engine, "running", "loading", 100, "模型已就绪");
  reportModelStartProgress(opts, "running", engine, variant, 100, 0);
  runtime::ModelRuntimeInfo result;
  result.Name = name;
  result.InferenceEngine = engine;
  result.RunStatus = std::string(runtime::kRunStatusRunning);
  result.StartTime = base::Time::Now();
  result.Options = WithoutTransientKeys(table);
  result.Port = used_port;
  result.LlamaCppVariant = requested_variant;
  if (shared.log_) shared.log_->Info(fmt::format("模型启动成功: {}", name));
  shared.catalog_.refreshEntry(ctx, engine, true);
  if (auto running = mgr.runningModelInfoFromRuntime(ctx, engine, name)) {
    result = std::move(*running);
    model.RuntimeInfo = result;
    mgr.SyncSingleAGUILocalModel(model);
  }
  return result;
}

}  // namespace

base::Result<runtime::ModelRuntimeInfo> InferenceManager::LaunchModel(const base::Context& ctx,
                                                                      const std::string& name,
                                                                      runtime::ModelStartOptions* options) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  // A launch during a migration would start a server on files being moved.
  if (IsStorageMigrating()) return base::Err("{}", kStorageMigrationInProgress);
  // Launches of one model share one start: the key is the canonical name,
  // so a launch by an alias joins one by the name.
  auto found = GetModelInfo(name);
  const std::string key = found ? found->Name : name;
  for (;;) {
    std::shared_ptr<LaunchFlight> flight;
    bool leader = false;
    {
      std::lock_guard lock(launch_->launches_mu_);
      auto& slot = launch_->launches_[key];
      if (!slot) {
        slot = std::make_shared<LaunchFlight>();
        leader = true;
      }
      flight = slot;
    }
    if (leader) {
      auto result = launchModelOnce(*this, *ctx_, ctx, name, options);
      {
        std::lock_guard lock(launch_->launches_mu_);
        launch_->launches_.erase(key);
      }
      {
        std::lock_guard lock(flight->mu);
        flight->done = true;
        flight->leader_cancelled = !result && ctx.Done();
        flight->result = result;
      }
      flight->cv.notify_all();
      return result;
    }
    std::unique_lock lock(flight->mu);
    while (!flight->done) {
      flight->cv.wait_for(lock, 50ms);
      if (!flight->done && ctx.Done()) return tl::unexpected(ctx.Err().error());
    }
    if (!flight->leader_cancelled) {
      if (flight->result && options != nullptr) {
        reportModelStartProgress(options, "running", flight->result->InferenceEngine,
                                 flight->result->LlamaCppVariant, 100, 0);
      }
      return flight->result;
    }
  }
}

}  // namespace brindell::manager
