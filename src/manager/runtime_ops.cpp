// Operations on whole runtimes: installs (plain and variant) with their
// bookkeeping and events, cancel, uninstall, update checks and reads.
#include "manager/runtime_ops.h"

#include <mutex>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "runtime/base_runtime.h"
#include "runtime/install.h"

namespace brindell::manager {

namespace {

// The code a runtime_error event carries: the install's reason where it is
// one, else the code of what failed (an unknown runtime, a refused request),
// so the page words it by its code.
std::string runtimeFailureCode(const base::Error& err) {
  // The install reason wins over the general code. Whatever this returns goes out with the
  // runtime_error event of a failed install or uninstall.
  if (std::string_view install = runtime::InstallFailureCode(err); !install.empty()) return std::string(install);
  return base::SpecificCode(err);
}

// Builds the extra event fields for one variant. The runtime's CurrentVersion is only the starting
// value: with CurrentVersion "b1" and a matching entry whose version is "b7", the event says "b7".
// Missing or oddly shaped Meta is no error; the result then keeps just the id and the starting
// version.
base::Json VariantEventMeta(const std::string& variant, const runtime::RuntimeInfo& info) {
  base::Json meta = {{"variant_id", variant}, {"version", info.CurrentVersion}};
  if (!info.Meta.is_object()) return meta;
  auto it = info.Meta.find("variants");
  if (it == info.Meta.end() || !it->is_array()) return meta;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    auto id = v.find("variant_id");
    // The id must match exactly, which is why the variant install trims it before it gets here.
    if (id == v.end() || !id->is_string() || id->get<std::string>() != variant) continue;
    // An absent, non-string or empty version leaves CurrentVersion in place.
    if (auto ver = v.find("version"); ver != v.end() && ver->is_string() && !ver->get<std::string>().empty()) {
      meta["version"] = *ver;
    }
    if (auto dn = v.find("display_name"); dn != v.end()) meta["display_name"] = *dn;
    break;
  }
  return meta;
}

// Keeps repeated progress reports out of the log. Within one stage, status and message only a rise
// counts: 10 to 40 is logged, 40 to 40 with a new speed is not, nor is a fall from 40 to 10. The
// caller stores every state as last, so after that fall a step to 20 is logged again.
bool WorthLogging(const runtime::InstallState& s, const runtime::InstallState& last) {
  return s.Stage != last.Stage || s.Status != last.Status || s.Message != last.Message || s.Progress > last.Progress;
}

}  // namespace

// Keeps a bare pointer to the context, which must therefore outlive this object and the background
// installs it starts.
RuntimeOperations::RuntimeOperations(ManagerContext& ctx) : ctx_(&ctx) {}

base::Status RuntimeOperations::InstallRuntime(const runtime::Name& name, const std::string& source, bool background) {
  return InstallRuntimeCtxWithProgress(base::Context(), name, source, background, nullptr);
}
base::Status RuntimeOperations::InstallRuntimeCtx(const base::Context& ctx, const runtime::Name& name,
                                                  const std::string& source, bool background) {
  return InstallRuntimeCtxWithProgress(ctx, name, source, background, nullptr);
}
base::Status RuntimeOperations::InstallRuntimeCtxWithProgress(const base::Context& ctx, const runtime::Name& name,
                                                              const std::string& source, bool background,
                                                              runtime::InstallCallback observer) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) {
    if (ctx_->log_) ctx_->log_->Error(fmt::format("get runtime {} error:{}", name, rt.error().message()));
    return tl::unexpected(rt.error());
  }
  // With force false an installed, current runtime is refused; the empty variant selects the plain
  // Install path.
  return installRuntimeObserved(ctx, name, *rt, source, background, false, "", std::move(observer));
}

