#include "runtime/llama_cpp/variant.h"

#include "runtime/types.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brindell::runtime::llama_cpp {
namespace {

class PhisonStatus : public ::testing::Test {
 protected:
  void TearDown() override { SetPhisonAICacheDetectHook(detectPhisonAICacheQuickStatus); }
};

TEST_F(PhisonStatus, DetectedOncePerProcess) {
  std::atomic<int> runs = 0;
  SetPhisonAICacheDetectHook([&] {
    ++runs;
    return EmptyAICacheInfo();
  });
  utils::AICacheInfo last;
  last.Exists = true;
  EXPECT_FALSE(isPhisonVariantEnabled(true, nullptr, &last));
  EXPECT_FALSE(last.Exists);
  EXPECT_EQ(last.DiskID, -1);
  EXPECT_FALSE(isPhisonVariantEnabled(true, nullptr, &last));
  EXPECT_EQ(runs, 1);
}

TEST_F(PhisonStatus, PartitionPresent) {
  SetPhisonAICacheDetectHook([] {
    utils::AICacheInfo info;
    info.Exists = true;
    info.DiskID = 1;
    info.PartitionID = 4;
    info.FWVersion = "EIFZ31.2";
    return info;
  });
  utils::AICacheInfo last;
  EXPECT_TRUE(isPhisonVariantEnabled(true, nullptr, &last));
  EXPECT_EQ(last.PartitionID, 4);
}

TEST_F(PhisonStatus, DisabledRuntimeDetectsNothing) {
  std::atomic<int> runs = 0;
  SetPhisonAICacheDetectHook([&] {
    ++runs;
    return EmptyAICacheInfo();
  });
  EXPECT_FALSE(isPhisonVariantEnabled(false, nullptr, nullptr));
  EXPECT_EQ(runs, 0);
}

TEST_F(PhisonStatus, NoDetectionIsTheEmptyStatus) {
  SetPhisonAICacheDetectHook(nullptr);
  utils::AICacheInfo s = phisonAICacheStatus();
  EXPECT_FALSE(s.Exists);
  EXPECT_EQ(s.DiskID, -1);
  EXPECT_EQ(s.PartitionID, -1);
}

TEST(VariantAllowList, Cases) {
  struct Case {
    std::vector<std::string> allowed;
    const char* id;
    bool want;
  };
  const Case cases[] = {
      {{}, "", true},          {{}, "mtp", true},
      {{}, "standard", true},  {{}, "zezadi-zevevev", false},
      {{"mtp"}, "standard", true}, {{"zezadi-zevevev"}, "  zezadi-zevevev ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LlamaCppVariantAllowed(c.allowed, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
