// LlamaCppRuntime: the "llama.cpp" runtime kind. Every started chat,
// embedding or rerank model runs as a llama-server child of its own on the
// port the caller chose; the runtime keeps a table of those children, stops
// them gracefully or by force, checks their health, suggests start options
// that fit this machine (finding by trial launches how many layers fit on
// the GPU) and uninstalls the package. The inference manager builds it
// through LlamaCppRuntimeBuilder and reaches it through Runtime.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/chat_rewrite.h"
#include "runtime/contract/types.h"
#include "runtime/llama_cpp/command_line/command_line.h"
#include "runtime/llama_cpp/phison_probe.h"
#include "runtime/llama_cpp/phison_service.h"
#include "runtime/server/model_servers.h"
#include "runtime/server/start_flights.h"
#include "runtime/server/start_roles.h"
#include "utils/aicache_status.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::llama_cpp {

class LlamaServerChild;

// What one trial launch of the GPU-layer probe runs with.
struct ProbeDescription {
  LaunchContext launch;
  std::string mmproj;  // "" for none
  std::string cacheTypeK;
  std::string cacheTypeV;
  bool mtp = false;
};

// Time limits of starts and stops; the defaults are the production ones,
// tests shorten them.
struct LlamaCppTimings {
  std::chrono::milliseconds ready_limit{600000};  // a start or trial waits this long for readiness
  std::chrono::milliseconds ready_step{500};       // between readiness polls
  std::chrono::milliseconds shutdown_request{5000};
  std::chrono::milliseconds graceful_wait{10000};  // after an accepted shutdown request
  std::chrono::milliseconds forced_wait{10000};    // after a forced stop
  std::chrono::milliseconds health_request{3000};
};

