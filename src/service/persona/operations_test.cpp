// The console operations: personas, agents, online and offline, the
// connection test and what the IM gateway reports.
#include "service/persona/test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

namespace brindell::service::persona {
namespace {

using testutil::PersonaTest;
using OperationsTest = PersonaTest;

PersonaRecord NamedPersona(const std::string& name, const std::string& id = "") {
  PersonaRecord p;
  p.ID = id;
  p.Name = name;
  return p;
}

TEST_F(OperationsTest, DeletePersona) {
  auto svc = Started();
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("Old", "persona-old")));
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("Mid", "persona-mid")));
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("New", "persona-new")));
  ASSERT_TRUE(svc->SetActivePersona(ctx_, "persona-mid"));

  ASSERT_TRUE(svc->DeletePersona(ctx_, "persona-mid"));
  PersonaConsoleState s = State(*svc);
  EXPECT_EQ(s.ActivePersonaID, "persona-new") << "the newest remaining persona becomes active";
  ASSERT_EQ(s.Personas.size(), 2u);
  EXPECT_EQ(s.Personas[1].ID, "persona-old");
  EXPECT_EQ(s.RecentActivities.front().Type, "persona");
  EXPECT_EQ(s.RecentActivities.front().Title, "人格已删除");
  EXPECT_EQ(s.RecentActivities.front().Detail, "Mid 已从人格列表移除");
  EXPECT_EQ(s.RecentActivities.front().TargetID, "persona-mid");

  // A persona an agent presents stays until the agent goes.
  std::string agent = AddAgent(*svc, "Ava", "wechat", "persona-old");
  auto bound = svc->DeletePersona(ctx_, "persona-old");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "persona persona-old still has bound agents");
  EXPECT_EQ(State(*svc).Personas.size(), 2u);
  ASSERT_TRUE(svc->DeleteAgent(ctx_, agent));

  ASSERT_TRUE(svc->SetActivePersona(ctx_, "persona-old"));
  ASSERT_TRUE(svc->DeletePersona(ctx_, "persona-new"));
  EXPECT_EQ(State(*svc).ActivePersonaID, "persona-old") << "another active persona stays";
  ASSERT_TRUE(svc->DeletePersona(ctx_, "persona-old"));
  s = State(*svc);
  EXPECT_EQ(s.ActivePersonaID, "");
  EXPECT_TRUE(s.Personas.empty());

  auto missing = svc->DeletePersona(ctx_, "persona-old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "persona persona-old not found");
}

TEST_F(OperationsTest, UpsertPersonaVersionsAndCounts) {
  auto svc = Started();
  auto created = svc->UpsertPersona(ctx_, NamedPersona("Mia"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ID.rfind("persona-", 0), 0u);
  EXPECT_EQ(created->ID.size(), std::string("persona-").size() + 36);
  EXPECT_EQ(created->Version, "v1");
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("Other")));
  EXPECT_EQ(State(*svc).Personas.front().Name, "Other") << "new personas go first";

  PersonaRecord v2 = *created;
  v2.UsageCount = 4;
  v2.AgentCount = 2;
  ASSERT_EQ(svc->UpsertPersona(ctx_, v2)->Version, "v2");

  PersonaRecord sent = *created;
  sent.Version = "v7";
  sent.UsageCount = 0;
  sent.AgentCount = 0;
  sent.Name = "Mia 2";
  auto v3 = svc->UpsertPersona(ctx_, sent);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->Version, "v3");
  EXPECT_EQ(v3->UsageCount, 4);
  EXPECT_EQ(v3->AgentCount, 2);
  sent.UsageCount = 5;
  EXPECT_EQ(svc->UpsertPersona(ctx_, sent)->UsageCount, 5);
  PersonaConsoleState s = State(*svc);
  EXPECT_EQ(s.Personas[1].Name, "Mia 2") << "a replaced persona keeps its place";
  EXPECT_EQ(s.Personas[1].Version, "v4");
  EXPECT_TRUE(s.RecentActivities.empty()) << "saving a persona records no activity";
}

