// The image requests of SDCppRuntime against the fake engine as a running
// sd-server: text-to-image with its events and interruption, image-to-image
// from each input form, and the three shapes of an edit answer.
#include "base/crypto.h"
#include "platform/fs/folders.h"
#include "runtime/sd_cpp/test_util.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <thread>
#include <tuple>

namespace brindell::runtime::sd_cpp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Eventually;

// Builds just the start of a PNG: the 8-byte signature, the IHDR length and name, and the header
// data. There are no checksum and no pixels, which is enough where only the dimensions are read.
std::string RequestPNG(std::uint32_t w, std::uint32_t h) {
  // PNG numbers are big-endian, so 640 becomes the bytes 00 00 02 80.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // IHDR announces 13 bytes: 4 for the width, 4 for the height and the 5 zeros at the end.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(w) + be(h) + std::string(5, '\0');
}

// The replies are used in order, one for each request to the route, so a test lists them in the
// order of its calls. A route with a single reply also serves the requests that follow.
json Route(const std::string& method, const std::string& path, json replies) {
  return {{"method", method}, {"path", path}, {"replies", std::move(replies)}};
}

class SDCppRequestsTest : public SDCppRuntimeTest {
 protected:
  // Starts the model over a server answering routes. A vector, not a json:
  // a braced list of one json is an array on g++ but a copy on clang.
  void Serve(std::vector<json> routes) {
    // The script is handed over before StartModel, so the routes are in place when the server
    // comes up.
    fake_.Script(ServerScript({{"routes", json(std::move(routes))}}));
    port_ = testkit::FreeLoopbackPort();
    // In a helper a fatal assertion leaves only the helper, so the test body still runs on after a
    // failed start.
    ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), port_, json::object()));
  }
  // Gives the body of the latest request to path, so it has to be called before the next request
  // to the same path.
  json LastBody(const std::string& path) {
    auto reqs = fake_.Records("request", path);
    EXPECT_FALSE(reqs.empty()) << path;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded above
    // and a null body is returned instead of reading from an empty list.
    if (reqs.empty()) return nullptr;
    return json::parse(reqs.back().value("body", "null"));
  }
  int port_ = 0;
};

// Checks the request object alone, without a server.
TEST(SDTxt2ImgRequest, Body) {
  ImageGenerationParams p;
  p.Prompt = " a cat ";
  p.Size = "1024x768";
  p.SeedSet = true;
  p.Seed = -1;
  p.SamplingMethod = " euler ";
  // The three entries cover a multiplier that was not given, where 0 gives way to 0.8, a blank
  // path that is dropped, and a given multiplier that is kept.
  p.Loras = {{"loras\\style.safetensors", 0, false}, {"  ", 1, true}, {"b.safetensors", 0.5, true}};
  // Dumping and parsing again turns the ordered object into the tests' own json type, so the
  // comparison does not depend on the order of the keys.
  json j = json::parse(buildSDTxt2ImgRequest(p).dump());
  EXPECT_EQ(j, json::parse(R"({"prompt":" a cat ","width":1024,"height":768,"steps":9,"seed":-1,
    "sampling_method":"euler","lora":[{"path":"loras/style.safetensors","multiplier":0.8,"is_high_noise":false},
    {"path":"b.safetensors","multiplier":0.5,"is_high_noise":false}]})"));
  // Sizes that do not split into two pieces fall back to 512 on both sides. "768 x 768" does
  // split, but its pieces keep their spaces and do not read. "0x0" reads and is passed on as it
  // is.
  for (auto [size, w, h] : std::initializer_list<std::tuple<const char*, int, int>>{
           {"768", 512, 512}, {"1024X768", 512, 512}, {"1024x768x2", 512, 512},
           {"abcx640", 512, 640}, {"768 x 768", 512, 512}, {"0x0", 0, 0}}) {
    p.Size = size;
    json b = json::parse(buildSDTxt2ImgRequest(p).dump());
    EXPECT_EQ(b["width"], w) << size;
    EXPECT_EQ(b["height"], h) << size;
  }
  // Starts from fresh parameters, because the seed flag set above would otherwise put "seed" into
  // the body.
  p = ImageGenerationParams{};
  p.CfgScale = 4.5;  // not marked as given
  json b = json::parse(buildSDTxt2ImgRequest(p).dump());
  EXPECT_FALSE(b.contains("cfg_scale"));
  EXPECT_FALSE(b.contains("seed"));
}

