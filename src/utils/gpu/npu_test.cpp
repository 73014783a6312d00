/*
 * Checks NPU and driver detection from the bottom up: the vendor rules, the parsers on recorded
 * query output, the cache, the JSON form, and then the whole Linux and Windows detections. The
 * Linux cases read fixture trees under the test data folder. The Windows cases hand one FakeRunner
 * to both the detection and its driver probes, so replies are scripted and calls counted in one
 * place. A missing NPU is mostly checked against the whole EmptyNPUInfo(), so a leftover in any
 * field fails.
 */
#include "utils/gpu/npu.h"

#include "utils/gpu/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::utils::gpu {
namespace {

using testkit::Fixture;

// The returned folder takes the place of / on a Linux host; the detection looks for its sys tree
// below it.
std::string NpuRoot(const char* name) { return std::string(BRINDELL_TESTDATA_DIR) + "/" + name; }

TEST(NPUVendorTest, NamesAndIds) {
  struct Case {
    const char* text;
    // nullopt means no NPU at all, while "unknown" means an NPU whose maker the text does not
    // tell.
    std::optional<std::string> want;
  };
  // Brand rules must win over generic words: the Hexagon row also holds "NPU" yet gives qualcomm,
  // and "NPU Compute Accelerator Device" names no maker and gives unknown. A maker alone is not
  // enough, as the UHD Graphics row shows.
  const Case cases[] = {
      {"Intel(R) AI Boost", "intel"},
      {"AMD IPU Device", "amd"},
      {"NPU Compute Accelerator Device", "unknown"},
      {"Qualcomm(R) Hexagon(TM) NPU", "qualcomm"},
      {"Some Neural Thing", "unknown"},
      {"Ryzen AI", "amd"},
      {"Advanced Micro Devices compute accelerator", "amd"},
      {"pci\\ven_8086&dev_7d1d", "intel"},
      {"pci\\ven_1022&dev_1502 computeaccelerator", "amd"},
      {"pci\\ven_17cb&dev_0001 hexagon", "qualcomm"},
      {"Intel(R) UHD Graphics", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detectNPUVendorFromName(c.text), c.want) << c.text;
  EXPECT_TRUE(npuRuntimeSupportedVendor(" Intel "));
  EXPECT_FALSE(npuRuntimeSupportedVendor("amd"));
}

TEST(CIMParseTest, SingleObjectArrayAndNothing) {
  NPUInfo single = parseNPUInfoFromCIMJSON(Fixture("windows/cim_pnp_single.json"), "pnp");
  EXPECT_TRUE(single.Present);
  EXPECT_EQ(single.Vendor, "intel");
  EXPECT_EQ(single.Name, "Intel(R) AI Boost");
  EXPECT_EQ(single.Source, "pnp");
  EXPECT_TRUE(single.NPURuntimeSupported);

  // Input devices are skipped; the generic accelerator is matched by its PNP id.
  NPUInfo array = parseNPUInfoFromCIMJSON(Fixture("windows/cim_pnp_array.json"), "pnp");
  EXPECT_TRUE(array.Present);
  EXPECT_EQ(array.Vendor, "intel");
  EXPECT_EQ(array.Name, "Compute Accelerator Device");

  // Unlike the rows above, this one is checked for its driver version too.
  NPUInfo driver = parseNPUInfoFromCIMJSON(Fixture("windows/cim_signed_driver.json"), "wmi");
  EXPECT_EQ(driver.Vendor, "intel");
  EXPECT_EQ(driver.DriverVersion, "32.0.100.2408");
  EXPECT_EQ(driver.Source, "wmi");

  // Empty text, a padded null, broken JSON, array elements that are not objects and a Name of the
  // wrong type must all end in the empty answer without an exception, so that detection can go on
  // to its next probe.
  for (const char* nothing : {"", "  null ", "{broken", "[1, 2]", "{\"Name\": 5}"}) {
    NPUInfo none = parseNPUInfoFromCIMJSON(nothing, "pnp");
    EXPECT_EQ(none, EmptyNPUInfo()) << nothing;
    // "pnp" was passed in, but an answer without a device must not carry the source of the query.
    EXPECT_EQ(none.Source, "none");
  }
}

TEST(CIMParseTest, HardwareIDAsStringOrList) {
  auto one = nlohmann::json::parse(R"({"HardwareID": "PCI\\VEN_1022"})").get<cimNPUDevice>();
  EXPECT_EQ(one.HardwareID.items, std::vector<std::string>{"PCI\\VEN_1022"});
  // The null Name must be treated as absent, because nlohmann throws when null is converted to a
  // string.
  auto many = nlohmann::json::parse(R"({"HardwareID": ["a", "b"], "Name": null})").get<cimNPUDevice>();
  EXPECT_EQ(many.HardwareID.items, (std::vector<std::string>{"a", "b"}));
  // The conversion itself reports a wrong type by throwing, whereas parseNPUInfoFromCIMJSON gives
  // the empty answer for a Name of 5.
  EXPECT_THROW(nlohmann::json::parse(R"({"HardwareID": 7})").get<cimNPUDevice>(), nlohmann::json::exception);
}

TEST(CIMParseTest, InputDeviceFilter) {
  cimNPUDevice keyboard;
  // "Neural" by itself counts as an NPU of unknown vendor, so without the filter this keyboard
  // would be reported as one.
  keyboard.Name = "Neural keyboard";
  EXPECT_TRUE(isLikelyInputDevice(keyboard));
  EXPECT_FALSE(npuInfoFromCIMDevice("pnp", keyboard).Present);
  // The same row with this class passes the filter: the class outweighs the word in the name.
  keyboard.PNPClass = "ComputeAccelerator";
  EXPECT_FALSE(isLikelyInputDevice(keyboard));
  // A row with no text in it is no input device; the filter needs something to match.
  EXPECT_FALSE(isLikelyInputDevice(cimNPUDevice{}));
  cimNPUDevice hid;
  // The PNP id is enough, with no name and no class to help.
  hid.PNPDeviceID = "HID\\VID_1234";
  EXPECT_TRUE(isLikelyInputDevice(hid));
}

TEST(WMIParseTest, SignedDriverBlocks) {
  NPUInfo info = parseNPUInfoFromWMISignedDriverOutput(Fixture("windows/wmic_signed_driver.txt"));
  EXPECT_TRUE(info.Present);
  EXPECT_EQ(info.Vendor, "amd");
  EXPECT_EQ(info.Name, "AMD IPU Device");
  EXPECT_EQ(info.DriverVersion, "10.1109.8.100");
  EXPECT_EQ(info.Source, "wmi");
  EXPECT_FALSE(info.NPURuntimeSupported);

  // A block without a DriverVersion still counts as a device, and its version stays empty rather
  // than becoming "unknown".
  NPUInfo name_only = parseNPUInfoFromWMISignedDriverOutput(Fixture("windows/wmic_name_only.txt"));
  EXPECT_TRUE(name_only.Present);
  EXPECT_EQ(name_only.Vendor, "intel");
  EXPECT_EQ(name_only.DriverVersion, "");
  // Two names in a row without a blank line between them still flush the first.
  NPUInfo back_to_back = parseNPUInfoFromWMISignedDriverOutput("DeviceName=Intel NPU\nDeviceName=Other\n");
  // Had the second DeviceName overwritten the first, "Intel NPU" would be lost before it was
  // judged.
  EXPECT_EQ(back_to_back.Name, "Intel NPU");
  EXPECT_FALSE(parseNPUInfoFromWMISignedDriverOutput("").Present);
}

TEST(DriverParseTest, WmicAndNvidiaSmi) {
  EXPECT_EQ(parseIntelNPUDriverOutput("DeviceName=Intel(R) AI Boost\nDriverVersion=32.0.100.2408\n"),
            DriverProbeResult(true, "32.0.100.2408"));
  // The first block has a version but no intel in its name, so it is passed over, and its version
  // 1 must not leak into the second block, which gives 2.
  EXPECT_EQ(parseIntelNPUDriverOutput("DeviceName=Neural Thing\nDriverVersion=1\nDeviceName=Intel NPU\nDriverVersion=2\n"),
            DriverProbeResult(true, "2"));
  // Here a name without a version means not installed, stricter than
  // parseNPUInfoFromWMISignedDriverOutput, which accepts a bare name.
  EXPECT_EQ(parseIntelNPUDriverOutput("DeviceName=Intel NPU\n"), DriverProbeResult(false, ""));
  // The version may come before the name, and the name is not checked for a brand.
  EXPECT_EQ(parseAMDNPUDriverOutput("DriverVersion=10.1\nDeviceName=Whatever\n"), DriverProbeResult(true, "10.1"));

  std::string wmic = Fixture("windows/wmic_video_controller.txt");
  EXPECT_EQ(parseWMIVideoController(wmic, "amd"), DriverProbeResult(true, "32.0.15.6094"));
  EXPECT_EQ(parseWMIVideoController(wmic, "intel"), DriverProbeResult(true, "31.0.101.5186"));
  // Only amd and intel are answered from this list; the NVIDIA version is read from nvidia-smi.
  EXPECT_EQ(parseWMIVideoController(wmic, "nvidia"), DriverProbeResult(false, ""));

  EXPECT_EQ(parseNvidiaSmiDriverVersion(Fixture("nvidia-smi/default.txt")), "551.86");
  EXPECT_EQ(parseNvidiaSmiDriverVersion("no header"), "");
}

TEST(DriverProbeToAnswerTest, VendorNames) {
  // The capital in "Intel" checks that the vendor is normalised before it is used, since the name
  // built from it starts in lower case.
  NPUInfo intel = npuInfoFromDriverProbe("Intel", true, "unknown");
  EXPECT_TRUE(intel.Present);
  EXPECT_EQ(intel.Name, "intel NPU");
  // NPUInfo has no separate source for driver probes, so their answers say "pnp".
  EXPECT_EQ(intel.Source, "pnp");
  EXPECT_TRUE(intel.NPURuntimeSupported);
  NPUInfo amd = npuInfoFromDriverProbe("amd", true, "1.0");
  EXPECT_EQ(amd.Name, "amd NPU");
  EXPECT_FALSE(amd.NPURuntimeSupported);
  // An installed driver and a non-blank vendor are both required; either one missing gives no NPU.
  EXPECT_FALSE(npuInfoFromDriverProbe("amd", false, "1.0").Present);
  EXPECT_FALSE(npuInfoFromDriverProbe(" ", true, "1.0").Present);
}

TEST(ExtractVendorTest, Names) {
  EXPECT_EQ(extractVendorFromName("NVIDIA GeForce RTX 4090"), "nvidia");
  EXPECT_EQ(extractVendorFromName("geforce gtx 1080"), "nvidia");
  EXPECT_EQ(extractVendorFromName("amd radeon rx 7600"), "amd");
  EXPECT_EQ(extractVendorFromName("intel arc a770"), "intel");
  // "cpu" is the fallback when no vendor rule matches the adapter name.
  EXPECT_EQ(extractVendorFromName("moore threads s80"), "cpu");
}

TEST(NPUCacheTest, FiveMinutesAndTheStaleRule) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int detections = 0;
  // The detector reads next by reference, and the clock reads now the same way, so assigning to
  // them scripts the host and moves time without sleeping.
  NPUInfo next = npuInfoFromDriverProbe("intel", true, "1.2");
  NPUCache cache(
      [&] {
        ++detections;
        NPUInfo r = next;
        r.Detecting = true;  // cleared by the cache
        return r;
      },
      [&] { return now; });
  NPUInfo first = cache.DetectNPU();
  EXPECT_TRUE(first.Present);
  EXPECT_FALSE(first.Detecting);
  // 299 s is one second short of the lifetime, so the cached answer serves and the count stays 1.
  // The further second below makes exactly 300 s, which already counts as expired.
  now += std::chrono::seconds(299);
  cache.DetectNPU();
  EXPECT_EQ(detections, 1);

  next = EmptyNPUInfo();
  now += std::chrono::seconds(1);
  NPUInfo stale = cache.DetectNPU();
  EXPECT_EQ(detections, 2);
  // The second detection found nothing, yet callers still see the earlier device, told apart only
  // by Stale.
  EXPECT_TRUE(stale.Present);
  EXPECT_TRUE(stale.Stale);
  EXPECT_EQ(stale.Vendor, "intel");

  next = npuInfoFromDriverProbe("intel", true, "1.3");
  // Another full period passes so that a detection is due; its positive answer replaces the kept
  // one and clears the mark.
  now += std::chrono::seconds(300);
  NPUInfo again = cache.DetectNPU();
  EXPECT_FALSE(again.Stale);
  EXPECT_EQ(again.DriverVersion, "1.3");

  // With no earlier positive answer there is nothing to keep, so the result is plain empty and not
  // stale.
  NPUCache never([] { return EmptyNPUInfo(); });
  EXPECT_EQ(never.DetectNPU(), EmptyNPUInfo());
}

TEST(NPUJSONTest, OmittedFields) {
  // An empty driver_version and a false detecting or stale are left out, but npu_runtime_supported
  // is written even when false.
  nlohmann::json j = EmptyNPUInfo();
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"present":false,"vendor":"","name":"","source":"none","npu_runtime_supported":false})"));
  NPUInfo info = npuInfoFromDriverProbe("intel", true, "1.0");
  info.Stale = true;
  j = info;
  EXPECT_EQ(j["driver_version"], "1.0");
  EXPECT_EQ(j["stale"], true);
  EXPECT_FALSE(j.contains("detecting"));

  HardwareReport report;
  j = report;
  // An absent NPU drops its key altogether, while an empty GPU list stays as an array.
  EXPECT_EQ(j.dump(), R"({"gpu":[]})");
  // The empty name is omitted, but the nested driver object keeps both keys, even with an empty
  // version.
  report.NPU = NPUReport{true, "qualcomm", "", {false, ""}};
  j = report;
  EXPECT_FALSE(j["npu"].contains("name"));
  EXPECT_EQ(j["npu"]["driver"], nlohmann::json::parse(R"({"installed":false,"version":""})"));
}

