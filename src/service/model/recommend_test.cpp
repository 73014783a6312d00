// Scenario recommendations: routing, the capability and image scores with
// the worked examples, the scorer rows, and the strict filter.
#include "service/model/recommend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <tuple>

#include "service/model/test_util.h"

namespace brindell::service::model {
namespace {

namespace fs = std::filesystem;

using catalogtest::Fake;
using catalogtest::Harness;
using catalogtest::ManifestJSON;
using catalogtest::Record;
using ::testing::ElementsAre;

// Manifest requirements are given in bytes, while SystemSpecs counts in GB. The LL suffix keeps
// the arithmetic in 64 bits: 12 * kGiB is 12,884,901,888, beyond a 32-bit integer.
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// Keeps the list's order, so comparing names also checks how the models were sorted.
std::vector<std::string> Names(const std::vector<ScenarioModelRecommendation>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ModelName);
  return out;
}
// Each note as "code(key=value,...)".
std::vector<std::string> Said(const std::vector<score::RecommendationNote>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) {
    std::string s = n.code + "(";
    // The bracket is the last character only before the first pair, so commas fall between pairs.
    // A note without parameters reads "hardware_headroom()".
    for (const auto& [k, v] : n.params) s += (s.back() == '(' ? "" : ",") + k + "=" + v;
    out.push_back(s + ")");
  }
  return out;
}
// Checked apart from the names, because Rank is a stored field and could disagree with a row's
// place in the list.
std::vector<int> Ranks(const std::vector<ScenarioModelRecommendation>& list) {
  std::vector<int> out;
  for (const auto& r : list) out.push_back(r.Rank);
  return out;
}

TEST(ScenarioRoutingTest, NamesAreNormalisedAndRouted) {
  using B = ScenarioBranch;
  struct Case {
    std::string scenario;
    B branch;
    std::string capability, type;
  };
  // The odd case, underscores and outer spaces exercise normalising together with routing.
  // "image_generation" is worth noting: it is a model type as well as a scenario name, and as a
  // scenario it means text-to-image. "coding" and the empty name show the fallback to the scorer,
  // with both strings empty.
  const Case cases[] = {
      {" Image_Edit ", B::kImage, "image-edit", "image-generation"},
      {"IMG2IMG", B::kImage, "image-to-image", "image-generation"},
      {"txt2img", B::kImage, "text-to-image", "image-generation"},
      {"image_generation", B::kImage, "text-to-image", "image-generation"},
      {" TTS ", B::kCapability, "text-to-speech", "tts"},
      {"audio_transcription", B::kCapability, "speech-to-text", "asr"},
      {"Document", B::kCapability, "document-parse", "ocr"},
      {"translation", B::kCapability, "translation", "text-generation"},
      {"coding", B::kScore, "", ""},
      {"", B::kScore, "", ""},
  };
  for (const auto& c : cases) {
    // Normalises first, as the service does, since routeScenario compares exactly and would send
    // "IMG2IMG" to the scorer.
    const ScenarioRoute r = routeScenario(normalizeScenarioName(c.scenario));
    EXPECT_EQ(r.branch, c.branch) << c.scenario;
    EXPECT_EQ(r.capability, c.capability) << c.scenario;
    EXPECT_EQ(r.model_type, c.type) << c.scenario;
  }
  EXPECT_EQ(scorerScenario("work"), "complex-instruction");
  EXPECT_EQ(scorerScenario(""), "");
  EXPECT_EQ(scorerScenario("long-context"), "long-context");
}

// An image model with one hardware entry for the host.
runtime::ModelInfo ImageModel(const std::string& name, base::Json xpu, double params = 0,
                              std::vector<std::string> engines = {"sd-cpp"}) {
  base::Json j = ManifestJSON(name, "image-generation", std::move(engines), std::move(xpu));
  // Set before Record runs, because the record is built from this JSON.
  j["parameter_count"] = params;
  return Record(j);
}

