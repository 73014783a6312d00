/*
 * Runs one ComfyUI server process that all started models share. The first StartModel writes the
 * model path file, launches the Python server, waits until its port accepts and /system_stats
 * answers 200, and only then records it as running; later starts just add a model to it. StopModel
 * takes a model away and ends the process with the last one, while CheckHealth probes the server
 * and updates the records. mu_ guards the process, the port and the per-model tables, and the
 * helpers that touch them expect it to be held already.
 */
#include "runtime/comfyui/runtime.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

namespace brindell::runtime::comfyui {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogTailBytes = 8000;

base::Error StartErrorWith(std::string_view code, std::string message, const std::string& key, base::Json value) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithDetail(key, std::move(value));
  return e.ToError();
}

base::Error StartErrorCaused(std::string_view code, std::string message, const base::Error& cause) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithCause(cause);
  return e.ToError();
}

// Only a "does not exist" answer counts as missing.
bool Missing(const std::string& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// The child runs in the install folder, so a relative path would be looked up from there and not
// from this process's directory. Cleaning works on the text alone, turning /opt/a/../b into /opt/b
// without resolving links. If no absolute path can be made, the given one is cleaned.
std::string AbsoluteClean(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

void EndProcess(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  // The tree goes first, so that processes the server started end with it. Kill may then find
  // nothing left, so its result is dropped. A pid of 0 or below names no single process and is not
  // passed on.
  if (proc->pid() > 0) platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
  proc->CloseJob();
}

// GET /system_stats of the server on port; the answer's status.
base::Result<int> SystemStats(int port, std::chrono::milliseconds timeout) {
  // Any HTTP status counts as a result, and callers compare it with 200. The fresh context means
  // that the timeout bounds the call, not the cancelling of a start.
  net::Client client(net::ClientOptions{.timeout = timeout});
  auto resp = client.Get(base::Context(), fmt::format("http://127.0.0.1:{}/system_stats", port));
  if (!resp) return tl::unexpected(resp.error());
  return resp->status;
}

}  // namespace

std::string ExtraModelPathsYAML(const std::string& models_root) {
  std::string out = "brindell:\n";
  out += "    base_path: " + models_root + "\n";
  for (std::string_view dir : kModelSubDirs) out += fmt::format("    {}: {}\n", dir, dir);
  return out;
}

ComfyUIRuntime::ComfyUIRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), workflows_(Log()->Logger()) {
  if (auto st = workflows_.LoadTemplates(); !st) {
    logr().Warn("Failed to load ComfyUI workflow templates", {{"error", st.error().message()}});
  }
}

ComfyUIRuntime::~ComfyUIRuntime() {
  std::lock_guard lock(mu_);
  EndProcess(cmd_);
}

