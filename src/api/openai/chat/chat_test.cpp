// The chat road over fakes: the engine is a loopback fake server that
// records what reaches it, the models come from fake runtimes, and every
// answer is checked together with the usage event it left.
#include "api/openai/chat/chat.h"
#include "api/openai/chat/routes.h"
#include "api/openai/test_util.h"
#include "api/openai/chat/forward.h"
#include "api/openai/chat/request.h"
#include "config/openrouter.h"
#include "manager/localmodel/bridge.h"
#include "platform/keyring.h"
#include "testing/common/scoped_env.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::ServedAPI;
using ::testing::HasSubstr;

// A llama.cpp model that runs on port with these start options.
runtime::ModelInfo Running(const std::string& name, int port, Json options = Json::object()) {
  // Port 0 is taken as it comes; one test uses that for a model that claims to run but has no
  // port.
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp");
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = port;
  m.RuntimeInfo.Options = std::move(options);
  return m;
}

// A remote model of the openai-compatible runtime with these manifest parameters.
runtime::ModelInfo Remote(const std::string& name, Json params) {
  // No run status and no port are set here: where a remote model is reached comes from its
  // parameters, such as base_url and model_id.
  runtime::ModelInfo m = testkit::FakeModel(name, "openai-compatible");
  m.Parameters = std::move(params);
  return m;
}

// The chunks of a small streamed answer; the last carries usage and timings.
std::vector<std::string> StreamChunks() {
  // The figures are chosen to be checked in the event: 7 prompt and 2 completion tokens make 9.
  // predicted_per_second is the text "50" while the other timings are numbers, so reading it as a
  // number is tested too.
  return {R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
          R"({"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9},)"
          R"("timings":{"prompt_ms":1.5,"predicted_ms":3,"prompt_per_second":100,"predicted_per_second":"50"}})"};
}

// One engine, one fake llama.cpp runtime, the API in front.
struct ChatFixture {
  // Members are destroyed in reverse order, so the API in served goes first, while the runtimes,
  // the engine and the directory it was built on still exist. Keep served last.
  testutil::TempDir dir;
  testkit::FakeServer engine;
  // The runtimes are shared with the manager, and the tests keep this handle to swap the models
  // later or to read which starts were asked for.
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> remote = std::make_shared<testkit::FakeRuntime>("openai-compatible");
  std::unique_ptr<ServedAPI> served;

  // A model that runs on the fixture's own engine can't be passed in here, because the engine's
  // port is known only once the fixture exists. Such tests construct with {} and call SetModels
  // afterwards.
  explicit ChatFixture(std::vector<runtime::ModelInfo> local, std::vector<runtime::ModelInfo> remotes = {},
                       APIOptions options = {}) {
    llama->SetModels(std::move(local));
    remote->SetModels(std::move(remotes));
    // Both runtimes are registered even when one has no models, so a test can give either of them
    // models later.
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({llama, remote}, dir.path()), std::move(options));
  }
  // This returns a copy of the events so far, so call it again after further requests. In a loop
  // the newest event is at the back.
  std::vector<Event> Events() { return served->stats().Events(); }
};

