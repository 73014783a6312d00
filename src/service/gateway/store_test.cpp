// The gateway's state file: seeding, loading and normalising, setting a bad
// file aside, reading what a large or damaged file holds, writes, and the
// secrets kept in the credential store.
#include "service/gateway/state/state_file.h"
#include "service/gateway/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <variant>

namespace brindell::service::gateway {
namespace {

using testutil::GatewayTest;

using GatewayStoreTest = GatewayTest;

std::filesystem::path SoleAside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("state.json.bad-")) found.push_back(e.path());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::filesystem::path() : found[0];
}

TEST_F(GatewayStoreTest, MissingOrBlankFileGivesTheSeedWrittenWithoutAWarning) {
  for (const char* before : {"", " \n\t "}) {
    std::filesystem::remove_all(StateFile().parent_path());
    if (*before != '\0') WriteStateFile(before);
    auto svc = Started();
    nlohmann::json j = StateJSON();
    EXPECT_EQ(j["platform_support"].size(), 2u) << j.dump();
    for (const char* list : {"bindings", "sessions", "credentials"}) {
      EXPECT_TRUE(j[list].is_array() && j[list].empty()) << list;
    }
    EXPECT_TRUE(j["active_bindings"].is_object() && j["active_bindings"].empty());
    EXPECT_EQ(j["updated_at"], TimeText(now_));
    EXPECT_EQ(svc->StatePath(), StateFile().string());
  }
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(syncs_, 2);
}

TEST_F(GatewayStoreTest, InvalidFileIsSetAsideWithOneWarningAndTheSeedReplacesIt) {
  WriteStateFile("{\"bindings\": [");
  auto svc = Started();
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "gateway state file is invalid, starting with default state");
  std::map<std::string, std::string> attrs;
  for (const auto& a : warnings[0].attrs) {
    if (auto* v = std::get_if<std::string>(&a.value)) attrs[a.key] = *v;
  }
  EXPECT_EQ(attrs["path"], StateFile().string());
  EXPECT_FALSE(attrs["error"].empty());
  auto aside = SoleAside(StateFile().parent_path());
  EXPECT_EQ(attrs["aside"], aside.string());
  EXPECT_EQ(base::ReadFile(aside).value_or(""), "{\"bindings\": [");
  EXPECT_EQ(StateJSON()["platform_support"].size(), 2u);
  // A value of the wrong type is as undecodable as broken JSON.
  WriteStateFile(R"({"bindings": {"id": 1}})");
  Started();
  EXPECT_EQ(Warnings().size(), 2u);
}

TEST_F(GatewayStoreTest, LoadingNormalisesInMemoryAndWritesNothingUntilTheNextChange) {
  nlohmann::json file = {
      {"bindings",
       {{{"id", "binding-a"}, {"platform", "wechat"}, {"agent_id", "agent-a"}, {"status", "active"},
         {"credential", {{"account_id", "bot-a"}}}},
        {{"id", "binding-b"}, {"platform", "wechat"}, {"agent_id", "agent-b"}, {"status", "active"},
         {"credential", {{"account_id", "bot-b"}, {"token", "tok-b"}}}}}},
      {"sessions", {{{"id", "session-1"}, {"status", "pending"}}, {{"id", "session-2"}, {"target_type", ""}}}},
      {"credentials", {{{"id", "cred-w"}, {"platform", "wechat"}, {"account_id", "bot-w"}, {"token", "tok-w"}}}},
      {"platform_support", nlohmann::json::array()},
      {"updated_at", "2024-01-01T00:00:00Z"}};
  const std::string text = file.dump(2);
  WriteStateFile(text);
  auto svc = Started();
  EXPECT_EQ(ReadStateFile(), text);

  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  EXPECT_EQ(s.PlatformSupports.size(), 2u);
  EXPECT_EQ(s.Sessions[0].TargetType, "persona");
  EXPECT_EQ(s.Sessions[1].TargetType, "persona");
  // The incomplete binding took the platform's credential and, being the
  // first active WeChat one, became the active binding.
  EXPECT_EQ(s.Bindings[0].Credential.ID, "cred-w");
  EXPECT_EQ(s.Bindings[0].Credential.Token, "tok-w");
  EXPECT_EQ(s.ActiveBindings.at("wechat"), "binding-a");
  EXPECT_EQ(s.UpdatedAt, "2024-01-01T00:00:00Z");

  // The next write carries all of it, and secrets leave the file.
  State(*svc);
  nlohmann::json j = StateJSON();
  EXPECT_EQ(j["platform_support"].size(), 2u);
  EXPECT_EQ(j["active_bindings"]["wechat"], "binding-a");
  EXPECT_EQ(j["bindings"][1]["credential"]["token"], "");
  EXPECT_EQ(j["credentials"][0]["token"], "");
  EXPECT_EQ(ReadStateFile().find("tok-"), std::string::npos);
}