base::Status RuntimeOperations::InstallRuntimeVariant(const runtime::Name& name, const std::string& variant_id,
                                                      bool background) {
  return InstallRuntimeVariantCtxWithProgress(base::Context(), name, variant_id, background, nullptr);
}
base::Status RuntimeOperations::InstallRuntimeVariantCtx(const base::Context& ctx, const runtime::Name& name,
                                                         const std::string& variant_id, bool background) {
  return InstallRuntimeVariantCtxWithProgress(ctx, name, variant_id, background, nullptr);
}
base::Status RuntimeOperations::InstallRuntimeVariantCtxWithProgress(const base::Context& ctx,
                                                                     const runtime::Name& name,
                                                                     const std::string& variant_id, bool background,
                                                                     runtime::InstallCallback observer) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) {
    if (ctx_->log_) ctx_->log_->Error(fmt::format("get runtime {} error:{}", name, rt.error().message()));
    return tl::unexpected(rt.error());
  }
  // Refused before anything is registered, so the caller gets the error and no event is published.
  if (!dynamic_cast<runtime::RuntimeVariantInstaller*>(rt->get())) {
    return base::Err("runtime {} does not support variants", name);
  }
  const std::string variant(base::TrimSpace(variant_id));
  // The variant id is passed as the source too. The installing events thus carry it as their
  // source, and a non-blank source makes the finish skip the catalogue refresh. force is true
  // because a runtime that is already installed may still need another variant.
  return installRuntimeObserved(ctx, name, *rt, variant, background, true, variant, std::move(observer));
}

// Takes install_mu_ itself, and std::mutex is not recursive, so it must not be called with that
// lock held. Erasing a name that has no entry does nothing.
void RuntimeOperations::clearRuntimeInstall(const runtime::Name& name) {
  std::lock_guard lock(install_mu_);
  installs_.erase(name);
}

// Runs at the end of foreground and background installs alike. A failure is logged, published and
// returned as it came; after a success the order is event, catalogue refresh, start.
base::Status RuntimeOperations::finishRuntimeInstall(const runtime::Name& name, runtime::Runtime& rt,
                                                     const std::string& source, const std::string& variant,
                                                     base::Status result) {
  ManagerContext& shared = *ctx_;
  // Finalize: the bookkeeping goes first, so a new install may start at once.
  clearRuntimeInstall(name);
  auto bus = shared.EventBus();
  if (!result) {
    if (shared.log_) shared.log_->Error("runtime 安装失败", {{"runtime", name}, {"phase", "finalize"}, {"error", result.error().message()}});
    if (bus) bus->PublishRuntimeError(name, result.error().message(), runtimeFailureCode(result.error()));
    return result;
  }
  if (shared.log_) shared.log_->Info("runtime 安装成功", {{"runtime", name}, {"phase", "finalize"}});
  if (bus) {
    // Read after the install has ended, so the path and version announced are those the runtime
    // reports now.
    const runtime::RuntimeInfo info = rt.GetInfo();
    if (!variant.empty()) {
      bus->PublishRuntimeInstalledWithMeta(name, info.InstallPath, VariantEventMeta(variant, info));
    } else {
      bus->PublishRuntimeInstalled(name, info.InstallPath);
    }
  }
  if (shared.log_) shared.log_->Info("安装完成，启动运行时", {{"runtime", name}});
  // Only an install with a blank source reloads the catalogue entry here; one that names a model
  // or a variant does not.
  if (base::TrimSpace(source).empty()) shared.catalog_.refreshEntry(base::Context(), name, false);
  // A failed start is only logged: the install has already been announced as a success and still
  // returns one. The start gets a fresh context, not the install's, so cancelling the install's
  // context does not reach it.
  if (auto st = rt.Start(base::Context()); !st && shared.log_) {
    shared.log_->Warn("启动运行时失败", {{"runtime", name}, {"error", st.error().message()}});
  }
  return {};
}

