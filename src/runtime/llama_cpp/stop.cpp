// Stopping llama-server children (a shutdown request, then force and a sweep
// for strays of the same install folder), the health check of the running
// models, and the runtime's uninstall and install hooks.
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/server/start_error.h"

#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

// True iff path lies inside folder (both made absolute and cleaned).
bool Inside(const std::string& path, const std::string& folder) {
  // The test compares whole path components: with folder /r/llama, the path /r/llama/b1/server
  // gives "b1/server" and passes, /r/llama2/server gives "../llama2/server" and fails, and the
  // folder itself gives "." and fails. An empty folder or a failed absolute() also answers false,
  // so callers leave processes alone when in doubt.
  std::error_code ec;
  fs::path p = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  fs::path f = fs::absolute(folder, ec).lexically_normal();
  if (ec || folder.empty()) return false;
  auto rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

// Stops the child first and drops its map entry only afterwards, working throughout on the copy of
// the entry taken at the start. A model that is not running counts as stopped, so repeated calls
// succeed.
base::Status LlamaCppRuntime::StopModel(const base::Context& ctx, const std::string& model_name) {
  std::optional<ModelRuntimeInfo> entry = RunningModel(model_name);
  // This variant has its own stop path, which has to handle the map, the pids and the status
  // itself: nothing below runs for it.
  if (entry && entry->LlamaCppVariant == kLlamaCppVariantPhison) return stopPhisonModel(ctx, model_name);
  logr().Info("开始停止模型", {{"model", model_name}});
  if (!entry) {
    logr().Warn("模型未运行", {{"model", model_name}});
    return base::Ok();
  }
  // The folder recorded with the entry wins over the runtime's current one, because the sweep
  // looks for the executable this model was started from.
  std::string install = entry->RuntimeInstallPath.empty() ? GetInfo().InstallPath : entry->RuntimeInstallPath;
  // A stop that has begun always completes: the caller's cancellation is not passed on.
  stopLlamaServerProcess(model_name, install, timings().graceful_wait, *entry);

  std::vector<int> pids;
  bool empty = false;
  // The erase, the empty check and the pid list share one Write, so they describe the same state
  // of the map even when other models start or stop at the same time.
  servers_.Write([&](auto& map) {
    auto it = map.find(model_name);
    // A start that replaced the entry meanwhile keeps its own.
    if (it != map.end() && it->second.process == entry->cmd) map.erase(it);
    empty = map.empty();
    pids = ModelServers<>::PidsOf(map);
  });
  if (entry->cmd) untrackChild(entry->cmd->pid());
  // The status becomes stopped only with the last model gone. While others run it is left as it is
  // and just the pid list is replaced.
  if (empty) {
    SetStatus(kRunStatusStopped);
    SetPids({});
    logr().Info("所有模型已停止，运行时状态设置为 stopped");
  } else {
    SetPids(std::move(pids));
  }
  logr().Info("模型停止成功", {{"model", model_name}});
  return base::Ok();
}

void LlamaCppRuntime::stopLlamaServerProcess(const std::string& name, const std::string& install_path,
                                             std::chrono::milliseconds wait, const ModelRuntimeInfo& entry) {
  stopLlamaServerProcessWithin(base::Context(), name, install_path, wait, entry);
}

// Tries the shutdown request and a wait of at most the given length, then falls back to force.
// Without a process handle there is nothing to ask or wait for, so only the sweep of the install
// folder remains.
void LlamaCppRuntime::stopLlamaServerProcessWithin(const base::Context& ctx, const std::string& name,
                                                   const std::string& install_path, std::chrono::milliseconds wait,
                                                   const ModelRuntimeInfo& entry) {
  if (!entry.cmd) {
    forceStopLlamaServer(nullptr, name, install_path);
    return;
  }
  logr().Info("sending llama-server graceful shutdown",
              {{"model", name}, {"pid", entry.cmd->pid()}, {"port", entry.Port}});
  // The order of the two calls matters: a request that fails or is refused skips the wait and goes
  // straight to force, instead of spending the whole limit on a server that was never told to end.
  if (requestLlamaServerShutdown(name, entry) && waitForLlamaServerExit(entry.cmd, name, wait, ctx)) {
    // Collects the ended child and whatever it left in its group.
    entry.cmd->CloseJob();
    return;
  }
  logr().Warn("llama-server graceful shutdown did not complete, forcing termination", {{"model", name}});
  forceStopLlamaServer(entry.cmd, name, install_path);
}

bool LlamaCppRuntime::requestLlamaServerShutdown(const std::string& name, const ModelRuntimeInfo& entry) {
  // Without a port there is no address to post to; false sends the caller on to forced
  // termination.
  if (entry.Port <= 0) {
    logr().Warn("llama-server graceful shutdown skipped: missing port", {{"model", name}});
    return false;
  }
  const auto limit = timings().shutdown_request;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  std::string url = fmt::format("http://127.0.0.1:{}/shutdown", entry.Port);
  net::Client client(net::ClientOptions{.connect_timeout = limit, .timeout = limit});
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  auto r = client.Do(ctx, req, 1 << 20);
  cancel();
  if (!r) {
    logr().Warn("llama-server graceful shutdown request failed",
                {{"model", name}, {"url", url}, {"error", r.error().message()}});
    return false;
  }
  // A 2xx answer says only that the server took the request. Whether the process really ended is
  // decided by waitForLlamaServerExit.
  if (r->status >= 200 && r->status <= 299) {
    logr().Info("llama-server graceful shutdown requested", {{"model", name}, {"url", url}, {"status", r->status}});
    return true;
  }
  logr().Warn("llama-server graceful shutdown request returned non-2xx",
              {{"model", name}, {"url", url}, {"status", r->status}});
  return false;
}

// False means the child was not seen to end, either because the limit passed or because parent was
// cancelled. A null child has nothing to wait for and counts as exited.
bool LlamaCppRuntime::waitForLlamaServerExit(const std::shared_ptr<platform::Process>& child, const std::string& name,
                                             std::chrono::milliseconds limit, const base::Context& parent) {
  if (!child) return true;
  std::string timeout = base::FormatDuration(limit);
  logr().Info("waiting for llama-server process exit", {{"model", name}, {"timeout", timeout}});
  // The handle's own wait, not a look at /proc: a killed child is a zombie
  // there before it is reaped, and callers rely on it being gone on return.
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  if (!child->Wait(ctx)) {
    logr().Warn("llama-server wait timed out, continuing runtime cleanup", {{"model", name}, {"timeout", timeout}});
    return false;
  }
  logr().Info("llama-server process exited", {{"model", name}});
  return true;
}

// Kills the child with its tree, then sweeps the install folder, then waits for the child. With a
// null child just the sweep runs. Nothing is returned: failures are logged and the caller carries
// on with its cleanup.
void LlamaCppRuntime::forceStopLlamaServer(const std::shared_ptr<platform::Process>& child, const std::string& name,
                                           const std::string& install_path) {
  if (child) {
    logr().Warn("failed to signal llama-server, forcing termination", {{"model", name}});
    platform::KillProcessTree(child->pid());
    // A failed kill is an error only while the child still lives; one that ended in the meantime
    // is the result wanted here.
    if (auto st = child->Kill(); !st && !RuntimeProcessExited(child)) {
      logr().Error("failed to kill llama-server process", {{"model", name}, {"error", st.error().message()}});
    }
    child->CloseJob();
  }
  sweepStrays(install_path, child ? child->pid() : 0);
  // The result is ignored on purpose of the flow: after forced_wait at the latest, the stop goes
  // on even if the exit was not seen.
  if (child) waitForLlamaServerExit(child, name, timings().forced_wait);
}

void LlamaCppRuntime::sweepStrays(const std::string& install_path, pid_t except) {
  if (install_path.empty()) return;
  std::string exe = llamaServerExecutableAbsForInstallPath(install_path);
  // Only this runtime's own builds are swept, never a llama-server elsewhere on the machine.
  std::string own = (fs::path(RootPath()) / RuntimeName()).string();
  if (!Inside(exe, own)) {
    logr().Warn("llama-server sweep skipped: executable outside the runtime folder", {{"path", exe}});
    return;
  }
  std::vector<pid_t> ended;
  // The other live children are handed over as the ones to spare, so stopping one model does not
  // end another served from the same executable. The child being stopped is left out of that list
  // and can still be swept.
  auto st = platform::TerminateOwnProcessesWithImagePath(exe, liveChildrenExcept(except), &ended);
  for (pid_t pid : ended) logr().Info("已结束占用目标 exe 的进程", {{"pid", pid}});
  if (!st) logr().Debug("llama-server sweep failed", {{"path", exe}, {"error", st.error().message()}});
}

// Handles a server that ended without StopModel. It does not erase the slot itself: the pid list
// and the stopped status follow from what servers_ holds at this point.
void LlamaCppRuntime::serverExited(const std::string& name, const ModelServers<>::Slot& gone,
                                   const platform::ExitStatus& status) {
  const pid_t pid = gone.process ? gone.process->pid() : 0;
  logr().Warn("llama-server exited, model marked stopped",
              {{"model", name}, {"pid", pid}, {"status", status.String()}});
  if (pid > 0) untrackChild(pid);
  std::vector<int> pids = servers_.Pids();
  // The empty check has to come before SetPids, which moves the list away.
  if (pids.empty()) SetStatus(kRunStatusStopped);
  SetPids(std::move(pids));
  invalidateModelCatalog();
}

base::Status LlamaCppRuntime::CheckHealth() {
  const auto limit = timings().health_request;
  ServersHealth health =
      servers_.CheckHealth(kNameLlamaCpp, [&](const std::string&, const auto& slot) -> std::optional<base::Status> {
        // The handle is asked before the port, so a dead child fails at once, even if some other
        // process now answers on its port.
        if (RuntimeProcessExited(slot.process)) return base::Err("llama-server process exited");
        auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
        return CheckHTTPStatus(ctx, fmt::format("http://127.0.0.1:{}/props", slot.info.Port), Deps().health_http_get);
      });
  SetLastHealthCheck(health.now);
  // With nothing probed the run status stays as it was; just the time of the check is recorded.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Status LlamaCppRuntime::Uninstall(const base::Context& ctx) {
  logr().Info("开始卸载 llama.cpp 运行时");
  logr().Info("停止所有运行中的模型");
  // TakeAll empties the map up front, so the loop owns the slots. No shutdown request is sent
  // here, unlike in StopModel: each child is killed directly.
  ModelServers<>::Map slots = servers_.TakeAll();
  const std::string fallback = GetInfo().InstallPath;
  for (auto& [name, slot] : slots) {
    const ModelRuntimeInfo& e = slot.info;
    logr().Info("停止模型", {{"model", name}});
    if (e.cmd) {
      platform::KillProcessTree(e.cmd->pid());
      e.cmd->CloseJob();
      untrackChild(e.cmd->pid());
    }
    // The package goes: nothing of this folder's build may keep running.
    std::string install = e.RuntimeInstallPath.empty() ? fallback : e.RuntimeInstallPath;
    // The same folder gate as in sweepStrays, but with an empty list of processes to spare.
    if (!install.empty()) {
      std::string exe = llamaServerExecutableAbsForInstallPath(install);
      if (Inside(exe, (fs::path(RootPath()) / RuntimeName()).string())) {
        (void)platform::TerminateOwnProcessesWithImagePath(exe, {});
      }
    }
  }
  // A model may have been started since TakeAll; its entry then keeps the status and pids from
  // being cleared.
  if (servers_.Read([](const auto& map) { return map.empty(); })) {
    SetStatus(kRunStatusStopped);
    SetPids({});
  }
  // The base uninstall comes last, after the children were killed. If it fails, the models stay
  // stopped and the error is returned.
  if (auto st = BaseRuntime::Uninstall(ctx); !st) {
    logr().Error("卸载llama.cpp失败", {{"error", st.error().message()}});
    return st;
  }
  logr().Info("llama.cpp 运行时卸载完成");
  return base::Ok();
}

base::Status LlamaCppRuntime::BeforeInstall(const base::Context& ctx) { return ctx.Err(); }

// A cancelled context ends this before the service is looked for, and a failed cleanup is returned
// to the caller.
base::Status LlamaCppRuntime::BeforeUninstall(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  if (!hasPhisonAdaServiceCandidate()) return base::Ok();
  return cleanupPhisonServiceBeforeRemoval(ctx);
}

}  // namespace brindell::runtime::llama_cpp
