// The work memory tools, called as the agent framework calls function tools.
#include "service/work/memory/memory_tools.h"

#include "agent/agent/invocation.h"
#include "service/work/workspace/identity.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory, store and set of tools. The directory is declared before the
// store and the tools, so it is destroyed after the fixture has let go of them.
class WorkMemoryToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = newWorkMemoryStore(tmp_.str(), "local-t", nullptr, false);
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    for (const auto& t : newWorkMemoryTools(store_)) {
      // The factory returns plain Tool pointers, while Call exists on CallableTool. A tool that
      // cannot be called ends the set-up here instead of crashing a test later.
      auto callable = std::dynamic_pointer_cast<agent::tool::CallableTool>(t);
      ASSERT_TRUE(callable);
      tools_.push_back(callable);
    }
    fs::create_directories(tmp_.path() / "repo");
    // Expected roots are compared in normalized form, since the raw temporary path may be spelled
    // differently from what the store keeps.
    root_ = normalizeWorkspaceRoot(tmp_ / "repo");
  }

  // A run of the work agent: its run state and its conversation.
  base::Context Run(agent::session::StateMap state) {
    auto inv = std::make_shared<agent::agent::Invocation>();
    inv->id = "inv-3";
    inv->run_options.runtime_state = std::move(state);
    inv->session = std::make_shared<agent::session::Session>(agent::session::Key{"Brindell", "local-t", "thread-7"});
    return agent::agent::WithInvocation(ctx_, inv);
  }

  // The index is not range-checked; pass one of the constants below.
  base::Result<base::Json> Call(int tool, const base::Context& ctx, const base::Json& args) {
    return tools_[static_cast<std::size_t>(tool)]->Call(ctx, args);
  }

  testkit::TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<workMemoryStore> store_;
  std::vector<std::shared_ptr<agent::tool::CallableTool>> tools_;
  std::string root_;
};

// Positions in the vector from newWorkMemoryTools. They must change together with its return
// order.
constexpr int kRemember = 0, kSearch = 1, kForget = 2;

TEST_F(WorkMemoryToolsTest, DeclarationsComeFromTheRequestRecords) {
  struct Want {
    std::string name, description;
    base::Json required;
  };
  // The required lists follow the Fields templates: a field marked kOmitEmpty is optional. That is
  // why "topics" is absent for remember and "scope" for search, though "scope" is required for
  // remember.
  const Want want[] = {
      {"memory_remember",
       "Store a durable user or workspace fact. Use when the user explicitly asks you to remember something.",
       {"scope", "content"}},
      {"memory_search", "Search durable Work memories.", {"query"}},
      {"memory_forget", "Forget a durable Work memory by id.", {"memory_id"}},
  };
  ASSERT_EQ(tools_.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto d = tools_[i]->Declaration();
    EXPECT_EQ(d.name, want[i].name);
    EXPECT_EQ(d.description, want[i].description);
    // The default array lets a schema without "required" show up as a failed comparison.
    EXPECT_EQ(d.input_schema.value("required", base::Json::array()), want[i].required) << d.name;
  }
  auto remember = tools_[0]->Declaration().input_schema;
  EXPECT_EQ(remember["properties"]["topics"]["type"], "array");
  EXPECT_EQ(remember["properties"]["topics"]["items"]["type"], "string");
}

