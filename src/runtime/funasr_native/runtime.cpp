/*
 * Runs one shared server process and keeps a run record for each model started on it. StartModel
 * admits one start at a time; startModel checks options and paths, derives the wanted
 * configuration, and then either reuses the running process or kills it and calls launchServer,
 * which stores the new process once its health route has answered. mu_ guards handle, ports,
 * configuration and records as one unit, while killing, launching and probing happen outside it.
 * StopModel and the destructor likewise take the handle out under the lock and kill it afterwards.
 */
#include "runtime/funasr_native/runtime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/text/text.h"
#include "platform/hardware/perf.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/option_bounds.h"
#include "runtime/server/server_child.h"
#include "runtime/server/start_error.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::funasr_native {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr const char* kModelNano = "funasr-nano";
constexpr const char* kModelSense = "sensevoice-small";

// Builds a start error that carries a machine-readable code, an optional cause and named details,
// then converts it to base::Error so that it can travel through Result and Status.
base::Error StartErrorWith(std::string_view code, std::string message, std::optional<base::Error> cause,
                           std::vector<std::pair<std::string, Json>> details = {}) {
  StartModelError e{std::string(code), std::move(message)};
  if (cause) e.WithCause(*cause);
  for (auto& [k, v] : details) e.WithDetail(k, std::move(v));
  return e.ToError();
}

// Returns nothing when the path exists, and otherwise an error to use as a cause.
std::optional<base::Error> Missing(const std::string& path) {
  std::error_code ec;
  if (!path.empty() && fs::exists(path, ec)) return std::nullopt;
  // exists() leaves ec clear when the path is simply not there, and it is not called for an empty
  // path, so both cases get "no such file" here. Other failures, such as a denied folder, keep
  // their own code.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return base::Error("stat " + path + ": " + ec.message());
}

void Kill(const std::shared_ptr<platform::Process>& p) {
  if (!p) return;
  p->CloseJob();
  (void)p->Kill();
}

// A launched server that has neither been reaped nor gone.
bool Live(const std::shared_ptr<platform::Process>& p) { return p && !RuntimeProcessExited(p); }


}  // namespace

// Reads a positive int from a JSON number or a numeric string, and gives fallback for anything
// else. It serves ports, but also thread counts, device indexes and milliseconds. A 0 counts as
// unset: nano_threads 0 passes CheckStartOptions and then becomes 4 in wantedServerConfig.
int nativePortOption(const Json& options, std::string_view key, int fallback) {
  if (!options.is_object()) return fallback;
  auto it = options.find(std::string(key));
  if (it == options.end()) return fallback;
  const Json& v = *it;
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    // The range is checked on the 64-bit value before the cast, so 3000000000 gives fallback
    // instead of a wrapped int.
    return n > 0 && n <= INT32_MAX ? static_cast<int>(n) : fallback;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Above 0 but below 1 truncates to 0, which is then what the caller gets.
    return d > 0 && d < 2147483648.0 ? static_cast<int>(std::trunc(d)) : fallback;
  }
  if (v.is_string()) {
    std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
    int n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole trimmed text must be digits that fit an int: " 8001 " gives 8001, while "8001x",
    // "" and "99999999999" give fallback.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty() && n > 0) return n;
  }
  return fallback;
}

// Returns the trimmed string, or fallback when the key is absent, blank or not a string. Callers
// use this with an empty fallback to learn that an option is unset before trying its second name.
std::string nativeStringOption(const Json& options, std::string_view key, std::string_view fallback) {
  if (options.is_object()) {
    auto it = options.find(std::string(key));
    if (it != options.end() && it->is_string()) {
      std::string_view s = base::TrimSpace(it->get_ref<const std::string&>());
      if (!s.empty()) return std::string(s);
    }
  }
  return std::string(fallback);
}

// Tags are trimmed and compared without regard to ASCII case, so " OpenVINO" matches "openvino".
// The feature itself is not trimmed.
bool nativeVersionHasFeature(const std::vector<std::string>& tags, std::string_view feature) {
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& t) { return base::EqualFoldASCII(base::TrimSpace(t), feature); });
}

