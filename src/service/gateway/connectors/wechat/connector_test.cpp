// The WeChat connector against tools/fake-ilink-server: QR logins followed
// to the end, sending, the account runtimes with their queue and their
// record of what they took (across a SIGKILL), and the conversion of iLink
// messages.
#include "service/gateway/connectors/wechat/connector.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/connector/platform_bindings.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/store/inbound.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brindell::service::gateway::connectors::wechat {
namespace {

using ilink::testutil::FakeILink;
using ilink::testutil::TextMessage;
using namespace std::chrono_literals;

class Records : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<logger::Record> WithMessage(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

std::string AttrText(const logger::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&a.value)) return std::to_string(*i);
  }
  return "";
}

constexpr std::string_view kQueueFull = "wechat connector inbound queue full: the poll waits for the worker";

base::Context Cancelled() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  return ctx;
}

ilink::Message Parse(const nlohmann::json& j) {
  auto m = ilink::ParseMessage(j);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : ilink::Message{};
}

class WechatConnectorTest : public ::testing::Test {
 protected:
  // A connector on the fake; its monitor clients are iLink clients there.
  std::shared_ptr<Connector> NewOnFake(bool with_factory = true, const std::filesystem::path& inbound = {}) {
    ConnectorOptions o;
    o.defaultBaseURL = fake_.URL();
    o.inboundFolder = inbound;
    o.logger = std::make_shared<logger::Logger>(records_);
    if (with_factory) {
      o.monitorClientFactory = [this](const std::string& token, const std::string&) -> std::shared_ptr<MonitorClient> {
        ilink::ClientOptions co;
        co.base_url = fake_.URL();
        co.token = token;
        co.retry_first = 10ms;
        co.retry_max = 20ms;
        return std::make_shared<ILinkClient>(co);
      };
    }
    return NewConnector(std::move(o));
  }

  ConnectorAccount Account(const std::string& binding, const std::string& bot) {
    ConnectorAccount a;
    a.BindingID = binding;
    a.BotID = bot;
    a.Platform = "wechat";
    a.AccessToken = "bot-token";
    return a;
  }

  FakeILink fake_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

TEST_F(WechatConnectorTest, BindStartsAQRLoginOnTheCallbackOrDefaultBaseURL) {
  auto c = NewOnFake();
  auto s = c->Bind(base::Context(), {" night owl ", "", ""});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID.rfind("bind-", 0), 0u);
  EXPECT_EQ(s->CharacterID, "night owl");
  EXPECT_EQ(s->BotID, "night owl");
  EXPECT_EQ(s->Status, "pending");
  EXPECT_EQ(s->AuthMode, "qr");
  EXPECT_EQ(s->QRCodePayload, "qr-login-1");
  EXPECT_EQ(s->QRCodeDataURL.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(s->ExpiresAt.Sub(s->CreatedAt), 120s);
  EXPECT_EQ(s->Metadata, (std::map<std::string, std::string>{{"base_url", fake_.URL()}}));

  auto other = c->Bind(base::Context(), {"owl", "bot-7", " " + fake_.URL("localhost") + " "});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->BotID, "bot-7");
  EXPECT_EQ(other->Metadata["base_url"], fake_.URL("localhost"));
  auto logins = fake_.RequestsTo("/ilink/bot/get_bot_qrcode");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1]["host"], "localhost:" + std::to_string(fake_.port()));

  fake_.Put("/_fake/qrcode", {{"http_status", 500}});
  EXPECT_FALSE(c->Bind(base::Context(), {"owl", "", ""}));
  EXPECT_FALSE(c->Bind(Cancelled(), {"owl", "", ""}));
  auto unset = NewConnector({});
  EXPECT_EQ(unset->Bind(base::Context(), {"owl", "", ""}).error().message(),
            "wechat base url is not configured (gateway.wechat_base_url)");
}

