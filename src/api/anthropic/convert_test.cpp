// The conversions of the Messages adapter: a Messages request into the chat
// body the engine gets (and the refusals), an engine's whole answer into a
// Messages answer, and OpenAI error bodies into Anthropic ones.
#include "api/anthropic/convert.h"

#include "api/openai/shared/chat_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace brindell::api::anthropic {
namespace {

using base::Json;

// The chat body of a request body, or "error: <message>".
Json ChatBodyOf(const std::string& request, bool ask_stop_report = false) {
  // The two prefixes tell which stage refused: "decode error: " comes from decodeMessagesRequest,
  // "error: " from ToOpenAIChatRequestBody. Either way the result is a JSON text, which cannot
  // equal the object that a successful case wants, so a refusal shows up as a plain mismatch with
  // its message printed.
  auto req = decodeMessagesRequest(request);
  if (!req) return "decode error: " + req.error().message();
  auto body = ToOpenAIChatRequestBody(&*req, ask_stop_report);
  if (!body) return "error: " + body.error().message();
  // Parsing the body back lets the cases compare values instead of bytes, so spacing in the
  // engine's body does not matter.
  return Json::parse(*body);
}

// A bare member without the enclosing braces, to be spliced into a request. It has no trailing
// comma, so the cases put it last: their own members end with a comma, then comes kHi, then the
// closing brace.
const char* kHi = R"("messages":[{"role":"user","content":"hi"}])";

// A piece such as "s", brings its own comma, so the caller must add a last element without one.
// With the limit of 16, the refusal case gets 16 copies plus a final "s", which makes 17 strings,
// one too many.
std::string Repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every case states the whole chat body, so a member that slips through (tools, metadata,
// thinking) fails the comparison just as a missing one does. A new member in the engine's body
// therefore means changing the cases it appears in.
TEST(ToOpenAIChatRequestBody, BuildsTheChatBodyTheEngineGets) {
  const Json user_hi = {{"role", "user"}, {"content", "hi"}};
  struct Case {
    std::string name;
    std::string request;
    // In nested braces nlohmann makes an object of a list whose elements are all pairs that begin
    // with a text, and an array of other lists. So {"a", "b"} is a list of two texts and {user_hi}
    // a list of one message.
    Json want;
    // Off unless a case sets it. The two cases that do differ in their stop sequences: with "a"
    // and "b" the body gains verbose and response_fields, without stop sequences it stays the
    // plain body.
    bool ask_stop_report = false;
  } cases[] = {
      {"stream false, no sampling members",
       std::string(R"({"model":"m","max_tokens":8,)") + kHi + "}",
       {{"model", "m"}, {"messages", {user_hi}}, {"max_tokens", 8}, {"stream", false}}},
      {"n 1 is as good as absent",
       std::string(R"({"model":"m","max_tokens":8,"n":1,)") + kHi + "}",
       {{"model", "m"}, {"messages", {user_hi}}, {"max_tokens", 8}, {"stream", false}}},
      {"sampling members, one stop sequence as a text, tools and metadata dropped, the usage chunk asked for",
       std::string(R"({"model":"m","max_tokens":64,"stream":true,"temperature":0.5,"top_p":1,"top_k":40,)"
                   R"("stop_sequences":["END"],"metadata":{"user_id":"u"},)"
                   R"("tools":[{"name":"t","input_schema":{"type":"object"}}],"thinking":{"type":"enabled"},)") +
           kHi + "}",
       {{"model", "m"},
        {"messages", {user_hi}},
        {"max_tokens", 64},
        {"stream", true},
        {"temperature", 0.5},
        {"top_p", 1},
        {"top_k", 40},
        {"stop", "END"},
        {"stream_options", {{"include_usage", true}}}}},
      {"the engine's stop report asked for with stop sequences",
       std::string(R"({"model":"m","max_tokens":8,"stop_sequences":["a","b"],)") + kHi + "}",
       {{"model", "m"},
        {"messages", {user_hi}},
        {"max_tokens", 8},
        {"stream", false},
        {"stop", {"a", "b"}},
        {"verbose", true},
        {"response_fields", {"stop_type", "stopping_word"}}},
       true},
      {"and not without them", std::string(R"({"model":"m","max_tokens":8,)") + kHi + "}",
       {{"model", "m"}, {"messages", {user_hi}}, {"max_tokens", 8}, {"stream", false}}, true},
      {"two stop sequences go as a list; an empty list sends none",
       std::string(R"({"model":"m","max_tokens":8,"stop_sequences":["a","b"],)") + kHi + "}",
       {{"model", "m"}, {"messages", {user_hi}}, {"max_tokens", 8}, {"stream", false}, {"stop", {"a", "b"}}}},
      {"a role written \" User \" is sent as user",
       R"({"model":"m","max_tokens":8,"messages":[{"role":" User ","content":"hi"},{"role":"ASSISTANT","content":"yo"}]})",
       {{"model", "m"},
        {"messages", {user_hi, {{"role", "assistant"}, {"content", "yo"}}}},
        {"max_tokens", 8},
        {"stream", false}}},
      {"a system text comes first, untrimmed",
       std::string(R"({"model":"m","max_tokens":8,"system":" Be brief. ",)") + kHi + "}",
       {{"model", "m"},
        {"messages", {{{"role", "system"}, {"content", " Be brief. "}}, user_hi}},
        {"max_tokens", 8},
        {"stream", false}}},
      {"a system of blanks sends no system message",
       std::string(R"({"model":"m","max_tokens":8,"system":" \n ",)") + kHi + "}",
       {{"model", "m"}, {"messages", {user_hi}}, {"max_tokens", 8}, {"stream", false}}},
      {"system text blocks join with a line feed; a skipped first block still leaves one",
       std::string(R"({"model":"m","max_tokens":8,"system":[{"type":"image","text":"x"},{"type":"text","text":"A"},)"
                   R"({"type":"text","text":""},{"type":"text","text":"B"}],)") +
           kHi + "}",
       {{"model", "m"},
        {"messages", {{{"role", "system"}, {"content", "\nA\nB"}}, user_hi}},
        {"max_tokens", 8},
        {"stream", false}}},
      {"content blocks: text and an image as a data URL; null content is an empty text",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image","source":{"type":"url","media_type":"image/png","data":"iVBOR"}},{"type":"text","text":5}]},)"
       R"({"role":"assistant","content":null},{"role":"user","content":[]}]})",
       {{"model", "m"},
        {"messages",
         {{{"role", "user"},
           {"content",
            {{{"type", "text"}, {"text", "look"}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBOR"}}}},
             {{"type", "text"}, {"text", ""}}}}},
          {{"role", "assistant"}, {"content", ""}},
          {{"role", "user"}, {"content", ""}}}},
        {"max_tokens", 8},
        {"stream", false}}},
  };
  // nlohmann compares integers and floats by value, so the wanted top_p of 1 matches the body even
  // though the record holds it as a double.
  for (const auto& c : cases) EXPECT_EQ(ChatBodyOf(c.request, c.ask_stop_report), c.want) << c.name;
}

// Several conditions must hold together for a name to come out, and the cases break them one at a
// time. The tool_calls case, for example, reuses the report and the stops of the first case, so
// the finish reason alone turns "THE END" into an empty result.
TEST(MatchedStopSequence, OnlyTheEnginesReportNamesIt) {
  // "END" is listed first and is also the tail of "THE END". A match by suffix, by substring or by
  // list position could give "END" for the report below; comparing whole words gives "THE END".
  const std::vector<std::string> stops = {"END", "THE END", "\n\n"};
  const Json word = {{"stop_type", "word"}, {"stopping_word", "THE END"}};
  const Json eos = {{"stop_type", "eos"}, {"stopping_word", ""}};
  struct Case {
    std::string name;
    std::vector<std::string> stops;
    std::optional<Json> report;
    std::string finish;
    std::string want;
  } cases[] = {
      {"llama-server names the word it stopped on", stops, word, "stop", "THE END"},
      {"a word that is not one of the client's (the server's own) names none", stops,
       Json{{"stop_type", "word"}, {"stopping_word", "</s>"}}, "stop", ""},
      {"an end of sequence names none", stops, eos, "stop", ""},
      {"no report names none: the stop string is cut from the text", stops, std::nullopt, "stop", ""},
      {"a report without a stop type names none", stops, Json{{"stopping_word", "END"}}, "stop", ""},
      {"a report that is no object names none", stops, Json("word"), "stop", ""},
      {"a tool call's finish names none: the call is what the client must answer", stops, word, "tool_calls", ""},
      {"no stop sequences asked", {}, word, "stop", ""},
  };
  for (const auto& c : cases) {
    // An absent report becomes a null pointer, the same form streamOpenAItoAnthropic passes when
    // no chunk carried a report. The pointer refers into the case, which outlives the call.
    EXPECT_EQ(matchedStopSequence(c.stops, c.report ? &*c.report : nullptr, c.finish), c.want) << c.name;
  }
}

// These requests all decode and are refused by the conversion, hence the "error: " prefix. Some
// have more than one thing missing and so pin the order of the checks: a null body lacks
// everything and is told of the model, and an empty messages list without max_tokens is told of
// the messages.
TEST(ToOpenAIChatRequestBody, RefusesWhatTheChatRoadCannotCarry) {
  struct Case {
    // A count too large for 64 bits still decodes: 1e20 is held at 9223372036854775807 and then
    // refused for being above 2147483647. That is why the refusal prints a number the client did
    // not send.
    std::string request;
    // Refusals quote the role as it was sent, so " System " keeps its blanks and capital, although
    // " User " is trimmed and lowered when accepted. A system role is refused inside messages; the
    // system prompt has its own member.
    std::string want;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}]})", "error: model is required"},
      {R"({"model":"m","messages":[]})", "error: messages is required"},
      // The dialect requires the bound; null is as good as absent.
      {R"({"model":"m",)" + std::string(kHi) + "}", "error: max_tokens: Field required"},
      {R"({"model":"m","max_tokens":null,)" + std::string(kHi) + "}", "error: max_tokens: Field required"},
      {R"({"model":"m","max_tokens":-3,)" + std::string(kHi) + "}",
       "error: max_tokens must be a whole number of 0 or more, got -3"},
      {R"({"model":"m","max_tokens":0,)" + std::string(kHi) + "}", "error: max_tokens must be at least 1, got 0"},
      // Past what any engine takes; a count the model's context cannot hold is the chat gate's to refuse.
      {R"({"model":"m","max_tokens":1e20,)" + std::string(kHi) + "}",
       "error: max_tokens is 9223372036854775807, above the largest count of 2147483647"},
      {R"({"model":"m","max_tokens":8,"n":1000000,)" + std::string(kHi) + "}",
       "error: n must be 1: one answer is made per request, got 1000000"},
      {R"({"model":"m","max_tokens":8,"n":0,)" + std::string(kHi) + "}",
       "error: n must be 1: one answer is made per request, got 0"},
      {R"({"model":"m","max_tokens":8,"stop_sequences":[)" + Repeated(R"("s",)", openai::kMaxStopStrings) + R"("s"],)" +
           std::string(kHi) + "}",
       "error: stop_sequences holds 17 strings; at most 16 are accepted"},
      {R"({"model":"m","max_tokens":8,"stop_sequences":["a",")" + std::string(openai::kMaxStopStringBytes + 1, 'x') +
           R"("],)" + std::string(kHi) + "}",
       "error: stop_sequences holds a string of 257 bytes; at most 256 bytes are accepted"},
      {R"(null)", "error: model is required"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":" System ","content":"x"}]})",
       R"(error: unsupported message role: " System ")"},
      {R"({"model":"m","max_tokens":8,"system":[],)" + std::string(kHi) + "}",
       "error: system must be a string or array of text blocks"},
      {R"({"model":"m","max_tokens":8,"system":{"type":"text","text":"x"},)" + std::string(kHi) + "}",
       "error: system must be a string or array of text blocks"},
      {R"({"model":"m","max_tokens":8,"system":[{"type":"text","text":7}],)" + std::string(kHi) + "}",
       "error: system must be a string or array of text blocks"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{}}]}]})",
       R"(error: unsupported content block type "tool_use")"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"x"}]}]})",
       R"(error: unsupported content block type "tool_result")"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":[{"text":"no type"}]}]})",
       R"(error: unsupported content block type "")"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":["x"]}]})", "error: invalid content block"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       "error: image block missing source"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":{"type":"text"}}]})",
       "error: unsupported content type object"},
      {R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":12}]})",
       "error: unsupported content type number"},
  };
  // The request serves as the case's name in a failure. One that is wrongly accepted yields an
  // object instead of a text, so it fails here too.
  for (const auto& c : cases) EXPECT_EQ(ChatBodyOf(c.request), c.want) << c.request;
  // ChatBodyOf hands over a decoded record, so the null pointer has to be tried directly.
  EXPECT_EQ(ToOpenAIChatRequestBody(nullptr).error().message(), "empty request");
}

