#include "runtime/types.h"

#include "base/text.h"

#include <utility>

namespace brindell::runtime {

namespace {

using base::Json;
using base::OrderedJson;

OrderedJson TimeJSON(const base::Time& t) { return t.FormatRFC3339Nano(); }

OrderedJson ListJSON(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}

OrderedJson IntListJSON(const std::vector<int>& list) {
  if (list.empty()) return nullptr;
  return list;
}

OrderedJson MapJSON(const LocalizedText& m) {
  if (m.empty()) return nullptr;
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map iterates in key order
  return out;
}

// An untyped map; a held empty object is written as {} like any other.
OrderedJson AnyJSON(const Json& v) {
  if (v.is_null()) return nullptr;
  return OrderedJson(v);
}

// Lenient field readers.
const Json* Field(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

void Read(const Json& j, const char* key, std::string& out) {
  if (auto v = base::GetString(j, key)) out = std::move(*v);
}
void Read(const Json& j, const char* key, bool& out) {
  if (auto v = base::GetBool(j, key)) out = *v;
}
void Read(const Json& j, const char* key, int& out) {
  if (auto v = base::GetInt(j, key)) out = static_cast<int>(*v);
}
void Read(const Json& j, const char* key, std::int64_t& out) {
  if (auto v = base::GetInt(j, key)) out = *v;
}
void Read(const Json& j, const char* key, double& out) {
  if (auto v = base::GetNumber(j, key)) out = *v;
}
void Read(const Json& j, const char* key, base::Time& out) {
  auto s = base::GetString(j, key);
  if (!s) return;
  if (auto t = base::ParseRFC3339(*s)) out = *t;
}
void Read(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* f = Field(j, key);
  if (!f || !f->is_array()) return;
  out.clear();
  for (const auto& e : *f) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}
void Read(const Json& j, const char* key, std::vector<int>& out) {
  const Json* f = Field(j, key);
  if (!f || !f->is_array()) return;
  out.clear();
  for (const auto& e : *f) {
    if (auto n = base::IntOf(e)) out.push_back(static_cast<int>(*n));
  }
}
void Read(const Json& j, const char* key, LocalizedText& out) {
  const Json* f = Field(j, key);
  if (!f || !f->is_object()) return;
  out.clear();
  for (auto it = f->begin(); it != f->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
}
void ReadObject(const Json& j, const char* key, Json& out) {
  const Json* f = Field(j, key);
  if (f && f->is_object()) out = *f;
}

}  // namespace

void to_json(OrderedJson& j, const ModelRuntimeInfo& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["inference_engine"] = v.InferenceEngine;
  j["run_status"] = v.RunStatus;
  j["install_status"] = v.InstallStatus;
  j["start_time"] = TimeJSON(v.StartTime);
  j["last_health_check"] = TimeJSON(v.LastHealthCheck);
  if (!v.HealthError.empty()) j["health_error"] = v.HealthError;
  j["options"] = AnyJSON(v.Options);
  j["port"] = v.Port;
  j["context_size"] = v.ContextSize;
  if (!v.LlamaCppVariant.empty()) j["llama_cpp_variant"] = v.LlamaCppVariant;
  if (v.SupportsVIZarizoCacheSubfolder) j["supports_vizarizo_cache_subfolder"] = true;
  if (v.SupportsVIZarizoCachePrefixBoundary) j["supports_vizarizo_cache_prefix_boundary"] = true;
  if (v.SupportsVIZarizoCachePromptPreflight) j["supports_vizarizo_cache_prompt_preflight"] = true;
  if (!v.RuntimeInstallPath.empty()) j["runtime_install_path"] = v.RuntimeInstallPath;
}

void to_json(OrderedJson& j, const ModelInfo& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["inference_engines"] = ListJSON(v.InferenceEngines);
  if (!v.LlamaCppVariants.empty()) j["llama_cpp_variants"] = v.LlamaCppVariants;
  j["type"] = v.Type;
  if (!v.SelectionScope.empty()) j["selection_scope"] = v.SelectionScope;
  if (!v.SourceType.empty()) j["source_type"] = v.SourceType;
  if (!v.Origin.empty()) j["origin"] = v.Origin;
  if (!v.ImportMode.empty()) j["import_mode"] = v.ImportMode;
  if (!v.SourceMainPath.empty()) j["source_main_path"] = v.SourceMainPath;
  if (!v.SourceMMProjPath.empty()) j["source_mmproj_path"] = v.SourceMMProjPath;
  if (!v.Capabilities.empty()) j["capabilities"] = v.Capabilities;
  if (v.Playground) j["playground"] = *v.Playground;
  if (!v.Tags.empty()) j["tags"] = v.Tags;
  if (!v.Scenarios.empty()) j["scenarios"] = v.Scenarios;
  j["display_name"] = MapJSON(v.DisplayName);
  j["description"] = MapJSON(v.Description);
  j["status"] = v.Status;
  j["arch"] = v.Arch;
  j["os"] = v.OS;
  j["vendor"] = v.Vendor;
  j["install_path"] = v.InstallPath;
  j["file_size"] = v.FileSize;
  j["sha_256"] = v.SHA256;
  j["install_time"] = TimeJSON(v.InstallTime);
  j["last_used"] = TimeJSON(v.LastUsed);
  j["parameters"] = AnyJSON(v.Parameters);
  j["icon"] = v.Icon;
  j["author"] = v.Author;
  j["runtime_info"] = v.RuntimeInfo;
  j["estimated_tps"] = v.EstimatedTPS;
  if (v.FitScore != 0) j["fit_score"] = v.FitScore;
  if (!v.FitLevel.empty()) j["fit_level"] = v.FitLevel;
  if (!v.RunMode.empty()) j["run_mode"] = v.RunMode;
  if (v.RequiredMemGB != 0) j["required_mem_gb"] = v.RequiredMemGB;
  if (v.AvailableMemGB != 0) j["available_mem_gb"] = v.AvailableMemGB;
  j["parameter_count"] = v.ParameterCount;
  j["is_moe"] = v.IsMoE;
  j["num_experts"] = v.NumExperts;
  j["active_experts"] = v.ActiveExperts;
  j["active_parameters"] = v.ActiveParameters;
  if (!v.AgentToolTier.empty()) j["agent_tool_tier"] = v.AgentToolTier;
  if (!v.RecommendedKvQuant.empty()) j["recommended_kv_quant"] = v.RecommendedKvQuant;
  if (v.SupportsPhisonKV) j["supports_phison_kv"] = true;
  if (!v.Quantization.empty()) j["quantization"] = v.Quantization;
  if (!v.CreatedAt.empty()) j["created_at"] = v.CreatedAt;
}

void to_json(OrderedJson& j, const RuntimeInfo& v) {
  j = OrderedJson::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["desc"] = MapJSON(v.Desc);
  j["path"] = v.Path;
  j["install_path"] = v.InstallPath;
  j["root_path"] = v.RootPath;
  j["type"] = v.Type;
  j["pids"] = IntListJSON(v.PIDs);
  j["start_time"] = TimeJSON(v.StartTime);
  j["last_health_check"] = TimeJSON(v.LastHealthCheck);
  j["install_status"] = v.InstallStatus;
  j["install_time"] = TimeJSON(v.InstallTime);
  j["os"] = v.Os;
  j["arch"] = v.Arch;
  j["vendor"] = v.Vendor;
  j["installed_versions"] = ListJSON(v.InstalledVersions);
  j["latest_version"] = v.LatestVersion;
  j["current_version"] = v.CurrentVersion;
  j["installable"] = v.Installable;
  j["meta"] = AnyJSON(v.Meta);
}

void to_json(OrderedJson& j, const InstallState& v) {
  j = OrderedJson::object();
  if (v.DownloadedBytes != 0) j["downloaded_bytes"] = v.DownloadedBytes;
  if (v.TotalBytes != 0) j["total_bytes"] = v.TotalBytes;
  j["status"] = v.Status;
  j["progress"] = v.Progress;
  j["message"] = v.Message;
  j["stage"] = v.Stage;
  j["speed"] = v.Speed;
  j["remaining"] = v.Remaining;
}

void to_json(OrderedJson& j, const ModelFilter& v) {
  j = OrderedJson::object();
  j["type"] = v.Type;
  if (!v.Category.empty()) j["category"] = v.Category;
  if (!v.Subcategory.empty()) j["subcategory"] = v.Subcategory;
  j["inference_engine"] = v.InferenceEngine;
  if (!v.Runtime.empty()) j["runtime"] = v.Runtime;
  j["installed"] = v.Installed;
  j["arch"] = v.Arch;
  j["os"] = v.OS;
  j["vendor"] = v.Vendor;
  j["author"] = v.Author;
  if (!v.SortMode.empty()) j["sort_mode"] = v.SortMode;
}

void from_json(const Json& j, ModelRuntimeInfo& v) {
  v = ModelRuntimeInfo{};
  Read(j, "name", v.Name);
  Read(j, "inference_engine", v.InferenceEngine);
  Read(j, "run_status", v.RunStatus);
  Read(j, "install_status", v.InstallStatus);
  Read(j, "start_time", v.StartTime);
  Read(j, "last_health_check", v.LastHealthCheck);
  Read(j, "health_error", v.HealthError);
  ReadObject(j, "options", v.Options);
  Read(j, "port", v.Port);
  Read(j, "context_size", v.ContextSize);
  Read(j, "llama_cpp_variant", v.LlamaCppVariant);
  Read(j, "supports_vizarizo_cache_subfolder", v.SupportsVIZarizoCacheSubfolder);
  Read(j, "supports_vizarizo_cache_prefix_boundary", v.SupportsVIZarizoCachePrefixBoundary);
  Read(j, "supports_vizarizo_cache_prompt_preflight", v.SupportsVIZarizoCachePromptPreflight);
  Read(j, "runtime_install_path", v.RuntimeInstallPath);
}

void from_json(const Json& j, ModelInfo& v) {
  v = ModelInfo{};
  Read(j, "name", v.Name);
  Read(j, "version", v.Version);
  Read(j, "inference_engines", v.InferenceEngines);
  Read(j, "llama_cpp_variants", v.LlamaCppVariants);
  Read(j, "type", v.Type);
  Read(j, "selection_scope", v.SelectionScope);
  Read(j, "source_type", v.SourceType);
  Read(j, "origin", v.Origin);
  Read(j, "import_mode", v.ImportMode);
  Read(j, "source_main_path", v.SourceMainPath);
  Read(j, "source_mmproj_path", v.SourceMMProjPath);
  Read(j, "capabilities", v.Capabilities);
  if (const Json* p = Field(j, "playground"); p && !p->is_null()) {
    v.Playground = std::make_shared<const OrderedJson>(OrderedJson(*p));
  }
  Read(j, "tags", v.Tags);
  Read(j, "scenarios", v.Scenarios);
  Read(j, "display_name", v.DisplayName);
  Read(j, "description", v.Description);
  Read(j, "status", v.Status);
  Read(j, "arch", v.Arch);
  Read(j, "os", v.OS);
  Read(j, "vendor", v.Vendor);
  Read(j, "install_path", v.InstallPath);
  Read(j, "file_size", v.FileSize);
  Read(j, "sha_256", v.SHA256);
  Read(j, "install_time", v.InstallTime);
  Read(j, "last_used", v.LastUsed);
  ReadObject(j, "parameters", v.Parameters);
  Read(j, "icon", v.Icon);
  Read(j, "author", v.Author);
  if (const Json* r = Field(j, "runtime_info")) from_json(*r, v.RuntimeInfo);
  Read(j, "estimated_tps", v.EstimatedTPS);
  Read(j, "fit_score", v.FitScore);
  Read(j, "fit_level", v.FitLevel);
  Read(j, "run_mode", v.RunMode);
  Read(j, "required_mem_gb", v.RequiredMemGB);
  Read(j, "available_mem_gb", v.AvailableMemGB);
  Read(j, "parameter_count", v.ParameterCount);
  Read(j, "is_moe", v.IsMoE);
  Read(j, "num_experts", v.NumExperts);
  Read(j, "active_experts", v.ActiveExperts);
  Read(j, "active_parameters", v.ActiveParameters);
  Read(j, "agent_tool_tier", v.AgentToolTier);
  Read(j, "recommended_kv_quant", v.RecommendedKvQuant);
  Read(j, "supports_phison_kv", v.SupportsPhisonKV);
  Read(j, "quantization", v.Quantization);
  Read(j, "created_at", v.CreatedAt);
}

void from_json(const Json& j, RuntimeInfo& v) {
  v = RuntimeInfo{};
  Read(j, "name", v.Name);
  Read(j, "version", v.Version);
  Read(j, "desc", v.Desc);
  Read(j, "path", v.Path);
  Read(j, "install_path", v.InstallPath);
  Read(j, "root_path", v.RootPath);
  Read(j, "type", v.Type);
  Read(j, "pids", v.PIDs);
  Read(j, "start_time", v.StartTime);
  Read(j, "last_health_check", v.LastHealthCheck);
  Read(j, "install_status", v.InstallStatus);
  Read(j, "install_time", v.InstallTime);
  Read(j, "os", v.Os);
  Read(j, "arch", v.Arch);
  Read(j, "vendor", v.Vendor);
  Read(j, "installed_versions", v.InstalledVersions);
  Read(j, "latest_version", v.LatestVersion);
  Read(j, "current_version", v.CurrentVersion);
  Read(j, "installable", v.Installable);
  ReadObject(j, "meta", v.Meta);
}

void from_json(const Json& j, InstallState& v) {
  v = InstallState{};
  Read(j, "downloaded_bytes", v.DownloadedBytes);
  Read(j, "total_bytes", v.TotalBytes);
  Read(j, "status", v.Status);
  Read(j, "progress", v.Progress);
  Read(j, "message", v.Message);
  Read(j, "stage", v.Stage);
  Read(j, "speed", v.Speed);
  Read(j, "remaining", v.Remaining);
}

void from_json(const Json& j, ModelFilter& v) {
  v = ModelFilter{};
  Read(j, "type", v.Type);
  Read(j, "category", v.Category);
  Read(j, "subcategory", v.Subcategory);
  Read(j, "inference_engine", v.InferenceEngine);
  Read(j, "runtime", v.Runtime);
  Read(j, "installed", v.Installed);
  Read(j, "arch", v.Arch);
  Read(j, "os", v.OS);
  Read(j, "vendor", v.Vendor);
  Read(j, "author", v.Author);
  Read(j, "sort_mode", v.SortMode);
}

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

std::string ModelFilter::InferenceEngineName() const {
  return InferenceEngine.empty() ? Runtime : InferenceEngine;
}

std::string NormalizeLlamaCppVariantID(std::string_view variant_id) {
  std::string id(base::TrimSpace(variant_id));
  if (id.empty() || id == "mtp") return "standard";
  return id;
}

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

bool ModelInfo::SupportsMTP() const {
  if (!Parameters.is_object()) return false;
  auto it = Parameters.find("supports_mtp");
  return it != Parameters.end() && it->is_boolean() && it->get<bool>();
}

bool ModelInfo::HasCapability(std::string_view capability) const {
  if (!Capabilities.empty()) {
    for (const auto& c : Capabilities) {
      if (c == capability) return true;
    }
    return false;
  }
  return Type == "image-generation" && capability == "text-to-image";
}

bool StringsEqualFoldAny(std::string_view s, const std::vector<std::string>& list) {
  std::string_view t = base::TrimSpace(s);
  for (const auto& e : list) {
    if (base::EqualFoldASCII(t, e)) return true;
  }
  return false;
}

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
    text = base::FormatFloat(it->get<double>());
  } else if (it->is_number()) {
    text = it->dump();
  } else {
    text = base::EncodeJSON(*it);
  }
  return base::ToLowerASCII(base::TrimSpace(text));
}

}  // namespace brindell::runtime
