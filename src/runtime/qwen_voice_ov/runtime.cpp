/*
 * Launches, shares, watches and ends the local HTTP services that hold Qwen voice models. A start
 * first tries to load its model into a live service of this runtime; otherwise it launches a
 * process, waits until that is ready and loads the model there. servers_ keeps a slot per model
 * with its process, port, service id and type, and a guest loaded into another model's service has
 * that port but no process. The shared port is what ties guests to their host when a service
 * fails. startMu_ lets one start run at a time, and slow calls to a service are made outside
 * servers_' Read and Write.
 */
#include "runtime/qwen_voice_ov/runtime.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

namespace brindell::runtime::qwen_voice_ov {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Bounds the log text a failed launch carries in its error; the end is kept, where the last output
// stands.
constexpr std::size_t kStartLogTailBytes = 8000;
// A readiness line is looked for only within this many bytes of one line.
constexpr std::size_t kReadyLineLimit = 64 << 10;

// The detail is attached only when a key is given, so a value without a key is dropped.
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
    // The "=" stays in the name, so "LANG=" removes an inherited LANG entry but not one that
    // merely begins with the same letters, such as LANGUAGE.
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return base::HasPrefix(e, name); });
    env.emplace_back(entry);
  }
  return env;
}

// What a launch waits for; shared with the output watcher and the exit
// watcher, which may outlive the launch's own frame.
struct LaunchSignals {
  std::mutex mu;  // guards ready, child and the line state
  bool ready = false;
  ServerChild* child = nullptr;  // woken by a readiness line
  bool searching = true;  // false once a line was too long to search
  std::string line;

  // Both output streams feed one line buffer, as they feed one stream.
  void Feed(std::string_view data) {
    // Output comes in arbitrary pieces, so a line is searched only once its newline has arrived:
    // "Uvicorn run" followed by "ning on" and a newline still matches. Bytes after the last
    // newline wait in line for the next call.
    std::lock_guard lock(mu);
    if (!searching || ready) return;
    for (char c : data) {
      if (c == '\n') {
        if (line.find("Uvicorn running on") != std::string::npos ||
            line.find("Application startup complete") != std::string::npos) {
          ready = true;
          // child is null until Attach has run. A readiness line seen earlier only sets ready,
          // which plan.ready finds when it is next asked.
          if (child) child->Wake();
          return;
        }
        line.clear();
        continue;
      }
      line += c;
      if (line.size() > kReadyLineLimit) {
        // Ends the search for the whole launch and frees the buffer, so endless output without a
        // newline cannot grow it. Readiness can then come only from the port check.
        searching = false;
        line.clear();
        return;
      }
    }
  }
  bool IsReady() {
    std::lock_guard lock(mu);
    return ready;
  }
  // Swapped under mu, so Feed cannot wake a child while the pointer is being replaced.
  void Attach(ServerChild* c) {
    std::lock_guard lock(mu);
    child = c;
  }
};

// Built from scratch, so a health error of an earlier run disappears with the record this one
// replaces.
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

// Tells only that something accepts connections on the port, not whose it is; qwenServiceReachable
// checks the owner first. The end of ctx cuts the probe short as well as the limit.
bool TCPReachable(const base::Context& ctx, int port, std::chrono::milliseconds limit) {
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, limit);
  bool ok = static_cast<bool>(CheckTCPPort(probe_ctx, port));
  cancel();
  return ok;
}

// Used for loading and unloading models; each of those requests sets its own timeout.
net::Client& LocalClient() {
  static net::Client client(net::ClientOptions{.connect_timeout = std::chrono::seconds(10)});
  return client;
}

// Given to servers_ as its way to end a process. The steps are tried one after another without
// looking at their results, so a process that is already gone is no error, and null is accepted.
void EndQwenService(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  proc->CloseJob();
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
}

}  // namespace

QwenVoiceOvRuntime::QwenVoiceOvRuntime(BaseRuntimeArgs args)
    : BaseRuntime(std::move(args)), servers_(&EndQwenService) {}

QwenVoiceOvRuntime::~QwenVoiceOvRuntime() = default;

// Replaces the whole set. A request or start already under way keeps the values it has copied.
void QwenVoiceOvRuntime::SetTimings(QwenVoiceTimings timings) {
  std::lock_guard lock(stateMu_);
  timings_ = timings;
}