// Decoding judges the kind of a value, not its range or whether it is required. A max_tokens of
// 1.5 or "10" stops here, while -3 or a missing one decodes and is refused later by
// ToOpenAIChatRequestBody with its own message.
TEST(DecodeMessagesRequest, MembersOfTheWrongKindDoNotDecode) {
  for (const char* body : {R"({"model":5})", R"({"max_tokens":"10"})", R"({"max_tokens":1.5})", R"({"messages":{}})",
                           R"({"messages":[{"role":1}]})", R"({"stream":"yes"})", R"({"temperature":"hot"})",
                           R"({"stop_sequences":"END"})", R"({"top_k":0.5})", R"([])", R"({"model":)"}) {
    // An array is valid JSON but no request, and the last body is cut off in the middle. A null
    // body is different: it decodes to an empty record, as the refusal cases above rely on.
    EXPECT_FALSE(decodeMessagesRequest(body)) << body;
  }
  // One number kind: a whole float is an integer, nulls leave members unset.
  auto req = decodeMessagesRequest(R"({"max_tokens":1024.0,"temperature":null,"top_k":null,"model":"m"})");
  // Must be an ASSERT: the checks below read through req, which holds no record when decoding
  // failed.
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->MaxTokens, 1024);
  // This tests whether the optional holds a value, so a null decoded as 0 would fail. The
  // difference matters because an unset member is left out of the chat body, while a 0 would be a
  // real sampling setting.
  EXPECT_FALSE(req->Temperature);
  EXPECT_FALSE(req->TopK);
}

