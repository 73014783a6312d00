/*
 * Exercises the custom model and LoRA calls of ImageModels() on real files, with a fake sd-cpp
 * runtime supplying the model entry whose install path leads to both family folders. Each test
 * arranges files there or in a separate incoming folder, calls through the manager, then compares
 * results and error texts with what is left on disk. The selection is kept in a marker file in the
 * custom folder, so selecting, deleting, listing and starting a model all meet in that state. The
 * last test follows it into the start options.
 */
#include "manager/image_weights.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manager/test_util.h"
#include "runtime/options/type_options.h"

namespace brindell::manager {
namespace {

namespace fs = std::filesystem;

// Type and InstallPath are set because the family lookup depends on both: the table in the first
// test has a text-generation type and a blank install path refused.
runtime::ModelInfo ImageModel(const std::string& name, const fs::path& install) {
  runtime::ModelInfo m = testkit::FakeModel(name, "sd-cpp");
  m.Type = "image-generation";
  m.InstallPath = install.string();
  return m;
}

// Gives every test one model, "zimage", whose install folder exists but holds neither family
// folder yet.
class ImageWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = h_.dir.path() / "models" / "zimage";
    src_ = h_.dir.path() / "incoming";
    fs::create_directories(install_);
    fs::create_directories(src_);
    auto sd = testutil::Fake("sd-cpp");
    sd->SetModels({ImageModel("zimage", install_)});
    // Kept so that a test can replace the model list after the runtime is registered.
    sd_ = sd;
    h_.Register({sd});
  }
  // Only joins the path. The folder appears when Write or a manager call creates it.
  fs::path Custom() const { return install_ / kImageCustomModelDirName; }
  fs::path Loras() const { return install_ / kImageLoraDirName; }
  // A file of the incoming folder (or, for a relative name with folders, any).
  fs::path Write(const fs::path& path, const std::string& data = "weights") {
    fs::create_directories(path.parent_path());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The default content is 7 bytes long, which the listing test relies on.
    EXPECT_TRUE(base::WriteFileAtomic(path, data));
    return path;
  }
  std::shared_ptr<InferenceManager>& mgr() { return h_.mgr; }

  testutil::Harness h_;
  std::shared_ptr<testkit::FakeRuntime> sd_;
  fs::path install_, src_;
};

// With no capabilities listed, the type alone decides; a non-empty list must contain
// text-to-image. One matching engine among several is enough, and " SD-CPP " shows that case and
// outer spaces are ignored. The two families word only the engine error differently.
TEST_F(ImageWeightsTest, OnlySdCppTextToImageModelsWithAFolderHaveFamilies) {
  struct Case {
    std::string type;
    std::vector<std::string> caps, engines;
    std::string install;
    std::string custom_error, lora_error;  // "" for success
  } cases[] = {
      {"image-generation", {}, {"sd-cpp"}, "/m", "", ""},
      {"image-generation", {"image-to-image", "text-to-image"}, {"comfyui", " SD-CPP "}, "/m", "", ""},
      {"image-generation", {"image-to-image"}, {"sd-cpp"}, "/m", "model m does not support text-to-image",
       "model m does not support text-to-image"},
      {"text-generation", {}, {"sd-cpp"}, "/m", "model m does not support text-to-image",
       "model m does not support text-to-image"},
      {"image-generation", {}, {"comfyui"}, "/m", "model m does not support custom diffusion model selection",
       "model m does not support stable-diffusion.cpp LoRA"},
      {"image-generation", {}, {"sd-cpp"}, "  ", "model m has no install path", "model m has no install path"},
  };
  for (const Case& c : cases) {
    runtime::ModelInfo m = ImageModel("m", c.install);
    m.Type = c.type;
    m.Capabilities = c.caps;
    m.InferenceEngines = c.engines;
    sd_->SetModels({m});
    // SetModels changes only the fake runtime. The refresh makes the manager take up the new entry
    // before the lookups below, which could otherwise answer for the previous case.
    mgr()->Lookup().RefreshRuntimeModelCatalog(base::Context(), "sd-cpp");
    auto custom = mgr()->ImageModels().ImageCustomModelDir("m");
    auto lora = mgr()->ImageModels().ImageLoraDir("m");
    if (c.custom_error.empty()) {
      ASSERT_TRUE(custom) << custom.error().message();
      EXPECT_EQ(*custom, "/m/custom_zimage_models");
      ASSERT_TRUE(lora) << lora.error().message();
      EXPECT_EQ(*lora, "/m/loras");
    } else {
      ASSERT_FALSE(custom);
      EXPECT_EQ(custom.error().message(), c.custom_error);
      ASSERT_FALSE(lora);
      EXPECT_EQ(lora.error().message(), c.lora_error);
    }
  }
  // An unknown model is an error, not an empty list.
  EXPECT_FALSE(mgr()->ImageModels().ListImageLoras("unknown"));
}

