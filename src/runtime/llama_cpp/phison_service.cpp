// The cache service around SSD-offload launches: made ready (set up by the
// elevated helper when it does not run the build's "ada.exe") before every
// child of that build starts, stopped when the last such model stops, and
// stopped and deleted before the runtime's package goes.
#include "runtime/llama_cpp/phison_service.h"

#include "aicache/ada_service.h"
#include "aicache/machine.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "config/build_mode.h"
#include "platform/elevation.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/llama_cpp/variant.h"
#include "runtime/server/start_error.h"

#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

const std::string kService(aicache::kAdaServiceName);
const std::string kAdaExe(aicache::kAdaExecutable);

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// "<folder>/ada.exe", cleaned and absolute (as joined when that fails).
std::string CurrentAdaExe(const std::string& folder) {
  fs::path joined = fs::path(folder) / kAdaExe;
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  if (ec) return joined.string();
  return abs.lexically_normal().string();
}

bool RunsWanted(const platform::service::ServiceStatus& s, const std::string& want) {
  return s.running && aicache::SameServicePath(aicache::ExtractWindowsServiceExecutable(s.binary_path), want);
}

std::string QuoteGo(std::string_view s) { return base::Quote(s); }

base::Error WithReason(const base::Error& reason, std::string_view what, const base::Error& err) {
  return base::Error(fmt::format("{}; {}: {}", reason.message(), what, err.message())).WithCause(reason);
}

bool IsDev(const PhisonServiceLayer& layer) { return layer.build_mode && layer.build_mode() == "dev"; }

}  // namespace

PhisonServiceLayer DefaultPhisonServiceLayer(EnsurePhisonAdaServiceFunc ensure) {
  PhisonServiceLayer l;
  auto machine = aicache::DefaultMachine();
  l.query = [machine](const base::Context& ctx) -> base::Result<platform::service::ServiceStatus> {
    if (!machine->services) return base::Err("service control is not available");
    return machine->services->Query(ctx, kService);
  };
  l.process_with_image_path = platform::ProcessWithImagePathExists;
  l.process_by_name = platform::ProcessByNameExists;
  l.prepare_install_path = [machine](const std::string& install) {
    return aicache::PreparePhisonAdaServiceInstallPath(*machine, install);
  };
  // The service only ever runs the verified copy (see aicache/ada_service.h);
  // it is the build's "ada.exe" only while the two files are the same.
  l.service_executable = [machine](const std::string& prepared) -> std::string {
    fs::path copy = machine->ada_trusted_dir / kAdaExe;
    auto have = base::Sha256File(copy.string());
    auto want = base::Sha256File(CurrentAdaExe(prepared));
    if (!have || !want || *have != *want) return {};
    return copy.string();
  };
  l.is_admin = platform::IsProcessElevated;
  l.self_executable = []() -> base::Result<std::string> {
    auto exe = platform::CurrentExecutable();
    if (!exe) return tl::unexpected(exe.error());
    return exe->string();
  };
  l.build_mode = config::BuildMode;
  auto service_call = [machine](bool remove) {
    return [machine, remove](const base::Context& ctx) -> base::Result<std::string> {
      if (!machine->services) return base::Err("service control is not available");
      base::Status st = remove ? machine->services->Delete(ctx, kService) : machine->services->Stop(ctx, kService);
      if (!st) return tl::unexpected(st.error());
      return std::string();
    };
  };
  l.stop = service_call(false);
  l.remove = service_call(true);
  l.ensure = std::move(ensure);
  l.remove_helper = [machine](const base::Context& ctx, const std::string& exe) {
    return aicache::RunPhisonAdaServiceRemove(*machine, ctx, exe);
  };
  return l;
}

