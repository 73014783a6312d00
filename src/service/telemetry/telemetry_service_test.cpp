#include "service/telemetry/telemetry_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/telemetry/test_util.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

namespace brindell::service::telemetry {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::TelemetryServer;

class TelemetryServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    svc_.reset();
    server_.reset();
    config::SetBuildValuesForTesting(std::nullopt);
  }

  // The server with edit applied, the build values pointing at it and a started service.
  void Start(const std::function<void(base::Json&, const std::string&)>& edit = nullptr) {
    server_ = std::make_unique<TelemetryServer>(tmp_.path(), edit);
    ASSERT_TRUE(server_->up());
    testutil::PointAccountAt(server_->URL());
    StartService();
  }
  void StartService(const std::string& account_base = "") {
    svc_ = std::make_shared<TelemetryService>((tmp_.path() / "data").string(),
                                              std::make_shared<logger::Logger>(logs_), nullptr, account_base,
                                              [this] { return sharing_.load(); });
    ASSERT_TRUE(svc_->ServiceStartup(base::Context(), {}));
  }
  bool Initialized() {
    for (const auto& r : logs_->AtLeast(logger::Level::kDebug)) {
      if (r.message == "telemetry initialized") return true;
    }
    return false;
  }
  base::Status Track(const std::string& name, nlohmann::json props = nlohmann::json::object()) {
    TelemetryEventInput in;
    in.Name = name;
    in.Category = "app";
    in.Properties = std::move(props);
    return svc_->TrackEvent(base::Context(), in);
  }
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_->AtLeast(logger::Level::kWarn)) out.push_back(r.message);
    return out;
  }

  // A reply held by the fake until Release(name) makes its file: the test,
  // not the clock, decides what happens before the reply arrives.
  std::string Gate(const std::string& name) const { return (tmp_.path() / ("gate-" + name)).string(); }
  void Release(const std::string& name) const { ASSERT_TRUE(base::WriteFileAtomic(Gate(name), "")); }

  std::vector<std::string> PostedNames() {
    std::vector<std::string> names;
    for (const auto& doc : server_->Logs()) names.push_back(testutil::Attribute(doc, "event.name"));
    return names;
  }

  testkit::TempDir tmp_;
  std::atomic<bool> sharing_{true};  // the user's answer to "Share usage statistics"
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::unique_ptr<TelemetryServer> server_;
  std::shared_ptr<TelemetryService> svc_;
};

TEST_F(TelemetryServiceTest, PostsOneRecordPerEventWithHeaders) {
  Start();
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(Track("  Open Page!! ", {{"mode", "/work/"}, {"menu", "chat"}, {"duration_ms", 1500},
                                        {"page_url", "/ignored"}, {"email", "a@b"}}));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  auto logs = server_->Logs();
  ASSERT_EQ(logs.size(), 1u);
  const base::Json& doc = logs[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : testutil::RecordAttributes(doc)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event.domain", "event.name", "event.category", "user.id", "user.name",
                                            "qelt.version", "qelt.channel", "page.url", "trace_id", "duration_ms",
                                            "menu", "mode"}));
  EXPECT_EQ(testutil::Attribute(doc, "event.name"), "Open_Page");
  EXPECT_EQ(testutil::Attribute(doc, "page.url"), "/ignored");
  EXPECT_EQ(testutil::Attribute(doc, "trace_id"), svc_->sessionID());
  EXPECT_EQ(testutil::RecordAttributes(doc)[9].second, (base::Json{{"doubleValue", 1500}}));
  EXPECT_EQ(doc["resourceLogs"][0]["scopeLogs"][0]["scope"]["version"], testutil::kVersion);

  EXPECT_EQ(server_->Requests("GET", "/client/otel/getAddr").size(), 1u);
  for (const auto& r : server_->Requests("POST", "/v1/logs")) {
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
  }
}

