// The image endpoints over the real stable-diffusion.cpp runtime, whose
// sd-server is the scripted fake engine: generation with LoRAs into the image
// cache with sidecars, the history, the cache file routes, image-to-image and
// its refusals, the local preview's folders, cache URLs, pasted images, and
// the LoRA matching against the list a child reports.
#include "api/openai/images/images.h"
#include "api/openai/images/routes.h"

#include "api/openai/test_util.h"
#include "api/openai/images/paste_image.h"
#include "base/crypto.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "runtime/contract/media_input.h"
#include "testing/http/fake_server.h"
#include "testing/sd_cpp/sd_models.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A PNG signature and an 8-bit RGB header chunk: enough for every reader of the size.
std::string PNG(std::uint32_t w, std::uint32_t h) {
  // PNG stores its integers high byte first, so the value is split by shifts rather than copied
  // from memory. A width of 64 becomes the bytes 00 00 00 40 on a host of either byte order.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The lengths given to std::string matter because both literals hold or may hold NUL bytes, at
  // which a plain C string would end. The header chunk announces 13 bytes: 4 of width, 4 of height
  // and the 5 that follow. The closing be(0) fills the place of the chunk's checksum, so the whole
  // result is 8 + 4 + 4 + 13 + 4 = 33 bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string("\x08\x02\0\0\0", 5) +
         be(0);
}

// One entry of the fake engine's script. Replies are given in order, and a route with a single
// reply repeats it: the first test below calls txt2img twice against one scripted reply.
Json Route(const std::string& method, const std::string& path, Json replies) {
  return {{"method", method}, {"path", path}, {"replies", std::move(replies)}};
}

// A transport error is recorded as a test failure and an empty response is returned, so the caller
// runs on and its own status check fails too, instead of the helper dereferencing a missing
// result. The context bounds the wait, so a server that hangs fails the test rather than blocking
// it.
net::FullResponse Send(const std::string& method, const std::string& url, net::Header header = {}) {
  net::Client client;
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.header = std::move(header);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto r = client.Do(ctx, req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : net::FullResponse{};
}

// With exceptions turned off, a body that is not JSON gives a discarded value here rather than a
// parse exception.
Json BodyOf(const net::FullResponse& r) { return Json::parse(r.body, nullptr, false); }

// Gives a test its own engine script, models, cache and API server under one temporary root, so
// counts of cached files and of engine requests start from zero in each test.
class ImagesSDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is wrapped in an object under "data", and one of its paths uses a backslash, so the
    // tests cover both that shape and separator conversion. The txt2img reply holds two images
    // whatever "n" asks for; a generation that goes through therefore adds four files to the
    // cache, two images and two sidecars.
    routes_ = Json::array({Route("GET", "/sdapi/v1/loras",
                                 {{{"json", {{"data", {{{"name", "MyStyle"}, {"path", "loras/mystyle.safetensors"}},
                                                       {{"name", "anime"}, {"path", "loras\\anime.safetensors"}}}}}}}}),
                           Route("POST", "/sdapi/v1/txt2img",
                                 {{{"json", {{"images", {base::Base64Encode(PNG(64, 48)), base::Base64Encode(PNG(8, 8))}}}}}}),
                           Route("POST", "/sdapi/v1/img2img", {{{"json", {{"images", {base::Base64Encode(PNG(32, 32))}}}}}})});
    // The three models differ in what they declare: both modes, text-to-image alone, and nothing.
    // The last one lets the refusal table check that a missing declaration counts as no support
    // for image-to-image. If the build fails, the assertion leaves SetUp and served_ stays null,
    // but GoogleTest then skips the test body.
    ASSERT_TRUE(sd_.Build({{"zimage-turbo", {"text-to-image", "image-to-image"}},
                           {"t2i-only", {"text-to-image"}},
                           {"undeclared", {}}},
                          routes_));
    // The paste folder lies under the same root as the cache, but outside it, so the preview test
    // can tell the two allowed folders from a third one.
    served_ = std::make_unique<testutil::ServedAPI>(sd_.mgr(), APIOptions{.paste_dir = (sd_.root() / "paste").string()});
  }
  fs::path Cache() const { return sd_.root() / "cache" / "images"; }
  // The error_code overload turns a cache folder that does not exist yet into an empty list
  // instead of an exception. The names are sorted because directory iteration has no defined
  // order.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Cache(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Json routes_;
  testkit::SDModels sd_;
  // Declared after sd_ so that it is destroyed first: the server uses the manager that sd_
  // provides and must be gone before it.
  std::unique_ptr<testutil::ServedAPI> served_;
};

