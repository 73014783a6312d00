/*
 * Installs the package and its model archives, registers models and runs the streaming servers
 * that some of them need. A start passes its checks, launches a server if the task is
 * "asr_streaming", and then stores process, record and model as one slot in servers_. Stopping,
 * health checks and listing all work from those slots, where a null process means a model without
 * a server. Starts of the same model share one flight in starting_, so startModel should be
 * reached through StartModel. The unpacking and tool lookup here serve the later runs, which need
 * the tools found in the install folder and an environment that points at their libraries.
 */
#include "runtime/sherpa_onnx/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/server_start.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"
#include "zip/extract.h"

namespace brindell::runtime::sherpa_onnx {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Caps the log text attached to a failed server start.
constexpr std::size_t kStartLogTailBytes = 8000;

// Builds the error form that StartModel promises. The cause is optional, and a value is attached
// only under a non-empty key; with no key it is dropped.
base::Error StartError(std::string_view code, std::string message, std::optional<base::Error> cause = std::nullopt,
                       std::string_view key = {}, Json value = {}) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  if (!key.empty()) e.WithDetail(std::string(key), std::move(value));
  return e.ToError();
}

// The file-system error of a path that cannot be examined.
std::optional<base::Error> Unexaminable(const std::string& path) {
  // A missing path gives an error by either of two routes: status may set ec itself, and if it
  // does not, the exists check fills in the same "no such file" error. Other failures, such as a
  // denied folder on the way, keep their own message.
  std::error_code ec;
  (void)fs::status(path, ec);
  // An empty path, as of a model without an install path, is reported as missing.
  if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec && !fs::exists(path, ec)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec) return std::nullopt;
  return base::Error("stat " + path + ": " + ec.message());
}

// Counts bytes, so the result may begin in the middle of a line: of a 9000-byte log and n = 8000,
// the first 1000 bytes are dropped.
std::string LastBytes(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() && base::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

// Handed to servers_ as the way to end a process. Null is accepted because models without a server
// have none. The tree goes as well as the process, so that helpers it started do not outlive it.
void EndProcess(const std::shared_ptr<platform::Process>& proc) {
  if (!proc) return;
  proc->CloseJob();
  platform::KillProcessTree(proc->pid());
  (void)proc->Kill();
}

}  // namespace

std::vector<std::string> sherpaToolEnv(const std::string& dir) {
  std::vector<std::string> out;
  std::string lib_path;
  for (auto& e : utils::env::GetMustEnvs()) {
    // PATH and LD_LIBRARY_PATH are taken out of the list and added again at the end, so the child
    // gets one entry of each. For dir "/opt/s" and a PATH of "/usr/bin" the result is
    // "PATH=/opt/s:/usr/bin".
    if (base::HasPrefix(e, "PATH=")) continue;
    if (base::HasPrefix(e, "LD_LIBRARY_PATH=")) {
      // 16 is the length of "LD_LIBRARY_PATH=", so only the value is kept.
      lib_path = e.substr(16);
      continue;
    }
    out.push_back(std::move(e));
  }
  const char* own_path = std::getenv("PATH");
  out.push_back("PATH=" + dir + ":" + (own_path ? own_path : ""));
  // The package's shared libraries sit beside its tools.
  out.push_back("LD_LIBRARY_PATH=" + dir + (lib_path.empty() ? "" : ":" + lib_path));
  return out;
}

base::Status extractTarBz2(const base::Context& ctx, const std::string& archive, const std::string& dest) {
  zip::ZipExtractOptions options;
  options.accept_tar = true;
  options.keep_inner_links = true;
  options.dir_mode = 0755;
  // The unpacked tools are executed directly, so their execute bits have to survive.
  options.keep_entry_mode = true;  // capped at 0755, special bits dropped
  // The extractor is given no context, so this hook is how a cancel reaches it: the context is
  // checked before an entry, and an error returned here ends the extraction.
  options.before_entry = [&ctx](int, int) -> base::Status {
    if (ctx.Done()) return base::Err(ctx.Err().error());
    return base::Ok();
  };
  auto r = zip::ExtractZipArchive(archive, dest, options);
  if (!r) return base::Err(r.error().error);
  return base::Ok();
}

SherpaOnnxRuntime::SherpaOnnxRuntime(BaseRuntimeArgs args) : BaseRuntime(std::move(args)), servers_(&EndProcess) {}

