/*
 * Runs the diagnosis on made-up probe results and a fixed clock, and looks at the items, codes and
 * counts that come out. The probes are lambdas handed to NewDiagnoser; two cases hold one of them
 * on a latch, so the report has to be built without its answer. That latch must open before the
 * Diagnoser is destroyed, because its destructor waits for the running probe. Item rules and the
 * date and id helpers are called directly.
 */
#include "environment/diagnosis.h"

#include "environment/work_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <latch>

namespace brindell::environment {
namespace {

using ::testing::ElementsAre;
using utils::gpu::DisplayAdapter;

base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

envfix::CheckResult HealthyVC() {
  envfix::CheckResult r;
  r.Platform = "windows/amd64";
  r.VcRuntimeOK = true;
  r.VcRedistInstalled = true;
  return r;
}

// A healthy adapter that later cases edit. The vendor is padded and in capitals, yet the report
// shows "nvidia", so the evaluation has to trim and lower-case it.
DisplayAdapter Nvidia(base::Time driver_date) {
  DisplayAdapter a;
  a.Name = "nvidia geforce rtx 4070";
  a.Vendor = " NVIDIA ";
  a.VRAMBytes = 12884901888ull;
  a.DriverVersion = "32.0.15.6094";
  a.DriverDate = driver_date;
  a.DeviceStatus = "OK";
  a.PNPDeviceID = "PCI\\VEN_10DE&DEV_2786";
  return a;
}

// The category is joined on because the ID alone does not tell items apart: a failed GPU probe and
// a time-out both give "gpu_detector".
std::vector<std::string> Ids(const EnvironmentReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Checks) out.push_back(c.ID + "/" + c.Category);
  return out;
}

// The offset matters: the report has to give this instant as 02:00 UTC, and the six-month edge
// falls at 10:00+08:00 on 2026-06-15.
const base::Time kNow = At("2026-12-15T10:00:00+08:00");

TEST(DiagnoseTest, HealthyMachine) {
  DiagnoserProbes p;
  p.vc = HealthyVC;
  p.gpu = [](const base::Context&) {
    return base::Result<std::vector<DisplayAdapter>>(std::vector{Nvidia(At("2026-11-15T00:00:00Z"))});
  };
  p.phison = [] { return AICacheEnvironmentStatus{}; };
  // A zero time-out selects the default, which the next line reads back as 8 s.
  auto d = NewDiagnoser({}, [] { return kNow; }, p);
  EXPECT_EQ(d->timeout(), std::chrono::seconds(8));
  EnvironmentReport r = d->Diagnose(base::Context());
  EXPECT_THAT(Ids(r), ElementsAre("vc_runtime/runtime", "gpu.0/gpu"));
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.AutomaticRepairCount, 0);
  EXPECT_EQ(r.RunID.size(), 36u);

  base::OrderedJson j = r;
  EXPECT_EQ(j["checked_at"], "2026-12-15T02:00:00Z");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("run_id", "checked_at", "status", "checks", "automatic_repair_count"));
  const auto& gpu = j["checks"][1];
  keys.clear();
  for (auto& [k, v] : gpu.items()) keys.push_back(k);
  // Error code and external link are empty for a healthy adapter and are left out of the JSON.
  EXPECT_THAT(keys, ElementsAre("id", "category", "status", "title", "detail", "repair", "device"));
  EXPECT_EQ(gpu["device"]["vendor"], "nvidia");
  EXPECT_EQ(gpu["device"]["driver_date"], "2026-11-15T00:00:00Z");
  EXPECT_EQ(gpu["device"]["vram_bytes"], 12884901888ull);
  EXPECT_EQ(gpu["title"], "nvidia geforce rtx 4070");
}

