// Scenario model recommendation: which models suit a usage scenario ("chat",
// "coding", "vision-qa", ...) on this machine. Walks every model manifest,
// keeps the candidates of the right type with a build for this platform and
// hardware, weights six component scores per scenario, subtracts penalties
// and returns ranked rows with Chinese reasons and warnings, each also given by
// its stable code, which the web panel words. The model front-end services
// call it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "manifest/loader.h"
#include "manifest/records.h"
#include "score/specs.h"

namespace brindell::score {

using RecommendScenario = std::string;

// What the recommendation reads from the manifest loader.
class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  // Ids of every model manifest, compiled-in and imported.
  virtual base::Result<std::vector<std::string>> ListModels() const = 0;
  // One manifest by id; shared and never changed afterwards.
  virtual base::Result<std::shared_ptr<const manifest::ModelManifest>> LoadModelManifest(std::string_view id) const = 0;
};

// A ManifestSource over a Loader that decodes each compiled-in manifest once
// (the compiled-in tree never changes) and reads imported manifests afresh on
// every call, so imports and deletions show at once. Thread-safe; the loader
// must outlive it.
class LoaderManifestSource : public ManifestSource {
 public:
  explicit LoaderManifestSource(const manifest::Loader& loader);

  base::Result<std::vector<std::string>> ListModels() const override;
  base::Result<std::shared_ptr<const manifest::ModelManifest>> LoadModelManifest(std::string_view id) const override;

 private:
  const manifest::Loader& loader_;
  std::set<std::string, std::less<>> embedded_ids_;
  mutable std::mutex decoded_mu_;  // guards decoded_
  mutable std::map<std::string, std::shared_ptr<const manifest::ModelManifest>, std::less<>> decoded_;
};

// The codes of the reasons and warnings a recommendation gives, this scorer's
// and the capability branches' of the model service: the panel words each by
// its code, with the values of its params, in its own language.
inline constexpr std::string_view kReasonScenarioMatch = "scenario_match";          // scenario
inline constexpr std::string_view kReasonScenarioRelated = "scenario_related";      // scenario
inline constexpr std::string_view kReasonCapabilityMatch = "capability_match";      // capability
inline constexpr std::string_view kReasonScenarioCapability = "scenario_capability";  // scenario, capability
inline constexpr std::string_view kReasonHardwareHeadroom = "hardware_headroom";
inline constexpr std::string_view kReasonSpeedFits = "speed_fits";
inline constexpr std::string_view kReasonContextFits = "context_fits";
inline constexpr std::string_view kReasonGPUResident = "gpu_resident";
inline constexpr std::string_view kReasonEngineInstalled = "engine_installed";  // engine
inline constexpr std::string_view kReasonEngineAvailable = "engine_available";
inline constexpr std::string_view kWarningMemoryShort = "memory_short";
inline constexpr std::string_view kWarningIGPUBandwidth = "igpu_bandwidth";
inline constexpr std::string_view kWarningCPUBound = "cpu_bound";
inline constexpr std::string_view kWarningMultimodalCost = "multimodal_cost";
inline constexpr std::string_view kWarningImageMemoryShort = "image_memory_short";
inline constexpr std::string_view kWarningEngineLookupFailed = "engine_lookup_failed";
inline constexpr std::string_view kWarningNotInstalled = "not_installed";

// One reason or warning by its code, with the values its words name.
struct RecommendationNote {
  std::string code;
  std::map<std::string, std::string> params;
  bool operator==(const RecommendationNote&) const = default;
};
// {"code": ..., "params": {...}}; params is {} when it has none.
void to_json(base::OrderedJson& j, const RecommendationNote& n);

// A list of texts with, in step with it, the code of each.
struct RecommendationNotes {
  std::vector<std::string> texts;
  std::vector<RecommendationNote> codes;
  void Add(std::string text, std::string_view code, std::map<std::string, std::string> params = {});
};

struct RecommendRequest {
  std::string Scenario;     // before normalisation; empty means "chat"
  int Limit = 0;            // at most this many rows; 0 or less: no limit
  bool IncludeAll = false;  // keep rows with scenario score 0 or recommend score below 35
};

