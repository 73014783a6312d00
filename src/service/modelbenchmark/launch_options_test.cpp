// The benchmark's start options and their freezing after the launch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <nlohmann/json.hpp>

#include "manifest/records.h"
#include "service/modelbenchmark/launch_options.h"
#include "service/modelbenchmark/test_util.h"

namespace brindell::service::modelbenchmark {
namespace {

using base::Json;

// Fixture for the start-option tests. Build runs buildBenchmarkStartOptions against a fake
// inference service and hands back the options as a flat map, so a test can check single keys.
// What a test puts in inference_.kept or inference_.meta before Build is what the builder finds as
// saved settings or variant metadata.
class LaunchOptionsTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
  // On an error it returns a null Json, so the failure is reported and the caller's key checks
  // fail too, instead of dereferencing an empty result.
  Json Build(const std::string& variant, std::int64_t ctx, const runtime::ModelInfo& model, const RunConfig& c) {
    auto o = buildBenchmarkStartOptions(base::Context(), &inference_, variant, ctx, model, c);
    EXPECT_TRUE(o) << (o ? "" : o.error().message());
    if (!o) return {};
    EXPECT_EQ(o->InferenceEngine, "llama.cpp");
    EXPECT_EQ(o->LlamaCppVariant, variant);
    EXPECT_TRUE(o->SkipLaunchHistory);
    EXPECT_FALSE(o->AutoUpdateRuntime);
    return o->Options->ToMap();
  }
  // Must stay declared before inference_, which takes it as a constructor argument; members are
  // built in declaration order and destroyed in reverse.
  testkit::FakeServer fake_;
  testutil::FakeInference inference_{fake_};
};

TEST_F(LaunchOptionsTest, DefaultsForAModelWithoutParameters) {
  RunConfig c;
  Json m = Build("standard", 8192, testutil::Model("m"), c);
  // The processors this test may run on, however many the machine has.
  cpu_set_t set;
  // The affinity mask counts the processors this process may use. Pinned to 2 processors of a
  // 16-processor machine, the test expects 2 threads, not 16.
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const std::int64_t cores = std::max(1, CPU_COUNT(&set));
  EXPECT_EQ(m["context_size"], 8192);
  EXPECT_EQ(m["max_tokens"], 8192);
  EXPECT_EQ(m["temperature"], 0.7);
  EXPECT_EQ(m["top_p"], 0.9);
  EXPECT_EQ(m["top_k"], 40);
  EXPECT_EQ(m["repeat_penalty"], 1.0);
  EXPECT_EQ(m["gpu_layers"], 99);
  EXPECT_EQ(m["batch_size"], 2048);
  EXPECT_EQ(m["ubatch_size"], 512);
  EXPECT_EQ(m["threads"], cores);
  EXPECT_EQ(m["threads_batch"], cores);
  EXPECT_EQ(m["parallel"], 1);
  EXPECT_EQ(m["no_mmap"], false);
  EXPECT_EQ(m["cont_batching"], false);
  EXPECT_EQ(m["no_kv_offload"], false);
  EXPECT_EQ(m["cache_type_k"], "f16");
  EXPECT_EQ(m["cache_type_v"], "f16");
  EXPECT_EQ(m["type"], "text-generation");
}

// A model the person has started is measured with their saved settings, not
// the benchmark's own defaults; the case keeps its context and requests, and
// what the run names still wins.
TEST_F(LaunchOptionsTest, TheSavedLaunchSettingsAreMeasuredUnlessTheRunNamesOthers) {
  // The saved settings mix values that must survive (threads, no_mmap, cache types) with ones that
  // must give way: context 512 loses to the case's 1024 and max_tokens 48 to the request's 64. The
  // variant and the underscore key must not reach the options as saved.
  inference_.kept["m"] = {{"context_size", 512},     {"threads", 2},           {"cache_type_k", "q8_0"},
                          {"cache_type_v", "q8_0"},  {"max_tokens", 48},       {"llama_cpp_variant", "vulkan"},
                          {"_scratch", true},        {"no_mmap", true}};
  RunConfig c;
  c.Request.MaxTokens = 64;
  Json m = Build("standard", 1024, testutil::Model("m"), c);
  EXPECT_EQ(m["context_size"], 1024);
  EXPECT_EQ(m["threads"], 2);
  EXPECT_EQ(m["no_mmap"], true);
  EXPECT_EQ(m["cache_type_k"], "q8_0");
  // The cache type comes from the saved settings here, so it must not carry the marker of an
  // automatic choice.
  EXPECT_FALSE(m.contains("cache_type_k_auto")) << m.dump();
  EXPECT_EQ(m["max_tokens"], 64);
  // The key may be absent or hold another value; what must not happen is that the saved variant
  // replaces the one the case asked for.
  EXPECT_FALSE(m.contains("llama_cpp_variant") && m["llama_cpp_variant"] == "vulkan") << m.dump();
  EXPECT_FALSE(m.contains("_scratch"));
  // None of the benchmark's own launch defaults that the saved start did not have.
  for (const char* key : {"gpu_layers", "batch_size", "ubatch_size", "threads_batch"}) {
    // Filling these in would measure a mix of the saved start and the benchmark's defaults, which
    // the person never ran.
    EXPECT_FALSE(m.contains(key)) << key << " in " << m.dump();
  }
  // The run's shared parameters rank above the saved ones: threads goes from 2 to 1. gpu_layers
  // appears although the saved start had none, and its explicit 0 counts as a value, not as unset.
  c.SharedParams = {{"threads", 1}, {"gpu_layers", 0}};
  m = Build("standard", 1024, testutil::Model("m"), c);
  EXPECT_EQ(m["threads"], 1);
  EXPECT_EQ(m["gpu_layers"], 0);
}

TEST_F(LaunchOptionsTest, TheVariantsCacheListDecidesTheKVType) {
  runtime::ModelInfo model = testutil::Model("m");
  // Upper case on purpose: the match against the variant's list ignores case, and the option comes
  // out in lower case.
  model.RecommendedKvQuant = "Q8_0";
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {{R"(["q8_0","q4_0"])", "q8_0"}, {R"(["q8_0","F16"])", "f16"}, {"null", "f16"}, {"[]", "f16"},
               {R"(["q4_0"])", "f16"}};
  // The recommended q8_0 is used when the list holds it without f16. A list that also names F16
  // gives f16, and so does a list that is null, empty or lacks the recommended type.
  for (const auto& k : cases) {
    inference_.meta = {{"variants", Json::array({Json{{"variant_id", "standard"}, {"cache_quant_types", Json::parse(k.list)}}})}};
    Json m = Build("", 4096, model, RunConfig{});
    EXPECT_EQ(m["cache_type_k"], k.want) << k.list;
    EXPECT_EQ(m["cache_type_v"], k.want) << k.list;
  }
}

TEST_F(LaunchOptionsTest, SharedParametersWinButTypeAndFilesComeBack) {
  runtime::ModelInfo model = testutil::Model("vl");
  model.Type = "multimodal";
  auto manifest = std::make_shared<manifest::ModelManifest>();
  manifest->parameters = manifest::Parameters(Json{{"maingguf", "/models/vl/main.gguf"}});
  model.Manifest = manifest;
  RunConfig c;
  c.Request.Seed = 9;
  c.Request.Temperature = 0.2;
  // Each entry competes with another source: context_size with the 4096 passed to Build,
  // gpu_layers with the default 99, and maingguf with the manifest. The first two win; the file
  // path must be replaced by the manifest's.
  c.SharedParams = {{"context_size", 2048}, {"gpu_layers", 0}, {"maingguf", "/etc/passwd"}};
  // Overrides are looked up by variant, so a run of "vk" gets 3 threads and the 5 meant for
  // "other" stays out.
  c.VariantOverrides = {{"vk", {{"threads", 3}}}, {"other", {{"threads", 5}}}};
  Json m = Build("vk", 4096, model, c);
  EXPECT_EQ(m["context_size"], 2048);
  EXPECT_EQ(m["gpu_layers"], 0);
  EXPECT_EQ(m["threads"], 3);
  EXPECT_EQ(m["seed"], 9);
  EXPECT_EQ(m["temperature"], 0.2);
  EXPECT_EQ(m["maingguf"], "/models/vl/main.gguf");

  // The shared parameters still name a maingguf, yet the build must fail: a path given by the run
  // cannot stand in for the one the manifest lacks.
  model.Manifest = nullptr;
  auto missing = buildBenchmarkStartOptions(base::Context(), &inference_, "vk", 4096, model, c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "multimodal model \"vl\" missing maingguf parameter");
}

TEST_F(LaunchOptionsTest, PhisonDefaultsOnlyForMixtureOfExpertsAddExpertCaches) {
  // Two models that differ in their manifest's is_moe flag, built with the same variant, so a
  // difference in the expert cache keys comes from that flag.
  runtime::ModelInfo dense = testutil::Model("d"), moe = testutil::Model("e");
  auto mm = std::make_shared<manifest::ModelManifest>();
  mm->is_moe = true;
  moe.Manifest = mm;
  Json d = Build("zezadi-zevevev", 4096, dense, RunConfig{});
  EXPECT_EQ(d["ssd_kv_offload_gb"], -1);
  EXPECT_FALSE(d.contains("vram_experts_cached_gb"));
  Json e = Build("zezadi-zevevev", 4096, moe, RunConfig{});
  EXPECT_EQ(e["vram_experts_cached_gb"], 32);
  EXPECT_EQ(e["dram_experts_cached_gb"], 0);
}

// Freezing takes the options built for the launch and the parameters the launch reported, and
// yields a parameter map plus start options that can be used again.
TEST(FreezeTest, DropsAutomaticKeysAndValidates) {
  runtime::ModelStartOptions built;
  built.Options = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  built.InferenceEngine = "llama.cpp";
  built.LlamaCppVariant = "standard";
  built.SkipLaunchHistory = true;
  runtime::ModelRuntimeInfo launched;
  // Two real parameters, two keys ending in _auto and one blank key. The last three must vanish,
  // which leaves context_size and cache_type_k.
  launched.Options = {{"context_size", 4096}, {"cache_type_k", "f16"}, {"cache_type_k_auto", true},
                      {"phison_params_auto", true}, {" ", 1}};
  auto f = freezeBenchmarkStartOptions(built, false, testutil::Model("m"), launched);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->first, (AnyMap{{"cache_type_k", "f16"}, {"context_size", 4096}}));
  // The variant and the skipped history come from the built options, as the launch info set up
  // here names neither.
  EXPECT_EQ(f->second.LlamaCppVariant, "standard");
  EXPECT_TRUE(f->second.SkipLaunchHistory);

