/*
 * Joins adapter enumeration, performance counters, driver rows and NPU detection into single
 * answers. GPU data starts in getGPUMemoryViaDXGI, which builds a map keyed by lower-cased name;
 * the static variant caches such a map without counters, while lookup by name and the hardware
 * report take a fresh one with counters. The LUID in each entry links a name to its counter
 * figures. A null adapter source is an error, but null driver sources just leave driver details
 * out. static_mu_ covers the cached map and its time, not the enumeration itself.
 */
#include "utils/gpu/hardware.h"

#include "base/text/text.h"

namespace brindell::utils::gpu {

namespace {

// Expects a name already in lower case. The test is on the text alone, so "intel-compatible moore"
// passes whatever its vendor id.
bool HasVendorPrefix(std::string_view lower_name) {
  return base::HasPrefix(lower_name, "intel") || base::HasPrefix(lower_name, "nvidia") ||
         base::HasPrefix(lower_name, "amd");
}

// ProbeDisplayAdapters drops an adapter that has any of these bits. The mask is 0xD, so Flags of
// 0x2 alone gets past it.
constexpr std::uint32_t kExcludedFlagsMask = 0x1 | 0x4 | 0x8;

}  // namespace

// probes_ is declared first in the class and so is initialised first; the later initialisers read
// it, not the moved-from parameter. The steady clock is passed when probes_.now is empty, because
// calling an empty std::function throws.
Hardware::Hardware(HardwareProbes probes)
    : probes_(std::move(probes)),
      counters_(std::make_shared<gpuPDHSampler>(probes_.counter_collector, probes_.counter_fallback,
                                                probes_.sampler_period),
                probes_.on_demand_counters,
                probes_.now ? GpuCounters::Clock(probes_.now) : GpuCounters::Clock([] {
                  return std::chrono::steady_clock::now();
                })),
      npu_(probes_.detect_npu, probes_.now ? NPUCache::Clock(probes_.now) : NPUCache::Clock([] {
             return std::chrono::steady_clock::now();
           })) {}

std::chrono::steady_clock::time_point Hardware::Now() const {
  return probes_.now ? probes_.now() : std::chrono::steady_clock::now();
}

base::Result<AdapterMap> Hardware::getGPUMemoryViaDXGI(bool withCounters) {
  if (!probes_.adapters) return base::Err("no adapter enumeration on this system");
  auto listed = probes_.adapters->EnumAdapters();
  if (!listed) return base::Err(listed.error());
  AdapterMap adapters;
  for (DxGPUInfo& info : *listed) {
    info.Name = base::ToLowerASCII(info.Name);
    if (!HasVendorPrefix(info.Name)) continue;
    // Set the derived fields here so that nothing the source left in them survives when no counter
    // matches this adapter.
    info.Software = (info.Flags & kAdapterFlagSoftware) != 0;
    info.Count = 1;
    info.SystemMemoryCountersAvailable = false;
    info.SystemDedicatedUsage = info.SystemSharedUsage = info.SystemTotalCommitted = 0;
    info.SystemLocalUsage = info.SystemNonLocalUsage = 0;
    info.SystemEngineUtilization = 0;
    info.Kind = GPUKind::kUnknown;
    info.KindReason.clear();
    // Copied before the move below, which would otherwise take the name away from the key.
    std::string key = info.Name;
    adapters[key] = std::move(info);  // equal descriptions: the last one enumerated wins
  }
  if (withCounters) {
    counters_.applySystemMemoryCounters(adapters);
    counters_.applySystemEngineUtilization(adapters);
  }
  // Runs after the counters are merged. probes_.adapters cannot be null here, since that case
  // returned at the top.
  if (!adapters.empty()) applyGPUKindClassification(adapters, probes_.adapters->PreferenceOrder());
  return adapters;
}

base::Result<std::shared_ptr<const AdapterMap>> Hardware::GetGPUMemoryViaDXGIStatic() {
  {
    std::lock_guard lock(static_mu_);
    // At 299 seconds the map is reused, at exactly 300 it is not. The lock is dropped before
    // enumerating, so callers that find the map expired together each enumerate, and the last to
    // finish sets the cache.
    if (static_map_ && Now() - static_at_ < std::chrono::seconds(300)) return static_map_;
  }
  auto fresh = getGPUMemoryViaDXGI(false);
  // The old map and its time stay as they are, so the next call enumerates again instead of
  // waiting.
  if (!fresh) return base::Err(fresh.error());
  auto shared = std::make_shared<const AdapterMap>(std::move(*fresh));
  std::lock_guard lock(static_mu_);
  static_map_ = shared;
  static_at_ = Now();
  return shared;
}

base::Result<GpuCounters::Utilization> Hardware::GetGPUUtilizationByLUID(std::uint64_t luid) {
  return counters_.GetGPUUtilizationByLUID(luid);
}

base::Result<GpuCounters::Utilization> Hardware::GetGPUUtilizationByName(std::string_view name) {
  auto adapters = getGPUMemoryViaDXGI(true);
  if (!adapters) return base::Err(adapters.error());
  auto it = adapters->find(base::ToLowerASCII(name));
  // A default result, without asking the counters.
  if (it == adapters->end()) return GpuCounters::Utilization{};
  return GetGPUUtilizationByLUID(it->second.AdapterLUID);
}

base::Result<std::vector<DisplayAdapter>> Hardware::ProbeDisplayAdapters(const base::Context& ctx) {
  auto adapters = GetGPUMemoryViaDXGIStatic();
  if (!adapters) return base::Err(adapters.error());
  // Starts as a successful empty list, so having no driver source does not count as a failed
  // query.
  base::Result<std::vector<displayAdapterJSON>> rows = std::vector<displayAdapterJSON>{};
  if (probes_.driver_rows) rows = probes_.driver_rows->Query(ctx);
  std::vector<DisplayAdapter> out;
  for (const auto& [key, info] : **adapters) {
    if (info.Software || (info.Flags & kExcludedFlagsMask) != 0) continue;
    // Goes by vendor id, not name: "AMD-compatible thing" with id 0x1234 passed the name prefix
    // but is dropped here.
    std::string vendor = dxgiVendor(info.VendorID);
    if (vendor.empty()) continue;
    DisplayAdapter a;
    a.Name = info.Name;
    a.Vendor = vendor;
    a.VRAMBytes = info.TotalDedicatedMemory;
    // Stands until a row matches; the row's status then replaces it.
    a.DeviceStatus = "OK";
    if (rows) {
      if (auto row = matchDisplayAdapterRow(a.Name, vendor, *rows)) {
        a.DriverVersion = std::string(base::TrimSpace(row->DriverVersion));
        a.DeviceStatus = std::string(base::TrimSpace(row->Status));
        a.PNPDeviceID = std::string(base::TrimSpace(row->PNPDeviceID));
        if (auto date = base::ParseRFC3339(base::TrimSpace(row->DriverDate))) a.DriverDate = *date;
      }
    }
    out.push_back(std::move(a));
  }
  if (!rows && out.empty()) return base::Err(rows.error());
  return out;
}

HardwareReport Hardware::DetectHardwareReport() {
  HardwareReport report;
  auto adapters = getGPUMemoryViaDXGI(true);
  // A failed enumeration leaves the GPU list empty, and the NPU is still reported.
  if (adapters) {
    for (const auto& [key, info] : *adapters) {
      GPUReport g;
      g.Name = info.Name;
      g.Vendor = extractVendorFromName(key);
      g.VRAMGB = static_cast<double>(info.TotalDedicatedMemory) / static_cast<double>(1ULL << 30);
      g.Backend = String(DetectBackend(key));
      g.BandwidthGB = LookupBandwidth(key);
      if (probes_.drivers) {
        // Stays "not installed" for a vendor that none of the branches handles.
        DriverProbeResult d{false, ""};
        if (g.Vendor == "nvidia") {
          d = probes_.drivers->detectNvidiaDriver();
        } else if (g.Vendor == "amd") {
          d = probes_.drivers->detectAMDGPUDriver();
        } else if (g.Vendor == "intel") {
          d = probes_.drivers->detectIntelGPUDriver();
        }
        g.Driver = {d.first, d.second};
      }
      report.GPU.push_back(std::move(g));
    }
  }
  NPUInfo npu = DetectNPU();
  if (!npu.Present) return report;
  NPUReport n;
  n.Available = true;
  n.Vendor = npu.Vendor;
  n.Name = npu.Name;
  // A version found by detection is itself taken as proof of a driver; the driver probes are asked
  // just when there is none.
  n.Driver = {!npu.DriverVersion.empty(), npu.DriverVersion};
  if (npu.DriverVersion.empty() && probes_.drivers) {
    if (npu.Vendor == "amd") {
      auto d = probes_.drivers->detectAMDNPUDriver();
      n.Driver = {d.first, d.second};
    } else if (npu.Vendor == "intel") {
      auto d = probes_.drivers->detectIntelNPUDriver();
      n.Driver = {d.first, d.second};
    }
  }
  report.NPU = std::move(n);
  return report;
}

std::shared_ptr<Hardware> NewLinuxHardware() {
  return std::make_shared<Hardware>(NewLinuxHardwareProbes("/", NewProcessCommandRunner()));
}

}  // namespace brindell::utils::gpu
