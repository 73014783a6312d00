/*
 * Applies the matching, fallback and normalising rules of the manifest records. Platform lookups
 * walk the nested lists in document order, so the order of entries decides between candidates.
 * Engine lookup builds on MatchPlatform and executable lookup on GetLatestVersion, whose pointers
 * stay valid only while the manifest's lists are unchanged.
 */
#include "manifest/records.h"

#include <array>

#include "base/text/text.h"

namespace brindell::manifest {

namespace {

std::string TrimLower(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// An empty object counts like null, and an array or number is refused because it has no keys to
// merge.
bool IsJSONObjectWithEntries(const Parameters& p) { return p.is_object() && !p.empty(); }

}  // namespace

PlatformMatch ModelManifest::MatchPlatform(std::string_view os, std::string_view arch, std::string_view vendor) const {
  for (const auto& a : architectures) {
    if (!EqualFold(a.arch, arch) || !EqualFold(a.os, os)) continue;
    for (const auto& x : a.xpus) {
      if (EqualFold(x.vendor, vendor)) return {&a, &x};
    }
    // Runs before later architecture entries are tried, so an "all" here beats an exact vendor in
    // a second entry for the same platform.
    for (const auto& x : a.xpus) {
      if (EqualFold(x.vendor, kVendorAll)) return {&a, &x};
    }
  }
  return {};
}

base::Result<std::vector<std::string>> ModelManifest::ResolveInferenceEngine(std::string_view os, std::string_view arch,
                                                                             std::string_view vendor) const {
  // Only the XPU's list counts; the architecture entry's own inference_engines is not read.
  auto match = MatchPlatform(os, arch, vendor);
  if (match && !match.xpu->inference_engines.empty()) return match.xpu->inference_engines;
  return base::Err("runtime not specified for model: {}", name);
}

Parameters ModelManifest::MergedParameters(const ModelXPU* xpu) const {
  if (xpu == nullptr || !IsJSONObjectWithEntries(xpu->parameters)) return parameters;
  if (!IsJSONObjectWithEntries(parameters)) return xpu->parameters;
  Parameters merged = parameters;
  // Replaces whole top-level values: {"b": {"d": 3}} laid over {"a": 1, "b": {"c": 2}} gives {"a":
  // 1, "b": {"d": 3}}.
  for (auto it = xpu->parameters.begin(); it != xpu->parameters.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

bool ModelManifest::HasCapability(std::string_view c) const {
  for (const auto& have : capabilities) {
    if (have == c) return true;
  }
  return false;
}

std::string ModelManifest::ResolveRecommendedKvQuant(std::string_view vendor) const {
  // Map keys are compared as stored, so an entry is found only when keyed in trimmed lower case;
  // an invalid value falls through to the model default.
  if (auto it = recommended_kv_quant_by_vendor.find(TrimLower(vendor)); it != recommended_kv_quant_by_vendor.end()) {
    std::string v = TrimLower(it->second);
    if (isValidRecommendedKvQuant(v)) return v;
  }
  std::string def = TrimLower(recommended_kv_quant);
  if (!def.empty() && isValidRecommendedKvQuant(def)) return def;
  return "f16";
}

bool ModelManifest::MatchesName(std::string_view n) const {
  if (n == name) return true;
  for (const auto& a : aliases) {
    if (a == n) return true;
  }
  return false;
}

bool isValidRecommendedKvQuant(std::string_view v) {
  // Keep the size equal to the number of entries: a spare slot would hold an empty text and make
  // blank input valid.
  static constexpr std::array<std::string_view, 12> kValid = {"f32",  "f16",  "bf16",   "q8_0",   "q4_0",   "q4_1",
                                                              "q5_0", "q5_1", "iq4_nl", "turbo2", "turbo3", "turbo4"};
  std::string s = TrimLower(v);
  for (auto k : kValid) {
    if (s == k) return true;
  }
  return false;
}

ModelSelectionScope NormalizeModelSelectionScope(std::string_view s) {
  return TrimLower(s) == kModelSelectionScopeSpecialized ? kModelSelectionScopeSpecialized
                                                         : kModelSelectionScopeGeneral;
}

AgentToolTier NormalizeAgentToolTier(std::string_view s) {
  std::string t = TrimLower(s);
  if (t == kAgentToolTierLow || t == kAgentToolTierMid || t == kAgentToolTierHigh) return t;
  return {};
}

void NormalizeImportedModelScenarios(ModelManifest* m) {
  if (m == nullptr) return;
  // An empty or unknown scope normalises to general, so such a model can still get the scenario.
  if (NormalizeModelSelectionScope(m->selection_scope) == kModelSelectionScopeSpecialized) return;
  if (m->type != kModelTypeTextGeneration && m->type != kModelTypeMultimodal && m->type != kModelTypeVisualLanguage) {
    return;
  }
  for (const auto& s : m->scenarios) {
    if (EqualFold(base::TrimSpace(s), "chat")) return;
  }
  m->scenarios.push_back("chat");
}

bool RuntimeManifest::MatchPlatformVendor(std::string_view os, std::string_view arch, std::string_view vendor) const {
  if (architectures.empty()) return true;
  for (const auto& a : architectures) {
    // An entry without XPUs matches nothing, even for vendor "all".
    if (!EqualFold(a.arch, arch) || !EqualFold(a.os, os) || a.xpus.empty()) continue;
    for (const auto& x : a.xpus) {
      if (EqualFold(x.vendor, vendor)) return true;
    }
    // Asking for "all" accepts whichever vendors the entry lists, unlike
    // ModelManifest::MatchPlatform, which then needs an XPU marked "all".
    if (EqualFold(vendor, kVendorAll)) return true;
    for (const auto& x : a.xpus) {
      if (EqualFold(x.vendor, kVendorAll)) return true;
    }
  }
  return false;
}

const AppVersion* AppManifest::GetLatestVersion(std::string_view os, std::string_view arch) const {
  for (const auto& a : architectures) {
    if (!EqualFold(a.os, os) || !EqualFold(a.arch, arch)) continue;
    if (a.versions.empty()) return nullptr;
    return &a.versions.front();
  }
  return nullptr;
}

std::string AppManifest::GetExecutable(std::string_view os, std::string_view arch) const {
  const AppVersion* v = GetLatestVersion(os, arch);
  return v == nullptr ? std::string() : v->executable;
}

bool AppManifest::SupportsChannel(std::string_view channel) const {
  if (channels.empty()) return true;
  std::string_view want = base::TrimSpace(channel);
  // Checked before the loop, so a blank channel is refused even when "*" is listed.
  if (want.empty()) return false;
  for (const auto& c : channels) {
    std::string_view have = base::TrimSpace(c);
    if (have == "*" || EqualFold(have, want)) return true;
  }
  return false;
}

}  // namespace brindell::manifest
