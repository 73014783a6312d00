#include "runtime/qwen_voice_ov/runtime.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "net/client.h"
#include "platform/process.h"
#include "platform/process_util.h"
#include "runtime/health.h"
#include "runtime/logcapture.h"
#include "runtime/start_error.h"
#include "utils/env/env.h"

namespace brindell::runtime::qwen_voice_ov {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::size_t kStartLogTailBytes = 8000;
// A readiness line is looked for only within this many bytes of one line.
constexpr std::size_t kReadyLineLimit = 64 << 10;

base::Error StartError(std::string_view code, std::string message, std::string_view key = {}, Json value = {}) {
  StartModelError e{std::string(code), std::move(message)};
  if (!key.empty()) e.WithDetail(std::string(key), std::move(value));
  return e.ToError();
}

base::Error StartErrorWithCause(std::string_view code, std::string message, const base::Error& cause) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithCause(cause);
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

// The child's environment: the fixed list, then the entries the service
// needs for UTF-8 text and offline model loading. A later entry replaces an
// earlier one of the same name, so the child sees the one added here.
std::vector<std::string> ServiceEnv() {
  static const char* const kAdded[] = {"PYTHONUTF8=1",     "PYTHONIOENCODING=utf-8", "PYTHONLEGACYWINDOWSSTDIO=0",
                                       "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8",     "TRANSFORMERS_OFFLINE=1",
                                       "HF_HUB_OFFLINE=1"};
  std::vector<std::string> env = utils::env::GetMustEnvs();
  for (std::string_view entry : kAdded) {
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return base::HasPrefix(e, name); });
    env.emplace_back(entry);
  }
  return env;
}

// What a launch waits for; shared with the output watcher and the exit
// watcher, which may outlive the launch's own frame.
struct LaunchSignals {
  std::mutex mu;  // guards ready, exited and the line state
  std::condition_variable cv;
  bool ready = false;
  bool exited = false;
  bool searching = true;  // false once a line was too long to search
  std::string line;

  // Both output streams feed one line buffer, as they feed one stream.
  void Feed(std::string_view data) {
    std::lock_guard lock(mu);
    if (!searching || ready) return;
    for (char c : data) {
      if (c == '\n') {
        if (line.find("Uvicorn running on") != std::string::npos ||
            line.find("Application startup complete") != std::string::npos) {
          ready = true;
          cv.notify_all();
          return;
        }
        line.clear();
        continue;
      }
      line += c;
      if (line.size() > kReadyLineLimit) {
        searching = false;
        line.clear();
        return;
      }
    }
  }
  void Exited() {
    std::lock_guard lock(mu);
    exited = true;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

ModelRuntimeInfo RunningRecord(const std::string& name, int port, base::Time started) {
  ModelRuntimeInfo rec;
  rec.Name = name;
  rec.InferenceEngine = std::string(kQwenVoiceOvName);
  rec.RunStatus = std::string(kRunStatusRunning);
  rec.InstallStatus = std::string(kInstallStatusInstalled);
  rec.StartTime = started;
  rec.Options = Json::object();
  rec.Port = port;
  return rec;
}

bool TCPReachable(const base::Context& ctx, int port, std::chrono::milliseconds limit) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, limit);
  bool ok = static_cast<bool>(CheckTCPPort(probe_ctx, port));
  cancel();
  return ok;
}

net::Client& LocalClient() {
  static net::Client client(net::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  return client;
}

}  // namespace

QwenVoiceOvRuntime::QwenVoiceOvRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)) {}

QwenVoiceOvRuntime::~QwenVoiceOvRuntime() {
  std::map<std::string, std::shared_ptr<platform::Process>> cmds;
  {
    std::lock_guard lock(stateMu_);
    cmds.swap(cmds_);
  }
  for (auto& [name, proc] : cmds) endProcess(proc);
}

