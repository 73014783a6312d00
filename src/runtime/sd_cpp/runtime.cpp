/*
 * Runs each started image model as its own sd-server child process and answers for it through one
 * table, servers_. A start checks paths, resolves the model files, builds the arguments, spawns
 * the child and waits for its port; the child enters the table only once it is ready, so a failed
 * start records nothing. Child output goes both to the runtime log, which the CUDA check reads
 * back during the wait, and to the progress writer. port_ shares the lock of servers_, while
 * timings and image input rules sit under settings_mu_.
 */
#include "runtime/sd_cpp/runtime.h"

#include "base/text/text.h"
#include "platform/fs/junction.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/sd_cpp/server_stop.h"
#include "runtime/sd_cpp/launch.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace brindell::runtime::sd_cpp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLogTailBytes = 8000;

base::Error StartErrorWith(std::string_view code, std::string message, const std::string& key, base::Json value) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithDetail(key, std::move(value));
  return e.ToError();
}

// Only a path that is certainly absent stops a start.
bool Missing(const std::string& path) {
  // The error_code overload does not throw. A status that cannot be determined, for instance for
  // lack of permission, gives a type other than not_found, so the path counts as present and the
  // start goes on.
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::not_found;
}

// Cuts by bytes, not lines, so the first line kept may be partial: of a 10000-byte log the first
// 2000 bytes are dropped.
std::string Tail(const std::string& text) {
  if (text.size() <= kLogTailBytes) return text;
  return text.substr(text.size() - kLogTailBytes);
}

// Both phrases must occur, though not on the same line; a failed CUDA initialization alone can
// have other causes. The log is lowercased first, so the search phrases have to stay in lower
// case.
bool CUDADriverOutdated(const std::string& log) {
  std::string lower = base::ToLowerASCII(log);
  return lower.find("failed to initialize cuda") != std::string::npos &&
         lower.find("cuda driver version is insufficient for cuda runtime version") != std::string::npos;
}

std::string Text(const base::Json& options, const char* key) {
  auto v = base::GetString(options, key);
  return v ? *v : std::string();
}

// The CUDA-driver rule over the runtime's recent log: a start error when
// the server reported a driver older than its CUDA runtime.
base::Status sdCppStartErrorFromRecentLog(const std::string& log) {
  // Ok means only that the log lacks the driver message, not that the server is well.
  if (!CUDADriverOutdated(log)) return base::Ok();
  return base::Err(StartErrorWith(kStartGPUDriverOutdated, "CUDA driver version is insufficient for CUDA runtime version",
                                  std::string(kDetailRecentLogTail), Tail(log)));
}

}  // namespace

SDCppRuntime::SDCppRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), servers_(&sd_cpp::EndImageServerChild) {
  progress_ = std::make_shared<ImageProgressHub>(std::string(kNameSDCpp), [this] {
    return servers_.Read([this](const auto& map) {
      for (const auto& [name, slot] : map) {
        // port_ is 0 before the first start and after the last stop; without the guard a record
        // with port 0 could match then.
        if (port_ > 0 && slot.info.Port == port_) return name;
      }
      // Spelled as std::string because a lambda with a deduced return type needs the same type
      // from each return, and name is a std::string.
      return std::string();
    });
  });
}

// The destructor body runs before members are destroyed, so progress_ still exists while the
// servers are being ended.
SDCppRuntime::~SDCppRuntime() { servers_.EndAll(); }

// StartModel copies the timings once, just before it waits, so a change does not reach a wait
// already under way.
void SDCppRuntime::SetTimings(SDCppTimings timings) {
  std::lock_guard lock(settings_mu_);
  timings_ = timings;
}

SDCppTimings SDCppRuntime::timings() {
  std::lock_guard lock(settings_mu_);
  return timings_;
}

// An empty own_dirs differs from never calling this: it sets own_dirs_ to a list without folders,
// and the default paste folder no longer applies.
void SDCppRuntime::SetImageInputRules(std::vector<std::string> own_dirs, net::GuardOptions fetch) {
  std::lock_guard lock(settings_mu_);
  own_dirs_ = std::move(own_dirs);
  fetch_ = std::move(fetch);
}

