// The iLink bot client against tools/fake-ilink-server: the login calls, the
// monitor's order, hand-over, back-off and expiry, the bot calls with the
// bearer token, context tokens for Push, and media both ways.
#include "service/gateway/ilink/client.h"

#include "base/crypto.h"
#include "service/gateway/ilink/test_util.h"
#include "testing/common/fake_clock.h"
#include "testing/common/port.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindell::service::gateway::ilink {
namespace {

using base::Json;
using testutil::FakeILink;
using testutil::TextMessage;

ClientOptions BotOptions(const FakeILink& fake, std::shared_ptr<const base::Clock> clock = nullptr) {
  ClientOptions o;
  o.base_url = fake.URL();
  o.token = "bot-token";
  o.clock = std::move(clock);
  return o;
}

// A monitor on a thread of its own; what it handed over and reported.
class MonitorRun {
 public:
  // opts: the cursor and the keeping of answers; the run sets the rest.
  MonitorRun(Client& client, MessageHandler handler = {}, MonitorOptions opts = {}) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    opts.on_error = [this](const base::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.message());
    };
    opts.on_session_expired = [this] { expired_ = true; };
    opts.on_response = [this](const UpdatesResponse&) { ++responses_; };
    thread_ = std::jthread([this, &client, handler = std::move(handler), opts] {
      result_ = client.Monitor(
          ctx_,
          [this, &handler](const base::Context& ctx, const Message& m) {
            {
              std::lock_guard lock(mu_);
              got_.push_back(m);
            }
            if (handler) handler(ctx, m);
          },
          opts);
      done_ = true;
    });
  }
  ~MonitorRun() { Stop(); }

  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Message> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  bool done() const { return done_; }
  bool expired() const { return expired_; }
  int responses() const { return responses_; }
  const base::Status& result() const { return result_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;  // guards got_ and errors_
  std::vector<Message> got_;
  std::vector<std::string> errors_;
  std::atomic<bool> done_{false};
  std::atomic<bool> expired_{false};
  std::atomic<int> responses_{0};
  base::Status result_;
  std::jthread thread_;
};

TEST(ILinkLogin, FetchesTheQRCodeAndReadsTheStatusAnswer) {
  FakeILink fake;
  fake.Put("/_fake/qrcode", {{"qrcode", "qr+code/1"}, {"qrcode_img_content", "https://example.invalid/x"},
                             {"numbered", false}});
  Client client({.base_url = fake.URL() + "/"});
  auto code = client.FetchQRCode(base::Context());
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->qrcode, "qr+code/1");
  EXPECT_EQ(code->qrcode_img_content, "https://example.invalid/x");
  auto fetches = fake.RequestsTo("/ilink/bot/get_bot_qrcode");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["query"], "bot_type=3");

  fake.ScriptStatus("qr+code/1", Json::array({{{"status", "confirmed"}, {"bot_token", "tok"}, {"ilink_bot_id", "b@bot"},
                                               {"baseurl", "https://x.example"}, {"ilink_user_id", "u@wx"}}}));
  auto s = client.PollQRStatus(base::Context(), "qr+code/1");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->status, "confirmed");
  EXPECT_EQ(s->bot_token, "tok");
  EXPECT_EQ(s->ilink_bot_id, "b@bot");
  EXPECT_EQ(s->baseurl, "https://x.example");
  EXPECT_EQ(s->ilink_user_id, "u@wx");
  // The QR code string travels escaped, so "+" and "/" arrive as sent.
  EXPECT_EQ(fake.RequestsTo("/ilink/bot/get_qrcode_status").back()["query"], "qrcode=qr%2Bcode%2F1");

  fake.Put("/_fake/qrcode", {{"http_status", 503}});
  auto failed = client.FetchQRCode(base::Context());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "ilink get_bot_qrcode: http status 503");
}