// A state as a start finds it: two WeChat bindings (one active), the
// credentials of both platforms and, newest first, n logins alternating
// between the two agents; every fourth bound, the newest one still open
// (on a platform without a QR adapter, so that no poller follows it).
GatewayState StateWithLogins(base::Time now, int n, std::size_t image_bytes) {
  GatewayState s = defaultGatewayState(now);
  s.Bindings = {testutil::WechatBinding("binding-1", "agent-1", "active", "bot-1", "tok-1"),
                testutil::WechatBinding("binding-2", "agent-2", "inactive", "bot-2", "tok-2")};
  PlatformCredential wechat;
  wechat.ID = "cred-w";
  wechat.Platform = "wechat";
  wechat.AccountID = "bot-1";
  wechat.Token = "tok-1";
  PlatformCredential qq;
  qq.ID = "cred-q";
  qq.Platform = "qq";
  qq.AppID = "app";
  qq.ClientSecret = "qq-secret";
  s.Credentials = {wechat, qq};
  s.ActiveBindings["wechat"] = "binding-1";
  for (int i = 0; i < n; ++i) {
    QRCodeSession login = testutil::BoundWechatSession(i % 2 ? "agent-2" : "agent-1", "", "");
    login.ID = "session-" + std::to_string(i);
    if (i == 0) login.Platform = "feishu";
    login.Status = i == 0 ? "pending" : i % 4 == 0 ? "bound" : "canceled";
    login.QRCodePayload = "qr-login-" + std::to_string(i);
    login.BridgeTicket = login.QRCodePayload;
    login.QRCodeDataURL = "data:image/png;base64," + std::string(i == 0 ? 64 : image_bytes, 'Q');
    s.Sessions.push_back(std::move(login));
  }
  return s;
}

// What a start must never give up: every binding and credential with its
// secrets, and the active binding.
void ExpectBindingsAndCredentials(const GatewayState& s) {
  ASSERT_EQ(s.Bindings.size(), 2u);
  EXPECT_EQ(s.Bindings[0].ID, "binding-1");
  EXPECT_EQ(s.Bindings[0].Credential.Token, "tok-1");
  EXPECT_EQ(s.Bindings[1].Credential.Token, "tok-2");
  ASSERT_EQ(s.Credentials.size(), 2u);
  EXPECT_EQ(s.Credentials[0].Token, "tok-1");
  EXPECT_EQ(s.Credentials[1].ClientSecret, "qq-secret");
  EXPECT_EQ(s.ActiveBindings.at("wechat"), "binding-1");
}

std::size_t SessionsOf(const GatewayState& s, const std::string& agent) {
  return static_cast<std::size_t>(
      std::count_if(s.Sessions.begin(), s.Sessions.end(), [&](const QRCodeSession& x) { return x.AgentID == agent; }));
}

