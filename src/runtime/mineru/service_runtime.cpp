#include "runtime/mineru/service_runtime.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/speech/params.h"
#include "utils/env/env.h"

#include <cstdlib>
#include <filesystem>

namespace brindell::runtime::mineru {

namespace fs = std::filesystem;

void killServiceCmd(const std::shared_ptr<platform::Process>& cmd) {
  if (!cmd) return;
  if (cmd->pid() > 0) platform::KillProcessTree(cmd->pid());
  (void)cmd->Kill();
  cmd->CloseJob();
}

std::optional<base::Error> missingPath(const std::string& path) {
  std::error_code ec;
  if (!path.empty() && fs::status(path, ec).type() != fs::file_type::not_found) return std::nullopt;
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return base::Error("stat " + path + ": " + ec.message());
}

std::vector<std::string> serviceEnv(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : utils::env::GetMustEnvs()) {
    if (!base::HasPrefix(e, "PATH=")) out.push_back(std::move(e));
  }
  const char* own_path = std::getenv("PATH");
  out.push_back("PATH=" + dir + ":" + (own_path ? own_path : ""));
  return out;
}

std::string executionProvider(const ModelInfo& model) {
  if (base::EqualFoldASCII(base::TrimSpace(model.Vendor), "cpu")) return "cpu";
  std::string provider = base::ToLowerASCII(base::TrimSpace(speech::stringParam(model.Parameters, "execution_provider")));
  return provider.empty() ? "cpu" : provider;
}

std::string logTail(std::string_view text) {
  constexpr std::size_t kMax = 8000;
  if (text.size() <= kMax) return std::string(text);
  std::size_t start = text.size() - kMax;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

ServiceRuntime::ServiceRuntime(BaseRuntimeArgs args, std::string exited_text)
    : BaseRuntime(std::move(args)), exited_text_(std::move(exited_text)), servers_(&killServiceCmd) {}

ServiceRuntime::~ServiceRuntime() {
  // Also cancels the starts still waiting.
  for (auto& cmd : servers_.Write([this](auto& map) { return takeLocked(map, ""); })) killServiceCmd(cmd);
}

std::string ServiceRuntime::CurrentPlatformVendor() { return Deps().detect_vendor ? Deps().detect_vendor() : ""; }

base::Status ServiceRuntime::Start(const base::Context&) { return base::Ok(); }

base::Status ServiceRuntime::Stop(const base::Context& ctx) { return StopModel(ctx, ""); }

void ServiceRuntime::SetHealthProbeTimeout(std::chrono::milliseconds timeout) {
  servers_.Write([&](auto&) { probe_timeout_ = timeout; });
}

std::optional<ModelRuntimeInfo> ServiceRuntime::RunningModel(const std::string& name) {
  return servers_.Record(name);
}

std::vector<std::shared_ptr<platform::Process>> ServiceRuntime::takeLocked(ModelServers<std::string>::Map& map,
                                                                           const std::string& name) {
  std::vector<std::shared_ptr<platform::Process>> gone;
  for (auto it = map.begin(); it != map.end();) {
    if (!name.empty() && it->first != name) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second.process));
    it = map.erase(it);
  }
  // A stop also ends a start still waiting for readiness, or its service
  // would come up after the stop and run unrecorded.
  for (auto& [n, start] : starting_) {
    if (name.empty() || n == name) start->cancel();
  }
  return gone;
}

base::Status ServiceRuntime::StopModel(const base::Context&, const std::string& model_name) {
  servers_.Write([&](auto& map) {
    for (auto& cmd : takeLocked(map, model_name)) killServiceCmd(cmd);
    if (map.empty()) {
      SetStatus(kRunStatusStopped);
      SetPids({});
    }
  });
  return base::Ok();
}

base::Status ServiceRuntime::Uninstall(const base::Context& ctx) {
  (void)StopModel(ctx, "");
  return BaseRuntime::Uninstall(ctx);
}

void ServiceRuntime::finishModelStart(const std::string& name, const std::shared_ptr<PendingStart>& start,
                                      base::Status err) {
  servers_.Write([&](auto&) {
    auto it = starting_.find(name);
    if (it != starting_.end() && it->second == start) starting_.erase(it);
  });
  start->cancel();  // releases the launch's context; the outcome is settled
  {
    std::lock_guard lock(start->mu);
    start->err = std::move(err);
    start->done = true;
  }
  start->cv.notify_all();
}

