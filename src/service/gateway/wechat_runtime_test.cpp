// The WeChat runtime against tools/fake-ilink-server, with the real persona
// console and fakes of the inference manager and the launch-settings store;
// the bindings that take part, the chat model chosen, and the persona
// instruction and feedback.
#include "service/gateway/ilink/test_util.h"
#include "service/gateway/store/inbound.h"
#include "service/gateway/test_util.h"
#include "service/gateway/wechat/instruction.h"
#include "testing/common/fake_clock.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace brindell::service::gateway::testutil {
namespace {

using ilink::testutil::FakeILink;
using ilink::testutil::TextMessage;
using Peer = GatewayServiceTestPeer;

PlatformCredential Credential(const std::string& account, const std::string& token, const std::string& base_url) {
  PlatformCredential c;
  c.ID = "cred-" + account;
  c.Platform = "wechat";
  c.Label = "微信";
  c.AccountID = account;
  c.Token = token;
  c.BaseURL = base_url;
  c.Status = "ready";
  return c;
}

// Just the status varies. The label and connection state are the healthy texts, which the
// inbound-record test expects to find again once its mark has gone.
AssistantChatBindingRecord ChatBinding(const std::string& id, const std::string& status,
                                       const PlatformCredential& credential) {
  AssistantChatBindingRecord b;
  b.ID = id;
  b.Platform = "wechat";
  b.PlatformLabel = "微信";
  b.Credential = credential;
  b.Status = status;
  b.StatusLabel = "已绑定";
  b.ConnectionState = "online";
  return b;
}

// A persona agent of the console presenting a new persona; its id.
std::string AddPersonaAgent(persona::PersonaService& console, const std::string& name) {
  // The helper returns a value, so it can't use the ASSERT macros, which need a void function. A
  // failed save is reported by EXPECT and the helper goes on, without a persona id or with an
  // empty agent id as its result.
  base::Context ctx;
  persona::PersonaRecord p;
  p.Name = "林夕";
  p.Rationality = 50;
  p.Proactivity = 50;
  p.Seriousness = 50;
  auto persona = console.UpsertPersona(ctx, p);
  EXPECT_TRUE(persona) << (persona ? "" : persona.error().message());
  persona::AgentRecord a;
  a.Name = name;
  a.Platform = "wechat";
  if (persona) a.PersonaID = persona->ID;
  auto saved = console.UpsertAgent(ctx, a);
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
  return saved ? saved->ID : "";
}

// Fixture for tests that run real monitors against a fake server of their own. A test first sets
// the fixture's fields it wants changed (clock, handler, default URL), then calls Started(), then
// puts bindings in place with Bind or Peer::Install, and last calls Peer::Sync, as installing a
// state is kept apart from syncing it.
class WechatRuntimeTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    real_sync_ = true;
    wechat_base_url_ = fake_.URL();
    // Short polls: a scripted answer reaches the monitor at its next poll.
    fake_.Put("/_fake/hold", {{"ms", 50}});
  }
  std::string AddAgent(const std::string& name) { return AddPersonaAgent(*persona_, name); }

  // The state with the agent's persona binding active on base_url (blank:
  // the configured default) and, when chat_url is given, an active
  // assistant-chat binding there.
  void Bind(GatewayService& svc, const std::string& agent, const std::string& token, const std::string& base_url,
            const std::string& chat_url = "", const std::string& chat_token = "bot-token") {
    // Works on a copy of the whole state and installs it in one go. The persona binding is called
    // "binding-1" on every call, so a second Bind with another token stands for the same binding
    // with a changed credential, not for a new binding.
    GatewayState s = Peer::Raw(svc);
    s.Bindings.clear();
    BindingRecord b = WechatBinding("binding-1", agent, "active", "bot-a@im.bot", token);
    b.Credential.BaseURL = base_url;
    s.Bindings.push_back(b);
    s.ActiveBindings["wechat"] = "binding-1";
    // Cleared even when no chat URL is given, so that a chat binding of an earlier call doesn't
    // stay active.
    s.AssistantChatIM.Bindings.clear();
    s.AssistantChatIM.ActiveBindingID.clear();
    if (!chat_url.empty()) {
      s.AssistantChatIM.Bindings.push_back(
          ChatBinding("assistant-chat-binding-1", "active", Credential("bot-b@im.bot", chat_token, chat_url)));
      s.AssistantChatIM.ActiveBindingID = "assistant-chat-binding-1";
    }
    Peer::Install(svc, std::move(s));
  }

  // Counts from the start of the test, not since the last call. Later checks therefore expect
  // growing totals, or compare with a count taken before.
  std::size_t Logged(std::string_view message) { return handler_->WithMessage(message).size(); }
  std::size_t PollsOf(const FakeILink& fake) { return fake.RequestsTo("/ilink/bot/getupdates").size(); }
  // Returns a copy from a fresh read of the state, so a test has to call it again to see a later
  // mark. A missing id fails the test but still yields an empty record, as a function with a
  // result can't use ASSERT.
  BindingRecord BindingOf(GatewayService& svc, const std::string& id) {
    for (const auto& b : Peer::Raw(svc).Bindings) {
      if (b.ID == id) return b;
    }
    ADD_FAILURE() << "no binding " << id;
    return {};
  }

  FakeILink fake_;
};