struct RecommendOptions {
  std::string OS;    // platform of the architecture entry; empty: this host's system
  std::string Arch;  // empty: this host's architecture
  // The machine; when null, detected and stored here.
  std::shared_ptr<const SystemSpecs> Specs;
  double DedicatedVRAMGB = 0;    // discrete GPU memory to assume; 0 or less: Specs->VRAMGB
  double SharedGPUMemoryGB = 0;  // integrated GPU memory to assume; 0 or less: Specs->VRAMGB
  double AvailableRAMGB = 0;     // free memory to assume; 0 or less: 0.65 x Specs->RAMGB
  bool IntegratedGPU = false;    // the GPU shares system memory
};

struct ModelRecommendation {
  std::string ModelName;
  std::string DisplayName;
  std::string Type;
  std::vector<std::string> Scenarios;  // null in JSON when the manifest lists none
  double RecommendScore = 0;
  int Rank = 0;
  double QualityScore = 0;
  double SpeedScore = 0;
  double FitScore = 0;
  double ScenarioScore = 0;
  double ContextScore = 0;
  double StabilityScore = 0;
  double EstimatedTPS = 0;
  double RequiredMemGB = 0;
  double AvailableMemGB = 0;
  std::string RunMode;
  std::string FitLevel;
  std::string MatchedXPU;
  std::string Backend;
  std::vector<std::string> Reasons;   // [] when empty
  std::vector<std::string> Warnings;  // [] when empty
  // The code of each reason and warning, in the same order.
  std::vector<RecommendationNote> ReasonCodes;   // [] when empty
  std::vector<RecommendationNote> WarningCodes;  // [] when empty
};

// Every field, in this order, under its snake_case key; none left out.
void to_json(base::OrderedJson& j, const ModelRecommendation& r);

// Ranked rows for the request's scenario. Errors: null loader ("loader cannot
// be nil"), null request ("recommend request cannot be nil"), a failing
// ListModels ("failed to list models: <cause>"). Manifests that fail to load,
// have no build for the platform or the wrong type are skipped. A null
// options record means defaults; a record without Specs gets the CPU-only specs.
base::Result<std::vector<ModelRecommendation>> RecommendModels(const ManifestSource* loader,
                                                               const RecommendRequest* request,
                                                               RecommendOptions* options);
// The same over a Loader directly; decodes every manifest on each call, so
// callers that recommend repeatedly keep a LoaderManifestSource instead.
base::Result<std::vector<ModelRecommendation>> RecommendModels(const manifest::Loader* loader,
                                                               const RecommendRequest* request,
                                                               RecommendOptions* options);

// ---- The pieces, exposed for their callers and tests ----

// "_" to "-", trimmed, lower-cased; empty becomes "chat".
RecommendScenario normalizeRecommendScenario(std::string_view scenario);
// True iff the scenario is one of the five vision scenarios.
bool scenarioRequiresVision(std::string_view scenario);
const std::vector<std::string>& scenarioAliases(std::string_view scenario);
std::int64_t scenarioTargetContext(std::string_view scenario);
double scenarioTargetTPS(std::string_view scenario);

struct ScenarioWeights {
  double scenario, quality, speed, fit, context, stability;
};
ScenarioWeights weightsForScenarioRecommendation(std::string_view scenario);

// 100 on a direct tag, 82 on an alias tag, else by type (58/0 vision, 48/40 otherwise).
double scoreModelScenario(const manifest::ModelManifest& m, std::string_view scenario);
double estimateRecommendationMemoryGB(const manifest::ModelManifest& m, std::string_view quantization,
                                      std::int64_t memoryContext, std::string_view scenario);

// Memory the options let the recommendation use.
double effectiveVRAMGB(const RecommendOptions& options);
double effectiveRAMForOffload(const RecommendOptions& options);

struct RecommendationRunMode {
  std::string mode;
  double available = 0;
};
RecommendationRunMode determineRecommendationRunMode(const manifest::ModelManifest& m, const RecommendOptions& options,
                                                     double required);

double scoreScenarioQuality(const manifest::ModelManifest& m, std::string_view quantization, std::string_view scenario);
double scoreScenarioContext(std::int64_t modelContext, std::int64_t targetContext);
double scoreRecommendationFit(std::string_view runMode, const RecommendOptions& options, double required,
                              double available);
double scoreRecommendationStability(std::string_view runMode, std::string_view backend, double required,
                                    double available);
double recommendationPenalty(const manifest::ModelManifest& m, std::string_view scenario, std::string_view runMode,
                             const RecommendOptions& options, double required, double available);

}  // namespace brindell::score
