// The token-router supervisor. The token router is an outside program that
// this application installs from its pinned release, runs as a child on a
// loopback port (in a job: it dies with us), waits for on its "/health"
// route, keeps alive with a background supervisor that restarts it with
// back-off, and stops at exit. Health only counts while the port's listener
// is our own child: a stranger on the port is never taken for the router.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task_group.h"
#include "logger/logger.h"
#include "runtime/toolchain/toolchain.h"
#include "runtime/types.h"
#include "service/account/records.h"
#include "shell/services.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindell::net {
class Client;
}
namespace brindell::platform {
class Process;
}

namespace brindell::service::tokenrouter {

inline constexpr int kDefaultPort = 16621;
inline constexpr const char* kExecutableName = "token-router";
inline constexpr const char* kOverrideEnv = "BRINDELL_TOKEN_ROUTER_EXE";
inline constexpr const char* kGatewayPidFile = "gateway.pid";

// The state the panel sees.
using StatusState = std::string;
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateCrashed = "crashed";
inline constexpr const char* kStateExeMissing = "exe_missing";

struct ServiceStatus {
  StatusState State;
  std::string BaseURL;
  std::string HomeDir;
  std::string ExePath;  // left out of the JSON when empty
  int PID = 0;          // left out when 0
  std::string LastError;  // left out when empty
  bool Healthy = false;
};
base::OrderedJson ToJSON(const ServiceStatus& s);

// One release of the token router for one platform.
struct ReleaseEntry {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<runtime::toolchain::ArtifactSource> Sources;
  std::string SHA256;
  std::string Entry;  // the executable inside the install folder, "/"-separated
};

// The releases this build knows: the build values' release, which exists
// for windows/amd64 only.
std::vector<ReleaseEntry> BuiltinManifest();
// Replaces the manifest for this process; nullopt restores the built-in one.
void SetManifestForTesting(std::optional<std::vector<ReleaseEntry>> manifest);
// The entry for this host's platform.
std::optional<ReleaseEntry> ManifestEntry();

// data_dir/token-router/runtimes/<version>/<entry>; empty when the data
// folder, the version or the entry is blank.
std::string InstalledExecutablePathFor(const std::string& data_dir, const ReleaseEntry& entry);
// InstalledExecutablePathFor the platform's entry; empty without one.
std::string InstalledExecutablePath(const std::string& data_dir);
// The executable to run: the override variable alone when set, else the
// installed file, else the usual places beside our own executable (and
// beside BRINDELL_EXE). Never the current folder.
base::Result<std::string> ResolveExecutable(const std::string& data_dir);

// The supervisor's waits. Tests shorten them.
struct Timings {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds backoff_start{2000};
  std::chrono::milliseconds backoff_max{60000};
  std::chrono::milliseconds ready_deadline{30000};
  std::chrono::milliseconds ready_poll{250};
  std::chrono::milliseconds reclaim_wait{5000};
  std::chrono::milliseconds stop_wait{8000};
};

// The local chat model the edge upstream is given: its name and context size.
struct EdgeDefault {
  std::string Model;
  std::int64_t ContextSize = 0;
};
// The cloud upstream: the account's OpenAI-compatible base URL, one of its
// models and its access token as the key.
struct CloudDefault {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
};
// Callbacks the desktop entry installs; nullopt: nothing to offer.
using EdgeDefaultProvider = std::function<std::optional<EdgeDefault>()>;
using CloudDefaultProvider = std::function<std::optional<CloudDefault>()>;

// The first running chat model of models ("text-generation",
// "visual-language", "multimodal") with a non-blank name, in list order.
std::optional<EdgeDefault> FirstRunningEdgeLLM(const std::vector<runtime::ModelInfo>& models);
// Whether a model of this type can serve the edge upstream.
bool IsEdgeModelType(const std::string& type);
// The runtime's context size when above 0, else the first of the parameters
// "n_ctx", "context_size", "context_length" holding a number above 0 (cut to
// an integer), else 0.
std::int64_t EdgeContextSize(const runtime::ModelInfo& model);
// The first auto item (else cloud item) with a non-blank id or, failing
// that, name; its endpoint, else default_base_url, without trailing "/".
std::optional<CloudDefault> FirstCloudDeruUpstream(const std::vector<account::DeruModelItem>& auto_list,
                                                   const std::vector<account::DeruModelItem>& cloud_list,
                                                   const std::string& default_base_url, const std::string& token);

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Installs the pinned release under the data folder unless it is there;
  // the installed executable's path.
  base::Result<std::string> EnsureInstalled(const base::Context& ctx);
  // Brings our own child up and healthy (reclaiming the port from a stray
  // router of ours first) and starts the supervisor. endpoint is the local
  // API's base URL, kept for the upstream setup.
  base::Status EnsureRunning(const base::Context& ctx, const std::string& endpoint);
  base::Status Start(const base::Context& ctx);
  base::Status Restart(const base::Context& ctx);
  // Ends the supervisor (joined) and the child; never fails.
  base::Status Stop(const base::Context& ctx);
  base::Result<ServiceStatus> GetStatus(const base::Context& ctx);
  base::Result<std::string> GetBaseURL(const base::Context& ctx);
  base::Status ServiceStartup(const base::Context& ctx);
  base::Status ServiceShutdown(const base::Context& ctx);

