// The gateway service's operations: credentials entered by hand and their
// test, persona agents online and offline, the road from a bound QR login to
// a binding and a credential, and the front-end service.
#include "base/error/invalid_request.h"
#include "service/gateway/panel.h"
#include "service/gateway/test_util.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace brindell::service::gateway {
namespace {

using testutil::GatewayTest;

using GatewayServiceTest = GatewayTest;

// Stores a complete WeChat binding of agent straight into the state.
void PutBinding(GatewayService& svc, BindingRecord b) {
  GatewayState s = GatewayServiceTestPeer::Raw(svc);
  s.Bindings.push_back(std::move(b));
  GatewayServiceTestPeer::Install(svc, std::move(s));
}

TEST_F(GatewayServiceTest, UpsertCredentialNormalisesAndKeepsTheRecordOfAnEarlierOne) {
  auto svc = Started();
  const int synced = syncs_;
  auto first = svc->UpsertCredential(ctx_, {" WeChat ", " app ", "", " bot-1 ", " tok ", "  ", " home "});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Platform, "wechat");
  EXPECT_EQ(first->Label, "微信");
  EXPECT_EQ(first->BaseURL, testutil::kWechatBaseURL);
  EXPECT_EQ(first->Status, "configured");
  EXPECT_EQ(first->StatusLabel, "已配置");
  EXPECT_EQ(first->StatusCode, "configured");
  EXPECT_EQ(first->AccountID, "bot-1");
  EXPECT_EQ(first->HomeChannel, "home");
  EXPECT_EQ(first->Token, kSecretMask);
  EXPECT_TRUE(first->ID.starts_with("cred-")) << first->ID;
  EXPECT_EQ(syncs_, synced + 1);
  EXPECT_EQ(GatewayServiceTestPeer::Raw(*svc).Credentials[0].Token, "tok");
  ASSERT_TRUE(svc->CheckCredential(ctx_, "wechat"));

  now_ = base::Time::FromUnix(Start().Unix() + 60);
  auto second = svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-2", "", "", ""});
  ASSERT_TRUE(second);
  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  ASSERT_EQ(s.Credentials.size(), 1u);
  const PlatformCredential& c = s.Credentials[0];
  EXPECT_EQ(c.ID, first->ID);
  EXPECT_EQ(c.CreatedAt, first->CreatedAt);
  EXPECT_EQ(c.LastCheckedAt, first->CreatedAt);  // from the test in between
  EXPECT_EQ(c.UpdatedAt, TimeText(now_));
  EXPECT_EQ(c.Status, "configured");
  EXPECT_EQ(c.AppID, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.HomeChannel, "");

  // Other platforms: QQ takes its own setting, any other key none.
  EXPECT_EQ(svc->UpsertCredential(ctx_, {"QQ", "", "", "", "", "", ""})->BaseURL, testutil::kQQBaseURL);
  EXPECT_EQ(svc->UpsertCredential(ctx_, {"feishu", "", "", "", "", "", ""})->BaseURL, "");
  EXPECT_EQ(svc->UpsertCredential(ctx_, {"feishu", "", "", "", "", "", ""})->Label, "feishu");
  auto blank = svc->UpsertCredential(ctx_, {" \t", "", "", "", "", "", ""});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "platform is required");
}