TEST(ILinkLogin, StatusPollFailuresAnswerWaitWhileTheCallerLives) {
  FakeILink fake;
  Client client({.base_url = fake.URL(), .qr_status_timeout = std::chrono::milliseconds(300)});
  const std::string secret = "qr-secret-value";
  struct Case {
    const char* name;
    Json step;
  };
  for (const Case& c : std::vector<Case>{{"http 500", {{"http_status", 500}}},
                                         {"http 404", {{"http_status", 404}}},
                                         {"hang past the cap", {{"hang", true}}}}) {
    fake.ScriptStatus(secret, Json::array({c.step}));
    auto s = client.PollQRStatus(base::Context(), secret);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->status, "wait") << c.name;
  }
  // Nobody listens there.
  auto closed = client.PollQRStatus(base::Context(), secret, "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->status, "wait");

  fake.ScriptStatus(secret, Json::array({{{"raw", "<html>" + secret + "</html>"}}}));
  auto garbage = client.PollQRStatus(base::Context(), secret);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(), "ilink get_qrcode_status: undecodable answer");

  fake.ScriptStatus(secret, Json::array({{{"hang", true}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  Client patient({.base_url = fake.URL()});
  auto ended = patient.PollQRStatus(ctx, secret);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceledCode));
  EXPECT_EQ(ended.error().message().find(secret), std::string::npos);
}

TEST(ILinkMonitor, HandsMessagesOverInOrderAndWaitsForTheHandler) {
  FakeILink fake;
  fake.Put("/_fake/hold", {{"ms", 200}});
  Client client(BotOptions(fake));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  MonitorRun run(client, [&](const base::Context&, const Message& m) {
    if (m.message_id != 1) return;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  });
  fake.Queue(Json::array({TextMessage("a", "one", "t1", 1), TextMessage("b", "two", "t2", 2)}));
  ASSERT_TRUE(testkit::Eventually([&] { return run.Got().size() == 1; }));
  fake.Queue(Json::array({TextMessage("a", "three", "t3", 3)}));
  // The first handler still runs: nothing else is handed over, no poll goes out.
  const auto polls = fake.Calls()["cursors"].size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(run.Got().size(), 1u);
  EXPECT_EQ(fake.Calls()["cursors"].size(), polls);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(testkit::Eventually([&] { return run.Got().size() == 3; }));
  std::vector<std::string> texts;
  for (const Message& m : run.Got()) texts.push_back(MessageText(m));
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  run.Stop();
  EXPECT_TRUE(base::Is(run.result().error(), base::kCanceledCode));
  EXPECT_TRUE(run.Errors().empty());
  // The first poll starts from an empty cursor, each later one from the last answer's.
  const Json cursors = fake.Calls()["cursors"];
  ASSERT_GE(cursors.size(), 2u);
  EXPECT_EQ(cursors[0], "");
  EXPECT_EQ(cursors[1], "cursor-1");
  EXPECT_GE(run.responses(), 2);
}

TEST(ILinkMonitor, AnAnswerThatCannotBeKeptIsAskedAgainFromTheSameCursor) {
  FakeILink fake;
  auto clock = std::make_shared<testkit::FakeClock>();
  Client client(BotOptions(fake, clock));
  fake.Queue(Json::array({TextMessage("a", "one", "t1", 1), TextMessage("a", "two", "t2", 2)}));
  std::atomic<int> asked{0};
  MonitorOptions keep;
  keep.cursor = "cursor-kept";
  keep.on_taken = [&](const UpdatesResponse& r) -> base::Result<std::vector<Message>> {
    // The first answer finds the disk full; the second is kept, and message
    // 2 is one the keeper had taken before.
    if (++asked == 1) return base::Err("no space left on device");
    std::vector<Message> fresh;
    for (const Message& m : r.msgs) {
      if (m.message_id != 2) fresh.push_back(m);
    }
    return fresh;
  };
  MonitorRun run(client, {}, keep);
  ASSERT_TRUE(testkit::Eventually([&] { return run.Errors().size() == 1 && clock->Waiters() == 1; }));
  EXPECT_TRUE(run.Got().empty()) << "a message was handed over before it was kept";
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return fake.Calls()["cursors"].size() == 3; }));
  EXPECT_EQ(run.Errors()[0], "no space left on device");
  ASSERT_EQ(run.Got().size(), 1u);
  EXPECT_EQ(run.Got()[0].message_id, 1);
  // From the kept cursor, again from it after the answer that was not kept,
  // then from the answer that was.
  const Json cursors = fake.Calls()["cursors"];
  EXPECT_EQ(cursors[0], "cursor-kept");
  EXPECT_EQ(cursors[1], "cursor-kept");
  EXPECT_EQ(cursors[2], "cursor-2");
}

