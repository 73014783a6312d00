// SillyTavern's hooks (program folder, port and config patch, connection
// file, the node start) and the sibling product's process following.
#include "app/sillytavern.h"

#include "app/dornicbox.h"
#include "app/test_util.h"
#include "base/file.h"
#include "base/text/json.h"
#include "downloader/downloader.h"
#include "manifest/loader.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>

namespace brindell::app {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::WriteFile;

class SillyTavernTest : public ::testing::Test {
 protected:
  std::shared_ptr<SillyTavernApp> Make(const std::string& exe = "SillyTavern.exe") {
    auto m = testutil::HostManifest("sillytavern", "https://example.invalid/st.zip", "", exe);
    m.ui_modes = std::vector<manifest::UIModeDef>{{"desktop", manifest::LocalizedText{{"en", "Open"}}, "", 0, "", true}};
    return std::dynamic_pointer_cast<SillyTavernApp>(NewSillyTavernApp(m, dir_ / "install", dir_ / "data", dir_ / "logs"));
  }
  std::string Yaml() { return dir_ / "install/resources/app/config.yaml"; }
  TempDir dir_;
};

TEST_F(SillyTavernTest, FindsTheProgramFolderAndDetectsTheInstall) {
  auto none = Make();
  EXPECT_FALSE(none->IsInstalled());
  EXPECT_EQ(none->exeDir(), dir_ / "install");

  WriteFile(dir_ / "install/SillyTavern-portable/SillyTavern.exe", "x", 0755);
  EXPECT_EQ(Make()->exeDir(), dir_ / "install/SillyTavern-portable");
  EXPECT_TRUE(Make()->IsInstalled());
  WriteFile(dir_ / "install/SillyTavern.exe", "x", 0755);
  EXPECT_EQ(Make()->exeDir(), dir_ / "install");
}

TEST_F(SillyTavernTest, BeforeTheFirstStartOnlyTheDesktopModeShows) {
  auto app = Make();
  AppInfo info = app->GetInfo();
  EXPECT_EQ(info.Capabilities, std::vector<std::string>{"ui_opener"});
  EXPECT_EQ(app->getHealthCheckURL(), "");
  EXPECT_EQ(app->OpenUI("desktop").error().message(), "desktop UI mode is not yet supported");
}

TEST_F(SillyTavernTest, EveryStartTakesAFreshPortAndTurnsTheBrowserLaunchOff) {
  WriteFile(Yaml(), "# comment\nlisten: false\nport: 8000\nbrowserLaunch:\n  browser: default\n  enabled: true\n");
  auto app = Make();
  ASSERT_TRUE(app->beforeStart(base::Context()));
  ASSERT_GT(app->port(), 0);
  YAML::Node y = YAML::LoadFile(Yaml());
  EXPECT_EQ(y["port"].as<int>(), app->port());
  EXPECT_EQ(y["browserLaunch"]["browser"].as<std::string>(), "default");
  EXPECT_FALSE(y["browserLaunch"]["enabled"].as<bool>());
  EXPECT_FALSE(y["listen"].as<bool>());
  EXPECT_EQ(app->getHealthCheckURL(), fmt::format("http://127.0.0.1:{}/", app->port()));

  WriteFile(Yaml(), "port: 1\n");
  ASSERT_TRUE(app->beforeStart(base::Context()));
  y = YAML::LoadFile(Yaml());
  ASSERT_TRUE(y["browserLaunch"].IsMap());
  EXPECT_EQ(y["browserLaunch"].size(), 0u);

  // A missing file only costs a warning.
  fs::remove(Yaml());
  EXPECT_TRUE(app->beforeStart(base::Context()));
  EXPECT_FALSE(app->patchConfigYAML(Yaml()));
}

TEST_F(SillyTavernTest, TheConnectionFileCarriesTheStoredEndpoint) {
  auto app = Make();
  std::string file = dir_ / "install/resources/app/data/default-user/brindell-connection.json";
  app->writeConnectionJSON();
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(app->SetConfig(nlohmann::json{{"api_key", "k-123"}}));
  app->writeConnectionJSON();
  auto j = base::ParseJSON(base::ReadFile(file).value()).value();
  EXPECT_EQ(j, (nlohmann::json{{"api_base_url", ""}, {"api_key", "k-123"}}));
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SillyTavernTest, TheSourceBuildRunsServerJsWithNodeByAbsolutePath) {
  std::string root = dir_ / "install/SillyTavern-1.0.0";
  WriteFile(root + "/server.js", "// the program\n");
  WriteFile(root + "/node/bin/node", "#!/bin/sh\necho \"node $*\"\ngrep '^port:' config.yaml\n", 0755);
  WriteFile(root + "/config.yaml", "port: 8000\n");
  auto app = Make("server.js");
  ASSERT_TRUE(app->IsInstalled());
  EXPECT_EQ(app->appRoot(), root);

  auto cmd = app->buildStartCommand().value();
  EXPECT_EQ(cmd.Path, root + "/node/bin/node");
  EXPECT_EQ(cmd.Args, std::vector<std::string>{root + "/server.js"});

  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return app->RecentLogLines().size() == 2; }));
  EXPECT_EQ(app->RecentLogLines()[0], "node " + root + "/server.js");
  EXPECT_EQ(app->RecentLogLines()[1], fmt::format("port: {}", app->port()));
}

