// The console file: seeding, loading and normalising, the bounded lists,
// copies, credentials and damaged files.
#include "service/persona/test_util.h"

#include "base/text/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brindell::service::persona {
namespace {

using testutil::PersonaTest;
using StoreTest = PersonaTest;

TEST_F(StoreTest, MissingOrBlankFileIsSeededAndWritten) {
  for (const char* content : {static_cast<const char*>(nullptr), "", "  \n\t "}) {
    testkit::TempDir dir;
    if (content != nullptr) {
      ASSERT_TRUE(base::MakeDirs(dir.path() / "persona-os"));
      ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "persona-os" / "state.json", content));
    }
    PersonaServiceOptions o;
    o.keyring = keyring_;
    o.now = [this] { return now_; };
    auto svc = NewPersonaService(dir.str(), defaultPersonaConsoleState(now_), o);
    ASSERT_TRUE(svc->ServiceStartup(ctx_));
    EXPECT_EQ(svc->StatePath(), (dir.path() / "persona-os" / "state.json").string());
    auto written = base::ReadFile(svc->StatePath());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, EncodeConsoleState(defaultPersonaConsoleState(now_)));
  }
}

TEST_F(StoreTest, EmptyObjectLoadsWithNullListsAndWritesThemBackNull) {
  WriteStateFile("{}");
  auto svc = Started();
  PersonaConsoleState s = State(*svc);
  EXPECT_TRUE(s.Personas.IsNull());
  EXPECT_TRUE(s.Agents.IsNull());
  EXPECT_TRUE(s.RecentActivities.IsNull());
  EXPECT_TRUE(s.Capabilities.IsNull());
  EXPECT_EQ(s.Memory.StorageLocation, "local");
  EXPECT_EQ(s.Memory.StorageLocationLabel, "本地");
  EXPECT_FALSE(s.Memory.LongTermEnabled);
  EXPECT_FALSE(s.Memory.CrossPlatformShared);
  EXPECT_EQ(s.UpdatedAt, UpdatedAtText(now_));
  EXPECT_EQ(ReadStateFile(), "{}") << "the load does not rewrite the file";

  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  auto j = base::ParseJSON(ReadStateFile());
  ASSERT_TRUE(j);
  for (const char* key : {"personas", "agents", "recent_activities", "capabilities"}) {
    EXPECT_TRUE((*j)[key].is_null()) << key;
  }
}

TEST_F(StoreTest, DemoRecordsAreDroppedAtLoadAndLeaveTheFileAtTheNextWrite) {
  const std::string file = R"({
    "active_persona_id": "persona-assistant",
    "personas": [{"id": "persona-assistant", "name": "demo"}, {"id": "persona-mine", "name": "mine"}],
    "agents": [{"id": "agent-7", "persona_id": "persona-assistant"}],
    "recent_activities": [{"id": "activity-1", "target_id": "persona-assistant"}]
  })";
  WriteStateFile(file);
  auto svc = Started();
  PersonaConsoleState s = State(*svc);
  ASSERT_EQ(s.Personas.size(), 1u);
  EXPECT_EQ(s.Personas[0].ID, "persona-mine");
  EXPECT_TRUE(s.Agents.empty());
  EXPECT_TRUE(s.RecentActivities.empty());
  EXPECT_EQ(s.ActivePersonaID, "");
  EXPECT_EQ(ReadStateFile(), file);

  ASSERT_TRUE(svc->SetActivePersona(ctx_, "persona-mine"));
  std::string after = ReadStateFile();
  EXPECT_EQ(after.find("persona-assistant"), std::string::npos) << after;
  EXPECT_NE(after.find(R"("agents": [])"), std::string::npos) << after;
}

