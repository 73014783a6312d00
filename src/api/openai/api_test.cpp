/*
 * Drives the OpenAI-compatible API mostly through real HTTP on loopback and checks status codes,
 * JSON bodies, refusals and what reaches the disk. Harness puts one fake runtime behind an
 * inference manager; Served adds the API object, a router and a listening server, and its Do sends
 * one request through that whole chain. The catalogue is handed to the fake before the manager is
 * built, and the routes are mounted before the server starts. Several tests also read the fake
 * afterwards, to show that a refused request started no model. The fuzz and body-limit tests write
 * raw bytes to the socket, because they need broken or unfinished requests. Log and error helpers
 * are called directly, without a server.
 */
#include "api/openai/api.h"
#include "api/openai/shared/store/conversation_store.h"
#include "api/openai/shared/store/response_store.h"
#include "api/openai/responses/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/test_util.h"

#include "api/openai/shared/errors.h"
#include "api/openai/documents/mineru_compat.h"
#include "api/owner_routes.h"
#include "api/server_manager.h"
#include "base/file.h"
#include "logger/logger.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "net/client/client.h"
#include "net/http/middleware.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/runtime/fake_runtime.h"
#include "net/test_util.h"
#include "net/server.h"

#include <gtest/gtest.h>

#include <map>

#include <tuple>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>

namespace brindell::api::openai {
namespace {

using base::Json;
namespace fs = std::filesystem;

using TempDir = ::brindell::testkit::TempDir;

// An inference manager whose only runtime is the fake given.
struct Harness {
  // Declared before mgr, so it is destroyed after this struct has let go of the manager whose
  // manifest loader points into it.
  TempDir dir;
  std::shared_ptr<manager::InferenceManager> mgr;

  // Returns void because the ASSERT below leaves by a plain return. A failed registration
  // therefore marks the test as failed but does not stop the caller, which carries on with the
  // manager it has.
  void Build(std::shared_ptr<testkit::FakeRuntime> rt, std::shared_ptr<manager::SharedConfig> config = nullptr) {
    manager::ManagerOptions options;
    // The factory captures the shared pointer by value, so the manager works on the very object
    // the test holds; models set or starts counted on one side are seen on the other.
    options.create_runtime = [rt](const runtime::Name& kind,
                                  const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      // Every kind but the fake's own type gets an error, which keeps the fake the only runtime
      // that can be created.
      if (kind != rt->GetInfo().Type) return base::Err("runtime builder not registered for {}", kind);
      return std::shared_ptr<runtime::Runtime>(rt);
    };
    // The loader looks in a folder under the temporary directory, so the results do not depend on
    // manifests installed on the machine.
    options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
    // Vendor and system figures are fixed here, so that choices based on hardware come out the
    // same on every test machine.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr = manager::NewInferenceManager(std::move(config), nullptr, std::move(options));
    ASSERT_TRUE(mgr->registerDefaultRuntimes());
  }
};

// A catalogue record of a model the manifest says llama.cpp serves on linux and windows amd64.
runtime::ModelInfo Model(const std::string& name, bool installed = true) {
  // Vendor "all" and type "cpu" fit the fixed cpu specs that Harness::Build gives the manager.
  base::Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}}};
  base::Json archs = base::Json::array();
  for (const char* os : {"linux", "windows"}) {
    archs.push_back({{"arch", "amd64"}, {"os", os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}});
  }
  auto manifest = manifest::ModelManifestFromJSON(
      {{"name", name}, {"version", "1"}, {"type", "text-generation"}, {"architectures", archs}});
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. On
  // failure the record is still returned, only without its manifest.
  EXPECT_TRUE(manifest);
  runtime::ModelInfo m = testkit::FakeModel(name, "llama.cpp", installed);
  if (manifest) m.Manifest = std::make_shared<const manifest::ModelManifest>(*manifest);
  return m;
}

std::shared_ptr<testkit::FakeRuntime> Fake(const std::string& type) {
  return std::make_shared<testkit::FakeRuntime>(type);
}

// The API object over a manager with a fake llama.cpp runtime, mounted with
// the Host check on a router that the API server manager serves on loopback.
struct Served {
  // The member order matters at the end of a test: destruction runs from the last member to the
  // first, so the server goes before the router, the router before the API object, and the API
  // object before the harness.
  Harness h;
  std::shared_ptr<testkit::FakeRuntime> llama = Fake("llama.cpp");
  std::shared_ptr<OpenAICompatibleAPI> api;
  net::Router router;
  std::unique_ptr<api::Manager> server;
  int port = 0;

