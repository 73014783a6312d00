/*
 * Builds the machine record the scorer reads. With an adapter map it comes from GPU data,
 * processor count and total RAM; a failed or null map gives the CPU-only record. NPU data is
 * applied last, because either branch replaces the whole record.
 */
#include "platform/hardware/perf.h"
#include "score/specs.h"
#include "utils/env/env.h"
#include "utils/gpu/hardware.h"

namespace brindell::score {

SystemSpecs DetectCPUSystemSpecs() {
  SystemSpecs specs;
  specs.RAMGB = utils::env::GetTotalRAMGB();
  specs.Backend = "cpu";
  specs.CPUCores = platform::LogicalProcessorCount();
  return specs;
}

SystemSpecs DetectCurrentSystemSpecs(utils::gpu::Hardware& hardware) {
  utils::gpu::NPUInfo npu = hardware.DetectNPU();
  auto adapters = hardware.GetGPUMemoryViaDXGIStatic();
  SystemSpecs specs;
  if (!adapters || *adapters == nullptr) {
    specs = DetectCPUSystemSpecs();
  } else {
    specs = BuildSystemSpecsFromGPUMap(adapters->get(), platform::LogicalProcessorCount(),
                                       utils::env::GetTotalRAMGB());
  }
  applyNPUInfoToSystemSpecs(specs, npu);
  return specs;
}

}  // namespace brindell::score