// All three conditions must hold: the Nano model, an Intel vendor and an installed version tagged
// for OpenVINO. Otherwise the result is "auto", which is not passed on, so the server gets no
// back-end flag.
std::string defaultNanoBackendForModel(std::string_view model_name, std::string_view vendor, bool has_openvino) {
  if (base::EqualFoldASCII(model_name, kModelNano) && base::EqualFoldASCII(vendor, kVendorIntel) && has_openvino) {
    return "openvino";
  }
  return "auto";
}

// GPU needs both the openvino back-end and an Intel vendor. For other back-ends the value is
// stored in the configuration but funAsrNativeServerArgs does not send it.
std::string defaultOpenVINODevice(std::string_view backend, std::string_view vendor) {
  return base::EqualFoldASCII(backend, "openvino") && base::EqualFoldASCII(vendor, kVendorIntel) ? "GPU" : "CPU";
}

bool shouldPassNanoBackend(std::string_view backend) {
  const std::string b = base::ToLowerASCII(base::TrimSpace(backend));
  return !b.empty() && b != "auto";
}

// Builds the argument list with every flag and value as its own element, so paths with spaces need
// no quoting. Ports 8000 and 8001 with only a Nano path /m give --http-port 8000 --ws-port 8001
// --nano-model-dir /m, the device and thread flags, and --disable-sensevoice at the end.
std::vector<std::string> funAsrNativeServerArgs(int http_port, int ws_port, const FunAsrServerConfig& c) {
  std::vector<std::string> args = {"--http-port", std::to_string(http_port), "--ws-port", std::to_string(ws_port)};
  const bool nano = !c.nano_path.empty();
  if (nano) {
    args.insert(args.end(), {"--nano-model-dir", c.nano_path, "--nano-device", std::to_string(c.nano_device),
                             "--nano-threads", std::to_string(c.nano_threads)});
    if (shouldPassNanoBackend(c.nano_backend)) {
      args.insert(args.end(), {"--nano-backend", c.nano_backend});
      // This comparison is exact, so it relies on the lower-casing done in wantedServerConfig.
      if (c.nano_backend == "openvino") args.insert(args.end(), {"--openvino-device", c.openvino_device});
    }
  } else {
    // An engine without a model folder is switched off explicitly rather than just left
    // unmentioned.
    args.push_back("--disable-nano");
  }
  if (!base::TrimSpace(c.sense_path).empty()) {
    args.insert(args.end(), {"--sensevoice-model-dir", c.sense_path});
  } else {
    args.push_back("--disable-sensevoice");
  }
  return args;
}

// Quotes one argument by the Windows command-line rules, where backslashes are literal unless they
// stand before a double quote. The result is only logged and attached to errors; the process
// itself is started from the argument list.
std::string funAsrNativeQuoteCommandArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  // Without blanks or quotes the argument stays as it is, backslashes included: C:\models\nano is
  // not changed.
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    // Backslashes are counted and held back, because how many to write depends on the character
    // after the run.
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Before a quote the run is doubled and one more backslash escapes the quote itself, so a\"b
      // is written as "a\\\"b".
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string funAsrNativeCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  std::string out = funAsrNativeQuoteCommandArg(exe);
  for (const auto& a : args) out += " " + funAsrNativeQuoteCommandArg(a);
  return out;
}

// In a single-quoted PowerShell string only the quote needs care, and it is doubled: it's becomes
// 'it''s'. The leading & makes PowerShell run the quoted path instead of printing it as a string.
std::string funAsrNativePowerShellCommandLine(const std::string& exe, const std::vector<std::string>& args) {
  auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  std::string out = "& " + quote(exe);
  for (const auto& a : args) out += " " + quote(a);
  return out;
}

// Explicit options reach the server only at its start, and its live
// transcription listens on a port of its own.
FunAsrNativeRuntime::FunAsrNativeRuntime(BaseRuntimeArgs args)
    : BaseRuntime(std::move(args)),
      TraitsStartRole(StartTraits{.restarts_for_explicit_options = true, .second_port_key = "funasr_ws_port"}) {}

