// The token router wired as start-up wires it, end to end: the fake router
// child with its admin setup, the fake account server for an e-mail
// sign-in, and an inference manager over a fake llama.cpp runtime whose
// model starts are announced on the bus.
#include "desktop/wiring/tokenrouter_wiring.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/build_values.h"
#include "event/event.h"
#include "manager/contract/options.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/keyring.h"
#include "service/account/account_service.h"
#include "service/tokenrouter/service.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
namespace tr = service::tokenrouter;
using nlohmann::json;
using namespace std::chrono_literals;

// A model of the fake llama.cpp runtime, running, whose manifest fits every machine.
runtime::ModelInfo RunningModel(const std::string& name, const std::string& type, int context_size) {
  const json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}}};
  json archs = json::array();
  for (const char* os : {"linux", "windows"}) {
    archs.push_back({{"arch", manifest::CurrentPlatform().arch}, {"os", os}, {"xpus", {xpu}},
                     {"inference_engines", {"llama.cpp"}}});
  }
  auto manifest = manifest::ModelManifestFromJSON(
      {{"name", name}, {"version", "1"}, {"type", type}, {"architectures", archs}});
  EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message());
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp");
  if (manifest) m.Manifest = std::make_shared<const manifest::ModelManifest>(*manifest);
  m.Type = type;
  m.RuntimeInfo.RunStatus = runtime::kRunStatusRunning;
  m.RuntimeInfo.ContextSize = context_size;
  return m;
}

class TokenRouterWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tr::SetManifestForTesting(std::vector<tr::ReleaseEntry>{});  // nothing to install: no network
    fs::create_directories(tmp_.path() / "home");
    router_ = testkit::InstallFakeEngine(tmp_.path() / "engines", "token-router", tr::kExecutableName);
    router_.Script({{"lock", {{"dir_arg", "--home"}, {"name", tr::kGatewayPidFile}}},
                    {"setup", {{"home_arg", "--home"}}},
                    {"routes",
                     {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
                      {{"method", "POST"},
                       {"path", "/v1/admin/shutdown"},
                       {"replies", {{{"crash", {{"code", 0}}}}}}}}}});
    router_env_ = std::make_unique<testkit::ScopedEnv>(tr::kOverrideEnv, router_.exe.string());

    auto script = base::ReadFile(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "account_server.json");
    ASSERT_TRUE(script);
    ASSERT_TRUE(accounts_.Start(json::parse(*script)));
    config::BuildValues v = config::CompiledBuildValues();
    v.Region = "CN";
    v.WithAccount = "true";
    v.AccountBaseURLCN = accounts_.URL();
    config::SetBuildValuesForTesting(v);
    auto account = service::account::NewAccountService({std::make_shared<platform::MemoryKeyring>()});
    ASSERT_TRUE(account) << account.error().message();
    account_ = *account;

    manager::ManagerOptions options;
    options.create_runtime = [](const runtime::Name& kind,
                                const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      return base::Err("no builder for {}", kind);
    };
    fs::create_directories(tmp_.path() / "manifest");
    options.manifest_loader = manifest::NewManifestLoader({(tmp_.path() / "manifest").string()});
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    inference_ = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    inference_->SetEventManager(bus_);
    llama_ = std::make_shared<testkit::FakeRuntime>("llama.cpp");
    inference_->RegisterRuntime(llama_);

    router_svc_ = tr::NewService((tmp_.path() / "data").string(), "", nullptr, testkit::FreeLoopbackPort());
  }
  void TearDown() override {
    if (wiring_) wiring_->Stop();
    if (router_svc_) (void)router_svc_->Stop(base::Context());
    config::SetBuildValuesForTesting(std::nullopt);
    tr::SetManifestForTesting(std::nullopt);
  }

  json View() {
    net::Client client;
    auto got = client.Get(base::Context(), router_svc_->GetBaseURL(base::Context()).value() + "/v1/admin/setup");
    return got && got->status == 200 ? json::parse(got->body) : json();
  }
  // The setup requests of method the router has had.
  std::size_t Setups(const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : router_.Records("request", "/v1/admin/setup")) n += r["method"] == method;
    return n;
  }
  // The models the fake runtime lists from now on, as the manager will see them.
  void Models(std::vector<runtime::ModelInfo> models) {
    llama_->SetModels(std::move(models));
    inference_->Lookup().RefreshRuntimeModelCatalog(base::Context(), "llama.cpp");
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  testkit::FakeEngineInstall router_;
  std::unique_ptr<testkit::ScopedEnv> router_env_;
  testkit::FakeWebService accounts_{tmp_.path(), "account-server"};
  std::shared_ptr<event::EventManager> bus_ = event::NewEventManager();
  std::shared_ptr<testkit::FakeRuntime> llama_;
  std::shared_ptr<manager::InferenceManager> inference_;
  std::shared_ptr<service::account::AccountService> account_;
  std::shared_ptr<tr::Service> router_svc_;
  std::shared_ptr<TokenRouterWiring> wiring_;
};