TEST(DiagnoseTest, HangingGPUProbeEndsInTheTimeoutItem) {
  DiagnoserProbes p;
  p.vc = HealthyVC;
  auto release = std::make_shared<std::latch>(1);
  // The lambda owns a share of the latch, since the probe can still be waiting on it after
  // Diagnose has returned.
  p.gpu = [release](const base::Context&) -> base::Result<std::vector<DisplayAdapter>> {
    // Answers only after the diagnosis has given up on it.
    release->wait();
    return base::Err("late");
  };
  AICacheEnvironmentStatus visible;
  visible.Present = true;
  visible.PartitionFound = true;
  visible.DriveLetter = "E";
  p.phison = [visible] { return visible; };
  auto d = NewDiagnoser(std::chrono::seconds(2), [] { return kNow; }, p);
  // Set before d goes, whatever the assertions do, so its straggler can end.
  struct Release {
    std::shared_ptr<std::latch> gate;
    // Locals go in reverse order, so this runs before d is destroyed and waits for the probe. A
    // plain count_down at the end would be skipped when ASSERT_EQ returns early, and that wait
    // would not end.
    ~Release() { gate->count_down(); }
  } on_exit{release};
  EnvironmentReport r = d->Diagnose(base::Context());
  ASSERT_EQ(r.Checks.size(), 3u);
  EXPECT_EQ(r.Checks.back().ID, "gpu_detector");
  EXPECT_EQ(r.Checks.back().Category, "detector");
  EXPECT_EQ(r.Checks.back().ErrorCode, "DETECTION_TIMEOUT");
  EXPECT_EQ(r.Checks.back().Status, "warning");
  EXPECT_EQ(r.Status, "error");  // the visible partition
  EXPECT_EQ(r.AutomaticRepairCount, 1);
}

TEST(DiagnoseTest, FailedGPUProbeBesideAHangingOne) {
  // Capturing this by reference works because the inner block destroys the Diagnoser, which waits
  // for the probe, before the latch goes.
  std::latch release(1);
  DiagnoserProbes p;
  p.vc = [&release] {
    release.wait();
    return HealthyVC();
  };
  p.gpu = [](const base::Context&) -> base::Result<std::vector<DisplayAdapter>> {
    return base::Err("DXGI unavailable");
  };
  p.phison = [] { return AICacheEnvironmentStatus{}; };
  {
    auto d = NewDiagnoser(std::chrono::seconds(2), [] { return kNow; }, p);
    EnvironmentReport r = d->Diagnose(base::Context());
    // One item carries the GPU probe's error, the other stands for the runtime probe that gave no
    // answer within 2 s.
    EXPECT_THAT(Ids(r), ::testing::UnorderedElementsAre("gpu_detector/gpu", "gpu_detector/detector"));
    EXPECT_EQ(r.Checks.back().Category, "detector");
    EXPECT_EQ(r.Status, "warning");
    // Nothing above may leave the block early: EXPECT carries on after a mismatch, while an ASSERT
    // would skip this line and leave the destructor waiting.
    release.count_down();  // lets the Diagnoser's straggler end before it is destroyed
  }
}

TEST(DiagnoseTest, RuntimeAndPartitionRepairsAreCounted) {
  DiagnoserProbes p;
  p.vc = [] {
    envfix::CheckResult r;
    r.Platform = "windows/amd64";
    r.NeedRepair = true;
    r.MissingDLLs = {"vcruntime140.dll", "msvcp140.dll"};
    return r;
  };
  // An empty adapter list is a successful answer and still gives one item, "gpu.none" with status
  // info.
  p.gpu = [](const base::Context&) { return base::Result<std::vector<DisplayAdapter>>(std::vector<DisplayAdapter>{}); };
  p.phison = [] {
    AICacheEnvironmentStatus s;
    s.Present = true;
    s.PartitionFound = true;
    s.DiskNumber = 1;
    s.PartitionNumber = 4;
    s.DriveLetter = "F";
    return s;
  };
  EnvironmentReport r = NewDiagnoser({}, [] { return kNow; }, p)->Diagnose(base::Context());
  EXPECT_THAT(Ids(r), ElementsAre("vc_runtime/runtime", "gpu.none/gpu", "phison_aicache/phison"));
  EXPECT_EQ(r.Status, "error");
  // Three checks give two repairs: the runtime and partition errors count, the info item does not.
  EXPECT_EQ(r.AutomaticRepairCount, 2);
  EXPECT_EQ(r.Checks[0].Detail, "VC++ runtime DLLs are missing or cannot be loaded: vcruntime140.dll, msvcp140.dll");
  EXPECT_EQ(r.Checks[1].Status, "info");
  EXPECT_EQ(r.Checks[2].ErrorCode, "PHISON_PARTITION_VISIBLE");
  EXPECT_EQ(r.Checks[2].Device["disk_number"], 1);
  EXPECT_EQ(r.Checks[2].Device["drive_letter"], "F");
}