// Returns a copy, so a request keeps the rules it began with even if SetImageInputRules runs
// meanwhile.
ImageInputRules SDCppRuntime::imageInputRules(MediaCaller caller) {
  std::lock_guard lock(settings_mu_);
  return ImageInputRules{caller, own_dirs_ ? *own_dirs_ : TrustedPastedImageDirs(), fetch_};
}

void SDCppRuntime::SetImageGenerationProgressCallback(ImageGenerationProgressCallback callback) {
  progress_->SetCallback(std::move(callback));
}

std::string SDCppRuntime::modelNameForPort(int port) {
  if (port <= 0) return "";
  return servers_.Read([&](const auto& map) {
    for (const auto& [name, slot] : map) {
      if (slot.info.Port == port) return name;
    }
    return std::string();
  });
}

std::optional<ModelRuntimeInfo> SDCppRuntime::RunningModel(const std::string& name) {
  return servers_.Record(name);
}

int SDCppRuntime::LatestPort() {
  // The map is ignored; Read is called for its lock, which guards port_.
  return servers_.Read([this](const auto&) { return port_; });
}

// StartModel launches this path and StopModel matches servers by it, so both must get it from
// here. A relative install path is resolved against the current directory, and ".." is folded as
// text without following links: "/opt/a/../b" gives "/opt/b/sd-server". If resolving fails, the
// joined path is returned as it is.
std::string SDCppRuntime::sdServerExecutableAbs() {
  std::string joined = (fs::path(GetInfo().InstallPath) / kSDServerExecutable).string();
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  return ec ? joined : abs.lexically_normal().string();
}

// The first failed check decides the error code, runtime before model. The result is the
// junction's path, or the model's own folder when no junction could be made.
base::Result<std::string> SDCppRuntime::modelPathToStart(const ModelInfo& model) {
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    log.Error("Runtime not installed, cannot start");
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  const std::string install = info.InstallPath;
  if (Missing(install)) {
    log.Error("Installation path does not exist", {{"path", install}});
    // The record said installed but the folder is gone, so the runtime's own status is corrected
    // too; a missing model folder below leaves it alone.
    SetInstallStatus(kInstallStatusError);
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", "path", install));
  }
  const std::string model_dir = model.InstallPath;
  if (Missing(model_dir)) {
    log.Error("Model path does not exist", {{"path", model_dir}});
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", "path", model_dir));
  }
  std::string mapped = model_dir;
  if (auto junction = platform::CreateJunction(model_dir)) {
    mapped = junction->string();
    log.Info("Using mapped model path for sd.cpp", {{"model_path", model_dir}, {"mapped_model_path", mapped}});
  } else {
    log.Warn("Failed to create model path junction, using original model path",
             {{"path", model_dir}, {"error", junction.error().message()}});
  }
  // The status call follows links, so this catches a junction that exists but leads nowhere. The
  // error then carries the mapped path, and only the log names the original too.
  if (Missing(mapped)) {
    log.Error("Mapped model path does not exist", {{"path", mapped}, {"original_path", model_dir}});
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", "path", mapped));
  }
  return mapped;
}

// Logs the requested options next to the flags really present in launch.args, so a dropped option
// shows up. It therefore has to run after BuildSDCppArgs.
void SDCppRuntime::logStartOptions(const std::string& vendor, const base::Json& options, const SDCppLaunch& launch) {
  const logger::Logger& log = logr();
  const base::Json& opts = options;
  auto has = [&](std::string_view flag) {
    return std::find(launch.args.begin(), launch.args.end(), flag) != launch.args.end();
  };
  // Strings appear without quotes and other values as JSON text: 512 gives "512", true gives
  // "true", an absent key gives "".
  auto shown = [&](const char* key) -> std::string {
    if (!opts.is_object() || !opts.contains(key)) return "";
    return opts[key].is_string() ? opts[key].get<std::string>() : opts[key].dump();
  };
  log.Info("sd.cpp image startup options", {{"vendor", vendor},
                                            {"image_capability", Text(opts, "image_capability")},
                                            {"width", shown("width")},
                                            {"height", shown("height")},
                                            {"steps", shown("steps")},
                                            {"sampling_method", Text(opts, "sampling_method")},
                                            {"diffusion_fa", shown("diffusion_fa")},
                                            {"has_diffusion_fa_arg", has("--diffusion-fa")},
                                            {"offload_to_cpu", shown("offload_to_cpu")},
                                            {"has_offload_to_cpu_arg", has("--offload-to-cpu")},
                                            {"vae_on_cpu", shown("vae_on_cpu")},
                                            {"diffusion_model", launch.diffusion_model},
                                            {"llm", Text(opts, "llm")},
                                            {"vae", Text(opts, "vae")}});
}

