/*
 * Checks the translator wrappers one by one and then as the chain the factory builds. Where a test
 * is about what a wrapper adds, drops or passes on, a scripted inner translator supplies the
 * events; where message ids and the order of a whole run matter, the framework's default
 * translator is used instead. Small builders make the agent events, and they share fixed ids and
 * object names that the tests rely on. The timestamp tests mostly call ensureUniqueTimestamps
 * directly, without translating anything.
 */
#include "api/agui/agents/translator.h"

#include "agent/models/llamacpp/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brindell::api::agui::agents {
namespace {

namespace agui = agent::agui;
using base::Json;

// An inner translator that answers each event with the next scripted list
// (or an error) and counts what it was given.
class Scripted : public agui::Translator {
 public:
  // Used up from the front, one per call.
  std::vector<base::Result<std::vector<agui::Event>>> replies;
  // Grows only when a scripted reply is used; a call with an empty script is not counted, so a
  // check for 0 needs replies waiting.
  int calls = 0;

  base::Result<std::vector<agui::Event>> Translate(const base::Context&, const agent::event::Event&) override {
    // An empty script is a success without events, so tests that never look at the inner events
    // need no replies.
    if (replies.empty()) return std::vector<agui::Event>{};
    // Copied out first, because the erase destroys the front element.
    auto r = replies.front();
    replies.erase(replies.begin());
    ++calls;
    return r;
  }
};

// An event with a chosen timestamp; 0 stands for one that has none.
agui::Event At(std::string_view type, std::int64_t t) {
  agui::Event e = agui::NewEvent(type);
  e.timestamp = t;
  return e;
}

// The bytes go in unparsed, so that malformed payloads can be tried as well.
agent::event::Event SearchEvent(std::string bytes) {
  agent::model::Response r;
  r.object = "gorsel.search";
  auto ev = agent::event::New("inv", "", r);
  ev.state_delta["event"] = std::move(bytes);
  return ev;
}

// A response with usage but no choices, so the finish-reason mark cannot appear in the usage
// tests.
agent::event::Event Answer(std::string id, agent::model::Usage usage) {
  agent::model::Response r;
  r.id = std::move(id);
  r.object = "chat.completion";
  r.usage = usage;
  return agent::event::New("inv", "chat", r);
}

// A model call's piece or whole answer under the upstream's id.
agent::event::Event Said(const std::string& text, bool piece, std::vector<agent::model::ToolCall> calls = {}) {
  agent::model::Response r;
  // Shared by all answers built here, so different message ids in the output can only come from
  // the renaming.
  r.id = "chatcmpl-same";
  r.object = piece ? "chat.completion.chunk" : "chat.completion";
  r.is_partial = piece;
  // A piece has its text in delta and a whole answer in message; exactly one choice is added,
  // which lets callers use choices.front().
  agent::model::Choice c;
  (piece ? c.delta : c.message) = {.role = "assistant", .content = text, .tool_calls = std::move(calls)};
  r.choices.push_back(std::move(c));
  return agent::event::New("inv", "chat", r);
}

// Sets nothing but the object, for events whose kind alone matters, such as a tool response or the
// end of the run.
agent::event::Event OfObject(std::string_view object) {
  agent::model::Response r;
  r.object = std::string(object);
  return agent::event::New("inv", "chat", r);
}

// Over the framework's default translator: every answer of a run gets an id
// of ours however the upstream names them, the pieces of one answer share it,
// and its tool calls name it as their parent.
TEST(OwnMessageIDTranslatorTest, EachAnswerOfARunHasAnIDOfItsOwn) {
  OwnMessageIDTranslator t(agui::NewTranslator("thread", "run", {}));
  const agent::model::ToolCall call{.type = "function", .function = {.name = "search", .arguments = "{}"}, .id = "c1"};
  // Three answers under one upstream id: "Hello" in two pieces and then whole with a tool call,
  // "Done" in one piece and then whole, and "Again" only whole. The tool response ends the first,
  // the whole response ends the second.
  const agent::event::Event run[] = {
      Said("Hel", true),   Said("lo", true), Said("Hello", false, {call}), OfObject(agent::event::kObjectToolResponse),
      Said("Done", true),  Said("Done", false),
      Said("Again", false),  // a whole answer right after another, no pieces
      OfObject(agent::event::kObjectRunnerCompletion),
  };
  std::vector<agui::Event> out;
  for (const auto& ev : run) {
    auto got = t.Translate(base::Context(), ev);
    ASSERT_TRUE(got) << got.error().message();
    out.insert(out.end(), got->begin(), got->end());
  }
  std::vector<std::string> starts;
  std::map<std::string, std::string> text_of;
  std::string parent;
  for (const auto& e : out) {
    if (e.type == agui::kTextMessageStart) starts.push_back(e.Text("messageId"));
    // Deltas are joined per message id, so "Hel" and "lo" make "Hello" only if both pieces share
    // an id. The whole response that follows must not add its text again, or this would read
    // "HelloHello".
    if (e.type == agui::kTextMessageContent) text_of[e.Text("messageId")] += e.Text("delta");
    if (e.type == agui::kToolCallStart) parent = e.Text("parentMessageId");
  }
  // Asserted, not just expected, because starts[0] to starts[2] are read below.
  ASSERT_EQ(starts.size(), 3u);
  // The set drops duplicates, so a size of 3 means that no id was used twice.
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), 3u);
  for (const auto& id : starts) {
    EXPECT_TRUE(id.starts_with("msg_")) << id;
    // 4 characters of "msg_" and 32 hex digits for 128 bits make 36.
    EXPECT_EQ(id.size(), 36u) << id;
  }
  EXPECT_EQ(text_of[starts[0]], "Hello");
  EXPECT_EQ(text_of[starts[1]], "Done");
  EXPECT_EQ(text_of[starts[2]], "Again");
  EXPECT_EQ(parent, starts[0]);
}