TEST_F(OperationsTest, UpsertAgentLogsAvatarsAndPersona) {
  auto svc = Started();
  PersonaRecord with_avatar = NamedPersona("Mia", "persona-mia");
  with_avatar.Avatar = "/a/mia.png";
  with_avatar.Accent = "rose";
  ASSERT_TRUE(svc->UpsertPersona(ctx_, with_avatar));

  AgentRecord a;
  a.Name = "Ava";
  a.PersonaID = "persona-mia";
  a.Persona = "stale";
  auto saved = svc->UpsertAgent(ctx_, a);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ID.rfind("agent-", 0), 0u);
  EXPECT_EQ(saved->Persona, "Mia");
  EXPECT_EQ(saved->Accent, "rose");
  EXPECT_EQ(saved->Avatar, "/a/mia.png");

  AgentRecord unbound;
  unbound.Name = "Bo";
  unbound.PersonaID = "persona-none";
  unbound.Persona = "as sent";
  unbound.Accent = "blue";
  auto lone = svc->UpsertAgent(ctx_, unbound);
  ASSERT_TRUE(lone) << "an unknown persona is no error";
  EXPECT_EQ(lone->Persona, "as sent");
  EXPECT_EQ(lone->Accent, "blue");
  EXPECT_EQ(lone->Avatar, kDefaultAvatar);

  // An empty log keeps the stored one; a log sent replaces it.
  ASSERT_TRUE(svc->SetAgentOffline(ctx_, saved->ID, ""));
  ASSERT_TRUE(svc->SetAgentOffline(ctx_, saved->ID, ""));
  AgentRecord edit = *saved;
  edit.Logs.clear();
  edit.Name = "Ava 2";
  ASSERT_EQ(svc->UpsertAgent(ctx_, edit)->Logs.size(), 2u);
  edit.Logs = {ActivityRecord{.ID = "log-mine", .Type = "log", .Title = "only"}};
  auto replaced = svc->UpsertAgent(ctx_, edit);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->Logs.size(), 1u);
  EXPECT_EQ(replaced->Logs[0].ID, "log-mine");
  EXPECT_EQ(State(*svc).Agents[1].Name, "Ava 2") << "a replaced agent keeps its place";
}

// A switch set from the panel after the gateway wrote the agent keeps what
// the gateway wrote: status, counters, conversation and the other switch.
TEST_F(OperationsTest, UpdateAgentSettingsChangesOnlyTheSwitchesGiven) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "wechat");
  ASSERT_TRUE(svc->UpdateAgentSettings(ctx_, id, {.SyncMemory = true, .KeepHistory = std::nullopt}));
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, id, ""));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "hi", "hello"));
  ASSERT_TRUE(svc->UpdateGatewayMetrics(ctx_, id, "80 ms", true));
  const AgentRecord gateway = AgentOf(*svc, id);
  const std::size_t activities = State(*svc).RecentActivities.size();

  now_ = now_.Add(std::chrono::minutes(1));
  auto set = svc->UpdateAgentSettings(ctx_, id, {.SyncMemory = std::nullopt, .KeepHistory = true});
  ASSERT_TRUE(set) << set.error().message();
  AgentRecord want = gateway;
  want.KeepHistory = true;
  EXPECT_EQ(ToJSON(AgentOf(*svc, id)).dump(), ToJSON(want).dump());
  EXPECT_EQ(ToJSON(*set).dump(), ToJSON(MaskedAgent(want)).dump());
  EXPECT_EQ(State(*svc).RecentActivities.size(), activities) << "a switch is no activity";
  EXPECT_NE(ReadStateFile().find(R"("keep_history": true)"), std::string::npos) << "written";

  auto missing = svc->UpdateAgentSettings(ctx_, "agent-none", {.SyncMemory = false, .KeepHistory = std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "agent agent-none not found");
}