// Runs the image branch from the service call to the panel's JSON. Three models share the same
// hardware entry, so only origin and capabilities can decide which of them is listed.
TEST(ImageRecommendationTest, WorkedExampleThroughTheService) {
  Harness h;
  auto sd = Fake("sd-cpp");
  base::Json nvidia = {{"vendor", "nvidia"}, {"type", "gpu"}, {"requirements", {{"recommended_vram", 12 * kGiB}}}};
  runtime::ModelInfo zimage = ImageModel("Z-Image-Turbo", nvidia, 6);
  runtime::ModelInfo imported = ImageModel("imported-image", nvidia, 6);
  // An imported model is left out of the image recommendations even though it would fit the
  // hardware equally well.
  imported.Origin = "imported";
  runtime::ModelInfo edit_only = ImageModel("img2img-only", nvidia, 6);
  // An explicit list without text-to-image keeps this model out of "txt2img"; the last call of the
  // test shows that it does answer "img2img".
  edit_only.Capabilities = {"image-to-image"};
  sd->SetModels({zimage, imported, edit_only});
  h.Build({sd}, "nvidia");
  // Fixes the hardware, so that the expected scores don't depend on the machine running the test.
  h.service->SetRecommendSpecsProbe(
      [] { return score::SystemSpecs{.RAMGB = 32, .VRAMGB = 16, .GPUVendor = "nvidia", .Backend = "cuda"}; });

  auto list = h.service->RecommendModelsByScenario(base::Context(), "txt2img", false);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(Names(*list), std::vector<std::string>{"Z-Image-Turbo"});
  const auto& r = (*list)[0];
  EXPECT_DOUBLE_EQ(r.RecommendScore, 85.5);
  EXPECT_DOUBLE_EQ(r.QualityScore, 85.9);
  EXPECT_DOUBLE_EQ(r.SpeedScore, 82);
  EXPECT_DOUBLE_EQ(r.StabilityScore, 78);
  EXPECT_DOUBLE_EQ(r.FitScore, 72);
  // The requirement is the entry's recommended_vram of 12 GiB. With 14.1 available the ratio is
  // about 1.18, which lies between the steps at 1 and 1.25 and so gives the fit of 72 and
  // "marginal" above.
  EXPECT_DOUBLE_EQ(r.RequiredMemGB, 12);
  EXPECT_DOUBLE_EQ(r.AvailableMemGB, 14.1);
  EXPECT_DOUBLE_EQ(r.ScenarioScore, 100);
  EXPECT_EQ(r.FitLevel, "marginal");
  EXPECT_EQ(r.MatchedXPU, "gpu");
  EXPECT_EQ(r.Backend, "cuda");
  // "marginal" doesn't stand in the way of a recommendation.
  EXPECT_TRUE(r.IsRecommended);
  EXPECT_EQ(r.Rank, 1);
  EXPECT_EQ(r.Engines, (std::vector<manager::EngineInfo>{{"sd-cpp", true}}));
  // There is no headroom reason, because the fit of 72 is too low for one. The mapping reason
  // appears because the scenario "txt2img" differs from the capability it stands for.
  EXPECT_THAT(r.Reasons, ElementsAre("模型能力直接匹配 text-to-image", "场景 txt2img 映射到能力 text-to-image",
                                     "可用运行时已安装: sd-cpp"));
  // The codes follow the same order as the texts and carry the variable parts as parameters, so
  // the same reason can be worded elsewhere without parsing the text.
  EXPECT_THAT(Said(r.ReasonCodes), ElementsAre("capability_match(capability=text-to-image)",
                                               "scenario_capability(capability=text-to-image,scenario=txt2img)",
                                               "engine_installed(engine=sd-cpp)"));
  EXPECT_TRUE(r.Warnings.empty());
  EXPECT_TRUE(r.WarningCodes.empty());

  // The panel's JSON: zero scores and empty lists are left out.
  base::OrderedJson j = r;
  EXPECT_EQ(j["recommend_score"], 85.5);
  EXPECT_EQ(j["engines"], base::OrderedJson::parse(R"([{"name":"sd-cpp","installed":true}])"));
  // The image branch gives no context score and no run mode, so both keys are absent rather than
  // zero or empty.
  EXPECT_FALSE(j.contains("context_score"));
  EXPECT_FALSE(j.contains("run_mode"));
  EXPECT_FALSE(j.contains("warnings"));
  EXPECT_FALSE(j.contains("warning_codes"));
  EXPECT_EQ(j["reason_codes"].size(), 3u);
  EXPECT_EQ(j["reason_codes"][2],
            base::OrderedJson::parse(R"({"code":"engine_installed","params":{"engine":"sd-cpp"}})"));
  EXPECT_EQ(j["model"]["name"], "Z-Image-Turbo");

  // A model without a capability list only draws.
  auto edit = h.service->RecommendModelsByScenario(base::Context(), "img2img", false);
  ASSERT_TRUE(edit);
  EXPECT_EQ(Names(*edit), std::vector<std::string>{"img2img-only"});
}

