// The Ollama adapter: its translation rules on their own, then every route
// end to end over the OpenAI-compatible API, with models of a fake runtime
// running on a loopback fake engine that records what reaches it.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/ollama/convert.h"
#include "api/ollama/test_util.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/chat_checks.h"
#include "manager/contract/options.h"
#include "manager/localmodel/gguf_writer.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "net/test_util.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::api::ollama {
namespace {

using base::Json;
using ::testing::HasSubstr;

// Runs the builder for model "m" with streaming, tools and logprobs off, so a test states just the
// parts it is about. If the build fails, the expectation records the error text and a null value
// comes back, which makes the caller's comparison fail instead of reading a result that is not
// there.
Json Built(const std::vector<chatMessage>& messages, const Json& options, std::optional<Json> format = std::nullopt,
           std::optional<Json> think = std::nullopt) {
  // The arguments are positional: model, messages, options, format, stream, think, tools,
  // logprobs, top_logprobs. Format and think share a type and sit on either side of the stream
  // flag, so swapping them would still compile.
  auto body = buildOpenAIChatRequest("m", messages, options, format, false, think, std::nullopt, false, 0);
  EXPECT_TRUE(body) << body.error().message();
  return body ? Json::parse(*body) : Json();
}

TEST(OllamaConvert, TheChatBodyCarriesOverOnlyTheOptionsAndKeysThatHaveAnOpenAIForm) {
  Json got = Built(
      {{"user", "hi", {}, {}}},
      {{"num_predict", 64}, {"num_ctx", 8192}, {"temperature", 0.2}, {"stop", {"\n"}}, {"seed", 7}, {"mirostat", 1}});
  // Comparing the whole object also proves what is absent: "num_ctx" and "mirostat" went in and
  // must leave no key. "num_predict" turns into "max_tokens", and beside it goes a marker that
  // records the name the client used, so that a later refusal can speak of "num_predict".
  EXPECT_EQ(got, Json({{"model", "m"},
                       {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                       {"stream", false},
                       {"max_tokens", 64},
                       {openai::kMaxTokensFieldKey, "num_predict"},
                       {"temperature", 0.2},
                       {"stop", {"\n"}},
                       {"seed", 7}}));

  // The opposite extreme to Built: no messages, null options, and tools and logprobs set. The
  // model name has blanks around it and must come through unchanged, since blanks matter only when
  // nothing else is in the name.
  auto full = buildOpenAIChatRequest(" m ", {}, nullptr, std::nullopt, true, std::nullopt,
                                     Json::array({{{"type", "function"}}}), true, 3);
  ASSERT_TRUE(full);
  Json j = Json::parse(*full);
  EXPECT_EQ(j["model"], " m ");
  // No messages must still give an empty array, not a null or a missing key.
  EXPECT_EQ(j["messages"], Json::array());
  EXPECT_EQ(j["stream"], true);
  EXPECT_EQ(j["tools"], Json::array({{{"type", "function"}}}));
  EXPECT_EQ(j["logprobs"], true);
  EXPECT_EQ(j["top_logprobs"], 3);

  // An empty name and one made of blanks and a tab are refused alike, with the text that the chat
  // route later shows its client.
  for (const char* blank : {"", "  \t"}) {
    auto refused = buildOpenAIChatRequest(blank, {}, nullptr, std::nullopt, true, std::nullopt, std::nullopt, false, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "model is required");
  }
}

// A value that is not understood adds no key and raises no error: "yaml", 5 and "extreme" all give
// a body with nothing extra. Known words are matched after trimming and without regard to case, so
// " JSON " is JSON mode, and " Max " becomes the effort "high".
TEST(OllamaConvert, FormatAndThinkBecomeTheEnginesKeys) {
  const Json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  // One input with the keys it must add. A schema object is wrapped two levels deep under
  // "response_format"; think as true sets a mode and a flag, think as a level sets
  // "reasoning_effort", and think as false adds nothing at all.
  struct Case {
    std::optional<Json> format, think;
    Json added;  // the keys beyond model, messages and stream
  } cases[] = {
      {Json(" JSON "), std::nullopt, {{"response_format", {{"type", "json_object"}}}}},
      {schema, std::nullopt, {{"response_format", {{"type", "json_schema"}, {"json_schema", {{"schema", schema}}}}}}},
      {Json("yaml"), std::nullopt, Json::object()},
      {Json(5), std::nullopt, Json::object()},
      {std::nullopt, Json(true), {{"reasoning_mode", "thinking"}, {"reasoning_enabled", true}}},
      {std::nullopt, Json(false), Json::object()},
      {std::nullopt, Json(" Max "), {{"reasoning_effort", "high"}}},
      {std::nullopt, Json("low"), {{"reasoning_effort", "low"}}},
      {std::nullopt, Json("medium"), {{"reasoning_effort", "medium"}}},
      {std::nullopt, Json("extreme"), Json::object()},
  };
  for (const auto& c : cases) {
    Json got = Built({}, nullptr, c.format, c.think);
    // The three keys that are present in every body go first, so the equality below covers all
    // that is left and a stray key fails the case.
    for (const char* key : {"model", "messages", "stream"}) got.erase(key);
    EXPECT_EQ(got, c.added) << (c.format ? c.format->dump() : "") << " " << (c.think ? c.think->dump() : "");
  }
}

TEST(OllamaConvert, ImagesMakeAContentListAndToolCallsTheirOpenAIForm) {
  // The three forms an image can take: bare base64, which gets a JPEG data prefix, and a web
  // address and a data URI, which pass as they are. The empty text still makes a text part, placed
  // before the images.
  chatMessage with_images{"user", "", {"abc", "https://x.example/a.png", "data:image/png;base64,QQ=="}, {}};
  // The first call holds its arguments as an object, which must be dumped to text. The second
  // already holds the text "{}", which must be passed on as it is; dumping it again would add a
  // second layer of quotes.
  chatMessage with_calls{"assistant", "", {}, {{{"get_weather", Json({{"city", "Paris"}})}}, {{"f", Json("{}")}}}};
  // Made-up call ids follow the pattern call_<message index>_<call index>. The assistant message
  // is at index 1 here, so its two calls are call_1_0 and call_1_1.
  Json got = convertMessages({with_images, with_calls});
  EXPECT_EQ(got[0], Json({{"role", "user"},
                          {"content",
                           {{{"type", "text"}, {"text", ""}},
                            {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,abc"}}}},
                            {{"type", "image_url"}, {"image_url", {{"url", "https://x.example/a.png"}}}},
                            {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QQ=="}}}}}}}));
  // The engine takes OpenAI's form: an id, the type, the arguments as a JSON text.
  EXPECT_EQ(got[1],
            Json({{"role", "assistant"},
                  {"content", ""},
                  {"tool_calls",
                   {{{"id", "call_1_0"},
                     {"type", "function"},
                     {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Paris"})"}}}},
                    {{"id", "call_1_1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}));
}

// Each tool result carries the id of the call it answers: the one it names,
// else the open call of its tool's name, else the next open call.
TEST(OllamaConvert, ToolResultsAnswerTheirCallsById) {
  // An assistant turn that makes the given calls. Where a call has no id of its own,
  // convertMessages has to make one from its position.
  auto calls = [](std::vector<toolCall> c) { return chatMessage{"assistant", "", {}, std::move(c)}; };
  // A tool's answer. An empty name and an empty id mean that the client gave neither, which leaves
  // only the order of the calls to match by.
  auto result = [](std::string name, std::string id = "") {
    return chatMessage{"tool", "r", {}, {}, std::move(name), std::move(id)};
  };
  // Placed first in a case, this message moves the assistant turn to index 1, which is why those
  // cases expect ids that begin with call_1.
  const chatMessage user{"user", "q", {}, {}};
  const toolCall a{{"a", Json::object()}}, b{{"b", Json::object()}};
  // Each answer closes the call it matches, and later answers choose among those still open. In
  // "the client's ids" the first result names x2, so the second, which names nothing, gets x1
  // although x1 was called first. In "a later turn's calls" the call of message 0 is already
  // answered, so the last result goes to call_3_0.
  struct Case {
    std::string what;
    std::vector<chatMessage> messages;
    std::vector<Json> ids;  // "tool_call_id" of each message, null where none
  } cases[] = {
      {"by tool name", {user, calls({a, b}), result("b"), result("a")}, {nullptr, nullptr, "call_1_1", "call_1_0"}},
      {"by position", {user, calls({a, b}), result(""), result("")}, {nullptr, nullptr, "call_1_0", "call_1_1"}},
      {"a name no call has takes the next",
       {calls({a, b}), result("zzz"), result("")},
       {nullptr, "call_0_0", "call_0_1"}},
      {"the same tool twice", {calls({a, a}), result("a"), result("a")}, {nullptr, "call_0_0", "call_0_1"}},
      {"the client's ids",
       {calls({{{"a", Json::object()}, "x1"}, {{"b", Json::object()}, "x2"}}), result("", "x2"), result("")},
       {nullptr, "x2", "x1"}},
      {"no open call", {user, result("a")}, {nullptr, nullptr}},
      {"a later turn's calls",
       {calls({a}), result("a"), user, calls({b}), result("")},
       {nullptr, "call_0_0", nullptr, nullptr, "call_3_0"}},
  };
  for (const Case& c : cases) {
    Json got = convertMessages(c.messages);
    // The sizes must agree before the loop below indexes both lists, so this one stops the test.
    ASSERT_EQ(got.size(), c.ids.size()) << c.what;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      // A missing key reads as null through the default, so null in the table means that the
      // message carries no "tool_call_id" at all, as when a result has no open call to answer.
      EXPECT_EQ(got[i].value("tool_call_id", Json()), c.ids[i]) << c.what << ", message " << i;
    }
  }
}

TEST(OllamaConvert, AnswersAndErrorsAreReadBack) {
  // The "reasoning_content" here is blank, so the reader must move on to "reasoning" and trim it
  // to "why". The call's arguments arrive as JSON text and are expected back as an object.
  auto whole = parseOpenAIChatResponse(
      R"({"choices":[{"message":{"content":"ok","reasoning_content":"  ","reasoning":" why ",)"
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}}],)"
      R"("usage":{"prompt_tokens":7,"completion_tokens":2}})");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Message.Content, "ok");
  EXPECT_EQ(whole->Message.Thinking, "why");
  ASSERT_EQ(whole->Message.ToolCalls.size(), 1u);
  EXPECT_EQ(whole->Message.ToolCalls[0].Function.Arguments, Json({{"a", 1}}));
  EXPECT_EQ(whole->PromptTokens, 7);
  EXPECT_EQ(whole->CompletionTokens, 2);
  // An empty list of choices is a valid answer with no text and zero counts. Choices that are not
  // a list, or a body that is not an object, are errors.
  auto empty = parseOpenAIChatResponse(R"({"choices":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Message.Content, "");
  EXPECT_EQ(empty->PromptTokens, 0);
  EXPECT_FALSE(parseOpenAIChatResponse(R"({"choices":{}})"));
  EXPECT_FALSE(parseOpenAIChatResponse("[]"));

  // One stream event and what is read from it. Content keeps its blanks, since " a " is a piece of
  // running text and trimming it would join words; thinking is trimmed, and blank thinking counts
  // as none. An event that is not JSON gives an empty delta, not an error.
  struct Delta {
    std::string payload, content, thinking;
  } deltas[] = {
      {R"({"choices":[{"delta":{"content":" a "}}]})", " a ", ""},
      {R"({"choices":[{"delta":{"reasoning_content":"  ","reasoning":" r "}}]})", "", "r"},
      {R"({"choices":[{"delta":{"reasoning_content":"\n"}}]})", "", ""},
      {R"({"choices":[]})", "", ""},
      {"not json", "", ""},
  };
  for (const auto& d : deltas) {
    streamDelta got = parseOpenAIStreamDelta(d.payload);
    EXPECT_EQ(got.Content, d.content) << d.payload;
    EXPECT_EQ(got.Thinking, d.thinking) << d.payload;
  }

  // An engine's error body and the message taken from it. A usable message inside JSON is returned
  // with its blanks; a blank one falls back to the whole body. Text that is not JSON is trimmed,
  // and if nothing remains the answer is "request failed", so that a client is not shown an empty
  // error.
  struct Err {
    std::string body, want;
  } errors[] = {
      {R"({"error":{"message":"  bad model  ","type":"x"}})", "  bad model  "},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"message":"  "}})", R"({"error":{"message":"  "}})"},
      {"  upstream text \n", "upstream text"},
      {"   ", "request failed"},
  };
  for (const auto& e : errors) EXPECT_EQ(extractError(e.body), e.want) << e.body;
}

TEST(OllamaConvert, ToolCallArgumentsAreTheObjectTheirTextHolds) {
  // Text that holds an object becomes that object, and empty text or null becomes an empty one,
  // since Ollama's clients expect an object. A cut-off text such as {"city": stays a string, as
  // does valid JSON that is no object, such as [1,2].
  struct Case {
    Json arguments, want;
  } cases[] = {
      {R"({"city":"Paris","days":[1,2]})", {{"city", "Paris"}, {"days", {1, 2}}}},
      {" { } ", Json::object()},
      {"", Json::object()},
      {nullptr, Json::object()},
      {{{"already", true}}, {{"already", true}}},
      // Not an object's text: kept as the engine wrote it.
      {"{\"city\":", "{\"city\":"},
      {"[1,2]", "[1,2]"},
      {"Paris", "Paris"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolArgumentsValue(c.arguments), c.want) << c.arguments;

  // Of the engine's finish reasons tried here only "length" keeps its name. Both "tool_calls" and
  // an empty reason read as "stop".
  const std::pair<std::string, std::string> reasons[] = {
      {"length", "length"}, {"stop", "stop"}, {"tool_calls", "stop"}, {"", "stop"}};
  for (const auto& [finish, done] : reasons) EXPECT_EQ(DoneReason(finish), done) << finish;
}

TEST(OllamaConvert, StreamedToolCallsAreWholeOnceTheNextBeginsOrTheStreamFinishes) {
  // Wraps one fragment of a tool call in the event that carries it, so the payloads below show
  // just what differs.
  auto piece = [](const std::string& call) { return R"({"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}"; };
  // Call 0 arrives in three fragments whose arguments join to {"city":"Paris"}, then call 1 in two
  // that join to {"tz":"UTC"}. Later fragments carry no id or name, just the index, so the index
  // is what ties them to their call.
  const std::string payloads[] = {
      piece(R"({"index":0,"id":"c0","type":"function","function":{"name":"get_weather","arguments":""}})"),
      piece(R"({"index":0,"function":{"arguments":"{\"city\":"}})"),
      piece(R"({"index":0,"function":{"arguments":"\"Paris\"}"}})"),
      piece(R"({"index":1,"id":"c1","type":"function","function":{"name":"get_time","arguments":"{\"tz\""}})"),
      piece(R"({"index":1,"function":{"arguments":":\"UTC\"}"}})"),
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
  };
  // What each payload makes whole: (name, arguments) of each call.
  const std::vector<std::vector<std::pair<std::string, Json>>> whole = {
      {}, {}, {}, {{"get_weather", {{"city", "Paris"}}}}, {}, {{"get_time", {{"tz", "UTC"}}}}};
  // Gathers the fragments across events. It is shared by the whole loop, and by the unindexed
  // calls further down, so whatever one step leaves behind would show up in the next.
  StreamToolCalls calls;
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    streamDelta d = parseOpenAIStreamDelta(payloads[i]);
    for (const ToolCallDelta& p : d.ToolCalls) calls.Add(p);
    // While the stream runs, a call is handed over only once a later one has begun: payload 3
    // opens index 1 and so releases call 0. Nothing follows the last call, so the finish reason is
    // what releases it, through TakeAll.
    std::vector<toolCall> got = d.FinishReason.empty() ? calls.TakeComplete() : calls.TakeAll();
    ASSERT_EQ(got.size(), whole[i].size()) << payloads[i];
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].Function.Name, whole[i][j].first);
      EXPECT_EQ(got[j].Function.Arguments, whole[i][j].second);
    }
  }
  // Once all calls are taken nothing may stay held, and a second TakeAll gives nothing, so no call
  // can reach the client twice.
  EXPECT_EQ(calls.HeldBytes(), 0u);
  EXPECT_TRUE(calls.TakeAll().empty());

  // Pieces without an index are the calls at their places in the list.
  streamDelta unindexed =
      parseOpenAIStreamDelta(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"{}"}},)"
                             R"({"function":{"name":"b","arguments":{"x":1}}}]},"finish_reason":"tool_calls"}]})");
  EXPECT_EQ(unindexed.FinishReason, "tool_calls");
  // The collector was emptied above, so these two calls must again start from place 0. Without an
  // index, a reader that took 0 for both would run their arguments together.
  for (const ToolCallDelta& p : unindexed.ToolCalls) calls.Add(p);
  std::vector<toolCall> both = calls.TakeAll();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Function.Name, "a");
  // This engine sent the arguments as an object instead of as text; they must come out the same
  // way as parsed text does.
  EXPECT_EQ(both[1].Function.Arguments, Json({{"x", 1}}));
}

