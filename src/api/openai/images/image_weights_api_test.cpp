// The LoRA and custom-model routes over a temporary install folder of an
// sd-cpp model: list, import, delete, select and open the folder (with the
// file manager recorded instead of started), and the guard they sit behind.
#include "api/openai/api.h"
#include "api/openai/images/routes.h"
#include "api/openai/test_util.h"
#include "base/file.h"
#include "manager/image_weights.h"
#include "net/http/middleware.h"
#include "testing/http/recorder.h"

#include <gmock/gmock.h>

#include <mutex>

namespace brindell::api::openai {
namespace {

using base::Json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two models on two engines in one temporary tree: zimage on sd-cpp, which the routes accept, and
// flux on comfyui, which they refuse. Members are initialized in declaration order, so dir must
// stay above install and incoming, whose initializers use it. The api's opener holds a pointer to
// the fixture, so the fixture has to stay where it was built.
struct WeightsFixture {
  testutil::TempDir dir;
  fs::path install = dir.path() / "models" / "zimage";
  fs::path incoming = dir.path() / "incoming";
  std::shared_ptr<testkit::FakeRuntime> sd = std::make_shared<testkit::FakeRuntime>("sd-cpp");
  std::shared_ptr<testkit::FakeRuntime> comfy = std::make_shared<testkit::FakeRuntime>("comfyui");
  std::shared_ptr<OpenAICompatibleAPI> api;
  net::Router router;
  std::mutex mu;  // guards opened and open_result
  std::vector<std::string> opened;
  // What the recorded opener returns next; a test sets it to an error to play a desktop that can't
  // open folders.
  base::Status open_result = base::Ok();

  // A null guard stands for "let everything through", which keeps the tests of the handlers free
  // of peer and origin rules.
  explicit WeightsFixture(net::RouteGuard guard = nullptr) {
    fs::create_directories(install);
    fs::create_directories(incoming);
    runtime::ModelInfo zimage = testkit::FakeModel("zimage", "sd-cpp");
    zimage.Type = "image-generation";
    zimage.InstallPath = install.string();
    sd->SetModels({zimage});
    runtime::ModelInfo other = testkit::FakeModel("flux", "comfyui");
    other.Type = "image-generation";
    // This path is only named, not created, so a later test can tell from its absence that a
    // refused request made no folder.
    other.InstallPath = (dir.path() / "models" / "flux").string();
    comfy->SetModels({other});
    APIOptions options;
    // Records the folder even when open_result is an error, so opened counts attempts and not
    // successes.
    options.open_folder = [this](const std::string& folder) -> base::Status {
      std::lock_guard lock(mu);
      opened.push_back(folder);
      return open_result;
    };
    api = NewOpenAICompatibleAPI(testutil::FakeRuntimesManager({sd, comfy}, dir.path()), nullptr, std::move(options));
    if (!guard) {
      // Ignores the refusal writer, as it never refuses, and simply passes each request on to the
      // next handler.
      guard = [](net::RefusalWriter) -> net::Middleware {
        return [](net::ResponseWriter& w, net::Request& r, const net::Handler& next) { next(w, r); };
      };
    }
    api->SetupImageWeightRoutes(router, guard);
  }

