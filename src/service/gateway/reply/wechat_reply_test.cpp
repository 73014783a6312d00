// WeChat replies end to end: a message queued on tools/fake-ilink-server
// goes through the gateway's real runner and the local chat road to a
// scripted answer of tools/fake-llama-server, with the real persona console
// and the desktop assistant's persistent stores.
#include "agent/tool/tool.h"
#include "api/openai/api.h"
#include "api/server_manager.h"
#include "api/agui/tools/builtin/stores.h"
#include "base/crypto.h"
#include "manager/manager.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/reply/test_util.h"
#include "service/gateway/store/inbound.h"
#include "service/gateway/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/llama_chat/llama_chat.h"
#include "testing/local_api/local_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <variant>

namespace brindell::service::gateway::testutil {
namespace {

using ilink::testutil::FakeILink;
using ilink::testutil::TextMessage;
using Peer = GatewayServiceTestPeer;

class WechatReplyTest : public GatewayTest {
 protected:
  // The fake engine answers with reply (and the other sidecar settings).
  void StartModel(base::Json sidecar) {
    ASSERT_TRUE(llama_.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(llama_.root() / "src"), sidecar));
    api_ = std::make_unique<testkit::ServedLocalAPI>(llama_.mgr());
    api_port_ = api_->port();
    inference_host_ = NewInferenceHost(llama_.mgr());
    auto stores = api::agui::tools::builtin::PersistentStores::Open(ctx_, dir_.str());
    ASSERT_TRUE(stores) << stores.error().message();
    stores_ = *stores;
    runner_services_.sessions = [s = stores_]() -> base::Result<std::shared_ptr<agent::session::Service>> {
      auto sessions = s->Sessions();
      if (!sessions) return tl::unexpected(sessions.error());
      return std::shared_ptr<agent::session::Service>(*sessions);
    };
    runner_services_.memory = [s = stores_] { return s->Memory(); };
    stream_sleep_ = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d.count());
    };
    real_sync_ = true;
    wechat_base_url_ = fake_.URL();
    fake_.Put("/_fake/hold", {{"ms", 50}});
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& r : handler_->All()) {
        std::string line = r.message;
        for (const auto& a : r.attrs) {
          if (const auto* v = std::get_if<std::string>(&a.value)) line += " " + a.key + "=" + *v;
        }
        ADD_FAILURE() << "logged: " << line;
      }
      ADD_FAILURE() << "sent: " << fake_.Calls()["sent"].dump();
    }
    if (svc_) {
      EXPECT_TRUE(svc_->ServiceShutdown(ctx_));
    }
    svc_.reset();
    if (stores_) (void)stores_->Close();
  }

  // A persona agent answering with the model "tiny", bound and online.
  std::string StartAgent(const std::string& persona_name, const std::string& image_model = "") {
    persona::PersonaRecord p;
    p.Name = persona_name;
    auto persona = persona_->UpsertPersona(ctx_, p);
    EXPECT_TRUE(persona);
    persona_id_ = persona ? persona->ID : "";
    persona::AgentRecord a;
    a.Name = "小林";
    a.Platform = "wechat";
    a.PersonaID = persona_id_;
    a.ModelSelection.Text = "tiny";
    if (!image_model.empty()) {
      a.Capabilities = {"chat", "image"};
      a.ModelSelection.Image = image_model;
    }
    auto saved = persona_->UpsertAgent(ctx_, a);
    EXPECT_TRUE(saved);
    const std::string agent = saved ? saved->ID : "";
    // The console records the turns of agents that are online.
    EXPECT_TRUE(persona_->SetAgentOnline(ctx_, agent, "上线"));
    conversations_at_start_ = saved ? AgentOf(agent).Conversations.size() : 0;
    svc_ = Started();
    GatewayState s = Peer::Raw(*svc_);
    BindingRecord b = WechatBinding("binding-1", agent, "active", "bot-a@im.bot", "bot-token");
    b.Credential.BaseURL = fake_.URL();
    s.Bindings = {b};
    s.ActiveBindings["wechat"] = "binding-1";
    Peer::Install(*svc_, std::move(s));
    Peer::Sync(*svc_);
    return agent;
  }

  // The texts the bot has sent, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    const base::Json calls = fake_.Calls();
    for (const auto& msg : calls["sent"]) {
      const base::Json& item = msg["item_list"][0];
      if (item.value("type", 0) == 1) out.push_back(item["text_item"]["text"]);
    }
    return out;
  }
  bool SentCount(std::size_t n) { return Sent().size() >= n; }
  std::vector<std::int64_t> Pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  FakeILink fake_;
  testkit::LlamaChatModel llama_;
  std::unique_ptr<testkit::ServedLocalAPI> api_;
  std::shared_ptr<api::agui::tools::builtin::PersistentStores> stores_;
  std::shared_ptr<GatewayService> svc_;
  std::string persona_id_;
  std::size_t conversations_at_start_ = 0;
  std::mutex mu_;  // guards pauses_
  std::vector<std::int64_t> pauses_;
};

