/*
 * Scores manifests of a fitting type and platform against one usage scenario and turns them into
 * ranked, explained rows. RecommendModels drives the loop: it estimates the memory a model needs,
 * derives a run mode and usable memory from that, then feeds both into the component scores, the
 * penalty and the notes. The scoring helpers change no shared state; they read the scenario table,
 * the manifest and options whose Specs must be non-null. Manifests arrive through a
 * ManifestSource, decoded on each call or, for compiled-in ones, kept in a mutex-guarded map.
 * Scenario names must be normalised before a lookup.
 */
#include "score/recommend.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "manifest/platform.h"
#include "score/score.h"

namespace brindell::score {

namespace {

double ClampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Stands in when a manifest gives no positive parameter count, in the memory estimate and in the
// speed estimate alike, so both judge the same size.
constexpr double kRecommendDefaultParamsB = 7;
constexpr std::int64_t kRecommendDefaultContext = 4096;
// Compared with the final score after penalties and rounding; IncludeAll switches the cut-off off.
constexpr double kMinRecommendScore = 35;

// Serves two purposes: membership makes a scenario a vision one, which changes candidate types,
// memory overhead and penalties, and the list is also the alias set of four table rows. A name
// added here needs its own table row too, or it gets the fallback targets and weights.
const std::vector<std::string> kVisionNames = {"multimodal-chat", "image-understanding", "vision-qa", "document-ocr",
                                               "visual-reasoning"};

struct ScenarioRow {
  std::string_view name;
  std::vector<std::string> aliases;
  std::int64_t target_context;
  double target_tps;
  ScenarioWeights weights;
};

// Built once on first use and never changed, so references to its rows stay valid for the rest of
// the program. The weights are positional, in the order scenario, quality, speed, fit, context,
// stability. Each set sums to 1, for example 0.3 + 0.18 + 0.23 + 0.14 + 0.1 + 0.05 for chat, which
// keeps the weighted total within 0 to 100; keep that sum when tuning.
const std::vector<ScenarioRow>& ScenarioTable() {
  static const std::vector<ScenarioRow> rows = [] {
    const std::vector<std::string> reasoning = {"reasoning", "math", "complex-instruction", "long-context"};
    const std::vector<std::string> coding = {"coding", "code-review", "complex-instruction", "long-context"};
    const ScenarioWeights chat_w{0.3, 0.18, 0.23, 0.14, 0.1, 0.05};
    const ScenarioWeights reasoning_w{0.27, 0.31, 0.09, 0.13, 0.14, 0.06};
    const ScenarioWeights coding_w{0.27, 0.27, 0.13, 0.13, 0.15, 0.05};
    const ScenarioWeights text_w{0.3, 0.25, 0.11, 0.13, 0.16, 0.05};
    const ScenarioWeights vision_w{0.34, 0.24, 0.09, 0.14, 0.13, 0.06};
    return std::vector<ScenarioRow>{
        {"chat", {"knowledge-qa", "writing", "multilingual"}, 8192, 25, chat_w},
        {"math", reasoning, 16384, 10, reasoning_w},
        {"reasoning", reasoning, 16384, 10, reasoning_w},
        {"coding", coding, 32768, 15, coding_w},
        {"code-review", coding, 32768, 15, coding_w},
        {"writing", {"chat", "knowledge-qa", "long-context"}, 16384, 20, text_w},
        {"translation", {"multilingual", "writing", "long-context", "chinese", "english"}, 32768, 18, text_w},
        {"knowledge-qa", {"chat", "writing", "long-context", "multilingual"}, 16384, 20, text_w},
        {"long-context", {"knowledge-qa", "writing", "coding", "reasoning"}, 32768, 20, text_w},
        {"document-ocr", {"image-understanding", "vision-qa", "visual-reasoning"}, 16384, 8, vision_w},
        {"vision-qa", kVisionNames, 16384, 10, vision_w},
        {"multimodal-chat", kVisionNames, 16384, 10, vision_w},
        {"visual-reasoning", kVisionNames, 16384, 10, vision_w},
        {"image-understanding", kVisionNames, 16384, 10, vision_w},
    };
  }();
  return rows;
}

const ScenarioRow& Row(std::string_view scenario) {
  // An unlisted scenario is no error: it gets chat's weights and context target, a speed target of
  // 20 instead of 25, and no aliases, so only a direct tag can lift its scenario score.
  static const ScenarioRow other{"", {}, 8192, 20, {0.3, 0.18, 0.23, 0.14, 0.1, 0.05}};
  for (const ScenarioRow& row : ScenarioTable()) {
    // Exact, case-sensitive match, so "Chat" would land on the fallback row; callers pass the
    // normalised name.
    if (row.name == scenario) return row;
  }
  return other;
}

bool IsVisionType(std::string_view type) {
  return type == manifest::kModelTypeMultimodal || type == manifest::kModelTypeVisualLanguage;
}

// Ignores case in the manifest's tags, but does not run them through normalizeRecommendScenario.
bool ListsScenario(const manifest::ModelManifest& m, std::string_view scenario) {
  return std::any_of(m.scenarios.begin(), m.scenarios.end(),
                     [&](const std::string& s) { return base::EqualFold(s, scenario); });
}

// The rule is one-sided: a vision scenario admits vision types alone, while a text scenario also
// admits vision models, which then pay through a larger memory overhead, a penalty and a warning.
bool isCandidateModelType(std::string_view type, bool vision) {
  if (vision) return IsVisionType(type);
  return type == manifest::kModelTypeTextGeneration || IsVisionType(type);
}

// Both pointers are set or both are null. They point into the manifest passed to the matcher, so
// they are valid only while that manifest is alive.
struct PlatformPick {
  const manifest::ModelArchitecture* architecture = nullptr;
  const manifest::ModelXPU* xpu = nullptr;
};

// Needs non-null Specs and an OS and Arch already filled in, since an empty string is compared
// literally. The first accelerator entry that matches wins, so manifest order decides which
// architecture, and with it which quantization, is scored. An architecture without a matching
// entry does not end the search; a later one for the same platform may still match.
PlatformPick matchRecommendationPlatform(const manifest::ModelManifest& m, const RecommendOptions& options) {
  for (const auto& arch : m.architectures) {
    if (arch.arch != options.Arch || arch.os != options.OS) continue;
    for (const auto& xpu : arch.xpus) {
      if (matchXPU(xpu, *options.Specs)) return {&arch, &xpu};
    }
  }
  return {};
}

std::int64_t resolveModelContextSize(const manifest::ModelManifest& m) {
  if (!m.parameters.is_object()) return kRecommendDefaultContext;
  auto it = m.parameters.find("context_size");
  if (it == m.parameters.end()) return kRecommendDefaultContext;
  // A stored number is returned as it is, even 0 or below; RecommendModels handles that case when
  // it picks the context to charge memory for.
  return base::IntOf(*it).value_or(kRecommendDefaultContext);
}

std::string displayNameForRecommendation(const manifest::ModelManifest& m) {
  // Chinese first, then English, then the plain model name; an empty translation counts as absent.
  // The result is also the key by which rows are merged later, so changing this order changes
  // which models collapse into one.
  for (const char* lang : {"zh", "en"}) {
    auto it = m.display_name.find(lang);
    if (it != m.display_name.end() && !it->second.empty()) return it->second;
  }
  return m.name;
}

// The thresholds are tied to the steps of the scoring functions. A scenario score of 100 is a
// direct tag and 82 an alias, while the type-based 58, 48 and 40 earn no note. A context score of
// 90 or more means the model reaches the full target. A CPU-only run tops out at a fit of 55, so
// it never claims headroom.
RecommendationNotes buildRecommendationReasons(std::string_view scenario, double scenario_score, double fit_score,
                                              double speed_score, double context_score, std::string_view run_mode) {
  RecommendationNotes out;
  const std::string s(scenario);
  if (scenario_score >= 100) {
    out.Add("模型场景标签直接匹配 " + s, kReasonScenarioMatch, {{"scenario", s}});
  } else if (scenario_score >= 80) {
    out.Add("模型场景标签与 " + s + " 高度相关", kReasonScenarioRelated, {{"scenario", s}});
  }
  if (fit_score >= 80) out.Add("当前硬件资源余量较充足", kReasonHardwareHeadroom);
  if (speed_score >= 80) out.Add("预计生成速度满足该场景", kReasonSpeedFits);
  if (context_score >= 90) out.Add("上下文长度适合持续对话和长任务", kReasonContextFits);
  if (run_mode == kRunModeGPU) out.Add("模型可主要在 GPU 显存中运行", kReasonGPUResident);
  return out;
}

// The conditions mirror those in recommendationPenalty: the same memory comparison, the same lower
// limit of 14 for integrated GPUs and the same test for a vision model in a text scenario. Change
// them together, or rows will lose points without an explanation.
RecommendationNotes buildRecommendationWarnings(const manifest::ModelManifest& m, bool vision,
                                                const RecommendOptions& options, std::string_view run_mode,
                                                double required, double available) {
  RecommendationNotes out;
  if (required > available) out.Add("预计可用内存不足，可能无法稳定运行", kWarningMemoryShort);
  if (options.IntegratedGPU && m.parameter_count >= 14) {
    out.Add("iGPU 共享显存运行大模型可能受内存带宽限制", kWarningIGPUBandwidth);
  }
  if (run_mode == kRunModeCPUOnly) out.Add("预计以 CPU 为主运行，响应速度可能较慢", kWarningCPUBound);
  if (!vision && IsVisionType(m.type)) {
    out.Add("该模型为多模态模型，纯文本场景资源开销相对更高", kWarningMultimodalCost);
  }
  return out;
}

// Without a stated figure 65 % of the total counts as free, so 32 GB gives 20.8 GB.
double FreeRAMGB(const RecommendOptions& o) { return o.AvailableRAMGB > 0 ? o.AvailableRAMGB : 0.65 * o.Specs->RAMGB; }

// Keeps the first row of each display name unless a later one scores strictly higher.
std::vector<ModelRecommendation> dedupeRecommendations(std::vector<ModelRecommendation> rows) {
  std::vector<ModelRecommendation> out;
  std::map<std::string, std::size_t> index;
  for (auto& row : rows) {
    const std::string& key = row.DisplayName.empty() ? row.ModelName : row.DisplayName;
    auto it = index.find(key);
    if (it == index.end()) {
      // The key refers to a string inside row, so it must be copied into the index before row is
      // moved away; out.size() is likewise the new row's position only before the push.
      index.emplace(key, out.size());
      out.push_back(std::move(row));
    } else if (row.RecommendScore > out[it->second].RecommendScore) {
      // The better row takes over the earlier one's slot, so the index stays valid and the first
      // appearance of a name still decides its place among equal scores.
      out[it->second] = std::move(row);
    }
  }
  return out;
}

base::OrderedJson StringList(const std::vector<std::string>& v) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Writes whole values as JSON integers, so 85.0 appears as 85 while 67.5 stays a fraction. The
// bound lies below 2^53, where doubles still hold each integer exactly, and keeps the cast in
// range; NaN and infinity fail the first test and stay doubles.
base::OrderedJson Number(double f) {
  if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < 9.0e15) {
    return static_cast<std::int64_t>(f);
  }
  return f;
}

}  // namespace

