/*
 * Checks the scoring functions and the building of SystemSpecs against figures worked out by hand.
 * Small builders supply a GPU machine, a CPU-only machine and a bare manifest, and each test
 * changes just the fields its rule depends on. The pieces are tested on their own first, then
 * ScoreModel runs them as a chain, so a failure there with the pieces passing points at defaults
 * or wiring. Many cases sit on or beside a threshold, so changing a constant or a comparison in
 * the scoring code calls for recomputing them. The last tests cover vendor names, adapter choice
 * and hardware detection, mostly with fake hardware.
 */
#include "score/score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "score/specs.h"
#include "utils/gpu/gpu_info.h"
#include "utils/gpu/npu.h"
#include "utils/gpu/test_util.h"

namespace brindell::score {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The 8 cores reach the bound for the 1.1 factor on the processor path, and 8 GB of VRAM with 16
// GB of RAM gives an offload pool of 16.
SystemSpecs GPUSpecs() {
  SystemSpecs s;
  s.RAMGB = 16;
  s.VRAMGB = 8;
  s.GPUModel = "nvidia geforce rtx 4060";
  s.GPUVendor = "nvidia";
  s.Backend = "cuda";
  s.BandwidthGB = 272;
  s.CPUCores = 8;
  return s;
}

// VRAM stays unset, which leads determineRunMode to cpu_only, and 4 cores stay below the bound for
// the 1.1 factor.
SystemSpecs CPUSpecs(double ram = 16) {
  SystemSpecs s;
  s.RAMGB = ram;
  s.Backend = "cpu";
  s.CPUCores = 4;
  return s;
}

// Null parameters stand for a manifest that asks for no context size, so ScoreModel falls back to
// 4096.
manifest::ModelManifest Model(std::string name, double params, base::Json parameters = nullptr) {
  manifest::ModelManifest m;
  m.name = std::move(name);
  m.type = manifest::kModelTypeTextGeneration;
  m.parameter_count = params;
  m.parameters = std::move(parameters);
  return m;
}

manifest::ModelArchitecture Arch(std::string quant) {
  manifest::ModelArchitecture a;
  a.arch = "amd64";
  a.os = "linux";
  a.quantization = std::move(quant);
  return a;
}

TEST(QuantTables, RowsAndDefaults) {
  // Exact comparison works in this test because the functions return table values without
  // arithmetic.
  struct Case {
    const char* name;
    double bpp, bytes, speed, penalty;
  } cases[] = {
      {"F32", 4, 4, 0.4, 0},
      {"BF16", 2, 2, 0.6, 0},
      {"Q8_0", 1, 1, 0.8, 0},
      {"Q6_K", 0.75, 0.75, 0.95, -1},
      {"Q5_K_M", 0.62, 0.625, 1.0, -2},
      {"Q4_K_M", 0.53, 0.5, 1.15, -5},
      {"Q4_0", 0.53, 0.5, 1.15, -5},
      {"Q3_K_S", 0.38, 0.38, 1.28, -9},
      {"Q2_K_S", 0.28, 0.28, 1.38, -14},
      {"IQ2_XXS", 0.24, 0.24, 1.4, -15},
      {"AWQ-8bit", 1, 1, 0.85, 0},
      {"GPTQ-Int4", 0.5, 0.5, 1.2, -3},
      {"mlx-4bit", 0.52, 0.5, 1.15, -4},
      // Lower-case and unknown names take the default row of every table.
      {"q4_k_m", 0.53, 0.5, 1.0, -5},
      {"", 0.53, 0.5, 1.0, -5},
      {"MLX-4BIT", 0.53, 0.5, 1.0, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(QuantBpp(c.name), c.bpp);
    EXPECT_DOUBLE_EQ(QuantBytesPerParam(c.name), c.bytes);
    EXPECT_DOUBLE_EQ(QuantSpeedMultiplier(c.name), c.speed);
    EXPECT_DOUBLE_EQ(QuantQualityPenalty(c.name), c.penalty);
  }
}

TEST(EstimateMemoryGB, ContextAbove8192CountsAs4096) {
  EXPECT_NEAR(EstimateMemoryGB("Q4_K_M", 4096, 7), 4.324688, 1e-9);
  // 8192 itself still counts in full: 3.71 + 0.229376 + 0.5 = 4.439376.
  EXPECT_NEAR(EstimateMemoryGB("Q4_K_M", 8192, 7), 0.53 * 7 + 8192 * 0.000028 + 0.5, 1e-9);
  // Just past 8192 drops to the 4096 count, below the 8192 figure.
  EXPECT_NEAR(EstimateMemoryGB("Q4_K_M", 8193, 7), 4.324688, 1e-9);
  EXPECT_NEAR(EstimateMemoryGB("Q4_K_M", 32768, 7), 4.324688, 1e-9);
  // Without context just the weights and the fixed 0.5 remain.
  EXPECT_NEAR(EstimateMemoryGB("F16", 0, 1), 2.5, 1e-12);
}

TEST(EstimateTPS, BandwidthAndProcessorPaths) {
  SystemSpecs gpu = GPUSpecs();
  SystemSpecs low_vram = GPUSpecs();
  // 1 GB holds about 48 percent of the 2.065536 GB for a 4 billion model, which puts the offload
  // factor between its clamps.
  low_vram.VRAMGB = 1;
  low_vram.CPUCores = 4;
  SystemSpecs cuda_no_bw = GPUSpecs();
  // Zero bandwidth sends even the gpu mode down the processor path.
  cuda_no_bw.BandwidthGB = 0;
  SystemSpecs cpu8 = CPUSpecs();
  cpu8.CPUCores = 8;
  // The two small-model rows multiply out as 0.8 x 70 / 0.5 x 1.1 x 0.2875 = 35.42 and, with the
  // size raised from 0.01 to 0.1, 0.8 x 70 / 0.1 x 1.1 x 0.18 = 110.88. The moe_offload row is the
  // plain 63.58 x 0.8. The cuda constant row implies 220, since 1.15 x 220 / 4 x 1.1 = 69.575.
  struct Case {
    const char* what;
    const char* quant;
    SystemSpecs specs;
    const char* mode;
    double params;
    double want;
  } cases[] = {
      // 0.85 x 0.55 x 272 / (0.5 x 4)
      {"gpu bandwidth", "Q4_K_M", gpu, kRunModeGPU, 4, 63.58},
      {"cpu_offload factor from VRAM share", "Q4_K_M", low_vram, kRunModeCPUOffload, 4, 34.464678254942065},
      {"moe_offload factor", "Q4_K_M", low_vram, kRunModeMoEOffload, 4, 50.864},
      // cpu_only ignores the bandwidth and the backend constant: 1.15 x 70 / 4 x 1.1.
      {"cpu_only with cuda uses 70", "Q4_K_M", cuda_no_bw, kRunModeCPUOnly, 4, 22.1375},
      {"processor path with cuda constant", "Q4_K_M", cuda_no_bw, kRunModeGPU, 4, 69.575},
      {"small model size factor", "Q8_0", cpu8, kRunModeCPUOnly, 0.5, 35.42},
      {"size factor floor 0.18", "Q8_0", cpu8, kRunModeCPUOnly, 0.01, 110.88},
      {"never below 0.1", "F32", CPUSpecs(), kRunModeCPUOffload, 100000, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(EstimateTPS(c.quant, c.specs, c.mode, c.params), c.want, 1e-9);
  }
}

TEST(DetermineRunMode, Rules) {
  manifest::ModelManifest moe = Model("moe", 40);
  moe.is_moe = true;
  moe.num_experts = 8;
  moe.active_experts = 2;
  SystemSpecs s = GPUSpecs();
  s.VRAMGB = 12;
  s.RAMGB = 64;

  auto r = determineRunMode(&moe, s, 40);  // 12 >= 2/8 x 40
  EXPECT_EQ(r.mode, kRunModeMoEOffload);
  // The pool is 12 + 64 / 2, whichever offload mode is chosen.
  EXPECT_DOUBLE_EQ(r.available, 44);

  manifest::ModelManifest dense = Model("dense", 40);
  // Same need and machine as above, so the expert counts alone make the difference; 40 fits the
  // pool of 44.
  r = determineRunMode(&dense, s, 40);
  EXPECT_EQ(r.mode, kRunModeCPUOffload);
  // 50 is past the pool of 44, so the model goes to system memory and may use all 64.
  r = determineRunMode(nullptr, s, 50);
  EXPECT_EQ(r.mode, kRunModeCPUOnly);
  EXPECT_DOUBLE_EQ(r.available, 64);
  // A need equal to the VRAM still counts as fitting.
  r = determineRunMode(nullptr, s, 12);
  EXPECT_EQ(r.mode, kRunModeGPU);
  EXPECT_DOUBLE_EQ(r.available, 12);
  // Missing VRAM is decided before the expert rule, so this model does not get moe_offload.
  r = determineRunMode(&moe, CPUSpecs(), 1);
  EXPECT_EQ(r.mode, kRunModeCPUOnly);
  EXPECT_DOUBLE_EQ(r.available, 16);
}

TEST(ScoreModel, WorkedExampleOnGPU) {
  manifest::ModelManifest m = Model("Qwen3:4B", 4, base::Json{{"context_size", 32768}});
  manifest::ModelArchitecture a = Arch("Q4_K_M");
  manifest::ModelXPU x;
  x.type = "gpu";
  x.vendor = "all";
  // Sets the perfect threshold to 4 GB, well under the 8 GB available.
  x.requirements.recommended_vram = static_cast<std::int64_t>(4 * kGiB);
  SystemSpecs s = GPUSpecs();

  auto r = ScoreModel(&m, &a, &x, &s);
  ASSERT_TRUE(r);
  // The 32768 context counts as 4096 in memory but scores 100 for context.
  EXPECT_NEAR(r->RequiredMemGB, 2.685536, 1e-9);
  EXPECT_EQ(r->RunMode, kRunModeGPU);
  EXPECT_DOUBLE_EQ(r->AvailableMemGB, 8);
  EXPECT_EQ(r->FitLevel, kFitPerfect);
  EXPECT_NEAR(r->EstimatedTPS, 63.58, 1e-9);
  // The base for 4 billion is (0.7 + 1.386) x 11.717 + 40 = 64.445; qwen adds 2 and Q4_K_M takes
  // 5.
  EXPECT_NEAR(r->Quality, 61.44546928180881, 1e-9);
  // 63.58 against a target of 50 would be 127, so the clamp shows here.
  EXPECT_DOUBLE_EQ(r->Speed, 100);
  EXPECT_DOUBLE_EQ(r->Fit, 100);
  EXPECT_DOUBLE_EQ(r->Context, 100);
  // 0.35 x 61.445 + 30 + 25 + 10 = 86.506, rounded to 86.5.
  EXPECT_DOUBLE_EQ(r->FinalScore, 86.5);
}

TEST(ScoreModel, ZeroParametersScoreAsSevenBillion) {
  manifest::ModelManifest zero = Model("m", 0);
  manifest::ModelManifest seven = Model("m", 7);
  SystemSpecs s = GPUSpecs();
  auto a = ScoreModel(&zero, nullptr, nullptr, &s);
  auto b = ScoreModel(&seven, nullptr, nullptr, &s);
  ASSERT_TRUE(a && b);
  EXPECT_NEAR(a->RequiredMemGB, 4.324688, 1e-9);  // Q4_K_M default, context 4096 default
  // Exact equality holds because the zero is replaced by 7 before any arithmetic, so both runs
  // compute the same steps.
  EXPECT_DOUBLE_EQ(a->RequiredMemGB, b->RequiredMemGB);
  EXPECT_DOUBLE_EQ(a->EstimatedTPS, b->EstimatedTPS);
  EXPECT_DOUBLE_EQ(a->Quality, b->Quality);
  EXPECT_DOUBLE_EQ(a->FinalScore, b->FinalScore);
}

TEST(ScoreModel, ContextSizeParameter) {
  SystemSpecs s = CPUSpecs();
  // Contexts of 4096 and 8192 both score 100, so the required column is what shows that the string
  // "8192" was ignored: reading it as a number would give 4.439376 instead of 4.324688.
  struct Case {
    base::Json params;
    double context_score;
    double required;
  } cases[] = {
      {nullptr, 100, EstimateMemoryGB("Q4_K_M", 4096, 7)},
      {base::Json{{"context_size", 2048}}, 70, EstimateMemoryGB("Q4_K_M", 2048, 7)},
      {base::Json{{"context_size", 2048.9}}, 70, EstimateMemoryGB("Q4_K_M", 2048, 7)},  // truncated
      {base::Json{{"context_size", 1024}}, 30, EstimateMemoryGB("Q4_K_M", 1024, 7)},
      {base::Json{{"context_size", "8192"}}, 100, EstimateMemoryGB("Q4_K_M", 4096, 7)},  // not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    manifest::ModelManifest m = Model("m", 7, c.params);
    auto r = ScoreModel(&m, nullptr, nullptr, &s);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->Context, c.context_score);
    EXPECT_NEAR(r->RequiredMemGB, c.required, 1e-12);
  }
}

TEST(ScoreModel, FitLevels) {
  manifest::ModelManifest m = Model("m", 7);  // needs 4.324688
  {
    // No GPU: cpu_only against the whole RAM, of which this takes a quarter.
    SystemSpecs s = CPUSpecs(16);
    // 4.324688 is about 27 percent of 16, under the 0.45 share, and 16 also exceeds the default
    // perfect need of about 5.19.
    auto r = ScoreModel(&m, nullptr, nullptr, &s);
    EXPECT_EQ(r->RunMode, kRunModeCPUOnly);
    EXPECT_DOUBLE_EQ(r->AvailableMemGB, 16);
    EXPECT_EQ(r->FitLevel, kFitPerfect);
    EXPECT_DOUBLE_EQ(r->Fit, 100);
  }
  {
    SystemSpecs s = CPUSpecs(4);
    auto r = ScoreModel(&m, nullptr, nullptr, &s);
    EXPECT_EQ(r->FitLevel, kFitTooTight);
    EXPECT_DOUBLE_EQ(r->Fit, 20);
  }
  // Without an XPU the perfect threshold is 1.2 x required, so "good" never occurs.
  for (double vram : {5.2, 5.1, 4.4}) {
    // The threshold is 1.2 x 4.324688 = 5.189626, so 5.2 lies just above it and 5.1 just below,
    // while 4.4 barely holds the model.
    SystemSpecs s = GPUSpecs();
    s.VRAMGB = vram;
    auto r = ScoreModel(&m, nullptr, nullptr, &s);
    SCOPED_TRACE(vram);
    EXPECT_EQ(r->RunMode, kRunModeGPU);
    EXPECT_EQ(r->FitLevel, vram >= 1.2 * 4.324688 ? kFitPerfect : kFitMarginal);
  }
  // With an XPU asking for more, the middle band is "good".
  manifest::ModelXPU x;
  x.type = "gpu";
  x.vendor = "all";
  // With no recommended VRAM the RAM figure becomes the perfect threshold. The 8 GB of VRAM miss
  // 12 but exceed 5.19, which gives "good".
  x.requirements.recommended_ram = static_cast<std::int64_t>(12 * kGiB);
  SystemSpecs s = GPUSpecs();
  auto r = ScoreModel(&m, nullptr, &x, &s);
  EXPECT_EQ(r->FitLevel, kFitGood);
}

// Without a GPU the level follows the share of RAM the model takes; the
// sizes sit on both sides of each threshold of a 23.5 GB machine (0.45 x
// 23.5 = 10.575, 0.65 x 23.5 = 15.275).
TEST(ScoreModel, CPUOnlyFitSeparatesWhatFitsInMemoryFromWhatDoesNot) {
  struct Case {
    double required;
    double perfect_need;  // 0: 1.2 x required
    const char* level;
    double fit;
  };
  const Case cases[] = {
      {0.65, 0, kFitPerfect, 100},
      {10.57, 0, kFitPerfect, 100},
      {10.58, 0, kFitGood, 85},
      {15.27, 0, kFitGood, 85},
      {15.28, 0, kFitMarginal, 70},   // 23.5 / 15.28 >= 1.15
      {18.4, 0, kFitMarginal, 70},    // 1.277
      {21.0, 0, kFitMarginal, 55},    // 1.119
      {23.5, 0, kFitMarginal, 40},    // all of it
      {23.51, 0, kFitTooTight, 20},
      {4.0, 24, kFitGood, 85},        // asks for more RAM than the machine has to be at ease
      {4.0, 23.5, kFitPerfect, 100},
  };
  const SystemSpecs s = CPUSpecs(23.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.required);
    // Applies the same default as ScoreModel when a row gives no threshold of its own.
    const double perfect_need = c.perfect_need > 0 ? c.perfect_need : 1.2 * c.required;
    // Calls the piece directly, since a manifest could not easily produce needs as exact as 10.57
    // and 10.58.
    const FitLevel level = evaluateFitLevel(kRunModeCPUOnly, c.required, s.RAMGB, perfect_need);
    EXPECT_EQ(level, c.level);
    EXPECT_DOUBLE_EQ(fitScore(level, c.required, s.RAMGB), c.fit);
  }
  // The same through ScoreModel: the required memory of a manifest, the level and the score.
  manifest::ModelManifest small = Model("small", 0.3);
  manifest::ModelManifest large = Model("large", 32);  // 0.53 x 32 + 0.5 + context: about 17.98
  // 0.3 billion needs about 0.66 GB, far below 10.575, while the large model's 17.98 is past
  // 15.275 but within 23.5, which scores 70 against 100.
  auto a = ScoreModel(&small, nullptr, nullptr, &s);
  auto b = ScoreModel(&large, nullptr, nullptr, &s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->FitLevel, kFitPerfect);
  EXPECT_EQ(b->FitLevel, kFitMarginal);
  EXPECT_GT(a->Fit, b->Fit);
}

TEST(ScoreModel, AbsentInputs) {
  manifest::ModelManifest m = Model("m", 7);
  SystemSpecs s = CPUSpecs();
  EXPECT_FALSE(ScoreModel(nullptr, nullptr, nullptr, &s));
  EXPECT_FALSE(ScoreModel(&m, nullptr, nullptr, nullptr));
}

TEST(Scores, ComponentTables) {
  EXPECT_DOUBLE_EQ(qualityScore("Q8_0", "x", 0), 30);
  // The formula alone would give about 102.
  EXPECT_DOUBLE_EQ(qualityScore("Q8_0", "x", 100), 98);  // capped
  EXPECT_NEAR(qualityScore("Q4_K_M", "x", 70), 92.98236849269958, 1e-9);
  EXPECT_NEAR(qualityScore("Q8_0", "DeepSeek-Qwen", 1), 51.2020202020202, 1e-9);  // deepseek wins
  EXPECT_NEAR(qualityScore("Q8_0", "phi-3", 1), 48.2020202020202, 1e-9);
  // The floor of 30 applies to the size base before the penalty of 15, so the result can drop
  // below it.
  EXPECT_DOUBLE_EQ(qualityScore("IQ2_XXS", "x", 0), 15);

  EXPECT_DOUBLE_EQ(speedScore(60, 0.5), 50);   // target 120
  EXPECT_DOUBLE_EQ(speedScore(40, 2), 50);     // target 80
  EXPECT_DOUBLE_EQ(speedScore(6, 40), 50);     // target 12
  EXPECT_DOUBLE_EQ(speedScore(500, 40), 100);  // clamped

  // With required at 1 the ratio equals available, which puts the marginal rows exactly on the
  // lower bound of each band. An unknown level gives the neutral 50.
  struct FitCase {
    const char* level;
    double required, available, want;
  } fits[] = {
      {kFitPerfect, 1, 1, 100},    {kFitGood, 1, 1, 85},        {kFitTooTight, 2, 1, 20},
      {kFitMarginal, 0, 1, 60},    {kFitMarginal, 1, 1.15, 70}, {kFitMarginal, 1, 1.05, 55},
      {kFitMarginal, 1, 0.95, 40}, {kFitMarginal, 1, 0.9, 25},  {"other", 1, 1, 50},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(f.level);
    EXPECT_DOUBLE_EQ(fitScore(f.level, f.required, f.available), f.want);
  }
  EXPECT_DOUBLE_EQ(contextScore(4096), 100);
  EXPECT_DOUBLE_EQ(contextScore(2048), 70);
  EXPECT_DOUBLE_EQ(contextScore(2047), 30);
}

TEST(Scores, FinalScoreHasOneDecimal) {
  SystemSpecs s = GPUSpecs();
  for (double p : {0.37, 1.1, 3.3, 7.7, 13.9, 33.3}) {
    // Fit stays at 55 (6.1 / 5.5 is about 1.109) and context at 70, so the sizes vary just quality
    // and speed.
    auto r = ComputeScores("Q5_K_S", 3000, s, kFitMarginal, "model", p, 17.3, 5.5, 6.1);
    double tenths = r.FinalScore * 10;
    EXPECT_NEAR(tenths, std::round(tenths), 1e-9) << r.FinalScore;
    // Rounding to one decimal moves the sum by at most 0.05; the rest allows for floating-point
    // error.
    EXPECT_NEAR(r.FinalScore, 0.35 * r.Quality + 0.3 * r.Speed + 0.25 * r.Fit + 0.1 * r.Context, 0.05 + 1e-9);
  }
  // 2.25 and 22.5 are exact in binary, so this is a true half and shows which way it goes.
  EXPECT_DOUBLE_EQ(RoundOneDecimal(2.25), 2.3);
  EXPECT_DOUBLE_EQ(RoundOneDecimal(-2.25), -2.3);
}

TEST(MatchXPU, TypesAndVendors) {
  SystemSpecs gpu = GPUSpecs();
  SystemSpecs no_gpu = CPUSpecs();
  SystemSpecs amd_npu = CPUSpecs();
  amd_npu.HasNPU = true;
  amd_npu.NPUVendor = "amd";
  SystemSpecs intel_npu = CPUSpecs();
  intel_npu.HasNPU = true;
  // The spaces and capital check that the Intel test trims and ignores case.
  intel_npu.NPUVendor = " Intel ";
  struct Case {
    const char* type;
    const char* vendor;
    SystemSpecs specs;
    bool want;
  } cases[] = {
      {"cpu", "nobody", no_gpu, true},    {"gpu", "all", gpu, true},       {"gpu", "all", no_gpu, false},
      {"gpu", "ALL", gpu, false},  // "ALL" is a vendor name, not the wildcard
      {"gpu", "NVIDIA", gpu, true},       {"gpu", "amd", gpu, false},      {"gpu", "", gpu, false},
      {"npu", "amd", amd_npu, false},  // only Intel NPUs run, whatever the entry says
      {"npu", "all", amd_npu, false},     {"npu", "all", intel_npu, true}, {"npu", "all", no_gpu, false},
      {"cloud", "nvidia", gpu, true},  // other types compare with the GPU vendor
      {"cloud", "nvidia", no_gpu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.vendor);
    manifest::ModelXPU x;
    x.type = c.type;
    x.vendor = c.vendor;
    EXPECT_EQ(matchXPU(x, c.specs), c.want);
  }
}

TEST(SystemSpecs, VendorFromNames) {
  // An empty or unrecognised name leaves the decision to the description, as with "mystery"; a
  // text matching no vendor gives an empty result.
  struct Case {
    const char* name;
    const char* description;
    const char* want;
  } cases[] = {
      {"nvidia geforce rtx 4090", "", "nvidia"},
      {"amd radeon rx 7900 xtx", "", "amd"},
      // "ati" inside "Corporation" is tested before "intel".
      {"Intel Corporation Arc A770", "", "amd"},
      {"intel arc a770", "", "intel"},
      {"", "GeForce RTX 3060", "nvidia"},
      {"", "Radeon", "amd"},
      {"", "rx 580", "amd"},
      {"", "Iris Xe", "intel"},
      {"mystery", "UHD Graphics", "intel"},
      {"", "matrox", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractVendor(c.name, c.description), c.want);
  }
}

TEST(SystemSpecs, FromAdapterMap) {
  std::map<std::string, utils::gpu::DxGPUInfo> adapters;
  // Keys sort as intel, 3060, 4070, so the expected adapter is not simply the first in the map; it
  // is the one with the most dedicated memory.
  adapters["intel(r) uhd graphics 770"].TotalDedicatedMemory = 0;
  adapters["nvidia geforce rtx 4070 ti super"].TotalDedicatedMemory = 16ULL << 30;
  adapters["nvidia geforce rtx 3060"].TotalDedicatedMemory = 12ULL << 30;

  SystemSpecs s = BuildSystemSpecsFromGPUMap(&adapters, 0, 31.5);
  EXPECT_EQ(s.Backend, "cuda");
  EXPECT_EQ(s.GPUModel, "nvidia geforce rtx 4070 ti super");
  EXPECT_DOUBLE_EQ(s.VRAMGB, 16);
  EXPECT_DOUBLE_EQ(s.BandwidthGB, 672);
  EXPECT_EQ(s.GPUVendor, "nvidia");
  // A core count of 0 is raised to 1.
  EXPECT_EQ(s.CPUCores, 1);
  EXPECT_DOUBLE_EQ(s.RAMGB, 31.5);
  EXPECT_TRUE(s.HasGPU());
  // With a GPU the total is VRAM plus half the RAM, the same sum as the offload pool.
  EXPECT_DOUBLE_EQ(s.TotalMemoryGB(), 16 + 15.75);

  // Adapters without dedicated memory are never chosen; the backend still follows the map.
  std::map<std::string, utils::gpu::DxGPUInfo> igpu;
  igpu["intel(r) uhd graphics 770"].TotalDedicatedMemory = 0;
  s = BuildSystemSpecsFromGPUMap(&igpu, 12, 16);
  EXPECT_EQ(s.Backend, "sycl");
  EXPECT_EQ(s.GPUModel, "");
  EXPECT_DOUBLE_EQ(s.VRAMGB, 0);
  EXPECT_EQ(s.CPUCores, 12);
  EXPECT_FALSE(s.HasGPU());
  // Without a GPU the RAM counts in full, not by half.
  EXPECT_DOUBLE_EQ(s.TotalMemoryGB(), 16);

  // A null map is accepted and describes a CPU-only machine.
  s = BuildSystemSpecsFromGPUMap(nullptr, 4, 8);
  EXPECT_EQ(s.Backend, "cpu");
  EXPECT_EQ(s.GPUVendor, "");
}

TEST(SystemSpecs, NPUFacts) {
  SystemSpecs s;
  utils::gpu::NPUInfo npu;
  npu.Present = true;
  npu.Vendor = " Intel ";
  // An NPU that is present but lacks runtime support must not count, or matchXPU could accept
  // entries for it.
  npu.NPURuntimeSupported = false;
  applyNPUInfoToSystemSpecs(s, npu);
  EXPECT_FALSE(s.HasNPU);
  npu.NPURuntimeSupported = true;
  applyNPUInfoToSystemSpecs(s, npu);
  EXPECT_TRUE(s.HasNPU);
  // The vendor is stored trimmed and in lower case.
  EXPECT_EQ(s.NPUVendor, "intel");
}

TEST(SystemSpecs, DetectionNeverFails) {
  // The first source reads the machine running the test, so the loop checks loose bounds that hold
  // on any host.
  auto machine = utils::gpu::NewLinuxHardware();
  auto failing = utils::gpu::testkit::NewFakeHardware(base::Err("no adapter enumeration"));
  for (SystemSpecs s : {DetectCurrentSystemSpecs(*machine), DetectCurrentSystemSpecs(*failing), DetectCPUSystemSpecs()}) {
    EXPECT_GT(s.RAMGB, 0);
    EXPECT_GE(s.CPUCores, 1);
    EXPECT_FALSE(s.Backend.empty());
  }
  // A failed adapter enumeration must give the same result as asking for CPU specs outright, not
  // an error.
  EXPECT_EQ(DetectCurrentSystemSpecs(*failing), DetectCPUSystemSpecs());
}

TEST(SystemSpecs, DetectionReadsTheHardwareItIsHanded) {
  utils::gpu::NPUInfo npu = utils::gpu::EmptyNPUInfo();
  npu.Present = true;
  npu.Vendor = "Intel";
  npu.NPURuntimeSupported = true;
  // The Intel adapter has just 128 MB, so the 24 GB one is chosen. The names go in with capitals
  // and come out in lower case.
  auto hw = utils::gpu::testkit::NewFakeHardware(
      std::vector<utils::gpu::DxGPUInfo>{
          utils::gpu::testkit::FakeAdapter("NVIDIA GeForce RTX 4090", utils::gpu::kVendorNVIDIA, 1, 24ULL << 30),
          utils::gpu::testkit::FakeAdapter("Intel(R) UHD Graphics", utils::gpu::kVendorIntel, 2, 128ULL << 20)},
      npu);
  SystemSpecs s = DetectCurrentSystemSpecs(*hw);
  EXPECT_EQ(s.GPUModel, "nvidia geforce rtx 4090");
  EXPECT_EQ(s.GPUVendor, "nvidia");
  EXPECT_DOUBLE_EQ(s.VRAMGB, 24);
  EXPECT_TRUE(s.HasNPU);
  EXPECT_EQ(s.NPUVendor, "intel");
}

}  // namespace
}  // namespace brindell::score
