#include "ota/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ota/test_util.h"

namespace brindell::ota {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(FormatSemVerWithBuildTest, OnlyATrailingHashSuffixBecomesBuildMetadata) {
  const std::pair<const char*, const char*> cases[] = {
      {"v0.6.0-0-g744c9039", "v0.6.0-0+g744c9039"},
      {"v1.2.3-4-gabc-gdef", "v1.2.3-4-gabc+gdef"},
      {"v1.2.3-4-gABC", "v1.2.3-4-gABC"},  // upper-case digits are no hash
      {"v1.2.3-g", "v1.2.3-g"},
      {"1.2.3", "1.2.3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatSemVerWithBuild(in), want) << in;
}

TEST(ParseSemVerTest, LenientReadingAndItsLimits) {
  auto v = ParseSemVer("v01.2");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->String(), "1.2.0");
  v = ParseSemVer(FormatSemVerWithBuild("v0.6.0-0-g744c9039"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->String(), "0.6.0-0+g744c9039");

  for (const char* bad : {"", "v", "six", "1.2.3.4", "1..2", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.x",
                          "1.2.3-é", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(bad)) << bad;
  }
}

TEST(CompareTest, PrecedenceIgnoresBuildMetadata) {
  // Each is below the next.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.1",       "1.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = ParseSemVer(order[i]);
    auto b = ParseSemVer(order[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(Compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(Compare(*b, *a), 0);
  }
  EXPECT_EQ(Compare(*ParseSemVer("1.0.0+a"), *ParseSemVer("1.0.0+b")), 0);
}

using IsNewerTest = testutil::UpdaterTest;

TEST_F(IsNewerTest, AgainstTheRunningBuild) {
  auto u = Make();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->CurrentVersion().String(), "0.6.0-0+g744c9039");
  const std::pair<const char*, bool> cases[] = {
      {"0.6.0", true},          {"v0.6.1", true},   {"v0.6.0-2-gabc1234", true},
      {"v0.6.0-0-g1234abc", false}, {"0.6.0-0", false}, {"0.5.9", false},
  };
  for (const auto& [offered, want] : cases) {
    auto newer = u->IsNewer(offered);
    ASSERT_TRUE(newer) << offered << ": " << newer.error().message();
    EXPECT_EQ(*newer, want) << offered;
  }
  auto bad = u->IsNewer("six");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("failed to parse new version: "));
}

TEST_F(IsNewerTest, AnUnreadableBuildVersionFailsTheUpdater) {
  config::BuildValues v = config::GetBuildValues();
  v.Version = "nightly";
  config::SetBuildValuesForTesting(v);
  auto u = NewUpdater(nullptr, nullptr);
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().message(), HasSubstr("failed to parse current version: "));
}

}  // namespace
}  // namespace brindell::ota
