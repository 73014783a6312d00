// Live GPU memory and engine figures joined to adapters by LUID. A background
// sampler collects them every second from a CounterCollector (on Linux amdgpu's
// sysfs files and nvidia-smi) and asks a CounterFallback for a kind of figure
// the collector lacks; an on-demand reader with a two-second cache serves when
// the sampler has nothing at all. The parsers of the Windows counter texts
// (typeperf CSV, Get-Counter lines) live here too.
#pragma once

#include "base/error/error.h"
#include "utils/gpu/command.h"
#include "utils/gpu/gpu_info.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace brindell::utils::gpu {

// Memory figures of one adapter, bytes.
struct gpuPerfCounterValues {
  std::uint64_t dedicatedUsage = 0;
  std::uint64_t sharedUsage = 0;
  std::uint64_t totalCommitted = 0;
  std::uint64_t localUsage = 0;
  std::uint64_t nonLocalUsage = 0;
  bool hasAny = false;

  bool operator==(const gpuPerfCounterValues&) const = default;
};

using MemoryCounterMap = std::map<std::uint64_t, gpuPerfCounterValues>;  // LUID -> figures
using EngineCounterMap = std::map<std::uint64_t, double>;               // LUID -> percent

// A map and the error that came with it; either may be set alone or both.
template <typename Map>
struct CounterRead {
  Map values;
  std::optional<base::Error> error;
};
using MemoryCounterRead = CounterRead<MemoryCounterMap>;
using EngineCounterRead = CounterRead<EngineCounterMap>;

struct CounterMaps {
  MemoryCounterMap memory;
  EngineCounterMap engine;
};

// Sets the field of label ("dedicated", "shared", "total", "local",
// "nonlocal") and hasAny; false for any other label.
bool setGPUCounterField(gpuPerfCounterValues& values, std::string_view label, std::uint64_t value);

// "luid_0xHHHHHHHH_0xLLLLLLLL..." anywhere in name -> high << 32 | low.
std::optional<std::uint64_t> parseCounterInstanceLUID(std::string_view name);
// A typeperf memory column header: its LUID and kind label.
std::optional<std::pair<std::uint64_t, std::string>> parseTypePerfGPUCounterHeader(std::string_view cell);
// A typeperf engine column header: its LUID.
std::optional<std::uint64_t> parseTypePerfGPUEngineHeader(std::string_view cell);
std::optional<std::uint64_t> parseTypePerfCounterUint64(std::string_view cell);
std::optional<double> parseTypePerfCounterFloat64(std::string_view cell);
std::optional<std::uint64_t> parseFallbackCounterUint64(std::string_view text);
std::optional<double> parseFallbackCounterFloat64(std::string_view text);

// typeperf CSV output: header record first, sample record last. Fewer than two
// records give an empty map.
base::Result<MemoryCounterMap> parseTypePerfGPUCountersCSV(std::string_view output);
// Engine columns of one LUID add up (the figure can exceed 100).
base::Result<EngineCounterMap> parseTypePerfGPUEngineCSV(std::string_view output);
// Lines "label|instance|value" of the Get-Counter fallback script; the
// largest engine instance of a LUID wins.
CounterMaps parseGPUCounterFallbackOutput(std::string_view output);

// The entry whose largest single figure is largest; nullopt when none has any.
std::optional<gpuPerfCounterValues> bestGPUPerfCounterValues(const MemoryCounterMap& memory);

// The pure merges: by LUID, or for a single unmatched adapter the busiest entry.
void mergeSystemMemoryCounters(AdapterMap& adapters, const MemoryCounterMap& memory);
void mergeSystemEngineUtilization(AdapterMap& adapters, const EngineCounterMap& engine);

// One collection of the sampler's primary source.
struct CounterReadings {
  MemoryCounterMap memory;
  EngineCounterMap engine;
  std::optional<base::Error> error;  // first read error, kept beside what was read
};