// Replaces whatever parameters the fake model comes with, so that a catalogue test depends on the
// keys it passes and no others.
runtime::ModelInfo Info(const std::string& name, Json params = Json::object()) {
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp");
  m.Parameters = std::move(params);
  return m;
}

TEST(OllamaConvert, CatalogueFieldsInOllamasVocabulary) {
  // A "family" parameter wins. Otherwise the name is cut at its first separator and put in lower
  // case: ":" cuts "Qwen3-8B:Q4_K_M" to "qwen3-8b", while a hyphen does not cut. A separator in
  // first place would leave nothing, so ":x" stays whole.
  struct Family {
    std::string name;
    Json params;
    std::string want;
  } families[] = {
      {"Qwen3-8B:Q4_K_M", Json::object(), "qwen3-8b"},
      {"org/model-x", Json::object(), "org"},
      {"-abc_def", Json::object(), "-abc"},
      {"Plain", Json::object(), "plain"},
      {":x", Json::object(), ":x"},
      {"qwen3-8b", {{"family", "qwen3"}}, "qwen3"},
  };
  for (const auto& f : families) EXPECT_EQ(modelFamily(Info(f.name, f.params)), f.want) << f.name;

  // The digest is trimmed and loses its "sha256:" prefix. The record's own SHA256, set next, takes
  // precedence over the parameter. The quantization level is not read until the details are
  // checked further down.
  runtime::ModelInfo m = Info("m", {{"digest", " sha256:abc123 "}, {"quantization_level", "Q8_0"}});
  EXPECT_EQ(modelDigest(m), "abc123");
  m.SHA256 = "def";
  EXPECT_EQ(modelDigest(m), "def");

  // With no time known the answer is the Unix epoch, so the field always holds a valid RFC 3339
  // time for clients that parse it.
  EXPECT_EQ(modelModifiedAt(m), "1970-01-01T00:00:00Z");
  m.CreatedAt = " 2025-01-02T03:04:05+02:00 ";
  EXPECT_EQ(modelModifiedAt(m), "2025-01-02T03:04:05+02:00");
  // The time is parsed and written anew, not copied: the fraction .250 comes out as .25, while the
  // offset in the case before is kept.
  m.CreatedAt = "2025-01-02T03:04:05.250Z";
  EXPECT_EQ(modelModifiedAt(m), "2025-01-02T03:04:05.25Z");
  m.CreatedAt = "yesterday";
  EXPECT_EQ(modelModifiedAt(m), "1970-01-01T00:00:00Z");
  // CreatedAt still cannot be read, so the install time is used. Its arguments are seconds,
  // nanoseconds and the zone's offset in seconds: 5000 nanoseconds print as .000005, and 3600
  // moves 22:13:20 UTC to 23:13:20+01:00.
  m.InstallTime = base::Time::FromUnix(1700000000, 5000, 3600);
  EXPECT_EQ(modelModifiedAt(m), "2023-11-14T23:13:20.000005+01:00");

  // The format is looked for in several places, and the steps below add the sources from weakest
  // to strongest: the model's type, then its manifest, then its "format" parameter. The same
  // record is used throughout, so the order of the steps matters.
  m.Type = "embedding";
  EXPECT_EQ(modelFormat(m), "gguf");
  m.Type = "image-generation";
  EXPECT_EQ(modelFormat(m), "image-generation");
  auto manifest = std::make_shared<manifest::ModelManifest>();
  manifest::ModelArchitecture blank, onnx;
  blank.format = "  ";
  onnx.format = " onnx ";
  // The blank format comes first on purpose: the search must pass over it and take the next,
  // trimmed to "onnx". The type is still "image-generation", so this also shows that the manifest
  // outranks it.
  manifest->architectures = std::vector<manifest::ModelArchitecture>{blank, onnx};
  m.Manifest = manifest;
  EXPECT_EQ(modelFormat(m), "onnx");
  m.Parameters["format"] = "safetensors";
  EXPECT_EQ(modelFormat(m), "safetensors");

  m.ParameterCount = 7.61;
  // A blank quantization counts as none, so the details fall back to the "quantization_level"
  // parameter set near the top of this test.
  m.Quantization = " ";
  base::OrderedJson details = modelDetailsFromRuntime(m);
  // The encoded text is compared, not the value, because this pins the order of the keys as well.
  EXPECT_EQ(base::EncodeJSON(details),
            R"({"parent_model":"","format":"safetensors","family":"m","families":["m"],"parameter_size":"7.6B",)"
            R"("quantization_level":"Q8_0"})");
  // A count of zero means unknown and gives an empty text, not "0".
  m.ParameterCount = 0;
  EXPECT_EQ(modelDetailsFromRuntime(m)["parameter_size"], "");
  // Small models keep their size: a tiny test model is 4.2M, not "0.0B".
  const std::pair<double, const char*> sizes[] = {
      {0.0042, "4.2M"}, {0.86e-6, "860"}, {0.00086, "860.0K"}, {1.5e3, "1.5T"}, {8, "8.0B"}, {-1, ""}};
  // Counts are in billions and the unit follows the size: 0.0042 is 4.2 million, so "4.2M", and
  // 1.5e3 is "1.5T". Below a thousand there is no unit and no decimal, so 0.86e-6 gives "860". A
  // negative count gives an empty text.
  for (const auto& [billions, want] : sizes) EXPECT_EQ(parameterSizeText(billions), want) << billions;

  runtime::ModelInfo p = Info("p", {{"top_k", 20},
                                    {"temperature", 0.7},
                                    {"context_size", 4096.0},
                                    {"max_tokens", true},
                                    {"template", "  {{ .Prompt }}\n"},
                                    {"n", 1e6},
                                    {"other", 1}});
  // The lines come in the adapter's own order, not in the order given or by the alphabet, and keys
  // outside its list, such as "other" and "template", are left out. A whole number held as a
  // double prints without a fraction: 4096.0 gives 4096.
  EXPECT_EQ(parametersText(p), "temperature 0.7\ntop_k 20\nmax_tokens true\ncontext_size 4096");
  EXPECT_EQ(parametersText(Info("none")), "");
  EXPECT_EQ(stringParam(p.Parameters, "template"), "{{ .Prompt }}");
  // Numbers are written in a short form, so a double of one million reads "1e+06".
  EXPECT_EQ(stringParam(p.Parameters, "n"), "1e+06");
  EXPECT_EQ(stringParam(p.Parameters, "missing"), "");
  // Parameters that are null, not an empty object, must read as having no keys.
  EXPECT_EQ(stringParam(nullptr, "x"), "");
  EXPECT_EQ(firstString({" ", "\t a \n", "b"}), "a");
  EXPECT_EQ(firstString({}), "");
}

