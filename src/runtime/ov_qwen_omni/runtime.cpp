/*
 * Runs models on a local HTTP service: a start first looks for a service that is already up,
 * launches one if there is none, and then posts the model to it. The slots in servers_ tie this
 * together: a slot with a process marks the model that owns a service, and entry.host names the
 * owner for each loaded model. StartModel holds start_mu_ from the search for a service to the end
 * of the load. Table changes are short writes, while HTTP calls and process ends happen outside
 * them. StopModel, Uninstall and CheckHealth all work from the same slots.
 */
#include "runtime/ov_qwen_omni/runtime.h"

#include <filesystem>
#include <set>
#include <thread>

#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::ov_qwen_omni {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Counted in bytes, not characters; LastBytes may return slightly less to keep a character whole.
constexpr std::size_t kLogTailBytes = 8000;

// Details are added after the cause and moved out of the vector, which is why it is taken by
// value. An empty cause adds nothing to the error.
base::Error StartErrorWith(std::string_view code, std::string message, std::optional<base::Error> cause,
                           std::vector<std::pair<std::string, Json>> details = {}) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  for (auto& [k, v] : details) e.WithDetail(k, std::move(v));
  return e.ToError();
}

// A parameter or option that counts only as a non-empty text, untrimmed.
std::string TextValue(const Json& table, const char* key) {
  // Parameters and options may be null or another non-object, so the type is checked before the
  // lookup. A missing key, a number and an empty text all come back as "", which lets startModel
  // test one condition before it falls back to a default.
  if (!table.is_object()) return "";
  auto it = table.find(key);
  return it != table.end() && it->is_string() ? it->get<std::string>() : "";
}

// Cuts from the front without splitting a UTF-8 character: bytes of the form 10xxxxxx continue a
// character, so the start moves past them. With 8002 bytes and a limit of 8000 the start is 2; if
// byte 2 ends a three-byte character, the start moves to 3 and 7999 bytes remain.
std::string LastBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Takes a null handle as nothing to do. The job is closed first, then the process tree is killed
// by pid, then the process itself; the result of the last kill is ignored because the process may
// be gone by then.
void EndProcess(const std::shared_ptr<platform::Process>& p) {
  if (!p) return;
  p->CloseJob();
  platform::KillProcessTree(p->pid());
  (void)p->Kill();
}

// What the exit watcher and the readiness watcher of one launch report.
struct Launch {
  std::mutex mu;  // guards every field
  // Set once and not cleared, so a marker that arrives before the child is attached is still seen
  // by plan.ready.
  bool ready = false;
  ServerChild* child = nullptr;  // woken by the readiness line
  // Turns false for good at the first marker or at an overlong line; later output goes to the log
  // alone.
  bool watching = true;
  std::string partial;  // the unfinished output line
};

// Feeds the service's output to the readiness watch: complete lines are
// checked for a marker; one longer than the limit ends the watch.
void Watch(const std::shared_ptr<Launch>& launch, std::string_view data) {
  // Both stream callbacks come here, and plan.ready and plan.attach take the same lock, so the
  // flag and the child pointer are not read halfway through a change.
  std::lock_guard lock(launch->mu);
  if (!launch->watching) return;
  // Output arrives in arbitrary pieces, so a marker may be split between two calls. The rest of an
  // unfinished line waits here for the next piece.
  launch->partial.append(data);
  for (;;) {
    const std::size_t nl = launch->partial.find('\n');
    // Without a newline the whole buffer counts as the line so far. This bounds the memory held:
    // 65536 bytes without a newline are kept, one byte more ends the watch. A complete line above
    // the limit ends it too, even if it holds a marker.
    const std::size_t len = nl == std::string::npos ? launch->partial.size() : nl;
    if (len > kMaxReadinessLine) {
      launch->watching = false;
      launch->partial.clear();
      return;
    }
    if (nl == std::string::npos) return;
    if (IsReadinessLine(std::string_view(launch->partial).substr(0, nl))) {
      launch->ready = true;
      launch->watching = false;
      launch->partial.clear();
      // The child is null until plan.attach has run. Waking it lets the wait notice readiness
      // without sitting out its current step.
      if (launch->child) launch->child->Wake();
      return;
    }
    // Drops the checked line with its newline and loops, since one piece of output can hold
    // several lines.
    launch->partial.erase(0, nl + 1);
  }
}

}  // namespace

