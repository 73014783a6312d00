/*
 * Tests the model recommendation scorer from its small scoring functions up to complete ranked
 * lists. Helpers build hardware specs, options and manifests, which go into RecommendModels
 * through an in-memory source, a loader with the compiled-in manifests, or a loader with a
 * temporary import directory. The lower tests pin scenario tables, memory estimates, run modes and
 * penalties one at a time; the later ones check how these combine in filtering, merging, ranking,
 * messages and JSON. Many expected numbers follow from the 16 GB RAM and 8 GB VRAM fixture, so a
 * change to that fixture shifts results in several tests at once. RecommendOptions is both input
 * and output, because hardware specs that are absent get stored into it.
 */
#include "score/recommend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/file.h"
#include "base/text/text.h"
#include "manifest/codec.h"
#include "score/score.h"
#include "score/test_util.h"

namespace brindell::score {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The shared GPU machine. Its 8 GB of VRAM becomes 7.04 GB of usable memory in the tests below,
// and its 16 GB of RAM sets how much a model can offload. Callers that need a variant copy the
// struct first, since the pointer is to const.
std::shared_ptr<const SystemSpecs> RecommendGPU() {
  SystemSpecs s;
  s.RAMGB = 16;
  s.VRAMGB = 8;
  s.GPUModel = "nvidia geforce rtx 4060";
  s.GPUVendor = "nvidia";
  s.Backend = "cuda";
  s.BandwidthGB = 272;
  s.CPUCores = 8;
  return std::make_shared<const SystemSpecs>(s);
}

// The machine without a GPU: VRAM, GPU model and vendor keep their defaults and the backend is
// "cpu". The RAM size is a parameter because the threshold tests need a particular amount to land
// just above or below a limit.
std::shared_ptr<const SystemSpecs> RecommendCPU(double ram = 16) {
  SystemSpecs s;
  s.RAMGB = ram;
  s.Backend = "cpu";
  s.CPUCores = 4;
  return std::make_shared<const SystemSpecs>(s);
}

// OS and arch agree with the single architecture that Model() builds, so a manifest from that
// helper passes the platform check unless a test changes one side.
RecommendOptions Linux(std::shared_ptr<const SystemSpecs> specs) {
  RecommendOptions o;
  o.OS = "linux";
  o.Arch = "amd64";
  o.Specs = std::move(specs);
  return o;
}

// Builds a manifest with one linux/amd64 architecture and a CPU entry. That entry also matches on
// the GPU machine, so a test about hardware matching has to replace it. The parameter count is in
// billions, and scenarios stay empty by default, which gives the untagged scenario score.
manifest::ModelManifest Model(std::string name, std::string type, double params,
                              std::vector<std::string> scenarios = {}, std::string quant = "Q4_K_M") {
  manifest::ModelManifest m;
  m.name = std::move(name);
  m.type = std::move(type);
  m.parameter_count = params;
  m.scenarios = std::move(scenarios);
  manifest::ModelXPU cpu;
  cpu.type = "cpu";
  cpu.vendor = "cpu";
  manifest::ModelArchitecture a;
  a.os = "linux";
  a.arch = "amd64";
  a.quantization = std::move(quant);
  a.xpus.push_back(cpu);
  m.architectures.push_back(a);
  m.parameters = base::Json{{"context_size", 32768}};
  return m;
}

// An in-memory ManifestSource. Models are listed in the order they were added, and the tie test
// relies on that order, so the container must not sort its entries.
class FakeSource : public ManifestSource {
 public:
  void Add(std::string id, manifest::ModelManifest m) {
    models_.emplace_back(std::move(id), std::make_shared<const manifest::ModelManifest>(std::move(m)));
  }
  // A null pointer marks an entry that is listed but cannot be loaded, which separates a broken
  // manifest from an unknown id.
  void AddBroken(std::string id) { models_.emplace_back(std::move(id), nullptr); }
  // Affects ListModels alone; LoadModelManifest still answers from the stored entries.
  void FailList() { fail_list_ = true; }