TEST(ILinkClient, TheMessagesOfAReplyCarryClientIDsOfItsKeyTheSameWhenSentAgain) {
  FakeILink fake;
  Client client(BotOptions(fake));
  base::Context ctx;
  auto send = [&](const std::string& text) { ASSERT_TRUE(client.SendText(ctx, "u@im.wechat", text, "t")); };
  auto attach = [&](const std::string& name, const std::string& data) {
    ASSERT_TRUE(client.SendMediaFile(ctx, "u@im.wechat", "t", name, data, ""));
  };
  client.SetReplyKey("bot\nid:7");
  send("Hello.");
  send("Hello.");
  send("Bye.");
  attach("notes.txt", "plain notes");
  attach("notes.txt", "other notes");
  // The same reply after a restart: every message is one the platform has.
  client.SetReplyKey("bot\nid:7");
  send("Hello.");
  send("Hello.");
  send("Bye.");
  attach("notes.txt", "plain notes");
  attach("notes.txt", "other notes");
  // Another message's reply, and a message of no reply, are new ones.
  client.SetReplyKey("bot\nid:8");
  send("Hello.");
  client.SetReplyKey("");
  send("Bye.");
  send("Bye.");
  const Json calls = fake.Calls();
  EXPECT_EQ(calls["sent"].size(), 8u);
  EXPECT_EQ(calls["resent"].size(), 5u);
}

TEST(ILinkBotCalls, AnUnansweredSendGoesAgainUnderItsClientIDAndIsTakenOnce) {
  FakeILink fake;
  ClientOptions o = BotOptions(fake);
  o.request_timeout = std::chrono::milliseconds(1000);
  o.send_attempts = 2;
  Client client(o);
  // Both attempts reach the platform and wait there past their time-out.
  fake.Put("/_fake/send_hold", {{"on", true}});
  auto sent = client.SendText(base::Context(), "u@im.wechat", "Hello.", "ctx-1");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(IsSendUnsettled(sent.error())) << sent.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return fake.Calls()["held"] == 2; }));
  fake.Put("/_fake/send_hold", {{"on", false}});
  ASSERT_TRUE(testkit::Eventually([&] { return fake.Calls()["held"] == 0; }));
  const Json calls = fake.Calls();
  ASSERT_EQ(calls["sent"].size(), 1u);
  ASSERT_EQ(calls["resent"].size(), 1u);
  EXPECT_EQ(calls["resent"][0]["client_id"], calls["sent"][0]["client_id"]);

  // An answered refusal is the platform's word: it is not asked again.
  fake.Put("/_fake/send_fail", {{"context_token", "ctx-2"}});
  auto refused = client.SendText(base::Context(), "u@im.wechat", "Hello.", "ctx-2");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(IsSendUnsettled(refused.error()));
  EXPECT_EQ(fake.RequestsTo("/ilink/bot/sendmessage").size(), 3u);
}

