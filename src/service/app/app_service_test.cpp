// The panel's service over a real manager: the checks every method makes
// first, the background install followed through events, settings that
// reach the file only when saved, and the shell binding.
#include "service/app/app_service.h"

#include "base/crypto.h"
#include "base/embed.h"
#include "base/file.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace brindell::service::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fresh temporary directory, a local download server and a started manager whose
// catalogue holds a single application, "demo".
class AppServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ can only
    // be set from it after the call.
    std::string tmpl = (fs::temp_directory_path() / "brindell-appsvc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The script prints one line for the log check, then sleeps so that it is still running when a
    // test stops it. Mode 0755 makes it executable.
    std::string zip = zip::testutil::MakeArchive({{"bin/fakeapp", "#!/bin/sh\necho hello\nexec sleep 60\n", false, 0755}}, false);
    server_.ServeBytes("/dl/demo.zip", "demo.zip", zip);
    // The manifest entry carries the platform the test runs on, and its hash is taken from the
    // very bytes the server hands out, so the download matches on any machine.
    auto p = manifest::CurrentPlatform();
    manifest_ = json{{"name", "demo"},
                     {"display_name", {{"en", "Demo"}}},
                     {"description", {{"en", "d"}}},
                     {"ui_modes", json::array()},
                     {"architectures",
                      json::array({{{"arch", p.arch},
                                    {"os", p.os},
                                    {"versions", json::array({{{"version", "1.0.0"},
                                                               {"downloads", {{"model_scope", server_.URL("/dl/demo.zip")}}},
                                                               {"file_size", 0},
                                                               {"sha_256", base::Sha256Hex(zip)},
                                                               {"executable", "bin/fakeapp"}}})}}})}}
                    .dump();
    // The entry is a view into manifest_, so the text has to be in that member before the tree is
    // built. Members are destroyed in reverse order, which also ends tree_ before manifest_.
    tree_ = std::make_unique<base::EmbeddedTree>(
        std::initializer_list<std::pair<const std::string, std::string_view>>{{"apps/demo.json", manifest_}});
    auto cfg = std::make_shared<config::Config>();
    cfg->General.DataDir = (dir_ / "data").string();
    cfg->General.CacheDir = (dir_ / "cache").string();
    cfg->Log.Dir = (dir_ / "logs").string();
    manager::app::AppManagerOptions o;
    o.manifest_loader = manifest::Loader(*tree_, {});
    manager_ = manager::app::NewAppManager(cfg, logger::ProcessLogger(), std::move(o));
    events_ = event::NewEventManager();
    manager_->SetEventManager(events_);
    ASSERT_TRUE(manager_->Start());
    // Subscribing here, before a test can call InstallApp, lets the install test rely on seeing
    // the very first event.
    sub_ = events_->Subscribe(256);
    service_ = std::make_shared<AppService>(manager_, events_, logger::ProcessLogger());
  }
  void TearDown() override {
    // The service goes first: its destructor cancels and waits for running installs, which would
    // otherwise still be using the manager and the directory.
    service_.reset();
    (void)manager_->Stop(base::Context());
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  testkit::FakeServer server_;
  std::string manifest_;
  std::unique_ptr<base::EmbeddedTree> tree_;
  std::shared_ptr<manager::app::AppManager> manager_;
  std::shared_ptr<event::EventManager> events_;
  event::Subscription sub_;
  std::shared_ptr<AppService> service_;
};

TEST_F(AppServiceTest, EveryMethodChecksTheCallFirst) {
  auto [cancelled, cancel] = base::WithCancel(base::Context());
  cancel();
  // A null manager makes the second check reachable, since the fixture's service has one.
  AppService none(nullptr, events_, nullptr);
  // Both the cancelled context and the missing manager apply here. Expecting the context's error
  // fixes the order: cancellation is checked before the manager.
  EXPECT_EQ(none.StartApp(cancelled, "demo").error().message(), cancelled.Err().error().message());
  EXPECT_EQ(none.StartApp(base::Context(), "demo").error().message(), "app manager not ready");
  EXPECT_EQ(none.ListApps(base::Context()).error().message(), "app manager not ready");

  base::Context ctx;
  std::vector<base::Status> empty = {
      service_->InstallApp(ctx, ""),        service_->UninstallApp(ctx, ""), service_->StartApp(ctx, ""),
      service_->StopApp(ctx, ""),           service_->OpenAppInstallDir(ctx, ""),
      service_->SaveAppConfig(ctx, ""),     service_->OverrideModelConfig(ctx, "", "http://127.0.0.1:1", ""),
      service_->OpenAppUI(ctx, "", "web"),
  };
  for (const auto& st : empty) EXPECT_EQ(st.error().message(), "app name is empty");
  // The mode is looked at once the name has passed; with both a name and a mode missing, a caller
  // should not count on this message.
  EXPECT_EQ(service_->OpenAppUI(ctx, "demo", "").error().message(), "ui mode is empty");
  EXPECT_EQ(service_->GetAppLogs(ctx, "nope").error().message(), "app not found: nope");
}