  // Runs the request through the router in this thread without a socket, so the guard and the body
  // limit take part just as the handlers do.
  testkit::ResponseRecorder Call(const std::string& method, const std::string& target, const std::string& body = "",
                                 const std::string& peer = "127.0.0.1",
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(method, target, body);
    for (const auto& [name, value] : headers) r.header.Set(name, value);
    r.remote_ip = peer;
    r.remote_addr = peer + ":40000";
    router.ServeHTTP(w, r);
    return w;
  }
  fs::path Incoming(const std::string& name, const std::string& data = "weights") {
    const fs::path p = incoming / name;
    // EXPECT and not ASSERT, because the fatal form returns without a value and can't be used in a
    // function that returns a path.
    EXPECT_TRUE(base::WriteFileAtomic(p, data));
    return p;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
};

// Throws when the body isn't JSON, which fails the test at that point; don't call it on a 204
// answer, whose body is empty.
Json Body(const testkit::ResponseRecorder& w) { return Json::parse(w.body); }
Json Error(const testkit::ResponseRecorder& w) { return Json::parse(w.body)["error"]; }

// Follows one file through its whole life, so the steps depend on each other: the second import
// needs the first copy in place, and the last delete needs the file gone.
TEST(ImageWeightRoutes, LorasAreListedImportedTwiceUnderFreeNamesAndDeleted) {
  WeightsFixture f;
  // An empty folder lists as null and is created.
  auto empty = f.Call("GET", "/v1/images/loras?model=%20zimage%20");
  // The query holds " zimage " with a blank on each side, so success here also proves the
  // trimming.
  EXPECT_EQ(empty.StatusCode(), 200);
  EXPECT_EQ(Body(empty), Json({{"data", nullptr}}));
  EXPECT_TRUE(fs::is_directory(f.install / "loras"));

  const std::string src = f.Incoming("style.safetensors", "0123456789").string();
  // The same body is sent twice on purpose; the copy made first occupies the name
  // style.safetensors and pushes the second to style_1.safetensors.
  const Json import = {{"model", "zimage"}, {"path", src}};
  auto first = f.Call("POST", "/v1/images/loras/import", import.dump());
  ASSERT_EQ(first.StatusCode(), 200) << first.body;
  EXPECT_EQ(Body(first)["data"]["path"], "style.safetensors");
  EXPECT_EQ(Body(first)["data"]["name"], "style");
  // The source was written as "0123456789", ten bytes, so the size shows that the whole file was
  // copied.
  EXPECT_EQ(Body(first)["data"]["size"], 10);
  EXPECT_GT(Body(first)["data"]["updated_at"].get<std::int64_t>(), 0);
  auto second = f.Call("POST", "/v1/images/loras/import", import.dump());
  ASSERT_EQ(second.StatusCode(), 200) << second.body;
  EXPECT_EQ(Body(second)["data"]["path"], "style_1.safetensors");

  auto listed = f.Call("GET", "/v1/images/loras?model=zimage");
  ASSERT_EQ(listed.StatusCode(), 200);
  Json data = Body(listed)["data"];
  // Fatal, because the next lines index data[0] and data[1].
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["path"], "style.safetensors");
  EXPECT_EQ(data[1]["path"], "style_1.safetensors");

