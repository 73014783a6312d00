/*
 * Turns a scenario name into a ranked list of models. The name is normalised, then routed by exact
 * comparison to the image, capability or score branch, and the list of whichever branch ran goes
 * through the same strict filter. On the score branch each scorer row is first joined with its
 * catalogue record, because the filter reads the manifest and capabilities found there. A failing
 * branch ends the call with its error and no partial list. The helpers keep no changing state; the
 * manager, hardware probe and optional logger belong to the service.
 */
#include "service/model/recommend.h"

#include <chrono>
#include <map>

#include "base/text/text.h"
#include "manager/contract/categories.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/records.h"
#include "service/model/model_service.h"

namespace brindell::service::model {

namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so setting the system time during a call can't distort a logged
// duration.
std::string Since(Clock::time_point start) { return base::FormatDuration(Clock::now() - start); }

// The comparison is exact, so s must already be normalised: "IMG2IMG" or "image_edit" would match
// nothing.
bool Is(const std::string& s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// A name listed here gets two effects: the filter runs even when strict is false, and the row is
// judged by isChatCapableGeneralLlm.
bool ChatScenario(const std::string& s) { return Is(s, {"chat", "long-context", "summary", "meeting"}); }
// "work" also forces the filter but is judged by the manager's category rule, so it stays out of
// ChatScenario.
bool ForcedStrict(const std::string& s) { return ChatScenario(s) || s == "work"; }

// Null for a row whose model the manager doesn't know, so callers test it first. The pointer is
// borrowed from rec and must not outlive it.
const manifest::ModelManifest* ManifestOf(const ScenarioModelRecommendation& rec) { return rec.Model.Manifest.get(); }

bool ManifestTagsContain(const ScenarioModelRecommendation& rec, const std::vector<std::string>& names) {
  const auto* m = ManifestOf(rec);
  return m && containsFoldStrings(m->tags, names);
}

// An entry replaces the scenario name, so its list has to repeat the name itself. Spellings with a
// space, such as "vision qa", are needed because normalising turns underscores into hyphens but
// leaves inner spaces alone.
std::vector<std::string> ScenarioAliasNames(const std::string& scenario) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases = {
      {"vision-qa", {"vision-qa", "vision qa"}},
      {"code-review", {"code-review", "code review"}},
      {"knowledge-qa", {"knowledge-qa", "knowledge", "qa"}},
      {"multimodal-chat", {"multimodal-chat", "multimodal", "vision-chat"}},
      {"visual-reasoning", {"visual-reasoning", "visual reasoning"}},
      {"image-understanding", {"image-understanding", "vision"}},
  };
  auto it = aliases.find(scenario);
  return it == aliases.end() ? std::vector<std::string>{scenario} : it->second;
}

// Called only for the image and capability branches. A score route would come out as "capability"
// here, which is why that branch logs its own literal "score".
const char* BranchName(ScenarioBranch b) { return b == ScenarioBranch::kImage ? "image_capability" : "capability"; }

}  // namespace

std::string normalizeScenarioName(std::string_view scenario) {
  // " Image_Edit " becomes " Image-Edit ", then "Image-Edit", then "image-edit". A second pass
  // changes nothing, so the filter may normalise a name the service has already normalised.
  return base::ToLower(base::TrimSpace(base::ReplaceAll(scenario, "_", "-")));
}

// No name appears in two groups, so the order of the tests doesn't affect the result. Keep it that
// way when adding a name, because the first match wins.
ScenarioRoute routeScenario(const std::string& s) {
  using B = ScenarioBranch;
  if (Is(s, {"img2img", "image-to-image"})) return {B::kImage, "image-to-image", "image-generation"};
  if (Is(s, {"txt2img", "text-to-image", "image-generation"})) return {B::kImage, "text-to-image", "image-generation"};
  if (Is(s, {"edit-image", "image-edit", "image-edits"})) return {B::kImage, "image-edit", "image-generation"};
  if (Is(s, {"asr", "transcription", "speech-to-text", "audio-transcription"})) {
    return {B::kCapability, "speech-to-text", "asr"};
  }
  if (Is(s, {"ocr", "document", "document-parse"})) return {B::kCapability, "document-parse", "ocr"};
  if (Is(s, {"tts", "speech", "audio-speech", "text-to-speech"})) return {B::kCapability, "text-to-speech", "tts"};
  // Translation has no catalogue type of its own: its candidates are listed from the
  // text-generation models.
  if (s == "translation") return {B::kCapability, "translation", "text-generation"};
  // Whatever is not named above, including "chat", "work", "coding" and the empty name, goes to
  // the scorer.
  return {};
}