void ComfyUIRuntime::SetTimings(ComfyUITimings timings) {
  // The timings have a lock of their own because launchLocked and CheckHealth read them while they
  // hold mu_. A launch works on the copy it took, so a later change does not touch it.
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

ComfyUITimings ComfyUIRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

int ComfyUIRuntime::Port() {
  std::lock_guard lock(mu_);
  return port_;
}

std::string ComfyUIRuntime::ActiveModel() {
  std::lock_guard lock(mu_);
  return active_model_;
}

std::optional<ModelRuntimeInfo> ComfyUIRuntime::RunRecord(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = model_runtime_.find(name);
  if (it == model_runtime_.end()) return std::nullopt;
  return it->second;
}

std::string ComfyUIRuntime::comfyuiModelsRoot() {
  std::string models = ModelsDir();
  // With the models folder set to /m the root is /m/comfyui; with a blank one and the runtime root
  // /data it is /data/models/comfyui.
  if (base::TrimSpace(models).empty()) return (fs::path(RootPath()) / "models" / "comfyui").string();
  return (fs::path(models) / "comfyui").string();
}

base::Status ComfyUIRuntime::ensureComfyUIModelDirs() {
  const fs::path root = comfyuiModelsRoot();
  for (std::string_view dir : kModelSubDirs) {
    if (auto st = base::MakeDirs((root / dir).string(), 0755); !st) return st;
  }
  return base::Ok();
}

std::string ComfyUIRuntime::interpreterPath() {
  // python_embeded is the folder's name on disk, so its spelling must stay.
  const fs::path install = GetInfo().InstallPath;
#ifdef _WIN32
  return AbsoluteClean(install / "python_embeded" / "python.exe");
#else
  return AbsoluteClean(install / "python_embeded" / "bin" / "python3");
#endif
}

std::string ComfyUIRuntime::scriptPath() {
  return AbsoluteClean(fs::path(GetInfo().InstallPath) / "ComfyUI" / "main.py");
}

// Reads port_ and the runtime's start time, so both must be set before a record is made. A model
// that joins a running server gets the start time of the process, not its own.
ModelRuntimeInfo ComfyUIRuntime::newRunRecord(const std::string& name, const base::Json& options) {
  ModelRuntimeInfo r;
  r.Name = name;
  r.InferenceEngine = std::string(kNameComfyUI);
  r.RunStatus = std::string(kRunStatusRunning);
  r.InstallStatus = std::string(kInstallStatusInstalled);
  r.StartTime = runTimes().start;
  r.Options = options;
  r.Port = port_;
  return r;
}

base::Status ComfyUIRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                        const base::Json& options) {
  const logger::Logger& log = logr();
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  ComfyUIModelOptions parsed = NewComfyUIModelOptions();
  parsed.FromMap(options);

  // Held for the whole start, so that prompts and health checks wait for it.
  std::lock_guard lock(mu_);
  // The port argument has no effect on this path. If the server runs on 9001 and the caller asks
  // for 9002, the record says 9001, because newRunRecord takes port_. Starting a known model again
  // replaces its options and makes it active.
  if (running_) {
    log.Info("ComfyUI already running, reusing existing process", {{"model", model.Name}, {"port", port_}});
    models_.insert(model.Name);
    model_runtime_[model.Name] = newRunRecord(model.Name, options);
    model_opts_.insert_or_assign(model.Name, parsed);
    active_model_ = model.Name;
    return base::Ok();
  }

  auto yaml = writeExtraModelPaths();
  if (!yaml) return tl::unexpected(yaml.error());
  return launchLocked(ctx, model, port, options, parsed, *yaml);
}

base::Result<std::string> ComfyUIRuntime::writeExtraModelPaths() {
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    log.Error("Runtime not installed, cannot start");
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  const std::string install = info.InstallPath;
  if (Missing(install)) {
    log.Error("Installation path does not exist", {{"path", install}});
    SetInstallStatus(kInstallStatusError);
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", "path", install));
  }
  const std::string root = comfyuiModelsRoot();
  if (auto st = ensureComfyUIModelDirs(); !st) {
    log.Warn("Failed to create ComfyUI model directories", {{"error", st.error().message()}});
  }
  const std::string yaml = (fs::path(install) / "ComfyUI" / kExtraModelPathsFile).string();
  // Written anew at each launch, so edits made by hand are lost. The atomic write keeps a reader
  // from seeing half a file.
  if (auto st = base::WriteFileAtomic(yaml, ExtraModelPathsYAML(root), 0644); !st) {
    log.Error("Failed to write extra_model_paths.yaml", {{"path", yaml}, {"error", st.error().message()}});
    return base::Err(StartErrorCaused(kStartProcessStartFailed, "failed to write extra_model_paths.yaml", st.error()));
  }
  log.Info("Generated extra_model_paths.yaml", {{"path", yaml}, {"model_storage", root}});
  return yaml;
}

