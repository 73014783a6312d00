/*
 * Scores catalogue models for a requested capability and returns them ranked. Both entry points
 * list models of one type, drop imported ones and those without the capability, build one
 * recommendation per remaining model, then sort and number the result. The image branch weighs
 * memory fit and hardware speed against the host's specs, while the other branch looks at names,
 * install state and the outcome of the engine lookup. Component scores run from 0 to 100 and are
 * combined unrounded; rounding to one decimal comes last. Nothing is kept between calls.
 */
#include "service/model/capability.h"

#include <algorithm>
#include <cmath>

#include "base/text/text.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/platform.h"

namespace brindell::service::model {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool Installed(const runtime::ModelInfo& model) { return model.Status == runtime::kInstallStatusInstalled; }

double Clamp100(double x) { return std::clamp(x, 0.0, 100.0); }

// Takes the first installed engine in list order, which is the one named in the reasons. The
// pointer refers into the caller's vector and is valid as long as that vector is neither changed
// nor destroyed.
const manager::EngineInfo* FirstInstalled(const std::vector<manager::EngineInfo>& engines) {
  for (const auto& e : engines) {
    if (e.installed) return &e;
  }
  return nullptr;
}

// What both kinds of recommendation take from the catalogue record.
ScenarioModelRecommendation FromRecord(const runtime::ModelInfo& model) {
  ScenarioModelRecommendation r;
  r.Model = model;
  r.ModelName = model.Name;
  r.DisplayName = recommendationDisplayName(model);
  r.Type = model.Type;
  r.Capabilities = model.Capabilities;
  if (model.Manifest) r.Scenarios = model.Manifest->scenarios;
  // The same for every model built here, and not part of either weighted total, so it has no
  // influence on the ranking.
  r.ScenarioScore = 100;
  return r;
}

// Builds the notes in the order they are shown. The scenario note is left out when the scenario is
// empty or equal to the capability, as it would repeat the first one. At most one engine note is
// added: an installed engine by name, else the mere presence of a suitable one, and none for an
// empty list.
score::RecommendationNotes Reasons(const std::string& scenario, const std::string& capability,
                                   const std::vector<manager::EngineInfo>& engines, bool roomy) {
  score::RecommendationNotes out;
  out.Add("模型能力直接匹配 " + capability, score::kReasonCapabilityMatch, {{"capability", capability}});
  if (!scenario.empty() && scenario != capability) {
    out.Add("场景 " + scenario + " 映射到能力 " + capability, score::kReasonScenarioCapability,
            {{"scenario", scenario}, {"capability", capability}});
  }
  if (roomy) out.Add("当前硬件资源余量较充足", score::kReasonHardwareHeadroom);
  if (const auto* e = FirstInstalled(engines)) {
    out.Add("可用运行时已安装: " + e->name, score::kReasonEngineInstalled, {{"engine", e->name}});
  } else if (!engines.empty()) {
    out.Add("存在适配当前硬件的运行时", score::kReasonEngineAvailable);
  }
  return out;
}

// Texts and codes are taken from the same notes object, which keeps entry i of one list matched to
// entry i of the other.
void SetNotes(ScenarioModelRecommendation& r, score::RecommendationNotes reasons, score::RecommendationNotes warnings) {
  r.Reasons = std::move(reasons.texts);
  r.ReasonCodes = std::move(reasons.codes);
  r.Warnings = std::move(warnings.texts);
  r.WarningCodes = std::move(warnings.codes);
}

void SortAndRank(std::vector<ScenarioModelRecommendation>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.RecommendScore != b.RecommendScore) return a.RecommendScore > b.RecommendScore;
    return a.ModelName < b.ModelName;
  });
  for (std::size_t i = 0; i < list.size(); ++i) list[i].Rank = static_cast<int>(i) + 1;
}

const char kNotInstalledWarning[] = "模型尚未安装，首次使用需要下载";

}  // namespace

