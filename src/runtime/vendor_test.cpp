/*
 * Checks the choice of vendor from a given adapter list, then the two replaceable hooks behind
 * DetectVendor: the memory probe that supplies the list and the detection function as a whole.
 */
#include "runtime/vendor.h"

#include <gtest/gtest.h>

namespace brindell::runtime {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(VendorFromAdapters, LargestKnownAdapterDecides) {
  struct Case {
    const char* name;
    base::Result<GPUMemoryMap> adapters;
    const char* want;
  };
  // The first case lists the smaller adapter first in map order, so 8192 MiB has to beat 128 MiB
  // by size, not by position.
  const Case cases[] = {
      {"intel igpu and nvidia dgpu",
       GPUMemoryMap{{"intel(r) uhd graphics", 128 * kMiB}, {"nvidia geforce rtx 4060", 8192 * kMiB}}, "nvidia"},
      {"intel only", GPUMemoryMap{{"intel(r) arc(tm) graphics", 128 * kMiB}}, "intel"},
      {"names in capitals", GPUMemoryMap{{"AMD Radeon RX 7900", 24576 * kMiB}}, "amd"},
      {"unknown larger adapter is passed over",
       GPUMemoryMap{{"microsoft basic render", 99999 * kMiB}, {"qualcomm adreno", 512 * kMiB}}, "qualcomm"},
      {"no adapter", GPUMemoryMap{}, "cpu"},
      {"only unknown adapters", GPUMemoryMap{{"virtio gpu", 64 * kMiB}}, "cpu"},
      {"probe error", base::Err("no dxgi"), "cpu"},
  };
  for (const auto& c : cases) EXPECT_EQ(VendorFromAdapters(c.adapters), c.want) << c.name;
}

TEST(DetectVendor, ProbeAndDetectionAreReplaceable) {
  auto old_probe = SetGPUMemoryProbe([] { return base::Result<GPUMemoryMap>(GPUMemoryMap{{"amd radeon", kMiB}}); });
  EXPECT_EQ(DetectVendor(), "amd");
  auto old_detect = SetDetectVendor([] { return std::string("intel"); });
  EXPECT_EQ(DetectVendor(), "intel");
  // Null brings back the default detection, which reads the probe set above and so answers "amd"
  // again. The previous hooks are put back last, for later tests in the same process.
  SetDetectVendor(nullptr);
  EXPECT_EQ(DetectVendor(), "amd");
  SetGPUMemoryProbe(old_probe);
  SetDetectVendor(old_detect);
}

}  // namespace
}  // namespace brindell::runtime