// One result is changed step by step to walk down the choice of text: outdated DLLs are named
// first, then the missing registration, then the general wording.
TEST(CheckItemTest, RuntimeDetails) {
  envfix::CheckResult r;
  r.Platform = "windows/amd64";
  r.NeedRepair = true;
  r.MinimumVCRuntimeVersion = "14.44.35211.0";
  r.OutdatedDLLs = {"msvcp140.dll"};
  EXPECT_EQ(checkVCItem(r).Detail, "VC++ runtime DLLs are older than the required version 14.44.35211.0: msvcp140.dll");
  r.OutdatedDLLs.clear();
  EXPECT_EQ(checkVCItem(r).Detail, "Microsoft Visual C++ 2015-2022 Redistributable is not registered as installed.");
  // Once the registration query has failed, the text no longer claims that the package is not
  // registered.
  r.VcRedistCheckError = "denied";
  EXPECT_EQ(checkVCItem(r).Detail, "Microsoft Visual C++ 2015-2022 Redistributable is missing or incomplete.");
  EXPECT_EQ(checkVCItem(r).ErrorCode, "VC_RUNTIME_MISSING");
  EXPECT_EQ(checkVCItem(r).Repair, "automatic");

  // This is the real check of the machine running the test, so both expectations need a host on
  // which it asks for no repair.
  envfix::CheckResult linux_host = envfix::Check();
  EnvironmentCheck c = checkVCItem(linux_host);
  EXPECT_EQ(c.Status, "ok");
  EXPECT_EQ(c.Repair, "none");
}

TEST(CheckItemTest, PartitionStates) {
  struct Case {
    bool found, hidden;
    const char* letter;
    bool accessible;
    const char* code;  // empty: ok
  };
  // The rows show the order of the rules: a partition not found is also neither hidden nor
  // accessible but reports missing, and a hidden one with letter G still counts as visible.
  // Inaccessible is left for one that is found, hidden and without a letter.
  for (Case c : {Case{true, true, "", true, ""}, Case{false, false, "", false, "PHISON_PARTITION_MISSING"},
                 Case{true, false, "", true, "PHISON_PARTITION_VISIBLE"},
                 Case{true, true, "G", true, "PHISON_PARTITION_VISIBLE"},
                 Case{true, true, "", false, "PHISON_PARTITION_INACCESSIBLE"}}) {
    AICacheEnvironmentStatus s;
    s.Present = true;
    s.PartitionFound = c.found;
    s.Hidden = c.hidden;
    s.DriveLetter = c.letter;
    s.Accessible = c.accessible;
    auto item = checkPhisonItem(s);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ErrorCode, c.code);
    EXPECT_EQ(item->Status, std::string(c.code).empty() ? "ok" : "error");
  }
  EXPECT_FALSE(checkPhisonItem(AICacheEnvironmentStatus{}));
}

// Each row edits at most two fields of the healthy adapter, so the code shows which rule answered.
// The virtual adapter with status "Error" also fits the device rule, but the earlier rule decides
// and gives info. A driver page comes only with errors and warnings, and only for a known vendor.
TEST(EvaluateDisplayAdapterTest, FirstMatchingRuleWins) {
  struct Case {
    const char* label;
    std::function<void(DisplayAdapter&)> edit;
    const char* status;
    const char* code;
    const char* url;
  };
  // 44 days before kNow, so driver age plays no part in rows that leave the date alone.
  const base::Time fresh = At("2026-11-01T00:00:00Z");
  std::vector<Case> cases = {
      {"fresh", [](DisplayAdapter&) {}, "ok", "", ""},
      {"virtual beats device error",
       [](DisplayAdapter& a) {
         a.Name = "todesk virtual display";
         a.DeviceStatus = "Error";
       },
       "info", "GPU_VIRTUAL_ADAPTER", ""},
      {"virtual by pnp id", [](DisplayAdapter& a) { a.PNPDeviceID = "ROOT\\IDDSAMPLEDRIVER"; }, "info",
       "GPU_VIRTUAL_ADAPTER", ""},
      {"device error", [](DisplayAdapter& a) { a.DeviceStatus = "Degraded"; }, "error", "GPU_DEVICE_ERROR",
       "https://www.nvidia.com/Download/index.aspx"},
      {"device status ok in any case", [](DisplayAdapter& a) { a.DeviceStatus = "ok"; }, "ok", "", ""},
      {"basic display adapter", [](DisplayAdapter& a) { a.Name = "microsoft basic display adapter"; }, "error",
       "GPU_VENDOR_DRIVER_MISSING", "https://www.nvidia.com/Download/index.aspx"},
      {"microsoft vendor", [](DisplayAdapter& a) { a.Vendor = "Microsoft"; }, "error", "GPU_VENDOR_DRIVER_MISSING",
       ""},
      {"unknown vendor", [](DisplayAdapter& a) { a.Vendor = "matrox"; }, "info", "GPU_UNKNOWN_ADAPTER", ""},
      {"no driver version",
       [](DisplayAdapter& a) {
         a.Vendor = "amd";
         a.DriverVersion = "  ";
       },
       "error", "GPU_DRIVER_MISSING", "https://www.amd.com/en/support/download/drivers.html"},
      {"old driver",
       [](DisplayAdapter& a) {
         a.Vendor = "intel";
         a.DriverDate = At("2025-01-01T00:00:00Z");
       },
       "warning", "GPU_DRIVER_OLD", "https://www.intel.com/content/www/us/en/support/detect.html"},
      {"date unknown", [](DisplayAdapter& a) { a.DriverDate = base::Time(); }, "info", "GPU_DRIVER_DATE_UNKNOWN", ""},
  };
  for (const auto& c : cases) {
    DisplayAdapter a = Nvidia(fresh);
    c.edit(a);
    EnvironmentCheck item = EvaluateDisplayAdapter(3, kNow, a);
    EXPECT_EQ(item.ID, "gpu.3") << c.label;
    EXPECT_EQ(item.Status, c.status) << c.label;
    EXPECT_EQ(item.ErrorCode, c.code) << c.label;
    EXPECT_EQ(item.ExternalURL, c.url) << c.label;
    // A zero date means unknown and keeps the key out of the device object.
    EXPECT_EQ(item.Device.contains("driver_date"), !a.DriverDate.IsZero()) << c.label;
  }
}

