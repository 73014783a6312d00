#include "config/build_mode.h"

#include "config/config.h"

#include <gtest/gtest.h>

namespace brindell::config {
namespace {

TEST(BuildModeTest, TestsSwitchTheModeAndIsDevModeFollows) {
  const std::string compiled = BuildMode();
  struct Case {
    const char* mode;
    bool dev;
  } cases[] = {{"prod", false}, {"dev", true}, {" Dev ", true}, {"staging", false}};
  for (const auto& c : cases) {
    SetBuildModeForTesting(c.mode);
    EXPECT_EQ(BuildMode(), c.mode);  // exact, for the logger set-up
    EXPECT_EQ(IsDevMode(), c.dev) << c.mode;
  }
  SetBuildModeForTesting(std::nullopt);
  EXPECT_EQ(BuildMode(), compiled);
}

}  // namespace
}  // namespace brindell::config