bool modelSupportsCapability(const std::string& capability, const runtime::ModelInfo& model) {
  // A non-empty list decides alone: an "asr" record that lists just "transcription" does not serve
  // "speech-to-text", although its type would grant it.
  if (!model.Capabilities.empty()) return Contains(model.Capabilities, capability);
  const std::string& type = model.Type;
  if (type == "image-generation") return capability == "text-to-image";
  if (type == "tts") return capability == "text-to-speech";
  if (type == "asr") return capability == "speech-to-text" || capability == "transcription";
  if (type == "ocr") return capability == "document-parse" || capability == "ocr";
  return false;
}

void to_json(base::OrderedJson& j, const ScenarioModelRecommendation& r) {
  j = base::OrderedJson::object();
  j["model"] = r.Model;
  j["model_name"] = r.ModelName;
  j["display_name"] = r.DisplayName;
  j["type"] = r.Type;
  if (!r.Capabilities.empty()) j["capabilities"] = r.Capabilities;
  if (!r.Scenarios.empty()) j["scenarios"] = r.Scenarios;
  j["recommend_score"] = r.RecommendScore;
  j["is_recommended"] = r.IsRecommended;
  j["rank"] = r.Rank;
  const std::pair<const char*, double> scores[] = {
      {"quality_score", r.QualityScore},     {"speed_score", r.SpeedScore},
      {"fit_score", r.FitScore},             {"scenario_score", r.ScenarioScore},
      {"context_score", r.ContextScore},     {"stability_score", r.StabilityScore},
      {"estimated_tps", r.EstimatedTPS},     {"required_mem_gb", r.RequiredMemGB},
      {"available_mem_gb", r.AvailableMemGB}};
  // A score of exactly 0 is left out like one that was never set, so a reader must take a missing
  // key as 0. The total is written above in any case.
  for (const auto& [key, value] : scores) {
    if (value != 0) j[key] = value;
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"run_mode", &r.RunMode}, {"fit_level", &r.FitLevel}, {"matched_xpu", &r.MatchedXPU}, {"backend", &r.Backend}};
  for (const auto& [key, value] : texts) {
    if (!value->empty()) j[key] = *value;
  }
  if (!r.Engines.empty()) {
    base::OrderedJson engines = base::OrderedJson::array();
    for (const auto& e : r.Engines) engines.push_back(e);
    j["engines"] = std::move(engines);
  }
  if (!r.Reasons.empty()) j["reasons"] = r.Reasons;
  if (!r.Warnings.empty()) j["warnings"] = r.Warnings;
  for (const auto& [key, notes] :
       {std::pair{"reason_codes", &r.ReasonCodes}, std::pair{"warning_codes", &r.WarningCodes}}) {
    if (!notes->empty()) j[key] = *notes;
  }
}

// For example 77.25 becomes 772.5, rounds to 773 and returns 77.3.
double roundOneDecimal(double x) { return std::round(x * 10) / 10; }

std::string recommendationDisplayName(const runtime::ModelInfo& model) {
  for (const char* lang : {"zh", "en"}) {
    auto it = model.DisplayName.find(lang);
    // An empty text counts as missing, so the search goes on to the next language and finally to
    // the plain name.
    if (it != model.DisplayName.end() && !it->second.empty()) return it->second;
  }
  return model.Name;
}

// Judges by name, since the bonuses depend on substrings of the lower-cased model name. The size
// bonus grows with the logarithm and stops at 8, reached at a parameter count of about 54. A
// "z-image" model with count 6 asked for "text-to-image" gets 72 + 10 + 3.9, about 86. A name
// matching both families, with the edit and full size bonuses, would reach 110, which is why the
// sum is clamped.
double imageQualityScore(const std::string& capability, const runtime::ModelInfo& model) {
  const std::string name = base::ToLower(model.Name);
  double q = name.find("qwen-image") != std::string::npos ? 86 : 72;
  if (name.find("zimage") != std::string::npos || name.find("z-image") != std::string::npos) q += 10;
  if (capability == "image-edit" || capability == "image-to-image") q += 6;
  if (model.ParameterCount > 0) q += std::min(8.0, 2 * std::log(1 + model.ParameterCount));
  return Clamp100(q);
}

