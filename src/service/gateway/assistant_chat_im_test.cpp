// The assistant chat over IM through the service: the member as read and
// seeded, the strategy update, opening and cancelling its QR logins, the
// binding a bound login becomes, runtime errors, unbinding and the session
// ids of WeChat senders.
#include "service/gateway/sessions/adapters.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/reply/assistant_chat.h"
#include "service/gateway/state/assistant_chat.h"
#include "service/gateway/test_util.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace brindell::service::gateway {
namespace {

using Json = nlohmann::json;
using Peer = GatewayServiceTestPeer;
using namespace std::chrono_literals;

// The kit's clock starts at 2024-05-06T07:08:09Z.
base::Time ChatTime(std::int64_t seconds_after_start) {
  // With 60 this gives 1714979349, which is 07:09:09Z. Tests assign such values to now_, so a
  // stamp that equals TimeText(now_) after a move must come from a call made after it.
  return base::Time::FromUnix(1714979289 + seconds_after_start);
}

// A WeChat assistant-chat login that the platform has confirmed.
QRCodeSession BoundChatSession(const std::string& id, const std::string& account, const std::string& user = "") {
  // The token is built from the account: "bot-1" gets "tok-bot-1", so a stored credential shows
  // which login it came from. With user left blank, the binding made from this session takes the
  // account as its display name.
  QRCodeSession s;
  s.ID = id;
  s.Platform = "wechat";
  s.PlatformLabel = "微信";
  s.TargetType = "assistant_chat";
  s.Status = "bound";
  s.AccountID = account;
  s.Token = "tok-" + account;
  s.ScannedUserID = user;
  s.CreatedAt = TimeText(ChatTime(0));
  return s;
}

// The mocks are in adapters_ before a test body runs. A test that needs a platform to be absent
// therefore has to erase its entry before it calls Started().
class AssistantChatTest : public testutil::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    adapters_["wechat"] = std::make_shared<mockAdapter>("wechat");
    adapters_["qq"] = std::make_shared<mockAdapter>("qq");
  }
  // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
  // After a failed read the caller goes on with an empty state, so tests assert the size of a list
  // before they index into it.
  AssistantChatIMState Member(GatewayService& svc) {
    auto m = svc.GetAssistantChatIMState(ctx_);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : AssistantChatIMState{};
  }
  // A persona binding of the WeChat account, named the platform's active one when active.
  void PutPersonaBinding(GatewayService& svc, const std::string& status, const std::string& name) {
    // Edits a copy of the whole state and installs it in one go, replacing every persona binding
    // there was. The entry in ActiveBindings is set whatever the status, so the "active" and
    // "inactive" cases differ in the record's status alone.
    GatewayState s = Peer::Raw(svc);
    BindingRecord b = testutil::WechatBinding("binding-persona", "agent-7", status, "bot-1", "tok-p");
    b.DisplayName = name;
    s.Bindings = {b};
    s.ActiveBindings["wechat"] = b.ID;
    Peer::Install(svc, std::move(s));
  }
};

// The two ways to a default strategy are not identical. A fresh state is labelled "Auto ·
// Balanced" and stamped with the clock, while a state file that lacks the member gets "Auto ·
// balanced" and a blank stamp. Code that compares labels has to allow for both spellings.
TEST_F(AssistantChatTest, TheSeedMemberAndOneReadFromAFileWithoutIt) {
  {
    // The inner block lets go of the first service before the state file is replaced, so the
    // second Started() reads the new content.
    auto svc = Started();
    const AssistantChatIMState m = Member(*svc);
    ASSERT_EQ(m.Platforms.size(), 3u);
    EXPECT_TRUE(m.Bindings.empty());
    EXPECT_EQ(m.Strategy.Mode, "auto");
    EXPECT_EQ(m.Strategy.AutoPreference, "balanced");
    EXPECT_EQ(m.Strategy.DisplayLabel, "Auto · Balanced");
    EXPECT_EQ(m.Strategy.UpdatedAt, TimeText(now_));
    // Checks that the key is absent altogether: an empty map of epochs is left out of the file and
    // not written as an empty object.
    EXPECT_FALSE(StateJSON()["assistant_chat_im"].contains("session_epochs"));
  }
  // This file is valid but has no "assistant_chat_im" key, so everything the member shows below
  // was filled in while loading.
  WriteStateFile(R"({"bindings": [], "sessions": [], "updated_at": "2024-01-01T00:00:00Z"})");
  auto svc = Started();
  const AssistantChatIMState m = Member(*svc);
  ASSERT_EQ(m.Platforms.size(), 3u);
  EXPECT_EQ(m.Platforms[0].Key, "wechat");
  EXPECT_EQ(m.Strategy.Mode, "auto");
  EXPECT_EQ(m.Strategy.AutoPreference, "balanced");
  EXPECT_EQ(m.Strategy.DisplayLabel, "Auto · balanced");
  EXPECT_EQ(m.Strategy.UpdatedAt, "");
  // The filled-in defaults are in the file as well, although no strategy update has been made.
  const Json member = StateJSON()["assistant_chat_im"];
  EXPECT_FALSE(member.contains("session_epochs"));
  EXPECT_EQ(member["strategy"]["display_label"], "Auto · balanced");
}