// Returns a copy, so a caller works with one consistent set and does not hold stateMu_ while it
// talks to the service.
QwenVoiceTimings QwenVoiceOvRuntime::timings() {
  std::lock_guard lock(stateMu_);
  return timings_;
}

// The normalised path is used to launch and again by StopModel to find leftover processes by their
// image, so both must come from here. If no absolute form can be made, the joined path is used as
// it is.
std::string QwenVoiceOvRuntime::executableAbs() {
  fs::path joined = fs::path(GetInfo().InstallPath) / kQwenServiceExecutable;
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  return ec ? joined.string() : abs.lexically_normal().string();
}

std::optional<ModelRuntimeInfo> QwenVoiceOvRuntime::ModelRecord(const std::string& name) {
  return servers_.Record(name);
}

// A slot may exist without an id, as after a first load that failed. That counts as not loaded, so
// requests are refused before anything is sent.
std::optional<std::string> QwenVoiceOvRuntime::getServiceModelID(const std::string& name) {
  return servers_.Read([&](const auto& map) -> std::optional<std::string> {
    auto it = map.find(name);
    if (it == map.end() || it->second.entry.id.empty()) return std::nullopt;
    return it->second.entry.id;
  });
}

// What the service was told at load time wins; the manifest's "model_type" is used only when
// nothing is recorded, for instance after a failure cleared the slot. An empty result lets
// Synthesize go by its inputs.
std::string QwenVoiceOvRuntime::getLoadedModelType(const std::string& name) {
  std::string loaded = servers_.Read([&](const auto& map) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second.entry.type;
  });
  if (!loaded.empty()) return loaded;
  for (const auto& m : ModelManifests()) {
    if (m.name != name) continue;
    // For parameters that are no object, end() takes the place of a lookup, so the test below
    // fails and the type is empty.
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

// Processes belong to models and begin in StartModel, so the runtime itself has nothing to start
// or stop.
base::Status QwenVoiceOvRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status QwenVoiceOvRuntime::Stop(const base::Context&) { return base::Ok(); }

// To be called inside servers_.Read or Write with the map given there. The model's own service
// comes first, so it is preferred to joining another one.
std::vector<qwenServiceCandidate> QwenVoiceOvRuntime::serviceCandidatesLocked(const Servers::Map& map,
                                                                             const std::string& model_name) {
  // The port each live process of ours serves.
  std::map<int, std::shared_ptr<platform::Process>> owners;
  for (const auto& [name, slot] : map) {
    // A process that has exited owns no port. Guests on that port then get no owner, and
    // qwenServiceReachable turns them down.
    if (slot.process && slot.recorded && slot.info.Port != 0 && !RuntimeProcessExited(slot.process))
      owners[slot.info.Port] = slot.process;
  }
  auto candidate = [&](const std::string& name, const Servers::Slot& slot) {
    qwenServiceCandidate c;
    c.modelName = name;
    c.port = slot.info.Port;
    c.cmd = slot.process;
    c.modelType = slot.entry.type;
    c.modelStarted = slot.info.StartTime;
    // A guest has no process of its own, so the owner is found through the port they share.
    auto owner = owners.find(slot.info.Port);
    if (owner != owners.end()) c.owner = owner->second;
    return c;
  };
  std::vector<qwenServiceCandidate> out;
  auto own = map.find(model_name);
  if (own != map.end() && own->second.recorded && own->second.info.Port != 0) {
    qwenServiceCandidate c = candidate(model_name, own->second);
    // Set only for the model's own slot: it lets reuseRunningService skip the load request, which
    // another model's id must not do.
    c.modelLoaded = !own->second.entry.id.empty();
    out.push_back(std::move(c));
  }
  for (const auto& [name, slot] : map) {
    if (name != model_name && slot.recorded && slot.info.Port != 0) out.push_back(candidate(name, slot));
  }
  return out;
}

// The checks that need no network come first. A port that passes them must still accept a
// connection, even while an inference runs; only the health route's answer is excused then.
bool QwenVoiceOvRuntime::qwenServiceReachable(const base::Context& ctx, const qwenServiceCandidate& candidate) {
  if (candidate.port == 0) return false;
  if (candidate.cmd && RuntimeProcessExited(candidate.cmd)) return false;
  // Only a service of our own is trusted with a model: some other program
  // may have taken the port since our process ended.
  if (!candidate.owner || RuntimeProcessExited(candidate.owner)) return false;
  const QwenVoiceTimings t = timings();
  if (!TCPReachable(ctx, candidate.port, t.probe)) return false;
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, t.probe);
  base::Status health =
      CheckHTTPStatus(probe_ctx, fmt::format("http://127.0.0.1:{}/health", candidate.port), Deps().health_http_get);
  cancel();
  // A service busy with an inference may be too slow to answer its health
  // route; its port and its process are ours all the same.
  return health || inFlight_.load() > 0;
}

