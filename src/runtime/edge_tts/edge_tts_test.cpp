#include "runtime/edge_tts/edge_tts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/base_test_util.h"

namespace brindell::runtime::edge_tts {
namespace {

namespace fs = std::filesystem;

TEST(EdgeTTSRuntime, BuildsARecordOverTheSharedBase) {
  fs::path root = fs::temp_directory_path() / ("brindell-edge-tts-" + std::to_string(::getpid()));
  auto made = CreateInitializedRuntime(
      testutil::Args(root.string(), testutil::HostManifest("edge-tts", {}), "edge-tts"), EdgeTTSRuntimeBuilder());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto* tts = dynamic_cast<EdgeTTSRuntime*>(made->get());
  ASSERT_NE(tts, nullptr);
  RuntimeInfo info = tts->GetInfo();
  EXPECT_EQ(tts->RuntimeName(), "edge-tts");
  EXPECT_EQ(info.InstallStatus, kInstallStatusUninstalled);
  EXPECT_FALSE(tts->IsOccupied());
  made->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace brindell::runtime::edge_tts
