#include "service/tokenrouter/service.h"

#include "base/file.h"
#include "base/text/text.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "service/tokenrouter/config_toml.h"
#include "shell/bridge/binding.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brindell::service::tokenrouter {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kInstallClientTimeout = 30min;
constexpr auto kProbeTimeout = 8s;

}  // namespace

std::shared_ptr<Service> NewService(const std::string& data_dir, const std::string& cache_dir,
                                    std::shared_ptr<logger::Logger> log, int port, Timings timings) {
  return std::shared_ptr<Service>(new Service(data_dir, cache_dir, std::move(log), port, timings));
}

Service::Service(std::string data_dir, std::string cache_dir, std::shared_ptr<logger::Logger> log, int port, Timings t)
    : dataDir_(base::TrimmedCopy(data_dir)),
      cacheDir_(base::TrimmedCopy(cache_dir)),
      homeDir_((fs::path(dataDir_) / "token-router").string()),
      logger_(log ? std::move(log) : logger::ProcessLogger()),
      supervisor_(dataDir_, homeDir_, port < 1 ? kDefaultPort : port, logger_, t),
      upstreams_(supervisor_, homeDir_, logger_) {}

Service::~Service() = default;

// ---- installing ----

std::string Service::cacheRoot() const {
  const fs::path base = cacheDir_.empty() ? fs::path(dataDir_) / "cache" : fs::path(cacheDir_);
  return (base / "token-router").string();
}

base::Result<std::string> Service::EnsureInstalled(const base::Context& ctx) {
  const auto entry = ManifestEntry();
  if (!entry) {
    const auto host = manifest::CurrentPlatform();
    return base::Err("no token-router download manifest for {}/{}", host.os, host.arch);
  }
  const std::string target = InstalledExecutablePathFor(dataDir_, *entry);
  if (target.empty()) return base::Err("token-router install path unavailable");
  std::error_code ec;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec)) return target;
  if (entry->Sources.empty()) return base::Err("token-router {} has no download URL", entry->Version);

  const fs::path cache_file = fs::path(cacheRoot()) / ("token-router-" + entry->Version);
  if (auto st = base::MakeDirs(cache_file.parent_path(), 0750); !st) return tl::unexpected(st.error());
  const fs::path install_dir = fs::path(dataDir_) / "token-router" / "runtimes" / entry->Version;

  net::Client client(net::ClientOptions{.timeout = kInstallClientTimeout});
  runtime::toolchain::Artifact artifact{
      .Kind = "token-router",
      .Version = entry->Version,
      .OS = entry->OS,
      .Arch = entry->Arch,
      .Sources = entry->Sources,
      .SHA256 = entry->SHA256,
      .Format = "",
      .Entry = entry->Entry,
      .Client = &client,
      .PreferredSource = "",
      .ProbeTimeout = kProbeTimeout,
  };
  if (auto st = runtime::toolchain::Install(ctx, cache_file.string(), install_dir.string(), artifact); !st) {
    return tl::unexpected(st.error());
  }
  return target;
}

// ---- running ----

base::Status Service::EnsureRunning(const base::Context& ctx, const std::string& endpoint) {
  if (auto installed = EnsureInstalled(ctx); !installed) {
    logger_->Warn("token-router auto-install skipped or failed", {{"error", installed.error().message()}});
  }
  if (auto st = supervisor_.EnsureRunning(ctx); !st) return st;
  upstreams_.WireEdge(endpoint);
  upstreams_.ApplyDefaults(endpoint);
  return base::Ok();
}

base::Status Service::Start(const base::Context& ctx) { return EnsureRunning(ctx, ""); }

base::Status Service::Restart(const base::Context& ctx) {
  (void)Stop(ctx);
  return EnsureRunning(ctx, "");
}

base::Status Service::Stop(const base::Context& ctx) { return supervisor_.Stop(ctx); }

// ---- upstreams ----

void Service::SetEdgeDefaultProvider(EdgeDefaultProvider provider) {
  upstreams_.SetEdgeDefaultProvider(std::move(provider));
}

void Service::SetCloudDefaultProvider(CloudDefaultProvider provider) {
  upstreams_.SetCloudDefaultProvider(std::move(provider));
}

void Service::ApplyDefaultUpstreams(const std::string& endpoint) { upstreams_.ApplyDefaults(endpoint); }

base::Status Service::EnsureEdgeUpstream(const std::string& endpoint, const std::string& model,
                                         std::int64_t context_size) {
  return upstreams_.EnsureEdge(endpoint, model, context_size);
}

base::Status Service::EnsureCloudUpstream(const std::string& base_url, const std::string& model,
                                          const std::string& api_key) {
  return upstreams_.EnsureCloud(base_url, model, api_key);
}

base::Status Service::ClearCloudConfig(const base::Context& ctx) { return upstreams_.ClearCloud(ctx); }

// ---- the panel ----

base::Result<std::string> Service::GetDefaultGatewayAuthKey(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  auto content = base::ReadFile(ConfigPath(homeDir_));
  if (!content) return tl::unexpected(content.error());
  return parseDefaultGatewayAPIKey(*content);
}

base::Result<ServiceStatus> Service::GetStatus(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  return supervisor_.Status();
}

base::Result<std::string> Service::GetBaseURL(const base::Context& ctx) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  return supervisor_.baseURL();
}

base::Status Service::ServiceStartup(const base::Context&) { return base::Ok(); }

base::Status Service::ServiceShutdown(const base::Context& ctx) { return Stop(ctx); }

std::shared_ptr<shell::FrontendService> NewPanelService(std::shared_ptr<Service> svc) {
  auto fs = std::make_shared<shell::HookedService>(
      "TokenRouterService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); });
  shell::Bind(*fs, "GetStatus", svc, &Service::GetStatus);
  shell::Bind(*fs, "GetBaseURL", svc, &Service::GetBaseURL);
  shell::Bind(*fs, "Start", svc, &Service::Start);
  shell::Bind(*fs, "Restart", svc, &Service::Restart);
  shell::Bind(*fs, "GetDefaultGatewayAuthKey", svc, &Service::GetDefaultGatewayAuthKey);
  return fs;
}

}  // namespace brindell::service::tokenrouter
