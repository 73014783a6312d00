// The companion-application manager over manifests of its own: loading by
// channel, install from a loopback file server with its events and the
// endpoint written afterwards, start and stop of a fake application, the
// health loop's reports, and the refusals.
#include "manager/app/app_manager.h"

#include "app/base_app.h"
#include "base/crypto.h"
#include "base/embed.h"
#include "base/file.h"
#include "base/text/json.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace brindell::manager::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Prints one line for the log check, then exec turns the shell itself into sleep, so the launched
// PID is the process that has to disappear on stop. The 60 seconds bound how long a leftover could
// live.
constexpr const char* kFakeApp = "#!/bin/sh\necho up\nexec sleep 60\n";

using TempDir = ::brindell::testkit::TempDir;

// Builds a manifest with one version for the platform the tests run on, so an install finds a
// matching download. The executable path has to name an entry of the archive made in SetUp, and
// sha has to be the hash of the bytes served at url.
std::string AppJSON(const std::string& name, const std::string& url, const std::string& sha, json extra = json::object()) {
  auto p = manifest::CurrentPlatform();
  json j = {{"name", name},
            {"display_name", {{"en", name}}},
            {"description", {{"en", "test app"}}},
            {"ui_modes", json::array({{{"type", "web"}, {"label", {{"en", "Web"}}}, {"port", 3000}}})},
            {"architectures",
             json::array({{{"arch", p.arch},
                           {"os", p.os},
                           {"versions", json::array({{{"version", "1.0.0"},
                                                      {"downloads", {{"model_scope", url}}},
                                                      {"file_size", 0},
                                                      {"sha_256", sha},
                                                      {"executable", "bin/fakeapp"}}})}}})}};
  // update works on top-level keys: a key in extra replaces the whole value of that name, without
  // merging into it.
  j.update(extra);
  return j.dump();
}

// Gives each test its own folder, file server, manifests and event bus. A test picks its manifests
// through files_ and tree_, then calls Make and Start; Drain afterwards shows what was published.
class AppManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry sits at the path the manifest calls its executable, and mode 0755 lets it be run
    // after unpacking.
    zip_ = zip::testutil::MakeArchive({{"bin/fakeapp", kFakeApp, false, 0755}}, false);
    server_.ServeBytes("/dl/demo.zip", "demo.zip", zip_);
    // Four cases for the loader: demo is complete and has a config override, hidden belongs to the
    // channel "other" while Make asks for "stable", nullapp gets a factory that returns null, and
    // broken is not JSON at all.
    files_ = {
        {"apps/demo.json",
         AppJSON("demo", server_.URL("/dl/demo.zip"), base::Sha256Hex(zip_),
                 {{"config_overrides", json::array({{{"method", "config_file"},
                                                     {"target", "endpoint.json"},
                                                     {"format", "json"},
                                                     {"mappings", {{"url", "{api_base_url}"}, {"key", "{api_key}"}}}}})}})},
        {"apps/hidden.json", AppJSON("hidden", "", "", {{"channels", {"other"}}})},
        {"apps/nullapp.json", AppJSON("nullapp", "", "")},
        {"apps/broken.json", "{not json"},
    };
    // The tree is handed views of the strings in files_, so those strings must stay in place and
    // unchanged while it is in use.
    tree_ = std::make_unique<base::EmbeddedTree>(std::initializer_list<std::pair<const std::string, std::string_view>>{
        {"apps/demo.json", files_[0].second},
        {"apps/hidden.json", files_[1].second},
        {"apps/nullapp.json", files_[2].second},
        {"apps/broken.json", files_[3].second}});

    config_ = std::make_shared<config::Config>();
    config_->General.DataDir = dir_ / "data";
    config_->General.CacheDir = dir_ / "cache";
    config_->Log.Dir = dir_ / "logs";
    events_ = event::NewEventManager();
    // Subscribed before a manager exists, so nothing a test triggers can be published too early to
    // be seen.
    sub_ = events_->Subscribe(256);
  }

  // Takes tree_ as it is at the time of the call: a test with other manifests has to replace it
  // first. With with_events false the manager never gets a bus.
  std::shared_ptr<AppManager> Make(bool with_events = true) {
    AppManagerOptions o;
    o.channel = "stable";
    o.manifest_loader = manifest::Loader(*tree_, {});
    o.open_folder = [this](const std::string& p) {
      opened_.push_back(p);
      return base::Ok();
    };
    auto m = NewAppManager(config_, logger::ProcessLogger(), std::move(o));
    if (with_events) m->SetEventManager(events_);
    // Registered before the tests call Start, so the loader meets a factory that yields no
    // application.
    m->RegisterFactory("nullapp", [](const manifest::AppManifest&, const std::string&, const std::string&,
                                     const std::string&) { return std::shared_ptr<apps::App>(); });
    return m;
  }

  // The events published since the last call, type by type.
  std::vector<event::Event> Drain() {
    // Takes what is queued now and does not wait, so the tests count on a call having published
    // its events by the time it returns.
    std::vector<event::Event> out;
    while (auto e = sub_.queue->TryReceive()) out.push_back(std::move(*e));
    return out;
  }
  static std::vector<std::string> Types(const std::vector<event::Event>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.Type);
    return out;
  }

  // Declared first and so destroyed last: the data, cache and log paths in config_ lie below it.
  TempDir dir_;
  testkit::FakeServer server_;
  std::string zip_;
  std::vector<std::pair<std::string, std::string>> files_;
  // Declared after files_, so it is destroyed before the strings it was given views of.
  std::unique_ptr<base::EmbeddedTree> tree_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<event::EventManager> events_;
  event::Subscription sub_;
  // Paths received by the open_folder hook. The hook captures the fixture, which therefore has to
  // outlive the manager.
  std::vector<std::string> opened_;
};