void QwenVoiceOvRuntime::SetTimings(QwenVoiceTimings timings) {
  std::lock_guard lock(stateMu_);
  timings_ = timings;
}

QwenVoiceTimings QwenVoiceOvRuntime::timings() {
  std::lock_guard lock(stateMu_);
  return timings_;
}

std::string QwenVoiceOvRuntime::executableAbs() {
  fs::path joined = fs::path(GetInfo().InstallPath) / kQwenServiceExecutable;
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  return ec ? joined.string() : abs.lexically_normal().string();
}

std::optional<ModelRuntimeInfo> QwenVoiceOvRuntime::ModelRecord(const std::string& name) {
  std::lock_guard lock(stateMu_);
  auto it = modelInfos_.find(name);
  if (it == modelInfos_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> QwenVoiceOvRuntime::getServiceModelID(const std::string& name) {
  std::lock_guard lock(stateMu_);
  auto it = loadedModelIDs_.find(name);
  if (it == loadedModelIDs_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string QwenVoiceOvRuntime::getLoadedModelType(const std::string& name) {
  {
    std::lock_guard lock(stateMu_);
    auto it = loadedModelTypes_.find(name);
    if (it != loadedModelTypes_.end() && !it->second.empty()) return it->second;
  }
  for (const auto& m : ModelManifests()) {
    if (m.name != name) continue;
    auto it = m.parameters.is_object() ? m.parameters.find("model_type") : m.parameters.end();
    if (it != m.parameters.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    return "";
  }
  return "";
}

std::string QwenVoiceOvRuntime::RecentRuntimeLogText() {
  std::string text = Log()->RecentRuntimeLogText();
  if (!text.empty()) text += "\n";
  return text;
}

base::Status QwenVoiceOvRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status QwenVoiceOvRuntime::Stop(const base::Context&) { return base::Ok(); }

std::vector<int> QwenVoiceOvRuntime::pidsLocked() const {
  std::vector<int> pids;
  for (const auto& [name, proc] : cmds_) pids.push_back(proc->pid());
  return pids;
}

void QwenVoiceOvRuntime::endProcess(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  proc->CloseJob();
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
}

std::vector<qwenServiceCandidate> QwenVoiceOvRuntime::serviceCandidatesLocked(const std::string& model_name) {
  // The port each live process of ours serves.
  std::map<int, std::shared_ptr<platform::Process>> owners;
  for (const auto& [name, proc] : cmds_) {
    auto rec = modelInfos_.find(name);
    if (rec != modelInfos_.end() && rec->second.Port != 0 && !RuntimeProcessExited(proc))
      owners[rec->second.Port] = proc;
  }
  auto candidate = [&](const std::string& name, const ModelRuntimeInfo& rec) {
    qwenServiceCandidate c;
    c.modelName = name;
    c.port = rec.Port;
    auto cmd = cmds_.find(name);
    if (cmd != cmds_.end()) c.cmd = cmd->second;
    auto type = loadedModelTypes_.find(name);
    if (type != loadedModelTypes_.end()) c.modelType = type->second;
    c.modelStarted = rec.StartTime;
    auto owner = owners.find(rec.Port);
    if (owner != owners.end()) c.owner = owner->second;
    return c;
  };
  std::vector<qwenServiceCandidate> out;
  auto own = modelInfos_.find(model_name);
  if (own != modelInfos_.end() && own->second.Port != 0) {
    qwenServiceCandidate c = candidate(model_name, own->second);
    auto id = loadedModelIDs_.find(model_name);
    c.modelLoaded = id != loadedModelIDs_.end() && !id->second.empty();
    out.push_back(std::move(c));
  }
  for (const auto& [name, rec] : modelInfos_) {
    if (name != model_name && rec.Port != 0) out.push_back(candidate(name, rec));
  }
  return out;
}

bool QwenVoiceOvRuntime::qwenServiceReachable(const base::Context& ctx, const qwenServiceCandidate& candidate) {
  if (candidate.port == 0) return false;
  if (candidate.cmd && RuntimeProcessExited(candidate.cmd)) return false;
  // Only a service of our own is trusted with a model: some other program
  // may have taken the port since our process ended.
  if (!candidate.owner || RuntimeProcessExited(candidate.owner)) return false;
  const QwenVoiceTimings t = timings();
  if (!TCPReachable(ctx, candidate.port, t.probe)) return false;
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, t.probe);
  base::Status health = CheckHTTPStatus(probe_ctx, fmt::format("http://127.0.0.1:{}/health", candidate.port));
  cancel();
  // A service busy with an inference may be too slow to answer its health
  // route; its port and its process are ours all the same.
  return health || inFlight_.load() > 0;
}

void QwenVoiceOvRuntime::recordModelRunningLocked(const std::string& model_name, const std::string& model_type,
                                                  const std::string& service_model_id, int port, base::Time started) {
  if (started.IsZero()) started = base::Time::Now();
  if (!service_model_id.empty()) loadedModelIDs_[model_name] = service_model_id;
  if (!model_type.empty()) loadedModelTypes_[model_name] = model_type;
  modelInfos_[model_name] = RunningRecord(model_name, port, started);
  healthFailures_.erase(model_name);
  SetStatus(kRunStatusRunning);
  SetLastHealthCheck(base::Time::Now());
}

base::Status QwenVoiceOvRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                            const base::Json&) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  std::lock_guard start_lock(startMu_);
  std::string type = "voice_design";
  if (model.Parameters.is_object()) {
    auto it = model.Parameters.find("model_type");
    if (it != model.Parameters.end() && it->is_string() && !it->get<std::string>().empty())
      type = it->get<std::string>();
  }

  std::vector<qwenServiceCandidate> candidates;
  {
    std::lock_guard lock(stateMu_);
    candidates = serviceCandidatesLocked(model.Name);
  }
  for (const auto& c : candidates) {
    if (!qwenServiceReachable(ctx, c)) continue;
    if (c.modelLoaded) {
      std::lock_guard lock(stateMu_);
      auto id = loadedModelIDs_.find(model.Name);
      recordModelRunningLocked(model.Name, type, id != loadedModelIDs_.end() ? id->second : "", c.port, c.modelStarted);
      logr().Info("复用已加载的 Qwen3 TTS/ASR 服务", {{"model", model.Name}, {"port", c.port}});
      return base::Ok();
    }
    logr().Info("服务已在运行，加载新模型", {{"model", model.Name}, {"model_type", type}, {"port", c.port}});
    auto id = loadModelToService(ctx, c.port, model.InstallPath, type);
    if (!id)
      return base::Err(
          StartErrorWithCause(kStartProcessStartFailed, "failed to load model to running service", id.error()));
    std::lock_guard lock(stateMu_);
    recordModelRunningLocked(model.Name, type, *id, c.port, c.modelStarted);
    return base::Ok();
  }

  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    logr().Error("运行时未安装，无法启动", {{"runtime", std::string(kQwenVoiceOvName)}});
    return base::Err(StartError(kStartRuntimeNotInstalled, "runtime not installed"));
  }
  if (Missing(info.InstallPath)) {
    SetInstallStatus(kInstallStatusError);
    logr().Error("安装路径不存在", {{"path", info.InstallPath}});
    return base::Err(
        StartError(kStartRuntimePathMissing, "installation path does not exist", "path", info.InstallPath));
  }
  std::string exe = (fs::path(info.InstallPath) / kQwenServiceExecutable).string();
  if (Missing(exe)) {
    logr().Error("可执行文件不存在", {{"path", exe}});
    return base::Err(
        StartError(kStartExecutableMissing, std::string(kQwenServiceExecutable) + " not found", "path", exe));
  }
  std::error_code ec;
  fs::create_directories(fs::path(info.InstallPath) / "cache", ec);

  // A model launches one service at a time: an old one of its own that no
  // longer answers goes before the new one takes the port and the device.
  std::shared_ptr<platform::Process> old;
  {
    std::lock_guard lock(stateMu_);
    auto it = cmds_.find(model.Name);
    if (it != cmds_.end()) {
      old = it->second;
      cmds_.erase(it);
    }
  }
  if (old) endProcess(old);

  auto launched = launch(ctx, info.InstallPath, port);
  if (!launched) return base::Err(launched.error());
  std::shared_ptr<platform::Process> proc = *launched;
  const base::Time started = base::Time::Now();
  {
    std::lock_guard lock(stateMu_);
    cmds_[model.Name] = proc;
    SetStatus(kRunStatusRunning);
    SetStartTime(started);
    SetLastHealthCheck(started);
    SetPids(pidsLocked());
  }

  auto id = loadModelToService(ctx, port, model.InstallPath, type);
  std::lock_guard lock(stateMu_);
  if (!id) {
    logr().Error("加载模型到服务失败", {{"error", id.error().message()}});
    // The service stays up and owned by the model, so its next start reuses it.
    modelInfos_[model.Name] = RunningRecord(model.Name, port, started);
    healthFailures_.erase(model.Name);
    return base::Err(StartErrorWithCause(kStartProcessStartFailed, "failed to load model to service", id.error()));
  }
  recordModelRunningLocked(model.Name, type, *id, port, started);
  logr().Info("Qwen3 TTS/ASR 服务启动成功", {{"model", model.Name}, {"port", port}});
  return base::Ok();
}

base::Result<std::shared_ptr<platform::Process>> QwenVoiceOvRuntime::launch(const base::Context& ctx,
                                                                            const std::string& install, int port) {
  const QwenVoiceTimings t = timings();
  const std::string exe = executableAbs();
  const std::string cache = (fs::path(install) / "cache").string();
  logr().Info("启动 qwen3-tts-asr-api 服务", {{"executable", exe}, {"port", port}});

  Log()->ResetRecentLog();
  auto signals = std::make_shared<LaunchSignals>();
  auto sink = [signals](std::shared_ptr<LogWriter> writer) {
    return [signals, writer](std::string_view data) {
      writer->Write(data);
      signals->Feed(data);
    };
  };
  platform::StartOptions opts;
  opts.executable = exe;
  opts.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--device", "GPU", "--cache-dir", cache};
  opts.dir = fs::path(exe).parent_path();
  opts.env = ServiceEnv();
  opts.std_out = platform::Stdio::Writer(sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo)));
  opts.std_err = platform::Stdio::Writer(sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo)));
  auto started = platform::StartProcess(std::move(opts));
  if (!started) {
    StartModelError e{std::string(kStartProcessStartFailed), "failed to start qwen3-tts-asr-api"};
    e.WithCause(started.error());
    e.WithDetail("executable", exe);
    return base::Err(e.ToError());
  }
  std::shared_ptr<platform::Process> proc = *started;

  auto [watch_ctx, stop_watch] = base::WithCancel(base::Context());
  std::jthread exit_watcher([proc, signals, watch_ctx = watch_ctx] {
    if (proc->Wait(watch_ctx)) signals->Exited();
  });
  auto wake_on_cancel = ctx.OnDone([signals] { signals->Wake(); });

  enum class Outcome { kReady, kExited, kCanceled, kLimit } outcome;
  {
    std::unique_lock lock(signals->mu);
    bool woke =
        signals->cv.wait_for(lock, t.ready_limit, [&] { return signals->ready || signals->exited || ctx.Done(); });
    if (signals->ready) {
      outcome = Outcome::kReady;
    } else if (signals->exited) {
      outcome = Outcome::kExited;
    } else if (woke) {
      outcome = Outcome::kCanceled;
    } else {
      outcome = Outcome::kLimit;
    }
  }
  if (outcome == Outcome::kReady) logr().Info("qwen3-tts-asr-api 服务就绪（日志）");
  if (outcome == Outcome::kLimit) {
    // No readiness line: a service that listens by now is taken as ready.
    const auto until = std::chrono::steady_clock::now() + t.port_window;
    while (std::chrono::steady_clock::now() < until && !ctx.Done() && !RuntimeProcessExited(proc)) {
      if (TCPReachable(ctx, port, t.port_dial)) {
        outcome = Outcome::kReady;
        logr().Info("qwen3-tts-asr-api 服务就绪（端口）");
        break;
      }
      std::unique_lock lock(signals->mu);
      signals->cv.wait_for(lock, t.port_dial, [&] { return signals->exited || ctx.Done(); });
    }
  }
  ctx.RemoveCallback(wake_on_cancel);
  stop_watch();
  exit_watcher.join();

  switch (outcome) {
    case Outcome::kReady:
      return proc;
    case Outcome::kExited:
      logr().Info("qwen3-tts-asr-api 进程已退出");
      endProcess(proc);
      return base::Err(StartError(kStartProcessExited, "qwen3-tts-asr-api process exited unexpectedly",
                                  kDetailRecentLogTail, LastBytes(RecentRuntimeLogText(), kStartLogTailBytes)));
    case Outcome::kCanceled:
      logr().Info("qwen3-tts-asr-api 启动已取消");
      endProcess(proc);
      return base::Err(ErrStartModelContext(ctx.Err().error()));
    case Outcome::kLimit:
      break;
  }
  endProcess(proc);
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  return base::Err(StartError(kStartStartupTimeout, "timeout waiting for qwen3-tts-asr-api"));
}