  // With with_manager false the API gets a null manager and config is not used at all, since only
  // Build receives it. An empty guard leaves the routes that change state unguarded.
  explicit Served(std::vector<runtime::ModelInfo> models, bool with_manager = true,
                  const net::BodyRouteGuard& guard = {}, std::shared_ptr<manager::SharedConfig> config = nullptr,
                  bool owner_routes = false) {
    // Done before Build, so the manager already finds the full catalogue when it registers the
    // runtime.
    llama->SetModels(std::move(models));
    if (with_manager) h.Build(llama, std::move(config));
    api = NewOpenAICompatibleAPI(with_manager ? h.mgr : nullptr);
    // The lambda captures this and reads server only when a request comes in. That is why it can
    // be installed here although server is still null until further down; calling it before then
    // would dereference null.
    router.Use(net::HostCheckMiddleware([this] { return server->LoopbackOnly(); }));
    if (owner_routes) router.Use(api::OwnerRoutesMiddleware());
    api->SetupRoutes(router, guard);
    // The port is chosen first because the server manager takes its address from a callback, which
    // has to return a definite number.
    const int wanted = testkit::FreeLoopbackPort();
    server = std::make_unique<api::Manager>([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; },
                                            router.AsHandler(), nullptr, nullptr);
    server->Start();
    // The port is read back from the running server rather than copied from wanted, so URL() names
    // the address the server reports.
    port = server->Addr().second;
  }
  // The destructor body runs before any member is destroyed, so the server is told to stop while
  // the router and the API object it calls still exist.
  ~Served() { (void)server->Stop(base::Context()); }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Sends one request and returns the whole answer. A transport failure is recorded as a test
  // failure and gives a default response, so the caller's own checks run on that instead of on an
  // error.
  net::FullResponse Do(const std::string& method, const std::string& path, std::string body = "",
                       std::string host = "", const net::Header& header = {}) {
    net::Client client;
    net::ClientRequest req;
    req.method = method;
    req.url = URL(path);
    req.body = std::move(body);
    req.header = header;
    // Set after the other headers are copied, so an explicit host wins over a Host in header; an
    // empty one leaves the choice to the client.
    if (!host.empty()) req.header.Set("Host", host);
    auto r = client.Do(base::Context(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
};

// Three records that differ where the listing has to decide: alpha is installed and running, beta
// is not installed, and gamma is installed without a run status.
std::vector<runtime::ModelInfo> Catalogue() {
  auto a = Model("alpha");
  a.CreatedAt = "2025-04-01T10:00:00Z";
  a.RuntimeInfo.RunStatus = "running";
  auto b = Model("beta", /*installed=*/false);
  auto c = Model("gamma");
  // Blanks around the time, a fraction and an offset in one value: 10:00:00.75 at +02:00 is
  // 08:00:00 UTC once the fraction is dropped, which is 1743501600 - 7200 = 1743494400.
  c.CreatedAt = " 2025-04-01T10:00:00.75+02:00 ";
  return {a, b, c};
}

TEST(ModelListing, InstalledModelsOnTheOpenAIRouteAndEveryRecordOnTheLegacyOne) {
  Served s(Catalogue());
  auto list = s.Do("GET", "/v1/models");
  EXPECT_EQ(list.status, 200);
  // "application/json" is 16 characters long, so the comparison ignores a charset that may follow.
  EXPECT_EQ(list.header.Get("Content-Type").substr(0, 16), "application/json");
  // beta is missing from the expected list because it is not installed, and gamma keeps an empty
  // status rather than losing the key.
  Json want = {{"object", "list"},
               {"data",
                {{{"id", "alpha"}, {"object", "model"}, {"created", 1743501600}, {"owned_by", "Brindell"},
                  {"status", "running"}},
                 {{"id", "gamma"}, {"object", "model"}, {"created", 1743501600 - 7200}, {"owned_by", "Brindell"},
                  {"status", ""}}}}};
  EXPECT_EQ(Json::parse(list.body), want);
  // The keys come in the order of the model object.
  EXPECT_EQ(list.body.rfind(R"({"object":"list","data":[{"id":"alpha",)", 0), 0u) << list.body;

  auto legacy = s.Do("GET", "/api/v1/models");
  EXPECT_EQ(legacy.status, 200);
  Json all = Json::parse(legacy.body);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 3u);
  // Index 1 shows that the legacy route keeps the catalogue's order and leaves the uninstalled
  // record in its place.
  EXPECT_EQ(all[1]["name"], "beta");
  EXPECT_EQ(all[1]["status"], "uninstalled");
}

// An endpoint and the online voice run as no process here: they are listed
// as available, not running.
TEST(ModelListing, ModelsServedElsewhereAreAvailableNotRunning) {
  auto endpoint = Model("endpoint");
  // The record says "running", yet the engine decides what is listed: this one is expected as
  // "available".
  endpoint.RuntimeInfo.InferenceEngine = "openai-compatible";
  endpoint.RuntimeInfo.RunStatus = "running";
  auto voice = Model("voice");
  // With the runtime's engine name cleared, the engine can only be learned from the
  // InferenceEngines list set on the next line.
  voice.RuntimeInfo.InferenceEngine.clear();
  voice.InferenceEngines = {"edge-tts"};
  voice.RuntimeInfo.RunStatus = "running";
  auto local = Model("local");
  local.RuntimeInfo.InferenceEngine = "llama.cpp";
  local.RuntimeInfo.RunStatus = "running";
  Served s({endpoint, voice, local});
  // Keyed by id, so the comparison does not depend on the order of the list.
  std::map<std::string, std::string> status;
  // Kept in a named variable because the loop below walks a reference into it; looping over the
  // data of a temporary parse result would leave that reference dangling.
  const Json listed = Json::parse(s.Do("GET", "/v1/models").body);
  for (const Json& m : listed["data"]) status[m["id"]] = m["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"endpoint", "available"}, {"voice", "available"}, {"local", "running"}}));
}

TEST(ModelListing, OneModelByItsTrimmedID) {
  Served s(Catalogue());
  // The path decodes to " alpha " with a blank on each side, and the answer must carry the id
  // without them.
  auto one = s.Do("GET", "/v1/models/%20alpha%20");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Json::parse(one.body)["id"], "alpha");

  // A model that is known but not installed and one that is unknown get the same 404, with the id
  // repeated in the message.
  for (const std::string& id : {std::string("beta"), std::string("nothing")}) {
    auto missing = s.Do("GET", "/v1/models/" + id);
    EXPECT_EQ(missing.status, 404) << id;
    EXPECT_EQ(Json::parse(missing.body), testutil::ErrorJSON("Model '" + id + "' not found", "invalid_request_error",
                                                   "model_not_found"));
  }
}

// Calls the conversion directly. Empty, blank and unreadable times all give 0, and nine fractional
// digits are cut off instead of rounded or refused.
TEST(ModelListing, CreatedTimes) {
  struct Case {
    std::string created;
    std::int64_t want;
  } cases[] = {{"", 0},
               {"  ", 0},
               {"2025-04-01T10:00:00Z", 1743501600},
               {"2025-04-01T10:00:00.123456789Z", 1743501600},
               {"yesterday", 0}};
  for (const auto& c : cases) {
    runtime::ModelInfo m;
    m.CreatedAt = c.created;
    EXPECT_EQ(openAIModelCreatedAt(m), c.want) << c.created;
  }
}

TEST(ModelListing, WithoutAManagerTheListingFailsInTheErrorShape) {
  Served s({}, /*with_manager=*/false);
  auto list = s.Do("GET", "/v1/models");
  // The list cannot be built without a manager and is a server error, while the lookup of one
  // model further down is still answered with an ordinary 404.
  EXPECT_EQ(list.status, 500);
  auto body = Json::parse(list.body);
  EXPECT_EQ(body["error"]["type"], "server_error");
  EXPECT_EQ(body["error"]["code"], "internal_error");
  // Exactly message, type and code; this error has no "param" key.
  EXPECT_EQ(body["error"].size(), 3u);
  EXPECT_EQ(s.Do("GET", "/v1/models/x").status, 404);
  // Without a manager there is no configured cache folder, so both stores must lie under the
  // system's temporary folder with their own names.
  const fs::path tmp = fs::temp_directory_path();
  EXPECT_EQ(s.api->responses().responseStore()->dir().string(), (tmp / "brindell_responses").string());
  EXPECT_EQ(s.api->responses().conversationStore()->dir().string(), (tmp / "brindell_conversations").string());
  // NewOpenAICompatibleAPI was called without a recorder, and that null reaches the shared context
  // unchanged.
  EXPECT_EQ(s.api->context().stats, nullptr);
}

// Each case is refused for a different reason: unknown model, broken JSON, missing model, missing
// prompt, a prompt of the wrong type, and a model that is not installed.
TEST(ModelListing, TextCompletionsAreNeverAnEmptyAnswer) {
  Served s(Catalogue());
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {R"({"model":"ghost","prompt":"hi"})", 404, "model_not_found", "Model not found: ghost"},
      {"{not json", 400, "invalid_request", "Invalid request: "},
      {R"({"prompt":"hi"})", 400, "invalid_request", "Invalid request: "},
      {R"({"model":"alpha"})", 400, "invalid_request", "Invalid request: prompt is required"},
      {R"({"model":"alpha","prompt":{"text":"hi"}})", 400, "invalid_request",
       "Invalid request: prompt must be a string or a list of strings or token ids"},
      {R"({"model":"beta","prompt":"hi"})", 400, "model_not_installed", "Model 'beta' is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    net::Header header;
    header.Set("Content-Type", "application/json");
    auto r = s.Do("POST", "/v1/completions", c.body, "", header);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The third argument turns exceptions off: a body that is not JSON becomes a discarded value,
    // the ASSERT below fails and the raw body is printed.
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].is_object()) << r.body;
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    EXPECT_EQ(j["error"]["code"], c.code);
    // rfind with position 0 gives 0 only when the text starts with the expected message. A prefix
    // is enough because the parser's own wording may follow "Invalid request: ".
    EXPECT_EQ(j["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << r.body;
  }
  // Looks at the fake itself: every refusal has to come before the manager is asked to start
  // anything.
  EXPECT_TRUE(s.llama->ModelStarts().empty()) << "a refused completion started a model";
}

// A route the API does not offer is answered as the OpenAI API answers one,
// so that a client says which route is missing instead of failing to read
// a plain-text page; the routes it does offer are untouched.
TEST(UnservedRoutes, AnswerInTheOpenAIErrorShapeNamingTheRoute) {
  Served s(Catalogue());
  // Long enough to show that the message cuts the path: "/v1/" plus 196 characters is 200,
  // followed by "...", instead of all 5004.
  const std::string long_tail(5000, 'x');
  struct Case {
    std::string method, path, named;
  } cases[] = {
      {"POST", "/v1/fine_tuning/jobs", "POST /v1/fine_tuning/jobs"},
      {"GET", "/v1/batches", "GET /v1/batches"},
      {"DELETE", "/v1/files/file-1", "DELETE /v1/files/file-1"},
      {"GET", "/v1", "GET /v1"},
      {"GET", "/v1/models/alpha/extra", "GET /v1/models/alpha/extra"},
      {"GET", "/v1/" + long_tail, "GET /v1/" + long_tail.substr(0, 196) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 40));
    auto r = s.Do(c.method, c.path);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].is_object()) << r.body;
    const Json& e = j["error"];
    EXPECT_EQ(e["type"], "invalid_request_error");
    EXPECT_EQ(e["code"], "unknown_url");
    // The key must be there and hold null. contains comes first, so a missing key fails the check
    // without being looked up.
    EXPECT_TRUE(e.contains("param") && e["param"].is_null()) << r.body;
    // The colon after the route's name belongs to the prefix, so a name with something extra at
    // its end would not match.
    EXPECT_EQ(e["message"].get<std::string>().rfind("This server does not offer " + c.named + ":", 0), 0u)
        << r.body;
  }
  EXPECT_EQ(s.Do("GET", "/v1/models").status, 200);
  EXPECT_EQ(s.Do("GET", "/v1/models/alpha").status, 200);
  // A route served under other methods: a wrong method, in the same shape.
  for (const auto& [method, path, allow] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/chat/completions", "POST"},
           {"DELETE", "/v1/models", "GET, HEAD"},
           // An escaped "/" stays inside the model's id, as the router matches it.
           {"POST", "/v1/models/org%2Fname", "GET, HEAD"}}) {
    // The path exists under another method, so the answer has to be 405 with an Allow header that
    // lists what is served, rather than the 404 of an unknown route.
    auto r = s.Do(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.header.Get("Allow"), allow) << path;
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["error"].is_object()) << r.body;
    EXPECT_EQ(j["error"]["code"], "method_not_allowed");
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
  }
  // Outside "/v1" the router's own answer stays.
  auto outside = s.Do("GET", "/nothing");
  // Only paths under "/v1" get the JSON error; a path elsewhere keeps the router's plain text.
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body.rfind("404 page not found", 0), 0u) << outside.body;
}

