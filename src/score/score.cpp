/*
 * Rates how well a model suits a machine by turning its size, quantisation and context into a
 * memory need, a run mode, a speed and a weighted score. ScoreModel drives the chain: it fills in
 * defaults, settles the memory need, has determineRunMode place the weights, then passes that mode
 * to EstimateTPS and evaluateFitLevel before ComputeScores blends the parts. The run mode must
 * come first because it also decides how much memory counts as available. Constant tables are the
 * one thing the functions share, and matchXPU separately tells whether a hardware entry applies.
 */
#include "score/score.h"

#include <algorithm>
#include <cmath>

#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/text.h"
#include "utils/gpu/gpu_info.h"

namespace brindell::score {

namespace {

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// GB of KV cache per token of context and billion parameters.
constexpr double kContextGBPerTokenPerB = 0.000004;
constexpr double kDefaultParamsB = 7;
constexpr std::int64_t kDefaultContext = 4096;

// The two size columns differ in some rows, such as Q4_K_M with 0.53 for memory and 0.5 for speed,
// so each estimate must read its own.
struct QuantRow {
  std::string_view name;
  double bpp;              // memory estimate
  double bytes_per_param;  // bandwidth speed estimate
  double speed;
  double penalty;
};

constexpr QuantRow kQuantRows[] = {
    {"F32", 4, 4, 0.4, 0},
    {"F16", 2, 2, 0.6, 0},
    {"BF16", 2, 2, 0.6, 0},
    {"Q8_0", 1, 1, 0.8, 0},
    {"Q6_K", 0.75, 0.75, 0.95, -1},
    {"Q5_K_M", 0.62, 0.625, 1.0, -2},
    {"Q5_K_S", 0.62, 0.625, 1.0, -2},
    {"Q4_K_M", 0.53, 0.5, 1.15, -5},
    {"Q4_K_S", 0.53, 0.5, 1.15, -5},
    {"Q4_0", 0.53, 0.5, 1.15, -5},
    {"Q3_K_M", 0.4, 0.4, 1.25, -8},
    {"Q3_K_S", 0.38, 0.38, 1.28, -9},
    {"Q2_K", 0.3, 0.3, 1.35, -12},
    {"Q2_K_S", 0.28, 0.28, 1.38, -14},
    {"IQ2_XS", 0.26, 0.26, 1.4, -15},
    {"IQ2_XXS", 0.24, 0.24, 1.4, -15},
    {"AWQ", 0.5, 0.5, 1.2, -3},
    {"AWQ-4bit", 0.5, 0.5, 1.2, -3},
    {"AWQ-8bit", 1, 1, 0.85, 0},
    {"GPTQ", 0.5, 0.5, 1.2, -3},
    {"GPTQ-Int4", 0.5, 0.5, 1.2, -3},
    {"GPTQ-Int8", 1, 1, 0.85, 0},
    {"mlx-4bit", 0.52, 0.5, 1.15, -4},
    {"mlx-8bit", 1, 1, 0.85, 0},
};
// Sizes and penalty equal those of Q4_K_M, but the speed is a neutral 1.0 instead of 1.15.
constexpr QuantRow kQuantDefault = {"", 0.53, 0.5, 1.0, -5};

const QuantRow& Quant(std::string_view q) {
  for (const QuantRow& row : kQuantRows) {
    if (row.name == q) return row;
  }
  return kQuantDefault;
}

// The context size a manifest asks for; any JSON number counts (integers and
// floats alike, floats truncated), anything else gives 4096.
std::int64_t ManifestContextSize(const manifest::ModelManifest& m) {
  if (!m.parameters.is_object()) return kDefaultContext;
  auto it = m.parameters.find("context_size");
  if (it == m.parameters.end()) return kDefaultContext;
  return base::IntOf(*it).value_or(kDefaultContext);
}

double computeQualityBaseScore(double paramsB) {
  if (paramsB <= 0) return 30;
  // Quality grows with the logarithm of the size, about 8.1 points per doubling: 7 billion gives
  // (0.7 + 1.946) x 11.717 + 40, about 71. The clamp takes hold below about 0.21 and above about
  // 70 billion.
  double s = (0.7 + std::log(paramsB)) * 11.717171717171718 + 40;
  return Clamp(s, 30, 98);
}

double familyBonus(std::string_view modelName) {
  std::string n = base::ToLower(modelName);
  auto has = [&](std::string_view f) { return n.find(f) != std::string::npos; };
  // The first match wins and bonuses do not add up, so the order matters: a name holding both
  // deepseek and qwen gets 3, not 5.
  if (has("deepseek")) return 3;
  if (has("qwen")) return 2;
  if (has("llama")) return 2;
  if (has("mistral")) return 1;
  if (has("mixtral")) return 1;
  if (has("gemma")) return 1;
  if (has("starcoder")) return 1;
  return 0;
}

double getTargetTPS(double paramsB) {
  if (paramsB < 1) return 120;
  if (paramsB < 3) return 80;
  if (paramsB < 7) return 50;
  if (paramsB < 14) return 35;
  if (paramsB < 30) return 20;
  return 12;
}

double SizeEfficiency(double p) {
  if (p < 1) return 0.55;
  if (p < 3) return 0.75;
  if (p < 7) return 0.85;
  if (p < 14) return 0.92;
  if (p < 30) return 0.96;
  return 1;
}

bool scoreSupportsNPUVendor(std::string_view vendor) { return base::EqualFoldASCII(base::TrimSpace(vendor), "intel"); }

}  // namespace

double QuantBpp(std::string_view q) { return Quant(q).bpp; }
double QuantBytesPerParam(std::string_view q) { return Quant(q).bytes_per_param; }
double QuantSpeedMultiplier(std::string_view q) { return Quant(q).speed; }
double QuantQualityPenalty(std::string_view q) { return Quant(q).penalty; }

double BackendBandwidthEfficiency(std::string_view backend) {
  if (backend == "cuda") return 0.55;
  if (backend == "rocm") return 0.5;
  if (backend == "sycl") return 0.43;
  if (backend == "vulkan") return 0.38;
  return 0.45;
}

double EstimateMemoryGB(std::string_view q, std::int64_t contextSize, double paramsB) {
  // A context above 8192 counts as 4096, not 8192: the fit levels were tuned
  // against this rule, so it stays.
  double c = contextSize <= 8192 ? static_cast<double>(contextSize) : 4096.0;
  return QuantBpp(q) * paramsB + c * (kContextGBPerTokenPerB * paramsB) + 0.5;
}

double EstimateTPS(std::string_view q, const SystemSpecs& specs, std::string_view runMode, double paramsB) {
  double pe = std::max(paramsB, 0.1);
  double a = 1;
  // Damps models below 1 billion, whose small divisor would otherwise inflate the speed: 0.5 gives
  // 0.15 + 0.55 x 0.25 = 0.2875, and under about 0.23 the 0.18 floor applies.
  if (pe < 1) a = std::max(0.15 + 0.55 * pe * pe, 0.18);

  if (runMode != kRunModeCPUOnly && specs.BandwidthGB > 0) {
    double b = QuantBytesPerParam(q);
    double eff = BackendBandwidthEfficiency(specs.Backend);
    // b x pe is the size of the weights in GB, so bandwidth over it says how often per second they
    // can be read, roughly once per token. The efficiencies lower that ceiling.
    double base = a * (SizeEfficiency(pe) * (eff * (specs.BandwidthGB / (b * pe))));
    double factor = 1;
    if (runMode == kRunModeCPUOffload) {
      // The share of weights plus a fixed 4096-token context that VRAM holds. With 1 GB, 4 billion
      // and 0.5 bytes, r = 1 / 2.065536 = 0.484 and the factor is 0.542; the clamp keeps the
      // factor within 0.35 to 0.8.
      double r = Clamp(specs.VRAMGB / (b * pe + 4096 * (kContextGBPerTokenPerB * pe)), 0.1, 1);
      factor = 0.3 + 0.5 * r;
    } else if (runMode == kRunModeMoEOffload) {
      factor = 0.8;
    }
    return std::max(factor * base, 0.1);
  }

  // An unknown bandwidth leads here too, so a GPU mode can arrive and then uses its backend's
  // constant.
  double k = runMode == kRunModeCPUOnly ? 70 : utils::gpu::BackendSpeedConstant(specs.Backend);
  double t = QuantSpeedMultiplier(q) * (k / pe);
  if (specs.CPUCores >= 8) t *= 1.1;
  t *= a;
  if (runMode == kRunModeCPUOffload) {
    t *= 0.5;
  } else if (runMode == kRunModeMoEOffload) {
    t *= 0.8;
  }
  return std::max(t, 0.1);
}

RunModeChoice determineRunMode(const manifest::ModelManifest* m, const SystemSpecs& specs, double required) {
  if (specs.VRAMGB <= 0) return {kRunModeCPUOnly, specs.RAMGB};
  if (required <= specs.VRAMGB) return {kRunModeGPU, specs.VRAMGB};
  double offload = specs.VRAMGB + 0.5 * specs.RAMGB;
  // Passes when the active experts' share of the need fits in VRAM: 2 of 8 experts and 40 GB ask
  // for 10 GB. Without the casts an integer 2 / 8 would be 0. The whole need is not compared with
  // offload here; evaluateFitLevel answers too_tight if it is larger.
  if (m != nullptr && m->is_moe && m->num_experts > 0 && m->active_experts > 0 &&
      specs.VRAMGB >= (static_cast<double>(m->active_experts) / static_cast<double>(m->num_experts)) * required) {
    return {kRunModeMoEOffload, offload};
  }
  if (required <= offload) return {kRunModeCPUOffload, offload};
  // The need exceeds VRAM plus half the RAM but may still fit in all of the RAM, as 50 GB does
  // with 12 and 64.
  return {kRunModeCPUOnly, specs.RAMGB};
}

FitLevel evaluateFitLevel(std::string_view runMode, double required, double available, double perfectNeed) {
  if (required > available) return kFitTooTight;
  if (runMode == kRunModeGPU) {
    if (available >= perfectNeed) return kFitPerfect;
    if (available >= 1.2 * required) return kFitGood;
    return kFitMarginal;
  }
  if (runMode == kRunModeCPUOffload || runMode == kRunModeMoEOffload) {
    // A split model gets "good" at best, and perfectNeed plays no part.
    return available >= 1.2 * required ? kFitGood : kFitMarginal;
  }
  if (runMode == kRunModeCPUOnly) return evaluateCPUFitLevel(required, available, perfectNeed);
  return kFitMarginal;
}

FitLevel evaluateCPUFitLevel(double required, double ramGB, double perfectNeed) {
  // Without a GPU every model would otherwise rate "marginal", a 0.65 GB
  // model on 23.5 GB of RAM like an 18.4 GB one: the weights share RAM with
  // the system and the person's programs, so the level follows the share of
  // it they take. Swap does not count: weights paged out run at disk speed.
  if (required > ramGB) return kFitTooTight;
  // With the default perfectNeed of 1.2 x required the share is the stricter test; the second
  // matters when an XPU entry recommends more memory than the machine has.
  if (required <= kCPUComfortableShare * ramGB && ramGB >= perfectNeed) return kFitPerfect;
  if (required <= kCPUGoodShare * ramGB) return kFitGood;
  return kFitMarginal;
}

double qualityScore(std::string_view q, std::string_view modelName, double paramsB) {
  return Clamp(computeQualityBaseScore(paramsB) + familyBonus(modelName) + QuantQualityPenalty(q), 0, 100);
}

double speedScore(double tps, double paramsB) { return Clamp(tps / getTargetTPS(paramsB) * 100, 0, 100); }

double fitScore(std::string_view level, double required, double available) {
  if (level == kFitPerfect) return 100;
  if (level == kFitGood) return 85;
  if (level == kFitTooTight) return 20;
  if (level == kFitMarginal) {
    if (required <= 0) return 60;
    // A "marginal" from evaluateFitLevel means available covers required, so r is at least 1 and
    // scores 40 or more.
    double r = available / required;
    if (r >= 1.15) return 70;
    if (r >= 1.05) return 55;
    if (r >= 0.95) return 40;
    return 25;
  }
  return 50;
}

double contextScore(std::int64_t contextSize) {
  if (contextSize >= 4096) return 100;
  if (contextSize >= 2048) return 70;
  return 30;
}

double RoundOneDecimal(double v) { return std::round(v * 10) / 10; }

ScoreResult ComputeScores(std::string_view q, std::int64_t contextSize, const SystemSpecs&, std::string_view level,
                          std::string_view modelName, double paramsB, double tps, double requiredGB,
                          double availableGB) {
  ScoreResult r;
  r.Quality = qualityScore(q, modelName, paramsB);
  r.Speed = speedScore(tps, paramsB);
  r.Fit = fitScore(level, requiredGB, availableGB);
  r.Context = contextScore(contextSize);
  // The weights add up to 1, which keeps the result within 0 to 100.
  r.FinalScore = RoundOneDecimal(0.35 * r.Quality + 0.3 * r.Speed + 0.25 * r.Fit + 0.1 * r.Context);
  return r;
}

std::optional<ScoreResult> ScoreModel(const manifest::ModelManifest* m, const manifest::ModelArchitecture* arch,
                                      const manifest::ModelXPU* xpu, const SystemSpecs* specs,
                                      double known_required_gb) {
  if (m == nullptr || specs == nullptr) return std::nullopt;
  double p = m->parameter_count > 0 ? m->parameter_count : kDefaultParamsB;
  std::string q = (arch != nullptr && !arch->quantization.empty()) ? arch->quantization : "Q4_K_M";
  std::int64_t ctx = ManifestContextSize(*m);
  // A known need replaces the memory figure alone; speed and quality still come from p and q.
  double required = known_required_gb > 0 ? known_required_gb : EstimateMemoryGB(q, ctx, p);

  double perfect_need = 1.2 * required;
  if (xpu != nullptr) {
    // A recommendation in bytes replaces the default 20 percent headroom, VRAM before RAM. It is
    // later compared with the memory of the chosen run mode, so a RAM figure can also judge a GPU
    // fit.
    if (xpu->requirements.recommended_vram > 0) {
      perfect_need = static_cast<double>(xpu->requirements.recommended_vram) / kGiB;
    } else if (xpu->requirements.recommended_ram > 0) {
      perfect_need = static_cast<double>(xpu->requirements.recommended_ram) / kGiB;
    }
  }

  RunModeChoice choice = determineRunMode(m, *specs, required);
  double tps = EstimateTPS(q, *specs, choice.mode, p);
  FitLevel level = evaluateFitLevel(choice.mode, required, choice.available, perfect_need);

  ScoreResult r = ComputeScores(q, ctx, *specs, level, m->name, p, tps, required, choice.available);
  r.RunMode = choice.mode;
  r.FitLevel = level;
  r.EstimatedTPS = tps;
  r.RequiredMemGB = required;
  r.AvailableMemGB = choice.available;
  return r;
}

bool matchVendor(std::string_view wanted, std::string_view have) {
  // Tested before the empty check, so the wildcard also matches a machine whose vendor is unknown.
  if (wanted == manifest::kVendorAll) return true;
  if (wanted.empty() || have.empty()) return false;
  return base::EqualFoldASCII(wanted, have);
}

bool matchXPU(const manifest::ModelXPU& xpu, const SystemSpecs& specs) {
  if (xpu.type == "cpu") return true;
  if (xpu.type == "gpu") return specs.VRAMGB > 0 && matchVendor(xpu.vendor, specs.GPUVendor);
  if (xpu.type == "npu") {
    // An Intel NPU is required even when the entry names the wildcard vendor.
    if (!specs.HasNPU || !scoreSupportsNPUVendor(specs.NPUVendor)) return false;
    return matchVendor(xpu.vendor, specs.NPUVendor);
  }
  return matchVendor(xpu.vendor, specs.GPUVendor);
}

}  // namespace brindell::score