TEST(SysfsNPUTest, AccelAndProcessingAcceleratorDevices) {
  std::string full = NpuRoot("sysfs-full");
  platform::PciIds ids = platform::PciIds::LoadSystem(full);
  // The runner serves only nvidia-smi, which NPU detection does not ask for, so none is given.
  auto drivers = NewSysfsDriverProbes(full, nullptr);
  NPUInfo intel = DetectNPUFromSysfs(full, ids, *drivers);
  EXPECT_TRUE(intel.Present);
  EXPECT_EQ(intel.Vendor, "intel");
  EXPECT_EQ(intel.Name, "Meteor Lake NPU");
  EXPECT_EQ(intel.Source, "pnp");
  EXPECT_TRUE(intel.NPURuntimeSupported);

  // No names at all: the XDNA device is known by its vendor id and accelerator class.
  std::string laptop = NpuRoot("sysfs-amd-laptop");
  auto laptop_drivers = NewSysfsDriverProbes(laptop, nullptr);
  NPUInfo amd = DetectNPUFromSysfs(laptop, platform::PciIds(), *laptop_drivers);
  EXPECT_TRUE(amd.Present);
  EXPECT_EQ(amd.Vendor, "amd");
  EXPECT_EQ(amd.DriverVersion, "2.19.0");
  EXPECT_FALSE(amd.NPURuntimeSupported);

  std::string nothing = NpuRoot("no-such-root");
  auto no_drivers = NewSysfsDriverProbes(nothing, nullptr);
  // Folders that do not exist count as no devices, not as an error.
  EXPECT_EQ(DetectNPUFromSysfs(nothing, platform::PciIds(), *no_drivers), EmptyNPUInfo());
}

