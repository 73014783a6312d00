/*
 * Checks the image calls of the ComfyUI runtime against a scripted server, both by what they
 * return and by what they sent. A test that needs other answers edits the script first and then
 * calls Serve, because the server starts with the script as it stands. It then calls rt_ and reads
 * the recorded requests back, as graphs, form fields or raw records. Records pile up over the
 * calls of a test, so counts and indexes include the earlier ones.
 */
#include <regex>

#include "base/crypto.h"
#include "net/http/http.h"
#include "net/http/multipart.h"
#include "platform/fs/folders.h"
#include "runtime/comfyui/test_util.h"
#include "testing/common/scoped_env.h"

namespace brindell::runtime::comfyui {
namespace {

class ComfyUIPromptTest : public ComfyUITest {
 public:
  // Starts the server with the script as it stands and one model.
  int Serve(const json& options = {{"checkpoint_name", "sdxl.safetensors"}}) {
    Make();
    return StartModel("sdxl", options);
  }
  // The graphs the server was sent, in order.
  std::vector<json> Prompts() const {
    std::vector<json> out;
    for (const auto& r : Records("request", "/prompt")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // The form fields and file name of each upload.
  std::vector<std::map<std::string, std::string>> Uploads() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : Records("request", "/upload/image")) {
      const std::string type = r["headers"]["content-type"];
      const std::string body = r["body"];
      const std::string boundary = type.substr(type.find("boundary=") + 9);
      std::map<std::string, std::string> fields;
      std::smatch m;
      // Group 1 is the field name, group 2 the optional file name and group 3 the value. [^]
      // matches line breaks too, which a dot would not, and the lazy *? stops at the first blank
      // line and then at the first CRLF followed by two dashes. A test payload must not contain
      // that sequence, or its value would be cut there.
      std::regex part(
          "Content-Disposition: form-data; name=\"([^\"]+)\"(?:; filename=\"([^\"]+)\")?[^]*?\r\n\r\n([^]*?)\r\n--");
      for (auto it = std::sregex_iterator(body.begin(), body.end(), part); it != std::sregex_iterator(); ++it) {
        fields[(*it)[1]] = (*it)[3];
        // A file part yields two entries, such as its bytes under "image" and its name under
        // "image.filename". A plain field has no second group and yields one.
        if ((*it)[2].matched) fields[(*it)[1].str() + ".filename"] = (*it)[2];
      }
      out.push_back(fields);
    }
    return out;
  }
};

TEST_F(ComfyUIPromptTest, TextToImagePollsUntilSuccessAndReturnsEveryImageAsBase64) {
  const int port = Serve();
  ImageGenerationParams p;
  p.Prompt = "a cat";
  p.Size = "1024x768";
  // 2^62 + 1 is 4611686018427387905, which a double cannot hold: it would round to
  // 4611686018427387904. A seed that went through a floating-point number on its way would fail
  // the comparison below.
  p.Seed = (std::int64_t{1} << 62) + 1;
  p.SeedSet = true;
  auto images = rt_->GenerateImage(base::Context(), port, p);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].B64JSON, base::Base64Encode("first-image"));
  EXPECT_EQ((*images)[1].B64JSON, base::Base64Encode("second-image"));
  EXPECT_EQ((*images)[0].URL, "");

  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(std::regex_match(prompts[0]["client_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  const json& g = prompts[0]["prompt"];
  EXPECT_EQ(g["3"]["inputs"]["seed"].get<std::int64_t>(), (std::int64_t{1} << 62) + 1);
  // get<std::int64_t>() also converts a JSON float, so the number's type is checked apart from its
  // value.
  EXPECT_TRUE(g["3"]["inputs"]["seed"].is_number_integer());
  // Neither the request nor the model's options set steps, cfg, sampler or scheduler, so these are
  // the defaults.
  EXPECT_EQ(g["3"]["inputs"]["steps"], 20);
  EXPECT_EQ(g["3"]["inputs"]["cfg"], 7);
  EXPECT_EQ(g["3"]["inputs"]["sampler_name"], "euler");
  EXPECT_EQ(g["3"]["inputs"]["scheduler"], "normal");
  EXPECT_EQ(g["4"]["inputs"]["ckpt_name"], "sdxl.safetensors");
  EXPECT_EQ(g["5"]["inputs"], json({{"width", 1024}, {"height", 768}, {"batch_size", 1}}));
  EXPECT_EQ(g["6"]["inputs"]["text"], "a cat");
  EXPECT_EQ(g["7"]["inputs"]["text"], "");
  // pending (no entry), then not completed, then done; the fetch reads it once more
  EXPECT_EQ(Records("request", "/history/p-1").size(), 4u);
  auto views = Records("request", "/view");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["query"], "filename=ComfyUI_00001_.png&subfolder=&type=output");
  EXPECT_TRUE(Records("request", "/interrupt").empty());
}

TEST_F(ComfyUIPromptTest, SizeStepsAndSeedFallBackToDefaults) {
  struct Case {
    std::string size;
    int n;
    json want;  // width, height, batch_size
  };
  // A size counts only as two parts around a lower-case x. "640" has one part, "1x2x3" three and
  // "640X480" the wrong letter, so both sides become 512. In "wide x300" just the width is
  // unreadable, so 300 is kept. An N of 0 becomes a batch of 1.
  const Case cases[] = {
      {"", 0, {{"width", 512}, {"height", 512}, {"batch_size", 1}}},
      {"640", 2, {{"width", 512}, {"height", 512}, {"batch_size", 2}}},
      {"1x2x3", 3, {{"width", 512}, {"height", 512}, {"batch_size", 3}}},
      {"wide x300", 1, {{"width", 512}, {"height", 300}, {"batch_size", 1}}},
      {"640X480", 1, {{"width", 512}, {"height", 512}, {"batch_size", 1}}},
  };
  // Keeps just the last scripted answer, the finished run, so that the first poll already
  // succeeds. The right side is built as a copy before the assignment replaces the list it was
  // taken from.
  Replies("GET", "/history/:id") = json::array({Replies("GET", "/history/:id").back()});
  const int port = Serve({{"sampler_name", "dpmpp_2m"}, {"scheduler", "karras"}, {"default_negative_prompt", "blur"}});
  for (const auto& c : cases) {
    ImageGenerationParams p;
    p.Size = c.size;
    p.N = c.n;
    p.Steps = 9;
    p.CfgScale = 4.5;
    // A negative seed must not reach the graph even when it is marked as set; the check below
    // wants a value from 0 up.
    p.Seed = -1;
    p.SeedSet = true;
    ASSERT_TRUE(rt_->GenerateImage(base::Context(), port, p)) << c.size;
    const json g = Prompts().back()["prompt"];
    EXPECT_EQ(g["5"]["inputs"], c.want) << c.size;
    EXPECT_EQ(g["3"]["inputs"]["steps"], 9);
    EXPECT_EQ(g["3"]["inputs"]["cfg"], 4.5);
    EXPECT_EQ(g["3"]["inputs"]["sampler_name"], "dpmpp_2m");
    EXPECT_EQ(g["3"]["inputs"]["scheduler"], "karras");
    EXPECT_EQ(g["7"]["inputs"]["text"], "blur");
    EXPECT_GE(g["3"]["inputs"]["seed"].get<std::int64_t>(), 0);
  }
}

TEST_F(ComfyUIPromptTest, FailuresOfTheServerNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void(ComfyUIPromptTest&)> script;
    std::string want;
  };
  const json done = Replies("GET", "/history/:id").back();
  const std::vector<Case> cases = {
      {"refused",
       [](ComfyUIPromptTest& t) {
         t.Replies("POST", "/prompt") = json::array({{{"status", 400}, {"body", "{\"error\":\"bad node\"}"}}});
       },
       "failed to submit prompt: ComfyUI /prompt returned status 400: {\"error\":\"bad node\"}"},
      {"no id",
       [](ComfyUIPromptTest& t) {
         t.Replies("POST", "/prompt") = json::array({{{"json", {{"prompt_id", ""}}}}});
       },
       "failed to submit prompt: ComfyUI returned empty prompt_id"},
      {"failed run",
       [done](ComfyUIPromptTest& t) {
         json failed = done;
         failed["json"]["p-1"]["status"]["status_str"] = "error";
         t.Replies("GET", "/history/:id") = json::array({failed});
       },
       "workflow execution failed: ComfyUI workflow failed with status: error"},
      {"no images",
       [done](ComfyUIPromptTest& t) {
         t.Replies("GET", "/history/:id") = json::array({done});
         // The run itself succeeds here. Its images answer 404 and are skipped, and a result with
         // no image left is reported as an error.
         t.Replies("GET", "/view") = json::array({{{"status", 404}, {"body", "missing"}}});
       },
       "no output images found for prompt_id p-1"},
  };
  const json original = script_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the full script back first, so that one case's change does not leak into the next.
    script_ = original;
    c.script(*this);
    const int port = Serve();
    auto got = rt_->GenerateImage(base::Context(), port, ImageGenerationParams{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // sdxl is the only model, so stopping it ends the server process, and the next case starts one
    // with its own script.
    ASSERT_TRUE(rt_->StopModel(base::Context(), "sdxl"));
  }
}

TEST_F(ComfyUIPromptTest, AnImageThatAnswers404IsSkipped) {
  // The answers are used in order: the first image is gone, the second is served. One missing
  // image costs only itself.
  Replies("GET", "/view") = json::array({{{"status", 404}, {"body", "gone"}}, {{"body", "second-image"}}});
  const int port = Serve();
  auto images = rt_->GenerateImage(base::Context(), port, ImageGenerationParams{});
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].B64JSON, base::Base64Encode("second-image"));
}