SherpaOnnxRuntime::~SherpaOnnxRuntime() = default;

void SherpaOnnxRuntime::SetTimings(SherpaOnnxTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

SherpaOnnxTimings SherpaOnnxRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  // Returns a copy, so a start already under way keeps the limits it read even if SetTimings is
  // called meanwhile.
  return timings_;
}

std::optional<ModelRuntimeInfo> SherpaOnnxRuntime::ModelRecord(const std::string& name) {
  return servers_.Record(name);
}

std::string SherpaOnnxRuntime::RecentRuntimeLogText() {
  std::string text = Log()->RecentRuntimeLogText();
  if (!text.empty()) text += "\n";
  return text;
}

base::Result<bool> SherpaOnnxRuntime::AfterDownload(const base::Context& ctx, const std::string& archive_path,
                                                    InstallCallback callback) {
  // Letter case is ignored here, so "pkg.TAR.BZ2" is taken as well, unlike in InstallModel, where
  // the suffix must match exactly.
  if (!EndsWithFold(archive_path, ".tar.bz2")) return false;
  if (callback) {
    InstallState s;
    s.Status = "installing";
    s.Progress = 0;
    s.Message = "解压 sherpa-onnx 运行时";
    s.Stage = "extracting";
    callback(s);
  }
  // Deletion comes after this check, so an archive that failed to unpack stays on disk.
  if (auto st = extractTarBz2(ctx, archive_path, fs::path(archive_path).parent_path().string()); !st) {
    return base::Err(st.error());
  }
  std::error_code ec;
  // The error is ignored: the package is already unpacked, and a leftover archive does not fail
  // the install.
  fs::remove(archive_path, ec);
  return true;
}

base::Status SherpaOnnxRuntime::InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                             ModelDownloadProgressFunc progress) {
  if (auto st = BaseRuntime::InstallModel(ctx, model, std::move(progress)); !st) return st;
  auto dir = GetModelDestDir(model);
  if (!dir) return base::Err(dir.error());
  // The paths are gathered before any unpacking, because extraction and deletion change the very
  // folder being listed. An archive that comes out of another archive is therefore not unpacked.
  std::vector<fs::path> archives;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // ".tar.bz2" is 8 characters long, so a file with nothing before the suffix is passed over, as
    // is a folder with such a name.
    if (name.size() > 8 && base::HasSuffix(name, ".tar.bz2") && !it->is_directory(ec)) archives.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the archives unpack in the same order on each
  // machine.
  std::sort(archives.begin(), archives.end());
  for (const auto& a : archives) {
    // The first failure ends the install. Archives before it are already unpacked and deleted,
    // while this one and those after it remain.
    if (auto st = extractTarBz2(ctx, a.string(), *dir); !st) return st;
    fs::remove(a, ec);
  }
  return base::Ok();
}

base::Result<std::string> SherpaOnnxRuntime::findExecutable(std::string_view name) {
  const std::string root = GetInfo().InstallPath;
  // Depth first, each folder's entries in name order; links to folders are
  // not followed, so a loop in the package cannot hold the walk.
  std::function<std::optional<std::string>(const fs::path&)> walk = [&](const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // A subfolder is searched completely at its place in the order, so "bin/sherpa-onnx" wins over
    // a "sherpa-onnx" lying beside "bin".
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::error_code e_ec;
      if (e.is_directory(e_ec) && !e.is_symlink(e_ec)) {
        if (auto found = walk(e.path())) return found;
        continue;
      }
      // Real folders were handled above, so a directory here is a link to one, and it is no match
      // even if it bears the tool's name.
      if (e.is_directory(e_ec)) continue;
      // The whole name must match: the tools share a prefix, and a search for "sherpa-onnx" must
      // not return "sherpa-onnx-offline".
      if (base::EqualFoldASCII(e.path().filename().string(), name))
        return std::optional<std::string>(e.path().string());
    }
    return std::optional<std::string>();
  };
  if (!root.empty()) {
    if (auto found = walk(root)) return *found;
  }
  return base::Err("{} not found under {}", name, root);
}

// There is nothing to launch for the runtime as a whole; processes come with single models or
// requests.
base::Status SherpaOnnxRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status SherpaOnnxRuntime::Stop(const base::Context& ctx) { return StopModel(ctx, ""); }