TEST(HostCheck, ForeignHostsAreRefusedWhileTheServerListensOnLoopback) {
  Served s(Catalogue());
  const std::string port = std::to_string(s.port);
  for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "127.9.9.9", "[::1]:" + port}) {
    EXPECT_EQ(s.Do("GET", "/v1/models", "", host).status, 200) << host;
  }
  // "localhost.evil.example" begins with an accepted name, so it would slip through a check that
  // compared only the start of the host.
  for (const std::string& host : std::vector<std::string>{"evil.example:" + port, "192.168.1.9", "localhost.evil.example"}) {
    EXPECT_EQ(s.Do("GET", "/v1/models", "", host).status, 403) << host;
  }
}

TEST(CrossSite, OtherSitesPagesChangeNothingAndProgramsAndUploadsStillPass) {
  TempDir dir;
  config::Config cfg;
  // Moves the conversation store into the temporary folder, so the files counted at the end belong
  // to this test alone.
  cfg.General.CacheDir = (dir.path() / "cache").string();
  Served s(Catalogue(), /*with_manager=*/true, net::CrossSiteRouteGuard({{"brindell://app"}}),
           manager::NewSharedConfig(cfg));
  const std::string evil = "http://evil.example";
  const std::string form = "multipart/form-data; boundary=x";
  // A complete form with the single field "model", so the upload routes get well-formed framing
  // and any 403 or 415 comes from the guard.
  const std::string form_body = "--x\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n--x--\r\n";
  struct Case {
    std::string method, path, origin, content_type, body;
    int refused;  // 0 = reaches the route
  };
  const Case cases[] = {
      // The simple requests any page can make a browser send.
      {"POST", "/v1/chat/completions", evil, "text/plain", R"({"model":"m","messages":[]})", 403},
      {"POST", "/v1/conversations", evil, "text/plain", "{}", 403},
      {"POST", "/v1/images/paste-temp", evil, "text/plain", R"({"data":"x"})", 403},
      {"POST", "/v1/audio/transcriptions", evil, form, form_body, 403},
      {"DELETE", "/v1/conversations/conv_1", evil, "", "", 403},
      // Bodies a page could send without asking first, even with no Origin.
      {"POST", "/v1/conversations", "", "text/plain", "{}", 415},
      {"POST", "/v1/embeddings", "", "application/x-www-form-urlencoded", "a=1", 415},
      {"POST", "/v1/audio/transcriptions", "", "text/plain", "x", 415},
      // Programs (no Origin), local pages and the panel; uploads as forms.
      {"POST", "/v1/chat/completions", "", "application/json", R"({"model":"m","messages":[]})", 0},
      {"POST", "/v1/embeddings", "http://localhost:5173", "application/json", R"({"model":"m","input":"x"})", 0},
      {"POST", "/v1/audio/transcriptions", "", form, form_body, 0},
      {"POST", "/file_parse", "", form, form_body, 0},
      {"POST", "/v1/images/edits", "brindell://app", form, form_body, 0},
      {"POST", "/v1/audio/transcriptions/stream?model=m", "", "application/octet-stream", "pcm", 0},
      // Reads are not guarded.
      {"GET", "/v1/models", evil, "", "", 0},
  };
  for (const Case& c : cases) {
    net::Header header;
    if (!c.origin.empty()) header.Set("Origin", c.origin);
    if (!c.content_type.empty()) header.Set("Content-Type", c.content_type);
    auto r = s.Do(c.method, c.path, c.body, "", header);
    const std::string what = c.method + " " + c.path + " " + c.origin + " " + c.content_type;
    // Reaching the route is all that is claimed. The model "m" does not exist, so the route may
    // well answer with an error of its own, only not with the guard's 403 or 415.
    if (c.refused == 0) {
      EXPECT_NE(r.status, 403) << what << ": " << r.body;
      EXPECT_NE(r.status, 415) << what << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, c.refused) << what << ": " << r.body;
    Json err = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(err["error"]["type"], "invalid_request_error") << what << ": " << r.body;
    // The code follows the status: 403 for a foreign origin, 415 for a body type the route does
    // not take.
    EXPECT_EQ(err["error"]["code"], c.refused == 403 ? "forbidden" : "unsupported_media_type") << what;
  }

  // A refused write stores nothing; the panel's own page and programs still store.
  const fs::path store = s.api->responses().conversationStore()->dir().string();
  // An ASSERT, because the counts that follow mean nothing if the store lies in another folder.
  ASSERT_EQ(store, dir.path() / "cache" / "conversations");
  // Counts the folder's entries. The error-code overloads make a folder that does not exist yet
  // count as 0 instead of throwing.
  auto count = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  // Taken as a baseline instead of assuming 0, since the cases above have already sent requests to
  // the same server.
  const std::size_t before = count();
  net::Header foreign;
  foreign.Set("Origin", evil);
  foreign.Set("Content-Type", "text/plain");
  EXPECT_EQ(s.Do("POST", "/v1/conversations", "{}", "", foreign).status, 403);
  EXPECT_EQ(count(), before);
  net::Header panel;
  panel.Set("Origin", "brindell://app");
  panel.Set("Content-Type", "application/json");
  auto made = s.Do("POST", "/v1/conversations", "{}", "", panel);
  ASSERT_EQ(made.status, 200) << made.body;
  // Exactly one entry more: the refused request left nothing behind and the accepted one was
  // stored.
  EXPECT_EQ(count(), before + 1);
  const std::string id = Json::parse(made.body)["id"];
  // Sent without an Origin, as a program would, which also shows that the guard lets such a delete
  // through.
  EXPECT_EQ(s.Do("DELETE", "/v1/conversations/" + id).status, 200);
}

