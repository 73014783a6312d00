/*
 * Runs NPU models through a local HTTP server, which is either a child process started here or an
 * external one named by an environment variable. StartModel gets a healthy server from
 * ensureServer, which reuses the current one or spawns one and waits for it, then preloads the
 * model over HTTP and records it as running. StopModel unloads a model and stops the child once no
 * model is left. The child, its port and the running and lost models are guarded by mu_, and
 * methods ending in Locked expect the caller to hold it. start_mu_ serialises server starts and is
 * taken before mu_.
 */
#include "runtime/brindell_npu_runtime/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "runtime/contract/health.h"
#include "runtime/server/logcapture.h"
#include "runtime/server/start_error.h"

extern char** environ;

namespace brindell::runtime::brindell_npu_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKind = kNameBrindellNPURuntime;
constexpr std::string_view kDefaultVersion = "0.1.0";
// Kept in lower case, because isBlockedBrindellNPUModel lower-cases the name before comparing.
constexpr std::string_view kBlockedModel = "deepseek-r1-distill-qwen-oga-hybrid";
constexpr std::size_t kMaxErrorBody = 8192;
constexpr std::size_t kMaxLogTail = 8000;
constexpr auto kClientTimeout = std::chrono::seconds(10);
// Shorter than kClientTimeout, so in CheckHealth this limit is reached first.
constexpr auto kHealthTimeout = std::chrono::seconds(3);
constexpr auto kPreloadTimeout = std::chrono::seconds(240);
// Spent with mu_ held, so it also bounds how long a stop can block other users of the lock.
constexpr auto kKillWait = std::chrono::seconds(5);

std::string TrimURL(std::string_view url) {
  std::string u = base::TrimmedCopy(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Accepts whatever exists and is not a directory. The error_code overloads turn a failed lookup
// into false instead of an exception.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// The names of the server executable in a package; the system's own suffix is none here.
const std::vector<std::string>& ExecutableNames() {
  static const std::vector<std::string> names = {"npu-server", "brindell-npu-runtime"};
  return names;
}

// The result may be shorter than n but never longer. For the five bytes of "a€b" and n = 3, the
// cut falls at index 2, inside the three-byte "€", and moves on to index 4, which gives "b".
std::string LastBytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // Start at a character boundary so the tail stays valid text.
  std::size_t i = s.size() - n;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return s.substr(i);
}

}  // namespace

// The default environment source. The constructor uses these functions for whatever the options
// leave empty.
Environment ProcessEnvironment() {
  Environment env;
  env.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset variable gives nullopt, while one set to nothing gives an empty string.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  env.list = [] {
    std::vector<std::string> out;
    // environ itself can be null, for instance after clearenv, so it is tested before it is
    // followed.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  };
  return env;
}

bool brindellNPURuntimeSupportsVendor(std::string_view vendor) { return base::EqualFold(base::TrimSpace(vendor), "intel"); }

bool isBlockedBrindellNPUModel(std::string_view name) {
  return base::ToLowerASCII(base::TrimSpace(name)) == kBlockedModel;
}

// Forces enable_thinking when the model's parameters lock it. Both type "thinking" and a boolean
// true in "locked" are needed; otherwise body stays untouched.
void applyLockedNPUReasoningDefaults(base::Json& body, const base::Json& parameters) {
  if (!parameters.is_object()) return;
  auto rc = parameters.find("reasoning_control");
  if (rc == parameters.end() || !rc->is_object()) return;
  auto type = rc->find("type");
  auto locked = rc->find("locked");
  if (type == rc->end() || !type->is_string() || !base::EqualFold(type->get<std::string>(), "thinking")) return;
  if (locked == rc->end() || !locked->is_boolean() || !locked->get<bool>()) return;
  auto def = rc->find("default_enabled");
  // Overwrites a value the caller chose: with enable_thinking true in the options and
  // default_enabled false in a locked model, the body ends up with false. A missing or non-boolean
  // default_enabled also counts as false.
  body["enable_thinking"] = def != rc->end() && def->is_boolean() && def->get<bool>();
}

// Builds the JSON for the preload request. Options outside kCopied are dropped, and an options
// value that is not an object adds nothing.
base::Json buildPreloadBody(const std::string& model_id, const std::string& provider, const std::string& vendor,
                            const std::string& model_dir, const base::Json& options, const base::Json& parameters) {
  base::Json body = {{"model", model_id}, {"provider", provider}, {"vendor", vendor}};
  static const char* const kCopied[] = {"context_size", "max_tokens",       "temperature",       "top_p",
                                        "top_k",        "min_p",            "repeat_penalty",    "presence_penalty",
                                        "frequency_penalty", "seed",        "ignore_eos",        "do_sample",
                                        "enable_thinking"};
  if (options.is_object()) {
    for (const char* key : kCopied) {
      if (auto it = options.find(key); it != options.end()) body[key] = *it;
    }
  }
  // Has to follow the copy loop, or an enable_thinking from the options would override the locked
  // value.
  applyLockedNPUReasoningDefaults(body, parameters);
  if (!model_dir.empty()) body["model_dir"] = model_dir;
  return body;
}

// The base class is initialised first and takes args as an lvalue; the manifest is moved out of
// args only after that. Reversing this would hand the base an emptied manifest.
BrindellNPURuntime::BrindellNPURuntime(BaseRuntimeArgs args, NPURuntimeOptions options)
    : BaseRuntime(args), runtime_manifest_(std::move(args.runtime_manifest)), options_(std::move(options)) {
  Environment process = ProcessEnvironment();
  // The two functions are filled in separately, so a caller may replace the lookup and keep the
  // real list, or the other way round.
  if (!options_.env.lookup) options_.env.lookup = process.lookup;
  if (!options_.env.list) options_.env.list = process.list;
  net::ClientOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout);
  co.proxy = "none";
  client_ = std::make_shared<net::Client>(co);
  // Loading a model can outlast the ten-second client limit. This client does not carry that
  // limit; preloadModel sets a 240-second deadline on the context instead.
  co.timeout = std::chrono::milliseconds(0);
  preload_client_ = std::make_shared<net::Client>(co);
}

