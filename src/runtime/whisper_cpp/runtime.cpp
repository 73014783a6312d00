/*
 * Runs whisper-server processes and sends them audio over loopback HTTP. A start checks the files
 * on disk, then either loads the model into a server that is already running or launches a new
 * process and waits until it listens. Several models can thus share one server: one record holds
 * the process, the others just its port. ports_ notes which model each server has loaded and how
 * many requests use it, and is touched only inside servers_.Write. Transcriptions claim a server,
 * switch its model if needed, send the clip and release the claim. HTTP calls are made outside
 * that lock, with the claim standing in for it.
 */
#include "runtime/whisper_cpp/runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "platform/hardware/perf.h"
#include "platform/port.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/contract/media_input.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/option_bounds.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "runtime/speech/audio_input.h"
#include "runtime/speech/upload_names.h"
#include "runtime/whisper_cpp/launch.h"
#include "utils/env/env.h"

namespace brindell::runtime::whisper_cpp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStartLogTailBytes = 8000;

// The detail is attached only when a key is given, so a code without a related path carries none.
base::Error StartError(std::string_view code, std::string message, std::string_view key = {}, std::string value = {}) {
  StartModelError e{std::string(code), std::move(message)};
  if (!key.empty()) e.WithDetail(std::string(key), std::move(value));
  return e.ToError();
}

// Only a missing entry fails the checks before a launch; an entry that
// cannot be examined lets the start go on.
bool Missing(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

std::string LastBytes(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// A request language: lower-cased and cut before a "-" after the first
// character; "" (none sent) for an empty text or "auto".
std::string RequestLanguage(std::string language) {
  if (language.empty() || language == "auto") return "";
  language = base::ToLower(language);
  std::size_t dash = language.find('-');
  if (dash != std::string::npos && dash > 0) language.resize(dash);
  return language;
}

// The readiness that the output watcher reports to a start; it may outlive
// the start's own frame, so the start detaches its child before it ends.
struct ReadySignal {
  std::mutex mu;  // guards ready and child
  bool ready = false;
  ServerChild* child = nullptr;
  // The child is woken while the lock is held, so once Attach(nullptr) has returned no thread can
  // still be using the old pointer.
  void Ready() {
    std::lock_guard lock(mu);
    ready = true;
    if (child) child->Wake();
  }
  bool IsReady() {
    std::lock_guard lock(mu);
    return ready;
  }
  void Attach(ServerChild* c) {
    std::lock_guard lock(mu);
    child = c;
  }
};

// False at once when ctx has ended or the process is gone; else whether a
// TCP connection to the port opens within limit.
bool waitForTCPPort(const base::Context& ctx, int port, std::chrono::milliseconds limit,
                    const std::shared_ptr<platform::Process>& proc) {
  if (ctx.Done()) return false;
  if (proc && RuntimeProcessExited(proc)) return false;
  // The probe's deadline hangs on ctx, so the wait ends at the limit or when the caller's context
  // ends, whichever comes first.
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, limit);
  bool ok = static_cast<bool>(CheckTCPPort(probe_ctx, port));
  cancel();
  return ok;
}

// A null process is accepted, as for a model that has no server of its own to replace. The tree
// goes before the process itself, because children of a dead parent are reparented and could no
// longer be traced from its pid.
void EndWhisperServer(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
  proc->CloseJob();
}

}  // namespace

WhisperCppRuntime::WhisperCppRuntime(BaseRuntimeArgs args)
    : BaseRuntime(std::move(args)), servers_(&EndWhisperServer) {}

WhisperCppRuntime::~WhisperCppRuntime() = default;

void WhisperCppRuntime::SetTimings(WhisperCppTimings timings) {
  std::lock_guard lock(mu_);
  timings_ = timings;
}

// Returns a copy, so an operation that takes one snapshot keeps the same limits to its end even
// when SetTimings runs meanwhile.
WhisperCppTimings WhisperCppRuntime::timings() {
  std::lock_guard lock(mu_);
  return timings_;
}

// These folders widen what a network client may name as an audio file in Transcribe.
void WhisperCppRuntime::SetOwnFolders(std::vector<std::string> dirs) {
  std::lock_guard lock(mu_);
  own_dirs_ = std::move(dirs);
}