// What uid 65534 gets for each request of argv[2:] ("METHOD path [body]"), as JSON.
constexpr char kAskAsAnotherAccount[] = R"(
import http.client, json, sys
port, answers = int(sys.argv[1]), []
for ask in sys.argv[2:]:
    method, path, *given = ask.split(" ", 2)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = given[0] if given else ("{}" if method == "POST" else None)
    c.request(method, path, body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    answers.append({"status": r.status, "body": r.read().decode()})
print(json.dumps(answers))
)";

// Over real connections: another local account neither reads nor deletes
// the owner's conversations and stored responses, nor makes its own, nor
// answers within one; the owner does, and POST "/v1/responses" stays open
// to both.
TEST(OwnerOnly, AnotherAccountIsRefusedTheOwnersStoredState) {
  // Changing to another uid needs root, so under an ordinary account the test is skipped instead
  // of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as uid 65534 (setpriv)";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  config::Config cfg;
  cfg.General.CacheDir = (dir.path() / "cache").string();
  // The guard stays empty, so a 403 below cannot come from the cross-site rule; owner_routes adds
  // the middleware under test.
  Served s(Catalogue(), /*with_manager=*/true, {}, manager::NewSharedConfig(cfg), /*owner_routes=*/true);
  net::Header json_body;
  json_body.Set("Content-Type", "application/json");
  auto made = s.Do("POST", "/v1/conversations", "{}", "", json_body);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = Json::parse(made.body)["id"];

  // The order carries meaning: every entry except the last must be refused, and the last must not
  // be. A new refused request therefore goes before the plain "POST /v1/responses".
  const std::vector<std::string> asks = {"GET /v1/conversations/" + id, "DELETE /v1/conversations/" + id,
                                         "POST /v1/conversations",      "GET /v1/responses",
                                         "GET /v1/responses/resp_1",    "DELETE /v1/responses/resp_1",
                                         // A response in the owner's conversation would read it and add to it.
                                         R"(POST /v1/responses {"model":"alpha","input":"hi","conversation":{"id":")" + id +
                                             R"("}})",
                                         "POST /v1/responses"};
  // Drops uid, gid and all supplementary groups before Python starts. After the script come the
  // port as argv[1] and the requests from argv[2] on, as the script reads them.
  std::vector<std::string> args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                                   "/usr/bin/python3", "-c", kAskAsAnotherAccount, std::to_string(s.port)};
  args.insert(args.end(), asks.begin(), asks.end());
  platform::CommandOptions options;
  // Bounds the whole run, while the script gives each connection 60 seconds of its own.
  options.timeout = testkit::Scaled(std::chrono::seconds(120));
  // The child runs as uid 65534, which may have no access to the folder the test was started in;
  // "/" does not depend on that.
  options.dir = "/";
  auto run = platform::RunCommand(base::Context(), "/usr/bin/setpriv", args, options);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->status.Success()) << run->output << run->error_output;
  Json answers = Json::parse(run->output, nullptr, false);
  // One answer per request is needed, because the loop below pairs answers with asks by index.
  ASSERT_TRUE(answers.is_array() && answers.size() == asks.size()) << run->output;
  // The whole body is compared, so a refusal that also gave away part of the stored state would
  // fail.
  const Json refusal = {{"error",
                         {{"message", std::string(net::kOwnerOnlyMessage)},
                          {"type", "invalid_request_error"},
                          {"code", "forbidden"}}}};
  // i + 1 < size stops before the last entry, the one request that is open to both accounts.
  for (std::size_t i = 0; i + 1 < asks.size(); ++i) {
    EXPECT_EQ(answers[i]["status"], 403) << asks[i];
    EXPECT_EQ(Json::parse(answers[i]["body"].get<std::string>(), nullptr, false), refusal) << asks[i];
  }
  // The script sends "{}" for a POST without a given body, so the route may refuse it for its
  // content; only the owner check's 403 would be wrong.
  EXPECT_NE(answers.back()["status"], 403) << asks.back() << ": " << answers.back()["body"];

  // The owner's conversation is still there, and the owner may delete it.
  EXPECT_EQ(s.Do("GET", "/v1/conversations/" + id).status, 200);
  // The same listing that was refused to the other account works for the owner, so the refusal
  // depends on who asks and not on the route.
  EXPECT_EQ(s.Do("GET", "/v1/responses").status, 200);
  EXPECT_EQ(s.Do("DELETE", "/v1/conversations/" + id).status, 200);
}