TEST_F(ComfyUIPromptTest, ViewQueryValuesArePercentEncoded) {
  json done = Replies("GET", "/history/:id").back();
  // Sent unescaped, "&type=temp" in this name would begin another query parameter and "#" would
  // end the query.
  done["json"]["p-1"]["outputs"] = {
      {"9", {{"images", {{{"filename", "a b&type=temp#.png"}, {"subfolder", "x/y"}, {"type", "output"}}}}}}};
  Replies("GET", "/history/:id") = json::array({done});
  const int port = Serve();
  ASSERT_TRUE(rt_->GenerateImage(base::Context(), port, ImageGenerationParams{}));
  auto views = Records("request", "/view");
  ASSERT_EQ(views.size(), 1u);
  net::Values q = net::ParseQuery(views[0]["query"].get<std::string>());
  EXPECT_EQ(q, (net::Values{{"filename", "a b&type=temp#.png"}, {"subfolder", "x/y"}, {"type", "output"}}));
}

TEST_F(ComfyUIPromptTest, TheWaitEndsOnCancelDeadlineOrADeadServer) {
  // An empty object has no entry for p-1, so the run stays pending for the whole test and each
  // wait has to end for another reason.
  Replies("GET", "/history/:id") = json::array({{{"json", json::object()}}});
  const int port = Serve();

  // A history request on record proves that the prompt was submitted and the wait is running. A
  // cancel before that could end the call at another step, with another message.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled once the wait has begun.
  std::jthread canceller([this, &cancel] {
    (void)testkit::Eventually([this] { return !Records("request", "/history/p-1").empty(); });
    // Runs even if Eventually gave up, so GenerateImage is not left waiting. The thread is
    // declared after cancel and is therefore joined before cancel goes out of scope.
    cancel();
  });
  auto cancelled = rt_->GenerateImage(ctx, port, ImageGenerationParams{});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message().starts_with(
      "workflow execution failed: context cancelled while waiting for completion: "))
      << cancelled.error().message();
  auto interrupts = Records("request", "/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(json::parse(interrupts[0]["body"].get<std::string>()), json({{"prompt_id", "p-1"}}));

  ComfyUITimings t;
  t.poll_interval = 20ms;
  t.completion_limit = 200ms;
  rt_->SetTimings(t);
  auto late = rt_->GenerateImage(base::Context(), port, ImageGenerationParams{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "workflow execution failed: ComfyUI workflow did not complete within 200ms");
  EXPECT_EQ(Records("request", "/interrupt").size(), 2u);

  t.completion_limit = 600s;
  t.max_failed_polls = 3;
  rt_->SetTimings(t);
  // The earlier waits already left polls on record, so the killer waits for the count to rise
  // above this one, which shows that the third call is polling. StopModel takes the runtime's
  // lock, so it gets through only because the wait does not hold it.
  const std::size_t polls = Records("request", "/history/p-1").size();
  std::jthread killer([this, polls] {
    (void)testkit::Eventually([&] { return Records("request", "/history/p-1").size() > polls; });
    (void)rt_->StopModel(base::Context(), "sdxl");
  });
  auto gone = rt_->GenerateImage(base::Context(), port, ImageGenerationParams{});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(
      gone.error().message().starts_with("workflow execution failed: ComfyUI stopped answering history polls: "))
      << gone.error().message();
}

TEST_F(ComfyUIPromptTest, InputsAreUploadedUnderNamesOfTheirOwn) {
  Replies("GET", "/history/:id") = json::array({Replies("GET", "/history/:id").back()});
  const int port = Serve({{"denoising_strength", 0}});
  const std::string image = base::Base64Encode("input-bytes");
  ImageToImageParams i2i;
  i2i.Image = image;
  i2i.Prompt = "again";
  ASSERT_TRUE(rt_->ImageToImage(base::Context(), port, i2i));
  ASSERT_TRUE(rt_->ImageToImage(base::Context(), port, i2i));
  ImageEditParams edit;
  edit.Image = "data:image/png;base64," + image;
  ASSERT_TRUE(rt_->EditImage(base::Context(), port, edit));
  edit.Mask = base::Base64Encode("mask-bytes");
  ASSERT_TRUE(rt_->EditImage(base::Context(), port, edit));

  // Uploads come in call order: 0 and 1 from the two image-to-image calls, 2 from the edit without
  // a mask, 3 and 4 from the edit with one, its mask last.
  auto ups = Uploads();
  ASSERT_EQ(ups.size(), 5u);  // two inputs, an edit without a mask, an edit with one
  // With overwrite set to true, two uploads of one name would replace each other on the server, so
  // the five names must differ even where the input bytes are equal.
  std::set<std::string> names;
  for (const auto& u : ups) {
    EXPECT_EQ(u.at("type"), "input");
    EXPECT_EQ(u.at("overwrite"), "true");
    names.insert(u.at("image.filename"));
  }
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(std::regex_match(ups[0].at("image.filename"), std::regex("input_img2img_[0-9a-f]+\\.png")));
  EXPECT_TRUE(std::regex_match(ups[4].at("image.filename"), std::regex("mask_edit_[0-9a-f]+\\.png")));
  EXPECT_EQ(ups[0].at("image"), "input-bytes");
  EXPECT_EQ(ups[4].at("image"), "mask-bytes");

  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 4u);
  // The graph refers to the name the server gave back, not to the one that was uploaded.
  EXPECT_EQ(prompts[0]["prompt"]["4"]["inputs"]["image"], "stored.png");
  EXPECT_EQ(prompts[0]["prompt"]["6"]["inputs"]["denoise"], 0.75);  // the request's 0 means unset
  EXPECT_EQ(prompts[2]["prompt"]["5"]["inputs"]["image"], "");      // no mask
  EXPECT_EQ(prompts[2]["prompt"]["9"]["inputs"]["denoise"], 0);     // the model's own 0 holds for edits
  EXPECT_EQ(prompts[3]["prompt"]["5"]["inputs"]["image"], "stored.png");
}

