/*
 * Runs one audio.cpp server process per model and keeps the table of them in step with the
 * runtime's status and pids. A start checks paths and options, writes a config file, launches the
 * child and enters it in servers_ only once it is ready. Stopping takes slots out of the table
 * under its lock, then kills the processes and deletes their config files outside it. Health
 * checks probe a snapshot and write back only to a slot whose process is unchanged.
 * health_failures_ is touched only inside the table's callbacks.
 */
#include "runtime/audio_cpp/runtime.h"

#include "base/text/text.h"
#include "platform/fs/junction.h"
#include "platform/hardware/perf.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/option_bounds.h"
#include "runtime/server/server_child.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

namespace brindell::runtime::audio_cpp {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Upper limit for the log excerpt handed to the start plan, in bytes and not characters; lastBytes
// may return a little less.
constexpr std::size_t kLogTailBytes = 8000;
constexpr const char* kJunctionNamespace = "audio-cpp-runtime";

base::Error StartError(std::string_view code, std::string message) {
  return NewStartModelError(std::string(code), std::move(message));
}

// Builds the typed start error first, adds cause and details, and converts it last. The code stays
// readable through AsStartModelError, which launchServer relies on.
base::Error StartErrorWith(std::string_view code, std::string message, std::optional<base::Error> cause,
                           std::vector<std::pair<std::string, Json>> details) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  for (auto& [k, v] : details) e.WithDetail(k, std::move(v));
  return e.ToError();
}

// Whether path exists; the file-system error when it does not.
std::optional<base::Error> Missing(const std::string& path) {
  // An empty path counts as missing without a look at the file system.
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec)) return std::nullopt;
  // fs::exists reports a plainly absent file as false without an error code, so one is filled in;
  // otherwise the message would end in the text for success.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return base::Error("stat " + path + ": " + ec.message());
}

// The fixed child environment with the executable's folder first on the
// search paths, as the server finds its own libraries there.
std::vector<std::string> ServerEnv(const std::string& exe_dir) {
  std::vector<std::string> env = utils::env::GetMustEnvs();
  // PATH is taken from this process and not from the fixed list, whose own PATH entry is dropped
  // below so that the result holds just one.
  const char* own_path = std::getenv("PATH");
  std::string lib_path;
  std::vector<std::string> out;
  for (auto& e : env) {
    if (base::HasPrefix(e, "PATH=")) continue;
    if (base::HasPrefix(e, "LD_LIBRARY_PATH=")) {
      // 16 is the length of "LD_LIBRARY_PATH=", so only the value is kept.
      lib_path = e.substr(16);
      continue;
    }
    out.push_back(std::move(e));
  }
  out.push_back("PATH=" + exe_dir + ":" + (own_path ? own_path : ""));
  // The colon is written only when a value follows, as the dynamic loader takes an empty entry for
  // the current directory. With /opt/a and /usr/lib the result is /opt/a:/usr/lib, with no earlier
  // value just /opt/a.
  out.push_back("LD_LIBRARY_PATH=" + exe_dir + (lib_path.empty() ? "" : ":" + lib_path));
  return out;
}

// Ends a server and its descendants, then waits up to five seconds for it to be gone. Results are
// dropped, so a process that has already exited is no error, and a null pointer is ignored.
// Callers should hold no lock because of the wait.
void Kill(const std::shared_ptr<platform::Process>& p) {
  if (!p) return;
  p->CloseJob();
  platform::KillProcessTree(p->pid());
  (void)p->Kill();
  // The kills return before the kernel has ended the child: a stop is over
  // once it has, so that its port and files are free for the next start.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  (void)p->Wait(ctx);
}

// An empty path means there is no file. A failed removal is ignored, so cleaning up can't fail a
// stop or hide the error of a start.
void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// text cut to its last max bytes, starting at a whole character.
std::string lastBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The cut may fall inside a UTF-8 character, whose later bytes have the form 10xxxxxx; the loop
  // skips those. For the bytes C3 A9 62 and a max of 2, start moves from 1 to 2 and only the last
  // byte is returned.
  std::size_t start = text.size() - max;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

}  // namespace

// Only the message is trimmed; Body itself keeps the bytes as received.
std::string audioCppHTTPError::Error() const {
  return fmt::format("audio.cpp returned status {}: {}", StatusCode, base::TrimSpace(Body));
}