// Must run inside servers_.Write with that call's map. It leaves slot.process alone, so a guest
// stays without a process and the owner keeps its own.
void QwenVoiceOvRuntime::recordModelRunningLocked(Servers::Map& map, const std::string& model_name,
                                                  const std::string& model_type, const std::string& service_model_id,
                                                  int port, base::Time started) {
  if (started.IsZero()) started = base::Time::Now();
  Servers::Slot& slot = map[model_name];
  // An empty id or type keeps the stored one, so reusing a loaded model cannot erase what its load
  // recorded.
  if (!service_model_id.empty()) slot.entry.id = service_model_id;
  if (!model_type.empty()) slot.entry.type = model_type;
  slot.info = RunningRecord(model_name, port, started);
  slot.recorded = true;
  // Clears the count, so one failure from before this start cannot join a later one and reach the
  // two that mark an error.
  healthFailures_.erase(model_name);
  SetStatus(kRunStatusRunning);
  SetLastHealthCheck(base::Time::Now());
}

// No value means that no service could be used and the caller should launch one. A status is final
// even when it is an error: if a live service refuses the model, no second service is launched.
std::optional<base::Status> QwenVoiceOvRuntime::reuseRunningService(const base::Context& ctx, const ModelInfo& model,
                                                                    const std::string& type) {
  // A copy made under the lock; the probes and the load that follow can take long and run without
  // it.
  std::vector<qwenServiceCandidate> candidates =
      servers_.Read([&](const auto& map) { return serviceCandidatesLocked(map, model.Name); });
  for (const auto& c : candidates) {
    if (!qwenServiceReachable(ctx, c)) continue;
    if (c.modelLoaded) {
      // The id is read again from the map, since the slot may have changed while the service was
      // being probed.
      servers_.Write([&](auto& map) {
        auto it = map.find(model.Name);
        const std::string id = it != map.end() ? it->second.entry.id : "";
        recordModelRunningLocked(map, model.Name, type, id, c.port, c.modelStarted);
      });
      logr().Info("复用已加载的 Qwen3 TTS/ASR 服务", {{"model", model.Name}, {"port", c.port}});
      return base::Ok();
    }
    logr().Info("服务已在运行，加载新模型", {{"model", model.Name}, {"model_type", type}, {"port", c.port}});
    auto id = loadModelToService(ctx, c.port, model.InstallPath, type);
    if (!id)
      return base::Err(
          StartErrorWithCause(kStartProcessStartFailed, "failed to load model to running service", id.error()));
    // The guest is recorded under the service's port and start time, not under the port its own
    // start asked for.
    servers_.Write([&](auto& map) { recordModelRunningLocked(map, model.Name, type, *id, c.port, c.modelStarted); });
    return base::Ok();
  }
  return std::nullopt;
}

