// Start-up's third phase: every HTTP route on one engine, the status socket
// and the API server, which the boot starts later.
#include "api/agui/routes.h"
#include "api/anthropic/anthropic.h"
#include "api/apps_api.h"
#include "api/benchmark_api.h"
#include "api/ollama/api.h"
#include "api/openai/audio/routes.h"
#include "api/openai/api.h"
#include "api/openrouter_settings_api.h"
#include "api/owner_routes.h"
#include "api/server_manager.h"
#include "api/summary_api.h"
#include "base/crypto.h"
#include "base/text/text.h"
#include "config/openrouter.h"
#include "desktop/start.h"
#include "desktop/wiring/status_pipe.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manager/modelrecord/modelrecord.h"
#include "net/http/router.h"
#include "score/specs.h"
#include "service/meeting/audio/audio_route.h"
#include "service/model/model_service.h"
#include "service/modelbenchmark/inference.h"
#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/store.h"
#include "service/modelstats/service.h"
#include "service/summary/json_client.h"
#include "service/summary/service.h"
#include "service/work/toolchains/tool_resolver.h"
#include "shell/desktop_module.h"
#include "utils/gpu/hardware.h"

#include <filesystem>

namespace brindell::desktop {

std::string LocalAPIAddress::Now() const {
  int port = 0;
  std::shared_ptr<api::Manager> server;
  {
    std::lock_guard lock(mu_);
    server = server_.lock();
  }
  if (server) port = server->ListeningPort();
  if (port == 0 && shared_) port = static_cast<int>(shared_->Get()->API.Port);
  return port == 0 ? std::string() : fmt::format("http://127.0.0.1:{}/v1", port);
}

bool LocalAPIAddress::Serving() const {
  std::shared_ptr<api::Manager> server;
  {
    std::lock_guard lock(mu_);
    server = server_.lock();
  }
  return server && server->ListeningPort() != 0;
}

namespace {

// The API server's bindings go to the status socket and, once, to whoever
// prints the addresses.
class BindingReporter : public api::BindingUpdater {
 public:
  BindingReporter(std::shared_ptr<PipeServer> pipe, std::function<void(const std::string&, const std::string&)> tell)
      : pipe_(std::move(pipe)), tell_(std::move(tell)) {}
  void UpdateBinding(const std::string& host, int port) override {
    if (pipe_) pipe_->UpdateBinding(host, port);
    if (tell_) tell_("api", fmt::format("http://{}:{}/v1", host == "0.0.0.0" ? "127.0.0.1" : host, port));
  }

 private:
  std::shared_ptr<PipeServer> pipe_;
  std::function<void(const std::string&, const std::string&)> tell_;
};

// The configuration as it is now, for services that read it through
// ConfigInterface long after start-up (the boot may move the API port).
// Every snapshot handed out is kept, so references into one stay valid; the
// log section is the one of start-up.
class LiveConfig final : public config::ConfigInterface {
 public:
  explicit LiveConfig(std::shared_ptr<manager::SharedConfig> shared)
      : shared_(std::move(shared)), log_(shared_->Get()->Log) {}
  const config::APIConfig& GetAPIConfig() const override { return Now().GetAPIConfig(); }
  std::string GetCacheDir() const override { return Now().GetCacheDir(); }
  std::string GetDataDir() const override { return Now().GetDataDir(); }
  const config::DownloadConfig& GetDownloadConfig() const override { return Now().GetDownloadConfig(); }
  config::LogConfig* GetLogConfig() override { return &log_; }
  std::string GetModelsDir() const override { return Now().GetModelsDir(); }
  std::string GetRuntimesDir() const override { return Now().GetRuntimesDir(); }
  std::string GetTempDir() const override { return Now().GetTempDir(); }