// The body has no stream key, so it asks for a whole answer until a test sets one. The extra pair
// of braces makes messages an array with one object; without it the role and content pairs would
// become a single object.
Json ChatBody(const std::string& model) {
  return {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

// Follows one streamed request through all its effects: what the client gets, what the engine was
// sent, and what the usage event holds.
TEST(ChatCompletions, AStreamedLocalAnswerIsProxiedWithTheEngineDefaultsAndMeasured) {
  ChatFixture f({});
  // Each option is a different case: temperature is missing from the body and gets filled in,
  // top_k is in the body as null and stays null, and min_p is a null default that must not be sent
  // at all.
  f.llama->SetModels({Running("qwen", f.engine.port(), {{"temperature", 0.6}, {"top_k", 20}, {"min_p", nullptr}})});
  // The engine's content type is left empty, so the text/event-stream header checked below is not
  // simply passed on from it.
  f.engine.RespondSSE("POST", "/v1/chat/completions", {.events = StreamChunks(), .content_type = ""});

  Json body = ChatBody("qwen");
  body["stream"] = true;
  body["top_k"] = nullptr;
  // Neither the parameters object nor its city property has a type. The schema repair has to add
  // "object" to the first, since it has properties, and "string" to the second.
  body["tools"] = {{{"type", "function"},
                    {"function", {{"name", "f"}, {"parameters", {{"properties", {{"city", {{"description", "c"}}}}}}}}}}};
  auto r = f.served->Post("/v1/chat/completions", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr(R"("content":"Hel")"));
  EXPECT_THAT(r.body, HasSubstr("data: [DONE]"));

  // This is an ASSERT because the next line indexes the first request, which would be out of range
  // if nothing had arrived.
  ASSERT_EQ(f.engine.Requests().size(), 1u);
  Json sent = f.engine.Requests()[0].JSON();
  EXPECT_EQ(sent["temperature"], 0.6);
  EXPECT_TRUE(sent["top_k"].is_null());  // the client's null wins over the default
  EXPECT_FALSE(sent.contains("min_p"));
  Json params = sent["tools"][0]["function"]["parameters"];
  EXPECT_EQ(params["type"], "object");
  EXPECT_EQ(params["properties"]["city"]["type"], "string");

  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  // The header gives the client the ID of the event its request left, so the two must be the same
  // value.
  EXPECT_EQ(r.header.Get("X-Brindell-Model-Stats-ID"), e.RequestID);
  EXPECT_EQ(e.RequestID.size(), 27u);
  EXPECT_EQ(e.Status, "succeeded");
  EXPECT_EQ(e.Model, "qwen");
  EXPECT_EQ(e.Capability, "chat");
  EXPECT_EQ(e.Entrypoint, "openai-compatible-api");
  EXPECT_EQ(e.Runtime, "llama.cpp");
  EXPECT_TRUE(e.Stream);
  EXPECT_FALSE(e.AutoStarted);
  EXPECT_EQ(e.HTTPStatus, 200);
  EXPECT_EQ(e.InputTokens, 7);
  EXPECT_EQ(e.OutputTokens, 2);
  EXPECT_EQ(e.TotalTokens, 9);
  // The last chunk gave this rate as the text "50", and the event has it as a number.
  EXPECT_EQ(e.PredictedTPS, 50);
  // The event keeps the client's parameters, not the engine defaults.
  EXPECT_EQ(e.Params, Json({{"top_k", nullptr}}));
}

// The counterpart to the streamed case: the model has a default temperature of 0.6, but a whole
// answer is requested without it. A stream value that merely looks true counts as no stream.
TEST(ChatCompletions, AWholeAnswerGoesWithoutTheEngineDefaultsAndOnlyTheBooleanTrueStreams) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port(), {{"temperature", 0.6}})});
  const std::string answer =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}],)"
      R"("timings":{"prompt_n":12,"predicted_n":30,"cache_n":4}})";
  f.engine.Respond("POST", "/v1/chat/completions", {.body = answer});

  // The null entry stands for a body with no stream key; the text "true" and the number 1 are
  // values that are not the boolean true.
  for (Json stream : {Json(), Json("true"), Json(1)}) {
    Json body = ChatBody("qwen");
    // Skipping the null keeps the key out of the body altogether, which is a different case from
    // sending "stream": null.
    if (!stream.is_null()) body["stream"] = stream;
    auto r = f.served->Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200) << stream;
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_FALSE(f.engine.Requests().back().JSON().contains("temperature")) << stream;
  }
  auto events = f.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[0].Stream);
  // The answer has no usage object, so the counts come from its timings: prompt_n 12 and
  // predicted_n 30 give a total of 42. The 4 cached tokens are recorded apart and not added to it.
  EXPECT_EQ(events[0].InputTokens, 12);
  EXPECT_EQ(events[0].OutputTokens, 30);
  EXPECT_EQ(events[0].TotalTokens, 42);
  EXPECT_EQ(events[0].CachedTokens, 4);
}

