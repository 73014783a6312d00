// Embeddings and rerank over fakes: the models come from fake runtimes that
// "start" a model on the port of a loopback fake engine, which records what
// reaches it; every answer is checked with the usage event it left.
#include <gmock/gmock.h>

#include "api/openai/test_util.h"
#include "api/openai/chat/routes.h"
#include "api/openai/chat/embeddings.h"
#include "manager/contract/options.h"
#include "testing/http/fake_server.h"

namespace brindell::api::openai {
namespace {

using base::Json;
using ::testing::HasSubstr;
using testutil::ServedAPI;

// A port above 0 makes the model a running one at that port. With the default 0 the run state
// stays as FakeModel sets it, which the tests use for a model that a request has to start.
runtime::ModelInfo RetrievalModel(const std::string& name, const std::string& type, int port = 0, bool installed = true) {
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp", installed);
  m.Type = type;
  m.InstallPath = std::filesystem::temp_directory_path().string();  // a launch wants the model's folder to exist
  if (port > 0) {
    m.RuntimeInfo.RunStatus = "running";
    m.RuntimeInfo.Port = port;
  }
  return m;
}

// The engine, a fake llama.cpp runtime whose started models listen on the
// engine's port, a remote runtime, and the API in front.
struct RetrievalFixture {
  // Members are destroyed in reverse order, so the API in served goes first, while the engine, the
  // runtimes and the folder it works with still exist.
  testutil::TempDir dir;
  testkit::FakeServer engine;
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> remote = std::make_shared<testkit::FakeRuntime>("openai-compatible");
  std::unique_ptr<ServedAPI> served;