double imageSpeedScore(const score::SystemSpecs& specs, const manifest::ModelXPU* xpu) {
  // Tested before the vendor, so a model matched to a CPU entry gets 30 even on a machine with a
  // fast graphics card. A null entry goes on to the vendor table.
  if (xpu && xpu->type == "cpu") return 30;
  const std::string vendor = base::ToLower(specs.GPUVendor);
  if (vendor == "amd") return 75;
  if (vendor == "intel") return 70;
  if (vendor == "nvidia") return 82;
  // An unknown vendor gets a middle value if any video memory was reported, and the lowest one
  // otherwise.
  return specs.VRAMGB > 0 ? 62 : 25;
}

double imageStabilityScore(const manifest::ModelXPU* xpu, const runtime::ModelInfo& model) {
  if (!xpu) return 20;
  if (model.InferenceEngines.empty()) return 30;
  // Comes before the "sd-cpp" test so that a model listing both engines gets 86 on a matched Intel
  // entry; elsewhere it gets 78.
  if (base::EqualFold(xpu->vendor, "intel") && Contains(model.InferenceEngines, "zimage-ov")) return 86;
  if (Contains(model.InferenceEngines, "sd-cpp")) return 78;
  return 58;
}

double capabilityQualityScore(const std::string& capability, const runtime::ModelInfo& model) {
  const std::string name = base::ToLower(model.Name);
  // A speech synthesis model with "tts" in its name starts at 90. A recognition model with "asr"
  // or "whisper" in its name reaches the same 90 as 78 + 12, and being installed adds 4 to either.
  double q = capability == "text-to-speech" && name.find("tts") != std::string::npos ? 90 : 78;
  if (capability == "speech-to-text" &&
      (name.find("asr") != std::string::npos || name.find("whisper") != std::string::npos)) {
    q += 12;
  }
  if (Installed(model)) q += 4;
  return Clamp100(q);
}

score::RecommendationNotes imageRecommendationWarnings(double required_gb, double available_gb,
                                                       const runtime::ModelInfo& model) {
  score::RecommendationNotes out;
  // Strictly greater: memory that is exactly enough gives no warning, in line with the fit level
  // in the image builder. The unrounded values are compared, so the warning can appear even when
  // both figures are shown as equal.
  if (required_gb > available_gb) {
    out.Add("预计可用显存/内存不足，不建议在当前设备使用", score::kWarningImageMemoryShort);
  }
  if (!Installed(model)) out.Add(kNotInstalledWarning, score::kWarningNotInstalled);
  return out;
}

score::RecommendationNotes capabilityRecommendationWarnings(const base::Error* lookup_error,
                                                            const runtime::ModelInfo& model) {
  score::RecommendationNotes out;
  if (lookup_error) out.Add(lookup_error->message(), score::kWarningEngineLookupFailed);
  if (!Installed(model)) out.Add(kNotInstalledWarning, score::kWarningNotInstalled);
  return out;
}

