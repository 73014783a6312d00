// BaseApp end to end: installs from a loopback file server, a fake
// application (a shell script) started, logged, health-checked and stopped.
#include "app/base_app.h"

#include "app/test_util.h"
#include "base/crypto.h"
#include "base/file.h"
#include "downloader/downloader.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::app {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using zip::testutil::MakeArchive;
using zip::testutil::ZipItem;

// Prints to both streams, then waits to be stopped.
constexpr const char* kFakeApp = "#!/bin/sh\necho \"fake app up in $(pwd)\"\necho 'warming' >&2\nexec sleep 60\n";

class BaseAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloader::Options o;
    o.CacheDir = dir_ / "dlcache";
    downloader_ = std::make_shared<downloader::HTTPDownloader>(o);
  }

  std::shared_ptr<BaseApp> Make(const std::string& url, const std::string& sha, const std::string& exe) {
    auto app = NewBaseApp("demo", testutil::HostManifest("demo", url, sha, exe), dir_ / "install", dir_ / "data",
                          dir_ / "logs")
                   .value();
    app->SetDownloader(downloader_);
    return app;
  }

  // Installs a zip holding the fake application under bin/fakeapp.
  std::shared_ptr<BaseApp> Installed() {
    std::string zip = MakeArchive({{"bin/fakeapp", kFakeApp, false, 0755}}, false);
    server_.ServeBytes("/dl/demo.zip", "demo.zip", zip);
    auto app = Make(server_.URL("/dl/demo.zip"), base::Sha256Hex(zip), "bin/fakeapp");
    EXPECT_TRUE(app->Install(base::Context(), nullptr));
    return app;
  }

  TempDir dir_;
  testkit::FakeServer server_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
};

TEST_F(BaseAppTest, InstallsAZipCheckedBySHA256) {
  std::string zip = MakeArchive({{"app/", "", true}, {"app/run.sh", kFakeApp, false, 0755}, {"README", "hi"}}, false);
  server_.ServeBytes("/dl/demo.zip", "demo.zip", zip);
  // The digest in upper case matches the computed lower-case one.
  auto app = Make(server_.URL("/dl/demo.zip?sig=abc"), base::ToUpperASCII(base::Sha256Hex(zip)), "app/run.sh");
  std::vector<InstallState> states;
  ASSERT_TRUE(app->Install(base::Context(), [&](const InstallState& s) { states.push_back(s); }));

  EXPECT_TRUE(app->IsInstalled());
  EXPECT_EQ(base::ReadFile(dir_ / "install/README").value(), "hi");
  EXPECT_FALSE(fs::exists(dir_ / "install/demo.zip"));  // the archive is removed once unpacked
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front(), (InstallState{"downloading", 0, "准备安装", "preparing", 0}));
  std::vector<std::string> stages;
  for (const auto& s : states) stages.push_back(s.Stage);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "downloading"), stages.end());
  EXPECT_EQ(states[states.size() - 3], (InstallState{"installing", 95, "校验文件", "extracting", 0}));
  EXPECT_EQ(states[states.size() - 2].Progress, 96);
  EXPECT_EQ(states.back(), (InstallState{"installed", 100, "安装完成", "completed", 0}));
}

TEST_F(BaseAppTest, AFileThatIsNotTheOneNamedIsRemoved) {
  server_.ServeBytes("/dl/tool.bin", "tool.bin", "tampered");
  auto app = Make(server_.URL("/dl/tool.bin"), base::Sha256Hex("original"), "tool.bin");
  auto st = app->Install(base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "checksum verification failed: SHA256 mismatch: expected " +
                                      base::Sha256Hex("original") + ", got " + base::Sha256Hex("tampered"));
  EXPECT_EQ(app->GetInfo().InstallStatus, "error");
  EXPECT_FALSE(fs::exists(dir_ / "install/tool.bin"));
}

