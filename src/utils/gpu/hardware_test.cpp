/*
 * Runs Hardware in two ways: over the Linux probes on fixture directories that imitate sysfs, and
 * over a scripted adapter source with a clock the test moves by hand. The first way checks names,
 * ids, counters and how many processes start; the second checks filtering, duplicates, caching and
 * error handling. ScriptedNvidiaSmi answers from fixtures, while FakeRunner stands for a machine
 * where the tool is not found. The sampler's background loop is off in each case, so call counts
 * do not depend on timing. The last test runs on the real machine and checks just what holds with
 * or without a GPU.
 */
#include "utils/gpu/hardware.h"

#include "utils/gpu/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace brindell::utils::gpu {
namespace {

using testkit::FakeAdapter;
using testkit::FakeRunner;
using testkit::ScriptedAdapters;
using testkit::Fixture;

constexpr std::uint64_t kHwGiB = 1ULL << 30;
constexpr std::uint64_t kHwMiB = 1ULL << 20;

// The test data path is a string given at build time. A name with no directory behind it serves as
// a machine without devices.
std::string Root(const char* name) { return std::string(BRINDELL_TESTDATA_DIR) + "/" + name; }

// Linux probes over a fake root; nvidia-smi answers by query.
class ScriptedNvidiaSmi : public CommandRunner {
 public:
  // Atomic, so a call from a thread other than the test's would still be counted.
  std::atomic<int> calls{0};
  CommandRun Run(const base::Context&, const std::string& program, const std::vector<std::string>& args,
                 bool) override {
    // Counted before the program is checked, so unexpected calls show up in the total as well.
    ++calls;
    CommandRun run;
    run.resolved_path = "/usr/bin/" + program;
    // Queries are matched by their exact text. If the field list in the Linux sources changes, the
    // run comes back as an error and the NVIDIA figures go missing from the results.
    if (program != "nvidia-smi" || args.empty()) {
      run.error = base::Error("unexpected program");
    } else if (args[0] == "--query-gpu=pci.bus_id,name,memory.total") {
      run.output = Fixture("nvidia-smi/query_name.txt");
    } else if (args[0] == "--query-gpu=pci.bus_id,memory.used,memory.total,utilization.gpu") {
      run.output = Fixture("nvidia-smi/query_counters.txt");
    } else {
      run.error = base::Error("unexpected query");
    }
    return run;
  }
};

// The period has to be set before a Hardware is built from these probes, because its constructor
// hands the value to the sampler.
HardwareProbes LinuxProbes(const std::string& root, std::shared_ptr<CommandRunner> runner) {
  HardwareProbes p = NewLinuxHardwareProbes(root, std::move(runner));
  p.sampler_period = std::chrono::seconds(0);  // tests drive collections themselves
  return p;
}

TEST(LinuxAdaptersTest, FullMachineFromSysfs) {
  auto runner = std::make_shared<ScriptedNvidiaSmi>();
  Hardware hw(LinuxProbes(Root("sysfs-full"), runner));
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters) << adapters.error().message();
  ASSERT_EQ(adapters->size(), 3u);

  // Keys are the lower-cased descriptions, so the lookups here must be in lower case too.
  const DxGPUInfo& intel = adapters->at("intel uhd graphics 770");
  EXPECT_EQ(intel.VendorID, kVendorIntel);
  EXPECT_EQ(intel.DeviceID, 0xA780u);
  // Subsystem device 0x8882 in the high half, subsystem vendor 0x1043 in the low half.
  EXPECT_EQ(intel.SubSysID, 0x88821043u);
  // Bus 0, slot 2, function 0: 2 << 3 is 0x10.
  EXPECT_EQ(intel.AdapterLUID, 0x10u);  // 00:02.0
  EXPECT_EQ(intel.Kind, GPUKind::kIntegrated);
  EXPECT_EQ(intel.KindReason, "heuristic");
  // The Intel fixture yields no memory counters, so the flag keeps the false that enumeration gave
  // it.
  EXPECT_FALSE(intel.SystemMemoryCountersAvailable);

