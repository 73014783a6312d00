// The image generation tool over a fake image runtime whose "server" is a
// loopback fake that serves the generated files.
#include "manager/image/image_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "agent/tool/tool.h"
#include "base/crypto.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/lookup.h"
#include "manager/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::manager {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A catalog entry whose manifest names engine as its one engine. Passing installed = false gives a
// model that the lookup finds but the tool must refuse to start.
runtime::ModelInfo Image(const std::string& name, const std::string& engine, bool installed = true) {
  runtime::ModelInfo m = testutil::Model(testutil::ManifestJSON(name, {engine}, "image-generation"), engine, installed);
  m.InstallPath = "/models/" + name;
  return m;
}

// Two runtimes back the manager: zimage_ can generate pictures and records starts and requests,
// while plain_ is a fake without image support, for the refusal path. server_ plays the HTTP side
// of the started model. It is declared first and so destroyed last, after the manager held by h_.
class ImageToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The body opens with the GIF signature and is served as image/gif; the caching test expects a
    // .gif name and exactly these bytes on disk.
    server_.Respond("GET", "/outputs/a.gif", {.body = "GIF89a-first", .content_type = "image/gif"});
    config::Config cfg;
    cfg.General.CacheDir = (h_.dir.path() / "cache").string();
    // This port belongs to the program's own API and must show up in the returned URLs. The
    // model's port is the one from server_, so a test can tell the two apart.
    cfg.API.Port = 9000;
    zimage_->SetModels({Image("zimage-turbo", "zimage-ov"), Image("absent", "zimage-ov", false)});
    plain_->SetModels({Image("plain", "sd-cpp")});
    zimage_->SetImageResults(std::vector<runtime::ImageResult>{{"/outputs/a.gif", ""}});
    ManagerOptions options;
    const int port = server_.port();
    // Each started model is given the fake server's port, so a relative result such as
    // /outputs/a.gif is fetched from server_. The port is captured by value because the lambda
    // outlives SetUp.
    options.pick_port = [port](const std::vector<int>&) -> base::Result<int> { return port; };
    h_.Build({zimage_, plain_}, std::move(options), NewSharedConfig(cfg));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-built manager.
    ASSERT_TRUE(h_.mgr->registerDefaultRuntimes());
  }

  // Goes through the agent tool interface rather than calling generateImageWithModel directly. The
  // tool must hand back a value even when generation fails, so the check on r holds for the
  // failure tests too; they look at "success" inside the object.
  Json Call(const std::string& model, Json args) {
    auto tool = NewGenerateImageToolForModel(h_.mgr, model);
    auto* callable = dynamic_cast<agent::tool::CallableTool*>(tool.get());
    EXPECT_NE(callable, nullptr);
    auto r = callable->Call(base::Context(), args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
  std::vector<fs::path> CachedFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code overload a missing images folder gives an end iterator instead of an
    // exception, so "nothing was cached" reads as an empty list.
    for (const auto& e : fs::directory_iterator(h_.dir.path() / "cache" / "images", ec)) out.push_back(e.path());
    return out;
  }
  runtime::ImageGenerationParams LastRequest() {
    auto requests = zimage_->ImageRequests();
    // EXPECT is used because ASSERT works only in functions returning void; the conditional below
    // then keeps back() away from an empty vector.
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? runtime::ImageGenerationParams{} : requests.back().params;
  }

  testkit::FakeServer server_;
  testutil::Harness h_;
  std::shared_ptr<testkit::FakeImageRuntime> zimage_ = std::make_shared<testkit::FakeImageRuntime>("zimage-ov");
  std::shared_ptr<testkit::FakeRuntime> plain_ = testutil::Fake("sd-cpp");
};

TEST_F(ImageToolTest, DeclaresTheToolForAgents) {
  auto tool = NewGenerateImageToolForModel(h_.mgr, "zimage-turbo");
  const auto decl = tool->Declaration();
  EXPECT_EQ(decl.name, "generate_image");
  EXPECT_TRUE(base::HasPrefix(decl.description, "Generate an image from a text prompt with a local image"));
  // The agent flow reads this flag off the tool itself, so it is checked on the object and not in
  // the declaration.
  EXPECT_TRUE(agent::tool::SkipsSummarization(*tool));
  const Json& schema = decl.input_schema;
  EXPECT_EQ(schema["required"], Json::array({"prompt"}));
  EXPECT_EQ(schema["properties"]["prompt"]["type"], "string");
  EXPECT_EQ(schema["properties"]["name"]["type"], "string");
  EXPECT_EQ(schema["properties"]["height"]["type"], "integer");
  EXPECT_EQ(schema["properties"]["width"]["description"], "Image width in pixels (default: 1024)");
}

