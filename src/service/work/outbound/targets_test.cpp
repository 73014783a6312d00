// Delivery targets: the target forms, and resolution from explicit values,
// runtime state and the session id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent/invocation.h"
#include "service/work/outbound/outbound.h"

namespace brindell::service::work::outbound {
namespace {

// A context inside a run with this runtime state and session id.
base::Context RunContext(agent::session::StateMap state, std::string session_id = "") {
  auto inv = std::make_shared<agent::agent::Invocation>();
  inv->run_options.runtime_state = std::move(state);
  if (!session_id.empty()) {
    inv->session = std::make_shared<agent::session::Session>(agent::session::Key{"app", "u", session_id});
  }
  return agent::agent::WithInvocation(base::Context(), inv);
}

TEST(OutboundTargets, Forms) {
  struct Case {
    std::string in;
    std::optional<std::string> telegram, wecom;
  };
  const Case cases[] = {
      {"telegram:dm:42", "42", std::nullopt},
      {"telegram:dm: 42:extra", "42", std::nullopt},
      {"telegram:dm:", std::nullopt, std::nullopt},
      {"telegram:thread:-100:topic:7", "-100:topic:7", std::nullopt},
      {"-100 :topic: 7:x", "-100:topic:7", std::nullopt},
      {":topic:7", std::nullopt, std::nullopt},
      {"42:alice", "42", std::nullopt},
      {"42:789", std::nullopt, std::nullopt},
      {"42:a:b", std::nullopt, std::nullopt},
      {"bob:alice", std::nullopt, std::nullopt},
      {"42", std::nullopt, std::nullopt},
      {"group: room ", std::nullopt, "group:room"},
      {"single:", std::nullopt, std::nullopt},
      {"wecom:thread:wecom:dm:bob", std::nullopt, "single:bob"},
      {"wecom:chat:room1:user:bob", std::nullopt, "group:room1"},
      {"wecom:chat::user:bob", std::nullopt, std::nullopt},
      {"wecom:dm: bob ", std::nullopt, "single:bob"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveTelegramTarget(c.in), c.telegram) << c.in;
    EXPECT_EQ(resolveWeComTarget(c.in), c.wecom) << c.in;
  }
  EXPECT_EQ(resolveTargetValue("", "wecom:dm:bob"), (DeliveryTarget{"wecom", "single:bob"}));
  EXPECT_EQ(resolveTargetValue("slack", "42:alice"), (DeliveryTarget{"slack", "42:alice"}));
  EXPECT_EQ(resolveTargetValue("wecom", "42:alice"), (DeliveryTarget{"wecom", "42:alice"}));
}

TEST(OutboundTargets, ResolveTarget) {
  base::Context bg;
  struct Case {
    std::string channel, target;
    std::variant<DeliveryTarget, std::string> want;  // the target, or the error message
  };
  const Case cases[] = {
      {"telegram", "telegram:thread:-100:topic:7", DeliveryTarget{"telegram", "-100:topic:7"}},
      {"", " 42:alice ", DeliveryTarget{"telegram", "42"}},
      {"", "42:789", std::string("outbound: unable to resolve target")},
      {"wecom", "wecom:chat:room1:user:bob", DeliveryTarget{"wecom", "group:room1"}},
      {"wecom", "bob", std::string("outbound: invalid target for wecom: bob")},
      {" slack ", " C123 ", DeliveryTarget{"slack", "C123"}},
      {"", "", std::string("outbound: unable to resolve target")},
  };
  for (const auto& c : cases) {
    auto got = ResolveTarget(bg, c.channel, c.target);
    if (std::holds_alternative<DeliveryTarget>(c.want)) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().message();
      EXPECT_EQ(*got, std::get<DeliveryTarget>(c.want));
    } else {
      ASSERT_FALSE(got) << c.target;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

TEST(OutboundTargets, ResolveTargetFromTheRun) {
  auto from_state =
      ResolveTarget(RunContext({{"zuduvozu.delivery.channel", " wecom "}, {"zuduvozu.delivery.target", "wecom:dm:bob"}},
                               "telegram:dm:42"),
                    "", "");
  ASSERT_TRUE(from_state);
  EXPECT_EQ(*from_state, (DeliveryTarget{"wecom", "single:bob"}));

  auto from_session = ResolveTarget(RunContext({{"zuduvozu.delivery.target", 7}}, "telegram:dm:42"), "", "");
  ASSERT_TRUE(from_session);
  EXPECT_EQ(*from_session, (DeliveryTarget{"telegram", "42"}));

  // An explicit channel stays, even beside a session of another channel.
  auto mixed = ResolveTarget(RunContext({}, "telegram:dm:42"), "slack", "");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (DeliveryTarget{"slack", "42"}));

  EXPECT_FALSE(ResolveTarget(RunContext({}), "", ""));
  EXPECT_EQ(ResolveTargetFromSessionID("wecom:thread:group:r1"), (DeliveryTarget{"wecom", "group:r1"}));
  EXPECT_FALSE(ResolveTargetFromSessionID("wechat:dm:u1"));
}

TEST(OutboundTargets, RuntimeStateForTarget) {
  auto state = RuntimeStateForTarget("", "wecom:dm:bob");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (agent::session::StateMap{{"zuduvozu.delivery.channel", "wecom"},
                                              {"zuduvozu.delivery.target", "single:bob"}}));
  EXPECT_FALSE(RuntimeStateForTarget("telegram", "  "));
  EXPECT_FALSE(RuntimeStateForTarget("", "plain"));
}

}  // namespace
}  // namespace brindell::service::work::outbound