// /api/show's context: the one the model runs at; when it does not run, the
// trained context of the file its engine would load, else its parameter.
TEST(OllamaConvert, TheContextIsTheRunningOneElseTheFilesTrainedOne) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that go on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("brindell-ollama-ctx-" + std::to_string(::getpid()));
  fs::create_directories(dir / "two");
  fs::create_directories(dir / "stub");
  // Writes a real GGUF file whose header states the given trained context, so the code under test
  // reads it just as it would a model's.
  auto gguf = [](const fs::path& path, std::uint32_t context) {
    manager::localmodel::testutil::GGUFWriter()
        .String("general.architecture", "llama")
        .U32("llama.context_length", context)
        .WriteTo(path.string());
  };
  // Two files with different contexts show which one was opened: 8192 means a.gguf, the one taken
  // when no other is named, and 32768 means b.gguf.
  gguf(dir / "two" / "a.gguf", 8192);
  gguf(dir / "two" / "b.gguf", 32768);
  gguf(dir / "imported.gguf", 131072);
  std::ofstream(dir / "stub" / "m.gguf") << "GGUF";
  // The sources are tried in order: the running context, the file's header, the parameter, then 0.
  // A stopped model with 512 left from its last run must give the file's 8192. The stub holds just
  // the four letters GGUF, so its header fails to read and the parameter's 4096 is used; a double
  // such as 2048.0 is accepted too.
  struct Case {
    std::string what;
    std::string run_status;
    int running_context;
    std::string install, source;
    Json params;
    std::int64_t want;
  } cases[] = {
      {"running", "running", 512, (dir / "two").string(), "", Json::object(), 512},
      {"stopped, the last run's context kept", "stopped", 512, (dir / "two").string(), "", Json::object(), 8192},
      {"the file maingguf names", "stopped", 0, (dir / "two").string(), "", {{"maingguf", "b.gguf"}}, 32768},
      {"a maingguf that is not there", "stopped", 0, (dir / "two").string(), "", {{"maingguf", "c.gguf"}}, 8192},
      {"an imported file", "stopped", 0, "", (dir / "imported.gguf").string(), Json::object(), 131072},
      {"a header that does not read", "stopped", 0, (dir / "stub").string(), "", {{"context_size", 4096}}, 4096},
      {"no file", "stopped", 0, (dir / "none").string(), "", {{"context_size", 2048.0}}, 2048},
      {"nothing known", "stopped", 0, "", "", Json::object(), 0},
  };
  for (const Case& c : cases) {
    runtime::ModelInfo m = testkit::FakeModel("m", "llama.cpp");
    m.RuntimeInfo.RunStatus = c.run_status;
    m.RuntimeInfo.ContextSize = c.running_context;
    m.InstallPath = c.install;
    m.SourceMainPath = c.source;
    m.Parameters = c.params;
    EXPECT_EQ(ModelContextLength(m), c.want) << c.what;
    // The map that /api/show returns must agree with the function, so that both follow the same
    // order of sources.
    EXPECT_EQ(modelInfoMap(m)["context_length"], c.want) << c.what;
  }
  // With an error code the removal does not throw, so a leftover directory cannot fail a test
  // whose checks passed.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A fake llama.cpp runtime whose models run on a loopback fake engine, the