TEST(SysfsDriverProbesTest, ModulesAndVersions) {
  auto runner = std::make_shared<testkit::FakeRunner>();
  auto probes = NewSysfsDriverProbes(NpuRoot("sysfs-full"), runner);
  EXPECT_EQ(probes->detectNvidiaDriver(), DriverProbeResult(true, "550.54.14"));
  // "unknown" says the module is loaded but gives no version; compare the AMD NPU below, where
  // false comes with an empty version.
  EXPECT_EQ(probes->detectAMDGPUDriver(), DriverProbeResult(true, "unknown"));
  EXPECT_EQ(probes->detectIntelGPUDriver(), DriverProbeResult(true, "unknown"));
  EXPECT_EQ(probes->detectIntelNPUDriver(), DriverProbeResult(true, "unknown"));
  EXPECT_EQ(probes->detectAMDNPUDriver(), DriverProbeResult(false, ""));
  EXPECT_EQ(runner->Calls(), 0u);  // the module file answered

  auto none = NewSysfsDriverProbes(NpuRoot("sysfs-amd-laptop"), runner);
  EXPECT_EQ(none->detectNvidiaDriver(), DriverProbeResult(false, ""));
  // The count is still 0, so the not-installed answer also came without starting nvidia-smi.
  EXPECT_EQ(runner->Calls(), 0u);
}