TEST_F(StoreTest, LoadedRecordsGetTheirDefaults) {
  WriteStateFile(R"({"personas": [{"id": "p", "version": ""}],
    "agents": [
      {"id": "a1", "model_selection": {"text": "", "image": "", "voice": ""}, "custom_model": "{\"image\": \" sd \"}"},
      {"id": "a2", "custom_model": "qwen3-8b", "status": ""}
    ]})");
  auto svc = Started();
  PersonaConsoleState s = State(*svc);
  const PersonaRecord& p = s.Personas.at(0);
  EXPECT_EQ(p.Version, "v1");
  EXPECT_TRUE(p.Tags.empty());
  EXPECT_FALSE(p.Tags.IsNull());
  EXPECT_EQ(p.Gender, "中性角色");
  EXPECT_EQ(p.Worldview, "现实都市");
  EXPECT_EQ(p.Avatar, kDefaultAvatar);

  const AgentRecord& a1 = s.Agents.at(0);
  EXPECT_EQ(a1.ModelSelection.Text, "");
  EXPECT_EQ(a1.ModelSelection.Image, "sd");
  EXPECT_EQ(a1.ModelSelection.Voice, "");
  const AgentRecord& a2 = s.Agents.at(1);
  EXPECT_EQ(a2.ModelSelection.Text, "qwen3-8b");
  EXPECT_EQ(a2.CustomModel, "qwen3-8b");
  EXPECT_EQ(a2.StatusTone, "info");
  EXPECT_EQ(a2.Status, "");
}

TEST_F(StoreTest, ListsAreBounded) {
  auto svc = Started();
  std::string id = AddAgent(*svc, "Ava", "wechat");
  for (int i = 1; i <= 13; ++i) ASSERT_TRUE(svc->SetAgentOffline(ctx_, id, "reason " + std::to_string(i)));
  PersonaConsoleState s = State(*svc);
  ASSERT_EQ(s.RecentActivities.size(), kMaxRecentActivities);
  EXPECT_EQ(s.RecentActivities.front().Detail, "Ava · reason 13");
  EXPECT_EQ(s.RecentActivities.back().Detail, "Ava · reason 2");
  const AgentRecord& a = s.Agents.at(0);
  ASSERT_EQ(a.Logs.size(), kMaxAgentLogs);
  EXPECT_EQ(a.Logs.front().Detail, "reason 13");
  EXPECT_EQ(a.Logs.back().Detail, "reason 6");

  ASSERT_TRUE(svc->SetAgentOnline(ctx_, id, ""));
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "q" + std::to_string(i), "r" + std::to_string(i)));
  }
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "  ", " \n"));
  const AgentRecord b = AgentOf(*svc, id);
  ASSERT_EQ(b.Conversations.size(), kMaxConversationMessages);
  EXPECT_EQ(b.Conversations.front().Content, "r9");
  EXPECT_EQ(b.Conversations.front().Role, "assistant");
  EXPECT_EQ(b.Conversations.back().Content, "q2");
  EXPECT_EQ(b.Requests, "10");
}

TEST_F(StoreTest, CopiesShareNoListWithTheStore) {
  auto svc = Started();
  PersonaRecord p;
  p.Name = "P";
  p.Tags = {"calm"};
  auto saved = svc->UpsertPersona(ctx_, p);
  ASSERT_TRUE(saved);
  std::string id = AddAgent(*svc, "Ava", "wechat", saved->ID);
  ASSERT_TRUE(svc->SetAgentOnline(ctx_, id, ""));
  ASSERT_TRUE(svc->RecordGatewayConversation(ctx_, id, "hi", "hello"));

  PersonaConsoleState copy = State(*svc);
  copy.Personas[0].Tags.push_back("changed");
  copy.Agents[0].Logs.clear();
  copy.Agents[0].Conversations[0].Content = "changed";
  auto profile = svc->GetAgentRuntimeProfile(ctx_, id);
  ASSERT_TRUE(profile);
  profile->Persona.Tags.clear();

  PersonaConsoleState again = State(*svc);
  EXPECT_EQ(again.Personas[0].Tags.size(), 1u);
  EXPECT_EQ(again.Agents[0].Logs.size(), 2u);
  EXPECT_EQ(again.Agents[0].Conversations[0].Content, "hello");
}