TEST_F(GatewayServiceTest, CheckCredentialTable) {
  struct Case {
    UpsertCredentialInput input;
    std::string key;
    bool ok;
    std::string status;
    std::string label;
    std::string message;
    std::string label_code;
  };
  const Case cases[] = {
      {{"qq", "app", "", "", "", "", ""}, "qq", false, "incomplete", "缺少 app_id 或 client_secret",
       "QQ 官方 Bot 需要 App ID 和 Client Secret，不支持二维码登录", "qq_credential_incomplete"},
      {{"qq", "app", "secret", "", "", "", ""}, " QQ ", true, "ready", "可连接",
       "QQ Bot 凭证完整，可继续建立官方 WebSocket 网关连接", "ready"},
      {{"wechat", "", "", "bot", "", "", ""}, "wechat", false, "incomplete", "缺少 account_id 或 token",
       "微信需要 account_id 和 token；扫码登录成功后应写回这两个字段", "wechat_credential_incomplete"},
      {{"wechat", "", "", "bot", "tok", "", ""}, "wechat", true, "ready", "可连接",
       "微信凭证完整，可继续走 iLink 长轮询接入", "ready"},
      {{"feishu", "x", "", "", "", "", ""}, "feishu", true, "ready", "可连接", "凭证已就绪", "ready"},
  };
  auto svc = Started();
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(svc->UpsertCredential(ctx_, c.input));
    now_ = base::Time::FromUnix(Start().Unix() + (++n) * 10);
    const int synced = syncs_;
    auto r = svc->CheckCredential(ctx_, c.key);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OK, c.ok) << c.key;
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(r->Platform, c.input.Platform);
    EXPECT_EQ(r->Credential.Status, c.status);
    EXPECT_EQ(r->Credential.StatusLabel, c.label);
    EXPECT_EQ(r->Credential.LastCheckedAt, TimeText(now_));
    EXPECT_EQ(syncs_, synced);  // the test reaches no runtime
    // Written: the file holds the outcome.
    bool found = false;
    const nlohmann::json file = StateJSON();
    for (const auto& cred : file["credentials"]) {
      if (cred["platform"] != c.input.Platform) continue;
      found = true;
      EXPECT_EQ(cred["status"], c.status);
      EXPECT_EQ(cred["status_code"], c.label_code);
      EXPECT_EQ(cred["last_checked_at"], TimeText(now_));
    }
    EXPECT_TRUE(found) << c.key;
  }

  const std::string before = ReadStateFile();
  auto missing = svc->CheckCredential(ctx_, " Telegram ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "credential for telegram not found");
  EXPECT_EQ(ReadStateFile(), before);
}

TEST_F(GatewayServiceTest, SetAgentOnlineUsesThePlatformCredentialAndTakesTheOtherBindingOffline) {
  auto svc = Started();
  const std::string a = AddAgent("A");
  const std::string b = AddAgent("B");
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-platform", "tok-platform", "", ""}));
  PutBinding(*svc, testutil::WechatBinding("binding-a", a, "active", "bot-a", "tok-a"));
  // The runtime marked b's login expired before: online again, the mark goes.
  BindingRecord expired = testutil::WechatBinding("binding-b", b, "error", "bot-b", "");
  expired.StatusCode = kWechatStatusLoginExpired;
  PutBinding(*svc, expired);

  const int synced = syncs_;
  auto online = svc->SetAgentOnline(ctx_, " " + b + " ");
  ASSERT_TRUE(online) << online.error().message();
  EXPECT_EQ(online->Status, "active");
  EXPECT_EQ(online->StatusLabel, "在线");
  EXPECT_EQ(online->StatusCode, "");
  EXPECT_EQ(online->Credential.AccountID, "bot-platform");
  EXPECT_EQ(online->Credential.Token, kSecretMask);
  EXPECT_EQ(syncs_, synced + 1);

  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  EXPECT_EQ(s.Bindings[0].Status, "inactive");
  EXPECT_EQ(s.Bindings[0].StatusLabel, "离线");
  EXPECT_EQ(s.Bindings[1].Credential.Token, "tok-platform");
  EXPECT_EQ(s.ActiveBindings.at("wechat"), "binding-b");
  EXPECT_EQ(StateJSON()["active_bindings"]["wechat"], "binding-b");
  EXPECT_EQ(AgentOf(b).Status, "在线");

  struct Refusal {
    std::string agent;
    std::string message;
    std::string_view code;  // "" for none; a coded refusal is a conflict
  };
  PutBinding(*svc, testutil::WechatBinding("binding-c", "agent-c", "inactive", "", ""));
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-platform", "", "", ""}));
  for (const Refusal& r : {Refusal{"  ", "agent_id is required", ""},
                           Refusal{"agent-none", "当前虚拟人物尚未完成微信扫码绑定。", kWechatBindingMissingCode},
                           Refusal{"agent-c", "当前虚拟人物的微信绑定缺少 token，请重新扫码绑定。",
                                   kWechatBindingTokenMissingCode}}) {
    auto refused = svc->SetAgentOnline(ctx_, r.agent);
    ASSERT_FALSE(refused) << r.agent;
    EXPECT_EQ(refused.error().message(), r.message);
    if (r.code.empty()) continue;
    EXPECT_TRUE(base::Is(refused.error(), r.code)) << r.agent;
    EXPECT_EQ(base::ClientFaultStatus(refused.error()), 409) << r.agent;
  }
  EXPECT_EQ(GatewayServiceTestPeer::Raw(*svc).Bindings[2].Status, "inactive");
}