// Covers the refusals that need no engine: bodies that are malformed or have wrong field types,
// and models that are unknown, of the wrong type or not installed.
TEST(ChatCompletions, RefusalsBeforeTheEngineLeaveNoUsageEvent) {
  auto embed = testkit::FakeModel("embedder", "llama.cpp");
  embed.Type = "embedding";
  ChatFixture f({embed, testkit::FakeModel("absent", "llama.cpp", /*installed=*/false)});
  // A null want, written {}, marks a body refused as invalid, where just the code and the start of
  // the message are compared. The model "x" in those bodies does not exist either, yet the answer
  // is 400 and not the 404 that "ghost" gets, so the body is checked before the model is looked
  // up.
  struct Case {
    std::string body;
    int status;
    Json want;
  } cases[] = {
      {"{nope", 400, {}},
      {R"({"messages":[]})", 400, {}},
      {R"({"model":"x","store":"yes"})", 400, {}},
      {R"({"model":"x","thinking_tokens":1.5})", 400, {}},
      {R"({"model":"x","messages":[{"role":"user","content":)" + testutil::NestedObjects(100000) + "}]}", 400,
       {}},
      {ChatBody("ghost").dump(), 404, testutil::ErrorJSON("Model not found: ghost", "invalid_request_error", "model_not_found")},
      {ChatBody("embedder").dump(), 400,
       testutil::ErrorJSON("Model type 'embedding' is not supported for chat completions. Only text-generation models are "
                 "supported.",
                 "invalid_request_error", "invalid_model_type")},
      {ChatBody("absent").dump(), 400,
       testutil::ErrorJSON("Model 'absent' is not installed", "invalid_request_error", "model_not_installed")},
  };
  // A plain client sends the text exactly as written. A case such as "{nope" could not be sent as
  // a Json value.
  net::Client client;
  for (const auto& c : cases) {
    auto r = client.Post(base::Context(), f.served->URL("/v1/chat/completions"), "application/json", c.body);
    ASSERT_TRUE(r);
    // The failure text is cut to 80 characters because one of the bodies is nested 100000 levels
    // deep.
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 80);
    Json got = Json::parse(r->body);
    if (c.want.is_null()) {
      EXPECT_EQ(got["error"]["code"], "invalid_request") << c.body.substr(0, 80);
      EXPECT_THAT(got["error"]["message"].get<std::string>(), ::testing::StartsWith("Invalid request: "));
    } else {
      EXPECT_EQ(got, c.want) << c.body.substr(0, 80);
    }
    // Even a refused request gets an ID in its header, although no event with that ID is recorded.
    EXPECT_FALSE(r->header.Get("X-Brindell-Model-Stats-ID").empty());
  }
  EXPECT_TRUE(f.Events().empty());
  // The model that is not installed must be refused without any attempt to start it.
  EXPECT_EQ(f.llama->ModelStarts().size(), 0u);
}

// An error status that the engine answers with reaches the client unchanged, whether or not a
// stream was asked for, because nothing has been sent to the client yet.
TEST(ChatCompletions, EngineFailuresAreRelayedAndRecorded) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port())});
  f.engine.Respond("POST", "/v1/chat/completions",
                   {.status = 400, .body = R"({"error":{"code":400,"type":"invalid_request_error","message":"bad"}})"});
  for (bool stream : {false, true}) {
    Json body = ChatBody("qwen");
    body["stream"] = stream;
    auto r = f.served->Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 400) << stream;
    EXPECT_EQ(Json::parse(r.body)["error"]["message"], "bad");
  }
  auto events = f.Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Status, "failed");
    // The type is the one in the engine's own error object, and the stage tells that the engine,
    // not the API, turned the request down.
    EXPECT_EQ(e.ErrorType, "invalid_request_error");
    EXPECT_EQ(e.ErrorStage, "upstream");
    EXPECT_EQ(e.HTTPStatus, 400);
  }
}

// A request nested this deep is refused, but an answer is not the client's doing: it must come
// back byte for byte with status 200 and still leave its event.
TEST(ChatCompletions, AnOverDeepEngineAnswerIsRelayedUntouched) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port())});
  const std::string answer =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + testutil::NestedObjects(100000) + "}}]}";
  f.engine.Respond("POST", "/v1/chat/completions", {.body = answer});
  auto r = f.served->Post("/v1/chat/completions", ChatBody("qwen"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer);
  EXPECT_EQ(f.Events().size(), 1u);
}

TEST(ChatCompletions, AnEngineThatCannotBeReachedIsA502) {
  // Nothing listens on this port, so the connection fails. The model can go straight into the
  // constructor because the fixture's own engine is not used.
  const int dead = testkit::FreeLoopbackPort();
  ChatFixture f({Running("qwen", dead)});
  auto whole = f.served->Post("/v1/chat/completions", ChatBody("qwen"));
  EXPECT_EQ(whole.status, 502);
  // The two roads report the same failure differently: a whole request gets a JSON error object, a
  // streamed one gets plain text that starts with "Proxy error: ".
  Json err = Json::parse(whole.body)["error"];
  EXPECT_EQ(err["code"], "bad_gateway");
  EXPECT_EQ(err["type"], "server_error");
  EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith("upstream error: "));

  Json body = ChatBody("qwen");
  body["stream"] = true;
  auto streamed = f.served->Post("/v1/chat/completions", body);
  EXPECT_EQ(streamed.status, 502);
  EXPECT_THAT(streamed.body, ::testing::StartsWith("Proxy error: "));

  auto events = f.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ErrorType, "bad_gateway");
  EXPECT_EQ(events[0].ErrorStage, "upstream");
  EXPECT_EQ(events[1].Status, "failed");
  // The streamed failure is recorded under its own stage, and its HTTP status stays 0 although the
  // client saw 502.
  EXPECT_EQ(events[1].ErrorStage, "proxy");
  EXPECT_EQ(events[1].HTTPStatus, 0);
}

