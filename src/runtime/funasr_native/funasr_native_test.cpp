/*
 * Checks the state of a freshly built runtime that has started no model: uninstalled, no process,
 * both ports 0 and no run records.
 */
#include "runtime/funasr_native/funasr_native.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/base_test_util.h"

namespace brindell::runtime::funasr_native {
namespace {

namespace fs = std::filesystem;

TEST(FunAsrNativeRuntime, BuildsARecordWithNoServer) {
  // The process id in the folder name keeps test processes that run at the same time apart.
  fs::path root = fs::temp_directory_path() / ("brindell-funasr-" + std::to_string(::getpid()));
  auto made = CreateInitializedRuntime(
      testutil::Args(root.string(), testutil::HostManifest("funasr-native", {}), "funasr-native"),
      FunAsrNativeRuntimeBuilder());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto* funasr = dynamic_cast<FunAsrNativeRuntime*>(made->get());
  ASSERT_NE(funasr, nullptr);
  RuntimeInfo info = funasr->GetInfo();
  EXPECT_EQ(funasr->RuntimeName(), "funasr-native");
  EXPECT_EQ(info.InstallStatus, kInstallStatusUninstalled);
  EXPECT_EQ(funasr->TrackedModels(), 0u);
  EXPECT_FALSE(funasr->HasServer());
  EXPECT_EQ(funasr->HTTPPort(), 0);
  EXPECT_EQ(funasr->WSPort(), 0);
  EXPECT_FALSE(funasr->IsOccupied());
  // The runtime is destroyed before its root folder is removed, so the object does not outlive the
  // folder it was given.
  made->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::runtime::funasr_native