std::string scorerScenario(const std::string& scenario) {
  return scenario == "work" ? "complex-instruction" : scenario;
}

// Whole elements are compared, not parts of them: "Vision_QA" matches "vision-qa", but
// "vision-chat" doesn't match "chat". If either list is empty the answer is false.
bool containsFoldStrings(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted) {
    const std::string want = normalizeScenarioName(w);
    for (const auto& e : list) {
      if (normalizeScenarioName(e) == want) return true;
    }
  }
  return false;
}

bool recommendationHasScenario(const std::vector<std::string>& names, const ScenarioModelRecommendation& rec) {
  if (containsFoldStrings(rec.Scenarios, names)) return true;
  const auto* m = ManifestOf(rec);
  return m && containsFoldStrings(m->scenarios, names);
}

bool recommendationSupportsCapability(const std::string& capability, const ScenarioModelRecommendation& rec) {
  return containsFoldStrings(rec.Capabilities, {capability}) || modelSupportsCapability(capability, rec.Model);
}

// The type is checked first, then a specialised scope in either the record or the manifest rules
// the model out, and only then does a "chat" scenario or tag let it in. A specialised model that
// lists "chat" is therefore still refused.
bool isChatCapableGeneralLlm(const ScenarioModelRecommendation& rec) {
  const std::string type = base::ToLower(base::TrimSpace(rec.Type));
  if (type != "text-generation" && type != "multimodal" && type != "visual-language") return false;
  const auto* m = ManifestOf(rec);
  if (manifest::NormalizeModelSelectionScope(rec.Model.SelectionScope) == manifest::kModelSelectionScopeSpecialized ||
      manifest::NormalizeModelSelectionScope(m ? m->selection_scope : "") ==
          manifest::kModelSelectionScopeSpecialized) {
    return false;
  }
  return recommendationHasScenario({"chat"}, rec) || ManifestTagsContain(rec, {"chat"});
}

// One sign is enough: the capability, a scenario or a manifest tag.
bool isDedicatedTranslationRecommendation(const ScenarioModelRecommendation& rec) {
  return recommendationSupportsCapability("translation", rec) || recommendationHasScenario({"translation"}, rec) ||
         ManifestTagsContain(rec, {"translation"});
}

bool scenarioRecommendationMatchesStrict(const std::string& raw, const ScenarioModelRecommendation& rec) {
  const std::string scenario = normalizeScenarioName(raw);
  // No scenario means nothing to test against, so even a strict call keeps the row.
  if (scenario.empty()) return true;
  if (ChatScenario(scenario)) return isChatCapableGeneralLlm(rec);
  if (scenario == "work") return manager::ModelMatchesCategory("dialog", "work", rec.Model);
  // This has to come before the route check. "translation" also routes to a capability, and that
  // test alone would drop general chat models, which are accepted here as translators.
  if (scenario == "translation") return isDedicatedTranslationRecommendation(rec) || isChatCapableGeneralLlm(rec);
  if (const ScenarioRoute route = routeScenario(scenario); route.branch != ScenarioBranch::kScore) {
    return recommendationSupportsCapability(route.capability, rec);
  }
  // Scenarios known only to the scorer, such as "coding", are matched by scenario name or tag; the
  // model type plays no part.
  const auto aliases = ScenarioAliasNames(scenario);
  return recommendationHasScenario(aliases, rec) || ManifestTagsContain(rec, aliases);
}