// Takes an answer through the whole road as bytes: dumped as an engine would send it, converted,
// encoded for the client and parsed again. Checks on the result thus see what a client sees,
// including members left out or written as null. Member order is lost in the last parse and is
// checked separately on the encoded text.
Json MessageOf(const Json& answer, const std::string& model = "asked") {
  auto msg = FromOpenAIChatCompletions(answer.dump(), model);
  if (!msg) return "error: " + msg.error().message();
  return Json::parse(base::EncodeJSON(base::OrderedJson(*msg)));
}

TEST(FromOpenAIChatCompletions, AnswersOneTextBlockWithTheMappedIdStopReasonAndUsage) {
  // The base answer for the loops below, each of which copies it and changes one member. Its
  // total_tokens has no place in the Messages usage, which takes 7 as input_tokens and 3 as
  // output_tokens.
  Json answer = {{"id", "chatcmpl-1"},
                 {"model", "engine-model"},
                 {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "Hello"}}},
                               {"finish_reason", "length"}}}},
                 {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}};
  auto msg = FromOpenAIChatCompletions(answer.dump(), "asked");
  ASSERT_TRUE(msg) << msg.error().message();
  // The members come in the record's order.
  EXPECT_EQ(base::EncodeJSON(base::OrderedJson(*msg)),
            R"({"id":"msg_chatcmpl-1","type":"message","role":"assistant","content":[{"type":"text","text":"Hello"}],)"
            R"("model":"asked","stop_reason":"max_tokens","stop_sequence":null,)"
            R"("usage":{"input_tokens":7,"output_tokens":3}})");
  // The engine's model name is a fallback for an empty requested one; otherwise "asked" wins. The
  // streamed road differs: there a model named by a chunk replaces the requested one.
  EXPECT_EQ(MessageOf(answer, "")["model"], "engine-model");

  // The test for a ready-made id looks at "msg" without the underscore, so "msgx" is kept and "ms"
  // becomes "msg_ms". An empty or null id gives a fixed one, where the streamed road makes one
  // from the clock.
  struct IdCase {
    Json id;
    std::string want;
  } ids[] = {{"msg_01", "msg_01"}, {"msgx", "msgx"}, {"ms", "msg_ms"}, {"chat-9", "msg_chat-9"},
             {"", "brindell-msg"}, {nullptr, "brindell-msg"}};
  for (const auto& c : ids) {
    Json a = answer;
    a["id"] = c.id;
    EXPECT_EQ(MessageOf(a)["id"], c.want) << c.id;
  }

  // Reasons without a counterpart, such as "safety", fall back to "end_turn", and so do null and
  // "content_filter". MessageOf passes no stop sequences, so "stop" cannot become "stop_sequence"
  // in this loop.
  struct FinishCase {
    Json finish;
    std::string want;
  } finishes[] = {{"length", "max_tokens"}, {"tool_calls", "tool_use"}, {"content_filter", "end_turn"},
                  {"stop", "end_turn"},     {"safety", "end_turn"},     {nullptr, "end_turn"}};
  for (const auto& c : finishes) {
    Json a = answer;
    a["choices"][0]["finish_reason"] = c.finish;
    EXPECT_EQ(MessageOf(a)["stop_reason"], c.want) << c.finish;
  }

  // The stop sequence that ended it, as llama-server reports it when asked.
  Json stopped = answer;
  stopped["choices"][0]["finish_reason"] = "stop";
  // The report sits at the top level of the answer, beside choices and not inside one.
  stopped[kStopReportKey] = {{"stop_type", "word"}, {"stopping_word", "###"}};
  // Called directly because MessageOf has no parameter for the stops. "###" is second in the list,
  // so naming simply the first would give "STOP" and fail.
  auto named = FromOpenAIChatCompletions(stopped.dump(), "asked", {"STOP", "###"});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->StopSequence, "###");
  EXPECT_EQ(base::OrderedJson(*named)["stop_sequence"], "###");
  // The reason and the sequence must change together: the same finish reason "stop" gave
  // "end_turn" above, when no sequence was named.
  EXPECT_EQ(named->StopReason, "stop_sequence");
  EXPECT_EQ(base::OrderedJson(*named)["stop_reason"], "stop_sequence");
}