  base::Result<std::vector<std::string>> ListModels() const override {
    if (fail_list_) return base::Err("open manifest/models: file does not exist");
    std::vector<std::string> ids;
    for (const auto& [id, m] : models_) ids.push_back(id);
    return ids;
  }
  // Linear search for the first entry with this id. A null entry yields the unmarshal error, and
  // an id that was never added falls through to the last return.
  base::Result<std::shared_ptr<const manifest::ModelManifest>> LoadModelManifest(std::string_view id) const override {
    for (const auto& [mid, m] : models_) {
      if (mid != id) continue;
      if (!m) return base::Err("failed to unmarshal model manifest: bad");
      return m;
    }
    return base::Err("no such manifest");
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const manifest::ModelManifest>>> models_;
  bool fail_list_ = false;
};

std::vector<std::string> Names(const std::vector<ModelRecommendation>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ModelName);
  return out;
}

// Scores are compared with exact equality in ElementsAre below. That works because they are
// rounded to one decimal, so 74.4 in a row is the same double as the literal.
std::vector<double> Scores(const std::vector<ModelRecommendation>& rows) {
  std::vector<double> out;
  for (const auto& r : rows) out.push_back(r.RecommendScore);
  return out;
}

// Normalising trims blanks, lowers case and turns underscores into hyphens; a name that is blank
// afterwards becomes "chat".
TEST(Scenario, NormalisationAndTable) {
  EXPECT_EQ(normalizeRecommendScenario("Code_Review "), "code-review");
  EXPECT_EQ(normalizeRecommendScenario(""), "chat");
  EXPECT_EQ(normalizeRecommendScenario(" \t"), "chat");
  EXPECT_EQ(normalizeRecommendScenario("VISION_QA"), "vision-qa");

  // A scenario without aliases still has a context target, a speed target and weights of its own.
  EXPECT_THAT(scenarioAliases("multilingual"), IsEmpty());
  EXPECT_EQ(scenarioTargetContext("multilingual"), 8192);
  EXPECT_DOUBLE_EQ(scenarioTargetTPS("multilingual"), 20);
  ScenarioWeights w = weightsForScenarioRecommendation("multilingual");
  EXPECT_DOUBLE_EQ(w.speed, 0.23);
  EXPECT_FALSE(scenarioRequiresVision("multilingual"));

  EXPECT_THAT(scenarioAliases("vision-qa"),
              ElementsAre("multimodal-chat", "image-understanding", "vision-qa", "document-ocr", "visual-reasoning"));
  EXPECT_EQ(scenarioTargetContext("coding"), 32768);
  EXPECT_DOUBLE_EQ(scenarioTargetTPS("document-ocr"), 8);
  EXPECT_TRUE(scenarioRequiresVision("document-ocr"));
  // The six weights must sum to 1 so that a weighted score stays on the same 0 to 100 scale as its
  // parts. Raising one weight means lowering another, for the unlisted name "other" as well.
  for (const char* s : {"chat", "math", "coding", "writing", "translation", "long-context", "vision-qa", "other"}) {
    ScenarioWeights x = weightsForScenarioRecommendation(s);
    EXPECT_NEAR(x.scenario + x.quality + x.speed + x.fit + x.context + x.stability, 1, 1e-12) << s;
  }
}

// The scenario score has levels: 100 for a tag equal to the scenario, 82 for a tag among its
// aliases, and a lower value set by model type when no tag matches. For chat that last value is 48
// for text and 40 for multimodal models; for vision-qa it is 58 for multimodal and 0 for text.
TEST(Scenario, ScenarioScore) {
  // The last rows pin how tags are folded. The Kelvin sign and the long s count as k and s and so
  // reach 100, while the dotless i does not count as i, so that tag misses and the model gets the
  // untagged 58.
  struct Case {
    std::vector<std::string> tags;
    const char* type;
    const char* scenario;
    double want;
  } cases[] = {
      {{"Chat"}, manifest::kModelTypeTextGeneration, "chat", 100},
      {{"writing"}, manifest::kModelTypeTextGeneration, "chat", 82},
      {{"KNOWLEDGE-QA"}, manifest::kModelTypeTextGeneration, "chat", 82},
      {{}, manifest::kModelTypeTextGeneration, "chat", 48},
      {{}, manifest::kModelTypeMultimodal, "chat", 40},
      {{}, manifest::kModelTypeMultimodal, "vision-qa", 58},
      {{}, manifest::kModelTypeTextGeneration, "vision-qa", 0},
      {{"document-ocr"}, manifest::kModelTypeVisualLanguage, "vision-qa", 82},
      // Unicode folding: the Kelvin sign folds to "k".
      {{"\xE2\x84\xAAnowledge-qa"}, manifest::kModelTypeTextGeneration, "knowledge-qa", 100},
      {{"\xC5\xBFummary"}, manifest::kModelTypeTextGeneration, "summary", 100},             // LONG S
      {{"mult\xC4\xB1modal-chat"}, manifest::kModelTypeMultimodal, "multimodal-chat", 58},  // dotless i
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    manifest::ModelManifest m = Model("m", c.type, 1, c.tags);
    EXPECT_DOUBLE_EQ(scoreModelScenario(m, c.scenario), c.want);
  }
}

TEST(Scenario, QualityBonuses) {
  // Returns the scenario bonus alone. The plain quality score for the same name, quantization and
  // size is subtracted, so the expected values do not depend on the base score; for example,
  // "StarCoder2" gains 16 for coding and nothing for chat.
  auto q = [](const char* name, const char* scenario, std::vector<std::string> tags = {},
              std::vector<std::string> caps = {}) {
    manifest::ModelManifest m = Model(name, manifest::kModelTypeTextGeneration, 7, std::move(tags));
    m.capabilities = std::move(caps);
    return scoreScenarioQuality(m, "Q4_K_M", scenario) - qualityScore("Q4_K_M", name, 7);
  };
  EXPECT_DOUBLE_EQ(q("StarCoder2", "coding"), 16);
  EXPECT_DOUBLE_EQ(q("StarCoder2", "chat"), 0);
  EXPECT_DOUBLE_EQ(q("QwQ", "math"), 18);
  EXPECT_DOUBLE_EQ(q("InternVL", "vision-qa"), 14);
  // A scenario tag or a capability can each earn the 18 points. Tags ignore case, as "Translation"
  // shows here, whereas a capability has to match letter for letter.
  EXPECT_DOUBLE_EQ(q("x", "translation", {"Translation"}), 18);
  EXPECT_DOUBLE_EQ(q("x", "translation", {}, {"translation"}), 18);
  EXPECT_DOUBLE_EQ(q("x", "translation", {}, {"Translation"}), 0);  // capabilities compare exactly
  EXPECT_DOUBLE_EQ(q("GLM-4", "writing"), 5);
  EXPECT_DOUBLE_EQ(q("GLM-4", "coding"), 0);

  // The raw parameter count: 0 scores the base 30, not the 7-billion default.
  manifest::ModelManifest zero = Model("x", manifest::kModelTypeTextGeneration, 0);
  // The memory estimate treats the same zero differently: it falls back to 7 billion parameters,
  // as the Q8_0 estimate further down shows.
  EXPECT_DOUBLE_EQ(scoreScenarioQuality(zero, "Q8_0", "chat"), 30);
}

// Checks how much memory a model may use and which run mode follows from it. The three figures to
// keep in mind are 7.04 GB on the GPU, 5.72 GB of offload RAM, and their sum of 12.76 GB.
TEST(Recommendation, EffectiveMemory) {
  // 16 GB RAM, 8 GB discrete: VRAM 7.04, offload RAM min(7.2, 5.72).
  RecommendOptions o = Linux(RecommendGPU());
  EXPECT_NEAR(effectiveVRAMGB(o), 7.04, 1e-12);
  EXPECT_NEAR(effectiveRAMForOffload(o), 5.72, 1e-12);
  manifest::ModelManifest m = Model("m", manifest::kModelTypeTextGeneration, 7);
  // A need of 12 GB exceeds the 7.04 GB of VRAM but not the combined 12.76 GB, so part of the
  // model goes to RAM.
  auto run = determineRecommendationRunMode(m, o, 12);
  EXPECT_EQ(run.mode, kRunModeCPUOffload);
  EXPECT_NEAR(run.available, 12.76, 1e-12);
  // 20 GB is more than VRAM and offload RAM together, so the mode drops to CPU only. The memory
  // reported can then be smaller than the need, which is how later steps recognise a shortage.
  run = determineRecommendationRunMode(m, o, 20);
  EXPECT_EQ(run.mode, kRunModeCPUOnly);
  EXPECT_NEAR(run.available, 12.76, 1e-12);  // the larger of 7.2 and 12.76

  // No GPU: 45 % of RAM while it suffices, all of it otherwise, and never too tight for that.
  RecommendOptions cpu = Linux(RecommendCPU());
  // 45 % of 16 GB is 7.2 GB. A need of 7 fits within that share, while the need of 10 below does
  // not and is measured against the full 16 GB.
  run = determineRecommendationRunMode(m, cpu, 7);
  EXPECT_EQ(run.mode, kRunModeCPUOnly);
  EXPECT_NEAR(run.available, 7.2, 1e-12);
  run = determineRecommendationRunMode(m, cpu, 10);
  EXPECT_DOUBLE_EQ(run.available, 16);
  EXPECT_EQ(evaluateFitLevel(run.mode, 10, run.available, 12), kFitGood);  // 10 of 16

  // Overrides and an integrated GPU.
  RecommendOptions ig = Linux(RecommendGPU());
  // With the integrated flag set, the shared memory size and the free RAM take part in the limits,
  // and the smallest limit wins. Here that is 4.8 GB, less than the 6 GB of shared memory given.
  ig.IntegratedGPU = true;
  ig.SharedGPUMemoryGB = 6;
  ig.AvailableRAMGB = 8;
  EXPECT_NEAR(effectiveVRAMGB(ig), 4.8, 1e-12);         // min(6, 5.6, 4.8)
  EXPECT_NEAR(effectiveRAMForOffload(ig), 2.8, 1e-12);  // min(4, 2.8)
  RecommendOptions ded = Linux(RecommendGPU());
  // An explicit dedicated size replaces the 8 GB in the specs. The usable share stays 88 %: 10 x
  // 0.88 = 8.8, just as 8 x 0.88 = 7.04.
  ded.DedicatedVRAMGB = 10;
  EXPECT_NEAR(effectiveVRAMGB(ded), 8.8, 1e-12);

  manifest::ModelManifest moe = Model("moe", manifest::kModelTypeTextGeneration, 30);
  // For a mixture of experts only the active experts have to fit in VRAM. Two of eight experts at
  // 28 GB need 7 GB, just under 7.04, so the model gets the expert offload mode although 28 GB is
  // far beyond the combined memory.
  moe.is_moe = true;
  moe.num_experts = 8;
  moe.active_experts = 2;
  run = determineRecommendationRunMode(moe, o, 28);  // 7.04 >= 2 x 28 / 8
  EXPECT_EQ(run.mode, kRunModeMoEOffload);
}

// In these functions the memory needed comes before the memory available, so the pair 1, 2 leaves
// plenty of room and 2, 1 is a shortage. Swapping the two would still compile, as both are plain
// numbers.
TEST(Recommendation, FitStabilityAndPenalty) {
  RecommendOptions o = Linux(RecommendGPU());
  // A need of 0 gives no meaningful ratio of available to needed memory, so the fit score is a
  // neutral 50.
  EXPECT_DOUBLE_EQ(scoreRecommendationFit(kRunModeGPU, o, 0, 1), 50);
  EXPECT_DOUBLE_EQ(scoreRecommendationFit(kRunModeGPU, o, 1, 1.5), 100);
  EXPECT_DOUBLE_EQ(scoreRecommendationFit(kRunModeCPUOffload, o, 1, 1.3), 67.5);
  EXPECT_DOUBLE_EQ(scoreRecommendationFit(kRunModeCPUOnly, o, 1, 0.5), 5.5);
  RecommendOptions ig = o;
  ig.IntegratedGPU = true;
  // Reductions multiply rather than add: 78 x 0.85 x 0.9 = 59.67.
  EXPECT_DOUBLE_EQ(scoreRecommendationFit(kRunModeMoEOffload, ig, 1, 1.1), 78 * 0.85 * 0.9);

  EXPECT_DOUBLE_EQ(scoreRecommendationStability(kRunModeGPU, "cuda", 1, 2), 100);
  EXPECT_DOUBLE_EQ(scoreRecommendationStability(kRunModeCPUOnly, "cpu", 1, 2), 31.5);
  EXPECT_DOUBLE_EQ(scoreRecommendationStability(kRunModeMoEOffload, "vulkan", 1, 1.1), 82 * 0.78 * 0.78);
  EXPECT_DOUBLE_EQ(scoreRecommendationStability(kRunModeCPUOffload, "sycl", 2, 1), 65 * 0.85 * 0.55);

  // The context score does not follow the ratio to the target alone. 4096 of 32768 is an eighth
  // and scores 48, while 2048 of 8192 is a quarter and scores 25.
  EXPECT_DOUBLE_EQ(scoreScenarioContext(32768, 16384), 100);
  EXPECT_DOUBLE_EQ(scoreScenarioContext(16384, 16384), 92);
  EXPECT_DOUBLE_EQ(scoreScenarioContext(8192, 16384), 72);
  EXPECT_DOUBLE_EQ(scoreScenarioContext(4096, 32768), 48);
  EXPECT_DOUBLE_EQ(scoreScenarioContext(2048, 8192), 25);

  manifest::ModelManifest text = Model("t", manifest::kModelTypeTextGeneration, 14);
  manifest::ModelManifest mm = Model("v", manifest::kModelTypeMultimodal, 30);
  // Penalties are points, unlike the factors in the fit and stability scores. A text model asked
  // for a vision scenario gets 100, even with enough memory on a GPU.
  EXPECT_DOUBLE_EQ(recommendationPenalty(text, "vision-qa", kRunModeGPU, o, 1, 2), 100);
  EXPECT_DOUBLE_EQ(recommendationPenalty(mm, "chat", kRunModeGPU, o, 1, 2), 6);
  // Separate penalties add up: a 14-billion model on the CPU that is also short of memory gets 28
  // + 35 = 63.
  EXPECT_DOUBLE_EQ(recommendationPenalty(text, "chat", kRunModeCPUOnly, o, 3, 2), 28 + 35);
  EXPECT_DOUBLE_EQ(recommendationPenalty(mm, "vision-qa", kRunModeGPU, ig, 1, 2), 35);
  EXPECT_DOUBLE_EQ(recommendationPenalty(text, "chat", kRunModeGPU, ig, 1, 2), 20);
  manifest::ModelManifest seven = Model("s", manifest::kModelTypeTextGeneration, 7);
  // The 7-billion model gets 20 for running on the CPU with enough memory, so model size counts as
  // well as run mode.
  EXPECT_DOUBLE_EQ(recommendationPenalty(seven, "chat", kRunModeCPUOnly, o, 1, 2), 20);

  // Multimodal overhead depends on the scenario; the context is used as it comes.
  EXPECT_NEAR(estimateRecommendationMemoryGB(mm, "Q4_K_M", 16384, "vision-qa"), 0.53 * 30 + 16384 * 0.00012 + 2.1,
              1e-9);
  EXPECT_NEAR(estimateRecommendationMemoryGB(mm, "Q4_K_M", 16384, "chat"), 0.53 * 30 + 16384 * 0.00012 + 1.6, 1e-9);
  // With zero parameters the weights count as 7 GB, and the total is 7 + 0.918 + 0.7, about 8.62
  // GB. The cost per context token is also lower than for the 30-billion model above.
  EXPECT_NEAR(estimateRecommendationMemoryGB(Model("z", "text-generation", 0), "Q8_0", 32768, "chat"),
              7 + 32768 * 0.000028 + 0.7, 1e-9);
}

// The compiled-in catalogue on a mid-range NVIDIA machine and on a machine
// without a GPU. The catalogue grows, so rows are found by model name; a
// model's row does not depend on the other models.
class CatalogueTest : public ::testing::Test {
 protected:
  // Must be declared before source_, because members are initialised in declaration order and
  // source_ is constructed from the loader.
  manifest::Loader loader_ = manifest::NewManifestLoader({});
  LoaderManifestSource source_{loader_};