TEST_F(ImageWeightsTest, ImportsCopyUnderAFreeName) {
  const fs::path flux = Write(src_ / "Flux.SafeTensors", "flux-weights");
  auto first = mgr()->ImageModels().ImportImageCustomModel("zimage", flux.string(), ImportSourceCaller::kInProcess);
  ASSERT_TRUE(first) << first.error().message();
  // The padded path must be trimmed to reach the same source, and a loopback client is allowed
  // just as the program itself is.
  auto second = mgr()->ImageModels().ImportImageCustomModel("zimage", " " + flux.string() + " ",
                                                            ImportSourceCaller::kLoopbackClient);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->Path, "Flux.SafeTensors");
  EXPECT_EQ(first->Name, "Flux");
  // Flux.SafeTensors is taken by the first import, so the number goes between the stem and the
  // extension, whose letter case is kept.
  EXPECT_EQ(second->Path, "Flux_1.SafeTensors");
  EXPECT_EQ(second->Name, "Flux_1");
  EXPECT_EQ(second->Size, 12);
  EXPECT_GT(second->UpdatedAt, 0);
  EXPECT_EQ(*base::ReadFile(Custom() / "Flux_1.SafeTensors"), "flux-weights");
  // An import copies; the source stays where it was.
  EXPECT_TRUE(fs::exists(flux));

  // std::filesystem sees ".gguf" as a stem without an extension. The import has to read it as an
  // extension with no base name, and puts the family's default base in front.
  const fs::path bare = Write(src_ / ".gguf");
  EXPECT_EQ(mgr()->ImageModels().ImportImageCustomModel("zimage", bare.string(), ImportSourceCaller::kInProcess)->Path,
            "zimage-model.gguf");
  EXPECT_EQ(mgr()->ImageModels().ImportImageLora("zimage", bare.string(), ImportSourceCaller::kInProcess)->Path,
            "lora.gguf");
  const fs::path pth = Write(src_ / "style.PTH");
  EXPECT_EQ(mgr()->ImageModels().ImportImageLora("zimage", pth.string(), ImportSourceCaller::kInProcess)->Path,
            "style.PTH");
}

