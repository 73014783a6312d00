// The assistant's image turn in Chromium through the real program, run in
// this process: its llama.cpp runtime is fake-llama-server (which asks for
// the picture tool) and its stable-diffusion.cpp runtime the scripted fake
// engine as the package's sd-server. The program lists only catalogue models
// (and imported GGUF files), so the image model's manifest is handed in
// beside the compiled-in ones, its weights laid out in the home's models
// folder as an installed model's are. The picture is drawn by the fake's
// txt2img route, cached by the program and served from its image cache.
#include "base/embed.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/common/scoped_env.h"
#include "testing/fake_engine.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::InProcessProgram;

constexpr const char* kImageModel = "tiny-image";
// A 2x2 PNG, as the engine answers it.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==";
// The weight files the stable-diffusion.cpp runtime finds in a model folder.
constexpr const char* kWeightFiles[] = {"z_image_turbo-Q4_K.gguf", "ae.safetensors",
                                        "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"};

// The image model's weights in the models folder, for this host's vendor;
// its catalogue manifest is the answer.
std::string LayOutImageModel(const fs::path& data, const manifest::Platform& p, const std::string& vendor) {
  const fs::path dir = data / "models" / kImageModel / p.os / p.arch / vendor;
  fs::create_directories(dir / "loras");
  for (const char* f : kWeightFiles) std::ofstream(dir / f) << "weights";
  const json download = {
      {"url", "http://127.0.0.1:1/" + std::string(kWeightFiles[0])}, {"sha_256", ""}, {"file_name", kWeightFiles[0]}};
  const json xpu = {{"vendor", vendor},
                    {"type", vendor == "cpu" ? "cpu" : "gpu"},
                    {"inference_engines", json::array({"sd-cpp"})},
                    {"downloads", {{"model_scope", json::array({download})}}}};
  const json host = {
      {"arch", p.arch}, {"os", p.os}, {"xpus", json::array({xpu})}, {"inference_engines", json::array({"sd-cpp"})}};
  const json manifest = {{"name", kImageModel},
                         {"version", "1"},
                         {"type", "image-generation"},
                         {"capabilities", json::array({"text-to-image"})},
                         {"architectures", json::array({host})}};
  return manifest.dump(2);
}

TEST(PanelImageTest, AnImageTurnDrawsThroughTheImageModelAndShowsThePictureFromTheCache) {
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(fs::path(BRINDELL_SOURCE_DIR) / "webpanel" / "node_modules" / ".bin" / "tsc")) {
    GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";
  }
  testutil::ProductHome home;
  // The program in this process finds its folders and runtime folder through
  // these, as the executable would in the home of its own.
  testkit::ScopedEnv env_home("HOME", home.path().string());
  testkit::ScopedEnv env_run("XDG_RUNTIME_DIR", (home.path() / "run").string());
  testkit::ScopedEnv env_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
  const auto p = manifest::CurrentPlatform();
  const std::string vendor = runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware());

  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                            p.os, p.arch, vendor, testutil::kShippedLlamaVersion);
  // A request that offers tools calls the picture tool; the one after it
  // (tools spent) answers in words.
  const json behaviour = {{"reply", "Here is your red dot."},
                          {"tool_call", {{"name", "generate_image"}, {"arguments", {{"prompt", "a red dot"}}}}},
                          {"tokens_per_second", 200}};
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << behaviour.dump();
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);

  auto sd = testkit::InstallFakeEngine(home.data() / "runtimes", "sd-cpp", "sd-server", testutil::kShippedSDCppVersion,
                                       vendor);
  sd.Script({{"port", {{"arg", "--listen-port"}}},
             {"routes", json::array({{{"method", "GET"}, {"path", "/sdapi/v1/loras"},
                                      {"replies", json::array({{{"json", {{"data", json::array()}}}}})}},
                                     {{"method", "POST"}, {"path", "/sdapi/v1/txt2img"},
                                      {"replies", json::array({{{"json", {{"images", json::array({kPNG})}}}}})}}})}});
  const std::string manifest_text = LayOutImageModel(home.data(), p, vendor);
  const base::EmbeddedTree catalogue({{"models/tiny_image.json", manifest_text}});

  InProcessProgram program(home.path(), false, nullptr, &catalogue);
  const std::string panel = program.Address("panel");
  ASSERT_FALSE(panel.empty()) << program.Stop();
  ASSERT_TRUE(testutil::BootDone(panel));
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf, 2048);
  ASSERT_TRUE(imported) << imported.error().message();

  // The program takes the laid-out model as an installed image model.
  auto models = testutil::PanelCall(panel, "ModelService", "ListModels", "", 60s);
  ASSERT_TRUE(models) << models.error().message();
  json image;
  std::string names;
  for (const json& m : *models) {
    if (m.value("name", "") == kImageModel) image = m;
    names += m.value("name", "") + " ";
  }
  ASSERT_TRUE(image.is_object()) << names;
  EXPECT_EQ(image.value("status", ""), "installed") << image.dump();
  EXPECT_EQ(image.value("type", ""), "image-generation") << image.dump();

  auto run = testkit::RunNode(*suite / "image.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, kImageModel}, {},
                              testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());

  // The engine was asked for the model's prompt.
  auto drawn = sd.Records("request", "/sdapi/v1/txt2img");
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_NE(drawn[0].dump().find("a red dot"), std::string::npos) << drawn[0].dump();
  EXPECT_EQ(program.Stop(), "");
  EXPECT_TRUE(testkit::ProcessesRunning(llama.exe).empty()) << "a llama-server outlived the program";
  EXPECT_TRUE(testkit::ProcessesRunning(sd.exe).empty()) << "an sd-server outlived the program";
}

}  // namespace
}  // namespace brindell::desktop