// Attaches a copy of this error as a detail, so StatusCode and Body can still be read after it has
// been passed on as a general error.
base::Error audioCppHTTPError::ToError() const {
  return base::Error(Error()).WithDetail(std::make_shared<audioCppHTTPError>(*this));
}

// Tries the exact name directly under root, then searches the whole tree, where the name is
// compared without regard to ASCII case.
base::Result<std::string> findAudioCppExecutable(const std::string& root, std::string_view name) {
  if (root.empty()) return base::Err("runtime install path is empty");
  std::error_code ec;
  fs::path direct = fs::path(root) / std::string(name);
  // A folder that happens to carry the executable's name is not accepted.
  if (fs::exists(direct, ec) && !fs::is_directory(direct, ec)) return direct.string();

  // Depth first, each folder's entries in byte order.
  std::function<std::optional<std::string>(const fs::path&, base::Status&)> walk =
      [&](const fs::path& dir, base::Status& failure) -> std::optional<std::string> {
    std::vector<fs::directory_entry> entries;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
    if (e) {
      // Only a failure to read root itself is reported. A subfolder that can't be read is passed
      // over and the search goes on with the next entry.
      if (dir == fs::path(root)) failure = base::Err("walk {}: {}", root, e.message());
      return std::nullopt;
    }
    // Directory iteration has no fixed order; sorting makes the choice the same each time when
    // several files match.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& entry : entries) {
      std::error_code se;
      // Linked folders are not entered, so a link back to a parent can't make the search run in
      // circles.
      if (entry.is_directory(se) && !entry.is_symlink(se)) {
        if (auto found = walk(entry.path(), failure)) return found;
        continue;
      }
      if (base::EqualFoldASCII(entry.path().filename().string(), name)) return entry.path().string();
    }
    return std::nullopt;
  };
  base::Status failure;
  if (auto found = walk(fs::path(root), failure)) return *found;
  // An unreadable root takes precedence over "not found", since nothing could be searched in that
  // case.
  if (!failure) return tl::unexpected(failure.error());
  return base::Err("{} not found under {}", name, root);
}

AudioCppRuntime::AudioCppRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), servers_(&Kill) {}

// The config files go with the servers.
AudioCppRuntime::~AudioCppRuntime() {
  // An empty name list takes every slot. The kills run after Write has returned, outside the
  // table's lock.
  endLoaded(servers_.Write([this](auto& map) { return takeLocked(map, {}); }));
}

