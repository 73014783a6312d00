#include "shell/headless.h"

#include "embedded/shell_test_panel.h"
#include "net/client/client.h"
#include "net/http/websocket.h"
#include "platform/process/process.h"
#include "shell/bridge/assets.h"
#include "shell/bridge/bridge.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace brindell::shell {
namespace {

using nlohmann::json;

// Two services: one the page calls, which emits an event, and one the page
// reports to, so the test sees what the page saw.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto demo = std::make_shared<FrontendService>("demo");
    demo->AddMethod("Add", [this](const base::Context&, const json& args) -> base::Result<json> {
      json sum = args.value("a", 0.0) + args.value("b", 0.0);
      app_->Events().Emit("demo:event", json{{"sum", sum}});
      return sum;
    });
    auto report = std::make_shared<FrontendService>("report");
    report->AddMethod("Result", [this](const base::Context&, const json& args) -> base::Result<json> {
      std::lock_guard lock(mu_);
      reports_.push_back(args);
      return json();
    });
    ApplicationOptions o;
    o.Name = "Brindell";
    o.Services = {demo, report};
    o.Assets = NewAssetHandler(embedded::shell_test_panel(),
                               {"<script src=\"/_brindell/runtime.js\"></script>"});
    o.Backend = HeadlessBackend({.Host = "127.0.0.1", .Port = 0, .OnListening = [this](const std::string& url) {
                                   std::lock_guard lock(mu_);
                                   url_ = url;
                                 }});
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    runner_ = std::jthread([this] {
      run_status_ = app_->Run();
      run_done_ = true;
    });
    ASSERT_TRUE(brindell::testkit::Eventually([&] { return !Url().empty(); }));
  }

  void TearDown() override {
    if (app_) app_->Quit();
    if (runner_.joinable()) runner_.join();
    EXPECT_TRUE(run_status_);
  }

  // The address as handed out, with the key in its fragment.
  std::string Url() {
    std::lock_guard lock(mu_);
    return url_;
  }
  // The address without the fragment, and the key the fragment holds.
  std::string Base() {
    std::string url = Url();
    return url.substr(0, url.find('#'));
  }
  std::string Key() {
    std::string url = Url();
    auto at = url.find("#key=");
    return at == std::string::npos ? "" : url.substr(at + 5);
  }
  std::vector<json> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::unique_ptr<Application> app_;
  std::jthread runner_;
  base::Status run_status_ = base::Ok();
  std::atomic<bool> run_done_{false};
  std::mutex mu_;
  std::string url_;
  std::vector<json> reports_;
};

std::optional<std::filesystem::path> FindChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  }
  return std::nullopt;
}

TEST_F(HeadlessTest, ThePanelInChromiumCallsAServiceAndHearsItsEvent) {
  auto chromium = FindChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  char tmpl[] = "/tmp/brindell-chromium-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path profile(tmpl);
  platform::StartOptions so;
  so.executable = *chromium;
  so.args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
             "--disable-extensions", "--user-data-dir=" + profile.string(), Url()};
  auto browser = platform::StartProcess(so);
  ASSERT_TRUE(browser) << browser.error().message();
  bool reported = brindell::testkit::Eventually([&] { return !Reports().empty(); }, std::chrono::seconds(60));
  (*browser)->Kill();
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  ASSERT_TRUE(reported) << "the page reported nothing";
  EXPECT_EQ(Reports()[0], (json{{"sum", 5.0}, {"event", {{"sum", 5.0}}}}));
}