// Either marker is enough. The search is a case-sensitive substring match, so a log prefix such as
// "INFO:" or a trailing address does not matter.
bool IsReadinessLine(std::string_view line) {
  return line.find("Uvicorn running on") != std::string_view::npos ||
         line.find("Application startup complete") != std::string_view::npos;
}

// The table is given the same function that StopModel uses to end a service, so both ways of
// ending one behave alike.
OVQwenOmniRuntime::OVQwenOmniRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), servers_(&EndProcess) {}

OVQwenOmniRuntime::~OVQwenOmniRuntime() = default;

OVQwenOmniTimings OVQwenOmniRuntime::timings() const {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void OVQwenOmniRuntime::SetTimings(OVQwenOmniTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

std::size_t OVQwenOmniRuntime::TrackedModels() const {
  return servers_.Read([](const auto& map) { return map.size(); });
}

std::optional<ModelRuntimeInfo> OVQwenOmniRuntime::LoadedModel(const std::string& name) const {
  return servers_.Record(name);
}

// An unknown name and an owner whose load failed both give "", the latter because its slot exists
// but holds no id.
std::string OVQwenOmniRuntime::LoadedModelID(const std::string& name) const {
  return servers_.Read([&](const auto& map) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second.entry.id.value_or("");
  });
}

std::string OVQwenOmniRuntime::ServiceOwner(const std::string& name) const {
  return servers_.Read([&](const auto& map) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second.entry.host;
  });
}

// StopModel sweeps processes by this path, hence the absolute, normalized form. If the path cannot
// be made absolute, the joined path is returned as it is.
std::string OVQwenOmniRuntime::executableAbs() {
  fs::path joined = fs::path(GetInfo().InstallPath) / std::string(kOVQwenOmniExecutable);
  std::error_code ec;
  fs::path abs = fs::absolute(joined, ec);
  if (ec) return joined.string();
  return abs.lexically_normal().string();
}

// The port is that of the service holding the model, not the one the caller asked for. StopModel
// reads it back from a guest's record to address the unload.
ModelRuntimeInfo OVQwenOmniRuntime::recordFor(const std::string& name, int port) const {
  ModelRuntimeInfo r;
  r.Name = name;
  r.InferenceEngine = std::string(kNameOVQwenOmni);
  r.RunStatus = std::string(kRunStatusRunning);
  r.InstallStatus = std::string(kInstallStatusInstalled);
  r.StartTime = base::Time::Now();
  r.Port = port;
  return r;
}

base::Status OVQwenOmniRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status OVQwenOmniRuntime::Stop(const base::Context&) { return base::Ok(); }

base::Status OVQwenOmniRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const Json& options) {
  // A context that is already done fails before the lock is tried, so a cancelled start changes
  // nothing.
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // One start at a time, so that a second start loads into the first one's
  // service instead of launching another.
  std::unique_lock start(start_mu_, std::defer_lock);
  // A plain lock could not be interrupted, and the start ahead may be launching or loading for
  // minutes. Polling every 20 ms lets a cancelled caller leave the queue.
  while (!start.try_lock()) {
    if (ctx.WaitFor(std::chrono::milliseconds(20))) return base::Err(ErrStartModelContext(ctx.Err().error()));
  }
  return startModel(ctx, model, port, options);
}

// Has three outcomes: nullopt sends startModel on to launch a service, an error ends the start
// without a launch, and success means the model is recorded as a guest. The caller must hold
// start_mu_, or two starts could both find no service.
std::optional<base::Status> OVQwenOmniRuntime::loadOntoRunningService(const base::Context& ctx,
                                                                     const ModelInfo& model,
                                                                     const std::string& model_type,
                                                                     const std::string& device,
                                                                     const std::string& speaker) {
  const logger::Logger& log = logr();
  // A running service takes the model; the port is that service's own.
  std::optional<std::pair<std::string, int>> host;
  servers_.Read([&](const auto& map) {
    // After a failed health check the status is error, so no service is offered to new models
    // until the status is running again.
    if (Status() != kRunStatusRunning) return;
    for (const auto& [name, slot] : map) {
      // Guests have slots without a process and cannot host anything; the first slot with one is
      // taken.
      if (!slot.process) continue;
      host = std::make_pair(name, slot.entry.service_port);
      break;
    }
  });
  if (host) {
    log.Info("服务已在运行，加载新模型", {{"model", model.Name}, {"model_type", model_type}});
    // Zero is the default of a slot whose service port was not set, and no request can be
    // addressed to it.
    if (host->second == 0) {
      log.Error("运行中的服务没有可用端口");
      return base::Err(StartErrorWith(kStartProcessExited, "running service has no available port", std::nullopt));
    }
    // The request runs outside the table's Read because it may take the whole load timeout, and
    // readers such as CheckHealth should not wait for that.
    auto id = loadModelToService(ctx, host->second, model.InstallPath, model_type, device, speaker);
    if (!id) {
      return base::Err(StartErrorWith(kStartProcessStartFailed, "failed to load model to running service", id.error()));
    }
    servers_.Write([&](auto& map) {
      // Creates the slot if there is none and leaves its process untouched. A guest's process
      // therefore stays empty, which is how StopModel tells it from an owner. An owner whose first
      // load failed can come back through here: its host becomes its own name and it keeps its
      // process.
      Servers::Slot& slot = map[model.Name];
      slot.entry.id = *id;
      slot.info = recordFor(model.Name, host->second);
      slot.recorded = true;
      slot.entry.host = host->first;
    });
    return base::Ok();
  }
  return std::nullopt;
}