  const DxGPUInfo& amd = adapters->at("amd radeon rx 7900 xt/7900 xtx/7900 gre/7900m");
  EXPECT_EQ(amd.TotalDedicatedMemory, 25753026560u);
  EXPECT_EQ(amd.TotalSharedSystemMemory, 16777216000u);
  EXPECT_TRUE(amd.VideoMemoryInfoAvailable);
  // Local figures come from the card's own memory and non-local ones from the shared (gtt) memory,
  // both read during enumeration. The System fields below come through the counter collector
  // instead.
  EXPECT_EQ(amd.LocalMemoryUsage, 2 * kHwGiB);
  EXPECT_EQ(amd.NonLocalMemoryBudget, 16777216000u);
  EXPECT_TRUE(amd.SystemMemoryCountersAvailable);
  EXPECT_EQ(amd.SystemDedicatedUsage, 2 * kHwGiB);
  EXPECT_EQ(amd.SystemSharedUsage, 100 * kHwMiB);
  // The collector adds the two parts: 2 GiB dedicated and 100 MiB shared.
  EXPECT_EQ(amd.SystemTotalCommitted, 2 * kHwGiB + 100 * kHwMiB);
  EXPECT_DOUBLE_EQ(amd.SystemEngineUtilization, 37);
  EXPECT_EQ(amd.Kind, GPUKind::kDiscrete);
  // Bus 3, slot 0, function 0: 3 << 8 is 0x300.
  EXPECT_EQ(amd.AdapterLUID, 0x300u);

  const DxGPUInfo& nvidia = adapters->at("nvidia geforce rtx 4090");
  // This size comes from the nvidia-smi name query, which answers in MiB.
  EXPECT_EQ(nvidia.TotalDedicatedMemory, 24564 * kHwMiB);
  EXPECT_EQ(nvidia.Kind, GPUKind::kDiscrete);
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&*adapters)), "cuda");
  EXPECT_EQ(LookupBandwidth(nvidia.Name), 1008);
}

TEST(LinuxAdaptersTest, CountersFromFilesAndNvidiaSmiTogether) {
  auto runner = std::make_shared<ScriptedNvidiaSmi>();
  Hardware hw(LinuxProbes(Root("sysfs-full"), runner));
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters);
  const DxGPUInfo& nvidia = adapters->at("nvidia geforce rtx 4090");
  EXPECT_TRUE(nvidia.SystemMemoryCountersAvailable);
  // From the counter query, a separate nvidia-smi run from the one that gave the name and total
  // size.
  EXPECT_EQ(nvidia.SystemDedicatedUsage, 3012 * kHwMiB);
  EXPECT_DOUBLE_EQ(nvidia.SystemEngineUtilization, 41);
  EXPECT_TRUE(adapters->at("amd radeon rx 7900 xt/7900 xtx/7900 gre/7900m").SystemMemoryCountersAvailable);

  // Mixed case on purpose: the name is lower-cased before the map lookup.
  auto u = hw.GetGPUUtilizationByName("AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->found);
  EXPECT_DOUBLE_EQ(u->percent, 37);
  auto n = hw.GetGPUUtilizationByName("NVIDIA GeForce RTX 4090");
  ASSERT_TRUE(n);
  EXPECT_DOUBLE_EQ(n->percent, 41);
  // Passes the vendor prefix but is not in the map, so the answer is a success with found false.
  auto missing = hw.GetGPUUtilizationByName("nvidia geforce rtx 9999");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  // One name query (cached) and one counter query per collection; the
  // snapshots above read the sampler's stored figures.
  EXPECT_EQ(runner->calls, 2);
}

