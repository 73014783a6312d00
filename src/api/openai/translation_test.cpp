// POST "/v1/translations": cloud models are asked through a loopback fake
// of an OpenAI-compatible endpoint, local ones through fake-llama-server
// (and, in the engine tier, the real llama-server), and a runtime that
// translates by itself through a fake runtime.
#include "api/openai/translation.h"

#include "api/openai/test_util.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_bridge_runtime.h"
#include "testing/engine_tier.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using base::Json;
namespace fs = std::filesystem;
using testutil::ErrorOf;
using testutil::ServedAPI;
using ::testing::HasSubstr;

// A cloud model that translates, served by endpoint.
runtime::ModelInfo CloudTranslator(const std::string& name, const testkit::FakeServer& endpoint,
                                   std::string type = "text-generation") {
  // The runtime name here is the one CloudFixture gives its fake runtime, so the manager finds
  // this model there.
  runtime::ModelInfo m = testkit::FakeModel(name, "openai-compatible");
  m.Type = std::move(type);
  m.Capabilities = {"translation"};
  // The upstream id differs from the local name on purpose: a request for "mt" must reach the
  // endpoint as "up-mt", so a test can tell that the name was mapped and not just passed on.
  m.Parameters = {{"base_url", endpoint.URL("/v1")}, {"model_id", "up-" + name}};
  return m;
}

// Builds a chat completion body with one choice. A string argument becomes the choice's "text",
// anything else its "message": Reply("ok") gives {"choices":[{"text":"ok"}]}, which lets one
// helper feed both reply shapes that the translation code reads.
std::string Reply(const Json& message_or_text) {
  Json choice = message_or_text.is_string() ? Json{{"text", message_or_text}} : Json{{"message", message_or_text}};
  return Json{{"choices", {choice}}}.dump();
}

// Serves the API over one cloud runtime whose models point at a loopback endpoint. The order of
// the members matters: they are destroyed from the last to the first, so served goes away before
// the runtime, the endpoint and the directory it works with.
struct CloudFixture {
  testutil::TempDir dir;
  testkit::FakeServer endpoint;
  std::shared_ptr<testkit::FakeRuntime> cloud = std::make_shared<testkit::FakeRuntime>("openai-compatible");
  std::unique_ptr<ServedAPI> served;

  // extra: more models, built knowing the endpoint.
  explicit CloudFixture(std::function<std::vector<runtime::ModelInfo>(const testkit::FakeServer&)> extra = {}) {
    // The endpoint member is already constructed when this body runs, so its URL can be written
    // into the models here. "mt" is there in every test that uses the fixture.
    std::vector<runtime::ModelInfo> models = {CloudTranslator("mt", endpoint)};
    if (extra) {
      // The vector that extra returns lives until the loop ends, so its models can be moved out
      // one by one.
      for (auto& m : extra(endpoint)) models.push_back(std::move(m));
    }
    cloud->SetModels(std::move(models));
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({cloud}, dir.path()));
  }
};