  std::vector<ModelRecommendation> Recommend(const char* scenario, std::shared_ptr<const SystemSpecs> specs) {
    RecommendRequest req{scenario, 0, false};
    RecommendOptions opts = Linux(std::move(specs));
    auto rows = RecommendModels(&source_, &req, &opts);
    // A non-fatal check is used because ASSERT_TRUE needs a function that returns void. On failure
    // the caller gets an empty list, and RowsOf then reports each name it misses.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<ModelRecommendation>{};
  }
};

// The position of the row of model name; rows.size() when there is none.
std::size_t IndexOf(const std::vector<ModelRecommendation>& rows, const std::string& name) {
  std::size_t i = 0;
  while (i < rows.size() && rows[i].ModelName != name) ++i;
  return i;
}

// Ranks count from 1 in order, highest score first.
void ExpectRanked(const std::vector<ModelRecommendation>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Rank, static_cast<int>(i) + 1);
    if (i > 0) {
      EXPECT_GE(rows[i - 1].RecommendScore, rows[i].RecommendScore) << rows[i].ModelName;
    }
  }
}

// The rows of names, in that order; a missing one fails the test.
std::vector<ModelRecommendation> RowsOf(const std::vector<ModelRecommendation>& rows,
                                        const std::vector<std::string>& names) {
  std::vector<ModelRecommendation> out;
  for (const auto& n : names) {
    std::size_t i = IndexOf(rows, n);
    EXPECT_LT(i, rows.size()) << n << " is not recommended";
    // A missing row is replaced by a default one, so later positions keep their meaning and an
    // index such as rows[5] stays valid after the failure is recorded.
    out.push_back(i < rows.size() ? rows[i] : ModelRecommendation{});
  }
  return out;
}