// Hands out a copy. A start or a health check takes one copy and works with it to its end, so a
// SetTimings in between affects later runs only.
AudioCppTimings AudioCppRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void AudioCppRuntime::SetTimings(AudioCppTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

// The folders given to the parameter builder as bounds for a model's path. startModel turns a path
// reported in ModelPathRefused into an error.
ModelPathPolicy AudioCppRuntime::modelPathPolicy() { return ModelPathPolicy{{ModelsDir(), RootPath()}}; }

// Sorted so that the published list doesn't depend on the order of the table.
std::vector<int> AudioCppRuntime::sortedPids(const Servers::Map& map) {
  std::vector<int> pids = Servers::PidsOf(map);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Call it only inside servers_.Write, as it changes both the table and health_failures_. The slots
// are moved out to the caller, who must pass them to endLoaded. No names means all models; an
// unknown name is skipped.
std::vector<AudioCppRuntime::Servers::Slot> AudioCppRuntime::takeLocked(Servers::Map& map,
                                                                        const std::vector<std::string>& names) {
  std::vector<std::string> targets = names;
  if (targets.empty()) {
    // The names are copied before anything is erased, since erasing from the map while looping
    // over it would invalidate the loop's iterator.
    for (const auto& [name, l] : map) targets.push_back(name);
  }
  std::vector<Servers::Slot> gone;
  for (const auto& name : targets) {
    health_failures_.erase(name);
    auto it = map.find(name);
    if (it == map.end()) continue;
    // Closing the job first: the whole group goes even if the kills below miss one.
    if (it->second.process) it->second.process->CloseJob();
    gone.push_back(std::move(it->second));
    map.erase(it);
  }
  return gone;
}

// Runs outside the table's lock, because each Kill can wait for seconds. Config files are deleted
// in a second pass, after all the processes have been dealt with, so none is removed ahead of its
// server's kill.
void AudioCppRuntime::endLoaded(std::vector<Servers::Slot> gone) {
  for (auto& l : gone) Kill(l.process);
  for (auto& l : gone) RemoveFile(l.entry.config_file);
}

std::optional<ModelRuntimeInfo> AudioCppRuntime::LoadedModel(const std::string& name) {
  return servers_.Record(name);
}

// Returns a copy, as the slot may be gone once the lock is released; empty when the model is not
// loaded.
std::string AudioCppRuntime::ConfigFile(const std::string& name) {
  return servers_.Read([&](const auto& map) {
    auto it = map.find(name);
    return it == map.end() ? std::string() : it->second.entry.config_file;
  });
}

base::Status AudioCppRuntime::Start(const base::Context&) { return base::Ok(); }

// The empty name stands for all models.
base::Status AudioCppRuntime::Stop(const base::Context& ctx) { return StopModel(ctx, ""); }

// Picks the folder the server is launched from: the install path itself, or for AMD a junction to
// it that is made once and reused by later starts.
base::Result<std::string> AudioCppRuntime::launchRoot() {
  RuntimeInfo info = GetInfo();
  if (info.Vendor != kVendorAMD) return info.InstallPath;
  // Held over both the check and the creation, so two models starting at the same time end up with
  // one junction.
  std::lock_guard lock(mapping_mu_);
  if (!runtime_mapping_.empty()) {
    std::error_code ec;
    // Looks at the link itself and not at its target. If the link has been deleted from outside,
    // the remembered path is dropped and a new one is made.
    if (fs::exists(fs::symlink_status(runtime_mapping_, ec))) return runtime_mapping_;
    runtime_mapping_.clear();
  }
  auto link = platform::CreatePersistentJunction(info.InstallPath, kJunctionNamespace);
  if (!link) return base::WrapErr(link.error(), "create short HIP runtime path: {}");
  runtime_mapping_ = link->string();
  return runtime_mapping_;
}

void AudioCppRuntime::removeRuntimeMapping() {
  std::string path;
  {
    std::lock_guard lock(mapping_mu_);
    // Swapping under the lock leaves the field empty, so the removal can run without the lock, a
    // second call does nothing and a later launchRoot makes a new link.
    path.swap(runtime_mapping_);
  }
  if (path.empty()) return;
  std::error_code ec;
  // The link itself: fs::remove does not follow it.
  fs::remove(path, ec);
}

base::Status AudioCppRuntime::CheckStartOptions(const ModelInfo&, const base::Json& options) {
  // A processor_limit supplied through the dependencies takes the place of the platform's; the
  // upper bound for threads is derived from it.
  const int limit = Deps().processor_limit ? Deps().processor_limit() : platform::ProcessorLimit();
  const OptionBound bounds[] = {
      {.key = "threads", .min = 0, .max = UsableProcessors(limit), .cut_floats = true},
      {.key = "device", .min = kMinEngineDeviceIndex, .max = kMaxEngineDeviceIndex, .cut_floats = true}};
  return CheckOptionBounds(options, bounds);
}

base::Status AudioCppRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                         const Json& options) {
  // A context that is already done is refused here, before it can begin a launch or join one.
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // One server per model: a second start waits for the launch under way and shares its outcome.
  return starting_.Run(ctx, model.Name, [&] { return startModel(ctx, model, port, options); });
}

base::Status AudioCppRuntime::checkStartPaths(const RuntimeInfo& info, const ModelInfo& model) {
  const logger::Logger& log = logr();
  if (info.InstallStatus != kInstallStatusInstalled) {
    return base::Err(StartError(kStartRuntimeNotInstalled, "runtime not installed"));
  }
  if (auto missing = Missing(info.InstallPath)) {
    log.Error("audio.cpp 安装路径不存在", {{"path", info.InstallPath}});
    // A vanished runtime folder also marks the installation as broken. A missing model folder
    // below leaves that status alone, as the runtime itself is not affected.
    SetInstallStatus(kInstallStatusError);
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", missing,
                                    {{"path", info.InstallPath}}));
  }
  if (auto missing = Missing(model.InstallPath)) {
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", missing,
                                    {{"path", model.InstallPath}}));
  }
  return base::Ok();
}