// Clients read the three keys without testing for them, so empty values are written as empty
// strings and not left out.
TEST(ErrorShape, AllThreeKeysAlwaysWritten) {
  EXPECT_EQ(ErrorBody("", "", ""), R"({"error":{"message":"","type":"","code":""}})");
  base::Error e = NewHTTPStatusError(400, "bad <input>", "invalid_request_error", "invalid_image");
  // The error is wrapped first, to show that its HTTP status and body are still found under an
  // added message.
  const httpStatusError* s = AsHTTPStatusError(base::Wrap(e, "ready: {}"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status, 400);
  // The angle brackets stay as they are; the body is plain JSON without HTML escaping.
  EXPECT_EQ(s->body, R"({"error":{"message":"bad <input>","type":"invalid_request_error","code":"invalid_image"}})");
  // The error's text is the complete JSON body, so code that only has the message can still pass
  // on the full answer.
  EXPECT_EQ(e.message(), s->body);
}

TEST(PayloadLog, OffByDefaultAndPrivateWithSecretsMasked) {
  TempDir dir;
  config::Config cfg;
  cfg.Log.Dir = (dir.path() / "logs").string();
  cfg.General.CacheDir = (dir.path() / "cache").string();
  // This shared object stays in the test's hands, so the setting can be changed later while the
  // API object is in use.
  auto shared = manager::NewSharedConfig(cfg);
  Harness h;
  h.Build(Fake("llama.cpp"), shared);
  auto api = NewOpenAICompatibleAPI(h.mgr);
  // With a manager and a configured cache folder the store is the folder "responses" inside it,
  // not the one under the temporary folder.
  EXPECT_EQ(api->responses().responseStore()->dir().string(), (dir.path() / "cache" / "responses").string());

  const std::string body = R"({"model":"remote-id","api_key":"sk-secret-1","messages":[]})";
  // Logging is still off here, and the check that follows expects not even an empty file.
  api->context().logFinalRequestPayload("/v1/chat/completions", requestModelForLog(body, "alpha"), "http://127.0.0.1:1/x",
                              false, body);
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "api-payload.log"));

  // The API object is not rebuilt after this, so the log has to read the setting at each call.
  shared->Update([](config::Config& c) { c.API.LogRequestPayload = true; });
  // The body names "remote-id", so that is logged as the model and the fallback "alpha" is not
  // used.
  api->context().logFinalRequestPayload("/v1/chat/completions", requestModelForLog(body, "alpha"),
                              "http://127.0.0.1:8080/v1/chat/completions", true, body);
  // "[]" is JSON but no object and so has no model, which makes the fallback "alpha" appear. The
  // payload hides its token one level down, under headers, so masking has to go into nested
  // objects.
  api->context().logFinalRequestPayload("/v1/embeddings", requestModelForLog("[]", "alpha"), "http://127.0.0.1:8080/v1/embeddings",
                              false, Json{{"input", "x"}, {"headers", {{"Authorization", "Bearer tok-2"}}}});
  const fs::path file = dir.path() / "logs" / "api-payload.log";
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("msg=\"final request payload\" endpoint=/v1/chat/completions model=remote-id"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("stream=true"), std::string::npos);
  EXPECT_NE(text->find("model=alpha"), std::string::npos);
  EXPECT_NE(text->find("[REDACTED]"), std::string::npos);
  // Checked apart from the "[REDACTED]" mark, since a mark alone would not prove that both secrets
  // are gone.
  EXPECT_EQ(text->find("sk-secret-1"), std::string::npos) << *text;
  EXPECT_EQ(text->find("tok-2"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file-type bits that st_mode also holds. 0600 leaves the file readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PayloadLog, PayloadAndModelForms) {
  // Text that is not JSON is passed on byte for byte, control character included.
  EXPECT_EQ(requestPayloadForLog(std::string("raw \x01 bytes")), "raw \x01 bytes");
  EXPECT_EQ(requestPayloadForLog(std::string(R"({"model":"m"})")), R"({"model":"m"})");
  EXPECT_EQ(requestPayloadForLog(Json{{"a", 1}}), R"({"a":1})");
  // The model name is trimmed: two blanks on each side of "x" disappear. A name that is blank, not
  // a string or inside unreadable JSON gives the fallback instead.
  EXPECT_EQ(requestModelForLog(R"({"model":"  x  "})", "f"), "x");
  EXPECT_EQ(requestModelForLog(R"({"model":" "})", "f"), "f");
  EXPECT_EQ(requestModelForLog(R"({"model":5})", "f"), "f");
  EXPECT_EQ(requestModelForLog("nope", "f"), "f");
}

// The status code of a raw HTTP answer, 0 when none came.
int StatusOf(const std::string& head) {
  // In "HTTP/1.1 404 Not Found" the code starts at index 9 and takes three characters, hence the
  // minimum of 12; atoi then stops at the blank after it.
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

// Refused inputs a client sends (an unknown model, a model of the wrong kind,
// one not installed) are the client's mistakes on every route: 4xx in the
// OpenAI shape, 404 for what does not exist, never a 500.
TEST(ClientFaults, RefusedBodiesAreAnswered4xxInTheErrorShape) {
  // Uses the catalogue's three situations: "ghost" is in no record, beta is not installed, and
  // alpha is a text model asked for embeddings, audio or images.
  Served s(Catalogue());
  const std::string audio = R"("audio":"UklGRg==")";
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/v1/chat/completions", R"({"model":"ghost","messages":[{"role":"user","content":"hi"}]})", 404,
       "model_not_found"},
      {"POST", "/v1/chat/completions", R"({"model":"beta","messages":[{"role":"user","content":"hi"}]})", 400,
       "model_not_installed"},
      {"POST", "/v1/chat/completions", "{nope", 400, ""},
      {"POST", "/v1/embeddings", R"({"model":"ghost","input":"x"})", 404, "model_not_found"},
      {"POST", "/v1/embeddings", R"({"model":"alpha","input":"x"})", 400, ""},
      {"POST", "/v1/audio/transcriptions", R"({"model":"ghost",)" + audio + "}", 404, "model_not_found"},
      {"POST", "/v1/audio/transcriptions", R"({"model":"alpha",)" + audio + "}", 400, "unsupported_model"},
      {"POST", "/v1/audio/speech", R"({"model":"ghost","input":"x"})", 404, "model_not_found"},
      {"POST", "/v1/images/generations", R"({"model":"ghost","prompt":"p"})", 404, "model_not_found"},
      {"POST", "/v1/images/generations", R"({"model":"alpha","prompt":"p"})", 400, ""},
      {"GET", "/v1/models/ghost", "", 404, "model_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    net::Header header;
    header.Set("Content-Type", "application/json");
    auto r = s.Do(c.method, c.path, c.body, "", header);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
    EXPECT_EQ(j["error"]["type"], "invalid_request_error") << r.body;
    // An empty code in the table means that only the status and the error type are checked for
    // that case.
    if (!c.code.empty()) EXPECT_EQ(j["error"]["code"], c.code) << r.body;
  }
  EXPECT_TRUE(s.llama->ModelStarts().empty()) << "a refused request started a model";
}

TEST(Fuzz, MalformedAndTruncatedBodiesGet4xxAndTheServerStaysUp) {
  Served s(Catalogue());
  // A fixed seed gives the same sequence in each run, and the assertions print the round number,
  // so a failing round can be repeated.
  std::mt19937 rng(20261215);
  auto random_bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(rng() & 0xff);
    return b;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  // The list mixes a route that reads a body, routes that only serve GET, and ids that decode to a
  // zero byte or to bytes that are not UTF-8.
  const char* paths[] = {"/v1/completions", "/v1/models/alpha", "/v1/models/%00", "/v1/models/%ff%fe",
                         "/api/v1/models", "/v1/models"};
  int answered = 0;
  // Counts answers in JSON. Unknown ids make up 2000 / 4 = 500 rounds, so the final check for more
  // than 500 also needs shaped answers from the broken requests.
  int shaped = 0;
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    const std::string path = paths[rng() % std::size(paths)];
    const std::string body = random_bytes(rng() % 300);
    std::string req;
    int want_low = 400, want_high = 499;
    switch (i % 4) {
      case 0:  // declared longer than sent, then the client stops sending
        // Declares 1 to 1000 bytes more than are sent, so the server is left waiting for a rest
        // that does not come.
        req = "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size() + 1 + rng() % 1000) + "\r\n\r\n" + body;
        break;
      case 1:  // broken chunked framing
        // "zz" is not a hexadecimal number, so the size line of the first chunk cannot be read.
        req = "POST " + path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz" + body + "\r\n";
        break;
      case 2:  // over the body limit
        // Between 1 and 1000 bytes over the limit, but only declared; the body that follows has
        // fewer than 300 bytes.
        req = "POST " + path + " HTTP/1.1\r\n" + host + "Content-Length: " +
              std::to_string(kMaxRequestBodyBytes + 1 + rng() % 1000) + "\r\n\r\n" + body;
        break;
      default:  // unknown model ids, well framed garbage
        // Escaping keeps the random bytes within one path segment. The closing "x" keeps the id
        // from being empty and from ever matching alpha or gamma, which both end in "a".
        req = "GET /v1/models/" + net::PathEscape(random_bytes(1 + rng() % 20)) + "x HTTP/1.1\r\n" + host +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // 400 when the server itself finds the target unreadable.
        want_low = 400;
        want_high = 404;
        break;
    }
    // A GET route given a cut-short body has nothing to read it for; only
    // the POST route waits for its body.
    const bool reads_body = path == "/v1/completions";
    // Leaves out the default case, whose request is already a GET for its own path and does not
    // use the path drawn above.
    if (i % 4 != 3 && !reads_body) {
      // Overwrites the four letters of "POST" at the start of the request line; the broken body
      // stays as it is.
      req.replace(0, 4, "PUT");  // a method the route does not take
      want_low = 404;
      want_high = 405;
    }
    net::testraw::Raw raw(s.port);
    // A round whose sending fails is not counted as answered, and the check after the loop limits
    // how many such rounds are accepted.
    if (!raw.TrySend(req)) continue;  // the server may refuse before the whole request is sent
    // Closes only the sending side, so a server waiting for more body sees the end at once while
    // its answer can still be read.
    raw.HalfClose();
    auto [head, answer] = raw.ReadResponse();
    const int status = StatusOf(head);
    // StatusOf gives 0 when no answer came, so a dropped connection fails here as well.
    ASSERT_GE(status, want_low) << i << " " << head;
    ASSERT_LE(status, want_high) << i << " " << head;
    // What the API itself refuses carries the OpenAI error shape.
    if (head.find("application/json") != std::string::npos) {
      auto parsed = base::ParseJSON(answer);
      ASSERT_TRUE(parsed) << i << " " << answer;
      ASSERT_TRUE((*parsed)["error"].is_object()) << answer;
      // message, type and code; and "param" where a route is not offered.
      const Json& e = (*parsed)["error"];
      // The values have to be strings, and the size check after this loop rules out any key beyond
      // these and "param".
      for (const char* key : {"message", "type", "code"}) EXPECT_TRUE(e[key].is_string()) << answer;
      EXPECT_EQ(e.size(), e.contains("param") ? 4u : 3u) << answer;
      ++shaped;
    }
    ++answered;
  }
  // At least 1801 of the 2000 rounds must be answered, so a server that died midway cannot pass
  // through skipped rounds.
  EXPECT_GT(answered, kRounds * 9 / 10);
  // The cut-short, broken and oversized bodies of the completion route, and the unknown ids.
  EXPECT_GT(shaped, kRounds / 4);
  // An ordinary request at the end shows that the server still works after all the broken ones.
  EXPECT_EQ(s.Do("GET", "/v1/models").status, 200);
}