// ---- Notes ----

void RecommendationNotes::Add(std::string text, std::string_view code, std::map<std::string, std::string> params) {
  texts.push_back(std::move(text));
  codes.push_back({std::string(code), std::move(params)});
}

void to_json(base::OrderedJson& j, const RecommendationNote& n) {
  j = base::OrderedJson::object();
  j["code"] = n.code;
  base::OrderedJson params = base::OrderedJson::object();
  for (const auto& [k, v] : n.params) params[k] = v;
  j["params"] = std::move(params);
}

// ---- Scenario table ----

RecommendScenario normalizeRecommendScenario(std::string_view scenario) {
  // " Code_Review " becomes "code-review". The default is chosen after trimming, so a name of
  // blanks alone also becomes "chat".
  std::string s = base::ReplaceAll(scenario, "_", "-");
  s = base::ToLower(base::TrimSpace(s));
  return s.empty() ? "chat" : s;
}

bool scenarioRequiresVision(std::string_view scenario) {
  return std::find(kVisionNames.begin(), kVisionNames.end(), scenario) != kVisionNames.end();
}

const std::vector<std::string>& scenarioAliases(std::string_view scenario) { return Row(scenario).aliases; }
std::int64_t scenarioTargetContext(std::string_view scenario) { return Row(scenario).target_context; }
double scenarioTargetTPS(std::string_view scenario) { return Row(scenario).target_tps; }
ScenarioWeights weightsForScenarioRecommendation(std::string_view scenario) { return Row(scenario).weights; }