TEST_F(StoreTest, CredentialsLiveInTheKeyringAndCopiesAreMasked) {
  std::string id;
  {
    auto svc = Started();
    AgentRecord a;
    a.Name = "Ava";
    a.Token = "tok-secret";
    a.Webhook = "https://hook.example/secret";
    auto saved = svc->UpsertAgent(ctx_, a);
    ASSERT_TRUE(saved);
    id = saved->ID;
    EXPECT_EQ(saved->Token, kCredentialMask);
    EXPECT_EQ(saved->Webhook, kCredentialMask);
    EXPECT_EQ(State(*svc).Agents[0].Token, kCredentialMask);
    EXPECT_EQ(ReadStateFile().find("secret"), std::string::npos);
    EXPECT_EQ(*keyring_->Get("brindell-persona", id + ":token"), "tok-secret");
    EXPECT_EQ(*keyring_->Get("brindell-persona", id + ":webhook"), "https://hook.example/secret");

    // The mask sent back keeps the stored value; an empty one clears it.
    AgentRecord back = State(*svc).Agents[0];
    back.Webhook = "";
    ASSERT_TRUE(svc->UpsertAgent(ctx_, back));
    EXPECT_EQ(*keyring_->Get("brindell-persona", id + ":token"), "tok-secret");
    EXPECT_FALSE(keyring_->Get("brindell-persona", id + ":webhook"));
    EXPECT_EQ(State(*svc).Agents[0].Webhook, "");
  }
  // After a restart the secret comes back from the keyring, masked.
  auto svc = Started();
  AgentRecord again = State(*svc).Agents.at(0);
  EXPECT_EQ(again.Token, kCredentialMask);
  again.Token = "tok-new";
  ASSERT_TRUE(svc->UpsertAgent(ctx_, again));
  EXPECT_EQ(*keyring_->Get("brindell-persona", id + ":token"), "tok-new");

  ASSERT_TRUE(svc->DeleteAgent(ctx_, id));
  EXPECT_FALSE(keyring_->Get("brindell-persona", id + ":token"));
  EXPECT_FALSE(keyring_->Get("brindell-persona", id + ":webhook"));
}

TEST_F(StoreTest, PlainCredentialInTheFileMovesToTheKeyring) {
  WriteStateFile(R"({"agents": [{"id": "agent-old", "token": "plain-token", "webhook": ""}]})");
  auto svc = Started();
  EXPECT_EQ(*keyring_->Get("brindell-persona", "agent-old:token"), "plain-token");
  EXPECT_EQ(State(*svc).Agents[0].Token, kCredentialMask);
  EXPECT_EQ(State(*svc).Agents[0].Webhook, "");
  EXPECT_NE(ReadStateFile().find("plain-token"), std::string::npos) << "the load does not rewrite the file";
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_EQ(ReadStateFile().find("plain-token"), std::string::npos);
  EXPECT_NE(ReadStateFile().find(R"("token": "")"), std::string::npos);
}

TEST_F(StoreTest, WithoutAKeyringSecretsStayInMemoryWithOneWarning) {
  auto unavailable = std::make_shared<testutil::UnavailableKeyring>();
  auto svc = Started(unavailable);
  AgentRecord a;
  a.Name = "Ava";
  a.Token = "zz-secret-1";
  auto saved = svc->UpsertAgent(ctx_, a);
  ASSERT_TRUE(saved) << saved.error().message();
  a = *saved;
  a.Webhook = "zz-secret-2";
  ASSERT_TRUE(svc->UpsertAgent(ctx_, a));
  AgentRecord held = State(*svc).Agents[0];
  EXPECT_EQ(held.Token, kCredentialMask);
  EXPECT_EQ(held.Webhook, kCredentialMask);
  EXPECT_EQ(ReadStateFile().find("zz-secret"), std::string::npos);
  EXPECT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(unavailable->calls, 1) << "an unreachable store is asked once per run";
}