// Sends three bodies through the route and checks the answer, the request the endpoint received,
// and the usage events. The first body covers trimming, the fallback from a blank "input" to
// "text", and "AUTO" in capitals; the second a negative max_tokens, which gives the default 8192;
// the third a max_tokens of 64, which is passed on as it is.
TEST(Translation, AWholeTranslationAsksTheChatModelWithTheFixedPromptAndAnswersTheTrimmedText) {
  CloudFixture f;
  // Set once and used for all three cases. The blanks and the line feed around the text are there
  // to be trimmed from the answer.
  f.endpoint.Respond("POST", "/v1/chat/completions",
                     {.body = Reply(Json{{"role", "assistant"}, {"content", "  Bonjour le monde \n"}})});

  struct Case {
    Json body;
    // The last three fields are what the endpoint should have been told, not what the client gets
    // back.
    std::string user_text;
    std::string told_source;
    int max_tokens;
  } cases[] = {
      {{{"model", " mt "}, {"input", "  "}, {"text", " hello "}, {"source_language", "AUTO"}, {"target_language", " French "}},
       "hello", "auto-detected source language", 8192},
      {{{"model", "mt"}, {"input", "hello world"}, {"source_language", " English "}, {"target_language", "fr"}, {"max_tokens", -3}},
       "hello world", "English", 8192},
      {{{"model", "mt"}, {"input", "hi"}, {"target_language", "fr"}, {"max_tokens", 64}}, "hi",
       "auto-detected source language", 64},
  };
  for (const Case& c : cases) {
    auto r = f.served->Post("/v1/translations", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json out = Json::parse(r.body);
    EXPECT_EQ(out["text"], "Bonjour le monde");
    // The answer repeats the client's own word, only trimmed: "AUTO" comes back as "AUTO" although
    // the prompt says "auto-detected source language", and a source that was not sent comes back
    // as an empty string.
    EXPECT_EQ(out["source_language"], base::TrimSpace(c.body.value("source_language", "")));
    EXPECT_EQ(out["target_language"], base::TrimSpace(c.body["target_language"].get<std::string>()));
    EXPECT_TRUE(out["inference_time"].is_number());

    // The endpoint keeps the requests of the earlier cases too, so the last one belongs to this
    // case.
    Json sent = f.endpoint.Requests().back().JSON();
    EXPECT_EQ(sent["model"], "up-mt");
    EXPECT_EQ(sent["stream"], false);
    // A JSON comparison takes 0 and 0.0 as equal, so the integer check is what pins the number's
    // form on the wire. The same holds for top_p below.
    EXPECT_TRUE(sent["temperature"].is_number_integer() && sent["temperature"] == 0);
    EXPECT_TRUE(sent["top_p"].is_number_integer() && sent["top_p"] == 1);
    EXPECT_EQ(sent["max_tokens"], c.max_tokens);
    // Stops the test when the count is wrong, because the lines below index both messages.
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][1], Json({{"role", "user"}, {"content", c.user_text}}));
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    // The builder gets the languages untrimmed here, as the client sent them; the prompts agree
    // only because it trims them itself.
    EXPECT_EQ(sent["messages"][0]["content"],
              buildTranslationSystemPrompt(c.body.value("source_language", ""),
                                           c.body["target_language"].get<std::string>()));
    // Comparing with the builder alone would pass even if the builder were wrong, so the sentence
    // is also spelled out. The first case must contain "from auto-detected source language to
    // French." and a line feed.
    EXPECT_THAT(sent["messages"][0]["content"].get<std::string>(),
                HasSubstr("from " + c.told_source + " to " +
                          std::string(base::TrimSpace(c.body["target_language"].get<std::string>())) + ".\n"));
  }
  auto events = f.served->stats().Events();
  // One event for each of the three requests, in the order they were sent; the checks below look
  // at the first.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Capability, "translation");
  EXPECT_EQ(events[0].Status, "succeeded");
  EXPECT_EQ(events[0].Params["task_type"], "translation");
  EXPECT_GT(events[0].Params["request_bytes"].get<int>(), 0);
}

// Pins the prompt letter by letter, since a changed word would change what models answer. Both
// languages are passed with blanks around them: " auto " is trimmed and then replaced by the
// phrase for detection, " German " is only trimmed. The five lines are joined by four line feeds,
// with none after the last.
TEST(Translation, TheSystemPromptIsFiveFixedLines) {
  EXPECT_EQ(buildTranslationSystemPrompt(" auto ", " German "),
            "You are a professional translation engine.\n"
            "Translate the user's text from auto-detected source language to German.\n"
            "Return only the translated text.\n"
            "Do not explain, summarize, add comments, add markdown fences, or include the source text unless it is "
            "intentionally untranslated.\n"
            "Preserve paragraph breaks, lists, numbers, placeholders, URLs, code identifiers, and terminology as "
            "faithfully as possible.");
}

