// The companion-application routes over HTTP on loopback, through the real
// AppManager holding scripted applications: listing, the background
// install, start, stop and uninstall with the manager's refusals, the UI,
// folder, endpoint and settings actions, and a LAN peer refused on every
// route while LAN access is on.
#include "api/apps_api.h"

#include "api/server_manager.h"
#include "app/settings.h"
#include "base/embed.h"
#include "logger/logger.h"
#include "manager/app/app_manager.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "net/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brindell::api {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// An application without optional capabilities that records what it is asked.
class ScriptedApp : public app::App {
 public:
  // Registers one number and one string setting. The default 3000 is what the config route must
  // show before any write, and the key's value is what the masked answer must differ from.
  ScriptedApp(std::string name, std::string data_dir) : name_(std::move(name)), config_(std::move(data_dir)) {
    config_.RegisterConfig("port", "Port", "number", 3000, {}, "listening port", false, 1, 65535);
    config_.RegisterConfig("api_key", "API key", "string", "sk-secret-value-1234", {}, "key", false, std::nullopt,
                           std::nullopt);
  }

  base::Status CheckHealth() override { return base::Ok(); }
  app::Config& GetConfig() override { return config_; }
  // Values go out through GetAllMasked. A plain GetAll here would put the registered key into the
  // route's answer and fail the listing test, while the port still has to come through as the
  // number 3000.
  std::pair<std::map<std::string, app::ConfigMeta>, Json> GetConfigWithMeta() override {
    return {config_.GetMetas(), config_.GetAllMasked()};
  }
  // Built anew from the flags on each call, so a test that sets installed directly sees it in the
  // next answer. A fresh app reports "not_installed" and "stopped".
  app::AppInfo GetInfo() override {
    app::AppInfo info;
    info.Name = name_;
    info.InstallStatus = installed ? "installed" : "not_installed";
    info.RunStatus = running ? "running" : "stopped";
    return info;
  }
  std::string GetLogFilePath() override { return ""; }
  app::Name GetName() const override { return name_; }
  // Waits for Release (or the context's end) so that a test can see the
  // route answer while the install still runs.
  base::Status Install(const base::Context& ctx, app::InstallCallback) override {
    // Counted before the wait: installs == 1 means that an install has begun, not that it has
    // ended. Tests rely on this to find the install while it is held.
    ++installs;
    std::unique_lock lock(mu_);
    while (!released_) {
      // Nothing notifies cv_ when the context ends, so it is polled. The 10 ms wait bounds how
      // late a cancel is noticed; without this check a held install would end only through
      // Release.
      if (ctx.Done()) return ctx.Err();
      cv_.wait_for(lock, 10ms);
    }
    // Reached only after Release. A cancelled install has returned by then and leaves installed
    // false, which the shutdown test checks.
    installed = true;
    return base::Ok();
  }
  void Release() {
    // released_ is not cleared again, so Release may come before Install, as in the LAN test, or
    // be repeated by TearDown. A later Install then goes straight through.
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool IsInstalled() override { return installed; }
  bool IsRunning() override { return running; }
  base::Status LoadConfig() override { return base::Ok(); }
  std::vector<std::string> RecentLogLines() override { return {"listening on 3000", "ready"}; }
  base::Status SaveConfig() override {
    // Counted before the failure check, so a save that fails counts as well.
    ++saves;
    if (fail_save) return base::Err("disk full");
    return base::Ok();
  }
  // Changes the values in memory only. The saves counter is what shows that the route asked for a
  // save too.
  base::Status SetConfig(const Json& values) override {
    config_.SetAll(values);
    return base::Ok();
  }
  base::Status Start(const base::Context&) override {
    // Counts the starts that reach the application. One refused by the manager leaves the count as
    // it was.
    ++starts;
    running = true;
    return base::Ok();
  }
  base::Status Stop(const base::Context&) override {
    running = false;
    return base::Ok();
  }
  base::Status Uninstall(const base::Context&) override {
    installed = false;
    return base::Ok();
  }

  // Atomic because server and install threads change them while the test thread polls. They are
  // public so that a test can also set a state directly, such as installed without running an
  // install.
  std::atomic<int> installs{0}, starts{0}, saves{0};
  std::atomic<bool> installed{false}, running{false}, fail_save{false};

 private:
  std::string name_;
  app::Config config_;
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;
};

// One with every optional capability.
class CapableApp : public ScriptedApp, public app::UIOpener, public app::ModelConfigOverrider,
                   public app::InstallDirProvider {
 public:
  CapableApp(std::string name, std::string data_dir, std::string install_dir)
      : ScriptedApp(std::move(name), std::move(data_dir)), install_dir_(std::move(install_dir)) {}

  std::vector<app::UIMode> ListUIModes() override { return {{"web", {}, "http://127.0.0.1:3000"}}; }
  // Records the mode as it arrives, so the test sees a default that was filled in before this
  // call: a request without a body shows up here as "desktop".
  base::Status OpenUI(const app::UIType& mode) override {
    std::lock_guard lock(calls_mu);
    opened_modes.push_back(mode);
    return base::Ok();
  }
  app::ModelEndpointConfig GetModelEndpointConfig() override { return {}; }
  base::Status OverrideModelEndpoint(const std::string& url, const std::string& key) override {
    std::lock_guard lock(calls_mu);
    overrides.emplace_back(url, key);
    return base::Ok();
  }
  std::string GetInstallDir() override { return install_dir_; }

  std::mutex calls_mu;  // guards opened_modes and overrides
  std::vector<std::string> opened_modes;
  std::vector<std::pair<std::string, std::string>> overrides;

 private:
  std::string install_dir_;
};

// The single architecture entry is that of the machine running the test, so the manifest offers a
// version wherever the test is built. Both scripted applications use the same shape and differ
// only in name.
std::string AppManifestJSON(const std::string& name) {
  auto p = manifest::CurrentPlatform();
  Json j = {{"name", name},
            {"display_name", {{"en", name}}},
            {"description", {{"en", "test app"}}},
            {"architectures",
             Json::array({{{"arch", p.arch},
                           {"os", p.os},
                           {"versions", Json::array({{{"version", "1.0.0"},
                                                      {"downloads", {{"model_scope", "http://127.0.0.1:1/x.zip"}}},
                                                      {"file_size", 0},
                                                      {"sha_256", ""},
                                                      {"executable", "bin/app"}}})}}})}};
  return j.dump();
}

class AppRoutes : public ::testing::Test {
 protected:
  // Serves the routes on listen_host behind the local-management guard.
  void Serve(bool with_apps = true, const std::string& listen_host = "127.0.0.1") {
    // The process id and the test's name keep tests running at the same time apart. The directory
    // is then cleared, since a process id can come round again and find what an earlier run left.
    root_ = fs::temp_directory_path() / ("brindell-apps-api-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "install");
    // Kept in members because the tree is built from string_views of them. They are declared
    // before tree_, so they are also destroyed after it.
    demo_json_ = AppManifestJSON("demo");
    bare_json_ = AppManifestJSON("bare");
    if (with_apps) {
      tree_ = std::make_unique<base::EmbeddedTree>(std::initializer_list<std::pair<const std::string, std::string_view>>{
          {"apps/demo.json", demo_json_}, {"apps/bare.json", bare_json_}});
    } else {
      tree_ = std::make_unique<base::EmbeddedTree>(std::initializer_list<std::pair<const std::string, std::string_view>>{});
    }
    auto cfg = std::make_shared<config::Config>();
    // Data, cache and logs all lie under root_, so TearDown's single remove_all takes them along.
    cfg->General.DataDir = (root_ / "data").string();
    cfg->General.CacheDir = (root_ / "cache").string();
    cfg->Log.Dir = (root_ / "logs").string();
    manager::app::AppManagerOptions o;
    o.channel = "stable";
    o.manifest_loader = manifest::Loader(*tree_, {});
    // Records the path instead of opening a folder on the desktop. The call comes from the thread
    // serving the request, while the test reads the list on its own, hence the lock.
    o.open_folder = [this](const std::string& p) {
      std::lock_guard lock(mu_);
      opened_folders_.push_back(p);
      return base::Ok();
    };
    apps_ = manager::app::NewAppManager(cfg, logger::ProcessLogger(), std::move(o));
    // The fixture keeps a typed pointer to the object it hands the manager, so a test can read the
    // counters and release the install. demo_ is set only when this factory runs, which is why
    // TearDown checks it for null.
    apps_->RegisterFactory("demo", [this](const manifest::AppManifest&, const std::string&, const std::string& data,
                                          const std::string&) {
      demo_ = std::make_shared<CapableApp>("demo", data, (root_ / "install").string());
      return std::static_pointer_cast<app::App>(demo_);
    });
    apps_->RegisterFactory("bare", [this](const manifest::AppManifest&, const std::string&, const std::string& data,
                                          const std::string&) {
      bare_ = std::make_shared<ScriptedApp>("bare", data);
      return std::static_pointer_cast<app::App>(bare_);
    });
    // The factories have to be registered first. Tests use demo_ as soon as Serve returns, so the
    // applications must have been created by then.
    ASSERT_TRUE(apps_->Start());

    const int port = testkit::FreeLoopbackPort();
    // The port is picked once and captured by value, so the address stays the same each time the
    // manager asks for it.
    server_ = std::make_unique<Manager>([listen_host, port] { return std::pair{listen_host, port}; },
                                        router_.AsHandler(), nullptr, nullptr);
    api_ = std::make_unique<AppAPI>(apps_);
    // The guard needs the server object, so the server is made before the routes. It starts
    // listening only after they are set up, so no request meets a half-filled router.
    api_->SetupRoutes(router_, LocalManagementGuard(*server_, {}));
    server_->Start();
  }

  void TearDown() override {
    // The order matters. A held install is released first so that nothing below has to wait for
    // it; the server stops before api_ goes, so no request is still using the handlers; the
    // manager stops last because background installs work through it.
    if (demo_) demo_->Release();
    if (server_) (void)server_->Stop(base::Context());
    api_.reset();
    if (apps_) (void)apps_->Stop(base::Context());
    // With an error code, a directory that can't be removed doesn't throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A status of 0 means that no response came. body stays null when the response is not JSON, so
  // raw is kept for exact comparisons and failure messages.
  struct Answer {
    int status = 0;
    Json body;
    std::string raw;
  };

  // A call as a local program makes it: JSON bodies, no Origin; headers
  // override that.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    net::Client client;
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->Addr().second) + path;
    // Without a body no Content-Type is set either, so calls such as a bare install also show that
    // the guard doesn't demand one there.
    if (!body.empty()) {
      req.header.Set("Content-Type", "application/json");
      req.body = body;
    }
    // Applied after the default above, so a Content-Type given by the caller replaces the JSON
    // one. The text/plain cases depend on this order.
    for (const auto& [name, value] : headers) req.header.Set(name, value);
    // A route that never answers fails the test after 30 seconds instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto r = client.Do(ctx, req);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void. The next line does the early return.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    Answer a{r->status, Json(), r->body};
    if (auto j = base::ParseJSON(r->body)) a.body = *j;
    return a;
  }