// The first row shows an unknown mode becoming "auto" and a blank preference read as "balanced".
// The caller's own stamp from 2000 is dropped. In the next two, " MANUAL " is trimmed and lowered,
// and the label is the model's given name if there is one, else its id. A manual strategy that
// names no model is labelled "Manual".
TEST_F(AssistantChatTest, UpdateStrategyNormalisesAndStampsTheUpdate) {
  auto svc = Started();
  // Moved on after the start, so that a stamp left over from the seed, 60 seconds older, could not
  // pass for the update's.
  now_ = ChatTime(60);
  const struct {
    AssistantChatIMStrategy in;
    std::string mode;
    std::string label;
  } cases[] = {
      {{"smart", "", "", "", "", "", "2000-01-01T00:00:00Z"}, "auto", "Auto · balanced"},
      {{" MANUAL ", "speed", " qwen3-4b ", "qwen3-4b", "", "", ""}, "manual", "qwen3-4b"},
      {{" MANUAL ", "", " qwen3-4b ", "", " 通义千问 ", " ", ""}, "manual", "通义千问"},
      {{"Manual", "", "", "", "", "", ""}, "manual", "Manual"},
  };
  // All rows run on one service, so each update replaces the strategy the row before it stored.
  for (const auto& c : cases) {
    auto stored = svc->UpdateAssistantChatIMStrategy(ctx_, c.in);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->Mode, c.mode);
    EXPECT_EQ(stored->DisplayLabel, c.label);
    EXPECT_EQ(stored->UpdatedAt, TimeText(now_));
    // Every update also moves the member's own updated_at, next to the one inside the strategy.
    const Json member = StateJSON()["assistant_chat_im"];
    EXPECT_EQ(member["strategy"]["display_label"], c.label);
    EXPECT_EQ(member["strategy"]["updated_at"], TimeText(now_));
    EXPECT_EQ(member["updated_at"], TimeText(now_));
  }

  // The new strategy is taken into memory before it is written. When the write fails the caller
  // gets an error, yet "quality" is in force for as long as this service lives, so an error here
  // does not mean that nothing changed.
  BreakStateFolder();
  auto failed = svc->UpdateAssistantChatIMStrategy(ctx_, {"auto", "quality", "", "", "", "", ""});
  ASSERT_FALSE(failed);
  EXPECT_EQ(Peer::Raw(*svc).AssistantChatIM.Strategy.AutoPreference, "quality") << "kept in memory";
}