  // ---- upstream setup over the child's "/v1/admin/setup" ----
  // An upstream that already has a model is never replaced: each slot is
  // filled only while the child's setup shows it empty, and the check and
  // the fill are one step per slot.
  void SetEdgeDefaultProvider(EdgeDefaultProvider provider);
  void SetCloudDefaultProvider(CloudDefaultProvider provider);
  // Fills the empty slots from the providers; failures are logged.
  // endpoint (the local API's base URL) is kept when not blank.
  void ApplyDefaultUpstreams(const std::string& endpoint);
  // Gives the edge slot model (and, from 4096 tokens, the gateway's edge
  // context limit) unless it has one. A blank endpoint: the one last given.
  base::Status EnsureEdgeUpstream(const std::string& endpoint, const std::string& model, std::int64_t context_size);
  // Gives the cloud slot base URL, model and key unless it has a model. A
  // blank base URL: the setup's own.
  base::Status EnsureCloudUpstream(const std::string& base_url, const std::string& model, const std::string& api_key);
  // Removes the cloud upstream (and a "cloud" route) over the admin route,
  // else by editing the child's config.toml.
  base::Status ClearCloudConfig(const base::Context& ctx);
  // The default (else the first) key of the gateway's API keys in the
  // child's config.toml; empty when there is none. A missing file is an error.
  base::Result<std::string> GetDefaultGatewayAuthKey(const base::Context& ctx);

  const std::string& homeDir() const { return homeDir_; }
  int port() const { return port_; }

 private:
  friend std::shared_ptr<Service> NewService(const std::string&, const std::string&, std::shared_ptr<logger::Logger>,
                                             int, Timings);
  Service(std::string data_dir, std::string cache_dir, std::shared_ptr<logger::Logger> log, int port, Timings t);

  // The client of every request to the child.
  static net::Client& loopbackClient();
  std::string cacheRoot() const;
  base::Status spawnServe(const std::string& exe);
  void waitChild(std::shared_ptr<platform::Process> proc);
  // Each request to the child lasts at most its own time-out and never past
  // ctx: a caller with a deadline gets its answer by then.
  static std::chrono::milliseconds boundedTimeout(const base::Context& ctx, std::chrono::milliseconds timeout);
  base::Status pingHealth(std::chrono::milliseconds timeout, const base::Context& ctx = base::Context()) const;
  // A healthy answer from a listener that is process pid.
  bool ownHealthy(pid_t pid, std::chrono::milliseconds timeout, const base::Context& ctx = base::Context()) const;
  bool childHealthy(std::chrono::milliseconds timeout, const base::Context& ctx = base::Context());
  base::Status waitHealthy(const base::Context& ctx);
  base::Status postJSON(const std::string& path, const nlohmann::json* body, std::chrono::milliseconds timeout,
                        const base::Context& ctx = base::Context()) const;
  void terminateByImagePath(const std::string& exe);
  void ensureSupervisor();
  void supervise(const base::Context& ctx);
  void killOwned();
  // Kills a child taken out of the record: its process tree, then its job.
  static void killTaken(const std::shared_ptr<platform::Process>& proc, pid_t pid);
  void forceRemoveGatewayPid();
  void setState(const StatusState& state, const std::string& last_error);

  // After a start: points the edge slot at the local API unless it has a base URL.
  void maybeWireEdge(const std::string& endpoint);
  // Refuses unless the port's listener is the child we started: setup goes to nobody else.
  base::Status ownListener();
  base::Result<base::Json> getSetupView();
  base::Status postSetup(const nlohmann::json& body, const base::Context& ctx = base::Context());
  std::string currentGatewayRoute(const base::Context& ctx = base::Context());
  base::Status clearCloudConfigOnDisk();
  std::string configPath() const;

  const std::string dataDir_;
  const std::string cacheDir_;
  const std::string homeDir_;
  const int port_;
  const std::string baseURL_;
  const std::shared_ptr<logger::Logger> logger_;
  const Timings timings_;

  std::mutex mu_;  // guards the fields from cmd_ to cloudDefaultProvider_
  std::shared_ptr<platform::Process> cmd_;
  std::string exePath_;
  StatusState state_ = kStateStopped;
  std::string lastError_;
  pid_t pid_ = 0;
  std::string brindellAPIEndpoint_;  // the local API base URL last given, for the edge slot
  EdgeDefaultProvider edgeDefaultProvider_;
  CloudDefaultProvider cloudDefaultProvider_;

  // One per upstream slot, held from the setup read to the request that
  // fills (or clears) the slot, so that a boot, a sign-in and a model start
  // meeting each other send at most one fill.
  std::mutex edgeSlotMu_;
  std::mutex cloudSlotMu_;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> supervising_{false};

  std::mutex supMu_;  // guards cancelSup_ and supThread_
  std::optional<base::CancelFunc> cancelSup_;
  std::thread supThread_;

  // Ends the wait tasks (one per child) when the service goes.
  base::Context life_;
  base::CancelFunc endLife_;
  base::TaskGroup waiters_;
};

// A service for the router's home under data_dir, its downloads under
// cache_dir (blank: data_dir/cache), logging to log (null: the process
// logger), on port (below 1: 16621). Starts nothing.
std::shared_ptr<Service> NewService(const std::string& data_dir, const std::string& cache_dir,
                                    std::shared_ptr<logger::Logger> log, int port, Timings timings = {});

// The service as the web panel reaches it ("TokenRouterService": GetStatus,
// GetBaseURL, Start, Restart, GetDefaultGatewayAuthKey).
std::shared_ptr<shell::FrontendService> NewPanelService(std::shared_ptr<Service> svc);

}  // namespace brindell::service::tokenrouter