  static Json Status(const char* word) { return {{"status", word}}; }
  static Json Error(const std::string& text) { return {{"error", text}}; }

  fs::path root_;
  std::string demo_json_, bare_json_;
  std::unique_ptr<base::EmbeddedTree> tree_;
  std::shared_ptr<manager::app::AppManager> apps_;
  std::shared_ptr<CapableApp> demo_;
  std::shared_ptr<ScriptedApp> bare_;
  net::Router router_;
  std::unique_ptr<Manager> server_;
  std::unique_ptr<AppAPI> api_;
  std::mutex mu_;  // guards opened_folders_
  std::vector<std::string> opened_folders_;
};

TEST_F(AppRoutes, WithoutApplicationsTheListIsEmpty) {
  Serve(false);
  Answer a = Call("GET", "/api/apps");
  EXPECT_EQ(a.status, 200);
  // Compared as raw text so that the answer has to be an empty array; null or an empty object
  // would not do.
  EXPECT_EQ(a.raw, "[]");
}

TEST_F(AppRoutes, ListsAndShowsApplicationsTheirSettingsAndLogs) {
  Serve();
  Answer list = Call("GET", "/api/apps");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_TRUE(list.body.is_array());
  ASSERT_EQ(list.body.size(), 2u);
  // The tree was given demo first, so this also checks that the list comes in name order.
  EXPECT_EQ(list.body[0]["name"], "bare");
  EXPECT_EQ(list.body[1]["name"], "demo");

  Answer one = Call("GET", "/api/apps/demo");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body["name"], "demo");
  EXPECT_EQ(one.body["install_status"], "not_installed");

