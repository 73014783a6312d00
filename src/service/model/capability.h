// Which capabilities a catalogue model serves, and the fixed-table scoring of
// the two capability branches of the scenario recommendations: image models
// for an image capability, and speech, document or translation models for
// one capability. The image start options use modelSupportsCapability too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "manager/catalog_support.h"
#include "manager/lookup.h"
#include "manifest/records.h"
#include "runtime/contract/types.h"
#include "score/recommend.h"
#include "score/specs.h"

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::model {

// By the record's capability list when it has one (exact match), else by its
// type: image generation serves "text-to-image", speech synthesis
// "text-to-speech", speech recognition "speech-to-text" and "transcription",
// OCR "document-parse" and "ocr".
bool modelSupportsCapability(const std::string& capability, const runtime::ModelInfo& model);

// One recommended model as the panel shows it.
struct ScenarioModelRecommendation {
  runtime::ModelInfo Model;  // empty when the catalogue does not know the model
  std::string ModelName;
  std::string DisplayName;
  std::string Type;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Scenarios;
  double RecommendScore = 0;  // 0..100, one decimal
  bool IsRecommended = false;
  int Rank = 0;  // 1-based place in the returned list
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
  std::string FitLevel;  // "perfect", "good", "marginal" or "too_tight"
  std::string MatchedXPU;
  std::string Backend;
  std::vector<manager::EngineInfo> Engines;
  std::vector<std::string> Reasons;
  std::vector<std::string> Warnings;
  // The code of each reason and warning, in the same order.
  std::vector<score::RecommendationNote> ReasonCodes;
  std::vector<score::RecommendationNote> WarningCodes;
};
// "model" always; the lists, texts and scores after "is_recommended" and
// "rank" are left out when empty or zero ("reason_codes" and
// "warning_codes" with "reasons" and "warnings").
void to_json(base::OrderedJson& j, const ScenarioModelRecommendation& r);

// The nearest multiple of 0.1, halves away from zero.
double roundOneDecimal(double x);
// The record's "zh" display name, else its "en" one, else its name.
std::string recommendationDisplayName(const runtime::ModelInfo& model);

// Component scores, each 0..100.
double imageQualityScore(const std::string& capability, const runtime::ModelInfo& model);
double imageSpeedScore(const score::SystemSpecs& specs, const manifest::ModelXPU* xpu);
double imageStabilityScore(const manifest::ModelXPU* xpu, const runtime::ModelInfo& model);
double capabilityQualityScore(const std::string& capability, const runtime::ModelInfo& model);

score::RecommendationNotes imageRecommendationWarnings(double required_gb, double available_gb,
                                                       const runtime::ModelInfo& model);
// lookup_error: the engine lookup's failure, or null when it succeeded; its
// text is the warning's.
score::RecommendationNotes capabilityRecommendationWarnings(const base::Error* lookup_error,
                                                            const runtime::ModelInfo& model);

// One image recommendation; vendor is the machine's GPU vendor as the
// manager's probe reports it, matched against the manifest's hardware entries
// of this host's system and architecture.
ScenarioModelRecommendation buildImageModelRecommendation(const std::string& scenario, const std::string& capability,
                                                          const score::SystemSpecs& specs, const std::string& vendor,
                                                          const std::vector<manager::EngineInfo>& engines,
                                                          const runtime::ModelInfo& model);
// One capability recommendation from the outcome of the model's engine lookup.
ScenarioModelRecommendation buildCapabilityModelRecommendation(
    const std::string& scenario, const std::string& capability,
    const base::Result<std::vector<manager::EngineInfo>>& engines, const runtime::ModelInfo& model);
// The same, asking the manager for the model's engines (no capability).
ScenarioModelRecommendation buildCapabilityModelRecommendation(manager::InferenceManager& inference,
                                                               const std::string& scenario,
                                                               const std::string& capability,
                                                               const runtime::ModelInfo& model);

// The catalogue's image-generation models (imported ones and those that lack
// the capability or whose engines cannot be determined left out), scored and
// ranked, higher first, equal scores by name. detect_specs runs once.
base::Result<std::vector<ScenarioModelRecommendation>> recommendImageModelsByCapability(
    const base::Context& ctx, manager::InferenceManager& inference,
    const std::function<score::SystemSpecs()>& detect_specs, const std::string& scenario,
    const std::string& capability);
// The catalogue's models of model_type that serve the capability (imported
// ones left out), scored and ranked the same way.
base::Result<std::vector<ScenarioModelRecommendation>> recommendCapabilityModels(const base::Context& ctx,
                                                                                 manager::InferenceManager& inference,
                                                                                 const std::string& scenario,
                                                                                 const std::string& capability,
                                                                                 const std::string& model_type);

}  // namespace brindell::service::model