// Pins each step of the fit table from both sides: the ratio exactly on the step, and for the
// lower two also just under it.
TEST(ImageRecommendationTest, FitFollowsTheMemoryRatioAndACpuEntryUsesSystemMemory) {
  // 11 GiB asked of a CPU entry: 0.55 x RAM is available, and these RAM sizes
  // put the ratio exactly on each threshold.
  base::Json cpu = {{"vendor", "all"}, {"type", "cpu"}, {"requirements", {{"min_ram", 11 * kGiB}}}};
  const runtime::ModelInfo model = ImageModel("sd-x", cpu);
  struct Case {
    double ram;
    double fit;
    std::string level;
  };
  // Traced for 20 GB: 0.55 x 20 = 11 available against 11 required is a ratio of 1, fit 72. With
  // 19.99 GB it is 10.9945, just under 1, and the fit drops to 38. With 16 GB, 8.8 / 11 = 0.8
  // still gives 38, and 15.99 GB falls to 12.
  const Case cases[] = {
      {29.999999999999996, 100, "good"},   // ratio 1.5
      {24.999999999999996, 90, "marginal"},  // 1.25
      {20.0, 72, "marginal"},              // 1
      {19.99, 38, "too_tight"},
      {16.0, 38, "too_tight"},  // 0.8
      {15.99, 12, "too_tight"},
  };
  for (const auto& c : cases) {
    // The 24 GB of video memory is there as a decoy: if it were used, 11 GB would fit in every
    // case and the low rows would fail.
    const score::SystemSpecs specs{.RAMGB = c.ram, .VRAMGB = 24, .GPUVendor = "nvidia", .Backend = "cuda"};
    // The host vendor is "nvidia", yet the CPU entry still applies because its vendor is "all".
    auto r = buildImageModelRecommendation("txt2img", "text-to-image", specs, "nvidia", {{"sd-cpp", true}}, model);
    EXPECT_DOUBLE_EQ(r.FitScore, c.fit) << c.ram;
    EXPECT_EQ(r.FitLevel, c.level) << c.ram;
    EXPECT_DOUBLE_EQ(r.SpeedScore, 30) << c.ram;  // whatever the GPU
    EXPECT_DOUBLE_EQ(r.RequiredMemGB, 11) << c.ram;
    EXPECT_EQ(r.IsRecommended, c.level != "too_tight") << c.ram;
    // Only a model that is too tight gets a warning, and that same level is what costs it the
    // recommendation.
    EXPECT_EQ(r.Warnings.size(), c.level == "too_tight" ? 1u : 0u) << c.ram;
    EXPECT_EQ(Said(r.WarningCodes), c.level == "too_tight" ? std::vector<std::string>{"image_memory_short()"}
                                                           : std::vector<std::string>{})
        << c.ram;
    EXPECT_EQ(r.ReasonCodes.size(), r.Reasons.size()) << c.ram;
    // The headroom reason belongs to a fit of 80 or more, so the ratios 1.25 (fit 90) and 1.5 (fit
    // 100) have it and a ratio of 1 (fit 72) doesn't.
    EXPECT_EQ(std::count(r.Reasons.begin(), r.Reasons.end(), "当前硬件资源余量较充足"), c.fit >= 80 ? 1 : 0)
        << c.ram;
  }
}