// Checks that read only the request and the disk come first. A refusal among them leaves an
// earlier server of the same model, and its slot, untouched; keepsRunningServer is the first step
// that may remove one.
base::Status AudioCppRuntime::startModel(const base::Context& ctx, const ModelInfo& model, int port,
                                         const Json& options) {
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (auto st = checkStartPaths(info, model); !st) return st;
  auto root = launchRoot();
  if (!root) {
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "failed to prepare short audio.cpp runtime path",
                                    root.error(), {}));
  }
  auto exe = findAudioCppExecutable(*root, kAudioCppServerExecutable);
  if (!exe) {
    return base::Err(StartErrorWith(kStartExecutableMissing, std::string(kAudioCppServerExecutable) + " not found",
                                    exe.error(), {}));
  }
  // The options are checked before model parameters are made from them.
  if (auto st = CheckStartOptions(model, options); !st) return st;
  const audioCppModelParams params = audioCppModelParamsFromModelInfo(options, info.Vendor, model, modelPathPolicy());
  // Blanks count as empty. All three values go into the error, so it shows which one is lacking.
  if (base::TrimSpace(params.Family).empty() || base::TrimSpace(params.Task).empty() ||
      base::TrimSpace(params.Mode).empty()) {
    return base::Err(StartErrorWith(kStartInvalidOptions, "invalid audio.cpp model parameters", std::nullopt,
                                    {{"family", params.Family}, {"task", params.Task}, {"mode", params.Mode}}));
  }
  // Tested before the existence check, so the error for a path outside the allowed folders doesn't
  // reveal whether anything is there.
  if (!params.ModelPathRefused.empty()) {
    log.Error("audio.cpp 模型路径不在允许的目录内", {{"model", model.Name}, {"path", params.ModelPathRefused}});
    return base::Err(StartErrorWith(kStartInvalidOptions, "audio.cpp model path is outside the model folder",
                                    std::nullopt, {{"path", params.ModelPathRefused}}));
  }
  // checkStartPaths looked at the model's install path; this is the path the parameters settled
  // on, which can be a different one.
  if (auto missing = Missing(params.ModelPath)) {
    return base::Err(StartErrorWith(kStartModelFileMissing, "audio.cpp model path does not exist", missing,
                                    {{"path", params.ModelPath}}));
  }

  // A server that is already running counts as success and keeps its own port and options; those
  // of this call are not applied.
  if (keepsRunningServer(model)) return base::Ok();
  return launchServer(ctx, model, port, options, info, *root, *exe, params);
}

// Returns true when the model's server can stay. Otherwise it clears the way for a launch by
// removing a slot left over from a failed server.
bool AudioCppRuntime::keepsRunningServer(const ModelInfo& model) {
  {
    std::vector<Servers::Slot> earlier;
    const bool running = servers_.Write([&](auto& map) {
      auto it = map.find(model.Name);
      // This is the recorded status, set by a start or by the last health check; no probe is made
      // here.
      if (it != map.end() && it->second.info.RunStatus == kRunStatusRunning) return true;
      // A model whose server failed is started afresh: its old server goes first.
      if (it != map.end()) earlier = takeLocked(map, {model.Name});
      if (!earlier.empty()) {
        // The runtime counts as stopped only if no other model is left. Status and pids change in
        // the same Write as the table, so they can't drift apart.
        if (map.empty()) {
          SetStatus(kRunStatusStopped);
        }
        SetPids(sortedPids(map));
      }
      return false;
    });
    if (running) return true;
    // The old server is ended before the new launch begins, so it doesn't hold on to a port or
    // files the new one may need.
    endLoaded(std::move(earlier));
  }
  return false;
}

