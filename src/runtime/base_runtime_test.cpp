/*
 * Checks the runtime base against real folders on disk, with the machine's vendor and AI-cache
 * answers faked. A typical test lays out version folders or a config.json under its own temporary
 * root, builds a kind over that root and queries, starts or stops it. The disk has to be ready
 * before the kind scans it or is created, because those steps read what is there at that moment.
 * Creation tests go through CreateInitializedRuntime with a builder; the others construct the kind
 * directly and run CheckInstallationStatus themselves where they need installed versions. Version
 * ordering and the help runner are tested without the fixture.
 */
#include "runtime/base_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "runtime/contract/probes.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;
using testutil::Args;
using testutil::FakeHost;
using testutil::HostManifest;
using testutil::TestKind;

class BaseRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's folders.
    root_ = fs::temp_directory_path() / ("brindell_base_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that died before TearDown may have left a folder under the same name, and
    // stale version folders would change what a scan finds.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds root/testrt/os/arch/cpu/version without creating it. "testrt" has to match the manifest
  // name the tests pass, and "cpu" the default vendor of FakeHost and HostManifest, or the runtime
  // would look elsewhere.
  std::string versionDir(const std::string& v) {
    auto p = manifest::CurrentPlatform();
    return (root_ / "testrt" / p.os / p.arch / "cpu" / v).string();
  }

  fs::path root_;
};

TEST(CompareRuntimeVersions, OrdersByBuildNumberThenDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"b10068", "b9204", 1}, {"b9204", "b10068", -1},      {"b10068_20260811_turbo34_intel_avx2", "b9204", 1},
      {"b3000", "b3000", 0},  {"b3000-phison", "b3000", 1},  // same build: byte order decides
      {"b100", "builtin", 1},                                // a build number outranks free text
      {"1.2", "1.10", -1},   {"1.10.0", "1.9.0", 1},  // dotted numbers part by part
      {"1.2.0-rc", "1.2.0", 1},                         // equal numbers: byte order decides
      {"beta", "alpha", 1},                             // no numbers: byte order
  };
  // The result must be exactly -1, 0 or 1, not just have the right sign. Plain byte order would
  // fail several rows: "b10068" sorts before "b9204" by its second character, yet build 10068 is
  // the newer, and "1.2" is older than "1.10" because 2 is less than 10.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareRuntimeVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(BaseRuntimeTest, VariantFilterAsksForTheNormalisedId) {
  testutil::FilteredKind rt(Args(root_.string(), HostManifest("testrt", {})));
  // A blank id, "mtp" and a padded "standard" all have to reach the filter as "standard", with one
  // question asked per call.
  for (const char* id : {"", "mtp", "  standard  "}) EXPECT_TRUE(rt.isRuntimeVariantEnabled(id));
  EXPECT_EQ(rt.asked, (std::vector<std::string>{"standard", "standard", "standard"}));
  // TestKind has no variant filter, so nothing can turn a variant down and even an unknown id is
  // enabled.
  TestKind plain(Args(root_.string(), HostManifest("testrt", {})));
  EXPECT_TRUE(plain.isRuntimeVariantEnabled("anything"));
}

TEST_F(BaseRuntimeTest, AICacheVariantIsListedOnlyWithItsPartition) {
  FakeHost host;
  testutil::FilteredKind rt(Args(root_.string(), HostManifest("testrt", {}), "test-kind", host));
  rt.allow = true;
  // The fake host starts without the partition. The padded id must still be recognised, and the
  // answer is no although the filter would allow it; the empty asked list shows that the filter
  // was not even consulted.
  EXPECT_FALSE(rt.shouldListRuntimeVariantInUI(" zezadi-zevevev "));
  EXPECT_TRUE(rt.asked.empty());
  // The probe already handed to the runtime shares its state with the host, so the same runtime
  // sees the change without being rebuilt.
  host.SetAICache(true);
  EXPECT_TRUE(rt.shouldListRuntimeVariantInUI("zezadi-zevevev"));
  // With the partition present, the filter's refusal is what hides a variant.
  rt.allow = false;
  EXPECT_FALSE(rt.shouldListRuntimeVariantInUI("standard"));
}