TEST_F(BaseAppTest, WithoutADigestOnlyHTTPSIsFetched) {
  server_.ServeBytes("/dl/tool.bin", "tool.bin", "x");
  auto app = Make(server_.URL("/dl/tool.bin"), "", "tool.bin");
  auto st = app->Install(base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "download URL must use https when the manifest gives no SHA-256: " + server_.URL("/dl/tool.bin"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BaseAppTest, AnArchiveThatClimbsOutIsRefused) {
  std::string zip = MakeArchive({{"ok.txt", "fine"}, {"../../escaped.txt", "evil"}}, false);
  server_.ServeBytes("/dl/evil.zip", "evil.zip", zip);
  auto app = Make(server_.URL("/dl/evil.zip"), base::Sha256Hex(zip), "ok.txt");
  auto st = app->Install(base::Context(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "extraction failed: ")) << st.error().message();
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));
  EXPECT_EQ(app->GetInfo().InstallStatus, "error");
}

TEST_F(BaseAppTest, AnInstallerStaysUnderItsURLPathName) {
  server_.ServeBytes("/dl/setup.exe", "setup.exe", "installer");
  auto app = Make(server_.URL("/dl/setup.exe?token=x/y.zip"), base::Sha256Hex("installer"), "setup.exe");
  ASSERT_TRUE(app->Install(base::Context(), nullptr));
  EXPECT_EQ(base::ReadFile(dir_ / "install/setup.exe").value(), "installer");
}

TEST_F(BaseAppTest, StartsLogsChecksHealthAndStops) {
  auto app = Installed();
  ASSERT_TRUE(app->IsInstalled());
  testkit::FakeServer health;
  health.RespondSequence("GET", "/ready", {testkit::Reply{.status = 204}, testkit::Reply{.status = 503}});
  app->SetGetHealthCheckURLHook([&] { return health.URL("/ready"); });

  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return app->RecentLogLines().size() == 2; }));
  auto lines = app->RecentLogLines();
  EXPECT_EQ(lines[0], "fake app up in " + fs::absolute(dir_ / "install").string());
  EXPECT_EQ(lines[1], "warming");
  EXPECT_EQ(app->GetLogFilePath(), dir_ / "logs/apps/demo/demo.log");

  AppInfo info = app->GetInfo();
  EXPECT_EQ(info.RunStatus, "running");
  ASSERT_EQ(info.PIDs.size(), 1u);
  EXPECT_TRUE(info.StartTime.has_value());
  EXPECT_EQ(info.Capabilities, std::vector<std::string>{"health_check"});
  // It may outlive us: a session of its own, and its output goes to the log
  // file itself, not through a pipe that would break when we exit.
  EXPECT_EQ(::getsid(info.PIDs[0]), info.PIDs[0]);
  for (int fd : {1, 2}) {
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", info.PIDs[0], fd)), dir_ / "logs/apps/demo/demo.log");
  }

  EXPECT_TRUE(app->CheckHealth());
  auto sick = app->CheckHealth();
  ASSERT_FALSE(sick);
  EXPECT_EQ(sick.error().message(), "health check returned status 503");

  // The manager refuses this; here the process manager does.
  auto again = app->Start(base::Context());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("process already running (pid={})", info.PIDs[0]));
  EXPECT_EQ(app->GetInfo().RunStatus, "error");

  ASSERT_TRUE(app->Stop(base::Context()));
  EXPECT_FALSE(app->IsRunning());
  EXPECT_FALSE(platform::ProcessRunning(info.PIDs[0]));
  EXPECT_EQ(app->CheckHealth().error().message(), "process is not running");
  AppInfo stopped = app->GetInfo();
  EXPECT_EQ(stopped.RunStatus, "stopped");
  EXPECT_TRUE(stopped.PIDs.empty());
}

