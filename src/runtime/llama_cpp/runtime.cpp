/*
 * Starts llama-server processes for models and keeps the record of those running. A start enters
 * through StartModelWithOptions, where simultaneous starts of one model share a single run;
 * startStandardModel then settles the options and the installed variant, and launchStandardServer
 * picks the model files, builds the command line, launches the child and waits until it answers.
 * The options JSON is edited in place along that path, and its settled form is what gets recorded.
 * launchChild, shared with the layer probe, notes the new pid in live_children_, and a server that
 * became ready moves into servers_, whose entries are ended with the runtime.
 */
#include "runtime/llama_cpp/runtime.h"

#include "base/text/text.h"
#include "platform/fs/junction.h"
#include "platform/hardware/perf.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/llama_cpp/child/child.h"
#include "runtime/llama_cpp/child/start_failure.h"
#include "runtime/llama_cpp/command_line/cache_types.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"
#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/llama_cpp/variant.h"
#include "runtime/options/options.h"
#include "runtime/server/start_error.h"
#include "utils/env/env.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

base::Error StartError(std::string_view code, std::string message) {
  return NewStartModelError(std::string(code), std::move(message));
}

base::Error StartErrorWith(std::string_view code, std::string message, const std::string& key, base::Json value) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithDetail(key, std::move(value));
  return e.ToError();
}

// A PowerShell single-quoted string expands nothing, and only the quote itself needs doubling:
// it's becomes 'it''s'.
std::string Quoted(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// Uses the overload that doesn't throw, so a lookup that fails for another reason, such as denied
// access, also reads as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// The model type decides how strict the choice is. Text, embedding and reranking models fall back
// to a file found in the directory, while a multimodal model must name an existing maingguf.
// Another type is refused.
base::Result<LlamaModelFiles> chooseLlamaModelFiles(const logger::Logger& log, const ModelInfo& model,
                                                    const std::string& model_dir, const base::Json& options) {
  // maingguf and mmproj are file names; another kind of value counts as absent.
  auto name = [&](const char* key) -> std::string {
    auto v = base::GetString(options, key);
    return v ? *v : std::string();
  };
  LlamaModelFiles files;
  const std::string& type = model.Type;
  if (type == "text-generation" || type == "embedding" || type == "reranking") {
    std::vector<std::string> ggufs;
    std::error_code ec;
    // A directory that can't be opened, or an error partway through, leaves ec set, and the check
    // below reports it like a directory without gguf files. The separate e2 keeps a failed check
    // of one entry from ending the listing.
    for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->path().extension() == ".gguf" && !it->is_directory(e2)) ggufs.push_back(it->path().filename().string());
    }
    if (ec || ggufs.empty()) {
      log.Error("模型路径下不存在gguf文件", {{"path", model_dir}});
      return tl::unexpected(StartErrorWith(kStartModelFileMissing, "model gguf file does not exist", "path", model_dir));
    }
    // Directory order is unspecified, so sorting makes the default the same on each start. It also
    // puts the first part of a split model in front: model-00001-of-00003.gguf sorts before
    // model-00002-of-00003.gguf.
    std::sort(ggufs.begin(), ggufs.end());
    files.main = (fs::path(model_dir) / ggufs.front()).string();
    // A named file that doesn't exist is passed over silently, and the first sorted file stays
    // chosen.
    if (std::string main = name("maingguf"); !main.empty()) {
      std::string p = (fs::path(model_dir) / main).string();
      if (Exists(p)) files.main = p;
    }
    return files;
  }
  if (type == "multimodal") {
    std::string main = name("maingguf");
    if (main.empty()) {
      log.Error("参数缺失maingguf");
      return tl::unexpected(StartError(kStartInvalidOptions, "options missing maingguf"));
    }
    files.main = (fs::path(model_dir) / main).string();
    if (!Exists(files.main)) {
      log.Error("maingguf模型不存在", {{"path", files.main}});
      return tl::unexpected(StartErrorWith(kStartModelFileMissing, "maingguf does not exist", "path", files.main));
    }
    // The projector is optional: if it is unnamed or absent, files.mmproj stays empty and the
    // start goes on with a warning.
    if (std::string mmproj = name("mmproj"); !mmproj.empty()) {
      std::string p = (fs::path(model_dir) / mmproj).string();
      if (Exists(p)) {
        files.mmproj = p;
      } else {
        log.Warn("mmproj不存在", {{"path", p}});
      }
    } else {
      log.Warn("参数缺失mmproj");
    }
    return files;
  }
  log.Error("错误的模型类型", {{"type", type}});
  return tl::unexpected(StartErrorWith(kStartInvalidModelType, "invalid model type", "type", type));
}