class LlamaCppRuntime : public BaseRuntime,
                        public RuntimeVariantCapabilityFilter,
                        public ChatHardwareAdvisor,
                        public StartOptionsChecker,
                        public TraitsStartRole,
                        public ChatRewrite {
 public:
  explicit LlamaCppRuntime(BaseRuntimeArgs args);
  // Intel machines get a micro-batch of 512 unless the options set one.
  void ApplyLaunchDefaults(const std::string& host_vendor, const ModelInfo& model,
                           ModelStartOptions& options) const override;
  // Ends every child this runtime still holds.
  ~LlamaCppRuntime() override;

  // Variants: "zezadi-zevevev" only where its AI-cache partition exists; every other id is enabled.
  bool IsRuntimeVariantEnabled(const std::string& variant_id) override;
  // Whether the AI-cache build can run here; remembers the status it read.
  bool isPhisonVariantEnabled();
  // The numbers of options within their ranges (checkLlamaCppOptionBounds),
  // threads bounded by the processors this program may use.
  base::Status CheckStartOptions(const ModelInfo& model, const base::Json& options) override;
  // A chat for llama-server (chat_rewrite.h): the reasoning controls as its
  // templates read them, the model's token cap, usable SSD-cache members only.
  bool RewriteChatAfterImages(const base::Context& ctx, base::Json& body, const std::string& requested_model,
                              const ModelInfo& model) override;
  // The GPU settings of options filled from this runtime's settings and normalised (in place).
  base::Status applyConfiguredGPUOptions(base::Json& options);

  // The installed build a launch with these options uses: "RUNTIME_NOT_INSTALLED"
  // when the variant is not enabled here or has no installed version.
  base::Result<LaunchContext> resolveLaunchContext(const base::Json& options);
  // "INVALID_OPTIONS" when the model's variant list does not admit the variant.
  base::Status ensureModelAllowsVariant(std::string_view variant_id, const ModelInfo& model);

  // Starts the model's llama-server on port and returns once it answers, or
  // with the coded start error; a failed start leaves no child running. A
  // start of a model whose start is under way joins that start. options is
  // copied; StartModelWithOptions shows the caller the prepared table.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // StartModel that prepares options in place (forced MTP values, cache
  // types, the manifest's max_tokens, GPU settings), as the caller stores them.
  base::Status StartModelWithOptions(const base::Context& ctx, const ModelInfo& model, int port,
                                     base::Json& options);
  // The base's catalogue with the running models' table entries as their runtime info.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  // Children start and stop per model.
  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;

  // Stops the model's server (a shutdown request, then force) and forgets
  // it; never fails. An unknown name is only a warning.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // Marks each running model "running" or "error"; a RuntimeHealthError names the failing ones.
  base::Status CheckHealth() override;
  // Kills every child, then removes the package; the children are gone even when the removal fails.
  base::Status Uninstall(const base::Context& ctx) override;
  base::Status BeforeInstall(const base::Context& ctx) override;
  base::Status BeforeUninstall(const base::Context& ctx) override;

  // Options that suit this machine for a chat model: context size, enable_thinking
  // false, KV-cache types and GPU settings, and gpu_layers (0 on the CPU, the
  // probed count, or absent when llama-server chooses it), the layer count and
  // cache types marked "_auto". options (may be null) gets its GPU settings normalised.
  base::Result<base::Json> SuggestHardwareAdaptedChatOptions(const base::Context& ctx, const ModelInfo& model,
                                                             const std::string& variant, int context_size,
                                                             const std::string& main_gguf, const std::string& mmproj,
                                                             const std::string& cache_type_k,
                                                             const std::string& cache_type_v,
                                                             base::Json* options) override;

  // The largest GPU layer count (up to 99) with which the model loads, found
  // by trial launches: halving from 99 while the trials run out of memory,
  // then climbing one layer at a time. 0 at once, without a trial, on the CPU vendor.
  base::Result<int> probeNglByStartingLlamaServer(const base::Context& ctx, const std::string& gguf, int context_size,
                                                  const std::string& mmproj, const base::Json& options,
                                                  ProbeDescription desc);
  // One trial launch on port; ok once the server answered (it is then killed).
  base::Status probeLlamaServerStartupOnce(const base::Context& ctx, int port, const std::string& gguf,
                                           int context_size, int gpu_layers, const base::Json& options,
                                           const ProbeDescription& desc);

  // A copy of the table entry of a running model.
  std::optional<ModelRuntimeInfo> RunningModel(const std::string& name);
  void SetTimings(LlamaCppTimings timings);

  // ---- The SSD-offload build (phison_*.cpp) ----
  // The cache service and the machine readings of that build (tests stand them in).
  void SetPhisonServiceLayer(PhisonServiceLayer layer);
  void SetPhisonMachine(PhisonMachine machine);
  // Starts the model on the SSD-offload build: the cache service made ready,
  // the tuning run when asked and not yet done (its values written into
  // options), the command line, readiness, the capability query and the
  // table entry. A failed start leaves no child and no entry.
  // The model's folder as the accelerated server reads it, once it and the install are there.
  base::Result<std::string> phisonModelDir(const ModelInfo& model, const LaunchContext& launch);
  // The ready accelerated server as the model's, with the cache abilities it reports.
  void recordPhisonModel(const base::Context& ctx, const ModelInfo& model, int port, const base::Json& options,
                         const LaunchContext& launch, std::shared_ptr<platform::Process> proc);
  base::Status startPhisonModel(const base::Context& ctx, int port, base::Json& options, const LaunchContext& launch,
                                const ModelInfo& model);
  // Stops the model (the graceful wait bounded by ctx's deadline and 20
  // minutes), and the cache service with the last such model; never fails.
  base::Status stopPhisonModel(const base::Context& ctx, const std::string& model_name);
  // Makes the cache service run install's "ada.exe" (when it has one) and marks the runtime running.
  base::Status startPhisonRuntimeForInstallPath(const base::Context& ctx, const std::string& install);
  // "SERVICE_UNAVAILABLE" when the service cannot be set up or does not come up within the limit.
  base::Status ensurePhisonAdaServiceReady(const base::Context& ctx, const std::string& install);
  base::Status ensurePhisonAdaService(const base::Context& ctx, const std::string& service_install);
  // Stops the service and marks the runtime stopped; never fails.
  base::Status stopPhisonRuntime(const base::Context& ctx);
  // Whether an installed SSD-offload build carries "ada.exe".
  bool hasPhisonAdaServiceCandidate();
  // Stops and deletes the service before the package goes (through the elevated helper when not elevated).
  base::Status cleanupPhisonServiceBeforeRemoval(const base::Context& ctx);
  void stopAndDeletePhisonAdaService();

  // The tuning (phison_autotune.cpp): writes vram_experts_cached_gb (a
  // mixture-of-experts model), gpu_layers 99 when it holds no whole number,
  // their "_auto" marks and the tuned marker into options.
  base::Status phisonAutoDetectParams(const base::Context& ctx, const std::string& model_dir, int port,
                                      base::Json& options, const LaunchContext& launch, const ModelInfo& model);
  base::Result<int> phisonVerifyStartup(const base::Context& ctx, const std::string& gguf, int context_size,
                                        const base::Json& options, const LaunchContext& launch);
  base::Result<std::int64_t> phisonBisectVramCached(const base::Context& ctx, const std::string& gguf,
                                                    int context_size, const base::Json& options,
                                                    const LaunchContext& launch);
  struct PhisonBisect;  // the phases of phisonBisectVramCached
  base::Result<std::int64_t> phisonRefineWithinBudget(const base::Context& ctx, const std::string& gguf,
                                                      int context_size, const base::Json& options, std::int64_t low,
                                                      std::int64_t high, double ceiling, const phisonProbeSpec& spec);
  // "PHISON_AICACHE_ENV_ERROR" unless "--dry-run" reports the environment fit
  // within the limit; "CONTEXT_CANCELED" when ctx ends first.
  base::Status phisonDryRun(const base::Context& ctx, const LaunchContext& launch);
  // One trial launch; a logged failure, a stall or memory pressure is a
  // result that is not ready, not an error.
  base::Result<phisonProbeResult> phisonSpawnProbe(const base::Context& ctx, const std::string& gguf, int port,
                                                   int context_size, std::int64_t experts, const base::Json& options,
                                                   const phisonProbeSpec& spec);

 private:
  LaunchServices launchServices();
  LlamaCppTimings timings();
  base::Status probeTrial(const base::Context& ctx, int port, const std::string& gguf, int context_size,
                          int gpu_layers, const base::Json& options, const ProbeDescription& desc,
                          std::string* trial_log);
  base::Status startStandardModel(const base::Context& ctx, const ModelInfo& model, int port, base::Json& options);
  // The standard build's server for the model, started over its settled options and recorded.
  base::Status launchStandardServer(const base::Context& ctx, const ModelInfo& model, int port, base::Json& options,
                                    const LaunchContext& launch, bool mtp);
  // The children of this runtime that are alive, other than pid.
  std::set<pid_t> liveChildrenExcept(pid_t pid);
  void trackChild(pid_t pid);
  void untrackChild(pid_t pid);
  // Records a started server as the model's running entry and the runtime as
  // running. A model started again over a running one keeps one server: the old one goes.
  void recordRunningModel(const std::string& name, ModelRuntimeInfo entry);
  // Starts llama-server from the install folder with the fixed environment,
  // logs its command line under log_message and tracks it as a live child;
  // a failed start is kStartProcessStartFailed with failure_message.
  base::Result<std::unique_ptr<LlamaServerChild>> launchChild(const logger::Logger& log, const std::string& install_path,
                                                              std::vector<std::string> args,
                                                              std::string_view log_message,
                                                              std::string_view failure_message);
  void stopLlamaServerProcess(const std::string& name, const std::string& install_path, std::chrono::milliseconds wait,
                              const ModelRuntimeInfo& entry);
  bool requestLlamaServerShutdown(const std::string& name, const ModelRuntimeInfo& entry);
  bool waitForLlamaServerExit(const std::shared_ptr<platform::Process>& child, const std::string& name,
                              std::chrono::milliseconds limit, const base::Context& parent = base::Context());
  void forceStopLlamaServer(const std::shared_ptr<platform::Process>& child, const std::string& name,
                            const std::string& install_path);
  // Ends the strays of install_path's llama-server (ours only, the live children spared but `except`).
  void sweepStrays(const std::string& install_path, pid_t except);
  void afterEntryRemoved();
  // A llama-server that ended while its model was running (a crash, a kill
  // from outside): the model is stopped from then on, so that the next
  // request launches it again.
  void serverExited(const std::string& name, const ModelServers<>::Slot& gone, const platform::ExitStatus& status);
  std::shared_ptr<const PhisonServiceLayer> phisonService();
  std::shared_ptr<const PhisonMachine> phisonMachine();
  void stopAdaService(const base::Context& ctx);
  // The graceful stop of stopLlamaServerProcess, its wait also ended by ctx.
  void stopLlamaServerProcessWithin(const base::Context& ctx, const std::string& name, const std::string& install_path,
                                    std::chrono::milliseconds wait, const ModelRuntimeInfo& entry);

  // Each running model with its llama-server, also in its record's cmd.
  ModelServers<> servers_;

  // One server per model: a second start waits for the one under way.
  StartFlights starting_;

  std::mutex children_mu_;  // guards live_children_
  std::set<pid_t> live_children_;

  std::mutex ai_cache_info_mu_;  // guards ai_cache_info_
  utils::AICacheInfo ai_cache_info_;  // the AI-cache status the last variant check read

  std::mutex timings_mu_;  // guards timings_
  LlamaCppTimings timings_;

  std::mutex phison_service_mu_;  // guards phison_service_
  std::shared_ptr<const PhisonServiceLayer> phison_service_;
  std::mutex phison_machine_mu_;  // guards phison_machine_
  std::shared_ptr<const PhisonMachine> phison_machine_;
};

