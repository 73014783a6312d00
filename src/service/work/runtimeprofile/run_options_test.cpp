// A profile applied to a run: the options in order, the tool filters and
// the reserved runtime-state keys.
#include <gtest/gtest.h>

#include "base/text/text.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::runtimeprofile {
namespace {

// Carries a tool set name and an index name next to its own name, so one class can play each kind
// of tool; an empty string stands for having none.
class FakeTool : public agent::tool::Tool, public agent::tool::ToolSetNamer, public agent::tool::KnowledgeIndexNamer {
 public:
  FakeTool(std::string name, std::string set = "", std::string index = "")
      : name_(std::move(name)), set_(std::move(set)), index_(std::move(index)) {}
  agent::tool::ToolDeclaration Declaration() const override { return {.name = name_}; }
  std::string ToolSetName() const override { return set_; }
  std::string KnowledgeIndexName() const override { return index_; }

 private:
  std::string name_, set_, index_;
};

// Places the profile's options after those in before, the order in which the profile overrides
// earlier values, and applies the whole list.
agent::agent::RunOptions Apply(const Profile& p, std::vector<agent::agent::RunOption> before = {}) {
  for (auto& o : RunOptions(p)) before.push_back(std::move(o));
  return agent::agent::ApplyRunOptions(before);
}

// The names of the tools a filter lets through.
std::vector<std::string> Visible(const agent::agent::ToolFilter& f, const std::vector<FakeTool>& tools) {
  std::vector<std::string> out;
  base::Context ctx;
  for (const auto& t : tools) {
    if (f(ctx, t)) out.push_back(t.Declaration().name);
  }
  return out;
}

// An app name adds neither a filter nor runtime state, so the count of exactly one shows that
// empty options are left out.
TEST(RuntimeProfileRunOptions, AnAppNameAloneGivesOneOption) {
  Profile p;
  p.AppName = " app ";
  EXPECT_EQ(RunOptions(p).size(), 1u);
  EXPECT_TRUE(runtimeState(p).empty());
  auto o = Apply(p);
  EXPECT_EQ(o.app_name, "app");
  EXPECT_FALSE(o.tool_filter);
  EXPECT_TRUE(RunOptions(Profile{}).empty());
}

// The earlier options given to Apply show which values are replaced outright and which are merged
// key by key.
TEST(RuntimeProfileRunOptions, SetsNamesPromptsAndMergesStateAndExtras) {
  Profile p;
  p.AgentName = " coder ";
  p.ModelName = " qwen ";
  p.Prompt = {.Instruction = " keep spaces ", .SystemPrompt = "sys"};
  p.Knowledge.Filter = {{"lang", "en"}};
  p.ExtraModel = {{"temperature", 0.2}};
  // Two entries use the reserved prefix. The first would forge the id and must lose to p.ID; the
  // second matches no computed key and must vanish.
  p.State = {{"zuduvozu.profile.id", "forged"}, {"zuduvozu.profile.other", 1}, {"ordinary", "kept"}};
  p.ID = "p1";
  auto o = Apply(
      p, {agent::agent::WithModelName("earlier"), agent::agent::WithExtraFields({{"temperature", 1}, {"top_p", 0.9}}),
          agent::agent::WithRuntimeState({{"ordinary", "old"}, {"run", "mine"}})});
  EXPECT_EQ(o.agent_name, "coder");
  EXPECT_EQ(o.model_name, "qwen");
  // Unlike the agent and model names, the instruction keeps its outer spaces.
  EXPECT_EQ(o.instruction, " keep spaces ");
  EXPECT_EQ(o.global_instruction, "sys");
  EXPECT_EQ(o.knowledge_filter, (base::Json{{"lang", "en"}}));
  // Extra fields merge: temperature changes from 1 to 0.2 while top_p stays from the earlier
  // option. The runtime state below does the same with "ordinary" and "run".
  EXPECT_EQ(o.extra_fields, (base::Json{{"temperature", 0.2}, {"top_p", 0.9}}));
  EXPECT_EQ(o.runtime_state.at("ordinary"), "kept");
  EXPECT_EQ(o.runtime_state.at("run"), "mine");
  EXPECT_EQ(o.runtime_state.at("zuduvozu.profile.id"), "p1");
  EXPECT_FALSE(o.runtime_state.contains("zuduvozu.profile.other"));
}

// Comparing the whole map also catches a key that should not be there, such as one for the id,
// which is unset here.
TEST(RuntimeProfileRunOptions, RuntimeStateKeys) {
  Profile p;
  p.Version = " 3 ";
  p.Workspace = {.Workdir = " /w ", .AllowedRoots = {"/w", " "}};
  p.Credentials.AllowedRefs = {"r1"};
  p.Skills = {.Include = {"s1"}, .Exclude = {"s2"}, .Roots = {"/skills"}};
  p.Knowledge.Indexes = {"docs"};
  p.Tools.ToolSets = {"files"};
  // One entry should survive: chat is left out because r2 is not allowed, and the blank tool name
  // is dropped in cleaning.
  p.Tools.CredentialRefs = {{"mail", "r1"}, {"chat", "r2"}, {" ", "r1"}};
  p.Isolation = {.Mode = "iso", .AgentCache = true, .ToolSetCache = true, .ServiceMode = "svc"};
  const agent::session::StateMap want = {
      {"zuduvozu.profile.version", "3"},
      {"zuduvozu.profile.workspace.workdir", "/w"},
      {"zuduvozu.profile.workspace.roots", {"/w"}},
      {"zuduvozu.profile.credentials.refs", {"r1"}},
      {"zuduvozu.profile.skills.include", {"s1"}},
      {"zuduvozu.profile.skills.exclude", {"s2"}},
      {"zuduvozu.profile.skills.roots", {"/skills"}},
      {"zuduvozu.profile.knowledge.indexes", {"docs"}},
      {"zuduvozu.profile.tools.toolsets", {"files"}},
      {"zuduvozu.profile.tools.credentials", {{"mail", "r1"}}},
      {"zuduvozu.profile.isolation.mode", "iso"},
      {"zuduvozu.profile.isolation.agent_cache", true},
      {"zuduvozu.profile.isolation.toolset_cache", true},
      {"zuduvozu.profile.isolation.service", "svc"},
  };
  EXPECT_EQ(runtimeState(p), want);
  // With no allowed references the restriction is gone, so chat comes back; the blank name stays
  // out.
  p.Credentials.AllowedRefs.clear();
  EXPECT_EQ(runtimeState(p).at("zuduvozu.profile.tools.credentials"), (base::Json{{"chat", "r2"}, {"mail", "r1"}}));
}

// Runs each visibility rule over the same six tools and compares the names that remain, in the
// order of the list.
TEST(RuntimeProfileRunOptions, ToolFilters) {
  // Two tools belong to the set files, shell has neither set nor index, two search different
  // indexes, and the last has no name, which name filters refuse but the knowledge and credential
  // rules let through.
  const std::vector<FakeTool> tools = {{"read", "files"},      {"write", "files"},    {"shell"},
                                       {"search", "", "docs"}, {"wiki", "", "other"}, {""}};
  struct Case {
    const char* what;
    std::function<void(Profile&)> set;
    std::vector<std::string> visible;
  };
  const Case cases[] = {
      {"tool set hides tools of no set", [](Profile& p) { p.Tools.ToolSets = {"files"}; }, {"read", "write"}},
      {"tool set then names",
       [](Profile& p) {
         p.Tools.ToolSets = {"files"};
         p.Tools.Exclude = {"write"};
       },
       {"read"}},
      {"exclude wins over include",
       [](Profile& p) {
         p.Tools.Include = {"read", "shell"};
         p.Tools.Exclude = {" shell "};
       },
       {"read"}},
      {"knowledge indexes",
       [](Profile& p) { p.Knowledge.Indexes = {"docs"}; },
       {"read", "write", "shell", "search", ""}},
      {"credential not allowed",
       [](Profile& p) {
         // The keys mix a tool name and a tool set name: shell is refused through its own r2,
         // while read and write pass through r1 of files. The others have no reference and pass.
         p.Tools.CredentialRefs = {{"shell", "r2"}, {"files", "r1"}};
         p.Credentials.AllowedRefs = {"r1"};
       },
       {"read", "write", "search", "wiki", ""}},
      {"credential without allowed refs",
       [](Profile& p) {
         p.Tools.CredentialRefs = {{"shell", "r2"}};
       },
       {"read", "write", "shell", "search", "wiki", ""}},
  };
  for (const auto& c : cases) {
    Profile p;
    c.set(p);
    auto o = Apply(p);
    ASSERT_TRUE(o.tool_filter) << c.what;
    EXPECT_EQ(Visible(o.tool_filter, tools), c.visible) << c.what;
    // None of these settings may reach the execution filter.
    EXPECT_FALSE(o.execution_filter) << c.what;
  }

  // The reverse case: execution lists give no visibility filter, and write, named in both lists,
  // is refused.
  Profile exec;
  exec.Tools.ExecutionInclude = {"read", "write"};
  exec.Tools.ExecutionExclude = {"write"};
  auto o = Apply(exec);
  EXPECT_FALSE(o.tool_filter);
  ASSERT_TRUE(o.execution_filter);
  EXPECT_EQ(Visible(o.execution_filter, tools), (std::vector<std::string>{"read"}));
}

}  // namespace
}  // namespace brindell::service::work::runtimeprofile