// Leaves the process handle, the port and the model tables untouched until the server has
// answered, so a failed launch has only the child to clean up.
base::Status ComfyUIRuntime::launchLocked(const base::Context& ctx, const ModelInfo& model, int port,
                                          const base::Json& options, const ComfyUIModelOptions& parsed,
                                          const std::string& yaml) {
  const logger::Logger& log = logr();
  const std::string install = GetInfo().InstallPath;
  const std::string python = interpreterPath();
  if (Missing(python)) {
    log.Error("python.exe not found", {{"path", python}});
    return base::Err(StartErrorWith(kStartExecutableMissing, "python.exe not found", "path", python));
  }
  const std::string script = scriptPath();
  if (Missing(script)) {
    log.Error("ComfyUI main.py not found");
    return base::Err(StartErrorWith(kStartExecutableMissing, "ComfyUI main.py not found", "path", script));
  }

  ServerChildSpec spec;
  spec.executable = python;
  // Order matters: -s belongs to Python and keeps the user's own site-packages out, while what
  // follows the script goes to ComfyUI. The loopback address must match the one SystemStats and
  // api_url_ use.
  spec.args = {"-s",
               script,
               "--listen",
               "127.0.0.1",
               "--port",
               std::to_string(port),
               "--disable-auto-launch",
               "--extra-model-paths-config",
               AbsoluteClean(yaml)};
#ifdef _WIN32
  spec.args.push_back("--windows-standalone-build");
#endif
  spec.dir = install;
  spec.env = utils::env::GetMustEnvs();
  auto out_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo);
  auto err_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError);
  spec.std_out = [out_log](std::string_view d) { out_log->Write(d); };
  spec.std_err = [err_log](std::string_view d) { err_log->Write(d); };
  log.Info("Starting ComfyUI", {{"executable", python}, {"params", base::Join(spec.args, " ")}});
  // Cleared before the launch, so that the tail in a start error shows this run and not the one
  // before.
  Log()->ResetRecentLog();
  const ComfyUITimings t = timings();
  ServerStartPlan plan;
  plan.spec = std::move(spec);
  plan.limit = t.ready_limit;
  plan.step = t.ready_step;
  plan.ready = ReadyWhenItsPortAccepts(port);
  plan.start_failed = "failed to start ComfyUI";
  // Waiting out the port limit for a server that is already gone helps nobody.
  plan.exited = "ComfyUI process exited unexpectedly";
  plan.timed_out = "timeout waiting for ComfyUI port";
  plan.log_tail = [this] {
    std::string recent = Log()->RecentRuntimeLogText();
    // Keeps the end of the log, which is nearest to the failure. Of 10000 bytes, substr(2000)
    // leaves the last 8000.
    return recent.size() > kLogTailBytes ? recent.substr(recent.size() - kLogTailBytes) : recent;
  };
  plan.tail_on_timeout = false;
  auto started = StartReadyServer(ctx, std::move(plan));
  if (!started) return tl::unexpected(started.error());
  std::unique_ptr<ServerChild> child = std::move(*started);

  auto stats = SystemStats(port, t.stats_timeout);
  if (!stats) {
    log.Warn("ComfyUI health check failed after startup", {{"error", stats.error().message()}});
    // cmd_ does not hold this child yet, so StopModel and the destructor could not end it later.
    child->KillAndWait();
    return base::Err(
        StartErrorCaused(kStartStartupTimeout, "ComfyUI health check failed after startup", stats.error()));
  }
  if (*stats != 200) {
    log.Warn("ComfyUI health check returned non-200", {{"status", *stats}});
    child->KillAndWait();
    return base::Err(StartErrorWith(kStartStartupTimeout, "ComfyUI health check returned non-200", "status_code",
                                    std::to_string(*stats)));
  }

  recordStartedLocked(model, port, options, parsed, child->Release());
  return base::Ok();
}

void ComfyUIRuntime::recordStartedLocked(const ModelInfo& model, int port, const base::Json& options,
                                         const ComfyUIModelOptions& parsed, std::shared_ptr<platform::Process> proc) {
  // The child already leads a process group of its own that ends with its
  // last handle, which stands in for the kill-on-close job.
  std::shared_ptr<platform::Process> replaced = std::move(cmd_);
  cmd_ = std::move(proc);
  // On a first start this is null and nothing happens. After CheckHealth saw the process exit,
  // running_ is false while cmd_ still holds the old handle, and the next start closes it here.
  EndProcess(replaced);  // the process of a server found dead earlier
  port_ = port;
  api_url_ = fmt::format("http://127.0.0.1:{}", port);
  running_ = true;
  models_.insert(model.Name);
  model_opts_.insert_or_assign(model.Name, parsed);
  active_model_ = model.Name;
  const base::Time now = base::Time::Now();
  SetStatus(kRunStatusRunning);
  SetStartTime(now);
  SetLastHealthCheck(now);
  model_runtime_[model.Name] = newRunRecord(model.Name, options);
  logr().Info("ComfyUI started successfully", {{"port", port}, {"pid", cmd_->pid()}, {"model", model.Name}});
}

