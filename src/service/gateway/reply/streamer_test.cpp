// Cutting a streamed answer into segments, pacing them, and reading an agent
// run's events into a WeChat reply.
#include "service/gateway/reply/streamer.h"

#include "service/gateway/reply/test_util.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway {
namespace {

using Segments = std::vector<std::string>;

// n counts copies of unit, not bytes: Repeat("字", 10) is 10 characters but 30 bytes of UTF-8. Zero
// or a negative n gives an empty string.
std::string Repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Each case checks when a segment is released as well as its text. A finished line leaves in the
// Add that brings its end, whatever its length; an open line is cut only once 180 characters wait,
// and only at a sentence mark. In the marks case the first chunk drops the last ten 3-byte
// characters, so 190 arrive: the mark at 150 is the last within 180, the one at 190 is too far,
// and 40 characters stay held.
TEST(WechatParagraphStreamerTest, CutsLinesAndLongOpenLines) {
  // 149 characters, "。" as the 150th, 39 more, "。" as the 190th, 10 more.
  const std::string marks = Repeat("字", 149) + "。" + Repeat("文", 39) + "。" + Repeat("尾", 10);
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // Needs one entry per chunk, because the loop indexes it with the chunk's number; an empty
    // entry means that Add releases nothing.
    std::vector<Segments> after_each;  // what each Add returns
    std::string held;                  // what Flush gives at the end
  };
  const std::vector<Case> cases = {
      {"a line end inside one chunk", {"first\n\nsecond"}, {{"first"}}, "second"},
      {"carriage returns end lines", {"one\r\ntwo\rthree"}, {{"one", "two"}}, "three"},
      {"a carriage return before a line feed of the next chunk", {"a\r", "\nb"}, {{"a"}, {}}, "b"},
      {"the last mark within 180 characters", {marks.substr(0, marks.size() - 10 * 3), Repeat("尾", 10)},
       {{Repeat("字", 149) + "。"}, {}}, Repeat("文", 39) + "。" + Repeat("尾", 10)},
      {"200 characters without marks are held", {Repeat("长", 200)}, {{}}, Repeat("长", 200)},
      {"a 500-character line with its line end", {Repeat("行", 500) + "\n"}, {{Repeat("行", 500)}}, ""},
      {"blank lines never become segments", {"  \n\n \t\nx"}, {{}}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wechatParagraphStreamer s;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(s.Add(c.chunks[i]), c.after_each[i]) << "chunk " << i;
    EXPECT_EQ(s.Flush(), c.held);
    // The first Flush must empty the buffer, or the held text would come out twice.
    EXPECT_EQ(s.Flush(), "") << "flushed once";
  }
}

TEST(WechatParagraphStreamerTest, ACutWaitsForThe180thCharacter) {
  wechatParagraphStreamer s;
  // A mark early on, then characters one at a time: nothing until 180 wait.
  EXPECT_EQ(s.Add("好。"), Segments{});
  // "好。" is 2 characters and the loop adds 177, so 179 wait when it ends. The next Add makes 180
  // and releases the text up to the mark.
  for (int i = 2; i < 179; ++i) ASSERT_EQ(s.Add("啊"), Segments{}) << i;
  EXPECT_EQ(s.Add("啊"), Segments{"好。"});
  // Without a mark in the first 180 the text is held until its line ends.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(s.Add("x"), Segments{});
  // The cut left 177 + 1 = 178 of the "啊" behind. With the 400 added they are far past 180, yet
  // they come out as one segment because no mark offered a place to cut.
  EXPECT_EQ(s.Add("\n"), Segments{Repeat("啊", 178) + Repeat("x", 400)});
}

// The pause is 300 ms plus 8 ms per character, at most 1200: 112 characters give 300 + 896 = 1196,
// and 113 would give 1204 and are capped. Characters count, not bytes, or ten "字" would give 540
// instead of 380.
TEST(WechatPseudoStreamTest, PausesGrowWithTheSegmentAndSkipTheFirst) {
  EXPECT_EQ(wechatPseudoStreamDelay(Repeat("字", 10)).count(), 380);
  EXPECT_EQ(wechatPseudoStreamDelay(Repeat("字", 112)).count(), 1196);
  EXPECT_EQ(wechatPseudoStreamDelay(Repeat("字", 113)).count(), 1200);
  EXPECT_EQ(wechatPseudoStreamDelay("").count(), 300);

  std::vector<std::string> sent;
  std::vector<std::int64_t> pauses;
  bool fail = false;
  // Both callbacks capture by reference, so setting fail later changes the next send, and the
  // recorded pauses cost the test no real time.
  wechatPseudoStreamSender sender(
      [&](std::string_view t) -> base::Status {
        if (fail) return base::Err("send failed");
        sent.emplace_back(t);
        return base::Ok();
      },
      [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  EXPECT_TRUE(sender.Send("  first  "));
  // Blank text counts as success but is neither sent nor paused for, so it leaves no entry in sent
  // or pauses.
  EXPECT_TRUE(sender.Send(" \n "));
  EXPECT_TRUE(sender.Send(Repeat("b", 50)));
  EXPECT_TRUE(sender.Send(Repeat("c", 200)));
  fail = true;
  EXPECT_FALSE(sender.Send("lost"));
  EXPECT_EQ(sent, (std::vector<std::string>{"first", Repeat("b", 50), Repeat("c", 200)}));
  // No entry belongs to "first". The 50 characters give 300 + 400 = 700, the 200 hit the cap, and
  // "lost" gives 300 + 32 = 332, since the pause comes before the send is tried.
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{700, 1200, 332})) << "the failed send waited too";
  EXPECT_EQ(sender.SentCount(), 3);
}

// Reads evs with a sender that records the segments; send fails from the
// fail_at-th segment on (0: never).
struct Read {
  wechatStreamedReply reply;
  std::vector<std::string> sent;
  std::vector<std::string> images;
};
Read ReadEvents(std::vector<agent::event::Event> evs, std::size_t fail_at = 0) {
  Read out;
  auto stream = replytest::Events(std::move(evs));
  out.reply = streamWechatAssistantResponse(
      base::Context(), stream,
      [&](std::string_view t) -> base::Status {
        // sent.size() + 1 is the number of the segment being tried, counted from 1. A failed
        // segment is not recorded, so the number stays put and later tries fail as well.
        if (fail_at != 0 && out.sent.size() + 1 >= fail_at) return base::Err("ilink sendmessage: reset");
        out.sent.emplace_back(t);
        return base::Ok();
      },
      [&](const std::string& url, const std::string&, const std::string&, const std::string&) {
        out.images.push_back(url);
        return base::Ok();
      },
      {});
  return out;
}

TEST(WechatEventReaderTest, ChunksAndTheClosingWholeAnswer) {
  using replytest::Chunk;
  using replytest::Whole;
  struct Case {
    std::string name;
    std::vector<agent::event::Event> events;
    // What the user receives, segment by segment; text below is what the caller gets back. They
    // can disagree: after the chunk "abc" and the whole answer "xyz", the user has "abc" and the
    // reply's Text is "xyz".
    std::vector<std::string> sent;
    std::string text;
  };
  // A whole answer adds only what the chunks have not brought. "Hello" is still held when "Hello
  // there\nmore" arrives, so the first segment is "Hello there" and not a second "Hello". Chunks
  // made of white space alone must be kept, or words and paragraphs would run together.
  const std::vector<Case> cases = {
      {"only a whole answer", {Whole("第一段\n第二段")}, {"第一段", "第二段"}, "第一段\n第二段"},
      {"the whole answer repeats the chunks", {Chunk("Hello"), Chunk(" world"), Whole("Hello world")},
       {"Hello world"}, "Hello world"},
      {"equal after trimming", {Chunk("Hi "), Whole("  Hi")}, {"Hi"}, "Hi"},
      {"the whole answer extends the chunks", {Chunk("Hello"), Whole("Hello there\nmore")},
       {"Hello there", "more"}, "Hello there\nmore"},
      {"a different whole answer is returned, not sent", {Chunk("abc"), Whole("xyz")}, {"abc"}, "xyz"},
      {"a lone paragraph break keeps two paragraphs", {Chunk("One"), Chunk("\n\n"), Chunk("Two")},
       {"One", "Two"}, "One\n\nTwo"},
      {"a space chunk keeps its word apart", {Chunk("Hello"), Chunk(" "), Chunk("world")}, {"Hello world"},
       "Hello world"},
      {"nothing at all", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = ReadEvents(c.events);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // Status that holds none.
    EXPECT_TRUE(r.reply.Status) << r.reply.Status.error().message();
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.reply.Text, c.text);
  }
}

TEST(WechatEventReaderTest, ToolResultsAreNeverText) {
  // Neither result may yield an image: the first is generate_image reporting failure, the second
  // carries a url but comes from another tool.
  Read r = ReadEvents({replytest::ToolResult("generate_image", R"({"success": false, "error": "no model"})"),
                       replytest::ToolResult("web_search", R"({"url": "http://127.0.0.1:9/x"})"),
                       replytest::Chunk("画不出来"), replytest::Whole("画不出来")});
  EXPECT_TRUE(r.reply.Status);
  EXPECT_EQ(r.sent, std::vector<std::string>{"画不出来"});
  EXPECT_TRUE(r.images.empty());
}

TEST(WechatEventReaderTest, ErrorsEndTheReadingWithoutTheHeldText) {
  // "held" has no line end when the failure arrives, so it is not sent, though Text keeps it. The
  // chunk after the failure would complete that line, which shows that reading stopped.
  Read failed = ReadEvents({replytest::Chunk("one\ntwo\nheld"), replytest::Failed("engine crashed"),
                            replytest::Chunk("\nnever")});
  ASSERT_FALSE(failed.reply.Status);
  EXPECT_EQ(failed.reply.Status.error().message(), "engine crashed");
  EXPECT_EQ(failed.sent, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(failed.reply.Text, "one\ntwo\nheld");

  // With fail_at 2 "one" goes out and "two" fails; the sender's own error must come back in the
  // reply's Status.
  Read send_failed = ReadEvents({replytest::Chunk("one\ntwo\nthree\n")}, 2);
  ASSERT_FALSE(send_failed.reply.Status);
  EXPECT_EQ(send_failed.reply.Status.error().message(), "ilink sendmessage: reset");
  EXPECT_EQ(send_failed.sent, std::vector<std::string>{"one"});
}

TEST(WechatEventReaderTest, GeneratedImagesLeaveTheTextAndAddMarkers) {
  const std::string url = "http://127.0.0.1:8080/v1/images/cache/image_1.png";
  // The raw strings end and begin with the quotes around url, which is pasted in unescaped and so
  // must hold no character that JSON escapes.
  Read r = ReadEvents({replytest::ToolResult("generate_image", R"({"success": true, "url": ")" + url + R"("})"),
                       replytest::Chunk("画好了 " + url + "\n"), replytest::Chunk("喜欢吗")});
  EXPECT_TRUE(r.reply.Status);
  EXPECT_EQ(r.images, std::vector<std::string>{url});
  EXPECT_EQ(r.sent, (std::vector<std::string>{"画好了", "喜欢吗"}));
  // The url is cut out of the text and comes back only in the marker at the end. Text keeps the
  // space that stood before it, while the sent segment is trimmed.
  EXPECT_EQ(r.reply.Text, "画好了 \n喜欢吗\n[生成图片: " + url + "]");
}

}  // namespace
}  // namespace brindell::service::gateway