// The port is used only for a launch; a model that joins a live service gets that service's port.
// startMu_ is held to the end, so two starts cannot both find no service and launch one each.
base::Status QwenVoiceOvRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                            const base::Json&) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  std::lock_guard start_lock(startMu_);
  // Used when the parameters name no type, or name it with an empty or non-string value.
  std::string type = "voice_design";
  if (model.Parameters.is_object()) {
    auto it = model.Parameters.find("model_type");
    if (it != model.Parameters.end() && it->is_string() && !it->get<std::string>().empty())
      type = it->get<std::string>();
  }

  // Comes before the install checks, which concern only a launch; a service that already runs
  // needs neither the folder nor the executable checked.
  if (auto reused = reuseRunningService(ctx, model, type)) return *reused;

  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    logr().Error("运行时未安装，无法启动", {{"runtime", std::string(kQwenVoiceOvName)}});
    return base::Err(StartError(kStartRuntimeNotInstalled, "runtime not installed"));
  }
  if (Missing(info.InstallPath)) {
    // A missing install folder also turns the install status to an error; a missing executable
    // only fails this start.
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
  // A failure here is ignored: the start goes on and the service gets the same folder as
  // --cache-dir.
  std::error_code ec;
  fs::create_directories(fs::path(info.InstallPath) / "cache", ec);

  // A model launches one service at a time: an old one of its own that no
  // longer answers goes before the new one takes the port and the device.
  std::shared_ptr<platform::Process> old = servers_.Write([&](auto& map) {
    std::shared_ptr<platform::Process> proc;
    auto it = map.find(model.Name);
    if (it == map.end()) return proc;
    // Taken out of the slot inside the write but ended after it, so the map is not held while the
    // process goes. A slot that was there only for this process is dropped, while a recorded one
    // stays.
    proc = std::exchange(it->second.process, nullptr);
    if (!it->second.recorded) map.erase(it);
    return proc;
  });
  servers_.End(old);

  auto launched = launch(ctx, info.InstallPath, port);
  if (!launched) return base::Err(launched.error());
  std::shared_ptr<platform::Process> proc = *launched;
  const base::Time started = base::Time::Now();
  servers_.Write([&](auto& map) {
    // Stored before the load, so StopModel can end the service while its model is still loading.
    // An unrecorded slot is passed over by CheckHealth and by the search for services to join; a
    // slot that was already there keeps its record.
    auto [it, added] = map.try_emplace(model.Name);
    if (added) it->second.recorded = false;  // recorded once its load is over
    it->second.process = proc;
    SetStatus(kRunStatusRunning);
    SetStartTime(started);
    SetLastHealthCheck(started);
    SetPids(Servers::PidsOf(map));
  });

  // Runs outside servers_, since a load may take as long as load_request allows.
  auto id = loadModelToService(ctx, port, model.InstallPath, type);
  if (!id) {
    logr().Error("加载模型到服务失败", {{"error", id.error().message()}});
    // The service stays up and owned by the model, so its next start reuses it.
    servers_.Write([&](auto& map) {
      // Recording the port is what makes the service appear in serviceCandidatesLocked, where the
      // next start looks.
      Servers::Slot& slot = map[model.Name];
      slot.info = RunningRecord(model.Name, port, started);
      slot.recorded = true;
      healthFailures_.erase(model.Name);
    });
    return base::Err(StartErrorWithCause(kStartProcessStartFailed, "failed to load model to service", id.error()));
  }
  servers_.Write([&](auto& map) { recordModelRunningLocked(map, model.Name, type, *id, port, started); });
  logr().Info("Qwen3 TTS/ASR 服务启动成功", {{"model", model.Name}, {"port", port}});
  return base::Ok();
}