// The sampler's primary source (the performance-counter query).
class CounterCollector {
 public:
  virtual ~CounterCollector() = default;
  // Prepares the query; an error makes the sampler unusable for the process.
  virtual base::Status Init() = 0;
  // One collection. An error means nothing was collected (stored maps stay).
  virtual base::Result<CounterReadings> Collect() = 0;
};

// Asked on every collection in which the memory or the engine map came back empty.
class CounterFallback {
 public:
  virtual ~CounterFallback() = default;
  // False when the fallback cannot apply on this machine (nothing is run then).
  virtual bool Available() = 0;
  // Logs its own failures; an error only when it could not run.
  virtual base::Result<CounterMaps> Read() = 0;
};

// The one-shot reader used while the sampler has neither values nor error.
class OnDemandCounters {
 public:
  virtual ~OnDemandCounters() = default;
  virtual MemoryCounterRead ReadMemory() = 0;
  virtual EngineCounterRead ReadEngine() = 0;
};

// typeperf.exe through runner, parsed and logged as the counter texts require.
std::shared_ptr<OnDemandCounters> NewTypePerfCounters(std::shared_ptr<CommandRunner> runner);
// The Get-Counter script through powershell.exe with a 5 s limit.
std::shared_ptr<CounterFallback> NewPowerShellCounterFallback(std::shared_ptr<CommandRunner> runner);

// The process-wide background sampler: started on first use, collects once
// synchronously and then every second until destroyed.
class gpuPDHSampler {
 public:
  gpuPDHSampler(std::shared_ptr<CounterCollector> collector, std::shared_ptr<CounterFallback> fallback,
                std::chrono::steady_clock::duration period = std::chrono::seconds(1));
  ~gpuPDHSampler();

  // Starts the sampler once; concurrent first callers wait for the first collection.
  void start();
  // Copies of the stored map (empty when none) and the stored error.
  MemoryCounterRead snapshotMemory();
  EngineCounterRead snapshotEngine();
  // One collection; the background loop calls it every period.
  void collectAndStore();

 private:
  void Loop(std::stop_token stop);

  std::once_flag startOnce_;
  std::shared_ptr<CounterCollector> collector_;
  std::shared_ptr<CounterFallback> fallback_;
  std::chrono::steady_clock::duration period_;
  bool initialized_ = false;  // written inside startOnce_ only

  std::shared_mutex mu_;  // guards memoryValues_, engineValues_, err_
  MemoryCounterMap memoryValues_;
  EngineCounterMap engineValues_;
  std::optional<base::Error> err_;

  std::mutex wake_mu_;  // pairs with wake_ to end the loop's wait promptly
  std::condition_variable_any wake_;
  std::jthread loop_;
};

// The readers that adapter enumeration and the monitor call.
class GpuCounters {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  GpuCounters(std::shared_ptr<gpuPDHSampler> sampler, std::shared_ptr<OnDemandCounters> on_demand,
              Clock now = [] { return std::chrono::steady_clock::now(); });

  // The sampler's memory map or error; otherwise the on-demand reader's,
  // cached for 2 seconds (empty when there is no on-demand reader).
  MemoryCounterRead readWindowsGPUAdapterMemoryCounters();
  EngineCounterRead readWindowsGPUEngineUtilizationCounters();

  // Merge the current figures into the adapters; read errors are ignored.
  void applySystemMemoryCounters(AdapterMap& adapters);
  void applySystemEngineUtilization(AdapterMap& adapters);

  struct Utilization {
    double percent = 0;
    bool found = false;
  };
  // The adapter's engine figure; an engine read error fails the call.
  base::Result<Utilization> GetGPUUtilizationByLUID(std::uint64_t luid);

 private:
  template <typename Read>
  struct Cache {
    std::shared_mutex mu;  // guards expiry, read
    std::chrono::steady_clock::time_point expiry{};
    bool filled = false;
    Read read;
  };

  std::shared_ptr<gpuPDHSampler> sampler_;
  std::shared_ptr<OnDemandCounters> on_demand_;
  Clock now_;
  Cache<MemoryCounterRead> memory_cache_;
  Cache<EngineCounterRead> engine_cache_;
};

}  // namespace brindell::utils::gpu