// The expected messages are spelled out here instead of being taken from the scorer, so a change
// of wording there makes these tests fail.
const char kFit[] = "当前硬件资源余量较充足";
const char kSpeed[] = "预计生成速度满足该场景";
const char kContext[] = "上下文长度适合持续对话和长任务";
const char kGPU[] = "模型可主要在 GPU 显存中运行";
const char kCPUWarn[] = "预计以 CPU 为主运行，响应速度可能较慢";
const char kMultimodalWarn[] = "该模型为多模态模型，纯文本场景资源开销相对更高";

TEST_F(CatalogueTest, CodingOnGPU) {
  auto all = Recommend("coding", RecommendGPU());
  ExpectRanked(all);
  // Gemma3:1B and Qwen3:0.6B tie at 69.7; equal scores keep the loader's order.
  EXPECT_LT(IndexOf(all, "Gemma3:1B"), IndexOf(all, "Qwen3:0.6B"));
  auto rows = RowsOf(all, {"Qwen3:4B", "Qwen3:8B", "Llama3.2:1B", "Gemma3:1B", "Qwen3:0.6B", "Qwen2.5-VL:3B"});
  EXPECT_THAT(Scores(rows), ElementsAre(74.4, 73.8, 70.6, 69.7, 69.7, 63.0));

  const ModelRecommendation& top = rows[0];
  EXPECT_EQ(top.DisplayName, "通义千问 Qwen3 4B");
  // 48 is the score of a text model without a matching tag, which is why no scenario reason
  // appears in the list checked below.
  EXPECT_DOUBLE_EQ(top.ScenarioScore, 48);
  EXPECT_DOUBLE_EQ(top.QualityScore, 61.4);
  EXPECT_DOUBLE_EQ(top.SpeedScore, 100);
  EXPECT_DOUBLE_EQ(top.FitScore, 100);
  EXPECT_DOUBLE_EQ(top.ContextScore, 92);
  EXPECT_DOUBLE_EQ(top.StabilityScore, 100);
  EXPECT_DOUBLE_EQ(top.EstimatedTPS, 63.6);
  EXPECT_DOUBLE_EQ(top.RequiredMemGB, 3.3);
  // The 7.04 GB of usable VRAM, rounded to one decimal in the row.
  EXPECT_DOUBLE_EQ(top.AvailableMemGB, 7);
  EXPECT_EQ(top.RunMode, "gpu");
  EXPECT_EQ(top.FitLevel, "perfect");
  EXPECT_EQ(top.MatchedXPU, "cpu");  // the first XPU entry that matches
  EXPECT_EQ(top.Backend, "cuda");
  EXPECT_THAT(top.Reasons, ElementsAre(kFit, kSpeed, kContext, kGPU));
  EXPECT_THAT(top.Warnings, IsEmpty());

  // A marginal fit also removes the headroom reason from the next check, while the speed, context
  // and GPU reasons remain.
  EXPECT_EQ(rows[1].FitLevel, "marginal");  // 7.04 < 1.2 x 6.1
  EXPECT_THAT(rows[1].Reasons, ElementsAre(kSpeed, kContext, kGPU));
  EXPECT_THAT(rows[5].Reasons, ElementsAre(kFit, kSpeed, kGPU));
  // A multimodal model stays in the list for a text scenario but carries the extra cost warning.
  // The vision test further down expects the same model without it.
  EXPECT_THAT(rows[5].Warnings, ElementsAre(kMultimodalWarn));
}