// The child is stopped under mu_, but the watcher is joined after the lock is released. The
// watcher thread takes mu_ itself once the process ends, so joining it with the lock held could
// deadlock.
BrindellNPURuntime::~BrindellNPURuntime() {
  StopBackgroundTasks();
  {
    std::lock_guard lock(mu_);
    stopServerProcessLocked();
  }
  watcher_ = std::jthread();
}

// Lookups go through the options, so a replaced environment also governs the URL and executable
// overrides.
std::optional<std::string> BrindellNPURuntime::envValue(const std::string& name) { return options_.env.lookup(name); }

// ---- vendor rule ----

std::string BrindellNPURuntime::CurrentPlatformVendor() {
  // Ends in "intel" on both paths, since that is the one vendor brindellNPURuntimeSupportsVendor
  // accepts. Package paths can therefore be built even when no NPU has been detected.
  auto npu = Deps().detect_npu();
  if (npu.Present && npu.NPURuntimeSupported) {
    std::string v = base::ToLowerASCII(base::TrimSpace(npu.Vendor));
    if (brindellNPURuntimeSupportsVendor(v)) return v;
  }
  return "intel";
}

bool BrindellNPURuntime::IsEnabled() {
  auto p = manifest::CurrentPlatform();
  auto npu = Deps().detect_npu();
  auto matches = [&](std::string_view vendor) { return runtime_manifest_.MatchPlatformVendor(p.os, p.arch, vendor); };
  // A detected NPU decides by itself: an unsupported one returns false and does not fall through
  // to the intel default below.
  if (npu.Present) {
    std::string v = base::ToLowerASCII(base::TrimSpace(npu.Vendor));
    if (!npu.NPURuntimeSupported || !brindellNPURuntimeSupportsVendor(v)) return false;
    return matches(v);
  }
  // While detection is still running the runtime counts as enabled, without asking the manifest.
  if (npu.Detecting) return true;
  return matches("intel");
}

