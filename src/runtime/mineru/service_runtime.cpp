/*
 * Starts, stops and probes service children, with the tables kept in servers_ as the shared state.
 * A start goes from startService through starting_, which merges starts of one model, to leadStart
 * and then launchAndRegister. The launch runs without the lock, and its outcome is recorded under
 * it. Stops go through takeLocked, which empties the table and cancels waiting launches.
 * launch_cancels_ and probe_timeout_ have no lock of their own and are touched only inside
 * servers_.Read or servers_.Write.
 */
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
  // Without a positive pid there is no tree to end, but Kill and CloseJob still run.
  if (cmd->pid() > 0) platform::KillProcessTree(cmd->pid());
  (void)cmd->Kill();
  cmd->CloseJob();
}

std::optional<base::Error> missingPath(const std::string& path) {
  std::error_code ec;
  // Only a definite not_found counts as missing. A path that cannot be examined, for instance for
  // lack of permission, passes here.
  if (!path.empty() && fs::status(path, ec).type() != fs::file_type::not_found) return std::nullopt;
  // An empty path skips the lookup and leaves ec clear, so the reason is supplied here.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return base::Error("stat " + path + ": " + ec.message());
}

std::vector<std::string> serviceEnv(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : utils::env::GetMustEnvs()) {
    if (!base::HasPrefix(e, "PATH=")) out.push_back(std::move(e));
  }
  const char* own_path = std::getenv("PATH");
  // dir goes first so that its programs win the lookup: "/opt/a" with an own PATH of "/usr/bin"
  // gives "PATH=/opt/a:/usr/bin". getenv returns null for an unset variable, which must not reach
  // the string.
  out.push_back("PATH=" + dir + ":" + (own_path ? own_path : ""));
  return out;
}

std::string executionProvider(const ModelInfo& model) {
  // The vendor outranks the parameter: " CPU " gives "cpu" even when execution_provider names
  // something else.
  if (base::EqualFoldASCII(base::TrimSpace(model.Vendor), "cpu")) return "cpu";
  std::string provider = base::ToLowerASCII(base::TrimSpace(speech::stringParam(model.Parameters, "execution_provider")));
  return provider.empty() ? "cpu" : provider;
}

std::string logTail(std::string_view text) {
  constexpr std::size_t kMax = 8000;
  if (text.size() <= kMax) return std::string(text);
  // For 8003 bytes start is 3. If bytes 3 and 4 are UTF-8 continuation bytes (10xxxxxx), the loop
  // moves start to 5 and 7998 bytes are returned.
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
  // Taken under the lock because CheckHealth reads it there; a pass already running keeps the
  // limit it copied.
  servers_.Write([&](auto&) { probe_timeout_ = timeout; });
}

std::optional<ModelRuntimeInfo> ServiceRuntime::RunningModel(const std::string& name) {
  return servers_.Record(name);
}

std::vector<std::shared_ptr<platform::Process>> ServiceRuntime::takeLocked(ModelServers<std::string>::Map& map,
                                                                           const std::string& name) {
  // The caller must hold the write lock and must end the returned children itself; nothing is
  // killed here.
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
  for (auto& [n, cancel] : launch_cancels_) {
    // The entry stays in launch_cancels_; the leadStart that added it removes it.
    if (name.empty() || n == name) cancel();
  }
  return gone;
}