TEST_F(AppManagerTest, LoadsOnlyTheAppsTheChannelShowsAndThatCouldBeBuilt) {
  auto m = Make();
  ASSERT_TRUE(m->Start());
  auto list = m->ListApps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "demo");
  EXPECT_EQ(list[0].InstallPath, dir_ / "data/apps/demo");
  EXPECT_EQ(list[0].Capabilities, (std::vector<std::string>{"ui_opener", "model_config_override"}));
  // An app of another channel and one whose factory returned null give the same error as a name
  // that was never there.
  EXPECT_EQ(m->GetApp("hidden").error().message(), "app not found: hidden");
  EXPECT_EQ(m->GetApp("nullapp").error().message(), "app not found: nullapp");

  auto dirs = m->resolveAppDirs("demo");
  EXPECT_EQ(dirs.data, dir_ / "data/apps_data/demo");
  EXPECT_EQ(dirs.log, dir_ / "logs");
  // Changed after Start on the shared config and still honoured: the folders are worked out on
  // each call. Install moves from data/apps/demo to elsewhere/demo.
  config_->Storage.AppsDir = dir_ / "elsewhere";
  EXPECT_EQ(m->resolveAppDirs("demo").install, dir_ / "elsewhere/demo");
}

TEST_F(AppManagerTest, InstallPublishesItsCourseAndPointsTheAppAtOurAPI) {
  auto m = Make();
  ASSERT_TRUE(m->Start());
  // Set before the install, so the override can be written as part of it; the start test covers
  // the other order.
  m->SetAPIEndpoint("http://127.0.0.1:18181", "");
  std::vector<apps::InstallState> seen;
  ASSERT_TRUE(m->InstallApp(base::Context(), "demo", [&](const apps::InstallState& s) { seen.push_back(s); }));

  auto evs = Drain();
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front().Type, "app_installing");
  EXPECT_EQ(evs.front().Data, (json{{"app_name", "demo"}, {"stage", "preparing"}, {"progress", 0}, {"speed", 0}}));
  EXPECT_EQ(evs.back().Type, "app_installed");
  EXPECT_EQ(evs.back().Data, (json{{"app_name", "demo"}}));
  // One event per report of the app, after the manager's own first one.
  EXPECT_EQ(evs.size(), seen.size() + 2);
  // With 3 reports, for example, there are 5 events: the opening one, the three reports and
  // app_installed. Index 5 - 2 = 3 is then the last report.
  EXPECT_EQ(evs[evs.size() - 2].Data["stage"], "completed");

  auto endpoint = base::ParseJSON(base::ReadFile(dir_ / "data/apps_data/demo/endpoint.json").value()).value();
  // The placeholders {api_base_url} and {api_key} of the manifest's mappings are replaced by the
  // two arguments of SetAPIEndpoint.
  EXPECT_EQ(endpoint, (json{{"url", "http://127.0.0.1:18181"}, {"key", ""}}));
  EXPECT_EQ(m->InstallApp(base::Context(), "demo", nullptr).error().message(), "app is already installed: demo");
  EXPECT_TRUE(Drain().empty());
}