// Builds a line that can be pasted into PowerShell. The leading & is needed because a quoted path
// alone would be a string, not a call. With dir C:\rt, executable a.exe and argument -v the result
// is: Push-Location -LiteralPath 'C:\rt'; try { & 'a.exe' '-v' } finally { Pop-Location }. A blank
// dir gives just the call.
std::string powerShellCopyCommand(std::string_view dir, std::string_view executable,
                                  const std::vector<std::string>& args) {
  std::string cmd = "& " + Quoted(executable);
  for (const auto& a : args) cmd += " " + Quoted(a);
  if (base::TrimSpace(dir).empty()) return cmd;
  // finally brings the shell back to its earlier directory even when the command fails. Doubled
  // braces are how fmt writes literal ones.
  return fmt::format("Push-Location -LiteralPath {}; try {{ {} }} finally {{ Pop-Location }}", Quoted(dir), cmd);
}

void logStartupCommand(const logger::Logger& log, std::string_view message, const std::string& executable,
                       const std::vector<std::string>& args, const std::string& dir) {
  log.Info(message, {{"executable", executable},
                     {"args", base::Json(args).dump()},
                     {"cmd", platform::CommandString(executable, args)},
                     {"copy_command", powerShellCopyCommand(dir, executable, args)}});
}

// The child runs with install_path as its working directory, so a relative executable path is made
// absolute here, against this process's own directory. Normalising is purely textual and follows
// no links. If the current directory can't be resolved, the joined path is returned as it is.
std::string llamaServerExecutableAbsForInstallPath(std::string_view install_path) {
  std::string joined = llamaServerExecutableForInstallPath(install_path);
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(joined), ec);
  if (ec) return joined;
  return abs.lexically_normal().string();
}

namespace {

// The way servers_ ends a process, handed over in the constructor. The kill covers the whole tree,
// so processes the server started go too, and the job is closed after it.
void EndLlamaServerChild(const std::shared_ptr<platform::Process>& child) {
  platform::KillProcessTree(child->pid());
  child->CloseJob();
}

}  // namespace

LlamaCppRuntime::LlamaCppRuntime(BaseRuntimeArgs args)
    : BaseRuntime(std::move(args)), TraitsStartRole(StartTraits{.by_variant = true}), servers_(&EndLlamaServerChild) {
  // The callback holds a raw this, so the runtime must outlive the watch.
  servers_.WatchExits([this](const std::string& name, const ModelServers<>::Slot& gone,
                             const platform::ExitStatus& status) { serverExited(name, gone, status); });
}

// Before the members after the table go, some of which reach it.
void LlamaCppRuntime::ApplyLaunchDefaults(const std::string& host_vendor, const ModelInfo& model,
                                          ModelStartOptions& options) const {
  auto* chat = dynamic_cast<ChatModelOptions*>(options.Options.get());
  // A batch size already set is kept; options that aren't chat options, or are null, fail the cast
  // and are left alone.
  if (chat == nullptr || chat->UBatchSize) return;
  if (modelUsesIntelLaunchPlatform(host_vendor, model)) chat->UBatchSize = 512;
}

// Ends the servers in the destructor's body, while the members are still alive; they are destroyed
// only after it returns.
LlamaCppRuntime::~LlamaCppRuntime() { servers_.EndAll(); }

// Only the AI-cache variant depends on the machine. True for another variant doesn't mean it is
// installed; resolveLaunchContext checks that.
bool LlamaCppRuntime::IsRuntimeVariantEnabled(const std::string& variant_id) {
  if (NormalizeLlamaCppVariantID(variant_id) == kLlamaCppVariantPhison) return isPhisonVariantEnabled();
  return true;
}

bool LlamaCppRuntime::isPhisonVariantEnabled() {
  return llama_cpp::isPhisonVariantEnabled(IsEnabled(), Deps().phison_aicache_status, &logr(), &ai_cache_info_,
                                           &ai_cache_info_mu_);
}