TEST_F(CatalogueTest, CodingWithoutGPU) {
  auto all = Recommend("coding", RecommendCPU());
  ExpectRanked(all);
  // Without a GPU the 8-billion model falls from second place to last among these names. The speed
  // and fit scores checked at the end, 65.4 and 42.9, are what hold it back.
  auto rows = RowsOf(all, {"Qwen3:4B", "Llama3.2:1B", "Gemma3:1B", "Qwen3:0.6B", "Qwen2.5-VL:3B", "Qwen3:8B"});
  EXPECT_THAT(Scores(rows), ElementsAre(65.1, 61.4, 60.4, 60.4, 53.7, 41.3));
  EXPECT_EQ(rows[0].RunMode, "cpu_only");
  // 45 % of 16 GB, the share that applies while the model fits into it.
  EXPECT_DOUBLE_EQ(rows[0].AvailableMemGB, 7.2);
  EXPECT_THAT(rows[0].Reasons, ElementsAre(kSpeed, kContext));
  EXPECT_THAT(rows[0].Warnings, ElementsAre(kCPUWarn));
  EXPECT_THAT(rows[4].Warnings, ElementsAre(kCPUWarn, kMultimodalWarn));
  EXPECT_DOUBLE_EQ(rows[5].SpeedScore, 65.4);
  EXPECT_DOUBLE_EQ(rows[5].FitScore, 42.9);
}

TEST_F(CatalogueTest, VisionQAKeepsOnlyVisionModels) {
  auto only_vision = [](const std::vector<ModelRecommendation>& rows) {
    for (const auto& r : rows) {
      EXPECT_TRUE(r.Type == manifest::kModelTypeMultimodal || r.Type == manifest::kModelTypeVisualLanguage)
          << r.ModelName << " " << r.Type;
    }
  };
  auto all = Recommend("vision-qa", RecommendGPU());
  ExpectRanked(all);
  only_vision(all);
  auto rows = RowsOf(all, {"Qwen2.5-VL:3B"});
  EXPECT_DOUBLE_EQ(rows[0].RecommendScore, 78.6);
  EXPECT_DOUBLE_EQ(rows[0].ScenarioScore, 58);
  EXPECT_DOUBLE_EQ(rows[0].QualityScore, 74.7);  // +14 for "vl"
  EXPECT_DOUBLE_EQ(rows[0].RequiredMemGB, 4.3);  // vision overhead 2.1
  EXPECT_THAT(rows[0].Reasons, ElementsAre(kFit, kSpeed, kContext, kGPU));
  EXPECT_THAT(rows[0].Warnings, IsEmpty());

  // The mixed-case name with an underscore has to select the same vision filter as "vision-qa",
  // which shows that normalising happens before candidates are chosen.
  all = Recommend("Vision_QA", RecommendCPU());
  only_vision(all);
  rows = RowsOf(all, {"Qwen2.5-VL:3B"});
  EXPECT_DOUBLE_EQ(rows[0].RecommendScore, 68.2);
  EXPECT_THAT(rows[0].Reasons, ElementsAre(kSpeed, kContext));
  EXPECT_THAT(rows[0].Warnings, ElementsAre(kCPUWarn));
}

TEST_F(CatalogueTest, CompiledInManifestsAreDecodedOnce) {
  auto a = source_.LoadModelManifest("qwen3_4b");
  auto b = source_.LoadModelManifest("qwen3_4b");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: both calls must hand out the same decoded object.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->name, "Qwen3:4B");
  EXPECT_FALSE(source_.LoadModelManifest("no_such_model"));
}

