// The plain rules of the assistant chat over IM: seed, strategy and member
// normalisation, the session copy, the account-holder test and the
// conversation keys.
#include "service/gateway/state/assistant_chat.h"

#include "service/gateway/state/state.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

// A fixed instant, so the stamped texts can be compared exactly with TimeText(kNow) and no test
// reads the clock.
const base::Time kNow = base::Time::FromUnix(1714979289);

TEST(AssistantChatRules, SeedMember) {
  const AssistantChatIMState s = defaultAssistantChatIMState(kNow);
  ASSERT_EQ(s.Platforms.size(), 3u);
  EXPECT_EQ(s.Platforms[0].Key, "wechat");
  EXPECT_TRUE(s.Platforms[0].Enabled && s.Platforms[0].SupportsQRCode && s.Platforms[0].SupportsConfirmBind);
  EXPECT_EQ(s.Platforms[0].StatusLabel, "可扫码绑定");
  EXPECT_EQ(s.Platforms[1].Key, "qq");
  EXPECT_EQ(s.Platforms[2].Key, "feishu");
  EXPECT_EQ(s.Platforms[2].Label, "飞书");
  // WeChat is row 0, so the loop starts at 1. The negated "or" demands that all three flags are
  // false in both other rows.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(s.Platforms[i].Enabled || s.Platforms[i].SupportsQRCode || s.Platforms[i].SupportsConfirmBind);
    EXPECT_EQ(s.Platforms[i].StatusLabel, "暂未接入");
  }
  EXPECT_TRUE(s.Bindings.empty() && s.Sessions.empty() && s.SessionEpochs.empty());
  EXPECT_EQ(s.Strategy.Mode, "auto");
  EXPECT_EQ(s.Strategy.AutoPreference, "balanced");
  // The seed writes "Balanced" with a capital, while normalising a blank label builds "Auto ·
  // balanced" from the stored preference. The two texts differ on purpose here and in the tests
  // below, so they can't share one constant.
  EXPECT_EQ(s.Strategy.DisplayLabel, "Auto · Balanced");
  EXPECT_EQ(s.Strategy.UpdatedAt, TimeText(kNow));
  EXPECT_EQ(s.UpdatedAt, TimeText(kNow));
}

TEST(AssistantChatRules, StrategyNormalisationTable) {
  struct Case {
    AssistantChatIMStrategy in;
    std::string mode;
    std::string preference;
    std::string label;
  };
  // Inputs follow the field order: mode, preference, manual name, resolved name, model label,
  // display label, update time. " MANUAL " is trimmed and lowered, and its blank display label
  // takes the model label before the manual name; without a model label "m1" is used, and with
  // neither the word "Manual". The unknown mode "smart" becomes "auto", whose label is built from
  // the cleaned preference, so " Speed " gives "Auto · speed". A label already given is only
  // trimmed.
  const Case cases[] = {
      {{" MANUAL ", "", " m1 ", "", " 模型一 ", "  ", "t"}, "manual", "balanced", "模型一"},
      {{"Manual", "", " m1 ", "", "", "", ""}, "manual", "balanced", "m1"},
      {{"manual", "", "", "", "", "", ""}, "manual", "balanced", "Manual"},
      {{"smart", " Speed ", "", "", "", "", ""}, "auto", "speed", "Auto · speed"},
      {{"", " ", "", "", "", "", ""}, "auto", "balanced", "Auto · balanced"},
      {{"auto", "quality", "", "", "", " 我的标签 ", ""}, "auto", "quality", "我的标签"},
  };
  for (const Case& c : cases) {
    const AssistantChatIMStrategy out = normalizeAssistantChatStrategy(c.in);
    EXPECT_EQ(out.Mode, c.mode) << c.in.Mode;
    EXPECT_EQ(out.AutoPreference, c.preference) << c.in.Mode;
    EXPECT_EQ(out.DisplayLabel, c.label) << c.in.Mode;
    // Cleaning doesn't count as an edit: the stamp "t" stays "t" and an empty stamp stays empty.
    EXPECT_EQ(out.UpdatedAt, c.in.UpdatedAt);
  }
  // Three different letters, so a text copied into the wrong field would show.
  const AssistantChatIMStrategy trimmed = normalizeAssistantChatStrategy({"manual", "", " a ", " b ", " c ", "", ""});
  EXPECT_EQ(trimmed.ManualModelName, "a");
  EXPECT_EQ(trimmed.ResolvedModelName, "b");
  EXPECT_EQ(trimmed.ModelLabel, "c");
}