TEST_F(WechatConnectorTest, RefreshFollowsTheLoginWithoutLettingItsAnswersSteerTheBot) {
  auto c = NewOnFake();
  BindSession bare;
  bare.ID = "bind-bare";
  auto missing = c->RefreshBindingSession(base::Context(), bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "wechat session bind-bare missing qrcode payload");
  EXPECT_TRUE(fake_.RequestsTo("/ilink/bot/get_qrcode_status").empty());

  struct Case {
    nlohmann::json answer;
    std::string status, credential, base_url;
  };
  const std::string here = fake_.URL();
  const std::string local = fake_.URL("localhost");
  const std::vector<Case> cases = {
      {{{"status", "wait"}}, "pending", "pending", here},
      {{{"status", "scaned"}}, "scanned", "pending", here},
      {{{"status", "scaned_but_redirect"}, {"redirect_host", "localhost:" + std::to_string(fake_.port())}},
       "scanned", "pending", local},
      {{{"status", "scaned_but_redirect"}, {"redirect_host", "evil.example/steal"}}, "scanned", "pending", here},
      {{{"status", "expired"}}, "expired", "expired", here},
      {{{"status", "what"}}, "failed", "error", here},
      {{{"status", "confirmed"}, {"ilink_bot_id", "bot@im"}, {"bot_token", " tok "}, {"ilink_user_id", "u-1"}},
       "bound", "ready", here},
      {{{"status", "confirmed"}, {"ilink_bot_id", "bot@im"}, {"baseurl", "http://attacker.example"}},
       "bound", "ready", here},
  };
  for (const Case& k : cases) {
    auto s = c->Bind(base::Context(), {"owl", "", ""});
    ASSERT_TRUE(s);
    fake_.ScriptStatus(s->QRCodePayload, nlohmann::json::array({k.answer}));
    auto got = c->RefreshBindingSession(base::Context(), *s);
    ASSERT_TRUE(got) << k.answer.dump() << ": " << got.error().message();
    EXPECT_EQ(got->Status, k.status) << k.answer.dump();
    EXPECT_EQ(got->CredentialStatus, k.credential) << k.answer.dump();
    EXPECT_EQ(got->Metadata["base_url"], k.base_url) << k.answer.dump();
    EXPECT_EQ(got->ExpiresAt, s->ExpiresAt);
    if (k.status == "bound") {
      EXPECT_EQ(got->BotID, "bot@im");
      EXPECT_EQ(got->Metadata["account_id"], "bot@im");
      EXPECT_EQ(got->Metadata["token"], base::TrimmedCopy(k.answer.value("bot_token", "")));
    }
  }

  // The redirect moves the next poll to that host.
  auto s = c->Bind(base::Context(), {"owl", "", ""});
  ASSERT_TRUE(s);
  fake_.ScriptStatus(s->QRCodePayload,
                     nlohmann::json::array({{{"status", "scaned_but_redirect"},
                                             {"redirect_host", "localhost:" + std::to_string(fake_.port())}},
                                            {{"status", "wait"}}}));
  auto moved = c->RefreshBindingSession(base::Context(), *s);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(c->RefreshBindingSession(base::Context(), *moved));
  auto polls = fake_.RequestsTo("/ilink/bot/get_qrcode_status");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back()["host"], "localhost:" + std::to_string(fake_.port()));
}

TEST_F(WechatConnectorTest, PlatformBindingsKeepOnePendingLoginPerCharacterAndStoreTheConfirmedOne) {
  auto c = NewOnFake();
  PlatformBindings bindings({c});
  auto first = bindings.StartPlatformBinding(base::Context(), {"WeChat", "owl", "", ""});
  auto second = bindings.StartPlatformBinding(base::Context(), {"wechat", "owl", "", ""});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ID, second->ID);
  EXPECT_FALSE(bindings.GetBindingSession(base::Context(), first->ID));

  fake_.ScriptStatus(second->QRCodePayload,
                     nlohmann::json::array({{{"status", "confirmed"}, {"ilink_bot_id", "bot@im"}, {"bot_token", "tok-1"}}}));
  auto bound = bindings.GetBindingSession(base::Context(), second->ID);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->Status, "bound");
  const std::size_t polls = fake_.RequestsTo("/ilink/bot/get_qrcode_status").size();
  auto again = bindings.GetBindingSession(base::Context(), second->ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Metadata["token"], "tok-1") << "the store keeps the token in the clear";
  EXPECT_EQ(fake_.RequestsTo("/ilink/bot/get_qrcode_status").size(), polls) << "a bound session polls nothing";
}