// The handle leaves cmd_ under the lock, and the process is killed after the lock is released.
// With no server running the handle is null and Kill does nothing.
FunAsrNativeRuntime::~FunAsrNativeRuntime() {
  std::shared_ptr<platform::Process> cmd;
  {
    std::unique_lock lock(mu_);
    cmd.swap(cmd_);
  }
  Kill(cmd);
}

// Returns a copy under a mutex of its own, so reading the time limits does not wait for mu_. A
// running operation keeps the values it has read when SetTimings changes them.
FunAsrTimings FunAsrNativeRuntime::timings() const {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void FunAsrNativeRuntime::SetTimings(FunAsrTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

bool FunAsrNativeRuntime::HasServer() const {
  std::shared_lock lock(mu_);
  return cmd_ != nullptr;
}

int FunAsrNativeRuntime::HTTPPort() const {
  std::shared_lock lock(mu_);
  return http_port_;
}

int FunAsrNativeRuntime::WSPort() const {
  std::shared_lock lock(mu_);
  return ws_port_;
}

std::size_t FunAsrNativeRuntime::TrackedModels() const {
  std::shared_lock lock(mu_);
  return model_infos_.size();
}

// Returns a copy, because a pointer into model_infos_ would dangle once another thread clears the
// records.
std::optional<ModelRuntimeInfo> FunAsrNativeRuntime::LoadedModel(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = model_infos_.find(name);
  if (it == model_infos_.end()) return std::nullopt;
  return it->second;
}

FunAsrServerConfig FunAsrNativeRuntime::ServerConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

// Looks for the server directly under the install folder first, then through its subfolders. Only
// the walk ignores the case of the name; the direct lookup follows the rules of the file system.
base::Result<std::string> FunAsrNativeRuntime::findExecutable() {
  const std::string root = GetInfo().InstallPath;
  const std::string name(kFunAsrServerExecutable);
  std::error_code ec;
  fs::path direct = fs::path(root) / name;
  if (!root.empty() && fs::exists(direct, ec) && !fs::is_directory(direct, ec)) return direct.string();

  // Depth first, each folder's entries in byte order; the first match ends the walk.
  std::function<std::optional<std::string>(const fs::path&, base::Status&)> walk =
      [&](const fs::path& dir, base::Status& failure) -> std::optional<std::string> {
    std::vector<fs::directory_entry> entries;
    std::error_code e;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) entries.push_back(*it);
    if (e) {
      // Only an unreadable root is reported as an error. A subfolder that cannot be listed counts
      // as having no match, and the walk goes on with its siblings.
      if (dir == fs::path(root)) failure = base::Err("walk {}: {}", root, e.message());
      return std::nullopt;
    }
    // Directory iteration has no defined order, so sorting makes the choice repeatable when
    // several copies exist.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& entry : entries) {
      std::error_code se;
      if (entry.is_directory(se)) {
        // is_directory() follows links, so linked folders are skipped here; a link back to a
        // parent folder would otherwise make the recursion endless.
        if (entry.is_symlink(se)) continue;
        if (auto found = walk(entry.path(), failure)) return found;
        continue;
      }
      if (base::EqualFoldASCII(entry.path().filename().string(), name)) return entry.path().string();
    }
    return std::nullopt;
  };
  base::Status failure;
  if (!root.empty()) {
    if (auto found = walk(fs::path(root), failure)) return *found;
    if (!failure) return tl::unexpected(failure.error());
  }
  return base::Err("{} not found under {}", name, root);
}

// Works only on its arguments and takes no lock, so it can be called with mu_ held, as startModel
// and launchServer do.
ModelRuntimeInfo FunAsrNativeRuntime::recordFor(const ModelInfo& model, int port, const Json& options, base::Time now,
                                                const std::string& install_path) const {
  ModelRuntimeInfo r;
  r.Name = model.Name;
  r.InferenceEngine = std::string(kNameFunAsrNative);
  r.RunStatus = std::string(kRunStatusRunning);
  r.InstallStatus = std::string(kInstallStatusInstalled);
  r.StartTime = now;
  r.LastHealthCheck = now;
  r.Options = options;
  r.Port = port;
  r.RuntimeInstallPath = install_path;
  return r;
}