TEST_F(GatewayServiceTest, SetAgentOfflineWritesTellsTheConsoleAndAlwaysSyncs) {
  auto svc = Started();
  const std::string a = AddAgent("A");
  ASSERT_TRUE(persona_->SetAgentOnline(ctx_, a, ""));

  // No binding: nothing changes but the stamp, the file is written and the
  // console hears of it.
  now_ = base::Time::FromUnix(Start().Unix() + 5);
  int synced = syncs_;
  auto none = svc->SetAgentOffline(ctx_, a);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, BindingRecord{});
  EXPECT_EQ(StateJSON()["updated_at"], TimeText(now_));
  EXPECT_EQ(AgentOf(a).Status, "离线");
  EXPECT_EQ(syncs_, synced + 1);

  // With a binding: it goes offline and leaves the active entry.
  PutBinding(*svc, testutil::WechatBinding("binding-a", a, "active", "bot", "tok"));
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, a));
  // The console's feed names the binding's switch by the code of its reason beside its text.
  for (const auto& entry : {AgentOf(a).Logs.front(), persona_->GetConsoleState(ctx_)->RecentActivities.front()}) {
    EXPECT_EQ(entry.Code, "agent_online");
    EXPECT_EQ(entry.Params, (std::map<std::string, std::string>{{"name", "A"}, {"reason", "wechat_binding_online"}}));
  }
  EXPECT_EQ(AgentOf(a).Logs.front().Detail, "微信绑定已切换为当前在线");
  auto off = svc->SetAgentOffline(ctx_, a);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Status, "inactive");
  EXPECT_EQ(off->StatusLabel, "离线");
  EXPECT_TRUE(StateJSON()["active_bindings"].empty());
  EXPECT_EQ(AgentOf(a).Logs.front().Detail, "微信绑定已下线");
  EXPECT_EQ(AgentOf(a).Logs.front().Params.at("reason"), "wechat_binding_offline");

  // The console refuses an agent it does not hold: the change is written,
  // the runtime still follows it, and the refusal is the result.
  PutBinding(*svc, testutil::WechatBinding("binding-x", "agent-unknown", "active", "bot", "tok"));
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, "agent-unknown"));
  synced = syncs_;
  auto refused = svc->SetAgentOffline(ctx_, "agent-unknown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agent agent-unknown not found");
  EXPECT_EQ(syncs_, synced + 1);
  EXPECT_FALSE(StateJSON()["active_bindings"].contains("wechat"));
  EXPECT_FALSE(svc->SetAgentOffline(ctx_, " "));
}