TEST_F(AssistantChatTest, StartOpensAWechatLoginAndOtherPlatformsGetTheirTexts) {
  auto svc = Started();
  // Counted after the start, which may sync on its own. Opening a login must leave the count
  // alone, since there is no binding yet for the runtime to serve.
  const int synced = syncs_;
  auto opened = svc->StartAssistantChatIMBinding(ctx_, {" WeChat "});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Platform, "wechat");
  EXPECT_EQ(opened->TargetType, "assistant_chat");
  EXPECT_EQ(opened->AgentID, "");
  EXPECT_EQ(opened->Status, "pending");
  EXPECT_EQ(syncs_, synced);
  // The member lists the login among its own sessions, while the file holds it in the top-level
  // "sessions" array that persona logins use too. The target type is what tells the two kinds
  // apart.
  const AssistantChatIMState m = Member(*svc);
  ASSERT_EQ(m.Sessions.size(), 1u);
  EXPECT_EQ(m.Sessions[0].ID, opened->ID);
  EXPECT_EQ(StateJSON()["sessions"][0]["target_type"], "assistant_chat");

  // QQ is refused although a mock adapter for it is registered, so the refusal does not depend on
  // an adapter being missing. The text names the normalised platform: "Feishu" comes back as
  // "feishu", and both spellings of QQ as "QQ".
  const struct {
    std::string platform;
    std::string error;
  } refused[] = {
      {"qq", "QQ 当前版本暂未接入真实平台收发"},
      {" QQ ", "QQ 当前版本暂未接入真实平台收发"},
      {"Feishu", "feishu 当前版本暂未接入真实平台收发"},
  };
  for (const auto& c : refused) {
    auto r = svc->StartAssistantChatIMBinding(ctx_, {c.platform});
    ASSERT_FALSE(r) << c.platform;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // Cancel: the assistant-chat session, never a persona one.
  auto persona = svc->StartBinding(ctx_, {"wechat", "agent-1", ""});
  ASSERT_TRUE(persona);
  // An id that exists but belongs to a persona login gets a different error from an unknown id.
  // The session opened first is cancelled last, which shows that neither refusal touched it.
  auto wrong = svc->CancelAssistantChatIMBinding(ctx_, persona->Session.ID);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "session " + persona->Session.ID + " is not an assistant chat binding session");
  auto missing = svc->CancelAssistantChatIMBinding(ctx_, "session-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session session-none not found");
  auto canceled = svc->CancelAssistantChatIMBinding(ctx_, opened->ID);
  ASSERT_TRUE(canceled) << canceled.error().message();
  EXPECT_EQ(canceled->Status, "canceled");
}

// Here the error quotes the caller's text as given, spaces and capitals included, unlike the
// refusals for QQ and Feishu, which name the normalised platform.
TEST_F(AssistantChatTest, WithoutAWechatAdapterTheStartFailsWithThePlatformQuoted) {
  adapters_.erase("wechat");
  auto svc = Started();
  auto r = svc->StartAssistantChatIMBinding(ctx_, {" WeChat "});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported platform \" WeChat \"");
}

// The assistant chat has a single binding. A later login rewrites that record in place, keeping
// its ID and CreatedAt, so whatever refers to the binding by id stays valid when the owner moves
// to another account.
TEST_F(AssistantChatTest, TwoLoginsLeaveOneBindingWithTheFirstIdentity) {
  auto svc = Started();
  // Hands a bound session straight to the step that turns it into a binding, with no poller and no
  // adapter involved.
  auto first = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1", "owner"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->ID.starts_with("assistant-chat-binding-")) << first->ID;
  // The prefix has 23 characters and the rest 36, the length of a UUID in text form, so the id is
  // 59 characters long.
  EXPECT_EQ(first->ID.size(), std::string("assistant-chat-binding-").size() + 36);
  EXPECT_EQ(first->ExternalUserID, "owner");
  EXPECT_EQ(first->DisplayName, "owner");
  EXPECT_EQ(first->Status, "active");
  EXPECT_EQ(first->ConnectionState, "online");
  EXPECT_EQ(first->Credential.Token, "tok-bot-1");
  EXPECT_EQ(first->CreatedAt, TimeText(now_));

  // The help went out for the first login; the same login synced again keeps that mark.
  GatewayState s = Peer::Raw(*svc);
  // No help is sent in this test, so the mark is put into the state by hand. Syncing the same
  // login again must carry it over, or the owner would be sent the help a second time.
  s.AssistantChatIM.Bindings[0].HelpSentAt = TimeText(ChatTime(5));
  Peer::Install(*svc, std::move(s));
  auto same = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1", "owner"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->HelpSentAt, TimeText(ChatTime(5)));

  // The minute between the logins separates the stamps: CreatedAt must stay at the first login's
  // time and LastBoundAt must move to the second's.
  now_ = ChatTime(60);
  // Another session and another account, with no scanned user. The help mark is cleared, since
  // this login has not had the help yet, and the display name falls back from the user to the
  // account, "bot-2".
  auto second = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-2", "bot-2"));
  ASSERT_TRUE(second) << second.error().message();
  const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
  ASSERT_EQ(m.Bindings.size(), 1u);
  EXPECT_EQ(m.Bindings[0].ID, first->ID);
  EXPECT_EQ(m.Bindings[0].CreatedAt, first->CreatedAt);
  EXPECT_EQ(m.Bindings[0].HelpSentAt, "");
  EXPECT_EQ(m.Bindings[0].BindingSessionID, "session-2");
  EXPECT_EQ(m.Bindings[0].DisplayName, "bot-2");
  EXPECT_EQ(m.Bindings[0].LastBoundAt, TimeText(now_));
  EXPECT_EQ(m.ActiveBindingID, first->ID);

  // What cannot become a binding.
  QRCodeSession persona = BoundChatSession("session-3", "bot-3");
  persona.TargetType = " ";
  auto refused = Peer::SyncAssistantChatBinding(*svc, persona);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session session-3 is not an assistant chat binding session");
  QRCodeSession no_token = BoundChatSession("session-4", "bot-4");
  // A token made of spaces counts as no token.
  no_token.Token = " ";
  auto empty = Peer::SyncAssistantChatBinding(*svc, no_token);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "assistant chat binding session session-4 has no valid credential");
}