  Answer config = Call("GET", "/api/apps/demo/config");
  ASSERT_EQ(config.status, 200) << config.raw;
  EXPECT_EQ(config.body["values"]["port"], 3000);
  EXPECT_NE(config.body["values"]["api_key"], "sk-secret-value-1234") << "secrets are shown masked";
  EXPECT_EQ(config.body["meta"]["port"]["name"], "Port");
  EXPECT_TRUE(config.body["meta"].contains("api_key"));

  Answer logs = Call("GET", "/api/apps/demo/logs");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.body, (Json{{"lines", {"listening on 3000", "ready"}}}));

  for (const char* path : {"/api/apps/nope", "/api/apps/nope/config", "/api/apps/nope/logs"}) {
    Answer a = Call("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, Error("app not found: nope")) << path;
  }
}

TEST_F(AppRoutes, AForeignPageOrAnOversizedBodyReachesNoApplication) {
  Serve();
  // A web page's simple cross-site POST, and the same body without Origin.
  Answer foreign = Call("POST", "/api/apps/demo/install", "{}",
                        {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  // Both the Origin and the Content-Type are wrong here, and the answer is 403, not 415: the
  // foreign origin decides.
  EXPECT_EQ(foreign.status, 403) << foreign.raw;
  EXPECT_TRUE(foreign.body["error"].is_string()) << foreign.raw;
  Answer plain = Call("PUT", "/api/apps/demo/config", R"({"port":"1"})", {{"Content-Type", "text/plain"}});
  // With no Origin only the content type is left to object to, hence 415.
  EXPECT_EQ(plain.status, 415) << plain.raw;
  EXPECT_TRUE(plain.body["error"].is_string()) << plain.raw;

  // 300 MB declared, the client waiting to be asked for it (as curl does):
  // refused at once.
  net::testraw::Raw raw(server_->Addr().second);
  // Only the headers are sent: 314572800 is 300 * 1024 * 1024. A server that answered 100 Continue
  // or waited for the body would not give the 413 expected below.
  raw.Send("POST /api/apps/demo/install HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 314572800\r\nExpect: 100-continue\r\n\r\n");
  auto [head, body] = raw.ReadResponse();
  EXPECT_NE(head.find(" 413 "), std::string::npos) << head;
  EXPECT_EQ(base::ParseJSON(body).value_or(Json()), Error("request body too large")) << body;

  // Sent chunked, with no length declared: the count of what was read trips the same way.
  net::Client client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server_->Addr().second) + "/api/apps/demo/install";
  req.header.Set("Content-Type", "application/json");
  // (1 << 20) + (64 << 10) is 1114112 bytes, 64 KiB above 1 MiB. The request takes a raw pointer
  // to the reader, so big has to stay alive until Do returns.
  auto big = net::StringBody(std::string((1 << 20) + (64 << 10), ' '));
  req.body_reader = big.get();
  auto chunked = client.Do(base::Context(), req);
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(chunked->status, 413) << chunked->body;
  // Checked before the accepted install below, which raises the count to 1.
  EXPECT_EQ(demo_->installs.load(), 0);

  // The panel's page installs.
  Answer panel = Call("POST", "/api/apps/demo/install", "", {{"Origin", "http://localhost:8123"}});
  // A localhost origin is let in although its port, 8123, is not taken from the server's address.
  EXPECT_EQ(panel.body, Status("installing")) << panel.raw;
  // The route answers before the background thread has called Install, so the count has to be
  // awaited.
  ASSERT_TRUE(testkit::Eventually([&] { return demo_->installs.load() == 1; }, 5s));
}

TEST_F(AppRoutes, InstallRunsInTheBackgroundThenStartStopAndUninstall) {
  Serve();
  // The answer comes while the install is still held.
  EXPECT_EQ(Call("POST", "/api/apps/demo/install").body, Status("installing"));
  // Once the count is 1 the install is inside its wait, and only Release or a cancel can end it.
  // The check that installed is still false therefore can't race with it.
  ASSERT_TRUE(testkit::Eventually([&] { return demo_->installs.load() == 1; }, 5s));
  EXPECT_FALSE(demo_->installed.load());
  demo_->Release();
  ASSERT_TRUE(testkit::Eventually([&] { return demo_->installed.load(); }, 5s));

  EXPECT_EQ(Call("POST", "/api/apps/demo/start").body, Status("started"));
  EXPECT_TRUE(demo_->running.load());
  // Asking in the wrong state is the caller's fault: 409, not 500.
  Answer twice = Call("POST", "/api/apps/demo/start");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.body, Error("app is already running: demo"));
  EXPECT_EQ(Call("POST", "/api/apps/demo/stop").body, Status("stopped"));
  EXPECT_FALSE(demo_->running.load());
  Answer stopped = Call("POST", "/api/apps/demo/stop");
  EXPECT_EQ(stopped.status, 409);
  EXPECT_EQ(stopped.body, Error("app is not running: demo"));
  EXPECT_EQ(Call("DELETE", "/api/apps/demo").body, Status("uninstalled"));
  EXPECT_FALSE(demo_->installed.load());
  // Uninstall cleared the flag, so the start is now refused for a different reason than the second
  // start above.
  Answer gone = Call("POST", "/api/apps/demo/start");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, Error("app is not installed: demo"));
  // The refused calls never reached the application: one install and one start are all it saw.
  EXPECT_EQ(demo_->installs.load(), 1);
  EXPECT_EQ(demo_->starts.load(), 1);

  // An unknown name: 404 on the routes that tell the manager's refusals apart.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } unknown[] = {{"POST", "/api/apps/nope/install", 404},          {"POST", "/api/apps/nope/start", 404},
                 {"POST", "/api/apps/nope/stop", 404},             {"DELETE", "/api/apps/nope", 500},
                 {"POST", "/api/apps/nope/open-install-dir", 500}, {"POST", "/api/apps/nope/open-ui", 500},
                 {"PUT", "/api/apps/nope/config", 404}};
  for (const auto& c : unknown) {
    // The PUT carries an empty object, since the settings route answers 400 to a body that is no
    // object and that could hide the status looked for here.
    Answer a = Call(c.method, c.path, std::string(c.method) == "PUT" ? "{}" : "");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, Error("app not found: nope")) << c.method << " " << c.path;
  }
}

