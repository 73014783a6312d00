/*
 * Checks the tool policy through tables of cases, without a running model. The first test builds a
 * request from tool names, narrows it, and compares both the tools left and the drops as text. The
 * other two check where the policy's inputs come from: the tier from a model list, and the purpose
 * from an invocation's runtime state.
 */
#include "service/work/runner/run/tool_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brindell::service::work {
namespace {

namespace am = agent::model;

// Carries nothing but a name, which is enough because the policy judges a tool by its key in the
// request and never calls it.
class PolicyTestTool : public am::Tool {
 public:
  explicit PolicyTestTool(std::string name) : name_(std::move(name)) {}
  am::ToolDeclaration Declaration() const override { return {.name = name_}; }

 private:
  std::string name_;
};

am::Request RequestWithTools(const std::vector<std::string>& names) {
  am::Request req;
  // Key and declared name are the same, as the policy reads the key alone.
  for (const auto& n : names) req.tools[n] = std::make_shared<PolicyTestTool>(n);
  return req;
}

// The names come in the map's own order, so the expected kept lists are alphabetical and not in
// the order in which a case offers its tools.
std::vector<std::string> ToolNames(const am::Request& req) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : req.tools) out.push_back(name);
  return out;
}

// Keeps the order in which the drops were returned, so comparing the texts checks the sorting as
// well as the reasons.
std::vector<std::string> DropStrings(const std::vector<workToolDrop>& drops) {
  std::vector<std::string> out;
  for (const auto& d : drops) out.push_back(d.String());
  return out;
}

// The cases also pin which rule speaks first. "cron" on a low-tier gateway run breaks both the
// purpose and the tier rule and must report "purpose:gateway"; on a low interactive run the same
// tool reports "tier:low".
TEST(WorkToolPolicyTest, NarrowsByTierPurposeAndCompanions) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;
    // These are passed raw, so some cases hold blanks or odd case on purpose. The tier " " trims
    // to nothing and counts as high, so "browser" stays, while " GATEWAY " is still recognised and
    // removes "cron".
    std::string profile, tier, purpose;
    std::vector<std::string> kept;
    std::vector<std::string> drops;  // in the order returned
  } cases[] = {
      {"low interactive",
       {"exec_command", "read_document", "web_fetch", "list_file", "cron", "view_image"},
       "adaptive",
       "low",
       "interactive",
       {"exec_command", "view_image"},
       {"cron:tier:low", "list_file:tier:low", "read_document:tier:low", "web_fetch:tier:low"}},
      {"high scheduled keeps unclassified tools, never cron",
       {"cron", "exec_command", "browser", "my_tool", "list_file"},
       "adaptive",
       "high",
       "scheduled",
       {"browser", "exec_command", "list_file", "my_tool"},
       {"cron:purpose:scheduled"}},
      {"gateway purpose beats the low tier for cron",
       {"cron"},
       "adaptive",
       "low",
       "gateway",
       {},
       {"cron:purpose:gateway"}},
      {"mid keeps documents and network; drops sorted across rules",
       {"read_spreadsheet", "web_fetch", "browser", "save_file", "my_tool", "write_stdin", "zz_tool"},
       "adaptive",
       "mid",
       "interactive",
       {"read_spreadsheet", "web_fetch"},
       {"browser:tier:mid", "my_tool:tier:mid:unclassified", "save_file:tier:mid", "write_stdin:missing:exec_command",
        "zz_tool:tier:mid:unclassified"}},
      {"companions without exec_command",
       {"write_stdin", "kill_session", "view_image"},
       "adaptive",
       "high",
       "interactive",
       {"view_image"},
       {"kill_session:missing:exec_command", "write_stdin:missing:exec_command"}},
      {"part of the skill knowledge set",
       {"skill_load", "skill_list", "skill_run"},
       "adaptive",
       "low",
       "interactive",
       {"skill_list", "skill_run"},
       {"skill_load:incomplete:skill_knowledge"}},
      {"the whole skill knowledge set",
       {"skill_load", "skill_list_docs", "skill_select_docs"},
       "adaptive",
       "low",
       "interactive",
       {"skill_list_docs", "skill_load", "skill_select_docs"},
       {}},
      {"incomplete skill knowledge beside an unclassified tool",
       {"skill_load", "skill_list_docs", "my_tool"},
       "adaptive",
       "mid",
       "interactive",
       {},
       {"my_tool:tier:mid:unclassified", "skill_list_docs:incomplete:skill_knowledge",
        "skill_load:incomplete:skill_knowledge"}},
      {"tier and purpose are normalised; empty tier is high",
       {"browser", "cron"},
       "",
       " ",
       " GATEWAY ",
       {"browser"},
       {"cron:purpose:gateway"}},
      {"unknown tier text is high", {"browser"}, "adaptive", "ultra", "interactive", {"browser"}, {}},
      {"full keeps everything",
       {"cron", "my_tool", "write_stdin"},
       " full ",
       "low",
       "scheduled",
       {"cron", "my_tool", "write_stdin"},
       {}},
      {"shell_first keeps everything",
       {"cron", "skill_load"},
       "shell_first",
       "low",
       "gateway",
       {"cron", "skill_load"},
       {}},
      {"Full is adaptive", {"cron"}, "Full", "low", "interactive", {}, {"cron:tier:low"}},
  };
  for (const auto& c : cases) {
    // The policy changes the request in place, so each case needs one of its own.
    am::Request req = RequestWithTools(c.tools);
    // In the mid case "write_stdin" passes the tier as a shell tool and falls only to the later
    // companion rule, because "exec_command" was not offered. It still has to come before
    // "zz_tool", which the earlier tier rule dropped.
    auto drops = applyWorkToolPolicy(&req, c.profile, c.tier, c.purpose);
    EXPECT_EQ(ToolNames(req), c.kept) << c.name;
    EXPECT_EQ(DropStrings(drops), c.drops) << c.name;
  }
  // Null and empty requests return before a rule is applied, even at the low tier, where most
  // categories would be refused.
  EXPECT_TRUE(applyWorkToolPolicy(nullptr, "adaptive", "low", "interactive").empty());
  am::Request empty;
  EXPECT_TRUE(applyWorkToolPolicy(&empty, "adaptive", "low", "interactive").empty());
}