TEST_F(BaseRuntimeTest, DefaultStartModelPicksNewestBuildAndHonoursCancellation) {
  // Byte order would rank b3000 above b10000, so this pair tells a numeric choice of the newest
  // build from a textual one.
  fs::create_directories(versionDir("b3000"));
  fs::create_directories(versionDir("b10000"));
  ASSERT_TRUE(base::WriteFileAtomic(versionDir("b3000") + "/x", "1"));
  ASSERT_TRUE(base::WriteFileAtomic(versionDir("b10000") + "/x", "1"));
  TestKind rt(Args(root_.string(), HostManifest("testrt", {})));
  rt.CheckInstallationStatus();

  // The context is cancelled before the start, so the start must fail with its own error code and
  // leave the status at "stopped".
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto st = rt.StartModel(ctx, ModelInfo{}, 0, base::Json::object());
  ASSERT_FALSE(st);
  ASSERT_NE(AsStartModelError(st.error()), nullptr);
  EXPECT_EQ(AsStartModelError(st.error())->Code, "CONTEXT_CANCELED");
  EXPECT_EQ(rt.Status(), "stopped");

  ASSERT_TRUE(rt.StartModel(base::Context(), ModelInfo{}, 0, base::Json::object()));
  EXPECT_EQ(rt.CurrentVersion(), "b10000");
  // Installed versions are listed newest first.
  EXPECT_EQ(rt.InstalledVersions(), (std::vector<std::string>{"b10000", "b3000"}));
  EXPECT_EQ(rt.Status(), "running");
  EXPECT_FALSE(rt.IsOccupied());  // running, but no process recorded
  rt.SetPids({42});
  EXPECT_TRUE(rt.IsOccupied());
  // Stopping has to clear the recorded process ids as well as the status, otherwise the runtime
  // would still count as occupied.
  ASSERT_TRUE(rt.StopModel(base::Context(), ""));
  EXPECT_EQ(rt.Status(), "stopped");
  EXPECT_TRUE(rt.Pids().empty());
}

// The preferred variant holds build 3000 and the plain version build 10000. A start that simply
// took the newest build would switch to b10000 and drop the user's choice.
TEST_F(BaseRuntimeTest, DefaultStartKeepsThePreferredVariantsVersion) {
  for (const char* v : {"b3000-phison", "b10000"}) {
    fs::create_directories(versionDir(v));
    ASSERT_TRUE(base::WriteFileAtomic(versionDir(v) + "/x", "1"));
  }
  TestKind rt(Args(root_.string(),
                   HostManifest("testrt", {testutil::Version("b3000-phison", "https://x.invalid/p.zip", "aa",
                                                             "zezadi-zevevev", true),
                                           testutil::Version("b10000", "https://x.invalid/s.zip", "aa")})));
  rt.CheckInstallationStatus();
  // Selection works on installed versions, so it comes after the scan.
  ASSERT_TRUE(rt.SelectInstalledRuntimeVariant("zezadi-zevevev"));
  ASSERT_EQ(rt.CurrentVersion(), "b3000-phison");
  ASSERT_TRUE(rt.StartModel(base::Context(), ModelInfo{}, 0, base::Json::object()));
  EXPECT_EQ(rt.CurrentVersion(), "b3000-phison");
  EXPECT_EQ(rt.GetInfo().CurrentVersion, "b3000-phison");
}

TEST_F(BaseRuntimeTest, KindsRecordTimesAndLookUpVersionEntries) {
  TestKind rt(Args(root_.string(), HostManifest("testrt", {testutil::Version("b2", "https://x.invalid/2.zip", "aa"),
                                                           testutil::Version("b1", "https://x.invalid/1.zip", "aa")})));
  auto started = base::Time::FromUnix(1700000000);
  auto checked = base::Time::FromUnix(1700000100);
  rt.SetStartTime(started);
  rt.SetLastHealthCheck(checked);
  auto info = rt.GetInfo();
  EXPECT_EQ(info.StartTime, started);
  EXPECT_EQ(info.LastHealthCheck, checked);

  auto versions = rt.currentPlatformRuntimeVersions();
  ASSERT_EQ(versions.size(), 2u);  // the host's entry, not the other system's "w1"
  // Entries keep the order of the manifest, which lists b2 before b1; they are not sorted here.
  EXPECT_EQ(versions[0].version, "b2");
  // The lookup ignores blanks around the version. An empty string finds nothing, and neither does
  // "w1", which belongs to another system.
  auto entry = rt.runtimeVersionForVersion(" b1 ");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->downloads.model_scope, "https://x.invalid/1.zip");
  EXPECT_FALSE(rt.runtimeVersionForVersion(""));
  EXPECT_FALSE(rt.runtimeVersionForVersion("w1"));
}

TEST_F(BaseRuntimeTest, MigrateDirectoryMovesRootAndSettingsPath) {
  TestKind rt(Args(root_.string(), HostManifest("testrt", {})));
  rt.GetConfig()->Set("preferred_variant", "x");
  // The target folder does not exist and the call still succeeds: what is checked is that the
  // root, the settings path and the reported info all move together, and that the value set
  // earlier survives.
  ASSERT_TRUE(rt.MigrateDirectory(base::Context(), "/nonexistent/elsewhere"));
  EXPECT_EQ(rt.RootPath(), "/nonexistent/elsewhere");
  EXPECT_EQ(rt.GetConfig()->Path(), "/nonexistent/elsewhere/testrt/config.json");
  EXPECT_EQ(rt.GetConfig()->GetString("preferred_variant"), "x");
  EXPECT_EQ(rt.GetInfo().RootPath, "/nonexistent/elsewhere");
}