TEST_F(TokenRouterWiringTest, SignInModelStartsAndSignOutReachTheRouter) {
  wiring_ = wireTokenRouterDefaults(router_svc_, inference_, account_, bus_);
  Models({RunningModel("embedder", "embedding", 0)});
  ASSERT_TRUE(router_svc_->EnsureRunning(base::Context(), "http://127.0.0.1:8080"));
  // Nobody signed in and no chat model running: only the local API is wired.
  EXPECT_EQ(View(), json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1"}})"));

  ASSERT_TRUE(account_->SendEmailVerificationCode("lin@example.test"));
  auto login = account_->EmailLogin("lin@example.test", "123456");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(View()["cloud"], json({{"base_url", accounts_.URL() + "/v1"}, {"model", "1"}, {"api_key", "tok-email-1"}}));

  // A running event for a model that is no chat model changes nothing; one for a chat model fills the edge.
  bus_->PublishModelStateChanged("embedder", "llama.cpp", "running", "loading", 100, "");
  Models({RunningModel("embedder", "embedding", 0), RunningModel("qwen", "text-generation", 8192)});
  bus_->PublishModelStateChanged(" qwen ", "llama.cpp", "running", "loading", 100, "");
  ASSERT_TRUE(testkit::Eventually([&] { return View()["edge"].contains("model"); })) << View().dump();
  EXPECT_EQ(View()["edge"], json({{"base_url", "http://127.0.0.1:8080/v1"}, {"model", "qwen"}}));
  EXPECT_EQ(View()["gateway"], json({{"ctx_edge_max_tokens", 8192}}));

  // Another chat model starting leaves the filled slot alone: the watcher
  // reads the setup and sends nothing.
  const std::size_t posts = Setups("POST");
  const std::size_t gets = Setups("GET");
  Models({RunningModel("llama", "multimodal", 4096), RunningModel("qwen", "text-generation", 8192)});
  bus_->PublishModelStateChanged("llama", "llama.cpp", "running", "loading", 100, "");
  ASSERT_TRUE(testkit::Eventually([&] { return Setups("GET") > gets; }));
  wiring_->Stop();
  EXPECT_EQ(Setups("POST"), posts);
  EXPECT_EQ(View()["edge"]["model"], "qwen");

  EXPECT_TRUE(account_->Logout());
  EXPECT_FALSE(View().contains("cloud")) << View().dump();
  EXPECT_TRUE(View().contains("edge"));
}

TEST_F(TokenRouterWiringTest, ABootWithARunningChatModelFillsTheEdgeAndNothingIsWiredWithoutARouter) {
  // No router: the account keeps no hooks into one.
  auto none = wireTokenRouterDefaults(nullptr, inference_, account_, bus_);
  ASSERT_TRUE(none);
  none->Stop();

  wiring_ = wireTokenRouterDefaults(router_svc_, inference_, account_, bus_);
  Models({RunningModel("qwen", "visual-language", 0)});
  ASSERT_TRUE(router_svc_->EnsureRunning(base::Context(), "http://127.0.0.1:8080/"));
  EXPECT_EQ(View(), json::parse(R"({"edge": {"base_url": "http://127.0.0.1:8080/v1", "model": "qwen"}})"));
  // Signed out, the account offers no cloud model.
  EXPECT_FALSE(View().contains("cloud"));
}

}  // namespace
}  // namespace brindell::desktop
