/*
 * Tests the ranking and memory rules directly, and the service through a scripted machine whose
 * readings and clock the tests set. FakeMachine turns its own fields into MonitorSources, so
 * changing a field changes what the next collection reads. Its count of adapter reads stands for
 * the number of collections, which is how the cache tests tell a stored answer from a new one. A
 * last test runs the service against the real machine and checks only broad bounds.
 */
#include "service/monitor/monitor_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace brindell::service::monitor {
namespace {

using utils::gpu::AdapterMap;
using utils::gpu::DxGPUInfo;
using utils::gpu::GPUKind;

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// The default kind, unknown, makes monitorGPUClassPriority go on to the family table and the
// heuristic; passing a kind settles the class at once.
DxGPUInfo Gpu(std::string name, std::uint32_t vendor, std::uint64_t dedicated, GPUKind kind = GPUKind::kUnknown) {
  DxGPUInfo g;
  g.Name = std::move(name);
  g.VendorID = vendor;
  g.TotalDedicatedMemory = dedicated;
  g.Kind = kind;
  return g;
}

// A scripted machine: adapters, memory and CPU times the test sets.
struct FakeMachine {
  base::Result<AdapterMap> adapters = AdapterMap{};
  // The first figure is the total and the second the available memory, so used is 32 - 24 = 8 GiB,
  // or 25 percent.
  utils::env::MemoryStatus memory{32 * kGiB, 24 * kGiB, 8 * kGiB, true};
  // The order is idle, kernel, user.
  base::Result<platform::SystemTimes> times = platform::SystemTimes{1000, 3000, 2000};
  // Stands still until a test moves it, so expiry can be checked to the millisecond without
  // sleeping.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Atomic because the concurrency test may reach it from several threads.
  std::atomic<int> collections{0};
  std::string last_utilization_name;