  auto deleted = f.Call("DELETE", "/v1/images/loras?model=zimage&path=style.safetensors");
  EXPECT_EQ(deleted.StatusCode(), 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_FALSE(fs::exists(f.install / "loras" / "style.safetensors"));

  // A file that is not there: the system's text under the family's code, not 404.
  auto again = f.Call("DELETE", "/v1/images/loras?model=zimage&path=style.safetensors");
  EXPECT_EQ(again.StatusCode(), 400);
  EXPECT_EQ(Error(again)["code"], "lora_delete_failed");
  // Only the start of the system's text for a missing file is compared, which leaves room for the
  // path and the words around it.
  EXPECT_THAT(Error(again)["message"].get<std::string>(), HasSubstr("No such file"));
}

// Shows which layer refuses: "invalid_request" means the handler rejected the request's form,
// while a code such as lora_import_failed means that the manager was asked and said no. Both
// families appear, so a mixed-up table entry would be noticed.
TEST(ImageWeightRoutes, RefusalsCarryTheRouteFamiliesCodes) {
  WeightsFixture f;
  // The file really exists, so the import can fail only over its type and not over a missing
  // source.
  const std::string bad_type = f.Incoming("notes.txt").string();
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // a prefix
    std::string code;
  } cases[] = {
      {"GET", "/v1/images/loras", "", 400, "model is required", "invalid_request"},
      {"GET", "/v1/images/loras?model=%20%20", "", 400, "model is required", "invalid_request"},
      {"GET", "/v1/images/custom-models?model=", "", 400, "model is required", "invalid_request"},
      {"GET", "/v1/images/custom-models/selection", "", 400, "model is required", "invalid_request"},
      {"GET", "/v1/images/loras?model=flux", "", 400, "model flux does not support stable-diffusion.cpp LoRA",
       "lora_list_failed"},
      {"GET", "/v1/images/custom-models?model=flux", "", 400,
       "model flux does not support custom diffusion model selection", "custom_model_list_failed"},
      {"POST", "/v1/images/loras/import", "{", 400, "Invalid request: ", "invalid_request"},
      {"POST", "/v1/images/loras/import", R"({"model":"zimage"})", 400, "Invalid request: ", "invalid_request"},
      {"POST", "/v1/images/loras/import", R"({"model":"zimage","path":7})", 400, "Invalid request: ",
       "invalid_request"},
      {"POST", "/v1/images/loras/import", Json{{"model", "zimage"}, {"path", bad_type}}.dump(), 400,
       "unsupported LoRA file type: .txt", "lora_import_failed"},
      {"POST", "/v1/images/custom-models/import", Json{{"model", "zimage"}, {"path", bad_type}}.dump(), 400,
       "unsupported image model file type: .txt", "custom_model_import_failed"},
      {"POST", "/v1/images/custom-models/import", Json{{"model", "zimage"}, {"path", f.incoming.string()}}.dump(),
       400, "source path must be a file", "custom_model_import_failed"},
      // Model and path in a body instead of the query string.
      {"DELETE", "/v1/images/loras", R"({"model":"zimage","path":"a.gguf"})", 400, "Invalid request: ",
       "invalid_request"},
      {"DELETE", "/v1/images/custom-models?model=zimage&path=../x.gguf", "", 400, "invalid custom image model path",
       "custom_model_delete_failed"},
      {"PUT", "/v1/images/custom-models/selection", R"({"path":"a.gguf"})", 400, "Invalid request: ",
       "invalid_request"},
      {"PUT", "/v1/images/custom-models/selection", R"({"model":"zimage","path":"missing.gguf"})", 400, "",
       "custom_model_selection_failed"},
      {"POST", "/v1/images/loras/open-folder", R"({"model":"flux"})", 400,
       "model flux does not support stable-diffusion.cpp LoRA", "lora_folder_failed"},
      {"POST", "/v1/images/custom-models/open-folder", R"({})", 400, "Invalid request: ", "invalid_request"},
  };
  // The expectations are not fatal and print method, target and body, so one run reports all the
  // failing rows.
  for (const Case& c : cases) {
    auto w = f.Call(c.method, c.target, c.body);
    EXPECT_EQ(w.StatusCode(), c.status) << c.method << " " << c.target << " " << c.body;
    Json err = Error(w);
    // An empty prefix matches whatever the message says: for the selection of missing.gguf only
    // status and code are pinned.
    EXPECT_THAT(err["message"].get<std::string>(), ::testing::StartsWith(c.message)) << c.target << " " << c.body;
    EXPECT_EQ(err["code"], c.code) << c.target << " " << c.body;
    // All rows expect 400, hence one common type; the 500 answers with "server_error" are tested
    // with the opener.
    EXPECT_EQ(err["type"], "invalid_request_error") << c.target;
  }
  // Nothing was opened, and no folder of the other engine's model was made.
  EXPECT_TRUE(f.Opened().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "models" / "flux"));
}

// A selection must not outlive its file. The test selects, clears with an empty path, selects
// again and then deletes the file, after which the selection reads "" again.
TEST(ImageWeightRoutes, ACustomModelIsSelectedClearedAndItsSelectionGoesWithTheFile) {
  WeightsFixture f;
  const std::string src = f.Incoming("turbo.gguf").string();
  auto imported = f.Call("POST", "/v1/images/custom-models/import", Json{{"model", "zimage"}, {"path", src}}.dump());
  ASSERT_EQ(imported.StatusCode(), 200) << imported.body;
  EXPECT_EQ(Body(imported)["data"]["path"], "turbo.gguf");

  auto none = f.Call("GET", "/v1/images/custom-models/selection?model=zimage");
  EXPECT_EQ(Body(none), Json({{"path", ""}}));
  auto set = f.Call("PUT", "/v1/images/custom-models/selection", R"({"model":"zimage","path":"turbo.gguf"})");
  EXPECT_EQ(set.StatusCode(), 204);
  EXPECT_EQ(Body(f.Call("GET", "/v1/images/custom-models/selection?model=zimage")), Json({{"path", "turbo.gguf"}}));
  // The selection file is never listed.
  auto listed = f.Call("GET", "/v1/images/custom-models?model=zimage");
  ASSERT_EQ(Body(listed)["data"].size(), 1u);

  // Goes through BindBody with path marked as not required; were it required, this request would
  // be refused and a selection could not be cleared.
  auto cleared = f.Call("PUT", "/v1/images/custom-models/selection", R"({"model":"zimage","path":""})");
  EXPECT_EQ(cleared.StatusCode(), 204);
  EXPECT_EQ(Body(f.Call("GET", "/v1/images/custom-models/selection?model=zimage")), Json({{"path", ""}}));

  // Fatal, since the delete below proves nothing unless a selection is in place.
  ASSERT_EQ(f.Call("PUT", "/v1/images/custom-models/selection", R"({"model":"zimage","path":"turbo.gguf"})")
                .StatusCode(),
            204);
  EXPECT_EQ(f.Call("DELETE", "/v1/images/custom-models?model=zimage&path=turbo.gguf").StatusCode(), 204);
  EXPECT_EQ(Body(f.Call("GET", "/v1/images/custom-models/selection?model=zimage")), Json({{"path", ""}}));
  EXPECT_EQ(Body(f.Call("GET", "/v1/images/custom-models?model=zimage")), Json({{"data", nullptr}}));
}

// Calls both families in turn, then lets the opener fail to see its error reach the client.
TEST(ImageWeightRoutes, OpenFolderMakesTheFolderAndStartsTheFileManagerOnIt) {
  WeightsFixture f;
  auto loras = f.Call("POST", "/v1/images/loras/open-folder", R"({"model":"zimage"})");
  EXPECT_EQ(loras.StatusCode(), 204) << loras.body;
  auto custom = f.Call("POST", "/v1/images/custom-models/open-folder", R"({"model":"zimage"})");
  EXPECT_EQ(custom.StatusCode(), 204) << custom.body;
  // Compares the whole vector, so order and count matter too: exactly one opening per request,
  // LoRAs first. The custom folder's name contains the model's name.
  EXPECT_EQ(f.Opened(), (std::vector<std::string>{(f.install / "loras").string(),
                                                   (f.install / "custom_zimage_models").string()}));
  // The recorded opener creates nothing, so the folder can only stem from the request itself.
  EXPECT_TRUE(fs::is_directory(f.install / "custom_zimage_models"));

  {
    // The inner block matters: Call runs the opener in this same thread, and the opener locks mu.
    // Holding the lock across the call would lock a std::mutex twice and hang.
    std::lock_guard lock(f.mu);
    f.open_result = base::Err("no desktop opener: xdg-open not found");
  }
  auto failed = f.Call("POST", "/v1/images/loras/open-folder", R"({"model":"zimage"})");
  EXPECT_EQ(failed.StatusCode(), 500);
  // Comparing the whole object shows that the opener's text arrives without a prefix and that no
  // further member is added.
  EXPECT_EQ(Error(failed), Json({{"message", "no desktop opener: xdg-open not found"},
                                 {"type", "server_error"},
                                 {"code", "lora_folder_failed"}}));
}

TEST(ImageWeightRoutes, TheFileManagerIsTheDesktopOpenerStartedOnTheFolderAlone) {
  // Without an opener of its own the API goes through the platform layer,
  // which finds xdg-open on PATH: an empty PATH makes that a clean failure.
  const char* old = std::getenv("PATH");
  // Copied at once, because the setenv that follows may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "", 1);
  // Neither a manager nor an opener is given; openPathInFileManager needs only the options, so it
  // can be called without routes or a request.
  auto api = NewOpenAICompatibleAPI(nullptr);
  auto st = api->images().openPathInFileManager("/tmp");
  ::setenv("PATH", saved.c_str(), 1);
  // Stands after PATH is put back, since a fatal failure leaves the test at once and would pass
  // the empty PATH on to the tests that follow.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("xdg-open"));
}

// Lists all ten routes that SetupImageWeightRoutes registers. A new route has to be added here as
// well, or nothing checks that it sits behind the guard.
TEST(ImageWeightRoutes, ThePeersTheGuardRefusesReachNothing) {
  // The lambda drops the refusal writer it is offered, so this test looks at the status of a
  // refusal and not at its body.
  WeightsFixture f([](net::RefusalWriter) { return net::LoopbackOnlyMiddleware(); });
  const std::string src = f.Incoming("style.safetensors").string();
  struct Route {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/v1/images/loras?model=zimage", ""},
      {"POST", "/v1/images/loras/import", Json{{"model", "zimage"}, {"path", src}}.dump()},
      {"DELETE", "/v1/images/loras?model=zimage&path=style.safetensors", ""},
      {"POST", "/v1/images/loras/open-folder", R"({"model":"zimage"})"},
      {"GET", "/v1/images/custom-models?model=zimage", ""},
      {"POST", "/v1/images/custom-models/import", Json{{"model", "zimage"}, {"path", src}}.dump()},
      {"DELETE", "/v1/images/custom-models?model=zimage&path=a.gguf", ""},
      {"POST", "/v1/images/custom-models/open-folder", R"({"model":"zimage"})"},
      {"GET", "/v1/images/custom-models/selection?model=zimage", ""},
      {"PUT", "/v1/images/custom-models/selection", R"({"model":"zimage","path":""})"},
  };
  for (const Route& route : routes) {
    EXPECT_EQ(f.Call(route.method, route.target, route.body, "192.168.1.20").StatusCode(), 403) << route.target;
  }
  // Listing alone creates the LoRA folder, so its absence shows that the refused requests never
  // got as far as the manager.
  EXPECT_FALSE(fs::exists(f.install / "loras"));
  EXPECT_FALSE(fs::exists(f.install / "custom_zimage_models"));
  EXPECT_TRUE(f.Opened().empty());
  // The counter-check: the same route answers a loopback peer, so the 403s above come from the
  // address and not from a broken setup.
  EXPECT_EQ(f.Call("GET", "/v1/images/loras?model=zimage", "", "127.0.0.1").StatusCode(), 200);
}

// Checks the refusal writer that the routes hand to their guard: whatever middleware refuses, the
// client still gets an error object with message, type and code.
TEST(ImageWeightRoutes, AForeignPageCannotImportAndIsAnsweredInTheOpenAIShape) {
  // Here the writer is moved into the middleware, so its refusals pass through the lambda that
  // turns 403 and 415 into codes.
  WeightsFixture f([](net::RefusalWriter refuse) { return net::CrossSiteGuardMiddleware({}, std::move(refuse)); });
  const std::string import = Json{{"model", "zimage"}, {"path", f.Incoming("style.safetensors").string()}}.dump();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string code;
  } refused[] = {
      {{{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403, "forbidden"},
      {{{"Content-Type", "text/plain"}}, 415, "unsupported_media_type"},
  };
  for (const Case& c : refused) {
    auto w = f.Call("POST", "/v1/images/loras/import", import, "127.0.0.1", c.headers);
    EXPECT_EQ(w.StatusCode(), c.status) << w.body;
    EXPECT_EQ(Error(w)["code"], c.code) << w.body;
    EXPECT_EQ(Error(w)["type"], "invalid_request_error") << w.body;
    EXPECT_TRUE(Error(w)["message"].is_string()) << w.body;
  }
  EXPECT_FALSE(fs::exists(f.install / "loras" / "style.safetensors"));
  // The same body once more, now with a loopback Origin and a JSON content type. It succeeds, so
  // the body wasn't what the guard objected to.
  auto local = f.Call("POST", "/v1/images/loras/import", import, "127.0.0.1",
                      {{"Origin", "http://127.0.0.1:8123"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(local.StatusCode(), 200) << local.body;
}

}  // namespace
}  // namespace brindell::api::openai
