/*
 * Pins down the shared text helpers with small inputs and exact expected strings, mostly at the
 * edges: blank fields, letter case, broken UTF-8 and already escaped text. Chunk builds the
 * responses for the reading tests, and a scripted model supplies the streams that
 * collectResponseText drains or abandons.
 */
#include "gorsel/records/text.h"

#include <gtest/gtest.h>

#include "testing/agent/scripted_model.h"

namespace brindell::gorsel {
namespace {

namespace am = agent::model;

// The first two URLs differ in their query strings, so their keys stay apart although both lose
// their fragments. The designated initialisers have to follow the order in which SearchResult
// declares its fields.
TEST(GorselTextTest, CanonicalResultKey) {
  struct Case {
    SearchResult r;
    std::string want;
  };
  const Case cases[] = {
      {{.URL = " https://Example.com/Path?Q=1#Part "}, "https://example.com/path?q=1"},
      {{.URL = "https://example.com/path?q=2#other"}, "https://example.com/path?q=2"},
      {{.Title = "Ignored", .URL = "HTTP://a.b/%zz"}, "http://a.b/%zz"},  // does not parse
      {{.Title = " Title ", .Content = "Body "}, "title \nbody"},  // trimmed as one text
      {{.Title = " ", .URL = " ", .Content = ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalResultKey(c.r), c.want) << c.r.URL << "|" << c.r.Title;
}

// "WinML" comes first, so its spelling stands for the two later forms; the empty and the blank
// entry vanish.
TEST(GorselTextTest, UniqueStringsKeepsFirstTrimmedForm) {
  EXPECT_EQ(uniqueStrings({" WinML ", "", "winml", "WINML  ", "  ", "DirectML"}),
            (std::vector<std::string>{"WinML", "DirectML"}));
  EXPECT_TRUE(uniqueStrings({}).empty());
}

TEST(GorselTextTest, SubstringTests) {
  constexpr std::string_view words[] = {"API", "分析"};
  EXPECT_TRUE(containsAny("the API docs", words));
  EXPECT_FALSE(containsAny("the api docs", words));
  EXPECT_TRUE(containsAnyFold("rapid", words));  // no word boundaries
  EXPECT_TRUE(containsAnyFold("行业分析报告", words));
  EXPECT_FALSE(containsAnyFold("nothing here", words));
  EXPECT_EQ(joinSources({"web", "academic"}), "web, academic");
}

TEST(GorselTextTest, MessageText) {
  am::Message with_content = am::Message::User("  hello  ");
  with_content.content_parts.push_back(am::ContentPart::Text("ignored"));
  am::Message parts;
  parts.role = "user";
  // Blank rather than empty, to show that blanks alone are enough to make messageText turn to the
  // parts.
  parts.content = "  ";
  // The image and the text part without text add no line feed of their own, and the final trim
  // removes the outer blanks of " one" and "two ".
  parts.content_parts = {am::ContentPart::Text(" one"), am::ContentPart::OfImage({.url = "http://x/i.png"}),
                         am::ContentPart{.type = "text"}, am::ContentPart::Text("two ")};
  EXPECT_EQ(messageText(with_content), "hello");
  EXPECT_EQ(messageText(parts), "one\ntwo");
  EXPECT_EQ(messageText(am::Message{}), "");
}

// Makes one choice per content and puts the same delta beside each full message, so a test can
// tell which of the two was read.
am::Response Chunk(std::vector<std::string> contents, std::string delta = "") {
  am::Response r;
  for (auto& c : contents) {
    am::Choice choice;
    choice.message = am::Message::Assistant(std::move(c));
    choice.delta = am::Message::Assistant(delta);
    r.choices.push_back(std::move(choice));
  }
  return r;
}

TEST(GorselTextTest, ResponseTextReadsWholeMessagesNotDeltas) {
  // The blank middle content is skipped; the space in "a b" is the one that ends " a ".
  am::Response r = Chunk({" a ", "  ", "b"}, "delta");
  EXPECT_EQ(responseText(&r), "a b");
  EXPECT_EQ(responseText(nullptr), "");
}

TEST(GorselTextTest, CollectResponseTextTrimsEachChunk) {
  testkit::ScriptedModel model;
  model.Then({Chunk({" hello"}), Chunk({" world "}), Chunk({}, "only a delta")});
  auto stream = model.GenerateContent({}, {});
  ASSERT_TRUE(stream.has_value());
  auto text = collectResponseText({}, *stream);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "helloworld");
}

TEST(GorselTextTest, CollectResponseTextEndsWithTheContext) {
  testkit::ScriptedModel model;
  model.ThenEndless();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto stream = model.GenerateContent(ctx, {});
  ASSERT_TRUE(stream.has_value());
  // The stream never ends by itself, so another thread cancels while text is being collected. The
  // thread holds its own copy of cancel, and std::jthread joins on leaving the scope, even when an
  // assertion returns early.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto text = collectResponseText(ctx, *stream);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "context canceled");
}

TEST(GorselTextTest, XmlishEscape) {
  // Text that is already escaped is escaped once more: "&amp;" becomes "&amp;amp;".
  EXPECT_EQ(xmlishEscape(R"(a<b & "c" &amp; it's)"), "a&lt;b &amp; &quot;c&quot; &amp;amp; it's");
  EXPECT_EQ(xmlishEscape("plain"), "plain");
}

TEST(GorselTextTest, ChineseTest) {
  EXPECT_TRUE(ContainsChinese("WinML 是什么"));
  EXPECT_TRUE(ContainsChinese("\xE3\x90\x80"));   // U+3400, the extension A start
  EXPECT_FALSE(ContainsChinese("こんにちは"));  // kana are not ideographs
  EXPECT_FALSE(ContainsChinese("，。"));          // full-width marks neither
  // A lone lead byte with no continuation must neither count as an ideograph nor keep the loop
  // from ending.
  EXPECT_FALSE(ContainsChinese("plain \xE4"));
}

}  // namespace
}  // namespace brindell::gorsel