TEST(ILinkMonitor, SurvivesDroppedConnectionsWithDoublingBackOff) {
  FakeILink fake;
  fake.Put("/_fake/hold", {{"ms", 200}});
  auto clock = std::make_shared<testkit::FakeClock>();
  Client client(BotOptions(fake, clock));
  fake.Put("/_fake/drop", {{"count", 3}});
  MonitorRun run(client);
  auto polls = [&] { return fake.Calls()["cursors"].size(); };
  // Each failure waits 1 s, then 2 s, then 4 s before the next poll.
  for (int failure = 1, wait_ms = 1000; failure <= 3; ++failure, wait_ms *= 2) {
    ASSERT_TRUE(testkit::Eventually([&] { return run.Errors().size() == static_cast<std::size_t>(failure); }));
    ASSERT_TRUE(testkit::Eventually([&] { return clock->Waiters() == 1; }));
    clock->Advance(std::chrono::milliseconds(wait_ms - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(polls(), static_cast<std::size_t>(failure)) << "failure " << failure;
    clock->Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(testkit::Eventually([&] { return polls() >= static_cast<std::size_t>(failure + 1); }));
  }
  fake.Queue(Json::array({TextMessage("a", "after the drops", "t", 9)}));
  // Should an empty answer come first, its poll floor waits on the fake clock.
  ASSERT_TRUE(testkit::Eventually([&] {
    if (clock->Waiters() > 0) clock->Advance(std::chrono::seconds(1));
    return run.Got().size() == 1;
  }));
  EXPECT_EQ(MessageText(run.Got()[0]), "after the drops");
  EXPECT_EQ(run.Errors().size(), 3u);
  EXPECT_FALSE(run.done());
  EXPECT_FALSE(run.expired());
}

TEST(ILinkMonitor, APeerThatAnswersAtOnceIsPolledNoMoreThanOnceASecond) {
  FakeILink fake;
  fake.Put("/_fake/hold", {{"ms", 0}});
  auto clock = std::make_shared<testkit::FakeClock>();
  Client client(BotOptions(fake, clock));
  MonitorRun run(client);
  auto polls = [&] { return fake.Calls()["cursors"].size(); };
  auto in_floor = [&] { return clock->Waiters() == 1; };
  // The monitor's clock stands still while the empty answers come back: each
  // waits out the whole floor.
  for (std::size_t poll = 1; poll <= 2; ++poll) {
    ASSERT_TRUE(testkit::Eventually([&] { return polls() == poll && in_floor(); })) << "poll " << poll;
    clock->Advance(std::chrono::milliseconds(999));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(polls(), poll) << "poll " << poll;
    clock->Advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(testkit::Eventually([&] { return polls() == 3 && in_floor(); }));

  // An answer with messages is followed by the next poll at once.
  fake.Queue(Json::array({TextMessage("a", "hello", "t", 1)}));
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return run.Got().size() == 1; }));
  ASSERT_TRUE(testkit::Eventually([&] { return polls() == 5 && in_floor(); }));

  // So is an empty answer the peer held past the floor.
  fake.Put("/_fake/hold", {{"ms", 1500}});
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return polls() == 6; }));
  clock->Advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(testkit::Eventually([&] { return polls() == 7; })) << "no floor after a held poll";
  EXPECT_TRUE(run.Errors().empty());
}

TEST(ILinkMonitor, AnExpiredLoginEndsItThroughTheCallback) {
  for (const char* field : {"ret", "errcode"}) {
    FakeILink fake;
    fake.Put("/_fake/hold", {{"ms", 100}});
    Client client(BotOptions(fake));
    MonitorRun run(client);
    ASSERT_TRUE(testkit::Eventually([&] { return run.responses() >= 1; })) << field;
    fake.Put("/_fake/expire", {{"field", field}});
    ASSERT_TRUE(testkit::Eventually([&] { return run.done(); })) << field;
    EXPECT_TRUE(run.expired()) << field;
    ASSERT_FALSE(run.result().has_value());
    EXPECT_TRUE(IsSessionExpired(run.result().error())) << run.result().error().message();
    EXPECT_TRUE(run.Errors().empty()) << field;
  }
}

