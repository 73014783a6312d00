#include "service/persona/rules.h"

#include "service/persona/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::service::persona {
namespace {

TEST(PersonaRulesTest, BumpVersion) {
  struct Case {
    const char* stored;
    const char* want;
  } cases[] = {
      {"v1", "v2"}, {"v9", "v10"}, {"3", "v4"},  {"v2.5", "v3"}, {"", "v1"},   {"beta", "v1"},
      {"V2", "v1"}, {"v 7", "v8"}, {"+4", "v5"}, {"v-1", "v0"},  {"vv2", "v1"}, {"v12rc", "v13"},
  };
  for (const auto& c : cases) EXPECT_EQ(bumpVersion(c.stored), c.want) << c.stored;
}

TEST(PersonaRulesTest, IncrementCounter) {
  struct Case {
    const char* counter;
    const char* want;
  } cases[] = {
      {"", "1"},
      {"  ", "1"},
      {"41", "42"},
      {"1,234", "1235"},
      {" 7 ", "8"},
      {"+3", "4"},
      {"-1", "0"},
      {"n/a", "n/a"},
      {"1,2x", "12x"},
      {"99999999999999999999", "99999999999999999999"},
      {"9223372036854775807", "9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(incrementCounter(c.counter), c.want) << c.counter;
}

TEST(PersonaRulesTest, PlatformKey) {
  struct Case {
    const char* platform;
    const char* want;
  } cases[] = {
      {"WeChat", "wechat"}, {" wechat ", "wechat"}, {"微信", "wechat"}, {" 微信 ", "wechat"},
      {"QQ", "qq"},         {"飞书", "feishu"},     {"Feishu", "feishu"}, {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePlatformKey(c.platform), c.want) << c.platform;
}

TEST(PersonaRulesTest, ModelSelection) {
  struct Case {
    const char* text;
    const char* image;
    const char* voice;
    const char* custom;
    AgentModelSelection want;
  } cases[] = {
      {" qwen ", "", "", "ignored", {"qwen", "", ""}},
      {"", " sd ", "", "", {"", "sd", ""}},
      {"", "", "", R"({"image": " sd "})", {"", "sd", ""}},
      {"", "", "", R"({"Text":"a","voice":"v"})", {"a", "", "v"}},
      {"", "", "", " qwen3-8b ", {"qwen3-8b", "", ""}},
      {"", "", "", R"({"text":"  "})", {R"({"text":"  "})", "", ""}},
      {"", "", "", R"({"text":1})", {R"({"text":1})", "", ""}},
      {"", "", "", "[1]", {"[1]", "", ""}},
      {"", "", "", "   ", {"", "", ""}},
  };
  for (const auto& c : cases) {
    AgentModelSelection got = normalizeAgentModelSelection(c.text, c.image, c.voice, c.custom);
    EXPECT_EQ(got.Text, c.want.Text) << c.custom;
    EXPECT_EQ(got.Image, c.want.Image) << c.custom;
    EXPECT_EQ(got.Voice, c.want.Voice) << c.custom;
  }
}

TEST(PersonaRulesTest, ConversationSummaryCutsOnWholeCharacters) {
  const std::string ten_chars = "一二三四五六七八九十";  // 30 bytes
  const std::string nine_chars = "一二三四五六七八九";
  const std::string exact28 = "一二三四五六七八九1";  // 27 + 1 bytes
  const std::string reply41 = std::string(39, 'r') + "é";  // 41 bytes, é spans bytes 40-41
  struct Case {
    std::string user;
    std::string reply;
    std::string want;
  } cases[] = {
      {ten_chars, "好", "用户: " + nine_chars + "... | 回复: 好"},
      {exact28, "好", "用户: " + exact28 + " | 回复: 好"},
      {"  hi  ", reply41, "用户: hi | 回复: " + std::string(39, 'r') + "..."},
      {"hi", std::string(40, 'r'), "用户: hi | 回复: " + std::string(40, 'r')},
      {"   ", " 回复内容 ", "回复: 回复内容"},
      {"只有用户", "", "收到新消息并完成处理"},
      {"", "", "收到新消息并完成处理"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeGatewayConversation(c.user, c.reply), c.want) << c.user;
}

TEST(PersonaRulesTest, StripDemoRecordsKeepsOrderAndNullLists) {
  PersonaConsoleState s;
  s.ActivePersonaID = "persona-companion";
  s.ActiveAgentID = "agent-2";
  s.Personas = {PersonaRecord{.ID = "persona-mine"}, PersonaRecord{.ID = "persona-assistant"},
                PersonaRecord{.ID = "persona-other"}};
  s.Agents = {AgentRecord{.ID = "agent-1"}, AgentRecord{.ID = "agent-x", .PersonaID = "persona-expert"},
              AgentRecord{.ID = "agent-mine", .PersonaID = "persona-mine"}};
  s.Agents.back().Logs = {ActivityRecord{.ID = "log-1", .TargetID = "agent-1"}};
  s.RecentActivities = {ActivityRecord{.ID = "a1", .TargetID = "agent-3"}};
  PersonaConsoleState out = stripDemoRecords(s);
  ASSERT_EQ(out.Personas.size(), 2u);
  EXPECT_EQ(out.Personas[0].ID, "persona-mine");
  EXPECT_EQ(out.Personas[1].ID, "persona-other");
  ASSERT_EQ(out.Agents.size(), 1u);
  EXPECT_EQ(out.Agents[0].ID, "agent-mine");
  EXPECT_EQ(out.Agents[0].Logs.size(), 1u) << "agent logs are not filtered";
  EXPECT_TRUE(out.RecentActivities.empty());
  EXPECT_FALSE(out.RecentActivities.IsNull()) << "a list that had entries stays a list";
  EXPECT_EQ(out.ActivePersonaID, "");
  EXPECT_EQ(out.ActiveAgentID, "");

  PersonaConsoleState empty = stripDemoRecords(PersonaConsoleState{});
  EXPECT_TRUE(empty.Personas.IsNull());
  EXPECT_TRUE(empty.Agents.IsNull());
  EXPECT_TRUE(empty.RecentActivities.IsNull());
}

TEST(PersonaRulesTest, NormalizeAgentDefaults) {
  AgentRecord a;
  a.CustomModel = "  qwen  ";
  AgentRecord out = normalizeAgent(a);
  EXPECT_EQ(out.Avatar, kDefaultAvatar);
  EXPECT_EQ(out.StatusTone, "info");
  EXPECT_EQ(out.Status, "");
  EXPECT_EQ(out.ModelStrategy, "auto");
  EXPECT_EQ(out.ModelSelection.Text, "qwen");
  EXPECT_EQ(out.CustomModel, "qwen");
  EXPECT_FALSE(out.Capabilities.IsNull());
  EXPECT_FALSE(out.Logs.IsNull());
  EXPECT_FALSE(out.Conversations.IsNull());
}

TEST(PersonaRulesTest, FileBytesOfALoadedEmptyObject) {
  auto decoded = DecodeConsoleState("{}");
  ASSERT_TRUE(decoded) << decoded.error().message();
  PersonaConsoleState s = normalizeConsoleState(*decoded, base::Time::FromUnix(0));
  s.UpdatedAt = "2024-05-06T07:08:09Z";
  EXPECT_EQ(EncodeConsoleState(s),
            "{\n"
            "  \"active_persona_id\": \"\",\n"
            "  \"active_agent_id\": \"\",\n"
            "  \"personas\": null,\n"
            "  \"agents\": null,\n"
            "  \"recent_activities\": null,\n"
            "  \"memory\": {\n"
            "    \"long_term_enabled\": false,\n"
            "    \"cross_platform_shared\": false,\n"
            "    \"storage_location\": \"local\",\n"
            "    \"storage_location_label\": \"本地\"\n"
            "  },\n"
            "  \"capabilities\": null,\n"
            "  \"updated_at\": \"2024-05-06T07:08:09Z\"\n"
            "}");
}

TEST(PersonaRulesTest, FileBytesEscapeAndOmitEmpty) {
  PersonaConsoleState s;
  s.RecentActivities = {ActivityRecord{.ID = "a", .Title = "<b>&</b>"}};
  AgentRecord agent;
  agent.ID = "agent-x";
  s.Agents = {agent};
  std::string text = EncodeConsoleState(s);
  EXPECT_NE(text.find(R"("title": "\u003cb\u003e\u0026\u003c/b\u003e")"), std::string::npos) << text;
  // An entry, or an agent, from before the codes and times writes back as it was read.
  for (const char* key : {"target_id", "custom_model", "\"code\"", "params", "last_active_at"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_NE(text.find(R"("capabilities": null)"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  agent.CustomModel = "m";
  agent.Capabilities.MarkPresent();
  s.Agents = {agent};
  s.RecentActivities[0].TargetID = "agent-x";
  s.RecentActivities[0].Code = "agent_online";
  s.RecentActivities[0].Params = {{"name", "Ava"}};
  s.Agents[0].LastActiveAt = "2024-05-06T07:08:09Z";
  text = EncodeConsoleState(s);
  EXPECT_NE(text.find(R"("code": "agent_online",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name": "Ava")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_active_at": "2024-05-06T07:08:09Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("custom_model": "m")"), std::string::npos);
  EXPECT_NE(text.find(R"("target_id": "agent-x")"), std::string::npos);
  EXPECT_NE(text.find(R"("capabilities": [])"), std::string::npos);
}

TEST(PersonaRulesTest, SeedState) {
  PersonaConsoleState s = defaultPersonaConsoleState(base::Time::FromUnix(0));
  EXPECT_FALSE(s.Personas.IsNull());
  EXPECT_FALSE(s.Agents.IsNull());
  EXPECT_FALSE(s.RecentActivities.IsNull());
  EXPECT_TRUE(s.Memory.LongTermEnabled);
  ASSERT_EQ(s.Capabilities.size(), 5u);
  EXPECT_EQ(s.Capabilities[0].Key, "text");
  EXPECT_EQ(s.Capabilities[4].Key, "voice");
  EXPECT_FALSE(s.Capabilities[4].Enabled);
  EXPECT_TRUE(s.Capabilities[4].Locked);
  EXPECT_NE(EncodeConsoleState(s).find(R"("personas": [],)"), std::string::npos);
}

TEST(PersonaRulesTest, DecodeRefusesWrongTypes) {
  const char* bad[] = {
      "{", "[]", R"({"personas":[{"rationality":"x"}]})", R"({"personas":[{"usage_count":1.5}]})",
      R"({"agents":{}})", R"({"memory":{"long_term_enabled":"yes"}})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeConsoleState(text)) << text;
  auto ok = DecodeConsoleState(R"({"Active_Persona_ID":"p","extra":1,"personas":[{"id":"p","usage_count":3}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ActivePersonaID, "p");
  EXPECT_EQ(ok->Personas.at(0).UsageCount, 3);
}

}  // namespace
}  // namespace brindell::service::persona
