// Automatic extraction: the proposal filter, the commit into the store, and
// what is read off a conversation. The extractor is the framework's own, on
// a scripted model.
#include "service/work/memory/memory_extract.h"

#include "service/work/memory/memory_store.h"
#include "service/work/workspace/identity.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace am = agent::model;
using agent::session::Session;

agent::event::Event TurnEvent(std::string invocation, am::Message message, am::Message delta = {}) {
  am::Response r;
  r.choices.push_back({.message = std::move(message), .delta = std::move(delta)});
  return agent::event::New(std::move(invocation), "work", std::move(r));
}

std::shared_ptr<Session> Conversation(agent::session::StateMap state, std::vector<agent::event::Event> events = {}) {
  return std::make_shared<Session>(agent::session::Key{"Brindell", "local-e", "thread-1"}, std::move(state),
                                   std::move(events));
}

TEST(AutoMemoryTopics, ScopeConfidenceAndStripping) {
  using T = std::vector<std::string>;
  EXPECT_EQ(autoMemoryScope({"coffee", " Scope:User "}), "user");
  EXPECT_EQ(autoMemoryScope({"scope:workspace", "scope:user"}), "workspace");
  EXPECT_EQ(autoMemoryScope({"scope:team", "coffee"}), "");
  EXPECT_TRUE(hasMemoryTopic({" Confidence:High "}, "confidence:high"));
  EXPECT_FALSE(hasMemoryTopic({"confidence:highest"}, "confidence:high"));
  EXPECT_EQ(stripMemoryControlTopics({"Scope:User", "b", " confidence:low", "a", "scoped"}), (T{"b", "a", "scoped"}));
}

TEST(AutoMemoryContent, PersonalDataIsRefused) {
  const std::string personal = "automatic memory contains personal sensitive material";
  for (const std::string text :
       {"mail me at Zoe.Smith+x@example.co.uk", "card 4111 1111 1111 1111", "card 4111-1111-1111-1111",
        "call 555 123 4567", "call 555-123-4567", "call 5551234567", "stamp 1700000000123"}) {
    auto r = normalizeAutoMemoryContent(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), personal) << text;
  }
  for (const std::string text :
       {"uses version 1.2.3", "room 12345", "user@localhost", "build 123456789012", "ticket ABC-1234567"}) {
    EXPECT_TRUE(normalizeAutoMemoryContent(text)) << text;
  }
  auto secret = normalizeAutoMemoryContent("password: x");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message(), "memory content contains sensitive material");
}

TEST(AutoMemoryConversation, TheLatestExchange) {
  EXPECT_TRUE(workAutoMemoryMessages(nullptr).empty());
  auto streamed = Conversation(
      {}, {TurnEvent("i1", am::Message::User("old question")), TurnEvent("i1", am::Message::Assistant("old answer")),
           TurnEvent("i2", am::Message::User("new question")), TurnEvent("i2", {}, am::Message::Assistant("Hel")),
           TurnEvent("i2", {}, am::Message::Assistant("lo"))});
  auto messages = workAutoMemoryMessages(streamed.get());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].content, "new question");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "Hello");
  streamed->Append(TurnEvent("i2", am::Message::Assistant("Hello there")));
  EXPECT_EQ(workAutoMemoryMessages(streamed.get())[1].content, "Hello there");

  auto unanswered =
      Conversation({}, {TurnEvent("i1", am::Message::User("q")), TurnEvent("i1", am::Message::Assistant("a")),
                        TurnEvent("i2", am::Message::User("pending"))});
  EXPECT_TRUE(workAutoMemoryMessages(unanswered.get()).empty());
}

TEST(AutoMemoryConversation, WorkspaceAndRunFromTheState) {
  testkit::TempDir tmp;
  EXPECT_EQ(workMemoryWorkspaceFromSession(nullptr), "");
  EXPECT_EQ(workMemoryWorkspaceFromSession(Conversation({{"workspace_root", tmp.str() + "/"}}).get()),
            normalizeWorkspaceRoot(tmp.str()));
  EXPECT_EQ(workMemoryWorkspaceFromSession(Conversation({{"workspace_root", 7}}).get()), "");

  std::vector<agent::event::Event> events{TurnEvent("inv-1", am::Message::User("q")), TurnEvent("", {})};
  EXPECT_EQ(workMemoryRunID(nullptr), "");
  EXPECT_EQ(workMemoryRunID(Conversation({{"work.last_run_id", " run-9 "}}, events).get()), "run-9");
  EXPECT_EQ(workMemoryRunID(Conversation({{"work.last_run_id", "  "}}, events).get()), "inv-1");
  EXPECT_EQ(workMemoryRunID(Conversation({}).get()), "");
}

// The framework extractor's reply proposing these operations.
std::string ProposalReply(const base::Json& operations) {
  return "Here you go: " + base::Json{{"operations", operations}}.dump();
}

class WorkExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "repo");
    root_ = normalizeWorkspaceRoot(tmp_ / "repo");
    auto s = newWorkMemoryStore(tmp_.str(), "local-e", model_, true);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
  }

  std::vector<WorkMemoryRecord> Live() {
    auto list = store_->List(ctx_, {});
    EXPECT_TRUE(list);
    return list ? *list : std::vector<WorkMemoryRecord>{};
  }

  testkit::TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<testkit::ScriptedModel> model_ = std::make_shared<testkit::ScriptedModel>();
  std::shared_ptr<workMemoryStore> store_;
  std::string root_;
};

TEST_F(WorkExtractionTest, OnlyScopedConfidentFactsAreCommitted) {
  auto existing = store_->Remember(ctx_, {.Content = "uses vim", .Topics = {"editor"}});
  ASSERT_TRUE(existing);
  const base::Json high = "confidence:high";
  model_->ThenText(ProposalReply(base::Json::array({
      {{"type", "add"}, {"memory", " Prefers tea "}, {"topics", {"Scope:User", "Confidence:High", "coffee"}}},
      {{"type", "add"}, {"memory", "Repo builds with make"}, {"topics", {"scope:workspace", "scope:user", high}}},
      {{"type", "update"}, {"memory_id", existing->ID}, {"memory", "uses neovim"}, {"topics", {"scope:user", high}}},
      {{"type", "update"}, {"memory_id", "nope"}, {"memory", "likes rain"}, {"topics", {"scope:user", high}}},
      {{"type", "add"}, {"memory", "went hiking"}, {"memory_kind", "episode"}, {"topics", {"scope:user", high}}},
      {{"type", "delete"}, {"memory_id", existing->ID}, {"topics", {"scope:user", high}}},
      {{"type", "add"}, {"memory", "no scope"}, {"topics", {high}}},
      {{"type", "add"}, {"memory", "maybe true"}, {"topics", {"scope:user"}}},
      {{"type", "add"}, {"memory", "mail is z@example.com"}, {"topics", {"scope:user", high}}},
      {{"type", "add"}, {"memory", "card 4111 1111 1111 1111"}, {"topics", {"scope:user", high}}},
  })));
  auto conversation =
      Conversation({{"workspace_root", tmp_ / "repo"}, {"work.last_run_id", "run-1"}},
                   {TurnEvent("inv", am::Message::User("remember")), TurnEvent("inv", am::Message::Assistant("ok"))});
  ASSERT_TRUE(store_->HasExtractor());
  ASSERT_TRUE(store_->extractAndCommit(ctx_, *conversation, workAutoMemoryMessages(conversation.get())));

  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_FALSE(requests[0].messages.empty());
  EXPECT_NE(requests[0].messages[0].content.find(kWorkMemoryExtractionPrompt), std::string::npos);

  std::map<std::string, WorkMemoryRecord> by_content;
  for (auto& r : Live()) by_content[r.Content] = r;
  ASSERT_EQ(by_content.size(), 4u);
  const auto& tea = by_content.at("Prefers tea");
  EXPECT_EQ(tea.Scope, "user");
  EXPECT_EQ(tea.Kind, "fact");
  EXPECT_EQ(tea.Topics, (std::vector<std::string>{"coffee"}));
  EXPECT_EQ(tea.Source, "auto");
  EXPECT_EQ(tea.Confidence, "high");
  EXPECT_EQ(tea.SourceThreadID, "thread-1");
  EXPECT_EQ(tea.SourceRunID, "run-1");
  const auto& make = by_content.at("Repo builds with make");
  EXPECT_EQ(make.Scope, "workspace");
  EXPECT_EQ(make.WorkspaceRoot, root_);
  EXPECT_TRUE(make.Topics.empty());
  // The update keeps the stored record's provenance.
  const auto& vim = by_content.at("uses neovim");
  EXPECT_EQ(vim.Source, "explicit");
  EXPECT_TRUE(by_content.count("likes rain"));
}

TEST_F(WorkExtractionTest, WorkspaceFactsNeedTheConversationsRoot) {
  model_->ThenText(ProposalReply(base::Json::array({
      {{"type", "add"}, {"memory", "repo rule"}, {"topics", {"scope:workspace", "confidence:high"}}},
      {{"type", "add"}, {"memory", "user rule"}, {"topics", {"scope:user", "confidence:high"}}},
  })));
  auto conversation = Conversation({});
  ASSERT_TRUE(store_->extractAndCommit(ctx_, *conversation, {am::Message::User("q"), am::Message::Assistant("a")}));
  auto live = Live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Content, "user rule");

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  model_->ThenText(ProposalReply(base::Json::array()));
  EXPECT_FALSE(store_->extractAndCommit(ended, *conversation, {am::Message::User("q")}));
}

TEST(WorkExtractionOpen, NeedsBothTheSwitchAndAModel) {
  testkit::TempDir tmp;
  auto model = std::make_shared<testkit::ScriptedModel>();
  EXPECT_FALSE((*newWorkMemoryStore(tmp.str(), "u", model, false))->HasExtractor());
  EXPECT_FALSE((*newWorkMemoryStore(tmp.str(), "u", nullptr, true))->HasExtractor());
  EXPECT_TRUE((*newWorkMemoryStore(tmp.str(), "u", model, true))->HasExtractor());
}

}  // namespace
}  // namespace brindell::service::work
