/*
 * Runs one table through both profile functions, so each row fixes the file tool root and the set
 * names for the same settings, then checks the null configuration apart.
 */
#include "service/work/runner/run/profile_tools.h"

#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

TEST(WorkToolListForProfileTest, FileToolRootThenFetchBySwitchAndProfile) {
  testkit::TempDir dir;
  struct Case {
    std::string name, profile, workspace;
    bool file, fetch;
    std::string want_root;
    std::vector<std::string> want_sets;
  };
  // The spaces around the path make the rows that want dir.str() prove that the root is trimmed.
  const std::string ws = " " + dir.str() + " ";
  // The first row has both switches off and still gets a root and a set, while the shell_first row
  // has both on and gets neither.
  const std::vector<Case> cases = {
      {"full turns both on", "full", ws, false, false, dir.str(), {"httpfetch"}},
      {"adaptive follows the switches", "adaptive", ws, true, true, dir.str(), {"httpfetch"}},
      {"adaptive, fetch only", "adaptive", ws, false, true, "", {"httpfetch"}},
      {"no workspace: no file tools", "full", "  ", true, false, "", {"httpfetch"}},
      {"shell_first has none", "shell_first", ws, true, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::WorkConfig cfg;
    cfg.WorkspaceRoot = c.workspace;
    cfg.Tools.File = c.file;
    cfg.Tools.HTTPFetch = c.fetch;
    cfg.Tools.WebSearch = true;  // not read
    EXPECT_EQ(workFileToolRootForProfile(&cfg, c.profile), c.want_root);
    std::vector<std::string> got;
    for (const auto& set : workToolListForProfile(&cfg, c.profile)) got.push_back(set->Name());
    EXPECT_EQ(got, c.want_sets);
  }
  EXPECT_TRUE(workToolListForProfile(nullptr, "full").empty());
  EXPECT_EQ(workFileToolRootForProfile(nullptr, "full"), "");
}

}  // namespace
}  // namespace brindell::service::work