// ---- Component scores ----

double scoreModelScenario(const manifest::ModelManifest& m, std::string_view scenario) {
  // The direct tag is tested first because it outranks an alias; the model type is consulted only
  // when no tag matches.
  if (ListsScenario(m, scenario)) return 100;
  for (const auto& alias : scenarioAliases(scenario)) {
    if (ListsScenario(m, alias)) return 82;
  }
  if (scenarioRequiresVision(scenario)) return IsVisionType(m.type) ? 58 : 0;
  return m.type == manifest::kModelTypeTextGeneration ? 48 : 40;
}

double estimateRecommendationMemoryGB(const manifest::ModelManifest& m, std::string_view quantization,
                                      std::int64_t memoryContext, std::string_view scenario) {
  // Weights plus context plus a fixed overhead. For 7 billion parameters and 8192 tokens the
  // context part is 8192 * 0.000004 * 7, about 0.23 GB, and a text model adds 0.7 GB. A vision
  // model adds 2.1 GB when the scenario uses images and 1.6 GB otherwise.
  double p = m.parameter_count > 0 ? m.parameter_count : kRecommendDefaultParamsB;
  double overhead = 0.7;
  if (IsVisionType(m.type)) overhead = scenarioRequiresVision(scenario) ? 2.1 : 1.6;
  return QuantBpp(quantization) * p + static_cast<double>(memoryContext) * (0.000004 * p) + overhead;
}