TEST(ImageRecommendationTest, WithoutAMatchingEntryMemoryIsEstimatedAndStabilityIsLow) {
  // The single entry is for amd while the host vendor passed below is "nvidia", so no entry
  // applies and its 6 GiB requirement must not turn up in the result.
  base::Json amd = {{"vendor", "amd"}, {"type", "gpu"}, {"requirements", {{"recommended_vram", 6 * kGiB}}}};
  const score::SystemSpecs specs{.RAMGB = 32, .VRAMGB = 0, .GPUVendor = "", .Backend = "cpu"};
  struct Case {
    double params;
    double required;
  };
  // The requirement now comes from the parameter count: 6 gives 4 GB and 20 gives 8 GB. Against
  // 14.4 available the ratios are 3.6 and 1.8, both above 1.5, so both cases earn the headroom
  // reason.
  for (const Case c : {Case{6, 4}, Case{20, 8}}) {
    auto model = ImageModel("sd-y", amd, c.params);
    model.Status = "uninstalled";
    auto r = buildImageModelRecommendation("text-to-image", "text-to-image", specs, "nvidia", {{"sd-cpp", false}},
                                           model);
    EXPECT_DOUBLE_EQ(r.RequiredMemGB, c.required);
    EXPECT_DOUBLE_EQ(r.AvailableMemGB, 14.4);  // 0.45 x RAM without a GPU
    EXPECT_DOUBLE_EQ(r.StabilityScore, 20);
    // No video memory and no matching entry leave the lowest speed in the tables, below the 30 of
    // a CPU entry.
    EXPECT_DOUBLE_EQ(r.SpeedScore, 25);
    EXPECT_EQ(r.MatchedXPU, "");
    // The scenario equals the capability here, so there is no mapping reason. The engine is passed
    // as not installed, which turns "engine_installed" into "engine_available".
    EXPECT_THAT(r.Reasons, ElementsAre("模型能力直接匹配 text-to-image", "当前硬件资源余量较充足",
                                       "存在适配当前硬件的运行时"));
    EXPECT_THAT(Said(r.ReasonCodes), ElementsAre("capability_match(capability=text-to-image)", "hardware_headroom()",
                                                 "engine_available()"));
    EXPECT_THAT(r.Warnings, ElementsAre("模型尚未安装，首次使用需要下载"));
    EXPECT_THAT(Said(r.WarningCodes), ElementsAre("not_installed()"));
  }
}

// Calls the component functions directly, where a single input can be varied without the others
// shifting the total.
TEST(ImageRecommendationTest, ComponentTables) {
  runtime::ModelInfo m;
  m.Name = "Qwen-Image-Edit";
  EXPECT_DOUBLE_EQ(imageQualityScore("image-edit", m), 92);
  m.Name = "zimage";
  m.ParameterCount = 1000;  // the size bonus stops at 8
  EXPECT_DOUBLE_EQ(imageQualityScore("text-to-image", m), 90);

  const manifest::ModelXPU intel{.vendor = "Intel", .type = "gpu"};
  struct Stability {
    std::vector<std::string> engines;
    const manifest::ModelXPU* xpu;
    double want;
  };
  // The best engine listed sets the score: "zimage-ov" beside "sd-cpp" gives 86, "sd-cpp" alone
  // 78. The last row has no hardware entry and gets 20 even though it lists "sd-cpp", less than an
  // entry without engines, which gets 30.
  const Stability stab[] = {
      {{"zimage-ov", "sd-cpp"}, &intel, 86}, {{"sd-cpp"}, &intel, 78}, {{"comfyui"}, &intel, 58},
      {{}, &intel, 30},                      {{"sd-cpp"}, nullptr, 20},
  };
  for (const auto& s : stab) {
    // m is reused from the quality checks, so only the engine list and the entry change from row
    // to row.
    m.InferenceEngines = s.engines;
    EXPECT_DOUBLE_EQ(imageStabilityScore(s.xpu, m), s.want) << base::Join(s.engines, ",");
  }
  // Vendor names are given in mixed case on purpose. An unnamed GPU with 8 GB still gets 62, while
  // the same empty vendor with no video memory falls to 25.
  for (const auto& [vendor, vram, want] : std::vector<std::tuple<std::string, double, double>>{
           {"AMD", 8, 75}, {"intel", 8, 70}, {"NVIDIA", 8, 82}, {"", 8, 62}, {"", 0, 25}}) {
    EXPECT_DOUBLE_EQ(imageSpeedScore(score::SystemSpecs{.VRAMGB = vram, .GPUVendor = vendor}, nullptr), want)
        << vendor;
  }
}