TEST_F(HeadlessTest, WebSocketCarriesCallsAndEventsAndChecksTheOrigin) {
  std::string ws_url = Base() + std::string(kBridgePrefix.substr(1)) + "/ws";
  net::DialOptions foreign;
  foreign.header.Set("Origin", "https://evil.example");
  foreign.header.Set(kPanelKeyHeader, Key());
  EXPECT_FALSE(net::DialWebSocket(base::Context(), ws_url, foreign));

  net::DialOptions keyless;
  keyless.header.Set("Origin", Base().substr(0, Base().size() - 1));
  EXPECT_FALSE(net::DialWebSocket(base::Context(), ws_url, keyless));

  net::DialOptions own = keyless;
  own.header.Set(kPanelKeyHeader, Key());
  auto ws = net::DialWebSocket(base::Context(), ws_url, own);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(
      json{{"kind", "call"}, {"id", 1}, {"service", "demo"}, {"method", "Add"}, {"args", {{"a", 1}, {"b", 2}}}}
          .dump()));
  // The event and the reply both arrive; their order is not fixed.
  std::vector<json> got;
  for (int i = 0; i < 2; ++i) {
    auto msg = (*ws)->Read();
    ASSERT_TRUE(msg) << msg.error().message();
    got.push_back(json::parse(msg->data));
  }
  std::sort(got.begin(), got.end(), [](const json& a, const json& b) { return a["kind"] < b["kind"]; });
  EXPECT_EQ(got[0], (json{{"kind", "event"}, {"name", "demo:event"}, {"data", {{"sum", 3.0}}}}));
  EXPECT_EQ(got[1], (json{{"kind", "reply"}, {"id", 1}, {"result", 3.0}}));
  (*ws)->Abort();
}

TEST_F(HeadlessTest, EventStreamDeliversEmittedEvents) {
  net::Client client;
  net::ClientRequest req;
  req.method = "GET";
  req.url = Base() + std::string(kBridgePrefix.substr(1)) + "/events";
  req.header.Set(kPanelKeyHeader, Key());
  auto [ctx, cancel] = base::WithDeadline(base::Context(), base::Context::Clock::now() + std::chrono::seconds(20));
  auto resp = client.Send(ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  app_->Events().Emit("boot:event", json{{"progress", 10}});
  std::string seen;
  char buf[512];
  while (seen.find("\n\n") == std::string::npos) {
    auto n = (*resp)->Body().Read(buf, sizeof(buf));
    ASSERT_TRUE(n && *n > 0);
    seen.append(buf, *n);
  }
  json want{{"kind", "event"}, {"name", "boot:event"}, {"data", {{"progress", 10}}}};
  EXPECT_EQ(seen, "data: " + want.dump() + "\n\n");
  cancel();
}

TEST_F(HeadlessTest, ATerminateSignalQuitsTheRun) {
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return run_done_.load(); }));
}

TEST_F(HeadlessTest, ServesThePanelWithTheBridgeScript) {
  net::Client client;
  auto page = client.Get(base::Context(), Base());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script src=\"/_brindell/runtime.js\"></script></head>"), std::string::npos);
  auto script = client.Get(base::Context(), Base() + "_brindell/runtime.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, BridgeScript());
}

TEST_F(HeadlessTest, TheAddressCarriesAKeyThatTheSessionTradesForThePortsCookie) {
  ASSERT_EQ(Key().size(), 64u) << Url();
  net::Client client;
  const std::string bridge = Base() + std::string(kBridgePrefix.substr(1));
  auto exchange = [&](const std::string& key) {
    net::ClientRequest req{"POST", bridge + "/session"};
    req.body = json{{"key", key}}.dump();
    req.header.Set("Content-Type", "application/json");
    auto resp = client.Send(base::Context(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? std::move(*resp) : nullptr;
  };
  auto refused = exchange(std::string(Key().size(), '0'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(refused->header.Has("Set-Cookie"));

  auto traded = exchange(Key());
  ASSERT_TRUE(traded);
  EXPECT_EQ(traded->status, 204);
  const std::string port = Base().substr(Base().rfind(':') + 1, Base().size() - Base().rfind(':') - 2);
  const std::string cookie = "brindell_panel_" + port + "=" + Key();
  EXPECT_EQ(traded->header.Get("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  auto call = [&](const std::function<void(net::ClientRequest&)>& edit) {
    net::ClientRequest req{"POST", bridge + "/call"};
    req.body = R"({"service":"demo","method":"Add","args":{"a":1,"b":2}})";
    req.header.Set("Content-Type", "application/json");
    edit(req);
    auto resp = client.Send(base::Context(), req);
    return resp ? (*resp)->status : 0;
  };
  EXPECT_EQ(call([&](net::ClientRequest& r) { r.header.Set("Cookie", cookie); }), 200);
  EXPECT_EQ(call([](net::ClientRequest&) {}), 403);
  // Another panel's cookie on the same host opens nothing here.
  EXPECT_EQ(call([&](net::ClientRequest& r) { r.header.Set("Cookie", "brindell_panel_1=" + Key()); }), 403);
}

}  // namespace
}  // namespace brindell::shell