// The answers here also lack a finish reason and usage, so the cases show in passing that neither
// is needed for an answer to decode.
TEST(FromOpenAIChatCompletions, ContentOfEveryShapeBecomesOneTextBlock) {
  struct Case {
    Json content;
    // Empty text leaves the block without its text member, so null and "" both want the type
    // alone. In the list, the image part is skipped despite its text "x", the bare "b" is dropped,
    // and "a" and "c" join with nothing between them, unlike system blocks, which join with line
    // feeds.
    Json want_block;
  } cases[] = {
      {nullptr, {{"type", "text"}}},
      {"", {{"type", "text"}}},
      {Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image_url"}, {"text", "x"}}, "b",
                    {{"type", "text"}, {"text", "c"}}}),
       {{"type", "text"}, {"text", "ac"}}},
      {42, {{"type", "text"}, {"text", "42"}}},
  };
  for (const auto& c : cases) {
    Json answer = {{"id", "x1"}, {"choices", {{{"message", {{"role", "assistant"}, {"content", c.content}}}}}}};
    // The content stays a list of one block even when there is no text to put in it.
    EXPECT_EQ(MessageOf(answer)["content"], Json::array({c.want_block})) << c.content;
  }
  // No choice at all: one empty block, end_turn, zero usage.
  Json none = MessageOf({{"id", "msg_1"}, {"choices", Json::array()}});
  EXPECT_EQ(none["content"], Json::parse(R"([{"type":"text"}])"));
  EXPECT_EQ(none["stop_reason"], "end_turn");
  EXPECT_EQ(none["usage"], Json::parse(R"({"input_tokens":0,"output_tokens":0})"));
}