// Confirming by hand can meet a login the poller has already marked bound. Both starting points
// have to end with one binding and one help, and with an answer that matches the stored record
// even when the token could not be kept.
TEST_F(AssistantChatTest, ConfirmingALoginByHandSendsTheHelpOnceAndAnswersTheBindingAsStored) {
  const struct {
    const char* what;
    std::string status;
    bool help_fails;
    bool kept = true;
  } cases[] = {
      {"scanned", "scanned", false},
      {"bound by the poller first", "bound", false},
      {"the help cannot be sent", "scanned", true},
      {"scanned, no credential store", "scanned", false, false},
      {"bound by the poller first, no credential store", "bound", false, false},
  };
  // Each case starts a new service over the same state folder, so what an earlier case wrote is
  // read back in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto svc = c.kept ? Started() : Started(std::make_shared<testutil::UnavailableGatewayKeyring>());
    std::vector<std::string> helped;
    // Stands in for the push to the owner. The call is recorded before the outcome is decided, so
    // failed attempts are counted too.
    Peer::SetHelpSender(*svc, [&](const base::Context&, const AssistantChatBindingRecord& b,
                                  const std::string& text) -> base::Status {
      helped.push_back(b.ID + ": " + text);
      if (c.help_fails) return base::Err("push refused");
      return base::Ok();
    });
    // The session carries its account and token already. That is what lets a WeChat login with the
    // status "scanned" be confirmed by hand.
    QRCodeSession session = BoundChatSession("session-1", "bot-1", "owner");
    session.Status = c.status;
    GatewayState s = Peer::Raw(*svc);
    s.Sessions = {session};
    s.AssistantChatIM.Bindings.clear();  // the earlier case's, read back from its file
    s.AssistantChatIM.ActiveBindingID.clear();
    Peer::Install(*svc, std::move(s));

    auto first = svc->ConfirmBinding(ctx_, {"session-1"});
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(helped.size(), 1u);
    EXPECT_EQ(helped[0], first->ID + ": " + assistantChatIMHelpText());
    const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
    ASSERT_EQ(m.Bindings.size(), 1u);
    // The mark is set only once the help has gone out. Leaving it blank after a failure is what
    // makes the next confirmation try again.
    EXPECT_EQ(m.Bindings[0].HelpSentAt, c.help_fails ? "" : TimeText(now_));
    // The answer is the binding as written: one whose token could not be
    // kept says so to the page that confirmed it.
    const std::string label = c.kept ? "已绑定" : std::string(kTokenNotKeptLabel);
    EXPECT_EQ(m.Bindings[0].StatusLabel, label);
    EXPECT_EQ(first->StatusLabel, label);
    EXPECT_EQ(first->UpdatedAt, m.Bindings[0].UpdatedAt);

    // Confirmed again: a help that went out is not repeated, one that failed is tried again.
    auto again = svc->ConfirmBinding(ctx_, {"session-1"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(helped.size(), c.help_fails ? 2u : 1u);
    EXPECT_EQ(again->StatusLabel, label);
  }
}

// An account is taken only if its persona binding is active and is also named in ActiveBindings;
// dropping either condition lets the login through. The refusal names the binding's display name,
// or the agent's id, "agent-7", when that is blank.
TEST_F(AssistantChatTest, AnAccountServingAnActivePersonaIsRefused) {
  const struct {
    std::string status;
    std::string name;
    std::string error;  // blank: accepted
  } cases[] = {
      {"active", "小雅", "微信账号已被小雅占用，请先解绑或下线对应目标"},
      {"active", "", "微信账号已被agent-7占用，请先解绑或下线对应目标"},
      {"inactive", "小雅", ""},
  };
  for (const auto& c : cases) {
    auto svc = Started();
    PutPersonaBinding(*svc, c.status, c.name);
    auto r = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().message(), c.error);
      // The refusal comes before anything is added, so no half-made binding is left behind.
      EXPECT_TRUE(Peer::Raw(*svc).AssistantChatIM.Bindings.empty());
    }
  }
  // Not named in active_bindings: accepted.
  auto svc = Started();
  PutPersonaBinding(*svc, "active", "小雅");
  GatewayState s = Peer::Raw(*svc);
  // The record still says "active"; only its entry in the map is gone.
  s.ActiveBindings.clear();
  Peer::Install(*svc, std::move(s));
  EXPECT_TRUE(Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1")));
}

