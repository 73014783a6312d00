// The "brindell-npu-runtime" kind: chat models on the machine's NPU, served
// by one outside NPU server process that holds every loaded model. The
// runtime starts that server (or talks to one named by
// BRINDELL_NPU_RUNTIME_URL), loads models into it with preload requests,
// unloads them, and stops its own server when no model is left. Chat
// requests go straight to the server's port under the id of
// BrindellNPUModelIDForAPI, which the API learns as the kind's chat-request
// adapter. The inference manager reaches it through the runtime contract;
// BrindellNPURuntimeBuilder is the registry's builder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "manifest/records.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/chat_rewrite.h"
#include "runtime/contract/types.h"

namespace brindell::net {
class Client;
}  // namespace brindell::net

namespace brindell::platform {
class Process;
}  // namespace brindell::platform

namespace brindell::runtime::brindell_npu_runtime {

inline constexpr std::string_view kEnvRuntimeURL = "BRINDELL_NPU_RUNTIME_URL";
inline constexpr std::string_view kEnvRuntimeExe = "BRINDELL_NPU_RUNTIME_EXE";
// The provider that needs no files: the server answers with canned output.
inline constexpr std::string_view kFakeProvider = "fake";

// The application's environment as the runtime reads it: one variable, and
// the whole list ("NAME=value") that the server's environment starts from.
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> lookup;
  std::function<std::vector<std::string>()> list;
};
// The process's own environment.
Environment ProcessEnvironment();

struct NPURuntimeOptions {
  Environment env;  // empty members: the process's own environment
  // How long a started server has to answer its health route, and how often it is asked.
  std::chrono::milliseconds readiness_timeout{15000};
  std::chrono::milliseconds readiness_interval{300};
};

// True iff the trimmed vendor is "intel" ignoring case: the one vendor the server supports.
bool brindellNPURuntimeSupportsVendor(std::string_view vendor);
// True for the one model the server cannot run correctly (trimmed, any case).
bool isBlockedBrindellNPUModel(std::string_view name);
// The entry's "npu_runtime_provider" as trimmed text; "" for no entry or no value.
std::string npuProvider(const manifest::ModelXPU* xpu);
// The entry's "model_dir" as trimmed text; "" when absent.
std::string modelDirOf(const manifest::ModelXPU* xpu);
// True iff the entry's "model_dir" names an existing folder.
bool modelDirExists(const manifest::ModelXPU* xpu);
// The body of a preload request: model id, provider, vendor, the start
// options the server understands, and a locked thinking default applied.
base::Json buildPreloadBody(const std::string& model_id, const std::string& provider, const std::string& vendor,
                            const std::string& model_dir, const base::Json& options, const base::Json& parameters);
// Sets "enable_thinking" from a locked "thinking" reasoning control in parameters.
void applyLockedNPUReasoningDefaults(base::Json& body, const base::Json& parameters);

// Environment lists ("NAME=value" entries).
// Replaces the first entry of name (exact, as variable names are on this
// system) or appends one; a blank name changes nothing.
std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view name, std::string_view value);
// Puts the existing-or-not folders (trimmed, blanks and repeats dropped) in
// front of the list variable name, joined with the system's list separator.
std::vector<std::string> prependPathDirs(std::vector<std::string> env, std::string_view name,
                                         const std::vector<std::string>& dirs);
// The first candidate that, trimmed, names an existing folder; "" when none.
std::string firstNonEmptyExistingDir(const std::vector<std::string>& candidates);
// The candidates that name existing folders, cleaned, without repeats, in order.
std::vector<std::string> existingDirs(const std::vector<std::string>& candidates);

