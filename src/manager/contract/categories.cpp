/*
 * Sorts models into browsing categories by testing their type, labels, capabilities, engines and
 * size. A filter is normalised and checked first; modelMatchesCategory then looks the pair up in
 * the table and passes it to the matcher for that category. The matchers are built from small
 * predicates, many of which read the model's record and then turn to its manifest if it has one.
 * The work subcategory is the strictest, adding size, context length and tool tier to the dialog
 * rules. The table is the only shared state and is constant.
 */
#include "manager/contract/categories.h"

#include <cmath>
#include <vector>

#include "base/text/text.h"
#include "manifest/records.h"

namespace brindell::manager {

namespace {

std::string Norm(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// The pointer is borrowed from the model and may be null, so callers test it before use.
const manifest::ModelManifest* ManifestOf(const runtime::ModelInfo& m) { return m.Manifest.get(); }

// Capabilities are compared exactly, unlike labels: a capability "Translation" does not match
// "translation", while a tag spelled that way does.
bool HasCapability(const runtime::ModelInfo& m, std::string_view c) {
  for (const auto& x : m.Capabilities) {
    if (x == c) return true;
  }
  if (const auto* mf = ManifestOf(m)) {
    for (const auto& x : mf->capabilities) {
      if (x == c) return true;
    }
  }
  return false;
}

// Both sides are normalised and compared whole, so " Windows ML" matches "windows ml" but "ml"
// does not.
bool AnyLabelIn(const std::vector<std::string>& values, const std::vector<std::string>& labels) {
  for (const auto& v : values) {
    const std::string nv = Norm(v);
    for (const auto& l : labels) {
      if (nv == Norm(l)) return true;
    }
  }
  return false;
}

// Tags and scenarios count alike, and the manifest adds to the record's labels instead of being
// overridden by them.
bool modelHasLabel(const runtime::ModelInfo& m, const std::vector<std::string>& labels) {
  if (AnyLabelIn(m.Tags, labels) || AnyLabelIn(m.Scenarios, labels)) return true;
  if (const auto* mf = ManifestOf(m)) return AnyLabelIn(mf->tags, labels) || AnyLabelIn(mf->scenarios, labels);
  return false;
}

// Looks at scenarios only, so a tag "work" does not make a model a work model.
bool modelHasScenario(const runtime::ModelInfo& m, std::string_view scenario) {
  const std::vector<std::string> want{std::string(scenario)};
  if (AnyLabelIn(m.Scenarios, want)) return true;
  if (const auto* mf = ManifestOf(m)) return AnyLabelIn(mf->scenarios, want);
  return false;
}

bool IsTranslation(const runtime::ModelInfo& m) {
  return HasCapability(m, "translation") || modelHasLabel(m, {"translation", "translate"});
}

bool IsSpecialized(const runtime::ModelInfo& m) {
  return manifest::NormalizeModelSelectionScope(m.SelectionScope) == "specialized";
}

bool IsDocumentParser(const runtime::ModelInfo& m) {
  return HasCapability(m, "document-parse") || modelHasLabel(m, {"document-parse"});
}

bool IsRealtimeVoice(const runtime::ModelInfo& m) {
  // Once Playground is present it settles the matter: a missing, false or non-boolean "realtime"
  // gives false even if the model is tagged realtime. Labels are read only without it.
  if (m.Playground) {
    auto it = m.Playground->find("realtime");
    return it != m.Playground->end() && it->is_boolean() && it->get<bool>();
  }
  return modelHasLabel(m, {"realtime"});
}

bool modelIsCatalogEntry(const runtime::ModelInfo& m) {
  const std::string source = Norm(m.SourceType);
  const std::string origin = Norm(m.Origin);
  // An empty origin counts as the catalogue, so a record that sets neither field is a catalogue
  // entry.
  return source != "cloud" && (origin.empty() || origin == "catalog");
}

// A whole number (or a float, truncated) that is positive; 0 otherwise.
std::int64_t PositiveInt(const base::Json& v) {
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n > 0 ? n : 0;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n > 0 && n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : 0;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d >= 9.2e18) return 0;
    // Truncation turns 4096.9 into 4096 and 0.5 into 0, which callers take as no value.
    auto n = static_cast<std::int64_t>(d);
    return n > 0 ? n : 0;
  }
  return 0;
}

// The order of keys is their priority. An unusable value does not end the search: with
// context_size 0 and n_ctx 8192 the result is 8192. A number written as a string is ignored.
std::int64_t IntIn(const base::Json& params, const std::vector<std::string_view>& keys) {
  if (!params.is_object()) return 0;
  for (auto k : keys) {
    auto it = params.find(k);
    if (it == params.end()) continue;
    if (auto n = PositiveInt(*it); n > 0) return n;
  }
  return 0;
}

// A positive value in the record wins over the manifest's, even when it is the smaller one.
std::int64_t modelParameterInt(const runtime::ModelInfo& m, const std::vector<std::string_view>& keys) {
  if (auto n = IntIn(m.Parameters, keys); n > 0) return n;
  if (const auto* mf = ManifestOf(m)) return IntIn(mf->parameters, keys);
  return 0;
}

// Only a JSON true counts; 1 or "true" does not.
bool TrueIn(const base::Json& params, const std::vector<std::string_view>& keys) {
  if (!params.is_object()) return false;
  for (auto k : keys) {
    auto it = params.find(k);
    if (it != params.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

// Only the model's engine names are normalised, so the names passed in must already be trimmed and
// lower-case.
bool EngineAmong(const runtime::ModelInfo& m, const std::vector<std::string_view>& names) {
  auto hit = [&](std::string_view e) {
    const std::string n = Norm(e);
    for (auto want : names) {
      if (n == want) return true;
    }
    return false;
  };
  for (const auto& e : m.InferenceEngines) {
    if (hit(e)) return true;
  }
  return hit(m.RuntimeInfo.InferenceEngine);
}

bool modelSupportsWorkTools(const runtime::ModelInfo& m) {
  const std::vector<std::string_view> keys{"supports_tool_calls", "supports_tools", "function_calling", "tool_calling"};
  bool tools = TrueIn(m.Parameters, keys);
  // The manifest can supply support that the record lacks, and a false in the record does not veto
  // a true here.
  if (!tools && ManifestOf(m)) tools = TrueIn(ManifestOf(m)->parameters, keys);
  return tools || EngineAmong(m, {"openai-compatible", "brindell_free"}) || m.SourceType == "cloud";
}

bool modelMeetsWorkSize(const runtime::ModelInfo& m) {
  double count = m.ParameterCount;
  if (count <= 0 && ManifestOf(m)) count = ManifestOf(m)->parameter_count;
  if (count > 0) return count >= 7.0;
  // With no known size, a catalogue entry is refused and any other model is let through. With a
  // known one, 7.0 passes and 6.9 fails.
  return !modelIsCatalogEntry(m);
}

bool modelHasExplicitWorkSignal(const runtime::ModelInfo& m) {
  return HasCapability(m, "agent-work") || modelHasScenario(m, "work");
}

// Declared early because the two functions call each other. The recursion ends because
// "conversation" leads only to "text" and "multimodal", never back to "work".
bool MatchesDialog(std::string_view sub, const runtime::ModelInfo& m);

bool modelMatchesWorkCategory(const runtime::ModelInfo& m) {
  if (!MatchesDialog("conversation", m)) return false;
  if (!modelMeetsWorkSize(m)) return false;
  // Either source reaching 16384 is enough: a runtime value of 4096 with a parameter n_ctx of
  // 32768 passes. Among the parameters the first positive one decides, so context_size 8192 hides
  // a larger n_ctx.
  if (m.RuntimeInfo.ContextSize < 16384 && modelParameterInt(m, {"context_size", "context_length", "n_ctx"}) < 16384) {
    return false;
  }
  // The size test above has already refused known counts below 7, and an unknown count yields
  // "high", so this refuses only models whose record or manifest declares the low tier.
  if (resolveAgentToolTier(m) == "low") return false;
  if (modelHasExplicitWorkSignal(m)) return true;
  // A catalogue entry needs the explicit signal; tool support alone qualifies only other models.
  if (modelIsCatalogEntry(m)) return false;
  return modelSupportsWorkTools(m);
}

bool MatchesDialog(std::string_view sub, const runtime::ModelInfo& m) {
  // Translation models are kept out of text and multimodal, so they are added back here. A
  // specialized model therefore shows up in dialog only if it is a translation model.
  if (sub == "all") return IsTranslation(m) || MatchesDialog("conversation", m);
  if (sub == "conversation") return MatchesDialog("text", m) || MatchesDialog("multimodal", m);
  if (sub == "text") return m.Type == "text-generation" && !IsSpecialized(m) && !IsTranslation(m);
  if (sub == "multimodal") {
    return (m.Type == "multimodal" || m.Type == "visual-language") && !IsSpecialized(m) && !IsTranslation(m);
  }
  if (sub == "translation") return IsTranslation(m);
  if (sub == "summary") return MatchesDialog("conversation", m) && modelHasScenario(m, "summary");
  if (sub == "work") return modelMatchesWorkCategory(m);
  return false;
}

bool MatchesRAG(std::string_view sub, const runtime::ModelInfo& m) {
  if (sub == "all") {
    return MatchesRAG("embedding", m) || MatchesRAG("reranking", m) || MatchesRAG("ocr", m) || IsDocumentParser(m);
  }
  if (sub == "embedding") return m.Type == "embedding";
  if (sub == "reranking") return m.Type == "reranking";
  // A document parser of type ocr is listed under document-processing instead, so it does not
  // appear in both.
  if (sub == "ocr") return m.Type == "ocr" && !IsDocumentParser(m);
  if (sub == "document-processing") return IsDocumentParser(m);
  return false;
}

// Each asr or tts model falls in exactly one of the realtime and offline groups, offline being the
// default.
bool MatchesVoice(std::string_view sub, const runtime::ModelInfo& m) {
  if (sub == "all") return m.Type == "asr" || m.Type == "tts";
  if (sub == "realtime-asr") return m.Type == "asr" && IsRealtimeVoice(m);
  if (sub == "offline-asr") return m.Type == "asr" && !IsRealtimeVoice(m);
  if (sub == "realtime-tts") return m.Type == "tts" && IsRealtimeVoice(m);
  if (sub == "offline-tts") return m.Type == "tts" && !IsRealtimeVoice(m);
  return false;
}

bool isNPUWinMLModel(const runtime::ModelInfo& m) {
  return modelHasLabel(m, {"npu", "winml", "windows ml", "windowsml", "brindell-npu-runtime", "openvino-genai",
                           "ort-genai", "edge-npu", "openvino-npu", "vitis-npu"}) ||
         EngineAmong(m, {"winml", "foundry-local", "brindell-npu-runtime"});
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. The map's std::less<> allows lookup by string_view; the inner sets lack it and need a
// std::string.
const std::map<std::string, std::set<std::string>, std::less<>>& ModelCategoryTable() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"dialog", {"all", "conversation", "summary", "work", "text", "multimodal", "translation"}},
      {"image-processing", {"all", "text-to-image"}},
      {"voice-processing", {"all", "realtime-asr", "offline-asr", "realtime-tts", "offline-tts"}},
      {"rag", {"all", "embedding", "reranking", "ocr", "document-processing"}},
      {"npu-winml", {"all"}},
  };
  return table;
}

base::Status normalizeModelCategoryFilter(runtime::ModelFilter& filter) {
  // The filter is changed before it is checked, so after an error it holds the normalised names,
  // not the caller's originals.
  filter.Category = Norm(filter.Category);
  filter.Subcategory = Norm(filter.Subcategory);
  if (!filter.Category.empty()) {
    auto it = ModelCategoryTable().find(filter.Category);
    if (it == ModelCategoryTable().end()) return base::Err("unsupported model category: {}", filter.Category);
    if (filter.Subcategory.empty()) filter.Subcategory = "all";
    if (!it->second.contains(filter.Subcategory)) {
      return base::Err("unsupported model subcategory {} for category {}", base::Quote(filter.Subcategory),
                       base::Quote(filter.Category));
    }
    return {};
  }
  if (!filter.Subcategory.empty() && filter.Subcategory != "all") {
    return base::Err("model category is required when subcategory is set");
  }
  filter.Subcategory.clear();
  return {};
}

bool modelMatchesCategory(std::string_view category, std::string_view subcategory, const runtime::ModelInfo& m) {
  auto it = ModelCategoryTable().find(category);
  if (it == ModelCategoryTable().end() || !it->second.contains(std::string(subcategory))) return false;
  if (category == "dialog") return MatchesDialog(subcategory, m);
  if (category == "image-processing") {
    if (m.Type != "image-generation") return false;
    // Every image-generation model is in "all", but "text-to-image" also requires the capability
    // to be declared.
    return subcategory == "all" || HasCapability(m, "text-to-image");
  }
  if (category == "voice-processing") return MatchesVoice(subcategory, m);
  if (category == "rag") return MatchesRAG(subcategory, m);
  if (category == "npu-winml") return subcategory == "all" && isNPUWinMLModel(m);
  return false;
}

bool ModelMatchesCategory(std::string_view category, std::string_view subcategory, const runtime::ModelInfo& m) {
  return modelMatchesCategory(Norm(category), Norm(subcategory), m);
}

std::string resolveAgentToolTier(const runtime::ModelInfo& m) {
  // A tier that normalises to empty counts as undeclared, and the search moves on to the manifest
  // and then to the size.
  if (auto t = manifest::NormalizeAgentToolTier(m.AgentToolTier); !t.empty()) return t;
  if (const auto* mf = ManifestOf(m)) {
    if (auto t = manifest::NormalizeAgentToolTier(mf->agent_tool_tier); !t.empty()) return t;
  }
  double count = m.ParameterCount;
  if (count <= 0 && ManifestOf(m)) count = ManifestOf(m)->parameter_count;
  // An unknown size is treated as capable, not as low. For known sizes, 4 gives "low", 4.1 gives
  // "mid" and 20 gives "high".
  if (count <= 0) return "high";
  if (count <= 4) return "low";
  if (count < 20) return "mid";
  return "high";
}

}  // namespace brindell::manager
