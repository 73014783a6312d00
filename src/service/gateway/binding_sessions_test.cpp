// QR binding sessions: opening, reading, the simulated scan, the manual
// confirmation and the cancel, the pollers (one per session, restored at
// start-up) and the panel events, against the mock adapter or the fake
// iLink server, with the real persona console and a recording event hub.
#include "service/gateway/sessions/adapters.h"
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/panel.h"
#include "service/gateway/state/state_file.h"
#include "service/gateway/test_util.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace brindell::service::gateway {
namespace {

using Json = nlohmann::json;
using Peer = GatewayServiceTestPeer;
using namespace std::chrono_literals;

// Tests count log records by this exact text, so a change to the wording in the service has to be
// made here too.
constexpr const char* kTokenNotKeptWarning =
    "wechat binding token cannot be kept: the binding is served until the program ends, then needs a new QR login";

// The message GetSession gives for an expired session. A scan of an expired session answers with a
// different text.
constexpr const char* kExpiredMessage = "二维码已过期，请重新发起绑定";
// Logged in place of an event when the service has no hub; counting it shows which calls would
// have signalled.
constexpr const char* kSkipped = "wechat binding frontend event skipped: desktop application unavailable";

// The kit's clock starts at 2024-05-06T07:08:09Z.
base::Time SessionTime(std::int64_t seconds_after_start) { return base::Time::FromUnix(1714979289 + seconds_after_start); }

// An open session made 0 s after the start, expiring 120 s later.
QRCodeSession OpenSession(const std::string& id, const std::string& platform, const std::string& status = "pending",
                          const std::string& agent = "") {
  // The account and token stay blank, as they do on a WeChat login before the phone confirms it.
  // The session runs out at 120 s, so tests set the clock to 121 s to stand just past its end.
  QRCodeSession s;
  s.ID = id;
  s.Platform = platform;
  s.PlatformLabel = platformLabel(platform);
  s.TargetType = "persona";
  s.AgentID = agent;
  s.Status = status;
  s.StatusLabel = "等待扫码";
  s.Message = "请扫码";
  s.ExpiresAt = TimeText(SessionTime(120));
  s.CreatedAt = TimeText(SessionTime(0));
  s.UpdatedAt = s.CreatedAt;
  return s;
}

// The events the hub delivers, in the order they arrive.
class RecordedEvents {
 public:
  // The handler holds a pointer to this object, so the object must stay where it is for as long as
  // the hub can deliver.
  explicit RecordedEvents(shell::EventHub& hub) {
    hub.On(kBindingSessionEvent, [this](const Json& data) {
      // Runs before the lock is taken, so a slow page does not block a test that reads the events
      // meanwhile. As nothing guards pace_, it has to be set before the first event.
      if (pace_) pace_(data);
      std::lock_guard lock(mu_);
      events_.push_back(data);
    });
  }
  // What the page does with an event before it shows it (set before any arrives).
  void SetPace(std::function<void(const Json&)> pace) { pace_ = std::move(pace); }
  std::vector<std::string> StatusesOf(const std::string& id) {
    // Works on a copy and keeps the order of arrival, which is what the tests on event order
    // compare.
    std::vector<std::string> out;
    for (const Json& e : All()) {
      if (e["session"]["id"] == id) out.push_back(e["session"]["status"]);
    }
    return out;
  }
  std::vector<Json> All() {
    // Returns a copy made under the lock, so callers can loop over it while further events come
    // in.
    std::lock_guard lock(mu_);
    return events_;
  }
  // True once an event of the session with this status has arrived.
  bool Saw(const std::string& id, const std::string& status) {
    for (const auto& s : StatusesOf(id)) {
      if (s == status) return true;
    }
    return false;
  }

 private:
  std::function<void(const Json&)> pace_;
  std::mutex mu_;
  std::vector<Json> events_;
};

// Mock adapters for "wechat" and "qq"; sessions put straight into the state
// have no poller, so nothing but the test changes them.
class BindingSessionTest : public testutil::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    hub_ = &hub_object_;
    adapters_["wechat"] = std::make_shared<mockAdapter>("wechat");
    adapters_["qq"] = std::make_shared<mockAdapter>("qq");
  }

  // Puts sessions first in the state and writes it.
  void PutSessions(GatewayService& svc, std::vector<QRCodeSession> sessions) {
    // Reads the state, changes a copy and puts the whole of it back. A change made by another
    // thread in between would be lost, so this is used while no poller is at work. The sessions
    // keep their given order ahead of the ones already stored.
    GatewayState s = Peer::Raw(svc);
    s.Sessions.insert(s.Sessions.begin(), sessions.begin(), sessions.end());
    Peer::Install(svc, std::move(s));
    ASSERT_TRUE(Peer::Persist(svc));
  }
  // Reads the service's memory, whereas FileSession reads the file. Tests use the pair to show
  // when the two differ, as for a change that still waits to be written.
  QRCodeSession Stored(GatewayService& svc, const std::string& id) {
    for (const auto& s : Peer::Raw(svc).Sessions) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  Json FileSession(const std::string& id) {
    // Kept in a named variable: a loop over a member of the temporary would go on after that
    // temporary had been destroyed.
    const Json file = StateJSON();
    for (const auto& s : file["sessions"]) {
      if (s["id"] == id) return s;
    }
    // A session not found gives a null value. Looking up "status" in it yields null again, which
    // equals no string, so a wait on the file just goes round once more.
    return Json();
  }

  // The hub is declared before the recorder because members are built in this order and the
  // recorder subscribes in its constructor.
  shell::EventHub hub_object_;
  RecordedEvents events_{hub_object_};
};

// New sessions go to the front of the list. The older one put in first has to end up last, behind
// both logins opened here.
TEST_F(BindingSessionTest, StartBindingOpensASessionFirstInTheListAndRefusesOtherPlatforms) {
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-older", "wechat", "canceled")});
  auto first = svc->StartBinding(ctx_, {" WeChat ", " agent-1 ", " persona-1 "});
  ASSERT_TRUE(first) << first.error().message();
  const QRCodeSession& s = first->Session;
  EXPECT_EQ(s.Platform, "wechat");
  EXPECT_EQ(s.TargetType, "persona");
  EXPECT_EQ(s.AgentID, "agent-1");
  EXPECT_EQ(s.PersonaID, "persona-1");
  EXPECT_EQ(s.Status, "pending");
  // A login may be opened without an agent or a persona.
  auto second = svc->StartBinding(ctx_, {"wechat", "", ""});
  ASSERT_TRUE(second);

  const Json file = StateJSON();
  ASSERT_EQ(file["sessions"].size(), 3u);
  EXPECT_EQ(file["sessions"][0]["id"], second->Session.ID);
  EXPECT_EQ(file["sessions"][1]["id"], s.ID);
  EXPECT_EQ(file["sessions"][2]["id"], "session-older");
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw(s.ID, "pending"); }));

  // QQ has a mock adapter here and is still refused, by a rule of its own. Unknown platforms are
  // quoted as the caller wrote them, with special characters escaped: a quote mark becomes \" and
  // a line break the two characters \n, so the error stays on one line.
  const struct {
    std::string platform;
    std::string error;
  } refused[] = {
      {"QQ", "qq official bot api does not support qr binding; configure app_id and client_secret instead"},
      {" Telegram ", "unsupported platform \" Telegram \""},
      {"we\"chat\n", "unsupported platform \"we\\\"chat\\n\""},
  };
  for (const auto& c : refused) {
    auto r = svc->StartBinding(ctx_, {c.platform, "", ""});
    ASSERT_FALSE(r) << c.platform;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Two opened and one put in beforehand: no refused call has left a session behind.
  EXPECT_EQ(Peer::Raw(*svc).Sessions.size(), 3u);
}