TEST_F(WechatReplyTest, AMessageIsAnsweredInPacedSegmentsAndRecorded) {
  StartModel({{"reply", "First paragraph here.\nSecond one is longer.\nThird"}});
  const std::string agent = StartAgent("林夕");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(3); }, std::chrono::seconds(60))) << Sent().size();
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["typing"].size() == 2; }));

  EXPECT_EQ(Sent(), (std::vector<std::string>{"First paragraph here.", "Second one is longer.", "Third"}));
  EXPECT_EQ(Pauses(), (std::vector<std::int64_t>{300 + 8 * 21, 300 + 8 * 5})) << "none before the first";
  const base::Json calls = fake_.Calls();
  EXPECT_EQ(calls["typing"][0]["status"], 1);
  EXPECT_EQ(calls["typing"][1]["status"], 2);
  EXPECT_EQ(calls["sent"][0]["context_token"], "ctx-1");
  // The turn opens the console's conversation log, newest first.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return AgentOf(agent).Conversations.size() == conversations_at_start_ + 2; }));
  EXPECT_EQ(AgentOf(agent).Conversations[0].Content, "First paragraph here.\nSecond one is longer.\nThird");
  EXPECT_EQ(AgentOf(agent).Conversations[1].Content, "你好");

  // Another sender shares the runner and keeps a session of its own; the
  // first sender's second reply needs no ticket lookup.
  fake_.Queue(base::Json::array({TextMessage("u2@im.wechat", "在吗", "ctx-2", 2)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(6); }, std::chrono::seconds(60)));
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "再说一次", "ctx-3", 3)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(9); }, std::chrono::seconds(60)));
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["typing"].size() == 6; }));
  EXPECT_EQ(fake_.Calls()["config"].size(), 2u) << "one lookup per user";
  EXPECT_EQ(Peer::Runners(*svc_), 1u);
  auto sessions = stores_->Sessions();
  ASSERT_TRUE(sessions);
  for (const std::string user : {"u1@im.wechat", "u2@im.wechat"}) {
    auto s = (*sessions)->GetSession(ctx_, {"Brindell", "wechat:" + user, "persona:" + agent + ":wechat:" + user});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_NE(*s, nullptr) << user;
  }

  // A changed persona changes the instruction: the next message builds a second runner.
  persona::PersonaRecord changed;
  changed.ID = persona_id_;
  changed.Name = "林夕";
  changed.Description = "喜欢下雨天";
  ASSERT_TRUE(persona_->UpsertPersona(ctx_, changed));
  fake_.Queue(base::Json::array({TextMessage("u2@im.wechat", "换个人", "ctx-4", 4)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(12); }, std::chrono::seconds(60)));
  EXPECT_EQ(Peer::Runners(*svc_), 2u);
}

// The runners reach the program's own API where it listens at each message:
// another program holds the configured port, and once the API has moved the
// next reply goes to the new address and the old address's runner is gone.
TEST_F(WechatReplyTest, RepliesFollowTheLocalAPIWhereverItListens) {
  StartModel({{"reply", "Tea time."}});
  testkit::FakeServer stranger;
  api_port_ = stranger.port();
  struct Live {
    std::mutex mu;
    std::string url;
  };
  auto live = std::make_shared<Live>();
  live->url = api_->BaseURL();
  local_api_ = [live] {
    std::lock_guard lock(live->mu);
    return live->url;
  };
  StartAgent("林夕");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "secret-41", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(1); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), std::vector<std::string>{"Tea time."});
  EXPECT_EQ(Peer::Runners(*svc_), 1u);

  auto moved = std::make_unique<testkit::ServedLocalAPI>(llama_.mgr());
  {
    std::lock_guard lock(live->mu);
    live->url = moved->BaseURL();
  }
  api_ = std::move(moved);  // nothing listens at the old address any more
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "secret-42", "ctx-2", 2)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(2); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Tea time.", "Tea time."}));
  EXPECT_EQ(Peer::Runners(*svc_), 1u) << "the runner of the old address was dropped";
  EXPECT_TRUE(stranger.Requests().empty()) << stranger.Requests().front().target;
}

