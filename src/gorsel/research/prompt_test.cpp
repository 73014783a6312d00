/*
 * Checks the prompt text, the merging of streamed tool calls and the small text helpers against
 * literal expected values. The prompt tests build a ResearchRequest with the few fields that
 * matter and compare tool names, section seams and endings, so rewording a compared passage fails
 * here. The stream tests script a model with records made by Piece and Deltas, take a stream from
 * GenerateContent and hand it to collectToolCalls. Scripted answers are used up in order, one for
 * each GenerateContent call.
 */
#include "gorsel/research/prompt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/research/test_util.h"
#include "testing/agent/scripted_model.h"

namespace brindell::gorsel {
namespace {

namespace am = agent::model;

// Relies on one tool per line and on the name being the first quoted value, so quotation marks
// later in a description do not matter. The 6 is the length of name=" with its quote: in the line
// for done, start is 6, the name begins at 12 and the closing quote is at 16, which leaves 4
// characters.
std::vector<std::string> ToolNames(const std::string& list) {
  std::vector<std::string> names;
  for (const auto& line : base::Split(list, "\n")) {
    auto start = line.find("name=\"");
    auto end = line.find('"', start + 6);
    names.push_back(line.substr(start + 6, end - start - 6));
  }
  return names;
}

TEST(GorselPromptTest, ActionListFollowsModeSourcesAndFlags) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    ResearchRequest request;
    Names want;
  };
  // The last case gives its sources in reverse and still expects web, academic, social, as the
  // builder sets the order. The second shows that a source without its Classification flag adds no
  // tool.
  const Case cases[] = {
      {"speed web", {.Mode = "speed", .Sources = {"web"}}, {"web_search", "scrape_url", "done"}},
      {"academic without its flag", {.Mode = "balanced", .Sources = {"academic"}},
       {"__reasoning_preamble", "scrape_url", "done"}},
      {"everything",
       {.Classification = {.AcademicSearch = true, .DiscussionSearch = true},
        .Mode = "quality",
        .Sources = {"discussions", "academic", "web"},
        .FileIDs = {"f1"}},
       {"__reasoning_preamble", "web_search", "academic_search", "social_search", "uploads_search", "scrape_url",
        "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolNames(researchActionDescriptions(c.request)), c.want) << c.name;
}

TEST(GorselPromptTest, ResearcherPromptByMode) {
  // The day is written 05 in the input and must appear as 5 in the prompt.
  ResearchRequest speed{.Mode = "speed", .Sources = {"web"}, .Now = *base::ParseRFC3339("2026-03-05T23:30:00+08:00")};
  std::string prompt = getResearcherPrompt(speed);
  EXPECT_TRUE(base::HasPrefix(prompt, "Assistant is Gorsel's action orchestrator."));
  EXPECT_TRUE(base::Contains(prompt, "\n\nToday's date: March 5, 2026\n\n<available_tools>\n<tool name=\"web_search\">"));
  EXPECT_TRUE(base::Contains(prompt, "</available_tools>\n\n<response_protocol>\n- NEVER output normal text."));
  EXPECT_TRUE(base::Contains(prompt, "- Do not invent tools.\n</response_protocol>\n\n<speed_mode>\n"));
  EXPECT_TRUE(base::HasSuffix(prompt, "</speed_mode>"));
  // Covers the tool list and the speed block together: neither may name the tool that speed mode
  // lacks.
  EXPECT_FALSE(base::Contains(prompt, "__reasoning_preamble"));

  // Now is left unset, so the date line depends on the day of the run; the check therefore looks
  // at the ending alone.
  ResearchRequest quality{.Mode = "quality", .Sources = {"web"}};
  EXPECT_TRUE(base::HasSuffix(getResearcherPrompt(quality), "</quality_mode>\n\n<research_strategy>\n1. "
                                                            "Search broad overview queries to establish what happened.\n"
                                                            "2. Search for official notices, timelines, casualties or "
                                                            "damage, transport or infrastructure impact, weather bureau "
                                                            "details and local reporting.\n3. When the topic is breaking "
                                                            "or uncertain, search for conflicting or updated accounts.\n"
                                                            "4. Stop only when the evidence is broad enough for a "
                                                            "sourced answer, or when repeated attempts fail.\n"
                                                            "</research_strategy>"));
  // Modes are compared exactly, so "Speed" with a capital counts as unknown and gets the balanced
  // text, as do the empty string and "deep".
  for (const char* mode : {"Speed", "balanced", "", "deep"}) {
    ResearchRequest other{.Mode = mode, .Sources = {"web"}};
    std::string text = getResearcherPrompt(other);
    EXPECT_TRUE(base::HasSuffix(text, "</balanced_mode>")) << mode;
    EXPECT_TRUE(base::Contains(text, "<tool name=\"__reasoning_preamble\">")) << mode;
  }
}

// An empty id or a nullopt index stands for a piece that lacks it, which decides the key
// collectToolCalls files it under.
am::ToolCall Piece(std::string id, std::optional<std::int64_t> index, std::string name, std::string args) {
  am::ToolCall c = testkit::Call(std::move(id), std::move(name), std::move(args));
  c.index = index;
  return c;
}

// Makes a record with one choice: calls go to its delta and whole to its message, so a test can
// fill both at once.
am::Response Deltas(std::vector<am::ToolCall> calls, std::vector<am::ToolCall> whole = {}) {
  am::Response r;
  am::Choice c;
  c.delta.tool_calls = std::move(calls);
  c.message.tool_calls = std::move(whole);
  r.choices.push_back(std::move(c));
  return r;
}

TEST(GorselPromptTest, CollectToolCallsMergesStreamPieces) {
  testkit::ScriptedModel model;
  // These records produce six keys in this order: c1, index-1, c3, index-2, call-5, call-6. In the
  // fourth record the message piece completes c1 while the delta piece closes the arguments of
  // index-1, so the pieces of two calls interleave.
  model.Then({
      Deltas({Piece("c1", std::nullopt, "web_", "")}),
      Deltas({Piece("c1", std::nullopt, "search", R"({"queries":)")}),
      Deltas({Piece("", 1, "done", "{")}),
      Deltas({Piece("", 1, "", "}")}, {Piece("c1", std::nullopt, "", R"(["a"]})")}),  // message calls first
      Deltas({Piece("c3", 2, "scrape_url", "{}")}),
      Deltas({Piece("", 2, "", "{}")}),  // the same index without id: not c3
      Deltas({Piece("", std::nullopt, "x", "")}),
      Deltas({Piece("", std::nullopt, "y", "")}),
  });
  auto stream = model.GenerateContent({}, {});
  ASSERT_TRUE(stream.has_value());
  auto calls = collectToolCalls({}, *stream);
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  struct Want {
    std::string id, name, args;
  };
  // The fourth entry has neither id nor name because it began with a nameless piece of index 2.
  const std::vector<Want> want = {
      {"c1", "web_search", R"({"queries":["a"]})"}, {"", "done", "{}"}, {"c3", "scrape_url", "{}"},
      {"", "", "{}"}, {"", "x", ""}, {"", "y", ""},
  };
  // Stops on a size mismatch, because the loop below indexes calls by the positions of want.
  ASSERT_EQ(calls->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*calls)[i].id, want[i].id) << i;
    EXPECT_EQ((*calls)[i].function.name, want[i].name) << i;
    EXPECT_EQ((*calls)[i].function.arguments, want[i].args) << i;
  }
}

TEST(GorselPromptTest, CollectToolCallsFails) {
  testkit::ScriptedModel model;
  model.Then({Deltas({Piece("c1", std::nullopt, "web_search", "{}")})}).ThenError("upstream overloaded");
  model.GenerateContent({}, {});  // the first answer is not read
  auto erring = model.GenerateContent({}, {});
  // The stream itself opens; the failure appears when collectToolCalls reads it.
  ASSERT_TRUE(erring.has_value());
  auto calls = collectToolCalls({}, *erring);
  ASSERT_FALSE(calls.has_value());
  EXPECT_EQ(calls.error().message(), "upstream overloaded");

  model.ThenEndless();
  // The scripted answer does not end by itself, so the 100 ms deadline is what stops the loop. The
  // expected message is the context's, not one from the model.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(100));
  auto endless = model.GenerateContent(ctx, {});
  ASSERT_TRUE(endless.has_value());
  auto timed_out = collectToolCalls(ctx, *endless);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "context deadline exceeded");
}