// Works in three steps: refuse, register, run. Refusals made before the entry is registered return
// directly and publish nothing. Once it is in installs_, it must be removed on every way out, by
// finishRuntimeInstall or by the failed Spawn branch; an entry left behind would make later
// installs of this runtime fail as already being installed.
base::Status RuntimeOperations::installRuntimeObserved(const base::Context& ctx, const runtime::Name& name,
                                                       const std::shared_ptr<runtime::Runtime>& rt,
                                                       const std::string& source, bool background, bool force,
                                                       const std::string& variant, runtime::InstallCallback observer) {
  ManagerContext& shared = *ctx_;
  if (!rt) return base::Err(base::AsClientFault(base::Error("runtime not found", "runtime_not_found"), base::kRequestNotFoundCode));
  if (shared.IsStorageMigrating()) return base::Err("{}", kStorageMigrationInProgress);
  // An early answer that spares the update check below. It does not reserve the name, since the
  // lock is released on return.
  if (IsRuntimeInstalling(name)) return base::Err("runtime is already being installed");
  if (!force && rt->GetInfo().InstallStatus == runtime::kInstallStatusInstalled) {
    auto check = CheckRuntimeUpdateRequired(name);
    // A check that fails does not block the install; only a clear answer that no update is
    // required does.
    if (!check) {
      if (shared.log_) shared.log_->Warn("检查运行时是否需更新失败，仍允许执行安装", {{"runtime", name}, {"error", check.error().message()}});
    } else if (!check->required) {
      if (shared.log_) shared.log_->Info("runtime 已安装且为当前可用版本，无需重复安装", {{"runtime", name}});
      return base::Err("runtime is already installed");
    } else if (shared.log_) {
      shared.log_->Info("runtime 已安装但需要新版本，继续执行安装/更新", {{"runtime", name}});
    }
  }
  // The install runs under a context derived from the caller's, whose cancel function is stored
  // for CancelInstallRuntime.
  auto [op_ctx, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(install_mu_);
    // Tested again under the lock that also covers the insert. Two callers can both pass the
    // earlier check, and only here does exactly one of them get the entry.
    if (installs_.contains(name)) {
      // No install will run under this new context, so it is cancelled at once.
      cancel();
      return base::Err("runtime is already being installed");
    }
    // The variant is recorded only for forced installs, while the source is always recorded. A
    // plain install for "model-x" stores variant "" and source "model-x"; ActiveRuntimeInstall
    // reads the first and ActiveRuntimeInstallForModel the second.
    installs_[name] = InstallEntry{op_ctx, cancel, force ? std::string(base::TrimSpace(source)) : std::string(),
                                   std::string(base::TrimSpace(source))};
  }
  if (shared.log_) shared.log_->Info("准备执行运行时安装操作", {{"runtime", name}, {"phase", "prepare"}});

  // Name, runtime, source and variant are captured by value because a background run outlives this
  // call and its reference parameters. The runtime's shared_ptr keeps it alive until the task is
  // done; this and shared are not owned and must last as long.
  auto run = [this, &shared, name, rt, source, variant, observer = std::move(observer),
              op_ctx = op_ctx]() -> base::Status {
    std::mutex state_mu;
    runtime::InstallState last;
    // Refers to state_mu and last by reference, so it is valid only until the install call below
    // returns.
    runtime::InstallCallback on_state = [&](runtime::InstallState s) {
      {
        // Guards the comparison with last and its update should states arrive from several
        // threads. Publishing and the observer come after the lock is released, so a slow observer
        // does not hold it.
        std::lock_guard lock(state_mu);
        if (WorthLogging(s, last) && shared.log_) {
          shared.log_->Info("运行时安装状态更新", {{"runtime", name},
                                             {"phase", "execute"},
                                             {"status", s.Status},
                                             {"stage", s.Stage},
                                             {"progress", s.Progress},
                                             {"message", s.Message},
                                             {"speed", s.Speed}});
        }
        last = s;
      }
      if (auto bus = shared.EventBus()) {
        if (!variant.empty()) {
          // The info is read afresh for each state, so the metadata follows what the runtime
          // reports during the install.
          bus->PublishRuntimeInstallingWithMeta(name, s.Stage, s.Progress, s.Speed, source,
                                                VariantEventMeta(variant, rt->GetInfo()));
        } else {
          bus->PublishRuntimeInstalling(name, s.Stage, s.Progress, s.Speed, source);
        }
      }
      // The shorter overloads pass nullptr, hence the test.
      if (observer) observer(s);
    };
    base::Status result;
    if (variant.empty()) {
      result = rt->Install(op_ctx, on_state);
    } else if (auto* v = dynamic_cast<runtime::RuntimeVariantInstaller*>(rt.get())) {
      result = v->InstallVariant(op_ctx, variant, on_state);
    } else {
      // Reached when this method is called directly with a variant for a runtime that has none.
      // The refusal still passes through finishRuntimeInstall, so the entry is removed and the
      // error published.
      result = base::Err("runtime {} does not support variants", name);
    }
    return finishRuntimeInstall(name, *rt, source, variant, std::move(result));
  };
  if (!background) return run();
  // The status is dropped because finishRuntimeInstall has logged and published it by then.
  if (auto st = shared.tasks_.Spawn([run = std::move(run)] { (void)run(); }); !st) {
    // Without a task nothing will reach finishRuntimeInstall, so the entry is removed here.
    clearRuntimeInstall(name);
    return st;
  }
  return {};
}