base::Status LlamaCppRuntime::applyConfiguredGPUOptions(base::Json& options) {
  // Kept in a local so the raw pointer passed on stays valid for the whole call.
  auto cfg = GetConfig();
  return llama_cpp::applyConfiguredGPUOptions(options, cfg.get());
}

// Turns the options into one installed build. The AI-cache build is described by isPhison with
// variantID left at "standard", so callers must read both fields. With the flag set and no variant
// named, the AI-cache build is sought; with the flag set and "standard" named, the flag is
// dropped.
base::Result<LaunchContext> LlamaCppRuntime::resolveLaunchContext(const base::Json& options) {
  bool phison = optionTrue(options, "enable_phison_aicache");
  std::string id = "standard";
  if (auto v = base::GetString(options, "llama_cpp_variant"); v && !base::TrimSpace(*v).empty()) {
    id = NormalizeLlamaCppVariantID(*v);
    // An explicit variant wins over the AI-cache flag.
    phison = id == kLlamaCppVariantPhison;
    if (phison) id = "standard";
  }
  // For the AI-cache build this checks "standard"; whether the cache itself is available is
  // checked later, in startStandardModel.
  if (!isRuntimeVariantEnabled(id)) {
    return tl::unexpected(
        StartErrorWith(kStartRuntimeNotInstalled, "llama.cpp variant is not enabled", "variant_id", id));
  }
  // The search needs the build's real id, which id no longer holds for the AI-cache build.
  const std::string want = phison ? std::string(kLlamaCppVariantPhison) : id;
  const auto installed = InstalledVersions();
  // The platform list's order decides: the first entry that has the wanted variant and is
  // installed wins, even if others are installed too.
  for (const auto& e : currentPlatformRuntimeVersions()) {
    if (NormalizeLlamaCppVariantID(e.variant_id) != want) continue;
    if (std::find(installed.begin(), installed.end(), e.version) == installed.end()) continue;
    LaunchContext launch;
    launch.variantID = id;
    launch.version = e.version;
    launch.installPath = (fs::path(vendorDir()) / e.version).string();
    launch.cacheTypes = e.cache_quant_types;
    launch.isPhison = phison;
    return launch;
  }
  // The model launch recognises this failure by its code, its words and the
  // detail, installs the variant and starts again.
  return tl::unexpected(
      StartErrorWith(kStartRuntimeNotInstalled, "llama.cpp variant is not installed", "variant_id", want));
}

base::Status LlamaCppRuntime::ensureModelAllowsVariant(std::string_view variant_id, const ModelInfo& model) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  if (LlamaCppVariantAllowed(model.LlamaCppVariants, id)) return base::Ok();
  StartModelError e{std::string(kStartInvalidOptions), "model does not allow current llama.cpp variant"};
  e.WithDetail("variant_id", id).WithDetail("model", model.Name);
  return base::Err(e.ToError());
}

// The limits take in the usable processor count, so the same options may pass on one machine and
// fail on another.
base::Status LlamaCppRuntime::CheckStartOptions(const ModelInfo&, const base::Json& options) {
  return checkLlamaCppOptionBounds(options, llamaCppUsableProcessors(launchServices()));
}

// Used by both the probe and the real launch, so their command lines are built with the same help
// lookup and processor limit. log points at this runtime's logger, so the result must not outlive
// the runtime.
LaunchServices LlamaCppRuntime::launchServices() {
  LaunchServices s;
  s.log = &logr();
  if (Deps().run_llama_server_help) s.help = Deps().run_llama_server_help;
  // Deps without the machine's probes still size the pool to the processors
  // the program may use.
  s.processor_limit = Deps().processor_limit ? Deps().processor_limit : platform::ProcessorLimit;
  return s;
}

// Returns a copy taken under the lock, so a start already waiting keeps its limits and SetTimings
// affects only later launches.
LlamaCppTimings LlamaCppRuntime::timings() {
  std::lock_guard lock(timings_mu_);
  return timings_;
}

void LlamaCppRuntime::SetTimings(LlamaCppTimings timings) {
  std::lock_guard lock(timings_mu_);
  timings_ = timings;
}

