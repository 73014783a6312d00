// The front-end service: every operation by name, arguments as the panel
// sends them, and the hooks.
#include "service/persona/panel.h"

#include "service/persona/test_util.h"
#include "shell/bridge/services.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::persona {
namespace {

using testutil::PersonaTest;
using PersonaPanelTest = PersonaTest;

TEST_F(PersonaPanelTest, ExposesEveryOperation) {
  auto fs = NewPersonaPanelService(NewService());
  EXPECT_EQ(fs->Name(), "PersonaService");
  std::vector<std::string> want = {"ApplyGatewayStatus", "DeleteAgent",          "DeletePersona",
                                   "GetAgentRuntimeProfile", "GetConsoleState", "PauseAgent",
                                   "RecordGatewayConversation", "RestartAgent",  "SetActiveAgent",
                                   "SetActivePersona",  "SetAgentOffline",      "SetAgentOnline",
                                   "TestConnection",    "UpdateAgentSettings",  "UpdateGatewayMetrics",
                                   "UpsertAgent",       "UpsertPersona"};
  EXPECT_EQ(fs->MethodNames(), want);
}

TEST_F(PersonaPanelTest, CallsThroughTheRegistry) {
  auto svc = NewService();
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewPersonaPanelService(svc)));
  ASSERT_TRUE(registry.Services()[0]->OnStartup(ctx_));
  EXPECT_TRUE(std::filesystem::exists(StateFile()));

  auto persona = registry.Call(ctx_, "PersonaService", "UpsertPersona",
                               nlohmann::json::array({{{"name", "Mia"}, {"tags", {"calm"}}}}));
  ASSERT_TRUE(persona) << persona.error().message();
  EXPECT_EQ((*persona)["version"], "v1");
  const std::string persona_id = (*persona)["id"];

  auto agent = registry.Call(ctx_, "PersonaService", "UpsertAgent",
                             nlohmann::json::array({{{"name", "Ava"}, {"persona_id", persona_id}, {"token", "t"}}}));
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ((*agent)["persona"], "Mia");
  EXPECT_EQ((*agent)["token"], "********");
  const std::string agent_id = (*agent)["id"];

  ASSERT_TRUE(registry.Call(ctx_, "PersonaService", "SetAgentOnline", nlohmann::json::array({agent_id, "ok"})));
  ASSERT_TRUE(registry.Call(ctx_, "PersonaService", "UpdateGatewayMetrics",
                            nlohmann::json::array({agent_id, "50 ms", false})));
  auto state = registry.Call(ctx_, "PersonaService", "GetConsoleState", nlohmann::json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["agents"][0]["status"], "异常");
  EXPECT_EQ((*state)["agents"][0]["status_code"], "reply_failed");
  EXPECT_EQ((*state)["agents"][0]["errors"], "1");

  // The gateway's mark carries its code; a caller that sends none leaves none.
  for (const auto& [args, code] : {std::pair{nlohmann::json::array({agent_id, "异常", "danger", "连接中断", "断了",
                                                                     "wechat_channel_broken"}),
                                             "wechat_channel_broken"},
                                   std::pair{nlohmann::json::array({agent_id, "异常", "danger", "连接中断", "断了"}), ""}}) {
    ASSERT_TRUE(registry.Call(ctx_, "PersonaService", "ApplyGatewayStatus", args)) << args.dump();
    auto marked = registry.Call(ctx_, "PersonaService", "GetConsoleState", nlohmann::json::array());
    ASSERT_TRUE(marked);
    EXPECT_EQ((*marked)["agents"][0].value("status_code", ""), code) << args.dump();
    EXPECT_EQ((*marked)["agents"][0]["status_detail"], "断了");
  }
  EXPECT_EQ((*state)["agents"][0]["delay"], "50 ms");

  auto test = registry.Call(ctx_, "PersonaService", "TestConnection", agent_id);
  ASSERT_TRUE(test);
  EXPECT_EQ(*test, (nlohmann::json{{"ok", true}, {"latency", "236 ms"}, {"message", "连接正常"}, {"agent_id", agent_id}}));

  // A switch goes alone; a whole record, a wrong type or nothing is refused.
  auto flag = registry.Call(ctx_, "PersonaService", "UpdateAgentSettings",
                            nlohmann::json::array({agent_id, {{"keep_history", true}}}));
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_EQ((*flag)["keep_history"], true);
  EXPECT_EQ((*flag)["errors"], "1") << "the counter the gateway raised stays";
  const struct {
    nlohmann::json settings;
    std::string error;
  } refused[] = {
      {{{"keep_history", false}, {"status", "在线"}},
       "argument 2: \"status\" is not an agent setting: send only the switches that change"},
      {{{"sync_memory", "yes"}}, "argument 2: field \"sync_memory\": want boolean, got string"},
      {nlohmann::json::object(), "argument 2: no agent setting given"},
      {nlohmann::json::array(), "argument 2: agent settings must be an object"},
  };
  for (const auto& c : refused) {
    auto r =
        registry.Call(ctx_, "PersonaService", "UpdateAgentSettings", nlohmann::json::array({agent_id, c.settings}));
    ASSERT_FALSE(r) << c.settings.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.settings.dump();
  }
  EXPECT_TRUE(State(*svc).Agents[0].KeepHistory) << "a refused update changes nothing";

  auto missing = registry.Call(ctx_, "PersonaService", "DeleteAgent", nlohmann::json::array({"agent-none"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "agent agent-none not found");

  auto wrong = registry.Call(ctx_, "PersonaService", "UpsertPersona",
                             nlohmann::json::array({{{"name", "x"}, {"rationality", "high"}}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(State(*svc).Personas.size(), 1u);

  // A gateway text that is not UTF-8 still leaves the state readable.
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, agent_id, ""));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, agent_id, "bad \xff byte", "ok"));
  auto readable = registry.Call(ctx_, "PersonaService", "GetConsoleState", nlohmann::json::array());
  ASSERT_TRUE(readable) << readable.error().message();
  EXPECT_EQ((*readable)["agents"][0]["conversations"][1]["content"], "bad \uFFFD byte");

  registry.Services()[0]->OnShutdown();
  EXPECT_EQ(ReadStateFile().find(R"("token": "t")"), std::string::npos);
}

}  // namespace
}  // namespace brindell::service::persona
