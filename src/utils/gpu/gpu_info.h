// The graphics-adapter record and the rules that read it: adapter kind
// (integrated, discrete, external), inference backend and memory bandwidth
// guessed from names, byte formatting and change-only logging. Scoring, the
// resource monitor, the environment diagnosis and the runtimes read these.
#pragma once

#include "logger/logger.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::utils::gpu {

// How an adapter relates to the machine. Readers treat discrete and external alike.
enum class GPUKind : std::uint8_t { kUnknown = 0, kIntegrated = 1, kDiscrete = 2, kExternal = 3 };

// "unknown", "integrated", "discrete", "external"; any other value reads "unknown".
std::string String(GPUKind kind);

inline constexpr std::string_view kKindReasonOrder = "dxgi6_order";
inline constexpr std::string_view kKindReasonHeuristic = "heuristic";

inline constexpr std::uint32_t kVendorNVIDIA = 0x10DE;
inline constexpr std::uint32_t kVendorAMD = 0x1002;
inline constexpr std::uint32_t kVendorIntel = 0x8086;

// Adapter flag bits.
inline constexpr std::uint32_t kAdapterFlagRemote = 0x1;
inline constexpr std::uint32_t kAdapterFlagSoftware = 0x2;

// One graphics adapter.
struct DxGPUInfo {
  std::string Name;  // lower-cased adapter description
  std::uint64_t TotalDedicatedMemory = 0;
  std::uint64_t DedicatedSystemMemory = 0;
  std::uint64_t TotalSharedSystemMemory = 0;
  std::uint32_t VendorID = 0;
  std::uint32_t DeviceID = 0;
  std::uint32_t SubSysID = 0;
  std::uint32_t Revision = 0;
  std::uint64_t AdapterLUID = 0;  // the key that joins live counters to the adapter
  std::uint32_t Flags = 0;
  bool Software = false;
  int Count = 1;
  bool VideoMemoryInfoAvailable = false;
  std::uint64_t LocalMemoryBudget = 0;
  std::uint64_t LocalMemoryUsage = 0;
  std::uint64_t LocalMemoryReservation = 0;
  std::uint64_t NonLocalMemoryBudget = 0;
  std::uint64_t NonLocalMemoryUsage = 0;
  std::uint64_t NonLocalMemoryReservation = 0;
  bool SystemMemoryCountersAvailable = false;
  std::uint64_t SystemDedicatedUsage = 0;
  std::uint64_t SystemSharedUsage = 0;
  std::uint64_t SystemTotalCommitted = 0;
  std::uint64_t SystemLocalUsage = 0;
  std::uint64_t SystemNonLocalUsage = 0;
  double SystemEngineUtilization = 0;
  GPUKind Kind = GPUKind::kUnknown;
  std::string KindReason;

  // FormatBytesIEC of TotalDedicatedMemory.
  std::string DedicatedMemoryString() const;
  // FormatUsageBudgetIEC of the local usage and budget.
  std::string LocalMemoryUsageString() const;
  // FormatUsageBudgetIEC of the non-local usage and budget.
  std::string NonLocalMemoryUsageString() const;
};

// Fields under their own names; "kind" and "kind_reason" left out when zero or empty.
void to_json(nlohmann::json& j, const DxGPUInfo& info);
void from_json(const nlohmann::json& j, DxGPUInfo& info);

// Adapters keyed by their lower-cased description; equal descriptions share one entry.
using AdapterMap = std::map<std::string, DxGPUInfo>;

// Inference backends: "cpu", "cuda", "rocm", "sycl", "vulkan".
enum class GpuBackend { kCPU, kCUDA, kROCm, kSYCL, kVulkan };
std::string String(GpuBackend backend);
// True for every backend but "cpu".
bool IsGPUBackend(GpuBackend backend);
// The backend's text parsed back; nullopt for any other text.
std::optional<GpuBackend> ParseGpuBackend(std::string_view text);
// Base speed of a backend for estimates on the processor path (tokens per
// second of a 1-billion-parameter model); the text form gives 70 for unknown texts.
double BackendSpeedConstant(GpuBackend backend);
double BackendSpeedConstant(std::string_view backend);

// The backend an adapter name implies; an empty name gives "cpu".
GpuBackend DetectBackend(std::string_view name);
// The backend of the whole map: NVIDIA beats AMD beats Intel; empty gives "cpu".
GpuBackend DetectBackendFromGPUInfo(const AdapterMap* adapters);

// Memory bandwidth in GB/s of a known GPU family named in name; 0 when unknown.
double LookupBandwidth(std::string_view name);

// The name-and-memory classification, for adapters no adapter order decided.
GPUKind ClassifyGPUKindHeuristic(const DxGPUInfo& info);

// The adapter LUIDs by preference: high performance first, minimum power first.
struct AdapterOrder {
  std::vector<std::uint64_t> high_performance;
  std::vector<std::uint64_t> minimum_power;
};

// The order rule for one LUID; nullopt when the order does not decide it.
std::optional<GPUKind> classifyByDXGI6Order(std::uint64_t luid, const AdapterOrder& order);
// Sets Kind and KindReason of every adapter, by the order where it is given
// and has a high-performance list, by the heuristic otherwise.
void applyGPUKindClassification(AdapterMap& adapters, const std::optional<AdapterOrder>& order);

// "0 B", "1.50 KiB", "8.00 GiB", ...
std::string FormatBytesIEC(std::uint64_t n);
// "1.00 GiB / 4.00 GiB (25.0%)"; "512.00 MiB / 0 B" without a budget.
std::string FormatUsageBudgetIEC(std::uint64_t usage, std::uint64_t budget);

// Command output on one line (line feeds become " | "), cut at 600 bytes.
std::string trimGPUCommandOutput(std::string_view output);

// Logs message at level only when the attributes differ from the last ones
// logged under key.
void logGPUChanged(logger::Level level, const std::string& key, std::string_view message,
                   std::vector<logger::Attr> attrs);
inline void logGPUInfoChanged(const std::string& key, std::string_view message, std::vector<logger::Attr> attrs) {
  logGPUChanged(logger::Level::kInfo, key, message, std::move(attrs));
}
inline void logGPUWarnChanged(const std::string& key, std::string_view message, std::vector<logger::Attr> attrs) {
  logGPUChanged(logger::Level::kWarn, key, message, std::move(attrs));
}

}  // namespace brindell::utils::gpu