// Fills a ServerStartPlan and lets StartReadyServer run it. Readiness comes from a marker in the
// output or, failing that, from an open port. The caller must keep the returned handle, since
// dropping it ends the service.
base::Result<std::shared_ptr<platform::Process>> OVQwenOmniRuntime::launchService(const base::Context& ctx,
                                                                                 const std::string& exe, int port,
                                                                                 const std::string& device) {
  const logger::Logger& log = logr();
  log.Info("启动 ov-qwen25-omni 服务", {{"executable", exe}, {"port", port}});
  // Shared with the stream callbacks, which the service may go on feeding after this function has
  // returned.
  auto launch = std::make_shared<Launch>();
  auto out_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo);
  auto err_log = std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo);
  std::vector<std::string> env = utils::env::GetMustEnvs();
  // The Python settings keep the service's output in UTF-8, which the log and the tail cut expect.
  // The two OFFLINE settings keep the Hugging Face libraries off the network, so a model has to be
  // complete on disk.
  for (const char* e : {"PYTHONUTF8=1", "PYTHONIOENCODING=utf-8", "PYTHONLEGACYWINDOWSSTDIO=0", "LANG=en_US.UTF-8",
                        "LC_ALL=en_US.UTF-8", "TRANSFORMERS_OFFLINE=1", "HF_HUB_OFFLINE=1"}) {
    env.emplace_back(e);
  }
  ServerStartPlan plan;
  plan.spec.executable = exe;
  // The service listens on loopback alone, at the same address that the load, unload and health
  // requests use.
  plan.spec.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--device", device, "--log-level", "INFO"};
  plan.spec.dir = fs::path(exe).parent_path().string();
  plan.spec.env = std::move(env);
  // Both streams go to the log whole; the watch stops reading once it is done.
  plan.spec.std_out = [out_log, launch](std::string_view d) {
    out_log->Write(d);
    Watch(launch, d);
  };
  plan.spec.std_err = [err_log, launch](std::string_view d) {
    err_log->Write(d);
    Watch(launch, d);
  };
  const OVQwenOmniTimings t = timings();
  bool by_port = false;
  plan.limit = t.startup_limit;
  plan.step = t.port_step;
  plan.ready = [launch](const ServerChild&) {
    std::lock_guard lock(launch->mu);
    return launch->ready;
  };
  plan.attach = [launch](ServerChild* child) {
    std::lock_guard lock(launch->mu);
    launch->child = child;
  };
  // No readiness line: an open port within a short grace will do.
  plan.late_ready = [&](const ServerChild&) {
    // One probe lasts at most 500 ms, even with a longer step: the default step of 500 ms gives
    // 500, a step of 50 ms gives 50. The lambda holds locals by reference, so it is valid only
    // while StartReadyServer runs.
    auto [pctx, cancel] = base::WithTimeout(ctx, std::min(t.port_step, std::chrono::milliseconds(500)));
    // The assignment is intended: by_port also chooses the log line written once the service is
    // up.
    return by_port = static_cast<bool>(CheckTCPPort(pctx, port));
  };
  plan.grace = t.port_probe;
  plan.grace_step = t.port_step;
  plan.start_failed = "failed to start ov-qwen25-omni";
  plan.exited = "ov-qwen25-omni process exited unexpectedly";
  plan.timed_out = "timeout waiting for ov-qwen25-omni";
  // Read when the callback is called, not here, so the tail can include what the service wrote
  // last.
  plan.log_tail = [this] { return LastBytes(Log()->RecentRuntimeLogText(), kLogTailBytes); };
  plan.tail_on_timeout = false;
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) {
    // The pointer is null for an error that is not a start error, so it is tested before its code
    // is read. The error itself goes on unchanged.
    const StartModelError* e = AsStartModelError(child.error());
    if (e && e->Code == kStartProcessExited) log.Info("ov-qwen25-omni 进程已退出");
    if (e && e->Code == kStartContextCanceled) log.Info("ov-qwen25-omni 启动已取消");
    return tl::unexpected(child.error());
  }
  log.Info(by_port ? "ov-qwen25-omni 服务就绪（端口）" : "ov-qwen25-omni 服务就绪（日志）");
  return (*child)->Release();
}