TEST_F(OperationsTest, DeleteAgent) {
  auto svc = Started();
  PersonaRecord p = NamedPersona("Mia", "persona-mia");
  p.AgentCount = 1;
  ASSERT_TRUE(svc->UpsertPersona(ctx_, p));
  std::string first = AddAgent(*svc, "One", "qq", "persona-mia");
  std::string second = AddAgent(*svc, "Two", "qq", "persona-mia");
  ASSERT_TRUE(svc->SetActiveAgent(ctx_, second));
  ASSERT_TRUE(svc->DeleteAgent(ctx_, second));
  PersonaConsoleState s = State(*svc);
  EXPECT_EQ(s.ActiveAgentID, first);
  EXPECT_EQ(s.Personas[0].AgentCount, 0);
  EXPECT_EQ(s.RecentActivities.front().Detail, "Two 已从通讯录移除");
  ASSERT_TRUE(svc->DeleteAgent(ctx_, first));
  s = State(*svc);
  EXPECT_EQ(s.ActiveAgentID, "");
  EXPECT_EQ(s.Personas[0].AgentCount, 0) << "the count does not go below zero";
  EXPECT_EQ(svc->DeleteAgent(ctx_, first).error().message(), "agent " + first + " not found");
}

TEST_F(OperationsTest, OnlineTakesTheOthersOfItsPlatformOffline) {
  auto svc = Started();
  std::string qq = AddAgent(*svc, "QQ one", "QQ");
  std::string idle = AddAgent(*svc, "Idle", "WeChat");
  std::string live = AddAgent(*svc, "Live", " wechat ");
  std::string target = AddAgent(*svc, "Target", "微信");
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, qq, ""));
  ASSERT_TRUE(svc->SetAgentOffline(ctx_, idle, ""));
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, live, ""));
  const std::size_t idle_logs = AgentOf(*svc, idle).Logs.size();
  const std::size_t activities = State(*svc).RecentActivities.size();

  auto online = svc->SetAgentOnline(ctx_, target, "");
  ASSERT_TRUE(online);
  EXPECT_EQ(online->Status, "在线");
  EXPECT_EQ(online->StatusTone, "success");
  EXPECT_EQ(online->ConnectionState, "已连接");
  EXPECT_EQ(online->Connection, "已连接");
  EXPECT_EQ(online->LastActive, "刚刚");
  AgentRecord was_live = AgentOf(*svc, live);
  EXPECT_EQ(was_live.Status, "离线");
  EXPECT_EQ(was_live.StatusTone, "info");
  EXPECT_EQ(was_live.Connection, "已下线");
  EXPECT_EQ(was_live.Logs.front().Detail, "同通信渠道已有其他虚拟人物上线");
  EXPECT_EQ(was_live.StatusCode, "agent_replaced");
  EXPECT_EQ(was_live.StatusDetail, "同通信渠道已有其他虚拟人物上线");
  EXPECT_EQ(AgentOf(*svc, target).StatusCode, "agent_online");
  EXPECT_EQ(AgentOf(*svc, idle).Logs.size(), idle_logs) << "an agent already offline is left alone";
  EXPECT_EQ(AgentOf(*svc, qq).Status, "在线") << "another platform is left alone";
  PersonaConsoleState s = State(*svc);
  EXPECT_EQ(s.RecentActivities.size(), activities + 2);
  EXPECT_EQ(s.RecentActivities[0].Type, "online");
  EXPECT_EQ(s.RecentActivities[0].Detail, "Target · 虚拟人物已上线");
  EXPECT_EQ(s.RecentActivities[1].Type, "offline");
  EXPECT_EQ(s.RecentActivities[1].Detail, "Live · 同通信渠道已有其他虚拟人物上线");
  EXPECT_EQ(s.RecentActivities[1].Time, ClockText(now_));

  // The gateway's "online" logs every other agent of the platform again.
  ASSERT_TRUE(svc->ApplyGatewayStatus(ctx_, live, "在线", "success", "已连接", "绑定成功"));
  EXPECT_EQ(AgentOf(*svc, idle).Logs.size(), idle_logs + 1);
  EXPECT_EQ(AgentOf(*svc, target).Status, "离线");
  ASSERT_TRUE(svc->ApplyGatewayStatus(ctx_, live, "在线", "success", "已连接", ""));
  AgentRecord idle_now = AgentOf(*svc, idle);
  EXPECT_EQ(idle_now.Logs.size(), idle_logs + 2);
  EXPECT_EQ(idle_now.Logs.front().Detail, "同通信渠道已有其他虚拟人物上线");
  AgentRecord live_now = AgentOf(*svc, live);
  EXPECT_EQ(live_now.Logs.front().Title, "在线");
  EXPECT_EQ(live_now.Logs.front().Detail, "Live 状态已更新");
  s = State(*svc);
  EXPECT_EQ(s.RecentActivities[0].Type, "gateway");
  EXPECT_EQ(s.RecentActivities[0].Detail, "Live · 状态变更为 在线");
  EXPECT_EQ(AgentOf(*svc, qq).Status, "在线");

  EXPECT_EQ(AgentOf(*svc, target).StatusCode, "agent_replaced");

  // A failure report goes to the agent alone, with its code and what was said.
  ASSERT_TRUE(svc->ApplyGatewayStatus(ctx_, live, "异常", "danger", "凭证失效", "登录已过期", "wechat_login_expired"));
  live_now = AgentOf(*svc, live);
  EXPECT_EQ(live_now.Status, "异常");
  EXPECT_EQ(live_now.ConnectionState, "凭证失效");
  EXPECT_EQ(live_now.Logs.front().Detail, "登录已过期");
  EXPECT_EQ(live_now.StatusCode, "wechat_login_expired");
  EXPECT_EQ(live_now.StatusDetail, "登录已过期");
  const nlohmann::json file = nlohmann::json::parse(ReadStateFile());
  bool written = false;
  for (const auto& a : file["agents"]) {
    if (a["id"] != live) continue;
    written = a["status_code"] == "wechat_login_expired" && a["status_detail"] == "登录已过期";
  }
  EXPECT_TRUE(written) << "the code and the detail outlive a restart";
  EXPECT_EQ(AgentOf(*svc, idle).Logs.size(), idle_logs + 2);
}