double effectiveVRAMGB(const RecommendOptions& o) {
  const SystemSpecs& specs = *o.Specs;
  if (o.IntegratedGPU) {
    double shared = o.SharedGPUMemoryGB > 0 ? o.SharedGPUMemoryGB : specs.VRAMGB;
    // The smallest limit wins because this memory is taken from system RAM. With 32 GB in total,
    // 16 GB shared and no stated free memory, the limits are 16, 11.2 and 12.48, giving 11.2 GB.
    return std::min({shared, 0.35 * specs.RAMGB, 0.6 * FreeRAMGB(o)});
  }
  double v = o.DedicatedVRAMGB > 0 ? o.DedicatedVRAMGB : specs.VRAMGB;
  // Holds back 12 % of a discrete card, so 24 GB counts as 21.12 GB. Zero tells
  // determineRecommendationRunMode that there is no usable GPU.
  return v <= 0 ? 0 : 0.88 * v;
}

double effectiveRAMForOffload(const RecommendOptions& o) {
  double ram = o.Specs->RAMGB;
  double free = FreeRAMGB(o);
  // Smaller shares than for a discrete card, as the GPU draws on the same RAM: together with
  // effectiveVRAMGB they take at most 0.6 + 0.35 = 95 % of the free memory.
  if (o.IntegratedGPU) return std::min(0.25 * ram, 0.35 * free);
  return std::min(0.45 * ram, 0.55 * free);
}

// Tries the modes from best to worst and returns the first that holds, together with the memory
// the later scores measure against. The returned amount may be smaller than required; that is not
// an error here but lowers the fit and stability scores and brings a penalty and a warning.
RecommendationRunMode determineRecommendationRunMode(const manifest::ModelManifest& m, const RecommendOptions& o,
                                                     double required) {
  double ram = o.Specs->RAMGB;
  double v = effectiveVRAMGB(o);
  double off = effectiveRAMForOffload(o);
  if (v <= 0) {
    // A model that does not fit in 45 % of the memory is measured against all of it.
    return {kRunModeCPUOnly, 0.45 * ram >= required ? 0.45 * ram : ram};
  }
  if (required <= v) return {kRunModeGPU, v};
  // Must come before the plain offload test, which would label such a model with a mode that
  // scores lower. Only the active experts' share has to fit the GPU: with 2 of 8 experts active
  // and 40 GB required, 10 GB is enough. The check on num_experts also guards the division.
  if (m.is_moe && m.num_experts > 0 && m.active_experts > 0 &&
      v >= static_cast<double>(m.active_experts) * required / static_cast<double>(m.num_experts)) {
    return {kRunModeMoEOffload, off + v};
  }
  if (required <= off + v) return {kRunModeCPUOffload, off + v};
  // Reached when GPU and offload memory together are too small. The 45 % share can still be larger
  // when little RAM is free: 64 GB in total with 20 GB free and an 8 GB card gives 28.8 against 11
  // + 7.04, so a 25 GB model still counts as fitting.
  return {kRunModeCPUOnly, std::max(0.45 * ram, off + v)};
}

