/*
 * Turns the contract's records into JSON and back, reads a model filter from form values, and
 * answers small questions about models and llama.cpp variants. One Fields list per record names
 * its keys for both directions: to_json hands the record to base::RecordToJSON, from_json goes
 * through ReadRecord. The variant checks all pass through NormalizeLlamaCppVariantID, so different
 * spellings of the default build compare equal.
 */
#include "runtime/contract/types.h"

#include "base/text/record_json.h"
#include "base/text/text.h"

#include <utility>

namespace brindell::runtime {

// The JSON fields of each record in key order (see base/text/fields.h). They live
// here rather than in types.h because only this file encodes or decodes them,
// and types.h is included almost everywhere.

namespace {
// base::kOmitEmpty, for the field lists (as the option records spell it).
constexpr unsigned kOmit = base::kOmitEmpty;
}  // namespace

// The strings are the keys that other readers of the JSON see, so renaming one changes the format
// while renaming a member does not. The record is taken by non-const reference because the same
// list also serves reading. These templates stay outside the unnamed namespaces, where
// argument-dependent lookup from base's templates would not find them.
template <class V>
void Fields(V& v, ModelRuntimeInfo& r) {
  v("name", r.Name);
  v("inference_engine", r.InferenceEngine);
  v("run_status", r.RunStatus);
  v("install_status", r.InstallStatus);
  v("start_time", r.StartTime);
  v("last_health_check", r.LastHealthCheck);
  v("health_error", r.HealthError, kOmit);
  v("options", r.Options);
  v("port", r.Port);
  v("context_size", r.ContextSize);
  v("llama_cpp_variant", r.LlamaCppVariant, kOmit);
  v("supports_vizarizo_cache_subfolder", r.SupportsVIZarizoCacheSubfolder, kOmit);
  v("supports_vizarizo_cache_prefix_boundary", r.SupportsVIZarizoCachePrefixBoundary, kOmit);
  v("supports_vizarizo_cache_prompt_preflight", r.SupportsVIZarizoCachePromptPreflight, kOmit);
  v("runtime_install_path", r.RuntimeInstallPath, kOmit);
}

// A new member must be listed here, or it is neither written nor read. A key dropped by kOmit
// comes back as the zero value, because ReadRecord starts from an empty record.
template <class V>
void Fields(V& v, ModelInfo& r) {
  v("name", r.Name);
  v("version", r.Version);
  v("inference_engines", r.InferenceEngines);
  v("llama_cpp_variants", r.LlamaCppVariants, kOmit);
  v("type", r.Type);
  v("selection_scope", r.SelectionScope, kOmit);
  v("source_type", r.SourceType, kOmit);
  v("origin", r.Origin, kOmit);
  v("import_mode", r.ImportMode, kOmit);
  v("source_main_path", r.SourceMainPath, kOmit);
  v("source_mmproj_path", r.SourceMMProjPath, kOmit);
  v("capabilities", r.Capabilities, kOmit);
  v("playground", r.Playground, kOmit);
  v("tags", r.Tags, kOmit);
  v("scenarios", r.Scenarios, kOmit);
  v("display_name", r.DisplayName);
  v("description", r.Description);
  v("status", r.Status);
  v("arch", r.Arch);
  v("os", r.OS);
  v("vendor", r.Vendor);
  v("install_path", r.InstallPath);
  v("file_size", r.FileSize);
  v("sha_256", r.SHA256);
  v("install_time", r.InstallTime);
  v("last_used", r.LastUsed);
  v("parameters", r.Parameters);
  v("icon", r.Icon);
  v("author", r.Author);
  v("runtime_info", r.RuntimeInfo);
  v("estimated_tps", r.EstimatedTPS);
  v("fit_score", r.FitScore, kOmit);
  v("fit_level", r.FitLevel, kOmit);
  v("run_mode", r.RunMode, kOmit);
  v("required_mem_gb", r.RequiredMemGB, kOmit);
  v("available_mem_gb", r.AvailableMemGB, kOmit);
  v("parameter_count", r.ParameterCount);
  v("is_moe", r.IsMoE);
  v("num_experts", r.NumExperts);
  v("active_experts", r.ActiveExperts);
  v("active_parameters", r.ActiveParameters);
  v("agent_tool_tier", r.AgentToolTier, kOmit);
  v("recommended_kv_quant", r.RecommendedKvQuant, kOmit);
  v("supports_phison_kv", r.SupportsPhisonKV, kOmit);
  v("quantization", r.Quantization, kOmit);
  v("created_at", r.CreatedAt, kOmit);
  v("no_download", r.NoDownload, kOmit);
}

template <class V>
void Fields(V& v, RuntimeInfo& r) {
  v("name", r.Name);
  v("version", r.Version);
  v("desc", r.Desc);
  v("path", r.Path);
  v("install_path", r.InstallPath);
  v("root_path", r.RootPath);
  v("type", r.Type);
  v("pids", r.PIDs);
  v("start_time", r.StartTime);
  v("last_health_check", r.LastHealthCheck);
  v("install_status", r.InstallStatus);
  v("install_time", r.InstallTime);
  v("os", r.Os);
  v("arch", r.Arch);
  v("vendor", r.Vendor);
  v("installed_versions", r.InstalledVersions);
  v("latest_version", r.LatestVersion);
  v("current_version", r.CurrentVersion);
  v("installable", r.Installable);
  v("meta", r.Meta);
}

template <class V>
void Fields(V& v, InstallState& r) {
  v("downloaded_bytes", r.DownloadedBytes, kOmit);
  v("total_bytes", r.TotalBytes, kOmit);
  v("status", r.Status);
  v("progress", r.Progress);
  v("message", r.Message);
  v("stage", r.Stage);
  v("speed", r.Speed);
  v("remaining", r.Remaining);
}

// "inference_engine" and "runtime" can both name the engine; InferenceEngineName decides between
// them.
template <class V>
void Fields(V& v, ModelFilter& r) {
  v("type", r.Type);
  v("category", r.Category, kOmit);
  v("subcategory", r.Subcategory, kOmit);
  v("inference_engine", r.InferenceEngine);
  v("runtime", r.Runtime, kOmit);
  v("installed", r.Installed);
  v("arch", r.Arch);
  v("os", r.OS);
  v("vendor", r.Vendor);
  v("author", r.Author);
  v("sort_mode", r.SortMode, kOmit);
}

namespace {

using base::Json;
using base::OrderedJson;

// Lenient, and from the zero record: keys that are missing or of another type stay zero.
template <class T>
void ReadRecord(const Json& j, T& v) {
  // Without this reset a reused record would keep old values: a Port of 8080 would survive reading
  // an object that has no "port".
  v = T{};
  base::ReadJSONLenient(j, v);
}

}  // namespace

// Writing targets OrderedJson so that the keys keep the order of the Fields lists; reading takes
// plain Json, where order does not matter.
void to_json(OrderedJson& j, const ModelRuntimeInfo& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const ModelInfo& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const RuntimeInfo& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const InstallState& v) { j = base::RecordToJSON(v); }
void to_json(OrderedJson& j, const ModelFilter& v) { j = base::RecordToJSON(v); }

void from_json(const Json& j, ModelRuntimeInfo& v) { ReadRecord(j, v); }
void from_json(const Json& j, ModelInfo& v) { ReadRecord(j, v); }
void from_json(const Json& j, RuntimeInfo& v) { ReadRecord(j, v); }
void from_json(const Json& j, InstallState& v) { ReadRecord(j, v); }
void from_json(const Json& j, ModelFilter& v) { ReadRecord(j, v); }

// Keys absent from the form leave their members at the defaults and unknown keys are ignored. Only
// a bad "installed" value makes this fail.
base::Result<ModelFilter> ModelFilterFromForm(const std::map<std::string, std::string>& form) {
  ModelFilter f;
  auto get = [&](const char* key, std::string& out) {
    if (auto it = form.find(key); it != form.end()) out = it->second;
  };
  get("type", f.Type);
  get("category", f.Category);
  get("subcategory", f.Subcategory);
  get("inference_engine", f.InferenceEngine);
  get("runtime", f.Runtime);
  get("arch", f.Arch);
  get("os", f.OS);
  get("vendor", f.Vendor);
  get("author", f.Author);
  get("sort_mode", f.SortMode);
  // A key that is present but empty means false, whereas a missing key leaves the default. Only
  // the listed spellings count, so "True" is accepted but "tRUE" or " true" is an error.
  if (auto it = form.find("installed"); it != form.end()) {
    const std::string& s = it->second;
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      f.Installed = false;
    } else if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      f.Installed = true;
    } else {
      return base::Err("invalid value {} for installed", base::Quote(s));
    }
  }
  return f;
}