TEST_F(ImageToolTest, StartsAStoppedModelAndCachesTheRuntimesRelativeURL) {
  const Json result = Call("  ", {{"prompt", "a red fox"}, {"name", "fox"}});  // blank: the default model
  ASSERT_EQ(result["success"], true) << result.dump();
  const std::string url = result["url"];
  std::smatch m;
  // Port 9000 comes from the config in SetUp. The capture group takes the bare file name, image_
  // plus 32 hex digits and the extension, which the next check looks up in the cache folder.
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:9000/v1/images/cache/(image_[0-9a-f]{32}\.gif))")))
      << url;
  EXPECT_EQ(*base::ReadFile(h_.dir.path() / "cache" / "images" / m[1].str()), "GIF89a-first");
  // Comparing the whole object also catches an extra or renamed key, which checks on single fields
  // would miss.
  EXPECT_EQ(result, Json({{"success", true}, {"url", url}, {"prompt", "a red fox"}, {"size", "1024x1024"},
                          {"model", "zimage-turbo"}}));

  ASSERT_EQ(zimage_->ModelStarts().size(), 1u);
  EXPECT_EQ(zimage_->ModelStarts()[0].model, "zimage-turbo");
  const auto requests = zimage_->ImageRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The request has to reach the port chosen by pick_port, not the API port 9000 used in the URL.
  EXPECT_EQ(requests[0].port, server_.port());
  const auto& p = requests[0].params;
  EXPECT_EQ(p.Prompt, "a red fox");
  EXPECT_EQ(p.Size, "1024x1024");
  EXPECT_EQ(p.N, 1);
  EXPECT_EQ(p.ResponseFormat, "url");
  // Nine steps and a scale of 1.0 are what the tool sends for a model without parameters of its
  // own; the table test below covers the overrides.
  EXPECT_EQ(p.Steps, 9);
  EXPECT_EQ(p.CfgScale, 1.0);
  EXPECT_TRUE(p.CfgScaleSet);
  EXPECT_FALSE(p.SeedSet);
  EXPECT_TRUE(p.Loras.empty());

  // Running now: the next call generates without another start.
  EXPECT_EQ(Call("zimage-turbo", {{"prompt", "again"}})["success"], true);
  EXPECT_EQ(zimage_->ModelStarts().size(), 1u);
}

// Rows in order: a width of 0 and a height of -5 both fall back to 1024; 512 by 768 passes
// through; model parameters 40 and 2.5 replace 9 and 1.0; zeros count as unset; the string "40" is
// not taken as a number and a negative scale is ignored.
TEST_F(ImageToolTest, SizeStepsAndScaleComeFromArgumentsAndModelParameters) {
  struct Case {
    Json args;
    Json parameters;
    std::string size;
    int steps;
    double cfg;
  } cases[] = {
      {{{"prompt", "p"}, {"width", 0}, {"height", -5}}, Json::object(), "1024x1024", 9, 1.0},
      {{{"prompt", "p"}, {"width", 512}, {"height", 768}}, Json::object(), "512x768", 9, 1.0},
      {{{"prompt", "p"}}, {{"default_steps", 40}, {"cfg_scale", 2.5}}, "1024x1024", 40, 2.5},
      {{{"prompt", "p"}}, {{"default_steps", 0}, {"cfg_scale", 0}}, "1024x1024", 9, 1.0},
      {{{"prompt", "p"}}, {{"default_steps", "40"}, {"cfg_scale", -1}}, "1024x1024", 9, 1.0},
  };
  for (const Case& c : cases) {
    runtime::ModelInfo model = Image("zimage-turbo", "zimage-ov");
    model.Parameters = c.parameters;
    zimage_->SetModels({model});
    // SetModels changes what the fake reports; the refresh brings that into the manager's catalog,
    // so that the call works with this row's parameters and not the previous row's.
    h_.mgr->Lookup().RefreshRuntimeModelCatalog(base::Context(), "zimage-ov");
    const Json result = Call("zimage-turbo", c.args);
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result["size"], c.size);
    const auto p = LastRequest();
    EXPECT_EQ(p.Size, c.size) << c.args.dump();
    EXPECT_EQ(p.Steps, c.steps) << c.parameters.dump();
    EXPECT_EQ(p.CfgScale, c.cfg) << c.parameters.dump();
  }
}