// A reply waits for the program's own API to serve (a message answered as
// the program starts, before the boot has started the server) and is then
// answered once, with no failure text before it.
TEST_F(WechatReplyTest, AReplyWaitsUntilTheLocalAPIServes) {
  StartModel({{"reply", "Tea time."}});
  auto serving = std::make_shared<std::atomic<bool>>(false);
  local_api_serving_ = [serving] { return serving->load(); };
  StartAgent("林夕");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return handler_->WithMessage("wechat reply waits for the local API to serve").size() == 1; },
                                  std::chrono::seconds(60)));
  EXPECT_TRUE(Sent().empty());
  serving->store(true);
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(1); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), std::vector<std::string>{"Tea time."});
}

// Holds a streamed chat answer once a line of it has gone out, until the
// test opens it (or the request ends): the engine as slow as the test needs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool open = false;

  bool Holding() {
    std::lock_guard lock(mu);
    return holding;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class GatedWriter : public net::ResponseWriterWrapper {
 public:
  GatedWriter(net::ResponseWriter& inner, Gate& gate, base::Context ctx)
      : ResponseWriterWrapper(inner), gate_(gate), ctx_(std::move(ctx)) {}
  base::Status Write(std::string_view data) override {
    if (past_line_) {
      std::unique_lock lock(gate_.mu);
      gate_.holding = true;
      while (!gate_.open && !ctx_.Done()) gate_.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    // A line break inside a streamed delta, as its JSON writes it.
    if (data.find("\\n") != std::string_view::npos) past_line_ = true;
    return inner().Write(data);
  }

 private:
  Gate& gate_;
  base::Context ctx_;
  bool past_line_ = false;
};

// The program's own API as start-up serves it, on the port the settings
// say: a restart moves it as a change in Settings does.
class MovingLocalAPI {
 public:
  MovingLocalAPI(std::shared_ptr<manager::InferenceManager> mgr, std::shared_ptr<Gate> gate)
      : api_(api::openai::NewOpenAICompatibleAPI(std::move(mgr))) {
    api_->SetupRoutes(router_, net::CrossSiteRouteGuard({}));
    wanted_ = testkit::FreeLoopbackPort();
    net::Handler routes = router_.AsHandler();
    server_ = std::make_unique<api::Manager>(
        [this] {
          std::lock_guard lock(mu_);
          return std::pair<std::string, int>{"127.0.0.1", wanted_};
        },
        [routes, gate](net::ResponseWriter& w, net::Request& r) {
          if (r.path != "/v1/chat/completions") return routes(w, r);
          GatedWriter gated(w, *gate, r.ctx);
          routes(gated, r);
        },
        nullptr, nullptr);
    server_->Start();
  }
  ~MovingLocalAPI() { (void)server_->Stop(base::Context()); }

  // Where the runners reach it now, as start-up tells them.
  std::string BaseURL() const {
    int port = server_->ListeningPort();
    if (port == 0) {
      std::lock_guard lock(mu_);
      port = wanted_;
    }
    return fmt::format("http://127.0.0.1:{}/v1", port);
  }
  int Port() const { return server_->ListeningPort(); }
  void MoveTo(int port) {
    {
      std::lock_guard lock(mu_);
      wanted_ = port;
    }
    server_->RestartAsync();
  }

 private:
  std::shared_ptr<api::openai::OpenAICompatibleAPI> api_;
  net::Router router_;
  mutable std::mutex mu_;
  int wanted_ = 0;
  std::unique_ptr<api::Manager> server_;
};

// The port changes in Settings while a reply streams: the reply goes on
// through the old port to its end, and nobody gets the failure text.
TEST_F(WechatReplyTest, AReplyStreamingAcrossAPortChangeIsDeliveredWhole) {
  StartModel({{"reply", "Part one.\nPart two is here"}});
  auto gate = std::make_shared<Gate>();
  auto moving = std::make_shared<MovingLocalAPI>(llama_.mgr(), gate);
  local_api_ = [moving] { return moving->BaseURL(); };
  const std::string agent = StartAgent("林夕");
  const int old_port = moving->Port();
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(1) && gate->Holding(); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), std::vector<std::string>{"Part one."});

  const int new_port = testkit::FreeLoopbackPort();
  ASSERT_NE(new_port, old_port);
  moving->MoveTo(new_port);
  ASSERT_TRUE(testkit::Eventually([&] { return moving->Port() == new_port; }, std::chrono::seconds(60)));
  gate->Open();
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["typing"].size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Part one.", "Part two is here"}));
  EXPECT_NE(AgentOf(agent).Status, "异常");
  EXPECT_TRUE(handler_->WithMessage("wechat reply generation failed").empty());

  // The next message goes to the new port.
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "再说一次", "ctx-2", 2)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(4); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent().back(), "Part two is here");
}