base::Status ComfyUIRuntime::StopModel(const base::Context&, const std::string& model_name) {
  std::lock_guard lock(mu_);
  models_.erase(model_name);
  model_runtime_.erase(model_name);
  model_opts_.erase(model_name);
  // Done after the erase, so the stopped model cannot be picked again. With models a and b and a
  // active, stopping a makes b active, while stopping b changes nothing here.
  if (active_model_ == model_name) active_model_ = models_.empty() ? "" : *models_.begin();
  logr().Info("Model removed from ComfyUI", {{"model", model_name}, {"remaining", models_.size()}});
  // Stopping a name that was not started is no error: nothing is erased, and the process ends only
  // if no model is left.
  if (models_.empty()) shutdownProcess();
  return base::Ok();
}

// Can be called twice, since EndProcess accepts null. It leaves models_ alone: StopModel calls it
// with models_ already empty, and Uninstall clears it itself.
void ComfyUIRuntime::shutdownProcess() {
  logr().Info("Shutting down ComfyUI process");
  EndProcess(cmd_);
  cmd_.reset();
  port_ = 0;
  api_url_.clear();
  running_ = false;
  SetStatus(kRunStatusStopped);
  SetPids({});
  model_runtime_.clear();
  model_opts_.clear();
  active_model_.clear();
}

std::vector<std::string> ComfyUIRuntime::markAllModelsErrorLocked(base::Time when, const base::Error& err) {
  std::vector<std::string> names;
  for (auto& [name, rec] : model_runtime_) {
    rec.RunStatus = std::string(kRunStatusError);
    rec.LastHealthCheck = when;
    rec.HealthError = err.message();
    names.push_back(name);
  }
  // names is empty only when there were no run records. The models are then taken from models_ and
  // given records, so that the error still names them.
  if (!names.empty()) return names;
  for (const auto& name : models_) {
    ModelRuntimeInfo rec = newRunRecord(name, base::Json());
    rec.Options = base::Json();
    rec.RunStatus = std::string(kRunStatusError);
    rec.LastHealthCheck = when;
    rec.HealthError = err.message();
    model_runtime_[name] = std::move(rec);
    names.push_back(name);
  }
  return names;
}

base::Status ComfyUIRuntime::CheckHealth() {
  std::lock_guard lock(mu_);
  const base::Time now = base::Time::Now();
  // With no server there is nothing to probe, so this reports Ok. The same holds once an exit was
  // noticed: running_ is false then, and the status set at that time is left as it is.
  if (!running_ || port_ == 0) {
    SetLastHealthCheck(now);
    return base::Ok();
  }
  // running_ is cleared only when the process is gone, so that the next StartModel launches a new
  // one. After a missing or bad answer it stays true, and a later check can bring the models back
  // to running. err is moved last, after the records have copied its message.
  auto fail = [&](base::Error err, bool process_gone) -> base::Status {
    std::vector<std::string> names = markAllModelsErrorLocked(now, err);
    if (process_gone) running_ = false;
    SetStatus(kRunStatusError);
    SetLastHealthCheck(now);
    return base::Err(RuntimeHealthError(std::string(kNameComfyUI), std::move(names), std::move(err)).ToError());
  };
  // Checked first, because a dead process needs no wait for the stats timeout.
  if (RuntimeProcessExited(cmd_)) return fail(base::Error("ComfyUI process exited"), true);
  auto stats = SystemStats(port_, timings().stats_timeout);
  if (!stats) return fail(base::Wrap(stats.error(), "ComfyUI health check failed: {}"), false);
  if (*stats != 200) return fail(base::Error(fmt::format("ComfyUI health check returned status {}", *stats)), false);
  for (auto& [name, rec] : model_runtime_) {
    rec.RunStatus = std::string(kRunStatusRunning);
    rec.LastHealthCheck = now;
    rec.HealthError.clear();
  }
  SetStatus(kRunStatusRunning);
  SetLastHealthCheck(now);
  return base::Ok();
}

base::Status ComfyUIRuntime::Uninstall(const base::Context& ctx) {
  {
    // The server is ended before the base class begins, since Windows will not delete a program
    // that is still running. The block then releases mu_, so the rest of the uninstall does not
    // hold up other callers.
    std::lock_guard lock(mu_);
    shutdownProcess();
    models_.clear();
    model_runtime_.clear();
  }
  return BaseRuntime::Uninstall(ctx);
}

// The server lives by StartModel and StopModel, so these two report success and change nothing.
base::Status ComfyUIRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status ComfyUIRuntime::Stop(const base::Context&) { return base::Ok(); }

RuntimeBuilder ComfyUIRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<ComfyUIRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::comfyui