TEST_F(AppRoutes, InstallingAnInstalledAppIsAcceptedAndDoesNothing) {
  Serve();
  // Set on the application itself, so no earlier install adds to the count checked below.
  demo_->installed = true;
  Answer again = Call("POST", "/api/apps/demo/install");
  // The answer is sent before the manager's refusal is known, so the caller can't tell this from a
  // real install by the response alone.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, Status("installing"));
  api_.reset();  // waits for the background attempt, which the manager refuses
  // Meaningful only after the wait above; before it, 0 could just mean that the attempt had not
  // run yet.
  EXPECT_EQ(demo_->installs.load(), 0);
  EXPECT_TRUE(demo_->installed.load());
}

TEST_F(AppRoutes, OpensTheUIAndFolderAndRewritesTheEndpoint) {
  Serve();
  // No body, a broken one or an empty mode: the desktop mode.
  EXPECT_EQ(Call("POST", "/api/apps/demo/open-ui").body, Status("opened"));
  EXPECT_EQ(Call("POST", "/api/apps/demo/open-ui", "{broken").body, Status("opened"));
  EXPECT_EQ(Call("POST", "/api/apps/demo/open-ui", R"({"mode":""})").body, Status("opened"));
  EXPECT_EQ(Call("POST", "/api/apps/demo/open-ui", R"({"mode":"web"})").body, Status("opened"));
  {
    std::lock_guard lock(demo_->calls_mu);
    EXPECT_EQ(demo_->opened_modes, (std::vector<std::string>{"desktop", "desktop", "desktop", "web"}));
  }
  // bare is a plain ScriptedApp and does not implement app::UIOpener, so the manager has nothing
  // to hand the request to.
  Answer no_ui = Call("POST", "/api/apps/bare/open-ui");
  EXPECT_EQ(no_ui.status, 500);
  EXPECT_EQ(no_ui.body, Error("app does not support UI: bare"));

  // GetInstallDir would return a path even now; the refusal rests on the installed state alone.
  Answer not_installed = Call("POST", "/api/apps/demo/open-install-dir");
  EXPECT_EQ(not_installed.status, 500);
  EXPECT_EQ(not_installed.body, Error("app is not installed: demo"));
  demo_->installed = true;
  EXPECT_EQ(Call("POST", "/api/apps/demo/open-install-dir").body, Status("opened"));
  {
    std::lock_guard lock(mu_);
    // Exactly one entry: the refused call before it opened nothing.
    EXPECT_EQ(opened_folders_, (std::vector<std::string>{(root_ / "install").string()}));
  }

  // Fields missing from the object are accepted and reach the application as empty strings.
  EXPECT_EQ(Call("POST", "/api/apps/demo/override-model", "{}").body, Status("overridden"));
  EXPECT_EQ(Call("POST", "/api/apps/demo/override-model", R"({"api_base_url":"http://127.0.0.1:9","api_key":"k"})").body,
            Status("overridden"));
  {
    std::lock_guard lock(demo_->calls_mu);
    EXPECT_EQ(demo_->overrides, (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"http://127.0.0.1:9", "k"}}));
  }
  // No body, broken JSON, an array and a key of the wrong type. Unlike open-ui, this route has no
  // default to fall back on, so each of them gets 400.
  for (const char* body : {"", "{broken", "[1]", R"({"api_key":5})"}) {
    EXPECT_EQ(Call("POST", "/api/apps/demo/override-model", body).status, 400) << body;
  }
  Answer no_override = Call("POST", "/api/apps/bare/override-model", "{}");
  EXPECT_EQ(no_override.status, 500);
  EXPECT_EQ(no_override.body, Error("app does not support model config override: bare"));
  Answer unknown = Call("POST", "/api/apps/nope/override-model", "{}");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, Error("app not found: nope"));
}