TEST_F(StoreTest, DamagedFileIsSetAsideAndTheSeedWritten) {
  const char* damaged[] = {
      "{not json", "[1, 2]", R"({"personas": [{"rationality": "high"}]})", R"({"personas": [{"usage_count": 1.5}]})",
  };
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    std::filesystem::remove_all(dir_.path() / "persona-os");
    WriteStateFile(content);
    auto svc = Started();
    EXPECT_EQ(State(*svc).Capabilities.size(), 5u) << "the service runs on the seed";
    EXPECT_EQ(ReadStateFile(), EncodeConsoleState(defaultPersonaConsoleState(now_)));
    std::vector<std::filesystem::path> asides;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "persona-os")) {
      if (e.path().filename().string().rfind("state.json.bad-", 0) == 0) asides.push_back(e.path());
    }
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(asides[0].filename().string(), "state.json.bad-20240506T070809Z");
    EXPECT_EQ(*base::ReadFile(asides[0]), content);
  }
  EXPECT_EQ(Warnings().size(), std::size(damaged));
}

TEST_F(StoreTest, UnreadableStateIsSetAsideToo) {
  // A folder where the file belongs opens but cannot be read.
  ASSERT_TRUE(base::MakeDirs(StateFile()));
  auto svc = Started();
  EXPECT_EQ(ReadStateFile(), EncodeConsoleState(defaultPersonaConsoleState(now_)));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "persona-os" / "state.json.bad-20240506T070809Z"));
  // A second damaged start in the same second keeps the first aside.
  WriteStateFile("{");
  auto svc2 = Started();
  EXPECT_EQ(*base::ReadFile(dir_.path() / "persona-os" / "state.json.bad-20240506T070809Z-1"), "{");
}

TEST_F(StoreTest, StartupFailsWhenTheDamagedFileCannotBeSetAside) {
  WriteStateFile("{damaged");
  const auto folder = dir_.path() / "persona-os";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(StateFile().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  auto svc = NewService();
  auto run = [&]() -> bool {
    auto st = svc->ServiceStartup(ctx_);
    // Nothing may write over the file afterwards, the shutdown included.
    return !st && st.error().message().find("nor set aside") != std::string::npos && svc->StatePath().empty() &&
           svc->ServiceShutdown(ctx_).has_value();
  };
  if (::geteuid() == 0) {
    // Root renames in any folder: the start-up runs as nobody.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(120);
      ::_exit(run() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_TRUE(run());
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(ReadStateFile(), "{damaged");
}

TEST_F(StoreTest, StartupErrors) {
  PersonaServiceOptions o;
  o.keyring = keyring_;
  auto blank = NewPersonaService("  ", defaultPersonaConsoleState(now_), o);
  auto st = blank->ServiceStartup(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "persona service data dir is empty");

  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(NewService()->ServiceStartup(cancelled));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "persona-os"));

  // A file where the folder belongs.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "persona-os", "x"));
  EXPECT_FALSE(NewService()->ServiceStartup(ctx_));
}

TEST_F(StoreTest, BeforeStartupOperationsWorkOnTheSeedAndWriteNothing) {
  auto svc = NewService();
  auto st = svc->SetAgentOnline(ctx_, "agent-1", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent agent-1 not found");
  PersonaRecord p;
  p.Name = "early";
  EXPECT_FALSE(svc->UpsertPersona(ctx_, p)) << "no state file to write yet";
  EXPECT_FALSE(std::filesystem::exists(StateFile()));
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangeInMemory) {
  auto svc = Started();
  std::filesystem::remove_all(dir_.path() / "persona-os");
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "persona-os", "not a folder"));
  PersonaRecord p;
  p.Name = "kept";
  EXPECT_FALSE(svc->UpsertPersona(ctx_, p));
  EXPECT_EQ(State(*svc).Personas.at(0).Name, "kept");

  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(svc->UpsertPersona(cancelled, p));
  EXPECT_EQ(State(*svc).Personas.size(), 1u) << "a cancelled call changes nothing";
}

}  // namespace
}  // namespace brindell::service::persona
