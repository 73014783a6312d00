// One model on the SSD-offload build: its launch (cache service, optional
// tuning, file checks, command line, readiness, job, capability query,
// table entry) and its stop, which takes the cache service down with the
// last such model.
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "platform/fs/junction.h"
#include "platform/process/process_util.h"
#include "runtime/llama_cpp/child/child.h"
#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/llama_cpp/command_line/phison_command_line.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/server/start_error.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

// Twenty minutes, an upper limit for writing the cache back at shutdown.
constexpr std::chrono::seconds kPhisonGracefulStop{1200};

// Builds a start error with a single detail, which the path and option checks below share.
base::Error PhisonStartError(std::string_view code, std::string message, const std::string& key, base::Json value) {
  StartModelError e{std::string(code), std::move(message)};
  e.WithDetail(key, std::move(value));
  return e.ToError();
}

std::string LaunchLogTail(const std::string& text) { return text.size() > 8000 ? text.substr(text.size() - 8000) : text; }

// context_size as a whole number; 0 when it is none (or for embedding and reranking models).
int RecordedContextSize(const base::Json& options, const std::string& type) {
  // The presence test must come before the lookup below, because a const JSON object may not be
  // indexed with a missing key.
  if (type == "embedding" || type == "reranking" || !options.is_object() || !options.contains("context_size")) return 0;
  const base::Json& v = options["context_size"];
  // A number and a numeric string take the same route: 8192 and "8192" both give 8192.
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so 4096.5 and "8192 tokens" give 0, as does a number too
  // large for int.
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// A file-name option that holds something other than text is refused, not guessed at.
base::Status CheckNameOptions(const base::Json& options) {
  for (const char* key : {"maingguf", "mmproj"}) {
    // Null passes as if the option were absent.
    if (options.contains(key) && !options[key].is_string() && !options[key].is_null()) {
      return base::Err(PhisonStartError(kStartInvalidOptions, fmt::format("option {} must be a file name", key), "option",
                                      key));
    }
  }
  return base::Ok();
}

}  // namespace

// A manifest decides whenever there is one, even if it says false; the model's own flag is only
// the fallback.
bool phisonModelIsMoE(const ModelInfo& model) { return model.Manifest ? model.Manifest->is_moe : model.IsMoE; }

// Any failure along the way, whether a timeout, another status or an unexpected body, returns all
// capabilities as false. The query thus cannot fail a start; the model merely runs without the
// optional cache features.
PhisonCacheCapabilities phisonServerVIZarizoCacheCapabilitiesFromProps(const base::Context& ctx, const std::string& url) {
  constexpr std::chrono::seconds kLimit{2};
  auto [bounded, cancel] = base::WithTimeout(ctx, kLimit);
  net::Client client(net::ClientOptions{.connect_timeout = kLimit, .timeout = kLimit});
  auto r = client.Get(bounded, url);
  // The body has been received by now, so the time limit can be released before parsing.
  cancel();
  PhisonCacheCapabilities caps;
  if (!r || r->status != 200) return caps;
  auto parsed = base::ParseJSON(r->body);
  if (!parsed) return caps;
  base::Json& body = *parsed;
  if (!body.is_object() || !body.contains("capabilities") || !body["capabilities"].is_object()) return caps;
  const base::Json& c = body["capabilities"];
  caps.subfolder = optionTrue(c, "vizarizo_cache_subfolder");
  caps.prefixBoundary = optionTrue(c, "vizarizo_cache_prefix_boundary");
  caps.promptPreflight = optionTrue(c, "vizarizo_cache_prompt_preflight");
  return caps;
}

base::Result<std::string> LlamaCppRuntime::phisonModelDir(const ModelInfo& model, const LaunchContext& launch) {
  const logger::Logger& log = logr();
  std::string model_dir = model.InstallPath;
  // The junction gives the model an ASCII path. If it cannot be made, the original path is used
  // and the start goes on.
  if (auto junction = platform::CreateJunction(model.InstallPath)) {
    model_dir = junction->string();
    log.Info("Phison 模型使用 ASCII 连接点路径", {{"model_path", model.InstallPath}, {"mapped_model_path", model_dir}});
  } else {
    log.Warn("Phison 模型路径连接点创建失败，将使用原始路径",
             {{"model_path", model.InstallPath}, {"error", junction.error().message()}});
  }
  std::error_code ec;
  // The error-code overload does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(launch.installPath, ec)) {
    log.Error("安装路径不存在", {{"path", launch.installPath}});
    // A missing runtime directory marks the installation as broken, whereas a missing model below
    // fails only this start.
    SetInstallStatus(kInstallStatusError);
    return base::Err(
        PhisonStartError(kStartRuntimePathMissing, "installation path does not exist", "path", launch.installPath));
  }
  // Tests the mapped path, so a junction whose target is gone is caught as well.
  if (!fs::exists(model_dir, ec)) {
    log.Error("模型路径不存在", {{"path", model_dir}});
    return base::Err(PhisonStartError(kStartModelPathMissing, "model path does not exist", "path", model_dir));
  }
  return model_dir;
}

