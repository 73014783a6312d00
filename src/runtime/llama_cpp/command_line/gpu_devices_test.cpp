/*
 * Exercises the GPU device code at three levels. Parsing, option merging and flag building run on
 * literals and recorded outputs; placeholder resolution runs against in-memory listers; the launch
 * path starts a real child process. For the last, the DeviceListRun fixture builds a temporary
 * install folder whose "llama-server" links to a fake tool, and a JSON file in that folder steers
 * what the tool does. The build has to define BRINDELL_TESTDATA_DIR and BRINDELL_TOOLS_DIR.
 */
#include "runtime/llama_cpp/command_line/gpu_devices.h"

#include "base/file.h"
#include "runtime/server/start_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brindell::runtime::llama_cpp {
namespace {

using base::Json;
using Ids = std::vector<std::string>;

// Binary mode keeps the recorded line endings. A file that cannot be opened gives an empty string,
// not an error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRINDELL_TESTDATA_DIR) / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceListOutput, RecordedOutputs) {
  struct Case {
    const char* fixture;
    Ids want;
  };
  const Case cases[] = {
      // This machine's CPU-only llama-server lists no device.
      {"list_devices_cpu_only.txt", {}},
      // The back end's own start-up lines name no device id.
      {"list_devices_vulkan_two.txt", {"Vulkan0", "Vulkan1"}},
      {"list_devices_repeated.txt", {"Vulkan0"}},
      {"list_devices_numbered.txt", {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    std::string text = Fixture(c.fixture);
    // Without this check a missing fixture would parse to no ids and the CPU-only case would pass
    // on nothing.
    ASSERT_FALSE(text.empty()) << c.fixture;
    EXPECT_EQ(parseLlamaCppDeviceIDsOutput(text), c.want) << c.fixture;
  }
  // Covers "=", " - " and no separator at all. The hyphen and underscore inside hip-gfx1100_1 stay
  // part of the id, since the name match is greedy and runs to the last digit before the space.
  EXPECT_EQ(parseLlamaCppDeviceIDsOutput("CUDA0=RTX\nhip-gfx1100_1 - Radeon\nSYCL0 Arc"),
            (Ids{"CUDA0", "hip-gfx1100_1", "SYCL0"}));
  EXPECT_EQ(parseLlamaCppDeviceIDsOutput("Heading without number:\n\n   \n"), Ids{});
  // A line of 200 KB once overflowed the stack of a backtracking match.
  EXPECT_EQ(parseLlamaCppDeviceIDsOutput("Vulkan0: " + std::string(200000, 'x') + "\nCUDA1 = y"),
            (Ids{"Vulkan0", "CUDA1"}));
}

TEST(DeviceList, Placeholders) {
  EXPECT_TRUE(hasUnconfirmedLlamaCppGPUDevice({"Vulkan0", " Windows:1 "}));
  EXPECT_FALSE(hasUnconfirmedLlamaCppGPUDevice({"Vulkan0", "win:1"}));

  int runs = 0;
  // Counts its calls, so a test can prove that the lister was not asked. Its two entries make 0
  // and 1 the valid numbers.
  DeviceLister two = [&](const base::Context&, std::string_view) {
    ++runs;
    return base::Result<Ids>(Ids{"Vulkan0", "Vulkan1"});
  };
  auto r = resolveWindowsLlamaCppGPUDevices(base::Context(), "/opt/b1", {"WINDOWS:1", "windows:2", "windows:x"}, two);
  // "WINDOWS:1" takes entry 1, Vulkan1. The number 2 equals the list size and "x" is no number, so
  // both stay, and the single swap is enough to set replaced.
  EXPECT_EQ(r.ids, (Ids{"Vulkan1", "windows:2", "windows:x"}));
  EXPECT_TRUE(r.replaced);
  EXPECT_FALSE(r.error);

  // "-1" does parse as a number; the range check is what turns it down.
  r = resolveWindowsLlamaCppGPUDevices(base::Context(), "/opt/b1", {"windows:-1"}, two);
  EXPECT_FALSE(r.replaced);

  // Reset because the calls above have already counted.
  runs = 0;
  r = resolveWindowsLlamaCppGPUDevices(base::Context(), "/opt/b1", {"Vulkan1"}, two);
  EXPECT_EQ(r.ids, Ids{"Vulkan1"});
  EXPECT_EQ(runs, 0);

  DeviceLister failing = [](const base::Context&, std::string_view) -> base::Result<Ids> {
    return base::Err("llama-server --list-devices returned no device ids");
  };
  r = resolveWindowsLlamaCppGPUDevices(base::Context(), "/opt/b1", {"Vulkan0", "windows:0"}, failing);
  // The listing fails before the first id is looked at, so even "windows:0" comes back as given.
  EXPECT_EQ(r.ids, (Ids{"Vulkan0", "windows:0"}));
  EXPECT_FALSE(r.replaced);
  ASSERT_TRUE(r.error);
}

TEST(GPUOptions, SettingsFillTheOptions) {
  Config settings;
  settings.Set("gpu_device_mode", "selected");
  settings.Set("gpu_devices", "Vulkan1, Vulkan0");
  settings.Set("gpu_split_mode", "Layer");

  Json options = Json::object();
  ASSERT_TRUE(applyConfiguredGPUOptions(options, &settings));
  // Each value comes from the settings, normalised on the way: the space after the comma goes and
  // "Layer" is lowered. The tensor split was not set, so it becomes an empty string and adds no
  // flag below.
  EXPECT_EQ(options, (Json{{"gpu_device_mode", "selected"},
                           {"gpu_devices", "Vulkan1,Vulkan0"},
                           {"gpu_split_mode", "layer"},
                           {"gpu_tensor_split", ""}}));
  EXPECT_EQ(*llamaCppDeviceArgs(options), (Ids{"--device", "Vulkan1,Vulkan0", "--split-mode", "layer"}));

  // A blank option falls back to the settings; a non-blank one wins.
  Json own = {{"gpu_device_mode", " "}, {"gpu_devices", "Vulkan2"}};
  ASSERT_TRUE(applyConfiguredGPUOptions(own, &settings));
  EXPECT_EQ(own["gpu_device_mode"], "selected");
  EXPECT_EQ(own["gpu_devices"], "Vulkan2");

  // The settings still say "selected", but the option's own "CPU" wins; the device list and the 40
  // layers are then overwritten.
  Json cpu = {{"gpu_device_mode", "CPU"}, {"gpu_devices", "Vulkan0"}, {"gpu_layers", 40}, {"gpu_layers_auto", true}};
  ASSERT_TRUE(applyConfiguredGPUOptions(cpu, &settings));
  EXPECT_EQ(cpu, (Json{{"gpu_device_mode", "cpu"},
                       {"gpu_devices", ""},
                       {"gpu_split_mode", ""},
                       {"gpu_tensor_split", ""},
                       {"gpu_layers", 0},
                       {"gpu_layers_auto", false}}));
  EXPECT_EQ(*llamaCppDeviceArgs(cpu), Ids{});

  Json none = Json::object();
  ASSERT_TRUE(applyConfiguredGPUOptions(none, nullptr));
  EXPECT_EQ(none["gpu_device_mode"], "auto");
  // A default-constructed Json is null, not an object, so the call succeeds without adding keys.
  Json absent;
  ASSERT_TRUE(applyConfiguredGPUOptions(absent, &settings));
  EXPECT_TRUE(absent.is_null());
}

TEST(GPUOptions, Modes) {
  struct Case {
    Json mode;
    Ids want;
  };
  const Case cases[] = {
      {" Selected ", {"--device", "Vulkan0"}}, {"gpu", {}}, {"", {}}, {nullptr, {}}, {42, {}},
  };
  for (const Case& c : cases) {
    Json options = {{"gpu_devices", "Vulkan0"}};
    // The nullptr row stands for a missing key, so the key is left out instead of being stored as
    // null.
    if (!c.mode.is_null()) options["gpu_device_mode"] = c.mode;
    EXPECT_EQ(*llamaCppDeviceArgs(options), c.want) << c.mode.dump();
  }
}

TEST(GPUOptions, BadSplitsAreStartErrors) {
  struct Case {
    Json options;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      {{{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0"}, {"gpu_tensor_split", "1,1"}},
       "invalid llama.cpp gpu tensor split", "gpu_tensor_split count must match selected gpu_devices count"},
      {{{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0,Vulkan1"}, {"gpu_tensor_split", "1,-1"}},
       "invalid llama.cpp gpu tensor split", "gpu_tensor_split values must be non-negative numbers"},
      {{{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0"}, {"gpu_split_mode", "rows"}},
       "invalid llama.cpp gpu split mode", "gpu_split_mode must be empty, none, layer, or row"},
  };
  for (const Case& c : cases) {
    // Each bad value goes through both entry points, pass 0 through llamaCppDeviceArgs and pass 1
    // through applyConfiguredGPUOptions with null settings, and must give the same error. The
    // options are copied each time because the merge writes into them.
    for (int via_settings = 0; via_settings < 2; ++via_settings) {
      Json options = c.options;
      // The map call drops the argument list, so both branches of the conditional have the type
      // base::Status.
      base::Status st = via_settings ? applyConfiguredGPUOptions(options, nullptr)
                                     : base::Status(llamaCppDeviceArgs(options).map([](auto&&) {}));
      ASSERT_FALSE(st) << c.options.dump();
      const StartModelError* e = AsStartModelError(st.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code, "INVALID_OPTIONS");
      // The outer message names the option at fault; the validator's own wording is kept as the
      // cause.
      EXPECT_EQ(e->Message, c.message);
      ASSERT_TRUE(e->Cause);
      EXPECT_EQ(e->Cause->message(), c.cause);
    }
  }
  Json ok = {{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0,Vulkan1"}, {"gpu_tensor_split", " 1 , 0.5 "}};
  ASSERT_TRUE(applyConfiguredGPUOptions(ok, nullptr));
  EXPECT_EQ(ok["gpu_tensor_split"], "1,0.5");
  // Without devices a tensor split is only tested for numbers.
  Json no_devices = {{"gpu_device_mode", "selected"}, {"gpu_tensor_split", "1,2,3"}};
  ASSERT_TRUE(applyConfiguredGPUOptions(no_devices, nullptr));
  // The empty device list returns before the three split values are compared with a device count.
  EXPECT_EQ(*llamaCppDeviceArgs(no_devices), Ids{});
  // A placeholder left unresolved gives no flags: llama-server chooses.
  EXPECT_EQ(*llamaCppDeviceArgs({{"gpu_device_mode", "selected"}, {"gpu_devices", "Vulkan0,windows:2"}}), Ids{});
}

// The device list of a real install folder, played by fake-llama-server.
class DeviceListRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the folder is still cleared first, since
    // a process id can come round again.
    dir_ = std::filesystem::temp_directory_path() /
           ("llama_cpp_devices_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The link carries the file name that llamaServerExecutableForInstallPath appends, so the code
    // under test finds the fake by its normal path.
    std::filesystem::create_symlink(std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                    dir_ / "llama-server");
  }
  // remove_all deletes the link itself and does not follow it, so the shared tool stays.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // child can start. A later call replaces the earlier behaviour.
  void Behave(const Json& behaviour) { std::ofstream(dir_ / "fake-llama-server.json") << behaviour.dump(); }

  std::filesystem::path dir_;
};

TEST_F(DeviceListRun, ListsTheInstallsDevices) {
  Behave({{"devices", {"Vulkan0: NVIDIA GeForce RTX 4070 (12282 MiB, 11027 MiB free)",
                       "Vulkan1: AMD Radeon(TM) 780M Graphics (8192 MiB, 7911 MiB free)"}}});
  auto ids = listLlamaCppDeviceIDsFromInstall(base::Context(), dir_.string());
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (Ids{"Vulkan0", "Vulkan1"}));
  // No lister is passed, so the default one starts the child a second time and entry 1 of its list
  // is used.
  auto r = resolveWindowsLlamaCppGPUDevices(base::Context(), dir_.string(), {"windows:1"});
  EXPECT_EQ(r.ids, Ids{"Vulkan1"});
}

TEST_F(DeviceListRun, Failures) {
  // Behave has not been called yet; the run itself succeeds, but its output holds no id.
  auto none = listLlamaCppDeviceIDsFromInstall(base::Context(), dir_.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "llama-server --list-devices returned no device ids");

  EXPECT_EQ(listLlamaCppDeviceIDsFromInstall(base::Context(), "  ").error().message(),
            "llama.cpp install path is empty");

  Behave({{"exit_log", "ggml_vulkan: no device"}, {"exit_code", 3}});
  auto failed = listLlamaCppDeviceIDsFromInstall(base::Context(), dir_.string());
  ASSERT_FALSE(failed);
  // The exit status comes from the process result, and the log line after it from the captured
  // output.
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("llama-server --list-devices: exit status 3: "));
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("ggml_vulkan: no device"));
  ASSERT_NE(failed.error().cause(), nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, while the folder is still set to exit with 3: the context's error
  // must win over the failed run.
  cancel();
  auto canceled = listLlamaCppDeviceIDsFromInstall(ctx, dir_.string());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::kCanceledCode)) << canceled.error().message();
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