base::Status SherpaOnnxRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const base::Json& options) {
  // A context that has already ended is refused here, before it can begin or join a shared
  // attempt.
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // Two starts of one model share one attempt: a streaming model would
  // otherwise get two servers on one port.
  return starting_.Run(ctx, model.Name, [&] { return startModel(ctx, model, port, options); });
}

// Every check comes before the slot is written, so a failed start leaves no registration behind.
base::Status SherpaOnnxRuntime::startModel(const base::Context& ctx, const ModelInfo& model, int port,
                                           const base::Json& options) {
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    return base::Err(StartError(kStartRuntimeNotInstalled, "runtime not installed"));
  }
  if (auto err = Unexaminable(info.InstallPath)) {
    // The record says installed but the folder is gone, which concerns the whole runtime, so its
    // status changes too. A missing model folder below fails just that start.
    SetInstallStatus(kInstallStatusError);
    return base::Err(
        StartError(kStartRuntimePathMissing, "installation path does not exist", err, "path", info.InstallPath));
  }
  if (auto err = Unexaminable(model.InstallPath)) {
    return base::Err(StartError(kStartModelPathMissing, "model path does not exist", err, "path", model.InstallPath));
  }
  auto params = parseSherpaOnnxModelParams(model);
  if (!params)
    return base::Err(StartError(kStartInvalidOptions, "invalid sherpa-onnx model parameters", params.error()));
  // The arguments are built only to learn whether the model's files are there. A model without a
  // server would otherwise not show a missing file until its first request.
  if (auto args = params->cliArgs(model.InstallPath); !args) {
    return base::Err(StartError(kStartModelFileMissing, "required sherpa-onnx model file missing", args.error()));
  }
  // A model that is already registered keeps its server, port and options; the new port is
  // ignored. As this follows the checks, a second start still reports files that have since
  // disappeared.
  if (servers_.Has(model.Name)) return base::Ok();
  const base::Time now = base::Time::Now();
  ModelRuntimeInfo rec;
  rec.Name = model.Name;
  rec.InferenceEngine = std::string(kSherpaOnnxName);
  rec.RunStatus = std::string(kRunStatusRunning);
  rec.InstallStatus = std::string(kInstallStatusInstalled);
  rec.StartTime = now;
  // Options that are not an object, null for example, are recorded as {}.
  rec.Options = options.is_object() ? options : Json::object();
  rec.Port = port;

  std::shared_ptr<platform::Process> server;
  if (params->task == "asr_streaming") {
    // The server must be ready before the slot is written, so a registered streaming model had an
    // open port when its start succeeded.
    auto started = startStreamingASRServer(ctx, model, *params, port);
    if (!started) return base::Err(started.error());
    server = *started;
  }
  // The pids are read in the same call that adds the slot, so the list includes the new server.
  std::vector<int> pids = servers_.Write([&](auto& map) {
    map[model.Name] = {server, rec, model};
    return servers_.PidsOf(map);
  });
  SetStatus(kRunStatusRunning);
  SetStartTime(now);
  SetLastHealthCheck(now);
  SetPids(std::move(pids));
  return base::Ok();
}