// Reading works the expiry out for the answer alone and stores nothing. The file goes on saying
// "pending" until some other call or a poller writes the change.
TEST_F(BindingSessionTest, GetSessionPastExpiryAnswersExpiredWhileTheFileStillSaysPending) {
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-1", "wechat")});
  // One second past the end, which is at 120.
  now_ = SessionTime(121);
  auto got = svc->GetSession(ctx_, "session-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "expired");
  EXPECT_EQ(got->StatusLabel, "二维码已过期");
  EXPECT_EQ(got->Message, kExpiredMessage);
  EXPECT_EQ(got->UpdatedAt, TimeText(now_));
  EXPECT_EQ(FileSession("session-1")["status"], "pending");

  // The id is taken as it stands: with a space in front, the id of an existing session is unknown.
  // Starting a poller, by contrast, trims its id.
  for (const std::string id : {"session-2", " session-1"}) {
    auto missing = svc->GetSession(ctx_, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "session " + id + " not found");
  }
}

// Blank values, spaces included, are filled in: the nickname from the platform, with a general one
// for a platform that has no name of its own here, and the user with a generated id. Only a name
// the service made up carries a code; one the caller gave is trimmed and has none.
TEST_F(BindingSessionTest, SimulateScanFillsTheDeviceByPlatform) {
  const struct {
    std::string platform;
    std::string user;
    std::string nickname;
    std::string want_user;  // blank: "user-" and 8 characters
    std::string want_nickname;
    std::string want_nickname_code;  // the page words a name of ours by it
  } cases[] = {
      {"wechat", "", " ", "", "微信设备", "scanned_device"},
      {"qq", " ", "", "", "QQ设备", "scanned_device"},
      {"feishu", "", "", "", "已扫码用户", "scanned_user"},
      {"wechat", " u-1 ", " 阿明 ", "u-1", "阿明", ""},
  };
  auto svc = Started();
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "session-" + std::to_string(++n);
    PutSessions(*svc, {OpenSession(id, c.platform)});
    // Taken anew for each row, because every scan must add exactly one sync, and it must have been
    // made by the time the call returns.
    const int synced = syncs_;
    auto r = svc->SimulateScan(ctx_, {id, c.nickname, c.user});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, "scanned");
    EXPECT_EQ(r->StatusLabel, "已扫码，等待确认");
    EXPECT_EQ(r->Message, "设备已扫码，等待客户端确认绑定");
    EXPECT_EQ(r->StatusCode + " " + r->MessageCode, "qr_waiting_confirm qr_device_scanned");
    EXPECT_EQ(r->ScannedNickname, c.want_nickname) << c.platform;
    EXPECT_EQ(r->ScannedNicknameCode, c.want_nickname_code) << c.platform;
    // Read with a default, so a file that leaves out a blank code and one that writes it as an
    // empty string both pass.
    EXPECT_EQ(FileSession(id).value("scanned_nickname_code", ""), c.want_nickname_code) << c.platform;
    if (c.want_user.empty()) {
      EXPECT_TRUE(r->ScannedUserID.starts_with("user-")) << r->ScannedUserID;
      // Five characters for "user-" and eight generated ones.
      EXPECT_EQ(r->ScannedUserID.size(), 13u) << r->ScannedUserID;
    } else {
      EXPECT_EQ(r->ScannedUserID, c.want_user);
    }
    EXPECT_EQ(FileSession(id)["status"], "scanned");
    EXPECT_EQ(syncs_, synced + 1);
    EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "scanned"); })) << id;
  }

  // A scanned session can be scanned again; a name given drops the code of ours.
  auto again = svc->SimulateScan(ctx_, {"session-1", "阿亮", "u-2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ScannedNickname, "阿亮");
  EXPECT_EQ(again->ScannedNicknameCode, "");
  EXPECT_EQ(again->ScannedUserID, "u-2");
}

// A scan that comes too late is answered without an error: the caller gets the session as expired.
// Unlike GetSession, the scan also stores that state and signals it.
TEST_F(BindingSessionTest, SimulateScanOfExpiredCanceledAndMissingSessions) {
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-late", "wechat"), OpenSession("session-gone", "wechat", "canceled")});
  now_ = SessionTime(121);
  auto late = svc->SimulateScan(ctx_, {"session-late", "", ""});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->Status, "expired");
  EXPECT_EQ(late->Message, "请重新生成二维码");
  EXPECT_EQ(late->StatusCode + " " + late->MessageCode, "qr_expired qr_new_code");
  // The scan itself is not recorded on the expired session, not even with a generated user.
  EXPECT_EQ(late->ScannedUserID, "");
  EXPECT_EQ(FileSession("session-late")["status"], "expired");
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-late", "expired"); }));

  // session-late is refused as final only because the scan above stored its expiry, so this table
  // has to come after it.
  const struct {
    std::string id;
    std::string error;
  } refused[] = {
      {"session-gone", "session session-gone is already finalized"},
      {"session-late", "session session-late is already finalized"},
      {"session-none", "session session-none not found"},
  };
  for (const auto& c : refused) {
    auto r = svc->SimulateScan(ctx_, {c.id, "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A WeChat login needs more than the status "scanned" to be bound by hand: it must also have its
// account and token. Of the three sessions only session-1 has them.
TEST_F(BindingSessionTest, ConfirmingAScannedPersonaSessionBindsItOnceAndPutsTheAgentOnline) {
  const std::string agent = AddAgent("小雅");
  auto svc = Started();
  QRCodeSession scanned = OpenSession("session-1", "wechat", "scanned", agent);
  scanned.ScannedUserID = "wx-user";
  scanned.ScannedNickname = "小雅的微信";
  scanned.AccountID = "bot-1@im.bot";
  scanned.Token = "tok-1";
  PutSessions(*svc, {scanned, OpenSession("session-open", "wechat"),
                     OpenSession("session-scanned-only", "wechat", "scanned", agent)});

  // Neither a login still waiting for its scan nor one only scanned, whose
  // account and token the phone's confirmation brings, is bound by hand.
  const std::string before = ReadStateFile();
  const struct {
    std::string id;
    std::string error;
  } refused[] = {
      {"session-open", "session session-open is not ready for confirmation"},
      {"session-scanned-only", "session session-scanned-only is not confirmed on the phone yet: a WeChat login "
                               "binds once the phone confirms it"},
  };
  for (const auto& c : refused) {
    auto r = svc->ConfirmBinding(ctx_, {c.id});
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(Stored(*svc, "session-scanned-only").Status, "scanned") << "its poller goes on reading it";
  EXPECT_TRUE(Peer::Raw(*svc).Bindings.empty());
  EXPECT_EQ(ReadStateFile(), before);
  EXPECT_NE(AgentOf(agent).Status, "在线");

  // Inside the 120 seconds of the session, but later than its making, so the binding's CreatedAt
  // is seen to be the time of the confirmation.
  now_ = SessionTime(30);
  const int synced = syncs_;
  auto bound = svc->ConfirmBinding(ctx_, {"session-1"});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(bound->ID.starts_with("binding-")) << bound->ID;
  EXPECT_EQ(bound->AgentID, agent);
  EXPECT_EQ(bound->Status, "active");
  EXPECT_EQ(bound->StatusLabel, "已绑定");
  EXPECT_EQ(bound->LabelCode, "bound");
  EXPECT_EQ(bound->StatusCode, "") << "no mark of the runtime";
  EXPECT_EQ(bound->ExternalUserID, "wx-user");
  EXPECT_EQ(bound->DisplayName, "小雅的微信");
  EXPECT_EQ(bound->CreatedAt, TimeText(now_));
  EXPECT_EQ(bound->Credential.AccountID, "bot-1@im.bot") << "the login's own account";
  // The caller gets the mask in place of "tok-1"; the true token stays inside the service.
  EXPECT_EQ(bound->Credential.Token, kSecretMask);
  EXPECT_EQ(syncs_, synced + 1);
  const QRCodeSession after = Stored(*svc, "session-1");
  EXPECT_EQ(after.Status, "bound");
  EXPECT_EQ(after.StatusLabel, "绑定成功");
  EXPECT_EQ(after.Message, "扫码绑定已完成");
  EXPECT_EQ(after.StatusCode + " " + after.MessageCode, "qr_bound qr_bind_done");
  // The session and the binding are stamped with the same time.
  EXPECT_EQ(after.UpdatedAt, bound->UpdatedAt);
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.at("wechat"), bound->ID);
  EXPECT_EQ(AgentOf(agent).Status, "在线");
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-1", "bound"); }));

  // Again: the same binding, and no second event.
  auto again = svc->ConfirmBinding(ctx_, {"session-1"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, bound->ID);
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_EQ(events_.StatusesOf("session-1"), std::vector<std::string>{"bound"});
  EXPECT_EQ(Peer::Raw(*svc).Bindings.size(), 1u);
}

// On a platform whose scanned logins are confirmed by hand (a WeChat one
// waits for the phone).
TEST_F(BindingSessionTest, ConfirmingKeepsTheAgentsEarlierBindingAndExpiresABoundSessionPastItsTime) {
  const std::string agent = AddAgent("小雅");
  auto svc = Started();
  GatewayState s = Peer::Raw(*svc);
  // Made by the WeChat helper and then turned into a QQ record, so that it is on the same platform
  // as the session.
  BindingRecord old = testutil::WechatBinding("binding-old", agent, "inactive", "bot-old", "tok-old");
  old.Platform = "qq";
  old.PlatformLabel = "QQ";
  old.CreatedAt = "2024-01-01T00:00:00Z";
  old.DisplayName = "旧名字";
  s.Bindings = {old};
  Peer::Install(*svc, std::move(s));
  QRCodeSession scanned = OpenSession("session-1", "qq", "scanned", agent);
  scanned.ScannedNickname = "新名字";
  PutSessions(*svc, {scanned});

  auto bound = svc->ConfirmBinding(ctx_, {"session-1"});
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->ID, "binding-old");
  EXPECT_EQ(bound->CreatedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(bound->DisplayName, "新名字");
  EXPECT_EQ(bound->Status, "active");
  EXPECT_EQ(bound->Credential.Token, kSecretMask) << "the earlier credential stays, masked";
  GatewayState after = Peer::Raw(*svc);
  ASSERT_EQ(after.Bindings.size(), 1u);
  // The login brought no token, so the one already stored must survive; a blank must not overwrite
  // it.
  EXPECT_EQ(after.Bindings[0].Credential.Token, "tok-old");
  EXPECT_EQ(after.ActiveBindings.at("qq"), "binding-old");

  // Confirming looks at the expiry before anything else that would let it succeed, so even a
  // session already bound becomes expired. The binding made from it is left as it was.
  now_ = SessionTime(121);
  auto late = svc->ConfirmBinding(ctx_, {"session-1"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "session session-1 expired");
  EXPECT_EQ(Stored(*svc, "session-1").Status, "expired");
  EXPECT_EQ(FileSession("session-1")["status"], "expired");
  EXPECT_EQ(Peer::Raw(*svc).Bindings, after.Bindings);
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-1", "expired"); }));

  auto missing = svc->ConfirmBinding(ctx_, {"session-none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session session-none not found");
}

// Cancelling a session that is already final is no error. It comes back unchanged, its UpdatedAt
// included, but the state is still saved and the event still sent.
TEST_F(BindingSessionTest, CancelBindingCancelsAnOpenSessionAndSavesAndSignalsAFinalOneUnchanged) {
  auto svc = Started();
  QRCodeSession bound = OpenSession("session-bound", "wechat", "bound");
  PutSessions(*svc, {OpenSession("session-open", "wechat"), bound});

  now_ = SessionTime(10);
  auto canceled = svc->CancelBinding(ctx_, "session-open");
  ASSERT_TRUE(canceled) << canceled.error().message();
  EXPECT_EQ(canceled->Status, "canceled");
  EXPECT_EQ(canceled->StatusLabel, "已取消");
  EXPECT_EQ(canceled->Message, "绑定已取消");
  EXPECT_EQ(canceled->StatusCode + " " + canceled->MessageCode, "qr_canceled qr_binding_canceled");
  EXPECT_EQ(canceled->UpdatedAt, TimeText(now_));

  // Moved on again, so that the file's updated_at can only be 20 s if this second cancel wrote it.
  now_ = SessionTime(20);
  auto unchanged = svc->CancelBinding(ctx_, "session-bound");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, bound);
  EXPECT_EQ(StateJSON()["updated_at"], TimeText(now_)) << "saved all the same";
  // Two sessions are two sources: their events may come in either order.
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-bound", "bound"); }));
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-open", "canceled"); }));

  auto missing = svc->CancelBinding(ctx_, "session-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session session-none not found");
}

// The events of one session must arrive in the order of its changes, however slow the page is, or
// the page could end on an old state. Nothing is promised about the order between two sessions.
TEST_F(BindingSessionTest, EachSessionsEventsReachThePageInTheOrderTheyWereMade) {
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-a", "wechat"), OpenSession("session-b", "wechat")});
  constexpr int kScans = 150;
  // A page slow over every other event: an event sent on its own is
  // overtaken by the next one there.
  events_.SetPace([](const Json& e) {
    // The number at the end of the device name sets the pace: "device-0" and "device-12" wait 5
    // ms, "device-1" does not. Half of the 150 scans of a session are therefore slow, each
    // followed by a quick one that could overtake it.
    const std::string device = e["session"]["scanned_nickname"];
    if (!device.empty() && (device.back() - '0') % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Two logins changing at once, each from a thread of its own, as a
  // poller and the panel do; then each ends.
  auto scan = [&](const std::string& id) {
    for (int i = 0; i < kScans; ++i) {
      auto r = svc->SimulateScan(ctx_, {id, "device-" + std::to_string(i), "u-1"});
      ASSERT_TRUE(r) << r.error().message();
    }
    ASSERT_TRUE(svc->CancelBinding(ctx_, id));
  };
  std::thread other(scan, "session-b");
  scan("session-a");
  // Joined before any check, because the thread uses locals of this test by reference, and a
  // std::thread destroyed while still joinable ends the program.
  other.join();

  for (const std::string id : {"session-a", "session-b"}) {
    // The cancel is each session's last change, so once it has arrived, the 150 scans before it
    // should be there too.
    ASSERT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "canceled"); })) << id;
    std::vector<std::string> seen;
    for (const Json& e : events_.All()) {
      if (e["session"]["id"] == id) seen.push_back(e["session"]["scanned_nickname"]);
    }
    // The expected list has 151 entries, device-0 to device-149 and then device-149 once more for
    // the cancel.
    std::vector<std::string> made;
    for (int i = 0; i < kScans; ++i) made.push_back("device-" + std::to_string(i));
    made.push_back(made.back());  // the cancel keeps the last device
    EXPECT_EQ(seen, made) << id;
    EXPECT_EQ(events_.StatusesOf(id).back(), "canceled") << id;
  }
}

// Final sessions are trimmed for each agent, so the list cannot grow with every login. Open ones
// are not counted, and agent-2's login does not use up agent-1's share.
TEST_F(BindingSessionTest, ManyLoginsKeepTheNewestFewOfEachAgentAndOnlyOpenOnesKeepTheirImage) {
  auto svc = Started();
  std::vector<std::string> logins;
  for (int i = 0; i < 12; ++i) {
    auto opened = svc->StartBinding(ctx_, {"wechat", "agent-1", ""});
    ASSERT_TRUE(opened) << opened.error().message();
    logins.push_back(opened->Session.ID);
    // Cancelled at once, so that each of the twelve is final and may be trimmed when a later one
    // comes.
    ASSERT_TRUE(svc->CancelBinding(ctx_, logins.back()));
  }
  auto other = svc->StartBinding(ctx_, {"wechat", "agent-2", ""});
  ASSERT_TRUE(other);
  auto open = svc->StartBinding(ctx_, {"wechat", "agent-1", ""});
  ASSERT_TRUE(open);

  const Json file = StateJSON();
  std::vector<std::string> stored;
  for (const Json& s : file["sessions"]) {
    if (s["agent_id"] == "agent-1" && s["status"] == "canceled") stored.push_back(s["id"]);
    // Of the sessions left, just the last one of each agent is still pending. The image is cleared
    // when a login ends, being of no more use, while the short payload stays.
    const bool open_one = s["status"] == "pending";
    EXPECT_EQ(s["qr_code_data_url"].get<std::string>().empty(), !open_one) << s["id"];
    EXPECT_FALSE(s["qr_code_payload"].get<std::string>().empty());
  }
  // Taken from the back of the list of logins, because the file has the newest first: the twelfth
  // login leads.
  const std::vector<std::string> newest(logins.rbegin(), logins.rbegin() + kKeptFinalSessions);
  EXPECT_EQ(stored, newest);
  EXPECT_EQ(file["sessions"][0]["id"], open->Session.ID);
  // The final sessions kept for agent-1, plus the two that are open.
  EXPECT_EQ(file["sessions"].size(), kKeptFinalSessions + 2);
  // A login the list no longer holds is gone, as any unknown id.
  auto gone = svc->GetSession(ctx_, logins.front());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "session " + logins.front() + " not found");
}

// Starting a poller tells by its result whether a new one was made. A second one on the same
// session would poll the login twice, so the id is trimmed before it is compared, and a blank id
// gets none.
TEST_F(BindingSessionTest, OnePollerPerTrimmedSessionID) {
  // With an hour between polls, the first poller is still waiting when the second start is tried.
  poll_interval_ = std::chrono::hours(1);
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-p", "wechat")});
  EXPECT_TRUE(Peer::StartPoller(*svc, " session-p "));
  EXPECT_FALSE(Peer::StartPoller(*svc, "session-p"));
  EXPECT_FALSE(Peer::StartPoller(*svc, "  "));
  auto started = handler_->WithMessage("wechat binding poller started");
  ASSERT_EQ(started.size(), 1u);
  // The id is logged as trimmed.
  EXPECT_EQ(std::get<std::string>(started[0].attrs[0].value), "session-p");

  // Shutdown ends the poller in its wait.
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_EQ(handler_->WithMessage("wechat binding poller context done").size(), 1u);
  EXPECT_EQ(handler_->WithMessage("wechat binding poller stopped").size(), 1u);
}

// After a restart, pollers come back only for WeChat logins that are still open. The Feishu
// session and the bound one get none.
TEST_F(BindingSessionTest, AfterARestartOpenSessionsGetTheirPollersBack) {
  {
    auto svc = Started();
    PutSessions(*svc, {OpenSession("session-late", "wechat"), OpenSession("session-feishu", "feishu"),
                       OpenSession("session-live", "wechat", "scanned"), OpenSession("session-done", "wechat", "bound")});
    // Shut down before the file is edited, so that no later write by this service replaces the
    // edit.
    ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  }
  GatewayState s = DecodeGatewayState(ReadStateFile()).value();
  for (auto& session : s.Sessions) {
    // Given an hour, this session is still valid at 121 s, while session-late, which ends at 120
    // s, is already over.
    if (session.ID == "session-live") session.ExpiresAt = TimeText(SessionTime(3600));
  }
  WriteStateFile(EncodeGatewayState(s));
  now_ = SessionTime(121);

  auto svc = Started();
  EXPECT_TRUE(testkit::Eventually([&] { return events_.Saw("session-late", "expired"); }));
  // Only the poller of the expired login ends by itself. The other one goes on until the shutdown,
  // so the count is taken before it.
  EXPECT_TRUE(testkit::Eventually(
      [&] { return handler_->WithMessage("wechat binding poller stopped").size() == 1; }));
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));

  EXPECT_EQ(events_.StatusesOf("session-late"), std::vector<std::string>{"expired"});
  EXPECT_TRUE(events_.StatusesOf("session-feishu").empty());
  EXPECT_TRUE(events_.StatusesOf("session-live").empty()) << "the mock never changes a session";
  std::vector<std::string> polled;
  for (const auto& r : handler_->WithMessage("wechat binding poller started")) {
    polled.push_back(std::get<std::string>(r.attrs[0].value));
  }
  // The order in which the pollers start is not part of what is tested.
  std::sort(polled.begin(), polled.end());
  EXPECT_EQ(polled, (std::vector<std::string>{"session-late", "session-live"}));
  auto restored = handler_->WithMessage("wechat pending binding pollers restored");
  ASSERT_EQ(restored.size(), 1u);
  // Counts the expired login as well: it needs its poller, for that is what stores and signals the
  // expiry.
  EXPECT_EQ(std::get<std::int64_t>(restored[0].attrs[0].value), 2);
}

TEST_F(BindingSessionTest, EveryMethodWorksWithoutAnApplication) {
  // Set before the start, since the service is to have no hub from the beginning.
  hub_ = nullptr;
  // Leaves just the one poll at the start, so nothing changes the session during the calls below.
  poll_interval_ = std::chrono::hours(1);
  const std::string agent = AddAgent("小雅");
  auto svc = Started();
  auto opened = svc->StartBinding(ctx_, {"wechat", agent, ""});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->Session.ID;
  // The poller's first poll is over before the scan, which it would undo.
  ASSERT_TRUE(testkit::Eventually([&] { return !handler_->WithMessage("wechat binding poll tick done").empty(); }));
  ASSERT_TRUE(svc->GetSession(ctx_, id));
  ASSERT_TRUE(svc->SimulateScan(ctx_, {id, "", ""}));
  // The account and token a WeChat login carries before it is bound by hand.
  GatewayState s = Peer::Raw(*svc);
  for (auto& session : s.Sessions) {
    if (session.ID == id) std::tie(session.AccountID, session.Token) = std::pair("bot@im.bot", "tok");
  }
  // Put in after the scan. Without an account and token the confirmation of a WeChat login would
  // be refused.
  Peer::Install(*svc, std::move(s));
  ASSERT_TRUE(svc->ConfirmBinding(ctx_, {id}));
  // The session is bound by now, so the cancel changes nothing, yet it still tries to signal. That
  // makes it the fourth warning.
  ASSERT_TRUE(svc->CancelBinding(ctx_, id));
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  std::size_t skipped = 0;
  for (const auto& w : Warnings()) skipped += w.message == kSkipped ? 1 : 0;
  EXPECT_EQ(skipped, 4u) << "start, scan, confirm and cancel";
  // The recorder listens to the fixture's own hub, which this service was never given.
  EXPECT_TRUE(events_.All().empty());
}

// Every method looks at its context before it acts. Opening a login and reading this session would
// both succeed with a live one, so their failure is due to the context alone.
TEST_F(BindingSessionTest, AnEndedContextTouchesNothing) {
  auto svc = Started();
  PutSessions(*svc, {OpenSession("session-1", "wechat", "scanned")});
  const std::string before = ReadStateFile();
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(svc->StartBinding(ended, {"wechat", "", ""}));
  EXPECT_FALSE(svc->GetSession(ended, "session-1"));
  EXPECT_FALSE(svc->SimulateScan(ended, {"session-1", "", ""}));
  EXPECT_FALSE(svc->ConfirmBinding(ended, {"session-1"}));
  EXPECT_FALSE(svc->CancelBinding(ended, "session-1"));
  EXPECT_EQ(ReadStateFile(), before);
  EXPECT_EQ(Stored(*svc, "session-1").Status, "scanned");
}

// Calls the methods by name with JSON arguments, as the page does, to show that each one is
// registered and that its fields are mapped both ways.
TEST_F(BindingSessionTest, ThePanelReachesTheSessionAndAssistantChatMethods) {
  auto svc = Started();
  QRCodeSession bound = OpenSession("session-bound", "wechat", "bound");
  // Needs a value, because a blank token would be sent as blank and the mask could not be seen.
  bound.Token = "bound-token";
  PutSessions(*svc, {bound});
  auto panel = NewGatewayPanelService(svc);
  // The arguments are an array by position: a request struct is passed as one object, an id as a
  // plain string, and no argument as an empty array.
  auto call = [&](const char* method, const Json& args) { return (*panel->FindMethod(method))(ctx_, args); };

  auto opened = call("StartBinding", Json::array({{{"platform", "wechat"}, {"agent_id", "agent-1"}}}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)["session"]["agent_id"], "agent-1");
  auto got = call("GetSession", Json::array({"session-bound"}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["token"], kSecretMask);
  EXPECT_FALSE(call("SimulateScan", Json::array({{{"session_id", "session-bound"}, {"user_id", 7}}})));
  auto confirm = call("ConfirmBinding", Json::array({{{"session_id", "session-none"}}}));
  ASSERT_FALSE(confirm);
  // The service's error text reaches the page unchanged.
  EXPECT_EQ(confirm.error().message(), "session session-none not found");
  EXPECT_TRUE(call("CancelBinding", Json::array({"session-bound"})));

  auto member = call("GetAssistantChatIMState", Json::array());
  ASSERT_TRUE(member) << member.error().message();
  EXPECT_EQ((*member)["platforms"].size(), 3u);
  auto strategy = call("UpdateAssistantChatIMStrategy", Json::array({{{"mode", "manual"}, {"model_label", "M"}}}));
  ASSERT_TRUE(strategy) << strategy.error().message();
  EXPECT_EQ((*strategy)["display_label"], "M");
  auto chat = call("StartAssistantChatIMBinding", Json::array({{{"platform", "wechat"}}}));
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ((*chat)["target_type"], "assistant_chat");
  EXPECT_TRUE(call("CancelAssistantChatIMBinding", Json::array({(*chat)["id"]})));
  auto unbind = call("UnbindAssistantChatIMBinding", Json::array({" "}));
  ASSERT_FALSE(unbind);
  EXPECT_EQ(unbind.error().message(), "binding_id is required");
}

// The WeChat adapter against the fake iLink server.
class WechatBindingTest : public BindingSessionTest {
 protected:
  void SetUp() override {
    // The base registers the mock for "wechat", so it has to run before the line that replaces it
    // with the real adapter. QQ keeps its mock.
    BindingSessionTest::SetUp();
    wechat_base_url_ = fake_.URL();
    adapters_["wechat"] = newWechatAdapter(fake_.URL(), {.statusPollTimeout = 300ms});
  }
  ilink::testutil::FakeILink fake_;
};

TEST_F(WechatBindingTest, APollerFollowsTheLoginToABoundPersonaBinding) {
  const std::string agent = AddAgent("小雅");
  // Long and unusual enough that finding it in the file or the log can only mean that the token
  // itself was written there.
  const std::string token = "bot-secret-token-7f3a";
  // The three answers are given out one per poll: waiting, scanned, then confirmed with the
  // credentials.
  fake_.ScriptStatus("", Json::array({{{"status", "wait"}},
                                      {{"status", "scaned"}},
                                      {{"status", "confirmed"},
                                       {"bot_token", token},
                                       {"ilink_bot_id", "bot-1@im.bot"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  auto svc = Started();
  const int synced = syncs_;
  auto opened = svc->StartBinding(ctx_, {"wechat", agent, ""});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->Session.ID;
  EXPECT_EQ(opened->Session.BaseURL, fake_.URL());

  ASSERT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "bound"); }));
  // The event can arrive before the poller is done. Waiting for its last log line makes the state
  // and the log complete before they are read.
  ASSERT_TRUE(testkit::Eventually(
      [&] { return handler_->WithMessage("wechat binding poller exiting after final tick").size() == 1; }));
  EXPECT_TRUE(events_.Saw(id, "scanned"));
  // No event may carry the token, neither the one for "bound" nor those before it.
  for (const Json& e : events_.All()) {
    const std::string sent = e["session"]["token"];
    EXPECT_TRUE(sent.empty() || sent == kSecretMask) << sent;
  }

  const GatewayState s = Peer::Raw(*svc);
  ASSERT_EQ(s.Bindings.size(), 1u);
  const BindingRecord& b = s.Bindings[0];
  EXPECT_EQ(b.AgentID, agent);
  EXPECT_EQ(b.Credential.AccountID, "bot-1@im.bot");
  EXPECT_EQ(b.Credential.Token, token);
  // Here the external user is the bot's account and not the ilink_user_id the server sent, unlike
  // in an assistant-chat binding.
  EXPECT_EQ(b.ExternalUserID, "bot-1@im.bot");
  EXPECT_EQ(s.ActiveBindings.at("wechat"), b.ID);
  ASSERT_EQ(s.Credentials.size(), 1u);
  EXPECT_EQ(s.Credentials[0].AccountID, "bot-1@im.bot");
  EXPECT_EQ(s.Credentials[0].Status, "ready");
  EXPECT_EQ(AgentOf(agent).Status, "在线");
  bool noted = false;
  for (const auto& log : AgentOf(agent).Logs) {
    // The parameter may be absent, so the result of find is compared with end() before it is used;
    // && keeps to that order.
    const auto reason = log.Params.find("reason");
    noted = noted || (log.Detail == "微信扫码绑定成功" && log.Code == "agent_online" && reason != log.Params.end() &&
                      reason->second == "wechat_bound");
  }
  EXPECT_TRUE(noted);
  EXPECT_GT(syncs_, synced);

  // The token lives in the credential store only: not in the file, not in the log.
  EXPECT_EQ(ReadStateFile().find(token), std::string::npos);
  EXPECT_EQ(FileSession(id)["status"], "bound");
  bool token_present = false;
  for (const auto& r : handler_->All()) {
    for (const auto& a : r.attrs) {
      // Attribute values are variants. get_if gives null for the ones that are not text, so those
      // are passed over.
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(text->find(token), std::string::npos) << r.message;
      }
      // std::get throws if the value has another type, so the key is tested first. The log may say
      // that a token was there, but not what it was.
      if (a.key == "token_present" && std::get<bool>(a.value)) token_present = true;
    }
    EXPECT_EQ(r.message.find(token), std::string::npos);
  }
  EXPECT_TRUE(token_present);
}

TEST_F(WechatBindingTest, PollTicksWithoutAChangeWriteNothing) {
  // A short pause before each write, so that writes caused by polling would show up within the
  // time watched.
  state_write_delay_ = 10ms;
  fake_.ScriptStatus("", Json::array({{{"status", "wait"}}}));
  auto svc = Started();
  auto opened = svc->StartBinding(ctx_, {"wechat", "", ""});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->Session.ID;
  // The first answer changes the session's message; it is written after the pause.
  ASSERT_TRUE(testkit::Eventually([&] { return FileSession(id)["message"] == "二维码已生成，请使用微信扫码"; }));
  // One event from the opening and one from the first answer. Further answers are the same but for
  // their stamp and must add none.
  ASSERT_TRUE(testkit::Eventually([&] { return events_.StatusesOf(id).size() == 2; }));
  // Bytes the gateway never writes: any later write of the state replaces them.
  const std::string untouched = ReadStateFile() + "\n";
  WriteStateFile(untouched);
  // The adapter stamps its answers to the second of the wall clock: the
  // ticks watched run past two turns of it.
  const std::size_t ticks = handler_->WithMessage("wechat binding poll tick done").size();
  const std::int64_t second = base::Time::Now().Unix();
  // Both conditions are needed. Five more ticks show that polling went on, and a clock that has
  // gone from, say, second 100 to second 102 shows that the answers carried different stamps. The
  // real clock is read here, not now_.
  ASSERT_TRUE(testkit::Eventually([&] {
    return base::Time::Now().Unix() >= second + 2 &&
           handler_->WithMessage("wechat binding poll tick done").size() >= ticks + 5;
  }));
  EXPECT_EQ(ReadStateFile(), untouched) << "every answer is stamped afresh, yet nothing changed";
  EXPECT_EQ(events_.StatusesOf(id), std::vector<std::string>({"pending", "pending"}));

  // A real change still reaches the file, after the pause.
  fake_.ScriptStatus("", Json::array({{{"status", "scaned"}}}));
  ASSERT_TRUE(testkit::Eventually([&] { return FileSession(id)["status"] == "scanned"; }));
}

// An overlong answer is refused whole and not cut short, because a shortened QR payload could not
// be scanned. Both kinds of login go through the same limit.
TEST_F(WechatBindingTest, AQRAnswerPastItsBoundIsRefusedAndStoresNothing) {
  // One byte over the limit of 4096, hence the 4097 in the error.
  fake_.Put("/_fake/qrcode", {{"qrcode", std::string(kMaxSessionTextBytes + 1, 'q')}, {"numbered", false}});
  auto svc = Started();
  auto opened = svc->StartBinding(ctx_, {"wechat", "agent-1", ""});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "qr binding session answer refused: qr_code_payload of 4097 bytes, at most 4096");
  auto chat = svc->StartAssistantChatIMBinding(ctx_, {"wechat"});
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), opened.error().message());
  // The refusal comes before the session is stored, so neither memory nor the file has a trace of
  // it.
  EXPECT_TRUE(Peer::Raw(*svc).Sessions.empty());
  EXPECT_TRUE(StateJSON()["sessions"].empty());
}

