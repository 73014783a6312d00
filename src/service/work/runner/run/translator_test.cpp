/*
 * Checks the work translator at two levels. The fixture builds it through its factory over the
 * default translator, feeds it hand-made model answers, tool results, signals and errors, and
 * compares the order and values of what comes out. The remaining tests call the timestamp step,
 * the error classifier, the confirmation parser and the signal translation directly, mostly with
 * tables of cases. State carries over between events in one translator, so the order of events
 * given to Run matters and a fresh translator is needed for each independent run.
 */
#include "service/work/runner/run/translator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/text/text.h"

namespace brindell::service::work {
namespace {

namespace agui = agent::agui;
namespace am = agent::model;
namespace ev = agent::event;
using base::Json;

ev::Event Framework(am::Response r) { return ev::New("inv-1", "work", std::move(r)); }

// The whole answer of a model turn asking for these save_artifact calls.
ev::Event SaveCalls(const std::vector<std::string>& ids) {
  am::Response r{.id = "resp-1", .object = std::string(am::kObjectChatCompletion)};
  am::Choice choice;
  choice.message.role = am::kRoleAssistant;
  for (const auto& id : ids) {
    choice.message.tool_calls.push_back(
        {.type = "function", .function = {.name = "save_artifact", .arguments = R"({"name":"report.md"})"}, .id = id});
  }
  r.choices.push_back(std::move(choice));
  return Framework(std::move(r));
}

// The id has to equal that of an earlier SaveCalls entry, since the translator finds the open
// artifact by it.
ev::Event ToolResult(const std::string& id, const std::string& content) {
  am::Response r{.id = "tr-1", .object = std::string(ev::kObjectToolResponse)};
  am::Choice choice;
  choice.message = {
      .role = std::string(am::kRoleTool), .content = content, .tool_id = id, .tool_name = "save_artifact"};
  r.choices.push_back(std::move(choice));
  return Framework(std::move(r));
}

ev::Event Completion() { return Framework({.object = std::string(ev::kObjectRunnerCompletion)}); }

// The object name is what sends the event down the signal path, and the delta holds its data. An
// empty delta stands for a signal without data.
ev::Event Signal(std::map<std::string, std::string> delta) {
  ev::Event e = Framework({.object = std::string(kWorkArtifactSignalObject)});
  e.state_delta = std::move(delta);
  return e;
}

// Quoting the name with base::Quote gives the parser the escapes it is meant to undo.
std::string Saved(const std::string& name, int version) {
  return "Saved artifact " + base::Quote(name) + " (version " + std::to_string(version) + ").";
}

// "TYPE", or "CUSTOM:name" for custom events.
std::vector<std::string> Kinds(const std::vector<agui::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.type == agui::kCustom ? "CUSTOM:" + e.Text("name") : e.type);
  return out;
}

// Holds the translator through its base interface, so these tests reach it the way a server would,
// by the factory and Translate.
class WorkTranslatorTest : public ::testing::Test {
 protected:
  // Replaces the translator along with its state, which lets a test call this again to start a new
  // run.
  void SetUp() override {
    agui::RunAgentInput input{.thread_id = "t1", .run_id = "r1"};
    auto made = newWorkReasoning2ThinkingTranslator(base::Context(), input, {});
    ASSERT_TRUE(made);
    translator_ = std::move(*made);
  }

  // Translates each event in turn, collecting everything that comes out.
  std::vector<agui::Event> Run(const std::vector<ev::Event>& events) {
    std::vector<agui::Event> all;
    for (const auto& e : events) {
      auto out = translator_->Translate(base::Context(), e);
      EXPECT_TRUE(out);
      if (out) all.insert(all.end(), out->begin(), out->end());
    }
    return all;
  }