void LlamaCppRuntime::trackChild(pid_t pid) {
  std::lock_guard lock(children_mu_);
  live_children_.insert(pid);
}

void LlamaCppRuntime::untrackChild(pid_t pid) {
  std::lock_guard lock(children_mu_);
  live_children_.erase(pid);
}

// On success the child's pid is in live_children_, and the caller must call untrackChild once it
// has killed the child. On failure nothing is tracked, and the error carries the executable path
// and the cause.
base::Result<std::unique_ptr<LlamaServerChild>> LlamaCppRuntime::launchChild(const logger::Logger& log,
                                                                             const std::string& install_path,
                                                                             std::vector<std::string> args,
                                                                             std::string_view log_message,
                                                                             std::string_view failure_message) {
  ChildSpec spec;
  spec.executable = llamaServerExecutableAbsForInstallPath(install_path);
  spec.args = std::move(args);
  spec.dir = install_path;
  spec.env = utils::env::GetMustEnvs();
  logStartupCommand(log, log_message, spec.executable, spec.args, spec.dir);
  // Copied because spec is moved into Start, and the failure detail still needs the path.
  const std::string executable = spec.executable;
  auto started = LlamaServerChild::Start(std::move(spec), Log()->Logger());
  if (!started) {
    StartModelError e{std::string(kStartProcessStartFailed), std::string(failure_message)};
    e.WithCause(started.error()).WithDetail("executable", executable);
    return base::Err(e.ToError());
  }
  trackChild((*started)->pid());
  return std::move(*started);
}

// A snapshot: the lock is released on return, so children started or ended later don't show in it.
std::set<pid_t> LlamaCppRuntime::liveChildrenExcept(pid_t pid) {
  std::lock_guard lock(children_mu_);
  std::set<pid_t> out = live_children_;
  out.erase(pid);
  return out;
}

std::optional<ModelRuntimeInfo> LlamaCppRuntime::RunningModel(const std::string& name) {
  return servers_.Record(name);
}

// The start rewrites its options, so it gets a copy; callers that need the settled options use
// StartModelWithOptions.
base::Status LlamaCppRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                                         const base::Json& options) {
  base::Json prepared = options;
  return StartModelWithOptions(ctx, model, port, prepared);
}

// The model name is the key for sharing a start. A caller that joins one under way gets that
// start's result, and its own port and options launch nothing.
base::Status LlamaCppRuntime::StartModelWithOptions(const base::Context& ctx, const ModelInfo& model, int port,
                                                    base::Json& options) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  bool joined = false;
  base::Status st = starting_.Run(
      ctx, model.Name, [&] { return startStandardModel(ctx, model, port, options); },
      [&] { logr().Info("llama.cpp: model start already under way, waiting for it", {{"model", model.Name}}); },
      &joined);
  // A waiter's options are those the start it shared settled on.
  if (st && joined) {
    // The server may have gone again since the shared start succeeded; without a record the
    // waiter's options stay as passed.
    if (auto entry = RunningModel(model.Name)) options = entry->Options;
  }
  return st;
}

