/*
 * Builds the runtime from a host manifest that lists no versions and checks that the new record is
 * uninstalled, unoccupied and tracks no model.
 */
#include "runtime/ov_qwen_omni/ov_qwen_omni.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/base_test_util.h"

namespace brindell::runtime::ov_qwen_omni {
namespace {

namespace fs = std::filesystem;

TEST(OVQwenOmniRuntime, BuildsAnEmptyStoppedRecord) {
  // The process id in the name gives parallel runs folders of their own.
  fs::path root = fs::temp_directory_path() / ("brindell-omni-" + std::to_string(::getpid()));
  auto made = CreateInitializedRuntime(
      testutil::Args(root.string(), testutil::HostManifest("ov-qwen-omni", {}), "ov-qwen-omni"),
      OVQwenOmniRuntimeBuilder());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto* omni = dynamic_cast<OVQwenOmniRuntime*>(made->get());
  ASSERT_NE(omni, nullptr);
  RuntimeInfo info = omni->GetInfo();
  EXPECT_EQ(omni->RuntimeName(), "ov-qwen-omni");
  EXPECT_EQ(info.InstallStatus, kInstallStatusUninstalled);
  EXPECT_EQ(omni->TrackedModels(), 0u);
  EXPECT_FALSE(omni->IsOccupied());
  // The runtime is destroyed before its folder is removed.
  made->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::runtime::ov_qwen_omni
