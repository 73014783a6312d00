#include "config/setting_keys.h"

#include "base/error/invalid_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::config {
namespace {

using base::Json;

// A patch that names only keys some reader takes passes, whatever its
// values; the first key nothing reads is refused by its path as the
// caller's mistake.
TEST(SettingKeysTest, APatchNamingAKeyNothingReadsIsRefusedByItsPath) {
  struct Case {
    Json patch;
    std::string unknown;  // "" when the patch passes
  } cases[] = {
      {Json::object(), ""},
      {nullptr, ""},
      {Json{{"api", {{"port", 8081}}}, {"work", {{"tools", {{"exec_command", {{"enabled", false}}}}}}}}, ""},
      // Values are judged elsewhere; sections the panel cannot change are still keys.
      {Json{{"download", {{"timeout", "x"}}}, {"storage", {{"models_dir", "/m"}}}, {"window", nullptr}}, ""},
      {Json{{"servers", {{"update_base_url", ""}}}, {"feedback", {{"webhook_url", ""}}}}, ""},
      {Json{{"apii", {{"port", 8081}}}}, "apii"},
      {Json{{"api", {{"port", 8081}, {"prot", 1}}}}, "api.prot"},
      {Json{{"work", {{"max_tool_iteration", 5}}}}, "work.max_tool_iteration"},
      {Json{{"work", {{"tools", {{"exec_comand", {{"enabled", false}}}}}}}}, "work.tools.exec_comand"},
      {Json{{"work", {{"tools", {{"exec_command", {{"enabeld", false}}}}}}}}, "work.tools.exec_command.enabeld"},
      {Json{{"work", {{"model_scheduling", {{"local_concurency", 2}}}}}}, "work.model_scheduling.local_concurency"},
      // A known key with a value of another shape is the value check's to refuse.
      {Json{{"work", {{"tools", 5}}}}, ""},
  };
  for (const auto& c : cases) {
    base::Status st = CheckConfigKeys(c.patch);
    if (c.unknown.empty()) {
      EXPECT_TRUE(st) << c.patch.dump() << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.patch.dump();
    EXPECT_EQ(st.error().message(), "unknown setting " + c.unknown);
    EXPECT_EQ(base::ClientFaultStatus(st.error()), 400);
    EXPECT_TRUE(base::Is(st.error(), kErrSettingUnknown));
  }

  // The work section's own road names the section too.
  base::Status work = CheckWorkConfigKeys(Json{{"max_tool_iteration", 5}});
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().message(), "unknown setting work.max_tool_iteration");
  EXPECT_TRUE(CheckWorkConfigKeys(Json{{"max_tool_iterations", 5}, {"memory", {{"preload_limit", 3}}}}));
}

TEST(SettingKeysTest, TheFullProfileIgnoresTheToolSwitchesThatAreOff) {
  WorkConfig work;
  work.Tools.File = true;
  work.Tools.Browser = true;
  work.ToolProfile = "full";
  EXPECT_EQ(ToolSwitchesIgnoredByProfile(work), (std::vector<std::string>{"http_fetch", "exec_command"}));
  work.ToolProfile = " full ";
  work.Tools.ExecCommand.Enabled = true;
  EXPECT_EQ(ToolSwitchesIgnoredByProfile(work), (std::vector<std::string>{"http_fetch"}));
  for (const char* other : {"adaptive", "shell_first", "", "Full"}) {
    work.ToolProfile = other;
    EXPECT_TRUE(ToolSwitchesIgnoredByProfile(work).empty()) << other;
  }
}

}  // namespace
}  // namespace brindell::config
