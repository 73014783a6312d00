// The updater's tests: build values pointing at a loopback update server,
// a configuration record of a temporary folder, and the running version of
// the examples ("v0.6.0-0-g744c9039").
#pragma once

#include "config/build_values.h"
#include "config/config.h"
#include "ota/updater.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace brindell::ota::testutil {

inline constexpr const char* kRunningVersion = "v0.6.0-0-g744c9039";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { PointAt("https://updates.brindell.invalid"); }
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  // Build values of the examples with this update base URL.
  void PointAt(const std::string& base, const std::string& with_account = "true") {
    config::BuildValues v = config::CompiledBuildValues();
    v.Version = kRunningVersion;
    v.Region = "CN";
    v.Channel = "tolv";
    v.WithAccount = with_account;
    v.UpdateBaseURL = base;
    config::SetBuildValuesForTesting(v);
  }

  // An updater over config_ (cache folder in the temporary folder unless a test changes it).
  std::shared_ptr<Updater> Make() {
    cfg_ = std::make_shared<config::Config>();
    cfg_->General.CacheDir = (tmp_.path() / "cache").string();
    auto u = NewUpdater([this] { return std::shared_ptr<const config::Config>(cfg_); }, nullptr);
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : nullptr;
  }

  std::filesystem::path DownloadFolder() const { return tmp_.path() / "cache" / "ota_downloads"; }

  testkit::TempDir tmp_;
  std::shared_ptr<config::Config> cfg_;
};

}  // namespace brindell::ota::testutil