TEST_F(WechatRuntimeTest, SameBindingsKeepTheRuntimeAndAChangedCredentialRestartsIt) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL(), fake_.URL());
  Peer::Sync(*svc);
  const std::string key = Peer::RuntimeKey(*svc);
  EXPECT_NE(key, "");
  EXPECT_EQ(Logged("wechat runtime starting for active binding"), 1u);
  // The start of the runtime is logged by the time Sync returns, but the two monitors, one for the
  // persona and one for the assistant chat, may report a little later, hence the wait.
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("wechat monitor started") == 2; }));

  // Nothing changed, so this sync must find the same key and leave the monitors alone: the totals
  // stay at one start and two monitors.
  Peer::Sync(*svc);
  EXPECT_EQ(Peer::RuntimeKey(*svc), key);
  EXPECT_EQ(Logged("wechat runtime already running for active binding"), 1u);
  EXPECT_EQ(Logged("wechat runtime starting for active binding"), 1u);
  EXPECT_EQ(Logged("wechat monitor started"), 2u);

  // The persona's texts are no part of the key.
  auto profile = persona_->GetAgentRuntimeProfile(ctx_, agent);
  ASSERT_TRUE(profile);
  persona::PersonaRecord changed = profile->Persona;
  changed.SystemPrompt = "多用短句";
  ASSERT_TRUE(persona_->UpsertPersona(ctx_, changed));
  Peer::Sync(*svc);
  EXPECT_EQ(Peer::RuntimeKey(*svc), key);
  EXPECT_EQ(Logged("wechat runtime starting for active binding"), 1u);

  // The steps build on each other, so that one thing changes at a time: first the token, then,
  // with that token kept, the base URL. The second URL differs in its host, and the key compares
  // text, so this is a change too.
  struct Step {
    const char* what;
    std::string token, base_url;
  } steps[] = {
      {"a new token", "bot-token-2", fake_.URL()},
      {"a new base URL", "bot-token-2", fake_.URL("localhost")},
  };
  std::string last = key;
  std::size_t starts = 1;
  for (const Step& step : steps) {
    // The assistant-chat binding stays as it was. A change to one binding still restarts the
    // runtime as a whole, which shows as exactly one more start: 1 before the loop, then 2, then
    // 3.
    Bind(*svc, agent, step.token, step.base_url, fake_.URL());
    Peer::Sync(*svc);
    EXPECT_NE(Peer::RuntimeKey(*svc), last) << step.what;
    EXPECT_EQ(Logged("wechat runtime starting for active binding"), ++starts) << step.what;
    last = Peer::RuntimeKey(*svc);
  }
  // The key holds tokens: no record carries it.
  for (const auto& r : handler_->All()) {
    for (const auto& a : r.attrs) {
      // Attributes hold values of several types; get_if gives null for those that aren't text, and
      // they are passed over. Searching for "bot-token" finds "bot-token-2" as well, so one search
      // covers both tokens used above.
      if (const auto* text = std::get_if<std::string>(&a.value)) {
        EXPECT_EQ(text->find("bot-token"), std::string::npos) << r.message;
      }
    }
  }
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(WechatRuntimeTest, NoReadyBindingStopsTheRuntimeAndClosesItsRunners) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > 0; }));
  // Two runners, of which one has no close function. The counter must end at 1 while both are gone
  // from the list: a null function is skipped, but its runner is removed all the same.
  std::atomic<int> closed{0};
  Peer::AddRunner(*svc, "runner-1", [&] { ++closed; });
  Peer::AddRunner(*svc, "runner-2", nullptr);

  GatewayState s = Peer::Raw(*svc);
  // The binding record itself stays, still with status "active". Taking away the platform's active
  // id is enough to leave nothing ready.
  s.ActiveBindings.clear();
  Peer::Install(*svc, std::move(s));
  Peer::Sync(*svc);
  EXPECT_EQ(Logged("wechat runtime sync found no ready active binding"), 2u);  // start-up's and this one
  EXPECT_EQ(Peer::RuntimeKey(*svc), "");
  // Read straight after Sync, without waiting: a sync that stops the runtime returns after its
  // task has ended, not merely after asking it to stop.
  EXPECT_EQ(Peer::RuntimeTasks(*svc), 0u) << "the runtime task has ended";
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(Peer::Runners(*svc), 0u);
}

TEST_F(WechatRuntimeTest, ConcurrentSyncsLeaveOneRuntime) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  std::mutex state_mu;  // Bind replaces the whole state: one at a time
  std::vector<std::thread> callers;
  // Six threads make four changes each, 24 syncs in all. The parity of i + k flips the token on
  // each round and lets neighbouring threads start with different ones: thread 0 uses the tokens
  // in the order 1, 2, 1, 2 and thread 1 in the order 2, 1, 2, 1. So syncs keep meeting a key that
  // has changed.
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        {
          std::lock_guard lock(state_mu);
          Bind(*svc, agent, (i + k) % 2 == 0 ? "bot-token" : "bot-token-2", fake_.URL());
        }
        // Outside the lock on purpose: the syncs have to overlap, and it is for the service to
        // order them.
        Peer::Sync(*svc);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(Peer::RuntimeTasks(*svc), 1u) << "every runtime but the last was stopped";
  // Every change was followed by a sync: the runtime serves the last state.
  EXPECT_EQ(Peer::RuntimeKey(*svc), WechatRuntimeKey(Peer::Ready(*svc)));
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
  EXPECT_EQ(Peer::RuntimeTasks(*svc), 0u);
}

TEST_F(WechatRuntimeTest, BlankBaseURLMonitorsTheConfiguredDefault) {
  FakeILink other;
  // Replaces the default URL that SetUp pointed at fake_, and does so before the service is built.
  // The two servers then tell which URL was used: polls must reach this one and none may reach
  // fake_.
  wechat_base_url_ = other.URL();
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", "  ");
  Peer::Sync(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(other) > 0; }));
  const auto polls = other.RequestsTo("/ilink/bot/getupdates");
  EXPECT_EQ(polls.front()["authorization"], "Bearer bot-token");
  EXPECT_EQ(PollsOf(fake_), 0u);
  auto started = handler_->WithMessage("wechat monitor started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(WechatRuntimeTest, ExpiredLoginOfTheOnlyBindingEndsTheRuntime) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > 0; }));
  // The expiry is reported in "errcode" here and in "ret" in the two tests that follow, so both
  // fields are seen to count as an expired login.
  fake_.Put("/_fake/expire", {{"field", "errcode"}});

  // No sync is called: the runtime clears its own key once its last monitor has ended. The checks
  // below read the marks without waiting, so these must be set before the key is cleared. Whoever
  // changes that order makes this test fail now and then.
  ASSERT_TRUE(testkit::Eventually([&] { return Peer::RuntimeKey(*svc).empty(); }));
  EXPECT_EQ(Logged("wechat monitor session expired"), 1u);
  const BindingRecord b = BindingOf(*svc, "binding-1");
  EXPECT_EQ(b.Status, "error");
  EXPECT_EQ(b.StatusLabel, "凭证失效");
  EXPECT_EQ(b.StatusCode, kWechatStatusLoginExpired);
  // The active id is removed along with the mark. count() is used because at() would throw on the
  // entry that should be missing.
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.count("wechat"), 0u);
  EXPECT_EQ(StateJSON()["bindings"][0]["status"], "error") << "the mark is written";
  EXPECT_EQ(StateJSON()["bindings"][0]["status_code"], kWechatStatusLoginExpired);
  const persona::AgentRecord a = AgentOf(agent);
  EXPECT_EQ(a.Status, "异常");
  EXPECT_EQ(a.StatusTone, "danger");
  EXPECT_EQ(a.Connection, "凭证失效");
  EXPECT_EQ(a.StatusCode, kWechatStatusLoginExpired) << "the console's mark is worded by the binding's code";
  EXPECT_EQ(a.StatusDetail, "微信登录已失效，请重新扫码绑定");
  EXPECT_EQ(Logged("wechat monitor stopped"), 0u) << "an expiry is no failure of the runtime";

  // The failed binding is no longer ready: the next sync starts nothing.
  Peer::Sync(*svc);
  EXPECT_EQ(Peer::RuntimeKey(*svc), "");
  EXPECT_EQ(Logged("wechat runtime starting for active binding"), 1u);
}