// The registry's builder for the kind.
RuntimeBuilder LlamaCppRuntimeBuilder();

// "<install>/llama-server", cleaned and made absolute (as joined when that fails).
std::string llamaServerExecutableAbsForInstallPath(std::string_view install_path);

// Logs the command a child starts with: executable, args, the command line
// and copy_command, a PowerShell line that runs the same by hand.
void logStartupCommand(const logger::Logger& log, std::string_view message, const std::string& executable,
                       const std::vector<std::string>& args, const std::string& dir);
// "& 'exe' 'arg' ..." with every "'" doubled, inside
// "Push-Location -LiteralPath '<dir>'; try { ... } finally { Pop-Location }" unless dir is blank.
std::string powerShellCopyCommand(std::string_view dir, std::string_view executable,
                                  const std::vector<std::string>& args);

// A free loopback TCP port, from a listener on 127.0.0.1:0 closed before returning.
base::Result<int> pickFreeTCPPort();
// True only when GET http://127.0.0.1:<port>/props answers 200 within 0.5 s;
// props, when given, then holds the answer's body.
bool llamaPropsHTTPReady(int port, std::string* props = nullptr);
// The context a request gets on a llama-server, from the body of its /props
// (the engine may take the model's own when none was asked for, or fit a
// smaller one); 0 when it does not say.
int llamaServedContextSize(std::string_view props);