TEST(GorselPromptTest, FormatMessagesAndExtractJSON) {
  am::Message blank = am::Message::User("   ");
  am::Message tool{.role = "tool", .content = " 42 "};
  // The blank message leaves no line at all, and the other texts appear trimmed, with no line
  // break after the last.
  EXPECT_EQ(formatMessagesForPrompt({am::Message::System("be brief"), blank, am::Message::User(" hi \n"), tool}),
            "system: be brief\nuser: hi\ntool: 42");
  EXPECT_EQ(formatMessagesForPrompt({}), "");

  // The nested object ends in two braces; cutting at the last one keeps both.
  EXPECT_EQ(extractJSONObject("Sure!\n```json\n{\"a\": {\"b\": 1}}\n```\nDone."), "{\"a\": {\"b\": 1}}");
  EXPECT_EQ(extractJSONObject("  no braces here  "), "no braces here");
  // Without an opening brace the front stays, and just the text after the closing brace goes.
  EXPECT_EQ(extractJSONObject("tail} only"), "tail}");
}

TEST(GorselPromptTest, PreambleAndDoneActions) {
  // The spaces around the plan must survive, and the encoded result holds no done key.
  base::OrderedJson preamble = reasoningPreambleAction({}, {.Plan = " search docs "});
  EXPECT_EQ(base::EncodeJSON(preamble), R"({"type":"reasoning","reasoning":" search docs "})");
  base::OrderedJson done = doneAction({});
  EXPECT_EQ(base::EncodeJSON(done), R"({"type":"done","done":true})");
}

}  // namespace
}  // namespace brindell::gorsel