// Returns a process that is ready but holds no model yet. Ready means that a known line appeared
// in its output or, failing that, that its port accepts connections.
base::Result<std::shared_ptr<platform::Process>> QwenVoiceOvRuntime::launch(const base::Context& ctx,
                                                                            const std::string& install, int port) {
  const QwenVoiceTimings t = timings();
  const std::string exe = executableAbs();
  const std::string cache = (fs::path(install) / "cache").string();
  logr().Info("启动 qwen3-tts-asr-api 服务", {{"executable", exe}, {"port", port}});

  // The recent log is emptied so that the tail in a start error holds this launch's output and not
  // an earlier run's.
  Log()->ResetRecentLog();
  auto signals = std::make_shared<LaunchSignals>();
  // Each stream gets its own log writer, but both feed the same signals. The log is written first,
  // so the readiness line is already there when the waiting launch wakes.
  auto sink = [signals](std::shared_ptr<LogWriter> writer) {
    return [signals, writer](std::string_view data) {
      writer->Write(data);
      signals->Feed(data);
    };
  };
  ServerStartPlan plan;
  plan.spec.executable = exe;
  // The service listens on loopback only, the same address every request to it uses.
  plan.spec.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--device", "GPU", "--cache-dir", cache};
  plan.spec.dir = fs::path(exe).parent_path().string();
  plan.spec.env = ServiceEnv();
  plan.spec.std_out = sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  plan.spec.std_err = sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  // Set by late_ready, which captures it and other locals by reference, so the plan must not be
  // used after this function returns. It only chooses the log line below.
  bool by_port = false;
  plan.limit = t.ready_limit;
  plan.step = t.port_dial;
  plan.ready = [signals](const ServerChild&) { return signals->IsReady(); };
  plan.attach = [signals](ServerChild* child) { signals->Attach(child); };
  // No readiness line: a service that listens by now is taken as ready.
  plan.late_ready = [&](const ServerChild&) { return by_port = TCPReachable(ctx, port, t.port_dial); };
  plan.grace = t.port_window;
  plan.grace_step = t.port_dial;
  plan.start_failed = "failed to start qwen3-tts-asr-api";
  plan.exited = "qwen3-tts-asr-api process exited unexpectedly";
  plan.timed_out = "timeout waiting for qwen3-tts-asr-api";
  plan.log_tail = [this] { return LastBytes(RecentRuntimeLogText(), kStartLogTailBytes); };
  plan.tail_on_timeout = false;
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) {
    // The codes only choose a log line; the error goes back to the caller unchanged.
    const StartModelError* e = AsStartModelError(child.error());
    if (e && e->Code == kStartProcessExited) logr().Info("qwen3-tts-asr-api 进程已退出");
    if (e && e->Code == kStartContextCanceled) logr().Info("qwen3-tts-asr-api 启动已取消");
    return tl::unexpected(child.error());
  }
  logr().Info(by_port ? "qwen3-tts-asr-api 服务就绪（端口）" : "qwen3-tts-asr-api 服务就绪（日志）");
  // Gives the process up to the caller, and StartModel then stores it in the model's slot.
  return (*child)->Release();
}

// A status of 200 is not enough: the answer must be an object whose "status" is "loaded". A
// missing or non-string "model_id" comes back as an empty string, which recordModelRunningLocked
// does not store.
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
  // A missing or non-string status reads as empty and so fails the next test, instead of throwing
  // on the conversion.
  std::string status = parsed->value("status", Json()).is_string() ? (*parsed)["status"].get<std::string>() : "";
  if (status != "loaded") return base::Err("model not loaded, status: {}", status);
  auto id = parsed->find("model_id");
  std::string model_id = id != parsed->end() && id->is_string() ? id->get<std::string>() : "";
  logr().Info("模型加载成功", {{"model_id", model_id}, {"model_type", model_type}});
  return model_id;
}

// Failures are only logged, because StopModel ends the process whether or not the service has
// answered.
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

// Works only on a model with a process of its own; for a guest it returns Ok and leaves the model
// loaded in its host's service. The lock is taken twice, with the unload request between, so
// nothing waits on that request.
base::Status QwenVoiceOvRuntime::StopModel(const base::Context& ctx, const std::string& model_name) {
  std::shared_ptr<platform::Process> proc;
  std::set<pid_t> spare;
  std::optional<std::pair<int, std::string>> unload;  // port, service id
  servers_.Write([&](auto& map) {
    auto it = map.find(model_name);
    if (it == map.end() || !it->second.process) return;
    proc = it->second.process;
    // The process is its own job: closing it ends the service at once, so the
    // unload below is a courtesy that may find no one listening.
    proc->CloseJob();
    // All services run the same executable, so the sweep by image path below would end the other
    // models' services too if their pids were not spared.
    for (const auto& [name, other] : map) {
      if (name != model_name && other.process) spare.insert(other.process->pid());
    }
    if (!it->second.entry.id.empty() && it->second.recorded) unload.emplace(it->second.info.Port, it->second.entry.id);
  });
  if (!proc) return base::Ok();
  if (unload) unloadModelFromService(ctx, unload->first, unload->second);
  servers_.Write([&](auto& map) {
    platform::KillProcessTree(proc->pid());
    (void)proc->Kill();
    // Finds processes of the executable that no slot refers to, such as one left over from an
    // earlier run.
    std::vector<pid_t> ended;
    (void)platform::TerminateOwnProcessesWithImagePath(executableAbs(), spare, &ended);
    for (pid_t pid : ended) logr().Info("已结束占用目标 exe 的进程", {{"pid", pid}});
    if (auto it = map.find(model_name); it != map.end()) {
      it->second.entry = Loaded{};
      it->second.recorded = false;
      // Only this model's own process goes: a restart during the unload may have put a new one in place.
      if (it->second.process == proc) it->second.process = nullptr;
      // The slot stays only if another process took its place in the meantime; it is then
      // unrecorded until that start finishes.
      if (!it->second.process) map.erase(it);
    }
    healthFailures_.erase(model_name);
    std::vector<int> pids = Servers::PidsOf(map);
    // With other services still up, the runtime keeps its status and only the list of pids
    // shrinks.
    if (pids.empty()) {
      SetStatus(kRunStatusStopped);
      SetPids({});
    } else {
      SetPids(std::move(pids));
    }
  });
  logr().Info("模型已停止", {{"model", model_name}});
  return base::Ok();
}