// A network caller may name a pasted image of the per-user paste folder
// while that folder is private; the old shared folder is just another path.
TEST_F(ComfyUIPromptTest, NetworkCallersMayNameFilesOfThePerUserPasteFolderOnly) {
  Replies("GET", "/history/:id") = json::array({Replies("GET", "/history/:id").back()});
  const int port = Serve();
  fs::create_directories(dir_ / "tmp");
  ::brindell::testkit::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").string());
  const fs::path paste = PastedImageFolder();
  ASSERT_EQ(paste.parent_path(), dir_ / "tmp");
  ASSERT_TRUE(platform::MakePrivateFolder(paste));
  std::ofstream(paste / "in.png", std::ios::binary) << "pasted-bytes";
  const fs::path shared = dir_ / "tmp" / "brindell_paste_images";
  fs::create_directories(shared);
  std::ofstream(shared / "in.png", std::ios::binary) << "shared-bytes";

  ImageToImageParams i2i;
  i2i.Prompt = "again";
  i2i.Image = (paste / "in.png").string();
  auto r = rt_->ImageToImage(base::Context(), port, i2i);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].at("image"), "pasted-bytes");

  // This file exists and can be read, so the refusal comes from where it lies.
  i2i.Image = (shared / "in.png").string();
  EXPECT_FALSE(rt_->ImageToImage(base::Context(), port, i2i));
  // Opening the folder to everyone ends its privacy, and the same path that worked above is now
  // refused.
  fs::permissions(paste, fs::perms::all);
  i2i.Image = (paste / "in.png").string();
  EXPECT_FALSE(rt_->ImageToImage(base::Context(), port, i2i));
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(ComfyUIPromptTest, ANamedModelPromptsWithItsOwnOptions) {
  Replies("GET", "/history/:id") = json::array({Replies("GET", "/history/:id").back()});
  const int port = Serve({{"checkpoint_name", "a.safetensors"}});
  // Joins the server that is already running, so port stays valid, and makes "other" the active
  // model.
  StartModel("other", {{"checkpoint_name", "b.safetensors"}});
  // Through the image contract, the request names the model.
  ASSERT_TRUE(rt_->GenerateImage(base::Context(), port, ImageGenerationParams{.Model = "sdxl"}));
  ASSERT_TRUE(rt_->GenerateImage(base::Context(), port, ImageGenerationParams{}));
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["prompt"]["4"]["inputs"]["ckpt_name"], "a.safetensors");
  EXPECT_EQ(prompts[1]["prompt"]["4"]["inputs"]["ckpt_name"], "b.safetensors");  // the active one

  auto unknown = rt_->GenerateImage(base::Context(), "never-started", port, ImageGenerationParams{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "ComfyUI model never-started is not started");
  EXPECT_EQ(Prompts().size(), 2u);
}

}  // namespace
}  // namespace brindell::runtime::comfyui