TEST(LinuxAdaptersTest, NvidiaSmiFailureIsStoredBesideTheFileFigures) {
  auto runner = std::make_shared<FakeRunner>();  // finds no nvidia-smi
  Hardware hw(LinuxProbes(Root("sysfs-full"), runner));
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters);
  // The adapter is still listed under the same key, since pci.ids gives the same name as
  // nvidia-smi; just its size is unknown.
  EXPECT_EQ(adapters->at("nvidia geforce rtx 4090").TotalDedicatedMemory, 0u);  // no name query answer
  EXPECT_DOUBLE_EQ(adapters->at("amd radeon rx 7900 xt/7900 xtx/7900 gre/7900m").SystemEngineUtilization, 37);
  // 0x300 is the AMD card, whose files were read without trouble. The nvidia-smi error belongs to
  // the whole collection, so it fails this query too.
  EXPECT_FALSE(hw.GetGPUUtilizationByLUID(0x300));  // the read error fails a utilisation query

  // "garbage" has one cell where four are needed and is dropped. The second row has a valid
  // address and is kept, although two of its values are not numbers.
  EXPECT_EQ(parseNvidiaSmiCounterQuery("garbage\n00000000:01:00.0, [N/A], 24564, [N/A]\n").size(), 1u);
  // "[N/A]" becomes an empty optional, which differs from a reading of 0.
  EXPECT_FALSE(parseNvidiaSmiCounterQuery("00000000:01:00.0, [N/A], 24564, [N/A]\n")[0].memory_used_mib);
  auto names = parseNvidiaSmiNameQuery(Fixture("nvidia-smi/query_name.txt"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].address.bus, 1u);
}

TEST(LinuxAdaptersTest, NoGPUMeansAnEmptyMapAndNoProcess) {
  auto runner = std::make_shared<FakeRunner>();
  // The directory does not exist, so no display function is listed and nothing gives a reason to
  // start nvidia-smi.
  Hardware hw(LinuxProbes(Root("no-such-root"), runner));
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters);
  EXPECT_TRUE(adapters->empty());
  EXPECT_EQ(String(DetectBackendFromGPUInfo(&*adapters)), "cpu");
  auto display = hw.ProbeDisplayAdapters(base::Context());
  ASSERT_TRUE(display);
  // Without a driver-query error, an empty adapter list is a valid answer.
  EXPECT_TRUE(display->empty());
  HardwareReport report = hw.DetectHardwareReport();
  EXPECT_TRUE(report.GPU.empty());
  EXPECT_FALSE(report.NPU);
  // Covers enumeration, counters, the display probe and the report together.
  EXPECT_EQ(runner->Calls(), 0u);
}

TEST(LinuxAdaptersTest, FilesAloneStartNoProcess) {
  auto runner = std::make_shared<FakeRunner>();
  Hardware hw(LinuxProbes(Root("sysfs-amd-laptop"), runner));
  // Repeated, so that a process started on a later round would be caught as well as one on the
  // first.
  for (int i = 0; i < 3; ++i) {
    auto adapters = hw.GetGPUMemoryViaDXGI();
    ASSERT_TRUE(adapters);
    ASSERT_EQ(adapters->size(), 1u);
    const DxGPUInfo& apu = adapters->begin()->second;
    // The description is "AMD Device 15bf", built from the device id, then lower-cased by the
    // enumeration.
    EXPECT_EQ(apu.Name, "amd device 15bf");  // no pci.ids on this machine
    EXPECT_EQ(apu.Kind, GPUKind::kIntegrated);  // 512 MiB carve-out
    EXPECT_EQ(apu.SystemSharedUsage, kHwGiB);
    // Brings the engine counters under the zero-process check below.
    hw.counters().readWindowsGPUEngineUtilizationCounters();
  }
  hw.DetectNPU();
  hw.ProbeDisplayAdapters(base::Context());
  EXPECT_EQ(runner->Calls(), 0u);
}

TEST(LinuxAdaptersTest, DisplayAdaptersWithDriverRows) {
  Hardware hw(LinuxProbes(Root("sysfs-full"), std::make_shared<ScriptedNvidiaSmi>()));
  auto display = hw.ProbeDisplayAdapters(base::Context());
  ASSERT_TRUE(display) << display.error().message();
  ASSERT_EQ(display->size(), 3u);
  std::map<std::string, DisplayAdapter> by_vendor;
  // Indexed by vendor so the checks do not depend on map order; the fixture has one adapter of
  // each.
  for (const auto& a : *display) by_vendor[a.Vendor] = a;
  EXPECT_EQ(by_vendor["nvidia"].DriverVersion, "550.54.14");
  // The static enumeration has no counters but still takes the total size from the name query.
  EXPECT_EQ(by_vendor["nvidia"].VRAMBytes, 24564 * kHwMiB);
  // The module gives no version of its own, so the row falls back to the kernel release.
  EXPECT_EQ(by_vendor["amd"].DriverVersion, "6.1.0-28-amd64");  // built with the kernel
  EXPECT_EQ(by_vendor["intel"].DeviceStatus, "OK");
  // "OK" is also the default status, so this id is what proves that a row was matched. The
  // subsystem part is device 8882 followed by vendor 1043.
  EXPECT_EQ(by_vendor["intel"].PNPDeviceID, "PCI\\VEN_8086&DEV_A780&SUBSYS_88821043&REV_04");
  // The Linux rows set no driver date, so the field keeps its zero time and is written to JSON as
  // year 1.
  EXPECT_TRUE(by_vendor["intel"].DriverDate.IsZero());
  nlohmann::json j = by_vendor["intel"];
  EXPECT_EQ(j["driver_date"], "0001-01-01T00:00:00Z");
}