std::vector<ScenarioModelRecommendation> applyStrictScenarioFilter(std::vector<ScenarioModelRecommendation> list,
                                                                   const std::string& raw, bool strict) {
  if (list.empty()) return list;
  const std::string scenario = normalizeScenarioName(raw);
  // Returning here leaves the branch's own ranks in place.
  if (!strict && !ForcedStrict(scenario)) return list;
  std::vector<ScenarioModelRecommendation> kept;
  for (auto& rec : list) {
    if (!scenarioRecommendationMatchesStrict(scenario, rec)) continue;
    // rec is moved from only after the match has been decided. The rank is taken after the push,
    // so it starts at 1: matches at positions 2 and 5 come out ranked 1 and 2.
    kept.push_back(std::move(rec));
    kept.back().Rank = static_cast<int>(kept.size());
  }
  return kept;
}

ScenarioModelRecommendation recommendationFromScorerRow(manager::InferenceManager& inference,
                                                        const score::ModelRecommendation& row) {
  ScenarioModelRecommendation r;
  r.ModelName = row.ModelName;
  r.DisplayName = row.DisplayName;
  r.Type = row.Type;
  r.Scenarios = row.Scenarios;
  r.RecommendScore = row.RecommendScore;
  r.Rank = row.Rank;
  r.QualityScore = row.QualityScore;
  r.SpeedScore = row.SpeedScore;
  r.FitScore = row.FitScore;
  r.ScenarioScore = row.ScenarioScore;
  r.ContextScore = row.ContextScore;
  r.StabilityScore = row.StabilityScore;
  r.EstimatedTPS = row.EstimatedTPS;
  r.RequiredMemGB = row.RequiredMemGB;
  r.AvailableMemGB = row.AvailableMemGB;
  r.RunMode = row.RunMode;
  r.FitLevel = row.FitLevel;
  r.MatchedXPU = row.MatchedXPU;
  r.Backend = row.Backend;
  r.Reasons = row.Reasons;
  r.Warnings = row.Warnings;
  r.ReasonCodes = row.ReasonCodes;
  r.WarningCodes = row.WarningCodes;
  // A score of exactly 60 qualifies, while "too_tight" overrules any score, even 95.
  r.IsRecommended = row.RecommendScore >= 60 && row.FitLevel != "too_tight";

  auto model = inference.GetModelInfo(row.ModelName);
  // A model unknown to the manager keeps the scorer's verdict, with an empty record and no
  // engines. It can still pass a chat filter, because Type and Scenarios were copied from the row.
  if (!model) return r;
  r.Model = *model;
  r.Capabilities = model->Capabilities;
  auto engines = inference.Lookup().GetModelSupportedEnginesForCapability(row.ModelName, "");
  if (engines) {
    r.Engines = *engines;
  } else {
    // Without an engine the model can't be recommended, however well it scored, but the row stays
    // in the list with the reason. Text and code are added together so that both lists grow in
    // step.
    r.IsRecommended = false;
    r.Warnings.push_back(engines.error().message());
    r.WarningCodes.push_back({std::string(score::kWarningEngineLookupFailed), {}});
  }
  return r;
}

