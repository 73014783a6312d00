/*
 * Turns raw hardware facts into a SystemSpecs record and answers questions about it. The map
 * builder settles the backend for the whole map, then copies name, memory, bandwidth and vendor
 * from a single adapter; NPU facts are applied by a separate call. HasGPU decides whether
 * TotalMemoryGB counts video memory.
 */
#include "score/specs.h"

#include "base/text/text.h"
#include "utils/gpu/gpu_info.h"
#include "utils/gpu/npu.h"

namespace brindell::score {

namespace {

// 2^30 as a double, so 12884901888 bytes become 12.0 and fractions survive.
constexpr double kSpecGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

bool SystemSpecs::HasGPU() const { return VRAMGB > 0 && Backend != "cpu"; }

// With 12 GB of VRAM and 32 GB of RAM this gives 28; on the "cpu" backend the same machine gives
// 32.
double SystemSpecs::TotalMemoryGB() const { return HasGPU() ? VRAMGB + 0.5 * RAMGB : RAMGB; }

std::string extractVendor(std::string_view name, std::string_view description) {
  if (!name.empty()) {
    std::string n = base::ToLowerASCII(name);
    if (base::Contains(n, "nvidia")) return "nvidia";
    if (base::Contains(n, "amd") || base::Contains(n, "ati")) return "amd";
    if (base::Contains(n, "intel")) return "intel";
  }
  // Reached also when a non-empty name matched nothing: "GeForce RTX 4070" names no vendor above
  // but is recognised here, which is why the builder passes the adapter name twice.
  std::string d = base::ToLowerASCII(description);
  if (base::Contains(d, "nvidia") || base::Contains(d, "geforce") || base::Contains(d, "rtx") || base::Contains(d, "gtx")) return "nvidia";
  if (base::Contains(d, "amd") || base::Contains(d, "radeon") || base::Contains(d, "rx ")) return "amd";
  if (base::Contains(d, "intel") || base::Contains(d, "arc") || base::Contains(d, "uhd") || base::Contains(d, "iris")) return "intel";
  return "";
}

SystemSpecs BuildSystemSpecsFromGPUMap(const std::map<std::string, utils::gpu::DxGPUInfo>* gpuInfos, int cpuCores,
                                       double ramGB) {
  SystemSpecs s;
  s.Backend = utils::gpu::String(utils::gpu::DetectBackendFromGPUInfo(gpuInfos));
  s.RAMGB = ramGB;
  s.CPUCores = cpuCores;

  const std::string* best_name = nullptr;
  const utils::gpu::DxGPUInfo* best = nullptr;
  std::uint64_t best_memory = 0;
  if (gpuInfos != nullptr) {
    for (const auto& [name, info] : *gpuInfos) {
      if (info.TotalDedicatedMemory > best_memory) {
        best_memory = info.TotalDedicatedMemory;
        best_name = &name;
        best = &info;
      }
    }
  }
  // Otherwise the GPU fields keep their zero values and HasGPU is false, whatever the backend.
  if (best != nullptr && !best_name->empty()) {
    s.GPUModel = *best_name;
    s.VRAMGB = static_cast<double>(best->TotalDedicatedMemory) / kSpecGiB;
    s.BandwidthGB = utils::gpu::LookupBandwidth(*best_name);
    s.GPUVendor = extractVendor(*best_name, *best_name);
  }
  if (s.CPUCores < 1) s.CPUCores = 1;
  return s;
}

void applyNPUInfoToSystemSpecs(SystemSpecs& specs, const utils::gpu::NPUInfo& npu) {
  if (!npu.Present || !npu.NPURuntimeSupported) return;
  specs.HasNPU = true;
  specs.NPUVendor = base::ToLowerASCII(base::TrimSpace(npu.Vendor));
}

}  // namespace brindell::score