base::Status SDCppRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                      const base::Json& options) {
  const logger::Logger& log = logr();
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // The port and options of this call are ignored when the server is alive: with one on 8001, a
  // start for 8002 returns Ok and RunningModel still reports 8001. A record whose process has
  // exited falls through and is replaced in recordStarted.
  if (auto running = RunningModel(model.Name); running && !RuntimeProcessExited(running->cmd)) {
    // One server per model: a second start must not leave the first one behind unrecorded.
    log.Info("sd-server already running for model", {{"model", model.Name}, {"port", running->Port}});
    return base::Ok();
  }
  // plan.check searches the whole recent log, so a driver message left by an earlier start would
  // fail this one at once if it were not cleared here.
  Log()->ResetRecentLog();
  const std::string vendor = currentPlatformVendor();

  const std::string install = GetInfo().InstallPath;
  auto mapped_path = modelPathToStart(model);
  if (!mapped_path) return tl::unexpected(mapped_path.error());
  const std::string& model_dir = model.InstallPath;
  const std::string& mapped = *mapped_path;

  auto launch = ResolveSDCppModelFiles(model_dir, mapped, options, &log);
  if (!launch) return tl::unexpected(launch.error());
  const std::string exe = sdServerExecutableAbs();
  if (Missing(exe)) {
    log.Error("sd-server.exe not found", {{"path", exe}});
    return base::Err(StartErrorWith(kStartExecutableMissing, "sd-server.exe not found", "path", exe));
  }
  if (auto st = BuildSDCppArgs(*launch, mapped, port, options); !st) return st;
  logStartOptions(vendor, options, *launch);
  log.Info("Starting command", {{"executable", exe}, {"params", base::Json(launch->args).dump()}});

  // Shared by the stdout and stderr callbacks, which hold it by value because output keeps
  // arriving after StartModel has returned.
  auto writer = std::make_shared<SDCppProgressWriter>(progress_, Log()->Logger(), model.Name, launch->diffusion_model,
                                                      launch->source);
  auto out_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo);
  auto err_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError);
  ServerChildSpec spec;
  spec.executable = exe;
  spec.args = launch->args;
  spec.dir = install;
  spec.env = utils::env::GetMustEnvs();
  spec.std_out = [out_log, writer](std::string_view d) {
    out_log->Write(d);
    writer->Write(d);
  };
  spec.std_err = [err_log, writer](std::string_view d) {
    err_log->Write(d);
    writer->Write(d);
  };
  const SDCppTimings t = timings();
  ServerStartPlan plan;
  plan.spec = std::move(spec);
  plan.limit = t.ready_limit;
  plan.step = t.ready_step;
  plan.ready = ReadyWhenItsPortAccepts(port);
  // A failure the server logged ends the wait at once, and names an exit.
  plan.check = [this] { return sdCppStartErrorFromRecentLog(Log()->RecentRuntimeLogText()); };
  // Reads the log once more, since the driver message may have arrived between the last check and
  // the exit. nullopt means no more specific cause was found. It captures locals by reference, so
  // it is valid only while StartModel runs.
  plan.explain_exit = [&]() -> std::optional<base::Error> {
    if (auto st = sdCppStartErrorFromRecentLog(Log()->RecentRuntimeLogText()); !st) return st.error();
    log.Info("sd-server exited before it listened", {{"model", model.Name}});
    return std::nullopt;
  };
  plan.start_failed = "failed to start sd-server";
  plan.exited = "sd-server process exited unexpectedly";
  plan.timed_out = "timeout waiting for sd-server port";
  plan.log_tail = [this] { return Tail(Log()->RecentRuntimeLogText()); };
  plan.tail_on_timeout = false;
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) return tl::unexpected(child.error());
  // Recorded only now that the port accepts; until here RunningModel does not report the new
  // server. The record takes launch->options, not the caller's options.
  recordStarted(model, port, launch->options, (*child)->Release());
  return base::Ok();
}

