/*
 * Tests credentials through the public calls of the skill store, using the fixture's keyring to
 * check what was really stored. One test walks a credential through set, list and delete with the
 * refusals on the way. The other removes a keyring entry directly and expects the status and
 * runtime environment to follow, then searches the database files for the values.
 */
#include "base/file.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/skillstore/test_util.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::SkillStoreTest;

// Each test starts with one user skill, "weather", that declares two names and has neither set.
class SkillCredentialsTest : public SkillStoreTest {
 protected:
  void SetUp() override {
    // B_TOKEN is declared before A_KEY on purpose of the listing checks: statuses must come back
    // sorted, not in this order.
    Skill(UserRoot(), "w", "weather", "{primaryEnv: A_KEY, requires: {env: [B_TOKEN, A_KEY]}}");
    store_ = Open();
    id_ = workSkillID("local-1", "user", "", "weather");
  }
  // Spelled out by hand, so a change of the account format in the code makes the tests fail.
  std::string Account(const std::string& name) const { return "local-1/" + id_ + "/" + name; }
  std::vector<std::pair<std::string, bool>> Statuses() {
    auto got = store_->ListCredentialStatus(base::Context(), id_);
    EXPECT_TRUE(got.has_value());
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& s : got.value_or(std::vector<WorkSkillCredentialStatus>{})) out.emplace_back(s.Name, s.Configured);
    return out;
  }
  // Success gives an empty string, so one comparison covers both the outcome and the exact
  // message.
  std::string Error(const base::Status& st) { return st ? "" : st.error().message(); }

  std::shared_ptr<workSkillStore> store_;
  std::string id_;
};

TEST_F(SkillCredentialsTest, SetListAndDelete) {
  const base::Context ctx;
  // The name is trimmed but the value is not: it must read back with both pairs of spaces.
  ASSERT_EQ(Error(store_->SetCredential(ctx, id_, " B_TOKEN ", "  padded  ")), "");
  EXPECT_EQ(keyring_->Get(kWorkSkillKeyringService, Account("B_TOKEN")).value_or(""), "  padded  ");
  auto statuses = store_->ListCredentialStatus(ctx, id_);
  ASSERT_TRUE(statuses.has_value());
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0].Name, "A_KEY");
  EXPECT_FALSE((*statuses)[0].Configured);
  EXPECT_TRUE((*statuses)[0].Primary);
  EXPECT_EQ((*statuses)[1].Name, "B_TOKEN");
  EXPECT_TRUE((*statuses)[1].Configured);
  EXPECT_FALSE((*statuses)[1].Primary);
  auto record = store_->List(ctx, {.Query = "weather"});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->at(0).Missing.Env, std::vector<std::string>{"A_KEY"});  // a configured name is not missing

  // Both the name and the value are bad here; the expected message shows that the name is checked
  // first.
  EXPECT_EQ(Error(store_->SetCredential(ctx, id_, "C_OTHER", " ")), "credential is not declared by this skill");
  EXPECT_EQ(Error(store_->SetCredential(ctx, id_, "A_KEY", " \t")), "credential value is required");
  EXPECT_EQ(Error(store_->SetCredential(ctx, "skill-none", "A_KEY", "v")), "Work skill not found");
  EXPECT_EQ(Error(store_->DeleteCredential(ctx, id_, "A_KEY")), "");  // never set
  EXPECT_EQ(Error(store_->DeleteCredential(ctx, id_, "C_OTHER")), "credential is not declared by this skill");

  const std::string too_long(2561, 'x');
  const std::string refused = Error(store_->SetCredential(ctx, id_, "B_TOKEN", too_long));
  // Only the prefix is compared, because the rest of the message comes from the keyring.
  EXPECT_EQ(refused.rfind("store skill credential in system keyring: ", 0), 0u) << refused;
  // The refused write must leave the earlier value in place.
  EXPECT_EQ(keyring_->Get(kWorkSkillKeyringService, Account("B_TOKEN")).value_or(""), "  padded  ");

  ASSERT_EQ(Error(store_->DeleteCredential(ctx, id_, "B_TOKEN")), "");
  EXPECT_FALSE(keyring_->Get(kWorkSkillKeyringService, Account("B_TOKEN")).has_value());
  EXPECT_EQ(Statuses(), (std::vector<std::pair<std::string, bool>>{{"A_KEY", false}, {"B_TOKEN", false}}));
}

TEST_F(SkillCredentialsTest, AnEntryRemovedBehindTheStoreLeavesTheEnvironment) {
  const base::Context ctx;
  ASSERT_EQ(Error(store_->SetCredential(ctx, id_, "A_KEY", "key-value-7f3a")), "");
  // Asks the store anew on each call, so it shows the effect of the keyring change below.
  auto env = [&] {
    auto configs = store_->RuntimeConfigs(ctx);
    EXPECT_TRUE(configs.has_value());
    return configs->first["weather"].Env;
  };
  EXPECT_EQ(env(), (std::map<std::string, std::string>{{"A_KEY", "key-value-7f3a"}}));

  // Goes around the store, so the database row stays while its value is gone.
  ASSERT_TRUE(keyring_->Delete(kWorkSkillKeyringService, Account("A_KEY")).has_value());
  EXPECT_EQ(Statuses(), (std::vector<std::pair<std::string, bool>>{{"A_KEY", false}, {"B_TOKEN", false}}));
  EXPECT_TRUE(env().empty());

  // The value never reaches the database file or its log.
  ASSERT_EQ(Error(store_->SetCredential(ctx, id_, "B_TOKEN", "token-value-91c2")), "");
  std::string bytes;
  // SQLite's write-ahead log can hold recent writes that are not yet in the main file, so both are
  // searched.
  for (const char* suffix : {"", "-wal"}) {
    bytes += base::ReadFile(data_.path() / "work-store" / (std::string(kWorkSkillsDBFile) + suffix)).value_or("");
  }
  // Without this check the two searches below would also pass on files that could not be read.
  EXPECT_NE(bytes.find(Account("B_TOKEN")), std::string::npos);  // the row is there
  EXPECT_EQ(bytes.find("key-value-7f3a"), std::string::npos);
  EXPECT_EQ(bytes.find("token-value-91c2"), std::string::npos);
}

}  // namespace
}  // namespace brindell::service::work