// A kind that registers a setting of its own, so that the creation test can see a registered
// default and a stored value meet.
class RegistrarKind : public TestKind, public RuntimeConfigRegistrar {
 public:
  using TestKind::TestKind;
  void RegisterConfigs() override {
    ConfigMeta m;
    m.Key = "own_key";
    m.Type = std::string(kConfigTypeText);
    m.DefaultValue = "default";
    GetConfig()->RegisterConfig(m);
  }
};

TEST_F(BaseRuntimeTest, CreateInitializedRuntimeRegistersLoadsAndChecks) {
  fs::create_directories(root_ / "testrt");
  // The settings file and the version folder are written first because creation loads one and
  // scans the other.
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "testrt" / "config.json", R"({"own_key":"from file"})"));
  fs::create_directories(versionDir("b1"));
  ASSERT_TRUE(base::WriteFileAtomic(versionDir("b1") + "/bin", "x"));
  auto rt = CreateInitializedRuntime(Args(root_.string(), HostManifest("testrt", {})), [](BaseRuntimeArgs a) {
    return std::unique_ptr<BaseRuntime>(new RegistrarKind(std::move(a)));
  });
  ASSERT_TRUE(rt) << rt.error().message();
  // The stored value wins over the registered default, which is "default".
  EXPECT_EQ((*rt)->GetConfig()->GetString("own_key"), "from file");
  auto info = (*rt)->GetInfo();
  // The manifest lists no version for this host, so "installed" and b1 can come only from the
  // folder on disk.
  EXPECT_EQ(info.InstallStatus, "installed");
  EXPECT_EQ(info.CurrentVersion, "b1");
  EXPECT_EQ(info.Type, "test-kind");
  // The catalogue refresh runs in the background; dropping the runtime waits for it.
  rt->reset();
}

TEST_F(BaseRuntimeTest, DamagedSettingsAreMovedAsideAtCreationButRefusedOnReload) {
  fs::create_directories(root_ / "testrt");
  const auto path = root_ / "testrt" / "config.json";
  // This is valid JSON but an array, and settings must be an object, so it counts as damaged.
  ASSERT_TRUE(base::WriteFileAtomic(path, "[1]"));
  auto rt = CreateInitializedRuntime(Args(root_.string(), HostManifest("testrt", {})), [](BaseRuntimeArgs a) {
    return std::unique_ptr<BaseRuntime>(new TestKind(std::move(a)));
  });
  ASSERT_TRUE(rt) << rt.error().message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path.string() + ".bak"));

  // The user mends the file in an editor, makes a typo, and asks for a reload.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"preferred_variant": )"));
  auto st = (*rt)->LoadConfig();
  ASSERT_FALSE(st);
  // A zero from rfind with start position 0 means that the message begins with this prefix; the
  // parser's own text after it is left open.
  EXPECT_EQ(st.error().message().rfind("failed to unmarshal config: ", 0), 0u) << st.error().message();
  // A reload must leave the file as the user wrote it, so that the typo can still be corrected in
  // place.
  EXPECT_EQ(*base::ReadFile(path), R"({"preferred_variant": )");
}

TEST_F(BaseRuntimeTest, UnreadableSettingsStopCreation) {
  fs::create_directories(root_ / "testrt" / "config.json");  // a folder cannot be read as the file
  auto rt = CreateInitializedRuntime(Args(root_.string(), HostManifest("testrt", {})), [](BaseRuntimeArgs a) {
    return std::unique_ptr<BaseRuntime>(new TestKind(std::move(a)));
  });
  EXPECT_FALSE(rt);
  // The unreadable settings are still there, yet the error names the absent builder, so the
  // builder is checked before the settings are reported.
  auto none = CreateInitializedRuntime(Args(root_.string(), HostManifest("testrt", {})), RuntimeBuilder{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runtime builder not registered for test-kind");
}

}  // namespace
}  // namespace brindell::runtime

namespace brindell::runtime {
namespace {

TEST(RunLlamaServerHelp, CombinedOutputAndDeadline) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("brindell_help_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Writes a shell script with mode 0755, so that it can be run directly like a server binary, and
  // returns its path.
  auto script = [&](const char* name, const std::string& body) {
    fs::path p = dir / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, "#!/bin/sh\n" + body, 0755));
    return p.string();
  };
  auto ok =
      RunLlamaServerHelp(base::Context(), script("ok.sh", "echo \"$1 in $(pwd)\"\necho oops >&2\n"), dir.string());
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  // One string shows three things: the script received --help as its first argument, ran in the
  // given folder, and had its error output joined to its normal output.
  EXPECT_EQ(ok.output, "--help in " + dir.string() + "\noops\n");

  // Long enough for a loaded machine to start the shell and let it print.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(3));
  // With exec the shell becomes the sleep itself, so no separate child is left holding the output
  // open once the process is ended.
  auto hung = RunLlamaServerHelp(ctx, script("hang.sh", "echo started\nexec sleep 60\n"), dir.string());
  ASSERT_FALSE(hung.status);
  EXPECT_TRUE(base::Is(hung.status.error(), base::ErrDeadlineExceeded()));
  // Text printed before the deadline is kept even though the call fails.
  EXPECT_EQ(hung.output, "started\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::runtime