TEST_F(WechatRuntimeTest, OneExpiryLeavesTheOtherMonitorPolling) {
  // A second server, so that the scripted expiry hits the persona's login alone. Like fake_ it
  // gets short polls, because the test counts how they go on.
  FakeILink chat;
  chat.Put("/_fake/hold", {{"ms", 50}});
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL(), chat.URL());
  Peer::Sync(*svc);
  const std::string key = Peer::RuntimeKey(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > 0 && PollsOf(chat) > 0; }));
  fake_.Put("/_fake/expire", {{"field", "ret"}});

  ASSERT_TRUE(testkit::Eventually([&] { return BindingOf(*svc, "binding-1").Status == "error"; }));
  // Counted after the mark was seen. More than two further polls are asked for, for example 13
  // after 10, so that a poll already under way at the expiry can't pass for a monitor that goes
  // on.
  const std::size_t polls = PollsOf(chat);
  EXPECT_TRUE(testkit::Eventually([&] { return PollsOf(chat) > polls + 2; })) << "the assistant chat still polls";
  // The key still names both bindings, though one has failed: it tells what the runtime was
  // started with, and stays as long as a monitor is running.
  EXPECT_EQ(Peer::RuntimeKey(*svc), key);
  const GatewayState s = Peer::Raw(*svc);
  EXPECT_EQ(s.AssistantChatIM.Bindings[0].Status, "active");
  EXPECT_EQ(s.AssistantChatIM.ActiveBindingID, "assistant-chat-binding-1");
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(WechatRuntimeTest, ExpiredAssistantChatLoginMarksTheAssistantChatBinding) {
  auto svc = Started();
  // Built by hand because Bind always adds a persona binding. With the assistant chat alone, its
  // expiry also ends the runtime, which is what the wait below looks for.
  GatewayState s = Peer::Raw(*svc);
  s.AssistantChatIM.Bindings.push_back(
      ChatBinding("assistant-chat-binding-1", "active", Credential("bot-b@im.bot", "bot-token", fake_.URL())));
  s.AssistantChatIM.ActiveBindingID = "assistant-chat-binding-1";
  Peer::Install(*svc, std::move(s));
  Peer::Sync(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > 0; }));
  fake_.Put("/_fake/expire", {{"field", "ret"}});

  ASSERT_TRUE(testkit::Eventually([&] { return Peer::RuntimeKey(*svc).empty(); }));
  const AssistantChatIMState chat = Peer::Raw(*svc).AssistantChatIM;
  ASSERT_EQ(chat.Bindings.size(), 1u);
  EXPECT_EQ(chat.Bindings[0].Status, "error");
  EXPECT_EQ(chat.Bindings[0].StatusLabel, "凭证失效");
  EXPECT_EQ(chat.Bindings[0].StatusCode, kWechatStatusLoginExpired);
  // An assistant chat has no agent in the console that could show the reason, so the text that a
  // persona gets as its status detail is put in the connection state of the binding.
  EXPECT_EQ(chat.Bindings[0].ConnectionState, "微信登录已失效，请重新扫码绑定");
  EXPECT_EQ(chat.ActiveBindingID, "");
}

TEST_F(WechatRuntimeTest, PollsAndMessagesAreLoggedAndAnEagerPeerIsPolledOnceASecond) {
  auto clock = std::make_shared<testkit::FakeClock>();
  monitor_clock_ = clock;
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  // Takes back the hold set in SetUp: empty answers now return at once, which would make the
  // monitor spin if nothing slowed it down. The next line makes the server drop one request, so
  // the first poll fails.
  fake_.Put("/_fake/hold", {{"ms", 0}});
  fake_.Put("/_fake/drop", {{"count", 1}});
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  // One waiter means that the monitor is asleep on the fake clock. Time may be moved only then: a
  // wait that begins after the move counts from the new time and would not be ended by it.
  auto waiting = [&] { return clock->Waiters() == 1; };
  // The first poll fails and backs off; the empty answers after it come
  // back at once, and each waits out the floor before the next poll.
  ASSERT_TRUE(testkit::Eventually([&] { return Logged("wechat monitor poll error") == 1 && waiting(); }));
  clock->Advance(std::chrono::seconds(1));
  // Polls 2 and 3 are held to the same floor of one second. After 999 ms the count must stand
  // still; the last millisecond lets the next poll go. The loop thus ends with poll 4 on its way.
  for (std::size_t poll = 2; poll <= 3; ++poll) {
    ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) == poll && waiting(); })) << "poll " << poll;
    clock->Advance(std::chrono::milliseconds(999));
    // Real time, not fake: it gives the monitor's thread the chance to poll too early, which the
    // next check would then see.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PollsOf(fake_), poll) << "poll " << poll;
    clock->Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) == 4; }));
  EXPECT_EQ(Logged("wechat monitor poll error"), 1u);
  EXPECT_EQ(Logged("wechat monitor poll response"), 0u) << "an answer without messages logs nothing";

  fake_.Queue(base::Json::array({TextMessage("u9@im.wechat", "你好", "ctx-1", 41)}));
  // The agent has no text model: the reply says so.
  ASSERT_TRUE(testkit::Eventually([&] {
    // The condition moves the clock itself, as an unknown number of empty polls may still pass
    // before the message is fetched and answered. It does so just while the monitor waits, for the
    // reason given at the lambda.
    if (waiting()) clock->Advance(std::chrono::seconds(1));
    return fake_.Calls()["sent"].size() == 1;
  }));
  // Several polls have been answered by now, but a single answer brought a message, so exactly one
  // response is logged.
  auto responses = handler_->WithMessage("wechat monitor poll response");
  ASSERT_EQ(responses.size(), 1u);
  auto received = handler_->WithMessage("wechat inbound message received");
  ASSERT_EQ(received.size(), 1u);
  bool saw_id = false;
  for (const auto& a : received[0].attrs) {
    // std::get throws if the attribute has another type, so this also pins that the id is logged
    // as a 64-bit number and not as text.
    if (a.key == "message_id") saw_id = std::get<std::int64_t>(a.value) == 41;
  }
  EXPECT_TRUE(saw_id);
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(WechatRuntimeTest, ShutdownWaitsForTheHandlerInProgress) {
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  // Stands in for the real message handler and has to be set before Started(). It runs outside the
  // test's thread, hence the atomics. The wait of up to 20 seconds is cut short when shutdown
  // cancels the context.
  handle_message_ = [&](const base::Context& ctx, wechatMessageClient&, const wechatBindingRuntime& b,
                        const ilink::Message&) {
    EXPECT_EQ(b.TargetType, "persona");
    entered = true;
    (void)ctx.WaitFor(std::chrono::seconds(20));
    // Work that goes on a little after the cancel still ends before shutdown returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = true;
  };
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  fake_.Queue(base::Json::array({TextMessage("u9@im.wechat", "你好", "ctx-1", 7)}));
  // Shutdown must find the handler at work; called earlier, it could end the monitor before the
  // message was fetched, and the test would show nothing.
  ASSERT_TRUE(testkit::Eventually([&] { return entered.load(); }));
  EXPECT_TRUE(svc->ServiceShutdown(ctx_));
  // Not waited for: the handler sets it about 100 ms after the cancel, so it is true here only if
  // shutdown joined the handler instead of just cancelling it.
  EXPECT_TRUE(ended);
  EXPECT_EQ(Peer::RuntimeKey(*svc), "");
}