TEST_F(ImagesSDTest, GenerationWithLorasWritesCacheFilesSidecarsAndHistory) {
  // Two spellings that need normalising before they match. "./MyStyle" loses its "./" and its case
  // and becomes "mystyle", the first entry's name and stem; the second is trimmed, lower-cased and
  // given "/" to become "loras/anime.safetensors".
  Json loras = {{{"path", "./MyStyle"}}, {{"path", " Loras\\ANIME.SAFETENSORS "}, {"multiplier", 0.5}}};
  auto r = served_->Post("/v1/images/generations", {{"model", "zimage-turbo"},
                                                    {"prompt", "a cat"},
                                                    {"workspace_id", "ws1"},
                                                    {"seed", -1},
                                                    {"n", 2},
                                                    {"loras", loras}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json answer = BodyOf(r);
  ASSERT_EQ(answer["data"].size(), 2u) << r.body;
  // A generated name carries 32 lower-case hex digits; the match covers the whole name, so a path
  // remnant or a second extension would fail it.
  const std::regex cached(R"(image_[0-9a-f]{32}\.png)");
  std::vector<std::string> names;
  for (const auto& d : answer["data"]) {
    const std::string url = d["url"];
    EXPECT_THAT(url, StartsWith(served_->URL("/v1/images/cache/image_")));
    EXPECT_FALSE(d.contains("b64_json"));
    // The last URL segment is also the file name in the cache, which is how the test later finds
    // the sidecar on disk.
    names.push_back(url.substr(url.rfind('/') + 1));
    EXPECT_TRUE(std::regex_match(names.back(), cached)) << names.back();
  }
  EXPECT_EQ(CacheFiles().size(), 4u);  // two images, two sidecars

  // The child got the reported paths of the LoRAs it lists, with their weights.
  auto sent = sd_.Requests("/sdapi/v1/txt2img");
  // Asking for two images makes one engine call, not two: both images come out of the same reply.
  ASSERT_EQ(sent.size(), 1u);
  Json body = Json::parse(sent[0]["body"].get<std::string>());
  // The first LoRA was sent without a weight and goes out with 0.8, the second keeps its 0.5. Both
  // paths are the child's own spelling with "/" separators, not the text of the client.
  EXPECT_EQ(body["lora"], Json::parse(R"([{"path":"loras/mystyle.safetensors","multiplier":0.8,"is_high_noise":false},
    {"path":"loras/anime.safetensors","multiplier":0.5,"is_high_noise":false}])"));
  EXPECT_EQ(body["seed"], -1);
  // A cfg_scale the client left out is left out of the engine request as well, so the engine's own
  // default applies; sending 0 would be a different request. The sidecar records the same absence
  // as null further down.
  EXPECT_FALSE(body.contains("cfg_scale"));

  // The sidecar's name is the full image name plus ".json", so image_<hex>.png has
  // image_<hex>.png.json beside it.
  auto sidecar = base::ReadFile(Cache() / (names[0] + ".json"));
  ASSERT_TRUE(sidecar);
  Json meta = Json::parse(*sidecar);
  EXPECT_EQ(meta["prompt"], "a cat");
  EXPECT_EQ(meta["model"], "zimage-turbo");
  EXPECT_EQ(meta["mode"], "text-to-image");
  EXPECT_EQ(meta["workspace_id"], "ws1");
  EXPECT_GT(meta["created_at"].get<std::int64_t>(), 0);
  const Json& settings = meta["settings"];
  // Pins the whole set of recorded settings: adding or dropping a member changes the sidecar
  // format and has to be reflected here.
  EXPECT_EQ(settings.size(), 13u) << settings.dump();
  // The sidecar keeps the client's spelling, blanks and missing weight included, although the
  // engine got resolved paths.
  EXPECT_EQ(settings["loras"], loras);  // as sent
  EXPECT_EQ(settings["seed"], -1);
  EXPECT_TRUE(settings["cfg_scale"].is_null());
  EXPECT_EQ(settings["n"], 2);

  // A later request of another workspace answers base64; an image the agent
  // tool left without sidecar is listed by its file time and never matches a filter.
  r = served_->Post("/v1/images/generations",
                    {{"model", "zimage-turbo"}, {"prompt", "a dog"}, {"workspace_id", "ws2"}, {"response_format", "b64_json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyOf(r)["data"][0]["b64_json"], base::Base64Encode(PNG(64, 48)));
  ASSERT_TRUE(base::WriteFileAtomic(Cache() / "image_1_2.png", PNG(4, 4)));
  // Dating the file an hour back puts it behind the four generated images, which makes its place
  // at index 4 certain.
  fs::last_write_time(Cache() / "image_1_2.png", fs::file_time_type::clock::now() - 1h);

  auto history = [&](const std::string& query) {
    auto h = Send("GET", served_->URL("/v1/images/history" + query));
    EXPECT_EQ(h.status, 200) << h.body;
    return BodyOf(h)["data"];
  };
  Json all = history("");
  // Two images of the first request, two of the second and the one written by hand. The second
  // request asked for base64, yet its images are cached and listed too.
  ASSERT_EQ(all.size(), 5u) << all.dump();
  EXPECT_EQ(all[0]["workspace_id"], "ws2");
  EXPECT_EQ(all[4]["filename"], "image_1_2.png");
  EXPECT_FALSE(all[4].contains("prompt"));
  // Newest first, compared with "greater or equal" because images of one request can share a
  // millisecond.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i - 1]["created_at"].get<std::int64_t>(), all[i]["created_at"].get<std::int64_t>());
  }
  // The filter value is decoded and trimmed, so "%20ws1%20" finds "ws1", and a limit that is no
  // number is ignored instead of being refused.
  Json ws1 = history("?workspace_id=%20ws1%20&limit=abc");
  ASSERT_EQ(ws1.size(), 2u);
  for (const auto& item : ws1) {
    EXPECT_EQ(item["prompt"], "a cat");
    EXPECT_EQ(item["mode"], "text-to-image");
    EXPECT_THAT(item["url"].get<std::string>(), StartsWith(served_->URL("/v1/images/cache/")));
  }
  // A set, because the order of two images made by the same request is not part of what is
  // checked. The sizes come from the headers built by PNG(); a missing width or height would show
  // up as 0.
  std::set<std::string> sizes;
  for (const auto& item : ws1) {
    sizes.insert(std::to_string(item.value("width", 0)) + "x" + std::to_string(item.value("height", 0)));
  }
  EXPECT_EQ(sizes, (std::set<std::string>{"64x48", "8x8"}));
  EXPECT_EQ(history("?limit=1").size(), 1u);
  // Zero means no limit, not an empty list.
  EXPECT_EQ(history("?limit=0").size(), 5u);
}

TEST_F(ImagesSDTest, CacheFilesAreServedWithRangesAndDeleted) {
  auto r = served_->Post("/v1/images/generations", {{"model", "zimage-turbo"}, {"prompt", "a cat"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = BodyOf(r)["data"][0]["url"];
  const std::string name = url.substr(url.rfind('/') + 1);

  net::Header range;
  // Range bounds are inclusive: 0-3 is four bytes, exactly the first four of the signature. The
  // total in Content-Range is the size of the whole file, here 33.
  range.Set("Range", "bytes=0-3");
  auto part = Send("GET", url, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "\x89PNG");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-3/" + std::to_string(PNG(64, 48).size()));
  EXPECT_EQ(Send("GET", url).body, PNG(64, 48));

  auto del = Send("DELETE", url);
  EXPECT_EQ(del.status, 200);
  // The answer is compared as a whole, so an extra member would fail the test as well.
  EXPECT_EQ(BodyOf(del), (Json{{"deleted", true}, {"filename", name}}));
  EXPECT_FALSE(fs::exists(Cache() / name));
  // The sidecar has to go with its image; left behind, it would describe a file that no longer
  // exists.
  EXPECT_FALSE(fs::exists(Cache() / (name + ".json")));
  // A second delete is told apart from the first: the name is still well formed, so the answer is
  // 404 and not the 400 of a bad name.
  EXPECT_EQ(Send("DELETE", url).status, 404);
  EXPECT_EQ(Send("GET", url).status, 404);

  // A sidecar-less image is deleted too; names that are no cache image are refused.
  ASSERT_TRUE(base::WriteFileAtomic(Cache() / "IMAGE_1_2.PNG", PNG(1, 1)));
  // The extension is recognised without regard to letter case, and a missing sidecar does not turn
  // the delete into an error.
  EXPECT_EQ(Send("DELETE", served_->URL("/v1/images/cache/IMAGE_1_2.PNG")).status, 200);
  // The first name has the shape of a sidecar, so sidecars cannot be read or deleted through this
  // route. The last two decode to "../image_1.png" and "a\b.png": the check has to see the decoded
  // name, because the separators are hidden in the escaped one. None of these files needs to
  // exist, since the name alone decides.
  for (const char* bad : {"x.png.json", "notes.txt", "..%2Fimage_1.png", "a%5Cb.png"}) {
    for (const char* method : {"GET", "DELETE"}) {
      auto refused = Send(method, served_->URL(std::string("/v1/images/cache/") + bad));
      EXPECT_EQ(refused.status, 400) << method << " " << bad;
      EXPECT_EQ(testutil::ErrorOf(refused)["code"], "invalid_filename") << method << " " << bad;
    }
  }
}

TEST_F(ImagesSDTest, ImageToImageAndItsRefusals) {
  const std::string input = "data:image/png;base64," + base::Base64Encode(PNG(16, 16));
  // The body leaves out "denoising_strength", which ImageEditRequest holds as a plain number and
  // not as an optional.
  auto r = served_->Post("/v1/images/img2img", {{"model", "zimage-turbo"},
                                                {"prompt", "make it blue"},
                                                {"image", input},
                                                {"mask", "m"},
                                                {"extra_images", {input, input}},
                                                {"workspace_id", "w"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string url = BodyOf(r)["data"][0]["url"];
  auto meta = Json::parse(*base::ReadFile(Cache() / (url.substr(url.rfind('/') + 1) + ".json")));
  EXPECT_EQ(meta["mode"], "image-to-image");
  // The sidecar reduces the input pictures to facts about them: a flag for the mask and a count
  // for the extra images, not their data.
  EXPECT_EQ(meta["settings"]["has_mask"], true);
  EXPECT_EQ(meta["settings"]["extra_images"], 2);
  // Unlike cfg_scale of a generation, which is null when absent, this unsent value is recorded as
  // 0.
  EXPECT_EQ(meta["settings"]["denoising_strength"], 0);
  EXPECT_EQ(meta["settings"].size(), 10u);
  auto sent = sd_.Requests("/sdapi/v1/img2img");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>())["prompt"], "make it blue");

  // The rows also fix the order of the checks. On "/v1/images/edits" an empty image gives
  // invalid_request while a complete body gives feature_not_available, so the body is validated
  // before the feature is refused. A generation without a model passes validation and fails at the
  // lookup, which is why its message ends in an empty name.
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"/v1/images/img2img", {{"model", "t2i-only"}, {"prompt", "p"}, {"image", input}}, 400, "invalid_model_capability",
       "Model 't2i-only' does not support image-to-image. Use models with 'image-to-image' capability."},
      {"/v1/images/img2img", {{"model", "undeclared"}, {"prompt", "p"}, {"image", input}}, 400,
       "invalid_model_capability",
       "Model 'undeclared' does not support image-to-image. Use models with 'image-to-image' capability."},
      {"/v1/images/img2img", {{"model", "zimage-turbo"}, {"prompt", "p"}}, 400, "invalid_request", ""},
      {"/v1/images/img2img", {{"model", "nope"}, {"prompt", "p"}, {"image", input}}, 404, "model_not_found",
       "Model not found: nope"},
      {"/v1/images/img2img", {{"model", "zimage-turbo"}, {"prompt", "p"}, {"image", input}, {"loras", {{{"path", "gone"}}}}},
       400, "invalid_lora_path", "invalid lora path: gone"},
      {"/v1/images/edits", {{"model", "zimage-turbo"}, {"prompt", "p"}, {"image", input}}, 400, "feature_not_available",
       "Image editing is temporarily unavailable. Image-to-image remains available."},
      {"/v1/images/edits", {{"model", "zimage-turbo"}, {"prompt", "p"}, {"image", ""}}, 400, "invalid_request", ""},
      {"/v1/images/generations", {{"model", "zimage-turbo"}, {"prompt", ""}}, 400, "invalid_request", ""},
      {"/v1/images/generations", {{"prompt", "p"}}, 404, "model_not_found", "Model not found: "},
      {"/v1/images/generations", {{"model", "zimage-turbo"}, {"prompt", "p"}, {"loras", {{{"path", "nope"}}}}}, 400,
       "invalid_lora_path", "invalid lora path: nope"},
  };
  for (const auto& c : cases) {
    auto refused = served_->Post(c.path, c.body);
    EXPECT_EQ(refused.status, c.status) << c.path << " " << c.body.dump() << ": " << refused.body;
    Json err = testutil::ErrorOf(refused);
    EXPECT_EQ(err["code"], c.code) << c.body.dump();
    // For a body that fails validation just the prefix is compared, as the rest of the message is
    // the cause reported by the validation; the empty message in those rows is never used.
    if (c.code == "invalid_request") {
      EXPECT_THAT(err["message"].get<std::string>(), StartsWith("Invalid request: "));
    } else {
      EXPECT_EQ(err["message"], c.message) << c.body.dump();
    }
  }
  // Refusals before the runtime start nothing: only the first model ever ran.
  EXPECT_EQ(sd_.mgr()->GetRunningModelStatus("t2i-only"), "stopped");
  // Neither model was launched by its refusal, which shows that the capability check comes before
  // any start.
  EXPECT_EQ(sd_.mgr()->GetRunningModelStatus("undeclared"), "stopped");
}

TEST_F(ImagesSDTest, AnEnginesRefusalOfTheInputIsTheClientsAndItsFailureTheServers) {
  // sd-server refuses the first of each and fails the next.
  sd_.Script(Json::array(
      {Route("GET", "/sdapi/v1/loras", {{{"json", {{"data", Json::array()}}}}}),
       Route("POST", "/sdapi/v1/txt2img",
             {{{"status", 400}, {"json", {{"error", "width must be a multiple of 8"}}}},
              {{"status", 500}, {"body", "out of memory"}}}),
       Route("POST", "/sdapi/v1/img2img", {{{"status", 400}, {"body", "cannot decode the init image"}}})}));
  const std::string input = "data:image/png;base64," + base::Base64Encode(PNG(16, 16));
  // The order of the rows matters: the first two send the same request and differ in the scripted
  // reply they meet, 400 and then 500. The expected messages also show where the cause comes from:
  // the "error" member when the engine answers JSON, otherwise the body text as it is.
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"/v1/images/generations", {{"model", "zimage-turbo"}, {"prompt", "p"}}, 400, "invalid_request",
       "Image generation failed: the engine refused the input (status 400): width must be a multiple of 8"},
      {"/v1/images/generations", {{"model", "zimage-turbo"}, {"prompt", "p"}}, 500, "generation_failed",
       "Image generation failed: backend returned status 500: out of memory"},
      {"/v1/images/img2img", {{"model", "zimage-turbo"}, {"prompt", "p"}, {"image", input}}, 400, "invalid_image",
       "Image-to-image failed: the engine refused the input (status 400): cannot decode the init image"},
  };
  for (const auto& c : cases) {
    auto r = served_->Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    Json err = testutil::ErrorOf(r);
    EXPECT_EQ(err["code"], c.code) << r.body;
    // The error type follows the status: a refusal of the input is reported as the client's error,
    // an engine failure as the server's.
    EXPECT_EQ(err["type"], c.status == 400 ? "invalid_request_error" : "server_error") << r.body;
    EXPECT_EQ(err["message"], c.message) << r.body;
  }
}

TEST_F(ImagesSDTest, LocalPreviewShowsOnlyFilesOfTheAllowedFolders) {
  // Nothing has been generated in this test, so the folders have to be created before files can be
  // placed in them.
  fs::create_directories(Cache());
  fs::create_directories(sd_.root() / "paste");
  fs::create_directories(sd_.root() / "outside");
  // A folder whose name passes the extension check, so that its refusal must come from looking at
  // what the path is.
  fs::create_directories(Cache() / "dir.png");
  ASSERT_TRUE(base::WriteFileAtomic(Cache() / "a.png", PNG(2, 2)));
  ASSERT_TRUE(base::WriteFileAtomic(sd_.root() / "paste" / "p.jpg", "\xFF\xD8\xFF"));
  ASSERT_TRUE(base::WriteFileAtomic(sd_.root() / "outside" / "secret.png", "secret"));
  // The link itself lies in the cache and has an image name; only resolving it reveals a target
  // outside.
  fs::create_symlink(sd_.root() / "outside" / "secret.png", Cache() / "link.png");
  // The parent-folder row starts with the cache path and still leaves it: from <root>/cache/images
  // two steps up give <root>, so it ends at <root>/outside/secret.png. Comparing path prefixes
  // without resolving them would let it pass. The relative path and the ".txt" name get 400, as
  // requests that are malformed rather than forbidden.
  struct Case {
    fs::path path;
    int status;
  } cases[] = {
      {Cache() / "a.png", 200},
      {sd_.root() / "paste" / "p.jpg", 200},
      {sd_.root() / "outside" / "secret.png", 403},
      {Cache() / "link.png", 403},                       // a link out of the cache
      {Cache() / ".." / ".." / "outside" / "secret.png", 403},
      {sd_.root() / "outside" / "missing.png", 403},     // outside answers alike, present or not
      {Cache() / "missing.png", 404},
      {Cache() / "dir.png", 400},
      {"relative/a.png", 400},
      {Cache() / "a.txt", 400},
  };
  for (const auto& c : cases) {
    // The path has to be escaped because it travels as a query value, where characters such as "&"
    // or "+" would change its meaning.
    auto r = Send("GET", served_->URL("/v1/images/local-preview?path=" + net::QueryEscape(c.path.string())));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 200) {
      EXPECT_NE(r.body, "secret");
    }
  }

  // The cache's own route follows links alike: only to a file in the cache.
  fs::create_symlink(Cache() / "a.png", Cache() / "inner.png");
  struct ByName {
    const char* name;
    int status;
  } by_name[] = {{"a.png", 200}, {"inner.png", 200}, {"link.png", 403}, {"missing.png", 404}};
  for (const auto& c : by_name) {
    auto r = Send("GET", served_->URL(std::string("/v1/images/cache/") + c.name));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body, "secret") << c.name;
  }
}

// A model of the Z-Image kind (answers with URLs on its own server), already
// running on the port of a loopback fake that serves its outputs.
TEST(ImageResults, URLResultsAreFetchedAndAnEmptyResultFailsTheRequest) {
  testutil::TempDir dir;
  testkit::FakeServer child;
  child.Respond("GET", "/outputs/a.png", {.body = PNG(5, 5), .content_type = "image/png"});
  // Held through a shared pointer that the factory below also captures, so the test can change the
  // scripted results and read the recorded requests while the manager uses the same object.
  auto zimage = std::make_shared<testkit::FakeImageRuntime>("zimage-ov");
  // The model carries the fake server's port, which is where a result URL without a host is
  // fetched from.
  zimage->SetModels({testutil::MediaModel("zimage", "zimage-ov", "image-generation", child.port())});
  config::Config cfg;
  cfg.General.DataDir = (dir.path() / "data").string();
  cfg.General.CacheDir = (dir.path() / "cache").string();
  manager::ManagerOptions options;
  options.create_runtime = [zimage](const runtime::Name& kind,
                                    const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind == "zimage-ov") return std::shared_ptr<runtime::Runtime>(zimage);
    return base::Err("runtime builder not registered for {}", kind);
  };
  options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
  // A fixed vendor keeps the test independent of the hardware it runs on.
  options.detect_vendor = [] { return std::string("cpu"); };
  auto mgr = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
  ASSERT_TRUE(mgr->registerDefaultRuntimes());
  testutil::ServedAPI served(mgr);
  const fs::path cache = dir.path() / "cache" / "images";
  // Counts images and sidecars together. With the error_code a folder that does not exist yet
  // counts as 0.
  auto files = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(cache, ec), fs::directory_iterator());
  };

  // The result holds a path and no image data. The bytes are fetched from the child and then
  // encoded, since the client asked for base64.
  zimage->SetImageResults(std::vector<runtime::ImageResult>{{"/outputs/a.png", ""}});
  auto r = served.Post("/v1/images/generations", {{"model", "zimage"}, {"prompt", "p"}, {"response_format", "b64_json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(BodyOf(r)["data"][0]["b64_json"], base::Base64Encode(PNG(5, 5)));
  // One image and its sidecar: a base64 answer is cached like a URL answer.
  EXPECT_EQ(files(), 2);

  // The first image stays cached when a later result of the request is empty.
  zimage->SetImageResults(std::vector<runtime::ImageResult>{{"", base::Base64Encode(PNG(2, 2))}, {"", ""}});
  r = served.Post("/v1/images/generations", {{"model", "zimage"}, {"prompt", "p"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(testutil::ErrorOf(r)["code"], "cache_error");
  EXPECT_EQ(testutil::ErrorOf(r)["message"], "Failed to cache image");
  // Two files from the first request plus the image and sidecar of this one's first result;
  // caching is not rolled back when the request fails.
  EXPECT_EQ(files(), 4);

  zimage->SetImageResults(std::vector<runtime::ImageResult>{});
  r = served.Post("/v1/images/generations", {{"model", "zimage"}, {"prompt", "p"}});
  EXPECT_EQ(r.status, 200);
  // No results at all is a success with an empty array, in contrast to a result that is present
  // but empty, which fails the request. Comparing with Json::array() also rules out null.
  EXPECT_EQ(BodyOf(r)["data"], Json::array());

  // LoRAs, even blank ones, only go to stable-diffusion.cpp.
  const auto calls = zimage->ImageRequests().size();
  // imageLoraRequestsToRuntime would drop this blank path and leave an empty list, so the refusal
  // has to look at the list as requested and not at the converted one.
  r = served.Post("/v1/images/generations", {{"model", "zimage"}, {"prompt", "p"}, {"loras", {{{"path", " "}}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testutil::ErrorOf(r)["code"], "lora_runtime_not_supported");
  // The count taken before the request must not move: the refusal comes before the runtime is
  // asked to draw.
  EXPECT_EQ(zimage->ImageRequests().size(), calls);
  EXPECT_EQ(zimage->ImageRequests().back().params.Prompt, "p");
}

TEST(ImageCacheURL, UsesTheValidatedHostAndNeverTheWildcardAddress) {
  testutil::TempDir dir;
  config::Config cfg;
  cfg.General.DataDir = dir.path().string();  // the manager keeps its catalogue there
  cfg.API.Port = 9000;
  cfg.API.LanAccessible = true;
  manager::ManagerOptions options;
  options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
  auto mgr = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
  // Just the address in trusted_proxies may state the client's scheme; the fourth and fifth rows
  // below differ in nothing but the peer.
  OpenAICompatibleAPI api(mgr, nullptr, APIOptions{.paste_dir = "/tmp/unused", .trusted_proxies = {"10.0.0.9"}});
  struct Case {
    std::string host;
    std::string peer;
    std::string forwarded_proto;
    bool tls;
    std::string want;
  } cases[] = {
      {"", "127.0.0.1", "", false, "http://127.0.0.1:9000/v1/images/cache/a%20b.png"},
      {"0.0.0.0:9000", "127.0.0.1", "", false, "http://127.0.0.1:9000/v1/images/cache/a%20b.png"},
      {"evil.example/x?", "127.0.0.1", "", false, "http://127.0.0.1:9000/v1/images/cache/a%20b.png"},
      {"box.lan:9000", "192.168.1.5", "https", false, "http://box.lan:9000/v1/images/cache/a%20b.png"},
      {"box.lan:9000", "10.0.0.9", "https", false, "https://box.lan:9000/v1/images/cache/a%20b.png"},
      {"[::1]:9000", "::1", "", true, "https://[::1]:9000/v1/images/cache/a%20b.png"},
  };
  for (const auto& c : cases) {
    net::Request r;
    r.host = c.host;
    r.remote_ip = c.peer;
    r.tls = c.tls;
    if (!c.forwarded_proto.empty()) r.header.Set("X-Forwarded-Proto", c.forwarded_proto);
    EXPECT_EQ(api.images().buildImageCacheURL(&r, "a b.png"), c.want) << c.host << " from " << c.peer;
  }
  // Without a request there is no host to use, and the fallback address is taken rather than the
  // null pointer followed.
  EXPECT_EQ(api.images().buildImageCacheURL(nullptr, "x.png"), "http://127.0.0.1:9000/v1/images/cache/x.png");
}

TEST(PastedImages, StoresThePasteInAPrivateFolderAndPrunesOldOnes) {
  testutil::TempDir dir;
  const fs::path paste = dir.path() / "paste";
  // Pasting needs no models, so the API is served with a null manager.
  testutil::ServedAPI served(nullptr, APIOptions{.paste_dir = paste.string()});
  const std::string png = PNG(3, 3);

  // The claimed type contradicts the content on purpose. The answer's mime_type comes from the
  // bytes and is image/png, while the extension follows the claim and is jpg.
  auto r = served.Post("/v1/images/paste-temp",
                       {{"data", "data:image/png;base64," + base::Base64Encode(png)}, {"mime_type", "image/jpeg"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = BodyOf(r);
  EXPECT_EQ(out["mime_type"], "image/png");
  EXPECT_EQ(out["size"], png.size());
  const std::string name = out["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(paste-\d+-\d{6}\.jpg)"))) << name;
  EXPECT_EQ(fs::path(out["path"].get<std::string>()), paste / name);
  EXPECT_EQ(*base::ReadFile(paste / name), png);
  struct stat st;
  ASSERT_EQ(::stat(paste.c_str(), &st), 0);
  // The folder did not exist before, so these are the permissions the paste itself gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((paste / name).c_str(), &st), 0);
  // Checks the group and other bits alone: no one but the owner gets access, whatever the owner's
  // own bits are.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // A day-old paste goes with the next one; a younger one and a folder stay.
  ASSERT_TRUE(base::WriteFileAtomic(paste / "old.png", png));
  ASSERT_TRUE(base::WriteFileAtomic(paste / "young.png", png));
  fs::create_directories(paste / "sub");
  const auto now = fs::file_time_type::clock::now();
  // 25 and 23 hours lie on either side of the one-day limit. The folder is as old as the file that
  // goes, so its survival shows that pruning passes over folders and is not a matter of age.
  fs::last_write_time(paste / "old.png", now - 25h);
  fs::last_write_time(paste / "young.png", now - 23h);
  fs::last_write_time(paste / "sub", now - 25h);
  // This paste has no data-URL head and no claimed type, so the extension comes from the file
  // name, in lower case.
  r = served.Post("/v1/images/paste-temp", {{"data", base::Base64Encode(png)}, {"filename", "Shot.JPEG"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(base::HasSuffix(BodyOf(r)["name"].get<std::string>(), ".jpeg"));
  EXPECT_FALSE(fs::exists(paste / "old.png"));
  EXPECT_TRUE(fs::exists(paste / "young.png"));
  EXPECT_TRUE(fs::exists(paste / "sub"));

  // The start-up folder is what chat requests may name.
  EXPECT_EQ(served.api().context().imageSourcePolicy(runtime::MediaCaller::kNetworkClient).own_dirs,
            std::vector<std::string>{paste.string()});

  // The last row starts with a valid PNG header and is padded to one byte over the limit after
  // decoding, so size is its one reason for refusal. The PDF and SVG rows decode properly and fail
  // on their content, unlike the row that is not base64 at all.
  struct Case {
    Json body;
    int status;
    std::string code;
  } cases[] = {
      {Json{{"mime_type", "image/png"}}, 400, "invalid_request"},
      {Json{{"data", ""}}, 400, "invalid_request"},
      {Json{{"data", "not base64!"}}, 400, "invalid_image_data"},
      {Json{{"data", base::Base64Encode("%PDF-1.7 hello")}}, 400, "unsupported_image"},
      {Json{{"data", base::Base64Encode("<svg xmlns='http://www.w3.org/2000/svg'/>")}}, 400, "unsupported_image"},
      {Json{{"data", base::Base64Encode(png + std::string(kPastedImageMaxBytes + 1 - png.size(), '\0'))}}, 413,
       "image_too_large"},
  };
  // Counted after the accepted pastes and compared at the end: a refused paste must leave no file
  // behind, not even a partial one.
  const auto before = std::distance(fs::directory_iterator(paste), fs::directory_iterator());
  for (const auto& c : cases) {
    auto refused = served.Post("/v1/images/paste-temp", c.body);
    EXPECT_EQ(refused.status, c.status) << c.code;
    EXPECT_EQ(testutil::ErrorOf(refused)["code"], c.code);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(paste), fs::directory_iterator()), before);
}

TEST(PastedImages, APasteFolderOfSomeoneElseOrALinkIsRefused) {
  testutil::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "link");
  // The link leads to a folder of the same user and is refused all the same, because the check is
  // on the link and not on its target.
  EXPECT_FALSE(pasteImageTempDir((dir.path() / "link").string()));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "file", "x"));
  EXPECT_FALSE(pasteImageTempDir((dir.path() / "file").string()));
  // Our own folder left open to others is closed.
  fs::create_directories(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms::all);
  ASSERT_TRUE(pasteImageTempDir((dir.path() / "open").string()));
  // The folder starts as 0777 and ends as 0700. Masking with perms::all keeps special bits such as
  // set-group-ID out of the comparison.
  EXPECT_EQ(fs::status(dir.path() / "open").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(defaultPasteImageTempDir(), ::testing::HasSubstr("brindell_paste_images-"));
  // The image runtimes trust the same folder.
  EXPECT_EQ(defaultPasteImageTempDir(), runtime::PastedImageFolder());
}

TEST(PastedImages, ExtensionChoice) {
  // The choice goes from the claimed type to the file name's extension, then to the detected type,
  // and ends at "png". " IMAGE/TIF " is trimmed and lower-cased and gives "tiff", whereas the name
  // "shot.tif" keeps "tif". "shot.heic" has no accepted extension, so the detected type decides.
  // In "dir.png/shot" the dot belongs to the folder, which leaves the name without an extension
  // and yields "gif".
  struct Case {
    const char* claimed;
    const char* filename;
    const char* detected;
    const char* want;
  } cases[] = {
      {"image/jpeg", "", "image/png", "jpg"},   {" IMAGE/TIF ", "", "image/png", "tiff"},
      {"", "Shot.JPEG", "image/png", "jpeg"},   {"", "a.b/shot.tif", "image/png", "tif"},
      {"", "shot.heic", "image/png", "png"},    {"text/plain", "dir.png/shot", "image/gif", "gif"},
      {"", "", "image/x-icon", "ico"},          {"", "", "image/unknown", "png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pastedImageExtension(c.claimed, c.filename, c.detected), c.want) << c.claimed << "|" << c.filename;
  }
  // The explicit lengths keep the NUL bytes, at which a plain literal would be cut off.
  EXPECT_EQ(sniffImageContentType(std::string("\0\0\1\0", 4)), "image/x-icon");
  EXPECT_EQ(sniffImageContentType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  // WebP and WAVE share the RIFF container, so its first four bytes are not enough; the form name
  // at offset 8 tells them apart.
  EXPECT_EQ(sniffImageContentType(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), "application/octet-stream");
  EXPECT_EQ(sniffImageContentType("BM.."), "image/bmp");
}

TEST(ImageLoras, ConversionAndMatchingAgainstTheReportedList) {
  // An absent weight, a weight on a blank path and an explicit zero. The blank entry is dropped
  // despite its weight, and 0.0 has to survive as a real choice: treating zero as "not given"
  // would turn it into 0.8.
  std::vector<ImageLoraRequest> asked = {{" MyStyle ", std::nullopt}, {"  ", 1.0}, {"dir\\x.gguf", 0.0}};
  auto converted = imageLoraRequestsToRuntime(asked);
  ASSERT_EQ(converted.size(), 2u);
  EXPECT_EQ(converted[0].Path, "MyStyle");
  EXPECT_EQ(converted[0].Multiplier, 0.8);
  EXPECT_FALSE(converted[0].MultiplierSet);
  EXPECT_EQ(converted[1].Path, "dir/x.gguf");
  EXPECT_EQ(converted[1].Multiplier, 0.0);
  EXPECT_TRUE(converted[1].MultiplierSet);

  // The entries cover a path with blanks around it, a separate name, two files with the same stem
  // in different folders, and a name whose path is blank.
  const std::vector<sdCppLoraListItem> reported = {
      {"", " loras/mystyle.safetensors "}, {"Fancy", "a/dup.gguf"}, {"", "b\\dup.gguf"}, {"ghost", "  "}};
  // "dup" is the stem of both a/dup.gguf and b/dup.gguf and resolves to the later one; "a/dup"
  // names its folder and so reaches the first. "ghost" is reported but has no path to send, so it
  // fails like a name that is not in the list.
  struct Case {
    std::string path;
    std::string want;  // "" for a failure
  } cases[] = {
      {"MyStyle", "loras/mystyle.safetensors"},      {"./Loras\\MYSTYLE.SAFETENSORS", "loras/mystyle.safetensors"},
      {"mystyle.safetensors", "loras/mystyle.safetensors"}, {"dup", "b/dup.gguf"},  // the later item wins
      {"fancy", "a/dup.gguf"},                       {"a/dup", "a/dup.gguf"},
      {"ghost", ""},                                 {"other", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveSDCppLoraRequestPathsFromList({{c.path, 0.3, true}}, reported);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path;
      // The message repeats the path as the client wrote it, not its normalised key.
      EXPECT_EQ(got.error().message(), "invalid lora path: " + c.path);
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ((*got)[0].Path, c.want) << c.path;
    // Resolving replaces the path and nothing else; the weight and its flag pass through.
    EXPECT_EQ((*got)[0].Multiplier, 0.3);
    EXPECT_TRUE((*got)[0].MultiplierSet);
  }
  auto none = resolveSDCppLoraRequestPathsFromList({{"first", 0, false}, {"second", 0, false}}, {});
  ASSERT_FALSE(none);
  // Neither entry matches an empty list, and the error names the one that comes first in the
  // request.
  EXPECT_EQ(none.error().message(), "invalid lora path: first");
  auto closed = resolveSDCppLoraRequestPaths(base::Context(), 0, converted);
  ASSERT_FALSE(closed);
  // Port 0 cannot be a running child, so the fetch fails without a server being needed, and its
  // cause appears behind the prefix that resolveSDCppLoraRequestPaths adds.
  EXPECT_EQ(closed.error().message(), "failed to fetch sd-cpp lora list: invalid sd-cpp port");
}

TEST(ImageBase64, DecodesBareTextAndDataURLs) {
  // Blanks around the text are removed before decoding; "aGk=" holds the two bytes 0x68 0x69, with
  // "=" filling up the group of four.
  EXPECT_EQ(*decodeImageBase64("  aGk=  "), "hi");
  EXPECT_EQ(*decodeImageBase64("data:image/png;base64,aGk="), "hi");
  EXPECT_EQ(decodeImageBase64("  ").error().message(), "empty image data");
  EXPECT_FALSE(decodeImageBase64("data:text/plain,aGk="));  // no base64 head: the comma is decoded too
}

}  // namespace
}  // namespace brindell::api::openai