TEST_F(AppRoutes, SettingsAreSetAndSavedFromAnObjectOnly) {
  Serve();
  // An array and a bare string are valid JSON, so parsing alone would let them pass; the route has
  // to check for an object.
  for (const char* body : {"[1,2]", "{broken", "\"port\""}) {
    Answer a = Call("PUT", "/api/apps/demo/config", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body.contains("error")) << a.raw;
  }
  EXPECT_EQ(demo_->saves.load(), 0);

  EXPECT_EQ(Call("PUT", "/api/apps/demo/config", R"({"port":3100})").body, Status("saved"));
  EXPECT_EQ(demo_->saves.load(), 1);
  // Read back through the application's config, which shows that the value was set there as a
  // number and not only acknowledged.
  EXPECT_EQ(Call("GET", "/api/apps/demo/config").body["values"]["port"], 3100);

  demo_->fail_save = true;
  Answer failed = Call("PUT", "/api/apps/demo/config", R"({"port":3200})");
  EXPECT_EQ(failed.status, 500);
  // The text from SaveConfig reaches the client unchanged.
  EXPECT_EQ(failed.body, Error("disk full"));
}

TEST_F(AppRoutes, ShutdownEndsAnInstallStillRunning) {
  Serve();
  EXPECT_EQ(Call("POST", "/api/apps/demo/install").body, Status("installing"));
  // Waits until the install is really being held. Destroying the routes earlier could end the
  // attempt before it began and prove nothing.
  ASSERT_TRUE(testkit::Eventually([&] { return demo_->installs.load() == 1; }, 5s));
  std::atomic<bool> gone{false};
  // Runs on its own thread so that a destructor which never returns shows up as a timeout below
  // instead of blocking the test.
  std::thread t([&] {
    api_.reset();
    gone = true;
  });
  const bool ended = testkit::Eventually([&] { return gone.load(); }, 5s);
  if (!ended) demo_->Release();  // lets the thread finish so the test can report
  // Joined before the checks, because a std::thread destroyed while still joinable ends the
  // process.
  t.join();
  EXPECT_TRUE(ended) << "the install outlived the routes";
  // Still false, so the install ended through its context and not by being released.
  EXPECT_FALSE(demo_->installed.load());
}