// OpenAI routes and the adapter's in front.
struct OllamaFixture {
  // The process id and a counter make the path differ for each fixture, within one process and
  // across several. Nothing is created here; the path is handed to the manifest loader and removed
  // at the end.
  std::filesystem::path dir = [] {
    static std::atomic<int> n{0};
    return std::filesystem::temp_directory_path() /
           ("brindell-ollama-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }();
  // Members are destroyed in reverse order, so the server in front goes first, then the manager,
  // and the engine only after both. Moving this below them would take the engine away while they
  // could still call it.
  testkit::FakeServer engine;
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<manager::InferenceManager> mgr;
  std::unique_ptr<testutil::ServedOllama> served;

  // The engine gets its port while the fixture is being built, so a test whose models must point
  // at it starts with an empty list and calls SetModels afterwards.
  explicit OllamaFixture(std::vector<runtime::ModelInfo> models) {
    llama->SetModels(std::move(models));
    manager::ManagerOptions options;
    // Hands out the one fake runtime for its own kind and an error for the others. The lambda
    // holds its own shared pointer, so the runtime stays alive as long as the manager may ask for
    // it.
    options.create_runtime = [rt = llama](const runtime::Name& kind,
                                          const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == rt->GetInfo().Type) return std::shared_ptr<runtime::Runtime>(rt);
      return base::Err("runtime builder not registered for {}", kind);
    };
    options.manifest_loader = manifest::NewManifestLoader({(dir / "manifest").string()});
    // The vendor and the machine's specs are set by hand, so that results do not depend on the
    // host that runs the tests.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    // A model the manager starts itself is given the fake engine's port, whatever ports are
    // already taken, so its requests are recorded too.
    options.pick_port = [port = engine.port()](const std::vector<int>&) -> base::Result<int> { return port; };
    mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    // The runtimes must be registered before the routes are served. A failure is only recorded,
    // because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(mgr->registerDefaultRuntimes());
    served = std::make_unique<testutil::ServedOllama>(mgr);
  }
  ~OllamaFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The chat body the engine received last.
  Json Sent() { return engine.Requests().empty() ? Json() : engine.Requests().back().JSON(); }
};

// A model that already counts as running at the given port, so a request goes to that port without
// a start. The context of 4096 is the bound that the token-count test measures against.
runtime::ModelInfo Chat(const std::string& name, int port) {
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp");
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = port;
  m.RuntimeInfo.ContextSize = 4096;
  return m;
}

// Splits a streamed answer into its JSON lines. A blank line is skipped, but a line that is not
// JSON makes the parser throw, which fails the test, so every chunk is also checked for being
// whole.
std::vector<Json> Lines(const std::string& ndjson) {
  std::vector<Json> out;
  std::istringstream in(ndjson);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Leaves out "stream" on purpose. Ollama streams unless told otherwise, so tests that want a
// single object must set it to false themselves.
Json ChatRequest(const std::string& model) {
  return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

TEST(OllamaChat, WithoutAStreamFlagTheAnswerIsStreamedAsNDJSONEndingWithADoneChunk) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // Six events go in and three message chunks come out. The opening role event and the blank
  // reasoning carry nothing to show, and the usage event has no choice, so its counts are kept for
  // the done chunk.
  f.engine.RespondSSE("POST", "/v1/chat/completions",
                      {.events = {R"({"choices":[{"delta":{"role":"assistant","content":null}}]})",
                                  R"({"choices":[{"delta":{"reasoning_content":" thinking "}}]})",
                                  R"({"choices":[{"delta":{"reasoning_content":"  "}}]})",
                                  R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                  R"({"choices":[{"delta":{"content":"lo"}}]})",
                                  R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2}})"}});
  Json req = ChatRequest("qwen");
  req["options"] = {{"num_predict", 64}, {"num_ctx", 8192}, {"temperature", 0.2}};
  auto r = f.served->Post("/api/chat", req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache");
  auto chunks = Lines(r.body);
  ASSERT_EQ(chunks.size(), 4u) << r.body;
  // Chunks carry "thinking" only when there is some: the exact comparisons here and on the next
  // chunk would fail on an empty key.
  EXPECT_EQ(chunks[0]["message"], Json({{"role", "assistant"}, {"content", ""}, {"thinking", "thinking"}}));
  EXPECT_EQ(chunks[1]["message"], Json({{"role", "assistant"}, {"content", "Hel"}}));
  EXPECT_EQ(chunks[2]["message"]["content"], "lo");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]["done"], false);
    // The reason and the counts belong to the final chunk alone; a client could otherwise take an
    // early chunk for the end.
    EXPECT_FALSE(chunks[i].contains("done_reason"));
    EXPECT_FALSE(chunks[i].contains("eval_count"));
  }
  // The final chunk counts the answer as a whole one does.
  EXPECT_EQ(chunks[3]["done"], true);
  EXPECT_EQ(chunks[3]["done_reason"], "stop");
  EXPECT_EQ(chunks[3]["message"], Json({{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(chunks[3]["model"], "qwen");
  EXPECT_TRUE(base::ParseRFC3339(chunks[3]["created_at"].get<std::string>()));
  EXPECT_EQ(chunks[3]["prompt_eval_count"], 9);
  EXPECT_EQ(chunks[3]["eval_count"], 2);
  // Only the total is measured, so it must be above zero. The other durations are still present,
  // as zeros, for clients that read them without looking first.
  EXPECT_GT(chunks[3]["total_duration"].get<std::int64_t>(), 0);
  for (const char* zero : {"load_duration", "prompt_eval_duration", "eval_duration"}) {
    EXPECT_EQ(chunks[3][zero], 0) << zero;
  }

  Json sent = f.Sent();
  EXPECT_EQ(sent["stream"], true);
  // The adapter asks the engine for usage by itself. Without this an OpenAI-style stream ends with
  // no counts, and the done chunk could not report 9 and 2.
  EXPECT_EQ(sent["stream_options"], Json({{"include_usage", true}}));
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_FALSE(sent.contains("num_ctx"));
  EXPECT_FALSE(sent.contains("options"));
}

TEST(OllamaChat, AStreamTheEngineBreaksOffEndsWithAnErrorLineAndNoDoneChunk) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // The connection is reset after the second event, so the third is never delivered. The pause
  // between events lets the first two get through before the reset, which may discard data that is
  // still unread.
  f.engine.RespondSSE("POST", "/v1/chat/completions",
                      {.events = {R"({"choices":[{"delta":{"content":"Hel"}}]})",
                                  R"({"choices":[{"delta":{"content":"lo"}}]})",
                                  R"({"choices":[{"delta":{"content":" there"}}]})"},
                       .interval = std::chrono::milliseconds(100),
                       .reset_after_events = 2});
  auto r = f.served->Post("/api/chat", ChatRequest("qwen"));
  // The status went out before the break, so it can no longer change. The error line, and the
  // absence of a "done" key, is all that tells the client.
  EXPECT_EQ(r.status, 200);
  auto chunks = Lines(r.body);
  ASSERT_EQ(chunks.size(), 3u) << r.body;
  EXPECT_EQ(chunks[0]["message"]["content"], "Hel");
  EXPECT_EQ(chunks[1]["message"]["content"], "lo");
  ASSERT_TRUE(chunks[2].contains("error")) << r.body;
  EXPECT_THAT(chunks[2]["error"].get<std::string>(), ::testing::HasSubstr("broke off"));
  EXPECT_FALSE(chunks[2].contains("done"));
}

TEST(OllamaChat, AWholeAnswerIsOneObjectWithTheCountsAndTheEnginesToolCalls) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.body = R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":null,)"
                            R"("reasoning_content":" hmm ","tool_calls":[{"id":"c","type":"function",)"
                            R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]}}],)"
                            R"("usage":{"prompt_tokens":11,"completion_tokens":5}})"});
  // The history holds a call without an id and a result that names just the tool, so this request
  // tests both directions: how the turn is rewritten for the engine and how the engine's answer is
  // rewritten for the client.
  Json req = ChatRequest("qwen");
  req["stream"] = false;
  req["tools"] = {{{"type", "function"}, {"function", {{"name", "get_weather"}}}}};
  // An earlier turn of the loop, as Ollama's clients send it back.
  req["messages"].push_back(
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls", {{{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Oslo"}}}}}}}}});
  req["messages"].push_back({{"role", "tool"}, {"content", "cold"}, {"tool_name", "get_weather"}});
  auto r = f.served->Post("/api/chat", req);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
  Json got = Json::parse(r.body);
  // Going back, the call loses its id and type, and its arguments turn from text into an object.
  // The null content becomes an empty string.
  EXPECT_EQ(got["message"],
            Json({{"role", "assistant"},
                  {"content", ""},
                  {"thinking", "hmm"},
                  {"tool_calls", {{{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}}}}}));
  EXPECT_EQ(got["done"], true);
  // The engine said "tool_calls", which is reported as "stop"; the calls themselves tell the
  // client what to do.
  EXPECT_EQ(got["done_reason"], "stop");
  EXPECT_EQ(got["prompt_eval_count"], 11);
  EXPECT_EQ(got["eval_count"], 5);
  EXPECT_EQ(got["load_duration"], 0);
  EXPECT_GT(got["total_duration"].get<std::int64_t>(), 0);
  EXPECT_EQ(f.Sent()["stream"], false);
  EXPECT_EQ(f.Sent()["tools"], req["tools"]);
  // The earlier turn is at index 1, so its call gets the id call_1_0. The result below has to
  // carry the same id, and its "tool_name" is gone, because the exact comparison allows no other
  // key.
  EXPECT_EQ(f.Sent()["messages"][1],
            Json({{"role", "assistant"},
                  {"content", ""},
                  {"tool_calls",
                   {{{"id", "call_1_0"},
                     {"type", "function"},
                     {"function", {{"name", "get_weather"}, {"arguments", R"({"city":"Oslo"})"}}}}}}}));
  EXPECT_EQ(f.Sent()["messages"][2], Json({{"role", "tool"}, {"content", "cold"}, {"tool_call_id", "call_1_0"}}));

  // The token limit ended the answer: Ollama says so.
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.body = R"({"choices":[{"finish_reason":"length","message":{"content":"Hel"}}]})"});
  // The same request is sent again, now against an engine that says it stopped at the limit. The
  // reason comes from the engine's answer; the option alone would not cause it. The generate call
  // that follows sets no limit and still reports "length".
  req["options"] = {{"num_predict", 1}};
  EXPECT_EQ(Json::parse(f.served->Post("/api/chat", req).body)["done_reason"], "length");
  EXPECT_EQ(
      Json::parse(
          f.served->Post("/api/generate", {{"model", "qwen"}, {"prompt", "p"}, {"stream", false}}).body)["done_reason"],
      "length");
}