// Launches the child and waits until it answers; only then does the model enter the table. A start
// that fails on the way leaves no slot behind.
base::Status AudioCppRuntime::launchServer(const base::Context& ctx, const ModelInfo& model, int port,
                                           const Json& options, const RuntimeInfo& info, const std::string& root,
                                           const std::string& exe, const audioCppModelParams& params) {
  const logger::Logger& log = logr();
  // Written first because its path goes on the command line. From here on a failed launch has to
  // delete the file itself.
  auto config_file = writeAudioCppServerConfig(model.Name, audioCppServerConfigForModel(model.Name, params, port));
  if (!config_file) {
    return base::Err(StartErrorWith(kStartInvalidOptions, "failed to write audio.cpp server config",
                                    config_file.error(), {}));
  }

  ServerChildSpec spec;
  spec.executable = exe;
  spec.args = {"--config", *config_file};
  spec.dir = root;
  spec.env = ServerEnv(fs::path(exe).parent_path().string());
  // The log level follows the stream and not the content: whatever the server prints to stderr is
  // logged as an error.
  spec.std_out = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  spec.std_err = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError));
  log.Info("启动 audio.cpp 命令", {{"model", model.Name},
                                   {"executable", exe},
                                   {"cmd", platform::CommandString(exe, spec.args)},
                                   {"port", port}});
  const AudioCppTimings t = timings();
  const std::string health_url = fmt::format("http://127.0.0.1:{}/health", port);
  ServerStartPlan plan;
  plan.spec = std::move(spec);
  plan.limit = t.startup_limit;
  plan.step = t.ready_step;
  // The closure refers to ctx, t and health_url by reference, so it may run only while this
  // function does.
  plan.ready = [&](const ServerChild&) {
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, t.ready_probe);
    // The health request is tried first, and an open port is enough if that fails. Both share one
    // ready_probe time limit.
    return CheckHTTPStatus(probe_ctx, health_url, Deps().health_http_get) || CheckTCPPort(probe_ctx, port);
  };
  plan.start_failed = "failed to start audio.cpp server";
  plan.exited = "audio.cpp server process exited unexpectedly";
  plan.timed_out = "timeout waiting for audio.cpp server";
  plan.log_tail = [this] { return lastBytes(Log()->RecentRuntimeLogText(), kLogTailBytes); };
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) {
    // No slot owns the config file yet, so endLoaded would not find it.
    RemoveFile(*config_file);
    const StartModelError* e = AsStartModelError(child.error());
    // Only an early exit and a timeout are logged here; every failure is returned to the caller
    // unchanged.
    if (e && e->Code == kStartProcessExited) log.Error("audio.cpp 服务进程意外退出", {{"model", model.Name}});
    if (e && e->Code == kStartStartupTimeout) log.Error("等待 audio.cpp 服务就绪超时", {{"model", model.Name}});
    return tl::unexpected(child.error());
  }
  // From here the process is held by shared pointers: this local one, the slot's and the one in
  // its info. The local copy is still needed for the log line after the slot has been moved away.
  std::shared_ptr<platform::Process> proc = (*child)->Release();

  const base::Time now = base::Time::Now();
  Servers::Slot l;
  l.process = proc;
  l.info.Name = model.Name;
  l.info.InferenceEngine = std::string(kNameAudioCpp);
  l.info.RunStatus = std::string(kRunStatusRunning);
  l.info.InstallStatus = std::string(kInstallStatusInstalled);
  l.info.StartTime = now;
  l.info.LastHealthCheck = now;
  l.info.Options = options;
  l.info.Port = port;
  l.info.RuntimeInstallPath = info.InstallPath;
  l.info.cmd = proc;
  l.entry.model = model;
  l.entry.config_file = *config_file;
  servers_.Write([&](auto& map) {
    map[model.Name] = std::move(l);
    // Failures counted against an earlier server of this name must not weigh on the new one: with
    // a leftover count of 1, its first failed probe would already mark it.
    health_failures_.erase(model.Name);
    SetStatus(kRunStatusRunning);
    SetStartTime(now);
    SetLastHealthCheck(now);
    SetPids(sortedPids(map));
  });
  log.Info("audio.cpp 模型已启动", {{"model", model.Name}, {"port", port}, {"pid", proc->pid()}});
  return base::Ok();
}

// Stops one model, or all when the name is empty. An unknown name stops nothing and still
// succeeds.
base::Status AudioCppRuntime::StopModel(const base::Context&, const std::string& model_name) {
  std::vector<Servers::Slot> gone = servers_.Write([&](auto& map) {
    auto taken =
        takeLocked(map, model_name.empty() ? std::vector<std::string>{} : std::vector<std::string>{model_name});
    if (map.empty()) {
      SetStatus(kRunStatusStopped);
      SetPids({});
    } else {
      // Other models are still loaded, so only the pids change and the runtime's status stays as
      // it was.
      SetPids(sortedPids(map));
    }
    return taken;
  });
  endLoaded(std::move(gone));
  return base::Ok();
}