base::Status FunAsrNativeRuntime::Start(const base::Context&) { return base::Ok(); }

base::Status FunAsrNativeRuntime::Stop(const base::Context& ctx) { return StopModel(ctx, ""); }

base::Status FunAsrNativeRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                             const Json& options) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // One launch at a time: a second start waits, then finds the first one's
  // server and reuses it (or replaces it for another configuration).
  {
    // The callback takes start_mu_, so it is registered before that mutex is locked here and
    // removed after it is unlocked. Without it, a cancelled caller would sleep until the start in
    // progress had ended.
    std::uint64_t cb = ctx.OnDone([this] {
      std::lock_guard lock(start_mu_);
      start_cv_.notify_all();
    });
    std::unique_lock lock(start_mu_);
    start_cv_.wait(lock, [&] { return !starting_ || ctx.Done(); });
    // A free slot wins over a cancelled context: the slot is then claimed, and the first check in
    // startModel returns the cancellation. Only a caller that did not get the slot returns here,
    // so it must not clear starting_.
    const bool got = !starting_;
    if (got) starting_ = true;
    lock.unlock();
    ctx.RemoveCallback(cb);
    if (!got) return base::Err(ErrStartModelContext(ctx.Err().error()));
  }
  base::Status st = startModel(ctx, model, port, options);
  {
    // The slot is freed on success and on error alike, or later starts would wait until their
    // contexts ended.
    std::lock_guard lock(start_mu_);
    starting_ = false;
  }
  start_cv_.notify_all();
  return st;
}

// The processor limit comes from the dependency hook when one is set, and from the platform
// otherwise. It bounds nano_threads from above.
base::Status FunAsrNativeRuntime::CheckStartOptions(const ModelInfo&, const Json& options) {
  const int limit = Deps().processor_limit ? Deps().processor_limit() : platform::ProcessorLimit();
  const OptionBound bounds[] = {
      {.key = "nano_threads", .min = 0, .max = UsableProcessors(limit), .cut_floats = true},
      {.key = "nano_device", .min = kMinEngineDeviceIndex, .max = kMaxEngineDeviceIndex, .cut_floats = true}};
  return CheckOptionBounds(options, bounds);
}

// The server configuration a start of model with options asks for.
base::Result<FunAsrServerConfig> FunAsrNativeRuntime::wantedServerConfig(const ModelInfo& model, const Json& options,
                                                                         const RuntimeInfo& info) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(model.Name));
  const bool enable_nano = name == kModelNano;
  const bool enable_sense = name == kModelSense;
  const std::string vendor = info.Vendor;
  bool has_openvino = false;
  if (auto v = runtimeVersionForVersion(CurrentVersion())) has_openvino = nativeVersionHasFeature(v->feature_tags, "openvino");
  FunAsrServerConfig want;
  // Only the folder of the named model is set. The other path stays empty, which
  // funAsrNativeServerArgs turns into a disable flag.
  if (enable_nano) want.nano_path = model.InstallPath;
  if (enable_sense) want.sense_path = model.InstallPath;
  std::string backend = nativeStringOption(options, "nano_backend", "");
  // nano_backend goes before funasr_nano_backend, and the computed default is used only when both
  // are blank. The openvino_device pair below works the same way.
  if (backend.empty()) {
    backend = nativeStringOption(options, "funasr_nano_backend", defaultNanoBackendForModel(name, vendor, has_openvino));
  }
  // Lower-casing comes before the check and the later comparisons, so "OpenVINO" and "openvino"
  // ask for the same configuration and do not cause a restart.
  want.nano_backend = base::ToLowerASCII(backend);
  if (want.nano_backend != "auto" && want.nano_backend != "openvino" && want.nano_backend != "vulkan" &&
      want.nano_backend != "cpu") {
    return base::Err(StartErrorWith(kStartInvalidOptions, "funasr nano backend must be auto, openvino, vulkan, or cpu",
                                    std::nullopt));
  }
  std::string device = nativeStringOption(options, "openvino_device", "");
  if (device.empty()) {
    device = nativeStringOption(options, "funasr_openvino_device", defaultOpenVINODevice(want.nano_backend, vendor));
  }
  want.openvino_device = base::ToUpperASCII(device);
  want.nano_device = nativePortOption(options, "nano_device", 0);
  want.nano_threads = nativePortOption(options, "nano_threads", 4);
  return want;
}