TEST_F(WechatReplyTest, AnAnswerFailingAfterItsFirstSegmentSendsNoFailureText) {
  // The engine dies after three pieces: "Part", " one.\nPart", " two".
  StartModel({{"reply", "Part one.\nPart two is here"}, {"crash_after_tokens", 3}});
  const std::string agent = StartAgent("林夕");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return AgentOf(agent).Status == "异常"; }, std::chrono::seconds(60)));
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["typing"].size() == 2; }));
  EXPECT_EQ(Sent(), std::vector<std::string>{"Part one."});
  EXPECT_EQ(AgentOf(agent).Conversations.size(), conversations_at_start_);
  EXPECT_EQ(handler_->WithMessage("wechat reply generation failed").size(), 1u);
}

// Stands in for the image tool: every call "draws" the same picture.
class StubImageTool : public agent::tool::CallableTool {
 public:
  explicit StubImageTool(std::string url) : url_(std::move(url)) {}
  agent::model::ToolDeclaration Declaration() const override {
    return {.name = "generate_image",
            .description = "Generates an image from a text prompt and returns its URL.",
            .input_schema = {{"type", "object"}, {"properties", {{"prompt", {{"type", "string"}}}}}}};
  }
  base::Result<base::Json> Call(const base::Context&, const base::Json& args) override {
    ++calls;
    return base::Json{{"success", true}, {"url", url_}, {"prompt", args.value("prompt", "")}, {"size", "64x64"}};
  }
  std::atomic<int> calls{0};

 private:
  const std::string url_;
};

TEST_F(WechatReplyTest, AGeneratedImageIsSentAsAnImageAndMarkedInTheConsole) {
  const std::string png = replytest::PNG(300);
  const std::string url = "data:image/png;base64," + base::Base64Encode(png);
  auto tool = std::make_shared<StubImageTool>(url);
  StartModel({{"reply", "画好了 给你"}, {"tool_call", {{"name", "generate_image"}, {"arguments", {{"prompt", "猫"}}}}}});
  std::string asked_model;
  runner_services_.imageTool = [&](const std::string& model) {
    asked_model = model;
    return tool;
  };
  const std::string agent = StartAgent("林夕", " zimage ");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "画只猫", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["typing"].size() == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(asked_model, "zimage");
  EXPECT_EQ(tool->calls, 1);
  const base::Json calls = fake_.Calls();
  ASSERT_EQ(calls["uploads"].size(), 1u) << calls["sent"].dump();
  EXPECT_EQ(calls["uploads"][0]["file_name"], "generated_image.png");
  EXPECT_EQ(calls["uploads"][0]["data"], base::Base64Encode(png));
  EXPECT_EQ(Sent(), std::vector<std::string>{"画好了 给你"}) << "the tool's JSON never reaches the user";
  EXPECT_EQ(AgentOf(agent).Conversations[0].Content, "画好了 给你\n[生成图片: " + url + "]");
}

