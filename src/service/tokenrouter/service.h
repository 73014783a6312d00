// The token-router service: the outside program that this application
// installs from its pinned release, runs as a child on a loopback port and
// stops at exit, with the upstreams it is given. It composes the supervisor
// (starting, health pings, restarts: supervisor.h) and the upstream setup
// (upstreams.h); the release and the executable search are in resolve.h.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "service/tokenrouter/resolve.h"
#include "service/tokenrouter/supervisor.h"
#include "service/tokenrouter/upstreams.h"
#include "shell/bridge/services.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brindell::service::tokenrouter {

inline constexpr int kDefaultPort = 16621;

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

  // ---- upstream setup over the child's "/v1/admin/setup" (see Upstreams) ----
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
  int port() const { return supervisor_.port(); }

 private:
  friend std::shared_ptr<Service> NewService(const std::string&, const std::string&, std::shared_ptr<logger::Logger>,
                                             int, Timings);
  Service(std::string data_dir, std::string cache_dir, std::shared_ptr<logger::Logger> log, int port, Timings t);

  std::string cacheRoot() const;

  const std::string dataDir_;
  const std::string cacheDir_;
  const std::string homeDir_;
  const std::shared_ptr<logger::Logger> logger_;
  Supervisor supervisor_;
  Upstreams upstreams_;  // reaches the child through supervisor_: declared after it, gone before it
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
