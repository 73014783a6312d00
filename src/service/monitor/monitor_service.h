// The resource monitor the web panel polls: what the machine uses right now
// (CPU load, physical memory, the load and memory of one chosen primary GPU)
// and how busy a named GPU is. A snapshot is collected on demand and served
// for one second, so several polling views cost one collection. The desktop
// shell binds it as a front-end service.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"
#include "platform/hardware/perf.h"
#include "utils/env/env.h"
#include "utils/gpu/hardware.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brindell::service::monitor {

struct CPUResourceInfo {
  double UsagePercent = 0;  // since the previous collection, one decimal
  int LogicalCores = 0;
  std::string ModelName;
  std::string Vendor;
  std::string Identifier;
  std::string Architecture;
  int FrequencyMHz = 0;
};

struct MemoryResourceInfo {
  std::uint64_t TotalBytes = 0;
  std::uint64_t UsedBytes = 0;
  std::uint64_t FreeBytes = 0;
  std::uint64_t AvailableBytes = 0;
  double UsagePercent = 0;
};

struct GPUResourceInfo {
  std::string Name;
  std::string Vendor;  // "NVIDIA", "AMD", "Intel" or empty
  std::uint32_t VendorID = 0;
  std::uint32_t DeviceID = 0;
  std::uint64_t LUID = 0;
  double UsagePercent = 0;
  std::uint64_t TotalMemoryBytes = 0;
  std::uint64_t UsedMemoryBytes = 0;
  std::uint64_t FreeMemoryBytes = 0;
  double MemoryUsagePercent = 0;
  std::uint64_t DedicatedBytes = 0;
  std::uint64_t SharedBytes = 0;
  std::uint64_t DedicatedUsedBytes = 0;
  std::uint64_t SharedUsedBytes = 0;
  std::uint64_t LocalUsedBytes = 0;
  std::uint64_t NonLocalUsedBytes = 0;
  std::string MemoryDataSource;  // "system", "adapter" or "none"
  std::string Kind;              // "integrated", "discrete", "external", "unknown"
  bool DataFresh = false;        // false in the all-zero record
  std::string UpdatedAt;

  bool operator==(const GPUResourceInfo&) const = default;
};

struct ResourceSnapshot {
  std::string Timestamp;  // RFC 3339 with up to nine fraction digits, local zone
  CPUResourceInfo CPU;
  MemoryResourceInfo Memory;
  GPUResourceInfo GPU;
};

void to_json(nlohmann::json& j, const CPUResourceInfo& v);
void to_json(nlohmann::json& j, const MemoryResourceInfo& v);
void to_json(nlohmann::json& j, const GPUResourceInfo& v);
void to_json(nlohmann::json& j, const ResourceSnapshot& v);

// A snapshot is complete even when a part of it failed; status says which.
struct SnapshotAnswer {
  ResourceSnapshot snapshot;
  base::Status status;
};

// What the service reads; every member is needed.
struct MonitorSources {
  // The adapter map with live counters.
  std::function<base::Result<utils::gpu::AdapterMap>()> adapters;
  std::function<base::Result<utils::gpu::GpuCounters::Utilization>(std::string_view)> gpu_utilization;
  std::function<utils::env::MemoryStatus()> memory;
  std::function<base::Result<platform::SystemTimes>()> system_times;
  std::function<platform::CpuDescription()> cpu_description;
  std::function<int()> logical_cores;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The machine's own probes, GPUs through hardware (start-up's one probe),
// which must outlive the sources.
MonitorSources HardwareMonitorSources(utils::gpu::Hardware& hardware);

struct ServiceOptions {};

class MonitorService {
 public:
  MonitorService(std::shared_ptr<logger::Logger> logger, MonitorSources sources);

  // Gives the service the process logger when it has none; never fails.
  base::Status ServiceStartup(const base::Context& ctx, const ServiceOptions& options);
  base::Status ServiceShutdown(const base::Context& ctx);

  // The cached snapshot while it is under one second old, else a new one.
  // A cancelled ctx gives an all-zero snapshot and ctx's error.
  SnapshotAnswer GetResourceSnapshot(const base::Context& ctx);
  // The named adapter's engine load (name in any case), not clamped.
  base::Result<utils::gpu::GpuCounters::Utilization> GetGPUUtilization(const base::Context& ctx,
                                                                       std::string_view name);

 private:
  SnapshotAnswer collectSnapshot();
  MemoryResourceInfo readMemory();
  CPUResourceInfo readCPUInfo(double usage);
  base::Result<double> readCPUUsage();
  base::Result<GPUResourceInfo> readPrimaryGPU();

  std::shared_ptr<logger::Logger> logger_;
  MonitorSources sources_;

  std::shared_mutex snapshotMu_;  // guards snapshot_, expiresAt_, lastErr_, has_snapshot_
  ResourceSnapshot snapshot_;
  std::chrono::steady_clock::time_point expiresAt_{};
  bool has_snapshot_ = false;
  base::Status lastErr_;

  std::mutex cpuMu_;  // guards the previous CPU sample
  bool cpuInitialized_ = false;
  std::uint64_t lastIdle_ = 0;
  std::uint64_t lastKernel_ = 0;
  std::uint64_t lastUser_ = 0;
};

std::shared_ptr<MonitorService> NewMonitorService(std::shared_ptr<logger::Logger> logger, MonitorSources sources);

// ---- the rules, exposed for their tests ----

// NaN and infinities give 0; else clamped to 0..100, one decimal, halves away from zero.
double clampPercent(double v);
// " intel arc a770 graphics ": marks dropped, separators to blanks, collapsed, padded.
std::string normalizeMonitorGPUName(std::string_view name);
bool isMonitorSoftwareGPUName(std::string_view normalized);
bool isValidMonitorGPU(const utils::gpu::DxGPUInfo& info);
int monitorGPUVendorPriority(const utils::gpu::DxGPUInfo& info);
std::string monitorGPUVendorName(const utils::gpu::DxGPUInfo& info);
// The first matching row of the GPU family list; 0 when none matches.
int monitorGPUWhitelistPriority(std::string_view normalized);
int monitorGPUClassPriority(const utils::gpu::DxGPUInfo& info);
double preferredMonitorGPUScore(const utils::gpu::DxGPUInfo& info);
std::uint64_t effectiveGPUTotalMemory(const utils::gpu::DxGPUInfo& info);
std::uint64_t effectiveGPUUsedMemory(const utils::gpu::DxGPUInfo& info);

}  // namespace brindell::service::monitor