TEST(EvaluateDisplayAdapterTest, SixCalendarMonthsIsTheEdge) {
  // A driver dated exactly six calendar months before kNow still passes; one second older counts
  // as old.
  const base::Time six_before = At("2026-06-15T10:00:00+08:00");
  EXPECT_EQ(EvaluateDisplayAdapter(0, kNow, Nvidia(six_before)).Status, "ok");
  EXPECT_EQ(EvaluateDisplayAdapter(0, kNow, Nvidia(six_before.Add(-std::chrono::seconds(1)))).ErrorCode,
            "GPU_DRIVER_OLD");
  // Month arithmetic carries an overflowing day into the next month.
  EXPECT_EQ(AddMonths(At("2026-08-31T12:00:00Z"), -6).FormatRFC3339(), "2026-03-03T12:00:00Z");
  // Six months before August 31 is "February 31". February 2024 has 29 days, so two are left over
  // and the result is March 2; with the 28 days of 2026 it is March 3. Clock time and offset stay.
  EXPECT_EQ(AddMonths(At("2024-08-31T23:30:00+08:00"), -6).FormatRFC3339(), "2024-03-02T23:30:00+08:00");
  EXPECT_EQ(AddMonths(At("2026-03-15T00:00:00Z"), -6).FormatRFC3339(), "2025-09-15T00:00:00Z");
}

TEST(WorkRuntimeIdTest, KindsAndIds) {
  // Blanks around the id are trimmed, but the kind must match exactly, so "Node" is refused here
  // although WorkRuntimeCheckID lower-cases it when building an id.
  EXPECT_EQ(WorkRuntimeKindFromCheckID("  work_runtime.node \t"), "node");
  EXPECT_EQ(WorkRuntimeKindFromCheckID("work_runtime.Node"), "");
  EXPECT_EQ(WorkRuntimeKindFromCheckID("work_runtime."), "");
  EXPECT_EQ(WorkRuntimeKindFromCheckID("work_runtime.python"), "");
  EXPECT_EQ(WorkRuntimeKindFromCheckID("vc_runtime"), "");
  for (auto k : {"uv", "git", "node", "pnpm", "ffmpeg"}) EXPECT_EQ(WorkRuntimeKindFromCheckID(WorkRuntimeCheckID(k)), k);
  EXPECT_EQ(WorkRuntimeCheckID("  Node "), "work_runtime.node");
  // The empty last member is left out of the JSON.
  base::OrderedJson j = WorkRuntimeStatus{"git", "2.45.0", true, ""};
  EXPECT_EQ(j.dump(), R"({"kind":"git","version":"2.45.0","installed":true})");
}

}  // namespace
}  // namespace brindell::environment