base::Result<std::string> QwenVoiceOvRuntime::loadModelToService(const base::Context& ctx, int port,
                                                                 const std::string& model_path,
                                                                 const std::string& model_type) {
  Json body = {{"model_path", model_path},
               {"model_type", model_type},
               {"device", "GPU"},
               {"max_inference_batch_size", 32},
               {"max_new_tokens", 256}};
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/model/load", port);
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  req.timeout = timings().load_request;
  auto r = LocalClient().Do(ctx, req);
  if (!r) return base::WrapErr(r.error(), "request failed: {}");
  if (r->status != 200) return base::Err("model load failed (status {}): {}", r->status, r->body);
  auto parsed = base::ParseJSON(r->body);
  if (!parsed) return base::WrapErr(parsed.error(), "parse response failed: {}");
  if (!parsed->is_object()) return base::Err("parse response failed: answer is not a JSON object");
  std::string status = parsed->value("status", Json()).is_string() ? (*parsed)["status"].get<std::string>() : "";
  if (status != "loaded") return base::Err("model not loaded, status: {}", status);
  auto id = parsed->find("model_id");
  std::string model_id = id != parsed->end() && id->is_string() ? id->get<std::string>() : "";
  logr().Info("模型加载成功", {{"model_id", model_id}, {"model_type", model_type}});
  return model_id;
}