// By the time the engine breaks off, status 200 has already gone out and can't be changed. The
// failure must therefore be told inside the stream, as a last data chunk with an error, and
// without "[DONE]", which would make the answer look complete.
TEST(ChatCompletions, AStreamTheEngineBreaksOffEndsWithAnErrorChunkLocalOrRemote) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port())});
  f.remote->SetModels({Remote("far", {{"base_url", f.engine.URL()}, {"model_id", "up"}})});
  struct Ending {
    const char* name;
    std::optional<std::size_t> reset_after_events;
  };
  // The connection reset as a dying engine leaves it, or a body that just
  // stops before "[DONE]" as an endpoint that cuts its stream sends it.
  const Ending endings[] = {{"reset", 2}, {"cut", std::nullopt}};
  // Two endings times two models make four runs, each with its own trace, so a failure names the
  // pair it belongs to.
  for (const Ending& ending : endings) {
    for (const char* model : {"qwen", "far"}) {
      SCOPED_TRACE(std::string(ending.name) + " " + model);
      // The pause between events gives the first chunk time to get through, since a reset
      // connection can discard data that has not been read yet. done = false leaves out the
      // closing "[DONE]".
      f.engine.RespondSSE("POST", "/v1/chat/completions",
                          {.events = {R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
                                      R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})"},
                           .interval = std::chrono::milliseconds(100),
                           .done = false,
                           .reset_after_events = ending.reset_after_events});
      Json body = ChatBody(model);
      body["stream"] = true;
      auto r = f.served->Post("/v1/chat/completions", body);
      EXPECT_EQ(r.status, 200);
      EXPECT_THAT(r.body, HasSubstr(R"("content":"Hel")"));
      EXPECT_EQ(r.body.find("[DONE]"), std::string::npos) << r.body;
      // The last "data: " starts the final event of the stream. Its blank-line ending is checked
      // first, then the six characters of the prefix are skipped so that the rest parses as JSON.
      const std::string tail = r.body.substr(r.body.rfind("data: "));
      ASSERT_TRUE(base::HasSuffix(tail, "\n\n")) << r.body;
      Json last = Json::parse(tail.substr(6));
      EXPECT_EQ(last["error"]["type"], "server_error") << r.body;
      EXPECT_EQ(last["error"]["code"], "bad_gateway") << r.body;
      EXPECT_THAT(last["error"]["message"].get<std::string>(), HasSubstr("broke off"));
      // Events pile up over the four runs, so the one at the back belongs to the request just
      // made.
      auto events = f.Events();
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().Status, "failed");
      EXPECT_EQ(events.back().ErrorStage, "stream_read");
    }
  }
}

TEST(ChatCompletions, AOneChunkToolCallOf70KBPassesLocalOrRemote) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port())});
  f.remote->SetModels({Remote("far", {{"base_url", f.engine.URL()}, {"model_id", "up"}})});
  // With the JSON around it, this makes a single data line of more than 64 KiB (65,536 bytes), so
  // a reader that limits lines to that size would break the stream.
  const std::string content(70'000, 'a');
  // The arguments are a JSON text inside the JSON chunk, so they are escaped a second time. The
  // content is all plain letters, which escaping leaves alone, so it can be searched for unchanged
  // in the relayed body.
  const std::string arguments = Json{{"path", "big.txt"}, {"content", content}}.dump();
  Json call = {{"choices",
                {{{"index", 0},
                  {"delta",
                   {{"tool_calls",
                     {{{"index", 0}, {"id", "c1"}, {"type", "function"},
                       {"function", {{"name", "save_file"}, {"arguments", arguments}}}}}}}}}}}};
  for (const char* model : {"qwen", "far"}) {
    SCOPED_TRACE(model);
    f.engine.RespondSSE("POST", "/v1/chat/completions",
                        {.events = {call.dump(), R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"}});
    Json body = ChatBody(model);
    body["stream"] = true;
    auto r = f.served->Post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(content));
    EXPECT_THAT(r.body, HasSubstr("data: [DONE]"));
    // A stream cut short by the API would end with an error chunk, so none may appear; only the
    // start of the body is printed if one does.
    EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body.substr(0, 300);
    auto events = f.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Status, "succeeded");
  }
}

// The refusal comes before any stream begins, so the client gets a JSON error although it asked
// for a stream. Unlike the refusals of a bad body or model, this one does leave an event.
TEST(ChatCompletions, ARunningModelWithoutAPortIsRefused) {
  ChatFixture f({Running("qwen", 0)});
  Json body = ChatBody("qwen");
  body["stream"] = true;
  auto r = f.served->Post("/v1/chat/completions", body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body), testutil::ErrorJSON("Failed to get model runtime port after start", "server_error",
                                           "model_runtime_port_missing"));
  ASSERT_EQ(f.Events().size(), 1u);
  EXPECT_EQ(f.Events()[0].ErrorStage, "request");
}