base::Status ServiceRuntime::StopModel(const base::Context&, const std::string& model_name) {
  servers_.Write([&](auto& map) {
    // Killing inside the write lock keeps a new start of the model from passing leadStart's check
    // until the old child has been dealt with.
    for (auto& cmd : takeLocked(map, model_name)) killServiceCmd(cmd);
    // With two models registered, stopping one leaves the base's status as it was; only an empty
    // table means stopped.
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

base::Status ServiceRuntime::startService(const base::Context& ctx, const ModelInfo& model, int port,
                                          const base::Json& options, const LaunchFunc& launch) {
  // A cheap check under the read lock. A model in "error" does not count as running and goes on to
  // a new start.
  const bool running = servers_.Read([&](const auto& map) {
    auto reg = map.find(model.Name);
    return reg != map.end() && reg->second.info.RunStatus == kRunStatusRunning;
  });
  if (running) return base::Ok();
  return starting_.Run(
      ctx, model.Name, [&] { return leadStart(ctx, model, port, options, launch); },
      [&] { logr().Info("model start already under way, waiting for it", {{"model", model.Name}}); });
}

base::Status ServiceRuntime::leadStart(const base::Context& ctx, const ModelInfo& model, int port,
                                       const base::Json& options, const LaunchFunc& launch) {
  auto [launch_ctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<platform::Process> earlier;
  // The check is repeated because another start may have registered the model since startService
  // looked. Storing cancel in the same lock hold leaves no gap in which a stop would miss this
  // launch.
  const bool running = servers_.Write([&](auto& map) {
    auto reg = map.find(model.Name);
    if (reg != map.end() && reg->second.info.RunStatus == kRunStatusRunning) return true;
    launch_cancels_[model.Name] = cancel;
    // A model whose service failed its health pass is started afresh: its
    // old child goes first, so that two services never hold one model.
    if (reg != map.end()) {
      earlier = std::move(reg->second.process);
      map.erase(reg);
    }
    return false;
  });
  if (running) return base::Ok();
  // Done after the lock is released, so other models are not held up. earlier is null when there
  // was no old record, which killServiceCmd accepts.
  killServiceCmd(earlier);
  base::Status result = launchAndRegister(launch_ctx, model, port, options, launch);
  servers_.Write([&](auto&) { launch_cancels_.erase(model.Name); });
  cancel();  // releases the launch's context; the outcome is settled
  return result;
}

base::Status ServiceRuntime::launchAndRegister(const base::Context& launch_ctx, const ModelInfo& model, int port,
                                               const base::Json& options, const LaunchFunc& launch) {
  auto launched = launch(launch_ctx);
  // Nothing is registered on failure, and leadStart has already erased any old record, so a failed
  // restart leaves the model without one.
  if (!launched) return tl::unexpected(launched.error());
  bool stopped = false;
  servers_.Write([&](auto& map) {
    // A stop cancels under this same lock. It either came first and is seen here, or comes later
    // and finds the model in the map; checking outside the lock would let a stopped service be
    // registered.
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
    // Err() holds an error here because stopped is set only when the context is done.
    result = base::Err(ErrStartModelContext(launch_ctx.Err().error()));
  } else {
    logr().Info("model service ready", {{"model", model.Name}, {"port", port}, {"pid", launched->cmd->pid()}});
  }
  return result;
}

base::Status ServiceRuntime::CheckHealth() {
  // Copied once, so the probes below need not touch the guarded field.
  const auto limit = servers_.Read([this](const auto&) { return probe_timeout_; });
  ServersHealth health = servers_.CheckHealth(RuntimeType(), [&](const std::string&, const auto& r) -> std::optional<base::Status> {
    // Checked before the GET, so that another process answering at the same address cannot pass
    // for the ended child.
    if (RuntimeProcessExited(r.process)) return base::Err(base::Error(exited_text_));
    // Each model gets a fresh context with the full limit, so a slow one does not use up the next
    // one's time.
    auto [probe_ctx, cancel] = base::WithTimeout(base::Context(), limit);
    return CheckHTTPStatus(probe_ctx, r.entry, Deps().health_http_get);
  });
  SetLastHealthCheck(health.now);
  // When no model was probed the status stays as it is, so an idle runtime does not turn to
  // running.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> ServiceRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  if (models) servers_.Overlay(*models, ModelServers<std::string>::Unstarted::kStoppedWhereUnset);
  return models;
}

}  // namespace brindell::runtime::mineru