TEST_F(GatewayStoreTest, AHistoryPastTheOldLimitRestartsWithEveryCredentialAndBinding) {
  // What an older start left after 26 logins whose QR answers were large:
  // each image 2.7 MB, the file past the 64 MiB that used to be set aside.
  WriteStateFile(EncodeGatewayState(StateWithLogins(now_, 26, 2700u << 10)));
  ASSERT_GT(std::filesystem::file_size(StateFile()), std::uintmax_t{64} << 20);
  {
    auto svc = Started();
    const GatewayState s = GatewayServiceTestPeer::Raw(*svc);
    ExpectBindingsAndCredentials(s);
    // The newest final logins of each agent stay, without their images; the open one keeps its own.
    EXPECT_EQ(SessionsOf(s, "agent-1"), kKeptFinalSessions + 1);
    EXPECT_EQ(SessionsOf(s, "agent-2"), kKeptFinalSessions);
    EXPECT_EQ(s.Sessions[0].ID, "session-0");
    EXPECT_FALSE(s.Sessions[0].QRCodeDataURL.empty());
    for (std::size_t i = 1; i < s.Sessions.size(); ++i) EXPECT_EQ(s.Sessions[i].QRCodeDataURL, "") << i;
    EXPECT_EQ(handler_->WithMessage("gateway state file trimmed to the newest QR binding sessions").size(), 1u);
    EXPECT_TRUE(Warnings().empty());
    ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  }
  EXPECT_LT(std::filesystem::file_size(StateFile()), std::uintmax_t{64} << 10);
  auto svc = Started();
  ExpectBindingsAndCredentials(GatewayServiceTestPeer::Raw(*svc));
  EXPECT_EQ(handler_->WithMessage("gateway state file trimmed to the newest QR binding sessions").size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(StateFile().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
  }
}

TEST_F(GatewayStoreTest, ADamagedPartKeepsTheBindingsAndCredentialsThatCanBeRead) {
  using Ordered = nlohmann::ordered_json;
  const Ordered sound = Ordered::parse(EncodeGatewayState(StateWithLogins(now_, 6, 16)));
  // The file as the gateway writes it, as an editor re-indents it, and on one line.
  const struct {
    const char* name;
    std::function<std::string(const Ordered&)> write;
  } layouts[] = {
      {"the gateway's layout", [](const Ordered& j) { return j.dump(2); }},
      {"re-indented", [](const Ordered& j) { return j.dump(1, '\t'); }},
      {"minified", [](const Ordered& j) { return j.dump(); }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string text = layout.write(sound);
    auto edited = [&](const std::function<void(Ordered&)>& edit) {
      Ordered j = sound;
      edit(j);
      return layout.write(j);
    };
    // Where the record holding this id begins its first key.
    auto record_of = [&](const std::string& id) {
      const std::size_t at = text.find("\"" + id + "\"");
      EXPECT_NE(at, std::string::npos) << id;
      return text.rfind("\"id\"", at);
    };
    const std::size_t third = record_of("session-2");
    const std::size_t first_binding = record_of("binding-1");
    const std::vector<std::string> both = {"binding-1", "binding-2"};
    const std::vector<std::string> all_sessions = {"session-0", "session-1", "session-2",
                                                   "session-3", "session-4", "session-5"};
    const struct {
      const char* name;
      std::string text;
      std::vector<std::string> bindings;  // the ids that stay
      std::string active;                 // the active WeChat binding after the start ("": none)
      std::vector<std::string> sessions;  // the ids that stay
      bool credentials;                   // the credentials, stored after the sessions, stay
    } cases[] = {
        {"garbage inside a session", text.substr(0, third) + "@@ }]], " + text.substr(third), both, "binding-1",
         {"session-0", "session-1"}, true},
        {"a session of the wrong shape", edited([](Ordered& j) { j["sessions"][1]["status"] = 5; }), both,
         "binding-1", {"session-0", "session-2", "session-3", "session-4", "session-5"}, true},
        {"the session list of the wrong type",
         edited([](Ordered& j) { j["sessions"] = {{"id", "session-0"}}; }), both, "binding-1", {}, true},
        {"the file cut short inside the sessions", text.substr(0, third), both, "binding-1",
         {"session-0", "session-1"}, false},
        // The active binding goes with the list it was in: no platform names a binding that is not kept.
        {"garbage inside the active binding",
         text.substr(0, first_binding) + "@@ }]], " + text.substr(first_binding), {}, "", all_sessions, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(StateFile().parent_path());
      keyring_ = std::make_shared<platform::MemoryKeyring>();
      const std::size_t warned = Warnings().size();
      WriteStateFile(c.text);
      auto svc = Started();
      const GatewayState s = GatewayServiceTestPeer::Raw(*svc);
      std::vector<std::string> bindings;
      for (const auto& x : s.Bindings) bindings.push_back(x.ID);
      EXPECT_EQ(bindings, c.bindings);
      if (!s.Bindings.empty()) EXPECT_EQ(s.Bindings[0].Credential.Token, "tok-1");
      auto active = s.ActiveBindings.find("wechat");
      EXPECT_EQ(active == s.ActiveBindings.end() ? "" : active->second, c.active);
      EXPECT_EQ(s.Credentials.size(), c.credentials ? 2u : 0u);
      std::vector<std::string> ids;
      for (const auto& x : s.Sessions) ids.push_back(x.ID);
      EXPECT_EQ(ids, c.sessions);

      // One warning; the damaged file stays readable beside the sound one
      // written at once, which the next start reads without a word.
      auto warnings = Warnings();
      ASSERT_EQ(warnings.size(), warned + 1);
      EXPECT_EQ(warnings.back().message, "gateway state file is damaged in part, keeping what could be read");
      std::map<std::string, std::string> attrs;
      for (const auto& a : warnings.back().attrs) {
        if (auto* v = std::get_if<std::string>(&a.value)) attrs[a.key] = *v;
      }
      EXPECT_FALSE(attrs["error"].empty());
      EXPECT_EQ(base::ReadFile(SoleAside(StateFile().parent_path())).value_or(""), c.text);
      EXPECT_EQ(attrs["aside"], SoleAside(StateFile().parent_path()).string());
      EXPECT_EQ(StateJSON()["bindings"].size(), c.bindings.size());
      ASSERT_TRUE(svc->ServiceShutdown(ctx_));
      auto again = Started();
      EXPECT_EQ(Warnings().size(), warned + 1);
      EXPECT_EQ(GatewayServiceTestPeer::Raw(*again).Bindings.size(), c.bindings.size());
    }
  }
}

TEST_F(GatewayStoreTest, ReadsThatChangeNothingWriteNothing) {
  auto svc = Started();
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app-1", "secret", "", "", "", ""}));
  // Bytes the gateway never writes: any write of the state replaces them.
  const std::string untouched = ReadStateFile() + "\n";
  WriteStateFile(untouched);
  State(*svc);
  ASSERT_TRUE(svc->GetAssistantChatIMState(ctx_));
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app-1", "secret", "", "", "", ""}));
  EXPECT_EQ(ReadStateFile(), untouched);
  now_ = now_.Add(std::chrono::seconds(1));
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app-2", "secret", "", "", "", ""}));
  EXPECT_EQ(StateJSON()["credentials"][0]["app_id"], "app-2");
}

TEST_F(GatewayStoreTest, SecretsLiveInTheStoreAndComeBackAfterARestart) {
  {
    auto svc = Started();
    ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app-1", "qq-secret", "", "", "", "home"}));
    ASSERT_TRUE(svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-1", "wx-token", "", ""}));
    EXPECT_EQ(ReadStateFile().find("qq-secret"), std::string::npos);
    EXPECT_EQ(ReadStateFile().find("wx-token"), std::string::npos);
    ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  }
  auto svc = Started();
  GatewayState s = GatewayServiceTestPeer::Raw(*svc);
  ASSERT_EQ(s.Credentials.size(), 2u);
  EXPECT_EQ(s.Credentials[0].Token, "wx-token");
  EXPECT_EQ(s.Credentials[1].ClientSecret, "qq-secret");
  EXPECT_EQ(s.Credentials[1].HomeChannel, "home");

  // A secret that the file still holds in clear moves into the store.
  nlohmann::json j = StateJSON();
  j["credentials"][0]["token"] = "hand-edited";
  WriteStateFile(j.dump(2));
  Started();
  EXPECT_EQ(keyring_->Get("brindell-gateway", s.Credentials[0].ID + ":token").value_or(""), "hand-edited");

  // A secret cleared in memory leaves the store at the next write.
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app-1", "", "", "", "", ""}));
  EXPECT_FALSE(keyring_->Get("brindell-gateway", s.Credentials[1].ID + ":client_secret"));
}

TEST_F(GatewayStoreTest, OversizedSecretsAreRefusedOnceAndDoNotFailEveryLaterWrite) {
  auto svc = Started();
  const std::string huge(platform::kMaxSecretBytes + 1, 'x');
  auto typed = svc->UpsertCredential(ctx_, {"wechat", "", "", "bot", huge, "", ""});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "token is too long: at most 2560 bytes");
  EXPECT_TRUE(GatewayServiceTestPeer::Raw(*svc).Credentials.empty());

  // A platform's token that the store refuses fails the write that brings it.
  GatewayServiceTestPeer::SyncCredential(*svc, testutil::BoundWechatSession("agent-1", "bot", huge));
  EXPECT_FALSE(svc->GetState(ctx_));
  EXPECT_EQ(ReadStateFile().find(huge), std::string::npos);
  EXPECT_TRUE(svc->GetState(ctx_));
  EXPECT_TRUE(svc->UpsertCredential(ctx_, {"qq", "app", "secret", "", "", "", ""}));
}

TEST_F(GatewayStoreTest, WithoutACredentialStoreSecretsStayInMemoryAndNeverReachTheFile) {
  auto none = std::make_shared<testutil::UnavailableGatewayKeyring>();
  auto svc = Started(none);
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-1", "wx-token", "", ""}));
  ASSERT_TRUE(svc->UpsertCredential(ctx_, {"wechat", "", "", "bot-1", "wx-token-2", "", ""}));
  EXPECT_EQ(GatewayServiceTestPeer::Raw(*svc).Credentials[0].Token, "wx-token-2");
  EXPECT_EQ(ReadStateFile().find("wx-token"), std::string::npos);
  // One warning says the secrets will not survive; the store is asked once.
  auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("in memory only"), std::string::npos);
  EXPECT_EQ(none->calls, 1);
}

TEST_F(GatewayStoreTest, EndedContextsAndUnstartedServicesWriteNothing) {
  auto unstarted = NewService();
  EXPECT_FALSE(unstarted->GetState(ctx_));
  EXPECT_FALSE(std::filesystem::exists(StateFile()));

  auto svc = Started();
  const std::string before = ReadStateFile();
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(svc->GetState(cancelled));
  EXPECT_FALSE(svc->UpsertCredential(cancelled, {"qq", "", "", "", "", "", ""}));
  EXPECT_FALSE(svc->ServiceShutdown(cancelled));
  EXPECT_FALSE(svc->ServiceStartup(cancelled));
  EXPECT_EQ(ReadStateFile(), before);
  EXPECT_TRUE(GatewayServiceTestPeer::Raw(*svc).Credentials.empty());
}

}  // namespace
}  // namespace brindell::service::gateway