TEST(AssistantChatRules, MemberNormalisationFillsOnlyWhatIsMissing) {
  AssistantChatIMState read;  // as a file without the member reads
  const AssistantChatIMState n = normalizeAssistantChatIMState(read, kNow);
  EXPECT_EQ(n.Platforms.size(), 3u);
  EXPECT_EQ(n.Strategy.Mode, "auto");
  EXPECT_EQ(n.Strategy.DisplayLabel, "Auto · balanced");
  // Only the member's own stamp is filled with now; the strategy's stays empty because normalising
  // it takes no time.
  EXPECT_EQ(n.Strategy.UpdatedAt, "");
  EXPECT_EQ(n.UpdatedAt, TimeText(kNow));

  AssistantChatIMState kept;
  // One row is enough to count as present: the list is kept as it is and not topped up to the
  // three defaults.
  kept.Platforms = {AssistantChatIMPlatformInfo{"wechat", "WX", true, "", "", true, true}};
  // No binding has this id, yet it must survive, since normalisation doesn't clear an active id
  // that points nowhere.
  kept.ActiveBindingID = "assistant-chat-binding-none";
  kept.UpdatedAt = "earlier";
  // Goes through the clone to show that it follows the same rules; "earlier" would turn into
  // TimeText(kNow) if a given stamp were overwritten.
  const AssistantChatIMState k = cloneAssistantChatIMState(kept, kNow);
  EXPECT_EQ(k.Platforms, kept.Platforms);
  EXPECT_EQ(k.ActiveBindingID, "assistant-chat-binding-none");
  EXPECT_EQ(k.UpdatedAt, "earlier");
}