TEST_F(WechatBindingTest, LoginsWithLargeQRImagesLeaveASmallFileAndARestartKeepsTheBinding) {
  const std::string agent = AddAgent("小雅");
  // Each login brings an image as large as one may be.
  fake_.Put("/_fake/qrcode", {{"qrcode_img_content", "data:image/png;base64," + std::string(kMaxQRImageBytes - 64, 'A')}});
  auto svc = Started();
  for (int i = 0; i < 12; ++i) {
    auto opened = svc->StartBinding(ctx_, {"wechat", agent, ""});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(svc->CancelBinding(ctx_, opened->Session.ID));
  }
  // Set only after the twelve logins have been cancelled, so that none of them is confirmed by
  // mistake.
  fake_.ScriptStatus("", Json::array({{{"status", "confirmed"},
                                       {"bot_token", "bot-token-9"},
                                       {"ilink_bot_id", "bot-9@im.bot"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  auto bound = svc->StartBinding(ctx_, {"wechat", agent, ""});
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return FileSession(bound->Session.ID)["status"] == "bound"; }));
  // 32 << 10 is 32768 bytes. The file stays under that because a login gives up its image when it
  // ends.
  EXPECT_LT(std::filesystem::file_size(StateFile()), std::uintmax_t{32} << 10);
  // The bound login is final too and takes one of the kept places, so the cancelled ones share the
  // rest.
  EXPECT_EQ(StateJSON()["sessions"].size(), kKeptFinalSessions);
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));

  auto again = Started();
  const GatewayState s = Peer::Raw(*again);
  ASSERT_EQ(s.Bindings.size(), 1u);
  EXPECT_EQ(s.Bindings[0].AgentID, agent);
  // The state file holds no token, so this one was put back from the credential store at the
  // start.
  EXPECT_EQ(s.Bindings[0].Credential.Token, "bot-token-9");
  EXPECT_EQ(s.ActiveBindings.at("wechat"), s.Bindings[0].ID);
  ASSERT_EQ(s.Credentials.size(), 1u);
  EXPECT_EQ(s.Credentials[0].AccountID, "bot-9@im.bot");
  EXPECT_EQ(s.Sessions.front().ID, bound->Session.ID);
}