void BrindellNPURuntime::RegisterConfigs() {
  auto cfg = GetConfig();
  if (!cfg) return;
  auto text = [&](const char* key, const char* name, const char* name_en, const char* desc, const char* desc_en) {
    ConfigMeta m;
    m.Key = key;
    m.Name = name;
    m.NameEn = name_en;
    m.Description = desc;
    m.DescriptionEn = desc_en;
    m.Type = std::string(kConfigTypeText);
    // Empty means not configured, which leaves the choice to the environment variable or the
    // packaged folders.
    m.DefaultValue = "";
    cfg->RegisterConfig(std::move(m));
  };
  text("openvino_dir", "OpenVINO CMake 目录", "OpenVINO CMake Directory",
       "OpenVINOConfig.cmake 所在目录；留空时使用 OpenVINO_DIR 环境变量或运行时包内目录",
       "Directory containing OpenVINOConfig.cmake; empty uses OpenVINO_DIR or packaged runtime paths");
  text("openvino_genai_dir", "OpenVINO GenAI CMake 目录", "OpenVINO GenAI CMake Directory",
       "OpenVINOGenAIConfig.cmake 所在目录；Intel OpenVINO GenAI provider 使用",
       "Directory containing OpenVINOGenAIConfig.cmake for the Intel OpenVINO GenAI provider");
  text("openvino_lib_dir", "OpenVINO DLL 目录", "OpenVINO DLL Directory",
       "openvino.dll/tbb12.dll 所在目录；留空时从 OpenVINO CMake 目录推断",
       "Directory containing openvino.dll/tbb12.dll; empty infers from the OpenVINO CMake directory");
  text("openvino_tokenizers_lib_dir", "OpenVINO Tokenizers DLL 目录", "OpenVINO Tokenizers DLL Directory",
       "openvino_tokenizers.dll 所在目录；Intel OpenVINO GenAI 文本模型需要",
       "Directory containing openvino_tokenizers.dll for Intel OpenVINO GenAI text models");
  ConfigMeta device;
  device.Key = "device";
  device.Name = "NPU 设备";
  device.NameEn = "NPU Device";
  device.Description = "传给 NPU server 的默认设备名";
  device.DescriptionEn = "Default device passed to the NPU server";
  device.Type = std::string(kConfigTypeSelect);
  device.DefaultValue = "NPU";
  // The value and both display names are the same string.
  for (const char* o : {"NPU", "GPU", "CPU", "AUTO"}) device.Options.push_back(Option{o, o, o});
  cfg->RegisterConfig(std::move(device));
}

// ---- address and executable ----