// Imported where no Secret Service runs, an endpoint's key is kept for the
// session in memory; the record the import builds hides it from listings, and
// every request to the endpoint carries it.
TEST(ChatCompletions, AnImportedEndpointSendsItsKeyKeptWithoutASecretService) {
  // Both variables have to go, because the session bus can be found through its address or through
  // the bus socket in the runtime directory. They are unset before the keyring is built.
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testkit::ScopedEnv no_bus_socket("XDG_RUNTIME_DIR", std::nullopt);
  auto keyring = platform::NewSessionFallbackKeyring(platform::NewSecretServiceKeyring());
  testkit::FakeServer endpoint;
  endpoint.Respond("POST", "/v1/chat/completions", {.body = R"({"choices":[],"usage":{"prompt_tokens":3}})"});
  namespace lm = manager::localmodel;
  lm::OpenAICompatibleImportRequest r{.Name = "far-keyed", .ModelID = "up-9", .BaseURL = endpoint.URL("/v1"),
                                      .APIKey = "sk-test-123"};
  // The key is stored under the account made from the endpoint's name, before the record is built,
  // because the builder is handed this keyring.
  ASSERT_TRUE(keyring->Set(lm::kCredentialService, lm::EndpointKeyAccount(r.Name), r.APIKey));
  auto built = lm::BuildOpenAICompatibleRuntimeModelInfo(lm::BuildOpenAICompatibleManifest(r), keyring.get());
  // The result has two layers: the outer one holds an error if building failed, the inner one is
  // empty if the manifest does not describe an endpoint. Both must hold before the record is read.
  ASSERT_TRUE(built && *built) << (built ? "not an endpoint" : built.error().message());
  // The whole dump is searched, not one field, so the key is noticed under whatever name it might
  // appear.
  EXPECT_EQ((*built)->Parameters.dump().find("sk-test-123"), std::string::npos);
  // The fixture gets the record but not the keyring, so the key sent below must be reachable
  // through the record alone.
  ChatFixture f({}, {**built});

  auto sent = f.served->Post("/v1/chat/completions", ChatBody("far-keyed"));
  EXPECT_EQ(sent.status, 200) << sent.body;
  Json body = ChatBody("far-keyed");
  body["stream"] = true;
  endpoint.RespondSSE("POST", "/v1/chat/completions", {.events = StreamChunks()});
  auto streamed = f.served->Post("/v1/chat/completions", body);
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  auto reqs = endpoint.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer sk-test-123");
    // The client asked for "far-keyed"; the endpoint must be sent its own model ID instead.
    EXPECT_EQ(req.JSON()["model"], "up-9");
  }
}

TEST(ChatCompletions, RemoteModelsGoToTheirEndpointWithTheirKeyAndModelID) {
  platform::MemoryKeyring keyring;
  // The keyring lives on the stack, so the shared pointer has a deleter that does nothing. The
  // keyring is declared first and so outlives the key store and the API that use it.
  auto keys = std::make_shared<config::OpenRouterKeyStore>(
      std::shared_ptr<platform::Keyring>(&keyring, [](platform::Keyring*) {}));
  testkit::FakeServer endpoint;
  endpoint.Respond("POST", "/v1/chat/completions", {.body = R"({"choices":[],"usage":{"prompt_tokens":3}})"});
  // The models differ in how they get a key: "keyed" carries its own, "open" has none, and
  // "router" depends on the OpenRouter key store. The spaces and the trailing slash in the first
  // base_url must be dropped before the route is added.
  ChatFixture f({},
                {Remote("keyed", {{"base_url", " " + endpoint.URL("/v1/") + " "}, {"model_id", "up-1"}, {"api_key", "sk-1"}}),
                 Remote("open", {{"base_url", endpoint.URL()}, {"model_id", "up-2"}}),
                 Remote("router", {{"base_url", endpoint.URL("/v1")}, {"model_id", "up-3"}, {"provider", "OpenRouter"}})},
                {.openrouter_keys = keys});

  auto keyed = f.served->Post("/v1/chat/completions", ChatBody("keyed"));
  EXPECT_EQ(keyed.status, 200);
  auto open = f.served->Post("/v1/chat/completions", ChatBody("open"));
  EXPECT_EQ(open.status, 200);
  // No OpenRouter key is stored yet, so this request is refused before it reaches the endpoint.
  // That is why four requests leave just three at the endpoint below.
  auto missing = f.served->Post("/v1/chat/completions", ChatBody("router"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Json::parse(missing.body),
            testutil::ErrorJSON("OpenRouter API key is not configured. Set your OpenRouter key in System Settings > OpenRouter",
                      "invalid_request_error", "api_key_missing"));
  config::OpenRouterSettings settings;
  // The key is set while the API is already running, and the next request must use it without a
  // restart.
  ASSERT_TRUE(keys->UpdateOpenRouterAPIKey("sk-or", &settings));
  auto routed = f.served->Post("/v1/chat/completions", ChatBody("router"));
  EXPECT_EQ(routed.status, 200);

  auto reqs = endpoint.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].JSON()["model"], "up-1");
  // With no key the header is missing altogether, rather than sent as an empty Bearer value.
  EXPECT_FALSE(reqs[1].header.Has("Authorization"));
  EXPECT_EQ(reqs[1].JSON()["model"], "up-2");
  EXPECT_EQ(reqs[2].header.Get("Authorization"), "Bearer sk-or");

  // A remote stream is relayed as it comes.
  endpoint.RespondSSE("POST", "/v1/chat/completions", {.events = StreamChunks()});
  Json body = ChatBody("keyed");
  body["stream"] = true;
  auto streamed = f.served->Post("/v1/chat/completions", body);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_THAT(streamed.body, HasSubstr("data: [DONE]"));
  auto events = f.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Status, "succeeded");
  EXPECT_EQ(events.back().Runtime, "openai-compatible");
  // The count comes from the usage in the last chunk, so a relayed remote stream is measured as
  // well.
  EXPECT_EQ(events.back().OutputTokens, 2);
}