TEST_F(OperationsTest, OfflineReasons) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "qq");
  struct Case {
    const char* name;
    std::function<base::Result<AgentRecord>()> call;
    const char* status;
    const char* log_detail;
    const char* code;
  } cases[] = {
      {"pause", [&] { return svc->PauseAgent(ctx_, id); }, "离线", "手动下线", "agent_offline"},
      {"offline, blank reason", [&] { return svc->SetAgentOffline(ctx_, id, "  "); }, "离线", "虚拟人物已下线",
       "agent_offline"},
      {"restart", [&] { return svc->RestartAgent(ctx_, id); }, "在线", "手动上线", "agent_online"},
      {"online, blank reason", [&] { return svc->SetAgentOnline(ctx_, id, ""); }, "在线", "虚拟人物已上线",
       "agent_online"},
      {"online, a reason", [&] { return svc->SetAgentOnline(ctx_, id, " 扫码成功 "); }, "在线", " 扫码成功 ",
       "agent_online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->StatusCode, c.code);
    EXPECT_EQ(r->Logs.front().Detail, c.log_detail);
    EXPECT_EQ(State(*svc).RecentActivities.front().Detail, std::string("Ava · ") + c.log_detail);
  }
}

// Each entry of the feed and of the agent's log keeps the console's texts
// and carries beside them the code of what happened, with the name, a fixed
// reason's code or a cause as it came.
TEST_F(OperationsTest, EveryActivityCarriesItsCodeBesideTheStoredTexts) {
  using Params = std::map<std::string, std::string>;
  auto svc = Started();
  const std::string id = AddAgent(*svc, "Ava", "wechat");
  const std::string other = AddAgent(*svc, "Bo", "wechat");
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, other, ""));
  struct Case {
    const char* name;
    std::function<bool()> call;
    const char* title;
    const char* detail;  // of the feed's entry
    const char* code;
    Params params;
    const char* log_detail;  // of the agent's newest log entry; null: the call logs nothing on Ava
  } cases[] = {
      {"online, no reason", [&] { return bool(svc->SetAgentOnline(ctx_, id, "")); }, "已上线", "Ava · 虚拟人物已上线",
       "agent_online", {{"name", "Ava"}}, "虚拟人物已上线"},
      {"online, a fixed reason",
       [&] { return bool(svc->SetAgentOnline(ctx_, id, "微信扫码绑定成功", "wechat_bound")); }, "已上线",
       "Ava · 微信扫码绑定成功", "agent_online", {{"name", "Ava"}, {"reason", "wechat_bound"}}, "微信扫码绑定成功"},
      {"online, the caller's own reason", [&] { return bool(svc->SetAgentOnline(ctx_, id, "back from lunch")); },
       "已上线", "Ava · back from lunch", "agent_online", {{"name", "Ava"}, {"cause", "back from lunch"}},
       "back from lunch"},
      {"pause", [&] { return bool(svc->PauseAgent(ctx_, id)); }, "已下线", "Ava · 手动下线", "agent_offline",
       {{"name", "Ava"}, {"reason", "manual"}}, "手动下线"},
      {"restart", [&] { return bool(svc->RestartAgent(ctx_, id)); }, "已上线", "Ava · 手动上线", "agent_online",
       {{"name", "Ava"}, {"reason", "manual"}}, "手动上线"},
      {"another of the channel online", [&] { return bool(svc->SetAgentOnline(ctx_, other, "")); }, "已下线",
       "Ava · 同通信渠道已有其他虚拟人物上线", "agent_replaced", {{"name", "Ava"}}, "同通信渠道已有其他虚拟人物上线"},
      {"a failed reply with the engine's error",
       [&] {
         return bool(svc->ApplyGatewayStatus(ctx_, id, "异常", "danger", "已连接", "生成回复失败: engine gone",
                                             "reply_failed", "engine gone"));
       },
       "异常", "Ava · 生成回复失败: engine gone", "reply_failed", {{"name", "Ava"}, {"cause", "engine gone"}},
       "生成回复失败: engine gone"},
      {"the gateway's mark with a fixed reason",
       [&] {
         return bool(svc->ApplyGatewayStatus(ctx_, id, "在线", "success", "已连接", "微信消息记录已恢复写入",
                                             "agent_online", "", "wechat_messages_recorded"));
       },
       "在线", "Ava · 微信消息记录已恢复写入", "agent_online",
       {{"name", "Ava"}, {"reason", "wechat_messages_recorded"}}, "微信消息记录已恢复写入"},
      {"the gateway's state without a code",
       [&] { return bool(svc->ApplyGatewayStatus(ctx_, id, "等待中", "warning", "已停止", "")); }, "等待中",
       "Ava · 状态变更为 等待中", "", {}, "Ava 状态已更新"},
      {"a reply recorded", [&] { return svc->ApplyGatewayStatus(ctx_, id, "在线", "success", "已连接", "", "agent_online") &&
                                        svc->RecordGatewayConversation(ctx_, id, "hi", "hello"); },
       "虚拟人物完成回复", "Ava 回复了一条新消息", "agent_replied", {{"name", "Ava"}}, "用户: hi | 回复: hello"},
      {"the connection test", [&] { return bool(svc->TestConnection(ctx_, id)); }, "测试连接成功", "Agent Ava 连接正常",
       "connection_test_passed", {{"name", "Ava"}}, "连接延迟 236 ms"},
      {"a persona deleted",
       [&] { return svc->UpsertPersona(ctx_, NamedPersona("Tea", "persona-tea")) && svc->DeletePersona(ctx_, "persona-tea"); },
       "人格已删除", "Tea 已从人格列表移除", "persona_deleted", {{"name", "Tea"}}, nullptr},
      {"an agent deleted", [&] { return bool(svc->DeleteAgent(ctx_, other)); }, "虚拟人物已删除",
       "Bo 已从通讯录移除", "agent_deleted", {{"name", "Bo"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    const PersonaConsoleState s = State(*svc);
    // The newest entry about Ava (a partner of its channel may have one after it), or of the deletion.
    ActivityRecord entry = s.RecentActivities.front();
    for (std::size_t k = 0; c.log_detail != nullptr && k < s.RecentActivities.size(); ++k) {
      if (s.RecentActivities[k].TargetID != id) continue;
      entry = s.RecentActivities[k];
      break;
    }
    EXPECT_EQ(entry.Title, c.title);
    EXPECT_EQ(entry.Detail, c.detail);
    EXPECT_EQ(entry.Code, c.code);
    EXPECT_EQ(entry.Params, c.params);
    if (c.log_detail != nullptr) {
      const AgentRecord agent = AgentOf(*svc, id);
      ASSERT_FALSE(agent.Logs.empty());
      const ActivityRecord& log = agent.Logs.front();
      EXPECT_EQ(log.Detail, c.log_detail);
      if (std::string(c.code) == "connection_test_passed") {
        EXPECT_EQ(log.Params, (Params{{"name", "Ava"}, {"latency", "236 ms"}}));
      } else if (std::string(c.code) == "agent_replied") {
        EXPECT_EQ(log.Code, "conversation_recorded");
        EXPECT_EQ(log.Params, (Params{{"user", "hi"}, {"reply", "hello"}}));
      } else {
        EXPECT_EQ(log.Code, c.code);
        EXPECT_EQ(log.Params, c.params);
      }
    }
  }

  // The codes outlive a restart; an entry without one has no code in the file.
  auto j = nlohmann::json::parse(ReadStateFile());
  EXPECT_EQ(j["recent_activities"][0]["code"], "agent_deleted");
  EXPECT_EQ(j["recent_activities"][0]["params"], nlohmann::json({{"name", "Bo"}}));
  bool uncoded = false;
  for (const auto& e : j["recent_activities"]) {
    if (e["detail"] == "Ava · 状态变更为 等待中") uncoded = !e.contains("code") && !e.contains("params");
  }
  EXPECT_TRUE(uncoded) << j["recent_activities"].dump();
  auto again = NewService();
  ASSERT_TRUE(again->ServiceStartup(ctx_));
  EXPECT_EQ(State(*again).RecentActivities.front().Params, (Params{{"name", "Bo"}}));
}

// "last_active" keeps its text; the time beside it is when it was set.
TEST_F(OperationsTest, LastActiveCarriesItsTime) {
  auto svc = Started();
  const std::string id = AddAgent(*svc, "Ava", "wechat");
  EXPECT_TRUE(AgentOf(*svc, id).LastActiveAt.empty());
  EXPECT_EQ(ReadStateFile().find("last_active_at"), std::string::npos) << "left out of the file when empty";
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"online", [&] { return bool(svc->SetAgentOnline(ctx_, id, "")); }},
      {"a reply recorded", [&] { return bool(svc->RecordGatewayConversation(ctx_, id, "hi", "hello")); }},
      {"metrics", [&] { return bool(svc->UpdateGatewayMetrics(ctx_, id, "12 ms", false)); }},
      {"the gateway's state", [&] { return bool(svc->ApplyGatewayStatus(ctx_, id, "在线", "success", "已连接", "")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = now_.Add(std::chrono::minutes(7));
    ASSERT_TRUE(c.call());
    const AgentRecord a = AgentOf(*svc, id);
    EXPECT_EQ(a.LastActive, "刚刚");
    EXPECT_EQ(a.LastActiveAt, UpdatedAtText(now_));
  }
  EXPECT_NE(ReadStateFile().find("\"last_active_at\": \"" + UpdatedAtText(now_) + "\""), std::string::npos);
}

TEST_F(OperationsTest, RecordGatewayConversation) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "wechat");
  ASSERT_TRUE(svc->ApplyGatewayStatus(ctx_, id, "异常", "danger", "连接中断", ""));
  const std::string before = ReadStateFile();
  now_ = now_.Add(std::chrono::minutes(5));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "hi", "hello"));
  EXPECT_TRUE(AgentOf(*svc, id).Conversations.empty());
  EXPECT_EQ(ReadStateFile(), before) << "nothing changes and nothing is written";

  ASSERT_TRUE(svc->SetAgentOnline(ctx_, id, ""));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "  ", " 你好，有什么可以帮你？ "));
  AgentRecord a = AgentOf(*svc, id);
  ASSERT_EQ(a.Conversations.size(), 1u);
  EXPECT_EQ(a.Conversations[0].Role, "assistant");
  EXPECT_EQ(a.Conversations[0].Content, "你好，有什么可以帮你？");
  EXPECT_EQ(a.Conversations[0].ID.rfind("msg-", 0), 0u);
  EXPECT_EQ(a.Logs.front().Title, "完成一次对话");
  EXPECT_EQ(a.Logs.front().Detail, "回复: 你好，有什么可以帮你？");
  EXPECT_EQ(a.Requests, "1");
  EXPECT_EQ(a.Connection, "已连接");
  PersonaConsoleState s = State(*svc);
  EXPECT_EQ(s.RecentActivities.front().Type, "message");
  EXPECT_EQ(s.RecentActivities.front().Detail, "Ava 回复了一条新消息");

  EXPECT_EQ(svc->RecordGatewayConversation(ctx_, "agent-none", "a", "b").error().message(),
            "agent agent-none not found");
}