TEST(LlamaCustomTranslatorTest, ResearchEventsBecomeTheirOwnCustomEvents) {
  auto inner = std::make_unique<Scripted>();
  // The translator takes ownership of the script; this plain pointer stays usable for as long as
  // tr lives.
  Scripted* seen = inner.get();
  // Replies are waiting although none should be used: had the research event reached the inner
  // translator, calls would be 1 below.
  inner->replies = {std::vector<agui::Event>{agui::NewEvent("INNER")}, std::vector<agui::Event>{agui::NewEvent("INNER")},
                    std::vector<agui::Event>{agui::NewEvent("INNER")}};
  llamaCustomTranslator tr(std::move(inner));

  auto out = tr.Translate(base::Context(), SearchEvent(R"({"type":"query","query":"q","query_index":1})"));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].type, "CUSTOM");
  EXPECT_EQ((*out)[0].fields["name"], "gorsel-search-query");
  EXPECT_EQ((*out)[0].fields["value"], (Json{{"type", "query"}, {"query", "q"}, {"query_index", 1}}));
  EXPECT_EQ(seen->calls, 0);

  // Without a usable type, or not JSON, or empty: an ordinary event.
  for (std::string bytes : {R"({"query":"q"})", R"({"type":""})", "not json", "", R"(["type"])"}) {
    SCOPED_TRACE(bytes);
    // Replaces the whole script, which also throws away the replies left unused above.
    seen->replies = {std::vector<agui::Event>{agui::NewEvent("INNER")}};
    auto passed = tr.Translate(base::Context(), SearchEvent(bytes));
    ASSERT_TRUE(passed);
    ASSERT_EQ(passed->size(), 1u);
    // INNER shows that the event went on to the inner translator. Each input fails a different
    // check: no type, an empty type, text that does not parse, no bytes, and JSON that is an
    // array.
    EXPECT_EQ((*passed)[0].type, "INNER");
  }
}