TEST_F(AssistantChatTest, ARuntimeErrorTakesTheBindingOutOfService) {
  auto svc = Started();
  auto bound = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1"));
  ASSERT_TRUE(bound);
  // Puts the binding on disk first, so that the comparison below is made against a file that
  // already holds it.
  ASSERT_TRUE(Peer::Persist(*svc));

  // An unknown id and a blank one are ignored: the file stays the same byte for byte, without even
  // a new updated_at.
  const std::string before = ReadStateFile();
  Peer::MarkRuntimeError(*svc, "assistant-chat-binding-none", kWechatStatusChannelBroken, "连接中断", "x");
  Peer::MarkRuntimeError(*svc, "  ", kWechatStatusChannelBroken, "连接中断", "x");
  EXPECT_EQ(ReadStateFile(), before);

  now_ = ChatTime(30);
  // The id is trimmed. The label goes to StatusLabel and the longer detail to ConnectionState. The
  // record stays in the list, and only ActiveBindingID is cleared, which is what takes it out of
  // service.
  Peer::MarkRuntimeError(*svc, " " + bound->ID + " ", kWechatStatusChannelBroken, "连接中断", "微信通道异常中断: EOF");
  AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
  EXPECT_EQ(m.Bindings[0].Status, "error");
  EXPECT_EQ(m.Bindings[0].StatusLabel, "连接中断");
  EXPECT_EQ(m.Bindings[0].StatusCode, kWechatStatusChannelBroken);
  EXPECT_EQ(m.Bindings[0].ConnectionState, "微信通道异常中断: EOF");
  EXPECT_EQ(m.Bindings[0].UpdatedAt, TimeText(now_));
  EXPECT_EQ(m.ActiveBindingID, "");
  EXPECT_EQ(StateJSON()["assistant_chat_im"]["bindings"][0]["status"], "error");
  EXPECT_EQ(StateJSON()["assistant_chat_im"]["bindings"][0]["status_code"], kWechatStatusChannelBroken);

  // A blank label is replaced by the general "异常", so the page has something to show.
  Peer::MarkRuntimeError(*svc, bound->ID, kWechatStatusChannelBroken, " ", "d");
  EXPECT_EQ(Peer::Raw(*svc).AssistantChatIM.Bindings[0].StatusLabel, "异常");

  BreakStateFolder();
  Peer::MarkRuntimeError(*svc, bound->ID, kWechatStatusLoginExpired, "凭证失效", "微信登录已失效，请重新扫码绑定");
  bool warned = false;
  // Searches all warnings for the text, because the start or the broken folder may have logged
  // others.
  for (const auto& w : Warnings()) warned = warned || w.message == "persist assistant chat binding runtime error failed";
  EXPECT_TRUE(warned);
}