// Settles the options in a fixed order: bounds, variant, configured GPU options, then values
// forced by the model or the build. Cheap refusals come first, so a bad number or a disallowed
// variant ends the start before a process is launched.
base::Status LlamaCppRuntime::startStandardModel(const base::Context& ctx, const ModelInfo& model, int port,
                                                 base::Json& options) {
  const logger::Logger& log = logr();
  // The options haven't been checked yet, so the variant is logged as text whatever its JSON type,
  // and the is_object test guards the lookups by key.
  log.Info("[aiCache] StartModel entered",
           {{"model", model.Name},
            {"enable_phison_aicache", optionTrue(options, "enable_phison_aicache")},
            {"llama_cpp_variant", options.is_object() && options.contains("llama_cpp_variant")
                                      ? (options["llama_cpp_variant"].is_string()
                                             ? options["llama_cpp_variant"].get<std::string>()
                                             : options["llama_cpp_variant"].dump())
                                      : std::string()},
            {"phison_params_auto", optionTrue(options, "phison_params_auto")}});
  // Both builds take the same numbers; neither is looked for with a number out of range.
  if (auto st = CheckStartOptions(model, options); !st) return st;
  auto launch = resolveLaunchContext(options);
  if (!launch) return tl::unexpected(launch.error());
  log.Info("[aiCache] resolveLaunchContext done", {{"variant_id", launch->variantID},
                                                   {"version", launch->version},
                                                   {"install_path", launch->installPath},
                                                   {"phison_enabled", launch->isPhison}});
  // variantID reads "standard" for the AI-cache build, so its real id is passed for the check
  // against the model's allowed variants.
  if (auto st = ensureModelAllowsVariant(launch->isPhison ? kLlamaCppVariantPhison : launch->variantID, model); !st) {
    return st;
  }
  // The steps below assign by key, which the JSON library refuses on an array, string or number.
  if (!options.is_object()) options = base::Json::object();
  if (auto st = applyConfiguredGPUOptions(options); !st) return st;
  // On by default for a model that supports it. Only a boolean false turns it off; a missing key
  // or the string "false" leaves it on.
  const bool mtp = model.SupportsMTP() && !(options.contains("mtp_speculative_decoding") &&
                                           options["mtp_speculative_decoding"].is_boolean() &&
                                           !options["mtp_speculative_decoding"].get<bool>());
  if (mtp) applyMTPForcedLaunchOptions(options);
  // Only the standard build may keep this option; it is overwritten even when the caller asked for
  // it.
  if (launch->isPhison || launch->variantID != "standard") options["enable_dflash"] = false;
  applyLlamaCppManifestMaxTokens(options, model);
  // The AI-cache build leaves here, so the cache-type check below applies only to the other
  // builds.
  if (launch->isPhison) {
    if (isPhisonVariantEnabled()) return startPhisonModel(ctx, port, options, *launch, model);
    log.Warn("[aiCache] isPhisonVariantEnabled returned false");
    return base::Err(StartError(kStartPhisonAICacheEnvError, "phison aicache is not available"));
  }
  if (auto st = enforceVariantCacheTypes(options, launch->cacheTypes, launch->variantID); !st) return st;
  return launchStandardServer(ctx, model, port, options, *launch, mtp);
}

// Launches the server and records it only once it answers. Until Release the child belongs to this
// call, so a failed wait must kill and untrack it before returning.
base::Status LlamaCppRuntime::launchStandardServer(const base::Context& ctx, const ModelInfo& model, int port,
                                                   base::Json& options, const LaunchContext& launch, bool mtp) {
  const logger::Logger& log = logr();
  std::string model_dir = model.InstallPath;
  // If no junction can be made, the model's own path is used. Whichever is chosen serves as the
  // base for the model files and the command line.
  if (auto junction = platform::CreateJunction(model.InstallPath)) model_dir = junction->string();
  {
    std::error_code ec;
    bool present = fs::exists(launch.installPath, ec);
    // Only a definite answer that the path is absent stops the start and marks the installation as
    // broken. When the check itself fails, ec is set and the launch is tried anyway.
    if (!present && !ec) {
      log.Error("安装路径不存在", {{"path", launch.installPath}});
      SetInstallStatus(kInstallStatusError);
      return base::Err(
          StartErrorWith(kStartRuntimePathMissing, "installation path does not exist", "path", launch.installPath));
    }
  }
  if (!Exists(model_dir)) {
    log.Error("模型路径不存在", {{"path", model_dir}});
    return base::Err(StartErrorWith(kStartModelPathMissing, "model path does not exist", "path", model_dir));
  }
  auto files = chooseLlamaModelFiles(log, model, model_dir, options);
  if (!files) return tl::unexpected(files.error());

  LlamaServerLaunch request;
  request.modelName = model.Name;
  request.modelType = model.Type;
  request.mainGGUF = files->main;
  request.mmproj = files->mmproj;
  request.modelDir = model_dir;
  request.port = port;
  request.mtp = mtp;
  auto cmdline = BuildLlamaServerArgs(ctx, request, options, launch, launchServices());
  if (!cmdline) return tl::unexpected(cmdline.error());

  auto started = launchChild(log, launch.installPath, cmdline->args, "启动 llama.cpp 命令", "failed to start llama-server");
  if (!started) return tl::unexpected(started.error());
  std::unique_ptr<LlamaServerChild> child = std::move(*started);
  const pid_t pid = child->pid();
  const LlamaCppTimings t = timings();
  // The answer that says it is ready also says the context it serves.
  std::string props;
  auto outcome =
      child->WaitReady(ctx, t.ready_limit, t.ready_step, [port, &props] { return llamaPropsHTTPReady(port, &props); });
  if (outcome != LlamaServerChild::Outcome::kReady) {
    // The child object outlives its process, so its log can still be read for the errors below.
    child->KillAndWait();
    untrackChild(pid);
    switch (outcome) {
      case LlamaServerChild::Outcome::kExited:
        return base::Err(llamaCppStartFailureFromRecentLog(child->LogText(), "llama-server exited before ready").ToError());
      case LlamaServerChild::Outcome::kCanceled:
        return base::Err(ErrStartModelContext(ctx.Err().error()));
      // A failed wait is reported with the same code as one that ran out of time; the log tail in
      // the detail helps tell them apart.
      default: {
        StartModelError e{std::string(kStartStartupTimeout), "launch start llamacpp timeout"};
        e.WithDetail(std::string(kDetailRecentLogTail), RecentLogTail(child->LogText()));
        return base::Err(e.ToError());
      }
    }
  }

  ModelRuntimeInfo entry;
  entry.Name = model.Name;
  entry.InferenceEngine = std::string(kNameLlamaCpp);
  entry.RunStatus = std::string(kRunStatusRunning);
  entry.InstallStatus = std::string(kInstallStatusInstalled);
  entry.StartTime = base::Time::Now();
  // These are the options after all the edits above, and a caller that shared this start copies
  // them from here.
  entry.Options = options;
  entry.Port = port;
  // What the engine says it runs at: without a context asked for it takes
  // the model's own, and it may fit a smaller one into the memory it finds.
  const int served = llamaServedContextSize(props);
  // If 32768 was asked for and the server reports 16384, 16384 is recorded. If the answer held no
  // usable size, the command line's value stands.
  entry.ContextSize = served > 0 ? served : cmdline->contextSize;
  entry.LlamaCppVariant = launch.variantID;
  entry.RuntimeInstallPath = launch.installPath;
  // The process passes from the child object to the record. Its pid stays in live_children_, since
  // the server goes on running.
  entry.cmd = child->Release();
  recordRunningModel(model.Name, std::move(entry));
  return base::Ok();
}

