// The IM gateway loses no message it took: a WeChat user writes many
// messages at once, the program is killed with SIGKILL while their replies
// wait on the platform (the first one held in flight, so that it reaches the
// platform after the program has died), and started again without a desktop
// keyring. The bot token comes back from the owner's secrets file, the
// binding polls on from the cursor it kept, and every message the platform
// handed out is answered exactly once. WeChat is tools/fake-ilink-server,
// which keeps what it handed out and what it was sent, and takes a message
// sent again under its client id once.
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::BootDone;
using testutil::BrindellProcess;
using testutil::PanelCall;

constexpr const char* kKeptBotToken = "bot-token-kept-across-kill-1";
constexpr const char* kKeptAnswer = "Oolong is half oxidised.";
constexpr int kKeptMessages = 25;

// tools/fake-ilink-server as the WeChat platform of the test.
class KeptILink : public testutil::ToolServer {
 public:
  KeptILink() : ToolServer("fake-ilink-server") {}
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    net::ClientRequest req{.method = method, .url = URL() + path, .body = body.is_null() ? "" : body.dump()};
    auto r = client_.Do(base::Context(), req);
    EXPECT_TRUE(r.has_value() && r->status == 200) << path << ": " << (r ? r->body : r.error().message());
    if (!r) return {};
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  nlohmann::json Calls() { return Call("GET", "/_fake/calls"); }

 private:
  net::Client client_;
};

// How many messages of each context token a list of sent messages holds.
std::map<std::string, int> PerTurn(const nlohmann::json& sent) {
  std::map<std::string, int> out;
  for (const auto& m : sent) ++out[m.value("context_token", "")];
  return out;
}