TEST(LlamaCustomTranslatorTest, UsageGoesAheadOfTheInnerEventsWithTheTimingsOnce) {
  auto inner = std::make_unique<Scripted>();
  Scripted* seen = inner.get();
  llamaCustomTranslator tr(std::move(inner));
  // All the values differ, so a number written under the wrong key would show. They also agree
  // with each other: 12.5 ms over 10 tokens is 1.25 ms each, or 800 a second.
  agent::models::llamacpp::ServerTimings timings{.CacheN = 3,
                                                 .PromptN = 10,
                                                 .PromptMS = 12.5,
                                                 .PromptPerTokenMS = 1.25,
                                                 .PromptPerSecond = 800,
                                                 .PredictedN = 4,
                                                 .PredictedMS = 8,
                                                 .PredictedPerTokenMS = 2,
                                                 .PredictedPerSecond = 500};
  // Has to come before Translate and use the response's own id, since the usage event looks the
  // timings up by it.
  agent::models::llamacpp::StashTimingsForResponse("resp-usage-1", timings);
  // Sets the time to the first token but no reasoning duration, so the expected timing_info below
  // has a single key.
  agent::model::Usage usage{.prompt_tokens = 10,
                            .completion_tokens = 4,
                            .total_tokens = 14,
                            .prompt_tokens_details = {.cached_tokens = 3},
                            .completion_tokens_details = {.reasoning_tokens = 2},
                            .timing_info = agent::model::TimingInfo{.time_to_first_token = std::chrono::milliseconds(5)}};

  seen->replies = {std::vector<agui::Event>{agui::NewEvent("A"), agui::NewEvent("B")}};
  auto out = tr.Translate(base::Context(), Answer("resp-usage-1", usage));
  ASSERT_TRUE(out);
  // One usage event and the two scripted ones, with usage first.
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].fields["name"], "llm_usage");
  // The 5 ms appear as 5000000 nanoseconds.
  EXPECT_EQ((*out)[0].fields["value"],
            (Json{{"prompt_tokens", 10},
                  {"completion_tokens", 4},
                  {"total_tokens", 14},
                  {"prompt_tokens_details", {{"cached_tokens", 3}}},
                  {"completion_tokens_details", {{"reasoning_tokens", 2}}},
                  {"timing_info", {{"time_to_first_token", 5000000}}},
                  {"server_timings",
                   {{"cache_n", 3},
                    {"prompt_n", 10},
                    {"prompt_ms", 12.5},
                    {"prompt_per_token_ms", 1.25},
                    {"prompt_per_second", 800.0},
                    {"predicted_n", 4},
                    {"predicted_ms", 8.0},
                    {"predicted_per_token_ms", 2.0},
                    {"predicted_per_second", 500.0}}}}));
  EXPECT_EQ((*out)[1].type, "A");
  EXPECT_EQ((*out)[2].type, "B");

  // The timings were taken: the same response again has none.
  seen->replies = {std::vector<agui::Event>{}};
  // This usage has no timing_info either, so both timing keys must be absent, while cached_tokens
  // stays at 0 and the completion details stay as an empty object.
  out = tr.Translate(base::Context(), Answer("resp-usage-1", {.prompt_tokens = 1, .total_tokens = 1}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].fields["value"], (Json{{"prompt_tokens", 1},
                                             {"completion_tokens", 0},
                                             {"total_tokens", 1},
                                             {"prompt_tokens_details", {{"cached_tokens", 0}}},
                                             {"completion_tokens_details", Json::object()}}));

  // No tokens, no usage event.
  seen->replies = {std::vector<agui::Event>{agui::NewEvent("A")}};
  // The prompt count is not zero, yet the total of 0 decides.
  out = tr.Translate(base::Context(), Answer("resp-usage-2", {.prompt_tokens = 5, .total_tokens = 0}));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].type, "A");

  // An inner failure drops the usage event.
  seen->replies = {base::Err("inner broke")};
  // With 14 tokens this usage would have produced an event, but the caller gets only the error.
  out = tr.Translate(base::Context(), Answer("resp-usage-3", usage));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "inner broke");
}

