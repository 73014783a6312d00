// A Hardware over a scripted adapter list and NPU answer, for the tests of
// whatever is handed the run's hardware probe: no sysfs, no process, no
// background sampler.
#pragma once

#include "utils/gpu/hardware.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindell::utils::gpu::testkit {

// Answers every enumeration with result and counts them.
class ScriptedAdapters : public AdapterSource {
 public:
  base::Result<std::vector<DxGPUInfo>> result = std::vector<DxGPUInfo>{};
  std::optional<AdapterOrder> order;
  std::atomic<int> enumerations{0};
  base::Result<std::vector<DxGPUInfo>> EnumAdapters() override {
    ++enumerations;
    return result;
  }
  std::optional<AdapterOrder> PreferenceOrder() override { return order; }
};

// An adapter as the enumeration reports it.
inline DxGPUInfo FakeAdapter(std::string name, std::uint32_t vendor, std::uint64_t luid, std::uint64_t dedicated = 0) {
  DxGPUInfo g;
  g.Name = std::move(name);
  g.VendorID = vendor;
  g.AdapterLUID = luid;
  g.TotalDedicatedMemory = dedicated;
  return g;
}

// The machine's adapters (an error: the enumeration fails) and its NPU.
inline std::unique_ptr<Hardware> NewFakeHardware(base::Result<std::vector<DxGPUInfo>> adapters,
                                                 NPUInfo npu = EmptyNPUInfo()) {
  auto source = std::make_shared<ScriptedAdapters>();
  source->result = std::move(adapters);
  HardwareProbes p;
  p.adapters = std::move(source);
  p.detect_npu = [npu = std::move(npu)] { return npu; };
  p.sampler_period = std::chrono::seconds(0);
  return std::make_unique<Hardware>(std::move(p));
}

}  // namespace brindell::utils::gpu::testkit