TEST_F(ImageWeightsTest, ImportsRefuseRemoteCallersLinksFoldersAndOtherTypes) {
  // The file exists and has an accepted extension, so the remote caller is the only reason left to
  // refuse it.
  const fs::path secret = Write(h_.dir.path() / "secret.safetensors", "secret");
  // The link leads to an acceptable file and the folder below carries an accepted extension, so
  // neither can be refused for its type or for being missing.
  fs::create_symlink(secret, src_ / "link.safetensors");
  fs::create_directories(src_ / "folder.gguf");
  const fs::path bin = Write(src_ / "style.bin");
  struct Case {
    std::string source;
    ImportSourceCaller caller;
    std::string error;  // "" when any error will do
    int status;         // the caller's mistake, as the panel answers it
  } cases[] = {
      {secret.string(), ImportSourceCaller::kRemoteClient,
       "importing a file by its path is allowed only from this machine", 400},
      {(src_ / "link.safetensors").string(), ImportSourceCaller::kInProcess, "source path must not be a link", 400},
      {(src_ / "folder.gguf").string(), ImportSourceCaller::kInProcess, "source path must be a file", 400},
      {bin.string(), ImportSourceCaller::kInProcess, "unsupported LoRA file type: .bin", 400},
      {"  ", ImportSourceCaller::kInProcess, "source path is required", 400},
      {(src_ / "missing.gguf").string(), ImportSourceCaller::kInProcess, "", 404},
  };
  for (const Case& c : cases) {
    auto r = mgr()->ImageModels().ImportImageLora("zimage", c.source, c.caller);
    ASSERT_FALSE(r) << c.source;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    // A missing source answers 404, while the other refusals are bad requests with 400.
    EXPECT_EQ(base::ClientFaultStatus(r.error()), c.status) << c.source;
  }
  EXPECT_EQ(mgr()
                ->ImageModels()
                .ImportImageCustomModel("zimage", bin.string(), ImportSourceCaller::kInProcess)
                .error()
                .message(),
            "unsupported image model file type: .bin");
  // None of the refused imports may leave a file behind in the LoRA folder.
  auto listed = mgr()->ImageModels().ListImageLoras("zimage");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ImageWeightsTest, ListingsWalkSubfoldersAndKeepTheirOwnTypes) {
  Write(Custom() / "b.gguf", "12345");
  Write(Custom() / "sub" / "a.SAFETENSORS");
  Write(Custom() / "notes.txt");
  // A folder named like a weight file must be walked into, not listed itself.
  Write(Custom() / "sub" / "sub2.gguf" / "deep.gguf");
  Write(Loras() / "x.pt");
  Write(Loras() / "y.pth");
  Write(Loras() / "z.bin");
  fs::create_symlink(Loras() / "nowhere.gguf", Loras() / "gone.gguf");  // a dangling link is skipped
  // Puts the marker file into the folder being listed, so the expected paths below also prove that
  // it is left out.
  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", "b.gguf"));

  auto custom = mgr()->ImageModels().ListImageCustomModels("zimage");
  ASSERT_TRUE(custom) << custom.error().message();
  std::vector<std::string> paths;
  for (const auto& e : *custom) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b.gguf", "sub/a.SAFETENSORS", "sub/sub2.gguf/deep.gguf"}));
  EXPECT_EQ((*custom)[0].Name, "b");
  EXPECT_EQ((*custom)[0].Size, 5);
  // The size is that of the default content "weights". The time is taken from the entry itself
  // because it differs from run to run.
  EXPECT_EQ(base::Json((*custom)[1]),
            base::Json({{"name", "a"}, {"path", "sub/a.SAFETENSORS"}, {"size", 7}, {"updated_at", (*custom)[1].UpdatedAt}}));

  auto loras = mgr()->ImageModels().ListImageLoras("zimage");
  ASSERT_TRUE(loras);
  paths.clear();
  for (const auto& e : *loras) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"x.pt", "y.pth"}));
}

TEST_F(ImageWeightsTest, RelativePathsStayInsideTheFolder) {
  Write(Custom() / "sub" / "x.gguf");
  Write(Custom() / "y.txt");
  // An existing file of an accepted type, so only its place outside the family folder can get it
  // refused.
  const fs::path outside = Write(install_ / "outside.gguf");
  struct Case {
    std::string rel, error;
  } refused[] = {
      {"../outside.gguf", "invalid custom image model path"},
      {"a/../../outside.gguf", "invalid custom image model path"},
      {"..\\outside.gguf", "invalid custom image model path"},
      {".", "invalid custom image model path"},
      {"./sub/..", "invalid custom image model path"},
      {outside.string(), "invalid custom image model path"},
      {"  ", "custom image model path is required"},
      {"sub", "custom image model path must be a file"},
      {"y.txt", "unsupported image model file type: .txt"},
  };
  // Resolving and deleting must refuse the same paths with the same words. In
  // "a/../../outside.gguf" the first ".." cancels "a" and the second leaves the folder, though no
  // "a" exists; "./sub/.." comes back to the folder itself, which is no file name.
  for (const Case& c : refused) {
    auto r = mgr()->ImageModels().ResolveImageCustomModelPath("zimage", c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().message(), c.error) << c.rel;
    auto del = mgr()->ImageModels().DeleteImageCustomModel("zimage", c.rel);
    ASSERT_FALSE(del) << c.rel;
    EXPECT_EQ(del.error().message(), c.error) << c.rel;
  }
  EXPECT_EQ(mgr()->ImageModels().DeleteImageLora("zimage", "../outside.gguf").error().message(), "invalid LoRA path");
  EXPECT_TRUE(fs::exists(outside));
  const std::string want = (Custom() / "sub" / "x.gguf").string();
  // Backslashes count as separators, and doubled slashes and "." parts drop out, so both spellings
  // reach sub/x.gguf.
  EXPECT_EQ(*mgr()->ImageModels().ResolveImageCustomModelPath("zimage", "sub\\x.gguf"), want);
  EXPECT_EQ(*mgr()->ImageModels().ResolveImageCustomModelPath("zimage", "sub//./x.gguf"), want);
  EXPECT_FALSE(mgr()->ImageModels().DeleteImageCustomModel("zimage", "missing.gguf"));
}