// Covers bodies that cannot be read, missing fields and models that cannot serve the request. Each
// refusal must be made without a request to the endpoint, so a mistake in the body or the model
// costs no upstream call.
TEST(Translation, RefusalsComeBeforeAnyUpstreamCallWithTheirCodes) {
  CloudFixture f([](const testkit::FakeServer& endpoint) {
    runtime::ModelInfo by_scenario = CloudTranslator("scenario-mt", endpoint);
    // Without the translation capability only the scenario can qualify this model. It is written
    // with blanks and a capital letter, so the match has to trim and ignore case.
    by_scenario.Capabilities = {"chat"};
    by_scenario.Scenarios = {" Translation "};
    runtime::ModelInfo plain = CloudTranslator("plain", endpoint);
    // Has neither the capability nor a scenario for translation, but is otherwise the same as
    // "mt", so the refusal can only come from that.
    plain.Capabilities = {"chat"};
    runtime::ModelInfo missing = CloudTranslator("absent", endpoint);
    missing.Status = "not_installed";
    runtime::ModelInfo engineless = CloudTranslator("engineless", endpoint);
    // Still claims translation, so it passes the capability check and is refused for its empty
    // engine list.
    engineless.InferenceEngines.clear();
    return std::vector<runtime::ModelInfo>{by_scenario, plain, missing, engineless};
  });

  struct Case {
    std::string body;
    std::string message, code;
    // Only the unknown name "nope" answers 404. The other model refusals share its code
    // "model_not_found" but keep 400, so a client cannot tell the status from the code.
    int status = 400;
  } cases[] = {
      {"{", "Invalid request: ", "invalid_request"},
      {R"({"model":"mt","input":"x","target_language":"fr","max_tokens":"9"})", "Invalid request: ", "invalid_request"},
      {R"({"model":"mt","input":" ","text":"","target_language":"fr"})", "input is required", "invalid_request"},
      {R"({"model":"mt","input":"x","target_language":"  "})", "target_language is required", "invalid_request"},
      {R"({"model":" ","input":"x","target_language":"fr"})", "model is required", "model_not_found"},
      {R"({"model":"nope","input":"x","target_language":"fr"})", "model not found: nope", "model_not_found", 404},
      {R"({"model":"plain","input":"x","target_language":"fr"})", "model plain does not support translation",
       "model_not_found"},
      {R"({"model":"absent","input":"x","target_language":"fr"})", "model absent is not installed", "model_not_found"},
      {R"({"model":"engineless","input":"x","target_language":"fr"})", "model engineless has no inference engines",
       "model_not_found"},
  };
  for (const Case& c : cases) {
    // Sent as raw text because the first body, a lone brace, is not JSON and could not be built as
    // a Json value.
    auto r = testutil::PostRaw(*f.served, "/v1/translations", "application/json", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    Json err = ErrorOf(r);
    // Only the start is compared, since the parser's own words follow "Invalid request: ".
    EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith(c.message)) << c.body;
    EXPECT_EQ(err["type"], "invalid_request_error") << c.body;
    EXPECT_EQ(err["code"], c.code) << c.body;
  }
  // Has to stand before the request below, which does reach the endpoint and would be counted
  // here.
  EXPECT_TRUE(f.endpoint.Requests().empty());

  // A translation scenario in any case is enough.
  f.endpoint.Respond("POST", "/v1/chat/completions", {.body = Reply("ok")});
  auto ok = f.served->Post("/v1/translations",
                           {{"model", "scenario-mt"}, {"input", "x"}, {"target_language", "fr"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Separates two kinds of failure. When the chat request itself fails, its status and body go to
// the client as they are; when it succeeds but the reply holds no usable choice, the translation
// route answers with an error of its own.
TEST(Translation, ChatFailuresAreRelayedUnchangedAndUnreadableRepliesAreTranslationFailures) {
  CloudFixture f([](const testkit::FakeServer& endpoint) {
    // The model has the translation capability, so the translation check lets it through; its type
    // is what the chat code then refuses with "invalid_model_type".
    return std::vector<runtime::ModelInfo>{CloudTranslator("not-chat", endpoint, "translation-engine")};
  });
  const std::string upstream_error = R"({"error":{"message":"busy","type":"server_error","code":"x"}})";
  f.endpoint.Respond("POST", "/v1/chat/completions", {.status = 503, .body = upstream_error});
  // Both values of stream must give the same answer. An upstream failure is known before any text
  // is sent, so even a streaming client gets the 503 with a JSON content type and not a 200 with a
  // broken text.
  for (bool stream : {false, true}) {
    auto r = f.served->Post("/v1/translations",
                            {{"model", "mt"}, {"input", "x"}, {"target_language", "fr"}, {"stream", stream}});
    EXPECT_EQ(r.status, 503) << stream;
    EXPECT_EQ(r.body, upstream_error) << stream;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << stream;
    // A model the chat road refuses: its own status and body, before any header of a stream.
    auto refused = f.served->Post(
        "/v1/translations", {{"model", "not-chat"}, {"input", "x"}, {"target_language", "fr"}, {"stream", stream}});
    EXPECT_EQ(refused.status, 400) << stream;
    EXPECT_EQ(ErrorOf(refused)["code"], "invalid_model_type") << stream;
  }

  for (const std::string& reply : {std::string("not json"), std::string(R"({"choices":[]})")}) {
    // Replaces the 503 set above. The endpoint now answers with success, so the error can only
    // come from reading the reply: once for text that is not JSON, once for an empty list of
    // choices.
    f.endpoint.Respond("POST", "/v1/chat/completions", {.body = reply});
    auto r = f.served->Post("/v1/translations", {{"model", "mt"}, {"input", "x"}, {"target_language", "fr"}});
    EXPECT_EQ(r.status, 500) << reply;
    Json err = ErrorOf(r);
    EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith("Translation failed: ")) << reply;
    EXPECT_EQ(err["code"], "translation_failed");
    EXPECT_EQ(err["type"], "server_error");
  }
}

// Calls the two extractors directly, without a server. They differ in how strict they are: the one
// for whole replies reports an error when the body has no choices or cannot be parsed, while the
// one for stream events gives an empty string, so that one odd event does not end a stream.
TEST(Translation, RepliesGiveTheirTextAsTheChatShapesCarryIt) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"choices":[{"text":"  from text ","message":{"content":"from message"}}]})", "from text"},
      {R"({"choices":[{"text":"  ","message":{"content":"from message"}}]})", "from message"},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image_url"},"s",{"type":"text","text":"b"}]}}]})",
       "ab"},
      {R"({"choices":[{"message":{"content":7}}]})", ""},
  };
  // A "text" that is not blank wins over the message; a blank one falls through to it. In a
  // content list the parts of type "text" are joined and the image part and the bare string are
  // left out, which gives "ab". A content of another type, such as 7, counts as empty text and not
  // as an error.
  for (const Case& c : cases) {
    auto text = extractChatCompletionText(c.body);
    ASSERT_TRUE(text) << c.body;
    EXPECT_EQ(*text, c.want) << c.body;
  }
  EXPECT_EQ(extractChatCompletionText(R"({"choices":[]})").error().message(), "chat completion returned no choices");
  // A missing list of choices is reported just like an empty one.
  EXPECT_EQ(extractChatCompletionText(R"({})").error().message(), "chat completion returned no choices");
  EXPECT_FALSE(extractChatCompletionText("[1"));

  // Pieces keep their blanks, unlike whole replies: " t " stays as it is, because a blank at the
  // edge of a piece may be the gap between two words. The order of choice is "text", then "delta",
  // then "message".
  struct Delta {
    std::string payload, want;
  } deltas[] = {
      {R"({"choices":[{"text":" t ","delta":{"content":"d"}}]})", " t "},
      {R"({"choices":[{"delta":{"content":"d"},"message":{"content":"m"}}]})", "d"},
      {R"({"choices":[{"delta":{},"message":{"content":[{"text":"m"}]}}]})", "m"},
      {R"({"choices":[]})", ""},
      {"garbage", ""},
  };
  for (const Delta& d : deltas) EXPECT_EQ(extractChatCompletionStreamDelta(d.payload), d.want) << d.payload;
}