TEST_F(OperationsTest, UpdateGatewayMetrics) {
  struct Case {
    const char* name;
    const char* status;
    const char* tone;
    const char* connection;
    const char* delay;
    bool success;
    const char* want_status;
    const char* want_tone;
    const char* want_connection;
    const char* want_errors;
    const char* want_delay;
    const char* want_code;  // "-": the code it had
  } cases[] = {
      {"failure while waiting", "等待中", "warning", "已停止", "", false, "等待中", "warning", "已停止", "1", "9 ms", "-"},
      {"failure while online", "在线", "success", "已连接", "1200 ms", false, "异常", "danger", "已连接", "1", "1200 ms",
       "reply_failed"},
      {"success while online", "在线", "success", "检测中", " ", true, "在线", "success", "已连接", "", "9 ms",
       "agent_online"},
      {"success after a failure", "异常", "danger", "连接中断", "80 ms", true, "在线", "success", "已连接", "", "80 ms",
       "agent_online"},
      {"success while waiting", "等待中", "warning", "已停止", "", true, "等待中", "warning", "已停止", "", "9 ms", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = Started();
    AgentRecord a;
    a.Name = "Ava";
    a.Platform = "wechat";
    a.Status = c.status;
    a.StatusTone = c.tone;
    a.Connection = a.ConnectionState = c.connection;
    a.StatusCode = "code-before";
    a.StatusDetail = "detail before";
    a.Delay = "9 ms";
    auto saved = svc->UpsertAgent(ctx_, a);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(svc->UpdateGatewayMetrics(ctx_, saved->ID, c.delay, c.success));
    AgentRecord got = AgentOf(*svc, saved->ID);
    EXPECT_EQ(got.Status, c.want_status);
    EXPECT_EQ(got.StatusTone, c.want_tone);
    EXPECT_EQ(got.Connection, c.want_connection);
    EXPECT_EQ(got.ConnectionState, c.want_connection);
    EXPECT_EQ(got.Errors, c.want_errors);
    EXPECT_EQ(got.Delay, c.want_delay);
    const bool kept = std::string(c.want_code) == "-";
    EXPECT_EQ(got.StatusCode, kept ? "code-before" : c.want_code);
    EXPECT_EQ(got.StatusDetail, kept ? "detail before" : "") << "a detail never outlives its status";
    EXPECT_EQ(got.LastActive, "刚刚");
    EXPECT_TRUE(got.Logs.empty());
    ASSERT_TRUE(svc->DeleteAgent(ctx_, saved->ID));
  }
}

TEST_F(OperationsTest, ASuccessfulReplyBringsConversationsBackAfterAFailure) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "wechat");
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, id, ""));
  ASSERT_TRUE(svc->UpdateGatewayMetrics(ctx_, id, "", false));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "dropped", "dropped"));
  EXPECT_TRUE(AgentOf(*svc, id).Conversations.empty());
  ASSERT_TRUE(svc->UpdateGatewayMetrics(ctx_, id, "120 ms", true));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "q", "a"));
  EXPECT_EQ(AgentOf(*svc, id).Conversations.size(), 2u);
}