TEST_F(AppRoutes, ALANPeerIsRefusedOnEveryRouteWhileLANAccessIsOn) {
  Serve(true, "0.0.0.0");
  // A precondition: the refusals below are to be seen with the server open to the network.
  ASSERT_FALSE(server_->LoopbackOnly());
  // Released in advance so that the install let through from loopback at the end doesn't stay
  // held.
  demo_->Release();
  struct Route {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"GET", "/api/apps", ""},
      {"GET", "/api/apps/demo", ""},
      {"POST", "/api/apps/demo/install", ""},
      {"DELETE", "/api/apps/demo", ""},
      {"POST", "/api/apps/demo/start", ""},
      {"POST", "/api/apps/demo/stop", ""},
      {"POST", "/api/apps/demo/open-ui", ""},
      {"POST", "/api/apps/demo/open-install-dir", ""},
      {"GET", "/api/apps/demo/config", ""},
      {"PUT", "/api/apps/demo/config", R"({"port":4000})"},
      {"GET", "/api/apps/demo/logs", ""},
      {"POST", "/api/apps/demo/override-model", R"({"api_base_url":"http://evil"})"},
  };
  // Goes straight to the router with an invented peer address, since a real connection from the
  // test itself would come from loopback.
  auto call = [&](const Route& route, const char* peer) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(route.method, route.target, route.body);
    // Bodies are labelled as JSON so that a refusal can only be due to the peer and not to the
    // media type.
    if (*route.body != '\0') r.header.Set("Content-Type", "application/json");
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    router_.ServeHTTP(w, r);
    return w.StatusCode();
  };
  for (const auto& route : routes) {
    // Two private IPv4 addresses, the first of them again in its IPv4-mapped IPv6 form, and a
    // link-local IPv6 address. With 12 routes this makes 48 requests, all expected to get 403.
    for (const char* peer : {"192.168.1.20", "10.0.0.7", "::ffff:192.168.1.20", "fe80::1"}) {
      EXPECT_EQ(call(route, peer), 403) << route.method << " " << route.target << " from " << peer;
    }
  }
  // A 403 alone would not show that the handler was skipped; the untouched counters and lists do.
  EXPECT_EQ(demo_->installs.load(), 0);
  EXPECT_EQ(demo_->saves.load(), 0);
  {
    std::lock_guard lock(demo_->calls_mu);
    EXPECT_TRUE(demo_->opened_modes.empty());
    EXPECT_TRUE(demo_->overrides.empty());
  }
  // A loopback peer gets through (the answers themselves may be refusals).
  for (const auto& route : routes) {
    // The background install races with the calls after it, so start or delete may succeed or be
    // refused. Only the absence of 403 is certain.
    EXPECT_NE(call(route, "127.0.0.1"), 403) << route.method << " " << route.target;
  }
  ASSERT_TRUE(testkit::Eventually([&] { return demo_->installs.load() == 1; }, 5s));
  // The settings PUT is the one row that saves, so a single save is expected.
  EXPECT_EQ(demo_->saves.load(), 1);
}

}  // namespace
}  // namespace brindell::api