TEST_F(WechatReplyTest, ASendErrorEndsTheRunThatNobodyReads) {
  // A slow answer of twenty pieces: the engine notes a client that leaves early.
  const std::filesystem::path closed = dir_.path() / "closed.log";
  std::string reply = "one\ntwo";
  for (int i = 0; i < 18; ++i) reply += " more";
  StartModel({{"reply", reply}, {"tokens_per_second", 2}, {"closed_log", closed.string()}});
  const std::string agent = StartAgent("林夕");
  replytest::FakeBot bot;
  bot.fail["send_text"] = "ilink sendmessage: connection reset";
  wechatBindingRuntime binding;
  binding.Binding = Peer::Raw(*svc_).Bindings.at(0);
  binding.TargetType = "persona";
  ilink::Message m;
  m.from_user_id = "u1@im.wechat";
  m.context_token = "ctx-1";
  ilink::MessageItem text;
  text.type = ilink::kItemText;
  text.has_text_item = true;
  text.text = "你好";
  m.item_list = {text};
  Peer::Handle(*svc_, bot, binding, m);
  EXPECT_EQ(bot.Texts().front(), "one") << "the first segment failed";
  EXPECT_EQ(handler_->WithMessage("wechat failure reply push failed").size(), 1u);
  EXPECT_TRUE(testkit::Eventually([&] {
    auto log = base::ReadFile(closed);
    return log && !log->empty();
  })) << "the generation went on after the reply had ended";
  EXPECT_EQ(AgentOf(agent).Status, "异常");
}

TEST_F(WechatReplyTest, AFailureBeforeAnySegmentGetsTheFailureText) {
  // No stores: the runner cannot be built.
  StartModel({{"reply", "unused"}});
  runner_services_ = {};
  const std::string agent = StartAgent("林夕");
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(1); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), std::vector<std::string>{"当前虚拟人物回复生成失败，请稍后重试或检查本地模型状态。"});
  ASSERT_TRUE(testkit::Eventually([&] { return AgentOf(agent).Status == "异常"; }));
  EXPECT_EQ(AgentOf(agent).StatusCode, "reply_failed");
  EXPECT_EQ(AgentOf(agent).StatusDetail.rfind("生成回复失败: ", 0), 0u) << AgentOf(agent).StatusDetail;
  // The feed keeps the error as it came, beside the code, for the panel to word the rest.
  const persona::ActivityRecord log = AgentOf(agent).Logs.front();
  EXPECT_EQ(log.Code, "reply_failed");
  ASSERT_TRUE(log.Params.contains("cause"));
  EXPECT_FALSE(log.Params.at("cause").empty());
  EXPECT_EQ(AgentOf(agent).StatusDetail, "生成回复失败: " + log.Params.at("cause"));
}

// WeChat takes the reply but answers after the client stopped waiting: the
// send goes again under the same client id, the platform keeps one copy,
// and no failure text follows the answer the user already has.
TEST_F(WechatReplyTest, ASendHeldPastItsTimeOutIsDeliveredOnceWithNoFailureText) {
  StartModel({{"reply", "Oolong is half oxidised."}});
  request_timeout_ = std::chrono::milliseconds(1000);
  const std::string agent = StartAgent("林夕");
  fake_.Put("/_fake/send_hold", {{"on", true}});
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "你好", "ctx-1", 1)}));
  // The first attempt timed out while the platform held it; the next came.
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["held"] >= 2; }, std::chrono::seconds(60)));
  fake_.Put("/_fake/send_hold", {{"on", false}});
  // The handling ends with the turn recorded, or with the send given up.
  ASSERT_TRUE(testkit::Eventually([&] {
    return AgentOf(agent).Conversations.size() == conversations_at_start_ + 2 ||
           !handler_->WithMessage("wechat reply generation failed").empty();
  }));
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["held"] == 0; }));
  const base::Json calls = fake_.Calls();
  EXPECT_EQ(Sent(), std::vector<std::string>{"Oolong is half oxidised."});
  for (const auto& m : calls["resent"]) {
    EXPECT_EQ(m["item_list"][0]["text_item"]["text"], "Oolong is half oxidised.");
    EXPECT_EQ(m["client_id"], calls["sent"][0]["client_id"]);
  }
}