// One speech-to-text engine that is installed and one text-to-speech engine that is not, so the
// two tests below see both outcomes of the engine check.
class CapabilityRecommendationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    whisper_ = Fake("whisper-cpp");
    edge_ = Fake("edge-tts");
    // Makes the text-to-speech rows report an engine that is available rather than installed, and
    // so a lower stability than the whisper row: 68 against 86.
    edge_->SetInstallStatus("uninstalled");
    base::Json asr = ManifestJSON("whisper-large", "asr", {"whisper-cpp"});
    base::Json imported = ManifestJSON("my-whisper", "asr", {"whisper-cpp"});
    runtime::ModelInfo imported_rec = Record(imported);
    imported_rec.Origin = "imported";
    whisper_->SetModels({Record(asr), imported_rec});
    runtime::ModelInfo voiceless = Record(ManifestJSON("plain-voice", "tts", {}));
    // Cleared on the record itself, so that the engine lookup for this model fails.
    voiceless.InferenceEngines.clear();
    // b-voice is given before a-voice, so finding a-voice first in the result can't be just the
    // order of this list.
    edge_->SetModels({Record(ManifestJSON("qwen3-tts", "tts", {"edge-tts"}), false),
                      Record(ManifestJSON("b-voice", "tts", {"edge-tts"}), false),
                      Record(ManifestJSON("a-voice", "tts", {"edge-tts"}), false), voiceless});
    h_.Build({whisper_, edge_});
  }
  Harness h_;
  std::shared_ptr<testkit::FakeRuntime> whisper_, edge_;
};

// Upper-case "ASR" goes in, but the reasons name "asr": the branch is handed the normalised
// scenario.
TEST_F(CapabilityRecommendationTest, SpeechToTextWorkedExample) {
  auto list = h_.service->RecommendModelsByScenario(base::Context(), "ASR", false);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(Names(*list), std::vector<std::string>{"whisper-large"});  // the imported one is left out
  const auto& r = (*list)[0];
  EXPECT_DOUBLE_EQ(r.QualityScore, 94);
  EXPECT_DOUBLE_EQ(r.SpeedScore, 84);
  EXPECT_DOUBLE_EQ(r.StabilityScore, 86);
  EXPECT_DOUBLE_EQ(r.RecommendScore, 93.8);
  EXPECT_TRUE(r.IsRecommended);
  // The capability branch doesn't measure memory fit. The zero and the empty level therefore mean
  // "not scored", and they don't prevent the recommendation above.
  EXPECT_DOUBLE_EQ(r.FitScore, 0);
  EXPECT_EQ(r.FitLevel, "");
  EXPECT_THAT(r.Reasons, ElementsAre("模型能力直接匹配 speech-to-text", "场景 asr 映射到能力 speech-to-text",
                                     "可用运行时已安装: whisper-cpp"));
  EXPECT_THAT(Said(r.ReasonCodes), ElementsAre("capability_match(capability=speech-to-text)",
                                               "scenario_capability(capability=speech-to-text,scenario=asr)",
                                               "engine_installed(engine=whisper-cpp)"));
}

TEST_F(CapabilityRecommendationTest, TextToSpeechScoresOrderAndALookupFailure) {
  auto list = h_.service->RecommendModelsByScenario(base::Context(), "text-to-speech", false);
  ASSERT_TRUE(list) << list.error().message();
  // Highest score first. The two plain voices follow in name order, and the model without an
  // engine comes last instead of being dropped.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"qwen3-tts", "a-voice", "b-voice", "plain-voice"}));
  EXPECT_EQ(Ranks(*list), (std::vector<int>{1, 2, 3, 4}));

  const auto& tts = (*list)[0];
  EXPECT_DOUBLE_EQ(tts.QualityScore, 90);
  EXPECT_DOUBLE_EQ(tts.SpeedScore, 76);
  EXPECT_DOUBLE_EQ(tts.StabilityScore, 68);
  EXPECT_DOUBLE_EQ(tts.RecommendScore, 85.3);
  // An engine still to be installed lowers the score and adds a warning but doesn't rule the model
  // out.
  EXPECT_TRUE(tts.IsRecommended);
  // The scenario is the capability: no mapping reason.
  EXPECT_THAT(tts.Reasons, ElementsAre("模型能力直接匹配 text-to-speech", "存在适配当前硬件的运行时"));
  EXPECT_THAT(tts.Warnings, ElementsAre("模型尚未安装，首次使用需要下载"));

  // No engine to run it: kept, 25 points down, never recommended.
  const auto& failed = (*list)[3];
  EXPECT_DOUBLE_EQ(failed.StabilityScore, 20);
  EXPECT_DOUBLE_EQ(failed.RecommendScore, 42.4);
  EXPECT_FALSE(failed.IsRecommended);
  EXPECT_TRUE(failed.Engines.empty());
  // The lookup's own error text becomes the warning, so the panel can show why this row is not
  // recommended.
  EXPECT_THAT(failed.Warnings, ElementsAre("model [plain-voice] has no supported engines"));
  EXPECT_THAT(Said(failed.WarningCodes), ElementsAre("engine_lookup_failed()"));
}