// Starts the process and returns it only after its health route has answered within startup_limit.
// The two command texts take no part in the launch; they are added to the errors so that a failed
// start can be repeated by hand.
base::Result<std::shared_ptr<platform::Process>> FunAsrNativeRuntime::startServerChild(
    const base::Context& ctx, int port, const std::string& exe, const std::vector<std::string>& args,
    const std::string& work_dir, const std::string& command, const std::string& ps_command) {
  ServerChildSpec spec;
  spec.executable = exe;
  spec.args = args;
  spec.dir = work_dir;
  spec.inherit_env = true;
  spec.std_out = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo));
  spec.std_err = LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError));
  auto started = ServerChild::Start(std::move(spec));
  if (!started) {
    return base::Err(StartErrorWith(kStartProcessStartFailed, "failed to start native FunASR server", started.error(),
                                    {{"command", command}, {"powershell_command", ps_command}}));
  }
  std::unique_ptr<ServerChild> child = std::move(*started);
  const FunAsrTimings t = timings();
  const std::string url = fmt::format("http://127.0.0.1:{}/health", port);
  auto outcome = child->WaitReady(
      ctx, t.startup_limit, t.ready_step,
      [&] {
        // Each probe has its own short limit inside the start's context, so one hanging request
        // cannot use up the whole startup time.
        auto [probe_ctx, cancel] = base::WithTimeout(ctx, t.ready_probe);
        return static_cast<bool>(CheckHTTPStatus(probe_ctx, url, Deps().health_http_get));
      },
      {}, nullptr, false);
  // Release() hands the process to the caller; after that, launchServer stores it in cmd_.
  if (outcome == ServerChild::Outcome::kReady) return child->Release();
  // On any other outcome the child is ended before the error is built, so a failed start does not
  // leave a server holding the ports.
  child->KillAndWait();
  auto tail = [&] { return Log()->RecentRuntimeLogText(); };
  switch (outcome) {
    case ServerChild::Outcome::kExited: {
      const std::string exit_text = child->Exit() ? child->Exit()->String() : std::string();
      return base::Err(StartErrorWith(
          kStartProcessExited, "native FunASR server exited during startup", base::Error(exit_text),
          {{"command", command}, {"powershell_command", ps_command}, {std::string(kDetailRecentLogTail), tail()}}));
    }
    case ServerChild::Outcome::kCanceled:
      // Err() holds an error only once the context has ended, and error() may be read only then,
      // so a plain cancellation stands in otherwise.
      return base::Err(ErrStartModelContext(ctx.Err() ? base::ErrCanceled() : ctx.Err().error()));
    default:
      return base::Err(StartErrorWith(
          kStartStartupTimeout, "timeout waiting for native FunASR server", std::nullopt,
          {{"command", command}, {"powershell_command", ps_command}, {std::string(kDetailRecentLogTail), tail()}}));
  }
}

