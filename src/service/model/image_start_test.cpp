// Image starts: capability, engine check, diffusion model choice and the
// offload decision from the display adapters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "manager/image_weights.h"
#include "service/model/start_steps.h"
#include "service/model/test_util.h"

namespace brindell::service::model {
namespace {

using base::Json;
using testutil::Record;
using testutil::StartHarness;
using utils::gpu::DxGPUInfo;
using utils::gpu::GPUKind;
namespace fs = std::filesystem;

// The ULL suffix makes the products below 64 bits wide; 24 GiB would not fit in 32.
constexpr std::uint64_t kImageGiB = 1024ULL * 1024 * 1024;

// A decoding failure marks the test as failed but still returns a default body, so the caller
// never reads an empty result.
startModelBody ImageStartBody(const std::string& text) {
  auto b = DecodeStartModelBody(text);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : startModelBody{};
}

// Leaving caps empty stands for a model that lists no capabilities, which is treated as supporting
// text-to-image; it does not mean a model that supports nothing.
runtime::ModelInfo ImageModel(std::vector<std::string> engines, std::vector<std::string> caps = {}) {
  runtime::ModelInfo m = testutil::Model("flux", "image-generation", std::move(engines));
  m.Capabilities = std::move(caps);
  return m;
}

TEST(ImageCapability, RequestOrFirstServed) {
  struct Case {
    std::string type;
    std::vector<std::string> caps;
    std::string requested, want, error;
  };
  // In the second row the model lists image-to-image first and still gets image-edit, since the
  // service's order decides. The last row asks a text model for image-edit and expects success
  // with an empty capability, because the type is tested before the request.
  const Case cases[] = {
      {"image-generation", {}, "", "text-to-image", ""},  // no list: text-to-image
      {"image-generation", {"image-to-image", "image-edit"}, "", "image-edit", ""},
      {"image-generation", {"upscale"}, "", "", ""},  // serves none: empty, no failure
      {"image-generation", {}, " text-to-image ", "text-to-image", ""},
      {"image-generation", {}, "inpaint", "", "unsupported image capability: inpaint"},
      {"image-generation", {}, "image-edit", "", "model flux does not support image-edit"},
      {"text-generation", {}, "image-edit", "", ""},
  };
  for (const auto& c : cases) {
    runtime::ModelInfo m = ImageModel({"sd-cpp"}, c.caps);
    // Replaces the type set by ImageModel, so the text-generation row really runs as another kind
    // of model.
    m.Type = c.type;
    auto got = resolveImageStartCapability(c.requested, m);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want) << c.requested;
    } else {
      ASSERT_FALSE(got) << c.requested;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ImageEngines, EachEngineServesItsCapabilities) {
  struct Case {
    std::string engine;
    std::vector<std::string> caps;
    std::string requested, error;
  };
  // Each refused row names a capability that the model itself lists or has by default, so the
  // refusal can only come from the engine check. With "upscale" nothing known is left to ask for,
  // and the engine is not questioned.
  const Case cases[] = {
      {"sd-cpp", {"image-edit"}, "image-edit", "runtime sd-cpp does not support image-edit for model flux"},
      {"zimage-ov", {"image-to-image"}, "image-to-image",
       "runtime zimage-ov does not support image-to-image for model flux"},
      {"comfyui", {"image-to-image"}, "image-to-image", ""},
      {"zimage-ov", {}, "", ""},
      {"openai-compatible", {}, "", "runtime openai-compatible does not support text-to-image for model flux"},
      {"openai-compatible", {"upscale"}, "", ""},  // no capability passes on any engine
  };
  for (const auto& c : cases) {
    // A new harness for each row, because the one engine it is built with changes from row to row.
    StartHarness h;
    runtime::ModelInfo m = ImageModel({c.engine}, c.caps);
    h.Build({{c.engine, {m}}});
    // Rows without a request send an empty image_capability, which counts the same as leaving it
    // out.
    auto got = h.svc->imageStartOptions(
        m, ImageStartBody(R"({"model":"flux","inference_engine":")" + c.engine + R"(","image_capability":")" + c.requested +
                R"("})"));
    SCOPED_TRACE(c.engine + " " + c.requested);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->InferenceEngine, c.engine);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The body names no engine, so the service has to resolve one and write it into the options,
// instead of leaving that choice to a later step that skipped the capability check.
TEST(ImageEngines, TheResolvedEngineIsTheOneLaunched) {
  StartHarness h;
  runtime::ModelInfo m = ImageModel({"comfyui"}, {"image-to-image"});
  h.Build({{"comfyui", {m}}});
  auto got = h.svc->imageStartOptions(m, ImageStartBody(R"({"model":"flux"})"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->InferenceEngine, "comfyui");
  EXPECT_EQ(got->ImageCapability, "image-to-image");
  // The capability is stored twice, in the start options and in the image record, and both have to
  // agree.
  EXPECT_EQ(Record<runtime::ImageModelOptions>(*got).ImageCapability, "image-to-image");
}

// Prepares a custom file and a saved file on disk. The catalogue's weights/catalog.gguf is named
// in the parameters but not created, so the tests also show that a catalogue file is used without
// checking that it exists.
struct DiffusionModelChoice : ::testing::Test {
  StartHarness h;
  runtime::ModelInfo model = ImageModel({"sd-cpp"});
  fs::path install;
  void SetUp() override {
    install = h.dir.path / "flux";
    fs::create_directories(install / "custom_zimage_models" / "mine");
    fs::create_directories(install / "weights");
    std::ofstream(install / "custom_zimage_models" / "mine" / "z.gguf") << "x";
    std::ofstream(install / "weights" / "saved.gguf") << "x";
    model.InstallPath = install.string();
    model.Parameters = {{"diffusion_model", "weights/catalog.gguf"}};
    h.Build({{"sd-cpp", {model}}});
  }
  // The reference leads into the result, which is often a temporary: read it within the same
  // expression or copy it with auto, as the tests below do. On failure it refers to a static empty
  // record, so the test can go on after reporting the error.
  const runtime::ImageModelOptions& Image(const base::Result<runtime::ModelStartOptions>& got) {
    EXPECT_TRUE(got) << got.error().message();
    static runtime::ImageModelOptions none;
    return got ? Record<runtime::ImageModelOptions>(*got) : none;
  }
};

// The steps build on each other in one harness. The custom selection comes last because, once set,
// it would hide every saved setting checked before it.
TEST_F(DiffusionModelChoice, SelectionThenCatalogueThenSavedSettings) {
  const std::string body = R"({"model":"flux","inference_engine":"sd-cpp"})";
  // The catalogue's file.
  EXPECT_EQ(Image(h.svc->imageStartOptions(model, ImageStartBody(body))).DiffusionModel, "weights/catalog.gguf");
  EXPECT_EQ(Image(h.svc->imageStartOptions(model, ImageStartBody(body))).DiffusionModelSource, "manifest");

  // Saved settings count only when neither is set and their file exists.
  h.Save("flux", "sd-cpp", "", {{"diffusion_model", "weights\\saved.gguf"}});
  // The saved file exists here and still loses, because the catalogue names one.
  EXPECT_EQ(Image(h.svc->imageStartOptions(model, ImageStartBody(body))).DiffusionModel, "weights/catalog.gguf");
  // The same model without parameters, so the record starts with no diffusion model and the saved
  // settings get their turn.
  runtime::ModelInfo bare = model;
  bare.Parameters = Json::object();
  auto saved = Image(h.svc->imageStartOptions(bare, ImageStartBody(body)));
  // Saved with a backslash and returned with a forward slash, as cleanSlashPath rewrites it before
  // the file is looked up.
  EXPECT_EQ(saved.DiffusionModel, "weights/saved.gguf");
  EXPECT_EQ(saved.DiffusionModelSource, "launch_config");
  h.Save("flux", "sd-cpp", "", {{"diffusion_model", (install / "weights" / "saved.gguf").string()}});
  EXPECT_EQ(Image(h.svc->imageStartOptions(bare, ImageStartBody(body))).DiffusionModel,
            (install / "weights" / "saved.gguf").string());
  h.Save("flux", "sd-cpp", "", {{"diffusion_model", "weights/gone.gguf"}});
  // The saved file is missing, so the option stays empty and the start still succeeds.
  EXPECT_EQ(Image(h.svc->imageStartOptions(bare, ImageStartBody(body))).DiffusionModel, "");
  h.Save("flux", "comfyui", "", {{"diffusion_model", "weights/saved.gguf"}});  // another engine's settings
  EXPECT_EQ(Image(h.svc->imageStartOptions(bare, ImageStartBody(body))).DiffusionModel, "");

  // The custom selection wins over the catalogue.
  ASSERT_TRUE(h.mgr->ImageModels().SetImageCustomModelSelection("flux", "mine/z.gguf"));
  // This uses the model with the catalogue's file again, so the selection has something to win
  // against.
  auto chosen = Image(h.svc->imageStartOptions(model, ImageStartBody(body)));
  EXPECT_EQ(chosen.DiffusionModel, "custom_zimage_models/mine/z.gguf");
  EXPECT_EQ(chosen.DiffusionModelSource, "custom_selection");
}

// Without an install path the manager cannot read the selection. The model still names a catalogue
// file, so this shows that the start passes the error on instead of falling back to it.
TEST_F(DiffusionModelChoice, ASelectionFailureEndsTheStart) {
  runtime::ModelInfo no_install = model;
  no_install.InstallPath = "";
  // Needs its own harness, since the one from the fixture knows the model with its install path.
  StartHarness other;
  other.Build({{"sd-cpp", {no_install}}});
  auto got = other.svc->imageStartOptions(no_install, ImageStartBody(R"({"model":"flux","inference_engine":"sd-cpp"})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "model flux has no install path");
}

// Leaves the usage counters and the budget unset. For such an adapter the free memory is the whole
// dedicated amount, or unknown when that is 0.
DxGPUInfo Adapter(std::string name, std::uint32_t vendor, GPUKind kind, std::uint64_t dedicated) {
  DxGPUInfo a;
  a.Name = std::move(name);
  a.VendorID = vendor;
  a.Kind = kind;
  a.TotalDedicatedMemory = dedicated;
  return a;
}

// Checks the choice among several adapters first, then the decision for single ones.
TEST(ImageOffload, AdapterChoiceAndFreeMemory) {
  DxGPUInfo big = Adapter("nvidia rtx 4090", 0x10DE, GPUKind::kDiscrete, 24 * kImageGiB);
  DxGPUInfo small = Adapter("nvidia rtx 3050", 0x10DE, GPUKind::kDiscrete, 8 * kImageGiB);
  DxGPUInfo igpu = Adapter("intel uhd graphics", 0x8086, GPUKind::kIntegrated, 0);
  // Has the most memory of all and a discrete kind, so it would win every open choice if software
  // adapters were not skipped.
  DxGPUInfo soft = Adapter("microsoft basic render", 0x1414, GPUKind::kDiscrete, 64 * kImageGiB);
  soft.Software = true;
  const utils::gpu::AdapterMap all = {{small.Name, small}, {big.Name, big}, {igpu.Name, igpu}, {soft.Name, soft}};

  EXPECT_EQ(preferredImageOffloadGPU(all, "")->Name, "nvidia rtx 4090");
  EXPECT_EQ(preferredImageOffloadGPU(all, " ALL ")->Name, "nvidia rtx 4090");
  EXPECT_EQ(preferredImageOffloadGPU(all, "intel")->Name, "intel uhd graphics");
  // Not a known vendor, so it is matched against the names; the smaller card wins although the
  // larger one ranks higher.
  EXPECT_EQ(preferredImageOffloadGPU(all, "3050")->Name, "nvidia rtx 3050");
  EXPECT_FALSE(preferredImageOffloadGPU({{soft.Name, soft}}, ""));
  EXPECT_FALSE(preferredImageOffloadGPU(all, "amd"));

  DxGPUInfo counted = Adapter("nvidia a", 0x10DE, GPUKind::kDiscrete, 16 * kImageGiB);
  counted.SystemMemoryCountersAvailable = true;
  counted.SystemLocalUsage = 6 * kImageGiB;  // dedicated usage 0: the next counter counts
  // The total is 0, so the counters branch is passed over and the budget is used.
  DxGPUInfo budget = Adapter("nvidia b", 0x10DE, GPUKind::kDiscrete, 0);
  budget.VideoMemoryInfoAvailable = true;
  budget.LocalMemoryBudget = 8 * kImageGiB;
  // One GiB over the budget; an unguarded unsigned subtraction would report a huge amount of free
  // memory here and turn the expected answer round.
  budget.LocalMemoryUsage = 9 * kImageGiB;
  struct Case {
    DxGPUInfo adapter;
    std::optional<bool> want;
  };
  // Copied after the counters are set, so it differs from counted only in usage: 16 minus 2 GiB
  // leaves 14.
  DxGPUInfo light = counted;
  light.SystemLocalUsage = 2 * kImageGiB;
  // The first two rows enclose the threshold, which has to lie above 10 GiB and no higher than 14
  // for both to hold. Changing kImageOffloadThresholdBytes beyond that breaks one of them.
  const Case cases[] = {
      {counted, true},                                             // 10 GiB free
      {light, false},                                              // 14 GiB free
      {budget, true},                                              // usage above budget: 0 free
      {Adapter("nvidia c", 0x10DE, GPUKind::kDiscrete, 0), std::nullopt},  // nothing known
      {igpu, true},
      {Adapter("nvidia d", 0x10DE, GPUKind::kUnknown, 24 * kImageGiB), false},  // kind from the name: discrete
  };
  for (const auto& c : cases) {
    // Each map holds a single adapter and no vendor is given, so only the memory and kind rules
    // are under test.
    EXPECT_EQ(imageOffloadToCPUDefaultForAdapters(utils::gpu::AdapterMap{{c.adapter.Name, c.adapter}}, ""), c.want)
        << c.adapter.Name;
  }
  // A failed probe and an empty adapter list both leave the question open instead of choosing a
  // side.
  EXPECT_EQ(imageOffloadToCPUDefaultForAdapters(base::Err("no dxgi"), ""), std::nullopt);
  EXPECT_EQ(imageOffloadToCPUDefaultForAdapters(utils::gpu::AdapterMap{}, ""), std::nullopt);
}

// The fixed integrated adapter makes the hardware default true, so any other outcome shows which
// rule came first.
TEST(ImageOffload, BodyValueThenHardwareOnSdCppOnly) {
  StartHarness h;
  // Lists all three capabilities, so none of the starts is refused on account of the model.
  runtime::ModelInfo m = ImageModel({"sd-cpp", "comfyui"}, {"text-to-image", "image-to-image", "image-edit"});
  // Needed although no file is read: an sd-cpp start asks for the custom selection, and that fails
  // without an install path.
  m.InstallPath = (h.dir.path / "flux").string();
  h.Build({{"sd-cpp", {m}}}, {"comfyui"});
  DxGPUInfo igpu = Adapter("intel uhd graphics", 0x8086, GPUKind::kIntegrated, 0);
  h.svc->SetAdapterProbe([igpu] { return base::Result<utils::gpu::AdapterMap>(utils::gpu::AdapterMap{{igpu.Name, igpu}}); });
  // Returns the option as an optional, which keeps "not set" apart from false; the ComfyUI check
  // below depends on that.
  auto offload = [&](const std::string& body) -> std::optional<bool> {
    auto got = h.svc->imageStartOptions(m, ImageStartBody(body));
    EXPECT_TRUE(got) << body << ": " << got.error().message();
    return got ? Record<runtime::ImageModelOptions>(*got).OffloadToCPU : std::nullopt;
  };
  EXPECT_EQ(offload(R"({"model":"flux","inference_engine":"sd-cpp"})"), true);
  // The hardware would say true, so false can only come from the request.
  EXPECT_EQ(offload(R"({"model":"flux","inference_engine":"sd-cpp","image":{"offload_to_cpu":false}})"), false);
  EXPECT_EQ(offload(R"({"model":"flux","inference_engine":"comfyui","image_capability":"image-to-image"})"),
            std::nullopt);
  // Another capability keeps the catalogue's value.
  runtime::ImageModelOptions record;
  record.OffloadToCPU = false;
  // Called directly, because imageStartOptions refuses image-edit on sd-cpp before it reaches the
  // offload step. The callback's true must not replace the record's false.
  applyImageStartOffloadPreference(&record, "image-edit", "sd-cpp", std::nullopt, [] { return std::optional(true); });
  EXPECT_EQ(record.OffloadToCPU, false);
  // A value in the request counts for any capability, so it changes the record where the hardware
  // default could not.
  applyImageStartOffloadPreference(&record, "image-edit", "sd-cpp", startModelImageBody{.OffloadToCPU = true},
                                   [] { return std::optional(false); });
  EXPECT_EQ(record.OffloadToCPU, true);
}

}  // namespace
}  // namespace brindell::service::model