void QwenVoiceOvRuntime::unloadModelFromService(const base::Context& ctx, int port,
                                                const std::string& service_model_id) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/model/unload", port);
  req.header.Set("Content-Type", "application/json");
  req.body = Json{{"model_id", service_model_id}}.dump();
  req.timeout = timings().unload_request;
  auto r = LocalClient().Do(ctx, req);
  if (!r) {
    logr().Warn("卸载模型请求失败", {{"error", r.error().message()}});
    return;
  }
  if (r->status != 200) logr().Warn("卸载模型返回非200状态", {{"status", r->status}});
}

base::Status QwenVoiceOvRuntime::StopModel(const base::Context& ctx, const std::string& model_name) {
  std::unique_lock lock(stateMu_);
  auto it = cmds_.find(model_name);
  if (it == cmds_.end()) return base::Ok();
  std::shared_ptr<platform::Process> proc = it->second;
  // The process is its own job: closing it ends the service at once, so the
  // unload below is a courtesy that may find no one listening.
  proc->CloseJob();
  std::set<pid_t> spare;
  for (const auto& [name, other] : cmds_) {
    if (name != model_name) spare.insert(other->pid());
  }
  auto id = loadedModelIDs_.find(model_name);
  auto rec = modelInfos_.find(model_name);
  if (id != loadedModelIDs_.end() && !id->second.empty() && rec != modelInfos_.end()) {
    const int port = rec->second.Port;
    const std::string service_id = id->second;
    lock.unlock();
    unloadModelFromService(ctx, port, service_id);
    lock.lock();
  }
  loadedModelIDs_.erase(model_name);
  loadedModelTypes_.erase(model_name);
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
  std::vector<pid_t> ended;
  (void)platform::TerminateOwnProcessesWithImagePath(executableAbs(), spare, &ended);
  for (pid_t pid : ended) logr().Info("已结束占用目标 exe 的进程", {{"pid", pid}});
  // Only this model's own process goes: a restart during the unload may have put a new one in place.
  if (auto now = cmds_.find(model_name); now != cmds_.end() && now->second == proc) cmds_.erase(now);
  modelInfos_.erase(model_name);
  healthFailures_.erase(model_name);
  if (cmds_.empty()) {
    SetStatus(kRunStatusStopped);
    SetPids({});
  } else {
    SetPids(pidsLocked());
  }
  lock.unlock();
  logr().Info("模型已停止", {{"model", model_name}});
  return base::Ok();
}