// Imported manifests can change on disk between calls, so a result kept from the first read would
// be wrong. The test saves the same id twice with different scenarios and expects the second
// recommendation to use the new one.
TEST(LoaderSource, ImportedManifestsAreReadAfresh) {
  testkit::TempDir dir;
  manifest::Loader loader = manifest::NewManifestLoader({dir.str()});
  LoaderManifestSource source(loader);
  manifest::ModelManifest m = Model("Imported:7B", manifest::kModelTypeTextGeneration, 7, {"coding"});
  ASSERT_TRUE(loader.SaveExternalModelManifest("imported", m));

  RecommendRequest req{"coding", 0, false};
  RecommendOptions opts = Linux(RecommendGPU());
  auto rows = RecommendModels(&source, &req, &opts);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ(rows->front().ModelName, "Imported:7B");
  // The "coding" tag equals the requested scenario and gives 100. After the second save the only
  // tag is "writing", and the score must fall to 48.
  EXPECT_DOUBLE_EQ(rows->front().ScenarioScore, 100);

  m.scenarios = {"writing"};
  ASSERT_TRUE(loader.SaveExternalModelManifest("imported", m));
  rows = RecommendModels(&source, &req, &opts);
  ASSERT_TRUE(rows);
  bool seen = false;
  // The row is looked up by name because the lower scenario score may have moved it away from the
  // front.
  for (const auto& r : *rows) {
    if (r.ModelName != "Imported:7B") continue;
    seen = true;
    EXPECT_DOUBLE_EQ(r.ScenarioScore, 48);
  }
  EXPECT_TRUE(seen);

  // The plain Loader overload gives the same rows.
  auto direct = RecommendModels(&loader, &req, &opts);
  ASSERT_TRUE(direct);
  EXPECT_EQ(Names(*direct), Names(*rows));
  EXPECT_EQ(Scores(*direct), Scores(*rows));
}

// Covers which models become candidates at all. The type, the platform and a loadable manifest are
// conditions that IncludeAll does not lift; a broken manifest is passed over without failing the
// call.
TEST(Recommend, CandidatesAndPlatform) {
  FakeSource src;
  // Tagged "vision-qa" on purpose: the tag must not let a text model into a vision scenario.
  src.Add("text", Model("Text:7B", manifest::kModelTypeTextGeneration, 7, {"vision-qa"}));
  src.Add("vision", Model("Vision:7B", manifest::kModelTypeVisualLanguage, 7));
  // The "chat" tag does not make an embedding model a chat candidate, since its type rules it out.
  src.Add("embed", Model("Embed", manifest::kModelTypeEmbedding, 0.5, {"chat"}));
  src.AddBroken("broken");
  manifest::ModelManifest win = Model("Windows:7B", manifest::kModelTypeTextGeneration, 7, {"chat"});
  win.architectures[0].os = "windows";
  src.Add("win", win);
  // The first linux entry offers only an AMD GPU build; the second one a CPU build.
  manifest::ModelManifest two = Model("Two:7B", manifest::kModelTypeTextGeneration, 7, {"chat"}, "Q8_0");
  manifest::ModelArchitecture amd_only = two.architectures[0];
  amd_only.quantization = "F16";
  amd_only.xpus[0].type = "gpu";
  amd_only.xpus[0].vendor = "amd";
  // Placed first so that the search meets a matching platform with unusable hardware and has to go
  // on to the next entry.
  two.architectures.insert(two.architectures.begin(), amd_only);
  src.Add("two", two);

  RecommendRequest req{"vision-qa", 0, true};
  RecommendOptions opts = Linux(RecommendGPU());
  auto rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Names(*rows), ElementsAre("Vision:7B"));  // a text model never, even with IncludeAll

  req.Scenario = "chat";
  rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  std::map<std::string, ModelRecommendation> by_name;
  for (const auto& r : *rows) by_name[r.ModelName] = r;
  EXPECT_EQ(by_name.count("Windows:7B"), 0u);
  EXPECT_EQ(by_name.count("Embed"), 0u);
  ASSERT_EQ(by_name.count("Two:7B"), 1u);
  EXPECT_EQ(by_name["Two:7B"].MatchedXPU, "cpu");
  // The quantization must come from the architecture that matched: 7 + 0.229 + 0.7 is 7.93,
  // rounded to 7.9.
  EXPECT_NEAR(by_name["Two:7B"].RequiredMemGB, RoundOneDecimal(7 + 8192 * 0.000028 + 0.7), 1e-12);  // Q8_0 entry
  ASSERT_EQ(by_name.count("Vision:7B"), 1u);
  EXPECT_THAT(by_name["Vision:7B"].Warnings, ElementsAre(kMultimodalWarn));

  // On windows only the windows build counts.
  opts.OS = "windows";
  rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Names(*rows), ElementsAre("Windows:7B"));
}

// Follows one list through merging, the score floor of 35, ranking and the limit.
TEST(Recommend, DedupeRankLimitAndThreshold) {
  FakeSource src;
  manifest::ModelManifest low = Model("Same:1B", manifest::kModelTypeTextGeneration, 1);
  // The shared display name is what makes these models duplicates; their model names differ. One
  // row survives, the one with the highest score, here the model tagged "chat".
  low.display_name = manifest::LocalizedText{{"en", "Same"}};
  manifest::ModelManifest high = low;
  high.name = "Same:Chat";
  high.scenarios = {"chat"};
  manifest::ModelManifest twin = high;
  twin.name = "Same:Twin";  // equal score: the first one met stays
  src.Add("a", low);
  src.Add("b", high);
  src.Add("c", twin);
  for (int i = 0; i < 9; ++i) {
    src.Add("m" + std::to_string(i),
            Model("Model" + std::to_string(i), manifest::kModelTypeTextGeneration, 0.5 + i, {"chat"}));
  }
  // Needs far more memory than the machine has: a low score, kept only with IncludeAll.
  src.Add("huge", Model("Huge:70B", manifest::kModelTypeTextGeneration, 70));

  RecommendRequest req{"chat", 0, false};
  RecommendOptions opts = Linux(RecommendCPU(8));
  auto rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  std::vector<std::string> names = Names(*rows);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Same:Chat"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Same:1B"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Same:Twin"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Huge:70B"), 0);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].Rank, static_cast<int>(i) + 1);
    EXPECT_GE((*rows)[i].RecommendScore, 35);
    if (i > 0) {
      EXPECT_GE((*rows)[i - 1].RecommendScore, (*rows)[i].RecommendScore);
    }
  }
  std::size_t kept = rows->size();
  // At least four rows are needed so that the limit of 3 below really cuts something off.
  ASSERT_GE(kept, 4u);

  req.Limit = 3;
  auto limited = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 3u);
  EXPECT_EQ((*limited)[2].Rank, 3);
  // The limit is applied after sorting, so the shorter list is the beginning of the full one, with
  // the same names in the same order.
  EXPECT_EQ(Names(*limited), std::vector<std::string>(names.begin(), names.begin() + 3));

  req.Limit = 0;
  req.IncludeAll = true;
  auto all = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(all);
  // Exactly one row was held back by the floor, and as the lowest score it comes last.
  ASSERT_EQ(all->size(), kept + 1);
  const ModelRecommendation& huge = all->back();
  EXPECT_EQ(huge.ModelName, "Huge:70B");
  EXPECT_LT(huge.RecommendScore, 35);
  EXPECT_EQ(huge.FitLevel, "too_tight");
  // The order is part of the check: the memory shortage is reported before the CPU warning.
  EXPECT_THAT(huge.Warnings, ElementsAre("预计可用内存不足，可能无法稳定运行", kCPUWarn));
}