// The servers are stopped first, as they run from the folder about to be removed. The junction
// goes last, and also when the base uninstall failed; its result is the one returned.
base::Status AudioCppRuntime::Uninstall(const base::Context& ctx) {
  (void)StopModel(ctx, "");
  base::Status st = BaseRuntime::Uninstall(ctx);
  removeRuntimeMapping();
  return st;
}

base::Status AudioCppRuntime::CheckHealth() {
  // Probing a copy keeps the table free for starts and stops while the requests wait for answers.
  Servers::Map probes = servers_.Snapshot();
  // No loaded model counts as healthy, and the runtime's status is left as it is.
  if (probes.empty()) {
    SetLastHealthCheck(base::Time::Now());
    return base::Ok();
  }
  const AudioCppTimings t = timings();
  const base::Time now = base::Time::Now();
  HealthTally tally;
  // A record is written back only while the same server is still loaded, so
  // a stop during the probes is not undone.
  for (auto& [name, p] : probes) {
    // A process that has exited is marked at once, without the second chance a failed probe gets.
    if (RuntimeProcessExited(p.process)) {
      p.info.RunStatus = std::string(kRunStatusError);
      p.info.LastHealthCheck = now;
      p.info.HealthError = "audio.cpp server process exited";
      // False when the server was stopped or replaced in the meantime; its exit is then not held
      // against the runtime.
      if (servers_.UpdateIfSame(name, p.process, [&](auto& slot) {
            slot.info = p.info;
            (void)health_failures_[name];
          })) {
        tally.Fail(name, name + ": " + p.info.HealthError);
      }
      continue;
    }
    // The limit applies to each request separately, so a round over several silent servers takes
    // that many times as long.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), t.health_request);
    auto st = CheckHTTPStatus(ctx, fmt::format("http://127.0.0.1:{}/health", p.info.Port), Deps().health_http_get);
    if (st) {
      p.info.RunStatus = std::string(kRunStatusRunning);
      p.info.LastHealthCheck = now;
      p.info.HealthError.clear();
      servers_.UpdateIfSame(name, p.process, [&](auto& slot) {
        slot.info = p.info;
        health_failures_.erase(name);
      });
      continue;
    }
    // One failed probe is let pass; the second in a row marks the model.
    int failures = 0;
    servers_.UpdateIfSame(name, p.process, [&](auto& slot) {
      // A missing entry starts at 0. The first failed probe makes it 1 and leaves the record
      // unchanged, the second makes it 2 and marks the model; a good probe in between erases the
      // count.
      failures = ++health_failures_[name];
      if (failures >= 2) {
        p.info.RunStatus = std::string(kRunStatusError);
        p.info.LastHealthCheck = now;
        p.info.HealthError = st.error().message();
        slot.info = p.info;
      }
    });
    // If the server is no longer the one probed, the callback did not run and failures is still 0,
    // so nothing is reported.
    if (failures >= 2) tally.Fail(name, name + ": " + st.error().message());
  }
  SetLastHealthCheck(base::Time::Now());
  // One marked model puts the whole runtime in error. A first failed probe is not in the tally, so
  // on its own it leaves the runtime running.
  SetStatus(tally.Failed() ? kRunStatusError : kRunStatusRunning);
  return tally.ToStatus(kNameAudioCpp);
}

base::Result<ModelInfo> AudioCppRuntime::GetModelInfo(const std::string& name) {
  auto m = BaseRuntime::GetModelInfo(name);
  if (!m) return m;
  // The live record replaces the runtime part of a loaded model; one that isn't loaded keeps what
  // the base class returned.
  if (auto rec = servers_.Record(m->Name)) m->RuntimeInfo = std::move(*rec);
  return m;
}

base::Result<std::vector<ModelInfo>> AudioCppRuntime::ListModels(const base::Context& ctx,
                                                                 const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  // Lays the records of loaded servers over the listed models; a failed listing is passed on as it
  // is.
  if (models) servers_.Overlay(*models);
  return models;
}

RuntimeBuilder AudioCppRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<AudioCppRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::audio_cpp