TEST(WindowsNPUDetectionTest, ProbesInOrder) {
  auto runner = std::make_shared<testkit::FakeRunner>();
  // FakeRunner fails any program it has no reply for, so each probe comes up empty and hands over
  // to the next.
  auto drivers = NewWMIDriverProbes(runner);
  // Nothing answers: every probe runs once and the answer is empty.
  EXPECT_EQ(detectNPUUncachedWith(*runner, *drivers), EmptyNPUInfo());
  EXPECT_EQ(runner->CallsOf("powershell.exe"), 2u);
  EXPECT_EQ(runner->CallsOf("cmd"), 4u);  // two wmic queries, then the two driver probes

  // The first CIM script prints null; the second finds the device.
  runner->OnArgs("powershell.exe", "Win32_PnPEntity", {"null", std::nullopt});
  // Replies are matched by substring of the arguments; neither class name contains the other, so
  // each script gets its own.
  runner->OnArgs("powershell.exe", "Win32_PnPSignedDriver", {Fixture("windows/cim_signed_driver.json"), std::nullopt});
  NPUInfo wmi = detectNPUUncachedWith(*runner, *drivers);
  EXPECT_EQ(wmi.Source, "wmi");
  EXPECT_EQ(wmi.Vendor, "intel");

  auto wmic_only = std::make_shared<testkit::FakeRunner>();
  wmic_only->OnArgs("cmd", "AMD IPU", {Fixture("windows/wmic_signed_driver.txt"), std::nullopt});
  NPUInfo amd = detectNPUUncachedWith(*wmic_only, *NewWMIDriverProbes(wmic_only));
  EXPECT_EQ(amd.Vendor, "amd");
  EXPECT_EQ(amd.Source, "wmi");
  // The first answer ends the detection, so the last cmd call is the one that matched.
  std::vector<std::string> args = wmic_only->LastArgs("cmd");
  // ASSERT stops the test here, because indexing a shorter list below would be undefined
  // behaviour.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "/c");
  EXPECT_EQ(args[1], "wmic path Win32_PnPSignedDriver where \"DeviceName like '%AMD IPU%' or DeviceName like "
                     "'%Ryzen AI%' or DeviceName like '%XDNA%'\" get DeviceName,DriverVersion /format:list");
}