// Five events make up the text. The first carries only a role and the fourth is not JSON, so both
// add nothing; "Bon", "jour" (from a message, not a delta) and " !" add up to "Bonjour !". The
// blank before the exclamation mark shows that pieces are not trimmed.
TEST(Translation, AStreamedTranslationIsThePlainTextOfTheEventsFlushedAsTheyCome) {
  CloudFixture f;
  f.endpoint.RespondSSE("POST", "/v1/chat/completions",
                        {.events = {R"({"choices":[{"delta":{"role":"assistant"}}]})",
                                    R"({"choices":[{"delta":{"content":"Bon"}}]})",
                                    R"({"choices":[{"message":{"content":"jour"}}]})", "not json",
                                    R"({"choices":[{"delta":{"content":" !"}}]})"}});
  auto r = f.served->Post("/v1/translations",
                          {{"model", "mt"}, {"input", "hello"}, {"target_language", "fr"}, {"stream", true}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Bonjour !");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate, no-transform");
  // The length is not known when the headers go out, so the body is sent in chunks.
  EXPECT_EQ(r.header.Get("Transfer-Encoding"), "chunked");
  Json sent = f.endpoint.Requests().back().JSON();
  EXPECT_EQ(sent["stream"], true);
  // The default limit holds for streams too, as no max_tokens was sent.
  EXPECT_EQ(sent["max_tokens"], 8192);
}

// Hands out a fixed text in pieces of at most step bytes.
class TextReader : public net::BodyReader {
 public:
  TextReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The smallest of the caller's room, the step and what is left. With a step of 3 a text of 7
    // bytes comes as 3, 3 and 1; after that the result is 0, which marks the end.
    const std::size_t k = std::min({n, step_, text_.size() - at_});
    std::copy_n(text_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// Keeps each write as its own string, so a test sees where the pieces were cut: {"a", "b"} and not
// just "ab".
class Collect : public runtime::ByteWriter {
 public:
  base::Status Write(std::string_view data) override {
    // Makes a copy, since a string_view does not own its bytes and the writer may reuse them after
    // the call.
    writes.emplace_back(data);
    return base::Ok();
  }
  std::vector<std::string> writes;
};

// Feeds raw event streams to the copy function in three settings: an end mark before more data, a
// last line that is not closed, and a line that is too long.
TEST(Translation, TheStreamCopyStopsAtDoneAndEndsOnALineOverTheLimit) {
  auto event = [](const std::string& content) {
    // One event line such as data: {"choices":[{"delta":{"content":"a"}}]}. It ends in "\r\n", so
    // the copy also has to cope with the carriage return before the line feed.
    return "data: " + Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\r\n";
  };
  {
    // Split reads, comments, blank lines and other fields are no text; "[DONE]" ends the copy.
    TextReader in(": ping\n\nevent: x\n" + event("a") + "data:" + Json{{"choices", {{{"text", "b"}}}}}.dump() +
                      "\ndata: [DONE]\n" + event("after"),
                  3);
    Collect out;
    // Reads of 3 bytes cut through field names and JSON alike, so lines have to be put together
    // across reads. The second event has no blank after "data:", which must be accepted as well.
    ASSERT_TRUE(writeChatCompletionStreamText(in, out));
    // "after" follows the end mark and must be missing.
    EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "b"}));
  }
  {
    // A last line without its line feed still counts.
    TextReader in(event("a") + "data: " + Json{{"choices", {{{"text", "z"}}}}}.dump(), 1 << 16);
    Collect out;
    ASSERT_TRUE(writeChatCompletionStreamText(in, out));
    EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "z"}));
  }
  for (bool ended : {false, true}) {
    // The content alone is one byte over the limit, so the line is too long however much the
    // framing around it adds.
    std::string huge = event(std::string(kChatStreamLineLimit + 1, 'x'));
    // Takes off "\n" and "\r", so the event that follows runs on in the same line.
    if (ended) huge.pop_back(), huge.pop_back();  // no line feed either
    TextReader in(event("first") + huge + event("never"), 1 << 16);
    Collect out;
    EXPECT_FALSE(writeChatCompletionStreamText(in, out)) << ended;
    // Text written before the long line stays written; the error stops the copy, and nothing of
    // the long line or of "never" comes out.
    EXPECT_EQ(out.writes, (std::vector<std::string>{"first"})) << ended;
  }
}