TEST(BodyLimits, EveryBodyRouteRefusesADeclaredLengthOverItsLimitBeforeTheBodyIsSent) {
  // No manager is needed, because the refusals have to come before a route does any work.
  auto api = NewOpenAICompatibleAPI(nullptr);
  net::Router router;
  api->SetupRoutes(router);
  // These routes are mounted by a separate call that takes a guard; this one lets every request
  // through, so that only the body limit can refuse.
  api->SetupImageWeightRoutes(router, [](net::RefusalWriter) -> net::Middleware {
    return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
  });
  // A route that waited for the body would meet the short body time-out
  // and answer something else than 413.
  net::Server server(router.AsHandler(), {.io_timeout = std::chrono::milliseconds(2000)});
  // Port 0 lets the system pick a free port, which is read back from ep for every connection.
  auto ep = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().message();
  const std::string form = "multipart/form-data; boundary=x";
  // Converted to the unsigned type of the limit column, so the table holds one type and limit + 1
  // is computed in it.
  const std::uint64_t document_limit = static_cast<std::uint64_t>(kMinerUCompatRequestLimit);
  struct Case {
    const char* method;
    const char* path;
    std::string content_type;
    std::uint64_t limit;
  } cases[] = {
      {"POST", "/v1/chat/completions", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/responses", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/conversations", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/ocr", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/audio/speech", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/images/generations", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/images/img2img", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/images/paste-temp", "application/json", kInlineMediaBodyLimit},
      {"POST", "/v1/completions", "application/json", kTextBodyLimit},
      {"POST", "/v1/embeddings", "application/json", kTextBodyLimit},
      {"POST", "/v1/rerank", "application/json", kTextBodyLimit},
      {"POST", "/v1/translations", "application/json", kTextBodyLimit},
      {"DELETE", "/v1/responses/resp_1", "application/json", kSmallBodyLimit},
      {"DELETE", "/v1/conversations/conv_1", "application/json", kSmallBodyLimit},
      {"DELETE", "/v1/images/cache/a.png", "application/json", kSmallBodyLimit},
      {"POST", "/v1/images/loras/import", "application/json", kSmallBodyLimit},
      {"PUT", "/v1/images/custom-models/selection", "application/json", kSmallBodyLimit},
      {"POST", "/v1/audio/transcriptions", form, kUploadBodyLimit},
      {"POST", "/v1/audio/transcriptions", "application/json", kUploadBodyLimit},
      {"POST", "/v1/images/edits", form, kUploadBodyLimit},
      {"POST", "/v1/documents/parse", form, document_limit},
      {"POST", "/v1/documents/parse", "application/json", kMaxRequestBodyBytes},
      {"POST", "/file_parse", form, document_limit},
  };
  for (const Case& c : cases) {
    const std::string what = fmt::format("{} {} {}", c.method, c.path, c.content_type);
    net::testraw::Raw raw(ep->port);
    // Declares one byte more than the limit and sends the headers only. A 413 can then only be
    // based on the declared length.
    raw.Send(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                         c.method, c.path, c.content_type, c.limit + 1));
    auto [head, body] = raw.ReadResponse();
    EXPECT_EQ(StatusOf(head), 413) << what << "\n" << head << body;
    auto err = base::ParseJSON(body);
    ASSERT_TRUE(err && err->is_object()) << what << ": " << body;
    if (std::string_view(c.path) != "/file_parse") {  // MinerU's route answers in its own shape
      EXPECT_EQ((*err)["error"]["code"], "request_too_large") << what << ": " << body;
    }
  }
  // A chat body at the limit is read and judged by the route: 32 MiB take
  // a while on a loaded machine.
  net::testraw::Raw raw(ep->port);
  // SetTimeout takes whole seconds; ceil rounds the scaled time up, so the wait is never shorter
  // than intended.
  raw.SetTimeout(std::chrono::ceil<std::chrono::seconds>(testkit::Scaled(std::chrono::seconds(180))));
  raw.Send(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                       kInlineMediaBodyLimit));
  // Blanks fill the declared length exactly but are no JSON document, so a route that has read
  // them all has something to refuse.
  raw.Send(std::string(kInlineMediaBodyLimit, ' '));
  // 400 instead of 413 shows that the limit itself is still allowed: a length equal to it passes
  // and one byte more, as in the table, is refused.
  EXPECT_EQ(StatusOf(raw.ReadResponse().first), 400);
  (void)server.Stop(base::Context());
}

}  // namespace
}  // namespace brindell::api::openai