TEST_F(AppManagerTest, ASecondInstallWhileOneRunsIsRefused) {
  // The delay of 1500 ms holds the first install in its download long enough for the second call
  // to meet it.
  testkit::FakeServer slow;
  slow.Respond("GET", "/dl/demo.zip", testkit::Reply{.status = 200, .body = zip_, .delay = std::chrono::milliseconds(1500)});
  // The new text and a new tree are both in place before Make, since the old tree was given views
  // of the former text.
  files_[0].second = AppJSON("demo", slow.URL("/dl/demo.zip"), base::Sha256Hex(zip_));
  tree_ = std::make_unique<base::EmbeddedTree>(
      std::initializer_list<std::pair<const std::string, std::string_view>>{{"apps/demo.json", files_[0].second}});
  auto m = Make();
  ASSERT_TRUE(m->Start());
  base::Status first;
  std::thread t([&] { first = m->InstallApp(base::Context(), "demo", nullptr); });
  // A request at the server proves that the first install is under way. Without this wait the main
  // thread could get in first and its call would be the one that runs.
  ASSERT_TRUE(testkit::Eventually([&] { return slow.RequestCount() > 0; }));
  auto second = m->InstallApp(base::Context(), "demo", nullptr);
  // first is written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "app is already being installed: demo");
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_TRUE(m->GetApp("demo").value()->IsInstalled());
}

TEST_F(AppManagerTest, StartsAndStopsWithEventsAndRefusals) {
  auto m = Make();
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->StartApp(base::Context(), "demo").error().message(), "app is not installed: demo");
  ASSERT_TRUE(m->InstallApp(base::Context(), "demo", nullptr));
  // Before the API address is known nothing is written into the app.
  EXPECT_FALSE(fs::exists(dir_ / "data/apps_data/demo/endpoint.json"));
  m->SetAPIEndpoint("http://127.0.0.1:5000", "k");
  // Drops the events of the install, so the next Drain holds those of the start alone.
  Drain();

  ASSERT_TRUE(m->StartApp(base::Context(), "demo"));
  EXPECT_TRUE(fs::exists(dir_ / "data/apps_data/demo/endpoint.json"));
  auto evs = Drain();
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"app_starting", "app_started"}));
  // The port comes from the web entry of ui_modes in AppJSON.
  EXPECT_EQ(evs[1].Data, (json{{"app_name", "demo"}, {"ui_endpoint", "http://127.0.0.1:3000/"}}));
  EXPECT_EQ(m->StartApp(base::Context(), "demo").error().message(), "app is already running: demo");

  auto app = m->GetApp("demo").value();
  // The line comes from a separate process, so it may arrive some time after StartApp has
  // returned.
  ASSERT_TRUE(testkit::Eventually([&] { return app->RecentLogLines() == std::vector<std::string>{"up"}; }));
  // Taken while the app runs, to check later that the process is gone and not just the manager's
  // record of it.
  int pid = app->GetInfo().PIDs.at(0);
  ASSERT_TRUE(m->StopApp(base::Context(), "demo"));
  EXPECT_FALSE(platform::ProcessRunning(pid));
  // A single event also shows that the refused second start above published nothing.
  EXPECT_EQ(Types(Drain()), std::vector<std::string>{"app_stopped"});
  EXPECT_EQ(m->StopApp(base::Context(), "demo").error().message(), "app is not running: demo");

  ASSERT_TRUE(m->OpenAppInstallDir("demo"));
  // The hook gets an absolute path, whatever form the configured data folder has.
  EXPECT_EQ(opened_, std::vector<std::string>{fs::absolute(dir_ / "data/apps/demo").string()});

  ASSERT_TRUE(m->UninstallApp(base::Context(), "demo"));
  EXPECT_EQ(Types(Drain()), std::vector<std::string>{"app_uninstalled"});
  EXPECT_FALSE(fs::exists(dir_ / "data/apps/demo"));
  // After the uninstall the app is still known, hence "not installed" and not "not found".
  EXPECT_EQ(m->OpenAppInstallDir("demo").error().message(), "app is not installed: demo");
}