// A local model whose runtime translates by itself.
runtime::ModelInfo LocalTranslator(const std::string& name, const std::string& engine, int port = 0) {
  // A type the manager knows how to start.
  runtime::ModelInfo m = testutil::MediaModel(name, engine, "asr", port);
  // Replaces the model's capabilities, so that the translation route accepts a model of a speech
  // type.
  m.Capabilities = {"translation"};
  return m;
}

// Uses two runtimes, one that can only translate whole texts and one that can also stream. Here
// the request goes to the runtime's own translate call with the model's port, and not through a
// chat completion.
TEST(Translation, ARuntimeThatTranslatesIsCalledOnTheModelsPortAndStreamsOnlyWhenItCan) {
  testutil::TempDir dir;
  auto whole = std::make_shared<testkit::FakeTranslateRuntime>("whisper-cpp");
  auto streaming = std::make_shared<testkit::FakeStreamingTranslateRuntime>("qwen-voice-ov");
  whole->SetModels({LocalTranslator("mt", "whisper-cpp")});
  // The port 4321 marks this model as running already, while "mt" above has port 0 and must be
  // started by the first request.
  streaming->SetModels({LocalTranslator("smt", "qwen-voice-ov", 4321)});
  whole->SetTranslation(runtime::TranslationResult{.Text = "hallo", .SourceLanguage = "en", .TargetLanguage = "de",
                                                   .InferenceTime = 0.5});
  streaming->SetPieces({"hal", "lo"});
  ServedAPI served(testutil::FakeRuntimesManager({whole, streaming}, dir.path()));

  // A stopped model is started first.
  auto r = served.Post("/v1/translations", {{"model", "mt"},
                                            {"input", " hello "},
                                            {"source_language", " en "},
                                            {"target_language", "de"},
                                            {"max_tokens", 5}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is the runtime's result field by field, including its own inference time of 0.5.
  EXPECT_EQ(Json::parse(r.body),
            Json({{"text", "hallo"}, {"source_language", "en"}, {"target_language", "de"}, {"inference_time", 0.5}}));
  ASSERT_EQ(whole->ModelStarts().size(), 1u);
  auto calls = whole->Translations();
  ASSERT_EQ(calls.size(), 1u);
  // The port chosen when the model was started must be the one the translation is sent to.
  EXPECT_EQ(calls[0].port, whole->ModelStarts()[0].port);
  EXPECT_GT(calls[0].port, 0);
  EXPECT_EQ(calls[0].params.Model, "mt");
  // The runtime gets the trimmed text and source language, so it need not trim them itself.
  EXPECT_EQ(calls[0].params.Text, "hello");
  EXPECT_EQ(calls[0].params.SourceLanguage, "en");
  EXPECT_EQ(calls[0].params.MaxTokens, 5);

  // The model is known and can translate, so only the missing streaming support can cause this
  // refusal. It is a JSON error with status 400, not a stream that breaks off.
  auto refused = served.Post("/v1/translations",
                             {{"model", "mt"}, {"input", "x"}, {"target_language", "de"}, {"stream", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), Json({{"message", "Runtime does not support streaming translation"},
                                    {"type", "invalid_request_error"},
                                    {"code", "unsupported_runtime"}}));

  auto streamed = served.Post("/v1/translations",
                              {{"model", "smt"}, {"input", "x"}, {"target_language", "de"}, {"stream", true}});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "hallo");
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_EQ(streaming->Translations().size(), 1u);
  EXPECT_EQ(streaming->Translations()[0].port, 4321);
  // A model that already has a port must not be launched a second time.
  EXPECT_TRUE(streaming->ModelStarts().empty());

  // Comes last because it replaces the good result for later calls to this runtime.
  whole->SetTranslation(base::Err("engine down"));
  auto failed = served.Post("/v1/translations", {{"model", "mt"}, {"input", "x"}, {"target_language", "de"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed)["message"], "Translation failed: engine down");
}

// A stand-in model file for the fake engine, which reads nothing of it.
void TranslateOnLocalEngine(const fs::path& exe, const fs::path& model_file, const Json& sidecar,
                            const std::string& want_whole, const std::string& want_stream) {
  // Declared before served and so destroyed after it, because served works on the manager that
  // models provides.
  testkit::LlamaModels models;
  auto built = models.Build(exe, model_file, {{"tiny", "text-generation", {"translation"}}}, sidecar);
  ASSERT_TRUE(built) << built.error().message();
  ServedAPI served(models.mgr());
  auto whole = served.Post("/v1/translations",
                           {{"model", "tiny"}, {"input", "hello"}, {"target_language", "French"}, {"max_tokens", 8}});
  ASSERT_EQ(whole.status, 200) << whole.body;
  Json out = Json::parse(whole.body);
  EXPECT_EQ(out["target_language"], "French");
  // An empty want_whole means the caller cannot foretell the words; then only the shape of the
  // answer is checked. The same goes for want_stream below, where some text must at least arrive.
  if (!want_whole.empty()) {
    EXPECT_EQ(out["text"], want_whole);
  } else {
    EXPECT_TRUE(out["text"].is_string());
  }
  auto streamed = served.Post("/v1/translations", {{"model", "tiny"},
                                                   {"input", "hello"},
                                                   {"target_language", "French"},
                                                   {"max_tokens", 8},
                                                   {"stream", true}});
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Plain text: no event framing reaches the client.
  EXPECT_THAT(streamed.body, ::testing::Not(HasSubstr("data:")));
  if (!want_stream.empty()) {
    EXPECT_EQ(streamed.body, want_stream);
  } else {
    EXPECT_FALSE(streamed.body.empty());
  }
}

TEST(TranslationLlama, ALocalChatModelIsLaunchedOnDemandAndTranslatesWholeAndStreamed) {
  testutil::TempDir scratch;
  // The same reply shows both rules side by side: the whole answer is trimmed to "Bonjour", while
  // the stream passes " Bonjour " on with its blanks.
  TranslateOnLocalEngine(testutil::kFakeLlama, testutil::FakeModelFile(scratch.path()), {{"reply", " Bonjour "}}, "Bonjour",
                         " Bonjour ");
}

TEST(TranslationLlama, EngineTheRealServerTranslatesWholeAndStreamed) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  // What a real model says is not fixed, so no text is expected, and the sidecar that sets the
  // fake engine's reply stays an empty object.
  TranslateOnLocalEngine(exe, model, Json::object(), "", "");
}

}  // namespace
}  // namespace brindell::api::openai