ScenarioModelRecommendation buildImageModelRecommendation(const std::string& scenario, const std::string& capability,
                                                          const score::SystemSpecs& specs, const std::string& vendor,
                                                          const std::vector<manager::EngineInfo>& engines,
                                                          const runtime::ModelInfo& model) {
  // Stays null without a manifest. The required memory is then estimated from the parameter count,
  // and stability falls to 20.
  const manifest::ModelXPU* xpu = nullptr;
  if (model.Manifest) {
    const auto host = manifest::CurrentPlatform();
    xpu = model.Manifest->MatchPlatform(host.os, host.arch, vendor).xpu;
  }

  double required = 0;
  if (xpu) {
    const auto& req = xpu->requirements;
    // The first positive figure wins, recommended before minimum and video memory before main
    // memory. With no recommended video memory and a minimum of 8589934592 bytes, the requirement
    // is 8.
    for (std::int64_t bytes : {req.recommended_vram, req.min_vram, req.recommended_ram, req.min_ram}) {
      if (bytes > 0) {
        required = static_cast<double>(bytes) / kGiB;
        break;
      }
    }
  }
  // Besides supplying an estimate, this makes the requirement positive in every case, which the
  // division for the ratio below depends on.
  if (required == 0) required = model.ParameterCount >= 20 ? 8 : 4;

  // Counts a share of the memory rather than all of it: a 12 GB card offers 10.56, and 32 GB of
  // main memory offers 17.6 for a CPU entry or 14.4 when no video memory is reported.
  double available = 0;
  if (xpu && xpu->type == "cpu") {
    available = 0.55 * specs.RAMGB;
  } else if (specs.VRAMGB > 0) {
    available = 0.88 * specs.VRAMGB;
  } else {
    available = 0.45 * specs.RAMGB;
  }

  // Steps instead of a smooth curve: 10.56 available for 8 required is a ratio of 1.32 and scores
  // 90, while anything below 0.8 keeps the initial 12.
  const double ratio = available / required;
  double fit = 12;
  if (ratio >= 1.5) {
    fit = 100;
  } else if (ratio >= 1.25) {
    fit = 90;
  } else if (ratio >= 1) {
    fit = 72;
  } else if (ratio >= 0.8) {
    fit = 38;
  }

  const double quality = imageQualityScore(capability, model);
  const double speed = imageSpeedScore(specs, xpu);
  const double stability = imageStabilityScore(xpu, model);
  // An installed engine counts fully, engines that are merely listed count 72, and an empty list
  // counts nothing.
  const double availability = FirstInstalled(engines) ? 100 : (engines.empty() ? 0 : 72);

  // The base is the double one unit above 28, not 28: the published scores
  // were computed with it, and at a rounding half it decides the tenth shown.
  double total = std::nextafter(28.0, 29.0) + 0.18 * quality + 0.28 * fit + 0.12 * speed + 0.09 * stability +
                 0.05 * availability;
  // The weights add up to 0.72, so perfect components bring the base of 28 to 100. Quality 86, fit
  // 90, speed 82, stability 78 and availability 100 add 62.54, and 90.54 becomes 90.5.
  total = roundOneDecimal(Clamp100(total));

  // Uses its own limit of 1.35, not the steps of the fit score: at a ratio of 1.32 the fit score
  // is 90, yet the level stays "marginal".
  std::string level = "marginal";
  if (required > available) {
    level = "too_tight";
  } else if (available >= 1.35 * required) {
    level = "good";
  }

  ScenarioModelRecommendation r = FromRecord(model);
  r.RecommendScore = total;
  // The level is tested as well because the total alone can pass with too little memory: in the
  // 90.5 example, a ratio of 0.9 lowers fit to 38 and the total to 76.0, still above 60. The
  // rounded total is compared, so 59.96 counts as 60.
  r.IsRecommended = total >= 60 && level != "too_tight";
  r.QualityScore = roundOneDecimal(quality);
  r.SpeedScore = roundOneDecimal(speed);
  r.StabilityScore = roundOneDecimal(stability);
  r.FitScore = roundOneDecimal(fit);
  r.RequiredMemGB = roundOneDecimal(required);
  r.AvailableMemGB = roundOneDecimal(available);
  r.FitLevel = level;
  if (xpu) r.MatchedXPU = xpu->type;
  r.Backend = specs.Backend;
  r.Engines = engines;
  // Fit takes the values 12, 38, 72, 90 and 100, so the headroom reason appears from a ratio of
  // 1.25 upwards.
  SetNotes(r, Reasons(scenario, capability, engines, fit >= 80),
           imageRecommendationWarnings(required, available, model));
  return r;
}