// Without a config the result is an empty object, so callers can look up keys without a null
// check.
base::Json WhisperCppRuntime::settings() {
  auto config = GetConfig();
  return config ? config->GetAll() : base::Json::object();
}

// Both launch and sweepStrays take the path from here, so the image path searched for is the one
// that was started. When no absolute path can be made, the joined one is used.
std::string WhisperCppRuntime::executableAbs() {
  fs::path joined = fs::path(GetInfo().InstallPath) / kWhisperServerExecutable;
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  return ec ? joined.string() : abs.lexically_normal().string();
}

std::optional<ModelRuntimeInfo> WhisperCppRuntime::ModelRecord(const std::string& name) {
  return servers_.Record(name);
}

std::string WhisperCppRuntime::RecentRuntimeLogText() {
  std::string text = Log()->RecentRuntimeLogText();
  if (!text.empty()) text += "\n";
  return text;
}

// Nothing runs for the runtime as such: processes come and go with StartModel and StopModel, and
// Stop leaves running servers alone.
base::Status WhisperCppRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status WhisperCppRuntime::Stop(const base::Context&) { return base::Ok(); }

// Zero threads is allowed because whisperServerArgs then picks its own default. The processor
// limit comes from the injected function when there is one, and launch reads it the same way, so
// the check and the arguments agree on it.
base::Status WhisperCppRuntime::CheckStartOptions(const ModelInfo&, const base::Json& options) {
  const int limit = Deps().processor_limit ? Deps().processor_limit() : platform::ProcessorLimit();
  const OptionBound bounds[] = {
      {.key = "threads", .min = 0, .max = UsableProcessors(limit), .cut_floats = true},
      {.key = "device", .min = kMinEngineDeviceIndex, .max = kMaxEngineDeviceIndex, .cut_floats = true}};
  return CheckOptionBounds(options, bounds);
}

base::Status WhisperCppRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const base::Json& options) {
  // A context that has already ended is refused before it can join or begin a shared start.
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // Two starts of one model share one launch: the second waits for the first.
  return starting_.Run(ctx, model.Name, [&] { return startModel(ctx, model, port, options); });
}

// The checks go from the runtime to the model and stop at the first failure, so the error code
// names the outermost thing that is missing. The result is a file: a model path that is a
// directory is resolved to one of the .bin files directly inside it.
base::Result<std::string> WhisperCppRuntime::modelFileToStart(const ModelInfo& model) {
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    logr().Error("运行时未安装，无法启动", {{"runtime", std::string(kWhisperCppName)}});
    return base::Err(StartError(kStartRuntimeNotInstalled, "runtime not installed"));
  }
  if (Missing(info.InstallPath)) {
    // Of these checks, this is the one that also changes the recorded install status.
    SetInstallStatus(kInstallStatusError);
    logr().Error("安装路径不存在", {{"path", info.InstallPath}});
    return base::Err(
        StartError(kStartRuntimePathMissing, "installation path does not exist", "path", info.InstallPath));
  }
  std::string exe = (fs::path(info.InstallPath) / kWhisperServerExecutable).string();
  if (Missing(exe)) {
    logr().Error("可执行文件不存在", {{"path", exe}});
    return base::Err(StartError(kStartExecutableMissing, "whisper-server not found", "path", exe));
  }
  if (Missing(model.InstallPath)) {
    logr().Error("模型路径不存在", {{"path", model.InstallPath}});
    return base::Err(StartError(kStartModelPathMissing, "model path does not exist", "path", model.InstallPath));
  }
  std::string model_file = model.InstallPath;
  std::error_code ec;
  if (fs::is_directory(model.InstallPath, ec)) {
    std::vector<std::string> bins;
    // The error_code forms keep an unreadable directory from throwing. An error ends the loop, and
    // the check after it then refuses the listing even if some names were already collected.
    for (fs::directory_iterator it(model.InstallPath, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The length test leaves out a file named just ".bin".
      if (name.size() > 4 && name.ends_with(".bin")) bins.push_back(name);
    }
    if (ec || bins.empty()) {
      logr().Error("模型目录中没有找到 .bin 文件", {{"path", model.InstallPath}});
      return base::Err(
          StartError(kStartModelFileMissing, "no model file found in directory", "path", model.InstallPath));
    }
    // Directory order is unspecified, so sorting makes each start pick the same file: with "b.bin"
    // and "a.bin" present, "a.bin" is used.
    std::sort(bins.begin(), bins.end());
    model_file = (fs::path(model.InstallPath) / bins.front()).string();
    logr().Info("在模型目录中找到模型文件", {{"file", model_file}});
  }
  return model_file;
}