  std::unique_ptr<agui::Translator> translator_;
};

// With no signal beforehand, the tool call itself has to announce the artifact, using placeholder
// metadata because the name is not known yet.
TEST_F(WorkTranslatorTest, SaveArtifactWithoutASignal) {
  auto out = Run({SaveCalls({"call-1"}), ToolResult("call-1", Saved("report.md", 2)), Completion()});
  ASSERT_EQ(Kinds(out), (std::vector<std::string>{"RUN_STARTED", "CUSTOM:artifact-start", "TOOL_CALL_START",
                                                  "TOOL_CALL_ARGS", "TOOL_CALL_END", "CUSTOM:artifact-content",
                                                  "CUSTOM:artifact-end", "TOOL_CALL_RESULT", "RUN_FINISHED"}));
  EXPECT_EQ(out[1].fields["value"],
            Json({{"type", "other"},
                  {"meta", {{"name", ""}, {"status", "generating"}, {"stream", true}, {"tool_call_id", "call-1"}}}}));
  // The name and version come from the tool result, not from the arguments of the call.
  EXPECT_EQ(out[5].fields["value"], "artifact://report.md?version=2");
  EXPECT_EQ(out[6].fields["value"]["error"], "");
  // The duration depends on the clock, so its type is checked and not its value.
  EXPECT_TRUE(out[6].fields["value"]["duration"].is_number_integer());
  // Added events and those of the inner translator share one rising sequence, even where several
  // fall in the same millisecond.
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i].timestamp, out[i - 1].timestamp) << i;
}

// An answer's piece or its whole under the id an endpoint repeats.
ev::Event Said(const std::string& text, bool piece) {
  am::Response r{.id = "chatcmpl-same",
                 .object = std::string(piece ? am::kObjectChatCompletionChunk : am::kObjectChatCompletion)};
  r.is_partial = piece;
  am::Choice c;
  (piece ? c.delta : c.message) = am::Message::Assistant(text);
  r.choices.push_back(std::move(c));
  return Framework(std::move(r));
}

// Each answer of a run gets a message id of ours, shared by its pieces, and
// its save_artifact calls name it as their parent.
TEST_F(WorkTranslatorTest, EachAnswerHasAMessageIDOfItsOwn) {
  ev::Event calls = SaveCalls({"call-1"});
  // The call message repeats the id of the two pieces before it, so it counts as the end of that
  // same answer.
  calls.response->id = "chatcmpl-same";
  auto out = Run({Said("Wri", true), Said("ting", true), calls, ToolResult("call-1", Saved("a.md", 1)),
                  Said("Done", false), Said("Again", false), Completion()});
  std::vector<std::string> starts;
  std::map<std::string, std::string> text_of;
  std::string parent;
  for (const auto& e : out) {
    if (e.type == agui::kTextMessageStart) starts.push_back(e.Text("messageId"));
    if (e.type == agui::kTextMessageContent) text_of[e.Text("messageId")] += e.Text("delta");
    if (e.type == agui::kToolCallStart) parent = e.Text("parentMessageId");
  }
  // There are three texts: the two pieces joined, "Done" and "Again". The last two are whole
  // answers with the same upstream id, so a new id there must come from the previous answer having
  // ended.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(std::set<std::string>(starts.begin(), starts.end()).size(), 3u);
  for (const auto& id : starts) EXPECT_THAT(id, ::testing::MatchesRegex("msg_[0-9a-f]{32}"));
  EXPECT_EQ(text_of[starts[0]], "Writing");
  EXPECT_EQ(text_of[starts[1]], "Done");
  EXPECT_EQ(text_of[starts[2]], "Again");
  // The calls closed the first answer, so their parent is the message that "Writing" was sent
  // under.
  EXPECT_EQ(parent, starts[0]);
}

// The signal has already opened the artifact, so the call adds no second start.
TEST_F(WorkTranslatorTest, SignalledArtifactIsClaimedByTheCall) {
  // The empty event is what brings out RUN_STARTED, because the signal after it does not reach the
  // inner translator.
  auto out = Run({Framework({}),  // the server's first, empty event
                  Signal({{"status", "start"}, {"artifact", R"({"name":"plan.md"})"}, {"artifact_type", "document"}}),
                  SaveCalls({"call-1"}), ToolResult("call-1", "save failed: disk full"), Completion()});
  ASSERT_EQ(Kinds(out),
            (std::vector<std::string>{"RUN_STARTED", "CUSTOM:artifact-start", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                      "TOOL_CALL_END", "CUSTOM:artifact-end", "TOOL_CALL_RESULT", "RUN_FINISHED"}));
  // The type and metadata are those of the signal, with the metadata decoded from JSON into an
  // object.
  EXPECT_EQ(out[1].fields["value"], Json({{"type", "document"}, {"meta", {{"name", "plan.md"}}}}));
  // A result that is no save confirmation closes the artifact with it as the error.
  EXPECT_EQ(out[5].fields["value"]["error"], "save failed: disk full");
}