  explicit RetrievalFixture(std::vector<runtime::ModelInfo> local, std::vector<runtime::ModelInfo> remotes = {}) {
    llama->SetModels(std::move(local));
    remote->SetModels(std::move(remotes));
    manager::ManagerOptions options;
    // The lambda holds the same shared runtimes as the fixture, so a test can call SetModels on
    // llama after the manager is built and the manager sees the new list. Any kind other than
    // these two gets an error.
    options.create_runtime = [rts = std::vector{llama, remote}](
                                 const runtime::Name& kind,
                                 const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      for (const auto& rt : rts) {
        if (rt->GetInfo().Type == kind) return std::shared_ptr<runtime::Runtime>(rt);
      }
      return base::Err("runtime builder not registered for {}", kind);
    };
    options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
    // Vendor and machine specs are fixed, so the results do not depend on the hardware the tests
    // run on.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    // Whatever ports are in use, a started model is given the fake engine's port, so a request
    // that launches a model ends at the engine that records it. The port is copied, since the
    // lambda outlives this constructor.
    options.pick_port = [port = engine.port()](const std::vector<int>&) -> base::Result<int> { return port; };
    auto mgr = manager::NewInferenceManager(nullptr, nullptr, std::move(options));
    EXPECT_TRUE(mgr->registerDefaultRuntimes());
    served = std::make_unique<ServedAPI>(mgr);
  }
  // Returns the events by value as they are at the time of the call; a test that sends another
  // request has to call it again to see the new one.
  std::vector<Event> Events() { return served->stats().Events(); }
  // Sends the body exactly as written, where served->Post takes a JSON value; needed for malformed
  // bodies and for byte comparisons. A transport failure is reported and yields an empty response,
  // so the caller's own checks still run.
  net::FullResponse PostRaw(const std::string& path, const std::string& body) {
    net::Client client;
    auto r = client.Post(base::Context(), served->URL(path), "application/json", body);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
};

// The usage of 3 prompt tokens is what the event's InputTokens is checked against.
const char* kEmbeddingAnswer = R"({"model":"emb","object":"list","usage":{"prompt_tokens":3,"total_tokens":3},)"
                               R"("data":[{"embedding":[0.5,-0.5],"index":0,"object":"embedding"}]})";

TEST(Embeddings, ARunningModelGetsTheClientsBodyUnchangedAndItsAnswerComesBackAsItIs) {
  RetrievalFixture f({});
  // The models are set after construction because the engine's port is known only once the fixture
  // exists.
  f.llama->SetModels({RetrievalModel("emb", "embedding", f.engine.port())});
  f.engine.Respond("POST", "/v1/embeddings", {.body = kEmbeddingAnswer});
  // The number 2.50 shows whether the body was parsed and encoded again: a rewritten number need
  // not keep its last zero.
  const std::string body = R"({"model":"emb","input":["a","b"],"encoding_format":"base64","dimensions":2.50})";
  auto r = f.PostRaw("/v1/embeddings", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kEmbeddingAnswer);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  ASSERT_EQ(f.engine.Requests().size(), 1u);
  EXPECT_EQ(f.engine.Requests()[0].body, body);
  // The model was already running, so nothing may be launched.
  EXPECT_EQ(f.llama->ModelStarts().size(), 0u);

  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  // The header ties the response to its usage event: both carry the same id.
  EXPECT_EQ(r.header.Get("X-Brindell-Model-Stats-ID"), events[0].RequestID);
  EXPECT_EQ(events[0].Capability, "embedding");
  EXPECT_EQ(events[0].Status, "succeeded");
  EXPECT_EQ(events[0].Model, "emb");
  EXPECT_FALSE(events[0].Stream);
  EXPECT_FALSE(events[0].AutoStarted);
  EXPECT_EQ(events[0].InputTokens, 3);
}

// The model has no port at first. The launch gives it the engine's port through pick_port, and the
// engine's answer then shows that the request was sent on after the start.
TEST(Embeddings, AStoppedModelIsStartedAndTheEventSaysSo) {
  RetrievalFixture f({RetrievalModel("emb", "embedding")});
  f.engine.Respond("POST", "/v1/embeddings", {.body = kEmbeddingAnswer});
  auto r = f.served->Post("/v1/embeddings", {{"model", "emb"}, {"input", "hi"}});
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(f.llama->ModelStarts().size(), 1u);
  EXPECT_EQ(f.llama->ModelStarts()[0].model, "emb");
  ASSERT_EQ(f.Events().size(), 1u);
  EXPECT_TRUE(f.Events()[0].AutoStarted);

  // The model stays running: the next request starts nothing.
  EXPECT_EQ(f.served->Post("/v1/embeddings", {{"model", "emb"}, {"input", "hi"}}).status, 200);
  EXPECT_EQ(f.llama->ModelStarts().size(), 1u);
  // AutoStarted belongs to a single request, not to the model: the second event is false although
  // the first request started it.
  EXPECT_FALSE(f.Events().back().AutoStarted);
}

// The first three bodies fail in the decoder, before a model is known, and leave no event. The
// other four name a model and leave one failed event each, so want_events goes from 0 to 4.
TEST(Embeddings, RefusalsAreErrorResponsesAndOnlyUndecodableBodiesLeaveNoEvent) {
  // "portless" runs, but neither lookup gives it a port.
  auto portless = RetrievalModel("portless", "embedding");
  portless.RuntimeInfo.RunStatus = "running";
  RetrievalFixture f(
      {RetrievalModel("chat", "text-generation"), RetrievalModel("absent", "embedding", 0, /*installed=*/false), portless});
  struct Case {
    std::string body;
    int status;
    Json want;  // null: an "invalid_request" whose message starts "Invalid request: "
    bool recorded;
  } cases[] = {
      {"{nope", 400, nullptr, false},
      {R"({"model":5,"input":"x"})", 400, nullptr, false},
      {R"(["emb"])", 400, nullptr, false},
      {R"({"model":"ghost","input":"x"})", 404,
       testutil::ErrorJSON("Model not found: ghost", "invalid_request_error", "model_not_found"), true},
      {R"({"model":"chat","input":"x"})", 400,
       testutil::ErrorJSON("Model type 'text-generation' is not supported for embeddings. Only embedding models are supported.",
                 "invalid_request_error", "invalid_model_type"),
       true},
      {R"({"model":"absent","input":"x"})", 400,
       testutil::ErrorJSON("Model 'absent' is not installed", "invalid_request_error", "model_not_installed"), true},
      {R"({"model":"portless","input":"x"})", 400,
       testutil::ErrorJSON("Failed to get model runtime port", "invalid model", "model_not_exists"), true},
  };
  std::size_t want_events = 0;
  for (const auto& c : cases) {
    auto r = f.PostRaw("/v1/embeddings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // With exceptions off, a response that is not JSON gives a discarded value instead of
    // throwing.
    Json got = Json::parse(r.body, nullptr, false);
    if (c.want.is_null()) {
      EXPECT_EQ(got["error"]["code"], "invalid_request") << c.body;
      EXPECT_THAT(got["error"]["message"].get<std::string>(), ::testing::StartsWith("Invalid request: ")) << c.body;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
    if (c.recorded) {
      ++want_events;
      ASSERT_EQ(f.Events().size(), want_events) << c.body;
      EXPECT_EQ(f.Events().back().Status, "failed");
      // Embeddings record their own refusals under the stage "upstream" too, although no engine
      // was asked.
      EXPECT_EQ(f.Events().back().ErrorStage, "upstream");
      EXPECT_EQ(f.Events().back().HTTPStatus, c.status);
    }
    // Also checked for the unrecorded cases, where the count must stay as it was.
    EXPECT_EQ(f.Events().size(), want_events) << c.body;
  }
  // None of the refusals may reach the engine or start a model, not even for the model that is
  // merely stopped.
  EXPECT_TRUE(f.engine.Requests().empty());
  EXPECT_EQ(f.llama->ModelStarts().size(), 0u);
}

// Three failures in turn: the launch fails (500 with an error made here), the engine answers with
// an error (relayed), and nothing listens on the port (502).
TEST(Embeddings, EngineAndStartFailuresReachTheClient) {
  RetrievalFixture f({RetrievalModel("emb", "embedding")});
  // The next start fails with this error, so the request ends before any engine is asked.
  f.llama->SetStartModelResults({base::Err("out of memory")});
  auto failed = f.served->Post("/v1/embeddings", {{"model", "emb"}, {"input", "x"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["error"]["code"], "model_start_failed");
  EXPECT_THAT(Json::parse(failed.body)["error"]["message"].get<std::string>(),
              ::testing::StartsWith("Failed to start model: "));

  // From here the model counts as running at the engine's port, so the failed start plays no
  // further part.
  f.llama->SetModels({RetrievalModel("emb", "embedding", f.engine.port())});
  const std::string engine_error =
      R"({"error":{"code":500,"message":"\"prompt\" must not be empty","type":"server_error"}})";
  // The engine labels its error text/plain; the client must still get the same bytes as
  // application/json.
  f.engine.Respond("POST", "/v1/embeddings", {.status = 500, .body = engine_error, .content_type = "text/plain"});
  auto r = f.served->Post("/v1/embeddings", {{"model", "emb"}, {"input", Json::array()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, engine_error);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  auto events = f.Events();
  // One event is from the failed start and one from the engine's error, so index 1 is the latter.
  // ErrorType is taken from the engine's body.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Status, "failed");
  EXPECT_EQ(events[1].ErrorStage, "upstream");
  EXPECT_EQ(events[1].ErrorType, "server_error");
  EXPECT_EQ(events[1].HTTPStatus, 500);

  // A port with no listener makes the connection itself fail. Embeddings then answer with a JSON
  // error, unlike rerank, whose 502 has an empty body.
  const int dead = testkit::FreeLoopbackPort();
  f.llama->SetModels({RetrievalModel("emb", "embedding", dead)});
  auto unreachable = f.served->Post("/v1/embeddings", {{"model", "emb"}, {"input", "x"}});
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(Json::parse(unreachable.body)["error"]["code"], "bad_gateway");
}

// The remote model's own parameters decide where the request goes: base_url ends in "/v1" and the
// request arrives at "/v1/embeddings", with the key as a bearer token.
TEST(Embeddings, ARemoteModelGoesToItsEndpointWithItsKeyAndModelID) {
  testkit::FakeServer endpoint;
  endpoint.Respond("POST", "/v1/embeddings", {.body = kEmbeddingAnswer});
  runtime::ModelInfo m = testkit::FakeModel("cloud-emb", "openai-compatible");
  m.Type = "embedding";
  m.RuntimeInfo.RunStatus = "running";
  m.Parameters = {{"base_url", endpoint.URL("/v1")}, {"model_id", "text-embedding-3"}, {"api_key", "sk-e"}};
  RetrievalFixture f({}, {m});
  auto r = f.served->Post("/v1/embeddings", {{"model", "cloud-emb"}, {"input", "x"}, {"user", "u1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(endpoint.Requests().size(), 1u);
  const auto sent = endpoint.Requests()[0];
  EXPECT_EQ(sent.header.Get("Authorization"), "Bearer sk-e");
  // Compared as JSON, not as bytes, since the body has to be rewritten: "cloud-emb" becomes
  // "text-embedding-3" while other members such as "user" pass through.
  EXPECT_EQ(sent.JSON(), Json({{"model", "text-embedding-3"}, {"input", "x"}, {"user", "u1"}})) << sent.body;
  // The local engine must stay out of a remote model's request.
  EXPECT_TRUE(f.engine.Requests().empty());
}

// The call takes the body as text and returns status and body as a value, so a refusal comes back
// as a 400 result rather than through a response writer.
TEST(Embeddings, TheInProcessCallAnswersWithoutAClient) {
  RetrievalFixture f({});
  f.llama->SetModels({RetrievalModel("emb", "embedding", f.engine.port())});
  f.engine.Respond("POST", "/v1/embeddings", {.body = kEmbeddingAnswer});
  auto ok = f.served->api().chat().ForwardOpenAIEmbedding(base::Context(), R"({"model":"emb","input":"x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kEmbeddingAnswer);
  auto bad = f.served->api().chat().ForwardOpenAIEmbedding(base::Context(), "nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"]["code"], "invalid_request");
  // In-process calls leave the usage record to their own route.
  EXPECT_TRUE(f.Events().empty());
}

const char* kRerankAnswer = R"({"model":"rr","object":"list","usage":{"prompt_tokens":6,"total_tokens":6},)"
                            R"("results":[{"index":1,"relevance_score":0.9},{"index":0,"relevance_score":0.1}]})";

// Covers the whole rerank road: launch, change of path from "/v1/rerank" to "/rerank", and the
// answer and the body passed on unchanged.
TEST(Rerank, AStoppedModelIsStartedAndTheEngineAnswersOnItsOwnRouteWithTheClientsQuery) {
  RetrievalFixture f({RetrievalModel("rr", "reranking")});
  f.engine.Respond("POST", "/rerank", {.body = kRerankAnswer});
  const std::string body = R"({"model":"rr","query":"q","documents":["a","b"],"top_n":2.0})";
  // The escaped "%20" shows that the query is passed on raw, not decoded and encoded again.
  auto r = f.PostRaw("/v1/rerank?trace=1&x=%20y", body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kRerankAnswer);
  ASSERT_EQ(f.llama->ModelStarts().size(), 1u);
  ASSERT_EQ(f.engine.Requests().size(), 1u);
  const auto sent = f.engine.Requests()[0];
  EXPECT_EQ(sent.path, "/rerank");
  EXPECT_EQ(sent.raw_query, "trace=1&x=%20y");
  EXPECT_EQ(sent.body, body);

  auto events = f.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(r.header.Get("X-Brindell-Model-Stats-ID"), events[0].RequestID);
  EXPECT_EQ(events[0].Capability, "rerank");
  EXPECT_EQ(events[0].Status, "succeeded");
  EXPECT_TRUE(events[0].AutoStarted);
  EXPECT_EQ(events[0].HTTPStatus, 200);
}

// The event count is followed through the test: four refusals give four events, the malformed body
// adds none, and the last two requests are checked through the newest event.
TEST(Rerank, ChecksEngineErrorsAndADeadPortEachLeaveOneEvent) {
  const int dead = testkit::FreeLoopbackPort();
  auto portless = RetrievalModel("portless", "reranking");
  portless.RuntimeInfo.RunStatus = "running";
  RetrievalFixture f({});
  // One model for each outcome: wrong type, not installed, running without a port, running on a
  // dead port, and running on the engine.
  f.llama->SetModels({RetrievalModel("emb", "embedding"), RetrievalModel("absent", "reranking", 0, false), portless,
                      RetrievalModel("dead", "reranking", dead), RetrievalModel("rr", "reranking", f.engine.port())});
  // These bodies name only a model: the refusals come before anything looks at the query or the
  // documents.
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;  // "" when only the code is checked
  } cases[] = {
      {R"({"model":"ghost"})", 404, "model_not_found", "Model not found: ghost"},
      {R"({"model":"emb"})", 400, "invalid_model_type", ""},
      {R"({"model":"absent"})", 400, "model_not_installed", "Model 'absent' is not installed"},
      {R"({"model":"portless"})", 400, "model_not_exists", "Failed to get model runtime port"},
  };
  for (const auto& c : cases) {
    auto r = f.PostRaw("/v1/rerank", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    Json err = Json::parse(r.body)["error"];
    EXPECT_EQ(err["code"], c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(err["message"], c.message) << c.body;
    }
    ASSERT_FALSE(f.Events().empty());
    EXPECT_EQ(f.Events().back().Status, "failed") << c.body;
    EXPECT_EQ(f.Events().back().HTTPStatus, c.status) << c.body;
  }
  // Exactly one event per case; the malformed body below must leave this count unchanged.
  EXPECT_EQ(f.Events().size(), std::size(cases));

  auto not_json = f.PostRaw("/v1/rerank", "{nope");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(Json::parse(not_json.body)["error"]["code"], "invalid_request");
  EXPECT_EQ(f.Events().size(), std::size(cases));

  // The model passes every check, so the failure comes from the proxy: a bare 502 without a JSON
  // error, recorded as upstream.
  auto unreachable = f.PostRaw("/v1/rerank", R"({"model":"dead","query":"q","documents":["a"]})");
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_EQ(unreachable.body, "");
  EXPECT_EQ(f.Events().back().Status, "failed");
  EXPECT_EQ(f.Events().back().HTTPStatus, 502);
  EXPECT_EQ(f.Events().back().ErrorStage, "upstream");

  const std::string engine_error =
      R"({"error":{"code":400,"message":"\"query\" must be provided","type":"invalid_request_error"}})";
  f.engine.Respond("POST", "/rerank", {.status = 400, .body = engine_error});
  // The missing query is not checked on the way; the engine refuses it, and its 400 and body reach
  // the client as they are.
  auto refused = f.PostRaw("/v1/rerank", R"({"model":"rr"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, engine_error);
  EXPECT_EQ(f.Events().back().ErrorType, "invalid_request_error");
  EXPECT_EQ(f.Events().back().ErrorStage, "upstream");
}

// Calls the port lookup directly. Without a manager it gives the general error; a running model
// gives its own port, 4321, with no connection made; an unknown model fails with the runtime
// lookup's error behind a prefix.
TEST(Retrieval, TheLocalPortComesFromTheRunningInstanceElseTheTargetRuntime) {
  EXPECT_EQ(localModelRuntimePort(base::Context(), nullptr, "m").error().message(), "Failed to get model runtime port");
  RetrievalFixture f({RetrievalModel("up", "embedding", 4321)});
  auto port = localModelRuntimePort(base::Context(), f.served->api().context().inference_manager.get(), "up");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 4321);
  auto ghost = localModelRuntimePort(base::Context(), f.served->api().context().inference_manager.get(), "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_THAT(ghost.error().message(), ::testing::StartsWith("Failed to get model runtime: "));
}

}  // namespace
}  // namespace brindell::api::openai