TEST_F(SDCppRequestsTest, TextToImageWithProgressEvents) {
  // The delay keeps the request open while the console lines come in, so the sampling event falls
  // between the start and completion events.
  Serve({Route("POST", "/sdapi/v1/txt2img",
               {{{"console", {{{"text", "|==========| 4/9 - 2.50s/it"}}, {{"text", "generating image 1/1"}}}},
                 {"delay_ms", 300},
                 {"json", {{"images", {"aW1nMQ==", "aW1nMg=="}}, {"info", ""}}}}})});
  // Starting the model may leave events on their way. They are flushed first and then cleared, so
  // that only those of the generation are compared.
  ASSERT_TRUE(rt_->Progress()->Flush());
  {
    std::lock_guard lock(events_mu_);
    events_.clear();
  }
  ImageGenerationParams p;
  p.RequestID = " req-1 ";
  p.Prompt = "a cat";
  p.Steps = 9;
  auto images = rt_->GenerateImage(base::Context(), port_, p);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].B64JSON, "aW1nMQ==");
  // Step 4 of 9 is 44.4 percent and is reported as 44. The "generating image 1/1" line adds no
  // event of its own.
  EXPECT_THAT(Events(), ElementsAre("generation_start zimage-turbo 0", "sampling zimage-turbo 44",
                                    "generation_complete zimage-turbo 100"));
  auto reqs = fake_.Records("request", "/sdapi/v1/txt2img");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["host"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(rt_->Progress()->ThrottleEntries(), 0u);  // the ended request leaves no throttle state
}

TEST_F(SDCppRequestsTest, TextToImageFailuresAreReportedAsEvents) {
  // The first call gets the error status and the second a 200 that is no JSON, so each passes
  // through a different error branch of GenerateImage.
  Serve({Route("POST", "/sdapi/v1/txt2img",
               {{{"status", 500}, {"body", "boom"}}, {{"body", "not json"}, {"content_type", "application/json"}}})});
  ImageGenerationParams p;
  // Both calls share this id, which puts the second error event where throttling could have
  // swallowed it.
  p.RequestID = "r";
  auto first = rt_->GenerateImage(base::Context(), port_, p);
  EXPECT_EQ(first.error().message(), "backend returned status 500: boom");
  auto second = rt_->GenerateImage(base::Context(), port_, p);
  EXPECT_THAT(second.error().message(), HasSubstr("failed to decode backend response"));
  auto events = Events();
  // Both errors of the one request id pass: terminal events are never throttled.
  EXPECT_EQ(std::count(events.begin(), events.end(), "generation_error zimage-turbo 0"), 2);
}

TEST_F(SDCppRequestsTest, CancelInterruptsAndAnUnacknowledgedInterruptStopsTheServer) {
  // The 30 second delay far outlasts the cancel after 300 ms, so the request is certain to be
  // pending when it is cancelled. The interrupt route accepts the first call and refuses the
  // second.
  Serve({Route("POST", "/sdapi/v1/txt2img", {{{"delay_ms", 30000}, {"json", {{"images", json::array()}}}}}),
         Route("POST", "/sdapi/v1/interrupt", {{{"json", json::object()}}, {{"status", 500}, {"body", "no"}}})});
  for (int round = 0; round < 2; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The thread joins at the end of each round, so no cancel from one round can reach the next.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto r = rt_->GenerateImage(ctx, port_, ImageGenerationParams{});
    ASSERT_FALSE(r);
    // A cancelled request makes the client call itself fail, so it surfaces under the connection
    // error text.
    EXPECT_THAT(r.error().message(), HasSubstr("failed to connect to backend"));
    // The records add up over the rounds: one interrupt after the first and two after the second.
    EXPECT_EQ(fake_.Records("request", "/sdapi/v1/interrupt").size(), static_cast<std::size_t>(round + 1));
    if (round == 0) {
      EXPECT_TRUE(rt_->RunningModel("zimage-turbo")) << "an acknowledged interrupt keeps the server";
    }
  }
  EXPECT_FALSE(rt_->RunningModel("zimage-turbo"));
  // The process may take a moment to go away after the model is no longer listed, hence the wait.
  EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); }));
}