TEST(LinuxAdaptersTest, HardwareReport) {
  Hardware hw(LinuxProbes(Root("sysfs-full"), std::make_shared<ScriptedNvidiaSmi>()));
  HardwareReport report = hw.DetectHardwareReport();
  ASSERT_EQ(report.GPU.size(), 3u);
  std::map<std::string, GPUReport> by_vendor;
  for (const auto& g : report.GPU) by_vendor[g.Vendor] = g;
  EXPECT_EQ(by_vendor["nvidia"].Backend, "cuda");
  EXPECT_EQ(by_vendor["nvidia"].BandwidthGB, 1008);
  EXPECT_TRUE(by_vendor["nvidia"].Driver.Installed);
  EXPECT_EQ(by_vendor["nvidia"].Driver.Version, "550.54.14");
  EXPECT_EQ(by_vendor["amd"].Driver.Version, "unknown");
  // 25753026560 bytes divided by 2^30 is about 23.98.
  EXPECT_NEAR(by_vendor["amd"].VRAMGB, 23.98, 0.01);
  ASSERT_TRUE(report.NPU);
  EXPECT_EQ(report.NPU->Vendor, "intel");
  EXPECT_EQ(report.NPU->Name, "Meteor Lake NPU");
  // The NPU answer has no driver version: the Intel NPU driver probe answers.
  EXPECT_TRUE(report.NPU->Driver.Installed);
  // The driver is found but its version is not, which is why Installed is true beside this text.
  EXPECT_EQ(report.NPU->Driver.Version, "unknown");
}

// ---- enumeration rules over a scripted adapter source ----

struct ScriptedMachine {
  std::shared_ptr<ScriptedAdapters> adapters = std::make_shared<ScriptedAdapters>();
  // Starts an hour past the clock's zero point, so it differs from a default-constructed time
  // point.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  HardwareProbes Probes() {
    HardwareProbes p;
    p.adapters = adapters;
    p.sampler_period = std::chrono::seconds(0);
    // Captures this, so the machine must outlive the Hardware built from it and stay where it is.
    // In return, changing now moves that Hardware's clock.
    p.now = [this] { return now; };
    return p;
  }
};

// Five adapters go in and two come out: the Microsoft and Qualcomm names fail the vendor prefix,
// and the two equal NVIDIA names share one key.
TEST(EnumerationTest, VendorPrefixDuplicatesAndOrder) {
  ScriptedMachine m;
  DxGPUInfo software = FakeAdapter("Microsoft Basic Render Driver", 0x1414, 9);
  software.Flags = kAdapterFlagSoftware;
  DxGPUInfo first = FakeAdapter("NVIDIA GeForce RTX 4090", kVendorNVIDIA, 0xd, 24 * kHwGiB);
  DxGPUInfo twin = FakeAdapter("NVIDIA GeForce RTX 4090", kVendorNVIDIA, 0xe, 24 * kHwGiB);
  m.adapters->result = std::vector<DxGPUInfo>{software, FakeAdapter("Qualcomm Adreno", 0x5143, 8), first, twin,
                                              FakeAdapter("Intel(R) UHD Graphics", kVendorIntel, 0x1)};
  // The two orders rank LUIDs 0xe and 0x1 in opposite ways, which makes the NVIDIA card external.
  // 0xd is in neither, so the expected kind also depends on the later twin being the one kept.
  m.adapters->order = AdapterOrder{{0xe, 0x1}, {0x1, 0xe}};
  Hardware hw(m.Probes());
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 2u);
  const DxGPUInfo& nvidia = adapters->at("nvidia geforce rtx 4090");
  EXPECT_EQ(nvidia.AdapterLUID, 0xeu);  // the one enumerated last
  EXPECT_EQ(nvidia.Kind, GPUKind::kExternal);
  EXPECT_EQ(nvidia.KindReason, "dxgi6_order");
  EXPECT_EQ(adapters->at("intel(r) uhd graphics").Kind, GPUKind::kIntegrated);

  // Dropped by its name prefix. The result is a success with an empty map, unlike the failed
  // enumeration below.
  m.adapters->result = std::vector<DxGPUInfo>{software};
  auto only_software = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(only_software);
  EXPECT_TRUE(only_software->empty());

  m.adapters->result = base::Err("CreateDXGIFactory failed: 0x887A0004");
  auto failed = hw.GetGPUMemoryViaDXGI();
  ASSERT_FALSE(failed);
  // The source's message reaches the caller unchanged.
  EXPECT_EQ(failed.error().message(), "CreateDXGIFactory failed: 0x887A0004");
}