base::Result<std::vector<ScenarioModelRecommendation>> ModelService::RecommendModelsByScenario(
    const base::Context& ctx, const std::string& scenario_text, bool strict) {
  const auto started = Clock::now();
  if (log_) {
    log_->Info("ModelService.RecommendModelsByScenario start", {{"scenario", scenario_text}, {"strict", strict}});
  }
  // A call already cancelled stops before any listing or scoring. Its log entry carries the
  // scenario as the caller wrote it, since it has not been normalised yet.
  if (auto st = ctx.Err(); !st) {
    if (log_) {
      log_->Info("ModelService.RecommendModelsByScenario end", {{"duration", Since(started)},
                                                                 {"scenario", scenario_text},
                                                                 {"strict", strict},
                                                                 {"error", st.error().message()}});
    }
    return tl::unexpected(st.error());
  }

  const std::string scenario = normalizeScenarioName(scenario_text);
  const ScenarioRoute route = routeScenario(scenario);
  const auto branch_started = Clock::now();

  if (route.branch != ScenarioBranch::kScore) {
    auto listed = route.branch == ScenarioBranch::kImage
                      ? recommendImageModelsByCapability(ctx, *inference_, recommendSpecs_, scenario, route.capability)
                      : recommendCapabilityModels(ctx, *inference_, scenario, route.capability, route.model_type);
    if (!listed) {
      if (log_) {
        log_->Info("ModelService.RecommendModelsByScenario end", {{"duration", Since(started)},
                                                                   {"branch_duration", Since(branch_started)},
                                                                   {"scenario", scenario},
                                                                   {"branch", BranchName(route.branch)},
                                                                   {"error", listed.error().message()}});
      }
      return tl::unexpected(listed.error());
    }
    // Read the count before the list is moved into the filter; afterwards it would no longer be
    // the number of rows the branch found.
    const std::size_t raw = listed->size();
    auto filtered = applyStrictScenarioFilter(std::move(*listed), scenario, strict);
    if (log_) {
      log_->Info("ModelService.RecommendModelsByScenario end", {{"duration", Since(started)},
                                                                 {"branch_duration", Since(branch_started)},
                                                                 {"scenario", scenario},
                                                                 {"branch", BranchName(route.branch)},
                                                                 {"raw", raw},
                                                                 {"filtered", filtered.size()}});
    }
    return filtered;
  }

  // The manager always holds a manifest loader, so there is none to make here.
  const manifest::Loader& loader = inference_->Lookup().ManifestLoader();
  if (log_) {
    log_->Info("ModelService.RecommendModelsByScenario manifest loader ready",
               {{"elapsed", Since(branch_started)}, {"scenario", scenario}});
  }
  const auto recommend_started = Clock::now();
  score::RecommendOptions options;
  // An injected probe takes precedence over detection, which lets a caller fix the hardware the
  // scores are based on.
  options.Specs = std::make_shared<const score::SystemSpecs>(recommendSpecs_ ? recommendSpecs_()
                                                                             : score::DetectCPUSystemSpecs());
  // Only the scorer sees the renamed scenario. The filter and the logs go on using scenario,
  // because "complex-instruction" is not a name that ForcedStrict recognises and "work" would lose
  // its forced filter.
  score::RecommendRequest request{.Scenario = scorerScenario(scenario), .Limit = 0, .IncludeAll = true};
  auto rows = score::RecommendModels(&loader, &request, &options);
  if (!rows) {
    if (log_) {
      log_->Info("ModelService.RecommendModelsByScenario end", {{"duration", Since(started)},
                                                                 {"recommend_duration", Since(recommend_started)},
                                                                 {"scenario", scenario},
                                                                 {"branch", "score"},
                                                                 {"error", rows.error().message()}});
    }
    return tl::unexpected(rows.error());
  }
  if (log_) {
    log_->Info("ModelService.RecommendModelsByScenario score complete",
               {{"elapsed", Since(recommend_started)}, {"scenario", scenario}, {"results", rows->size()}});
  }
  const auto map_started = Clock::now();
  std::vector<ScenarioModelRecommendation> list;
  list.reserve(rows->size());
  // Each row costs a catalogue lookup and, for a known model, an engine lookup; map_duration in
  // the log shows that cost.
  for (const auto& row : *rows) list.push_back(recommendationFromScorerRow(*inference_, row));
  // Formatted now, before the filter runs, so that the filter's time is not counted in it.
  const std::string map_duration = Since(map_started);
  const auto filter_started = Clock::now();
  const std::size_t raw = list.size();
  auto filtered = applyStrictScenarioFilter(std::move(list), scenario, strict);
  if (log_) {
    log_->Info("ModelService.RecommendModelsByScenario end", {{"duration", Since(started)},
                                                               {"map_duration", map_duration},
                                                               {"filter_duration", Since(filter_started)},
                                                               {"scenario", scenario},
                                                               {"branch", "score"},
                                                               {"raw", raw},
                                                               {"filtered", filtered.size()}});
  }
  return filtered;
}

}  // namespace brindell::service::model