TEST_F(WorkMemoryToolsTest, RememberTakesTheRunsWorkspaceRunAndThread) {
  // A run id as long as the real ones, held beyond the short-string buffer.
  const std::string run_id = "run-9a4c1e2b-77d0-4c55-9f0e-2b8d6f1a3c44";
  // The spaces around the run id check that it is trimmed before it is stored.
  auto run = Run({{"workspace_root", tmp_ / "repo"}, {"work.last_run_id", " " + run_id + " "}});
  auto first = Call(kRemember, run, {{"scope", "whatever"}, {"content", "likes tea"}});
  ASSERT_TRUE(first) << first.error().message();
  // An unknown scope and an empty one both become "user". The second call has no run at all, yet
  // gives the same message and so the same id: a user memory's identity does not depend on the run
  // or its workspace.
  auto again = Call(kRemember, ctx_, {{"scope", ""}, {"content", "likes tea"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  // One row after two calls shows that repeating the same content does not add a duplicate.
  auto list = store_->List(ctx_, {});
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(*first, "Remembered memory " + (*list)[0].ID + ".");
  EXPECT_EQ((*list)[0].Scope, "user");
  EXPECT_EQ((*list)[0].Source, "explicit");

  auto ws = Call(kRemember, run, {{"scope", "workspace"}, {"content", "uses make"}, {"topics", {"build"}}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto stored = store_->List(ctx_, {.Scope = "workspace"});
  ASSERT_TRUE(stored && stored->size() == 1);
  const auto& r = (*stored)[0];
  EXPECT_EQ(r.WorkspaceRoot, root_);
  EXPECT_EQ(r.SourceRunID, run_id);
  EXPECT_EQ(r.SourceThreadID, "thread-7");
  EXPECT_EQ(r.Topics, (std::vector<std::string>{"build"}));
  EXPECT_EQ(r.Confidence, "high");

  // With an empty run state there is no "work.last_run_id", so the invocation's id "inv-3" is what
  // gets recorded.
  auto by_invocation = Call(kRemember, Run({}), {{"scope", "user"}, {"content", "likes rain"}});
  ASSERT_TRUE(by_invocation);
  auto rain = store_->List(ctx_, {.Query = "rain"});
  ASSERT_TRUE(rain && rain->size() == 1);
  EXPECT_EQ((*rain)[0].SourceRunID, "inv-3");

  struct Bad {
    base::Json args;
    std::string error;
  };
  // These calls run without a workspace root. The first case fails for that reason; the other two
  // use the user scope, which needs no root, so they get as far as the content checks.
  const Bad bad[] = {
      {{{"scope", "workspace"}, {"content", "no root"}}, "workspace memory requires workspace_root"},
      {{{"scope", "user"}, {"content", "  "}}, "memory content is required"},
      {{{"scope", "user"}, {"content", "token: Bearer abc"}}, "memory content contains sensitive material"},
  };
  for (const auto& b : bad) {
    auto r = Call(kRemember, Run({}), b.args);
    ASSERT_FALSE(r) << b.args.dump();
    EXPECT_EQ(r.error().message(), b.error);
  }
}

TEST_F(WorkMemoryToolsTest, SearchRecallsWithoutAScope) {
  auto run = Run({{"workspace_root", root_}});
  ASSERT_TRUE(Call(kRemember, run, {{"scope", "user"}, {"content", "likes tea"}}));
  ASSERT_TRUE(Call(kRemember, run, {{"scope", "workspace"}, {"content", "tea break at four"}}));
  ASSERT_TRUE(Call(kRemember, run, {{"scope", "user"}, {"content", "likes coffee"}}));

  // Two of the three memories match "tea", one from each scope. The workspace memory comes first,
  // and the coffee one is left out.
  auto recalled = Call(kSearch, run, {{"query", "tea"}});
  ASSERT_TRUE(recalled) << recalled.error().message();
  ASSERT_TRUE(recalled->is_array());
  ASSERT_EQ(recalled->size(), 2u);
  EXPECT_EQ((*recalled)[0]["content"], "tea break at four");
  EXPECT_EQ((*recalled)[0]["workspaceRoot"], root_);
  EXPECT_EQ((*recalled)[1]["scope"], "user");

  EXPECT_EQ(Call(kSearch, ctx_, {{"query", "tea"}})->size(), 1u);  // no run, no workspace
  // Asking for the workspace scope without a workspace is not an error; it finds nothing.
  EXPECT_EQ(*Call(kSearch, ctx_, {{"query", "tea"}, {"scope", "workspace"}}), base::Json::array());
  // An empty query with a scope matches everything in that scope. Of the two user memories, the
  // one stored last comes first.
  auto newest = Call(kSearch, run, {{"query", ""}, {"scope", "user"}});
  ASSERT_TRUE(newest && newest->size() == 2);
  EXPECT_EQ((*newest)[0]["content"], "likes coffee");
}

TEST_F(WorkMemoryToolsTest, ForgetDeletesAndThePanelCanRestore) {
  ASSERT_TRUE(Call(kRemember, ctx_, {{"scope", "user"}, {"content", "likes tea"}}));
  std::string id = (*store_->List(ctx_, {}))[0].ID;
  auto blank = Call(kForget, ctx_, {{"memory_id", "  "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "memory_id is required");
  // An id that matches nothing must keep its db::ErrNoRows identity through the tool, so callers
  // can tell it from other failures.
  auto unknown = Call(kForget, ctx_, {{"memory_id", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), db::ErrNoRows()));

  auto forgotten = Call(kForget, ctx_, {{"memory_id", id}});
  ASSERT_TRUE(forgotten) << forgotten.error().message();
  EXPECT_EQ(*forgotten, "Memory forgotten.");
  // The deleted memory has to disappear from both ways of reading: the tool's search and the
  // store's ReadMemories.
  EXPECT_TRUE(Call(kSearch, ctx_, {{"query", "tea"}})->empty());
  EXPECT_TRUE(store_->ReadMemories(ctx_, {.app_name = "Brindell", .user_id = "local-t"}, 0)->empty());
  // Forgetting is a soft delete: the same id can be restored, and the search then finds it again.
  ASSERT_TRUE(store_->Restore(ctx_, id));
  EXPECT_EQ(Call(kSearch, ctx_, {{"query", "tea"}})->size(), 1u);
}

}  // namespace
}  // namespace brindell::service::work