// Streamed tool calls come in the chunk where each is whole, their
// arguments an object; the done chunk says why the answer ended.
TEST(OllamaChat, StreamedToolCallsComeWholeInTheChunkWhereTheyEnd) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // Puts one call fragment into an event, so that the scripts below read as a list of fragments.
  auto call = [](const std::string& c) { return R"({"choices":[{"delta":{"tool_calls":[)" + c + "]}}]}"; };
  const std::string first =
      call(R"({"index":0,"id":"c0","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}})");
  const std::string first_end = call(R"({"index":0,"function":{"arguments":"\"Paris\"}"}})");
  const std::string second =
      call(R"({"index":1,"id":"c1","type":"function","function":{"name":"get_time","arguments":"{}"}})");
  const Json weather = {{"function", {{"name", "get_weather"}, {"arguments", {{"city", "Paris"}}}}}};
  const Json time = {{"function", {{"name", "get_time"}, {"arguments", Json::object()}}}};
  // A script, the message chunks it must give, and the reason in the done chunk, which is checked
  // apart from them. In the first case four events make two chunks: the start of the second call
  // releases the first, and the finish releases the second.
  struct Case {
    std::string what;
    testkit::SseScript script;
    std::vector<Json> chunks;  // the message of each chunk, then the done_reason of the last
    std::string done_reason;
  };
  // In the second case no later call and no finish reason ever come, so the end of the stream
  // itself must release the call still held. In the third, the last event carries both text and a
  // finish reason, and neither may be lost.
  const std::vector<Case> cases = {
      {"two calls and a finish",
       {.events = {first, first_end, second, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}},
       {{{"role", "assistant"}, {"content", ""}, {"tool_calls", {weather}}},
        {{"role", "assistant"}, {"content", ""}, {"tool_calls", {time}}}},
       "stop"},
      {"an engine that ends without a finish reason",
       {.events = {first, first_end}},
       {{{"role", "assistant"}, {"content", ""}, {"tool_calls", {weather}}}},
       "stop"},
      {"text cut by the token limit",
       {.events = {R"({"choices":[{"delta":{"content":"Hel"}}]})",
                   R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"length"}]})"}},
       {{{"role", "assistant"}, {"content", "Hel"}}, {{"role", "assistant"}, {"content", "lo"}}},
       "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.engine.RespondSSE("POST", "/v1/chat/completions", c.script);
    auto r = f.served->Post("/api/chat", ChatRequest("qwen"));
    EXPECT_EQ(r.status, 200);
    auto chunks = Lines(r.body);
    // One more than the table lists, for the done chunk. Its message is empty in all the cases, so
    // no text or call is repeated there.
    ASSERT_EQ(chunks.size(), c.chunks.size() + 1) << r.body;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(chunks[i]["message"], c.chunks[i]) << r.body;
      EXPECT_EQ(chunks[i]["done"], false);
    }
    EXPECT_EQ(chunks.back()["done"], true);
    EXPECT_EQ(chunks.back()["done_reason"], c.done_reason);
    EXPECT_EQ(chunks.back()["message"], Json({{"role", "assistant"}, {"content", ""}}));
  }

  // A stream cut off mid-call ends with the error line and gives no half call.
  f.engine.RespondSSE(
      "POST", "/v1/chat/completions",
      {.events = {first, first_end, first_end}, .interval = std::chrono::milliseconds(100), .reset_after_events = 1});
  // The reset comes after one event, when the arguments are just {"city": and the call is still
  // open. The error line must be the single line of the answer; a half call could make a client
  // run a tool with broken arguments.
  auto cut = f.served->Post("/api/chat", ChatRequest("qwen"));
  auto chunks = Lines(cut.body);
  ASSERT_EQ(chunks.size(), 1u) << cut.body;
  EXPECT_THAT(chunks[0].value("error", std::string()), HasSubstr("broke off"));
}

// An answer the engine did not finish ends with Ollama's error line, never
// with the done chunk of a whole one, counting what was had; chat and
// generate alike.
TEST(OllamaChat, AnAnswerTheEngineDidNotFinishEndsWithAnErrorLine) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // One piece of real text comes before each failure, so the stream is already open and the
  // failure can no longer be told through the status.
  const std::string hel = R"({"choices":[{"delta":{"content":"Hel"}}]})";
  const std::string engine_error = R"({"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})";
  // Where done is false the script ends without [DONE]. The three endings differ: an error event
  // alone, an error event followed by a normal end, and a silent end. The second must still count
  // as a failure, although the stream closes in the usual way.
  struct Case {
    std::string what;
    testkit::SseScript script;
    std::string message;
  } cases[] = {
      {"the engine's error event", {.events = {hel, engine_error}, .done = false},
       "the engine failed before the answer was complete: Context size has been exceeded."},
      {"the engine's error event, then [DONE]", {.events = {hel, engine_error}}, "Context size has been exceeded."},
      {"an end without [DONE]", {.events = {hel}, .done = false},
       "the engine's stream broke off before the answer was complete"},
  };
  for (const Case& c : cases) {
    for (const char* route : {"/api/chat", "/api/generate"}) {
      SCOPED_TRACE(c.what + " on " + route);
      f.engine.RespondSSE("POST", "/v1/chat/completions", c.script);
      // The two routes take different bodies but must end a failed answer alike, so the chunk
      // checks below are shared.
      Json req = std::string(route) == "/api/chat" ? ChatRequest("qwen") : Json{{"model", "qwen"}, {"prompt", "hi"}};
      auto r = f.served->Post(route, req);
      EXPECT_EQ(r.status, 200);
      auto chunks = Lines(r.body);
      ASSERT_EQ(chunks.size(), 2u) << r.body;
      EXPECT_EQ(chunks[0]["done"], false);
      // The line holds exactly these three keys. The error is compared with itself here, since its
      // text is checked next. No usage arrived, so the prompt count is 0, while the one text piece
      // delivered counts as 1.
      EXPECT_EQ(chunks[1], Json({{"error", chunks[1].value("error", "")}, {"prompt_eval_count", 0}, {"eval_count", 1}}))
          << r.body;
      EXPECT_THAT(chunks[1].value("error", ""), HasSubstr(c.message));
    }
  }
}