TEST_F(SDCppRequestsTest, ImageToImageFromDataURIAndAllowedFile) {
  Serve({Route("POST", "/sdapi/v1/img2img", {{{"json", {{"images", {"b3V0"}}}}}})});
  // No size is given in the first request, so the 640 and 480 expected below can only come from
  // this header.
  const std::string png = base::Base64Encode(RequestPNG(640, 480));
  ImageToImageParams p;
  p.Image = "data:image/png;base64," + png;
  p.Prompt = "p";
  p.N = 4;
  // The first entry is not base64 and must drop out without failing the request; the second must
  // arrive unchanged.
  p.ExtraImages = {"not*base64", "aGk="};
  auto r = rt_->ImageToImage(base::Context(), port_, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].B64JSON, "b3V0");
  json body = LastBody("/sdapi/v1/img2img");
  // The whole body is compared, which also proves that unset options such as the mask, scale and
  // sampler add no keys.
  EXPECT_EQ(body, json::parse(R"({"prompt":"p","init_images":[")" + png +
                              R"("],"denoising_strength":0.75,"width":640,"height":480,"steps":9,"batch_size":4,
                              "extra_images":["aGk="]})"));

  // A file inside the program's own folders is read for a network caller; elsewhere it is refused.
  fs::path own = dir_ / "paste";
  fs::create_directories(own);
  std::ofstream(own / "in.png", std::ios::binary) << RequestPNG(32, 16);
  std::ofstream(dir_ / "secret.png", std::ios::binary) << RequestPNG(8, 8);
  // Only the "paste" folder is allowed, so "secret.png" one level up is outside it although it
  // exists and is a readable picture.
  rt_->SetImageInputRules({own.string()}, net::GuardOptions{});
  // Clears the batch size and extra images of the first request.
  p = ImageToImageParams{};
  p.Image = (own / "in.png").string();
  // The spaces must be trimmed, and the given size must win over the 32 by 16 of the file.
  p.Size = " 768 x 512 ";
  ASSERT_TRUE(rt_->ImageToImage(base::Context(), port_, p));
  body = LastBody("/sdapi/v1/img2img");
  EXPECT_EQ(body["init_images"][0], base::Base64Encode(RequestPNG(32, 16)));
  EXPECT_EQ(body["width"], 768);
  EXPECT_EQ(body["height"], 512);

  p.Image = (dir_ / "secret.png").string();
  EXPECT_THAT(rt_->ImageToImage(base::Context(), port_, p).error().message(),
              HasSubstr("failed to process input image: local file paths are accepted only"));
  // The image has to be acceptable here, because it is processed before the size is looked at.
  p.Image = png;
  p.Size = "768X512";
  EXPECT_EQ(rt_->ImageToImage(base::Context(), port_, p).error().message(), "invalid image size \"768X512\"");
  // Two requests succeeded; the refused file and the refused size must both fail before anything
  // is sent.
  EXPECT_EQ(fake_.Records("request", "/sdapi/v1/img2img").size(), 2u);
}