// Without the consent nothing reaches the account server or the collector:
// neither the address lookup at start nor an event. The lookup waits for the
// first event tracked with it; what was tracked without it is never sent,
// and taking the consent back stops the posts again.
TEST_F(TelemetryServiceTest, NothingLeavesWithoutTheConsentAndTheLookupWaitsForIt) {
  sharing_ = false;
  Start();
  ASSERT_TRUE(Track("while.off"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  EXPECT_TRUE(server_->Requests("GET", "/client/otel/getAddr").empty());
  EXPECT_FALSE(Initialized());

  sharing_ = true;
  ASSERT_TRUE(Track("first.on"));
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(Track("second.on"));
  ASSERT_TRUE(testkit::Eventually([&] { return server_->Logs().size() == 2; }));
  ASSERT_TRUE(svc_->Flush(base::Context()));

  sharing_ = false;
  ASSERT_TRUE(Track("off.again"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  std::vector<std::string> names = PostedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.on", "second.on"}));
  EXPECT_EQ(server_->Requests("GET", "/client/otel/getAddr").size(), 1u);
}

// Events queued while the address was on its way are dropped when the
// consent is taken back before it comes.
TEST_F(TelemetryServiceTest, ConsentTakenBackBeforeTheAddressDropsTheQueue) {
  Start([&](base::Json& script, const std::string&) { script["routes"][0]["replies"][0]["wait_for"] = Gate("addr"); });
  ASSERT_TRUE(Track("queued"));
  ASSERT_TRUE(testkit::Eventually([&] { return !server_->Requests("GET", "/client/otel/getAddr").empty(); }));
  sharing_ = false;
  ASSERT_TRUE(Track("refused"));
  Release("addr");
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  EXPECT_TRUE(server_->Logs().empty());
}

TEST_F(TelemetryServiceTest, QueuedBeforeTheAddressKeepsTheLast100) {
  Start([&](base::Json& script, const std::string&) { script["routes"][0]["replies"][0]["wait_for"] = Gate("addr"); });
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(Track("e" + std::to_string(i)));
  Release("addr");
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  std::set<std::string> names;
  for (const auto& doc : server_->Logs()) names.insert(testutil::Attribute(doc, "event.name"));
  EXPECT_EQ(names.size(), 100u);
  EXPECT_FALSE(names.contains("e49"));
  EXPECT_TRUE(names.contains("e50"));
  EXPECT_TRUE(names.contains("e149"));
}

TEST_F(TelemetryServiceTest, AnAddressThatCannotBeHadSwitchesTelemetryOff) {
  struct Case {
    const char* what;
    std::function<void(base::Json&, const std::string&)> edit;
    std::string warning;
  } cases[] = {
      {"status 503", [](base::Json& s, const std::string&) { s["routes"][0]["replies"][0]["status"] = 503; },
       "fetch telemetry endpoint failed; telemetry disabled"},
      {"code 404",
       [](base::Json& s, const std::string&) { s["routes"][0]["replies"][0]["json"] = {{"code", 404}, {"msg", "no"}}; },
       "fetch telemetry endpoint failed; telemetry disabled"},
      {"blank httpAddr",
       [](base::Json& s, const std::string&) { s["routes"][0]["replies"][0]["json"]["data"]["httpAddr"] = "  "; },
       "fetch telemetry endpoint failed; telemetry disabled"},
      {"no scheme",
       [](base::Json& s, const std::string& url) {
         s["routes"][0]["replies"][0]["json"]["data"]["httpAddr"] = url.substr(std::string("http://").size());
       },
       "empty telemetry endpoint; telemetry disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    logs_ = std::make_shared<LogCapture>();
    std::filesystem::remove_all(tmp_.path());
    std::filesystem::create_directories(tmp_.path());
    Start(c.edit);
    ASSERT_TRUE(testkit::Eventually([&] { return !Warnings().empty(); }));
    EXPECT_EQ(Warnings(), std::vector<std::string>{c.warning});
    EXPECT_TRUE(Track("later"));
    EXPECT_TRUE(svc_->Flush(base::Context()));
    EXPECT_TRUE(server_->Logs().empty());
  }
}

TEST_F(TelemetryServiceTest, NoAnswerSwitchesTelemetryOff) {
  testutil::PointAccountAt("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  StartService();
  ASSERT_TRUE(testkit::Eventually([&] { return !Warnings().empty(); }));
  EXPECT_EQ(Warnings(), std::vector<std::string>{"fetch telemetry endpoint failed; telemetry disabled"});
  EXPECT_TRUE(Track("later"));
}

// The account server the settings name asks for the collector in place of
// the build's.
TEST_F(TelemetryServiceTest, TheAccountServerSettingNamesTheCollector) {
  server_ = std::make_unique<TelemetryServer>(tmp_.path(), nullptr);
  ASSERT_TRUE(server_->up());
  testutil::PointAccountAt("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  StartService(server_->URL() + "/");
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(Track("set"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  EXPECT_EQ(server_->Requests("GET", "/client/otel/getAddr").size(), 1u);
  EXPECT_EQ(server_->Logs().size(), 1u);
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(TelemetryServiceTest, IdentifyUserHashesLaterRecords) {
  Start();
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(Track("before"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  ASSERT_TRUE(svc_->IdentifyUser(base::Context(), " 42 "));
  ASSERT_TRUE(Track("identified"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  ASSERT_TRUE(svc_->IdentifyUser(base::Context(), ""));
  ASSERT_TRUE(Track("cleared"));
  ASSERT_TRUE(svc_->Flush(base::Context()));
  auto logs = server_->Logs();
  ASSERT_EQ(logs.size(), 3u);
  const std::string hash = base::Sha256Hex(std::string(testutil::kSalt) + "42");
  EXPECT_EQ(testutil::Attribute(logs[0], "user.id"), "");
  EXPECT_EQ(testutil::Attribute(logs[1], "user.id"), hash);
  EXPECT_EQ(testutil::Attribute(logs[1], "user.name"), hash);
  EXPECT_EQ(testutil::Attribute(logs[2], "user.name"), "");
  EXPECT_EQ(testutil::Attribute(logs[0], "trace_id"), testutil::Attribute(logs[2], "trace_id"));
}

TEST_F(TelemetryServiceTest, InstallationIDKeptAcrossRestartsSessionNew) {
  testutil::PointAccountAt("http://127.0.0.1:1");
  StartService();
  const std::string first = svc_->installationID();
  const std::string session = svc_->sessionID();
  EXPECT_TRUE(base::HasPrefix(first, "install-"));
  EXPECT_EQ(first.size(), 40u);
  const auto file = tmp_.path() / "data" / kInstallationIDFile;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StartService();
  EXPECT_EQ(svc_->installationID(), first);
  EXPECT_NE(svc_->sessionID(), session);
  EXPECT_EQ(svc_->sessionID().size(), 40u);

  ASSERT_TRUE(base::WriteFileAtomic(file, " \n"));
  StartService();
  EXPECT_NE(svc_->installationID(), first);
  EXPECT_EQ(base::ReadFile(file).value_or(""), svc_->installationID());
}

TEST_F(TelemetryServiceTest, UnstorableInstallationIDWarnsAndUsesARunID) {
  testutil::PointAccountAt("http://127.0.0.1:1");
  std::filesystem::create_directories(tmp_.path() / "data" / kInstallationIDFile);  // a folder in its place
  StartService();
  EXPECT_TRUE(base::HasPrefix(svc_->installationID(), "install-"));
  auto w = Warnings();
  EXPECT_NE(std::find(w.begin(), w.end(), "telemetry installation id unavailable"), w.end());
}

TEST_F(TelemetryServiceTest, FlushAndShutdownWaitForPostsInFlight) {
  Start([&](base::Json& script, const std::string&) {
    base::Json reply = script["routes"][1]["replies"][0];
    script["routes"][1]["replies"] = base::Json::array();
    for (const char* gate : {"post1", "post2"}) {
      reply["wait_for"] = Gate(gate);
      script["routes"][1]["replies"].push_back(reply);
    }
  });
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(svc_->Flush(ended).error().code(), base::kCanceledCode);

  // A post held by the collector: a flush with a deadline gives up, one
  // without waits for the answer.
  ASSERT_TRUE(Track("slow"));
  ASSERT_TRUE(testkit::Eventually([&] { return server_->Logs().size() == 1; }));
  auto [short_ctx, c2] = base::WithTimeout(base::Context(), 50ms);
  EXPECT_EQ(svc_->Flush(short_ctx).error().code(), base::kDeadlineExceededCode);
  Release("post1");
  EXPECT_TRUE(svc_->Flush(base::Context()));

  // The shutdown waits for a held post; the gate opens once the post is in.
  ASSERT_TRUE(Track("slow2"));
  std::thread opener([&] {
    if (testkit::Eventually([&] { return server_->Logs().size() == 2; })) Release("post2");
  });
  EXPECT_TRUE(svc_->ServiceShutdown(base::Context()));
  opener.join();
  EXPECT_EQ(server_->Logs().size(), 2u);
  for (const auto& r : logs_->AtLeast(logger::Level::kDebug)) EXPECT_NE(r.message, "telemetry post failed");
  // Stopped: later events queue and are never sent.
  ASSERT_TRUE(Track("after"));
  EXPECT_TRUE(svc_->Flush(base::Context()));
  EXPECT_EQ(server_->Logs().size(), 2u);
}

TEST_F(TelemetryServiceTest, StopEndsPostsStillRunning) {
  Start([](base::Json& script, const std::string&) { script["routes"][1]["replies"][0]["delay_ms"] = 60000; });
  ASSERT_TRUE(testkit::Eventually([&] { return Initialized(); }));
  ASSERT_TRUE(Track("stuck"));
  ASSERT_TRUE(testkit::Eventually([&] { return server_->Logs().size() == 1; }));
  svc_->Stop();
  // The post ended by the stop, not by its own deadline.
  std::vector<std::string> errors;
  for (const auto& r : logs_->AtLeast(logger::Level::kDebug)) {
    if (r.message != "telemetry post failed") continue;
    errors.push_back(std::get<std::string>(r.attrs.at(0).value));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("canceled"), std::string::npos) << errors[0];
  EXPECT_TRUE(svc_->Flush(base::Context()));
}

TEST_F(TelemetryServiceTest, TrackEventErrors) {
  testutil::PointAccountAt("http://127.0.0.1:1");
  StartService();
  EXPECT_EQ(Track("!!!").error().message(), "telemetry event name is empty");
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(svc_->TrackEvent(ended, {}).error().code(), base::kCanceledCode);
  EXPECT_EQ(svc_->IdentifyUser(ended, "1").error().code(), base::kCanceledCode);
}

}  // namespace
}  // namespace brindell::service::telemetry