TEST_F(WechatRuntimeTest, MessagesTakenBeforeARestartAreAnsweredFirstUnlessTheirTurnHasEnded) {
  std::mutex mu;
  // Filled by the handler outside the test's thread, so it is touched under mu alone, and the test
  // reads a copy through Handled.
  std::vector<std::int64_t> handled;
  handle_message_ = [&](const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                        const ilink::Message& m) {
    std::lock_guard lock(mu);
    handled.push_back(m.message_id);
  };
  auto Handled = [&] {
    std::lock_guard lock(mu);
    return handled;
  };
  // What the last run took and did not answer: one message a day old, whose
  // context token has ended with its turn, and one of an hour ago.
  const std::filesystem::path record = dir_.path() / "gateway" / "inbound" / "binding-1.jsonl";
  {
    // Plays the earlier run. File name and account match the binding that Bind installs, so the
    // service takes the record up as its own. The block closes the journal before the service
    // opens the same file.
    auto kept = InboundJournal::Open(record, "bot-a@im.bot", {});
    ASSERT_TRUE(kept);
    ilink::UpdatesResponse r;
    r.get_updates_buf = "cursor-kept";
    for (std::int64_t id : {1, 2}) r.msgs.push_back(*ilink::ParseMessage(TextMessage("u@im.wechat", "hi", "t", id)));
    // The two messages are taken separately because the time belongs to the whole take: 25 hours
    // ago for message 1 and one hour ago for message 2. One lies beyond the day that a context
    // token lasts, the other well within it.
    ASSERT_TRUE((*kept)->Take({{r.msgs[0]}, "", 0}, now_.UnixMilli() - 25LL * 3600 * 1000));
    ASSERT_TRUE((*kept)->Take({{r.msgs[1]}, "cursor-kept", 0}, now_.UnixMilli() - 3600LL * 1000));
  }
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > 0; }));
  fake_.Queue(base::Json::array({TextMessage("u@im.wechat", "again", "t3", 3)}));
  ASSERT_TRUE(testkit::Eventually([&] { return Handled().size() == 2; }));
  // Message 1 never reaches the handler, and message 2 from the record comes before message 3,
  // although that one was queued while the runtime was already polling.
  EXPECT_EQ(Handled(), (std::vector<std::int64_t>{2, 3}));
  const auto refused = handler_->WithMessage("wechat inbound message taken before the restart cannot be answered");
  ASSERT_EQ(refused.size(), 1u);
  std::string reason;
  for (const auto& a : refused[0].attrs) {
    if (a.key == "reason") reason = std::get<std::string>(a.value);
  }
  // rfind with position 0 matches at the very start only, so this is a prefix test; the rest of
  // the reason is free to change.
  EXPECT_EQ(reason.rfind("context token expired", 0), 0u) << reason;
  // The poll went on from the kept cursor, and nothing is left to answer.
  EXPECT_EQ(fake_.Calls()["cursors"][0], "cursor-kept");
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  // Opened again after shutdown, when the service has finished with the file. Pending is empty
  // only if the refused message 1 was settled like the answered ones; otherwise it would come back
  // at each start.
  auto after = InboundJournal::Open(record, "bot-a@im.bot", {});
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)->Pending().empty());
  EXPECT_NE((*after)->Cursor(), "cursor-kept");
}

