// The IM gateway answers a WeChat user through the program's own API where
// it listens at each message. The configured API port is held by another
// program at start (the server takes the next free one), and the port is
// then changed in the settings while the binding is live: every answer
// comes from the fake llama engine through the program, and whoever holds
// the configured or the earlier port hears nothing of the conversation.
// WeChat is tools/fake-ilink-server, whose QR login confirms at once.
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/server.h"
#include "runtime/contract/vendor.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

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
using testutil::ImportGGUF;
using testutil::PanelCall;

constexpr const char* kGatewayBotToken = "bot-secret-token-5";
constexpr const char* kGatewayAnswer = "Green tea is steamed.";

// tools/fake-ilink-server as a child of the test, driven through its control routes.
class WechatBotFake : public testutil::ToolServer {
 public:
  WechatBotFake() : ToolServer("fake-ilink-server") {}
  nlohmann::json Send(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    net::ClientRequest req{.method = method, .url = URL() + path, .body = body.is_null() ? "" : body.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200) << path << ": " << (r ? r->body : r.error().message());
    if (!r) return {};
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // The texts the bot sent, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    const nlohmann::json calls = Send("GET", "/_fake/calls");
    for (const auto& msg : calls["sent"]) {
      const auto& item = msg["item_list"][0];
      if (item.value("type", 0) == 1) out.push_back(item["text_item"]["text"]);
    }
    return out;
  }
  void Message(const std::string& from, const std::string& text, const std::string& context_token, int id) {
    const nlohmann::json item = {{"type", 1}, {"text_item", {{"text", text}}}};
    const nlohmann::json m = {{"message_id", id},
                              {"from_user_id", from},
                              {"to_user_id", "tea@im.bot"},
                              {"context_token", context_token},
                              {"item_list", nlohmann::json::array({item})}};
    Send("POST", "/_fake/messages", {{"msgs", nlohmann::json::array({m})}});
  }

 private:
  net::Client client_;
};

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
  fs::create_directories(data);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(data / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                            p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << nlohmann::json{{"reply", kGatewayAnswer}}.dump();
  const fs::path gguf = home.path() / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);

  WechatBotFake ilink;
  ASSERT_TRUE(ilink.Ready());
  ilink.Send("PUT", "/_fake/token", {{"token", kGatewayBotToken}});
  ilink.Send("PUT", "/_fake/hold", {{"ms", 500}});
  const nlohmann::json confirmed = {{"status", "confirmed"},
                                    {"ilink_bot_id", "tea@im.bot"},
                                    {"bot_token", kGatewayBotToken},
                                    {"ilink_user_id", "owner@im.wechat"}};
  ilink.Send("PUT", "/_fake/qr_status", {{"qrcode", ""}, {"steps", nlohmann::json::array({confirmed})}});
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

  auto imported = ImportGGUF(panel, "tiny-llama", gguf, 1024);
  ASSERT_TRUE(imported) << imported.error().message();
  auto persona = PanelCall(panel, "PersonaService", "UpsertPersona",
                           nlohmann::json::array({{{"name", "Tea Master"}, {"summary", "Knows every leaf."}}}), 30s);
  ASSERT_TRUE(persona) << persona.error().message();
  auto agent = PanelCall(panel, "PersonaService", "UpsertAgent",
                         nlohmann::json::array({{{"name", "Tea Bot"},
                                                 {"persona_id", (*persona)["id"]},
                                                 {"platform", "wechat"},
                                                 {"model_selection", {{"text", "tiny-llama"}}}}}),
                         30s);
  ASSERT_TRUE(agent) << agent.error().message();
  const std::string agent_id = (*agent)["id"];
  auto started = PanelCall(panel, "GatewayService", "StartBinding",
                           nlohmann::json::array({{{"platform", "wechat"}, {"agent_id", agent_id}}}), 30s);
  ASSERT_TRUE(started) << started.error().message();
  const std::string session_id = (*started)["session"]["id"];
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = PanelCall(panel, "GatewayService", "GetSession", nlohmann::json::array({session_id}), 10s);
    return s && (*s)["status"] == "bound";
  }));

  auto answered = [&](std::size_t n) { return testkit::Eventually([&] { return ilink.Sent().size() >= n; }, 60s); };
  ilink.Message("friend@im.wechat", "secret-42", "ctx-1", 1);
  ASSERT_TRUE(answered(1)) << "no answer to the first message\n" << WechatLogLines(home.path());
  EXPECT_EQ(ilink.Sent(), std::vector<std::string>{kGatewayAnswer});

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

  ilink.Message("friend@im.wechat", "secret-43", "ctx-2", 2);
  ASSERT_TRUE(answered(2)) << "no answer after the move\n" << WechatLogLines(home.path());
  EXPECT_EQ(ilink.Sent(), (std::vector<std::string>{kGatewayAnswer, kGatewayAnswer}));
  EXPECT_EQ(configured.Heard(), std::vector<std::string>{}) << "the configured port's holder heard the chat";
  EXPECT_EQ(earlier->Heard(), std::vector<std::string>{}) << "the earlier port's new holder heard the chat";

  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = b.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace
}  // namespace brindell::desktop