void SDCppRuntime::recordStarted(const ModelInfo& model, int port, const base::Json& options,
                                 std::shared_ptr<platform::Process> proc) {
  ModelRuntimeInfo entry;
  entry.Name = model.Name;
  entry.InferenceEngine = std::string(kNameSDCpp);
  entry.RunStatus = std::string(kRunStatusRunning);
  entry.InstallStatus = std::string(kInstallStatusInstalled);
  entry.Options = options;
  entry.Port = port;
  entry.cmd = std::move(proc);
  const base::Time now = base::Time::Now();
  entry.StartTime = now;
  std::shared_ptr<platform::Process> replaced;
  // The slot, port_ and the pid list change under one lock, so no reader sees the new port without
  // its model. A name not yet in the map gets a fresh slot, and replaced is then null.
  // slot.process must be set before entry is moved from.
  std::vector<int> pids = servers_.Write([&](auto& map) {
    auto& slot = map[model.Name];
    replaced = std::move(slot.process);
    slot.process = entry.cmd;
    slot.info = std::move(entry);
    port_ = port;
    return servers_.PidsOf(map);
  });
  // An exited server of the same model was still recorded; its group goes with it.
  sd_cpp::EndImageServerChild(replaced);
  SetStatus(kRunStatusRunning);
  SetPids(std::move(pids));
  SetStartTime(now);
  SetLastHealthCheck(now);

  ImageGenerationProgressEvent ready;
  ready.ModelName = model.Name;
  ready.Phase = std::string(kPhaseModelReady);
  ready.Progress = 100;
  ready.Current = 1;
  ready.Total = 1;
  ready.Message = "model ready";
  // Sent after the table is updated, so that a lookup by port_ already finds this model.
  progress_->EmitProgress(ready);
}

base::Status SDCppRuntime::StopModel(const base::Context&, const std::string& model_name) {
  sd_cpp::ImageServersStop stop = servers_.Write([&](auto& map) {
    sd_cpp::ImageServersStop r = sd_cpp::StopImageServersLocked(map, model_name, sdServerExecutableAbs(), logr());
    // port_ is cleared only when no server is left. With models on 8001 and then 8002, stopping
    // the second leaves port_ at 8002, and the progress hub's lookup then returns an empty name.
    if (r.empty) port_ = 0;
    return r;
  });
  // Nothing was stopped, so status and pids stay as they were.
  if (!stop.found) return base::Ok();
  if (stop.empty) {
    SetStatus(kRunStatusStopped);
    SetPids({});
  } else {
    // Other models still run, so the runtime stays "running" and only its pid list shrinks.
    SetPids(std::move(stop.pids));
  }
  return base::Ok();
}

base::Status SDCppRuntime::Uninstall(const base::Context& ctx) {
  // The servers run from the install folder and use it as working directory, so they end before
  // the base class uninstalls. StopModel always returns Ok, hence the dropped result.
  servers_.StopAll([&](const std::string& n) { (void)StopModel(ctx, n); });
  return BaseRuntime::Uninstall(ctx);
}

base::Status SDCppRuntime::CheckHealth() {
  ServersHealth health = servers_.CheckHealth(kNameSDCpp, [](const std::string&, const auto& slot) -> std::optional<base::Status> {
    // Checked before the port, because another process may have taken the port of an exited server
    // and would pass the probe.
    if (RuntimeProcessExited(slot.process)) return base::Err("sd-server process exited");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(3));
    return CheckTCPPort(ctx, slot.info.Port);
  });
  SetLastHealthCheck(health.now);
  // With nothing probed the status is left alone, so a stopped runtime does not turn "running"
  // through a health check.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> SDCppRuntime::ListModels(const base::Context& ctx, const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  // Lays the run state from the table over the base class's list in place; a failed listing is
  // passed on unchanged.
  if (models) servers_.Overlay(*models, ModelServers<>::Unstarted::kStoppedWhereUnset);
  return models;
}

// Servers belong to models, so StartModel and StopModel do the work; Ok from these two says
// nothing about a running server.
base::Status SDCppRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status SDCppRuntime::Stop(const base::Context&) { return base::Ok(); }

// Each call of the returned builder makes a separate runtime with its own server table.
RuntimeBuilder SDCppRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<SDCppRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::sd_cpp