  // The functions capture this, so the machine must stay in place and outlive the service. The
  // tests declare it before the service for that reason.
  MonitorSources Sources() {
    MonitorSources s;
    s.adapters = [this] {
      ++collections;
      return adapters;
    };
    s.gpu_utilization = [this](std::string_view name) -> base::Result<utils::gpu::GpuCounters::Utilization> {
      last_utilization_name = std::string(name);
      // Above 100 on purpose, to show that the service hands the figure on without clamping it.
      return utils::gpu::GpuCounters::Utilization{120, true};
    };
    s.memory = [this] { return memory; };
    s.system_times = [this] { return times; };
    s.cpu_description = [] {
      platform::CpuDescription d;
      d.model_name = " AMD Ryzen 9 7950X ";
      d.vendor = "AuthenticAMD";
      d.identifier = "AMD64 Family 25 Model 97 Stepping 2";
      d.frequency_mhz = 4500;
      return d;
    };
    s.logical_cores = [] { return 32; };
    s.now = [this] { return now; };
    return s;
  }
};

TEST(ClampPercentTest, Table) {
  EXPECT_EQ(clampPercent(100.04), 100);
  // 12.25 is exact in binary, so this is a true half and shows the rounding away from zero.
  EXPECT_EQ(clampPercent(12.25), 12.3);
  EXPECT_EQ(clampPercent(-5), 0);
  EXPECT_EQ(clampPercent(std::nan("")), 0);
  // Infinity gives 0, whereas a finite value that is too large, such as 150, gives 100.
  EXPECT_EQ(clampPercent(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(clampPercent(37.44), 37.4);
  EXPECT_EQ(clampPercent(150), 100);
}

TEST(GPURulesTest, NormaliseAndSoftwareNames) {
  EXPECT_EQ(normalizeMonitorGPUName("nvidia geforce rtx 4090"), " nvidia geforce rtx 4090 ");
  EXPECT_EQ(normalizeMonitorGPUName("intel(r) arc(tm) a770 graphics"), " intel arc a770 graphics ");
  // Covers all three separators, runs of blanks and blanks at the ends in one name.
  EXPECT_EQ(normalizeMonitorGPUName("  amd_radeon-rx/7900   xtx "), " amd radeon rx 7900 xtx ");
  EXPECT_TRUE(isMonitorSoftwareGPUName(normalizeMonitorGPUName("microsoft basic render driver")));
  // "warped" contains "warp" but not as a word of its own.
  EXPECT_FALSE(isMonitorSoftwareGPUName(normalizeMonitorGPUName("nvidia warped edition x")));
}

TEST(GPURulesTest, FamiliesVendorsAndClasses) {
  // The kind is unknown here, so class 1 comes from the 780m row of the family table.
  DxGPUInfo apu = Gpu("amd radeon 780m graphics", 0x1002, 512 * kMiB);
  EXPECT_EQ(monitorGPUClassPriority(apu), 1);
  EXPECT_EQ(monitorGPUVendorPriority(apu), 2);
  EXPECT_EQ(monitorGPUVendorName(apu), "AMD");

  // With vendor ID 0, the rank comes from the family row, while the vendor's label comes from the
  // word "nvidia" in the name.
  DxGPUInfo orin = Gpu("nvidia jetson agx orin", 0, 0);
  EXPECT_EQ(monitorGPUVendorPriority(orin), 3);
  EXPECT_EQ(monitorGPUClassPriority(orin), 1);
  EXPECT_EQ(monitorGPUVendorName(orin), "NVIDIA");

  // The marks must be removed first: only then do "iris" and "xe" stand next to each other as the
  // first keyword needs.
  DxGPUInfo iris = Gpu("intel(r) iris(r) xe graphics 96eu", 0, 0);
  EXPECT_EQ(monitorGPUVendorPriority(iris), 1);
  EXPECT_EQ(monitorGPUClassPriority(iris), 1);
  // Only one of the two keywords: no family row; the name still says Intel.
  DxGPUInfo iris_plain = Gpu("intel iris xe graphics", 0, 0);
  EXPECT_EQ(monitorGPUWhitelistPriority(normalizeMonitorGPUName(iris_plain.Name)), 0);
  EXPECT_EQ(monitorGPUVendorPriority(iris_plain), 1);

  // Whole words only: " l4 " is not inside "l40s".
  EXPECT_EQ(monitorGPUWhitelistPriority(" nvidia l40s "), 3);
  EXPECT_EQ(monitorGPUWhitelistPriority(" nvidia l400 "), 0);

  DxGPUInfo kinded = Gpu("amd radeon 780m graphics", 0x1002, 0, GPUKind::kExternal);
  EXPECT_EQ(monitorGPUClassPriority(kinded), 2);  // the recorded kind comes first

  // Neither the ID, the family table nor the words of the name give a vendor, so the rank is 0 and
  // the adapter is not valid.
  DxGPUInfo unknown = Gpu("moore threads s80", 0x1ED5, 16 * kGiB);
  EXPECT_EQ(monitorGPUVendorPriority(unknown), 0);
  EXPECT_EQ(monitorGPUVendorName(unknown), "");
  EXPECT_FALSE(isValidMonitorGPU(unknown));
  DxGPUInfo remote = Gpu("nvidia geforce rtx 4090", 0x10DE, 24 * kGiB);
  // Bit 0 is in the mask that isValidMonitorGPU tests, so an otherwise good card is turned down.
  remote.Flags = 0x1;
  EXPECT_FALSE(isValidMonitorGPU(remote));
  // The vendor ID is NVIDIA's and the Software flag is still off, so only the name can cause the
  // rejection.
  DxGPUInfo software = Gpu("microsoft basic render driver", 0x10DE, 0);
  EXPECT_FALSE(isValidMonitorGPU(software));
  software.Software = true;
  EXPECT_EQ(preferredMonitorGPUScore(software), -1);
}

TEST(GPURulesTest, EffectiveMemory) {
  // The 128 MiB of dedicated memory must lose to the shared size because the kind is integrated.
  DxGPUInfo igpu = Gpu("intel uhd graphics 770", 0x8086, 128 * kMiB, GPUKind::kIntegrated);
  igpu.TotalSharedSystemMemory = 16 * kGiB;
  igpu.SystemLocalUsage = 5;  // taken last, even without the availability flag
  EXPECT_EQ(effectiveGPUTotalMemory(igpu), 16 * kGiB);
  EXPECT_EQ(effectiveGPUUsedMemory(igpu), 5u);
  // The adapter's local figure stands before the system's local counter in the order for
  // integrated GPUs, so 7 replaces 5.
  igpu.LocalMemoryUsage = 7;
  EXPECT_EQ(effectiveGPUUsedMemory(igpu), 7u);

  DxGPUInfo dgpu = Gpu("nvidia geforce rtx 4090", 0x10DE, 0, GPUKind::kDiscrete);
  dgpu.TotalSharedSystemMemory = 8 * kGiB;
  EXPECT_EQ(effectiveGPUTotalMemory(dgpu), 8 * kGiB);  // no dedicated memory known
  dgpu.VideoMemoryInfoAvailable = true;
  // Local use is still 0, so the non-local figure is the fallback.
  dgpu.NonLocalMemoryUsage = 11;
  EXPECT_EQ(effectiveGPUUsedMemory(dgpu), 11u);
  // From here on the system counters decide: 13 is returned although the adapter still reports 11.
  dgpu.SystemMemoryCountersAvailable = true;
  dgpu.SystemTotalCommitted = 13;
  EXPECT_EQ(effectiveGPUUsedMemory(dgpu), 13u);
  // Shared use is asked before the committed total, so 17 replaces 13.
  dgpu.SystemSharedUsage = 17;
  EXPECT_EQ(effectiveGPUUsedMemory(dgpu), 17u);
}

struct PrimaryCase {
  const char* what;
  std::vector<DxGPUInfo> adapters;
  std::string want;  // empty: no GPU reported
};

// Each case goes through the whole service, so the filter, the score and the record are tested
// together. The adapters of a case need different names because the name is the map key.
TEST(PrimaryGPUTest, ChoiceTable) {
  DxGPUInfo intel = Gpu("intel uhd graphics 770", 0x8086, 0, GPUKind::kIntegrated);
  intel.TotalSharedSystemMemory = 16 * kGiB;
  DxGPUInfo rtx = Gpu("nvidia geforce rtx 4060", 0x10DE, 8 * kGiB, GPUKind::kDiscrete);
  DxGPUInfo busy8 = rtx;
  // Adds 50000 to the score, which makes 8192 + 50000 = 58192 against 24576 for the idle 24 GiB
  // card.
  busy8.SystemEngineUtilization = 50;
  DxGPUInfo idle24 = Gpu("nvidia geforce rtx 3090 ti", 0x10DE, 24 * kGiB, GPUKind::kDiscrete);
  // Has 16 GiB more than the 4060 but still loses to it: a vendor step is worth 1e12, and the
  // extra memory only 16384.
  DxGPUInfo radeon = Gpu("amd radeon rx 7900 xtx", 0x1002, 24 * kGiB, GPUKind::kDiscrete);
  DxGPUInfo apu = Gpu("amd radeon 780m graphics", 0x1002, 512 * kMiB);
  DxGPUInfo basic = Gpu("microsoft basic render driver", 0x1414, 0);
  // The largest card of all, so it would win if its flag did not exclude it.
  DxGPUInfo remote = Gpu("nvidia remote gpu", 0x10DE, 48 * kGiB, GPUKind::kDiscrete);
  remote.Flags = 0x1;
  DxGPUInfo stranger = Gpu("moore threads s80", 0x1ED5, 16 * kGiB);

  const PrimaryCase cases[] = {
      {"discrete beats integrated", {intel, rtx}, "nvidia geforce rtx 4060"},
      {"a busy 8 GiB card beats an idle 24 GiB one", {busy8, idle24}, "nvidia geforce rtx 4060"},
      {"both idle: the larger card", {rtx, idle24}, "nvidia geforce rtx 3090 ti"},
      {"NVIDIA before AMD in one class", {radeon, rtx}, "nvidia geforce rtx 4060"},
      {"an APU of unknown kind is integrated-class", {apu, intel}, "amd radeon 780m graphics"},
      {"never software, remote or unknown vendors", {basic, remote, stranger}, ""},
      {"no adapters", {}, ""},
  };
  for (const PrimaryCase& c : cases) {
    // A new machine and service for each case, so that no cached snapshot or CPU sample carries
    // over.
    FakeMachine m;
    AdapterMap map;
    for (const DxGPUInfo& g : c.adapters) map[g.Name] = g;
    m.adapters = map;
    MonitorService svc(nullptr, m.Sources());
    SnapshotAnswer a = svc.GetResourceSnapshot(base::Context());
    // Holds for the cases without a usable GPU too, since that is not an error.
    EXPECT_TRUE(a.status) << c.what;
    EXPECT_EQ(a.snapshot.GPU.Name, c.want) << c.what;
    EXPECT_EQ(a.snapshot.GPU.DataFresh, !c.want.empty()) << c.what;
    if (c.want.empty()) {
      EXPECT_EQ(a.snapshot.GPU, GPUResourceInfo{}) << c.what;
    }
  }
}

TEST(PrimaryGPUTest, RecordFields) {
  FakeMachine m;
  // Shared use and dedicated use are left at 0, so each figure below has to come from a fallback.
  DxGPUInfo g = Gpu("intel arc graphics", 0x8086, 128 * kMiB, GPUKind::kIntegrated);
  g.TotalSharedSystemMemory = 16 * kGiB;
  g.DeviceID = 0x7D55;
  g.AdapterLUID = 0x10;
  g.SystemMemoryCountersAvailable = true;
  g.SystemLocalUsage = 2 * kGiB;
  g.SystemNonLocalUsage = 4 * kGiB;
  g.SystemEngineUtilization = 33.333;
  m.adapters = AdapterMap{{g.Name, g}};
  MonitorService svc(nullptr, m.Sources());
  GPUResourceInfo r = svc.GetResourceSnapshot(base::Context()).snapshot.GPU;
  EXPECT_EQ(r.Vendor, "Intel");
  EXPECT_EQ(r.Kind, "integrated");
  EXPECT_EQ(r.LUID, 0x10u);
  EXPECT_EQ(r.TotalMemoryBytes, 16 * kGiB);
  EXPECT_EQ(r.UsedMemoryBytes, 4 * kGiB);  // integrated: non-local use first among the counter figures
  EXPECT_EQ(r.FreeMemoryBytes, 12 * kGiB);
  // 4 of 16 GiB.
  EXPECT_EQ(r.MemoryUsagePercent, 25);
  // 33.333 becomes 333.33, then 333, then 33.3.
  EXPECT_EQ(r.UsagePercent, 33.3);
  EXPECT_EQ(r.DedicatedUsedBytes, 2 * kGiB);  // local use stands in for dedicated
  EXPECT_EQ(r.SharedUsedBytes, 4 * kGiB);
  EXPECT_EQ(r.MemoryDataSource, "system");
  EXPECT_FALSE(r.UpdatedAt.empty());

  nlohmann::json j = r;
  for (const char* key : {"name", "vendor", "vendor_id", "device_id", "luid", "usage_percent", "total_memory_bytes",
                          "used_memory_bytes", "free_memory_bytes", "memory_usage_percent", "dedicated_bytes",
                          "shared_bytes", "dedicated_used_bytes", "shared_used_bytes", "local_used_bytes",
                          "non_local_used_bytes", "memory_data_source", "kind", "data_fresh", "updated_at"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // The loop finds a missing key; the count finds one that was added without being listed there.
  EXPECT_EQ(j.size(), 20u);
}

TEST(SnapshotTest, OneSecondCacheAndCPULoad) {
  FakeMachine m;
  MonitorService svc(nullptr, m.Sources());
  SnapshotAnswer first = svc.GetResourceSnapshot(base::Context());
  EXPECT_TRUE(first.status);
  EXPECT_EQ(first.snapshot.CPU.UsagePercent, 0);  // the first sample only primes the load
  EXPECT_EQ(first.snapshot.CPU.LogicalCores, 32);
  EXPECT_EQ(first.snapshot.CPU.ModelName, "AMD Ryzen 9 7950X");
  EXPECT_EQ(first.snapshot.CPU.Architecture, platform::HostArchitecture());
  EXPECT_EQ(first.snapshot.Memory.UsedBytes, 8 * kGiB);
  EXPECT_EQ(first.snapshot.Memory.UsagePercent, 25);

  m.times = platform::SystemTimes{1050, 3080, 2020};  // idle +50, kernel +80 (idle included), user +20
  // One millisecond short of expiry, so the changed CPU times must not show yet.
  m.now += std::chrono::milliseconds(999);
  SnapshotAnswer cached = svc.GetResourceSnapshot(base::Context());
  EXPECT_EQ(cached.snapshot.Timestamp, first.snapshot.Timestamp);
  EXPECT_EQ(cached.snapshot.CPU.UsagePercent, 0);
  // Together with the equal timestamp this shows that the second answer came from the cache.
  EXPECT_EQ(m.collections, 1);

  // Now exactly one second old. The service compares with a strict "less than", so this age
  // already counts as expired.
  m.now += std::chrono::milliseconds(1);
  SnapshotAnswer fresh = svc.GetResourceSnapshot(base::Context());
  EXPECT_EQ(m.collections, 2);
  EXPECT_EQ(fresh.snapshot.CPU.UsagePercent, 50);  // busy 50 of 100

  nlohmann::json j = fresh.snapshot;
  EXPECT_EQ(j["cpu"]["usage_percent"], 50);
  EXPECT_EQ(j["memory"]["free_bytes"], 24 * kGiB);
  // The machine has no adapters, so the GPU part is present but blank.
  EXPECT_EQ(j["gpu"]["name"], "");
  EXPECT_TRUE(j.contains("timestamp"));
}

// Covers both failures at once and then a GPU failure alone, whose message must come through
// without a prefix.
TEST(SnapshotTest, ErrorsAreJoinedAndCachedToo) {
  FakeMachine m;
  base::Error cpu_err("GetSystemTimes failed");
  m.times = base::Err(cpu_err);
  m.adapters = base::Err("CreateDXGIFactory failed: 0x887A0004");
  MonitorService svc(nullptr, m.Sources());
  SnapshotAnswer a = svc.GetResourceSnapshot(base::Context());
  ASSERT_FALSE(a.status);
  EXPECT_EQ(a.status.error().message(), "cpu: GetSystemTimes failed; gpu: CreateDXGIFactory failed: 0x887A0004");
  // The joined error keeps the CPU error as its cause, so callers can still test for it.
  EXPECT_TRUE(base::Is(a.status.error(), cpu_err));
  EXPECT_EQ(a.snapshot.Memory.TotalBytes, 32 * kGiB);  // the rest is still filled
  SnapshotAnswer again = svc.GetResourceSnapshot(base::Context());
  ASSERT_FALSE(again.status);
  // The second answer was the stored failure; no new attempt was made.
  EXPECT_EQ(m.collections, 1);

  m.now += std::chrono::seconds(1);
  // The first good CPU sample after the failure. It only primes the load, but it counts as a
  // success, so the GPU error is left alone.
  m.times = platform::SystemTimes{1, 2, 3};
  SnapshotAnswer gpu_only = svc.GetResourceSnapshot(base::Context());
  ASSERT_FALSE(gpu_only.status);
  EXPECT_EQ(gpu_only.status.error().message(), "CreateDXGIFactory failed: 0x887A0004");
}

TEST(SnapshotTest, MemoryEdgesAndCancelledContext) {
  FakeMachine m;
  // More memory available than the total: used must be 0 and must not wrap round.
  m.memory = {8 * kGiB, 9 * kGiB, 0, true};
  MonitorService svc(nullptr, m.Sources());
  MemoryResourceInfo mem = svc.GetResourceSnapshot(base::Context()).snapshot.Memory;
  EXPECT_EQ(mem.UsedBytes, 0u);
  EXPECT_EQ(mem.FreeBytes, 9 * kGiB);

  FakeMachine unknown;
  // A default status must give a zero total and must not lead to a division by zero.
  unknown.memory = {};
  MonitorService svc2(nullptr, unknown.Sources());
  EXPECT_EQ(svc2.GetResourceSnapshot(base::Context()).snapshot.Memory.TotalBytes, 0u);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // svc2 still holds a fresh snapshot and the clock has not moved, so the empty answer shows that
  // cancellation is checked before the cache.
  SnapshotAnswer a = svc2.GetResourceSnapshot(ctx);
  EXPECT_FALSE(a.status);
  EXPECT_TRUE(a.snapshot.Timestamp.empty());
  EXPECT_FALSE(svc2.GetGPUUtilization(ctx, "x"));
}

TEST(SnapshotTest, ConcurrentCallersShareOneCollection) {
  FakeMachine m;
  MonitorService svc(nullptr, m.Sources());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { svc.GetResourceSnapshot(base::Context()); });
  // Destroying the jthreads joins them, so all eight calls are over before the count is read.
  callers.clear();
  // The clock stands still, so a caller that arrives late also finds the snapshot fresh. Callers
  // that waited for the lock find it on their second look.
  EXPECT_EQ(m.collections, 1);
}

TEST(GPUUtilizationTest, NameIsLowerCasedAndNotClamped) {
  FakeMachine m;
  MonitorService svc(nullptr, m.Sources());
  // Mixed case goes in; the source must see the name in lower case.
  auto u = svc.GetGPUUtilization(base::Context(), "NVIDIA GeForce RTX 4090");
  ASSERT_TRUE(u);
  EXPECT_EQ(m.last_utilization_name, "nvidia geforce rtx 4090");
  EXPECT_EQ(u->percent, 120);
  // The service was built without a logger, so this takes the path that falls back to the process
  // logger.
  EXPECT_TRUE(svc.ServiceStartup(base::Context(), ServiceOptions{}));
  EXPECT_TRUE(svc.ServiceShutdown(base::Context()));
}

TEST(RealMachineTest, SnapshotHasRealCPUAndMemory) {
  // Declared before the service, so it is destroyed after it; the sources hold a reference to it.
  utils::gpu::Hardware hardware(utils::gpu::NewLinuxHardwareProbes("/", utils::gpu::NewProcessCommandRunner()));
  auto svc = NewMonitorService(nullptr, HardwareMonitorSources(hardware));
  ASSERT_TRUE(svc->ServiceStartup(base::Context(), ServiceOptions{}));
  SnapshotAnswer first = svc->GetResourceSnapshot(base::Context());
  // The streamed part is evaluated only when the check fails, so error() is not called on a good
  // status.
  EXPECT_TRUE(first.status) << first.status.error().message();
  EXPECT_GT(first.snapshot.Memory.TotalBytes, 0u);
  EXPECT_GT(first.snapshot.Memory.AvailableBytes, 0u);
  EXPECT_GE(first.snapshot.CPU.LogicalCores, 1);
  auto adapters = hardware.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters);
  if (adapters->empty()) {  // the build machines have no GPU
    EXPECT_EQ(first.snapshot.GPU, GPUResourceInfo{});
  }
  // Real time is used here, so the wait goes a little past the one-second life of the cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  SnapshotAnswer second = svc->GetResourceSnapshot(base::Context());
  EXPECT_NE(second.snapshot.Timestamp, first.snapshot.Timestamp);
  // The load of a real machine cannot be foretold, so only the range is checked.
  EXPECT_GE(second.snapshot.CPU.UsagePercent, 0);
  EXPECT_LE(second.snapshot.CPU.UsagePercent, 100);
}

}  // namespace
}  // namespace brindell::service::monitor