class BrindellNPURuntime : public BaseRuntime,
                           public RuntimeConfigRegistrar,
                           public RuntimePlatformVendorProvider,
                           public ChatRewrite {
 public:
  BrindellNPURuntime(BaseRuntimeArgs args, NPURuntimeOptions options = {});
  ~BrindellNPURuntime() override;

  // The vendor rule: an NPU the server supports, or the manifest's "intel" entry.
  bool IsEnabled() override;
  // The supported NPU's vendor, else "intel".
  std::string CurrentPlatformVendor() override;
  void RegisterConfigs() override;

  // Refreshes the install status; starts nothing.
  base::Status Start(const base::Context& ctx) override;
  // Stops this runtime's own server.
  base::Status Stop(const base::Context& ctx) override;
  // Starts the server (or reuses this runtime's healthy one, whatever port
  // was asked for) and preloads the model; success only once the server has
  // taken the model. The port in use is then the record's runtime_info.port.
  base::Status StartModel(const base::Context& ctx, const ModelInfo& model, int port,
                          const base::Json& options) override;
  // Unloads the model; the last one stops this runtime's server. An empty
  // name stops the server without unloading.
  base::Status StopModel(const base::Context& ctx, const std::string& model_name) override;
  // One probe of the server in use (3 s), or the installation check without
  // one. A server that died is reported once as a RuntimeHealthError naming
  // the models it held.
  base::Status CheckHealth() override;
  RuntimeInfo GetInfo() override;
  void CheckInstallationStatus() override;

  // The catalogue (catalog.cpp).
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const ModelFilter& filter) override;
  base::Result<ModelInfo> GetModelInfo(const std::string& name) override;
  base::Status InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                            ModelDownloadProgressFunc progress) override;
  // Pins the model at "uninstalled" until it is installed again.
  base::Status AfterUnInstallModel(const base::Context& ctx, const ModelInfo& model) override;
  // The id under which the server knows the model; its name when none is given.
  std::string BrindellNPUModelIDForAPI(const ModelInfo& model);
  // A chat for the NPU server (chat_rewrite.h): the model named by
  // BrindellNPUModelIDForAPI, the members it takes, plain text messages.
  bool RewriteChatAfterImages(const base::Context& ctx, base::Json& body, const std::string& requested_model,
                              const ModelInfo& model) override;

  // The port of the server in use; 0 when there is none.
  int ServerPort();

  // Server address and executable.
  std::string baseURLFromEnv();
  std::string runtimeBaseURL(int port);
  std::string serverExecutablePathFromEnv();
  std::string installedRuntimePackagePath();
  std::string serverExecutablePath();
  // The complete environment of the server process (environment.cpp).
  std::vector<std::string> serverEnvironment(int port);

  // Preparation of AMD OGA models before a preload; both do nothing unless
  // the entry is an "amd" entry with an OGA provider and a model folder.
  // Fetches the model's missing or damaged ".cache/" metadata files.
  base::Status prepareAMDOGACacheMetadata(const base::Context& ctx, const manifest::ModelXPU* xpu,
                                          const std::string& model_dir);
  // Makes sure the custom-operator library the model's "genai_config.json" names is in the model folder.
  base::Status prepareAMDOGACustomOpsLibrary(const manifest::ModelXPU* xpu, const std::string& model_dir);

  // The entries of the manifest that count as NPU entries here, in order.
  std::vector<const manifest::ModelXPU*> brindellNPUXPUsForCurrentPlatform(const manifest::ModelManifest& m);
  // A copy of the manifest whose NPU entries point at the model's install folder when it exists.
  manifest::ModelManifest modelManifestWithResolvedModelDir(const manifest::ModelManifest& m);

 private:
  base::Status health(const base::Context& ctx, const std::string& base_url);
  // The port of the healthy server the model goes to.
  base::Result<int> ensureServer(const base::Context& ctx, int port);
  // Under start_mu_: the outside server or our own running one, when either
  // answers (or an error that rules out a new one); nullopt to start one.
  std::optional<base::Result<int>> reuseServer(const base::Context& ctx, int port);
  // Under start_mu_: our server's process started on port, recorded as cmd_.
  base::Result<std::shared_ptr<platform::Process>> spawnServer(int port, const std::string& exe);
  // Under start_mu_: watches proc's end and waits until url answers; a
  // server that dies or never answers is forgotten.
  base::Status waitHealthy(const base::Context& ctx, const std::shared_ptr<platform::Process>& proc,
                           const std::string& url);
  base::Status preloadModel(const base::Context& ctx, const std::string& base_url, const base::Json& options,
                            const ModelInfo& model);
  base::Status unloadModel(const base::Context& ctx, const std::string& base_url, const ModelInfo& model);
  // The entry preload and unload use, its provider and model id.
  struct ServerTarget {
    std::string model_id;
    std::string provider;
    std::string model_dir;
    std::string vendor;
    const manifest::ModelXPU* xpu = nullptr;
  };
  base::Result<ServerTarget> serverTarget(const ModelInfo& model);
  base::Result<std::string> postServer(const base::Context& ctx, net::Client& client, const std::string& url,
                                       const std::string& what, const std::string& model_name,
                                       const base::Json& body);

  void markModelRunning(const std::string& name, base::Time t);
  // True iff no model is left.
  bool markModelStopped(const std::string& name);
  std::optional<base::Time> runningModelStartTime(const std::string& name);
  bool isModelExplicitlyUninstalled(const std::string& name);
  void stopLocalServerIfIdle();
  // The caller holds mu_.
  void stopServerProcessLocked();
  // The caller holds mu_: forgets a server process that has exited, keeping
  // the names of its models for the next health check.
  void reapExitedServerLocked();

  ModelInfo modelInfoFromBrindellNPUManifest(const manifest::ModelXPU& xpu, const manifest::ModelManifest& m);
  ModelInfo normalizeModelInfo(ModelInfo info);
  std::vector<std::string> brindellNPUModelIDVendorCandidates(const ModelInfo& model);
  std::optional<std::string> envValue(const std::string& name);

  std::string settingText(const std::string& key);
  std::string resolveRyzenAIDeploymentDir();

  manifest::RuntimeManifest runtime_manifest_;
  NPURuntimeOptions options_;
  std::shared_ptr<net::Client> client_;          // 10 s per exchange
  std::shared_ptr<net::Client> preload_client_;  // no limit of its own; the 240 s context bounds it

  std::mutex start_mu_;  // held by ensureServer from its first probe to its end
  std::mutex mu_;        // guards cmd_, server_port_, running_models_, uninstalled_models_, lost_models_
  std::shared_ptr<platform::Process> cmd_;
  int server_port_ = 0;
  std::map<std::string, base::Time> running_models_;
  std::set<std::string> uninstalled_models_;
  std::vector<std::string> lost_models_;  // models of a server that died, until CheckHealth reports them
  std::string lost_reason_;
  // Waits for the current server to exit and reaps it; replaced (and
  // joined) only by ensureServer under start_mu_, never under mu_.
  std::jthread watcher_;
};

// The registry's builder for the kind.
RuntimeBuilder BrindellNPURuntimeBuilder(NPURuntimeOptions options = {});

}  // namespace brindell::runtime::brindell_npu_runtime
