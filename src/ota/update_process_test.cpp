// The whole update as a user meets it: the built brindell runs from its
// program folder; the update service of this process finds a newer release
// on the fake update server, downloads it and starts the apply helper; the
// helper ends the program, puts the new folder in place and starts it with
// --ota-update; and the new program tells its panel, once, that it was
// updated and to which version.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "net/client/client.h"
#include "ota/test_util.h"
#include "service/ota/ota_service.h"
#include "service/staup_notice/notice.h"
#include "shell/bridge/services.h"

namespace brindell::ota {
namespace {

namespace fs = std::filesystem;
using testutil::kProcessLimit;

// The loopback TCP ports on which pid listens, read from /proc.
std::vector<int> ListeningPorts(pid_t pid) {
  // Joins two tables by socket inode: the links in the process's fd folder name its sockets, and
  // /proc/net/tcp gives the state and local address of each IPv4 socket. A pid that is gone sets
  // ec, so the loop ends and the result is empty.
  std::set<std::string> sockets;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    // A link reads like "socket:[12345]": 8 characters stand before the inode and one after it, so
    // a target of 14 characters yields the 5 from position 8, "12345".
    if (!link_ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !sockets.count(inode)) continue;  // 0A: listening
    // The local field is a hexadecimal address, a colon and the port: "0100007F:1F90" gives
    // 0x1F90, port 8080. Without base 16 the conversion would stop at the first letter.
    ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The panel address of the program pid: the port that serves the bridge.
std::string PanelOf(pid_t pid) {
  std::string panel;
  // The ports are read afresh in each round, since the program may run for a while before it
  // listens. A port that does not answer this path with 200 is passed over; when the limit passes
  // the result is empty, which the caller has to test.
  testkit::Eventually(
      [&] {
        for (int port : ListeningPorts(pid)) {
          const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
          net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(10)});
          auto r = client.Get(base::Context(), url + "_brindell/runtime.js");
          if (r && r->status == 200) panel = url;
        }
        return !panel.empty();
      },
      kProcessLimit, std::chrono::milliseconds(100));
  return panel;
}

// A panel call with the key the program left for scripts in its runtime folder.
base::Result<nlohmann::json> PanelCall(const std::string& panel, const fs::path& runtime_dir,
                                       const std::string& service, const std::string& method) {
  auto key = base::ReadFile(runtime_dir / "brindell-panel-key");
  if (!key) return tl::unexpected(key.error());
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  net::ClientRequest call{"POST", panel + "_brindell/call"};
  call.body = nlohmann::json{{"service", service}, {"method", method}, {"args", nlohmann::json::array()}}.dump();
  call.header.Set("Content-Type", "application/json");
  call.header.Set("X-Brindell-Key", base::TrimSpace(*key));
  auto r = client.Send(base::Context(), call);
  if (!r) return tl::unexpected(r.error());
  // Read before the status is judged, so that a refusal's own text lands in the error message. A
  // failed read counts as an empty body, which does not parse as JSON and so ends as an error too.
  std::string body = (*r)->ReadAll().value_or("");
  auto j = base::ParseJSON(body);
  if ((*r)->status != 200 || !j) return base::Err("{} {}: {}", (*r)->status, method, body);
  return (*j)["result"];
}

// Sets the variable for the rest of the test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change. Only the pointer to name is kept, so it must outlive the object; string literals
  // do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Adds a record of the service's events to the program folder fixture. The emit callback appends
// under mu_, since it may run on a thread other than the test's, and readers go through Events(),
// which hands out a copy.
class UpdateProcessTest : public testutil::ProgramFolderTest {
 protected:
  void TearDown() override {
    // The processes are ended first; then the build values set by PointUpdatesAt are cleared, as
    // they are process-wide and would reach the next test.
    testutil::ProgramFolderTest::TearDown();
    config::SetBuildValuesForTesting(std::nullopt);
  }

