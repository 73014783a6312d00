/*
 * Pins the writer's prompt text, its context budget and the behaviour of the event-reporting
 * stream. The formatters are compared with whole expected strings, while the full prompt is probed
 * by fragments that span the joints between its parts. The stream tests use a scripted model in
 * place of a real one and a log that collects what the hook receives; they cover normal
 * completion, a reader that leaves early and a cancelled context.
 */
#include "gorsel/writer.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "gorsel/research/test_util.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/wait.h"

namespace brindell::gorsel {
namespace {

namespace am = agent::model;
using Strings = std::vector<std::string>;
using testkit::ScriptedModel;
using testutil::EventLog;

// Spelled out again because the writer's own constant is local to its source file; a change of
// wording there must be repeated here. The newline at the end is the one formatSearchContext adds.
constexpr std::string_view kNoResultsLine =
    "<no_results>Search was attempted, but no usable source results were retrieved. Do not answer live or current "
    "factual claims as known facts without sources.</no_results>\n";

TEST(GorselWriterTest, ContextBlocks) {
  EXPECT_EQ(formatSearchContext({}),
            "<search_results note=\"These are web search results. Cite them with [number] notation.\">\n" +
                std::string(kNoResultsLine) + "</search_results>");
  // Quotes, ampersands and angle brackets are escaped in attributes and body alike, while the
  // apostrophe in "it's" passes unchanged.
  EXPECT_EQ(formatSearchContext({{.Title = "Say \"hi\"", .URL = "https://a.example/?x=1&y=2", .Content = "a < b"},
                                 {.Title = "two", .URL = "https://b.example", .Content = "it's"}}),
            "<search_results note=\"These are web search results. Cite them with [number] notation.\">\n"
            "<result index=\"1\" title=\"Say &quot;hi&quot;\" url=\"https://a.example/?x=1&amp;y=2\">a &lt; b</result>\n"
            "<result index=\"2\" title=\"two\" url=\"https://b.example\">it's</result>\n"
            "</search_results>");

  EXPECT_EQ(formatWidgetContext({}), "");
  // Three cases of choosing a body: content wins over an error and keeps its outer blanks, blank
  // content gives way to the error, and a widget with neither has an empty body.
  EXPECT_EQ(formatWidgetContext({{.Kind = "weather", .Title = "Paris", .Content = " 12 C ", .Error = "ignored"},
                                 {.Kind = "stock", .Title = "ACME", .Content = "  ", .Error = "no provider"},
                                 {.Kind = "calculation"}}),
            "<widgets note=\"Structured widget outputs. Use when relevant and do not cite as web sources unless also "
            "supported by search results.\">\n"
            "<widget index=\"1\" kind=\"weather\" title=\"Paris\"> 12 C </widget>\n"
            "<widget index=\"2\" kind=\"stock\" title=\"ACME\">no provider</widget>\n"
            "<widget index=\"3\" kind=\"calculation\" title=\"\"></widget>\n"
            "</widgets>");

  // The section here is usable, yet the blank goal alone makes the whole block empty.
  const SearchPlan blank_goal{.AnswerGoal = "  ", .ReportSections = {"one"}};
  const SearchPlan blank_sections{.AnswerGoal = "Compare <A> & B", .ReportSections = {" ", ""}};
  const SearchPlan sections{.AnswerGoal = "goal", .ReportSections = {"Intro", " ", "Outlook"}};
  EXPECT_EQ(formatAnswerGoalContext(nullptr), "");
  EXPECT_EQ(formatAnswerGoalContext(&blank_goal), "");
  EXPECT_EQ(formatAnswerGoalContext(&blank_sections),
            "<answer_goal>Compare &lt;A&gt; &amp; B</answer_goal>\n<suggested_sections></suggested_sections>\n");
  EXPECT_EQ(formatAnswerGoalContext(&sections),
            "<answer_goal>goal</answer_goal>\n<suggested_sections><section>Intro</section><section>Outlook</section>"
            "</suggested_sections>\n");
}

TEST(GorselWriterTest, ResultsAreCutToAShareOfTheWindow) {
  struct Case {
    // Names the case in failure messages.
    const char* name;
    std::int64_t window;
    std::size_t results;
    std::size_t want_bytes;  // of a long content, "..." included
  };
  const Case cases[] = {
      {"a known window", 32768, 4, 32768 / 2 * 3 / 4},
      {"an unknown window", 0, 2, kWriterAssumedContextTokens / 2 * 3 / 2},
      {"many results keep the floor", 4096, 100, 512},
  };
  for (const auto& c : cases) {
    // 64 KiB is above the largest budget in the table, 12288 bytes, so each long content has to be
    // cut.
    std::vector<SearchResult> in(c.results, SearchResult{.Title = "t", .URL = "u", .Content = std::string(64u << 10, 'x')});
    // One short entry shows that content under the budget is left alone, without a "..." mark.
    in[0].Content = "short";
    std::vector<SearchResult> out = fitResultsToContext(in, c.window);
    ASSERT_EQ(out.size(), c.results) << c.name;
    EXPECT_EQ(out[0].Content, "short") << c.name;
    EXPECT_EQ(out[1].Content.size(), c.want_bytes) << c.name;
    EXPECT_TRUE(base::HasSuffix(out[1].Content, "...")) << c.name;
  }
  // A cut never splits a character.
  std::vector<SearchResult> cjk{SearchResult{.Content = std::string(1u << 20, 'a')}};
  cjk[0].Content = "\xe4\xb8\xad";
  for (int i = 0; i < 20000; ++i) cjk[0].Content += "\xe4\xb8\xad";
  // 1000 tokens and one result give 500 * 3 = 1500 bytes, far below the 60003 bytes of content.
  std::vector<SearchResult> cut = fitResultsToContext(cjk, 1000);
  EXPECT_EQ(cut[0].Content, std::string(base::TruncateBytes(cjk[0].Content, 1497)) + "...");
  // The character takes three bytes: 1497 bytes are 499 whole characters, and the three dots bring
  // the total to 1500. A split character would leave a remainder.
  EXPECT_EQ(cut[0].Content.size() % 3, 0u);
}

TEST(GorselWriterTest, PromptAndMessages) {
  const base::Time now = testutil::FixedNow();
  const std::string search = formatSearchContext({});
  // The blanks around "be terse" must be gone from the prompt, which the instructions check below
  // sees by matching the text from heading to date.
  const std::string balanced = getWriterPrompt(search, "", "  be terse \n", "balanced", nullptr, now);
  EXPECT_TRUE(base::HasPrefix(balanced, "You are Gorsel"));
  EXPECT_TRUE(base::Contains(balanced, "\n\nYour task:\n- Answer the latest user question"));
  EXPECT_TRUE(base::Contains(balanced, "with [number] notation matching the search result index"));
  EXPECT_TRUE(base::Contains(balanced, "say clearly that the search retrieved no usable sources"));
  EXPECT_TRUE(base::Contains(balanced, "synthesis when appropriate.\n\nUser instructions:\nbe terse\n\n"
                                       "Current date and time: 2026-01-05T12:00:00+08:00\n\n"));
  // With no plan and no widgets their lines stay as empty ones on either side of the search block.
  EXPECT_TRUE(base::HasSuffix(balanced, "<context>\n\n" + search + "\n\n</context>"));
  EXPECT_FALSE(base::Contains(balanced, "QUALITY MODE"));
  EXPECT_FALSE(base::Contains(balanced, "Speed mode"));

  EXPECT_TRUE(base::Contains(getWriterPrompt(search, "", "", "quality", nullptr, now),
                             "appropriate.\n- YOU ARE CURRENTLY SET IN QUALITY MODE:"));
  EXPECT_TRUE(base::Contains(getWriterPrompt(search, "", "", "quality", nullptr, now), "for at least 2000 words"));
  // Matches across the empty instructions, which shows that the heading survives without any text
  // under it.
  EXPECT_TRUE(base::Contains(getWriterPrompt(search, "", "", "speed", nullptr, now),
                             "appropriate.\n- Speed mode: answer concisely and prioritize the most relevant source "
                             "facts.\n\nUser instructions:\n\n"));
  // Noon at +08:00 is 04:00 in UTC: the same instant is printed in whatever zone the caller's time
  // carries.
  EXPECT_TRUE(base::Contains(getWriterPrompt(search, "", "", "speed", nullptr, now.UTC()),
                             "Current date and time: 2026-01-05T04:00:00Z"));

  // Starts with a system message so that its removal can be seen: four messages go in, three are
  // kept, and the writer prompt makes four again.
  const std::vector<am::Message> conversation = {am::Message::System("house rules"), am::Message::User("first"),
                                                 am::Message::Assistant("answer"), am::Message::User("second")};
  const SearchPlan plan{.AnswerGoal = "the goal"};
  auto messages = buildWriterMessages(conversation, {{.Title = "t", .URL = "https://a.example", .Content = "c"}}, {},
                                      "mine", "balanced", now, &plan);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "system");
  // The empty line after the goal comes from the block's own newline plus the one in the context
  // template.
  EXPECT_TRUE(base::Contains(messages[0].content, "<context>\n<answer_goal>the goal</answer_goal>\n\n"));
  EXPECT_TRUE(base::Contains(messages[0].content, "<result index=\"1\" title=\"t\""));
  EXPECT_TRUE(base::Contains(messages[0].content, "User instructions:\nmine"));
  EXPECT_FALSE(base::Contains(messages[0].content, "house rules"));
  EXPECT_EQ(messages[1].content, "first");
  EXPECT_EQ(messages[2].role, "assistant");
  EXPECT_EQ(messages[3].content, "second");
}

// Checks that wrapping changes nothing the reader sees, and which chunks the hook hears about.
TEST(GorselWriterTest, WrappedStreamReportsAndPassesEveryChunk) {
  auto model = std::make_shared<ScriptedModel>();
  model->ThenText("Hello there [1]");
  EventLog log;
  auto inner = model->GenerateContent({}, {});
  ASSERT_TRUE(inner.has_value());
  // The model's stream is moved in, so from here it can be read only through the wrapper.
  am::ResponseStream wrapped = wrapWriterEvents({}, std::move(*inner), log.Hook(), "speed", "q");
  std::vector<am::Response> chunks = wrapped.Collect();
  // The two streamed pieces carry deltas only: passed on, not reported.
  ASSERT_EQ(chunks.size(), 3u);
  // The first 7 of the 15 characters, carried as a delta; that the reader gets it shows unreported
  // chunks are still forwarded.
  EXPECT_EQ(chunks[0].choices[0].delta.content, "Hello t");
  EXPECT_TRUE(chunks[2].done);
  // Three chunks but two events, both from the last chunk: it holds the whole text and is marked
  // done, so the delta event comes before the end event.
  EXPECT_EQ(log.Types(), (Strings{"writer_delta", "writer_end"}));
  const auto events = log.Events();
  EXPECT_EQ(events[0].Message, "Hello there [1]");
  EXPECT_EQ(events[0].Mode, "speed");
  EXPECT_EQ(events[1].Query, "q");

  // Without a hook the stream is the model's own.
  model->ThenText("plain");
  auto again = model->GenerateContent({}, {});
  ASSERT_TRUE(again.has_value());
  // The null hook takes the early return, and the chunk count is the same as with forwarding.
  EXPECT_EQ(wrapWriterEvents({}, std::move(*again), nullptr, "balanced", "q").Collect().size(), 3u);
}

// The scripted answers here never finish by themselves, so the forwarder can stop only because the
// reader dropped the stream or the context was cancelled.
TEST(GorselWriterTest, ForwardingEndsWithTheReaderOrTheContext) {
  auto model = std::make_shared<ScriptedModel>();
  // Declared ahead of both wrapped streams and so destroyed after them: the hook writes to it from
  // the forwarding task.
  EventLog log;
  {
    model->ThenEndless();
    auto inner = model->GenerateContent({}, {});
    ASSERT_TRUE(inner.has_value());
    am::ResponseStream wrapped = wrapWriterEvents({}, std::move(*inner), log.Hook(), "balanced", "q");
    // Two chunks received prove that forwarding is under way before the scope ends and destroys
    // the stream.
    ASSERT_TRUE(wrapped.Recv().has_value());
    ASSERT_TRUE(wrapped.Recv().has_value());
  }
  // Dropping the stream joined the forwarder, which dropped the model's stream.
  EXPECT_EQ(model->Running(), 0);

  // The same context goes to the model and to the wrapper, so one cancel reaches both. The wrapped
  // stream stays alive this time, which rules out its destructor as the cause of the stop.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  model->ThenEndless();
  auto inner = model->GenerateContent(ctx, {});
  ASSERT_TRUE(inner.has_value());
  am::ResponseStream wrapped = wrapWriterEvents(ctx, std::move(*inner), log.Hook(), "balanced", "q");
  ASSERT_TRUE(wrapped.Recv().has_value());
  cancel();
  // Cancelling only signals and does not join, so the count is polled here, whereas after the drop
  // above it is read at once.
  EXPECT_TRUE(testkit::Eventually([&] { return model->Running() == 0; }));
  // The stream ends once the forwarder has stopped, whatever it still held.
  while (wrapped.Recv().has_value()) {
  }
}

}  // namespace
}  // namespace brindell::gorsel