bool isPhisonAdaServiceCompatibleForDev(const std::string& bin_path, bool running, const std::string& want) {
  if (!running) return false;
  std::string exe = aicache::ExtractWindowsServiceExecutable(bin_path);
  if (aicache::SameServicePath(exe, want)) return true;
  std::string p = base::ToLowerASCII(
      fs::path(base::ReplaceAll(aicache::NormalizeWindowsServicePath(exe), "\\", "/")).lexically_normal().string());
  return base::HasSuffix(p, "/ada.exe") && p.find("/llama.cpp/") != std::string::npos &&
         p.find("/b9204_phison") != std::string::npos;
}

base::Status waitForPhisonAdaServiceReadyForRuntime(const base::Context& ctx, const PhisonServiceLayer& layer,
                                                    const std::string& want, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::Error reason("ada_service is not queried");
    auto q = layer.query ? layer.query(ctx) : base::Result<platform::service::ServiceStatus>(base::Err("no service query"));
    if (q && RunsWanted(*q, want)) return base::Ok();
    if (!q) {
      reason = q.error();
    } else {
      reason = base::Error(fmt::format("ada_service running={} binPath={}, want running=true binPath={}",
                                       q->running ? "true" : "false", QuoteGo(q->binary_path), QuoteGo(want)));
    }
    if (layer.process_with_image_path) {
      auto found = layer.process_with_image_path(want);
      if (found && *found) return base::Ok();
      if (!found) reason = WithReason(reason, "process fallback", found.error());
    }
    if (IsDev(layer)) {
      auto again = layer.query ? layer.query(ctx) : q;
      if (!again) {
        reason = WithReason(reason, "dev weak fallback", again.error());
      } else if (layer.process_by_name) {
        auto named = layer.process_by_name(kAdaExe);
        if (!named) {
          reason = WithReason(reason, "dev weak process fallback", named.error());
        } else if (*named && isPhisonAdaServiceCompatibleForDev(again->binary_path, again->running, want)) {
          return base::Ok();
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return base::Err(base::Wrap(reason, "ada_service is not ready: {}"));
    if (auto st = base::SleepFor(ctx, layer.ready_step); !st) return st;
  }
}

void LlamaCppRuntime::SetPhisonServiceLayer(PhisonServiceLayer layer) {
  std::lock_guard lock(phison_service_mu_);
  phison_service_ = std::make_shared<PhisonServiceLayer>(std::move(layer));
}

std::shared_ptr<const PhisonServiceLayer> LlamaCppRuntime::phisonService() {
  std::lock_guard lock(phison_service_mu_);
  if (!phison_service_) {
    phison_service_ = std::make_shared<PhisonServiceLayer>(DefaultPhisonServiceLayer(Deps().ensure_phison_ada_service));
  }
  return phison_service_;
}

base::Status LlamaCppRuntime::startPhisonRuntimeForInstallPath(const base::Context& ctx, const std::string& install) {
  const logger::Logger& log = logr();
  log.Info("开始启动 PhisonLlamaCpp 运行时");
  if (base::TrimSpace(install).empty()) {
    log.Warn("运行时安装路径为空");
    return base::Ok();
  }
  std::string ada = (fs::path(install) / kAdaExe).string();
  std::error_code ec;
  (void)fs::status(ada, ec);
  const bool missing = !fs::exists(ada, ec) && !ec;
  if (missing) {
    log.Info("ada.exe 不存在，跳过服务管理", {{"path", ada}});
  } else {
    log.Info("找到 ada.exe，开始通过子进程管理 ada_service", {{"path", ada}});
    if (auto st = ensurePhisonAdaServiceReady(ctx, install); !st) return st;
  }
  base::Time now = base::Time::Now();
  SetStatus(kRunStatusRunning);
  SetStartTime(now);
  SetLastHealthCheck(now);
  return base::Ok();
}

base::Status LlamaCppRuntime::ensurePhisonAdaServiceReady(const base::Context& ctx, const std::string& install) {
  const logger::Logger& log = logr();
  auto layer = phisonService();
  auto prepared = layer->prepare_install_path ? layer->prepare_install_path(install)
                                              : base::Result<std::string>(install);
  if (!prepared) {
    StartModelError e{std::string(kStartServiceUnavailable), "failed to prepare phison ada_service path"};
    e.WithCause(prepared.error());
    return base::Err(e.ToError());
  }
  if (!IsASCII(install)) {
    log.Info("Phison ada_service 使用 ASCII 连接点路径", {{"install_path", install}, {"service_install_path", *prepared}});
  }
  if (auto st = ensurePhisonAdaService(ctx, *prepared); !st) {
    // Without a verified copy of the vendor's executable the service cannot run here.
    return base::Err(WrapStartModelError(kStartServiceUnavailable, st.error()));
  }
  const std::string want = layer->service_executable ? layer->service_executable(*prepared) : CurrentAdaExe(*prepared);
  log.Info("等待 Phison ada_service RUNNING 且指向当前 ada.exe", {{"ada_exe", want}});
  if (auto st = waitForPhisonAdaServiceReadyForRuntime(ctx, *layer, want, layer->ready_limit); !st) {
    log.Error("Phison ada_service 未就绪", {{"error", st.error().message()}, {"ada_exe", want}});
    StartModelError e{std::string(kStartServiceUnavailable), "phison ada_service is not ready"};
    e.WithCause(st.error()).WithDetail("ada_exe", want);
    return base::Err(e.ToError());
  }
  log.Info("Phison ada_service 已就绪", {{"ada_exe", want}});
  return base::Ok();
}

base::Status LlamaCppRuntime::ensurePhisonAdaService(const base::Context& ctx, const std::string& service_install) {
  const logger::Logger& log = logr();
  if (ctx.Done()) return ctx.Err();
  auto layer = phisonService();
  const std::string want =
      layer->service_executable ? layer->service_executable(service_install) : CurrentAdaExe(service_install);
  auto q = layer->query ? layer->query(ctx) : base::Result<platform::service::ServiceStatus>(base::Err("no service query"));
  if (q && RunsWanted(*q, want)) {
    log.Info("Phison ada_service 已运行且指向当前 ada.exe，跳过服务提权管理", {{"ada_exe", want}});
    return base::Ok();
  }
  if (!q) log.Info("Phison ada_service 状态查询未就绪，将尝试管理服务", {{"error", q.error().message()}});
  if (layer->process_with_image_path && !want.empty()) {
    auto found = layer->process_with_image_path(want);
    if (found && *found) {
      log.Info("Phison ada.exe process is already running for current runtime, skipping service elevation",
               {{"ada_exe", want}});
      return base::Ok();
    }
    if (!found) {
      log.Warn("Phison ada.exe process fallback check failed", {{"error", found.error().message()}, {"ada_exe", want}});
    }
  }
  auto admin = layer->is_admin ? layer->is_admin() : base::Result<bool>(false);
  if (!admin) {
    log.Error("检查管理员权限失败", {{"error", admin.error().message()}});
    return tl::unexpected(admin.error());
  }
  if (IsDev(*layer) && !*admin) {
    auto again = layer->query ? layer->query(ctx) : q;
    if (!again) {
      log.Warn("Phison dev-mode weak fallback check failed", {{"error", again.error().message()}, {"ada_exe", want}});
    } else if (layer->process_by_name) {
      auto named = layer->process_by_name(kAdaExe);
      if (!named) {
        log.Warn("Phison dev-mode weak process fallback check failed",
                 {{"error", named.error().message()}, {"ada_exe", want}});
      } else if (*named && isPhisonAdaServiceCompatibleForDev(again->binary_path, again->running, want)) {
        log.Warn("Phison ada_service points to a compatible Phison runtime and ada.exe exists; allowing dev-mode fallback",
                 {{"ada_exe", want}, {"service_bin_path", again->binary_path}});
        return base::Ok();
      }
    }
    log.Warn("开发模式不跳过 Phison ada_service 提权；继续通过提权 helper 管理");
  }
  auto self = layer->self_executable ? layer->self_executable() : base::Result<std::string>(base::Err("no executable"));
  if (!self) return tl::unexpected(self.error());
  log.Info("准备通过提权子进程管理 Phison ada_service", {{"install_path", service_install}});
  base::Status st = layer->ensure ? layer->ensure(ctx, *self, service_install)
                                  : base::Status(base::Err("the vendor service helper is not available"));
  if (!st) {
    log.Error("Phison ada_service 管理失败", {{"error", st.error().message()}});
    return st;
  }
  log.Info("Phison ada_service helper 已完成，等待服务状态确认", {{"install_path", service_install}});
  return base::Ok();
}

void LlamaCppRuntime::stopAdaService(const base::Context& ctx) {
  auto layer = phisonService();
  logr().Info("停止 ada_service");
  auto out = layer->stop ? layer->stop(ctx) : base::Result<std::string>(base::Err("no service control"));
  if (!out) {
    logr().Warn("停止 ada_service 失败（可能服务不存在）", {{"error", out.error().message()}, {"output", std::string()}});
  } else {
    logr().Info("停止 ada_service 成功", {{"output", *out}});
  }
}

base::Status LlamaCppRuntime::stopPhisonRuntime(const base::Context& ctx) {
  logr().Info("停止 PhisonLlamaCpp 运行时");
  stopAdaService(ctx);
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

bool LlamaCppRuntime::hasPhisonAdaServiceCandidate() {
  auto has_ada = [](const std::string& folder) {
    std::error_code ec;
    return !folder.empty() && fs::exists(fs::path(folder) / kAdaExe, ec);
  };
  for (const std::string& version : InstalledVersions()) {
    auto entry = runtimeVersionForVersion(version);
    if (!entry || NormalizeLlamaCppVariantID(entry->variant_id) != kLlamaCppVariantPhison) continue;
    if (has_ada((fs::path(vendorDir()) / version).string())) return true;
  }
  return has_ada(GetInfo().InstallPath);
}

void LlamaCppRuntime::stopAndDeletePhisonAdaService() {
  const base::Context ctx;
  stopAdaService(ctx);
  auto layer = phisonService();
  logr().Info("删除 ada_service");
  auto out = layer->remove ? layer->remove(ctx) : base::Result<std::string>(base::Err("no service control"));
  if (!out) {
    logr().Warn("删除 ada_service 失败（可能服务不存在）", {{"error", out.error().message()}, {"output", std::string()}});
  } else {
    logr().Info("删除 ada_service 成功", {{"output", *out}});
  }
}

base::Status LlamaCppRuntime::cleanupPhisonServiceBeforeRemoval(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (!hasPhisonAdaServiceCandidate()) return base::Ok();
  auto layer = phisonService();
  auto admin = layer->is_admin ? layer->is_admin() : base::Result<bool>(false);
  if (!admin) {
    logr().Error("检查管理员权限失败", {{"error", admin.error().message()}});
    return base::WrapErr(admin.error(), "检查管理员权限失败: {}");
  }
  if (!*admin) {
    if (IsDev(*layer)) {
      logr().Error("卸载运行时需要管理员权限以停止 ada_service");
      return base::Err("需要管理员权限才能卸载运行时（需停止并删除 ada_service）");
    }
    auto self = layer->self_executable ? layer->self_executable() : base::Result<std::string>(base::Err("no executable"));
    if (!self) return tl::unexpected(self.error());
    logr().Info("卸载运行时前通过提权子进程停止并移除 ada_service");
    if (!layer->remove_helper) return base::Err("the vendor service helper is not available");
    return layer->remove_helper(ctx, *self);
  }
  logr().Info("卸载运行时前停止并移除 ada_service");
  stopAndDeletePhisonAdaService();
  return base::Ok();
}

}  // namespace brindell::runtime::llama_cpp
