/*
 * Checks how a runtime turns version folders on disk and manifest entries into a current version,
 * update answers and variant rows. A test lays out folders below a temporary root, hands a
 * TestKind its manifest and then reads the outcome through update checks, GetInfo or Meta. Tests
 * that add folders or write preferences into the config after the first scan call
 * RefreshInstallState before they look again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "runtime/base_runtime.h"
#include "runtime/test_util.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::Args;
using testutil::FakeHost;
using testutil::HostManifest;
using testutil::TestKind;
using testutil::Version;

constexpr char kSha[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class VariantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders; the
    // removal below clears what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("brindell_variants_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Fakes an installed version by its folder alone: root/testrt/os/arch/cpu/version, with one
  // small file inside unless with_file is false. A runtime that already exists has to rescan to
  // take it into account.
  void InstallFolder(const std::string& v, bool with_file = true) {
    auto p = manifest::CurrentPlatform();
    fs::path dir = root_ / "testrt" / p.os / p.arch / "cpu" / v;
    fs::create_directories(dir);
    if (with_file) {
      ASSERT_TRUE(base::WriteFileAtomic(dir / "llama-server", "x"));
    }
  }

  // The llama.cpp layout: manual AI-cache builds first, then standard builds, newest first.
  std::vector<manifest::XPUVersion> VariantVersions() {
    // Only the newer phison build gets cache_quant_types, so the metadata shows which of the two
    // builds is current: a list for b6527-phison, null for b6000-phison.
    auto phison_new = Version("b6527-phison", "https://x.invalid/p2.zip", kSha, "zezadi-zevevev", true);
    phison_new.cache_quant_types = {"f16", "q8_0"};
    auto phison_old = Version("b6000-phison", "https://x.invalid/p1.zip", kSha, "zezadi-zevevev", true);
    auto std_new = Version("b10068", "https://x.invalid/s2.zip", kSha, "standard");
    std_new.display_name = {{"en", "Standard"}};
    std_new.feature_tags = {"vulkan"};
    auto std_old = Version("b9204", "https://x.invalid/s1.zip", kSha, "mtp");
    return {phison_new, phison_old, std_new, std_old};
  }

  // Ends with the first scan, so folders laid out before the call count at once. The runtime uses
  // host_, a fixture member that outlives the pointer a test holds.
  std::unique_ptr<TestKind> Make(std::vector<manifest::XPUVersion> versions) {
    auto rt =
        std::make_unique<TestKind>(Args(root_.string(), HostManifest("testrt", std::move(versions)), "test-kind", host_));
    rt->CheckInstallationStatus();
    return rt;
  }

  // Gives a null value when no row has the id, so comparing one of its fields with a real value
  // fails the test.
  static base::Json Row(const base::Json& meta, const std::string& id) {
    for (const auto& r : meta["variants"]) {
      if (r["variant_id"] == id) return r;
    }
    return nullptr;
  }

  FakeHost host_;
  fs::path root_;
};

TEST_F(VariantsTest, ScanCountsNonEmptyFoldersNewestBuildFirst) {
  InstallFolder("b9204");
  InstallFolder("b10068_20260811_turbo34_intel_avx2");
  InstallFolder("b7777", false);  // a failed download's empty folder
  auto p = manifest::CurrentPlatform();
  // A sub-folder is enough to make a version folder non-empty, so b5000 counts while b7777 does
  // not. It is also listed without having a manifest entry.
  fs::create_directories(root_ / "testrt" / p.os / p.arch / "cpu" / "b5000" / "sub");  // only a sub-folder
  auto rt = Make({Version("b10068_20260811_turbo34_intel_avx2", "https://x.invalid/a.zip", kSha),
                  Version("b9204", "https://x.invalid/b.zip", kSha)});
  // The order goes by build number, 10068 before 9204 before 5000, whatever suffix follows it.
  // Plain text order would put b9204 first, because 9 sorts after 1.
  EXPECT_EQ(rt->InstalledVersions(),
            (std::vector<std::string>{"b10068_20260811_turbo34_intel_avx2", "b9204", "b5000"}));
  EXPECT_EQ(rt->CurrentVersion(), "b10068_20260811_turbo34_intel_avx2");
  EXPECT_EQ(rt->GetInstallStatus(), "installed");
  auto info = rt->GetInfo();
  EXPECT_EQ(info.LatestVersion, "b10068_20260811_turbo34_intel_avx2");
  EXPECT_EQ(info.InstallPath, (root_ / "testrt" / p.os / p.arch / "cpu" / info.CurrentVersion).string());
  EXPECT_EQ(info.Os, p.os);
  EXPECT_TRUE(info.Installable);
  // Entries without variant ids produce no rows.
  EXPECT_TRUE(info.Meta["variants"].is_null());
  EXPECT_EQ(info.Meta["active_variant"], "");
}

// With b1 on offer but not installed, the version paths stay empty instead of naming a parent
// folder; the root path is still reported.
TEST_F(VariantsTest, NoCurrentVersionGivesNoPath) {
  auto rt = Make({Version("b1", "https://x.invalid/a.zip", kSha)});
  auto info = rt->GetInfo();
  EXPECT_EQ(info.CurrentVersion, "");
  EXPECT_EQ(info.Path, "");
  EXPECT_EQ(info.InstallPath, "");
  EXPECT_EQ(rt->currentVersionDir(), "");
  EXPECT_EQ(info.RootPath, root_.string());
}

TEST_F(VariantsTest, UpdateCheckPerVariant) {
  InstallFolder("b9204");
  auto rt = Make(VariantVersions());
  // The installed b9204 carries the id "mtp" in the manifest, yet it counts as the current build
  // of "standard", whose latest is b10068.
  auto check = rt->CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->update_required);
  EXPECT_EQ(check->latest_version, "b10068");
  EXPECT_EQ(check->current_version, "b9204");

  InstallFolder("b10068");
  rt->RefreshInstallState();
  // An empty variant id gets the answer for the standard builds here: b10068 is now installed and
  // is the latest.
  check = rt->CheckVariantUpdateRequired("");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->update_required);
  EXPECT_EQ(check->current_version, "b10068");

  // A variant with no build installed needs no update: its latest version is reported, its current
  // version is empty.
  check = rt->CheckVariantUpdateRequired("zezadi-zevevev");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->update_required);
  EXPECT_EQ(check->latest_version, "b6527-phison");
  EXPECT_EQ(check->current_version, "");

  // An id that no manifest entry has gives an error, not an answer of "no update".
  auto missing = rt->CheckVariantUpdateRequired("turbo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runtime variant turbo is not available for the current platform");
}

TEST_F(VariantsTest, UpdateChecksAskWhetherTheLatestIsInstalled) {
  // Dotted versions, where byte order would put 1.9.0 above 1.10.0.
  InstallFolder("1.9.0");
  auto args = Args(root_.string(), HostManifest("testrt", {Version("1.10.0", "https://x.invalid/n.zip", kSha, "standard"),
                                                           Version("1.9.0", "https://x.invalid/o.zip", kSha, "standard")}));
  // The log directory has to be in the arguments before construction, so this test builds its
  // TestKind itself and runs the first scan by hand.
  args.deps.log_dir = (root_ / "logs").string();
  TestKind rt(std::move(args));
  rt.CheckInstallationStatus();
  auto check = rt.CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->update_required);
  EXPECT_EQ(check->latest_version, "1.10.0");
  EXPECT_EQ(check->current_version, "1.9.0");
  rt.logVersionCheckResult();
  EXPECT_NE(rt.Log()->RecentRuntimeLogText().find("运行时非清单最新版本"), std::string::npos);

  InstallFolder("1.10.0");
  rt.RefreshInstallState();
  EXPECT_EQ(rt.CurrentVersion(), "1.10.0");  // the numerically newest standard build
  check = rt.CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->update_required);
  EXPECT_EQ(check->current_version, "1.10.0");
  // Emptied so that the text found next can only come from the second check.
  rt.Log()->ResetRecentLog();
  rt.logVersionCheckResult();
  EXPECT_NE(rt.Log()->RecentRuntimeLogText().find("运行时已安装清单中的最新版本"), std::string::npos);
}

TEST_F(VariantsTest, AnInstalledBuildOtherThanTheLatestNeedsAnUpdate) {
  // A build that orders above the manifest's latest does not make the latest installed.
  InstallFolder("b20000");
  // The entry listed first is the latest, although 20000 is the higher number. The check asks
  // whether b10068 itself is installed, so having b20000 still leaves an update due.
  auto rt = Make({Version("b10068", "https://x.invalid/n.zip", kSha, "standard"),
                  Version("b20000", "https://x.invalid/o.zip", kSha, "standard")});
  auto check = rt->CheckVariantUpdateRequired("standard");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->update_required);
  EXPECT_EQ(check->latest_version, "b10068");
  EXPECT_EQ(check->current_version, "b20000");
}

TEST_F(VariantsTest, SelectAndClearPreferredVariant) {
  InstallFolder("b9204");
  auto rt = Make(VariantVersions());
  // Only b9204 is on disk, so choosing a variant that the manifest merely offers is refused.
  auto err = rt->SelectInstalledRuntimeVariant("zezadi-zevevev");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), R"(runtime variant "zezadi-zevevev" is not installed)");

  InstallFolder("b6000-phison");
  rt->RefreshInstallState();
  EXPECT_EQ(rt->CurrentVersion(), "b9204");  // the standard build is the default
  // Spaces around the id are ignored. The choice lands on b6000-phison, the build on disk, not on
  // the variant's newer b6527-phison.
  ASSERT_TRUE(rt->SelectInstalledRuntimeVariant(" zezadi-zevevev "));
  EXPECT_EQ(rt->CurrentVersion(), "b6000-phison");
  auto meta = rt->Meta();
  EXPECT_EQ(meta["preferred_variant"], "zezadi-zevevev");
  EXPECT_EQ(meta["preferred_version"], "b6000-phison");
  EXPECT_EQ(meta["preferred_version_missing"], false);
  EXPECT_EQ(meta["active_variant"], "zezadi-zevevev");
  EXPECT_TRUE(meta["active_cache_quant_types"].is_null());
  // The preference survives in config.json.
  auto saved = base::ReadFile(root_ / "testrt" / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("b6000-phison"), std::string::npos);

  ASSERT_TRUE(rt->SelectInstalledRuntimeVariant("mtp"));  // standard: clears the preference
  EXPECT_EQ(rt->CurrentVersion(), "b9204");
  EXPECT_EQ(rt->Meta()["preferred_variant"], "");

  // Writing the config directly gets past the installed check of SelectInstalledRuntimeVariant. A
  // preferred version that is not on disk falls back to the standard build and is flagged as
  // missing.
  rt->GetConfig()->Set("preferred_version", "b1");
  rt->RefreshInstallState();
  EXPECT_EQ(rt->CurrentVersion(), "b9204");
  EXPECT_EQ(rt->Meta()["preferred_version_missing"], true);
}

TEST_F(VariantsTest, VariantRowsFollowTheAICachePartitionAndPreference) {
  InstallFolder("b9204");
  InstallFolder("b6527-phison");
  auto rt = Make(VariantVersions());
  auto meta = rt->GetInfo().Meta;
  ASSERT_TRUE(meta["variants"].is_array());
  ASSERT_EQ(meta["variants"].size(), 1u);  // no partition: no AI-cache row
  // One row covers both standard builds: it shows b10068 as the version, is installed thanks to
  // b9204, and so has an update available.
  auto row = Row(meta, "standard");
  EXPECT_EQ(row["version"], "b10068");
  EXPECT_EQ(row["installed"], true);
  EXPECT_EQ(row["latest_installed"], false);
  EXPECT_EQ(row["update_available"], true);
  EXPECT_EQ(row["active"], true);
  EXPECT_EQ(row["default"], true);
  EXPECT_EQ(row["publish_ready"], true);
  EXPECT_EQ(row["display_name"]["en"], "Standard");
  EXPECT_EQ(row["feature_tags"], base::Json({"vulkan"}));
  EXPECT_TRUE(row["cache_quant_types"].is_null());

  // With the partition present the AI-cache variant gets its row, and the rescan makes the
  // preferred b6527-phison build count.
  host_.SetAICache(true);
  rt->GetConfig()->Set("preferred_variant", "zezadi-zevevev");
  rt->GetConfig()->Set("preferred_version", "b6527-phison");
  rt->RefreshInstallState();
  meta = rt->GetInfo().Meta;
  ASSERT_EQ(meta["variants"].size(), 2u);
  EXPECT_EQ(meta["variants"][0]["variant_id"], "zezadi-zevevev");  // where its newest build stands
  // An AI-cache preference never counts as matched: "standard" stays the marked row.
  EXPECT_EQ(Row(meta, "zezadi-zevevev")["active"], false);
  EXPECT_EQ(Row(meta, "zezadi-zevevev")["enabled_by_runtime_check"], true);
  EXPECT_EQ(Row(meta, "zezadi-zevevev")["manual_install"], true);
  EXPECT_EQ(Row(meta, "standard")["active"], true);
  // The quant types follow the preferred AI-cache build even though the row marked active is
  // "standard".
  EXPECT_EQ(meta["active_cache_quant_types"], base::Json({"f16", "q8_0"}));
}

}  // namespace
}  // namespace brindell::runtime