// Checks from the general to the particular, each with its own code: install status, then folder,
// then executable.
base::Result<std::string> OVQwenOmniRuntime::executableToStart() {
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    log.Error("运行时未安装，无法启动", {{"runtime", std::string(kNameOVQwenOmni)}});
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  std::error_code ec;
  // A failed lookup sets ec and is not taken as a missing folder; the start goes on and meets the
  // real problem later. An empty path skips this check.
  if (!info.InstallPath.empty() && !fs::exists(info.InstallPath, ec) && !ec) {
    log.Error("安装路径不存在", {{"path", info.InstallPath}});
    // Only a missing folder marks the runtime itself as broken; a missing executable leaves the
    // install status alone.
    SetInstallStatus(kInstallStatusError);
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", std::nullopt,
                                    {{"path", info.InstallPath}}));
  }
  const std::string exe = (fs::path(info.InstallPath) / std::string(kOVQwenOmniExecutable)).string();
  if (!fs::exists(exe, ec) && !ec) {
    log.Error("可执行文件不存在", {{"path", exe}});
    return base::Err(StartErrorWith(kStartExecutableMissing, std::string(kOVQwenOmniExecutable) + " not found",
                                    std::nullopt, {{"path", exe}}));
  }
  return exe;
}

// Runs with start_mu_ held by StartModel. The executable is checked before a running service is
// looked for, so a start fails on a broken installation even when a service could take the model.
base::Status OVQwenOmniRuntime::startModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const Json& options) {
  const logger::Logger& log = logr();
  auto exe_found = executableToStart();
  if (!exe_found) return tl::unexpected(exe_found.error());
  const std::string& exe = *exe_found;
  std::string model_type = TextValue(model.Parameters, "model_type");
  if (model_type.empty()) model_type = "omni_instruct";
  // The caller's option wins over the model's parameter, and CPU is the last resort. With
  // {"device": ""} as options and "GPU" as the parameter, the empty text does not count and GPU is
  // used.
  std::string device = TextValue(options, "device");
  if (device.empty()) device = TextValue(model.Parameters, "device");
  if (device.empty()) device = "CPU";
  std::string speaker = TextValue(model.Parameters, "speaker");
  if (speaker.empty()) speaker = "Ethan";

  if (auto loaded = loadOntoRunningService(ctx, model, model_type, device, speaker)) return *loaded;

  auto launched = launchService(ctx, exe, port, device);
  if (!launched) return tl::unexpected(launched.error());
  std::shared_ptr<platform::Process> proc = *launched;
  const base::Time now = base::Time::Now();
  // The process is stored before the load, so a stop or a health check can find the service while
  // the model is still loading, and a failed load does not drop the handle.
  servers_.Write([&](auto& map) {
    auto [it, added] = map.try_emplace(model.Name);
    if (added) it->second.recorded = false;  // recorded once its load is over
    it->second.process = proc;
    it->second.entry.service_port = port;
    // Derived from the whole table, so the pids of other services stay in the list.
    SetPids(Servers::PidsOf(map));
    SetStatus(kRunStatusRunning);
    SetStartTime(now);
    SetLastHealthCheck(now);
  });

  auto id = loadModelToService(ctx, port, model.InstallPath, model_type, device, speaker);
  if (!id) {
    // The service stays up and stays this model's, so a later start loads
    // into it and stopping this model ends it; the model itself is not loaded.
    log.Error("加载模型到服务失败", {{"error", id.error().message()}});
    return base::Err(StartErrorWith(kStartProcessStartFailed, "failed to load model to service", id.error()));
  }
  servers_.Write([&](auto& map) {
    Servers::Slot& slot = map[model.Name];
    slot.entry.id = *id;
    slot.info = recordFor(model.Name, port);
    slot.recorded = true;
    // An owner is its own host, so CheckHealth and StopModel find it by the same comparison as its
    // guests.
    slot.entry.host = model.Name;
  });
  log.Info("ov-qwen25-omni 服务启动成功", {{"model", model.Name}, {"port", port}});
  return base::Ok();
}