// A token that cannot be kept does not stop the binding. It is made and served from memory, and
// the session, the binding and the log say that it will not last. After a restart the binding is
// still there under the same id, but with no token.
TEST_F(WechatBindingTest, ABindingWhoseTokenCannotBeKeptSaysSoAndTheOwnersFileKeepsItAcrossARestart) {
  const std::filesystem::path secrets = dir_.path() / "secrets";
  // Each start gets its own keyring object, as each run of the program does.
  struct Case {
    // The keyring is made by a function, so the second start cannot find the token in an object
    // left over from the first: it has to come from disk.
    const char* name;
    std::function<std::shared_ptr<platform::Keyring>()> keyring;
    std::string damage;  // written over the secrets file before the first start
    bool kept;
  } cases[] = {
      {"no desktop keyring: the owner's file keeps it",
       [&] {
         return platform::NewFileFallbackKeyring(std::make_shared<testutil::UnavailableGatewayKeyring>(), secrets,
                                                 nullptr);
       },
       "", true},
      {"no desktop keyring and a damaged secrets file",
       [&] {
         return platform::NewFileFallbackKeyring(std::make_shared<testutil::UnavailableGatewayKeyring>(), secrets,
                                                 nullptr);
       },
       "{not json", false},
      {"no keyring of any kind", [] { return std::make_shared<testutil::UnavailableGatewayKeyring>(); }, "", false},
  };
  const std::string token = "bot-token-kept-3";
  fake_.ScriptStatus("", Json::array({{{"status", "confirmed"},
                                       {"bot_token", token},
                                       {"ilink_bot_id", "bot-3@im.bot"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each case, since a binding or a secret of an earlier one would
    // otherwise be read back.
    std::filesystem::remove_all(StateFile().parent_path());
    std::filesystem::remove_all(secrets);
    // The damaged file must be there before the first start. The fallback then cannot read it, and
    // the token counts as not kept.
    if (!c.damage.empty()) {
      ASSERT_TRUE(base::MakeDirs(secrets, 0700));
      ASSERT_TRUE(base::WriteFileAtomic(secrets / "keys.json", c.damage, 0600));
    }
    const std::string agent = AddAgent("小雅");
    // The log handler is shared by all cases, so the warning is counted from this number on.
    const std::size_t warned = handler_->WithMessage(kTokenNotKeptWarning).size();
    std::string binding_id;
    {
      auto svc = Started(c.keyring());
      const int synced = syncs_;
      auto opened = svc->StartBinding(ctx_, {"wechat", agent, ""});
      ASSERT_TRUE(opened) << opened.error().message();
      const std::string id = opened->Session.ID;
      ASSERT_TRUE(testkit::Eventually([&] { return FileSession(id)["status"] == "bound"; }));
      // The binding is made and served either way; the page and the log say
      // when it will not outlive this run.
      ASSERT_TRUE(testkit::Eventually([&] { return syncs_ > synced; }));
      const GatewayState s = Peer::Raw(*svc);
      ASSERT_FALSE(s.Bindings.empty());
      const BindingRecord& b = s.Bindings[0];
      binding_id = b.ID;
      // Holds in all three cases: as long as the program runs, the binding has its token.
      EXPECT_EQ(b.Credential.Token, token);
      EXPECT_EQ(s.ActiveBindings.at("wechat"), b.ID);
      EXPECT_EQ(StateJSON()["bindings"][0]["status_label"], c.kept ? "已绑定" : std::string(kTokenNotKeptLabel));
      EXPECT_EQ(FileSession(id)["message"], c.kept ? "微信账号已绑定" : std::string(kTokenNotKeptLabel));
      EXPECT_EQ(StateJSON()["bindings"][0]["label_code"], c.kept ? "bound" : "token_not_kept");
      EXPECT_EQ(FileSession(id)["message_code"], c.kept ? "qr_wechat_bound" : "token_not_kept");
      EXPECT_EQ(handler_->WithMessage(kTokenNotKeptWarning).size(), warned + (c.kept ? 0 : 1));
      EXPECT_EQ(ReadStateFile().find(token), std::string::npos);
      ASSERT_TRUE(svc->ServiceShutdown(ctx_));
    }
    // A second keyring and a second service over the same folders, as after a restart of the
    // program.
    auto again = Started(c.keyring());
    const GatewayState s = Peer::Raw(*again);
    ASSERT_FALSE(s.Bindings.empty());
    EXPECT_EQ(s.Bindings[0].ID, binding_id);
    EXPECT_EQ(s.Bindings[0].Credential.Token, c.kept ? token : "");
    if (c.kept) {
      // Shows that the fallback file is where the token came from.
      EXPECT_NE(base::ReadFile(secrets / "keys.json").value_or("").find(token), std::string::npos);
    }
    // Ended before the next case removes the folders this service writes to.
    ASSERT_TRUE(again->ServiceShutdown(ctx_));
  }
}

TEST_F(WechatBindingTest, ChangesWaitingForTheirWriteGoOutAtShutdownOrWhenTheServiceEnds) {
  // With an hour's pause the writer will not get round to the change by itself, so only the end of
  // the service can bring it to the file.
  state_write_delay_ = std::chrono::hours(1);
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "no shutdown");
    fake_.ScriptStatus("", Json::array({{{"status", "scaned"}}}));
    std::string id;
    {
      auto svc = Started();
      auto opened = svc->StartBinding(ctx_, {"wechat", "", ""});
      ASSERT_TRUE(opened) << opened.error().message();
      id = opened->Session.ID;
      // Waits on memory, as the file cannot show the scan yet. The "pending" in it was written
      // when the login was opened.
      ASSERT_TRUE(testkit::Eventually([&] { return Stored(*svc, id).Status == "scanned"; }));
      EXPECT_EQ(FileSession(id)["status"], "pending") << "the scan waits for the writer";
      // In the second round the service just goes out of scope at the end of the block, and the
      // waiting change must be written then.
      if (shutdown) ASSERT_TRUE(svc->ServiceShutdown(ctx_));
    }
    EXPECT_EQ(FileSession(id)["status"], "scanned");
  }
}

// The fault this guards: a scanned login confirmed by hand became a binding
// without an account or token, its poller stopped, and the runtime served
// the new agent with the stored credential of the bot bound before.
TEST_F(WechatBindingTest, AScannedLoginWaitsForThePhoneAndBindsWithItsOwnAccount) {
  const std::string first = AddAgent("小雅");
  const std::string second = AddAgent("阿亮");
  // The phone has scanned but not confirmed, and the server repeats nothing beyond that until the
  // script is changed below.
  fake_.ScriptStatus("", Json::array({{{"status", "scaned"}}}));
  auto svc = Started();
  GatewayState s = Peer::Raw(*svc);
  s.Bindings = {testutil::WechatBinding("binding-first", first, "active", "bot-first@im.bot", "tok-first")};
  PlatformCredential stored;
  stored.ID = "cred-first";
  stored.Platform = "wechat";
  stored.AccountID = "bot-first@im.bot";
  stored.Token = "tok-first";
  // The first bot's credential is stored as well, so there is a wrong one that the new agent could
  // be given.
  s.Credentials = {stored};
  s.ActiveBindings["wechat"] = "binding-first";
  Peer::Install(*svc, std::move(s));

  auto opened = svc->StartBinding(ctx_, {"wechat", second, ""});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->Session.ID;
  ASSERT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "scanned"); }));
  auto by_hand = svc->ConfirmBinding(ctx_, {id});
  ASSERT_FALSE(by_hand);
  EXPECT_EQ(by_hand.error().message(),
            "session " + id + " is not confirmed on the phone yet: a WeChat login binds once the phone confirms it");
  // The refused confirmation leaves the first binding alone and in service.
  EXPECT_EQ(Peer::Raw(*svc).Bindings.size(), 1u);
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.at("wechat"), "binding-first");

  // The poller still reads the login and binds the phone's account.
  const std::size_t polls = fake_.RequestsTo("/ilink/bot/get_qrcode_status").size();
  fake_.ScriptStatus("", Json::array({{{"status", "confirmed"},
                                       {"bot_token", "tok-second"},
                                       {"ilink_bot_id", "bot-second@im.bot"},
                                       {"ilink_user_id", "owner@im.wechat"}}}));
  ASSERT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "bound"); }));
  EXPECT_GT(fake_.RequestsTo("/ilink/bot/get_qrcode_status").size(), polls);
  const GatewayState after = Peer::Raw(*svc);
  ASSERT_EQ(after.Bindings.size(), 2u);
  // The new binding stands first in the list, with its own account and token. The first agent's
  // record is still there, but the platform now points to the new one.
  EXPECT_EQ(after.Bindings[0].AgentID, second);
  EXPECT_EQ(after.Bindings[0].Credential.AccountID, "bot-second@im.bot");
  EXPECT_EQ(after.Bindings[0].Credential.Token, "tok-second");
  EXPECT_EQ(after.ActiveBindings.at("wechat"), after.Bindings[0].ID);
  EXPECT_EQ(AgentOf(second).Status, "在线");
}