base::Status QwenVoiceOvRuntime::Uninstall(const base::Context& ctx) {
  std::vector<std::string> owners;
  {
    std::lock_guard lock(stateMu_);
    for (const auto& [name, proc] : cmds_) owners.push_back(name);
  }
  for (const auto& name : owners) (void)StopModel(ctx, name);
  return BaseRuntime::Uninstall(ctx);
}

void QwenVoiceOvRuntime::markServiceFailed(const std::string& model_name, int port,
                                           const std::optional<base::Error>& error) {
  std::vector<std::shared_ptr<platform::Process>> gone;
  {
    std::lock_guard lock(stateMu_);
    const base::Time now = base::Time::Now();
    auto fail = [&](const std::string& name, ModelRuntimeInfo& rec) {
      auto cmd = cmds_.find(name);
      if (cmd != cmds_.end()) {
        gone.push_back(cmd->second);
        cmds_.erase(cmd);
      }
      loadedModelIDs_.erase(name);
      loadedModelTypes_.erase(name);
      rec.Port = 0;
      rec.RunStatus = std::string(kRunStatusError);
      rec.LastHealthCheck = now;
      if (error) rec.HealthError = error->message();
    };
    bool matched = false;
    for (auto& [name, rec] : modelInfos_) {
      if (name == model_name || (port != 0 && rec.Port == port)) {
        fail(name, rec);
        matched = true;
      }
    }
    if (!matched) {
      ModelRuntimeInfo rec;
      rec.Name = model_name;
      rec.InferenceEngine = std::string(kQwenVoiceOvName);
      rec.InstallStatus = std::string(kInstallStatusInstalled);
      rec.Options = Json::object();
      fail(model_name, rec);
      modelInfos_[model_name] = rec;
    }
    if (cmds_.empty()) {
      SetStatus(kRunStatusError);
      SetPids({});
    } else {
      SetPids(pidsLocked());
    }
  }
  for (const auto& proc : gone) endProcess(proc);
  logr().Warn("Qwen service marked failed",
              {{"model", model_name}, {"port", port}, {"error", error ? error->message() : std::string()}});
}

