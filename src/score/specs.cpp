#include "score/specs.h"

#include "base/text.h"
#include "utils/gpu/gpu_info.h"
#include "utils/gpu/npu.h"

namespace brindell::score {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

bool SystemSpecs::HasGPU() const { return VRAMGB > 0 && Backend != "cpu"; }

double SystemSpecs::TotalMemoryGB() const { return HasGPU() ? VRAMGB + 0.5 * RAMGB : RAMGB; }

std::string extractVendor(std::string_view name, std::string_view description) {
  if (!name.empty()) {
    std::string n = base::ToLowerASCII(name);
    if (Contains(n, "nvidia")) return "nvidia";
    if (Contains(n, "amd") || Contains(n, "ati")) return "amd";
    if (Contains(n, "intel")) return "intel";
  }
  std::string d = base::ToLowerASCII(description);
  if (Contains(d, "nvidia") || Contains(d, "geforce") || Contains(d, "rtx") || Contains(d, "gtx")) return "nvidia";
  if (Contains(d, "amd") || Contains(d, "radeon") || Contains(d, "rx ")) return "amd";
  if (Contains(d, "intel") || Contains(d, "arc") || Contains(d, "uhd") || Contains(d, "iris")) return "intel";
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
  if (best != nullptr && !best_name->empty()) {
    s.GPUModel = *best_name;
    s.VRAMGB = static_cast<double>(best->TotalDedicatedMemory) / kGiB;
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