base::Status ServiceRuntime::startService(const base::Context& ctx, const ModelInfo& model, int port,
                                          const base::Json& options, const LaunchFunc& launch) {
  std::shared_ptr<PendingStart> start;
  bool joined = false;
  std::shared_ptr<platform::Process> earlier;
  base::Context launch_ctx;
  const bool running = servers_.Write([&](auto& map) {
    auto reg = map.find(model.Name);
    if (reg != map.end() && reg->second.info.RunStatus == kRunStatusRunning) return true;
    if (auto it = starting_.find(model.Name); it != starting_.end()) {
      start = it->second;
      joined = true;
    } else {
      start = std::make_shared<PendingStart>();
      auto [c, cancel] = base::WithCancel(ctx);
      launch_ctx = c;
      start->cancel = std::move(cancel);
      starting_[model.Name] = start;
      // A model whose service failed its health pass is started afresh: its
      // old child goes first, so that two services never hold one model.
      if (reg != map.end()) {
        earlier = std::move(reg->second.process);
        map.erase(reg);
      }
    }
    return false;
  });
  if (running) return base::Ok();
  if (joined) {
    logr().Info("model start already under way, waiting for it", {{"model", model.Name}});
    std::uint64_t cb = ctx.OnDone([start] {
      std::lock_guard lock(start->mu);
      start->cv.notify_all();
    });
    std::unique_lock lock(start->mu);
    start->cv.wait(lock, [&] { return start->done || ctx.Done(); });
    const bool done = start->done;
    base::Status result = start->err;
    lock.unlock();
    ctx.RemoveCallback(cb);
    if (!done) return base::Err(ErrStartModelContext(ctx.Err().error()));
    return result;
  }
  killServiceCmd(earlier);

  auto launched = launch(launch_ctx);
  if (!launched) {
    finishModelStart(model.Name, start, tl::unexpected(launched.error()));
    return tl::unexpected(launched.error());
  }
  bool stopped = false;
  servers_.Write([&](auto& map) {
    if (launch_ctx.Done()) {
      stopped = true;
    } else {
      const base::Time now = base::Time::Now();
      ModelServers<std::string>::Slot r;
      r.process = launched->cmd;
      r.entry = launched->health_url;
      r.info.Name = model.Name;
      r.info.InferenceEngine = RuntimeType();
      r.info.RunStatus = std::string(kRunStatusRunning);
      r.info.InstallStatus = std::string(kInstallStatusInstalled);
      r.info.StartTime = now;
      r.info.Options = options;
      r.info.Port = port;
      r.info.cmd = launched->cmd;
      map[model.Name] = std::move(r);
      SetStatus(kRunStatusRunning);
      SetStartTime(now);
      SetLastHealthCheck(now);
    }
  });
  base::Status result = base::Ok();
  if (stopped) {
    // Stopped (or given up) between readiness and registration.
    killServiceCmd(launched->cmd);
    result = base::Err(ErrStartModelContext(launch_ctx.Err().error()));
  } else {
    logr().Info("model service ready", {{"model", model.Name}, {"port", port}, {"pid", launched->cmd->pid()}});
  }
  finishModelStart(model.Name, start, result);
  return result;
}

base::Status ServiceRuntime::CheckHealth() {
  const auto limit = servers_.Read([this](const auto&) { return probe_timeout_; });
  ServersHealth health = servers_.CheckHealth(RuntimeType(), [&](const std::string&, const auto& r) -> std::optional<base::Status> {
    if (RuntimeProcessExited(r.process)) return base::Err(base::Error(exited_text_));
    auto [probe_ctx, cancel] = base::WithTimeout(base::Context(), limit);
    return CheckHTTPStatus(probe_ctx, r.entry, Deps().health_http_get);
  });
  SetLastHealthCheck(health.now);
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> ServiceRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  if (models) servers_.Overlay(*models, ModelServers<std::string>::Unstarted::kStoppedWhereUnset);
  return models;
}

}  // namespace brindell::runtime::mineru