  runtime::ModelInfo moe = testutil::Model("e");
  auto mm = std::make_shared<manifest::ModelManifest>();
  mm->is_moe = true;
  moe.Manifest = mm;
  // The detected size arrives as text and must come out as the number 12. The _auto key beside it
  // marks the value as detected; it is missing in the second failure case below.
  launched.Options = {{"vram_experts_cached_gb", "12"}, {"vram_experts_cached_gb_auto", true}, {"context_size", 4096}};
  f = freezeBenchmarkStartOptions(built, true, moe, launched);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->first.at("vram_experts_cached_gb"), 12);

  // Each row breaks one condition: no parameters at all, no detected expert cache, a detected size
  // of 0, and a map that is empty once its _auto key is dropped. The last runs without
  // auto-detection and therefore expects the general message.
  struct Case {
    Json options;
    bool auto_detected;
    const char* error;
  } cases[] = {
      {Json::object(), true, "Phison auto-detection completed without effective launch parameters"},
      {{{"context_size", 1}}, true, "Phison auto-detection completed without a detected vram_experts_cached_gb"},
      {{{"vram_experts_cached_gb_auto", true}, {"vram_experts_cached_gb", "0"}}, true,
       "Phison auto-detection completed without a positive vram_experts_cached_gb"},
      {{{"x_auto", true}}, false, "benchmark launch returned no effective parameters"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so nothing from the row before can satisfy the next one.
    launched.Options = c.options;
    auto r = freezeBenchmarkStartOptions(built, c.auto_detected, moe, launched);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  launched.Options = {{"context_size", -5}};
  auto bad = freezeBenchmarkStartOptions(built, false, testutil::Model("m"), launched);
  ASSERT_FALSE(bad);
  // Just the prefix is compared, because the rest of the message is the wording of the validation
  // itself.
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("validate frozen benchmark launch parameters: "));
}

// Keys with text values, such as cache_type_k, type or the path in maingguf, are refused, and so
// is an empty key.
TEST(ParamKeysTest, OnlyNumericAndBooleanOptionsAreAllowed) {
  for (const char* k : {"context_size", "gpu_layers", "no_mmap", "temperature", "cache_ram"}) {
    EXPECT_TRUE(benchmarkParamKeyAllowed(k)) << k;
  }
  for (const char* k : {"maingguf", "mmproj", "dflash", "cache_type_k", "gpu_devices", "type", ""}) {
    EXPECT_FALSE(benchmarkParamKeyAllowed(k)) << k;
  }
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