TEST(ILinkBotCalls, PushUsesTheLastContextTokenOfTheSender) {
  FakeILink fake;
  fake.Put("/_fake/hold", {{"ms", 100}});
  Client client(BotOptions(fake));
  auto none = client.Push(base::Context(), "a", "hello");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "ilink push: no context token for user a");

  MonitorRun run(client);
  fake.Queue(Json::array({TextMessage("a", "1", "ctx-a1", 1), TextMessage("b", "2", "ctx-b", 2),
                          TextMessage("a", "3", "ctx-a2", 3), TextMessage("a", "4", "", 4)}));
  ASSERT_TRUE(testkit::Eventually([&] { return run.Got().size() == 4; }));
  run.Stop();
  auto id = client.Push(base::Context(), " a ", "hello");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_FALSE(id->empty());
  auto direct = client.SendText(base::Context(), "b", "in turn", "ctx-given");
  ASSERT_TRUE(direct.has_value()) << direct.error().message();

  const Json sent = fake.Calls()["sent"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["to_user_id"], "a");
  EXPECT_EQ(sent[0]["context_token"], "ctx-a2");
  EXPECT_EQ(sent[0]["client_id"], *id);
  EXPECT_EQ(sent[0]["item_list"][0]["text_item"]["text"], "hello");
  EXPECT_EQ(sent[1]["context_token"], "ctx-given");
  // Every bot call carried the bearer token.
  const Json calls = fake.Calls();
  for (const Json& r : calls["requests"]) EXPECT_EQ(r["authorization"], "Bearer bot-token") << r.dump();
}

TEST(ILinkBotCalls, ContextTokensAreKeptForTheRecentSendersOnly) {
  FakeILink fake;
  auto clock = std::make_shared<testkit::FakeClock>();
  ClientOptions o = BotOptions(fake, clock);
  o.context_tokens = {.max_entries = 2, .max_age = std::chrono::hours(1)};
  Client client(o);
  client.RememberContextToken("a", "ctx-a1");
  client.RememberContextToken("b", "ctx-b");
  client.RememberContextToken("a", "ctx-a2");  // a is the newest again
  client.RememberContextToken("c", "ctx-c1");  // b, the oldest, goes
  EXPECT_EQ(client.ContextToken("a"), "ctx-a2");
  EXPECT_EQ(client.ContextToken("b"), "");
  EXPECT_EQ(client.ContextToken("c"), "ctx-c1");

  clock->Advance(std::chrono::minutes(30));
  client.RememberContextToken("c", "ctx-c2");
  clock->Advance(std::chrono::minutes(31));
  EXPECT_EQ(client.ContextToken("a"), "") << "61 minutes old";
  EXPECT_EQ(client.ContextToken("c"), "ctx-c2") << "31 minutes old";
  auto aged = client.Push(base::Context(), "a", "hello");
  ASSERT_FALSE(aged.has_value());
  EXPECT_EQ(aged.error().message(), "ilink push: no context token for user a");
  EXPECT_TRUE(fake.Calls()["sent"].empty());
}

TEST(ILinkBotCalls, ConfigTypingAndAWrongToken) {
  FakeILink fake;
  Client client(BotOptions(fake));
  auto cfg = client.GetConfig(base::Context(), "u1", "ctx-1");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->typing_ticket, "ticket-for-u1");
  ASSERT_TRUE(client.SendTyping(base::Context(), "u1", cfg->typing_ticket, kTypingOn).has_value());
  ASSERT_TRUE(client.SendTyping(base::Context(), "u1", cfg->typing_ticket, kTypingCancel).has_value());
  const Json calls = fake.Calls();
  EXPECT_EQ(calls["config"], Json::array({{{"ilink_user_id", "u1"}, {"context_token", "ctx-1"}}}));
  ASSERT_EQ(calls["typing"].size(), 2u);
  EXPECT_EQ(calls["typing"][0]["status"], kTypingOn);
  EXPECT_EQ(calls["typing"][1]["status"], kTypingCancel);
  EXPECT_EQ(calls["typing"][1]["typing_ticket"], "ticket-for-u1");

  ClientOptions wrong = BotOptions(fake);
  wrong.token = "stolen-token-text";
  Client stranger(wrong);
  auto refused = stranger.GetConfig(base::Context(), "u1", "ctx-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ilink getconfig: http status 401");

  // A transport error names the call but never the token.
  ClientOptions gone = wrong;
  gone.base_url = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  auto unreachable = Client(gone).SendTyping(base::Context(), "u1", "t", kTypingOn);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("ilink sendtyping: ")) << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("stolen-token-text"), std::string::npos);
}