// Chooses between joining and launching. The port, language and options matter only for a launch;
// a server that is joined keeps the ones it was started with.
base::Status WhisperCppRuntime::startModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const base::Json& options) {
  auto model_file = modelFileToStart(model);
  if (!model_file) return tl::unexpected(model_file.error());
  std::string language = whisperStartLanguage(options, settings());
  if (Status() == kRunStatusRunning) {
    // An empty optional means there was no server to join. A failed load is a real answer and is
    // returned, not followed by a launch.
    if (auto joined = joinRunningServer(ctx, model, *model_file)) return *joined;
  }
  return launch(ctx, model, *model_file, port, language, options);
}

std::optional<base::Status> WhisperCppRuntime::joinRunningServer(const base::Context& ctx, const ModelInfo& model,
                                                                 const std::string& model_file) {
  {
    bool running = false;
    std::optional<ModelRuntimeInfo> reuse;
    // The choice is copied out under the lock and acted on after it, so the slow HTTP load does
    // not block other users of the map.
    servers_.Read([&](const auto& map) {
      if (map.count(model.Name)) {
        running = true;
        return;
      }
      // Only a server that a recorded owner still holds can take the model.
      for (const auto& [name, slot] : map) {
        if (slot.process && slot.info.Port != 0 && !RuntimeProcessExited(slot.process)) {
          reuse = slot.info;
          break;
        }
      }
    });
    if (running) {
      logr().Info("模型已经在运行", {{"model", model.Name}});
      return base::Ok();
    }
    if (reuse) {
      logr().Info("服务已在运行，通过 /load 加载新模型", {{"model", model.Name}});
      bool busy = servers_.Write([&](auto&) {
        // Testing for idleness and claiming the server happen under one lock. Were they separate,
        // a transcription could begin in between and have its model replaced while it runs.
        PortState& server = ports_[reuse->Port];
        if (server.active > 0) return true;
        server.active++;
        return false;
      });
      // A server busy with a transcription keeps its model; the first
      // request for the new one loads it.
      if (!busy) {
        base::Status loaded = loadModelToService(ctx, reuse->Port, model_file);
        servers_.Write([&](auto&) {
          PortState& server = ports_[reuse->Port];
          // The claim is given back whether or not the load worked, or the server would count as
          // busy from then on. The loaded model is changed only on success.
          server.active--;
          if (loaded) server.loaded = model.Name;
        });
        if (!loaded) {
          StartModelError e{std::string(kStartUpstreamLoadFailed), "failed to load model to running server"};
          e.WithCause(loaded.error());
          return base::Err(e.ToError());
        }
      }
      // This record gets no process, which marks the model as a guest on another's server. Its
      // port is the shared server's, not the one the caller asked for, so the port to use has to
      // be read from the record.
      ModelRuntimeInfo rec;
      rec.Name = model.Name;
      rec.InferenceEngine = std::string(kWhisperCppName);
      rec.RunStatus = std::string(kRunStatusRunning);
      rec.InstallStatus = std::string(kInstallStatusInstalled);
      rec.StartTime = base::Time::Now();
      rec.Options = base::Json::object();
      rec.Port = reuse->Port;
      servers_.Write([&](auto& map) {
        auto& slot = map[model.Name];
        slot.info = rec;
        // acquireServer reads this path when it must load the model again after another has taken
        // its place.
        slot.entry = model_file;
      });
      return base::Ok();
    }
  }
  return std::nullopt;
}