// How many times each message id was handed out.
std::map<std::int64_t, int> HandedOut(const nlohmann::json& calls) {
  std::map<std::int64_t, int> out;
  for (const auto& h : calls["handed"]) ++out[h["message_id"].get<std::int64_t>()];
  return out;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(GatewayKeptMessagesTest, MessagesTakenBeforeASigkillAreAnsweredOnceAfterTheRestart) {
  testkit::TempDir home;
  const fs::path data = home.path() / ".brindell";
  fs::create_directories(data);
  fs::create_directories(home.path() / "run");
  fs::permissions(home.path() / "run", fs::perms::owner_all);
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(data / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                            p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << nlohmann::json{{"reply", kKeptAnswer}}.dump();
  const fs::path gguf = home.path() / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);

  KeptILink ilink;
  ASSERT_TRUE(ilink.Ready());
  ilink.Call("PUT", "/_fake/token", {{"token", kKeptBotToken}});
  ilink.Call("PUT", "/_fake/hold", {{"ms", 500}});
  const nlohmann::json confirmed = {{"status", "confirmed"},
                                    {"ilink_bot_id", "oolong@im.bot"},
                                    {"bot_token", kKeptBotToken},
                                    {"ilink_user_id", "owner@im.wechat"}};
  ilink.Call("PUT", "/_fake/qr_status", {{"qrcode", ""}, {"steps", nlohmann::json::array({confirmed})}});
  std::ofstream(data / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort()
                                      << "\ngateway:\n  wechat_base_url: " << ilink.URL() << "\n";

  auto first = std::make_unique<BrindellProcess>(home.path());
  ASSERT_TRUE(first->Start());
  std::string panel = first->Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf, 1024);
  ASSERT_TRUE(imported) << imported.error().message();
  auto persona = PanelCall(panel, "PersonaService", "UpsertPersona",
                           nlohmann::json::array({{{"name", "Tea Master"}, {"summary", "Knows every leaf."}}}), 30s);
  ASSERT_TRUE(persona) << persona.error().message();
  auto agent = PanelCall(panel, "PersonaService", "UpsertAgent",
                         nlohmann::json::array({{{"name", "Oolong Bot"},
                                                 {"persona_id", (*persona)["id"]},
                                                 {"platform", "wechat"},
                                                 {"model_selection", {{"text", "tiny-llama"}}}}}),
                         30s);
  ASSERT_TRUE(agent) << agent.error().message();
  auto started = PanelCall(panel, "GatewayService", "StartBinding",
                           nlohmann::json::array({{{"platform", "wechat"}, {"agent_id", (*agent)["id"]}}}), 30s);
  ASSERT_TRUE(started) << started.error().message();
  const std::string session_id = (*started)["session"]["id"];
  ASSERT_TRUE(testkit::Eventually([&] {
    auto s = PanelCall(panel, "GatewayService", "GetSession", nlohmann::json::array({session_id}), 10s);
    return s && (*s)["status"] == "bound";
  }));
  // Kept in the owner's file, never in the state: no Secret Service runs here.
  auto binding = PanelCall(panel, "GatewayService", "GetState", nlohmann::json::array(), 30s);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ((*binding)["bindings"][0]["status_label"], "已绑定") << "the token was not kept";

  // The replies wait on the platform: the first one is in flight when the
  // program dies, the others were taken and never begun.
  ilink.Call("PUT", "/_fake/send_hold", {{"on", true}});
  nlohmann::json msgs = nlohmann::json::array();
  for (int id = 1; id <= kKeptMessages; ++id) {
    const nlohmann::json item = {{"type", 1}, {"text_item", {{"text", "leaf " + std::to_string(id)}}}};
    msgs.push_back({{"message_id", id},
                    {"from_user_id", "friend@im.wechat"},
                    {"to_user_id", "oolong@im.bot"},
                    {"context_token", "ctx-" + std::to_string(id)},
                    {"item_list", nlohmann::json::array({item})}});
  }
  ilink.Call("POST", "/_fake/messages", {{"msgs", msgs}});
  auto in_flight = testkit::WaitFor(
      "a reply in flight", testkit::Slow::kModelStart,
      [&] {
        const nlohmann::json calls = ilink.Calls();
        return calls["held"].get<int>() >= 1 && !calls["handed"].empty();
      },
      [&] { return first->LogTail(); });
  ASSERT_TRUE(in_flight) << in_flight.error().message();
  const std::size_t taken = ilink.Calls()["handed"].size();
  ASSERT_TRUE(first->proc()->Signal(SIGKILL));
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    ASSERT_TRUE(first->proc()->Wait(ctx));
  }
  // The reply in flight reaches the platform after all, from a dead program.
  ilink.Call("PUT", "/_fake/send_hold", {{"on", false}});
  ASSERT_TRUE(testkit::Eventually([&] { return ilink.Calls()["held"] == 0; }));
  EXPECT_EQ(ilink.Calls()["sent"].size(), 1u);
  EXPECT_LT(taken, static_cast<std::size_t>(kKeptMessages)) << "every message was taken before the kill";
  first.reset();

  BrindellProcess again(home.path());
  ASSERT_TRUE(again.Start());
  panel = again.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto answered = testkit::WaitFor(
      "every message answered", testkit::Slow::kModelStart,
      [&] { return PerTurn(ilink.Calls()["sent"]).size() == static_cast<std::size_t>(kKeptMessages); },
      [&] { return again.LogTail(); });
  ASSERT_TRUE(answered) << answered.error().message() << "\nsent: " << ilink.Calls()["sent"].size();

  const nlohmann::json calls = ilink.Calls();
  const std::map<std::string, int> per_turn = PerTurn(calls["sent"]);
  for (int id = 1; id <= kKeptMessages; ++id) {
    const std::string turn = "ctx-" + std::to_string(id);
    EXPECT_EQ(per_turn.count(turn) ? per_turn.at(turn) : 0, 1) << "message " << id;
  }
  for (const auto& m : calls["sent"]) EXPECT_EQ(m["item_list"][0]["text_item"]["text"], kKeptAnswer);
  // The reply that was in flight went out again under its own client id:
  // the platform took it once.
  EXPECT_EQ(PerTurn(calls["resent"]), (std::map<std::string, int>{{"ctx-1", 1}}));
  // The restart polled on from the kept cursor: nothing was handed out twice.
  for (const auto& [id, times] : HandedOut(calls)) EXPECT_EQ(times, 1) << "message " << id << " handed out again";
  EXPECT_EQ(HandedOut(calls).size(), static_cast<std::size_t>(kKeptMessages));

  // What was kept is the owner's alone, and the token never reached the state.
  EXPECT_EQ(ModeOf(data / "secrets" / "keys.json"), 0600u);
  std::ifstream state(data / "gateway" / "state.json");
  const std::string state_text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_EQ(state_text.find(kKeptBotToken), std::string::npos);
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(data / "gateway" / "inbound")) {
    ++records;
    EXPECT_EQ(ModeOf(e.path()), 0600u) << e.path();
  }
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(ModeOf(data / "gateway" / "inbound"), 0700u);

  ASSERT_TRUE(again.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 45s);
  auto exit = again.proc()->Wait(ctx);
  ASSERT_TRUE(exit) << "no exit within the shutdown deadline";
  EXPECT_TRUE(exit->Success()) << exit->String();
}

}  // namespace
}  // namespace brindell::desktop
