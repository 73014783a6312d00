#include "agent/session/summary/summary.h"

#include "agent/agent/invocation.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace brindell::agent::session {
namespace {

event::Event Said(const std::string& role, const std::string& text) {
  model::Response r;
  r.object = role == "user" ? "" : "chat.completion";
  r.choices.push_back({.message = {.role = role, .content = text}});
  return event::New("inv", role == "user" ? "user" : "agent", r);
}

TEST(ModelSummarizerTest, TriggerKeepsRecentTurnsAndCutsWords) {
  auto fallback = std::make_shared<testkit::ScriptedModel>("default");
  auto summarizer = NewModelSummarizer({.model = fallback, .fallback_context_window = 100, .max_words = 3});
  base::Context ctx;
  std::vector<event::Event> events;
  for (int i = 0; i < 5; ++i) {
    events.push_back(Said("user", "question " + std::to_string(i)));
    events.push_back(Said("assistant", std::string(40, 'a')));
  }
  // 60 tokens are 0.6 of the fallback window of 100.
  std::vector<event::Event> few(events.begin(), events.begin() + 4);
  EXPECT_FALSE(summarizer->ShouldSummarize(ctx, few));
  EXPECT_TRUE(summarizer->ShouldSummarize(ctx, events));
  // Five user messages: everything before the fourth-last one (index 2) is covered.
  EXPECT_EQ(summarizer->SummarizableCount(events), 2u);
  EXPECT_EQ(summarizer->SummarizableCount(few), 0u);

  fallback->ThenText("one two three four five");
  auto own = std::make_shared<testkit::ScriptedModel>("run model");
  own->ThenText("from the run model");
  auto text = summarizer->Summarize(ctx, "earlier", {events[0], events[1]});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "one two three");
  auto req = fallback->Requests().at(0);
  EXPECT_NE(req.messages[0].content.find("at most 3 words"), std::string::npos);
  EXPECT_NE(req.messages[1].content.find("earlier"), std::string::npos);
  EXPECT_NE(req.messages[1].content.find("user: question 0"), std::string::npos);

  // The run's model is preferred to the default one.
  auto inv = std::make_shared<agent::Invocation>();
  inv->run_options.model = own;
  auto from_run = summarizer->Summarize(agent::WithInvocation(ctx, inv), "", {events[0]});
  ASSERT_TRUE(from_run && *from_run);
  EXPECT_EQ(**from_run, "from the run");
  EXPECT_FALSE(*NewModelSummarizer({})->Summarize(ctx, "", events)) << "no model, no summary";
}

using testkit::WindowedModel;

// The summary call sets its own answer limit, so the longest answer of the
// model's launch settings never cuts it short: room for the words it asks
// for, held to the context window of a model that reports one.
TEST(ModelSummarizerTest, TheCallSetsItsOwnAnswerLimitHeldToTheWindow) {
  const struct {
    std::string what;
    int max_words;
    std::int64_t window;  // 0: the model reports none
  } cases[] = {
      {"a model that reports no window", 600, 0},
      {"a wide window", 600, 32768},
      {"a window narrower than the summary", 600, 300},
      {"a short summary", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<WindowedModel>(c.window);
    m->ThenText("short");
    auto summarizer = NewModelSummarizer({.model = m, .max_words = c.max_words});
    ASSERT_TRUE(summarizer->Summarize(base::Context(), "", {Said("user", "hello")}));
    const std::optional<std::int64_t> limit = m->Requests().at(0).generation_config.max_tokens;
    ASSERT_TRUE(limit.has_value()) << "the launch limit would bound the summary";
    const std::int64_t room = std::min<std::int64_t>(c.max_words, c.window > 0 ? c.window : c.max_words);
    EXPECT_GE(*limit, room) << "no room for the words asked for";
    if (c.window > 0) EXPECT_LE(*limit, c.window) << "our API refuses a limit past the context";
  }
}

}  // namespace
}  // namespace brindell::agent::session