 private:
  const config::Config& Now() const {
    std::lock_guard lock(mu_);
    auto current = shared_->Get();
    if (held_.empty() || held_.back() != current) held_.push_back(std::move(current));
    return *held_.back();
  }
  std::shared_ptr<manager::SharedConfig> shared_;
  config::LogConfig log_;
  mutable std::mutex mu_;  // guards held_
  mutable std::vector<std::shared_ptr<const config::Config>> held_;
};

// The OpenAI-compatible routes and those of Ollama and Anthropic over them.
void MountInferenceRoutes(Startup& s, const net::BodyRouteGuard& cross_site) {
  const std::string& data_dir = s.config.data_dir;
  const InferencePhase& i = s.inference;
  APIPhase& a = s.apis;
  api::openai::APIOptions api_opts;
  api_opts.openrouter_keys = i.openrouter_keys;
  a.openai = api::openai::NewOpenAICompatibleAPI(i.inference, a.stats, std::move(api_opts));
  // ffmpeg is looked up in the work agent's toolchains first, then on PATH,
  // with the work settings as they are at each conversion.
  a.openai->audio().SetAudioToolResolver([data_dir, shared = i.shared](std::string_view tool) {
    return service::work::ResolveTool(data_dir, tool, shared->Get()->Work);
  });
  a.openai->RemoveStoreWriteLeftovers();
  a.openai->SetupRoutes(*a.engine, cross_site);
  a.ollama = api::ollama::NewAPI(i.inference, api::openai::ChatRoadOf(a.openai));
  a.ollama->SetupRoutes(*a.engine, cross_site);
  a.anthropic = api::anthropic::NewAnthropicAPI(api::openai::ChatRoadOf(a.openai));
  a.anthropic->SetupRoutes(*a.engine, cross_site);
}

// The server over the engine's routes, behind the Host check; it listens
// once the boot starts it.
void BuildAPIServer(Startup& s) {
  const InferencePhase& i = s.inference;
  APIPhase& a = s.apis;
  auto resolve_addr = [shared = i.shared] {
    auto c = shared->Get();
    return std::pair<std::string, int>{c->API.LanAccessible ? "0.0.0.0" : "127.0.0.1", static_cast<int>(c->API.Port)};
  };
  // A busy configured port gives this run another one: the program uses it
  // and shows it (the boot reports the port the server has), but the file
  // keeps the user's port for the next start.
  auto commit_port = [shared = i.shared, inference = i.inference, loader = s.config.loader, bus = i.bus](
                         const std::string&, int port) -> base::Status {
    const std::int64_t asked = shared->Get()->API.Port;
    if (port == asked) return base::Ok();
    logger::Warnf("The configured API port is busy: this run listens on {}; config.yaml keeps its port", port);
    // Every save of the live configuration writes the configured port.
    loader->SetPortStandIn(asked, port);
    shared->Update([&](config::Config& c) { c.API.Port = port; });
    inference->ReplaceGlobalConfig(*shared->Get());
    // A settings page opened before the server listened shows the port again.
    if (bus) bus->PublishConfigUpdated({{"api", {{"port", port}}}});
    return base::Ok();
  };
  auto host_check =
      net::HostCheckMiddleware([&api_server = a.api_server] { return !api_server || api_server->LoopbackOnly(); });
  net::Handler routes = a.engine->AsHandler();
  net::Handler guarded = [host_check, routes](net::ResponseWriter& w, net::Request& r) { host_check(w, r, routes); };
  a.api_server = std::make_shared<api::Manager>(resolve_addr, guarded,
                                                std::make_shared<BindingReporter>(a.pipe, s.options.on_address),
                                                commit_port, s.config.log);
  if (i.local_api) i.local_api->SetServer(a.api_server);
}

// The routes that manage the program, and the AG-UI runs; only the latter can fail.
base::Status MountManagementRoutes(Startup& s, const net::BodyRouteGuard& cross_site) {
  const std::string& data_dir = s.config.data_dir;
  const InferencePhase& i = s.inference;
  APIPhase& a = s.apis;
  a.openrouter_api = std::make_shared<api::OpenRouterSettingsAPI>(i.openrouter_keys);
  a.openrouter_api->SetupRoutes(*a.engine, a.management);
  a.benchmark_api = std::make_shared<api::BenchmarkAPI>(api::BenchmarkServiceOf(a.benchmarks));
  a.benchmark_api->SetupRoutes(*a.engine, a.management);
  a.live_config = std::make_shared<LiveConfig>(i.shared);
  a.summaries = std::make_shared<service::summary::SummaryService>(
      base::ReplaceAll(data_dir, "\\", "/"), s.config.log, a.live_config, i.inference,
      std::make_shared<service::summary::SummaryJSONClient>(i.inference, a.live_config, s.config.log),
      service::summary::PipelineConfig{1, 1});
  a.summaries->SetLocalAPIAddress(i.LocalAPI());
  a.summary_api = std::make_shared<api::SummaryAPI>(a.summaries);
  // Only the panel names a local file by its path: the secret of this run
  // reaches it through the bridge, never through a page or a file.
  a.summary_path_token = base::HexEncode(base::RandomBytes(32));
  a.summary_api->SetPathAccess({a.summary_path_token, {std::string(shell::kWindowPanelOrigin)}});
  a.summary_api->SetupRoutes(*a.engine, cross_site, api::LocalManagementMiddleware(*a.api_server));
  // Every AG-UI run acts as the local user: with LAN access on, only loopback
  // peers reach them, and only the panel's and local pages change state there.
  // Opened since the phase began; a failure ends the start-up here.
  if (auto st = a.agui_stores->Opened(); !st) return st;
  if (auto st = api::agui::SetupRoutes(
          *a.engine, i.inference, i.agent_models, a.agui_stores,
          {.loopback_only = [&api_server = a.api_server] { return !api_server || api_server->LoopbackOnly(); },
           .local_only = api::LocalManagementMiddleware(*a.api_server),
           .cross_site = cross_site,
           // The settings as they are at each research run.
           .search_sites = [shared = i.shared] { return quarrix::engine::Sites{shared->Get()->WebSearch.EngineRoots()}; },
           .research_page_addresses = s.options.research_page_addresses});
      !st) {
    return st;
  }
  a.apps_api = std::make_shared<api::AppAPI>(i.apps);
  a.apps_api->SetupRoutes(*a.engine, a.management);
  a.openai->SetupImageWeightRoutes(*a.engine, a.management);
  // The panel plays a meeting's recording from here; with LAN access on, only
  // loopback peers reach it, so an id alone never opens a recording to the network.
  a.meeting_data_dir = base::ReplaceAll(data_dir, "\\", "/");
  service::meeting::SetupAudioRoutes(*a.engine, a.management, a.meeting_data_dir);
  return base::Ok();
}

}  // namespace

base::Status StartAPIs(Startup& s) {
  const ConfigPhase& c = s.config;
  const InferencePhase& i = s.inference;
  APIPhase& a = s.apis;
  a.engine = std::make_shared<net::Router>();
  a.engine->Use(net::RequestLogMiddleware());
  a.engine->Use(net::RecoveryMiddleware());
  // The window's pages are the panel besides the local ones (the headless
  // panel is served on loopback).
  const net::CORSOptions panel_origins{{std::string(shell::kWindowPanelOrigin)}};
  a.engine->Use(net::CORSMiddleware(panel_origins));
  // The agents and every route that acts on the owner's files or runs
  // commands answer only the account that runs the program.
  a.engine->Use(api::OwnerRoutesMiddleware());
  // The assistant's stores are created and migrated (commits that wait on the
  // disk) beside the set-up of the routes before theirs.
  a.agui_stores = api::agui::tools::builtin::PersistentStores::OpenInBackground(s.sig_ctx, c.data_dir);

  a.stats = service::modelstats::NewService(c.data_dir, c.log);
  service::modelstats::SetDefaultRecorder(a.stats);
  a.benchmarks = std::make_shared<service::modelbenchmark::Service>(
      service::modelbenchmark::NewManagerInference(i.inference),
      std::make_shared<service::modelbenchmark::Store>(c.data_dir), i.hardware.get());
  // The API's state-changing routes refuse other sites' pages as the
  // management routes do; programs, which send no Origin, pass.
  const net::BodyRouteGuard cross_site = net::CrossSiteRouteGuard(panel_origins);
  MountInferenceRoutes(s, cross_site);
  a.model_service = std::make_shared<service::model::ModelService>(i.inference, i.records, i.launch_configs, c.log);
  a.model_service->SetAdapterProbe([hardware = i.hardware] { return hardware->GetGPUMemoryViaDXGI(); });
  a.model_service->SetRecommendSpecsProbe([hardware = i.hardware] { return score::DetectCurrentSystemSpecs(*hardware); });

  const std::string bind_host = c.cfg.API.LanAccessible ? "0.0.0.0" : "127.0.0.1";
  a.pipe = std::make_shared<PipeServer>(std::filesystem::path(c.data_dir) / std::string(kStatusSocketName), bind_host,
                                        static_cast<int>(c.cfg.API.Port), c.log);
  if (auto st = a.pipe->Start(); !st) logger::Warnf("Failed to start pipe server: {}", st.error().message());
  s.closers.Push([pipe = a.pipe] { pipe->Stop(); });

  BuildAPIServer(s);
  // Mounted before the boot starts serving.
  a.management = api::LocalManagementGuard(*a.api_server, panel_origins);
  return MountManagementRoutes(s, cross_site);
}

}  // namespace brindell::desktop