base::Status QwenVoiceOvRuntime::CheckHealth() {
  std::vector<qwenServiceCandidate> candidates;
  {
    std::lock_guard lock(stateMu_);
    for (const auto& [name, rec] : modelInfos_) {
      if (rec.Port == 0) continue;
      qwenServiceCandidate c;
      c.modelName = name;
      c.port = rec.Port;
      auto cmd = cmds_.find(name);
      if (cmd != cmds_.end()) c.cmd = cmd->second;
      c.modelStarted = rec.StartTime;
      candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) {
    SetLastHealthCheck(base::Time::Now());
    return base::Ok();
  }
  const QwenVoiceTimings t = timings();
  const base::Time now = base::Time::Now();
  std::vector<std::string> failed;
  std::vector<std::string> texts;
  // Writes a probe's outcome back while the record still is the one probed.
  auto write_back = [&](const qwenServiceCandidate& c, std::string_view status, const std::string& error) {
    std::lock_guard lock(stateMu_);
    auto rec = modelInfos_.find(c.modelName);
    if (rec == modelInfos_.end() || rec->second.Port != c.port) return false;
    rec->second.RunStatus = std::string(status);
    rec->second.LastHealthCheck = now;
    rec->second.HealthError = error;
    return true;
  };
  for (const auto& c : candidates) {
    if (c.cmd && RuntimeProcessExited(c.cmd)) {
      const std::string text = "qwen3-tts-asr-api process exited";
      if (write_back(c, kRunStatusError, text)) {
        failed.push_back(c.modelName);
        texts.push_back(text);
      }
      continue;
    }
    auto [tcp_ctx, tcp_cancel] = base::WithTimeout(base::Context(), t.probe);
    base::Status tcp = CheckTCPPort(tcp_ctx, c.port);
    tcp_cancel();
    if (!tcp) {
      int count;
      {
        std::lock_guard lock(stateMu_);
        if (!modelInfos_.count(c.modelName)) continue;
        count = ++healthFailures_[c.modelName];
      }
      if (count >= 2) {
        if (write_back(c, kRunStatusError, tcp.error().message())) {
          failed.push_back(c.modelName);
          texts.push_back(tcp.error().message());
        }
      } else {
        logr().Warn("Qwen TCP health check failed once; waiting for confirmation",
                    {{"model", c.modelName}, {"failures", count}, {"error", tcp.error().message()}});
      }
      continue;
    }
    auto [http_ctx, http_cancel] = base::WithTimeout(base::Context(), t.probe);
    base::Status http = CheckHTTPStatus(http_ctx, fmt::format("http://127.0.0.1:{}/health", c.port));
    http_cancel();
    if (!http) {
      if (inFlight_.load() > 0) {
        logr().Warn("Qwen health check timed out during inference; keeping runtime running",
                    {{"model", c.modelName}, {"error", http.error().message()}});
      } else {
        logr().Warn("Qwen HTTP health check failed but TCP port is alive; keeping runtime running",
                    {{"model", c.modelName}, {"error", http.error().message()}});
      }
    }
    if (write_back(c, kRunStatusRunning, "")) {
      std::lock_guard lock(stateMu_);
      healthFailures_.erase(c.modelName);
    }
  }
  SetLastHealthCheck(now);
  if (failed.empty()) {
    SetStatus(kRunStatusRunning);
    return base::Ok();
  }
  SetStatus(kRunStatusError);
  RuntimeHealthError err(std::string(kQwenVoiceOvName), std::move(failed), base::Error(base::Join(texts, "\n")));
  return base::Err(err.ToError());
}

base::Result<std::vector<ModelInfo>> QwenVoiceOvRuntime::ListModels(const base::Context& ctx,
                                                                    const ModelFilter& filter) {
  auto listed = BaseRuntime::ListModels(ctx, filter);
  if (!listed) return listed;
  std::lock_guard lock(stateMu_);
  for (ModelInfo& m : *listed) {
    auto it = modelInfos_.find(m.Name);
    if (it != modelInfos_.end()) {
      m.RuntimeInfo = it->second;
    } else {
      m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
    }
  }
  return listed;
}

RuntimeBuilder QwenVoiceOvRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<QwenVoiceOvRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::qwen_voice_ov