TEST_F(GatewayServiceTest, AFailedWriteKeepsTheChangeAndStillSyncsTheRuntime) {
  auto svc = Started();
  const std::string a = AddAgent("A");
  PutBinding(*svc, testutil::WechatBinding("binding-a", a, "active", "bot", "tok"));
  BreakStateFolder();
  struct Step {
    const char* what;
    std::function<bool()> call;
  };
  const Step steps[] = {
      {"upsert", [&] { return bool(svc->UpsertCredential(ctx_, {"wechat", "", "", "b", "t", "", ""})); }},
      {"online", [&] { return bool(svc->SetAgentOnline(ctx_, a)); }},
      {"offline", [&] { return bool(svc->SetAgentOffline(ctx_, a)); }},
  };
  for (const Step& step : steps) {
    const int synced = syncs_;
    EXPECT_FALSE(step.call()) << step.what;
    EXPECT_EQ(syncs_, synced + 1) << step.what;
  }
  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  EXPECT_EQ(s.Credentials.size(), 1u);
  EXPECT_EQ(s.Bindings[0].Status, "inactive");
  EXPECT_FALSE(s.ActiveBindings.contains("wechat"));
  EXPECT_FALSE(svc->GetState(ctx_));
}

TEST_F(GatewayServiceTest, BoundSessionsOfOneAgentGiveOneBindingAndOneCredential) {
  auto svc = Started();
  QRCodeSession first = testutil::BoundWechatSession("agent-1", " bot-1 ", " tok-1 ");
  first.ScannedNickname = "Nick";
  first.BridgeEndpoint = "http://127.0.0.1:9/bridge";
  const std::string id = GatewayServiceTestPeer::SyncBinding(*svc, first);
  GatewayServiceTestPeer::SyncCredential(*svc, first);
  ASSERT_TRUE(id.starts_with("binding-")) << id;

  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  ASSERT_EQ(s.Bindings.size(), 1u);
  EXPECT_EQ(s.Bindings[0].Credential.AccountID, "bot-1");
  EXPECT_EQ(s.Bindings[0].Credential.BaseURL, "http://127.0.0.1:9/bridge");
  EXPECT_EQ(s.Bindings[0].DisplayName, "Nick");
  EXPECT_EQ(s.Bindings[0].ExternalUserID, " bot-1 ");
  EXPECT_EQ(s.Bindings[0].StatusLabel, "已绑定");
  EXPECT_EQ(s.Bindings[0].LabelCode, "bound");
  EXPECT_EQ(s.Bindings[0].DisplayNameCode, "") << "a name the login gave has no code";
  ASSERT_EQ(s.Credentials.size(), 1u);
  EXPECT_EQ(s.Credentials[0].StatusCode, "bound");
  EXPECT_EQ(s.Credentials[0].Token, " tok-1 ");  // as the session holds it
  const std::string created = s.Bindings[0].CreatedAt;

  // A second login without a token keeps the earlier credential and id.
  now_ = base::Time::FromUnix(Start().Unix() + 30);
  QRCodeSession second = testutil::BoundWechatSession("agent-1", "", "");
  second.ScannedUserID = "user-9";
  EXPECT_EQ(GatewayServiceTestPeer::SyncBinding(*svc, second), id);
  GatewayServiceTestPeer::SyncCredential(*svc, second);
  s = GatewayServiceTestPeer::Raw(*svc);
  ASSERT_EQ(s.Bindings.size(), 1u);
  EXPECT_EQ(s.Bindings[0].CreatedAt, created);
  EXPECT_EQ(s.Bindings[0].LastBoundAt, TimeText(now_));
  EXPECT_EQ(s.Bindings[0].Credential.Token, "tok-1");
  EXPECT_EQ(s.Bindings[0].DisplayName, "user-9");
  EXPECT_EQ(s.Bindings[0].DisplayNameCode, "");
  EXPECT_EQ(s.Credentials.size(), 1u);
  // A name of ours keeps its code into the binding, which the page words.
  const struct {
    std::string agent, nickname, nickname_code, account;
    std::string want_name, want_code;
  } named[] = {
      {"agent-2", "微信设备", "scanned_device", "", "微信设备", "scanned_device"},
      {"agent-3", "", "", "", "微信 Bot", "platform_bot"},
      {"agent-4", "", "", "bot-4", "bot-4", ""},
  };
  for (const auto& c : named) {
    QRCodeSession login = testutil::BoundWechatSession(c.agent, c.account, "");
    login.ScannedNickname = c.nickname;
    login.ScannedNicknameCode = c.nickname_code;
    const std::string made = GatewayServiceTestPeer::SyncBinding(*svc, login);
    for (const auto& b : GatewayServiceTestPeer::Raw(*svc).Bindings) {
      if (b.ID != made) continue;
      EXPECT_EQ(b.DisplayName, c.want_name) << c.agent;
      EXPECT_EQ(b.DisplayNameCode, c.want_code) << c.agent;
    }
  }
  EXPECT_EQ(GatewayServiceTestPeer::SyncBinding(*svc, testutil::BoundWechatSession("", "bot", "tok")), "");
  EXPECT_EQ(GatewayServiceTestPeer::BaseURLFor(*svc, "wechat"), "http://127.0.0.1:9/bridge");
  EXPECT_EQ(GatewayServiceTestPeer::BaseURLFor(*svc, "qq"), testutil::kQQBaseURL);
  EXPECT_EQ(GatewayServiceTestPeer::BaseURLFor(*svc, "feishu"), "");

  // A refreshed copy keeps its status and account, and takes identity blanks.
  QRCodeSession refreshed;
  refreshed.Status = "scanned";
  QRCodeSession merged = GatewayServiceTestPeer::Merge(first, refreshed);
  EXPECT_EQ(merged.ID, first.ID);
  EXPECT_EQ(merged.AgentID, "agent-1");
  EXPECT_EQ(merged.BridgeEndpoint, first.BridgeEndpoint);
  EXPECT_EQ(merged.Status, "scanned");
  EXPECT_EQ(merged.AccountID, "");
  EXPECT_EQ(merged.Token, "");
}