// A message over the record's bound is not taken, and its sender hears why;
// the polls that bring nothing after it leave the record as it is.
TEST_F(WechatRuntimeTest, ATooLargeMessageGetsItsReplyAndEmptyPollsLeaveTheRecordAsItIs) {
  auto clock = std::make_shared<testkit::FakeClock>();
  monitor_clock_ = clock;
  std::mutex mu;
  std::vector<std::int64_t> handled;
  handle_message_ = [&](const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                        const ilink::Message& m) {
    std::lock_guard lock(mu);
    handled.push_back(m.message_id);
  };
  auto Handled = [&] {
    std::lock_guard lock(mu);
    return handled;
  };
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  // 70 << 10 is 71,680 bytes of text, above the bound of 64 << 10, which is 65,536. Both messages
  // are queued in one array, so that the large one is seen not to hold up the small one beside it.
  fake_.Queue(base::Json::array({TextMessage("big@im.wechat", std::string(70u << 10, 'x'), "t-big", 1),
                                 TextMessage("u@im.wechat", "hi", "t-2", 2)}));
  // Empty answers before the messages wait out the poll floor on the fake clock.
  ASSERT_TRUE(testkit::Eventually([&] {
    if (clock->Waiters() > 0) clock->Advance(std::chrono::seconds(1));
    return Handled().size() == 1;
  }));
  EXPECT_EQ(Handled(), std::vector<std::int64_t>{2});
  // The handler above sends nothing, so the one message sent must be the notice to the sender of
  // the large text. It has to carry that sender's own context token, not the token of the other
  // message.
  ASSERT_TRUE(testkit::Eventually([&] { return fake_.Calls()["sent"].size() == 1; }));
  const base::Json sent = fake_.Calls()["sent"][0];
  EXPECT_EQ(sent["to_user_id"], "big@im.wechat");
  EXPECT_EQ(sent["context_token"], "t-big");
  EXPECT_EQ(sent["item_list"][0]["text_item"]["text"], InboundTooLargeText(64u << 10));

  const std::filesystem::path record = dir_.path() / "gateway" / "inbound" / "binding-1.jsonl";
  // The monitor sleeping on the clock means that it is done with the messages and their writes, so
  // the size taken next is a settled one.
  ASSERT_TRUE(testkit::Eventually([&] { return clock->Waiters() == 1; }));
  const auto size = std::filesystem::file_size(record);
  for (int poll = 0; poll < 5; ++poll) {
    const std::size_t polls = PollsOf(fake_);
    ASSERT_TRUE(testkit::Eventually([&] { return clock->Waiters() == 1; }));
    // An empty answer is followed by the one-second floor, so each step of the clock releases one
    // more poll. Waiting for the count to rise keeps the steps from running ahead of the monitor.
    clock->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake_) > polls; }));
  }
  EXPECT_EQ(std::filesystem::file_size(record), size);
  ASSERT_TRUE(svc->ServiceShutdown(ctx_));
}

TEST_F(WechatRuntimeTest, WhileTheInboundRecordCannotBeWrittenNothingIsTakenAndThePageSaysSo) {
  auto clock = std::make_shared<testkit::FakeClock>();
  monitor_clock_ = clock;
  std::mutex mu;
  std::vector<std::int64_t> handled;
  handle_message_ = [&](const base::Context&, wechatMessageClient&, const wechatBindingRuntime&,
                        const ilink::Message& m) {
    std::lock_guard lock(mu);
    handled.push_back(m.message_id);
  };
  auto Handled = [&] {
    std::lock_guard lock(mu);
    return handled;
  };
  constexpr std::string_view kNotWritten = "wechat inbound record cannot be written: messages are not taken until it can";
  constexpr std::string_view kWrittenAgain = "wechat inbound record written again: messages are taken";
  const std::filesystem::path inbound = dir_.path() / "gateway" / "inbound";
  // Both kinds of binding go through the same failure, but show it in different places: a persona
  // through its agent in the console, an assistant chat in its own binding record.
  for (const bool chat : {false, true}) {
    SCOPED_TRACE(chat ? "assistant chat" : "persona");
    {
      std::lock_guard lock(mu);
      handled.clear();
    }
    FakeILink fake;
    // The first poll waits for the message queued once the record is broken.
    fake.Put("/_fake/hold", {{"ms", 20000}});
    const std::string agent = AddAgent("小林");
    auto svc = Started();
    if (chat) {
      GatewayState s = Peer::Raw(*svc);
      // The second pass works in the same folder as the first, so a persona binding may be left in
      // the state; without it the assistant chat is the one binding served.
      s.Bindings.clear();
      s.ActiveBindings.clear();
      s.AssistantChatIM.Bindings = {
          ChatBinding("assistant-chat-binding-1", "active", Credential("bot-b@im.bot", "bot-token", fake.URL()))};
      s.AssistantChatIM.ActiveBindingID = "assistant-chat-binding-1";
      Peer::Install(*svc, std::move(s));
    } else {
      Bind(*svc, agent, "bot-token", fake.URL());
    }
    // The log runs on over both passes, so the checks compare with the totals at the start of this
    // pass.
    const std::size_t warned = Logged(kNotWritten);
    const std::size_t recovered = Logged(kWrittenAgain);
    Peer::Sync(*svc);
    // The poll must be under way before the folder is swapped, so that the failure meets a runtime
    // that started well and not its start.
    ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake) == 1; }));
    // The record's folder becomes a file: nothing can be written in it.
    std::filesystem::rename(inbound, dir_.path() / "inbound.moved");
    ASSERT_TRUE(base::WriteFileAtomic(inbound, "not a folder"));
    fake.Queue(base::Json::array({TextMessage("u@im.wechat", "hi", "t", 5)}));

    // Each answer is dropped and asked again after the back-off; the page
    // says why from the first, the log warns once.
    for (std::size_t poll = 1; poll <= 2; ++poll) {
      // An equal poll count together with one waiter marks the moment when the answer was refused
      // and the back-off has begun; the marks can be read then without a race.
      ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake) == poll && clock->Waiters() == 1; })) << poll;
      EXPECT_EQ(Logged(kNotWritten), warned + 1);
      EXPECT_TRUE(Handled().empty());
      if (chat) {
        const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
        EXPECT_EQ(m.Bindings[0].Status, "active") << "still served";
        EXPECT_EQ(m.Bindings[0].StatusLabel, "连接中断");
        EXPECT_EQ(m.Bindings[0].StatusCode, kWechatStatusNotRecorded);
        // Only the fixed opening is compared, as the rest is the cause of the failed write, whose
        // words depend on the system.
        EXPECT_EQ(m.Bindings[0].ConnectionState.rfind("微信消息记录无法写入，消息暂不接收: ", 0), 0u)
            << m.Bindings[0].ConnectionState;
        EXPECT_EQ(m.ActiveBindingID, "assistant-chat-binding-1");
      } else {
        const persona::AgentRecord a = AgentOf(agent);
        EXPECT_EQ(a.Status, "异常");
        EXPECT_EQ(a.StatusTone, "danger");
        EXPECT_EQ(a.Connection, "连接中断");
        EXPECT_EQ(a.StatusCode, kWechatStatusNotRecorded);
        EXPECT_EQ(a.StatusDetail.rfind("微信消息记录无法写入，消息暂不接收: ", 0), 0u) << a.StatusDetail;
        // Asserted first because at() in the next line throws on a missing key. The detail must be
        // the fixed text plus this cause, so that the page can word the message itself from the
        // code and the parameter.
        ASSERT_TRUE(a.Logs.front().Params.contains("cause"));
        EXPECT_EQ(a.StatusDetail, "微信消息记录无法写入，消息暂不接收: " + a.Logs.front().Params.at("cause"));
        EXPECT_EQ(BindingOf(*svc, "binding-1").Status, "active");
      }
      // The back-off doubles: 1 second after the first refusal and 2 after the second, which the
      // loop variable happens to match. The third lasts 4 seconds, which is why the clock is moved
      // by 4 further down.
      clock->Advance(std::chrono::seconds(poll));
    }

    // Writable again: the message is taken and answered once, the marks go.
    ASSERT_TRUE(testkit::Eventually([&] { return PollsOf(fake) == 3 && clock->Waiters() == 1; }));
    // The file has to go first, as a folder can't be renamed onto it. All this happens while the
    // monitor sleeps on the clock, so it meets either the broken or the whole folder, never a
    // half-done swap.
    std::filesystem::remove(inbound);
    std::filesystem::rename(dir_.path() / "inbound.moved", inbound);
    clock->Advance(std::chrono::seconds(4));
    // The message was refused three times without being handed on, so it arrives here for the
    // first time. The checks that follow read at once: the marks must be cleared before the
    // handler is called.
    ASSERT_TRUE(testkit::Eventually([&] { return Handled().size() == 1; }));
    EXPECT_EQ(Handled(), (std::vector<std::int64_t>{5}));
    EXPECT_EQ(Logged(kWrittenAgain), recovered + 1);
    if (chat) {
      const AssistantChatIMState m = Peer::Raw(*svc).AssistantChatIM;
      EXPECT_EQ(m.Bindings[0].StatusLabel, "已绑定");
      EXPECT_EQ(m.Bindings[0].StatusCode, "");
      EXPECT_EQ(m.Bindings[0].ConnectionState, "online");
      EXPECT_FALSE(StateJSON()["assistant_chat_im"]["bindings"][0].contains("status_code"))
          << "a binding without a mark is stored as before";
    } else {
      const persona::AgentRecord a = AgentOf(agent);
      EXPECT_EQ(a.Status, "在线");
      EXPECT_EQ(a.Connection, "已连接");
      EXPECT_EQ(a.StatusCode, "agent_online");
      EXPECT_EQ(a.Logs.front().Detail, "微信消息记录已恢复写入");
      EXPECT_EQ(a.Logs.front().Params.at("reason"), "wechat_messages_recorded");
    }
    ASSERT_TRUE(svc->ServiceShutdown(ctx_));
  }
}

