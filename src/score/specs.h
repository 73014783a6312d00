// SystemSpecs: the small description of the machine that hardware-fit
// scoring, the scenario recommendation, the TPS cache and SSD-cache tuning
// read. Built fresh by each detection and shared read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brindell::utils::gpu {
class Hardware;
struct DxGPUInfo;
struct NPUInfo;
}  // namespace brindell::utils::gpu

namespace brindell::score {

struct SystemSpecs {
  double RAMGB = 0;        // total physical memory, bytes / 2^30
  double VRAMGB = 0;       // dedicated memory of the chosen adapter, bytes / 2^30; 0: no usable GPU
  std::string GPUModel;    // key of the chosen adapter in the adapter map
  std::string GPUVendor;   // "nvidia", "amd", "intel" or empty
  std::string Backend;     // "cuda", "rocm", "sycl", "vulkan" or "cpu"
  double BandwidthGB = 0;  // GB/s of the adapter; 0 when unknown
  int CPUCores = 0;        // logical processors, at least 1 once detected
  bool HasNPU = false;     // an NPU is present and its runtime is supported
  std::string NPUVendor;   // trimmed, lower-cased

  // True iff VRAMGB > 0 and Backend is not "cpu".
  bool HasGPU() const;
  // VRAMGB + 0.5 x RAMGB with a GPU, else RAMGB.
  double TotalMemoryGB() const;

  bool operator==(const SystemSpecs&) const = default;
};

// Probes the machine: adapter map and NPU through hardware, total memory,
// logical processors. Never fails: an unreadable adapter map gives a CPU-only
// record, an unknown memory total 16 GB.
SystemSpecs DetectCurrentSystemSpecs(utils::gpu::Hardware& hardware);
// The CPU-only record of this machine (total memory, logical processors), for
// a caller that was handed no hardware probe.
SystemSpecs DetectCPUSystemSpecs();

// Specs from an adapter map: the adapter with the most dedicated memory
// (strictly more than any before it, so adapters without dedicated memory are
// never chosen), the backend of the whole map, cpuCores raised to 1.
SystemSpecs BuildSystemSpecsFromGPUMap(const std::map<std::string, utils::gpu::DxGPUInfo>* gpuInfos, int cpuCores,
                                       double ramGB);

// Sets HasNPU and NPUVendor only when the NPU is present and its runtime supported.
void applyNPUInfoToSystemSpecs(SystemSpecs& specs, const utils::gpu::NPUInfo& npu);

// "nvidia", "amd", "intel" or "" from an adapter name, then its description.
// The name tests "ati" before "intel", so "...Corporation" reads as AMD.
std::string extractVendor(std::string_view name, std::string_view description);

}  // namespace brindell::score