  std::vector<base::OrderedJson> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Heard(const std::string& message) {
    for (const auto& e : Events()) {
      if (e["Message"] == message) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::vector<base::OrderedJson> events_;
};

TEST_F(UpdateProcessTest, TheUpdateReplacesTheProgramAndTheNewOneTellsThePanelOnce) {
  // The package repeats the executable of the program folder; only the marker file tells the new
  // folder from the old one. The version v0.7.0 comes from the server's record.
  const fs::path pkg = MakePackage("v2");
  const fs::path server_dir = tmp_.path() / "server";
  fs::create_directories(server_dir);
  testutil::UpdateServer server(server_dir, "v0.7.0", base::ReadFile(pkg).value_or(""));
  ASSERT_TRUE(server.up());
  // Has to come before NewUpdater, which parses the running version from the build values once:
  // v0.6.0 here, so v0.7.0 counts as newer.
  testutil::PointUpdatesAt(server.URL());

  auto target = StartTarget();
  ASSERT_TRUE(target);
  ASSERT_TRUE(testkit::Eventually([&] { return !testkit::ProcessesRunning(exe_).empty(); }, kProcessLimit));

  auto cfg = std::make_shared<config::Config>();
  cfg->General.CacheDir = (tmp_.path() / "cache").string();
  // TearDown looks for leftover helper copies in temp_, so the updater's temporary folder must be
  // this one.
  cfg->Storage.TempDir = temp_.string();
  auto updater = NewUpdater([cfg] { return std::shared_ptr<const config::Config>(cfg); }, nullptr);
  ASSERT_TRUE(updater) << updater.error().message();
  service::ota::OtaServiceOptions options;
  options.emit = [this](const std::string&, const base::OrderedJson& data) {
    std::lock_guard lock(mu_);
    events_.push_back(data);
  };
  options.executable = exe_.string();
  auto svc = service::ota::NewOtaService(service::ota::OtaUpdaterOf(*updater), nullptr,
                                         (home_ / ".brindell").string(), options);
  shell::EventHub hub;
  auto [run_ctx, cancel_run] = base::WithCancel(base::Context());
  ASSERT_TRUE(svc->ServiceStartup(shell::WithApplicationEvents(run_ctx, &hub), {}));
  // The event is sent after ServiceStartup, because a listener set up there would miss an earlier
  // one. The test asks for no check itself and waits for the service to announce the version.
  hub.Emit(shell::kApplicationStartedEvent, nullptr);
  ASSERT_TRUE(testkit::Eventually([&] { return Heard("ota.newVersion"); }, kProcessLimit));

  auto downloaded = svc->DownloadUpdate(base::Context());
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  std::vector<int> progress;
  for (const auto& e : Events()) {
    if (e["Message"] == "ota.downloadProgress") progress.push_back(e["Data"]["progress"].get<int>());
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);

  // The helper starts from this process: the program it starts again gets
  // the user's environment from here.
  ScopedEnv home("HOME", home_.string());
  // PanelCall reads the panel key from this same folder further down, so the restarted program
  // must inherit it.
  ScopedEnv run("XDG_RUNTIME_DIR", (home_ / "run").string());
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  ScopedEnv http("http_proxy", closed);
  ScopedEnv https("https_proxy", closed);
  ScopedEnv loopback("no_proxy", "127.0.0.1,localhost");
  auto applied = svc->DoUpdate(base::Context());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(Heard("ota.updateApplyComplete"));
  EXPECT_TRUE(fs::exists(home_ / ".brindell" / service::staup_notice::kNoticeFileName));

  const pid_t updated = UpdatedProgram();
  ASSERT_NE(updated, 0) << "the new version was not started";
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kProcessLimit);
  ASSERT_TRUE(target->Wait(ctx)) << "the old program still runs";
  EXPECT_EQ(base::ReadFile(program_ / "marker").value_or(""), "v2");

  const std::string panel = PanelOf(updated);
  ASSERT_FALSE(panel.empty()) << "the new program serves no panel";
  auto first = PanelCall(panel, home_ / "run", "StartupNoticeService", "GetPostOtaRestartNotice");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (nlohmann::json{{"show", true},
                                    {"version", "v0.7.0"},
                                    {"release_notes", {{"en", {"Faster model start-up."}}, {"zh-CN", {"模型启动更快。"}}}}}));
  auto second = PanelCall(panel, home_ / "run", "StartupNoticeService", "GetPostOtaRestartNotice");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, (nlohmann::json{{"show", false}, {"version", ""}}));
  EXPECT_FALSE(fs::exists(home_ / ".brindell" / service::staup_notice::kNoticeFileName));

  // The service stops while the hub, the mutex and the event list that its callback uses still
  // exist.
  cancel_run();
  svc->Stop();
  StopUpdatedProgram(updated);
}

}  // namespace
}  // namespace brindell::ota
