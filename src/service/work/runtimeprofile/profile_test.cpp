// Profiles in contexts, what counts as a profile, app names and trace fields.
#include "service/work/runtimeprofile/profile.h"

#include <gtest/gtest.h>

#include "base/text/record_json.h"

namespace brindell::service::work::runtimeprofile {
namespace {

// A profile put into a context is a separate copy: later edits to the original, or to a profile
// read back, must not show up in the context.
TEST(RuntimeProfile, ContextsHoldTheirOwnCopy) {
  base::Context bg;
  // An empty context yields no profile and no request, and the app name is then the caller's
  // fallback, trimmed from " work " to "work".
  EXPECT_FALSE(ProfileFromContext(bg));
  EXPECT_FALSE(RequestFromContext(bg));
  EXPECT_EQ(AppNameFromContext(bg, " work "), "work");

  Profile p;
  p.AppName = " jobs ";
  p.Skills.Include = {"a"};
  base::Context ctx = WithProfile(bg, p);
  // These edits come after WithProfile, so the context must still give the single skill "a" and
  // the app name "jobs".
  p.Skills.Include.push_back("b");
  p.AppName = "changed";
  auto got = ProfileFromContext(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Skills.Include, (std::vector<std::string>{"a"}));
  EXPECT_EQ(AppNameFromContext(ctx, "work"), "jobs");
  // Clearing the list on the returned profile must leave the stored one at size 1, so a reader
  // cannot alter what later readers get.
  got->Skills.Include.clear();
  EXPECT_EQ(ProfileFromContext(ctx)->Skills.Include.size(), 1u);
  // A profile without an app name behaves like no profile here: the trimmed fallback is used.
  EXPECT_EQ(AppNameFromContext(WithProfile(bg, Profile{}), " work "), "work");

  // Channel, user and the extension keys are trimmed on the way in, so " k " is found as "k",
  // while the JSON text under it stays as it was.
  Request req{.Channel = " tg ", .UserID = " u ", .Extensions = {{" k ", R"({"a":1})"}}};
  auto r = RequestFromContext(WithRequest(bg, req));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Channel, "tg");
  EXPECT_EQ(r->UserID, "u");
  EXPECT_EQ(r->Extensions.at("k"), R"({"a":1})");
}

// Blank strings, lists of blanks and an empty filter object do not count as settings; each case
// below sets one field and must count by itself.
TEST(RuntimeProfile, HasProfileNeedsARealSetting) {
  EXPECT_FALSE(HasProfile(Profile{}));
  Profile blanks;
  blanks.Prompt.Instruction = "   ";
  blanks.Tools.Include = {" ", ""};
  blanks.Knowledge.Filter = base::Json::object();
  EXPECT_FALSE(HasProfile(blanks));
  struct Case {
    const char* what;
    std::function<void(Profile&)> set;
  };
  const Case cases[] = {
      {"id", [](Profile& p) { p.ID = "x"; }},
      {"system prompt", [](Profile& p) { p.Prompt.SystemPrompt = "x"; }},
      {"credential map",
       [](Profile& p) {
         // An entry with an empty key and value still makes the map non-empty, and that is enough,
         // unlike the list of blanks above.
         p.Tools.CredentialRefs = {{"", ""}};
       }},
      {"filter",
       [](Profile& p) {
         p.Knowledge.Filter = {{"k", 1}};
       }},
      {"workdir", [](Profile& p) { p.Workspace.Workdir = "/w"; }},
      {"skill roots", [](Profile& p) { p.Skills.Roots = {"/s"}; }},
      {"agent cache", [](Profile& p) { p.Isolation.AgentCache = true; }},
      {"extra",
       [](Profile& p) {
         p.ExtraModel = {{"k", 1}};
       }},
  };
  for (const auto& c : cases) {
    // A fresh profile for each case keeps one setting from hiding that another is not noticed.
    Profile p;
    c.set(p);
    EXPECT_TRUE(HasProfile(p)) << c.what;
  }
}

// The id stands in for a missing app name under mode "isolated", but not under an empty mode or
// "shared".
TEST(RuntimeProfile, RuntimeAppNameFallsBackToTheIdOnlyWhenIsolated) {
  Profile p;
  p.ID = " job-7 ";
  EXPECT_EQ(RuntimeAppName(p), "");
  p.Isolation.Mode = " shared ";
  EXPECT_EQ(RuntimeAppName(p), "");
  p.Isolation.Mode = "isolated";
  EXPECT_EQ(RuntimeAppName(p), "job-7");
  // An explicit app name wins over the id even though the mode is still isolated.
  p.AppName = " app ";
  EXPECT_EQ(RuntimeAppName(p), "app");
}

// Unset fields leave no key behind, and a profile with nothing set gives no object at all.
TEST(RuntimeProfile, TraceFieldsKeepOnlyWhatIsSet) {
  EXPECT_FALSE(TraceFields(Profile{}));
  Profile only_app;
  only_app.AppName = "app";
  EXPECT_EQ(*TraceFields(only_app), (base::Json{{"profile_app_name", "app"}}));

  Profile p;
  p.ID = " id ";
  p.Version = "v2";
  // Blanks are dropped and the rest trimmed, so the expected list is just "a".
  p.Skills.Include = {" a ", ""};
  p.Tools.ToolSets = {"files"};
  // The expected tool reference count is 2, as the entry with the blank value counts too, while
  // the allowed references below count 1 because their blank is dropped.
  p.Tools.CredentialRefs = {{"t1", "r1"}, {"t2", " "}};
  p.Credentials.AllowedRefs = {"r1", " "};
  p.Workspace = {.Workdir = " /w ", .AllowedRoots = {"/w", "/x", ""}};
  // No app name is set, so the isolated mode makes the trimmed id appear as profile_app_name as
  // well.
  p.Isolation = {.Mode = "isolated", .AgentCache = true};
  EXPECT_EQ(*TraceFields(p), (base::Json{{"profile_id", "id"},
                                         {"profile_version", "v2"},
                                         {"profile_app_name", "id"},
                                         {"skill_include", {"a"}},
                                         {"toolsets", {"files"}},
                                         {"isolation_mode", "isolated"},
                                         {"agent_cache", true},
                                         {"credential_ref_count", 1},
                                         {"tool_credential_ref_count", 2},
                                         {"workspace_allowed_root_count", 2},
                                         {"has_workspace_workdir", true}}));
}

// Pins the document's key names to the fields, including the less obvious pairs runtime_state to
// State and model_request_extra to ExtraModel.
TEST(RuntimeProfile, ReadsItsDocumentKeys) {
  auto j = base::ParseJSON(R"({"id":"p1","app_name":"a","prompt":{"system_prompt":"s"},
      "tools":{"execution_exclude":["rm"],"credential_refs":{"t":"r"}},"knowledge":{"filter":{"k":"v"}},
      "workspace":{"allowed_roots":["/w"]},"isolation":{"toolset_cache":true,"service_mode":"m"},
      "runtime_state":{"x":1},"model_request_extra":{"temperature":0.5}})");
  ASSERT_TRUE(j);
  Profile p;
  ASSERT_TRUE(base::ReadJSONStrict(*j, p));
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Prompt.SystemPrompt, "s");
  EXPECT_EQ(p.Tools.ExecutionExclude, (std::vector<std::string>{"rm"}));
  EXPECT_EQ(p.Tools.CredentialRefs.at("t"), "r");
  EXPECT_EQ(p.Knowledge.Filter, (base::Json{{"k", "v"}}));
  EXPECT_EQ(p.Workspace.AllowedRoots, (std::vector<std::string>{"/w"}));
  EXPECT_TRUE(p.Isolation.ToolSetCache);
  EXPECT_EQ(p.Isolation.ServiceMode, "m");
  EXPECT_EQ(p.State, (base::Json{{"x", 1}}));
  EXPECT_EQ(p.ExtraModel, (base::Json{{"temperature", 0.5}}));
}

}  // namespace
}  // namespace brindell::service::work::runtimeprofile
