// Search, recall and the framework-facing reads of the work memory store.
#include "agent/agent/invocation.h"
#include "service/work/memory/memory_store.h"
#include "service/work/workspace/identity.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace memory = agent::memory;

class WorkRecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newWorkMemoryStore(tmp_.str(), "local-r", nullptr, false);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    fs::create_directories(tmp_.path() / "a");
    fs::create_directories(tmp_.path() / "b");
    root_a_ = normalizeWorkspaceRoot(tmp_ / "a");
    root_b_ = normalizeWorkspaceRoot(tmp_ / "b");
  }

  void Put(WorkMemoryRecord r) { ASSERT_TRUE(store_->Remember(ctx_, r)) << r.Content; }

  static std::vector<std::string> Contents(const base::Result<std::vector<WorkMemoryRecord>>& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& r : *list) out.push_back(r.Content);
    }
    return out;
  }

  // A context whose agent run has this workspace root in its run state.
  base::Context RunIn(const std::string& root) {
    auto inv = std::make_shared<agent::agent::Invocation>();
    inv->run_options.runtime_state["workspace_root"] = root;
    return agent::agent::WithInvocation(ctx_, inv);
  }

  testkit::TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<workMemoryStore> store_;
  std::string root_a_, root_b_;
};

using Texts = std::vector<std::string>;

TEST(WorkMemoryTokens, RunsOfTwoOrMoreLettersOrDigits) {
  EXPECT_EQ(memoryTokens("Tea, a 中文词 b2 x TEA"), (Texts{"tea", "中文词", "b2", "tea"}));
  EXPECT_TRUE(memoryTokens("  a b c ").empty());
  WorkMemoryRecord r{.Content = "Likes STEAM baths", .Topics = {"sauna", "tea"}};
  EXPECT_EQ(workMemoryRelevance(memoryTokens("tea tea sauna coffee"), r), 3);
}

TEST_F(WorkRecallTest, SearchMatchesTokensInsideWordsAndTopics) {
  Put({.Content = "likes steam baths"});
  Put({.Content = "drinks coffee", .Topics = {"tea"}});
  Put({.Content = "reads novels", .Pinned = true});
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.Query = "tea"})), (Texts{"drinks coffee", "likes steam baths"}));
  // More tokens found rank first; pinned still leads.
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.Query = "coffee tea novels"})),
            (Texts{"reads novels", "drinks coffee", "likes steam baths"}));
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.Query = ""})),
            (Texts{"reads novels", "drinks coffee", "likes steam baths"}));
  for (const std::string q : {"   ", "a b c"}) EXPECT_TRUE(Contents(store_->Search(ctx_, 12, {.Query = q})).empty());
  auto found = store_->Search(ctx_, 1, {});
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ((*found)[0].UpdatedAt.OffsetSeconds(),
            base::LocalOffsetSeconds((*found)[0].UpdatedAt.Unix()));  // local times
}

TEST_F(WorkRecallTest, SearchLimitsAndScopes) {
  for (int i = 0; i < 14; ++i) Put({.Content = "user memory " + std::to_string(i)});
  Put({.Scope = "workspace", .WorkspaceRoot = root_a_, .Content = "workspace a"});
  for (int limit : {0, -1, 50, 12}) EXPECT_EQ(store_->Search(ctx_, limit, {})->size(), 12u) << limit;
  EXPECT_EQ(store_->Search(ctx_, 3, {})->size(), 3u);
  // A user-scope search ignores the root; a workspace one needs it.
  EXPECT_EQ(store_->Search(ctx_, 12, {.Scope = "user", .WorkspaceRoot = root_a_})->size(), 12u);
  EXPECT_TRUE(store_->Search(ctx_, 12, {.Scope = "workspace"})->empty());
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.Scope = "Workspace", .WorkspaceRoot = tmp_ / "a/"})),
            (Texts{"workspace a"}));
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.WorkspaceRoot = root_a_})), (Texts{"workspace a"}));
}