TEST_F(AssistantChatTest, UnbindRemovesTheBindingAndSyncsTheRuntimeApart) {
  auto svc = Started();
  auto bound = Peer::SyncAssistantChatBinding(*svc, BoundChatSession("session-1", "bot-1"));
  ASSERT_TRUE(bound);
  ASSERT_TRUE(Peer::Persist(*svc));
  // Taken before the refused calls: neither a blank id nor an unknown one may cause a write. The
  // unknown id appears trimmed in its error.
  const std::string before = ReadStateFile();
  const struct {
    std::string id;
    std::string error;
  } refused[] = {
      {" \t", "binding_id is required"},
      {" assistant-chat-binding-none ", "assistant chat binding assistant-chat-binding-none not found"},
  };
  for (const auto& c : refused) {
    auto st = svc->UnbindAssistantChatIMBinding(ctx_, c.id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(ReadStateFile(), before);

  const int synced = syncs_;
  ASSERT_TRUE(svc->UnbindAssistantChatIMBinding(ctx_, " " + bound->ID + " "));
  const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
  EXPECT_TRUE(m.Bindings.empty());
  EXPECT_EQ(m.ActiveBindingID, "");
  EXPECT_TRUE(StateJSON()["assistant_chat_im"]["bindings"].empty());
  // The file is already up to date when the call returns, but the sync runs apart from it and may
  // come later, hence the wait. The condition is for exactly one sync more.
  EXPECT_TRUE(testkit::Eventually([&] { return syncs_ == synced + 1; }));
}

// The first key names only the platform and the sender; the second holds the binding's id as well
// and is the one that changes when a conversation is restarted. The sender's id is trimmed, and
// with the third argument blank both keys still say "wechat".
TEST_F(AssistantChatTest, SessionIDsBeforeAndAfterARestartOfTheConversation) {
  auto svc = Started();
  auto keys = Peer::SessionKeys(*svc, "assistant-chat-binding-1", "", " wx-user ");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->first, "assistant-chat:wechat:wx-user");
  EXPECT_EQ(keys->second, "assistant-chat:assistant-chat-binding-1:wechat:wx-user");

  // The zero bytes are appended as characters. Inside one literal they would end the string at the
  // first of them, because std::string reads a const char* up to its first zero. The key is 24 + 1
  // + 6 + 1 + 7 = 39 bytes long.
  const std::string epoch_key = std::string("assistant-chat-binding-1") + '\0' + "wechat" + '\0' + "wx-user";
  Peer::SetEpoch(*svc, epoch_key, "6f1c");
  auto after = Peer::SessionKeys(*svc, "assistant-chat-binding-1", "", "wx-user");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, "assistant-chat:assistant-chat-binding-1:wechat:wx-user:6f1c");

  // The key's two 0x00 bytes stand in the file as \u0000, and read back the same.
  ASSERT_TRUE(Peer::Persist(*svc));
  EXPECT_NE(ReadStateFile().find(R"("assistant-chat-binding-1\u0000wechat\u0000wx-user": "6f1c")"), std::string::npos)
      << ReadStateFile();
  auto back = DecodeGatewayState(ReadStateFile());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AssistantChatIM.SessionEpochs.at(epoch_key), "6f1c");

  // A blank sender is an error, since a key made without one would be the same for every such
  // sender.
  auto blank = Peer::SessionKeys(*svc, "assistant-chat-binding-1", "", "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "wechat assistant chat user id is empty");
}