base::Result<std::shared_ptr<platform::Process>> SherpaOnnxRuntime::startStreamingASRServer(
    const base::Context& ctx, const ModelInfo& model, const sherpaOnnxModelParams& params, int port) {
  auto exe = findExecutable(kStreamingServerTool);
  if (!exe) {
    return base::Err(
        StartError(kStartExecutableMissing, std::string(kStreamingServerTool) + " not found", exe.error()));
  }
  auto cli = params.cliArgs(model.InstallPath);
  if (!cli)
    return base::Err(StartError(kStartModelFileMissing, "required sherpa-onnx model file missing", cli.error()));
  // The port goes ahead of the model's own arguments, for example "--port=41234".
  std::vector<std::string> args = {"--port=" + std::to_string(port)};
  args.insert(args.end(), cli->begin(), cli->end());

  const SherpaOnnxTimings t = timings();
  // The tool's own folder serves as its working directory and as the first place to look for
  // programs and libraries.
  const std::string dir = fs::path(*exe).parent_path().string();
  // Cleared before the launch so that the tail quoted in a start error does not carry lines from
  // an earlier run.
  Log()->ResetRecentLog();
  ServerStartPlan plan;
  plan.spec.executable = *exe;
  plan.spec.args = std::move(args);
  plan.spec.dir = dir;
  plan.spec.env = sherpaToolEnv(dir);
  plan.spec.std_out = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  plan.spec.std_err = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError));
  // With the defaults, readiness is tried at steps of 500 ms for up to 60 s, and one probe may
  // take up to 1 s.
  plan.limit = t.ready_limit;
  plan.step = t.ready_step;
  // Each probe gets its own time limit under the caller's context, so a cancelled start also ends
  // a probe in progress. The lambda holds locals by reference and must not be called once this
  // function has returned.
  plan.ready = [&](const ServerChild&) {
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, t.ready_probe);
    return static_cast<bool>(CheckTCPPort(probe_ctx, port));
  };
  plan.start_failed = "failed to start sherpa-onnx streaming ASR server";
  plan.exited = "sherpa-onnx streaming ASR server exited unexpectedly";
  plan.timed_out = "timeout waiting for sherpa-onnx streaming ASR server";
  // A callable rather than a string, so the log is read at the moment of failure, when the
  // server's last output is in it.
  plan.log_tail = [this] { return LastBytes(RecentRuntimeLogText(), kStartLogTailBytes); };
  plan.tail_on_timeout = false;
  // A server that did not come up goes with everything it started.
  auto child = StartReadyServer(ctx, std::move(plan));
  if (!child) return tl::unexpected(child.error());
  // Release hands the process to the caller, which keeps it in the model's slot; from then on
  // StopModel or the runtime's destruction ends it.
  return (*child)->Release();
}

base::Status SherpaOnnxRuntime::StopModel(const base::Context&, const std::string& model_name) {
  // The processes are gathered here and ended after Write returns, so that the slow part does not
  // run inside the map's update. The models are already unregistered by then.
  std::vector<std::shared_ptr<platform::Process>> gone;
  servers_.Write([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      if (!model_name.empty() && it->first != model_name) {
        ++it;
        continue;
      }
      if (it->second.process) gone.push_back(it->second.process);
      // erase returns the next element; stepping from the erased iterator would be undefined.
      it = map.erase(it);
    }
    // The runtime counts as stopped once no model is left, even if the given name matched nothing.
    // While others remain, the status is left as it is and just the pids are refreshed.
    if (map.empty()) {
      SetStatus(kRunStatusStopped);
      SetPids({});
    } else {
      SetPids(servers_.PidsOf(map));
    }
  });
  for (const auto& proc : gone) servers_.End(proc);
  return base::Ok();
}

// The models are stopped first because their servers run from the folder about to be removed.
base::Status SherpaOnnxRuntime::Uninstall(const base::Context& ctx) {
  (void)StopModel(ctx, "");
  return BaseRuntime::Uninstall(ctx);
}

base::Status SherpaOnnxRuntime::CheckHealth() {
  const auto limit = timings().health_probe;
  ServersHealth health = servers_.CheckHealth(kSherpaOnnxName, [&](const std::string&, const auto& slot) {
    // Only a streaming model has a server to probe.
    base::Status st;
    if (!slot.process) return std::optional<base::Status>(st);
    // Checked before the port, since another program could be listening there after the server has
    // gone.
    if (RuntimeProcessExited(slot.process)) return std::optional<base::Status>(base::Err("sherpa-onnx process exited"));
    // CheckHealth receives no context, so each probe starts from a fresh one with its own limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
    st = CheckTCPPort(ctx, slot.info.Port);
    cancel();
    return std::optional<base::Status>(st);
  });
  SetLastHealthCheck(health.now);
  // When nothing was probed, the status is left alone, so a health check does not turn an idle
  // runtime into a running one.
  if (health.probed) SetStatus(health.status ? kRunStatusRunning : kRunStatusError);
  return health.status;
}

base::Result<std::vector<ModelInfo>> SherpaOnnxRuntime::ListModels(const base::Context& ctx,
                                                                   const ModelFilter& filter) {
  auto listed = BaseRuntime::ListModels(ctx, filter);
  // The base lists what is installed, and the live records are laid over that list in place. A
  // failed listing is returned untouched.
  if (listed) servers_.Overlay(*listed);
  return listed;
}

RuntimeBuilder SherpaOnnxRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<SherpaOnnxRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::sherpa_onnx
