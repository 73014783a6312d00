// The engine tier: the public AG-UI client chats through "/agui" with the
// tiny model on the real llama-server, which our own OpenAI-compatible API
// loads on demand, and the turn is read back from the data folder after a
// restart of the routes.
#include "api/agui/routes.h"

#include "api/agui/tools/builtin/stores.h"
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "base/text/json.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/node.h"
#include "testing/tiny_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api::agui {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Our OpenAI-compatible API on a loopback port, answering briefly: the tiny
// model's words are nonsense, and llama-server's own output parser may
// refuse a long run of them.
class BriefLocalAPI {
 public:
  explicit BriefLocalAPI(std::shared_ptr<manager::InferenceManager> mgr)
      : api_(api::openai::NewOpenAICompatibleAPI(std::move(mgr))) {
    router_.Use([](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
      if (r.method == "POST" && r.path == "/v1/chat/completions") {
        Json body = Json::parse(r.ReadBody().value_or("{}"), nullptr, false);
        if (body.is_object()) body["max_tokens"] = 8;
        r.SetBody(net::StringBody(body.dump()));
      }
      next(w, r);
    });
    api_->SetupRoutes(router_, net::CrossSiteRouteGuard({}));
    const int wanted = testkit::FreeLoopbackPort();
    server_ = std::make_unique<api::Manager>([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; },
                                             router_.AsHandler(), nullptr, nullptr);
    server_->Start();
  }
  ~BriefLocalAPI() { (void)server_->Stop(base::Context()); }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->Addr().second) + "/v1"; }

 private:
  std::shared_ptr<api::openai::OpenAICompatibleAPI> api_;
  net::Router router_;
  std::unique_ptr<api::Manager> server_;
};

// The routes over data, served on loopback until it goes.
struct ServedRoutes {
  std::shared_ptr<tools::builtin::PersistentStores> stores;
  net::Router engine;
  std::unique_ptr<net::Server> http;
  std::string base;

  ServedRoutes(std::shared_ptr<const agent::models::AgentModelList> models, const std::filesystem::path& data) {
    auto opened = tools::builtin::PersistentStores::Open(base::Context(), data.string());
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) stores = *opened;
    auto st = SetupRoutes(engine, nullptr, std::move(models), stores);
    EXPECT_TRUE(st) << st.error().message();
    http = std::make_unique<net::Server>(engine.AsHandler());
    auto ep = http->Listen("127.0.0.1", 0);
    EXPECT_TRUE(ep) << ep.error().message();
    if (ep) base = "http://" + ep->String();
  }
  ~ServedRoutes() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    (void)http->Stop(ctx);
    if (stores) (void)stores->Close();
  }
};

TEST(AGUIRoutesOverRealEngine, EngineThePublicClientChatsWithTheTinyModelAndTheTurnOutlivesARestart) {
  const std::filesystem::path exe = testkit::RealLlamaServer();
  const std::filesystem::path model = testkit::TinyModel();
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  auto suite = testkit::NodeSuite("agui");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  // Even eight random tokens can hold a broken byte, which llama-server's
  // output parser refuses: the copy that writes whole characters.
  testkit::TempDir scratch, data;
  const std::filesystem::path whole = scratch.path() / "tiny-whole.gguf";
  auto copied = testkit::WriteWholeCharacterModel(model, whole);
  ASSERT_TRUE(copied) << copied.error().message();
  testkit::LlamaChatModel llama;
  auto built = llama.Build(exe, whole);
  ASSERT_TRUE(built) << built.error().message();
  BriefLocalAPI api(llama.mgr());
  auto models = std::make_shared<agent::models::AgentModelList>();
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = api.BaseURL()}));

  {
    ServedRoutes routes(models, data.path());
    auto run = testkit::RunNode(*suite / "chat.mjs", {routes.base, "tiny", "Say hello."}, {}, 600s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }
  ServedRoutes again(models, data.path());
  net::Client client;
  net::ClientRequest req{.method = "POST",
                         .url = again.base + "/history",
                         .body = Json{{"threadId", "node-chat"}, {"runId", "h"}, {"state", {{"model", "tiny"}}}}.dump()};
  req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  auto got = client.Do(ctx, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_NE(got->body.find(R"("role":"assistant")"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("Say hello."), std::string::npos) << got->body;
}

}  // namespace
}  // namespace brindell::api::agui