// Without rules of its own the runtime admits the panel's pastes from the
// per-user paste folder, and only while that folder is private to the user.
TEST_F(SDCppRequestsTest, NetworkCallersMayNameFilesOfThePerUserPasteFolderOnly) {
  Serve({Route("POST", "/sdapi/v1/img2img", {{{"json", {{"images", {"b3V0"}}}}}})});
  // The folder must exist before TMPDIR points to it, and TMPDIR must be set before
  // PastedImageFolder is asked for its path.
  fs::create_directories(dir_ / "tmp");
  ::brindell::testkit::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  const fs::path paste = PastedImageFolder();
  // Makes sure the paste folder really lies under the test's own temporary folder, so nothing
  // outside it is created or changed.
  ASSERT_EQ(paste.parent_path(), dir_ / "tmp");
  ASSERT_TRUE(platform::MakePrivateFolder(paste));
  std::ofstream(paste / "in.png", std::ios::binary) << PNG(32, 16);
  // A sibling in the same temporary folder with a real picture inside, so a refusal comes from the
  // folder and not from a missing file.
  const fs::path shared = dir_ / "tmp" / "brindell_paste_images";
  fs::create_directories(shared);
  std::ofstream(shared / "in.png", std::ios::binary) << PNG(32, 16);

  ImageToImageParams p;
  p.Prompt = "p";
  p.Image = (paste / "in.png").string();
  auto r = rt_->ImageToImage(base::Context(), port_, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(LastBody("/sdapi/v1/img2img")["init_images"][0], base::Base64Encode(PNG(32, 16)));

  p.Image = (shared / "in.png").string();
  EXPECT_THAT(rt_->ImageToImage(base::Context(), port_, p).error().message(),
              HasSubstr("local file paths are accepted only"));
  // A paste folder that others may write to is not trusted.
  fs::permissions(paste, fs::perms::all);
  // This is the same file that was accepted above; only the permissions of its folder have
  // changed.
  p.Image = (paste / "in.png").string();
  EXPECT_THAT(rt_->ImageToImage(base::Context(), port_, p).error().message(),
              HasSubstr("local file paths are accepted only"));
  // Only the first call may reach the server, since both refusals come before sending.
  EXPECT_EQ(fake_.Records("request", "/sdapi/v1/img2img").size(), 1u);
}

TEST_F(SDCppRequestsTest, EditAnswersAsJSONMultipartAndRaw) {
  // The fake's script is JSON text, so the "image" here is plain bytes.
  const std::string png = "fake-image-bytes";
  // Four replies for the four calls below: JSON, multipart, a raw body and an empty one. The JSON
  // list has an element with neither key in the middle, and the multipart answer has an empty
  // part.
  Serve({Route("POST", "/v1/images/edits",
               {{{"json", {{"created", 1}, {"data", {{{"b64_json", "QUJD"}}, json::object(), {{"url", "http://x/y.png"}}}}}}},
                {{"multipart",
                  {{{"name", "a"}, {"body", png}}, {{"name", "empty"}, {"body", ""}}, {{"name", "j"},
                   {"body", R"({"data":[{"b64_json":"SlNPTg=="}]})"}}}}},
                {{"body", png}, {"content_type", "image/png"}},
                {{"body", ""}, {"content_type", "image/png"}}})});
  ImageEditParams p;
  p.Image = base::Base64Encode(png);
  p.Prompt = "make it blue";
  p.Mask = "bWFzaw==";
  // The second entry is not base64, so no "extra_1.png" may appear in the form.
  p.ExtraImages = {"ZXh0cmE=", "bad*"};
  p.N = 2;
  auto json_answer = rt_->EditImage(base::Context(), port_, p);
  ASSERT_TRUE(json_answer) << json_answer.error().message();
  // Three elements give two results, because the one without either key is skipped.
  ASSERT_EQ(json_answer->size(), 2u);
  EXPECT_EQ((*json_answer)[0].B64JSON, "QUJD");
  EXPECT_EQ((*json_answer)[1].URL, "http://x/y.png");

  auto reqs = fake_.Records("request", "/v1/images/edits");
  ASSERT_EQ(reqs.size(), 1u);
  // The record may hold the body as text or as base64, so both forms are read.
  const std::string form = reqs[0].contains("body") ? reqs[0]["body"].get<std::string>()
                                                    : *base::Base64Decode(reqs[0]["body_base64"].get<std::string>());
  EXPECT_THAT(reqs[0]["headers"]["content-type"].get<std::string>(), HasSubstr("multipart/form-data; boundary="));
  // The fragments include the blank line between a part's headers and its value. Size, steps and
  // scale were not set, so 1024x1024, 9 and 2.5 are the defaults, while n is the 2 given above.
  for (const char* part : {"name=\"image[]\"; filename=\"input.png\"", "name=\"image[]\"; filename=\"extra_0.png\"",
                           "name=\"mask\"; filename=\"mask.png\"", "name=\"n\"\r\n\r\n2\r\n",
                           "name=\"size\"\r\n\r\n1024x1024\r\n", "name=\"response_format\"\r\n\r\nb64_json\r\n",
                           "name=\"steps\"\r\n\r\n9\r\n", "name=\"cfg_scale\"\r\n\r\n2.5\r\n"}) {
    EXPECT_THAT(form, HasSubstr(part));
  }
  EXPECT_THAT(form, ::testing::Not(HasSubstr("extra_1.png")));

  auto multipart = rt_->EditImage(base::Context(), port_, p);
  ASSERT_TRUE(multipart) << multipart.error().message();
  ASSERT_EQ(multipart->size(), 2u) << "the empty part gives no result";
  // The plain part was encoded on arrival, whereas the text from the JSON part below comes through
  // unchanged.
  EXPECT_EQ((*multipart)[0].B64JSON, base::Base64Encode(png));
  EXPECT_EQ((*multipart)[1].B64JSON, "SlNPTg==");

  // This body is neither JSON nor multipart nor an address, so it takes the last fallback and
  // comes back encoded.
  auto raw = rt_->EditImage(base::Context(), port_, p);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ((*raw)[0].B64JSON, base::Base64Encode(png));

  // An empty body with status 200 leaves nothing to fall back on and must be an error, not an
  // empty list.
  auto empty = rt_->EditImage(base::Context(), port_, p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "backend returned no image");
}

}  // namespace
}  // namespace brindell::runtime::sd_cpp