std::string BrindellNPURuntime::baseURLFromEnv() {
  // Returns the external server's URL, or an empty string when the variable is unset or has no
  // usable scheme and host. Callers read a non-empty result as "an external server is in charge",
  // so a malformed value leaves the runtime with its own child.
  std::string v = base::TrimmedCopy(envValue(std::string(kEnvRuntimeURL)).value_or(""));
  if (v.empty()) return {};
  auto scheme_end = v.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return {};
  for (char c : v.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string rest = v.substr(scheme_end + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority;
  // An IPv6 host contains colons, so it is cut at the closing bracket: "[::1]:9000" gives "[::1]".
  // Without a closing bracket the host becomes empty and the URL is rejected.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? 0 : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty() || host == "[]") return {};
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// The external URL wins over any port. An empty result means there is no server to talk to, and
// CheckHealth and StopModel branch on that.
std::string BrindellNPURuntime::runtimeBaseURL(int port) {
  std::string ext = baseURLFromEnv();
  if (!ext.empty()) return ext;
  if (port <= 0) return {};
  return fmt::format("http://127.0.0.1:{}", port);
}

// A path that does not name an existing file is ignored, so the search goes on to the packaged
// locations.
std::string BrindellNPURuntime::serverExecutablePathFromEnv() {
  std::string v = base::TrimmedCopy(envValue(std::string(kEnvRuntimeExe)).value_or(""));
  return IsFile(v) ? v : std::string();
}

// The version folder is the current version, else the latest in the manifest, else
// kDefaultVersion, so the path is complete even before anything is installed.
std::string BrindellNPURuntime::installedRuntimePackagePath() {
  std::string version = base::TrimmedCopy(CurrentVersion());
  if (version.empty()) version = manifestLatestVersionForCurrentPlatform();
  if (version.empty()) version = kDefaultVersion;
  auto p = manifest::CurrentPlatform();
  return (fs::path(RootPath()) / std::string(kKind) / p.os / p.arch / CurrentPlatformVendor() / version).string();
}

// The first existing file wins: the environment override, then the versioned package, then the
// folder named after the runtime, then the root. In each folder "npu-server" is tried before
// "brindell-npu-runtime".
std::string BrindellNPURuntime::serverExecutablePath() {
  std::vector<fs::path> candidates;
  // This may be an empty path; IsFile rejects it in the loop.
  candidates.emplace_back(serverExecutablePathFromEnv());
  const fs::path package = installedRuntimePackagePath();
  const fs::path root = RootPath();
  for (const auto& n : ExecutableNames()) candidates.push_back(package / n);
  for (const auto& n : ExecutableNames()) candidates.push_back(root / std::string(kKind) / n);
  for (const auto& n : ExecutableNames()) candidates.push_back(root / n);
  for (const auto& c : candidates) {
    if (IsFile(c)) return c.string();
  }
  return {};
}

// ---- install status ----

void BrindellNPURuntime::CheckInstallationStatus() {
  std::string latest = manifestLatestVersionForCurrentPlatform();
  if (latest.empty()) latest = kDefaultVersion;
  // With an external server or executable there is no package to scan, so the runtime reports
  // itself installed at the latest known version.
  if (!baseURLFromEnv().empty() || !serverExecutablePathFromEnv().empty()) {
    SetInstallStatus(kInstallStatusInstalled);
    SetInstalledVersions({latest});
    SetCurrentVersion(latest);
    SetLatestVersion(latest);
    return;
  }
  scanInstalledVersions();
  SetLatestVersion(latest);
  // A version folder without an executable cannot run anything. The installed status is withdrawn,
  // and the versions are cleared with it so that they do not contradict it.
  if (GetInstallStatus() == kInstallStatusInstalled && serverExecutablePath().empty()) {
    SetInstallStatus(kInstallStatusUninstalled);
    SetInstalledVersions({});
    SetCurrentVersion("");
  }
}

// Fills gaps in what the base reports and leaves values already set alone. The current version is
// filled in only for an installed runtime.
RuntimeInfo BrindellNPURuntime::GetInfo() {
  RuntimeInfo info = BaseRuntime::GetInfo();
  std::string latest = manifestLatestVersionForCurrentPlatform();
  if (latest.empty()) latest = kDefaultVersion;
  if (info.LatestVersion.empty()) info.LatestVersion = latest;
  if (info.CurrentVersion.empty() && info.InstallStatus == kInstallStatusInstalled) info.CurrentVersion = latest;
  return info;
}

// ---- health ----

base::Status BrindellNPURuntime::health(const base::Context& ctx, const std::string& base_url) {
  // Healthy means a 2xx answer from "/health"; the body is not looked at. Callers probe without
  // holding mu_, since the request may take seconds.
  std::string url = TrimURL(base_url);
  if (url.empty()) return base::Err("empty base url");
  auto resp = client_->Send(ctx, net::ClientRequest{.url = url + "/health"});
  if (!resp) return tl::unexpected(resp.error());
  int status = (*resp)->status;
  if (status < 200 || status > 299) return base::Err("health status {}", status);
  return base::Ok();
}

// Copies the shared state under mu_ and then probes without it, so a slow server does not block
// other callers. Models lost to an exited server are reported before any probe is made.
base::Status BrindellNPURuntime::CheckHealth() {
  std::vector<std::string> lost;
  std::string lost_reason;
  std::vector<std::string> running;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    reapExitedServerLocked();
    // Swapping empties the members, so an exit is reported by one health check and not repeated by
    // the next.
    lost.swap(lost_models_);
    lost_reason.swap(lost_reason_);
    port = server_port_;
    for (const auto& [name, _] : running_models_) running.push_back(name);
  }
  if (!lost.empty()) {
    SetStatus(kRunStatusStopped);
    return tl::unexpected(
        RuntimeHealthError(Name(kKind), lost, base::Error(fmt::format("brindell-npu-runtime server {}", lost_reason)))
            .ToError());
  }
  std::string url = runtimeBaseURL(port);
  if (!url.empty()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kHealthTimeout);
    auto st = health(ctx, url);
    if (!st) {
      SetStatus(kRunStatusStopped);
      // With models running, the error names them so the caller knows what was affected; otherwise
      // the plain probe error is enough.
      if (running.empty()) return st;
      return tl::unexpected(RuntimeHealthError(Name(kKind), running, st.error()).ToError());
    }
    SetStatus(kRunStatusRunning);
    SetInstallStatus(kInstallStatusInstalled);
    SetLastHealthCheck(base::Time::Now());
    return base::Ok();
  }
  // With no address there is nothing to probe, and an installed but idle runtime counts as
  // healthy.
  CheckInstallationStatus();
  if (GetInstallStatus() == kInstallStatusInstalled) return base::Ok();
  return base::Err("brindell-npu-runtime is not installed");
}

// ---- the server process ----

void BrindellNPURuntime::stopServerProcessLocked() {
  // The caller holds mu_. The wait is limited to kKillWait, and a failure is logged but does not
  // keep the handle, so cmd_ is null afterwards in either case.
  if (cmd_) {
    cmd_->CloseJob();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kKillWait);
    if (auto waited = cmd_->Wait(ctx); !waited) {
      logr().Warn("等待 NPU server 退出失败", {{"error", waited.error().message()}});
    }
    cmd_.reset();
    SetPids({});
  }
  // Runs even without a child, so stopping also forgets the models of an external server, whose
  // process is left alone.
  running_models_.clear();
  // Only our own child is trusted on the port, so the port goes with it.
  if (baseURLFromEnv().empty()) server_port_ = 0;
}

