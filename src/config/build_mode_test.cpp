#include "config/build_mode.h"

#include "config/build_values.h"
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

// The configured mode and version are the ones compiled in: the program
// reports them (the panel's version, the console log of a development build).
TEST(BuildModeTest, TheConfiguredModeAndVersionAreCompiledIn) {
  SetBuildModeForTesting(std::nullopt);
  EXPECT_EQ(BuildMode(), BRINDELL_CONFIGURED_BUILD_MODE);
  EXPECT_EQ(CompiledBuildValues().Version, BRINDELL_CONFIGURED_VERSION_TEXT);
}

}  // namespace
}  // namespace brindell::config
