// The GPU and NPU detection that the rest of the system calls: adapter maps
// (fresh with live counters, or static and cached for 5 minutes), utilisation
// of one adapter, the display-adapter probe, the NPU answer and the hardware
// report. Hardware holds the probes it reads through, so tests present any
// vendor, adapter list or NPU. Start-up builds the run's one instance over
// the Linux probes and hands it to whatever reads the hardware.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "utils/gpu/command.h"
#include "utils/gpu/counters.h"
#include "utils/gpu/display.h"
#include "utils/gpu/gpu_info.h"
#include "utils/gpu/npu.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace brindell::utils::gpu {

// The adapter enumeration (what DXGI answers on Windows).
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // Every adapter with its description as the system reports it, ids, LUID,
  // flags, memory sizes and video-memory figures; counters and kind unset.
  // An error means the enumeration itself could not run.
  virtual base::Result<std::vector<DxGPUInfo>> EnumAdapters() = 0;
  // The adapters' LUIDs by GPU preference; nullopt where the system has no such order.
  virtual std::optional<AdapterOrder> PreferenceOrder() = 0;
};

struct HardwareProbes {
  std::shared_ptr<AdapterSource> adapters;
  std::shared_ptr<CounterCollector> counter_collector;
  std::shared_ptr<CounterFallback> counter_fallback;      // may be null
  std::shared_ptr<OnDemandCounters> on_demand_counters;   // may be null
  std::shared_ptr<DriverRowSource> driver_rows;           // may be null: no driver details
  std::shared_ptr<DriverProbes> drivers;                  // may be null: no driver known
  std::function<NPUInfo()> detect_npu;                    // the uncached NPU detection
  std::function<std::chrono::steady_clock::time_point()> now;  // steady clock when empty
  // Period of the counter sampler's background loop; zero runs no loop.
  std::chrono::steady_clock::duration sampler_period = std::chrono::seconds(1);
};

class Hardware {
 public:
  explicit Hardware(HardwareProbes probes);

  // One enumeration: adapters whose lower-cased description starts with
  // "intel", "nvidia" or "amd", live counters merged when withCounters, kinds set.
  base::Result<AdapterMap> getGPUMemoryViaDXGI(bool withCounters);
  // A fresh enumeration with live counters.
  base::Result<AdapterMap> GetGPUMemoryViaDXGI() { return getGPUMemoryViaDXGI(true); }
  // An enumeration without counters, cached for 5 minutes and shared by all callers.
  base::Result<std::shared_ptr<const AdapterMap>> GetGPUMemoryViaDXGIStatic();

  // The adapter's engine figure; an engine read error fails the call.
  base::Result<GpuCounters::Utilization> GetGPUUtilizationByLUID(std::uint64_t luid);
  // By adapter name (any case); an unknown name is 0, not found, no error.
  base::Result<GpuCounters::Utilization> GetGPUUtilizationByName(std::string_view name);

  // Non-software AMD, NVIDIA and Intel adapters with their driver rows. A
  // driver-query error is returned only when no adapter was listed.
  base::Result<std::vector<DisplayAdapter>> ProbeDisplayAdapters(const base::Context& ctx);

  // The NPU answer, cached for 5 minutes.
  NPUInfo DetectNPU() { return npu_.DetectNPU(); }
  NPUCache& npu_cache() { return npu_; }

  // GPUs with drivers and the NPU, from a fresh enumeration; never fails.
  HardwareReport DetectHardwareReport();

  GpuCounters& counters() { return counters_; }

 private:
  std::chrono::steady_clock::time_point Now() const;

  HardwareProbes probes_;
  GpuCounters counters_;
  NPUCache npu_;

  std::mutex static_mu_;  // guards static_map_, static_at_
  std::shared_ptr<const AdapterMap> static_map_;
  std::chrono::steady_clock::time_point static_at_{};
};

// ---- Linux probes ----

// The adapter LUID of a PCI function: domain in the high part, bus, slot and
// function packed into the low part as the PCI bus/device/function number.
std::uint64_t PciLUID(const platform::PciDevice& device);

// Adapters from PCI display functions under root: ids and names from pci.ids,
// amdgpu memory from sysfs, NVIDIA names and memory from nvidia-smi.
std::shared_ptr<AdapterSource> NewSysfsAdapterSource(std::filesystem::path root, std::shared_ptr<CommandRunner> runner);
// amdgpu memory and busy files on every collection, plus one nvidia-smi
// --query-gpu (through runner, 5 s limit) when an NVIDIA display function runs
// the nvidia driver; without such an adapter no process is started.
std::shared_ptr<CounterCollector> NewSysfsCounterCollector(std::filesystem::path root,
                                                           std::shared_ptr<CommandRunner> runner);
// Driver rows from PCI display functions: the bound module's version, or the
// kernel release for drivers built with the kernel.
std::shared_ptr<DriverRowSource> NewSysfsDriverRowSource(std::filesystem::path root);

// A name as the adapter description reads it: "NVIDIA GeForce RTX 4090".
std::string PciAdapterDescription(const platform::PciIds& ids, const platform::PciDevice& device);

// Rows of "pci.bus_id, name, memory.total" (MiB) and of
// "pci.bus_id, memory.used, memory.total, utilization.gpu", noheader, nounits.
struct NvidiaSmiGPU {
  platform::PciDevice address;
  std::string name;
  std::optional<std::uint64_t> memory_total_mib;
  std::optional<std::uint64_t> memory_used_mib;
  std::optional<double> utilization;
};
std::vector<NvidiaSmiGPU> parseNvidiaSmiNameQuery(std::string_view output);
std::vector<NvidiaSmiGPU> parseNvidiaSmiCounterQuery(std::string_view output);

// Every Linux probe over root; runner starts nvidia-smi when it is needed.
HardwareProbes NewLinuxHardwareProbes(std::filesystem::path root, std::shared_ptr<CommandRunner> runner);

// This machine's hardware: the Linux probes over "/", nvidia-smi started as a
// child process. What start-up (or a maintenance command) builds once for its run.
std::shared_ptr<Hardware> NewLinuxHardware();

}  // namespace brindell::utils::gpu