// No tool call follows, so the end of the run has to close the artifact. The signal also covers
// two fallbacks: metadata that is not JSON stays a string, and a missing type becomes "".
TEST_F(WorkTranslatorTest, RunFinishedClosesAnUnclaimedSignal) {
  auto out = Run({Framework({}), Signal({{"status", "start"}, {"artifact", "not json"}}), Completion()});
  ASSERT_EQ(Kinds(out),
            (std::vector<std::string>{"RUN_STARTED", "CUSTOM:artifact-start", "CUSTOM:artifact-end", "RUN_FINISHED"}));
  EXPECT_EQ(out[1].fields["value"], Json({{"type", ""}, {"meta", "not json"}}));
  EXPECT_EQ(out[2].fields["value"]["error"], "");
}

TEST_F(WorkTranslatorTest, RunErrorClosesOpenCallsAndNamesTheError) {
  // The outer spaces and mixed case tell apart the places that trim the message from those that
  // keep it, and show that matching ignores case.
  const std::string message = " Request (9000 tokens) EXCEEDS the available context size (8192 tokens) ";
  // Neither call has a result yet, so the error finds two open artifacts and has to close both
  // before it is reported.
  auto out = Run({SaveCalls({"call-a", "call-b"}), ev::NewError("inv-1", "work", "api_error", message)});
  ASSERT_EQ(Kinds(out),
            (std::vector<std::string>{"RUN_STARTED", "CUSTOM:artifact-start", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                      "TOOL_CALL_END", "CUSTOM:artifact-start", "TOOL_CALL_START", "TOOL_CALL_ARGS",
                                      "TOOL_CALL_END", "CUSTOM:artifact-end", "CUSTOM:artifact-end",
                                      "CUSTOM:work_error", "RUN_ERROR"}));
  // The artifact ends carry the message with its spaces, while the "work_error" value below has it
  // trimmed.
  EXPECT_EQ(out[9].fields["value"]["error"], message);
  EXPECT_EQ(out[10].fields["value"]["error"], message);
  EXPECT_EQ(out[11].fields["value"], Json({{"code", "work_context_overflow"},
                                           {"message", base::TrimmedCopy(message)},
                                           {"params", {{"requested_tokens", 9000}, {"context_tokens", 8192}}}}));
  // The code replaces the "api_error" the event was made with, but its message stays as it was.
  EXPECT_EQ(out[12].Text("code"), "work_context_overflow");
  EXPECT_EQ(out[12].Text("message"), message);
}

// The final full stop is the point here: this text has to match as a whole, so one extra character
// leaves the error without a code of ours.
TEST_F(WorkTranslatorTest, UnrecognisedRunErrorPassesUnchanged) {
  auto out = Run({ev::NewError("inv-1", "work", "api_error", "no model available for LLM call.")});
  ASSERT_EQ(Kinds(out), (std::vector<std::string>{"RUN_STARTED", "RUN_ERROR"}));
  EXPECT_EQ(out[1].Text("code"), "api_error");
}

// Covers a space, reserved characters and text beyond ASCII. "&" is byte 0x26 and gives "%26", and
// each Chinese character is three UTF-8 bytes and so three escapes.
TEST_F(WorkTranslatorTest, ArtifactNamesAreQueryEscaped) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"my report.md", "artifact://my+report.md?version=3"},
      {"a&b=c/d~e_f-g.txt", "artifact://a%26b%3Dc%2Fd~e_f-g.txt?version=3"},
      {"报告.md", "artifact://%E6%8A%A5%E5%91%8A.md?version=3"},
  };
  for (const auto& c : cases) {
    // Each case needs a new run, since the count below includes RUN_STARTED and the call id is the
    // same every time.
    SetUp();
    // The result is dumped as a JSON string, so this also passes through the decoding step of the
    // parser.
    auto out = Run({SaveCalls({"call-1"}), ToolResult("call-1", Json(Saved(c.name, 3)).dump())});
    // The eight are RUN_STARTED, the artifact start, three tool call events, the artifact content
    // and end, and the result. That puts the content at index 5.
    ASSERT_EQ(out.size(), 8u) << c.name;
    EXPECT_EQ(out[5].fields["value"], c.want) << c.name;
  }
}