// The NPU kind as the API sees it: its engine serves each model under an
// id of its own, which its chat rewrite puts into the body.
class FakeNPUChatRuntime : public testkit::FakeRuntime, public runtime::ChatRewrite {
 public:
  // The name comes from the same constant that the test gives its model, so the runtime and the
  // model agree on the kind.
  FakeNPUChatRuntime() : FakeRuntime(runtime::Name(runtime::kNameBrindellNPURuntime)) {}
  // It changes the body in place. asked_for is a field of this fake alone: it carries the
  // requested name to the engine, where the test can see which argument was passed.
  bool RewriteChatAfterImages(const base::Context&, base::Json& body, const std::string& requested_model,
                              const runtime::ModelInfo& m) override {
    body["model"] = "npu:" + m.Name;
    body["asked_for"] = requested_model;
    return true;
  }
};

// This test builds its own server, because the shared fixture registers two other runtimes and has
// no place for this one.
TEST(ChatCompletions, TheEnginesKindNamesTheModelItServes) {
  testutil::TempDir dir;
  testkit::FakeServer engine;
  engine.Respond("POST", "/v1/chat/completions", {.body = R"({"choices":[]})"});
  auto npu = std::make_shared<FakeNPUChatRuntime>();
  runtime::ModelInfo m = testkit::FakeModel("phi-npu", runtime::Name(runtime::kNameBrindellNPURuntime));
  m.RuntimeInfo.RunStatus = "running";
  m.RuntimeInfo.Port = engine.port();
  npu->SetModels({m});
  ServedAPI served(testutil::FakeRuntimesManager({npu}, dir.path()));

  auto r = served.Post("/v1/chat/completions", ChatBody("phi-npu"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(engine.Requests().size(), 1u);
  // The engine must see the ID written by the rewrite, while asked_for still holds the name the
  // client used.
  EXPECT_EQ(engine.Requests()[0].JSON()["model"], "npu:phi-npu");
  EXPECT_EQ(engine.Requests()[0].JSON()["asked_for"], "phi-npu");
}

// The model is installed but not running, so going on would mean starting it. Each of the two
// calls gets the stream flag meant for the other and must be refused before that.
TEST(ChatForwarding, TheInProcessContractRefusesTheWrongStreamFlagBeforeAnyLaunch) {
  ChatFixture f({testkit::FakeModel("qwen", "llama.cpp")});
  Json body = ChatBody("qwen");
  body["stream"] = true;
  ChatRoutes& chat = f.served->api().chat();
  auto whole = chat.ForwardOpenAIChatCompletion(base::Context(), body.dump(), runtime::MediaCaller::kNetworkClient);
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(Json::parse(whole.body)["error"]["message"],
            "streaming is not supported on this code path; use /v1/chat/completions with stream: false");
  auto streamed = chat.OpenAIChatStream(base::Context(), ChatBody("qwen").dump(), runtime::MediaCaller::kNetworkClient);
  EXPECT_EQ(streamed.status, 400);
  // A refused call returns no stream to read; its JSON error is in error_body instead.
  EXPECT_FALSE(streamed.stream);
  EXPECT_EQ(Json::parse(streamed.error_body)["error"]["message"], "stream: true is required for OpenAIChatStream");
  EXPECT_EQ(f.llama->ModelStarts().size(), 0u);
}

// The body is parsed once where the request enters, and every stage (the
// usage parameters, the schema repair, the gate and the engine's rewrites,
// the forwarder) works on that one parse, on each road to the engine.
TEST(ChatForwarding, EveryRoadParsesTheChatBodyOnce) {
  ChatFixture f({});
  f.llama->SetModels({Running("qwen", f.engine.port(), {{"temperature", 0.6}})});
  const std::string answer = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})";
  ChatRoutes& chat = f.served->api().chat();
  struct Case {
    std::string name;
    bool stream;
    // Each function sends the body on its own road and returns the status. They capture the
    // fixture by reference, so they are valid within this test only.
    std::function<int(const Json& body)> send;
  } cases[] = {
      {"the route, whole", false, [&](const Json& body) { return f.served->Post("/v1/chat/completions", body).status; }},
      {"the route, streamed", true, [&](const Json& body) { return f.served->Post("/v1/chat/completions", body).status; }},
      {"in process, whole", false,
       [&](const Json& body) {
         return chat.ForwardOpenAIChatCompletion(base::Context(), body.dump(), runtime::MediaCaller::kNetworkClient)
             .status;
       }},
      {"in process, streamed", true,
       [&](const Json& body) {
         auto out = chat.OpenAIChatStream(base::Context(), body.dump(), runtime::MediaCaller::kNetworkClient);
         if (out.stream) {
           char buf[4096];
           while (true) {
             // The stream is read to its end so that the engine can finish its answer, which it
             // must do before it notes the request. The loop stops on a read error or on zero
             // bytes, the end of the stream.
             auto n = out.stream->Read(buf, sizeof buf);
             if (!n || *n == 0) break;
           }
           (void)out.stream->Close();
         }
         return out.status;
       }},
  };
  // The engine keeps the requests of all cases, so this tells how many were there before the
  // current one.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.stream) {
      f.engine.RespondSSE("POST", "/v1/chat/completions", {.events = StreamChunks()});
    } else {
      f.engine.Respond("POST", "/v1/chat/completions", {.body = answer});
    }
    Json body = ChatBody("qwen");
    body["stream"] = c.stream;
    // A tool schema to repair, so that the body changes on its way.
    body["tools"] = {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"properties", Json::object()}}}}}}};
    // The counter keeps growing over the requests, so the difference is compared: exactly one
    // parse per request.
    const std::uint64_t before = chatBodyParses();
    EXPECT_EQ(c.send(body), 200) << c.name;
    EXPECT_EQ(chatBodyParses() - before, 1u) << c.name;
    // The engine notes a request once it has answered it.
    ASSERT_TRUE(testkit::Eventually([&] { return f.engine.Requests().size() == sent + 1; })) << c.name;
    ++sent;
    // The added type proves that the body really was changed on this road, and the count above
    // shows that this took no second parse.
    EXPECT_EQ(f.engine.Requests().back().JSON()["tools"][0]["function"]["parameters"]["type"], "object") << c.name;
  }
}