// InferenceEngine wins when both are set; the result is empty when neither is.
std::string ModelFilter::InferenceEngineName() const {
  return InferenceEngine.empty() ? Runtime : InferenceEngine;
}

// Blank text and "mtp" both become "standard", and " vulkan " becomes "vulkan". Case is kept, so
// "MTP" stays a separate id.
std::string NormalizeLlamaCppVariantID(std::string_view variant_id) {
  std::string id(base::TrimSpace(variant_id));
  if (id.empty() || id == "mtp") return "standard";
  return id;
}

// An empty list admits only the standard build, not every build. Both sides are normalised: a list
// holding "mtp" admits "standard" and "", while a list holding just "vulkan" refuses "".
bool LlamaCppVariantAllowed(const std::vector<std::string>& allowed, std::string_view variant_id) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  if (allowed.empty()) return id == "standard";
  for (const auto& entry : allowed) {
    if (NormalizeLlamaCppVariantID(entry) == id) return true;
  }
  return false;
}

bool ModelInfo::AllowsLlamaCppVariant(std::string_view variant_id) const {
  return LlamaCppVariantAllowed(LlamaCppVariants, variant_id);
}

// Only a JSON boolean true counts; the string "true" or the number 1 gives false. The type is
// tested before get<bool>, which throws on other types.
bool ModelInfo::SupportsMTP() const {
  if (!Parameters.is_object()) return false;
  auto it = Parameters.find("supports_mtp");
  return it != Parameters.end() && it->is_boolean() && it->get<bool>();
}

