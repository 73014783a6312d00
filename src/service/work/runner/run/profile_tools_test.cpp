#include "service/work/runner/run/profile_tools.h"

#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work {
namespace {

TEST(WorkToolListForProfileTest, FileToolsThenFetchBySwitchAndProfile) {
  testkit::TempDir dir;
  struct Case {
    std::string name, profile, workspace;
    bool file, fetch;
    std::vector<std::string> want;
  };
  const std::string ws = " " + dir.str() + " ";
  const std::vector<Case> cases = {
      {"full turns both on", "full", ws, false, false, {"file", "httpfetch"}},
      {"adaptive follows the switches", "adaptive", ws, true, true, {"file", "httpfetch"}},
      {"adaptive, fetch only", "adaptive", ws, false, true, {"httpfetch"}},
      {"no workspace: no file tools", "full", "  ", true, false, {"httpfetch"}},
      {"a workspace that does not exist is left out", "full", dir.str() + "/missing", true, true, {"httpfetch"}},
      {"shell_first has none", "shell_first", ws, true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::WorkConfig cfg;
    cfg.WorkspaceRoot = c.workspace;
    cfg.Tools.File = c.file;
    cfg.Tools.HTTPFetch = c.fetch;
    cfg.Tools.WebSearch = true;  // not read
    std::vector<std::string> got;
    for (const auto& set : workToolListForProfile(&cfg, c.profile)) got.push_back(set->Name());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(workToolListForProfile(nullptr, "full").empty());
}

}  // namespace
}  // namespace brindell::service::work
