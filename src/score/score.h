// Hardware-fit scoring: how well one model manifest will run on the machine
// described by SystemSpecs. Gives the memory need, run mode, fit level,
// estimated tokens per second and five 0-100 scores with a weighted final
// score. The inference manager rates its chat models with ScoreModel; the
// scenario recommendation and the TPS cache reuse the pieces. Everything
// here is a pure function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/records.h"
#include "score/specs.h"

namespace brindell::score {

// Where a model's weights live while it runs.
using RunMode = std::string;
inline constexpr char kRunModeGPU[] = "gpu";
inline constexpr char kRunModeMoEOffload[] = "moe_offload";
inline constexpr char kRunModeCPUOffload[] = "cpu_offload";
inline constexpr char kRunModeCPUOnly[] = "cpu_only";

// How comfortably the model fits the memory it gets.
using FitLevel = std::string;
inline constexpr char kFitPerfect[] = "perfect";
inline constexpr char kFitGood[] = "good";
inline constexpr char kFitMarginal[] = "marginal";
inline constexpr char kFitTooTight[] = "too_tight";

struct ScoreResult {
  double Quality = 0;
  double Speed = 0;
  double Fit = 0;
  double Context = 0;
  double FinalScore = 0;  // one decimal
  std::string FitLevel;   // a FitLevel value
  std::string RunMode;    // a RunMode value
  double EstimatedTPS = 0;
  double RequiredMemGB = 0;
  double AvailableMemGB = 0;
};

// ---- Quantisation tables (exact, case-sensitive names; unknown names take the default row) ----

// Bytes per parameter for the memory estimate (default 0.53).
double QuantBpp(std::string_view quantization);
// Bytes per parameter for the bandwidth speed estimate (default 0.5).
double QuantBytesPerParam(std::string_view quantization);
// Speed factor on the processor path (default 1.0).
double QuantSpeedMultiplier(std::string_view quantization);
// Quality points lost to quantisation, 0 or negative (default -5).
double QuantQualityPenalty(std::string_view quantization);

// Fraction of the adapter's bandwidth a backend turns into generation speed.
double BackendBandwidthEfficiency(std::string_view backend);

// ---- Estimates ----

// GB needed: QuantBpp x P + c x 0.000004 x P + 0.5, where a context above
// 8192 counts as 4096.
double EstimateMemoryGB(std::string_view quantization, std::int64_t contextSize, double paramsB);

// Tokens per second, never below 0.1: the bandwidth path when the run mode is
// not "cpu_only" and the bandwidth is known, else the processor path.
double EstimateTPS(std::string_view quantization, const SystemSpecs& specs, std::string_view runMode, double paramsB);

// Run mode and the memory available to it, first rule that applies.
struct RunModeChoice {
  RunMode mode;
  double available = 0;
};
RunModeChoice determineRunMode(const manifest::ModelManifest* manifest, const SystemSpecs& specs, double required);

// "too_tight" when required > available, else by run mode (see ScoreModel);
// "cpu_only" as evaluateCPUFitLevel with available as the machine's memory.
FitLevel evaluateFitLevel(std::string_view runMode, double required, double available, double perfectNeed);

// The level of a model held in system memory alone, whose RAM it shares
// with everything else the machine runs: "perfect" up to
// kCPUComfortableShare of ramGB when ramGB also reaches perfectNeed, "good"
// up to kCPUGoodShare, "marginal" up to all of ramGB, "too_tight" beyond.
FitLevel evaluateCPUFitLevel(double required, double ramGB, double perfectNeed);
// The shares of RAM behind evaluateCPUFitLevel: the recommendation's memory
// for a CPU-only model and the free memory it assumes.
inline constexpr double kCPUComfortableShare = 0.45;
inline constexpr double kCPUGoodShare = 0.65;

// ---- Scores ----

// clamp(size base + family bonus + quantisation penalty, 0, 100).
double qualityScore(std::string_view quantization, std::string_view modelName, double paramsB);
// clamp(tps / target for the size x 100, 0, 100).
double speedScore(double tps, double paramsB);
double fitScore(std::string_view fitLevel, double required, double available);
double contextScore(std::int64_t contextSize);

// Quality, Speed, Fit, Context and FinalScore set; the other fields zero.
ScoreResult ComputeScores(std::string_view quantization, std::int64_t contextSize, const SystemSpecs& specs,
                          std::string_view fitLevel, std::string_view modelName, double paramsB, double estimatedTPS,
                          double requiredGB, double availableGB);

// Rates manifest on specs with the chosen architecture and XPU entries (each
// may be null). Returns nullopt when manifest or specs is null. A caller that
// knows the memory need from the model's own file (an imported one) passes
// it as known_required_gb; otherwise it is estimated from the parameters.
std::optional<ScoreResult> ScoreModel(const manifest::ModelManifest* manifest,
                                      const manifest::ModelArchitecture* architecture, const manifest::ModelXPU* xpu,
                                      const SystemSpecs* specs, double known_required_gb = 0);

// True iff the XPU entry can run on specs ("cpu" always; "gpu" needs memory
// and a matching vendor; "npu" needs a supported Intel NPU).
bool matchXPU(const manifest::ModelXPU& xpu, const SystemSpecs& specs);
// "all" matches anything; an empty side matches nothing; else ASCII case-folded equality.
bool matchVendor(std::string_view wanted, std::string_view have);

// round(10 x v) / 10 with halves away from zero.
double RoundOneDecimal(double v);

}  // namespace brindell::score