// The results of the stops are dropped, so a service that does not stop cleanly does not keep the
// base uninstall from running.
base::Status QwenVoiceOvRuntime::Uninstall(const base::Context& ctx) {
  // A model without a service of its own is left to its owner's stop.
  servers_.StopAll([&](const std::string& name) { (void)StopModel(ctx, name); });
  return BaseRuntime::Uninstall(ctx);
}

// Fails the named model and each recorded model on the same port, since they all depend on one
// process. The processes are collected during the write and ended after it, so the map is free
// again by then.
void QwenVoiceOvRuntime::markServiceFailed(const std::string& model_name, int port,
                                           const std::optional<base::Error>& error) {
  std::vector<std::shared_ptr<platform::Process>> gone;
  servers_.Write([&](auto& map) {
    const base::Time now = base::Time::Now();
    auto fail = [&](Servers::Slot& slot) {
      if (slot.process) gone.push_back(std::exchange(slot.process, nullptr));
      slot.entry = Loaded{};
      // Port 0 takes the slot out of both the search for services and CheckHealth, so the error
      // stays visible until a new start writes a fresh record.
      slot.info.Port = 0;
      slot.info.RunStatus = std::string(kRunStatusError);
      slot.info.LastHealthCheck = now;
      if (error) slot.info.HealthError = error->message();
    };
    bool matched = false;
    for (auto& [name, slot] : map) {
      // A port of 0 is excluded because failed models all carry it; without the test, one more
      // failure would overwrite the errors of every model that failed before.
      if (slot.recorded && (name == model_name || (port != 0 && slot.info.Port == port))) {
        fail(slot);
        matched = true;
      }
    }
    // Nothing recorded matched, so the model gets a record made for the purpose and the error
    // still shows. If its slot held a process that was still loading, fail takes that one along.
    if (!matched) {
      Servers::Slot& slot = map[model_name];
      slot.info = ModelRuntimeInfo{};
      slot.info.Name = model_name;
      slot.info.InferenceEngine = std::string(kQwenVoiceOvName);
      slot.info.InstallStatus = std::string(kInstallStatusInstalled);
      slot.info.Options = Json::object();
      slot.recorded = true;
      fail(slot);
    }
    std::vector<int> pids = Servers::PidsOf(map);
    // The runtime as a whole turns to an error only when no process is left; other services keep
    // it running.
    if (pids.empty()) {
      SetStatus(kRunStatusError);
      SetPids({});
    } else {
      SetPids(std::move(pids));
    }
  });
  for (const auto& proc : gone) servers_.End(proc);
  logr().Warn("Qwen service marked failed",
              {{"model", model_name}, {"port", port}, {"error", error ? error->message() : std::string()}});
}