TEST(SillyTavernManifestTest, TheShippedManifestHasNoBuildForThisHost) {
  TempDir dir;
  auto m = manifest::NewManifestLoader({}).LoadAppManifest("sillytavern").value();
  auto app = NewSillyTavernApp(m, dir / "i", dir / "d", dir / "l");
  ASSERT_TRUE(app);
  EXPECT_EQ(std::dynamic_pointer_cast<SillyTavernApp>(app)->currentVersion(), nullptr);
}

class DornicboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("LOCALAPPDATA");
    if (old != nullptr) saved_ = old;
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }
  std::shared_ptr<DornicboxApp> Make() {
    auto m = testutil::HostManifest("dornicbox", "https://example.invalid/setup.exe", "", "Dornicbox.exe");
    auto app = std::dynamic_pointer_cast<DornicboxApp>(NewDornicboxApp(m, dir_ / "base", dir_ / "data", dir_ / "logs"));
    app->monitor_first_wait = std::chrono::milliseconds(200);
    app->monitor_interval = std::chrono::milliseconds(100);
    return app;
  }
  std::string Exe() { return dir_ / "Programs/Dornicbox/Dornicbox.exe"; }
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(DornicboxTest, LaunchesFollowsAndStopsTheInstalledProgram) {
  auto absent = Make();
  EXPECT_FALSE(absent->IsInstalled());
  EXPECT_EQ(absent->GetInstallDir(), dir_ / "Programs/Dornicbox");

  fs::create_directories(fs::path(Exe()).parent_path());
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-app", Exe());
  auto app = Make();
  ASSERT_TRUE(app->IsInstalled());
  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return app->IsRunning(); }));
  EXPECT_EQ(app->GetInfo().RunStatus, "running");
  EXPECT_TRUE(app->GetInfo().PIDs.empty());

  // A second object (a restart of Brindell) adopts the running program.
  auto again = Make();
  ASSERT_TRUE(again->Start(base::Context()));
  EXPECT_EQ(again->GetInfo().RunStatus, "running");

  ASSERT_TRUE(app->Stop(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return !again->IsRunning(); }));
  EXPECT_EQ(app->GetInfo().RunStatus, "stopped");
  ASSERT_TRUE(testkit::Eventually([&] { return again->runStatus() == "stopped"; }));
}

TEST_F(DornicboxTest, AProgramThatEndsAtOnceIsReportedStopped) {
  WriteFile(Exe(), "#!/bin/sh\nexit 0\n", 0755);
  auto app = Make();
  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return app->runStatus() == "stopped"; }));
}

TEST_F(DornicboxTest, UninstallRemovesTheProgramAndTheInstallerFolder) {
  WriteFile(Exe(), "x", 0755);
  WriteFile(dir_ / "base/setup.exe", "installer");
  auto app = Make();
  ASSERT_TRUE(app->Uninstall(base::Context()));
  EXPECT_FALSE(fs::exists(dir_ / "Programs/Dornicbox"));
  EXPECT_FALSE(fs::exists(dir_ / "base"));
  EXPECT_FALSE(app->IsInstalled());
}

TEST_F(DornicboxTest, TheInstallerIsWindowsOnly) {
  auto app = Make();
  EXPECT_EQ(app->Install(base::Context(), nullptr).error().message(), "downloader not configured for app dornicbox");
  downloader::Options o;
  o.CacheDir = dir_ / "dlcache";
  app->SetDownloader(std::make_shared<downloader::HTTPDownloader>(o));
  auto st = app->Install(base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the Dornicbox installer is only available on Windows (this is linux)");
  EXPECT_EQ(app->GetInfo().InstallStatus, "error");
}

}  // namespace
}  // namespace brindell::app
