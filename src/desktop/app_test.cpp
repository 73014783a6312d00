// The product as a user starts it: the brindell executable, headless, with a
// home folder of its own, talked to over loopback and the status socket,
// then stopped with SIGTERM.
#include "base/json.h"
#include "desktop/status_pipe.h"
#include "desktop/test_util.h"
#include "net/client.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "testing/port.h"
#include "testing/wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::BrindellProcess;
using testutil::ChildrenOf;

class DesktopStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("brindell-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".brindell");
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    port_ = testkit::FreeLoopbackPort();
    std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << port_ << "\n";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
  int port_ = 0;
};

TEST_F(DesktopStartTest, BootsServesAndShutsDownInOrderOnSigterm) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  std::string api = b.Address("api");
  ASSERT_EQ(api, "http://127.0.0.1:" + std::to_string(port_) + "/v1");

  net::Client client;
  net::ClientRequest models{"GET", api + "/models"};
  auto r = client.Send(base::Context(), models);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status, 200);
  auto body = base::ParseJSON((*r)->ReadAll().value());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["object"], "list");

  // The statistics summary and the management routes are mounted on the same engine.
  const std::string root = api.substr(0, api.size() - 3);
  for (const std::string& path : {std::string("/v1/model-stats/summary?range=24h"), std::string("/api/benchmarks")}) {
    auto got = client.Send(base::Context(), net::ClientRequest{"GET", root + path});
    ASSERT_TRUE(got) << path;
    EXPECT_EQ((*got)->status, 200) << path << ": " << (*got)->ReadAll().value_or("");
  }

  net::ClientRequest preflight{"OPTIONS", api + "/chat/completions"};
  preflight.header.Set("Origin", "http://localhost:3000");
  preflight.header.Set("Access-Control-Request-Method", "POST");
  auto pre = client.Send(base::Context(), preflight);
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)->status, 204);
  EXPECT_EQ((*pre)->header.Get("Access-Control-Allow-Origin"), "http://localhost:3000");

  // The status socket reports the bound port.
  auto sock = platform::ipc::Connect(home_ / ".brindell" / std::string(kStatusSocketName));
  ASSERT_TRUE(sock) << sock.error().message();
  ASSERT_GT(::send(sock->get(), "/status", 7, MSG_NOSIGNAL), 0);
  pollfd p{sock->get(), POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  std::string reply(8192, '\0');
  reply.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::recv(sock->get(), reply.data(), reply.size(), 0))));
  auto status = base::ParseJSON(reply);
  ASSERT_TRUE(status) << reply;
  EXPECT_EQ((*status)["port"], port_);

  // The panel's services answer through the headless bridge once the boot is done.
  std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  nlohmann::json snapshot;
  ASSERT_TRUE(testkit::Eventually([&] {
    net::ClientRequest call{"POST", panel + "_brindell/call"};
    call.body = R"({"service":"BootService","method":"GetBootSnapshot","args":[]})";
    call.header.Set("Content-Type", "application/json");
    auto answer = client.Send(base::Context(), call);
    if (!answer || (*answer)->status != 200) return false;
    auto j = base::ParseJSON((*answer)->ReadAll().value_or(""));
    if (!j) return false;
    snapshot = (*j)["result"];
    return snapshot.value("done", false);
  }, 30s));
  EXPECT_EQ(snapshot["stage"], "complete");
  EXPECT_EQ(snapshot["progress"], 100);

  // A second launch hands over and exits 0, leaving the first one serving.
  BrindellProcess second(home_);
  ASSERT_TRUE(second.Start({"--headless"}));
  auto [wctx, wcancel] = base::WithTimeout(base::Context(), 30s);
  auto second_exit = second.proc()->Wait(wctx);
  ASSERT_TRUE(second_exit);
  EXPECT_TRUE(second_exit->Success()) << second_exit->String();
  EXPECT_EQ(client.Send(base::Context(), models).value()->status, 200);

  std::vector<pid_t> children = ChildrenOf(b.proc()->pid());
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
  for (pid_t c : children) EXPECT_NE(::kill(c, 0), 0) << "child " << c << " outlived the program";
  EXPECT_FALSE(std::filesystem::exists(home_ / ".brindell" / std::string(kStatusSocketName)));

  std::ifstream log(home_ / ".cache" / "brindell" / "logs" / "Brindell.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  auto at = [&](const std::string& s) { return text.find(s); };
  ASSERT_NE(at("stage=complete"), std::string::npos);
  EXPECT_LT(at("stage=runtimes"), at("stage=api_server"));
  EXPECT_LT(at("stage=api_server"), at("stage=complete"));
  EXPECT_LT(at("stage=complete"), at("Application exiting"));
}

// Whether the process has the window module mapped.
bool MapsWindowModule(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libbrindell-shell-gtk.so") != std::string::npos;
}

base::Status StopWithSigterm(platform::Process& p) {
  if (auto st = p.Signal(SIGTERM); !st) return st;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = p.Wait(ctx);
  if (!exit) return tl::unexpected(exit.error());
  if (!exit->Success()) return base::Err("ended with {}", exit->String());
  return base::Ok();
}

TEST_F(DesktopStartTest, WithoutADisplayTheWindowModuleIsNeverLoaded) {
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({}));  // no --headless, and no display named
  ASSERT_FALSE(b.Address("panel").empty());
  ASSERT_FALSE(b.Address("api").empty());
  EXPECT_FALSE(MapsWindowModule(b.proc()->pid()));
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
}

TEST_F(DesktopStartTest, UnderADisplayTheWindowModuleOpensTheWindow) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
  std::shared_ptr<platform::Process> xvfb;
  std::string display;
  for (int n = 500 + ::getpid() % 400; !xvfb; ++n) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    platform::StartOptions so;
    so.executable = "/usr/bin/Xvfb";
    so.args = {":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-br", "-nolisten", "tcp"};
    auto p = platform::StartProcess(so);
    ASSERT_TRUE(p) << p.error().message();
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    ASSERT_TRUE(testkit::Eventually([&] { return std::filesystem::exists(socket) || !(*p)->Running(); }));
    if (!(*p)->Running()) continue;  // another display took the number first
    xvfb = *p;
    display = ":" + std::to_string(n);
  }
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({}, {"DISPLAY=" + display, "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                           "WEBKIT_DISABLE_DMABUF_RENDERER=1", "LIBGL_ALWAYS_SOFTWARE=1"}));
  ASSERT_FALSE(b.Address("api").empty());
  EXPECT_TRUE(MapsWindowModule(b.proc()->pid()));
  auto stopped = StopWithSigterm(*b.proc());
  EXPECT_TRUE(stopped) << stopped.error().message();
  xvfb->Kill();
}

}  // namespace
}  // namespace brindell::desktop