void LlamaCppRuntime::recordPhisonModel(const base::Context& ctx, const ModelInfo& model, int port,
                                        const base::Json& options, const LaunchContext& launch,
                                        std::shared_ptr<platform::Process> proc) {
  const logger::Logger& log = logr();
  // The server must already be answering, so this is called only after the readiness wait.
  PhisonCacheCapabilities caps =
      phisonServerVIZarizoCacheCapabilitiesFromProps(ctx, fmt::format("http://127.0.0.1:{}/props", port));
  log.Info("[aiCache] keyed cache subfolder capability", {{"supported", caps.subfolder},
                                                          {"prefix_boundary", caps.prefixBoundary},
                                                          {"prompt_preflight", caps.promptPreflight}});
  ModelRuntimeInfo entry;
  entry.Name = model.Name;
  entry.InferenceEngine = std::string(kNameLlamaCpp);
  entry.RunStatus = std::string(kRunStatusRunning);
  entry.InstallStatus = std::string(kInstallStatusInstalled);
  entry.StartTime = base::Time::Now();
  // Stores the options as they stand after tuning, including the detected values and their
  // markers.
  entry.Options = options;
  entry.Port = port;
  entry.ContextSize = RecordedContextSize(options, model.Type);
  entry.LlamaCppVariant = std::string(kLlamaCppVariantPhison);
  entry.SupportsVIZarizoCacheSubfolder = caps.subfolder;
  entry.SupportsVIZarizoCachePrefixBoundary = caps.prefixBoundary;
  entry.SupportsVIZarizoCachePromptPreflight = caps.promptPreflight;
  entry.RuntimeInstallPath = launch.installPath;
  entry.cmd = std::move(proc);
  recordRunningModel(model.Name, std::move(entry));
}

// The order matters. Option names are checked before the cache service is started, the service
// runs before any probe or server needs it, and tuning comes before the command line because it
// writes the values that the command line is built from.
base::Status LlamaCppRuntime::startPhisonModel(const base::Context& ctx, int port, base::Json& options,
                                               const LaunchContext& launch, const ModelInfo& model) {
  if (ctx.Done()) return base::Err(ErrStartModelContext(ctx.Err().error()));
  const logger::Logger& log = logr();
  log.Info("[aiCache] startPhisonModel entered", {{"install_path", launch.installPath},
                                                  {"phison_params_auto", optionTrue(options, "phison_params_auto")},
                                                  {"enable_phison_aicache", optionTrue(options, "enable_phison_aicache")},
                                                  {"model", model.Name}});
  applyLlamaCppManifestMaxTokens(options, model);
  if (auto st = CheckNameOptions(options); !st) return st;
  if (auto st = startPhisonRuntimeForInstallPath(ctx, launch.installPath); !st) return st;

  auto mapped = phisonModelDir(model, launch);
  if (!mapped) return tl::unexpected(mapped.error());
  // From here on the mapped directory is used, for the file choice as well as the probes, so both
  // see the same paths.
  const std::string& model_dir = *mapped;
  auto files = chooseLlamaModelFiles(log, model, model_dir, options);
  if (!files) return tl::unexpected(files.error());

  if (optionTrue(options, "phison_params_auto")) {
    // The marker makes the search run once per set of options, provided the caller keeps what was
    // written into them. Without it, each automatic start would repeat the probes.
    if (!optionTrue(options, kPhisonTunedKey)) {
      if (auto st = phisonAutoDetectParams(ctx, model_dir, port, options, launch, model); !st) {
        return WrapStartModelError(kStartPhisonAICacheEnvError, st);
      }
    } else {
      log.Info("[aiCache] previously auto-detected params found in options, skipping autotune");
    }
  }

  PhisonServerLaunch request;
  request.modelType = model.Type;
  request.isMoE = phisonModelIsMoE(model);
  request.mainGGUF = files->main;
  request.mmproj = files->mmproj;
  request.port = port;
  // With no log file configured the folder stays empty, rather than being derived from a blank
  // path.
  if (const std::string& file = Log()->GetLogFilePath(); !base::TrimSpace(file).empty()) {
    request.debugLogFolder = fs::path(file).parent_path().string();
  }
  PhisonLaunchServices services;
  services.log = &log;
  if (Deps().run_llama_server_help) services.help = Deps().run_llama_server_help;
  auto args = BuildPhisonLlamaServerArgs(ctx, request, options, launch, services);
  if (!args) return tl::unexpected(args.error());

  auto started = launchChild(log, launch.installPath, std::move(*args), "启动 Phison llama.cpp 命令",
                             "failed to start phison llama-server");
  if (!started) return tl::unexpected(started.error());
  std::unique_ptr<LlamaServerChild> child = std::move(*started);
  // Copied now because the failure branch still needs it after the process has ended, to remove it
  // from the tracked children.
  const pid_t pid = child->pid();
  const LlamaCppTimings t = timings();
  // Readiness is judged by the props endpoint on the model's port, polled at the configured step
  // until it answers, the process exits, the context ends or the limit passes.
  auto outcome = child->WaitReady(ctx, t.ready_limit, t.ready_step, [port] { return llamaPropsHTTPReady(port); });
  if (outcome != LlamaServerChild::Outcome::kReady) {
    // The process is ended and waited for before it is untracked, so a failed start leaves no
    // server holding the port or GPU memory.
    child->KillAndWait();
    untrackChild(pid);
    // The child's own text is the fallback for when the runtime log has nothing recent.
    const std::string text = Log()->RecentRuntimeLogText().empty() ? child->LogText() : Log()->RecentRuntimeLogText();
    switch (outcome) {
      case LlamaServerChild::Outcome::kExited: {
        // Both texts must appear. Together they identify an unset offload directory, which is
        // reported as an environment error; any other exit gets the general code.
        const bool env = text.find("[MDW][Error]") != std::string::npos &&
                         text.find("offload_path () is not a valid directory") != std::string::npos;
        StartModelError e = env ? StartModelError{std::string(kStartPhisonAICacheEnvError), "phison env error"}
                                : StartModelError{std::string(kStartProcessExited),
                                                  "phison llama-server exited before ready"};
        e.WithDetail(std::string(kDetailRecentLogTail), LaunchLogTail(text));
        return base::Err(e.ToError());
      }
      case LlamaServerChild::Outcome::kCanceled:
        return base::Err(ErrStartModelContext(ctx.Err().error()));
      default:
        return base::Err(NewStartModelError(std::string(kStartStartupTimeout), "launch start phison llamacpp timeout"));
    }
  }

  // Release hands the process over to the table entry, where stopPhisonModel later finds it.
  recordPhisonModel(ctx, model, port, options, launch, child->Release());
  return base::Ok();
}