TEST_F(WechatRuntimeTest, NoInferenceManagerSkipsTheSync) {
  // Set before the service is built. The message is expected twice because Started() already syncs
  // once; the second time a complete binding is there, so the missing manager alone keeps the
  // runtime from starting.
  inference_ = nullptr;
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL());
  Peer::Sync(*svc);
  EXPECT_EQ(Peer::RuntimeKey(*svc), "");
  EXPECT_EQ(Logged("wechat runtime sync skipped: inference manager is not configured"), 2u);
  EXPECT_EQ(PollsOf(fake_), 0u);
}

TEST_F(WechatRuntimeTest, BrokenChannelMarks) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  Bind(*svc, agent, "bot-token", fake_.URL(), fake_.URL());
  // The entries are copies, taken while both bindings were healthy: index 0 is the persona and
  // index 1 the assistant chat. No sync is called, so the marks below come from Broken alone.
  const std::vector<wechatBindingRuntime> ready = Peer::Ready(*svc);
  ASSERT_EQ(ready.size(), 2u);

  Peer::Broken(*svc, ready[0], "poll loop ended");
  const persona::AgentRecord a = AgentOf(agent);
  EXPECT_EQ(a.Status, "异常");
  EXPECT_EQ(a.StatusTone, "danger");
  EXPECT_EQ(a.Connection, "连接中断");
  EXPECT_EQ(a.StatusCode, kWechatStatusChannelBroken);
  EXPECT_EQ(a.StatusDetail, "微信通道异常中断: poll loop ended");
  // The two kinds are treated differently. A persona keeps its record and its active id, and the
  // agent shows the fault; an assistant chat gets the fault in its record and loses its active id.
  EXPECT_EQ(BindingOf(*svc, "binding-1").Status, "active") << "the persona binding record stays";
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.at("wechat"), "binding-1");

  Peer::Broken(*svc, ready[1], "poll loop ended");
  const AssistantChatIMState chat = Peer::Raw(*svc).AssistantChatIM;
  EXPECT_EQ(chat.Bindings[0].Status, "error");
  EXPECT_EQ(chat.Bindings[0].StatusLabel, "连接中断");
  EXPECT_EQ(chat.Bindings[0].StatusCode, kWechatStatusChannelBroken);
  EXPECT_EQ(chat.Bindings[0].ConnectionState, "微信通道异常中断: poll loop ended");
  EXPECT_EQ(chat.ActiveBindingID, "");
}

TEST_F(WechatRuntimeTest, MarkBindingRuntimeError) {
  auto svc = Started();
  GatewayState s = Peer::Raw(*svc);
  s.Bindings = {WechatBinding("binding-1", "agent-1", "active"), WechatBinding("binding-2", "agent-2", "active")};
  s.ActiveBindings["wechat"] = "binding-2";
  Peer::Install(*svc, std::move(s));

  // A blank id and an unknown one must both change nothing. The third call shows that an id with
  // white space around it is still found.
  Peer::MarkBinding(*svc, "  ", kWechatStatusLoginExpired, "x");
  Peer::MarkBinding(*svc, "binding-9", kWechatStatusLoginExpired, "x");
  EXPECT_EQ(BindingOf(*svc, "binding-1").Status, "active");

  Peer::MarkBinding(*svc, " binding-1 ", kWechatStatusChannelBroken, " ");
  EXPECT_EQ(BindingOf(*svc, "binding-1").Status, "error");
  // The blank message gives no label, so the general one is used; the code is stored as passed.
  EXPECT_EQ(BindingOf(*svc, "binding-1").StatusLabel, "异常");
  EXPECT_EQ(BindingOf(*svc, "binding-1").StatusCode, kWechatStatusChannelBroken);
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.at("wechat"), "binding-2") << "another binding stays active";

  // From here on the state can't be saved. The mark must hold in memory all the same and the
  // active id must go, with the failed write showing up as a warning and nothing more.
  BreakStateFolder();
  Peer::MarkBinding(*svc, "binding-2", kWechatStatusLoginExpired, "凭证失效");
  EXPECT_EQ(BindingOf(*svc, "binding-2").StatusLabel, "凭证失效");
  EXPECT_EQ(Peer::Raw(*svc).ActiveBindings.count("wechat"), 0u);
  // Asserted, because back() on an empty list is undefined.
  ASSERT_FALSE(Warnings().empty());
  EXPECT_EQ(Warnings().back().message, "persist wechat binding runtime error failed");
}