// A snapshot: an install may begin or end as soon as the lock is released.
bool RuntimeOperations::IsRuntimeInstalling(const runtime::Name& name) const {
  std::lock_guard lock(install_mu_);
  return installs_.contains(name);
}

// The flag tells a plain install from none: {"", true} is a plain install, {"mtp", true} one of
// that variant and {"", false} no install.
std::pair<std::string, bool> RuntimeOperations::ActiveRuntimeInstall(const runtime::Name& name) const {
  std::lock_guard lock(install_mu_);
  auto it = installs_.find(name);
  if (it == installs_.end()) return {"", false};
  return {std::string(base::TrimSpace(it->second.variant)), true};
}

std::optional<runtime::Name> RuntimeOperations::ActiveRuntimeInstallForModel(const std::string& model_name) const {
  const std::string_view want = base::TrimSpace(model_name);
  // Installs asked for without a source are stored with an empty one, so a blank name would match
  // them if it got past this line.
  if (want.empty()) return std::nullopt;
  std::lock_guard lock(install_mu_);
  for (const auto& [name, e] : installs_) {
    if (base::TrimSpace(e.source) == want) return name;
  }
  return std::nullopt;
}

// Only asks the install to stop. The entry stays until the install has returned and been
// finalized, so IsRuntimeInstalling can still be true afterwards.
base::Status RuntimeOperations::CancelInstallRuntime(const runtime::Name& name) {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(install_mu_);
    auto it = installs_.find(name);
    // The function is copied out and called after the lock is released, because the install it
    // ends needs install_mu_ to remove its entry.
    if (it != installs_.end()) cancel = it->second.cancel;
  }
  if (!cancel) return base::Err("runtime is not being installed");
  if (ctx_->log_) ctx_->log_->Info("取消运行时安装操作", {{"runtime", name}});
  (*cancel)();
  return {};
}

base::Status RuntimeOperations::UninstallRuntime(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  if (IsRuntimeInstalling(name)) {
    if (ctx_->log_) ctx_->log_->Info(fmt::format("检测到运行时 {} 正在安装中，先取消安装", name));
    // The install may end between the two calls; the cancel then fails, which is logged and does
    // not stop the uninstall.
    if (auto st = CancelInstallRuntime(name); !st && ctx_->log_) {
      ctx_->log_->Warn(fmt::format("取消安装失败: {}", st.error().message()));
    }
  }
  if (ctx_->log_) ctx_->log_->Info(fmt::format("卸载前停止运行时: {}", name));
  // A runtime that fails to stop is still uninstalled; the failure only reaches the log.
  if (auto st = (*rt)->Stop(base::Context()); !st && ctx_->log_) {
    ctx_->log_->Warn(fmt::format("停止运行时失败: {}", st.error().message()));
  }
  base::Status result = (*rt)->BeforeUninstall(base::Context());
  // If BeforeUninstall fails, neither Uninstall nor AfterUninstall runs and its error is the one
  // published.
  if (result) {
    base::Status uninstall = (*rt)->Uninstall(base::Context());
    // Runs after a failed Uninstall too and is given its status; both results then decide the
    // outcome together.
    base::Status after = (*rt)->AfterUninstall(base::Context(), uninstall);
    result = runtime::CombineUninstallErrors(uninstall, after);
  }
  auto bus = ctx_->EventBus();
  if (!result) {
    if (bus) bus->PublishRuntimeError(name, result.error().message(), runtimeFailureCode(result.error()));
    return result;
  }
  if (bus) bus->PublishRuntimeUninstalled(name);
  // Only after a success; a failed uninstall returns above and leaves the catalogue entry as it
  // was.
  ctx_->catalog_.refreshEntry(base::Context(), name, true);
  return {};
}