TEST_F(WechatConnectorTest, SendNeedsAClientAndAnOnlineBotAndFallsBackToPush) {
  auto c = NewOnFake();
  OutboundMessage m;
  m.Platform = "wechat";
  m.ReceiverID = "user@im";
  m.ConversationID = " turn-1 ";
  m.Parts = {{"text", " hello ", "", "", "", ""}};
  EXPECT_EQ(c->Send(base::Context(), m).error().message(), "wechat client is not configured");

  // An account's client stays the default once the account has stopped.
  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"), nullptr));
  ASSERT_TRUE(c->StopAccountRuntime(base::Context(), " binding-1 "));
  ASSERT_TRUE(c->Send(base::Context(), m)) << "a message without bot id goes out through the default client";
  m.BotID = " bot-1 ";
  EXPECT_EQ(c->Send(base::Context(), m).error().message(), "wechat bot bot-1 is not online");
  m.BotID.clear();
  m.ReceiverID = " ";
  EXPECT_EQ(c->Send(base::Context(), m).error().message(), "wechat receiver_id is required");

  // A turn that fails is pushed on the last turn the client heard; images and blanks are skipped.
  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-2", "bot-2"), nullptr));
  fake_.Queue(nlohmann::json::array({TextMessage("user@im", "hi", "turn-good", 1)}));
  auto logged = [&] { return !records_->WithMessage("wechat connector raw inbound received").empty(); };
  ASSERT_TRUE(testkit::Eventually(logged));
  fake_.Put("/_fake/send_fail", {{"context_token", "turn-bad"}});
  m.ReceiverID = "user@im";
  m.BotID = "bot-2";
  m.ConversationID = "turn-bad";
  m.Parts = {{"image", "", "image/png", "a.png", "", "data"}, {"text", "  ", "", "", "", ""},
             {"text", "pushed", "", "", "", ""}};
  ASSERT_TRUE(c->Send(base::Context(), m));
  nlohmann::json sent = fake_.Calls()["sent"];
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"], "hello");
  EXPECT_EQ(sent[0]["context_token"], "turn-1");
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "pushed");
  EXPECT_EQ(sent[1]["context_token"], "turn-good");

  // Without a turn to fall back on, the push's error is the answer.
  m.ReceiverID = "stranger@im";
  EXPECT_NE(c->Send(base::Context(), m).error().message().find("no context token"), std::string::npos);
  EXPECT_FALSE(c->Send(Cancelled(), m));
}