TEST_F(WorkRecallTest, RecallKeepsToTheBudget) {
  Put({.Content = "short one"});
  Put({.Content = "short two"});
  for (char c = 'a'; c < 'a' + 7; ++c) Put({.Content = std::string(1200, c)});
  auto recalled = store_->Recall(ctx_, "", "");
  ASSERT_TRUE(recalled);
  // Six long ones cost 7296; a seventh would reach 8512, the short ones still fit.
  ASSERT_EQ(recalled->size(), 8u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*recalled)[i].Content, std::string(1200, static_cast<char>('g' - i)));
  EXPECT_EQ((*recalled)[6].Content, "short two");
  EXPECT_EQ((*recalled)[7].Content, "short one");
}

TEST_F(WorkRecallTest, RecallTakesTheUserAndTheRunsWorkspaceOnly) {
  Put({.Content = "user tea"});
  Put({.Scope = "workspace", .WorkspaceRoot = root_a_, .Content = "a uses tea"});
  Put({.Scope = "workspace", .WorkspaceRoot = root_b_, .Content = "b uses tea"});
  EXPECT_EQ(Contents(store_->Recall(ctx_, "tea", "")), (Texts{"user tea"}));
  EXPECT_EQ(Contents(store_->Recall(ctx_, "tea", tmp_ / "a")), (Texts{"a uses tea", "user tea"}));
  EXPECT_TRUE(Contents(store_->Recall(ctx_, "coffee", root_a_)).empty());
  for (int i = 0; i < 14; ++i) Put({.Content = "user fact " + std::to_string(i)});
  EXPECT_EQ(store_->Recall(ctx_, "", root_a_)->size(), 12u);
}

// Who wrote a memory travels with it to the prompt: the person for the panel's,
// a model for the tool's and extraction's, with the conversation.
TEST_F(WorkRecallTest, FrameworkReadsCarryWhoWroteTheMemory) {
  Put({.Content = "by hand", .Source = std::string(kWorkMemorySourceManual)});
  Put({.Content = "by the tool", .Source = std::string(kWorkMemorySourceExplicit), .SourceThreadID = "web-7"});
  Put({.Content = "by extraction", .Source = std::string(kWorkMemorySourceAuto), .SourceThreadID = "web-8"});
  auto all = store_->ReadMemories(ctx_, {.app_name = "App", .user_id = "someone"}, 0);
  ASSERT_TRUE(all);
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& e : *all) got[e.memory.memory] = {e.memory.author, e.memory.conversation};
  EXPECT_EQ(got, (std::map<std::string, std::pair<std::string, std::string>>{
                     {"by hand", {"person", ""}}, {"by the tool", {"model", "web-7"}}, {"by extraction", {"model", "web-8"}}}));
  EXPECT_EQ(workMemoryAuthor("something else"), "");
}

TEST_F(WorkRecallTest, FrameworkReadsAreRecallsInTheRunsWorkspace) {
  Put({.Content = "user tea"});
  Put({.Content = "user coffee"});
  Put({.Scope = "workspace", .WorkspaceRoot = root_a_, .Content = "a uses tea"});
  memory::UserKey key{.app_name = "App", .user_id = "someone"};

  auto all = store_->ReadMemories(RunIn(root_a_), key, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].app_name, "App");
  EXPECT_EQ((*all)[0].user_id, "someone");
  EXPECT_EQ(store_->ReadMemories(RunIn(root_a_), key, 2)->size(), 2u);
  EXPECT_EQ(store_->ReadMemories(ctx_, key, 0)->size(), 2u);  // no run, no workspace

  auto found = store_->SearchMemories(RunIn(root_a_), key, {.query = "tea", .max_results = 1});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(store_->SearchMemories(RunIn(root_a_), key, {.query = "tea"})->size(), 2u);

  auto cleared = store_->ClearMemories(ctx_, key);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "automatic Work memory clearing is disabled");
  EXPECT_TRUE(store_->Tools().empty());

  // Writes go to the framework's own service and reach the table by mirroring.
  auto id = store_->AddMemory(ctx_, {.app_name = "Brindell", .user_id = "local-r"}, "likes jazz", {}, "fact");
  ASSERT_TRUE(id);
  auto listed = store_->Get(ctx_, *id);
  EXPECT_FALSE(listed);
  EXPECT_EQ(Contents(store_->Search(ctx_, 12, {.Query = "jazz"})), (Texts{"likes jazz"}));
  EXPECT_EQ(store_->Get(ctx_, *id)->Source, "auto");
}

}  // namespace
}  // namespace brindell::service::work
