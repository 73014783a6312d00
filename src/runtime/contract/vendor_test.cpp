#include "runtime/contract/vendor.h"

#include "runtime/contract/deps.h"
#include "utils/gpu/test_util.h"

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

TEST(VendorOfHardware, ReadsTheAdaptersOfTheHardwareItIsHanded) {
  using utils::gpu::testkit::FakeAdapter;
  auto hw = utils::gpu::testkit::NewFakeHardware(std::vector<utils::gpu::DxGPUInfo>{
      FakeAdapter("Intel(R) UHD Graphics", utils::gpu::kVendorIntel, 1, 128 * kMiB),
      FakeAdapter("AMD Radeon RX 7600", utils::gpu::kVendorAMD, 2, 8192 * kMiB)});
  EXPECT_EQ(VendorOfHardware(*hw), "amd");
  EXPECT_EQ(VendorOfHardware(*utils::gpu::testkit::NewFakeHardware(base::Err("no enumeration"))), "cpu");

  // Runtimes handed the hardware and no vendor probe ask it; without either they are "cpu".
  RuntimeDeps deps;
  deps.hardware = hw.get();
  EXPECT_EQ(WithMachineProbes(deps).detect_vendor(), "amd");
  EXPECT_EQ(WithMachineProbes({}).detect_vendor(), "cpu");
}

TEST(RuntimeDeps, MachineProbesFillOnlyWhatIsMissing) {
  RuntimeDeps deps;
  deps.detect_vendor = [] { return std::string("amd"); };
  RuntimeDeps filled = WithMachineProbes(deps);
  EXPECT_EQ(filled.detect_vendor(), "amd");
  ASSERT_TRUE(filled.aicache_exists && filled.detect_npu && filled.npu_model_blocked &&
              filled.run_llama_server_help && filled.ensure_phison_ada_service);
  // The machine has no NPU facility and blocks no model.
  EXPECT_EQ(filled.detect_npu(), utils::gpu::EmptyNPUInfo());
  EXPECT_FALSE(filled.npu_model_blocked(manifest::ModelManifest{}));
}

}  // namespace
}  // namespace brindell::runtime