TEST_F(AppServiceTest, InstallRunsInTheBackgroundAndIsFollowedThroughEvents) {
  ASSERT_TRUE(service_->InstallApp(base::Context(), "nope"));  // the failure is only logged
  ASSERT_TRUE(service_->InstallApp(base::Context(), "demo"));
  std::vector<event::Event> evs;
  // Each poll drains what has arrived into evs, so the events are kept in order across polls, and
  // the wait ends when the newest one is "app_installed".
  ASSERT_TRUE(testkit::Eventually([&] {
    while (auto e = sub_.queue->TryReceive()) evs.push_back(*e);
    return !evs.empty() && evs.back().Type == "app_installed";
  }));
  EXPECT_EQ(evs.front().Type, "app_installing");
  EXPECT_EQ(evs.front().Data["stage"], "preparing");
  EXPECT_EQ(evs.front().Data["progress"], 0);

  ASSERT_TRUE(service_->StartApp(base::Context(), "demo"));
  // The child's output reaches the log some time after StartApp returns, hence the polling. A
  // failed result also counts as "not yet".
  ASSERT_TRUE(testkit::Eventually([&] {
    auto lines = service_->GetAppLogs(base::Context(), "demo");
    return lines && *lines == std::vector<std::string>{"hello"};
  }));
  // Without the stop, the script would sleep on for up to a minute.
  ASSERT_TRUE(service_->StopApp(base::Context(), "demo"));
}

TEST_F(AppServiceTest, SettingsReachTheFileOnlyWhenSavedAndSecretsShowMasked) {
  std::string file = (dir_ / "data/apps_data/demo/config.json").string();
  ASSERT_TRUE(service_->SetAppConfig(base::Context(), "demo", json{{"api_key", "sk-0123456789abcdef"}, {"n", 1}}));
  EXPECT_FALSE(fs::exists(file));
  auto shown = service_->GetAppConfig(base::Context(), "demo").value();
  EXPECT_EQ(shown["n"], 1);
  // Only the difference from the real secret is checked, so the form of the mask can change
  // without touching this test.
  EXPECT_NE(shown["api_key"], "sk-0123456789abcdef");
  ASSERT_TRUE(service_->SaveAppConfig(base::Context(), "demo"));
  auto saved = base::ParseJSON(base::ReadFile(file).value()).value();
  // Masking applies to what GetAppConfig returns; the saved file must hold the full key, or the
  // application would be given a masked one.
  EXPECT_EQ(saved["api_key"], "sk-0123456789abcdef");
}

TEST_F(AppServiceTest, TheShellCallsTheMethodsByName) {
  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewAppFrontendService(service_)));
  auto list = registry.Call(base::Context(), "AppService", "ListApps", json::object());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["name"], "demo");
  // A list without entries must arrive as an empty JSON array, not as null.
  EXPECT_EQ((*list)[0]["ui_modes"], json::array());

  // Set and get are two separate calls through the registry, so the value read back shows that the
  // "config" argument reached the service's settings in memory.
  ASSERT_TRUE(registry.Call(base::Context(), "AppService", "SetAppConfig", json{{"name", "demo"}, {"config", {{"x", "y"}}}}));
  auto cfg = registry.Call(base::Context(), "AppService", "GetAppConfig", json{{"name", "demo"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["x"], "y");
  // Nothing installs "demo" in this test, so the start is refused, and the service's message must
  // come through the binding unchanged.
  auto refused = registry.Call(base::Context(), "AppService", "StartApp", json{{"name", "demo"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app is not installed: demo");
}

}  // namespace
}  // namespace brindell::service::app
