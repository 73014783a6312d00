// Reply segments and the typing indicator.
#include "service/gateway/reply/delivery.h"

#include "service/gateway/reply/test_util.h"
#include "testing/common/fake_clock.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

using replytest::FakeBot;

// Sets just the sender and the context token, the two message fields that the delivery code reads.
ilink::Message From(const std::string& user, const std::string& token) {
  ilink::Message m;
  m.from_user_id = user;
  m.context_token = token;
  return m;
}

TEST(WechatReplySegmentTest, SendsWithinTheTurnOrPushesWithoutAToken) {
  FakeBot bot;
  // The blanks around text, sender and token must all be gone from the recorded call.
  EXPECT_TRUE(sendWechatReplySegment(base::Context(), bot, "  你好  ", From(" u1 ", " ctx-1 ")));
  EXPECT_TRUE(sendWechatReplySegment(base::Context(), bot, "再见", From("u1", "  ")));
  // Reports success but leaves no call, which is why two calls are counted for three sends.
  EXPECT_TRUE(sendWechatReplySegment(base::Context(), bot, " \n ", From("u1", "ctx-1")));
  auto calls = bot.Calls();
  ASSERT_EQ(calls.size(), 2u) << "a blank text sends nothing";
  EXPECT_EQ(calls[0].op, "send_text");
  EXPECT_EQ(calls[0].user, "u1");
  EXPECT_EQ(calls[0].text, "你好");
  EXPECT_EQ(calls[0].token, "ctx-1");
  EXPECT_EQ(calls[1].op, "push");
  EXPECT_EQ(calls[1].text, "再见");

  // Text and token are filled in, so the blank sender is the sole reason for the error.
  auto blank = sendWechatReplySegment(base::Context(), bot, "hi", From(" ", "ctx"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "wechat recipient is empty");
  // The client's error text must come back unchanged, with nothing added by the segment function.
  bot.fail["send_text"] = "ilink sendmessage: ret -1";
  auto failed = sendWechatReplySegment(base::Context(), bot, "hi", From("u1", "ctx"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ilink sendmessage: ret -1");
}

// The two replies carry different context tokens but share one ticket, since the cache key is
// binding and user and leaves the token out.
TEST(WechatTypingTest, StartsAndCancelsWithACachedTicket) {
  FakeBot bot;
  wechatTypingTicketCache cache;
  std::vector<std::string> warnings;
  const wechatWarnFunc warn = [&](std::string_view m, std::vector<logger::Attr>) { warnings.emplace_back(m); };

  for (const char* token : {"ctx-1", "ctx-2"}) {
    std::function<void()> stop = startWechatTyping(base::Context(), bot, cache, "binding-1", From("u1", token), warn);
    // The literals pin the states on the wire: 1 for on, 2 for cancel.
    EXPECT_EQ(bot.CallsOf("typing").back().status, 1);
    stop();
    EXPECT_EQ(bot.CallsOf("typing").back().status, 2);
    EXPECT_EQ(bot.CallsOf("typing").back().text, "ticket-1");
  }
  EXPECT_EQ(bot.CallsOf("config").size(), 1u) << "the second reply needs no lookup";
  // Another binding of the same user looks its own ticket up.
  startWechatTyping(base::Context(), bot, cache, "binding-2", From("u1", "ctx-3"), warn)();
  // The count runs over the whole test, so 2 means one new lookup for the second binding.
  EXPECT_EQ(bot.CallsOf("config").size(), 2u);
  EXPECT_TRUE(warnings.empty());
}

TEST(WechatTypingTest, TicketsAreKeptForTheRecentSendersOnly) {
  FakeBot bot;
  auto clock = std::make_shared<testkit::FakeClock>();
  wechatTypingTicketCache cache({.max_entries = 2, .max_age = std::chrono::hours(1)}, clock);
  // Runs a full start and cancel and returns the total of lookups so far; an unchanged number
  // therefore means a cache hit.
  auto reply_to = [&](const std::string& user) {
    startWechatTyping(base::Context(), bot, cache, "binding-1", From(user, "ctx"), nullptr)();
    return bot.CallsOf("config").size();
  };
  EXPECT_EQ(reply_to("u1"), 1u);
  EXPECT_EQ(reply_to("u2"), 2u);
  EXPECT_EQ(reply_to("u1"), 2u) << "cached";
  EXPECT_EQ(reply_to("u3"), 3u);
  // The cache holds two entries, and reading u1 did not renew its place, so storing u3 dropped u1.
  // Storing u1 again then drops u2, which leaves u3 cached for the next check.
  EXPECT_EQ(reply_to("u1"), 4u) << "the oldest ticket went for the third sender";
  EXPECT_EQ(reply_to("u3"), 4u);
  // One minute past the max_age of an hour; the fake clock makes this happen without waiting.
  clock->Advance(std::chrono::minutes(61));
  EXPECT_EQ(reply_to("u3"), 5u) << "an hour-old ticket is looked up again";
}

// The rows stop the start at successive steps. In the last one the ticket is already stored when
// the typing call fails, so it is the one row that expects a cached ticket.
TEST(WechatTypingTest, NoTicketMeansNoIndicator) {
  struct Case {
    std::string name;
    ilink::Message message;
    std::string fail;  // the bot call that fails
    std::string ticket;
    std::vector<std::string> warnings;
    std::string cached;
  };
  const std::vector<Case> cases = {
      {"blank sender", From(" ", "ctx"), "", "ticket-1", {}, ""},
      {"no context token", From("u1", ""), "", "ticket-1", {}, ""},
      {"lookup fails", From("u1", "ctx"), "config", "ticket-1", {"wechat typing ticket lookup failed"}, ""},
      {"blank ticket", From("u1", "ctx"), "", "  ", {}, ""},
      {"start fails", From("u1", "ctx"), "typing", "ticket-1", {"wechat typing start failed"}, "ticket-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bot and cache for each row, so that no failure or ticket carries over to the next.
    FakeBot bot;
    bot.ticket = c.ticket;
    if (!c.fail.empty()) bot.fail[c.fail] = "boom";
    wechatTypingTicketCache cache;
    std::vector<std::string> warnings;
    // The trailing call runs the returned operation at once; it must be callable and do nothing in
    // each row.
    startWechatTyping(base::Context(), bot, cache, "binding-1", c.message,
                      [&](std::string_view m, std::vector<logger::Attr>) { warnings.emplace_back(m); })();
    EXPECT_EQ(warnings, c.warnings);
    for (const auto& call : bot.CallsOf("typing")) EXPECT_NE(call.status, 2) << "nothing to cancel";
    EXPECT_EQ(cache.Get("binding-1", "u1"), c.cached);
  }
}

}  // namespace
}  // namespace brindell::service::gateway
