// The plain rules of the gateway state: seed, normalisation, copies and
// masks, the expiry sweep, the effective credential of a binding, and the
// bounds of the stored history.
#include "service/gateway/state/state.h"

#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/state/state_file.h"

#include "base/text/json.h"
#include "service/gateway/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::service::gateway {
namespace {

using testutil::GatewayTest;

// Passed in wherever a call needs the current time, so no result here hangs on the real clock.
const base::Time kNow = base::Time::FromUnix(1714979289);  // 2024-05-06T07:08:09Z

// Gives a time in the form sessions store it, so rows can be written as offsets from kNow.
std::string Stamp(std::int64_t unix_sec) { return base::Time::FromUnix(unix_sec).FormatRFC3339(); }

// Runs each row on a fresh state with one session. A row that expires must change status, label,
// message and update time together; any other must leave the session equal to what went in.
TEST(GatewayStateRules, ExpiryTable) {
  struct Case {
    std::string status;
    std::string expires_at;
    bool expired;
  };
  // Only pending and scanned sessions can expire; final ones keep their status even an hour past
  // the time. A time that is blank or can't be read counts as no expiry. The last row is one
  // second before kNow, but has a space for the T and no zone, so it is unreadable rather than
  // past.
  const Case cases[] = {
      {"pending", Stamp(kNow.Unix() - 1), true},
      {"scanned", Stamp(kNow.Unix() - 1), true},
      {"pending", Stamp(kNow.Unix()), false},  // strictly after only
      {"pending", Stamp(kNow.Unix() + 60), false},
      {"bound", Stamp(kNow.Unix() - 3600), false},
      {"failed", Stamp(kNow.Unix() - 3600), false},
      {"canceled", Stamp(kNow.Unix() - 3600), false},
      {"pending", "", false},
      {"pending", "   ", false},
      {"pending", "yesterday", false},
      {"pending", "2024-05-06 07:08:08", false},
  };
  for (const Case& c : cases) {
    GatewayState s = defaultGatewayState(kNow);
    QRCodeSession session;
    session.ID = "session-1";
    session.Status = c.status;
    session.StatusLabel = "等待扫码";
    session.ExpiresAt = c.expires_at;
    // Not a real time, so the whole-session comparison below also catches a sweep that stamps a
    // session it did not expire.
    session.UpdatedAt = "before";
    s.Sessions.push_back(session);
    // With a single session in the list, the returned value has to agree with whether that session
    // changed.
    EXPECT_EQ(ExpireSessions(s, kNow), c.expired) << c.status << " " << c.expires_at;
    const QRCodeSession& after = s.Sessions[0];
    if (c.expired) {
      EXPECT_EQ(after.Status, "expired");
      EXPECT_EQ(after.StatusLabel, "二维码已过期");
      EXPECT_EQ(after.Message, "二维码已过期，请重新发起绑定");
      EXPECT_EQ(after.UpdatedAt, TimeText(kNow));
    } else {
      EXPECT_EQ(after, session) << c.status << " " << c.expires_at;
    }
  }
}

// Gives normalisation a state with gaps: no platform list, a session without a target type, a
// binding without a token and no active binding. Only the gaps may be filled, so the session
// already marked as the assistant chat's keeps its type.
TEST(GatewayStateRules, NormalisationFillsDefaultsAndPicksTheActiveWechatBinding) {
  GatewayState s;
  QRCodeSession no_type;
  no_type.ID = "session-a";
  QRCodeSession chat;
  chat.ID = "session-b";
  chat.TargetType = "assistant_chat";
  s.Sessions = {no_type, chat};
  PlatformCredential platform_cred;
  platform_cred.ID = "cred-1";
  platform_cred.Platform = "wechat";
  platform_cred.AccountID = "bot-1";
  platform_cred.Token = "tok-1";
  s.Credentials = {platform_cred};
  // The order matters. The first binding is complete but inactive, so it is passed over; the
  // second and third are both active, and the earlier one must win.
  s.Bindings = {
      testutil::WechatBinding("binding-offline", "agent-0", "inactive", "bot-0", "tok-0"),
      // Incomplete: it takes the platform's credential, with its label filled.
      testutil::WechatBinding("binding-first", "agent-1", "active", "bot-x", ""),
      testutil::WechatBinding("binding-second", "agent-2", "active", "bot-2", "tok-2"),
  };

  GatewayState n = normalizeState(s, kNow);
  EXPECT_EQ(n.PlatformSupports, defaultPlatformSupport());
  EXPECT_EQ(n.Sessions[0].TargetType, "persona");
  EXPECT_EQ(n.Sessions[1].TargetType, "assistant_chat");
  PlatformCredential want = platform_cred;
  want.Label = "微信";
  // The platform's credential replaces the binding's own as a whole and is not merged with it:
  // account bot-x gives way to bot-1 along with the missing token.
  EXPECT_EQ(n.Bindings[1].Credential, want);
  EXPECT_EQ(n.ActiveBindings, (Object<std::string>{{"wechat", "binding-first"}}));
  EXPECT_EQ(n.UpdatedAt, TimeText(kNow));

  // An entry the file names stays; a blank one is replaced.
  s.ActiveBindings = {{"wechat", "binding-second"}};
  EXPECT_EQ(normalizeState(s, kNow).ActiveBindings.at("wechat"), "binding-second");
  s.ActiveBindings = {{"wechat", ""}};
  EXPECT_EQ(normalizeState(s, kNow).ActiveBindings.at("wechat"), "binding-first");
}

// Covers two lookups that tell a blank value from a missing one: which credential a binding uses,
// and how an active binding is set or removed.
TEST(GatewayStateRules, EffectiveCredentialAndActiveBindingUpdate) {
  Array<PlatformCredential> creds(2);
  creds[0].Platform = "qq";
  creds[0].AppID = "app";
  creds[1].Platform = "wechat";
  creds[1].Label = "WeChat";
  creds[1].AccountID = "bot";
  BindingRecord complete = testutil::WechatBinding("b1", "a1", "active", "own", "own-token");
  // A complete credential of the binding's own wins, although the list has an entry for the same
  // platform.
  EXPECT_EQ(credentialForBinding(creds, complete), complete.Credential);
  // Not complete itself, the platform's entry is taken as it is, untested.
  BindingRecord bare = testutil::WechatBinding("b2", "a2", "active", " ", "t");
  // The account is a single space, which counts as missing even though the token is set. The entry
  // returned has no token itself.
  EXPECT_EQ(credentialForBinding(creds, bare), creds[1]);
  bare.Platform = "feishu";
  // A platform without an entry gives an empty credential, not an error.
  EXPECT_EQ(credentialForBinding(creds, bare), PlatformCredential{});

  GatewayState s;
  SetActiveBinding(s, " wechat ", " binding-1 ");
  // The platform is trimmed before it becomes the key, while the binding ID is stored with its
  // spaces.
  EXPECT_EQ(s.ActiveBindings, (Object<std::string>{{"wechat", " binding-1 "}}));
  SetActiveBinding(s, "  ", "binding-2");
  SetActiveBinding(s, "qq", "");
  // A blank platform is ignored, and an empty ID for a platform without an entry adds none, so the
  // wechat entry is still the only one.
  EXPECT_EQ(s.ActiveBindings.size(), 1u);
  // An ID of white space removes the platform's entry instead of storing a blank one.
  SetActiveBinding(s, "wechat", "  ");
  EXPECT_TRUE(s.ActiveBindings.empty());
}

// Puts a different secret in each place that can hold one: platform credential, binding, session
// and assistant chat.
TEST(GatewayStateRules, MaskedCopiesHideEverySecretAndKeepEmptyOnesEmpty) {
  GatewayState s = defaultGatewayState(kNow);
  PlatformCredential c;
  c.ClientSecret = "qq-secret";
  c.Token = "";
  s.Credentials = {c};
  s.Bindings = {testutil::WechatBinding("b", "a", "active", "bot", "binding-token")};
  QRCodeSession session;
  session.Token = "session-token";
  s.Sessions = {session};
  AssistantChatBindingRecord chat;
  chat.Credential.Token = "chat-token";
  s.AssistantChatIM.Bindings = {chat};
  s.AssistantChatIM.Sessions = {session};

  GatewayState copy = cloneState(s, kNow);
  GatewayState masked = MaskedState(copy);
  const std::string text = base::EncodeJSON(ToJSON(masked));
  // Searching the whole encoded text also finds a secret in a field that the checks below do not
  // name.
  for (const char* secret : {"qq-secret", "binding-token", "session-token", "chat-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(masked.Credentials[0].ClientSecret, kSecretMask);
  // An empty token is not masked, so a reader can still tell an unset secret from a set one.
  EXPECT_EQ(masked.Credentials[0].Token, "");
  EXPECT_EQ(masked.AssistantChatIM.Sessions[0].Token, kSecretMask);
  // The copy is the state's own; masking it left the original alone.
  EXPECT_EQ(copy, s);
}

TEST(GatewayStateRules, FileFormOfTheSeedAndOfOmittedKeys) {
  GatewayState s = defaultGatewayState(kNow);
  const std::string text = EncodeGatewayState(s);
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  // Position 1 is right after the opening brace, so this fixes three things at once: bindings is
  // the first key, the indent is two spaces, and an empty list is written as [] and not null.
  EXPECT_EQ(text.find("\n  \"bindings\": [],"), 1u) << text;
  EXPECT_TRUE((*j)["active_bindings"].is_object() && (*j)["active_bindings"].empty());
  ASSERT_EQ((*j)["platform_support"].size(), 2u);
  EXPECT_EQ((*j)["platform_support"][0]["key"], "wechat");
  EXPECT_EQ((*j)["platform_support"][1]["auth_mode"], "credentials");
  EXPECT_TRUE((*j)["assistant_chat_im"]["bindings"].is_array());
  EXPECT_FALSE((*j)["assistant_chat_im"].contains("session_epochs"));
  EXPECT_NE(text.back(), '\n');

  QRCodeSession untyped;
  untyped.ID = "session-x";
  untyped.Message = "<a&b>";
  s.Sessions = {untyped};
  const std::string with_session = EncodeGatewayState(s);
  // An empty target type leaves its key out. The round trip below must bring it back empty, since
  // filling in persona is the work of normalizeState and not of decoding.
  EXPECT_EQ(with_session.find("target_type"), std::string::npos);
  // Angle brackets and ampersands are written as unicode escapes; decoding has to restore the
  // plain characters.
  EXPECT_NE(with_session.find("\\u003ca\\u0026b\\u003e"), std::string::npos);
  auto back = DecodeGatewayState(with_session);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// A session of the target, in the given status, with its QR image.
QRCodeSession TargetSession(const std::string& id, const std::string& target, const std::string& agent,
                            const std::string& status) {
  QRCodeSession s;
  s.ID = id;
  s.Platform = "wechat";
  s.TargetType = target;
  s.AgentID = agent;
  s.Status = status;
  s.QRCodeDataURL = "data:image/png;base64,iVBORw0KGgo=";
  // The text carries the session's ID, so a test can see that pruning clears the image and leaves
  // the QR text alone.
  s.QRCodePayload = "qr-" + id;
  return s;
}

TEST(GatewayStateRules, PruningKeepsTheNewestFinalSessionsOfEachTargetAndEveryOpenOne) {
  // Newest first, as the list holds them: agent a has 10 final logins with
  // an open one among them, agent b 2 final, the assistant chat 9 final
  // ones (one of them written with a blank target, which reads as persona).
  Array<QRCodeSession> sessions;
  for (int i = 0; i < 10; ++i) {
    // Mixes two final statuses, which count together towards the one limit of the target.
    sessions.push_back(TargetSession("a" + std::to_string(i), "persona", "agent-a", i % 2 ? "canceled" : "expired"));
    if (i == 4) sessions.push_back(TargetSession("a-open", "persona", "agent-a", "scanned"));
  }
  for (int i = 0; i < 2; ++i) sessions.push_back(TargetSession("b" + std::to_string(i), "", "agent-b", "bound"));
  for (int i = 0; i < 9; ++i) {
    sessions.push_back(TargetSession("c" + std::to_string(i), " assistant_chat ", "", "failed"));
  }
  Array<QRCodeSession> pruned = sessions;
  // The limit is 8 per target: agent a loses a8 and a9 of its ten, the assistant chat loses c8 of
  // its nine, and agent b with two loses none.
  EXPECT_EQ(PruneSessions(pruned), 3u);
  std::vector<std::string> kept;
  for (const auto& s : pruned) {
    kept.push_back(s.ID);
    // Checks both directions: a final session has no image left, and the open one still has its
    // own.
    EXPECT_EQ(s.QRCodeDataURL.empty(), s.Status != "scanned") << s.ID << ": final sessions lose their image";
    EXPECT_EQ(s.QRCodePayload, "qr-" + s.ID);
  }
  // The open session keeps its place between a4 and a5 and takes up none of the eight places, so
  // a7 is still kept.
  const std::vector<std::string> want = {"a0", "a1", "a2", "a3", "a4", "a-open", "a5", "a6", "a7",
                                         "b0", "b1", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  EXPECT_EQ(kept, want);

  // A file read at start-up bounds the open sessions of a target too: each
  // would get a poller.
  Array<QRCodeSession> open;
  for (int i = 0; i < 10; ++i) open.push_back(TargetSession("o" + std::to_string(i), "persona", "agent-a", "pending"));
  // Without the flag ten open sessions all stay, which leaves the list whole for the next call;
  // that one drops o8 and o9.
  EXPECT_EQ(PruneSessions(open), 0u);
  EXPECT_EQ(PruneSessions(open, true), 2u);
  EXPECT_EQ(open.back().ID, "o7");
  EXPECT_FALSE(open.back().QRCodeDataURL.empty());
}

TEST(GatewayStateRules, TheStoredFormHoldsNoSecondCopyOfTheAssistantChatSessions) {
  GatewayState s = defaultGatewayState(kNow);
  s.Sessions = {TargetSession("c0", "assistant_chat", "", "pending")};
  s.AssistantChatIM.Sessions = s.Sessions;
  GatewayState stored = StoredState(s);
  EXPECT_TRUE(stored.AssistantChatIM.Sessions.empty());
  EXPECT_EQ(stored.Sessions, s.Sessions);
  // What the file holds reads back whole, the copy made again from the list.
  auto back = ReadStateText(EncodeGatewayState(stored));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->damage, "");
  // The stored form left this copy empty, so it has to be rebuilt before the comparison below can
  // hold.
  SyncAssistantChatSessions(back->state);
  EXPECT_EQ(back->state.AssistantChatIM.Sessions, s.Sessions);
}

TEST(GatewayStateRules, SessionTextsPastTheirBoundsAreRefused) {
  const struct {
    std::string field;
    // A pointer to the member lets one loop fill any of the text fields, while the field name is
    // what the error message must contain.
    std::string QRCodeSession::*member;
    std::size_t size;
    bool refused;
  } cases[] = {
      {"qr_code_data_url", &QRCodeSession::QRCodeDataURL, kMaxQRImageBytes, false},
      {"qr_code_data_url", &QRCodeSession::QRCodeDataURL, kMaxQRImageBytes + 1, true},
      {"qr_code_payload", &QRCodeSession::QRCodePayload, kMaxSessionTextBytes, false},
      {"qr_code_payload", &QRCodeSession::QRCodePayload, kMaxSessionTextBytes + 1, true},
      {"bridge_ticket", &QRCodeSession::BridgeTicket, kMaxSessionTextBytes + 1, true},
      {"bridge_endpoint", &QRCodeSession::BridgeEndpoint, kMaxSessionTextBytes + 1, true},
      {"token", &QRCodeSession::Token, kMaxSessionTextBytes + 1, true},
      {"scanned_nickname", &QRCodeSession::ScannedNickname, kMaxSessionTextBytes + 1, true},
  };
  for (const auto& c : cases) {
    // Every other text of this session is short, so a refusal can only come from the field filled
    // next.
    QRCodeSession s = TargetSession("s", "persona", "a", "pending");
    s.*c.member = std::string(c.size, 'x');
    auto st = CheckSessionTexts(s);
    // The bounds are inclusive: 4096 bytes of QR text pass and 4097 are refused, and an image
    // passes at 262144 bytes but not at 262145.
    EXPECT_EQ(!st, c.refused) << c.field << " " << c.size;
    if (!st) {
      EXPECT_NE(st.error().message().find(c.field + " of " + std::to_string(c.size) + " bytes"), std::string::npos)
          << st.error().message();
    }
  }
}

}  // namespace
}  // namespace brindell::service::gateway