// The command line of one trial launch: the options copied with the trial's
// context size, layer count (not marked automatic) and cache types, MTP forced when asked.
base::Result<std::vector<std::string>> probeLlamaServerArgs(const base::Context& ctx, const std::string& gguf,
                                                            int port, int context_size, int gpu_layers,
                                                            const base::Json& options, const ProbeDescription& desc,
                                                            const LaunchServices& services);

// The model files of a start, by model type: "text-generation",
// "embedding" and "reranking" take the named main file when it exists, else
// the first "*.gguf" by name; "multimodal" needs its named main file and
// takes its projector when that exists.
struct LlamaModelFiles {
  std::string main;
  std::string mmproj;  // "" for none
};
base::Result<LlamaModelFiles> chooseLlamaModelFiles(const logger::Logger& log, const ModelInfo& model,
                                                    const std::string& model_dir, const base::Json& options);

// Whether the model is a mixture of experts: its manifest's flag, else the record's.
bool phisonModelIsMoE(const ModelInfo& model);
// The three cache capabilities of a running SSD-offload server's GET url ("/props"), false when unreadable.
struct PhisonCacheCapabilities {
  bool subfolder = false;
  bool prefixBoundary = false;
  bool promptPreflight = false;
};
PhisonCacheCapabilities phisonServerVIZarizoCacheCapabilitiesFromProps(const base::Context& ctx, const std::string& url);

// The GGUF a hardware probe loads: for "multimodal" the named file (required);
// for "text-generation" the named file when it exists, else the first *.gguf by name.
base::Result<std::string> resolveMainGgufForHardwareBench(const std::string& model_dir, const std::string& model_type,
                                                          const std::string& main_gguf);
// The projector's path, or "" when the name is blank or names no file.
std::string resolveMmprojForHardwareProbe(const std::string& model_dir, const std::string& mmproj);

}  // namespace brindell::runtime::llama_cpp
