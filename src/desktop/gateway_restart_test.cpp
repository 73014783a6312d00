// The IM gateway loses no message it took: a WeChat user writes many
// messages at once, the program is killed with SIGKILL while their replies
// wait on the platform (the first one held in flight, so that it reaches the
// platform after the program has died), and started again without a desktop
// keyring. The bot token comes back from the owner's secrets file, the
// binding polls on from the cursor it kept, and every message the platform
// handed out is answered exactly once. WeChat is tools/fake-ilink-server,
// which keeps what it handed out and what it was sent, and takes a message
// sent again under its client id once.
#include "desktop/wechat_test_util.h"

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
  const fs::path gguf = testutil::PrepareWechatHome(home.path(), kKeptAnswer);

  testutil::FakeWechat ilink;
  ASSERT_TRUE(ilink.Ready());
  ilink.ConfirmLoginAs("oolong@im.bot", kKeptBotToken);
  std::ofstream(data / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort()
                                      << "\ngateway:\n  wechat_base_url: " << ilink.URL() << "\n";

  auto first = std::make_unique<BrindellProcess>(home.path());
  ASSERT_TRUE(first->Start());
  std::string panel = first->Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(BootDone(panel));
  const std::string bound = testutil::BindWechatAgent(panel, gguf, "Oolong Bot");
  ASSERT_EQ(bound, "");
  // Kept in the owner's file, never in the state: no Secret Service runs here.
  auto binding = PanelCall(panel, "GatewayService", "GetState", nlohmann::json::array(), 30s);
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ((*binding)["bindings"][0]["status_label"], "已绑定") << "the token was not kept";

  // The replies wait on the platform: the first one is in flight when the
  // program dies, the others were taken and never begun.
  ilink.Call("PUT", "/_fake/send_hold", {{"on", true}});
  std::vector<nlohmann::json> msgs;
  for (int id = 1; id <= kKeptMessages; ++id) {
    msgs.push_back(testutil::FakeWechat::TextMessage("friend@im.wechat", "oolong@im.bot", "leaf " + std::to_string(id),
                                                     "ctx-" + std::to_string(id), id));
  }
  ilink.Post(msgs);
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

  testutil::ExpectCleanExit(again);
}

}  // namespace
}  // namespace brindell::desktop