base::Status RuntimeOperations::ClearRuntimeVariantPreference(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  auto* sink = dynamic_cast<runtime::RuntimeVariantPreferenceSink*>(rt->get());
  if (!sink) return base::Err("runtime {} does not support variants", name);
  return sink->ClearPreferredRuntimeVariant();
}

// Changes the choice without starting an install, and hands the id to the runtime as given,
// untrimmed.
base::Status RuntimeOperations::SelectRuntimeVariant(const runtime::Name& name, const std::string& variant_id) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  auto* sink = dynamic_cast<runtime::RuntimeVariantPreferenceSink*>(rt->get());
  if (!sink) return base::Err("runtime {} does not support variants", name);
  return sink->SelectInstalledRuntimeVariant(variant_id);
}

base::Result<RuntimeUpdateCheck> RuntimeOperations::CheckRuntimeUpdateRequired(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  // Must come before GetInfo, so that the info compared below reflects the refreshed install
  // state.
  if (auto* base_rt = dynamic_cast<runtime::BaseRuntime*>(rt->get())) base_rt->RefreshInstallState();
  const runtime::RuntimeInfo info = (*rt)->GetInfo();
  RuntimeUpdateCheck out{false, info.LatestVersion, info.CurrentVersion};
  if (info.InstallStatus == runtime::kInstallStatusInstalled && !info.LatestVersion.empty()) {
    // Looks for the latest version among all installed ones, by equality and not by order. Latest
    // "2" with "1" and "2" installed needs no update, even if "1" is the current one; with only
    // "1" installed it does. A runtime that is not installed, or whose latest version is unknown,
    // never requires one.
    out.required = std::find(info.InstalledVersions.begin(), info.InstalledVersions.end(), info.LatestVersion) ==
                   info.InstalledVersions.end();
  }
  return out;
}

base::Result<RuntimeUpdateCheck> RuntimeOperations::CheckRuntimeVariantUpdateRequired(const runtime::Name& name,
                                                                                      const std::string& variant_id) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  auto* checker = dynamic_cast<runtime::RuntimeVariantUpdateChecker*>(rt->get());
  // A runtime without per-variant checks gets the answer for the runtime as a whole, and
  // variant_id is ignored.
  if (!checker) return CheckRuntimeUpdateRequired(name);
  if (auto* base_rt = dynamic_cast<runtime::BaseRuntime*>(rt->get())) base_rt->RefreshInstallState();
  auto check = checker->CheckVariantUpdateRequired(variant_id);
  if (!check) return tl::unexpected(check.error());
  return RuntimeUpdateCheck{check->update_required, check->latest_version, check->current_version};
}

base::Result<runtime::RuntimeInfo> RuntimeOperations::GetRuntimeFullInfo(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetInfo();
}

// Reports the status as the runtime holds it, without the RefreshInstallState call that the update
// checks make first.
base::Result<std::string> RuntimeOperations::GetRuntimeInstallStatus(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetInfo().InstallStatus;
}

base::Result<base::Time> RuntimeOperations::GetRuntimeInstallTime(const runtime::Name& name) {
  auto rt = ctx_->GetRuntime(name);
  if (!rt) return tl::unexpected(rt.error());
  return (*rt)->GetInfo().InstallTime;
}

}  // namespace brindell::manager