TEST_F(ImageToolTest, StoresOnlyTheFirstPictureInEitherForm) {
  // The first result carries base64 data and the second a URL. The hex escape ends at "j", so the
  // data starts with the bytes FF D8, the JPEG start marker, which is why a .jpg name is expected.
  zimage_->SetImageResults(std::vector<runtime::ImageResult>{{"", base::Base64Encode("\xFF\xD8jpeg")},
                                                             {"/outputs/a.gif", ""}});
  Json result = Call("zimage-turbo", {{"prompt", "p"}});
  ASSERT_EQ(result["success"], true) << result.dump();
  EXPECT_TRUE(base::HasSuffix(result["url"].get<std::string>(), ".jpg"));
  EXPECT_EQ(CachedFiles().size(), 1u);
  // No download at all shows that the second result was dropped before fetching, not merely left
  // out of the answer.
  EXPECT_EQ(server_.CountPath("/outputs/a.gif"), 0u);

  // A result without a picture is a success without a URL.
  zimage_->SetImageResults(std::vector<runtime::ImageResult>{{"", ""}});
  result = Call("zimage-turbo", {{"prompt", "p"}});
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["url"], "");
}

TEST_F(ImageToolTest, EveryFailureIsAResultObject) {
  auto fail = [](std::string error) { return Json({{"success", false}, {"error", std::move(error)}}); };
  EXPECT_EQ(generateImageWithModel(base::Context(), nullptr, "zimage-turbo", {.Prompt = "p"}),
            fail("Image generation service not initialized. Please ensure the application is properly configured."));
  EXPECT_EQ(Call("nope", {{"prompt", "p"}}),
            fail("Model nope not found. Please ensure the image generation model is installed."));
  EXPECT_EQ(Call("absent", {{"prompt", "p"}}), fail("Model absent is not installed. Please install it first."));
  // Both refusals above, unknown model and model not installed, must come before any start is
  // attempted.
  EXPECT_TRUE(zimage_->ModelStarts().empty());
  // This model is known and installed, so the call gets past those two checks and fails on what
  // its runtime can do.
  EXPECT_EQ(Call("plain", {{"prompt", "p"}}), fail("Runtime sd-cpp does not support image generation."));

  zimage_->SetImageResults(base::Err("engine down"));
  EXPECT_EQ(Call("zimage-turbo", {{"prompt", "p"}}), fail("Image generation failed: engine down"));
  // An empty list is a failure, unlike a list holding one blank result, which the previous test
  // accepts as a success.
  zimage_->SetImageResults(std::vector<runtime::ImageResult>{});
  EXPECT_EQ(Call("zimage-turbo", {{"prompt", "p"}}), fail("No image generated."));
  // The server has no response registered for this path, so generation succeeds and the download
  // fails. Only the start of the message is compared because the port in it changes from run to
  // run.
  zimage_->SetImageResults(std::vector<runtime::ImageResult>{{"/outputs/missing.gif", ""}});
  const Json uncached = Call("zimage-turbo", {{"prompt", "p"}});
  EXPECT_EQ(uncached["success"], false);
  EXPECT_TRUE(base::HasPrefix(uncached["error"].get<std::string>(),
                              "Failed to cache generated image: download image \"http://localhost:"))
      << uncached.dump();
  EXPECT_TRUE(CachedFiles().empty());

  // A manager that is gone answers like one that was never there.
  auto tool = NewGenerateImageToolForModel(std::weak_ptr<InferenceManager>(), "zimage-turbo");
  auto r = dynamic_cast<agent::tool::CallableTool&>(*tool).Call(base::Context(), {{"prompt", "p"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["success"], false);
}

TEST_F(ImageToolTest, AFailedStartIsReported) {
  // The start error may be wrapped on its way up, so the test checks the prefix and looks for
  // "port busy" anywhere after it instead of comparing the full text.
  zimage_->SetStartModelResults({base::Err("port busy")});
  const Json result = Call("zimage-turbo", {{"prompt", "p"}});
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(base::HasPrefix(result["error"].get<std::string>(), "Failed to start image generation model: "))
      << result.dump();
  EXPECT_NE(result["error"].get<std::string>().find("port busy"), std::string::npos);
  // After a failed start there is no model to ask, so no generation request may be sent.
  EXPECT_TRUE(zimage_->ImageRequests().empty());
}

}  // namespace
}  // namespace brindell::manager