TEST(WorkTranslatorTimestampsTest, StrictlyIncreasing) {
  // The inner translator is needed to construct the object but takes no part, as the timestamp
  // step is called directly.
  workReasoning2ThinkingTranslator t(agui::NewTranslator("t1", "r1"));
  std::vector<agui::Event> events(4, agui::NewEvent("RAW"));
  events[0].timestamp = 1000;
  events[1].timestamp = 1000;
  events[2].timestamp = 500;
  events[3].timestamp = 0;  // none: now
  // Taken before the call so that it is a lower bound for the event that has no timestamp. The
  // present time is far above 1002, so that event is not raised by the rule.
  const std::int64_t before = agui::NowMillis();
  t.ensureUniqueTimestamps(events);
  EXPECT_EQ(events[0].timestamp, 1000);
  EXPECT_EQ(events[1].timestamp, 1001);
  EXPECT_EQ(events[2].timestamp, 1002);
  EXPECT_GE(events[3].timestamp, before);
  // A second batch shows that the last timestamp is remembered between calls: 7 is far behind and
  // becomes the last one plus 1.
  std::vector<agui::Event> later(1, agui::NewEvent("RAW"));
  later[0].timestamp = 7;
  t.ensureUniqueTimestamps(later);
  EXPECT_EQ(later[0].timestamp, events[3].timestamp + 1);
}

// The cases pin down how loosely each text matches: the overflow text with words around it, the
// missing model text in other case or with outer space but not with a full stop, and the scheduler
// text after a prefix. An overflow message without both counts gets no code.
TEST(WorkRunErrorTest, Classification) {
  struct Case {
    std::string message;
    std::string code;  // "" for none
    Json params;
  } cases[] = {
      {"llama: request (9000 tokens) exceeds the available context size (8192 tokens), try again",
       "work_context_overflow",
       {{"requested_tokens", 9000}, {"context_tokens", 8192}}},
      {"NO MODEL AVAILABLE FOR LLM CALL", "work_model_unavailable", Json::object()},
      {"  no model available for LLM call\n", "work_model_unavailable", Json::object()},
      {"no model available for LLM call.", "", Json::object()},
      {"generate: Work Model Scheduler Is Closed", "work_run_failed", Json::object()},
      {"request (9000 tokens) exceeds the context", "", Json::object()},
      {"   ", "", Json::object()},
      {"connection refused", "", Json::object()},
  };
  for (const auto& c : cases) {
    auto got = classifyWorkRunError(c.message);
    if (c.code.empty()) {
      EXPECT_FALSE(got) << c.message;
      continue;
    }
    ASSERT_TRUE(got) << c.message;
    EXPECT_EQ(got->code, c.code) << c.message;
    EXPECT_EQ(got->message, base::TrimmedCopy(c.message));
    EXPECT_EQ(got->params, c.params) << c.message;
    // Empty params have to be absent from the JSON, not present as an empty object.
    EXPECT_EQ(workRunErrorToJSON(*got).contains("params"), !c.params.empty()) << c.message;
  }
}