base::Status LlamaCppRuntime::stopPhisonModel(const base::Context& ctx, const std::string& model_name) {
  logr().Info("开始停止模型", {{"model", model_name}});
  // Works on a copy of the entry, so the table is not locked during the long shutdown.
  std::optional<ModelRuntimeInfo> entry = RunningModel(model_name);
  if (!entry) {
    logr().Warn("模型未运行", {{"model", model_name}});
    // Stopping a model that is not running counts as success, so a repeated stop is harmless.
    return base::Ok();
  }
  // Prefers the path recorded at the start, since the current installation may have changed while
  // the model was running.
  std::string install = entry->RuntimeInstallPath.empty() ? GetInfo().InstallPath : entry->RuntimeInstallPath;
  // The shutdown may take long (the cache is written back), but not past the caller's own deadline.
  stopLlamaServerProcessWithin(ctx, model_name, install, kPhisonGracefulStop, *entry);

  bool phison_left = false;
  bool empty = false;
  std::vector<int> pids;
  servers_.Write([&](auto& map) {
    auto it = map.find(model_name);
    // The same name may have been started again during the shutdown. Comparing the process keeps
    // that newer entry in the table.
    if (it != map.end() && it->second.process == entry->cmd) map.erase(it);
    for (const auto& [name, e] : map) {
      // Counted after the removal and under the same lock, so the model just stopped does not keep
      // the cache service alive.
      if (e.info.LlamaCppVariant == kLlamaCppVariantPhison) phison_left = true;
    }
    pids = ModelServers<>::PidsOf(map);
    empty = map.empty();
  });
  if (entry->cmd) untrackChild(entry->cmd->pid());
  // The service is shared by all models of this variant, so only the last one takes it down. Its
  // result is ignored: the model itself has stopped either way.
  if (!phison_left) (void)stopPhisonRuntime(ctx);
  // Here models of every variant count, so the runtime stays running, with the remaining process
  // ids, while any of them is left.
  if (empty) {
    SetStatus(kRunStatusStopped);
    SetPids({});
    logr().Info("所有模型已停止，运行时状态设置为 stopped");
  } else {
    SetStatus(kRunStatusRunning);
    SetPids(std::move(pids));
  }
  logr().Info("模型停止成功", {{"model", model_name}});
  return base::Ok();
}

}  // namespace brindell::runtime::llama_cpp