TEST_F(CapabilityRecommendationTest, ADoneTokenEndsTheCallBeforeAndAfterTheListing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // This call is stopped by the check at the top of the service method, before routing.
  EXPECT_EQ(h_.service->RecommendModelsByScenario(ctx, "asr", false).error().message(), "context canceled");
  auto end = h_.logs->Named("ModelService.RecommendModelsByScenario end").back();
  // These keys belong to that early exit: there is no "branch" yet, but "strict" is logged.
  // ElementsAre also fixes their order.
  EXPECT_THAT(catalogtest::AttrKeys(end), ElementsAre("duration", "scenario", "strict", "error"));
  // The branches ask the token again once the catalogue is listed.
  for (auto r : {recommendCapabilityModels(ctx, *h_.mgr, "asr", "speech-to-text", "asr"),
                 recommendImageModelsByCapability(ctx, *h_.mgr, {}, "txt2img", "text-to-image")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
  }
}

// A recommendation for the strict filter, with its manifest.
ScenarioModelRecommendation Rec(const std::string& name, const std::string& type, base::Json extra = base::Json::object()) {
  base::Json j = ManifestJSON(name, type, {"llama.cpp"});
  // Keys in extra replace the defaults of ManifestJSON. It must be a JSON object, because update
  // throws on other types.
  j.update(extra);
  ScenarioModelRecommendation r;
  r.Model = Record(j);
  r.ModelName = name;
  r.Type = type;
  // Copied from the record, as recommendationFromScorerRow does. Scenarios is left empty, so a
  // scenario match in these tests can only come from the manifest.
  r.Capabilities = r.Model.Capabilities;
  return r;
}

TEST(StrictScenarioFilterTest, KeepsOnlyWhatTheScenarioMeans) {
  // Each row differs in the one property a rule looks at. "chat-specialized" lists "chat" and
  // fails only through its scope, written with spaces and a capital to show that scopes are
  // normalised too. "no-chat" has the right type but no sign of chat.
  const std::vector<ScenarioModelRecommendation> rows = {
      Rec("chat-general", "text-generation", {{"scenarios", {"Chat"}}}),
      Rec("chat-by-tag", "multimodal", {{"tags", {"chat"}}}),
      Rec("chat-specialized", "text-generation", {{"scenarios", {"chat"}}, {"selection_scope", " Specialized "}}),
      Rec("no-chat", "text-generation", {{"scenarios", {"coding"}}}),
      Rec("translator", "text-generation", {{"capabilities", {"translation"}}}),
      Rec("coder", "text-generation", {{"tags", {"Coding"}}}),
      Rec("knower", "text-generation", {{"scenarios", {"knowledge"}}}),
      Rec("viewer", "visual-language", {{"scenarios", {"Vision"}}}),
      Rec("speaker", "tts"),
  };
  struct Case {
    std::string scenario;
    bool strict;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all = Names(rows);
  // "long-context" and "Summary" are filtered although strict is false, while "translation" and
  // "coding" are not. Strict translation keeps the general chat models beside the translator.
  // "knowledge_qa" finds its row through the alias "knowledge", and "image-understanding" through
  // "vision". The empty scenario keeps everything, even when strict.
  const Case cases[] = {
      {"long-context", false, {"chat-general", "chat-by-tag"}},
      {"Summary", false, {"chat-general", "chat-by-tag"}},
      {"meeting", true, {"chat-general", "chat-by-tag"}},
      {"translation", false, all},
      {"translation", true, {"chat-general", "chat-by-tag", "translator"}},
      {"coding", false, all},
      {"coding", true, {"no-chat", "coder"}},
      {"knowledge_qa", true, {"knower"}},
      {"image-understanding", true, {"viewer"}},
      {"tts", true, {"speaker"}},
      {"", true, all},
  };
  for (const auto& c : cases) {
    auto in = rows;
    // Ranks start at 10, a value the filter's numbering can't reach with nine rows, so it is clear
    // whether the ranks were rewritten.
    for (std::size_t i = 0; i < in.size(); ++i) in[i].Rank = static_cast<int>(i) + 10;
    // The filter gets its own copy, so in.size() is still nine in the comparison below.
    auto out = applyStrictScenarioFilter(in, c.scenario, c.strict);
    EXPECT_EQ(Names(out), c.kept) << c.scenario << " " << c.strict;
    if (out.size() == in.size() && !c.strict) {
      EXPECT_EQ(out.front().Rank, 10) << c.scenario;  // not filtered: the branch's ranks stay
    } else if (!out.empty()) {
      // With numbering from 1 the last rank equals the number of rows kept. The strict call with
      // the empty scenario ends here too: nothing is dropped, yet the ranks become 1 to 9.
      EXPECT_EQ(out.back().Rank, static_cast<int>(out.size())) << c.scenario;
    }
  }
}

TEST(StrictScenarioFilterTest, WorkKeepsOnlyWorkModelsEvenWhenNotStrict) {
  // Both models start from the same manifest with 8 as parameter count, a high tool tier and a
  // context of 32768, so whatever separates them has to be changed afterwards.
  base::Json work = {{"scenarios", {"work", "chat"}},
                     {"parameter_count", 8},
                     {"agent_tool_tier", "high"},
                     {"parameters", {{"context_size", 32768}}}};
  auto worker = Rec("worker", "text-generation", work);
  auto small = Rec("small", "text-generation", work);
  // Only the record is changed and the manifest still says 8, so it is the record's count that
  // makes the category rule refuse this model.
  small.Model.ParameterCount = 3;
  // The refused model stands first, so "worker" has to move up to rank 1.
  auto out = applyStrictScenarioFilter({small, worker}, "work", false);
  EXPECT_EQ(Names(out), std::vector<std::string>{"worker"});
  EXPECT_EQ(out[0].Rank, 1);
}

// Covers the three outcomes of joining a row with the catalogue: a model with engines, a model the
// manager doesn't know, and a known model whose engine lookup fails.
TEST(ScorerRowTest, RowsTakeTheCatalogueRecordAndEngines) {
  Harness h;
  auto llama = Fake("llama.cpp");
  runtime::ModelInfo known = Record(ManifestJSON("known", "text-generation", {"llama.cpp"}));
  known.Capabilities = {"chat", "tools"};
  runtime::ModelInfo engineless = Record(ManifestJSON("engineless", "text-generation", {}));
  engineless.InferenceEngines.clear();
  llama->SetModels({known, engineless});
  h.Build({llama});

  struct Case {
    std::string name;
    double score;
    std::string level;
    bool recommended;
  };
  // The first row sits exactly on the limit of 60. The second shows "too_tight" beating a score of
  // 95. "stranger" stays recommended because no lookup speaks against it, while "engineless" loses
  // a score of 90 to the failed lookup.
  const Case cases[] = {
      {"known", 60, "marginal", true},
      {"known", 95, "too_tight", false},
      {"stranger", 80, "good", true},
      {"engineless", 90, "good", false},
  };
  for (const auto& c : cases) {
    score::ModelRecommendation row;
    row.ModelName = c.name;
    row.RecommendScore = c.score;
    row.FitLevel = c.level;
    // An arbitrary rank that must come through unchanged, since numbering is left to the filter.
    row.Rank = 7;
    row.Warnings = {"scorer says"};
    row.ReasonCodes = {{"gpu_resident", {}}};
    row.WarningCodes = {{"cpu_bound", {}}};
    auto r = recommendationFromScorerRow(*h.mgr, row);
    EXPECT_EQ(r.IsRecommended, c.recommended) << c.name << c.score;
    EXPECT_EQ(r.Rank, 7);
    if (c.name == "known") {
      EXPECT_EQ(r.Model.Name, "known");
      EXPECT_THAT(r.Capabilities, ElementsAre("chat", "tools"));
      EXPECT_EQ(r.Engines, (std::vector<manager::EngineInfo>{{"llama.cpp", true}}));
      EXPECT_THAT(r.Warnings, ElementsAre("scorer says"));
    } else if (c.name == "stranger") {
      EXPECT_EQ(r.Model.Name, "");
      EXPECT_TRUE(r.Capabilities.empty());
      EXPECT_TRUE(r.Engines.empty());
      EXPECT_THAT(r.Warnings, ElementsAre("scorer says"));
    } else {
      // The lookup error is appended after the scorer's own warning and doesn't replace it.
      EXPECT_THAT(r.Warnings, ElementsAre("scorer says", "model [engineless] has no supported engines"));
    }
    // The codes come along in step with the texts.
    EXPECT_THAT(Said(r.ReasonCodes), ElementsAre("gpu_resident()")) << c.name;
    EXPECT_EQ(Said(r.WarningCodes), c.name == "engineless"
                                        ? (std::vector<std::string>{"cpu_bound()", "engine_lookup_failed()"})
                                        : std::vector<std::string>{"cpu_bound()"})
        << c.name;
  }
}

// Uses real manifest files, because the scorer reads its models through the manager's manifest
// loader and not from the engines' lists.
TEST(ScoreBranchTest, ChatTypeScenariosGoToTheScorerAndAreFiltered) {
  Harness h;
  auto write = [&](const base::Json& j) {
    // Inside the lambda a failed ASSERT_TRUE leaves only the lambda; the test goes on but is still
    // marked as failed. The files are written before Build, so they are in place when the manager
    // is created.
    ASSERT_TRUE(base::WriteFileAtomic(h.root / "manifest" / "models" / (j["name"].get<std::string>() + ".json"),
                                      j.dump(2)));
  };
  base::Json chat = ManifestJSON("zz-chat-model", "text-generation", {"llama.cpp"});
  chat["scenarios"] = {"chat"};
  chat["parameter_count"] = 1.5;
  base::Json coder = ManifestJSON("zz-coder-model", "text-generation", {"llama.cpp"});
  coder["scenarios"] = {"coding"};
  // Besides naming only "coding", this model is specialised, so the chat filter has two grounds to
  // refuse it.
  coder["selection_scope"] = "specialized";
  coder["parameter_count"] = 1.5;
  write(chat);
  write(coder);
  auto llama = Fake("llama.cpp");
  // Only the chat model is reported by an engine. The coder is known from its manifest file alone
  // and must still be scored.
  llama->SetModels({Record(chat)});
  h.Build({llama});
  h.service->SetRecommendSpecsProbe([] { return score::SystemSpecs{.RAMGB = 32, .Backend = "cpu", .CPUCores = 8}; });

  // An empty scenario matches every row, so a strict call shows the scorer's whole list with the
  // filter's numbering of 1 to n. Contains is used because the list may hold more than these two
  // models.
  auto everything = h.service->RecommendModelsByScenario(base::Context(), "", true);
  ASSERT_TRUE(everything) << everything.error().message();
  const auto names = Names(*everything);
  EXPECT_THAT(names, ::testing::Contains("zz-chat-model"));
  EXPECT_THAT(names, ::testing::Contains("zz-coder-model"));
  std::vector<int> want(everything->size());
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(Ranks(*everything), want);

  // strict is false here, yet the coder must be gone, since "chat" forces the filter.
  auto chats = h.service->RecommendModelsByScenario(base::Context(), "chat", false);
  ASSERT_TRUE(chats);
  EXPECT_THAT(Names(*chats), ::testing::Contains("zz-chat-model"));
  EXPECT_THAT(Names(*chats), ::testing::Not(::testing::Contains("zz-coder-model")));
  for (const auto& r : *chats) {
    if (r.ModelName == "zz-chat-model") {
      EXPECT_EQ(r.Engines, (std::vector<manager::EngineInfo>{{"llama.cpp", true}}));
    }
  }
  // The last end entry belongs to the "chat" call. The separate map and filter durations are
  // logged only by the score branch, as the others have no rows to map.
  auto end = h.logs->Named("ModelService.RecommendModelsByScenario end").back();
  EXPECT_THAT(catalogtest::AttrKeys(end), ElementsAre("duration", "map_duration", "filter_duration", "scenario",
                                                      "branch", "raw", "filtered"));
  EXPECT_EQ(catalogtest::AttrText(end, "branch"), "score");
}

}  // namespace
}  // namespace brindell::service::model