TEST(AssistantChatRules, TheSessionCopyHoldsAssistantChatSessionsNewestFirst) {
  GatewayState s;
  auto session = [](std::string id, std::string target, std::string created) {
    QRCodeSession q;
    q.ID = std::move(id);
    q.TargetType = std::move(target);
    q.CreatedAt = std::move(created);
    return q;
  };
  // "p" has another target and "x" differs in case, so both drop out although they are the newest.
  // "b" passes because its target is trimmed. The times share one fixed-width UTC form, so
  // comparing bytes also orders them by time: "b" at 08:00 leads, then "a" and "c", which tie at
  // 07:00 and keep their list order.
  s.Sessions = {session("a", "assistant_chat", "2024-05-06T07:00:00Z"), session("p", "persona", "2024-05-06T09:00:00Z"),
                session("b", " assistant_chat ", "2024-05-06T08:00:00Z"), session("x", "Assistant_Chat", "2024-05-06T10:00:00Z"),
                session("c", "assistant_chat", "2024-05-06T07:00:00Z")};
  SyncAssistantChatSessions(s);
  std::vector<std::string> ids;
  for (const auto& q : s.AssistantChatIM.Sessions) ids.push_back(q.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(AssistantChatRules, AnAccountHeldByAnActivePersonaBinding) {
  QRCodeSession session;
  session.Platform = "wechat";
  session.AccountID = "bot-1";
  PlatformCredential credential;
  // The padding makes the match with "bot-1" depend on trimming.
  credential.AccountID = " bot-1 ";
  credential.Token = "t";

  auto persona = [](std::string id, std::string status, std::string account, std::string name, std::string agent) {
    BindingRecord b;
    b.ID = std::move(id);
    b.Platform = "wechat";
    b.Status = std::move(status);
    b.Credential.AccountID = std::move(account);
    // Differs from the "t" of the credential under test, so a match can't come from the token.
    b.Credential.Token = "tok";
    b.DisplayName = std::move(name);
    b.AgentID = std::move(agent);
    return b;
  };
  struct Case {
    const char* what;
    BindingRecord binding;
    bool listed_active;
    std::string holder;
  };
  // The first three rows trace the name given back: display name, then agent id, then a fixed
  // text, with a single space counting as blank. The next two show that both marks are needed, the
  // status "active" and the entry in ActiveBindings; either one alone gives no holder.
  const Case cases[] = {
      {"same account", persona("binding-1", "active", "bot-1", "小雅", "agent-1"), true, "小雅"},
      {"blank name", persona("binding-1", "active", "bot-1", " ", "agent-1"), true, "agent-1"},
      {"no name, no agent", persona("binding-1", "active", "bot-1", "", ""), true, "虚拟人物"},
      {"inactive", persona("binding-1", "inactive", "bot-1", "小雅", "agent-1"), true, ""},
      {"not the active one", persona("binding-1", "active", "bot-1", "小雅", "agent-1"), false, ""},
      {"another account", persona("binding-1", "active", "bot-2", "小雅", "agent-1"), true, ""},
  };
  for (const Case& c : cases) {
    GatewayState s;
    s.Bindings = {c.binding};
    if (c.listed_active) s.ActiveBindings["wechat"] = c.binding.ID;
    EXPECT_EQ(AssistantChatCredentialHolder(s, session, credential), c.holder) << c.what;
  }

  // The scanning user also counts when the account ids differ.
  GatewayState s;
  // "bot-9" rules out a match by account, leaving the external user id as the only way to be
  // found.
  BindingRecord by_user = persona("binding-1", "active", "bot-9", "小雅", "agent-1");
  by_user.ExternalUserID = " owner ";
  s.Bindings = {by_user};
  s.ActiveBindings["wechat"] = "binding-1";
  QRCodeSession scanned = session;
  scanned.ScannedUserID = "owner";
  EXPECT_EQ(AssistantChatCredentialHolder(s, scanned, credential), "小雅");
  // The same state without a scanned user finds nobody, which proves that the match above came
  // from the user id.
  EXPECT_EQ(AssistantChatCredentialHolder(s, session, credential), "");
  // Only a WeChat session with a complete credential takes part.
  QRCodeSession qq = scanned;
  // Only the platform changes, so the user id would still match if the platform weren't checked.
  qq.Platform = "qq";
  EXPECT_EQ(AssistantChatCredentialHolder(s, qq, credential), "");
  // The scanned user would match here too; the empty account id and token must rule it out.
  EXPECT_EQ(AssistantChatCredentialHolder(s, scanned, PlatformCredential{}), "");
}

TEST(AssistantChatRules, ConversationKeys) {
  auto keys = assistantChatWechatSessionBaseKeys("assistant-chat-binding-1", "binding-2", " wx-user ");
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->UserID, "assistant-chat:wechat:wx-user");
  EXPECT_EQ(keys->SessionBase, "assistant-chat:assistant-chat-binding-1:wechat:wx-user");
  // The zero bytes are added as single characters, because a literal holding them would be cut at
  // the first one when turned into a string.
  EXPECT_EQ(keys->EpochKey, std::string("assistant-chat-binding-1") + '\0' + "wechat" + '\0' + "wx-user");

  // A chat binding id of only spaces counts as blank, so the persona binding id takes its place;
  // with both blank the plain word "binding" stands in.
  EXPECT_EQ(assistantChatWechatSessionBaseKeys(" ", "binding-2", "u")->SessionBase, "assistant-chat:binding-2:wechat:u");
  EXPECT_EQ(assistantChatWechatSessionBaseKeys("", "", "u")->SessionBase, "assistant-chat:binding:wechat:u");

  // Three states of the epoch entry: absent and blank both leave the base as it is, and " e-1 " is
  // trimmed before it is appended.
  std::map<std::string, std::string> epochs;
  EXPECT_EQ(AssistantChatSessionID(*keys, epochs), keys->SessionBase);
  epochs[keys->EpochKey] = "  ";
  EXPECT_EQ(AssistantChatSessionID(*keys, epochs), keys->SessionBase);
  epochs[keys->EpochKey] = " e-1 ";
  EXPECT_EQ(AssistantChatSessionID(*keys, epochs), keys->SessionBase + ":e-1");

  // The binding id is good, so the error can come only from the sender, which is nothing but white
  // space.
  auto blank = assistantChatWechatSessionBaseKeys("assistant-chat-binding-1", "", " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "wechat assistant chat user id is empty");
}

}  // namespace
}  // namespace brindell::service::gateway