double scoreScenarioQuality(const manifest::ModelManifest& m, std::string_view quantization,
                            std::string_view scenario) {
  // Starts from the general quality score and adds a bonus for a model suited to the scenario. The
  // scenario groups below do not overlap, so at most one bonus applies, and the final clamp
  // absorbs any excess: 90 + 16 ends at 100.
  double sum = qualityScore(quantization, m.name, m.parameter_count);
  std::string name = base::ToLower(m.name);
  if ((scenario == "coding" || scenario == "code-review") && base::Contains(name, "coder")) sum += 16;
  if ((scenario == "reasoning" || scenario == "math") &&
      (base::Contains(name, "deepseek-r1") || base::Contains(name, "qwq") || base::Contains(name, "reasoning"))) {
    sum += 18;
  }
  if (scenarioRequiresVision(scenario) && (base::Contains(name, "vl") || base::Contains(name, "internvl") ||
                                           base::Contains(name, "multimodal") || base::Contains(name, "gemma4"))) {
    sum += 14;
  }
  // Unlike the other bonuses this one goes by the manifest's tag or declared capability, not by
  // the model's name.
  if (scenario == "translation" &&
      (ListsScenario(m, "translation") || m.HasCapability(manifest::kCapabilityTranslation))) {
    sum += 18;
  }
  if ((base::Contains(name, "qwen") || base::Contains(name, "deepseek") || base::Contains(name, "glm") || base::Contains(name, "mimo")) &&
      (scenario == "chat" || scenario == "knowledge-qa" || scenario == "writing")) {
    sum += 5;
  }
  return ClampTo(sum, 0, 100);
}

// The steps run from the highest down, so the first hit is the best. For a target of 32768, 20000
// tokens score 72 and 8192 score 48. For a target of 8192 the half step is already 4096, so the 48
// step is not reached and anything smaller scores 25.
double scoreScenarioContext(std::int64_t c, std::int64_t t) {
  if (c >= 2 * t) return 100;
  if (c >= t) return 92;
  if (c >= t / 2) return 72;
  if (c >= 4096) return 48;
  return 25;
}

double scoreRecommendationFit(std::string_view run_mode, const RecommendOptions& o, double required, double available) {
  // Also keeps the division below from running on zero.
  if (required <= 0) return 50;
  double r = available / required;
  double s = 10;
  if (r >= 1.5) {
    s = 100;
  } else if (r >= 1.25) {
    s = 90;
  } else if (r >= 1.1) {
    s = 78;
  } else if (r >= 1) {
    s = 65;
  } else if (r >= 0.9) {
    s = 40;
  }
  // The factors multiply, on top of the step chosen by the memory ratio. With 8 GB required and 11
  // GB available the ratio is 1.375 and the step 90; CPU offload makes that 67.5, and an
  // integrated GPU lowers it further to about 57.4.
  if (o.IntegratedGPU) s *= 0.85;
  if (run_mode == kRunModeCPUOnly) {
    s *= 0.55;
  } else if (run_mode == kRunModeCPUOffload) {
    s *= 0.75;
  } else if (run_mode == kRunModeMoEOffload) {
    s *= 0.9;
  }
  return ClampTo(s, 0, 100);
}

// Multiplies a base for the run mode by a factor for the backend and one for tight memory.
// CPU-only on the "cpu" backend at a ratio of 1.05 gives 45 * 0.7 * 0.78, about 24.6. A backend
// not listed keeps the factor 1, and an unknown mode starts from 50.
double scoreRecommendationStability(std::string_view run_mode, std::string_view backend, double required,
                                    double available) {
  double s = 50;
  if (run_mode == kRunModeGPU) {
    s = 100;
  } else if (run_mode == kRunModeMoEOffload) {
    s = 82;
  } else if (run_mode == kRunModeCPUOffload) {
    s = 65;
  } else if (run_mode == kRunModeCPUOnly) {
    s = 45;
  }
  double f = 1;
  if (backend == "rocm") {
    f = 0.92;
  } else if (backend == "sycl") {
    f = 0.85;
  } else if (backend == "vulkan") {
    f = 0.78;
  } else if (backend == "cpu") {
    f = 0.7;
  }
  s *= f;
  if (required > 0) {
    double r = available / required;
    if (r < 1) {
      s *= 0.55;
    } else if (r < 1.15) {
      s *= 0.78;
    }
  }
  return ClampTo(s, 0, 100);
}