// Replaces the model's own server, if it has one, with a new process and records it once it is
// ready. The order matters: options are checked first, so a refused start leaves the old server
// running, and the old process is ended before the new one starts, since both may want the same
// port.
base::Status WhisperCppRuntime::launch(const base::Context& ctx, const ModelInfo& model, const std::string& model_file,
                                       int port, const std::string& language, const base::Json& options) {
  if (auto st = CheckStartOptions(model, options); !st) return st;
  const WhisperCppTimings t = timings();
  std::string exe = executableAbs();
  const int processor_limit = Deps().processor_limit ? Deps().processor_limit() : platform::ProcessorLimit();
  std::vector<std::string> args = whisperServerArgs(model_file, port, language, options, settings(), processor_limit);
  logr().Info("启动 whisper-server 服务",
              {{"executable", exe}, {"port", port}, {"model", model_file}, {"language", language}});

  // A restart replaces the model's server: the old one goes first, so that
  // one model never has two servers.
  std::shared_ptr<platform::Process> old = servers_.Write([&](auto& map) {
    std::shared_ptr<platform::Process> proc;
    auto it = map.find(model.Name);
    // The process is taken out of the record under the lock, so no other thread can find it there
    // while it is being ended below.
    if (it != map.end()) proc = std::exchange(it->second.process, nullptr);
    return proc;
  });
  servers_.End(old);

  // Cleared before the launch so that the log tail of a failed start does not quote an earlier
  // run.
  Log()->ResetRecentLog();
  // Shared, because the output callbacks hold it for as long as the server writes, well past the
  // end of this function.
  auto signal = std::make_shared<ReadySignal>();
  auto watcher = std::make_shared<whisperReadyWriter>([signal] { signal->Ready(); });
  // Both streams feed the same watcher, which lets it find a phrase split between them, while each
  // has its own log writer.
  auto sink = [watcher](std::shared_ptr<LogWriter> writer) {
    return [watcher, writer](std::string_view data) {
      // Logged first, so the line that announces readiness is in the log before the waiting start
      // is woken.
      writer->Write(data);
      watcher->Write(data);
    };
  };
  ServerStartPlan plan;
  plan.spec.executable = exe;
  plan.spec.args = std::move(args);
  plan.spec.dir = GetInfo().InstallPath;
  plan.spec.env = utils::env::GetMustEnvs();
  plan.spec.std_out = sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  plan.spec.std_err = sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  plan.limit = t.ready_limit;
  plan.step = t.port_probe;
  // Either sign will do: the phrase in the output, or a port that accepts connections should the
  // server word its message differently. The captures by reference are good only while this
  // function runs.
  plan.ready = [&](const ServerChild& child) {
    return signal->IsReady() || waitForTCPPort(ctx, port, t.port_probe, child.process());
  };
  // The output watcher keeps running with the server: it must not reach
  // the child after the start.
  plan.attach = [signal](ServerChild* child) { signal->Attach(child); };
  plan.start_failed = "failed to start whisper-server";
  plan.exited = "whisper-server process exited unexpectedly";
  plan.timed_out = "timeout waiting for whisper-server";
  // Read when it is called, not now, so it includes what the server printed before it failed.
  plan.log_tail = [this] { return LastBytes(RecentRuntimeLogText(), kStartLogTailBytes); };
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) {
    if (const StartModelError* e = AsStartModelError(child.error()); e && e->Code == kStartProcessExited) {
      logr().Error("whisper-server 进程异常退出");
    }
    return tl::unexpected(child.error());
  }
  std::shared_ptr<platform::Process> proc = (*child)->Release();

  logr().Info("whisper-server 服务就绪");
  base::Time now = base::Time::Now();
  SetStatus(kRunStatusRunning);
  SetStartTime(now);
  SetLastHealthCheck(now);
  ModelRuntimeInfo rec;
  rec.Name = model.Name;
  rec.InferenceEngine = std::string(kWhisperCppName);
  rec.RunStatus = std::string(kRunStatusRunning);
  rec.InstallStatus = std::string(kInstallStatusInstalled);
  rec.StartTime = now;
  // Options that are not an object, such as null, are recorded as an empty object.
  rec.Options = options.is_object() ? options : base::Json::object();
  rec.Port = port;
  std::vector<int> pids = servers_.Write([&](auto& map) {
    // The record and the port's state are set under one lock, so no request sees a server without
    // its loaded model. The port starts afresh with no active requests, whatever was counted there
    // before.
    map[model.Name] = {proc, rec, model_file};
    ports_[port] = PortState{model.Name, 0};
    return servers_.PidsOf(map);
  });
  SetPids(std::move(pids));
  logr().Info("whisper-server 启动成功", {{"model", model.Name}, {"port", port}});
  return base::Ok();
}