// Succeeds only on status 200 with a JSON object whose "status" is exactly "loaded"; an answer of
// "loading" is a failure, not a reason to wait. The returned id is what a later unload sends back.
base::Result<std::string> OVQwenOmniRuntime::loadModelToService(const base::Context& ctx, int port,
                                                                const std::string& model_path,
                                                                const std::string& model_type,
                                                                const std::string& device,
                                                                const std::string& speaker) {
  Json body{{"model_path", model_path}, {"model_type", model_type},    {"device", device},
            {"speaker", speaker},       {"use_audio_in_video", true}, {"compress_weights", true}};
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/model/load", port);
  req.header.Set("Content-Type", "application/json");
  // A path may hold bytes that are not UTF-8, on which a default dump throws. With this handler
  // they become replacement characters.
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  req.timeout = timings().load_timeout;
  auto resp = net::DefaultClient().Do(ctx, req, std::size_t{16} << 20);
  if (!resp) return base::WrapErr(resp.error(), "request failed: {}");
  if (resp->status != 200) return base::Err("model load failed (status {}): {}", resp->status, resp->body);
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed || !parsed->is_object()) return base::Err("parse response failed: answer is not a JSON object");
  const Json& j = *parsed;
  const std::string status = TextValue(j, "status");
  if (status != "loaded") return base::Err("model not loaded, status: {}", status);
  const std::string id = TextValue(j, "model_id");
  logr().Info("模型加载成功", {{"model_id", id}, {"model_type", model_type}});
  return id;
}

// Returns nothing and only logs a failure, so that StopModel carries on and ends the process
// whatever the service answers.
void OVQwenOmniRuntime::unloadModelFromService(const base::Context& ctx, int port, const std::string& model_id) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/model/unload", port);
  req.header.Set("Content-Type", "application/json");
  req.body = Json{{"model_id", model_id}}.dump();
  req.timeout = timings().unload_timeout;
  auto resp = net::DefaultClient().Do(ctx, req, 1u << 20);
  if (!resp) {
    logr().Warn("卸载模型请求失败", {{"error", resp.error().message()}});
  } else if (resp->status != 200) {
    logr().Warn("卸载模型返回非200状态", {{"status", resp->status}});
  }
}

// Works in two phases. One write to the table decides everything and forgets the models; the
// unload requests and the process end follow outside it, from copies. An unknown name leaves all
// lists empty and still succeeds.
base::Status OVQwenOmniRuntime::StopModel(const base::Context& ctx, const std::string& model_name) {
  struct Unload {
    int port;
    std::string id;
  };
  std::vector<Unload> unloads;
  std::shared_ptr<platform::Process> service;
  // Pids of the services that stay. They run the same executable, so the sweep at the end needs
  // this list to spare them.
  std::set<pid_t> others;
  // What a model loses with its service or its stop: its id, record and host.
  auto forget = [](auto& map, const std::string& name) {
    auto it = map.find(name);
    if (it == map.end()) return;
    it->second.entry.id.reset();
    it->second.entry.host.clear();
    it->second.recorded = false;
    // A slot that still holds a process must stay, or its service would lose its owner.
    if (!it->second.process) map.erase(it);
  };
  servers_.Write([&](auto& map) {
    auto it = map.find(model_name);
    if (it == map.end()) return;
    if (it->second.process) {
      // Taken out before the loop below, so that this service's pid does not land among the ones
      // to spare, and so that forget can erase the slot.
      service = std::exchange(it->second.process, nullptr);
      // Copied now because the slot is erased before the requests are sent.
      const int port = it->second.entry.service_port;
      for (const auto& [n, s] : map) {
        if (s.process) others.insert(s.process->pid());
      }
      // Every model the service holds goes with it, the owner's own first.
      std::vector<std::string> held;
      // An owner whose load failed has no record and nothing to unload, but its guests are still
      // collected.
      if (it->second.recorded) held.push_back(model_name);
      for (const auto& [m, s] : map) {
        if (s.entry.host == model_name && m != model_name) held.push_back(m);
      }
      // Ids are read in a pass of their own because forget resets them. For owner A with omni-1
      // and guest B with omni-2 on port 8000, unloads becomes {8000, omni-1}, {8000, omni-2}.
      for (const auto& m : held) {
        const auto& id = map.at(m).entry.id;
        if (id) unloads.push_back({port, *id});
      }
      for (const auto& m : held) forget(map, m);
      // Needed for an owner that was not in held because its load failed. Otherwise its slot is
      // already gone and this does nothing.
      forget(map, model_name);
      // The runtime counts as stopped only when its last service goes.
      if (others.empty()) {
        SetStatus(kRunStatusStopped);
        SetPids({});
      } else {
        SetPids(std::vector<int>(others.begin(), others.end()));
      }
    } else if (!it->second.entry.host.empty()) {
      // A guest's own service_port is still zero, so the port comes from its record.
      if (it->second.recorded && it->second.entry.id) unloads.push_back({it->second.info.Port, *it->second.entry.id});
      forget(map, model_name);
    }
  });
  // Sent while the service is still alive; once it has ended there would be nobody to answer.
  for (const auto& u : unloads) unloadModelFromService(ctx, u.port, u.id);
  if (service) {
    EndProcess(service);
    // A service left over from an earlier run holds the port too; only this
    // user's processes running this runtime's own executable are swept.
    (void)platform::TerminateOwnProcessesWithImagePath(executableAbs(), others);
  }
  if (service || !unloads.empty()) logr().Info("模型已停止", {{"model", model_name}});
  return base::Ok();
}