// Pins the edge of the floor: a score of 35.0 stays and 34.9 goes. The two parameter counts were
// picked to land on either side, so a change to the scoring formula may require new counts here.
TEST(Recommend, ThresholdKeeps35Point0) {
  FakeSource src;
  src.Add("a", Model("Keep:8B", manifest::kModelTypeTextGeneration, 8.06));  // scores 35.0
  src.Add("b", Model("Drop:8B", manifest::kModelTypeTextGeneration, 8.17));  // scores 34.9
  RecommendRequest req{"chat", 0, true};
  RecommendOptions opts = Linux(RecommendCPU(32));
  auto rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Scores(*rows), ElementsAre(35.0, 34.9));
  req.IncludeAll = false;
  rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  EXPECT_THAT(Names(*rows), ElementsAre("Keep:8B"));
}

TEST(Recommend, IntegratedGPUWarnings) {
  FakeSource src;
  manifest::ModelManifest big = Model("Big:14B", manifest::kModelTypeTextGeneration, 14, {"chat"});
  big.architectures[0].xpus[0].type = "gpu";
  // The vendor "all" matches whatever GPU vendor the machine has, so this entry is accepted on the
  // NVIDIA fixture.
  big.architectures[0].xpus[0].vendor = "all";
  src.Add("big", big);
  RecommendRequest req{"chat", 0, true};
  SystemSpecs s = *RecommendGPU();
  s.RAMGB = 64;
  RecommendOptions opts = Linux(std::make_shared<const SystemSpecs>(s));
  opts.IntegratedGPU = true;
  auto rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].MatchedXPU, "gpu");
  // Looks for this one warning among possibly several, while the reason below must be the first in
  // its list.
  EXPECT_THAT((*rows)[0].Warnings, ::testing::Contains("iGPU 共享显存运行大模型可能受内存带宽限制"));
  EXPECT_EQ((*rows)[0].Reasons.front(), "模型场景标签直接匹配 chat");
}