// Over the framework's default translator: an answer the token limit ended
// is followed, once its text message has ended, by the event naming that
// message; an answer that ended otherwise, and the pieces of one (whose last
// chunk already says "length"), are not.
TEST(LlamaCustomTranslatorTest, AnAnswerTheLengthLimitEndedIsMarkedAfterItsMessage) {
  auto ending = [](std::optional<std::string> reason, bool piece) {
    // The piece has no text of its own, like a last chunk that brings just the finish reason.
    agent::event::Event ev = Said(piece ? "" : "Hello", piece);
    ev.response->choices.front().finish_reason = std::move(reason);
    return ev;
  };
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    bool marked;
  };
  const Case cases[] = {{"length", "length", true},
                        {"stop", "stop", false},
                        {"tool calls", "tool_calls", false},
                        {"none", std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case, so no message id or run state carries over. The id wrapper is
    // inside, as in the factory, so the mark has to name the renamed message.
    llamaCustomTranslator tr(std::make_unique<OwnMessageIDTranslator>(agui::NewTranslator("thread", "run", {})));
    std::vector<agui::Event> out;
    // The last piece and the whole answer both have the case's reason; a single mark in the result
    // shows that the piece was passed over.
    for (const auto& ev : {Said("Hel", true), Said("lo", true), ending(c.reason, true), ending(c.reason, false),
                           OfObject(agent::event::kObjectRunnerCompletion)}) {
      auto got = tr.Translate(base::Context(), ev);
      ASSERT_TRUE(got) << got.error().message();
      out.insert(out.end(), got->begin(), got->end());
    }
    std::vector<std::string> types;
    std::string streamed;
    for (const auto& e : out) {
      // Events with a name get it appended, as in "CUSTOM:finish_reason", so the list tells one
      // CUSTOM event from another.
      types.push_back(e.type + (e.Has("name") ? ":" + e.Text("name") : ""));
      if (e.type == agui::kTextMessageStart) streamed = e.Text("messageId");
    }
    // Two contents for "Hel" and "lo"; the empty piece and the repeated whole text add none.
    std::vector<std::string> want = {"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                     "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END"};
    if (c.marked) want.push_back("CUSTOM:finish_reason");
    want.push_back("RUN_FINISHED");
    ASSERT_EQ(types, want);
    if (c.marked) {
      // Index 5 is the mark, right after the TEXT_MESSAGE_END at index 4. The assertion on the
      // types above makes the access valid.
      EXPECT_EQ(out[5].fields["value"], (Json{{"messageId", streamed}, {"finishReason", "length"}}));
    }
  }

  // A failed answer is no cut one, whatever its record says.
  auto inner = std::make_unique<Scripted>();
  inner->replies = {std::vector<agui::Event>{agui::NewRunError("engine gone")}};
  llamaCustomTranslator tr(std::move(inner));
  // The same event that is marked in the first case; only the error set next makes the difference.
  agent::event::Event failed = ending("length", false);
  failed.response->error = agent::model::ResponseError{.message = "engine gone", .type = "stream_error"};
  auto out = tr.Translate(base::Context(), failed);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].type, "RUN_ERROR");
}

TEST(Reasoning2ThinkingTranslatorTest, ReasoningBecomesThinkingWithFreshEvents) {
  auto inner = std::make_unique<Scripted>();
  agui::Event content = agui::NewReasoningMessageContent("msg-1", "let me think");
  // So far in the past that a timestamp copied from the reasoning event could not pass the check
  // against before.
  content.timestamp = 1;
  inner->replies = {std::vector<agui::Event>{
      agui::NewReasoningStart("msg-1"), agui::NewReasoningMessageStart("msg-1"), content,
      agui::NewReasoningMessageEnd("msg-1"), agui::NewReasoningEnd("msg-1"), agui::NewTextMessageStart("msg-2")}};
  reasoning2ThinkingTranslator tr(std::move(inner));
  const std::int64_t before = agui::NowMillis();
  auto out = tr.Translate(base::Context(), agent::event::New("inv", "chat"));
  ASSERT_TRUE(out);
  std::vector<std::string> types;
  for (const auto& e : *out) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"THINKING_START", "THINKING_TEXT_MESSAGE_START",
                                             "THINKING_TEXT_MESSAGE_CONTENT", "THINKING_TEXT_MESSAGE_END",
                                             "THINKING_END", "TEXT_MESSAGE_START"}));
  // The first five events are the replaced ones; the sixth is a text message, which keeps its
  // fields.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_FALSE((*out)[i].Has("messageId")) << types[i];
    EXPECT_FALSE((*out)[i].Has("title")) << types[i];
  }
  // Compares all the fields, so anything besides the delta would fail.
  EXPECT_EQ((*out)[2].fields, (Json{{"delta", "let me think"}}));
  EXPECT_GE((*out)[2].timestamp, before);  // its own, not the reasoning event's
  EXPECT_EQ((*out)[5].Text("messageId"), "msg-2");
  // Events built within the same millisecond must still rise strictly.
  for (std::size_t i = 1; i < out->size(); ++i) EXPECT_GT((*out)[i].timestamp, (*out)[i - 1].timestamp);
}