base::Status OVQwenOmniRuntime::Uninstall(const base::Context& ctx) {
  // The owners' stops take their services' other models with them.
  std::vector<std::string> owners = servers_.Read([](const auto& map) {
    // Names are copied out first because StopModel writes to the table being read here.
    std::vector<std::string> names;
    for (const auto& [n, s] : map) {
      if (s.process) names.push_back(n);
    }
    return names;
  });
  // StopModel returns success on every path, so there is no result to act on. The services are
  // gone before the base uninstall begins.
  for (const auto& n : owners) (void)StopModel(ctx, n);
  return BaseRuntime::Uninstall(ctx);
}

// Probes a snapshot, so slow services do not hold up the table. Results are written back by owner,
// after each probe.
base::Status OVQwenOmniRuntime::CheckHealth() {
  Servers::Map services = servers_.Snapshot();
  std::erase_if(services, [](const auto& kv) { return !kv.second.process; });
  const base::Time now = base::Time::Now();
  // No service is not a failure: the check time moves on and the status stays as it was.
  if (services.empty()) {
    SetLastHealthCheck(now);
    return base::Ok();
  }
  const OVQwenOmniTimings t = timings();
  HealthTally tally;
  for (const auto& [owner, s] : services) {
    base::Status st;
    // Asked before the HTTP probe, so a dead process is reported as such and not as a connection
    // error.
    if (RuntimeProcessExited(s.process)) {
      st = base::Err("ov-qwen25-omni process exited");
    } else {
      // Each service gets a fresh timeout, so a hanging one does not eat into the next one's time.
      // With the default of 3000 ms, two hanging services take about 6 s.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), t.health_timeout);
      st =
          CheckHTTPStatus(ctx, fmt::format("http://127.0.0.1:{}/health", s.entry.service_port), Deps().health_http_get);
    }
    // Every model the service holds shares its outcome.
    servers_.Write([&](auto& map) {
      for (auto& [m, slot] : map) {
        // The live table may have changed since the snapshot. Matching on host and record skips
        // models stopped meanwhile instead of bringing them back.
        if (slot.entry.host != owner || !slot.recorded) continue;
        slot.info.LastHealthCheck = now;
        slot.info.RunStatus = std::string(st ? kRunStatusRunning : kRunStatusError);
        slot.info.HealthError = st ? "" : st.error().message();
      }
    });
    // Tallied by owner even if no slot matched, so a failed service counts when its owner's load
    // failed and it has no guests.
    if (!st) tally.Fail(owner, st.error().message());
  }
  SetLastHealthCheck(base::Time::Now());
  // One failed service puts the whole runtime in error; a later check in which all pass sets it
  // back to running.
  SetStatus(tally.Failed() ? kRunStatusError : kRunStatusRunning);
  return tally.ToStatus(kNameOVQwenOmni);
}

base::Result<std::vector<ModelInfo>> OVQwenOmniRuntime::ListModels(const base::Context& ctx,
                                                                   const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  // An error from the base list is returned untouched.
  if (models) servers_.Overlay(*models);
  return models;
}

RuntimeBuilder OVQwenOmniRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<OVQwenOmniRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::ov_qwen_omni