TEST_F(WechatConnectorTest, ARestartedAccountReplacesTheFirstAndWaitsForItsTasks) {
  auto c = NewOnFake();
  std::atomic<bool> entered{false}, first_returned{false};
  auto first_handler = [&](const base::Context& ctx, const InboundMessage&) -> base::Status {
    entered = true;
    ctx.Wait();  // busy until its runtime is cancelled
    first_returned = true;
    return base::Ok();
  };
  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"), first_handler));
  fake_.Queue(nlohmann::json::array({TextMessage("user@im", "hi", "turn-1", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));

  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-2"),
                                     [](const base::Context&, const InboundMessage&) { return base::Ok(); }));
  EXPECT_TRUE(first_returned) << "the first worker had not ended";
  auto stopped = records_->WithMessage("wechat connector monitor stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(AttrText(stopped[0], "bot_id"), "bot-1");

  OutboundMessage m;
  m.ReceiverID = "user@im";
  m.BotID = "bot-1";
  EXPECT_EQ(c->Send(base::Context(), m).error().message(), "wechat bot bot-1 is not online");
  m.BotID = "bot-2";
  EXPECT_TRUE(c->Send(base::Context(), m));

  EXPECT_EQ(c->StartAccountRuntime(base::Context(), Account(" ", "bot-3"), nullptr).error().message(),
            "wechat binding_id is required");
  EXPECT_EQ(c->StartAccountRuntime(base::Context(), Account("binding-3", ""), nullptr).error().message(),
            "wechat bot_id is required");
  ASSERT_TRUE(c->Stop(base::Context()));
  m.BotID = "bot-2";
  EXPECT_EQ(c->Send(base::Context(), m).error().message(), "wechat bot bot-2 is not online");
}

TEST_F(WechatConnectorTest, ABusyWorkerHoldsThePollBackRatherThanDropAMessage) {
  auto c = NewOnFake();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handled{0};
  std::vector<std::string> ids;
  auto handler = [&](const base::Context&, const InboundMessage& in) -> base::Status {
    std::unique_lock lock(mu);
    ids.push_back(in.MessageID);
    ++handled;
    cv.wait(lock, [&] { return release; });
    return base::Ok();
  };
  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"), handler));
  fake_.Queue(nlohmann::json::array({TextMessage("user@im", "first", "turn", 1)}));
  ASSERT_TRUE(testkit::Eventually([&] { return handled.load() == 1; }));

  nlohmann::json more = nlohmann::json::array();
  for (int id = 2; id <= 66; ++id) more.push_back(TextMessage("user@im", "m", "turn", id));
  fake_.Queue(more);
  // Sixty-four wait in the queue; the next one holds the monitor until the
  // worker has made room.
  ASSERT_TRUE(testkit::Eventually([&] { return !records_->WithMessage(kQueueFull).empty(); }));
  auto full = records_->WithMessage(kQueueFull);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(AttrText(full[0], "message_id"), "66");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(testkit::Eventually([&] { return handled.load() == 66; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(ids.front(), "1");
  EXPECT_EQ(ids.back(), "66") << "the queue keeps its order and drops nothing";
}

// An account runtime of another process takes the messages, is busy with
// the first and dies by SIGKILL: a runtime started on its record answers
// every one of them, polls on from the kept cursor, and has told the sender
// of a message too large to take so.
TEST_F(WechatConnectorTest, ASigkillLosesNoMessageTheMonitorTook) {
  testkit::TempDir dir;
  const std::filesystem::path inbound = dir.path() / "inbound";
  constexpr int kMessages = 20;
  nlohmann::json msgs = nlohmann::json::array();
  for (int id = 1; id <= kMessages; ++id) {
    msgs.push_back(TextMessage("user@im", "m" + std::to_string(id), "turn-" + std::to_string(id), id));
  }
  msgs.push_back(TextMessage("big@im", std::string(70u << 10, 'x'), "turn-big", 99));
  fake_.Queue(msgs);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = NewOnFake(true, inbound);
    const base::Status st = c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"),
                                                   [](const base::Context&, const InboundMessage&) {
                                                     for (;;) ::pause();
                                                     return base::Ok();
                                                   });
    if (!st) ::_exit(1);
    for (;;) ::pause();
  }
  // Three answers of at most ten messages: once the child polls from the
  // third one's cursor, every message of them is kept.
  const bool taken = testkit::Eventually([&] {
    const nlohmann::json calls = fake_.Calls();
    return std::find(calls["cursors"].begin(), calls["cursors"].end(), "cursor-3") != calls["cursors"].end() &&
           calls["sent"].size() == 1;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(taken) << fake_.Calls().dump();
  ASSERT_TRUE(WIFSIGNALED(status));
  const nlohmann::json told = fake_.Calls()["sent"][0];
  EXPECT_EQ(told["to_user_id"], "big@im");
  EXPECT_EQ(told["context_token"], "turn-big");
  EXPECT_EQ(told["item_list"][0]["text_item"]["text"], InboundTooLargeText(64u << 10));

  std::mutex mu;
  std::vector<std::string> ids;
  auto c = NewOnFake(true, inbound);
  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"),
                                     [&](const base::Context&, const InboundMessage& in) {
                                       std::lock_guard lock(mu);
                                       ids.push_back(in.MessageID);
                                       return base::Ok();
                                     }));
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(mu);
    return ids.size() >= static_cast<std::size_t>(kMessages);
  }));
  // The child's four polls, then this runtime's first.
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["cursors"].size() >= 5; }));
  ASSERT_TRUE(c->Stop(base::Context()));
  {
    std::lock_guard lock(mu);
    std::vector<std::string> want;
    for (int id = 1; id <= kMessages; ++id) want.push_back(std::to_string(id));
    EXPECT_EQ(ids, want);
  }
  const nlohmann::json calls = fake_.Calls();
  EXPECT_EQ(calls["cursors"][4], "cursor-3") << "the restart polls on from the kept cursor";
  EXPECT_EQ(calls["handed"].size(), static_cast<std::size_t>(kMessages + 1)) << "nothing handed out twice";
  auto after = InboundJournal::Open(InboundJournalPath(inbound, "binding-1"), "bot-1", {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE((*after)->Pending().empty());
}

TEST_F(WechatConnectorTest, HandlingNeedsAHandlerAndAFailingHandlerIsLogged) {
  auto c = NewOnFake();
  const ilink::Message m = Parse(TextMessage("user@im", "hi", "turn", 9));
  EXPECT_EQ(c->HandleWeixinMessage(base::Context(), "bot-1", m).error().message(), "wechat connector is not started");
  std::vector<InboundMessage> seen;
  ASSERT_TRUE(c->Start(base::Context(), [&](const base::Context&, const InboundMessage& in) {
    seen.push_back(in);
    return base::Ok();
  }));
  ASSERT_TRUE(c->HandleWeixinMessage(base::Context(), " bot-1 ", m));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BotID, "bot-1");
  EXPECT_EQ(seen[0].Text, "hi");

  ASSERT_TRUE(c->StartAccountRuntime(base::Context(), Account("binding-1", "bot-1"),
                                     [](const base::Context&, const InboundMessage&) {
                                       return base::Status(base::Err("handler refused"));
                                     }));
  fake_.Queue(nlohmann::json::array({TextMessage("user@im", "hi", "turn", 10)}));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return !records_->WithMessage("wechat connector inbound handler failed").empty(); }));
  auto failed = records_->WithMessage("wechat connector inbound handler failed")[0];
  EXPECT_EQ(AttrText(failed, "error"), "handler refused");
  EXPECT_EQ(AttrText(failed, "message_id"), "10");
}