TEST_F(OperationsTest, TestConnectionInTwoPhases) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "qq");
  auto r = svc->TestConnection(ctx_, id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Latency, "236 ms");
  EXPECT_EQ(r->Message, "连接正常");
  EXPECT_EQ(r->AgentID, id);
  AgentRecord a = AgentOf(*svc, id);
  EXPECT_EQ(a.Status, "测试中");
  EXPECT_EQ(a.StatusCode, "agent_testing");
  EXPECT_EQ(a.StatusTone, "warning");
  EXPECT_EQ(a.ConnectionState, "检测中");
  EXPECT_EQ(a.Connection, "检测中");
  EXPECT_EQ(a.Delay, "236 ms");
  ASSERT_EQ(a.Logs.size(), 2u);
  EXPECT_EQ(a.Logs[0].Title, "连接测试通过");
  EXPECT_EQ(a.Logs[0].Detail, "连接延迟 236 ms");
  EXPECT_EQ(a.Logs[1].Title, "连接测试进行中");
  EXPECT_EQ(a.Logs[1].Detail, "Ava 状态已更新");
  PersonaConsoleState s = State(*svc);
  ASSERT_EQ(s.RecentActivities.size(), 2u);
  EXPECT_EQ(s.RecentActivities[0].Type, "log");
  EXPECT_EQ(s.RecentActivities[0].Title, "测试连接成功");
  EXPECT_EQ(s.RecentActivities[0].Detail, "Agent Ava 连接正常");
  EXPECT_EQ(s.RecentActivities[1].Type, "test");
  EXPECT_EQ(s.RecentActivities[1].Title, "连接测试进行中");

  const std::string before = ReadStateFile();
  auto missing = svc->TestConnection(ctx_, "agent-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "agent agent-none not found");
  EXPECT_EQ(ReadStateFile(), before);
}