// The whole road over the fake iLink server: start, poll, bound.
class AssistantChatWechatTest : public AssistantChatTest {
 protected:
  // The base SetUp comes first because it registers the mock that is replaced here. The hub is
  // subscribed to before any service starts, so the first event is not missed. The short poll
  // timeout keeps an unanswered status request from holding up a test.
  void SetUp() override {
    AssistantChatTest::SetUp();
    hub_ = &hub_object_;
    hub_object_.On(kBindingSessionEvent, [this](const Json& data) {
      std::lock_guard lock(mu_);
      statuses_.push_back(data["session"]["status"]);
    });
    wechat_base_url_ = fake_.URL();
    adapters_["wechat"] = newWechatAdapter(fake_.URL(), {.statusPollTimeout = 300ms});
  }
  bool SawStatus(const std::string& status) {
    // Events may arrive on a thread of the service while the test reads, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end();
  }
  shell::EventHub hub_object_;
  std::mutex mu_;
  std::vector<std::string> statuses_;
  ilink::testutil::FakeILink fake_;
};

TEST_F(AssistantChatWechatTest, ABoundLoginBecomesTheActiveBinding) {
  // The answers are given out in this order, one per status request. "scaned" is the spelling the
  // server uses; sessions and events say "scanned".
  fake_.ScriptStatus("", Json::array({{{"status", "scaned"}},
                                      {{"status", "confirmed"},
                                       {"bot_token", "chat-bot-token"},
                                       {"ilink_bot_id", "chat-bot@im.bot"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  auto svc = Started();
  const int synced = syncs_;
  auto opened = svc->StartAssistantChatIMBinding(ctx_, {"wechat"});
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return SawStatus("bound"); }));
  EXPECT_TRUE(SawStatus("scanned"));
  // The state is read after the shutdown, when no poller can change it any more.
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));

  const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
  ASSERT_EQ(m.Bindings.size(), 1u);
  EXPECT_EQ(m.Bindings[0].Credential.AccountID, "chat-bot@im.bot");
  // For an assistant chat the external user is the person who scanned. A persona binding made by
  // the poller holds the bot's account there instead.
  EXPECT_EQ(m.Bindings[0].ExternalUserID, "owner@im.wechat");
  EXPECT_EQ(m.Bindings[0].BindingSessionID, opened->ID);
  EXPECT_EQ(m.ActiveBindingID, m.Bindings[0].ID);
  ASSERT_EQ(m.Sessions.size(), 1u);
  EXPECT_EQ(m.Sessions[0].Status, "bound");
  EXPECT_TRUE(Peer::Raw(*svc).Bindings.empty()) << "no persona binding";
  EXPECT_GT(syncs_, synced);
  // The token is in the credential in memory, yet the state file must not contain it.
  EXPECT_EQ(ReadStateFile().find("chat-bot-token"), std::string::npos);
  // The help pushed at binding time finds no context token for the owner:
  // logged, and left for the first message.
  EXPECT_EQ(handler_->WithMessage("assistant chat binding help send failed").size(), 1u);
  EXPECT_EQ(m.Bindings[0].HelpSentAt, "");
  EXPECT_TRUE(fake_.Calls()["sent"].empty());
}

TEST_F(AssistantChatWechatTest, ALoginRefusedForItsAccountEndsFailedWithTheReason) {
  fake_.ScriptStatus("", Json::array({{{"status", "confirmed"},
                                       {"bot_token", "chat-bot-token"},
                                       {"ilink_bot_id", "bot-1"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  auto svc = Started();
  // Put in place before the login opens, so the account is taken by the time the first poll brings
  // the confirmation.
  PutPersonaBinding(*svc, "active", "小雅");
  const int synced = syncs_;
  auto opened = svc->StartAssistantChatIMBinding(ctx_, {"wechat"});
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return SawStatus("failed"); }));
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_FALSE(SawStatus("bound"));

  auto session = svc->GetSession(ctx_, opened->ID);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Status, "failed");
  EXPECT_EQ(session->Message, "微信账号已被小雅占用，请先解绑或下线对应目标");
  EXPECT_EQ(session->StatusCode + " " + session->MessageCode, "qr_failed qr_bind_refused")
      << "the page words the refusal and keeps the reason behind its details";
  // GetSession masks a token that is there, so a blank one shows that the failed login's token was
  // dropped and not merely hidden.
  EXPECT_EQ(session->Token, "");
  EXPECT_TRUE(Peer::Raw(*svc).AssistantChatIM.Bindings.empty());
  EXPECT_EQ(syncs_, synced) << "nothing bound, nothing to sync";
}

}  // namespace
}  // namespace brindell::service::gateway