// Sends the path, not the contents, so the server must be able to read the file itself. Callers
// raise the server's active count beforehand, which keeps a second model switch from running at
// the same time.
base::Status WhisperCppRuntime::loadModelToService(const base::Context& ctx, int port, const std::string& model_path) {
  net::MultipartWriter form;
  form.AddField("model", model_path);
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/load", port);
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();
  const auto limit = timings().load_request;
  net::Client client(net::ClientOptions{.connect_timeout = limit, .timeout = limit});
  auto r = client.Do(ctx, req);
  if (!r) return base::WrapErr(r.error(), "request failed: {}");
  if (r->status != 200) return base::Err("model load failed (status {}): {}", r->status, r->body);
  logr().Info("模型通过 /load 加载成功", {{"model_path", model_path}});
  return base::Ok();
}

// Ends this user's processes that run the same executable but belong to no recorded server. The
// spared pids come from the records, so StopModel calls this after it has removed its own.
void WhisperCppRuntime::sweepStrays() {
  std::set<pid_t> spare;
  for (int pid : servers_.Pids()) spare.insert(pid);
  std::vector<pid_t> ended;
  (void)platform::TerminateOwnProcessesWithImagePath(executableAbs(), spare, &ended);
  for (pid_t pid : ended) logr().Info("已结束占用目标 exe 的进程", {{"pid", pid}});
}

// Removes a model's record, and ends its server only when no other model uses it. Say A owns the
// server on port 8081 and B was loaded into it: stopping A makes B the owner and the process
// stays; stopping B afterwards ends it. An unknown name is not an error, so a repeated stop
// succeeds.
base::Status WhisperCppRuntime::StopModel(const base::Context&, const std::string& model_name) {
  if (model_name.empty()) {
    // The base's uninstall names no model: every server goes.
    servers_.StopAll([this](const std::string& name) { (void)StopModel(base::Context(), name); });
    return base::Ok();
  }
  std::shared_ptr<platform::Process> proc;
  bool found = false;
  std::vector<int> pids;
  servers_.Write([&](auto& map) {
    auto it = map.find(model_name);
    if (it == map.end()) return;
    found = true;
    const int port = it->second.info.Port;
    proc = it->second.process;
    if (proc) {
      // A model loaded into this server keeps it: it becomes the owner.
      for (auto& [name, other] : map) {
        // Matches guests only: same port, no process of their own. Port 0 is excluded because it
        // names no server.
        if (name != model_name && port != 0 && other.info.Port == port && !other.process) {
          other.process = proc;
          // Cleared to tell the code below that the process lives on; the break leaves exactly one
          // owner.
          proc = nullptr;
          break;
        }
      }
      if (proc) ports_.erase(port);
    }
    // Erased after the handover, which still walks the map and needs this entry's values.
    map.erase(it);
    pids = servers_.PidsOf(map);
  });
  if (!found) return base::Ok();
  if (proc) {
    servers_.End(proc);
    sweepStrays();
  }
  // The runtime counts as stopped only when no server is left; otherwise just the list of pids
  // shrinks.
  if (pids.empty()) {
    SetStatus(kRunStatusStopped);
    SetPids({});
  } else {
    SetPids(std::move(pids));
  }
  logr().Info("模型已停止", {{"model", model_name}});
  return base::Ok();
}

base::Status WhisperCppRuntime::Uninstall(const base::Context& ctx) {
  // Servers go before the base's uninstall runs, so that it does not work on an installation still
  // in use.
  servers_.StopAll([&](const std::string& name) { (void)StopModel(ctx, name); });
  return BaseRuntime::Uninstall(ctx);
}