TEST(EnumerationTest, StaticCacheLastsFiveMinutesAndKeepsOnError) {
  ScriptedMachine m;
  m.adapters->result = std::vector<DxGPUInfo>{FakeAdapter("AMD Radeon RX 7600", kVendorAMD, 1, 8 * kHwGiB)};
  Hardware hw(m.Probes());
  auto a = hw.GetGPUMemoryViaDXGIStatic();
  ASSERT_TRUE(a);
  // One second short of the limit, so the cached map still answers.
  m.now += std::chrono::seconds(299);
  auto b = hw.GetGPUMemoryViaDXGIStatic();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());  // the same shared map
  EXPECT_EQ(m.adapters->enumerations, 1);

  // Now exactly 300 seconds old, which counts as expired. The error is returned instead of the old
  // map.
  m.now += std::chrono::seconds(1);
  m.adapters->result = base::Err("CreateDXGIFactory failed: 0x887A0004");
  EXPECT_FALSE(hw.GetGPUMemoryViaDXGIStatic());
  m.adapters->result = std::vector<DxGPUInfo>{};
  // The failure did not renew the cache time, so this call enumerates at once although the clock
  // has not moved.
  auto c = hw.GetGPUMemoryViaDXGIStatic();
  ASSERT_TRUE(c);
  // An empty map is a valid answer and replaces the AMD one.
  EXPECT_TRUE((*c)->empty());
  // The first fill, the failure and the refill; the call at 299 seconds added none.
  EXPECT_EQ(m.adapters->enumerations, 3);
}

class ScriptedRows : public DriverRowSource {
 public:
  // Public so a test can change the answer between calls; Hardware shares this same object.
  base::Result<std::vector<displayAdapterJSON>> rows = std::vector<displayAdapterJSON>{};
  base::Result<std::vector<displayAdapterJSON>> Query(const base::Context&) override { return rows; }
};