TEST_F(BaseAppTest, AProcessThatEndsByItselfIsSeenStopped) {
  std::string zip = MakeArchive({{"quick", "#!/bin/sh\necho bye\n", false, 0755}}, false);
  server_.ServeBytes("/dl/q.zip", "q.zip", zip);
  auto app = Make(server_.URL("/dl/q.zip"), base::Sha256Hex(zip), "quick");
  ASSERT_TRUE(app->Install(base::Context(), nullptr));
  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return app->GetInfo().RunStatus == "stopped"; }));
  EXPECT_EQ(app->RecentLogLines(), std::vector<std::string>{"bye"});
  // The next start rotates the log: the ring shows only the new run.
  ASSERT_TRUE(app->Start(base::Context()));
  ASSERT_TRUE(testkit::Eventually([&] { return !app->IsRunning(); }));
  EXPECT_EQ(app->RecentLogLines(), std::vector<std::string>{"bye"});
  EXPECT_EQ(base::ReadFile(dir_ / "logs/apps/demo/demo-prev.log").value(), "bye\n");
}

TEST_F(BaseAppTest, StartNeedsAFinishedInstall) {
  auto app = Make("https://example.invalid/a.zip", "", "a");
  auto st = app->Start(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "app is not installed (status=not_installed)");
  app->setInstallStatus(kInstallStatusDownloading);
  EXPECT_EQ(app->Start(base::Context()).error().message(), "app is not installed (status=downloading)");
  app->SetDownloader(nullptr);
  EXPECT_EQ(app->Install(base::Context(), nullptr).error().message(), "downloader not configured for app demo");
}

TEST_F(BaseAppTest, UninstallStopsTheAppAndRemovesItsFolder) {
  auto app = Installed();
  ASSERT_TRUE(app->Start(base::Context()));
  int pid = app->GetInfo().PIDs.at(0);
  ASSERT_TRUE(app->Uninstall(base::Context()));
  EXPECT_FALSE(platform::ProcessRunning(pid));
  EXPECT_FALSE(fs::exists(dir_ / "install"));
  EXPECT_FALSE(app->IsInstalled());
  EXPECT_TRUE(fs::exists(dir_ / "logs/apps/demo/demo.log"));
}

TEST_F(BaseAppTest, DetectionFindsAnExecutableAlreadyInPlace) {
  auto app = Make("https://example.invalid/a.zip", "", "bin/tool");
  app->checkInstallationStatus();
  EXPECT_FALSE(app->IsInstalled());
  testutil::WriteFile(dir_ / "install/bin/tool", "x", 0755);
  app->checkInstallationStatus();
  EXPECT_TRUE(app->IsInstalled());
}

TEST(UIModesTest, WebModesGetALocalEndpoint) {
  TempDir dir;
  auto m = testutil::HostManifest("demo", "", "", "");
  m.ui_modes = std::vector<manifest::UIModeDef>{{"web", manifest::LocalizedText{{"en", "Web"}}, "", 3000, "", false},
                                                {"web", {}, "", 0, "/x", false},
                                                {"web", {}, "", 8000, "/ui", false},
                                                {"desktop", {}, "", 0, "", false}};
  auto app = NewBaseApp("demo", m, dir / "i", dir / "d", dir / "l").value();
  auto modes = app->ListUIModes();
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0].Endpoint, "http://127.0.0.1:3000/");
  EXPECT_EQ(modes[1].Endpoint, "");
  EXPECT_EQ(modes[2].Endpoint, "http://127.0.0.1:8000/ui");
  EXPECT_EQ(app->GetInfo().Capabilities, std::vector<std::string>{"ui_opener"});
  EXPECT_EQ(app->OpenUI("cli").error().message(), "CLI UI mode: please use the command line directly");
  EXPECT_EQ(app->OpenUI("desktop").error().message(), "desktop UI mode is not yet supported");
  EXPECT_EQ(app->OpenUI("vr").error().message(), "unknown UI mode: vr");
}

}  // namespace
}  // namespace brindell::app