// Needs mu_ held and does not block. It records an exit once: after cmd_ is reset, further calls
// return at the top. Methods that report the port or running models call it first so that they do
// not answer for a dead server.
void BrindellNPURuntime::reapExitedServerLocked() {
  if (!cmd_) return;
  auto exited = cmd_->TryWait();
  if (!exited) return;
  // The names have to be saved before running_models_ is cleared, because CheckHealth reports them
  // later.
  for (const auto& [name, _] : running_models_) lost_models_.push_back(name);
  lost_reason_ = fmt::format("exited ({})", exited->String());
  logr().Error("NPU server 已退出", {{"status", exited->String()}, {"models", base::Join(lost_models_, ",")}});
  cmd_->CloseJob();
  cmd_.reset();
  SetPids({});
  running_models_.clear();
  server_port_ = 0;
  SetStatus(kRunStatusStopped);
  SetStartTime(base::Time());
}

// Has three outcomes: a port to use, an error that ends the start, or nullopt, which tells
// ensureServer to spawn a server.
std::optional<base::Result<int>> BrindellNPURuntime::reuseServer(const base::Context& ctx, int port) {
  const std::string ext = baseURLFromEnv();
  if (!ext.empty()) {
    // An unhealthy external server is an error and not a reason to start a child.
    if (!health(ctx, ext)) return base::Err("brindell-npu-runtime external server is not healthy: {}", ext);
    std::lock_guard lock(mu_);
    server_port_ = port;
    SetStatus(kRunStatusRunning);
    SetLastHealthCheck(base::Time::Now());
    return port;
  }

  // Our own server, if it still runs, takes every model, whatever port was asked for.
  std::shared_ptr<platform::Process> own;
  int own_port = 0;
  {
    std::lock_guard lock(mu_);
    reapExitedServerLocked();
    // The shared_ptr copy keeps the process object alive during the health check, which runs
    // without mu_.
    own = cmd_;
    own_port = server_port_;
  }
  if (own && own_port > 0) {
    if (health(ctx, runtimeBaseURL(own_port))) {
      SetStatus(kRunStatusRunning);
      SetLastHealthCheck(base::Time::Now());
      return own_port;
    }
    // A cancelled context also makes the health check fail, so it is ruled out before the server
    // is blamed.
    if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
    std::lock_guard lock(mu_);
    // The lock was released during the probe, so cmd_ is compared again. Replacing a server that
    // still has models would kill them, hence the error; with no models the result is nullopt and
    // the server gets replaced.
    if (cmd_ == own && !running_models_.empty()) {
      return base::Err("brindell-npu-runtime server on port {} is not healthy; stop its models first", own_port);
    }
  }
  return std::nullopt;
}

// Starts the child and records it in cmd_, but leaves server_port_ to ensureServer, which sets it
// once the server is healthy.
base::Result<std::shared_ptr<platform::Process>> BrindellNPURuntime::spawnServer(int port, const std::string& exe) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu_);
    // cmd_ tracks a single child, so one that is still there, for example on another port, has to
    // go first.
    stopServerProcessLocked();
    // Start errors quote the recent log, which should hold the output of this server and not of
    // the one before.
    Log()->ResetRecentLog();
    platform::StartOptions so;
    so.executable = fs::absolute(exe);
    so.args = {"--host", "127.0.0.1", "--port", std::to_string(port)};
    // The server runs in its own folder. The executable path was made absolute above, so it does
    // not depend on that change of directory.
    so.dir = so.executable.parent_path();
    so.env = serverEnvironment(port);
    so.std_out = platform::Stdio::Writer(
        LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kInfo)));
    so.std_err = platform::Stdio::Writer(
        LogWriter::Sink(std::make_shared<LogWriter>(Log()->Logger(), logger::Level::kError)));
    logr().Info("启动 NPU server", {{"command", platform::CommandString(so.executable, so.args)}});
    auto started = platform::StartProcess(std::move(so));
    if (!started) {
      StartModelError e(std::string(kStartProcessStartFailed), "start brindell-npu-runtime server failed");
      e.WithCause(started.error()).WithDetail("executable", exe);
      return tl::unexpected(e.ToError());
    }
    proc = *started;
    cmd_ = proc;
    // Losses of the previous server must not be reported against the new one.
    lost_models_.clear();
    lost_reason_.clear();
    SetPids({static_cast<int>(proc->pid())});
  }
  return proc;
}