TEST(OllamaChat, FailuresAreOllamaErrors) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // Used by the two "context too long" cases. The blanks and the line break around the engine's
  // message must be gone when the client reads it, and the engine's 400 is passed on, for a
  // streamed request as well, since nothing has been sent yet.
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.status = 400, .body = R"({"error":{"code":400,"message":"  context too long \n","type":"x"}})"});
  // Builds 100000 objects nested in one another. Handling them by recursion could exhaust the
  // stack, so the request has to be refused with a plain 400 while the server lives on.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  // An empty error means that the exact text is not pinned, just that it starts with "invalid
  // request: ". Note that /api/show writes "model not found" in lower case, while the other routes
  // use a capital.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/chat", "{nope", 400, ""},
      {"/api/chat", R"({"model":"qwen","stream":"no"})", 400, ""},
      {"/api/chat", R"({"model":" ","messages":[]})", 400, "model is required"},
      {"/api/generate", R"({"model":"qwen","prompt":"x","suffix":" y "})", 400,
       "suffix is not supported by Brindell Ollama compatibility"},
      {"/api/chat", R"({"model":"ghost","messages":[],"stream":false})", 404, "Model not found: ghost"},
      {"/api/chat", R"({"model":"ghost","messages":[]})", 404, "Model not found: ghost"},
      {"/api/generate", R"({"model":"ghost","prompt":"x","stream":false})", 404, "Model not found: ghost"},
      {"/api/embed", R"({"model":"ghost","input":"x"})", 404, "Model not found: ghost"},
      {"/api/show", R"({"model":"ghost"})", 404, "model not found: ghost"},
      {"/api/chat", R"({"model":"qwen","messages":[],"stream":false})", 400, "context too long"},
      {"/api/chat", R"({"model":"qwen","messages":[]})", 400, "context too long"},
      {"/api/embed", R"({"model":"qwen","input":"x"})", 400,
       "Model type 'text-generation' is not supported for embeddings. Only embedding models are supported."},
      {"/api/embed", R"({"model":"qwen","keep_alive":5})", 400, ""},
      {"/api/show", R"({"model":1})", 400, ""},
      {"/api/chat", R"({"model":"qwen","messages":[],"tools":[)" + deep + "]}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = f.served->PostRaw(c.path, c.body);
    // Only the first 80 characters are printed, so a failure of the deeply nested case does not
    // flood the log.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80);
    Json got = Json::parse(r.body, nullptr, false);
    // The order of the conditions matters: a body that is not JSON parses to a discarded value,
    // and looking up a key in it would throw. Testing for an object first turns that into an
    // ordinary failure that prints the body.
    ASSERT_TRUE(got.is_object() && got.size() == 1 && got["error"].is_string()) << r.body;
    if (c.error.empty()) {
      EXPECT_THAT(got["error"].get<std::string>(), ::testing::StartsWith("invalid request: ")) << c.body.substr(0, 80);
    } else {
      EXPECT_EQ(got["error"], c.error) << c.path << " " << c.body.substr(0, 80);
    }
  }
}

TEST(OllamaChat, NumPredictIsCheckedAsEveryDialectChecksTokenCounts) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});  // a context of 4096 tokens
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.body = R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"});
  // Values at the edges: 4096 fills the context exactly and passes, 4097 does not. The two huge
  // numbers do not fit a signed 64-bit integer; the larger one, 2^64-1, would wrap to -1 and be
  // read as "no limit", so they must be refused before any such conversion. Below zero only -1 and
  // -2 have a meaning, so -5 is refused, as are fractions and strings.
  struct Case {
    Json num_predict;
    Json sent;  // the engine's "max_tokens"; null: none sent
    int status = 200;
  } cases[] = {
      {64, 64},
      {8.0, 8},
      {4096, 4096},
      {-1, nullptr},  // Ollama's "no limit"
      {-2, nullptr},  // Ollama's "fill the context"
      // Past the context: the chat gate refuses it, under the client's name.
      {4097, nullptr, 400},
      {100000, nullptr, 400},
      {Json(std::uint64_t{1} << 63), nullptr, 400},
      {Json(std::uint64_t{18446744073709551615u}), nullptr, 400},
      {0, nullptr, 400},
      {-5, nullptr, 400},
      {1.5, nullptr, 400},
      {"8", nullptr, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.num_predict.dump());
    // Taken before the request, so the checks below can tell whether this very case reached the
    // engine.
    const std::size_t before = f.engine.RequestCount();
    Json req = ChatRequest("qwen");
    req["stream"] = false;
    req["options"] = {{"num_predict", c.num_predict}};
    auto r = f.served->Post("/api/chat", req);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      Json got = Json::parse(r.body, nullptr, false);
      // The refusal must use the name the client sent, not "max_tokens", which appears nowhere in
      // its request.
      EXPECT_THAT(got["error"].dump(), HasSubstr("num_predict")) << r.body;
      EXPECT_EQ(f.engine.RequestCount(), before);
      continue;
    }
    // Without this stop, Sent could return the body of an earlier case and the checks below would
    // judge the wrong request.
    ASSERT_EQ(f.engine.RequestCount(), before + 1);
    // The marker that records the client's field name is for internal use. It has to be removed
    // before the body goes out to the engine.
    EXPECT_FALSE(f.Sent().contains(openai::kMaxTokensFieldKey)) << f.Sent().dump();
    if (c.sent.is_null()) {
      EXPECT_FALSE(f.Sent().contains("max_tokens")) << f.Sent().dump();
    } else {
      EXPECT_EQ(f.Sent()["max_tokens"], c.sent);
    }
  }
}

TEST(OllamaChat, OtherSitesPagesAreRefusedInTheOllamaShape) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  const std::string chat = R"({"model":"qwen","messages":[],"stream":false})";
  // A foreign origin, or the origin "null", gives 403 whatever the content type: the first and
  // third cases have a wrong type as well, yet the origin decides. With no origin the sender may
  // be a program, and then a body not declared as JSON gives 415.
  struct Case {
    std::string path, origin, content_type;
    int status;
  } cases[] = {
      {"/api/chat", "http://evil.example", "text/plain", 403},
      {"/api/generate", "http://evil.example", "application/json", 403},
      {"/api/embed", "null", "text/plain", 403},
      {"/api/chat", "", "text/plain", 415},
      {"/api/show", "", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    net::Header header;
    // An empty origin in the table means that the header is left out, which is not the same as
    // sending it empty.
    if (!c.origin.empty()) header.Set("Origin", c.origin);
    header.Set("Content-Type", c.content_type);
    auto r = f.served->PostRaw(c.path, chat, header);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.origin << " " << c.content_type;
    Json got = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(got.is_object() && got.size() == 1 && got["error"].is_string()) << r.body;
  }
  EXPECT_TRUE(f.engine.Requests().empty()) << "a refused request reached the engine";

  // A local page is served like a program.
  net::Header local;
  // The loopback address is accepted with a port of its own, such as that of a local web
  // interface.
  local.Set("Origin", "http://127.0.0.1:3000");
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
                            R"("finish_reason":"stop"}]})"});
  EXPECT_EQ(f.served->PostRaw("/api/chat", chat, local).status, 200);
}