base::Status FunAsrNativeRuntime::startModel(const base::Context& ctx, const ModelInfo& model, int port,
                                             const Json& options) {
  // Repeated after the wait in StartModel, because the context may have ended while this start was
  // waiting for its slot.
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  // Before a running server with another configuration is replaced.
  if (auto st = CheckStartOptions(model, options); !st) return st;
  const logger::Logger& log = logr();
  RuntimeInfo info = GetInfo();
  if (info.InstallStatus != kInstallStatusInstalled) {
    return base::Err(NewStartModelError(std::string(kStartRuntimeNotInstalled), "runtime not installed"));
  }
  if (auto missing = Missing(info.InstallPath)) {
    return base::Err(StartErrorWith(kStartRuntimePathMissing, "runtime installation path does not exist", missing));
  }
  if (auto missing = Missing(model.InstallPath)) {
    return base::Err(StartErrorWith(kStartModelPathMissing, "model installation path does not exist", missing));
  }

  auto wanted = wantedServerConfig(model, options, info);
  if (!wanted) return tl::unexpected(wanted.error());
  const FunAsrServerConfig& want = *wanted;

  std::shared_ptr<platform::Process> replaced;
  {
    // An exclusive lock, since each branch that follows may change the handle or the records, and
    // the decision to reuse must hold until the record is written.
    std::unique_lock lock(mu_);
    if (Live(cmd_) && config_ == want) {
      // The record gets the port of the running server, not the port asked for, which may differ.
      // A repeated start of the same model overwrites its record with new options and a new start
      // time.
      model_infos_[model.Name] = recordFor(model, http_port_, options, base::Time::Now(), info.InstallPath);
      return base::Ok();
    }
    if (Live(cmd_)) {
      // Taking the handle out of cmd_ lets the kill happen after the lock is released. Until
      // launchServer stores a new process, HasServer() is false and there are no records.
      replaced.swap(cmd_);
      model_infos_.clear();
    } else if (cmd_) {
      // The server died on its own: its records would describe the new one.
      cmd_.reset();
      model_infos_.clear();
    }
  }
  if (replaced) {
    log.Info("native FunASR server configuration changed, replacing it", {{"model", model.Name}});
    Kill(replaced);
  }

  return launchServer(ctx, model, port, options, info, want);
}

base::Status FunAsrNativeRuntime::launchServer(const base::Context& ctx, const ModelInfo& model, int port,
                                               const Json& options, const RuntimeInfo& info,
                                               const FunAsrServerConfig& want) {
  const logger::Logger& log = logr();
  const std::string name = base::ToLowerASCII(base::TrimSpace(model.Name));
  const bool enable_nano = name == kModelNano;
  const bool enable_sense = name == kModelSense;
  const std::string vendor = info.Vendor;
  auto exe = findExecutable();
  if (!exe) return base::Err(StartErrorWith(kStartExecutableMissing, "native FunASR server not found", exe.error()));
  // The WebSocket port defaults to the one after the HTTP port, and a configured 0 also falls back
  // to it. 70000 passes nativePortOption and is refused by the range check, as is the default for
  // HTTP port 65535, which would be 65536.
  const int ws_port = nativePortOption(options, "funasr_ws_port", port + 1);
  if (ws_port == port || ws_port < 1 || ws_port > 65535) {
    return base::Err(StartErrorWith(kStartInvalidOptions, "funasr WebSocket port must differ from HTTP port",
                                    std::nullopt));
  }

  const std::vector<std::string> args = funAsrNativeServerArgs(port, ws_port, want);
  // The server runs in the folder of its own executable, which may be a subfolder of the install
  // path when findExecutable had to search.
  const std::string work_dir = fs::path(*exe).parent_path().string();
  const std::string command = funAsrNativeCommandLine(*exe, args);
  const std::string ps_command = funAsrNativePowerShellCommandLine(*exe, args);
  log.Info("Starting native FunASR server", {{"model", model.Name},
                                             {"vendor", vendor},
                                             {"enable_nano", enable_nano},
                                             {"enable_sensevoice", enable_sense},
                                             {"nano_backend", want.nano_backend},
                                             {"openvino_device", want.openvino_device},
                                             {"pass_nano_backend", shouldPassNanoBackend(want.nano_backend)},
                                             {"http_port", port},
                                             {"ws_port", ws_port},
                                             {"work_dir", work_dir},
                                             {"exe", *exe},
                                             {"args", Json(args).dump()},
                                             {"command", command},
                                             {"powershell_command", ps_command}});

  auto proc = startServerChild(ctx, port, *exe, args, work_dir, command, ps_command);
  if (!proc) return tl::unexpected(proc.error());

  const base::Time now = base::Time::Now();
  {
    // Handle, ports, configuration and record change in one locked step, so a reader does not see
    // the new process with an old port. Nothing is stored before this point, so a failed launch
    // leaves no record of the model.
    std::unique_lock lock(mu_);
    cmd_ = *proc;
    http_port_ = port;
    ws_port_ = ws_port;
    config_ = want;
    model_infos_[model.Name] = recordFor(model, port, options, now, info.InstallPath);
    SetStatus(kRunStatusRunning);
    SetStartTime(now);
    SetLastHealthCheck(now);
    SetPids({(*proc)->pid()});
  }
  log.Info("native FunASR server ready", {{"model", model.Name}, {"http_port", port}, {"ws_port", ws_port}});
  return base::Ok();
}