base::Status WhisperCppRuntime::CheckHealth() {
  const auto limit = timings().health_request;
  ServersHealth health =
      servers_.CheckHealth(kWhisperCppName, [&](const std::string&, const auto& slot) -> std::optional<base::Status> {
        // A model loaded into another's server is answered for by that owner.
        if (!slot.process) return std::nullopt;
        // An exited process is reported at once, without waiting for a request that could not be
        // answered or might reach another program on the port.
        if (RuntimeProcessExited(slot.process)) return base::Err("whisper-server process exited");
        auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
        return CheckHTTPStatus(ctx, fmt::format("http://127.0.0.1:{}/health", slot.info.Port), Deps().health_http_get);
      });
  SetLastHealthCheck(health.now);
  // When nothing was probed, as with no servers, the status stays as it was.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> WhisperCppRuntime::ListModels(const base::Context& ctx,
                                                                   const ModelFilter& filter) {
  auto listed = BaseRuntime::ListModels(ctx, filter);
  if (listed) servers_.Overlay(*listed);
  return listed;
}

base::Result<AudioInfo> WhisperCppRuntime::GetAudioInfo(const base::Context&, int) {
  AudioInfo info;
  info.ASRLanguages = WhisperASRLanguages();
  return info;
}

base::Result<TTSResult> WhisperCppRuntime::Synthesize(const base::Context&, int, const TTSParams&) {
  return base::Err("whisper-cpp does not support TTS");
}

// Claims a server for one request and makes sure it has the right model. Each success must be
// paired with one releaseServer; after a failure there is nothing to release. Requests for the
// loaded model share the server, while one that needs a switch is refused as busy if any request
// is active. For example, with A loaded and one A request running, another A raises the count to 2
// and B gets an error.
base::Status WhisperCppRuntime::acquireServer(const base::Context& ctx, int port, const std::string& model) {
  std::optional<std::string> file;
  base::Status admitted = servers_.Write([&](auto& map) -> base::Status {
    auto rec = map.find(model);
    auto server = ports_.find(port);
    // A model this side did not start on that port, or a server it does
    // not know, is passed through as asked.
    if (model.empty() || rec == map.end() || rec->second.info.Port != port || server == ports_.end() ||
        server->second.loaded == model) {
      // Indexing creates an entry for a port not yet known, so that the later release finds it.
      ports_[port].active++;
      return base::Ok();
    }
    if (server->second.active > 0) {
      return base::Err("whisper-server on port {} is busy with model {}", port, server->second.loaded);
    }
    file = rec->second.entry;
    // Counted before the lock is dropped for the load, so another request that needs a switch sees
    // the server as busy.
    server->second.active++;
    return base::Ok();
  });
  // Covers both ways of being finished: refused, or admitted with no model to load.
  if (!admitted || !file) return admitted;
  base::Status loaded = loadModelToService(ctx, port, *file);
  return servers_.Write([&](auto&) -> base::Status {
    PortState& server = ports_[port];
    if (!loaded) {
      // The claim is returned here because the caller, seeing an error, will not release it.
      server.active--;
      return base::WrapErr(loaded.error(), "reload model failed: {}");
    }
    server.loaded = model;
    return base::Ok();
  });
}

// The entry may have gone with a stopped server, or been reset to zero by a relaunch, while the
// request was under way. Both are passed over, so the count cannot drop below zero.
void WhisperCppRuntime::releaseServer(int port) {
  servers_.Write([&](auto&) {
    auto it = ports_.find(port);
    if (it != ports_.end() && it->second.active > 0) it->second.active--;
  });
}