// ---- the bindings that take part ----

TEST_F(GatewayTest, ReadyWechatBindings) {
  auto svc = Started();
  const PlatformCredential stored = Credential("bot-s@im.bot", "tok-s", "http://stored");
  struct Case {
    const char* what;
    std::string agent;             // of the active persona binding
    std::string own_token;         // of its own credential
    bool stored_credential;        // a complete one of the platform
    std::string chat_status;       // of the active assistant-chat binding; empty: none
    std::vector<std::string> want;  // target and account of each entry
  } cases[] = {
      {"own complete credential", "agent-1", "tok", false, "", {"persona bot-a@im.bot"}},
      {"stored credential fills a missing token", "agent-1", "", true, "", {"persona bot-s@im.bot"}},
      {"no complete credential", "agent-1", "", false, "", {}},
      {"blank agent id", "  ", "tok", true, "", {}},
      {"both, persona first", "agent-1", "tok", false, "active", {"persona bot-a@im.bot", "assistant_chat bot-b@im.bot"}},
      {"assistant chat not active", "agent-1", "tok", false, "error", {"persona bot-a@im.bot"}},
      {"assistant chat alone", "agent-1", "", false, "active", {"assistant_chat bot-b@im.bot"}},
  };
  for (const Case& c : cases) {
    GatewayState s = Peer::Raw(*svc);
    // The status is "inactive" in every case and yet the persona takes part: what counts for it is
    // the active id, which is padded below to show that it is trimmed. An assistant-chat binding,
    // in contrast, must itself be "active".
    s.Bindings = {WechatBinding("binding-1", c.agent, "inactive", "bot-a@im.bot", c.own_token)};
    s.ActiveBindings["wechat"] = " binding-1 ";
    // The state is read back from the case before, so whatever a case sets only at times has to be
    // cleared first.
    s.Credentials.clear();
    if (c.stored_credential) s.Credentials.push_back(stored);
    s.AssistantChatIM.Bindings.clear();
    s.AssistantChatIM.ActiveBindingID.clear();
    if (!c.chat_status.empty()) {
      s.AssistantChatIM.Bindings.push_back(
          ChatBinding("assistant-chat-binding-1", c.chat_status, Credential("bot-b@im.bot", "tok-b", "")));
      s.AssistantChatIM.ActiveBindingID = "assistant-chat-binding-1";
    }
    Peer::Install(*svc, std::move(s));
    std::vector<std::string> got;
    for (const auto& r : Peer::Ready(*svc)) got.push_back(r.TargetType + " " + r.Credential.AccountID);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// ---- the chat model and the local API ----

runtime::ModelInfo Model(const std::string& name, const std::string& type = "text-generation",
                         const std::string& status = "installed") {
  runtime::ModelInfo m;
  m.Name = name;
  m.Type = type;
  m.Status = status;
  return m;
}

// Turns a model into an imported endpoint that is even running. The case that uses it also gives
// it the first name and the sole settings, so nothing but its being an endpoint can rule it out.
runtime::ModelInfo Endpoint(runtime::ModelInfo m) {
  m.InferenceEngines = {"openai-compatible"};
  m.SourceType = "cloud";
  m.RuntimeInfo.RunStatus = "running";
  return m;
}

TEST_F(GatewayTest, ResolveChatModel) {
  const base::Time t1 = base::Time::FromUnix(1700000000);
  const base::Time t2 = base::Time::FromUnix(1700000100);
  // Settings decide first, the latest time winning; without usable ones the names do, compared in
  // lower case. By bytes "B-model" would come before "a-model", so the expected "a-model" shows
  // the folding. Settings of a model that can't chat, like "embed", are as good as none, even when
  // they are the latest.
  struct Case {
    const char* what;
    std::vector<runtime::ModelInfo> models;
    std::map<std::string, base::Time> saved;
    std::set<std::string> broken;
    std::string want;  // the model, or "error: " and the message
  } cases[] = {
      {"the later settings win", {Model("a-model"), Model("b-model")}, {{"a-model", t1}, {"b-model", t2}}, {},
       "b-model"},
      {"whatever the names", {Model("a-model"), Model("b-model")}, {{"a-model", t2}, {"b-model", t1}}, {},
       "a-model"},
      {"equal times keep list order", {Model("z-model"), Model("a-model")}, {{"z-model", t1}, {"a-model", t1}}, {},
       "z-model"},
      {"unreadable settings are skipped", {Model("a-model"), Model("b-model")}, {{"a-model", t2}, {"b-model", t1}},
       {"a-model"}, "b-model"},
      {"without settings, names in lower case", {Model("B-model"), Model("a-model")}, {}, {}, "a-model"},
      {"settings of no candidate", {Model("B-model"), Model("a-model"), Model("embed", "embedding")},
       {{"embed", t2}}, {}, "a-model"},
      {"multimodal counts", {Model("vl", "multimodal")}, {}, {}, "vl"},
      {"an imported endpoint, first by name and with settings, never",
       {Endpoint(Model("a-remote")), Model("b-local")}, {{"a-remote", t2}}, {}, "b-local"},
      {"an embedding model alone", {Model("embed", "embedding")}, {}, {},
       "error: no installed chat-capable model found"},
      {"not installed", {Model("a-model", "text-generation", "downloading")}, {}, {},
       "error: no installed chat-capable model found"},
  };
  auto svc = NewService();
  for (const Case& c : cases) {
    // The service is built once and the fakes are refilled for each case, so the choice has to be
    // made afresh at each call and not kept.
    inference_->models = c.models;
    launch_store_->saved = c.saved;
    launch_store_->broken = c.broken;
    auto got = Peer::ChatModel(*svc);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.what;
  }
  // An error of the catalogue is passed on word for word and not turned into "no installed
  // chat-capable model found".
  inference_->list_error = "catalogue unavailable";
  auto failed = Peer::ChatModel(*svc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "catalogue unavailable");
}

TEST_F(GatewayTest, ResolveChatModelWithoutStores) {
  // Without a settings store the choice falls back to the names and is no error, whereas a missing
  // inference manager is one.
  launch_store_ = nullptr;
  inference_->models = {Model("B-model"), Model("a-model")};
  auto svc = NewService();
  auto got = Peer::ChatModel(*svc);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a-model");

  inference_ = nullptr;
  // A new service is needed: the first one was built while the manager was still set.
  auto none = NewService();
  auto failed = Peer::ChatModel(*none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "inference manager is not configured");
}

TEST_F(GatewayTest, LocalOpenAIBaseURL) {
  EXPECT_EQ(Peer::LocalBaseURL(*NewService()), "http://127.0.0.1:8080/v1");
  api_port_ = 9123;
  EXPECT_EQ(Peer::LocalBaseURL(*NewService()), "http://127.0.0.1:9123/v1");
  // Built without any of its helpers, and so without a configured port; it falls back to the same
  // 8080 as the first check.
  GatewayService bare(dir_.str(), log_, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Peer::LocalBaseURL(bare), "http://127.0.0.1:8080/v1");

  // Where the API listens now is asked at every use, the image prefix too.
  std::string live = "http://127.0.0.1:9200/v1";
  // Captures by reference, so a new value of live is seen by the service already built. The
  // variable is declared before svc and therefore outlives it.
  local_api_ = [&] { return live; };
  auto svc = NewService();
  EXPECT_EQ(Peer::LocalBaseURL(*svc), "http://127.0.0.1:9200/v1");
  live = "http://127.0.0.1:9201/v1";
  EXPECT_EQ(Peer::LocalBaseURL(*svc), "http://127.0.0.1:9201/v1");
  EXPECT_EQ(Peer::ImagePrefix(*svc), "http://127.0.0.1:9201/v1/images/cache/");
  // A blank answer counts as none. The fallback is then the port configured above, 9123, and not
  // the built-in 8080.
  live = " ";
  EXPECT_EQ(Peer::LocalBaseURL(*svc), "http://127.0.0.1:9123/v1") << "no answer: the configured port";
}

// ---- the persona console ----

TEST_F(GatewayTest, InstructionForMessage) {
  const std::string agent = AddPersonaAgent(*persona_, "小林");
  auto svc = Started();
  PlatformCredential c = Credential("bot-a@im.bot", "tok", "");
  const std::string persona = Peer::Instruction(*svc, agent, c);
  // A prefix test: the text opens with the name of the agent, "小林", and not with that of its
  // persona, "林夕"; the rest is left to the console.
  EXPECT_EQ(persona.rfind("你是 小林。\n你正在微信里和用户进行一对一对话。", 0), 0u) << persona;

  c.Label = " 小助手 ";
  // An unknown agent still gets an instruction, made from the trimmed label of the credential, and
  // the failure is just a warning. With a blank label, as below, a general name takes its place.
  EXPECT_EQ(Peer::Instruction(*svc, "agent-missing", c), defaultWechatInstruction("小助手"));
  EXPECT_EQ(Warnings().back().message, "load persona runtime profile failed");
  c.Label = " ";
  EXPECT_EQ(Peer::Instruction(*svc, "agent-missing", c), defaultWechatInstruction("虚拟人物"));

  GatewayService bare(dir_.str(), log_, nullptr, nullptr, nullptr, nullptr, nullptr);
  const std::size_t warned = Warnings().size();
  EXPECT_EQ(Peer::Instruction(bare, agent, c), defaultWechatInstruction("虚拟人物"));
  EXPECT_EQ(Warnings().size(), warned) << "no console is no failure";
}

TEST_F(GatewayTest, PersonaFeedback) {
  const std::string agent = AddAgent("小林");
  auto svc = Started();
  // 12,340 ms is shown as seconds with one decimal: 12.3. A latency of zero, as in the next call,
  // means that none was measured and must not overwrite the last value.
  Peer::Metrics(*svc, agent, std::chrono::milliseconds(12340), true);
  EXPECT_EQ(AgentOf(agent).Delay, "12.3 s");
  Peer::Metrics(*svc, agent, std::chrono::nanoseconds(0), true);
  EXPECT_EQ(AgentOf(agent).Delay, "12.3 s") << "no latency leaves the delay";
  ASSERT_TRUE(persona_->SetAgentOnline(ctx_, agent, "online"));
  const std::size_t turns = AgentOf(agent).Conversations.size();
  Peer::Conversation(*svc, agent, "你好", "你好呀");
  // One exchange adds two entries, the user's text and the reply.
  EXPECT_EQ(AgentOf(agent).Conversations.size(), turns + 2);
  Peer::Status(*svc, agent, kAgentReplyFailed);
  EXPECT_EQ(AgentOf(agent).Status, "异常");
  EXPECT_EQ(AgentOf(agent).StatusCode, "reply_failed");
  EXPECT_EQ(AgentOf(agent).StatusDetail, "detail");

  // A console error is logged, never passed on, but by the offline step.
  const std::size_t warned = Warnings().size();
  Peer::Status(*svc, "agent-missing", kAgentReplyFailed);
  Peer::Metrics(*svc, "agent-missing", std::chrono::seconds(1), false);
  Peer::Conversation(*svc, "agent-missing", "a", "b");
  auto offline = Peer::Offline(*svc, "agent-missing");
  EXPECT_FALSE(offline);
  std::vector<std::string> messages;
  for (std::size_t i = warned; i < Warnings().size(); ++i) messages.push_back(Warnings()[i].message);
  // One warning for each of the four failed calls, in the order of the calls. The offline step
  // warns like the others, though it also returns its error.
  EXPECT_EQ(messages, (std::vector<std::string>{"apply persona status failed", "update persona metrics failed",
                                                "record persona conversation failed", "set persona offline failed"}));
  // A blank agent id reaches no console.
  Peer::Status(*svc, "  ", kAgentReplyFailed);
  auto blank = Peer::Offline(*svc, " ");
  // A blank id counts as success with an empty record, so a caller must not take success as proof
  // that an agent was set offline. The total of warnings stays at the four from above.
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->ID, "");
  EXPECT_EQ(Warnings().size(), warned + 4);
}

}  // namespace
}  // namespace brindell::service::gateway::testutil