TEST(WorkToolPolicyTest, TierComesFromTheModelList) {
  auto models = std::make_shared<agent::models::AgentModelList>();
  // The tier is given with blanks and capitals, and has to read back as "mid".
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "Qwen3-8B-Q4_K_M",
                                                 .Provider = "brindell",
                                                 .BaseURL = "http://127.0.0.1:9/v1",
                                                 .AgentToolTier = " MID "}));
  // The list accepts a model with an unknown tier; the lookup must then answer "high" instead of
  // passing "huge" on.
  ASSERT_TRUE(models->AddOrReplaceBrindellModel(
      {.Name = "odd", .Provider = "brindell", .BaseURL = "http://127.0.0.1:9/v1", .AgentToolTier = "huge"}));
  // "qwen3-8b" is not the registered name and is found through the alias, while the first case
  // checks that blanks around the exact name are trimmed. "ghost" and the empty name find no model
  // and give the widest tier.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {" Qwen3-8B-Q4_K_M ", "mid"}, {"qwen3-8b", "mid"}, {"odd", "high"}, {"ghost", "high"}, {"", "high"},
  };
  for (const auto& c : cases) EXPECT_EQ(workAgentToolTier(models.get(), c.name), c.want) << c.name;
  // Without a list even a name that was registered above gives "high", since there is nothing to
  // look it up in.
  EXPECT_EQ(workAgentToolTier(nullptr, "Qwen3-8B-Q4_K_M"), "high");
}

// The cases fix the order of the two state keys. Purpose text wins over the flag in both
// directions: "scheduled" stands with a false flag, and the unknown "cron" becomes "interactive"
// despite a true one. Only a purpose that is not text, here 7, lets the flag decide, and the flag
// must be a real boolean.
TEST(WorkToolPolicyTest, PurposeFromTheRunInvocation) {
  struct Case {
    agent::session::StateMap state;
    std::string want;
  } cases[] = {
      {{}, "interactive"},
      {{{"work.run_purpose", " Gateway "}}, "gateway"},
      {{{"work.run_purpose", "scheduled"}, {"zuduvozu.cron.scheduled_run", false}}, "scheduled"},
      {{{"work.run_purpose", "cron"}, {"zuduvozu.cron.scheduled_run", true}}, "interactive"},
      {{{"work.run_purpose", 7}, {"zuduvozu.cron.scheduled_run", true}}, "scheduled"},
      {{{"zuduvozu.cron.scheduled_run", "true"}}, "interactive"},
  };
  for (const auto& c : cases) {
    agent::agent::Invocation inv;
    inv.run_options.runtime_state = c.state;
    // The cases have no names, so the dumped state identifies the one that failed.
    EXPECT_EQ(workRunPurposeFromInvocation(&inv), c.want) << base::Json(c.state).dump();
  }
  // A missing invocation counts as interactive, the one purpose under which "cron" can be offered.
  EXPECT_EQ(workRunPurposeFromInvocation(nullptr), "interactive");
}

}  // namespace
}  // namespace brindell::service::work