// Kinds are checked even for members that the Messages answer does not show, such as a choice's
// index. A whole answer with a wrong kind is an error, whereas streamOpenAItoAnthropic skips such
// a chunk and reads on.
TEST(FromOpenAIChatCompletions, AnAnswerThatDoesNotDecodeIsAnError) {
  for (const char* body : {"not json", "[1]", R"({"id":5})", R"({"choices":{}})", R"({"choices":[{"index":"0"}]})",
                           R"({"choices":[{"finish_reason":1}]})", R"({"choices":[{"message":"hi"}]})",
                           R"({"usage":{"prompt_tokens":"7"}})"}) {
    EXPECT_FALSE(FromOpenAIChatCompletions(body, "m")) << body;
  }
}

// The result is a plain string with no way to report failure, so a body that is not recognised has
// to come back byte for byte. That covers plain text, an array, an error that is a text, and a
// message that is a number.
TEST(FromOpenAIErrorBody, GivesTheAnthropicShapeOrTheBodyUnchanged) {
  struct Case {
    std::string body;
    // Compared as bytes, so member order counts: type comes before message even where the engine
    // wrote message first. An empty type is filled in as "api_error", and the empty request id is
    // left out.
    std::string want;
  } cases[] = {
      {R"({"error":{"message":"Model not found: x","type":"invalid_request_error","code":"model_not_found"}})",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Model not found: x"}})"},
      // llama-server writes its code as a number; it is dropped either way.
      {R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
       R"({"type":"error","error":{"type":"unavailable_error","message":"Loading model"}})"},
      {R"({"error":{"message":"boom","type":"","code":""}})",
       R"({"type":"error","error":{"type":"api_error","message":"boom"}})"},
      {"Proxy error: connection refused", "Proxy error: connection refused"},
      {R"([1,2])", R"([1,2])"},
      {R"({"error":"text"})", R"({"error":"text"})"},
      {R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromOpenAIErrorBody(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace brindell::api::anthropic