base::Status BrindellNPURuntime::waitHealthy(const base::Context& ctx, const std::shared_ptr<platform::Process>& proc,
                                             const std::string& url) {
  // A server that dies is reaped at once, so that its models stop being
  // listed as running and the next health check names them.
  watcher_ = std::jthread([this, proc](std::stop_token stop) {
    // Turns a stop request into a cancelled wait. Without it, joining this thread would block
    // until the server exits by itself.
    auto [wctx, cancel] = base::WithCancel(base::Context());
    std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
    // A failed wait means the watcher was told to stop, not that the server ended.
    if (!proc->Wait(wctx)) return;
    std::lock_guard lock(mu_);
    // By now cmd_ may be a newer server or null, and then there is nothing for this watcher to
    // reap.
    if (cmd_ == proc) reapExitedServerLocked();
  });

  auto log_tail = [&] { return LastBytes(Log()->RecentRuntimeLogText(), kMaxLogTail); };
  // Drops the child after a failed start. The comparison matters because the watcher may have
  // reaped it already.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    if (cmd_ == proc) stopServerProcessLocked();
  };
  const auto deadline = std::chrono::steady_clock::now() + options_.readiness_timeout;
  for (;;) {
    // Checked before each probe, so the limit covers the whole wait and not a single request.
    if (std::chrono::steady_clock::now() >= deadline) {
      forget();
      StartModelError e(std::string(kStartStartupTimeout), "brindell-npu-runtime server did not become healthy");
      e.WithDetail("base_url", url).WithDetail(std::string(kDetailRecentLogTail), log_tail());
      return tl::unexpected(e.ToError());
    }
    if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
    if (auto exited = proc->TryWait()) {
      // A server that dies while starting never answers; whatever answers
      // on the port then is not ours. Its last output is in the log once
      // the output has drained.
      auto [drain, cancel] = base::WithTimeout(base::Context(), platform::Process::kOutputDrainTimeout);
      (void)proc->Wait(drain);
      forget();
      StartModelError e(std::string(kStartProcessExited), "brindell-npu-runtime server exited before it became healthy");
      e.WithDetail("base_url", url)
          .WithDetail("exit_status", exited->String())
          .WithDetail(std::string(kDetailRecentLogTail), log_tail());
      return tl::unexpected(e.ToError());
    }
    // The process is checked after the answer: if the child has died, the reply came from some
    // other program on the port, and the next pass reports the exit.
    if (health(ctx, url) && proc->Running()) break;
    ctx.WaitFor(options_.readiness_interval);
  }
  return base::Ok();
}

// start_mu_ is held for the whole start, so of two concurrent callers the second waits and then
// finds the first one's server through reuseServer.
base::Result<int> BrindellNPURuntime::ensureServer(const base::Context& ctx, int port) {
  std::lock_guard start_lock(start_mu_);
  // A set result ends the call whether it holds a port or an error; nullopt alone continues to a
  // spawn.
  if (auto reused = reuseServer(ctx, port)) return *reused;

  const std::string exe = serverExecutablePath();
  if (exe.empty()) {
    CheckInstallationStatus();
    return base::Err("brindell-npu-runtime executable not found; set {} or build C:\\code\\brindell-npu-runtime",
                     kEnvRuntimeExe);
  }
  const std::string url = runtimeBaseURL(port);
  {
    // Our own server is gone; whatever still answers there is not ours.
    std::lock_guard lock(mu_);
    // Has to come before the port check, which would otherwise take our own failing server for
    // another program.
    if (cmd_ && server_port_ == port) stopServerProcessLocked();
  }
  if (CheckTCPPort(ctx, port)) {
    return base::Err("brindell-npu-runtime server port {} is already in use by another program", port);
  }
  auto proc = spawnServer(port, exe);
  if (!proc) return tl::unexpected(proc.error());
  if (auto st = waitHealthy(ctx, *proc, url); !st) return tl::unexpected(st.error());
  {
    std::lock_guard lock(mu_);
    // Published only after the server is healthy. Until then ServerPort gives 0, and a concurrent
    // CheckHealth sees no address and does not mark a starting server as stopped.
    server_port_ = port;
  }
  SetStatus(kRunStatusRunning);
  SetLastHealthCheck(base::Time::Now());
  logr().Info("NPU server 已就绪", {{"base_url", url}});
  return port;
}

// ---- models ----

