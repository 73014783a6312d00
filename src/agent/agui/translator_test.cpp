/*
 * Feeds hand-built framework events through a translator and compares the sequence of AG-UI event
 * types, then checks chosen fields by position. Small builders make the chunk, whole answer, tool
 * response and completion events; TranslateAll runs them through one translator in order and joins
 * the output, so state carried between events is tested as well. The last test leaves the
 * translator aside and checks how a single event converts to JSON and back.
 */
#include "agent/agui/translator.h"

#include "agent/event/step.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::agent::agui {
namespace {

namespace am = brindell::agent::model;

// All events built here share the author "chat", which the metadata test expects to find again.
event::Event WithResponse(am::Response r) { return event::New("inv", "chat", std::move(r)); }

// A streamed chunk: the text goes into the choice's delta, where the translator's Piece reads it,
// not into message. Chunks with the same id belong to one answer.
event::Event Piece(const std::string& id, const std::string& text, const std::string& reasoning = "",
                   std::vector<am::ToolCall> calls = {}) {
  am::Response r{.id = id, .object = std::string(am::kObjectChatCompletionChunk), .is_partial = true};
  am::Choice c;
  c.delta = am::Message::Assistant(text);
  c.delta.reasoning_content = reasoning;
  c.delta.tool_calls = std::move(calls);
  r.choices.push_back(std::move(c));
  return WithResponse(std::move(r));
}

// A complete answer, with its content in message. It is done only when it asks for no tools; the
// translator does not look at that flag.
event::Event Whole(const std::string& id, const std::string& text, std::vector<am::ToolCall> calls = {},
                   const std::string& reasoning = "") {
  am::Response r{.id = id, .object = std::string(am::kObjectChatCompletion), .done = calls.empty()};
  am::Choice c;
  c.message = am::Message::Assistant(text);
  c.message.reasoning_content = reasoning;
  c.message.tool_calls = std::move(calls);
  r.choices.push_back(std::move(c));
  return WithResponse(std::move(r));
}

// The response id is fixed, so the single result comes out with the message id "tools-1-0".
event::Event ToolResponse(const std::string& call_id, const std::string& content) {
  am::Response r{.id = "tools-1", .object = std::string(event::kObjectToolResponse)};
  am::Choice c;
  c.message = {.role = std::string(am::kRoleTool), .content = content, .tool_id = call_id, .tool_name = "add"};
  r.choices.push_back(std::move(c));
  return WithResponse(std::move(r));
}

// Has no choices: the translator goes by the object alone to end the run.
event::Event Completion() {
  return WithResponse(am::Response{.object = std::string(event::kObjectRunnerCompletion), .done = true});
}

// A piece of a streamed call. Later pieces pass an empty id and name and are matched to the first
// by index.
am::ToolCall Delta(std::int64_t index, std::string id, std::string name, std::string args) {
  am::ToolCall tc = testkit::Call(std::move(id), std::move(name), std::move(args));
  tc.index = index;
  return tc;
}

// Every event the translator gives for evs, checked for a type and a timestamp.
std::vector<Event> TranslateAll(Translator& t, const std::vector<event::Event>& evs) {
  std::vector<Event> out;
  for (const auto& ev : evs) {
    auto got = t.Translate(base::Context(), ev);
    // Not fatal, so the remaining events still run and the type list shows how far the output got;
    // the error is read only when the check fails.
    EXPECT_TRUE(got) << got.error().message();
    if (!got) continue;
    for (auto& e : *got) {
      EXPECT_FALSE(e.type.empty());
      EXPECT_GT(e.timestamp, 0) << e.type;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Reduces events to their types, because ids and timestamps can differ from run to run while the
// order of types is fixed.
std::vector<std::string> Types(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.type);
  return out;
}

using Types_ = std::vector<std::string>;

TEST(TranslatorTest, StreamedTextIsOneMessageBetweenRunStartAndFinish) {
  auto t = NewTranslator("t1", "r1");
  // The empty event draws out RUN_STARTED alone. The whole "Hello" repeats the two pieces and must
  // add only the end of the message, and the piece after the completion must add nothing.
  auto out = TranslateAll(*t, {event::Event{}, Piece("resp-1", "Hel"), Piece("resp-1", "lo"), Whole("resp-1", "Hello"),
                               Completion(), Piece("resp-2", "late")});
  EXPECT_EQ(Types(out), (Types_{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT",
                                "TEXT_MESSAGE_END", "RUN_FINISHED"}));
  EXPECT_EQ(out[0].Text("threadId"), "t1");
  EXPECT_EQ(out[0].Text("runId"), "r1");
  // Positions 1 to 4 are the start, both contents and the end, all under the response's id.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(out[i].Text("messageId"), "resp-1");
  EXPECT_EQ(out[1].Text("role"), "assistant");
  EXPECT_EQ(out[2].Text("delta") + out[3].Text("delta"), "Hello");
  EXPECT_EQ(out[5].Text("runId"), "r1");
}

// No whole answer arrives here, so the node's end is what closes the text, and it must do so
// before STEP_FINISHED. The completion then finds nothing left to close.
TEST(TranslatorTest, GraphNodesAreStepsThatCloseWhatTheyStreamed) {
  auto t = NewTranslator("t1", "r1");
  auto out = TranslateAll(*t, {event::NewNodeEvent("inv", "router", event::kObjectNodeStart, "chat"),
                               Piece("resp-1", "Hi"),
                               event::NewNodeEvent("inv", "router", event::kObjectNodeEnd, "chat"), Completion()});
  EXPECT_EQ(Types(out), (Types_{"RUN_STARTED", "STEP_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                "TEXT_MESSAGE_END", "STEP_FINISHED", "RUN_FINISHED"}));
  // The step takes its name from the last argument of NewNodeEvent, not from "router".
  EXPECT_EQ(out[1].Text("stepName"), "chat");
  EXPECT_EQ(out[5].Text("stepName"), "chat");
}

// Crosses the option on and off with a streamed and an unstreamed answer. Both ways of delivery
// must give the same types, so two expected lists serve four cases.
TEST(TranslatorTest, ReasoningIsItsOwnSpanOnlyWhenAskedFor) {
  struct Case {
    bool reasoning;
    std::vector<event::Event> events;
    Types_ want;
  };
  const Types_ with_reasoning = {"RUN_STARTED",          "REASONING_START",           "REASONING_MESSAGE_START",
                                 "REASONING_MESSAGE_CONTENT", "REASONING_MESSAGE_END", "REASONING_END",
                                 "TEXT_MESSAGE_START",   "TEXT_MESSAGE_CONTENT",      "TEXT_MESSAGE_END",
                                 "RUN_FINISHED"};
  const Types_ without = {"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                          "RUN_FINISHED"};
  // With the option off, the first piece carries nothing to send and yields only RUN_STARTED.
  const std::vector<event::Event> streamed = {Piece("a", "", "think"), Piece("a", "answer"), Whole("a", "answer"),
                                              Completion()};
  // A model that streams nothing gives its reasoning with the whole answer.
  const std::vector<event::Event> whole = {Whole("a", "answer", {}, "think"), Completion()};
  for (const Case& c : {Case{true, streamed, with_reasoning}, Case{false, streamed, without},
                        Case{true, whole, with_reasoning}, Case{false, whole, without}}) {
    auto t = NewTranslator("t", "r", {.reasoning_content = c.reasoning});
    auto out = TranslateAll(*t, c.events);
    EXPECT_EQ(Types(out), c.want) << "reasoning " << c.reasoning << ", " << c.events.size() << " events";
    if (c.reasoning) {
      // In the list with reasoning, 1 is the span's start, 2 its message's start, 3 the content
      // and 6 the start of the text. The span and its message share an id that the text must not
      // use.
      EXPECT_EQ(out[3].Text("delta"), "think");
      EXPECT_EQ(out[2].Text("messageId"), out[1].Text("messageId"));
      EXPECT_NE(out[2].Text("messageId"), out[6].Text("messageId")) << "reasoning and text share an id";
    }
  }
}

// Runs the same exchange with argument deltas off and on. The two outputs may differ only in how
// many TOOL_CALL_ARGS pieces there are.
TEST(TranslatorTest, ToolCallsAndResultsWholeOrStreamed) {
  const Types_ want = {"RUN_STARTED", "TOOL_CALL_START", "TOOL_CALL_ARGS", "TOOL_CALL_END", "TOOL_CALL_RESULT",
                       "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"};
  {
    auto t = NewTranslator("t", "r");
    // The first answer has a call but empty text, so no text message may appear before the tool's
    // result.
    auto out = TranslateAll(*t, {Whole("a1", "", {testkit::Call("c1", "add", R"({"a":1})")}), ToolResponse("c1", "2"),
                                 Whole("a2", "two"), Completion()});
    // Fatal on a mismatch, since the lines below index into out by position.
    ASSERT_EQ(Types(out), want);
    EXPECT_EQ(out[1].Text("toolCallId"), "c1");
    EXPECT_EQ(out[1].Text("toolCallName"), "add");
    // The call points to the answer that made it, although that answer opened no text message.
    EXPECT_EQ(out[1].Text("parentMessageId"), "a1");
    EXPECT_EQ(out[2].Text("delta"), R"({"a":1})");
    EXPECT_EQ(out[4].Text("toolCallId"), "c1");
    EXPECT_EQ(out[4].Text("content"), "2");
    EXPECT_EQ(out[4].Text("role"), "tool");
    EXPECT_FALSE(out[4].Text("messageId").empty());
  }
  {
    auto t = NewTranslator("t", "r", {.tool_call_arg_deltas = true});
    // The second piece has only index 0 and more arguments, and must land on "c1". The whole
    // answer then lists "c1" again, which must not start it a second time.
    auto out = TranslateAll(*t, {Piece("a1", "", "", {Delta(0, "c1", "add", R"({"a")")}),
                                 Piece("a1", "", "", {Delta(0, "", "", ":1}")}),
                                 Whole("a1", "", {testkit::Call("c1", "add", R"({"a":1})")}), ToolResponse("c1", "2"),
                                 Whole("a2", "two"), Completion()});
    auto types = Types(out);
    // Two pieces make ten events against the nine in want, with the arguments at 2 and 3. Only the
    // copy of the types is shortened, so out keeps both for the checks below.
    types.erase(types.begin() + 3);  // the second argument piece
    ASSERT_EQ(types, want);
    EXPECT_EQ(out[2].Text("delta") + out[3].Text("delta"), R"({"a":1})");
    EXPECT_EQ(out[3].Text("toolCallId"), "c1");
  }
}

TEST(TranslatorTest, AFailureEndsTheRunWithItsMessageAndCode) {
  auto t = NewTranslator("t", "r");
  // The completion after the error must give nothing: a run ends once, with RUN_ERROR or
  // RUN_FINISHED.
  auto out = TranslateAll(*t, {Piece("a", "par"), event::NewError("inv", "chat", "api_error", "model exploded"),
                               Completion()});
  // The open message is left open: RUN_ERROR may come at any point.
  ASSERT_EQ(Types(out), (Types_{"RUN_STARTED", "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "RUN_ERROR"}));
  EXPECT_EQ(out[3].Text("message"), "model exploded");
  EXPECT_EQ(out[3].Text("code"), "api_error");
}

TEST(TranslatorTest, SourceMetadataNamesTheFrameworkEvent) {
  auto t = NewTranslator("t", "r", {.source_metadata = true});
  // Kept in a variable so that its id can be compared with the metadata afterwards.
  event::Event ev = Whole("a", "hi");
  auto out = TranslateAll(*t, {ev});
  // RUN_STARTED and the start, content and end of the text; there is no completion.
  ASSERT_EQ(out.size(), 4u);
  // Starts at 1 because RUN_STARTED belongs to the run and carries no source.
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i].fields["metadata"]["source"]["eventId"], ev.id);
    EXPECT_EQ(out[i].fields["metadata"]["source"]["author"], "chat");
  }
}

TEST(EventTest, JSONCarriesTypeAndMillisecondTimestamp) {
  // The empty parent id is there for the check below that it is left out of the JSON, not written
  // as "".
  Event ev = NewToolCallStart("c1", "add", "");
  base::Json j = EventToJSON(ev);
  EXPECT_EQ(j["type"], "TOOL_CALL_START");
  EXPECT_TRUE(j["timestamp"].is_number_integer());
  // A count in seconds would be about a thousand times smaller and fall below this bound.
  EXPECT_GT(j["timestamp"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds, not seconds
  EXPECT_FALSE(j.contains("parentMessageId"));
  auto back = EventFromJSON(j);
  // Fatal, because back is dereferenced next. The round trip must keep the original timestamp, not
  // stamp a new one.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, ev.type);
  EXPECT_EQ(back->timestamp, ev.timestamp);
  EXPECT_EQ(back->fields, ev.fields);
}

}  // namespace
}  // namespace brindell::agent::agui