TEST(WorkArtifactResultTest, ReadsTheSaveConfirmation) {
  // Names base::Quote escapes in every way it knows come back as they were.
  for (const std::string& name : std::vector<std::string>{
           "report.md", "my \"final\" report\\v2.md", "tab\there\nline", std::string("bell\a\x01\x7f", 7),
           std::string("bad\xff\xfe utf8"), "emoji 😀 and \u200b zero width", "报告.md"}) {
    // A round trip: the name is quoted into a confirmation and has to come back byte for byte,
    // including control characters and bytes that are not valid UTF-8.
    auto got = parseWorkArtifactResult(Saved(name, 12));
    ASSERT_TRUE(got) << Saved(name, 12);
    EXPECT_EQ(got->name, name);
    EXPECT_EQ(got->version, 12);
  }
  // Version 0 is accepted, and the text is read through its JSON encoding.
  auto as_json = parseWorkArtifactResult(Json("Saved artifact \"a b\" (version 0).").dump());
  ASSERT_TRUE(as_json);
  EXPECT_EQ(as_json->name, "a b");
  EXPECT_EQ(as_json->version, 0);
  // In a raw string the backslashes reach the parser. The four escapes are one of each numeric
  // form: octal 101 is 65, and hex 42, 43 and 44 follow, giving "ABCD".
  auto octal = parseWorkArtifactResult(R"(Saved artifact "\101\x42\u0043\U00000044" (version 1).)");
  ASSERT_TRUE(octal);
  EXPECT_EQ(octal->name, "ABCD");

  // Each text breaks one rule of the exact format. In the name with an inner quote, for example,
  // the name ends at "a" and what follows is not the version part. Others have a bad escape, a
  // lone surrogate, a version beyond 64 bits, or a leading space, which is not trimmed.
  for (const std::string& bad : std::vector<std::string>{
           R"(Saved artifact "" (version 1).)",
           R"(Saved artifact "a.md" (version 1))",
           R"(Saved artifact "a.md" (version 1). Done)",
           R"(Saved artifact "a.md" (version -1).)",
           R"(Saved artifact "a.md" (version ).)",
           R"(Saved artifact "a.md" (version 99999999999999999999).)",
           R"(Saved artifact "a"b.md" (version 1).)",
           R"(Saved artifact "a\q.md" (version 1).)",
           R"(Saved artifact "a\u12.md" (version 1).)",
           R"(Saved artifact "\uD800" (version 1).)",
           R"(Saved artifact a.md (version 1).)",
           "Saved artifact \"a\nb\" (version 1).",
           R"(saved artifact "a.md" (version 1).)",
           R"( Saved artifact "a.md" (version 1).)",
       }) {
    EXPECT_FALSE(parseWorkArtifactResult(bad)) << bad;
  }
}

TEST(WorkArtifactSignalTest, Translation) {
  struct Case {
    std::string name;
    // Durations are raw bytes, lowest first: DC 05 00 00 is 220 + 5*256 = 1500. Values with zero
    // bytes need an explicit length, or the string would end at the first zero.
    std::map<std::string, std::string> delta;
    std::vector<Json> want;  // {name, value} of each custom event
  } cases[] = {
      {"start",
       {{"status", "start"}, {"artifact", R"({"name":"a.md","stream":true})"}, {"artifact_type", "document"}},
       {{{"name", "artifact-start"},
         {"value", {{"type", "document"}, {"meta", {{"name", "a.md"}, {"stream", true}}}}}}}},
      {"content",
       {{"status", "content"}, {"artifact", "# Title"}},
       {{{"name", "artifact-content"}, {"value", "# Title"}}}},
      {"end with a duration",
       {{"status", "end"}, {"artifact_error", "boom"}, {"artifact_duration", std::string("\xdc\x05\0\0", 4)}},
       {{{"name", "artifact-end"}, {"value", {{"error", "boom"}, {"duration", 1500}}}}}},
      {"end without a duration",
       {{"status", "end"}},
       {{{"name", "artifact-end"}, {"value", {{"error", ""}, {"duration", 0}}}}}},
      {"end with a duration of another size",
       {{"status", "end"}, {"artifact_duration", std::string("\x01\x02\x03")}},
       {{{"name", "artifact-end"}, {"value", {{"error", ""}, {"duration", 0}}}}}},
      {"largest duration",
       {{"status", "end"}, {"artifact_duration", std::string("\xff\xff\xff\xff")}},
       {{{"name", "artifact-end"}, {"value", {{"error", ""}, {"duration", 4294967295LL}}}}}},
      {"other status", {{"status", "START"}}, {}},
      {"no state delta", {}, {}},
  };
  for (const auto& c : cases) {
    // Calls the translation without a translator object, so neither timestamps nor artifact state
    // are involved.
    auto out = translateWorkArtifactEvent(Signal(c.delta));
    // The count is checked first, so the indexes into want below stay in range and a case that
    // expects nothing is really tested.
    ASSERT_EQ(out.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].type, agui::kCustom) << c.name;
      EXPECT_EQ((Json{{"name", out[i].fields["name"]}, {"value", out[i].fields["value"]}}), c.want[i]) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindell::service::work