TEST_F(AppManagerTest, AFailedInstallIsPublished) {
  // The server has no reply set up for this path, so the install fails at the download.
  files_[0].second = AppJSON("demo", server_.URL("/dl/missing.zip"), base::Sha256Hex("x"));
  tree_ = std::make_unique<base::EmbeddedTree>(
      std::initializer_list<std::pair<const std::string, std::string_view>>{{"apps/demo.json", files_[0].second}});
  auto m = Make();
  ASSERT_TRUE(m->Start());
  auto st = m->InstallApp(base::Context(), "demo", nullptr);
  ASSERT_FALSE(st);
  auto evs = Drain();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, "app_error");
  // The event carries the same text the caller gets, so a listener and the caller see one reason.
  EXPECT_EQ(evs.back().Data, (json{{"app_name", "demo"}, {"error", st.error().message()}}));
}

TEST_F(AppManagerTest, UnknownNamesAreRefusedByEveryOperation) {
  auto m = Make();
  ASSERT_TRUE(m->Start());
  base::Context ctx;
  std::vector<base::Status> results = {
      m->InstallApp(ctx, "x", nullptr), m->UninstallApp(ctx, "x"), m->StartApp(ctx, "x"),
      m->StopApp(ctx, "x"),             m->OpenAppUI("x", "web"),  m->OpenAppInstallDir("x"),
      m->OverrideAppModelConfig("x", "http://127.0.0.1:1", ""),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "app not found: x");
  }
  // The name is looked up before anything is published; even InstallApp sends no app_installing
  // for an unknown app.
  EXPECT_TRUE(Drain().empty());
}

TEST_F(AppManagerTest, HealthFailuresAreReportedOncePerMessage) {
  testkit::FakeServer health;
  // One reply per check: the first 503 is reported, the second is the same message and stays
  // silent, 500 is a new message, 204 is healthy and clears the memory without an event, and the
  // last 503 is reported again. Five checks give three messages.
  health.RespondSequence("GET", "/h", {testkit::Reply{.status = 503}, testkit::Reply{.status = 503},
                                       testkit::Reply{.status = 500}, testkit::Reply{.status = 204},
                                       testkit::Reply{.status = 503}});
  auto m = Make();
  // Builds the plain base app but points its health check at the local server. The hook refers to
  // health, which is declared before m and so outlives it.
  m->RegisterFactory("demo", [&](const manifest::AppManifest& man, const std::string& i, const std::string& d,
                                 const std::string& l) -> std::shared_ptr<apps::App> {
    auto a = apps::NewBaseApp("demo", man, i, d, l).value();
    a->SetGetHealthCheckURLHook([&] { return health.URL("/h"); });
    return a;
  });
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->InstallApp(base::Context(), "demo", nullptr));
  m->checkAllAppsHealth();  // not running: not checked
  // This also makes sure that no reply of the sequence is used up before the loop.
  EXPECT_EQ(health.RequestCount(), 0u);
  ASSERT_TRUE(m->StartApp(base::Context(), "demo"));
  Drain();

  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) {
    m->checkAllAppsHealth();
    for (const auto& e : Drain()) {
      EXPECT_EQ(e.Type, "app_health_change");
      EXPECT_EQ(e.Data["healthy"], false);
      messages.push_back(e.Data["message"]);
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"health check returned status 503", "health check returned status 500",
                                                "health check returned status 503"}));
  // Stopping the manager also stops the apps it has running.
  ASSERT_TRUE(m->Stop(base::Context()));
  EXPECT_FALSE(m->GetApp("demo").value()->IsRunning());
}

TEST_F(AppManagerTest, WithoutAnEventBusOperationsStillWork) {
  auto m = Make(false);
  ASSERT_TRUE(m->Start());
  ASSERT_TRUE(m->InstallApp(base::Context(), "demo", nullptr));
  ASSERT_TRUE(m->StartApp(base::Context(), "demo"));
  m->checkAllAppsHealth();
  ASSERT_TRUE(m->StopApp(base::Context(), "demo"));
  // The fixture still listens on its bus, but this manager was never given it.
  EXPECT_TRUE(Drain().empty());
}

}  // namespace
}  // namespace brindell::manager::app