TEST(ChatForwarding, EndpointURLsAndParameterTexts) {
  struct Case {
    // The joined URL must not double what the base already has: a base ending in /v1 takes a /v1
    // route once, and a base that already ends in the chat or embeddings path is kept. Outer
    // spaces and a trailing slash are dropped, a route may lack its leading slash, and the route
    // "/" adds nothing.
    std::string base, route, want;
  } cases[] = {
      {"https://api.example.com/v1", "/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/openai/v1", "v1/chat/completions", "https://api.example.com/openai/v1/chat/completions"},
      {"https://api.example.com", "/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://x.example/chat/completions", "/v1/chat/completions", "https://x.example/chat/completions"},
      {" https://x.example/v1/embeddings/ ", "/v1/embeddings", "https://x.example/v1/embeddings"},
      {"https://x.example/v1", "/", "https://x.example/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(openAIEndpointURL(c.base, c.route), c.want) << c.base << " " << c.route;

  Json params = {{"n", 8}, {"b", true}, {"t", "x"}, {"z", nullptr}};
  // Numbers and booleans become their JSON text, while strings come without quotes. A null and a
  // missing key both give an empty text, so the caller can't tell them apart.
  EXPECT_EQ(parameterString(params, "n"), "8");
  EXPECT_EQ(parameterString(params, "b"), "true");
  EXPECT_EQ(parameterString(params, "t"), "x");
  EXPECT_EQ(parameterString(params, "z"), "");
  EXPECT_EQ(parameterString(params, "missing"), "");

  // A body that is no JSON reaches these as null.
  auto parsed = [](const char* body) { return base::ParseJSON(body).value_or(Json()); };
  EXPECT_TRUE(requestWantsStream(parsed(R"({"stream":true})")));
  // An array, and the null that "nope" turns into, must give false without throwing, just like an
  // object without the key.
  for (const char* no : {R"({"stream":"true"})", R"({"stream":1})", "[]", "nope", "{}"}) {
    EXPECT_FALSE(requestWantsStream(parsed(no))) << no;
  }
  EXPECT_TRUE(requestBuildsVIZarizoCache(parsed(R"({"vizarizo_cache_prompt_build_only":true})")));
  // When both keys are there, vizarizo_cache_build_only decides: its "yes" is not the boolean
  // true, so the result is false although the other key is true.
  EXPECT_FALSE(requestBuildsVIZarizoCache(
      parsed(R"({"vizarizo_cache_build_only":"yes","vizarizo_cache_prompt_build_only":true})")));
  EXPECT_FALSE(requestBuildsVIZarizoCache(parsed(R"({"vizarizo_cache_build_only":false})")));
}

TEST(ChatRepairs, ToolSchemasGainTheirMissingTypes) {
  struct Case {
    std::string name;
    Json params, want;
  } cases[] = {
      {"properties make an object, a bare member a string",
       {{"properties", {{"a", {{"description", "d"}}}}}},
       {{"type", "object"}, {"properties", {{"a", {{"description", "d"}, {"type", "string"}}}}}}},
      {"a bare top level stays as it is", {{"description", "d"}}, {{"description", "d"}}},
      {"items make an array, below anyOf and $defs too",
       {{"type", "object"},
        {"properties", {{"l", {{"items", {{"description", "x"}}}}}}},
        {"anyOf", {{{"description", "y"}}}},
        {"$defs", {{"k", {{"title", "z"}}}}}},
       {{"type", "object"},
        {"properties", {{"l", {{"type", "array"}, {"items", {{"description", "x"}, {"type", "string"}}}}}}},
        {"anyOf", {{{"description", "y"}, {"type", "string"}}}},
        {"$defs", {{"k", {{"title", "z"}, {"type", "string"}}}}}}},
      {"a present type is never touched", {{"type", nullptr}, {"properties", {{"a", {{"type", {"x"}}}}}}},
       {{"type", nullptr}, {"properties", {{"a", {{"type", {"x"}}}}}}}},
  };
  for (const auto& c : cases) {
    // The repair covers function entries in both lists. The bare 5 beside each entry checks that
    // an element that is no object is passed over and kept.
    for (const char* list : {"tools", "messages"}) {
      Json body = {{list, {{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", c.params}}}}, 5}}};
      Json got = Json::parse(processFunctionParameters(body.dump()));
      EXPECT_EQ(got[list][0]["function"]["parameters"], c.want) << c.name << " in " << list;
      EXPECT_EQ(got[list][1], 5);
    }
  }
  // The tool's type is "code", not "function", so its schema is left alone although it has
  // properties and no type. Writing parsed JSON out again would turn 1.50 into 1.5, so equality
  // shows that the original text comes back.
  const std::string untouched = R"({"tools":[{"type":"code","function":{"parameters":{"properties":{}}}}],"z":1.50})";
  EXPECT_EQ(processFunctionParameters(untouched), untouched);
  EXPECT_EQ(processFunctionParameters("not json"), "not json");
}

TEST(ChatRepairs, SamplingDefaultsFillOnlyWhatTheBodyLeavesOut) {
  runtime::ModelRuntimeInfo rt;
  // Against the body below, temperature is missing and gets added, top_p is there as null and
  // stays null, and the null repeat_penalty is not added. ctx is no sampling parameter, so it
  // never enters the body.
  rt.Options = {{"temperature", 0.6}, {"top_p", 0.9}, {"repeat_penalty", nullptr}, {"ctx", 4096}};
  Json got = Json::parse(ensureRequestSamplingDefaults(R"({"top_p":null,"model":"m"})", &rt));
  EXPECT_EQ(got, Json({{"model", "m"}, {"top_p", nullptr}, {"temperature", 0.6}}));
  const std::string body = R"({"temperature":1})";
  // Nothing is left to fill in here, so the text must come back exactly as it was.
  EXPECT_EQ(ensureRequestSamplingDefaults(R"({"temperature":1,"top_p":0.9})", &rt), R"({"temperature":1,"top_p":0.9})");
  // A missing runtime record, and below it options that are null instead of an object, both mean
  // that there are no defaults, and the body is returned unchanged.
  EXPECT_EQ(ensureRequestSamplingDefaults(body, nullptr), body);
  rt.Options = nullptr;
  EXPECT_EQ(ensureRequestSamplingDefaults(body, &rt), body);
}

}  // namespace
}  // namespace brindell::api::openai