// An answer that cannot be parsed is logged and skipped. It must not end the login, since the next
// poll may well succeed, as the second answer here does.
TEST_F(WechatBindingTest, AFailingPollLeavesTheSessionAndThePollerGoesOn) {
  fake_.ScriptStatus("", Json::array({{{"raw", "not json"}}, {{"status", "scaned"}}}));
  auto svc = Started();
  auto opened = svc->StartBinding(ctx_, {"wechat", "", ""});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string id = opened->Session.ID;
  ASSERT_TRUE(testkit::Eventually([&] { return events_.Saw(id, "scanned"); }));
  EXPECT_GE(handler_->WithMessage("wechat binding poll failed").size(), 1u);
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_EQ(Stored(*svc, id).Status, "scanned");
}

TEST_F(WechatBindingTest, ShutdownEndsAPollInFlight) {
  // The cap is far longer than the test waits, so the request can end early only because its
  // context does.
  adapters_["wechat"] = newWechatAdapter(fake_.URL(), {.statusPollTimeout = std::chrono::minutes(5)});
  fake_.ScriptStatus("", Json::array({{{"hang", true}}}));
  auto svc = Started();
  auto opened = svc->StartBinding(ctx_, {"wechat", "", ""});
  ASSERT_TRUE(opened) << opened.error().message();
  // Waits until the request has reached the server. A shutdown before that would end the poller
  // while no poll was in flight.
  ASSERT_TRUE(testkit::Eventually([&] { return !fake_.RequestsTo("/ilink/bot/get_qrcode_status").empty(); }));
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  // The poll ended through its context, not at its cap (which would read "wait").
  EXPECT_EQ(handler_->WithMessage("wechat binding poll failed").size(), 1u);
  EXPECT_TRUE(handler_->WithMessage("wechat binding poll tick done").empty());
  EXPECT_EQ(handler_->WithMessage("wechat binding poller stopped").size(), 1u);
  // A poll broken off by the shutdown is no verdict on the login. The session stays open, and the
  // next start can give it a poller again.
  EXPECT_EQ(Stored(*svc, opened->Session.ID).Status, "pending");
}

}  // namespace
}  // namespace brindell::service::gateway