// The reply to a message was cut short after its first segment went out
// (the program died): the start after it answers the message again and
// sends only the segments the user has not had. While a reply goes out,
// each segment is noted in the binding's record before the next one.
TEST_F(WechatReplyTest, ARestartAfterAPartialReplySendsNoSegmentTwice) {
  StartModel({{"reply", "one\ntwo\nthree"}});
  const std::filesystem::path record = dir_.path() / "gateway" / "inbound" / "binding-1.jsonl";
  {
    auto kept = InboundJournal::Open(record, "bot-a@im.bot", {});
    ASSERT_TRUE(kept) << kept.error().message();
    auto m = ilink::ParseMessage(TextMessage("u1@im.wechat", "你好", "ctx-1", 1));
    ASSERT_TRUE((*kept)->Take({{*m}, "cursor-0", 0}, now_.UnixMilli() - 60000));
    ASSERT_TRUE((*kept)->RecordSent("id:1", 1));
  }
  // The pause before a later segment of the second message's reply waits
  // for the test, which reads the record meanwhile.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    bool waiting = false;
  };
  auto gate = std::make_shared<Gate>();
  stream_sleep_ = [gate](std::chrono::milliseconds) {
    std::unique_lock lock(gate->mu);
    if (!gate->closed) return;
    gate->waiting = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return !gate->closed; });
  };
  StartAgent("林夕");
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(2); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"two", "three"}));

  {
    std::lock_guard lock(gate->mu);
    gate->closed = true;
  }
  fake_.Queue(base::Json::array({TextMessage("u1@im.wechat", "再说一次", "ctx-2", 2)}));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->waiting; }));
  }
  auto text = base::ReadFile(record);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"({"sent":{"key":"id:2","segments":1}})"), std::string::npos) << *text;
  {
    std::lock_guard lock(gate->mu);
    gate->closed = false;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(testkit::Eventually([&] { return SentCount(5); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"two", "three", "one", "two", "three"}));
  EXPECT_TRUE(fake_.Calls()["resent"].empty());
}

}  // namespace
}  // namespace brindell::service::gateway::testutil

namespace brindell::service::gateway::testutil {
namespace {

// Answers for one model as the test scripts it and counts the launches.
class ScriptedHost : public FakeInferenceHost {
 public:
  base::Result<manager::TargetModelStatus> status = manager::TargetModelStatus{"stopped", std::nullopt};
  base::Result<runtime::ModelRuntimeInfo> launch = runtime::ModelRuntimeInfo{};
  runtime::ModelInfo info;
  int launches = 0;

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    if (name != info.Name) return base::Err("can't find model [{}]", name);
    return info;
  }
  base::Result<manager::TargetModelStatus> GetTargetRuntimeModelStatus(const base::Context&,
                                                                       const std::string&) override {
    return status;
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string&) override {
    ++launches;
    return launch;
  }
};

class WechatReplyHandlingTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    host_->info.Name = "tiny";
    host_->info.Type = "text-generation";
    inference_host_ = host_;
  }
  // A persona agent with this text model, and its runtime entry.
  wechatBindingRuntime AgentBinding(const std::string& text_model) {
    persona::PersonaRecord p;
    p.Name = "林夕";
    auto saved_persona = persona_->UpsertPersona(ctx_, p);
    EXPECT_TRUE(saved_persona);
    persona::AgentRecord a;
    a.PersonaID = saved_persona ? saved_persona->ID : "";
    a.Name = "小林";
    a.Platform = "wechat";
    a.ModelSelection.Text = text_model;
    auto saved = persona_->UpsertAgent(ctx_, a);
    EXPECT_TRUE(saved);
    wechatBindingRuntime b;
    b.Binding = WechatBinding("binding-1", saved ? saved->ID : "", "active");
    b.TargetType = "persona";
    return b;
  }
  ilink::Message Inbound(std::vector<ilink::MessageItem> items, const std::string& from = "u1@im.wechat") {
    ilink::Message m;
    m.from_user_id = from;
    m.context_token = "ctx-1";
    m.item_list = std::move(items);
    return m;
  }
  static ilink::MessageItem Text(const std::string& t) {
    ilink::MessageItem i;
    i.type = ilink::kItemText;
    i.has_text_item = true;
    i.text = t;
    return i;
  }
  static ilink::MessageItem Image(const std::string& media) {
    ilink::MessageItem i;
    i.type = ilink::kItemImage;
    i.has_image_item = true;
    i.image_media.encrypt_query_param = media;
    return i;
  }

  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
};

