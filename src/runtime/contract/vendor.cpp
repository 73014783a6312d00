#include "runtime/contract/vendor.h"

#include "base/text/text.h"
#include "utils/gpu/hardware.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace brindell::runtime {

namespace {

struct GPUEntry {
  std::string name;
  std::uint64_t memory = 0;
};

// The hardware layer's adapter map (cached there for five minutes).
base::Result<GPUMemoryMap> HardwareAdapters(utils::gpu::Hardware& hardware) {
  auto adapters = hardware.GetGPUMemoryViaDXGIStatic();
  if (!adapters) return base::Err(adapters.error());
  GPUMemoryMap out;
  if (*adapters) {
    for (const auto& [name, info] : **adapters) out[name] = info.TotalDedicatedMemory;
  }
  return out;
}

}  // namespace

std::string VendorFromAdapters(const base::Result<GPUMemoryMap>& adapters) {
  if (!adapters || adapters->empty()) return "cpu";
  std::vector<GPUEntry> entries;
  for (const auto& [name, memory] : *adapters) entries.push_back({base::ToLowerASCII(name), memory});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const GPUEntry& a, const GPUEntry& b) { return a.memory > b.memory; });
  for (const auto& e : entries) {
    for (const char* vendor : {"nvidia", "amd", "intel", "qualcomm"}) {
      if (base::HasPrefix(e.name, vendor)) return vendor;
    }
  }
  return "cpu";
}

std::string VendorOfHardware(utils::gpu::Hardware& hardware) { return VendorFromAdapters(HardwareAdapters(hardware)); }

}  // namespace brindell::runtime