TEST(Recommend, Errors) {
  RecommendRequest req;
  RecommendOptions opts = Linux(RecommendCPU());
  // A bare nullptr would fit both overloads and be ambiguous, so each cast picks one. Both must
  // report the same message.
  auto r = RecommendModels(static_cast<const ManifestSource*>(nullptr), &req, &opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loader cannot be nil");
  r = RecommendModels(static_cast<const manifest::Loader*>(nullptr), &req, &opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "loader cannot be nil");

  FakeSource src;
  r = RecommendModels(&src, nullptr, &opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recommend request cannot be nil");

  src.FailList();
  r = RecommendModels(&src, &req, &opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to list models: open manifest/models: file does not exist");
  // The source's error is kept as the cause in addition to being quoted in the message.
  ASSERT_NE(r.error().cause(), nullptr);

  FakeSource empty;
  // Having no models is not an error; the call succeeds with an empty list.
  r = RecommendModels(&empty, &req, &opts);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsEmpty());
}

// Options without specs make the call detect the hardware of the machine running the test. The
// checks stay general, since the fixture model is built for linux/amd64 and the host may be
// something else.
TEST(Recommend, DetectsSpecsWhenAbsent) {
  FakeSource src;
  src.Add("m", Model("M:1B", manifest::kModelTypeTextGeneration, 1, {"chat"}));
  RecommendRequest req{"chat", 0, true};
  RecommendOptions opts;
  auto r = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(r);
  ASSERT_NE(opts.Specs, nullptr);  // stored into the options record
  EXPECT_GT(opts.Specs->RAMGB, 0);
  EXPECT_TRUE(opts.OS.empty());  // the platform default is not written back
  // Options may be left out altogether, unlike the request, whose absence is an error.
  EXPECT_TRUE(RecommendModels(&src, &req, nullptr));
}

// Compares the complete serialised text, so key names and key order are both fixed. Empty
// scenarios become null, whereas empty reasons, warnings and codes become empty arrays, a
// difference that readers of the JSON can see.
TEST(Recommend, JSONShape) {
  ModelRecommendation r;
  r.ModelName = "m";
  r.DisplayName = "M";
  r.Type = "text-generation";
  r.RecommendScore = 70;
  r.QualityScore = 61.4;
  r.Rank = 1;
  base::OrderedJson j = r;
  EXPECT_EQ(j.dump(), R"({"model_name":"m","display_name":"M","type":"text-generation","scenarios":null,)"
                      R"("recommend_score":70,"rank":1,"quality_score":61.4,"speed_score":0,"fit_score":0,)"
                      R"("scenario_score":0,"context_score":0,"stability_score":0,"estimated_tps":0,)"
                      R"("required_mem_gb":0,"available_mem_gb":0,"run_mode":"","fit_level":"","matched_xpu":"",)"
                      R"("backend":"","reasons":[],"warnings":[],"reason_codes":[],"warning_codes":[]})");
  r.Scenarios = {"chat"};
  r.Reasons = {"x", "y"};
  // A code without parameters still writes an empty object for them, so the "params" key is
  // present in either case.
  r.ReasonCodes = {{"scenario_match", {{"scenario", "chat"}}}, {"gpu_resident", {}}};
  j = r;
  EXPECT_EQ(j["scenarios"].dump(), R"(["chat"])");
  EXPECT_EQ(j["reasons"].dump(), R"(["x","y"])");
  EXPECT_EQ(j["reason_codes"].dump(),
            R"([{"code":"scenario_match","params":{"scenario":"chat"}},{"code":"gpu_resident","params":{}}])");
}

// The system's text of a reason or warning, made from its code and params.
std::string TextOf(const RecommendationNote& n) {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {std::string(kReasonScenarioMatch), "模型场景标签直接匹配 {scenario}"},
      {std::string(kReasonScenarioRelated), "模型场景标签与 {scenario} 高度相关"},
      {std::string(kReasonHardwareHeadroom), "当前硬件资源余量较充足"},
      {std::string(kReasonSpeedFits), "预计生成速度满足该场景"},
      {std::string(kReasonContextFits), "上下文长度适合持续对话和长任务"},
      {std::string(kReasonGPUResident), "模型可主要在 GPU 显存中运行"},
      {std::string(kWarningMemoryShort), "预计可用内存不足，可能无法稳定运行"},
      {std::string(kWarningIGPUBandwidth), "iGPU 共享显存运行大模型可能受内存带宽限制"},
      {std::string(kWarningCPUBound), "预计以 CPU 为主运行，响应速度可能较慢"},
      {std::string(kWarningMultimodalCost), "该模型为多模态模型，纯文本场景资源开销相对更高"},
  };
  auto it = texts.find(n.code);
  // An unknown code returns a text that matches no real message, so the comparison fails and
  // prints the code. A new code in the scorer needs an entry in this table.
  if (it == texts.end()) return "(no text for code \"" + n.code + "\")";
  std::string text = it->second;
  // Fills each placeholder from the parameters. If one is missing, its braces stay in the text and
  // the comparison with the real message fails.
  for (const auto& [k, v] : n.params) text = base::ReplaceAll(text, "{" + k + "}", v);
  return text;
}

// Every reason and warning comes with its code and the values its words
// name, in the same order, on each kind of machine; the fixture reaches
// every code the scorer gives.
TEST(Recommend, EachReasonAndWarningHasItsCodeWithItsParams) {
  // The models and the machines below work together to bring out the full set of codes, for
  // example the 70-billion model for the memory shortage. Removing one of them can make the final
  // check fail for a code.
  FakeSource src;
  src.Add("tagged", Model("Tagged:4B", manifest::kModelTypeTextGeneration, 4, {"writing", "coding"}));
  src.Add("alias", Model("Alias:1B", manifest::kModelTypeTextGeneration, 1, {"knowledge-qa"}));
  src.Add("vision", Model("Vision:3B", manifest::kModelTypeMultimodal, 3, {"writing"}));
  manifest::ModelManifest big = Model("Big:14B", manifest::kModelTypeTextGeneration, 14, {"writing"});
  big.architectures[0].xpus[0].type = "gpu";
  big.architectures[0].xpus[0].vendor = "all";
  src.Add("big", big);
  src.Add("huge", Model("Huge:70B", manifest::kModelTypeTextGeneration, 70));

  SystemSpecs igpu = *RecommendGPU();
  igpu.RAMGB = 64;
  struct Case {
    const char* machine;
    std::shared_ptr<const SystemSpecs> specs;
    bool integrated;
    const char* scenario;
  };
  const Case cases[] = {
      {"a GPU", RecommendGPU(), false, "writing"},
      {"a GPU", RecommendGPU(), false, "Knowledge_QA"},
      {"no GPU", RecommendCPU(), false, "writing"},
      {"an integrated GPU", std::make_shared<const SystemSpecs>(igpu), true, "writing"},
  };
  // Collects codes over all cases, because no single machine is expected to produce the complete
  // set.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    RecommendRequest req{c.scenario, 0, true};
    RecommendOptions opts = Linux(c.specs);
    opts.IntegratedGPU = c.integrated;
    auto rows = RecommendModels(&src, &req, &opts);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      SCOPED_TRACE(r.ModelName + " for " + c.scenario + " on " + c.machine);
      for (const auto& [texts, codes] :
           {std::pair{&r.Reasons, &r.ReasonCodes}, std::pair{&r.Warnings, &r.WarningCodes}}) {
        // Stops the test when the sizes differ, as the loop below indexes both lists with the same
        // position.
        ASSERT_EQ(codes->size(), texts->size());
        for (std::size_t i = 0; i < texts->size(); ++i) {
          EXPECT_EQ(TextOf((*codes)[i]), (*texts)[i]);
          seen.insert((*codes)[i].code);
        }
      }
    }
  }
  for (const auto& code : {kReasonScenarioMatch, kReasonScenarioRelated, kReasonHardwareHeadroom, kReasonSpeedFits,
                           kReasonContextFits, kReasonGPUResident, kWarningMemoryShort, kWarningIGPUBandwidth,
                           kWarningCPUBound, kWarningMultimodalCost}) {
    EXPECT_EQ(seen.count(std::string(code)), 1u) << code << " never given";
  }
  // The scenario a match names is the normalised one.
  RecommendRequest req{"Knowledge_QA", 0, true};
  RecommendOptions opts = Linux(RecommendGPU());
  auto rows = RecommendModels(&src, &req, &opts);
  ASSERT_TRUE(rows);
  const auto alias = std::find_if(rows->begin(), rows->end(), [](const auto& r) { return r.ModelName == "Alias:1B"; });
  ASSERT_NE(alias, rows->end());
  ASSERT_FALSE(alias->ReasonCodes.empty());
  // The parameter carries "knowledge-qa" although the request said "Knowledge_QA".
  EXPECT_EQ(alias->ReasonCodes.front(), (RecommendationNote{"scenario_match", {{"scenario", "knowledge-qa"}}}));
}

}  // namespace
}  // namespace brindell::score