TEST_F(ImageWeightsTest, SelectionLivesUntilClearedDeletedOrStale) {
  Write(Custom() / "sub" / "x.gguf");
  Write(Custom() / "other.gguf");
  const fs::path marker = Custom() / kImageCustomModelSelectionFile;
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "");

  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", " sub\\x.gguf "));
  // The marker stores the cleaned form, trimmed and with "/" separators, not the text the caller
  // passed.
  EXPECT_EQ(*base::ReadFile(marker), "sub/x.gguf");
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "sub/x.gguf");
  // A failed selection must leave the earlier one in place.
  EXPECT_FALSE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", "missing.gguf"));
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "sub/x.gguf");

  // Deleting a file that is not selected must not touch the marker; deleting the selected one
  // removes it.
  ASSERT_TRUE(mgr()->ImageModels().DeleteImageCustomModel("zimage", "other.gguf"));
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "sub/x.gguf");
  ASSERT_TRUE(mgr()->ImageModels().DeleteImageCustomModel("zimage", "sub/x.gguf"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "");

  // A file removed by hand: the next read drops the marker.
  Write(Custom() / "z.gguf");
  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", "z.gguf"));
  // Bypasses the manager, so the marker still names z.gguf until the next read.
  fs::remove(Custom() / "z.gguf");
  EXPECT_EQ(*mgr()->ImageModels().GetImageCustomModelSelection("zimage"), "");
  EXPECT_FALSE(fs::exists(marker));

  Write(Custom() / "z.gguf");
  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", "z.gguf"));
  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", ""));
  EXPECT_FALSE(fs::exists(marker));
  // Clearing when nothing is selected succeeds as well.
  EXPECT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", ""));
}

TEST_F(ImageWeightsTest, AnSdCppStartUsesTheSelectedDiffusionModel) {
  Write(Custom() / "sub" / "x.gguf");
  runtime::ModelInfo model = ImageModel("zimage", install_);
  model.Parameters = {{"diffusion_model", "base.gguf"}};
  runtime::ModelStartOptions caller;
  caller.ImageCapability = "text-to-image";
  // Returns the diffusion model and its source for one engine. A failed start or options of
  // another type give the "?" pair, so the comparison fails instead of dereferencing null.
  auto diffusion = [&](const std::string& engine) {
    auto out = mgr()->Launcher().defaultStartOptionsForModel("zimage", engine, &caller, model);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    auto* image = out ? dynamic_cast<runtime::ImageModelOptions*>(out->Options.get()) : nullptr;
    return image ? std::make_pair(image->DiffusionModel, image->DiffusionModelSource)
                 : std::make_pair(std::string("?"), std::string("?"));
  };
  EXPECT_EQ(diffusion("sd-cpp"), std::make_pair(std::string("base.gguf"), std::string("manifest")));
  ASSERT_TRUE(mgr()->ImageModels().SetImageCustomModelSelection("zimage", "sub/x.gguf"));
  // The selection is stored relative to the custom folder, so the start option gains that folder's
  // name in front.
  EXPECT_EQ(diffusion("sd-cpp"),
            std::make_pair(std::string("custom_zimage_models/sub/x.gguf"), std::string("custom_selection")));
  // The selection still exists here, but another engine keeps the manifest's model.
  EXPECT_EQ(diffusion("zimage-ov"), std::make_pair(std::string("base.gguf"), std::string("manifest")));
  // The lambda captures caller by reference, so the next call sees this capability, for which the
  // selection is not applied.
  caller.ImageCapability = "image-edit";
  EXPECT_EQ(diffusion("sd-cpp"), std::make_pair(std::string("base.gguf"), std::string("manifest")));
}

}  // namespace
}  // namespace brindell::manager
