/*
 * Checks how the text of `llama-server --list-devices` is parsed into devices, and how the service
 * turns that text, or its failure, into the list it answers with. The parser is tested alone on
 * literal text. The service tests go through DeviceHarness, which supplies made-up display
 * adapters and a fake runtime whose install folder holds a scripted llama-server. Each harness is
 * set up with Build, then Install where a runtime is wanted, then List, and since the answer is
 * kept, a new situation needs a new harness. The last test repeats the comparison with a real
 * llama-server when the environment names one.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "manager/contract/options.h"
#include "platform/process/process.h"
#include "service/runtime/runtime_service.h"
#include "service/runtime/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::runtimesvc {
namespace {

using nlohmann::json;
using testutil::Harness;
namespace fs = std::filesystem;
using utils::gpu::DisplayAdapter;

// Order matters, because a device that matches neither by name nor by vendor takes the adapter at
// its own position. The sizes differ on purpose from those in the listings: 12ull << 30 is 12288
// MiB while the text says 12282 MiB, so an expected VRAMBytes shows that the number came from the
// adapter.
const std::vector<DisplayAdapter> kTwoAdapters = {
    {.Name = "nvidia geforce rtx 4070", .Vendor = "nvidia", .VRAMBytes = 12ull << 30},
    {.Name = "amd radeon rx 7600", .Vendor = "amd", .VRAMBytes = 8ull << 30},
};

// The matching rules are pinned by the cases. "NVIDIA-bridged AMD Radeon RX 7600" holds the second
// adapter's full name, yet the first adapter wins through its vendor word, so adapters are tried
// in order. With two adapters, Vulkan0 and Vulkan1 fall back to positions 0 and 1, while Vulkan2
// gets an empty vendor and 0 bytes. Of CUDA0 and cuda0 the first line is kept.
TEST(LlamaCppDeviceParseTest, LinesBecomeDevicesMatchedToAdapters) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<DisplayAdapter> adapters;
    std::vector<LlamaCppGPUDevice> want;
  } cases[] = {
      {"by name, in llama-server's own format",
       "ggml_vulkan: Found 2 Vulkan devices:\r\nAvailable devices:\r\n"
       "  Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)\r\n"
       "  Vulkan1: AMD Radeon RX 7600 (8176 MiB, 8000 MiB free)\r\n",
       kTwoAdapters,
       {{"Vulkan0", "NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)", "nvidia", 12ull << 30, "llama.cpp", true},
        {"Vulkan1", "AMD Radeon RX 7600 (8176 MiB, 8000 MiB free)", "amd", 8ull << 30, "llama.cpp", true}}},
      {"the word Device and a number",
       "Device 0: Intel Arc A770\n[1] - Radeon Pro\n",
       {},
       {{"0", "Intel Arc A770", "", 0, "llama.cpp", true}, {"1", "Radeon Pro", "", 0, "llama.cpp", true}}},
      {"ids differing in letter case are one device",
       "CUDA0: first\ncuda0: second\n",
       {},
       {{"CUDA0", "first", "", 0, "llama.cpp", true}}},
      {"by vendor word, an earlier adapter's vendor before a later one's name",
       "Vulkan0: NVIDIA-bridged AMD Radeon RX 7600\n",
       kTwoAdapters,
       {{"Vulkan0", "NVIDIA-bridged AMD Radeon RX 7600", "nvidia", 12ull << 30, "llama.cpp", true}}},
      {"by position, and nothing beyond the last adapter",
       "Vulkan0: Generic GPU\nVulkan1: Generic GPU\nVulkan2: Generic GPU\n",
       kTwoAdapters,
       {{"Vulkan0", "Generic GPU", "nvidia", 12ull << 30, "llama.cpp", true},
        {"Vulkan1", "Generic GPU", "amd", 8ull << 30, "llama.cpp", true},
        {"Vulkan2", "Generic GPU", "", 0, "llama.cpp", true}}},
      {"no text: the adapter's name, else the id",
       "Vulkan0\nVulkan1:\nMetal7 =\n",
       {{.Name = "nvidia t4", .Vendor = "nvidia", .VRAMBytes = 1}},
       {{"Vulkan0", "nvidia t4", "nvidia", 1, "llama.cpp", true},
        {"Vulkan1", "Vulkan1", "", 0, "llama.cpp", true},
        {"Metal7", "Metal7", "", 0, "llama.cpp", true}}},
      {"nothing listed", "Available devices:\n  (none)\n", kTwoAdapters, {}},
      // Once overflowed the stack of a backtracking match.
      {"a line of 200 KB",
       "Vulkan0: " + std::string(200000, 'x') + "\n",
       {},
       {{"Vulkan0", std::string(200000, 'x'), "", 0, "llama.cpp", true}}},
  };
  for (const auto& c : cases) {
    // Whole vectors are compared, so an extra device, a missing one or a changed order fails the
    // case as well.
    EXPECT_EQ(parseLlamaCppListDevicesOutput(c.output, c.adapters), c.want) << c.name;
  }
}

// A llama.cpp install folder whose llama-server is the fake with these settings.
fs::path FakeInstall(const fs::path& dir, const json& behaviour) {
  const fs::path install = dir / "llama-install";
  // The folder may exist already, but create_symlink throws if the link does, so one directory can
  // take only one fake install.
  fs::create_directories(install);
  fs::create_symlink(fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", install / "llama-server");
  // The settings lie beside the link and not beside the shared tool, which lets each test script
  // its own server. EXPECT is used because gtest's ASSERT macros cannot return from a function
  // that yields a value.
  EXPECT_TRUE(base::WriteFileAtomic(install / "fake-llama-server.json", behaviour.dump()));
  return install;
}

struct DeviceHarness {
  // Atomic because the preload raises it from a background task while the test thread reads it.
  std::atomic<int> probes{0};
  // Null until Install is called.
  std::shared_ptr<testkit::FakeRuntime> llama;
  Harness h;  // last: the preload uses probes until the service is gone

  // The probe captures this, so a harness must stay where it was built. The adapters and the error
  // are captured by value and outlive the arguments.
  void Build(std::vector<DisplayAdapter> adapters, std::chrono::milliseconds runtime_limit = std::chrono::seconds(8),
             std::optional<base::Error> probe_error = std::nullopt) {
    RuntimeServiceOptions opts;
    opts.probe_display_adapters = [this, adapters, probe_error](const base::Context&)
        -> base::Result<std::vector<DisplayAdapter>> {
      // Counted before the error is returned, so a failing probe is counted too.
      ++probes;
      if (probe_error) return tl::unexpected(*probe_error);
      return adapters;
    };
    opts.gpu_runtime_list_timeout = runtime_limit;
    h.Build({}, {}, std::move(opts));
  }
  // Only the status and the path are changed; the rest of what the fake runtime reports is kept.
  // The info is edited in a local copy, so nothing changes until SetInfo hands it back.
  void Install(const fs::path& install_path, std::string status = "installed") {
    llama = h.AddRuntime("llama.cpp");
    brindell::runtime::RuntimeInfo info = llama->GetInfo();
    info.InstallStatus = std::move(status);
    info.InstallPath = install_path.string();
    llama->SetInfo(info);
  }
  LlamaCppGPUDeviceList List() {
    auto list = h.svc->ListLlamaCppGPUDevices(base::Context(), "");
    EXPECT_TRUE(list) << list.error().message();
    // A failed call has already been recorded by the EXPECT; the empty list lets the test go on
    // without reading a value that is not there.
    return list ? *list : LlamaCppGPUDeviceList{};
  }
};

// The scripted server prints a log line ahead of its two entries, and the log line must not become
// a device.
TEST(LlamaCppDeviceListTest, TheInstalledRuntimeConfirmsItsDevices) {
  DeviceHarness d;
  d.Build(kTwoAdapters);
  d.Install(FakeInstall(d.h.dir.path(),
                        {{"list_devices_log", "ggml_vulkan: Found 2 Vulkan devices:"},
                         {"device_entries",
                          {{{"name", "Vulkan0"}, {"description", "NVIDIA GeForce RTX 4070"}, {"total_mib", 12282},
                            {"free_mib", 11000}},
                           {{"name", "Vulkan1"}, {"description", "AMD Radeon RX 7600"}, {"total_mib", 8176},
                            {"free_mib", 8000}}}}}));
  auto list = d.List();
  EXPECT_TRUE(list.RuntimeInstalled);
  EXPECT_TRUE(list.ConfirmedByRuntime);
  EXPECT_EQ(list.Error, "");
  // Must stop the test on a mismatch, since the lines below index the vector.
  ASSERT_EQ(list.Devices.size(), 2u);
  EXPECT_EQ(list.Devices[0].ID, "Vulkan0");
  EXPECT_EQ(list.Devices[0].Vendor, "nvidia");
  EXPECT_EQ(list.Devices[1].ID, "Vulkan1");
  // 8 GiB is the adapter's figure; the listing's 8176 MiB stays only in the device name.
  EXPECT_EQ(list.Devices[1].VRAMBytes, 8ull << 30);
  base::OrderedJson j = list;
  // Comparing the beginning of the dumped text also fixes the order of the keys, which a
  // comparison of JSON values would not.
  EXPECT_TRUE(j.dump().starts_with(
      R"j({"runtime_installed":true,"confirmed_by_runtime":true,"devices":[{"id":"Vulkan0","name":"NVIDIA GeForce RTX 4070 (12282 MiB, 11000 MiB free)","vendor":"nvidia",)j"))
      << j.dump();
  // An empty error is left out of the JSON altogether.
  EXPECT_FALSE(j.contains("error"));
}

// An absent runtime and a listing without devices are ordinary situations and leave the error
// empty, while a failed or overlong listing gives its reason. In all four the same adapters come
// back.
TEST(LlamaCppDeviceListTest, WithoutTheRuntimesOwnListTheAdaptersAreListedUnconfirmed) {
  struct Case {
    const char* name;
    json behaviour;  // null: the runtime is not installed
    std::chrono::milliseconds limit;
    std::string error;  // the beginning of "error"
  } cases[] = {
      {"not installed", nullptr, std::chrono::seconds(8), ""},
      {"the listing fails", {{"exit_log", "ggml: no backend"}, {"exit_code", 3}}, std::chrono::seconds(8),
       "llama-server --list-devices: exit status 3: ggml: no backend"},
      {"the listing finds nothing", json::object(), std::chrono::seconds(8), ""},
      {"the listing takes too long", {{"list_devices_delay_ms", 120000}}, std::chrono::milliseconds(300),
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a harness keeps the first list it computes.
    DeviceHarness d;
    d.Build(kTwoAdapters, c.limit);
    if (c.behaviour.is_null()) {
      // The folder is never created; the status alone makes the runtime count as not installed.
      d.Install(d.h.dir.path() / "nothing", "uninstalled");
    } else {
      d.Install(FakeInstall(d.h.dir.path(), c.behaviour));
    }
    const auto started = std::chrono::steady_clock::now();
    auto list = d.List();
    // Each answers at once (a slow listing at its limit), long before a listing left to run would end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(list.RuntimeInstalled, !c.behaviour.is_null());
    EXPECT_FALSE(list.ConfirmedByRuntime);
    EXPECT_TRUE(list.Error.starts_with(c.error)) << list.Error;
    // Every string starts with an empty one, so the check above proves nothing for these cases and
    // the exact comparison is needed.
    if (c.error.empty()) {
      EXPECT_EQ(list.Error, "");
    }
    EXPECT_EQ(list.Devices, (std::vector<LlamaCppGPUDevice>{
                                {"windows:0", "nvidia geforce rtx 4070", "nvidia", 12ull << 30, "windows", false},
                                {"windows:1", "amd radeon rx 7600", "amd", 8ull << 30, "windows", false}}));
  }
}

// These failures travel inside a successful answer, so the panel can show the adapters and the
// reason together.
TEST(LlamaCppDeviceListTest, ProblemsAreReportedInTheList) {
  {
    DeviceHarness d;
    d.Build(kTwoAdapters);
    // The runtime claims to be installed but its folder does not exist, so looking for the
    // executable fails. Only the start of the message is compared, as the rest depends on the
    // temporary path.
    d.Install(d.h.dir.path() / "empty-install");
    auto list = d.List();
    EXPECT_TRUE(list.Error.starts_with("llama-server executable not found: ")) << list.Error;
    EXPECT_EQ(list.Devices.size(), 2u);
  }
  {
    DeviceHarness d;
    // Two things are wrong here, no adapters and no runtime, and the adapter error is the one
    // reported. The next block has adapters, and there the missing runtime is named.
    d.Build({}, std::chrono::seconds(8), base::Error("adapter query failed"));
    auto list = d.List();  // no llama.cpp runtime at all
    EXPECT_EQ(list.Error, "adapter query failed");
    EXPECT_TRUE(list.Devices.empty());
  }
  {
    DeviceHarness d;
    d.Build(kTwoAdapters);
    auto list = d.List();  // no llama.cpp runtime, adapters found
    EXPECT_EQ(list.Error, "runtime not found");
    EXPECT_EQ(list.Devices.size(), 2u);
  }
}

// Two threads are involved: the preload started by ServiceStartup and the test's own calls. The
// probe count tells whether a call computed the list again.
TEST(LlamaCppDeviceListTest, ComputedOnceByThePreloadAndKeptForTheProcess) {
  DeviceHarness d;
  d.Build(kTwoAdapters);
  d.Install(d.h.dir.path() / "nothing", "uninstalled");
  ASSERT_TRUE(d.h.svc->ServiceStartup(base::Context()));
  // A count of 1 means the preload has begun, not that it has finished, so the first List may come
  // while it is still at work.
  ASSERT_TRUE(testkit::Eventually([&] { return d.probes.load() == 1; }));
  auto first = d.List();
  EXPECT_FALSE(first.RuntimeInstalled);

  // Installing the runtime later shows only after a restart.
  d.Install(FakeInstall(d.h.dir.path(), {{"devices", {"Vulkan0: NVIDIA GeForce RTX 4070"}}}));
  auto second = d.List();
  EXPECT_FALSE(second.RuntimeInstalled);
  EXPECT_EQ(second.Devices, first.Devices);
  // Still 1 after two calls, so both were answered from the preload's result.
  EXPECT_EQ(d.probes.load(), 1);

  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  // A cancelled context is refused even though a finished answer is at hand.
  auto refused = d.h.svc->ListLlamaCppGPUDevices(cancelled, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "context canceled");
  ASSERT_TRUE(d.h.svc->ServiceShutdown(base::Context()));
}

// Without a manager the call itself fails, unlike the problems that are put into the list's error.
// Nothing is preloaded here, so the first round computes the failure and the second must repeat
// it.
TEST(LlamaCppDeviceListTest, AMissingManagerIsTheCachedFailure) {
  RuntimeService bare(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      RuntimeServiceOptions{.probe_display_adapters = [](const base::Context&) {
                        return base::Result<std::vector<DisplayAdapter>>(kTwoAdapters);
                      }});
  for (int i = 0; i < 2; ++i) {
    auto list = bare.ListLlamaCppGPUDevices(base::Context(), "");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "inference manager not ready");
  }
}

// The real llama-server: its own list, through the same parsing, is what the
// service reports (a CPU-only build lists no device, and the adapters stand in).
TEST(GpuDevicesEngineTest, TheRealLlamaServerListsItsDevices) {
  const char* server = std::getenv("BRINDELL_TEST_LLAMA_SERVER");
  // The skip returns from the test, so the pointer is not used below when it is null or empty.
  if (server == nullptr || *server == '\0') GTEST_SKIP() << "BRINDELL_TEST_LLAMA_SERVER is not set";
  // Only the folder of the given path is used; the program run is the file called llama-server
  // inside it.
  const fs::path install = fs::path(server).parent_path();
  auto direct = platform::RunCommand(base::Context(), install / "llama-server", {"--list-devices"},
                                     {.timeout = std::chrono::seconds(30), .dir = install, .combine_output = true});
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_TRUE(direct->status.Success()) << direct->output;
  // The expected list is computed with the same adapters the harness gets, so the test holds on a
  // machine with any graphics hardware.
  const auto want = parseLlamaCppListDevicesOutput(direct->output, kTwoAdapters);

  DeviceHarness d;
  d.Build(kTwoAdapters, std::chrono::seconds(8));
  d.Install(install);
  auto list = d.List();
  EXPECT_TRUE(list.RuntimeInstalled);
  EXPECT_EQ(list.Error, "");
  EXPECT_EQ(list.ConfirmedByRuntime, !want.empty());
  // Without devices of its own the server confirms nothing, and the expected list is the one made
  // from the adapters.
  EXPECT_EQ(list.Devices, want.empty() ? fallbackDisplayAdapterDevices(kTwoAdapters) : want);
}

}  // namespace
}  // namespace brindell::service::runtimesvc