nlohmann::json ImageItem(const nlohmann::json& media) {
  return {{"type", 2}, {"image_item", {{"media", media}}}};
}

TEST_F(WechatConnectorTest, InboundMessagesCarryTheirIdsConversationAndImages) {
  struct Case {
    nlohmann::json message;
    std::string message_id, conversation_id, error;
  };
  const std::vector<Case> ids = {
      {{{"message_id", 0}, {"seq", 42}, {"from_user_id", " u@im "}}, "seq:42", "u@im", ""},
      {{{"message_id", 7}, {"seq", 42}, {"from_user_id", "u@im"}, {"session_id", "s-1"}}, "7", "s-1", ""},
      {{{"from_user_id", "u@im"}, {"context_token", " t-1 "}, {"session_id", "s-1"}}, "", "t-1", ""},
      {{{"from_user_id", "  "}}, "", "", "wechat sender id is empty"},
  };
  for (const Case& k : ids) {
    auto in = InboundFromWeixin(base::Context(), nullptr, " bot ", Parse(k.message));
    if (!k.error.empty()) {
      EXPECT_EQ(in ? "" : in.error().message(), k.error);
      continue;
    }
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->MessageID, k.message_id) << k.message.dump();
    EXPECT_EQ(in->ConversationID, k.conversation_id) << k.message.dump();
    EXPECT_EQ(in->SenderID, "u@im");
    EXPECT_EQ(in->BotID, "bot");
    EXPECT_EQ(in->Platform, "wechat");
    EXPECT_FALSE(in->Raw.empty());
  }

  // Images are downloaded and named by their format; a fifth one fails.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jfif";
  auto stored = [&](const std::string& bytes) {
    return fake_.Post("/_fake/media", {{"data", base::Base64Encode(bytes)}})["media"];
  };
  auto client = NewILinkClient("bot-token", fake_.URL());
  nlohmann::json items = nlohmann::json::array({ImageItem(stored(png)), ImageItem(stored(jpeg))});
  auto two = InboundFromWeixin(base::Context(), client.get(), "bot",
                               Parse({{"from_user_id", "u"}, {"item_list", items}}));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->Attachments.size(), 2u);
  EXPECT_EQ(two->Attachments[0].MimeType, "image/png");
  EXPECT_EQ(two->Attachments[0].Name, "wechat-image.png");
  EXPECT_EQ(two->Attachments[0].Data, png);
  EXPECT_EQ(two->Attachments[1].Name, "wechat-image.jpg");

  nlohmann::json five = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) five.push_back(ImageItem({{"encrypt_query_param", "p"}}));
  auto refused = InboundFromWeixin(base::Context(), nullptr, "bot", Parse({{"from_user_id", "u"}, {"item_list", five}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "一次最多支持 4 张图片，请减少图片数量后重试。");
  five.erase(4);
  auto bare = InboundFromWeixin(base::Context(), nullptr, "bot", Parse({{"from_user_id", "u"}, {"item_list", five}}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Attachments.size(), 4u);
  EXPECT_TRUE(bare->Attachments[0].Data.empty());

  struct Bad {
    nlohmann::json item;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {{{"type", 2}, {"image_item", nlohmann::json::object()}}, "这条微信图片缺少可下载的媒体信息，请重新发送图片。"},
      {ImageItem({{"encrypt_query_param", "missing"}}), "微信图片下载失败，请重试。"},
      {ImageItem(stored("plain text, no image")), "暂不支持该图片格式，请发送 PNG、JPG、WEBP 或 GIF 图片。"},
      {ImageItem(stored(png + std::string(8u << 20, 'x'))), "图片过大，当前最多支持 8MB 的图片。"},
  };
  for (const Bad& b : bad) {
    auto in = InboundFromWeixin(base::Context(), client.get(), "bot",
                                Parse({{"from_user_id", "u"}, {"item_list", nlohmann::json::array({b.item})}}));
    EXPECT_EQ(in ? "" : in.error().message(), b.error) << b.item.dump().substr(0, 200);
  }
}

TEST(WechatImageFormatTest, FormatsAreKnownByTheirFirstBytes) {
  struct Case {
    std::string data;
    std::string format;
  };
  const std::vector<Case> cases = {
      {std::string("\x89PNG", 4) + "abcd", "png"},  // four signature bytes are enough
      {std::string("\x89PNG", 4) + "abc", ""},      // but eight bytes in all
      {"\xFF\xD8\xFF", "jpeg"},
      {"GIF89a", "gif"},
      {"GIF87a!", "gif"},
      {"RIFF\x01\x02\x03\x04WEBP", "webp"},
      {"RIFF\x01\x02\x03\x04WAVE", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto [format, known] = SniffImageFormat(c.data);
    EXPECT_EQ(format, c.format) << c.data;
    EXPECT_EQ(known, !c.format.empty()) << c.data;
  }
  EXPECT_EQ(firstNonEmpty({" ", "\t a \n", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
}

}  // namespace
}  // namespace brindell::service::gateway::connectors::wechat