// Probes each recorded model without holding the map. An exited process is an error at once, a
// refused port only the second time in a row, and a health route that does not answer while the
// port does is merely logged.
base::Status QwenVoiceOvRuntime::CheckHealth() {
  std::vector<qwenServiceCandidate> candidates = servers_.Read([](const auto& map) {
    std::vector<qwenServiceCandidate> out;
    for (const auto& [name, slot] : map) {
      if (!slot.recorded || slot.info.Port == 0) continue;
      qwenServiceCandidate c;
      c.modelName = name;
      c.port = slot.info.Port;
      c.cmd = slot.process;
      c.modelStarted = slot.info.StartTime;
      out.push_back(std::move(c));
    }
    return out;
  });
  // With nothing to probe, the status is left as it is, so an error set by markServiceFailed is
  // not replaced by running.
  if (candidates.empty()) {
    SetLastHealthCheck(base::Time::Now());
    return base::Ok();
  }
  const QwenVoiceTimings t = timings();
  const base::Time now = base::Time::Now();
  HealthTally tally;
  // Writes a probe's outcome back while the record still is the one probed.
  auto write_back = [&](const qwenServiceCandidate& c, std::string_view status, const std::string& error) {
    return servers_.Write([&](auto& map) {
      auto rec = map.find(c.modelName);
      // The model may have been stopped, failed or moved to another port during the probe; the
      // result then belongs to a service that is no longer its own and is dropped.
      if (rec == map.end() || !rec->second.recorded || rec->second.info.Port != c.port) return false;
      rec->second.info.RunStatus = std::string(status);
      rec->second.info.LastHealthCheck = now;
      rec->second.info.HealthError = error;
      return true;
    });
  };
  for (const auto& c : candidates) {
    // Guests have no process here, so for them only the port can tell that the service is gone.
    if (c.cmd && RuntimeProcessExited(c.cmd)) {
      const std::string text = "qwen3-tts-asr-api process exited";
      if (write_back(c, kRunStatusError, text)) tally.Fail(c.modelName, text);
      continue;
    }
    auto [tcp_ctx, tcp_cancel] = base::WithTimeout(base::Context(), t.probe);
    base::Status tcp = CheckTCPPort(tcp_ctx, c.port);
    tcp_cancel();
    if (!tcp) {
      // Counted under the lock, and only while the model is recorded; 0 tells the code below that
      // the record has gone.
      const int count = servers_.Write([&](auto& map) {
        auto it = map.find(c.modelName);
        if (it == map.end() || !it->second.recorded) return 0;
        return ++healthFailures_[c.modelName];
      });
      if (count == 0) continue;
      // The first failure leaves the record running and only warns; a second without a success
      // between them makes it an error. A success erases the count, so failure, success, failure
      // never gets there.
      if (count >= 2) {
        if (write_back(c, kRunStatusError, tcp.error().message())) tally.Fail(c.modelName, tcp.error().message());
      } else {
        logr().Warn("Qwen TCP health check failed once; waiting for confirmation",
                    {{"model", c.modelName}, {"failures", count}, {"error", tcp.error().message()}});
      }
      continue;
    }
    auto [http_ctx, http_cancel] = base::WithTimeout(base::Context(), t.probe);
    base::Status http =
        CheckHTTPStatus(http_ctx, fmt::format("http://127.0.0.1:{}/health", c.port), Deps().health_http_get);
    http_cancel();
    // Both branches only choose a warning. Control goes on to write the model back as running,
    // because its port has just accepted a connection.
    if (!http) {
      if (inFlight_.load() > 0) {
        logr().Warn("Qwen health check timed out during inference; keeping runtime running",
                    {{"model", c.modelName}, {"error", http.error().message()}});
      } else {
        logr().Warn("Qwen HTTP health check failed but TCP port is alive; keeping runtime running",
                    {{"model", c.modelName}, {"error", http.error().message()}});
      }
    }
    if (write_back(c, kRunStatusRunning, "")) servers_.Write([&](auto&) { healthFailures_.erase(c.modelName); });
  }
  SetLastHealthCheck(now);
  // One failed model is enough to put the whole runtime in error, even if the others answered.
  SetStatus(tally.Failed() ? kRunStatusError : kRunStatusRunning);
  return tally.ToStatus(kQwenVoiceOvName);
}

// The base list knows nothing of the services, so the records in servers_ are laid over it; a
// failed listing is returned untouched.
base::Result<std::vector<ModelInfo>> QwenVoiceOvRuntime::ListModels(const base::Context& ctx,
                                                                    const ModelFilter& filter) {
  auto listed = BaseRuntime::ListModels(ctx, filter);
  if (listed) servers_.Overlay(*listed);
  return listed;
}

RuntimeBuilder QwenVoiceOvRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<QwenVoiceOvRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::qwen_voice_ov