// Takes the lookup result with its possible error, so a failed lookup still yields a
// recommendation, with a low score and a warning. Hardware plays no part here; the fit and memory
// fields stay at zero and are therefore absent from the JSON.
ScenarioModelRecommendation buildCapabilityModelRecommendation(
    const std::string& scenario, const std::string& capability,
    const base::Result<std::vector<manager::EngineInfo>>& engines, const runtime::ModelInfo& model) {
  const bool found = engines.has_value();
  const std::vector<manager::EngineInfo> listed = found ? *engines : std::vector<manager::EngineInfo>{};
  const bool any_installed = FirstInstalled(listed) != nullptr;
  const bool declares_engine = !model.InferenceEngines.empty();

  const double availability = listed.empty() ? 0 : (any_installed ? 100 : 72);
  const double quality = capabilityQualityScore(capability, model);
  const double speed = (Installed(model) ? 78 : 70) + (declares_engine ? 6 : 0);
  // The order matters: a failed lookup overrides everything, an installed engine beats a merely
  // declared one, and 45 is left for a model that neither has an installed engine nor names one.
  double stability = 45;
  if (!found) {
    stability = 20;
  } else if (any_installed) {
    stability = 86;
  } else if (declares_engine) {
    stability = 68;
  }

  double total = 32 + 0.24 * quality + 0.16 * speed + 0.16 * stability + 0.12 * availability;
  // Applied before clamping. Quality 90 and speed 76 with a failed lookup give 68.96, which would
  // pass the limit of 60; the deduction brings it to 44.0. With an engine listed but not
  // installed, and one declared, the same model reaches 85.3.
  if (!found) total -= 25;
  total = roundOneDecimal(Clamp100(total));

  ScenarioModelRecommendation r = FromRecord(model);
  r.RecommendScore = total;
  r.IsRecommended = found && total >= 60;
  r.QualityScore = roundOneDecimal(quality);
  r.SpeedScore = roundOneDecimal(speed);
  r.StabilityScore = roundOneDecimal(stability);
  r.Engines = listed;
  // No headroom reason is given, because no hardware was measured. The error is read just when the
  // lookup failed, as a result holding a value has no error to refer to.
  SetNotes(r, Reasons(scenario, capability, listed, false),
           capabilityRecommendationWarnings(found ? nullptr : &engines.error(), model));
  return r;
}

ScenarioModelRecommendation buildCapabilityModelRecommendation(manager::InferenceManager& inference,
                                                               const std::string& scenario,
                                                               const std::string& capability,
                                                               const runtime::ModelInfo& model) {
  return buildCapabilityModelRecommendation(
      scenario, capability, inference.Lookup().GetModelSupportedEnginesForCapability(model.Name, ""), model);
}

base::Result<std::vector<ScenarioModelRecommendation>> recommendImageModelsByCapability(
    const base::Context& ctx, manager::InferenceManager& inference,
    const std::function<score::SystemSpecs()>& detect_specs, const std::string& scenario,
    const std::string& capability) {
  runtime::ModelFilter filter;
  filter.Type = "image-generation";
  auto models = inference.Lookup().ListModels(filter);
  if (!models) return tl::unexpected(models.error());
  // A cancelled request stops here, before the hardware is probed and an engine lookup is made for
  // each model.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  // An empty function object falls back to the CPU specs. Specs and vendor are read before the
  // loop, so all models are scored against the same machine state.
  const score::SystemSpecs specs = detect_specs ? detect_specs() : score::DetectCPUSystemSpecs();
  const std::string vendor = inference.DetectVendor();

  std::vector<ScenarioModelRecommendation> out;
  for (const auto& m : *models) {
    if (m.Origin == "imported" || !modelSupportsCapability(capability, m)) continue;
    auto engines = inference.Lookup().GetModelSupportedEnginesForCapability(m.Name, capability);
    // A failed lookup removes the model from the image list. A successful lookup with no engines
    // keeps it, with an availability of 0.
    if (!engines) continue;
    out.push_back(buildImageModelRecommendation(scenario, capability, specs, vendor, *engines, m));
  }
  SortAndRank(out);
  return out;
}

// Works like the image branch but needs no machine specs, and differs when an engine lookup fails:
// the model stays in the list with a reduced score instead of being skipped. An error is returned
// for a failed listing or a cancelled context.
base::Result<std::vector<ScenarioModelRecommendation>> recommendCapabilityModels(const base::Context& ctx,
                                                                                 manager::InferenceManager& inference,
                                                                                 const std::string& scenario,
                                                                                 const std::string& capability,
                                                                                 const std::string& model_type) {
  runtime::ModelFilter filter;
  filter.Type = model_type;
  auto models = inference.Lookup().ListModels(filter);
  if (!models) return tl::unexpected(models.error());
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());

  std::vector<ScenarioModelRecommendation> out;
  for (const auto& m : *models) {
    if (m.Origin == "imported" || !modelSupportsCapability(capability, m)) continue;
    // Makes one engine lookup per model, so filtering beforehand spares the lookups for models
    // that would be dropped anyway.
    out.push_back(buildCapabilityModelRecommendation(inference, scenario, capability, m));
  }
  SortAndRank(out);
  return out;
}

}  // namespace brindell::service::model
