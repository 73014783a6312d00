// The IM gateway answers a WeChat user through the program's own API where
// it listens at each message. The configured API port is held by another
// program at start (the server takes the next free one), and the port is
// then changed in the settings while the binding is live: every answer
// comes from the fake llama engine through the program, and whoever holds
// the configured or the earlier port hears nothing of the conversation.
// WeChat is tools/fake-ilink-server, whose QR login confirms at once.
#include "desktop/wechat_test_util.h"
#include "net/server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <mutex>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::BootDone;
using testutil::BrindellProcess;
using testutil::PanelCall;

constexpr const char* kGatewayBotToken = "bot-secret-token-5";
constexpr const char* kGatewayAnswer = "Green tea is steamed.";

// Another program on a loopback port: it records what reaches it and answers 404.
class PortHolder {
 public:
  explicit PortHolder(int port = 0)
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          {
            std::lock_guard lock(mu_);
            heard_.push_back(r.method + " " + r.target);
          }
          w.WriteHeader(404);
        }) {
    auto bound = server_.Listen("127.0.0.1", port);
    if (bound) port_ = bound->port;
  }
  int port() const { return port_; }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  std::mutex mu_;  // guards heard_
  std::vector<std::string> heard_;
  net::Server server_;
  int port_ = 0;
};

int URLPort(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

bool APIServesOn(int port) {
  net::Client client(net::ClientOptions{.timeout = 5s});
  auto r = client.Do(base::Context(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/models"});
  return r && r->status == 200;
}

// The program's log lines that mention wechat, for a failure's message.
std::string WechatLogLines(const fs::path& home) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      if (line.find("wechat") != std::string::npos || line.find("gateway") != std::string::npos) out += line + "\n";
    }
  }
  return out;
}

TEST(GatewayLocalAPITest, WechatAnswersFollowTheAPIServerWhereverItListens) {
  testkit::TempDir home;
  const fs::path data = home.path() / ".brindell";
  const fs::path gguf = testutil::PrepareWechatHome(home.path(), kGatewayAnswer);

  testutil::FakeWechat ilink;
  ASSERT_TRUE(ilink.Ready());
  ilink.ConfirmLoginAs("tea@im.bot", kGatewayBotToken);
  PortHolder configured;
  ASSERT_NE(configured.port(), 0);
  std::ofstream(data / "config.yaml") << "api:\n  port: " << configured.port()
                                      << "\ngateway:\n  wechat_base_url: " << ilink.URL() << "\n";

  BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  const int stand_in = URLPort(b.Address("api"));
  ASSERT_NE(stand_in, 0);
  ASSERT_NE(stand_in, configured.port()) << "the configured port was free";

  const std::string bound = testutil::BindWechatAgent(panel, gguf, "Tea Bot");
  ASSERT_EQ(bound, "");

  auto answered = [&](std::size_t n) { return testkit::Eventually([&] { return ilink.SentTexts().size() >= n; }, 60s); };
  ilink.Post({testutil::FakeWechat::TextMessage("friend@im.wechat", "tea@im.bot", "secret-42", "ctx-1", 1)});
  ASSERT_TRUE(answered(1)) << "no answer to the first message\n" << WechatLogLines(home.path());
  EXPECT_EQ(ilink.SentTexts(), std::vector<std::string>{kGatewayAnswer});

  // The user moves the API: the server restarts on the new port, and the
  // one it stood in on is free for anyone.
  const int moved = testkit::FreeLoopbackPort();
  auto saved = PanelCall(panel, "RuntimeService", "UpdateSystemConfig",
                         nlohmann::json::array({{{"api", {{"port", moved}}}}}), 30s);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return APIServesOn(moved); })) << "the API did not move to " << moved;
  std::unique_ptr<PortHolder> earlier;
  ASSERT_TRUE(testkit::Eventually([&] {
    earlier = std::make_unique<PortHolder>(stand_in);
    return earlier->port() == stand_in;
  })) << "the earlier port stayed taken";

  ilink.Post({testutil::FakeWechat::TextMessage("friend@im.wechat", "tea@im.bot", "secret-43", "ctx-2", 2)});
  ASSERT_TRUE(answered(2)) << "no answer after the move\n" << WechatLogLines(home.path());
  EXPECT_EQ(ilink.SentTexts(), (std::vector<std::string>{kGatewayAnswer, kGatewayAnswer}));
  EXPECT_EQ(configured.Heard(), std::vector<std::string>{}) << "the configured port's holder heard the chat";
  EXPECT_EQ(earlier->Heard(), std::vector<std::string>{}) << "the earlier port's new holder heard the chat";

  testutil::ExpectCleanExit(b);
}

}  // namespace
}  // namespace brindell::desktop