TEST(OllamaChat, ADeclaredLengthOverTheRoutesLimitIsRefusedBeforeTheBodyIsSent) {
  OllamaFixture f({});
  f.llama->SetModels({Chat("qwen", f.engine.port())});
  // Each route with the largest body it takes. Chat and generate may hold images inside the JSON,
  // so they share the limit for inline media.
  const std::pair<const char*, std::size_t> cases[] = {
      {"/api/chat", openai::kInlineMediaBodyLimit},
      {"/api/generate", openai::kInlineMediaBodyLimit},
      {"/api/embed", openai::kTextBodyLimit},
      {"/api/show", openai::kSmallBodyLimit},
  };
  for (const auto& [path, limit] : cases) {
    net::testraw::Raw raw(f.served->port());
    // Only the head is sent, declaring one byte more than allowed. As the body never follows, a
    // server that waited for it would not answer; the 413 has to come from the declared length.
    raw.Send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: {}\r\n\r\n",
                         path, limit + 1));
    auto [head, body] = raw.ReadResponse();
    // Thirteen characters cover the protocol, the code and the space after it, so the wording of
    // the reason is left open.
    EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 413 ") << path << "\n" << head;
    EXPECT_EQ(Json::parse(body, nullptr, false), Json({{"error", "request body too large"}})) << path << ": " << body;
  }
  // A chunked body past the limit is cut off at it, and refused the same way.
  net::testraw::Raw raw(f.served->port());
  // A chunked request declares no total, so the server finds out while reading. The chunk's size
  // is written in hexadecimal, as HTTP requires. The result of sending the body is ignored,
  // because the server may stop taking it partway.
  raw.Send(fmt::format("POST /api/show HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n",
                       openai::kSmallBodyLimit + 1));
  (void)raw.TrySend(std::string(openai::kSmallBodyLimit + 1, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(raw.ReadResponse().first.substr(0, 13), "HTTP/1.1 413 ");
  EXPECT_TRUE(f.engine.Requests().empty()) << "a refused request reached the engine";
}

// Twenty clients at once send /api/show a body over its limit, each reading
// only once it has sent all of it, through a send buffer far smaller than
// the body (as a client beyond the loopback has): every one reads the 413,
// none meets a reset under its body.
TEST(OllamaShow, TwentyLargeBodiesSentAtOnceAllReadTheRefusal) {
  OllamaFixture f({});
  // Three mebibytes, and the assertion below stops the build if the route's limit ever grows past
  // it, since the bodies would then no longer be refused for their size.
  constexpr std::size_t kBody = 3u << 20;
  static_assert(kBody > openai::kSmallBodyLimit);
  const std::string request = fmt::format("POST /api/show HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                          kBody) +
                              std::string(kBody, ' ');
  constexpr int kClients = 20;
  // One slot per thread, held as char because vector<bool> packs its elements into shared bytes,
  // and threads writing to neighbouring ones would race.
  std::vector<char> sent(kClients, 0);
  std::vector<std::pair<std::string, std::string>> answers(kClients);
  // Holds all the threads until each has connected, so that the bodies are truly sent at once.
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      net::testraw::Raw raw(f.served->port());
      // 256 KiB is a twelfth of the body, so a client cannot leave it all in the kernel and move
      // on: the send completes only if the server keeps reading after it has decided to refuse.
      int small = 256 * 1024;
      ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ready.arrive_and_wait();
      // The whole body goes out before anything is read, as simple clients do. If the server
      // closed with data still unread, the connection would be reset and the 413 could be lost.
      sent[i] = raw.TrySend(request);
      answers[i] = raw.ReadResponse();
    });
  }
  // Joining first makes what the threads wrote visible here. The expectations run on this thread
  // afterwards, once all the slots are filled.
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_TRUE(sent[i]) << "the server reset the connection under the body";
    EXPECT_EQ(answers[i].first.substr(0, 13), "HTTP/1.1 413 ") << answers[i].first;
    EXPECT_EQ(Json::parse(answers[i].second, nullptr, false), Json({{"error", "request body too large"}}));
  }
}