TEST_F(WechatReplyHandlingTest, StartingTheModel) {
  struct Case {
    std::string name;
    std::string model;
    base::Result<manager::TargetModelStatus> status;
    base::Result<runtime::ModelRuntimeInfo> launch;
    std::string error;  // empty: running
    int launches;
  };
  const manager::TargetModelStatus running{"running", runtime::ModelRuntimeInfo{}};
  const manager::TargetModelStatus stopped{"stopped", std::nullopt};
  const std::vector<Case> cases = {
      {"already running", "tiny", running, runtime::ModelRuntimeInfo{}, "", 0},
      {"launched", " tiny ", stopped, runtime::ModelRuntimeInfo{}, "", 1},
      {"a failed status check launches", "tiny", base::Err("engine not chosen"), runtime::ModelRuntimeInfo{}, "", 1},
      {"a launch that says ALREADY RUNNING", "tiny", stopped, base::Err("model tiny is ALREADY RUNNING"), "", 1},
      {"a failed launch", "tiny", stopped, base::Err("model is not installed: tiny"), "model is not installed: tiny", 1},
      {"a blank name", "  ", running, runtime::ModelRuntimeInfo{}, "model name is empty", 0},
  };
  auto svc = Started();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->status = c.status;
    host_->launch = c.launch;
    host_->launches = 0;
    base::Status st = Peer::EnsureRunning(*svc, c.model);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(host_->launches, c.launches);
  }
}

TEST_F(WechatReplyHandlingTest, AnOpenAICompatibleModelIsAskedAtItsOwnEndpoint) {
  host_->info.RuntimeInfo.InferenceEngine = "openai-compatible";
  host_->info.Parameters = {{"base_url", "https://api.example.invalid/api/"}, {"model_id", "gpt-x"}, {"api_key", "sk"}};
  auto svc = Started();
  const wechatRunnerEndpoint e = Peer::Endpoint(*svc, "tiny");
  EXPECT_EQ(e.Model, "gpt-x");
  EXPECT_EQ(e.BaseURL, "https://api.example.invalid/api/v1");
  EXPECT_EQ(e.APIKey, "sk");
  const wechatRunnerEndpoint local = Peer::Endpoint(*svc, "other");
  EXPECT_EQ(local.Model, "other");
  EXPECT_EQ(local.BaseURL, "http://127.0.0.1:8080/v1");
}

TEST_F(WechatReplyHandlingTest, RepliesThatNeedNoRun) {
  auto svc = Started();
  replytest::FakeBot bot;
  bot.media["png"] = replytest::PNG();

  // Five images: the limit text is pushed, nothing else happens.
  const wechatBindingRuntime persona = AgentBinding("tiny");
  Peer::Handle(*svc, bot, persona, Inbound(std::vector<ilink::MessageItem>(5, Image("png"))));
  EXPECT_EQ(bot.Texts(), std::vector<std::string>{"一次最多支持 4 张图片，请减少图片数量后重试。"});
  EXPECT_EQ(bot.CallsOf("push").size(), 1u);
  EXPECT_TRUE(bot.CallsOf("typing").empty());

  // An image for a model without vision: started anyway, then told.
  Peer::Handle(*svc, bot, persona, Inbound({Image("png")}));
  EXPECT_EQ(bot.Texts().back(), "当前文本对话模型不支持图片理解，请在模型策略中选择多模态对话模型。");
  EXPECT_EQ(host_->launches, 1);

  // An agent without a text model says so.
  const wechatBindingRuntime no_model = AgentBinding(" ");
  Peer::Handle(*svc, bot, no_model, Inbound({Text("你好")}));
  EXPECT_EQ(bot.Texts().back(), "当前虚拟人物还没有配置文本对话模型，请先在模型策略中选择文本对话模型。");

  // A blank sender, and a message with nothing to answer, are ignored.
  const std::size_t calls = bot.Calls().size();
  Peer::Handle(*svc, bot, persona, Inbound({Text("你好")}, "  "));
  ilink::MessageItem voice;
  voice.type = ilink::kItemVoice;
  Peer::Handle(*svc, bot, persona, Inbound({voice}));
  EXPECT_EQ(bot.Calls().size(), calls);
}

}  // namespace
}  // namespace brindell::service::gateway::testutil