// A non-empty Capabilities list is the whole answer, and Type is consulted only when the list is
// empty. An "image-generation" model listing just "image-edit" therefore does not have
// "text-to-image"; with no list it does.
bool ModelInfo::HasCapability(std::string_view capability) const {
  if (!Capabilities.empty()) {
    for (const auto& c : Capabilities) {
      if (c == capability) return true;
    }
    return false;
  }
  return Type == "image-generation" && capability == "text-to-image";
}

// Only s is trimmed, so an entry with blanks around it never matches. Case is ignored for ASCII
// letters alone.
bool StringsEqualFoldAny(std::string_view s, const std::vector<std::string>& list) {
  std::string_view t = base::TrimSpace(s);
  for (const auto& e : list) {
    if (base::EqualFoldASCII(t, e)) return true;
  }
  return false;
}

// Gives one parameter as trimmed, lower-case text for whatever JSON type it has. A missing key, a
// null and parameters that are no object all give "", which a caller cannot tell from a blank
// string.
std::string ParameterStringForModelSource(const Json& parameters, std::string_view key) {
  if (!parameters.is_object()) return {};
  auto it = parameters.find(std::string(key));
  if (it == parameters.end() || it->is_null()) return {};
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_boolean()) {
    text = it->get<bool>() ? "true" : "false";
  } else if (it->is_number_float()) {
    // Floats must be tested before is_number, which is true for them too; integers fall through to
    // dump, so 42 gives "42".
    text = base::FormatFloat(it->get<double>());
  } else if (it->is_number()) {
    text = it->dump();
  } else {
    // Arrays and objects become their JSON text.
    text = base::EncodeJSON(*it);
  }
  // Lower-casing covers that encoded text as well, keys included: {"Repo":"A"} ends up as
  // {"repo":"a"}. The original case cannot be recovered from the result.
  return base::ToLowerASCII(base::TrimSpace(text));
}

}  // namespace brindell::runtime