TEST(OllamaGenerate, ThePromptBecomesAUserMessageAfterANonBlankSystemText) {
  OllamaFixture f({});
  // A model that takes the image of the last case.
  runtime::ModelInfo vision = Chat("qwen", f.engine.port());
  vision.Type = "multimodal";
  // The record names a projector file besides its type, so that the image in the last case is
  // accepted for this model.
  vision.Parameters = {{"mmproj", "projector.gguf"}};
  f.llama->SetModels({vision});
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.body = R"({"choices":[{"message":{"content":"done"}}],"usage":{"prompt_tokens":3}})"});
  // A blank system text adds no message, but one with content is passed on with its blanks. An
  // empty prompt still becomes a user message, and an image turns the content into a list of
  // parts.
  struct Case {
    Json request;
    Json messages;
  } cases[] = {
      {{{"model", "qwen"}, {"prompt", "p"}, {"system", "  "}, {"stream", false}},
       {{{"role", "user"}, {"content", "p"}}}},
      {{{"model", "qwen"}, {"prompt", ""}, {"stream", false}}, {{{"role", "user"}, {"content", ""}}}},
      {{{"model", "qwen"}, {"prompt", "p"}, {"system", " be brief "}, {"images", {"/9j/4A=="}}, {"stream", false}},
       {{{"role", "system"}, {"content", " be brief "}},
        {{"role", "user"},
         {"content",
          {{{"type", "text"}, {"text", "p"}},
           {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,/9j/4A=="}}}}}}}}},
  };
  for (const auto& c : cases) {
    auto r = f.served->Post("/api/generate", c.request);
    ASSERT_EQ(r.status, 200) << r.body;
    Json got = Json::parse(r.body);
    EXPECT_EQ(got["response"], "done");
    // A whole answer has "thinking" even when it is empty, whereas a streamed chunk without any
    // leaves the key out, as checked further down.
    EXPECT_EQ(got["thinking"], "");
    EXPECT_FALSE(got.contains("message"));
    EXPECT_EQ(got["prompt_eval_count"], 3);
    // The engine's usage has no completion count, so it reads as 0. It is not estimated from the
    // text "done".
    EXPECT_EQ(got["eval_count"], 0);
    EXPECT_EQ(f.Sent()["messages"], c.messages) << c.request;
    EXPECT_FALSE(f.Sent().contains("tools"));
  }

  f.engine.RespondSSE(
      "POST", "/v1/chat/completions",
      {.events = {R"({"choices":[{"delta":{"reasoning":"r"}}]})", R"({"choices":[{"delta":{"content":"a"}}]})"}});
  // With no "stream" key generate streams as chat does. Two events give two chunks and the done
  // chunk, with the text under "response" instead of inside a message.
  auto streamed = f.served->Post("/api/generate", Json{{"model", "qwen"}, {"prompt", "p"}});
  auto chunks = Lines(streamed.body);
  ASSERT_EQ(chunks.size(), 3u) << streamed.body;
  EXPECT_EQ(chunks[0]["response"], "");
  EXPECT_EQ(chunks[0]["thinking"], "r");
  EXPECT_EQ(chunks[1]["response"], "a");
  EXPECT_FALSE(chunks[1].contains("thinking"));
  EXPECT_EQ(chunks[2]["done"], true);
  EXPECT_EQ(chunks[2]["response"], "");
}

TEST(OllamaEmbed, TheBodyKeepsModelInputAndDimensionsOverOptionsAndCountsFallBackToTotalTokens) {
  // The port is a placeholder until the fixture exists; it is set to the engine's before the model
  // is handed to the runtime.
  auto emb = Chat("emb", 0);
  emb.Type = "embedding";
  OllamaFixture f({});
  emb.RuntimeInfo.Port = f.engine.port();
  f.llama->SetModels({emb});
  // Three answers, used up in order by the three requests below, so adding or moving a request
  // would shift which one each of them gets.
  f.engine.RespondSequence("POST", "/v1/embeddings",
                           {{.body = R"({"model":"x","data":[{"embedding":[0.5,1]},{"embedding":[-1,0]}],)"
                                     R"("usage":{"prompt_tokens":0,"total_tokens":12}})"},
                            {.body = R"({"data":[{"embedding":[1]}]})"},
                            {.body = R"({"data":[{"embedding":"AAAA"}]})"}});
  auto r = f.served->Post("/api/embed", Json{{"model", "emb"},
                                             {"input", {"a", "b"}},
                                             {"dimensions", 2},
                                             {"options", {{"model", "other"}, {"dimensions", 9}, {"user", "u"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Json::parse(r.body);
  // The name comes from the request, not from the engine, which called the model "x".
  EXPECT_EQ(got["model"], "emb");
  EXPECT_EQ(got["embeddings"], Json({{0.5, 1}, {-1, 0}}));
  // A prompt count of 0 is taken as not given, so the total of 12 is used. The next answer has no
  // usage at all and gives 0.
  EXPECT_EQ(got["prompt_eval_count"], 12);
  EXPECT_EQ(got["load_duration"], 0);
  EXPECT_TRUE(got["total_duration"].is_number_integer());
  // The values at the top of the request win over those in the options: "emb" over "other", and 2
  // over 9. An option with no rival, such as "user", is moved up, and "options" itself is not sent
  // on.
  EXPECT_EQ(f.Sent(), Json({{"model", "emb"}, {"input", {"a", "b"}}, {"dimensions", 2}, {"user", "u"}}));

  auto no_usage = f.served->Post("/api/embed", Json{{"model", "emb"}, {"input", "a"}});
  EXPECT_EQ(Json::parse(no_usage.body)["prompt_eval_count"], 0);
  EXPECT_FALSE(f.Sent().contains("dimensions"));

  auto broken = f.served->Post("/api/embed", Json{{"model", "emb"}, {"input", "a"}});
  // The third answer holds the vector as a string, not as a list of numbers. The fault lies with
  // the engine, so the client gets a 502 and not a 400.
  EXPECT_EQ(broken.status, 502);
  EXPECT_THAT(Json::parse(broken.body)["error"].get<std::string>(),
              ::testing::StartsWith("failed to parse embeddings response: "));
}

// The routes Ollama's clients call that are not offered here say so in
// Ollama's error shape, as a client shows it to its user.
TEST(OllamaRoutes, WhatIsNotOfferedIsA404ThatSaysSo) {
  OllamaFixture f({});
  // A request and a piece of the text it must get back. Only a piece is compared, so the wording
  // around it can change. Both "name" and "model" occur as keys, since the answer must not depend
  // on the body.
  struct Case {
    std::string method, path, body;
    std::string says;  // a piece of the message
  } cases[] = {
      {"POST", "/api/pull", R"({"name":"qwen3:8b","stream":false})", "installed from the Brindell panel"},
      {"POST", "/api/pull", R"({"model":"qwen3:8b"})", "`brindell skill models download`"},
      {"POST", "/api/push", R"({"name":"me/qwen"})", "pushing models is not offered"},
      {"POST", "/api/create", R"({"model":"mine","from":"qwen"})", "creating models is not offered"},
      {"POST", "/api/blobs/sha256:abc", "GGUF", "uploading model files is not offered"},
      {"POST", "/api/copy", R"({"source":"a","destination":"b"})", "copying models is not offered"},
      {"DELETE", "/api/delete", R"({"name":"qwen"})", "`brindell skill models uninstall`"},
      {"POST", "/api/embeddings", R"({"model":"qwen","prompt":"x"})", "/api/embed"},
  };
  for (const Case& c : cases) {
    net::Client client;
    net::ClientRequest req;
    req.method = c.method;
    req.url = f.served->URL(c.path);
    req.body = c.body;
    req.header.Set("Content-Type", "application/json");
    auto r = client.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404) << c.path;
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json; charset=utf-8") << c.path;
    Json got = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(got.is_object() && got.size() == 1 && got["error"].is_string()) << c.path << ": " << r->body;
    EXPECT_THAT(got["error"].get<std::string>(), HasSubstr(c.says)) << c.path;
  }
  // Ollama's clients ask with HEAD whether a file is already there before they upload it. A HEAD
  // answer has no body, so the status is all that can be checked.
  net::Client client;
  net::ClientRequest head;
  head.method = "HEAD";
  head.url = f.served->URL("/api/blobs/sha256:abc");
  auto r = client.Do(base::Context(), head);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(f.engine.Requests().empty());
}

// Ollama's clients read the JSON error of every answer: a wrong method and
// a route that is not there answer in its shape too.
TEST(OllamaRoutes, WrongMethodsAndUnknownRoutesAnswerInOllamasShape) {
  OllamaFixture f({});
  // For a known path the answer is 405 with the methods it takes; for an unknown one it is 404 and
  // "allow" is empty.
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
    std::string says;
  } cases[] = {
      {"DELETE", "/api/tags", 405, "GET, HEAD", "DELETE is not served for /api/tags; it takes GET, HEAD"},
      {"GET", "/api/chat", 405, "POST", "it takes POST"},
      {"PUT", "/api/generate", 405, "POST", "it takes POST"},
      {"GET", "/api/nothing/here", 404, "", "GET /api/nothing/here is not one of the Ollama routes served here"},
      {"POST", "/api/chat/extra", 404, "", "is not one of the Ollama routes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    net::Client client;
    net::ClientRequest req;
    req.method = c.method;
    req.url = f.served->URL(c.path);
    auto r = client.Do(base::Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // A header that is missing reads as an empty string, so the 404 cases also prove that no Allow
    // header is sent.
    EXPECT_EQ(r->header.Get("Allow"), c.allow);
    EXPECT_EQ(r->header.Get("Content-Type"), "application/json; charset=utf-8");
    Json got = Json::parse(r->body, nullptr, false);
    ASSERT_TRUE(got.is_object() && got.size() == 1 && got["error"].is_string()) << r->body;
    EXPECT_THAT(got["error"].get<std::string>(), HasSubstr(c.says));
  }
  EXPECT_TRUE(f.engine.Requests().empty());
}

// A record whose manifest serves this host, so that listings show it.
runtime::ModelInfo Listed(runtime::ModelInfo m, const std::string& license = "") {
  // The platform is read from the machine that runs the test. With a name written in, the records
  // would drop out of the listings on other systems.
  const auto p = manifest::CurrentPlatform();
  Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}}};
  Json arch = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
  auto mf = manifest::ModelManifestFromJSON(
      {{"name", m.Name}, {"version", "1"}, {"type", m.Type}, {"architectures", {arch}}, {"license", license}});
  EXPECT_TRUE(mf) << mf.error().message();
  if (mf) m.Manifest = std::make_shared<const manifest::ModelManifest>(*mf);
  return m;
}

TEST(OllamaCatalogue, TagsPsAndShowAnswerFromTheCatalogue) {
  // A record that is known but not installed. It must stay out of both lists, which are then empty
  // arrays and not null, and /api/show treats it like a name nobody knows.
  OllamaFixture empty({Listed(testkit::FakeModel("absent", "llama.cpp", /*installed=*/false))});
  EXPECT_EQ(empty.served->Get("/api/tags").body, R"({"models":[]})");
  EXPECT_EQ(empty.served->Get("/api/ps").body, R"({"models":[]})");
  auto missing = empty.served->PostRaw("/api/show", R"({"model":"absent"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json::parse(missing.body), Json({{"error", "model not found: absent"}}));
  EXPECT_EQ(empty.served->PostRaw("/api/show", R"({"model":"ghost"})").status, 404);
  auto version = empty.served->Get("/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(Json::parse(version.body), Json({{"version", BRINDELL_VERSION}}));

  auto running = Chat("Qwen3-8B:Q4", 0);
  // Nothing listens at this port and no request here needs it. A port other than 0 is what sets
  // this model apart from the remote one below.
  running.RuntimeInfo.Port = 1234;
  running.FileSize = 5000000000;
  running.SHA256 = "sha256:feed";
  running.ParameterCount = 8.2;
  running.Type = "multimodal";
  running.Parameters = {{"temperature", 0.6}, {"template", "{{ .Prompt }}"}};
  running = Listed(running, "apache-2.0");
  auto stopped = testkit::FakeModel("bge-m3", "llama.cpp");
  stopped.Type = "embedding";
  // Ready from the first start with no server here, as an endpoint or a network voice answers.
  auto remote = Listed(Chat("far-endpoint", 0));
  // Given out of order, so that the sorting of the list shows. The models go straight to the
  // constructor because none of them has to reach the fake engine.
  OllamaFixture f({Listed(stopped), running, remote, Listed(testkit::FakeModel("absent", "llama.cpp", false))});

  Json tags = Json::parse(f.served->Get("/api/tags").body)["models"];
  ASSERT_EQ(tags.size(), 3u) << tags;
  // Capitals come before small letters in byte order, so "Qwen3" stands ahead of "bge"; a sort
  // that ignored case would swap them.
  EXPECT_EQ(tags[0]["name"], "Qwen3-8B:Q4");  // by name, byte order
  EXPECT_EQ(tags[1]["name"], "bge-m3");
  EXPECT_EQ(tags[2]["name"], "far-endpoint");
  EXPECT_EQ(tags[0]["model"], "Qwen3-8B:Q4");
  EXPECT_EQ(tags[0]["size"], 5000000000);
  EXPECT_EQ(tags[0]["digest"], "feed");
  EXPECT_EQ(tags[0]["modified_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(tags[0]["details"]["family"], "qwen3-8b");
  EXPECT_EQ(tags[0]["details"]["parameter_size"], "8.2B");

  Json ps = Json::parse(f.served->Get("/api/ps").body)["models"];
  // The remote model also counts as running, but it has port 0 and so no server on this machine,
  // and it is left out. The stopped model is left out too.
  ASSERT_EQ(ps.size(), 1u) << ps;
  EXPECT_EQ(ps[0]["name"], "Qwen3-8B:Q4");
  EXPECT_EQ(ps[0]["size_vram"], 0);
  EXPECT_EQ(ps[0]["context_length"], 4096);
  auto expires = base::ParseRFC3339(ps[0]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // The expiry is worked out when the request is answered: five minutes from then. The 30 seconds
  // of slack allow for a slow machine.
  EXPECT_NEAR(static_cast<double>(expires->Unix() - base::Time::Now().Unix()), 300, 30);

  auto show = f.served->PostRaw("/api/show", R"({"model":"Qwen3-8B:Q4","verbose":true})");
  ASSERT_EQ(show.status, 200) << show.body;
  Json s = Json::parse(show.body);
  // The template is among the parameters but has a field of its own, so it must not appear in this
  // text as well.
  EXPECT_EQ(s["parameters"], "temperature 0.6");
  EXPECT_EQ(s["license"], "apache-2.0");
  EXPECT_EQ(s["template"], "{{ .Prompt }}");
  EXPECT_EQ(s["capabilities"], Json({"completion", "vision"}));
  // The architecture is the family worked out from the name, and the context is the running one of
  // 4096, as no file is known here. The level is an empty string, not a missing key.
  EXPECT_EQ(s["model_info"], Json({{"general.architecture", "qwen3-8b"},
                                   {"general.parameter_count", 8.2},
                                   {"general.quantization_level", ""},
                                   {"context_length", 4096}}));
  // A model for embeddings offers that alone and does not list "completion".
  EXPECT_EQ(Json::parse(f.served->PostRaw("/api/show", R"({"model":"bge-m3"})").body)["capabilities"],
            Json({"embedding"}));
}

}  // namespace
}  // namespace brindell::api::ollama