TEST(WindowsNPUDetectionTest, DriverOnlyAndGPUDrivers) {
  auto runner = std::make_shared<testkit::FakeRunner>();
  // The needle includes the closing quote, so it matches only a filter that ends with the AI Boost
  // condition. The reply ends its lines with \r\n, and the version must come out without the \r.
  runner->OnArgs("cmd", "'%AI Boost%'\"",
                 {"DeviceName=Intel(R) AI Boost\r\nDriverVersion=32.0.100.2408\r\n", std::nullopt});
  runner->OnArgs("cmd", "Win32_VideoController", {Fixture("windows/wmic_video_controller.txt"), std::nullopt});
  runner->On("nvidia-smi", {Fixture("nvidia-smi/default.txt"), std::nullopt});
  auto drivers = NewWMIDriverProbes(runner);
  // The wmic queries of the NPU step use other filters, so only the driver probe finds it.
  NPUInfo intel = detectNPUUncachedWith(*runner, *drivers);
  // This is the name made by npuInfoFromDriverProbe, not the "Intel(R) AI Boost" of the reply,
  // which proves that the driver probe answered.
  EXPECT_EQ(intel.Name, "intel NPU");
  EXPECT_EQ(intel.Source, "pnp");
  EXPECT_EQ(intel.DriverVersion, "32.0.100.2408");
  EXPECT_TRUE(intel.NPURuntimeSupported);
  EXPECT_EQ(drivers->detectNvidiaDriver(), DriverProbeResult(true, "551.86"));
  // Both GPU probes get the same recorded list, and each must pick the version of its own vendor.
  EXPECT_EQ(drivers->detectAMDGPUDriver(), DriverProbeResult(true, "32.0.15.6094"));
  EXPECT_EQ(drivers->detectIntelGPUDriver(), DriverProbeResult(true, "31.0.101.5186"));
}

}  // namespace
}  // namespace brindell::utils::gpu
