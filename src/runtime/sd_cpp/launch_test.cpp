// The model files and the command line of a stable-diffusion.cpp start.
#include "runtime/sd_cpp/launch.h"

#include "runtime/server/start_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brindell::runtime::sd_cpp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Each test works in a fresh folder named by process and test, removed afterwards.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("sd_launch_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates parent folders too, so "sub/x" works. The content is a single "x" because the launch
  // code looks at names and existence, not at what is in a file.
  void Touch(const std::string& name) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << "x";
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// The result points into e, so e must outlive it. Any other kind of error gives the empty
// fallback, which makes an expectation fail with a readable difference instead of following a null
// pointer.
const StartModelError& StartErr(const base::Error& e) {
  static const StartModelError none{"", ""};
  const StartModelError* s = AsStartModelError(e);
  return s ? *s : none;
}

TEST_F(LaunchTest, AutoDiscoveryFollowsThePatternOrder) {
  // Fits the "*.gguf" catch-all and sorts before the other file, but "qwen" in its lower-cased
  // name rules it out.
  Touch("Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  Touch("z_image_turbo-Q4_K.gguf");
  EXPECT_EQ(autoDiscoverSDCppDiffusionModel(dir_.string(), nullptr), P("z_image_turbo-Q4_K.gguf"));
  // Now "*diffusion*.safetensors" applies, which stands before the z_image patterns, so adding a
  // file changes the choice.
  Touch("diffusion_pytorch_model.safetensors");
  EXPECT_EQ(autoDiscoverSDCppDiffusionModel(dir_.string(), nullptr), P("diffusion_pytorch_model.safetensors"));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Both names would fit a catch-all; "vae", "clip" and "encoder" exclude them, which leaves
  // nothing to find.
  Touch("ae_vae.safetensors");
  Touch("clip_encoder.gguf");
  Touch("sub/deep_diffusion.gguf");  // only the top level is searched
  EXPECT_EQ(autoDiscoverSDCppDiffusionModel(dir_.string(), nullptr), "");
}

TEST_F(LaunchTest, ThreeFileModelGivesTheServerItsFiles) {
  Touch("Qwen3-4B-Instruct-2507-Q4_K_M.gguf");
  Touch("diffusion_pytorch_model.safetensors");
  Touch("z_image_turbo-Q4_K.gguf");
  // Naming the model matters here: discovery would take diffusion_pytorch_model.safetensors, which
  // is this model's VAE.
  base::Json opts = {{"diffusion_model", "z_image_turbo-Q4_K.gguf"},
                     {"_diffusion_model_source", "manifest"},
                     {"vae", "diffusion_pytorch_model.safetensors"},
                     {"llm", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
                     {"cfg_scale", 1},
                     {"diffusion_fa", true},
                     {"width", 1024.0},
                     {"steps", "8"},  // not a number: left out
                     {"sampling_method", " euler "},
                     {"cache_mode", ""}};
  const base::Json before = opts;
  auto launch = ResolveSDCppModelFiles("/elsewhere/model", dir_.string(), opts, nullptr);
  ASSERT_TRUE(launch) << launch.error().message();
  ASSERT_TRUE(BuildSDCppArgs(*launch, dir_.string(), 4567, opts));
  EXPECT_EQ(opts, before);
  // The whole vector is compared, so order counts as well as content. The number 1024.0 is written
  // "1024", cfg_scale 1 becomes "1.0", the blanks around euler stay, and the empty cache_mode adds
  // no flag.
  EXPECT_THAT(launch->args,
              ElementsAre("--diffusion-model", P("z_image_turbo-Q4_K.gguf"), "-l", "127.0.0.1", "--listen-port", "4567",
                          "-v", "--lora-model-dir", P("loras"), "--vae", P("diffusion_pytorch_model.safetensors"),
                          "--llm", P("Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), "--diffusion-fa", "-W", "1024",
                          "--cfg-scale", "1.0", "--sampling-method", " euler "));
  EXPECT_TRUE(fs::is_directory(dir_ / "loras"));
  // The record holds the path relative to the mapped folder, while the argument above is the full
  // path.
  EXPECT_EQ(launch->options["diffusion_model"], "z_image_turbo-Q4_K.gguf");
  EXPECT_FALSE(launch->options.contains("_diffusion_model_source"));
  EXPECT_EQ(launch->source, "manifest");
}

TEST_F(LaunchTest, MissingFilesAreNamed) {
  Touch("model-diffusion.gguf");
  // A named file that is absent is an error even though model-diffusion.gguf could be discovered:
  // there is no falling back to another model.
  auto no_model = ResolveSDCppModelFiles(dir_.string(), dir_.string(), {{"diffusion_model", "gone.gguf"}}, nullptr);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(StartErr(no_model.error()).Code, "MODEL_FILE_MISSING");
  EXPECT_EQ(StartErr(no_model.error()).Message, "diffusion model not found");
  EXPECT_EQ(StartErr(no_model.error()).Detail["path"], P("gone.gguf"));

  // No diffusion model is named, so discovery finds one and resolving succeeds; the missing VAE
  // comes to light only when the arguments are built.
  base::Json opts = {{"vae", "missing_vae.safetensors"}};
  auto launch = ResolveSDCppModelFiles(dir_.string(), dir_.string(), opts, nullptr);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->source, "auto_discovery");
  auto st = BuildSDCppArgs(*launch, dir_.string(), 1, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(StartErr(st.error()).Code, "MODEL_FILE_MISSING");
  EXPECT_EQ(StartErr(st.error()).Message, "-vae model not found");
  EXPECT_EQ(StartErr(st.error()).Detail["flag"], "--vae");
  EXPECT_EQ(StartErr(st.error()).Detail["path"], P("missing_vae.safetensors"));

  // The folder is not empty after this, as the failed build had already created "loras", but that
  // name fits no pattern.
  fs::remove(dir_ / "model-diffusion.gguf");
  auto none = ResolveSDCppModelFiles(dir_.string(), dir_.string(), {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(StartErr(none.error()).Message, "no diffusion model found");
  EXPECT_EQ(StartErr(none.error()).Detail["model_path"], dir_.string());
}

// None of these paths exist on disk, so the results rest on the path text alone.
TEST_F(LaunchTest, RecordForms) {
  const std::string mapped = P("mapped");
  EXPECT_EQ(sdCppModelOptionForRecordWithMappedPath(P("model"), mapped, mapped + "/custom_zimage_models/x.gguf"),
            "custom_zimage_models/x.gguf");
  // Outside the mapped folder but inside the model folder, which is tried second.
  EXPECT_EQ(sdCppModelOptionForRecordWithMappedPath(P("model"), mapped, P("model") + "/a.gguf"), "a.gguf");
  // Inside neither folder, so the full path is kept, with its doubled slash and "." cleaned away.
  EXPECT_EQ(sdCppModelOptionForRecordWithMappedPath(P("model"), mapped, "/opt/other//./b.gguf"), "/opt/other/b.gguf");
  EXPECT_EQ(resolveSDCppModelFileOption("  sub\\x.gguf ", mapped), mapped + "/sub/x.gguf");
  // An absolute path is cleaned but not joined to the mapped folder.
  EXPECT_EQ(resolveSDCppModelFileOption("/abs/../y.gguf", mapped), "/y.gguf");
  EXPECT_EQ(resolveSDCppModelFileOption("  ", mapped), "");
}

}  // namespace
}  // namespace brindell::runtime::sd_cpp
