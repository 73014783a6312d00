// The gateway's state file: seeding, loading and normalising, setting a bad
// file aside, writes, and the secrets kept in the credential store.
#include "service/gateway/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