TEST(ILinkMedia, UploadsAndSendsNamedFilesEncrypted) {
  FakeILink fake;
  Client client(BotOptions(fake));
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
  ASSERT_TRUE(client.SendMediaFile(base::Context(), "u1", "ctx-1", "image.PNG", png, "").has_value());
  ASSERT_TRUE(client.SendMediaFile(base::Context(), "u1", "ctx-1", "notes.txt", "plain notes", "see the file")
                  .has_value());
  const Json calls = fake.Calls();
  ASSERT_EQ(calls["uploads"].size(), 2u);
  EXPECT_EQ(calls["uploads"][0]["data"], base::Base64Encode(png));
  EXPECT_EQ(calls["uploads"][0]["media_type"], kItemImage);
  EXPECT_EQ(calls["uploads"][0]["file_size"], png.size());
  EXPECT_EQ(calls["uploads"][1]["media_type"], kItemFile);
  EXPECT_EQ(calls["uploads"][1]["file_name"], "notes.txt");

  const Json sent = calls["sent"];
  ASSERT_EQ(sent.size(), 3u);
  const Json image = sent[0]["item_list"][0];
  EXPECT_EQ(image["type"], kItemImage);
  EXPECT_EQ(image["image_item"]["media"]["encrypt_query_param"], calls["uploads"][0]["encrypt_query_param"]);
  EXPECT_EQ(sent[0]["context_token"], "ctx-1");
  EXPECT_EQ(sent[1]["item_list"][0]["text_item"]["text"], "see the file");
  EXPECT_EQ(sent[2]["item_list"][0]["type"], kItemFile);
  EXPECT_EQ(sent[2]["item_list"][0]["file_item"]["file_name"], "notes.txt");

  // What was uploaded comes back whole through its own reference.
  MediaRef ref;
  ref.encrypt_query_param = image["image_item"]["media"]["encrypt_query_param"];
  ref.aes_key = image["image_item"]["media"]["aes_key"];
  auto back = client.DownloadMedia(base::Context(), ref);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, png);

  auto empty = client.SendMediaFile(base::Context(), "u1", "ctx-1", "x.png", "", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "ilink uploadmedia: empty file");
}

TEST(ILinkMedia, DownloadsInboundMediaDecryptedOrAsStored) {
  FakeILink fake;
  Client client(BotOptions(fake));
  const std::string bytes = "GIF89a" + std::string(100, 'g');
  for (bool encrypt : {true, false}) {
    const Json media = fake.Post("/_fake/media", {{"data", base::Base64Encode(bytes)}, {"encrypt", encrypt}})["media"];
    MediaRef ref;
    ref.encrypt_query_param = media["encrypt_query_param"];
    ref.aes_key = media.value("aes_key", "");
    EXPECT_EQ(ref.aes_key.empty(), !encrypt);
    auto got = client.DownloadMedia(base::Context(), ref);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, bytes) << "encrypt " << encrypt;
  }
  auto missing = client.DownloadMedia(base::Context(), {.encrypt_query_param = "nothing-here"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ilink downloadmedia: ret -3: media not found");
  EXPECT_FALSE(client.DownloadMedia(base::Context(), {}).has_value());
}

TEST(ILinkMonitor, AQuotedMessageReadsWithItsQuote) {
  FakeILink fake;
  fake.Put("/_fake/hold", {{"ms", 100}});
  Client client(BotOptions(fake));
  MonitorRun run(client);
  Json quoted = TextMessage("a", "好的", "t", 1);
  quoted["item_list"][0]["ref_msg"] = {{"title", "小明"},
                                       {"message_item", {{"type", 1}, {"text_item", {{"text", "明天见"}}}}}};
  fake.Queue(Json::array({quoted}));
  ASSERT_TRUE(testkit::Eventually([&] { return run.Got().size() == 1; }));
  EXPECT_EQ(MessageText(run.Got()[0]), "[引用: 小明 | 明天见]\n好的");
}

}  // namespace
}  // namespace brindell::service::gateway::ilink