base::Status BrindellNPURuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                            const base::Json& options) {
  // The cheap refusals come first, so a blocked model or a bad port does not start a server.
  if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
  if (isBlockedBrindellNPUModel(model.Name)) {
    return base::Err(
        "model {} is temporarily disabled for {} because the current AMD OGA package generates invalid token output",
        model.Name, kKind);
  }
  if (port <= 0) return base::Err("invalid brindell-npu-runtime server port: {}", port);
  // The port in use can differ from the one requested: with a server already on 8123, a request
  // for 8124 gets 8123. Later steps therefore use *used.
  auto used = ensureServer(ctx, port);
  if (!used) return tl::unexpected(used.error());
  auto info = GetModelInfo(model.Name);
  if (!info) return tl::unexpected(info.error());
  if (info->Status != kInstallStatusInstalled) {
    return base::Err("model {} is not installed for {}; set a valid architectures[].xpus[].parameters.model_dir",
                     model.Name, kKind);
  }
  if (auto st = preloadModel(ctx, runtimeBaseURL(*used), options, *info); !st) return st;
  const base::Time now = base::Time::Now();
  // Recorded only after the preload succeeded, so a model that failed to load is not listed as
  // running.
  markModelRunning(model.Name, now);
  {
    std::lock_guard lock(mu_);
    server_port_ = *used;
  }
  SetStatus(kRunStatusRunning);
  SetInstallStatus(kInstallStatusInstalled);
  SetStartTime(now);
  SetLastHealthCheck(now);
  if (*used != port) {
    logr().Info("复用已运行的 NPU server", {{"model", model.Name}, {"requested_port", port}, {"port", *used}});
  }
  return base::Ok();
}

base::Result<BrindellNPURuntime::ServerTarget> BrindellNPURuntime::serverTarget(const ModelInfo& model) {
  // A model without a manifest and one without a match for this platform give the same error, as
  // neither offers a target to run.
  if (!model.Manifest) return base::Err("model {} has no current-platform NPU target", model.Name);
  auto p = manifest::CurrentPlatform();
  auto match = model.Manifest->MatchPlatform(p.os, p.arch, CurrentPlatformVendor());
  if (!match) return base::Err("model {} has no current-platform NPU target", model.Name);
  ServerTarget t;
  t.xpu = match.xpu;
  t.model_id = base::TrimmedCopy(BrindellNPUModelIDForAPI(model));
  // The model's own name stands in when there is no separate API id.
  if (t.model_id.empty()) t.model_id = model.Name;
  t.provider = npuProvider(match.xpu);
  // Without a provider the server cannot tell how to run the model.
  if (t.provider.empty()) return base::Err("model {} missing parameters.npu_runtime_provider", model.Name);
  t.model_dir = modelDirOf(match.xpu);
  t.vendor = base::ToLowerASCII(base::TrimSpace(match.xpu->vendor));
  return t;
}

