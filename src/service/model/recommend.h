// Scenario recommendations: how a scenario name picks one of the three
// branches (image models, one capability's models, or the hardware-fit
// scorer of chat-type models) and the strict filter that keeps only the
// models really meant for the scenario. ModelService::RecommendModelsByScenario
// puts them together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "score/recommend.h"
#include "service/model/capability.h"

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::model {

// "_" to "-", then trimmed, then lower-cased.
std::string normalizeScenarioName(std::string_view scenario);

enum class ScenarioBranch { kImage, kCapability, kScore };
struct ScenarioRoute {
  ScenarioBranch branch = ScenarioBranch::kScore;
  std::string capability;  // empty for the scorer
  std::string model_type;  // the catalogue type listed; empty for the scorer
};
// The branch of a normalised scenario name.
ScenarioRoute routeScenario(const std::string& scenario);
// The scenario the scorer is asked for: "work" is scored as "complex-instruction".
std::string scorerScenario(const std::string& scenario);

// Whether some element of list equals some wanted name, both normalised like
// scenario names.
bool containsFoldStrings(const std::vector<std::string>& list, const std::vector<std::string>& wanted);
// The recommendation's scenarios or its manifest's hold one of names.
bool recommendationHasScenario(const std::vector<std::string>& names, const ScenarioModelRecommendation& rec);
// The recommendation lists the capability, or its model record serves it.
bool recommendationSupportsCapability(const std::string& capability, const ScenarioModelRecommendation& rec);
// A general (not specialised) text, multimodal or visual-language model meant for chat.
bool isChatCapableGeneralLlm(const ScenarioModelRecommendation& rec);
bool isDedicatedTranslationRecommendation(const ScenarioModelRecommendation& rec);
bool scenarioRecommendationMatchesStrict(const std::string& scenario, const ScenarioModelRecommendation& rec);
// With strict set, or for a chat-type scenario whatever strict says, keeps the
// matching recommendations and numbers them 1..k; otherwise list unchanged.
std::vector<ScenarioModelRecommendation> applyStrictScenarioFilter(std::vector<ScenarioModelRecommendation> list,
                                                                   const std::string& scenario, bool strict);

// A scorer row with the catalogue record and engines of its model where the
// manager knows them; an engine lookup failure takes the recommendation back.
ScenarioModelRecommendation recommendationFromScorerRow(manager::InferenceManager& inference,
                                                        const score::ModelRecommendation& row);

}  // namespace brindell::service::model
