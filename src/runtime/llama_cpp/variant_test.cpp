/*
 * Checks the AI-cache status logic with fake detection functions, so no hardware is touched: how
 * often detection runs, what is stored for the caller, and what a disabled runtime or a missing
 * detector gives. A last table covers which variant ids a model's allow list admits.
 */
#include "runtime/llama_cpp/variant.h"

#include "runtime/contract/types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace brindell::runtime::llama_cpp {
namespace {

TEST(PhisonStatus, DetectedOncePerCache) {
  std::atomic<int> runs = 0;
  PhisonAICacheStatusCache cache([&] {
    ++runs;
    return EmptyAICacheInfo();
  });
  AICacheStatusFunc status = [&cache] { return cache.phisonAICacheStatus(); };
  utils::AICacheInfo last;
  // Starts as true so that the false seen below proves the stored status was overwritten.
  last.Exists = true;
  EXPECT_FALSE(isPhisonVariantEnabled(true, status, nullptr, &last));
  EXPECT_FALSE(last.Exists);
  EXPECT_EQ(last.DiskID, -1);
  EXPECT_FALSE(isPhisonVariantEnabled(true, status, nullptr, &last));
  // Two asks went through the cache, yet the detector ran once.
  EXPECT_EQ(runs, 1);
}

TEST(PhisonStatus, PartitionPresent) {
  AICacheStatusFunc status = [] {
    utils::AICacheInfo info;
    info.Exists = true;
    info.DiskID = 1;
    info.PartitionID = 4;
    info.FWVersion = "EIFZ31.2";
    return info;
  };
  utils::AICacheInfo last;
  std::mutex last_mu;
  EXPECT_TRUE(isPhisonVariantEnabled(true, status, nullptr, &last, &last_mu));
  EXPECT_EQ(last.PartitionID, 4);
}

TEST(PhisonStatus, DisabledRuntimeDetectsNothing) {
  std::atomic<int> runs = 0;
  AICacheStatusFunc status = [&] {
    ++runs;
    return EmptyAICacheInfo();
  };
  EXPECT_FALSE(isPhisonVariantEnabled(false, status, nullptr, nullptr));
  EXPECT_EQ(runs, 0);
}

TEST(PhisonStatus, NoDetectionIsTheEmptyStatus) {
  // nullptr makes an empty std::function, the no-detection case.
  PhisonAICacheStatusCache cache(nullptr);
  utils::AICacheInfo s = cache.phisonAICacheStatus();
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
  // An empty list admits the ordinary ids but not the AI-cache one, which has to be listed;
  // "standard" passes even when just "mtp" is listed, and spaces around an id are ignored.
  const Case cases[] = {
      {{}, "", true},          {{}, "mtp", true},
      {{}, "standard", true},  {{}, "zezadi-zevevev", false},
      {{"mtp"}, "standard", true}, {{"zezadi-zevevev"}, "  zezadi-zevevev ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LlamaCppVariantAllowed(c.allowed, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