TEST(Reasoning2ThinkingTranslatorTest, TimestampsRiseAcrossTheRun) {
  auto inner = std::make_unique<Scripted>();
  reasoning2ThinkingTranslator tr(std::move(inner));
  const std::int64_t t = 1'700'000'000'000;

  // Nothing was given out before, so the first keeps t and the two after it are raised by 1 each.
  std::vector<agui::Event> same = {At("A", t), At("B", t), At("C", t)};
  tr.ensureUniqueTimestamps(same);
  EXPECT_EQ(same[0].timestamp, t);
  EXPECT_EQ(same[1].timestamp, t + 1);
  EXPECT_EQ(same[2].timestamp, t + 2);

  // Older than the last one given: last + 1; a later one keeps its own.
  std::vector<agui::Event> next = {At("D", t - 50), At("E", t + 100)};
  tr.ensureUniqueTimestamps(next);
  EXPECT_EQ(next[0].timestamp, t + 3);
  EXPECT_EQ(next[1].timestamp, t + 100);

  // None: the current time, or last + 1 when that is not greater.
  std::vector<agui::Event> unset = {At("F", 0)};
  const std::int64_t before = agui::NowMillis();
  tr.ensureUniqueTimestamps(unset);
  // The last one given out is t + 100, which is long past, so the current time is greater and is
  // used.
  EXPECT_GE(unset[0].timestamp, before);
  // G is an hour ahead of the clock. H has no timestamp, and the current time is below G's, so it
  // gets G's plus 1.
  std::vector<agui::Event> future = {At("G", before + 3'600'000), At("H", 0)};
  tr.ensureUniqueTimestamps(future);
  EXPECT_EQ(future[1].timestamp, before + 3'600'001);

  std::vector<agui::Event> none;
  // An empty list must simply return; there is no result to compare.
  tr.ensureUniqueTimestamps(none);
}

TEST(Reasoning2ThinkingTranslatorTest, ConcurrentCallersNeverShareATimestamp) {
  reasoning2ThinkingTranslator tr(std::make_unique<Scripted>());
  constexpr int kThreads = 4, kRounds = 200;
  // Sized before the threads start, so each writes to its own inner vector without a lock and the
  // outer one never reallocates.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all threads before
    // seen is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) {
          // Every event asks for 5, so all but the very first depend on being raised. The 1600
          // events should get 5 to 1604.
          std::vector<agui::Event> evs = {At("X", 5), At("Y", 5)};
          tr.ensureUniqueTimestamps(evs);
          seen[i].push_back(evs[0].timestamp);
          seen[i].push_back(evs[1].timestamp);
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  // 4 threads, 200 rounds and 2 events make 1600; a shared timestamp would leave the set smaller.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kRounds * 2});
}

TEST(Reasoning2ThinkingTranslatorTest, TheFactoryWrapsTheDefaultTranslator) {
  agui::RunAgentInput input{.thread_id = "thread-1", .run_id = "run-1"};
  auto tr = newReasoning2ThinkingTranslator(base::Context(), input, {.reasoning_content = true});
  ASSERT_TRUE(tr);
  // The server's first, empty event starts the run.
  auto started = (*tr)->Translate(base::Context(), agent::event::Event{});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->size(), 1u);
  EXPECT_EQ((*started)[0].type, "RUN_STARTED");
  EXPECT_EQ((*started)[0].Text("threadId"), "thread-1");
  EXPECT_EQ((*started)[0].Text("runId"), "run-1");

  // One chunk with both reasoning and usage, so that a single call shows the work of the custom
  // and the thinking wrapper together.
  agent::model::Response chunk;
  chunk.id = "resp-factory";
  chunk.object = "chat.completion.chunk";
  chunk.is_partial = true;
  chunk.choices.push_back({.delta = {.reasoning_content = "hmm"}});
  // A partial response with tokens gets its usage event too, not just a whole answer.
  chunk.usage = agent::model::Usage{.total_tokens = 3};
  auto out = (*tr)->Translate(base::Context(), agent::event::New("inv", "chat", chunk));
  ASSERT_TRUE(out);
  std::vector<std::string> types;
  for (const auto& e : *out) types.push_back(e.type + (e.Has("name") ? ":" + e.Text("name") : ""));
  // RUN_STARTED does not come again, since the first call already sent it.
  EXPECT_EQ(types, (std::vector<std::string>{"CUSTOM:llm_usage", "THINKING_START", "THINKING_TEXT_MESSAGE_START",
                                             "THINKING_TEXT_MESSAGE_CONTENT"}));
  // The usage event comes from the middle wrapper, so this shows that the outermost one stamps it
  // as well and remembers the last timestamp between calls.
  EXPECT_GT(out->front().timestamp, started->front().timestamp);
}

}  // namespace
}  // namespace brindell::api::agui::agents