// Four adapters pass the name prefix and two remain: the remote one is excluded by its flag, and
// the AMD-compatible one by vendor id 0x1234.
TEST(DisplayAdapterProbeTest, JoinsRowsAndPrefersAPartialAnswer) {
  ScriptedMachine m;
  DxGPUInfo remote = FakeAdapter("NVIDIA Remote", kVendorNVIDIA, 5);
  remote.Flags = kAdapterFlagRemote;
  m.adapters->result = std::vector<DxGPUInfo>{FakeAdapter("NVIDIA GeForce RTX 4090", kVendorNVIDIA, 1, 24 * kHwGiB),
                                              FakeAdapter("Intel(R) UHD Graphics 770", kVendorIntel, 2), remote,
                                              FakeAdapter("AMD-compatible thing", 0x1234, 3)};
  auto rows = std::make_shared<ScriptedRows>();
  auto parsed = parseDisplayAdapterRows(Fixture("windows/video_controller.json"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  rows->rows = *parsed;
  HardwareProbes probes = m.Probes();
  probes.driver_rows = rows;
  Hardware hw(std::move(probes));

  auto list = hw.ProbeDisplayAdapters(base::Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, DisplayAdapter> by_vendor;
  for (const auto& a : *list) by_vendor[a.Vendor] = a;
  EXPECT_EQ(by_vendor["nvidia"].DriverVersion, "32.0.15.5186");
  // Converted to UTC first, so the check does not depend on the offset the row was written with.
  EXPECT_EQ(by_vendor["nvidia"].DriverDate.UTC().FormatRFC3339(), "2024-03-13T23:00:00Z");
  EXPECT_EQ(by_vendor["intel"].DriverVersion, "31.0.101.5186");
  // The row's status replaces the default "OK".
  EXPECT_EQ(by_vendor["intel"].DeviceStatus, "Error");
  // A date that cannot be parsed leaves this field at zero without discarding the rest of the row.
  EXPECT_TRUE(by_vendor["intel"].DriverDate.IsZero());  // "not a date"

  // The clock has not moved, so the adapters come from the cache while the rows are queried again
  // and fail. The adapters are returned with default driver fields and the error is dropped.
  rows->rows = base::Err("query Win32_VideoController: exit status 1: not found");
  auto partial = hw.ProbeDisplayAdapters(base::Context());
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ((*partial)[0].DeviceStatus, "OK");
  EXPECT_EQ((*partial)[0].DriverVersion, "");

  // The same failing rows over a machine with no adapters: there is no partial answer to give, so
  // the query error is returned.
  ScriptedMachine empty;
  HardwareProbes empty_probes = empty.Probes();
  empty_probes.driver_rows = rows;
  Hardware none(std::move(empty_probes));
  auto failed = none.ProbeDisplayAdapters(base::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "query Win32_VideoController: exit status 1: not found");
}

TEST(DisplayAdapterProbeTest, RowParsingAndMatching) {
  // A byte order mark, blanks and a line end around a JSON null still read as no rows.
  auto empty = parseDisplayAdapterRows("\xEF\xBB\xBF  null \r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A single object is refused, as is a row whose Name is not a string.
  EXPECT_FALSE(parseDisplayAdapterRows("{\"Name\":\"x\"}"));
  EXPECT_FALSE(parseDisplayAdapterRows("[{\"Name\": 1}]"));
  // The vendor can come from the name or, when the name says nothing, from the VEN_ id: 1002 is
  // AMD.
  EXPECT_EQ(displayAdapterVendor("Microsoft Basic Display Adapter", ""), "microsoft");
  EXPECT_EQ(displayAdapterVendor("Display", "PCI\\VEN_1002&DEV_744C"), "amd");
  EXPECT_EQ(displayAdapterVendor("Display", ""), "unknown");
  std::vector<displayAdapterJSON> rows{{"AMD Radeon(TM) Graphics", "1", "", "OK", ""},
                                       {" amd radeon rx 7900 xtx ", "2", "", "OK", ""}};
  // The name matches the second row once its padding is trimmed, so it wins over the earlier row
  // of the same vendor.
  EXPECT_EQ(matchDisplayAdapterRow("amd radeon rx 7900 xtx", "amd", rows)->DriverVersion, "2");
  // No row has this name, so a row of the same vendor is used, here the first.
  EXPECT_EQ(matchDisplayAdapterRow("amd radeon 780m", "amd", rows)->DriverVersion, "1");
  EXPECT_FALSE(matchDisplayAdapterRow("intel arc", "intel", rows));
}

TEST(DisplayAdapterProbeTest, VideoControllerQueryThroughPowerShell) {
  auto runner = std::make_shared<FakeRunner>();
  auto source = NewPowerShellDriverRowSource(runner);
  // A reply is the output followed by an optional error; with no error the run counts as
  // successful.
  runner->On("powershell.exe", {Fixture("windows/video_controller.json"), std::nullopt});
  auto rows = source->Query(base::Context());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(runner->LastArgs("powershell.exe")[2], "Bypass");

  runner->On("powershell.exe", {"  Get-CimInstance : Access denied \r\n", base::Error("exit status 1")});
  auto failed = source->Query(base::Context());
  ASSERT_FALSE(failed);
  // The command's trimmed output is added to the error, so the reason it printed is not lost.
  EXPECT_EQ(failed.error().message(), "query Win32_VideoController: exit status 1: Get-CimInstance : Access denied");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The runner is still scripted to fail with an exit status, so the cancelled code shows that the
  // context's error takes precedence.
  auto cancelled = source->Query(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceledCode));
}

TEST(HardwareReportTest, VendorlessGPUAndDriverlessNPU) {
  ScriptedMachine m;
  m.adapters->result = std::vector<DxGPUInfo>{FakeAdapter("AMD Instinct MI300X", kVendorAMD, 1, 192 * kHwGiB)};
  HardwareProbes probes = m.Probes();
  NPUInfo qualcomm;
  // Present with no driver version, so the report would turn to the driver probes; here there are
  // none, and the driver stays not installed with no version.
  qualcomm.Present = true;
  qualcomm.Vendor = "qualcomm";
  qualcomm.Name = "Qualcomm(R) Hexagon(TM) NPU";
  qualcomm.Source = "pnp";
  probes.detect_npu = [qualcomm] { return qualcomm; };
  Hardware hw(std::move(probes));
  HardwareReport report = hw.DetectHardwareReport();
  ASSERT_EQ(report.GPU.size(), 1u);
  EXPECT_EQ(report.GPU[0].Vendor, "amd");
  EXPECT_FALSE(report.GPU[0].Driver.Installed);  // no driver probes given
  ASSERT_TRUE(report.NPU);
  EXPECT_FALSE(report.NPU->Driver.Installed);
  EXPECT_EQ(report.NPU->Driver.Version, "");

  ScriptedMachine odd;
  // The report takes the vendor from the name, so id 0x1ED5 does not matter here.
  // ProbeDisplayAdapters goes by the id instead.
  odd.adapters->result = std::vector<DxGPUInfo>{FakeAdapter("intel-compatible moore", 0x1ED5, 1)};
  HardwareProbes odd_probes = odd.Probes();
  // The driver probes are built without a runner, leaving them just the files under root.
  odd_probes.drivers = NewSysfsDriverProbes(Root("sysfs-full"), nullptr);
  Hardware odd_hw(std::move(odd_probes));
  HardwareReport odd_report = odd_hw.DetectHardwareReport();
  ASSERT_EQ(odd_report.GPU.size(), 1u);
  EXPECT_EQ(odd_report.GPU[0].Vendor, "intel");
}

TEST(PciDescriptionTest, NamesFromPciIds) {
  platform::PciIds ids = platform::PciIds::Parse(Fixture("sysfs-full/usr/share/misc/pci.ids"));
  platform::PciDevice d;
  d.vendor_id = kVendorNVIDIA;
  d.device_id = 0x2684;
  // Text in brackets in the database entry becomes the name, with the short vendor name put in
  // front.
  EXPECT_EQ(PciAdapterDescription(ids, d), "NVIDIA GeForce RTX 4090");
  d.vendor_id = kVendorAMD;
  d.device_id = 0x15BF;
  // An entry without brackets is used whole.
  EXPECT_EQ(PciAdapterDescription(ids, d), "AMD Phoenix1");
  d.device_id = 0x1234;
  // Not in the database, so the id is written as four hex digits.
  EXPECT_EQ(PciAdapterDescription(ids, d), "AMD Device 1234");
  // The database's own vendor name is long and does not begin with "AMD", which is why
  // descriptions use fixed short names for the three known vendors.
  EXPECT_EQ(ids.VendorName(0x1022), "Advanced Micro Devices, Inc. [AMD]");
  EXPECT_EQ(ids.DeviceName(0x10DE, 0x167C), "");  // subsystem lines are not devices
}

TEST(RealMachineTest, NoGPUHereAndNoError) {
  // The probes start-up builds for the run.
  Hardware hw(LinuxProbes("/", NewProcessCommandRunner()));
  auto adapters = hw.GetGPUMemoryViaDXGI();
  ASSERT_TRUE(adapters) << adapters.error().message();
  // The build machines have no GPU; a developer's may.
  for (const auto& [name, info] : *adapters) EXPECT_FALSE(name.empty());
  NPUInfo npu = hw.DetectNPU();
  // The NPU answer names its source even when no NPU is present.
  EXPECT_FALSE(npu.Source.empty());
}

}  // namespace
}  // namespace brindell::utils::gpu