TEST_F(OperationsTest, RuntimeProfile) {
  auto svc = Started();
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("Mia", "persona-mia")));
  AgentRecord a;
  a.Name = "Ava";
  a.PersonaID = "persona-mia";
  a.Token = "secret";
  auto saved = svc->UpsertAgent(ctx_, a);
  ASSERT_TRUE(saved);
  auto profile = svc->GetAgentRuntimeProfile(ctx_, saved->ID);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Persona.Name, "Mia");
  EXPECT_EQ(profile->Agent.Token, kCredentialMask);

  AgentRecord orphan;
  orphan.ID = "agent-orphan";
  orphan.PersonaID = "persona-gone";
  ASSERT_TRUE(svc->UpsertAgent(ctx_, orphan));
  EXPECT_EQ(svc->GetAgentRuntimeProfile(ctx_, "agent-orphan").error().message(),
            "persona persona-gone not found for agent agent-orphan");
}

TEST_F(OperationsTest, IdsAreMatchedExactly) {
  auto svc = Started();
  ASSERT_TRUE(svc->UpsertPersona(ctx_, NamedPersona("Mia", "persona-Mia")));
  std::string id = AddAgent(*svc, "Ava", "qq");
  for (const std::string& wrong : {std::string("persona-mia"), std::string(" persona-Mia"), std::string("persona-Mia ")}) {
    EXPECT_EQ(svc->SetActivePersona(ctx_, wrong).error().message(), "persona " + wrong + " not found");
  }
  std::string upper = id;
  upper[0] = 'A';
  for (const std::string& wrong : {upper, id + " ", " " + id}) {
    EXPECT_EQ(svc->SetActiveAgent(ctx_, wrong).error().message(), "agent " + wrong + " not found");
    EXPECT_FALSE(svc->UpdateGatewayMetrics(ctx_, wrong, "", false));
    EXPECT_FALSE(svc->GetAgentRuntimeProfile(ctx_, wrong));
  }
  EXPECT_EQ(AgentOf(*svc, id).Errors, "");
}

}  // namespace
}  // namespace brindell::service::persona
