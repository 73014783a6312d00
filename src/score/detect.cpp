#include "platform/perf.h"
#include "score/specs.h"
#include "utils/env/env.h"
#include "utils/gpu/hardware.h"

namespace brindell::score {

SystemSpecs DetectCurrentSystemSpecs() {
  utils::gpu::NPUInfo npu = utils::gpu::DetectNPU();
  auto adapters = utils::gpu::GetGPUMemoryViaDXGIStatic();
  double ram_gb = utils::env::GetTotalRAMGB();
  int cores = platform::LogicalProcessorCount();

  SystemSpecs specs;
  if (!adapters || *adapters == nullptr) {
    specs.RAMGB = ram_gb;
    specs.Backend = "cpu";
    specs.CPUCores = cores;
  } else {
    specs = BuildSystemSpecsFromGPUMap(adapters->get(), cores, ram_gb);
  }
  applyNPUInfoToSystemSpecs(specs, npu);
  return specs;
}

}  // namespace brindell::score