double recommendationPenalty(const manifest::ModelManifest& m, std::string_view scenario, std::string_view run_mode,
                             const RecommendOptions& o, double required, double available) {
  bool vision = scenarioRequiresVision(scenario);
  double p = m.parameter_count;
  // Points are taken from the weighted total, which cannot exceed 100, so this value alone brings
  // the score to 0. The others add up: a text model of 30 on an integrated GPU, CPU-only and short
  // of memory, loses 28 + 35 + 35 = 98.
  double penalty = (vision && m.type == manifest::kModelTypeTextGeneration) ? 100 : 0;
  if (!vision && IsVisionType(m.type)) penalty += 6;
  if (required > available) penalty += 28;
  if (o.IntegratedGPU) {
    if (p >= 30) {
      penalty += 35;
    } else if (p >= 14) {
      penalty += 20;
    }
  }
  if (run_mode == kRunModeCPUOnly) {
    if (p >= 14) {
      penalty += 35;
    } else if (p >= 7) {
      penalty += 20;
    }
  }
  return penalty;
}

// ---- The walk ----

base::Result<std::vector<ModelRecommendation>> RecommendModels(const ManifestSource* loader,
                                                               const RecommendRequest* request,
                                                               RecommendOptions* options) {
  if (loader == nullptr) return base::Err("loader cannot be nil");
  if (request == nullptr) return base::Err("recommend request cannot be nil");
  RecommendOptions defaults;
  RecommendOptions& opts = options != nullptr ? *options : defaults;
  // The one write to the caller's record, so a later call with it skips detection. Threads that
  // share a record need Specs set beforehand.
  if (!opts.Specs) opts.Specs = std::make_shared<const SystemSpecs>(DetectCPUSystemSpecs());

  // The platform defaults to this host, never to a fixed system.
  RecommendOptions o = opts;
  manifest::Platform host = manifest::CurrentPlatform();
  // The defaults go into the local copy, leaving the caller's OS and Arch empty. The copy also
  // shares ownership of Specs, which keeps the reference below valid throughout.
  if (o.OS.empty()) o.OS = host.os;
  if (o.Arch.empty()) o.Arch = host.arch;
  const SystemSpecs& specs = *o.Specs;

  const std::string scenario = normalizeRecommendScenario(request->Scenario);
  const bool vision = scenarioRequiresVision(scenario);
  const std::int64_t target_context = scenarioTargetContext(scenario);
  const ScenarioWeights w = weightsForScenarioRecommendation(scenario);

  auto ids = loader->ListModels();
  if (!ids) return base::WrapErr(ids.error(), "failed to list models: {}");

  std::vector<ModelRecommendation> rows;
  for (const auto& id : *ids) {
    auto loaded = loader->LoadModelManifest(id);
    // One unreadable manifest must not cost the whole list. The loaded pointer owns the manifest
    // for this pass, and m and pick refer into it.
    if (!loaded || *loaded == nullptr) continue;
    const manifest::ModelManifest& m = **loaded;
    if (!isCandidateModelType(m.type, vision)) continue;
    PlatformPick pick = matchRecommendationPlatform(m, o);
    if (pick.xpu == nullptr) continue;

    double scenario_score = scoreModelScenario(m, scenario);
    if (scenario_score <= 0 && !request->IncludeAll) continue;

    std::string quant = pick.architecture->quantization.empty() ? "Q4_K_M" : pick.architecture->quantization;
    std::int64_t model_context = resolveModelContextSize(m);
    // Charges memory only for the context the scenario will use: for chat, a model with 131072
    // tokens is charged for 8192 and one with 4096 for 4096. The context score below still sees
    // the model's full size.
    std::int64_t memory_context =
        (model_context > 0 && model_context < target_context) ? model_context : target_context;

    double required = estimateRecommendationMemoryGB(m, quant, memory_context, scenario);
    RecommendationRunMode run = determineRecommendationRunMode(m, o, required);
    // A CPU-only model is measured against 45 % of RAM for its scores, but its
    // level is the share of the whole RAM it takes, as for the model list.
    FitLevel level = run.mode == kRunModeCPUOnly && required <= run.available
                         ? evaluateCPUFitLevel(required, specs.RAMGB, 1.2 * required)
                         : evaluateFitLevel(run.mode, required, run.available, 1.2 * required);

    double params = m.parameter_count > 0 ? m.parameter_count : kRecommendDefaultParamsB;
    double tps = EstimateTPS(quant, specs, run.mode, params);

    double quality = scoreScenarioQuality(m, quant, scenario);
    // Percentage of the target speed, capped at 100: for chat's 25 tokens per second, 20 gives 80
    // and 40 gives 100. A new table row needs a target above zero because of this division.
    double speed = ClampTo(tps / scenarioTargetTPS(scenario) * 100, 0, 100);
    double fit = scoreRecommendationFit(run.mode, o, required, run.available);
    double context = scoreScenarioContext(model_context, target_context);
    double stability = scoreRecommendationStability(run.mode, specs.Backend, required, run.available);
    double penalty = recommendationPenalty(m, scenario, run.mode, o, required, run.available);

    // For chat, scores of 100, 80, 80, 90, 92 and 100 give 30 + 14.4 + 18.4 + 12.6 + 9.2 + 5 =
    // 89.6; a memory shortage takes 28 off, leaving 61.6.
    double score = RoundOneDecimal(ClampTo(w.scenario * scenario_score + w.quality * quality + w.speed * speed +
                                             w.fit * fit + w.context * context + w.stability * stability - penalty,
                                         0, 100));
    if (score < kMinRecommendScore && !request->IncludeAll) continue;

    ModelRecommendation row;
    row.ModelName = m.name;
    row.DisplayName = displayNameForRecommendation(m);
    row.Type = m.type;
    row.Scenarios = m.scenarios;
    row.RecommendScore = score;
    row.QualityScore = RoundOneDecimal(quality);
    row.SpeedScore = RoundOneDecimal(speed);
    row.FitScore = RoundOneDecimal(fit);
    row.ScenarioScore = RoundOneDecimal(scenario_score);
    row.ContextScore = RoundOneDecimal(context);
    row.StabilityScore = RoundOneDecimal(stability);
    row.EstimatedTPS = RoundOneDecimal(tps);
    row.RequiredMemGB = RoundOneDecimal(required);
    row.AvailableMemGB = RoundOneDecimal(run.available);
    row.RunMode = run.mode;
    row.FitLevel = level;
    row.MatchedXPU = pick.xpu->type;
    row.Backend = specs.Backend;
    // Works on the unrounded scores, so a speed of 79.96 earns no speed note.
    RecommendationNotes reasons = buildRecommendationReasons(scenario, scenario_score, fit, speed, context, run.mode);
    RecommendationNotes warnings = buildRecommendationWarnings(m, vision, o, run.mode, required, run.available);
    row.Reasons = std::move(reasons.texts);
    row.ReasonCodes = std::move(reasons.codes);
    row.Warnings = std::move(warnings.texts);
    row.WarningCodes = std::move(warnings.codes);
    rows.push_back(std::move(row));
  }

  // The order matters: merging before ranking leaves no gaps in the ranks, and cutting last makes
  // Limit count distinct names. The stable sort keeps equal scores in the order the source listed
  // them.
  rows = dedupeRecommendations(std::move(rows));
  std::stable_sort(rows.begin(), rows.end(), [](const ModelRecommendation& a, const ModelRecommendation& b) {
    return a.RecommendScore > b.RecommendScore;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].Rank = static_cast<int>(i) + 1;
  // The sign is tested before the cast, as a negative limit would turn into a huge unsigned
  // number.
  if (request->Limit > 0 && rows.size() > static_cast<std::size_t>(request->Limit)) {
    rows.resize(static_cast<std::size_t>(request->Limit));
  }
  return rows;
}

namespace {

// A source that asks the loader every time: what the plain Loader overload uses.
class DirectSource : public ManifestSource {
 public:
  explicit DirectSource(const manifest::Loader& loader) : loader_(loader) {}
  base::Result<std::vector<std::string>> ListModels() const override { return loader_.ListModels(); }
  base::Result<std::shared_ptr<const manifest::ModelManifest>> LoadModelManifest(std::string_view id) const override {
    auto m = loader_.LoadModelManifest(id);
    if (!m) return tl::unexpected(m.error());
    return std::make_shared<const manifest::ModelManifest>(std::move(*m));
  }

 private:
  // Borrowed, not owned; the overload below creates the source on its stack for a single call.
  const manifest::Loader& loader_;
};

}  // namespace

base::Result<std::vector<ModelRecommendation>> RecommendModels(const manifest::Loader* loader,
                                                               const RecommendRequest* request,
                                                               RecommendOptions* options) {
  // Checked here as well because the next statement dereferences the loader.
  if (loader == nullptr) return base::Err("loader cannot be nil");
  DirectSource source(*loader);
  return RecommendModels(&source, request, options);
}

// ---- LoaderManifestSource ----

LoaderManifestSource::LoaderManifestSource(const manifest::Loader& loader) : loader_(loader) {
  // Read once and not changed afterwards, which is why lookups in this set need no lock. If the
  // listing fails the set stays empty and each request goes to the loader without being kept.
  if (auto ids = loader_.ListEmbeddedModels()) embedded_ids_.insert(ids->begin(), ids->end());
}

base::Result<std::vector<std::string>> LoaderManifestSource::ListModels() const { return loader_.ListModels(); }

base::Result<std::shared_ptr<const manifest::ModelManifest>> LoaderManifestSource::LoadModelManifest(
    std::string_view id) const {
  bool embedded = embedded_ids_.find(id) != embedded_ids_.end();
  if (embedded) {
    // The lock covers only the lookup and is released before decoding, so a slow decode does not
    // hold up other threads.
    std::lock_guard lock(decoded_mu_);
    auto it = decoded_.find(id);
    if (it != decoded_.end()) return it->second;
  }
  // A compiled-in manifest that fails to decode falls through to the imported
  // one, as the loader does; only successful compiled-in decodes are kept.
  if (embedded) {
    if (auto m = loader_.LoadEmbeddedModelManifest(id)) {
      auto shared = std::make_shared<const manifest::ModelManifest>(std::move(*m));
      std::lock_guard lock(decoded_mu_);
      // Two threads may have decoded the same id meanwhile. emplace keeps the entry that is
      // already there and returns it, so both callers end up sharing one object.
      return decoded_.emplace(std::string(id), std::move(shared)).first->second;
    }
  }
  auto m = loader_.LoadModelManifest(id);
  if (!m) return tl::unexpected(m.error());
  return std::make_shared<const manifest::ModelManifest>(std::move(*m));
}

// ---- JSON ----

void to_json(base::OrderedJson& j, const ModelRecommendation& r) {
  // Keys are written in the order they are assigned, so moving a line changes the output.
  j = base::OrderedJson::object();
  j["model_name"] = r.ModelName;
  j["display_name"] = r.DisplayName;
  j["type"] = r.Type;
  // An empty scenario list becomes null, whereas StringList turns empty reasons and warnings into
  // [].
  j["scenarios"] = r.Scenarios.empty() ? base::OrderedJson(nullptr) : StringList(r.Scenarios);
  j["recommend_score"] = Number(r.RecommendScore);
  j["rank"] = r.Rank;
  j["quality_score"] = Number(r.QualityScore);
  j["speed_score"] = Number(r.SpeedScore);
  j["fit_score"] = Number(r.FitScore);
  j["scenario_score"] = Number(r.ScenarioScore);
  j["context_score"] = Number(r.ContextScore);
  j["stability_score"] = Number(r.StabilityScore);
  j["estimated_tps"] = Number(r.EstimatedTPS);
  j["required_mem_gb"] = Number(r.RequiredMemGB);
  j["available_mem_gb"] = Number(r.AvailableMemGB);
  j["run_mode"] = r.RunMode;
  j["fit_level"] = r.FitLevel;
  j["matched_xpu"] = r.MatchedXPU;
  j["backend"] = r.Backend;
  j["reasons"] = StringList(r.Reasons);
  j["warnings"] = StringList(r.Warnings);
  j["reason_codes"] = r.ReasonCodes;
  j["warning_codes"] = r.WarningCodes;
}

}  // namespace brindell::score