// Sends JSON and treats any 2xx as success, returning an empty string without reading the body.
// Other statuses become an error that quotes the start of the reply.
base::Result<std::string> BrindellNPURuntime::postServer(const base::Context& ctx, net::Client& client,
                                                         const std::string& url, const std::string& what,
                                                         const std::string& model_name, const base::Json& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.Set("Content-Type", "application/json");
  req.body = base::EncodeJSON(body);
  auto resp = client.Send(ctx, req);
  if (!resp) return tl::unexpected(base::Wrap(resp.error(), "{} brindell-npu-runtime model {}: {}", what, model_name));
  int status = (*resp)->status;
  if (status >= 200 && status <= 299) return std::string();
  std::string text(kMaxErrorBody, '\0');
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked for, so it repeats until the buffer is full, the
  // body ends or a read fails. What arrived before a failure is still quoted.
  while (got < text.size()) {
    auto n = (*resp)->Body().Read(text.data() + got, text.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  text.resize(got);
  // The size cap can cut a character in half, so the text is made valid UTF-8 before it goes into
  // the message.
  return base::Err("{} brindell-npu-runtime model {} failed: status={} body={}", what, model_name, status,
                   base::TrimmedCopy(base::ToValidUTF8(text)));
}

base::Status BrindellNPURuntime::preloadModel(const base::Context& ctx, const std::string& base_url,
                                              const base::Json& options, const ModelInfo& model) {
  std::string url = TrimURL(base_url);
  if (url.empty()) return base::Ok();
  auto t = serverTarget(model);
  if (!t) return tl::unexpected(t.error());
  // The fake provider is the one that may run without a model folder.
  if (t->provider != kFakeProvider && t->model_dir.empty()) {
    return base::Err("model {} missing parameters.model_dir", model.Name);
  }
  // Both preparation steps finish before the request goes out, so a missing model file shows up as
  // its own error and not as a failed load.
  if (auto st = prepareAMDOGACacheMetadata(ctx, t->xpu, t->model_dir); !st) return st;
  if (auto st = prepareAMDOGACustomOpsLibrary(t->xpu, t->model_dir); !st) return st;
  base::Json body = buildPreloadBody(t->model_id, t->provider, t->vendor, t->model_dir, options, model.Parameters);
  auto [pctx, cancel] = base::WithTimeout(ctx, kPreloadTimeout);
  auto posted = postServer(pctx, *preload_client_, url + "/v1/brindell/preload", "preload", model.Name, body);
  if (!posted) return tl::unexpected(posted.error());
  return base::Ok();
}

base::Status BrindellNPURuntime::unloadModel(const base::Context& ctx, const std::string& base_url,
                                             const ModelInfo& model) {
  std::string url = TrimURL(base_url);
  if (url.empty()) return base::Ok();
  // The target is worked out as for the preload, so both requests carry the same model id,
  // provider and folder.
  auto t = serverTarget(model);
  if (!t) return tl::unexpected(t.error());
  base::Json body = {{"model", t->model_id}, {"provider", t->provider}};
  if (!t->model_dir.empty()) body["model_dir"] = t->model_dir;
  auto posted = postServer(ctx, *client_, url + "/v1/brindell/unload", "unload", model.Name, body);
  if (!posted) return tl::unexpected(posted.error());
  return base::Ok();
}

base::Status BrindellNPURuntime::StopModel(const base::Context& ctx, const std::string& model_name) {
  if (ctx.Done()) return ctx.Err();
  // A blank name means the whole runtime: Stop drops the models together with the server.
  if (base::TrimmedCopy(model_name).empty()) {
    (void)Stop(ctx);
    return base::Ok();
  }
  int port = 0;
  {
    std::lock_guard lock(mu_);
    // Clears the port of a server that has died, so the model counts as stopped without a request
    // to a dead address.
    reapExitedServerLocked();
    port = server_port_;
  }
  std::string url = runtimeBaseURL(port);
  if (url.empty()) {
    SetStatus(kRunStatusStopped);
    return base::Ok();
  }
  auto info = GetModelInfo(model_name);
  if (!info) return tl::unexpected(info.error());
  // If the unload fails the model stays listed as running, and the call can be repeated.
  if (auto st = unloadModel(ctx, url, *info); !st) return st;
  if (markModelStopped(model_name)) stopLocalServerIfIdle();
  return base::Ok();
}

// Does not launch a child; that waits until StartModel needs one. With an external URL the status
// becomes running without a probe.
base::Status BrindellNPURuntime::Start(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  CheckInstallationStatus();
  if (!baseURLFromEnv().empty()) {
    SetStatus(kRunStatusRunning);
    SetStartTime(base::Time::Now());
  }
  return base::Ok();
}

// For an external server this clears the local records and status, while the server itself keeps
// running.
base::Status BrindellNPURuntime::Stop(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lock(mu_);
  stopServerProcessLocked();
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

int BrindellNPURuntime::ServerPort() {
  std::lock_guard lock(mu_);
  // Reaping first means that an exited server gives 0 and not its old port.
  reapExitedServerLocked();
  return server_port_;
}

// Names are trimmed before they become keys, as in markModelStopped and runningModelStartTime, so
// " m " and "m" are one model. Starting it again replaces the start time.
void BrindellNPURuntime::markModelRunning(const std::string& name, base::Time t) {
  std::string n = base::TrimmedCopy(name);
  if (n.empty()) return;
  std::lock_guard lock(mu_);
  running_models_[n] = t;
}

// Returns true when no model is left, even if the name was blank or not listed; StopModel then
// goes on to stop the idle server.
bool BrindellNPURuntime::markModelStopped(const std::string& name) {
  std::string n = base::TrimmedCopy(name);
  std::lock_guard lock(mu_);
  if (!n.empty()) running_models_.erase(n);
  if (!running_models_.empty()) return false;
  SetStatus(kRunStatusStopped);
  SetStartTime(base::Time());
  return true;
}

// Gives nullopt for a blank or unknown name, and for a model whose server has exited, because
// reaping empties the list first.
std::optional<base::Time> BrindellNPURuntime::runningModelStartTime(const std::string& name) {
  std::string n = base::TrimmedCopy(name);
  if (n.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  reapExitedServerLocked();
  auto it = running_models_.find(n);
  if (it == running_models_.end()) return std::nullopt;
  return it->second;
}

void BrindellNPURuntime::stopLocalServerIfIdle() {
  if (!baseURLFromEnv().empty()) return;
  std::lock_guard lock(mu_);
  // Checked again under the lock, since another thread may have marked a model as running after
  // markModelStopped returned.
  if (!running_models_.empty()) return;
  stopServerProcessLocked();
  SetStatus(kRunStatusStopped);
  server_port_ = 0;
  SetStartTime(base::Time());
}

// The options are captured by value, so the builder can outlive the caller's copy and be used for
// more than one runtime.
RuntimeBuilder BrindellNPURuntimeBuilder(NPURuntimeOptions options) {
  return [options](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<BrindellNPURuntime>(std::move(args), options);
  };
}

}  // namespace brindell::runtime::brindell_npu_runtime