// Puts the new process in the model's slot and ends the one it replaces, if there was one. The old
// process is only moved out inside Write and killed after it, so the table isn't held during the
// kill.
void LlamaCppRuntime::recordRunningModel(const std::string& name, ModelRuntimeInfo entry) {
  std::shared_ptr<platform::Process> replaced;
  std::vector<int> pids = servers_.Write([&](auto& map) {
    auto& slot = map[name];
    replaced = std::move(slot.process);
    // Must come before the move on the next line, which would leave entry.cmd empty.
    slot.process = entry.cmd;
    slot.info = std::move(entry);
    // Collected in the same Write as the change, so the list has the new pid and not the replaced
    // one. It covers the other models' servers too.
    return ModelServers<>::PidsOf(map);
  });
  if (replaced) {
    platform::KillProcessTree(replaced->pid());
    replaced->CloseJob();
    untrackChild(replaced->pid());
  }
  base::Time now = base::Time::Now();
  SetStatus(kRunStatusRunning);
  SetPids(std::move(pids));
  SetStartTime(now);
  SetLastHealthCheck(now);
}

base::Result<std::vector<ModelInfo>> LlamaCppRuntime::ListModels(const base::Context& ctx,
                                                                 const ModelFilter& filter) {
  auto models = BaseRuntime::ListModels(ctx, filter);
  // Puts the state of running servers over the base list; models that aren't running stay as the
  // base gave them. If the base call failed, its error is returned unchanged.
  if (models) servers_.Overlay(*models, ModelServers<>::Unstarted::kUntouched);
  return models;
}

// Servers belong to single models, so the runtime as a whole has nothing to start or stop. Stop in
// particular leaves running model servers alone.
base::Status LlamaCppRuntime::Start(const base::Context&) { return base::Ok(); }
base::Status LlamaCppRuntime::Stop(const base::Context&) { return base::Ok(); }

RuntimeBuilder LlamaCppRuntimeBuilder() {
  return [](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<LlamaCppRuntime>(std::move(args));
  };
}

}  // namespace brindell::runtime::llama_cpp