// The name is ignored: all models share one process, so stopping one of them stops the server and
// drops every record. A second call finds a null handle and still returns Ok.
base::Status FunAsrNativeRuntime::StopModel(const base::Context&, const std::string&) {
  std::shared_ptr<platform::Process> cmd;
  {
    std::unique_lock lock(mu_);
    cmd.swap(cmd_);
    http_port_ = 0;
    ws_port_ = 0;
    // The configuration is reset with the handle, so it does not outlive the process it describes.
    config_ = FunAsrServerConfig{};
    model_infos_.clear();
    SetPids({});
    SetStatus(kRunStatusStopped);
  }
  Kill(cmd);
  return base::Ok();
}

// The server is stopped first, so the process this object started is told to end before its
// installation is taken away.
base::Status FunAsrNativeRuntime::Uninstall(const base::Context& ctx) {
  (void)StopModel(ctx, "");
  return BaseRuntime::Uninstall(ctx);
}

// Takes a snapshot under the lock and probes without it, so a slow server does not block starts
// and stops. The copied shared_ptr keeps the process object alive even if StopModel drops it
// meanwhile.
base::Status FunAsrNativeRuntime::CheckHealth() {
  bool has_models = false;
  std::shared_ptr<platform::Process> cmd;
  int http_port = 0;
  int ws_port = 0;
  {
    std::shared_lock lock(mu_);
    has_models = !model_infos_.empty();
    cmd = cmd_;
    http_port = http_port_;
    ws_port = ws_port_;
  }
  // Having nothing to check counts as healthy and still updates the check time.
  if (!has_models || !cmd) {
    SetLastHealthCheck(base::Time::Now());
    return base::Ok();
  }
  if (RuntimeProcessExited(cmd)) return base::Err("native FunASR server process exited");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), timings().health_budget);
  if (auto st = CheckHTTPStatus(ctx, fmt::format("http://127.0.0.1:{}/health", http_port), Deps().health_http_get); !st)
    return st;
  // The WebSocket port is checked only for a TCP connection. Both checks share one health_budget,
  // so a slow HTTP answer leaves less time for this one.
  if (auto st = CheckTCPPort(ctx, ws_port); !st) return st;
  SetLastHealthCheck(base::Time::Now());
  return base::Ok();
}

base::Result<ModelInfo> FunAsrNativeRuntime::GetModelInfo(const std::string& name) {
  auto m = BaseRuntime::GetModelInfo(name);
  if (!m) return m;
  std::shared_lock lock(mu_);
  // Looked up by the name the base class returned, not by the argument. Without a record the base
  // result is returned as it is, whereas ListModels marks such a model as stopped.
  auto it = model_infos_.find(m->Name);
  if (it != model_infos_.end()) m->RuntimeInfo = it->second;
  return m;
}

base::Result<std::vector<ModelInfo>> FunAsrNativeRuntime::ListModels(const base::Context& ctx,
                                                                     const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  if (!models) return models;
  // The lock is taken only after the base class has built the list, and it is held for the whole
  // loop, so all entries reflect the same moment.
  std::shared_lock lock(mu_);
  for (auto& m : *models) {
    auto it = model_infos_.find(m.Name);
    if (it != model_infos_.end()) {
      m.RuntimeInfo = it->second;
    } else {
      m.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
    }
  }
  return models;
}

RuntimeBuilder FunAsrNativeRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<FunAsrNativeRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::funasr_native