TEST_F(GatewayServiceTest, TokensAreMaskedInGetStateAndAbsentFromTheFile) {
  auto svc = Started();
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app", "qq-secret", "", "", "", ""}));
  QRCodeSession session = testutil::BoundWechatSession("agent-1", "bot-1", "session-token");
  session.Status = "pending";
  session.ExpiresAt = TimeText(base::Time::FromUnix(Start().Unix() - 1));
  GatewayState raw = GatewayServiceTestPeer::Raw(*svc);
  raw.Sessions.push_back(session);
  GatewayServiceTestPeer::Install(*svc, raw);
  GatewayServiceTestPeer::SyncBinding(*svc, testutil::BoundWechatSession("agent-1", "bot-1", "binding-token"));

  auto shell = NewGatewayPanelService(svc);
  auto got = (*shell->FindMethod("GetState"))(ctx_, nlohmann::json::array());
  ASSERT_TRUE(got) << got.error().message();
  const std::string answer = got->dump();
  const std::string file = ReadStateFile();
  for (const char* secret : {"qq-secret", "session-token", "binding-token"}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ((*got)["credentials"][0]["client_secret"], kSecretMask);
  EXPECT_EQ((*got)["bindings"][0]["credential"]["token"], kSecretMask);
  EXPECT_EQ((*got)["sessions"][0]["status"], "expired");
  EXPECT_EQ((*got)["credentials"][0]["token"], "");

  // The panel's other methods read their arguments strictly.
  auto bad = (*shell->FindMethod("UpsertCredential"))(ctx_, nlohmann::json::array({{{"platform", 7}}}));
  EXPECT_FALSE(bad);
  auto check = (*shell->FindMethod("CheckCredential"))(ctx_, nlohmann::json::array({"qq"}));
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ((*check)["ok"], true);
  EXPECT_EQ((*check)["credential"]["client_secret"], kSecretMask);
}

}  // namespace
}  // namespace brindell::service::gateway