// The audio text can be a file path, a base64 data URL or the raw bytes, and is tried in that
// order. A path that the caller may not name falls through to the later forms instead of failing.
base::Result<ASRResult> WhisperCppRuntime::Transcribe(const base::Context& ctx, int port, const ASRParams& params) {
  const std::string& audio = params.Audio;
  if (audio.empty()) return base::Err("audio input is required");
  std::string bytes;
  std::string filename;
  std::error_code ec;
  // The error_code forms matter here: raw audio is tried as a path too, and one that is too long
  // or malformed just counts as no file instead of throwing.
  bool is_file = fs::exists(audio, ec) && !fs::is_directory(audio, ec);
  if (is_file) {
    std::vector<std::string> own;
    {
      // Copied under the lock, so the path check that follows works without holding it.
      std::lock_guard lock(mu_);
      own = own_dirs_;
    }
    own.push_back(ModelsDir());
    own.push_back(RootPath());
    // A network client names files only inside the program's own folders;
    // any other path is sent as text, like every other unknown input.
    is_file = params.Caller == MediaCaller::kInProcess || PathInsideDirs(audio, own);
  }
  if (is_file) {
    // Bounded, and refused unless regular: a FIFO or /dev/zero named here
    // would hold the request (and the shutdown) or fill the memory.
    auto content = base::ReadFile(audio, speech::kMaxAudioFileBytes);
    if (!content) return base::WrapErr(content.error(), "failed to read audio file: {}");
    bytes = std::move(*content);
    filename = fs::path(audio).filename().string();
  } else if (audio.starts_with("data:") && audio.find(";base64,") != std::string::npos) {
    // Whatever type the data URL names (an upload may say
    // application/octet-stream), its payload is the audio.
    std::tie(bytes, filename) = speech::decodeAudioDataURIWithFilename(audio, params.AudioFilename);
  } else {
    bytes = audio;
    filename = speech::fallbackAudioFilename(params.AudioFilename, params.AudioMIME);
  }
  if (bytes.empty()) return base::Err("empty audio data");

  auto text = inference(ctx, port, params.Model, filename, bytes, requestLanguage(params.Language));
  if (!text) return tl::unexpected(text.error());
  ASRResult result;
  result.Text = std::move(*text);
  // Taken from the request, not from the server's answer or the settings.
  result.Language = speech::normalizedASRLanguage(params.Language);
  return result;
}

// The setting steps in only for an empty request. An explicit "auto" overrides it and sends no
// language: with the setting "ja", "" gives "ja", "auto" gives "" and "zh-CN" gives "zh".
std::string WhisperCppRuntime::requestLanguage(const std::string& asked) {
  std::string language = asked;
  if (language.empty()) {
    base::Json config = settings();
    if (config.contains("language") && config["language"].is_string()) language = config["language"].get<std::string>();
  }
  return RequestLanguage(language);
}

// Shared by whole-file and live transcription. The form is complete before the server is claimed,
// so the claim covers little more than the request and a possible model switch.
base::Result<std::string> WhisperCppRuntime::inference(const base::Context& ctx, int port, const std::string& model,
                                                       const std::string& filename, const std::string& bytes,
                                                       const std::string& language) {
  net::MultipartWriter form;
  form.AddFile("file", filename, "application/octet-stream", bytes);
  // The field goes out under both spellings, so a server that reads either one answers in JSON.
  form.AddField("response-format", "json");
  form.AddField("response_format", "json");
  if (!language.empty()) form.AddField("language", language);
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/inference", port);
  req.header.Set("Content-Type", form.ContentType());
  req.body = form.Finish();

  if (auto st = acquireServer(ctx, port, model); !st) return base::Err(st.error());
  const auto limit = timings().inference_request;
  net::Client client(net::ClientOptions{.connect_timeout = limit, .timeout = limit});
  auto r = client.Do(ctx, req);
  // Released before the answer is examined, so that none of the error returns below can leave the
  // claim behind.
  releaseServer(port);
  if (!r) return base::WrapErr(r.error(), "request failed: {}");
  if (r->status != 200) return base::Err("transcribe failed (status {}): {}", r->status, r->body);
  auto parsed = base::ParseJSON(r->body);
  if (!parsed) return base::WrapErr(parsed.error(), "parse response failed: {}");
  if (!parsed->is_object()) return base::Err("parse response failed: answer is not a JSON object");
  auto text = parsed->find("text");
  if (text != parsed->end() && text->is_string()) return text->get<std::string>();
  // An object without a "text" string counts as silence, not as a failure.
  return std::string();
}

const std::vector<std::string>& WhisperASRLanguages() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends, so the returned reference stays valid.
  static const std::vector<std::string> kLanguages = {
      "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca",  "cs", "cy",   "da", "de",
      "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi",   "hr", "ht",
      "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la",  "lb", "ln",   "lo", "lt",
      "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn",  "no", "oc",   "pa", "pl",
      "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr",  "su", "sv",   "sw", "ta",
      "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo",  "zh", "zh-tw"};
  return kLanguages;
}

RuntimeBuilder WhisperCppRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<WhisperCppRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::whisper_cpp
