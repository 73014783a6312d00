/*
 * Translates an imported model between the registry Record, the saved manifest and the runtime
 * record. A GGUF import goes from Record to manifest in BuildSyntheticManifest, back in
 * RecordFromManifest, then on to BuildRuntimeModelInfo, which looks at the files again, so a model
 * can turn to status "error" long after its import. An endpoint's runtime record is built from its
 * manifest plus whatever key the keyring holds at that moment. The "import_source" parameter
 * decides which of the two paths claims a manifest; the other answers nullopt, which is not an
 * error. The request checks run on raw input and report the first failure.
 */
#include "manager/localmodel/bridge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "manifest/platform.h"
#include "platform/keyring.h"
#include "runtime/catalog_fields.h"
#include "runtime/endpoint.h"
#include "runtime/options/reasoning.h"

namespace brindell::manager::localmodel {

namespace {

constexpr const char* kLlamaCpp = "llama.cpp";
constexpr const char* kOpenAICompatible = "openai-compatible";

// The keys the GGUF builders set themselves; a saved manifest's values of
// them are not detected parameters.
bool IsBuilderKey(std::string_view key) {
  // Must list the same keys that manifestParameters writes. That function starts from the detected
  // parameters and only adds to them, so a key missing here would outlive its cause:
  // "supports_dflash" saved while the draft file existed would still be set after the file was
  // deleted.
  static const char* const kKeys[] = {"dflash",           "mmproj",           "origin",
                                      "maingguf",         "import_mode",      "import_source",
                                      "supports_dflash",  "dflash_draft_max", "dflash_draft_min",
                                      "source_main_path", "dflash_gpu_layers", "source_dflash_path",
                                      "source_mmproj_path"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// A refusal of what the import asked, coded for the page's words.
tl::unexpected<base::Error> Refused(std::string code, std::string message) {
  return base::Err(base::AsClientFault(base::Error(std::move(message), std::move(code))));
}

// Trims and folds the case of the listed names but takes name as it is, so callers trim it first:
// " Qwen3 " in the list clashes with "qwen3". The error carries the conflict code, unlike the
// refusals made by Refused.
base::Status NameClash(std::string_view name, const std::vector<std::string>& existing) {
  for (const auto& e : existing) {
    if (base::EqualFold(base::TrimSpace(e), name)) {
      return base::Err(base::AsClientFault(
          base::Error(fmt::format("model name already exists: {}", name), "import_name_taken"),
          base::kRequestConflictCode));
    }
  }
  return base::Ok();
}

// The record's time as the manifests write it: whole seconds with the offset.
std::string CreatedAtText(const base::Time& t) { return base::Time::FromUnix(t.Unix(), 0, t.OffsetSeconds()).FormatRFC3339(); }

// Vendor "all" lets one entry match whichever GPU vendor is detected, including a machine that
// reports "cpu". The variants belong to llama.cpp, so an endpoint's entry leaves them unset.
manifest::ModelXPU ImportXPU(const char* type, const char* engine, bool variants) {
  manifest::ModelXPU xpu;
  xpu.vendor = manifest::kVendorAll;
  xpu.type = type;
  xpu.inference_engines = {engine};
  if (variants) xpu.llama_cpp_variants = {"standard"};
  xpu.downloads.MarkPresent();
  return xpu;
}

// One platform entry for this machine: a manifest written here is matched here.
manifest::ModelArchitecture ImportArchitecture(const char* format, manifest::ModelXPU xpu) {
  const manifest::Platform p = manifest::CurrentPlatform();
  manifest::ModelArchitecture arch;
  arch.arch = p.arch;
  arch.os = p.os;
  arch.format = format;
  // Copied before the next line moves xpu away; the other way round the list would be read from a
  // moved-from object.
  arch.inference_engines = xpu.inference_engines;
  arch.xpus = std::vector<manifest::ModelXPU>{std::move(xpu)};
  return arch;
}

bool FileExists(const std::string& path) { return !path.empty() && StatPath(path).has_value(); }

// Gives 0 both for an empty file and for one that cannot be read, so callers take 0 as "size
// unknown" and not as a measured size.
std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

// Reads a positive whole number and gives 0 for whatever does not qualify: 4096.7 becomes 4096,
// while -1, the string "4096" and an absent key become 0.
std::int64_t ParamInt(const base::Json& params, const char* key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // The upper bound keeps the cast within 64 bits, since converting a larger double is undefined.
  // A NaN fails both comparisons and also ends as 0.
  return v > 0 && v < 1e12 ? static_cast<std::int64_t>(v) : 0;
}

// The record both builders share; missing says the files went missing.
runtime::ModelInfo GGUFModelInfo(const Record& r, std::string_view vendor, bool missing,
                                 const LocalizedText& display, const LocalizedText& description) {
  // missing does not always mean the main file is gone: a multimodal model whose projector fails
  // its check comes here with missing set too. Size, install time and file facts are then left out
  // even though the main file may still be readable.
  const manifest::Platform p = manifest::CurrentPlatform();
  runtime::ModelInfo info;
  info.Name = r.Name;
  info.Version = "local";
  info.InferenceEngines = {kLlamaCpp};
  info.Type = r.Type;
  info.SourceType = "local";
  info.Origin = "imported";
  info.ImportMode = "external_ref";
  info.SourceMainPath = r.MainGGUFPath;
  info.SourceMMProjPath = r.MMProjPath;
  info.DisplayName = display;
  info.Description = description;
  info.Status = missing ? "error" : "installed";
  info.Arch = p.arch;
  info.OS = p.os;
  info.Vendor = base::ToLowerASCII(base::TrimSpace(vendor));
  // The folder of the file itself, not one the manager owns. Together with the bare file name in
  // "maingguf" it leads back to the full path.
  info.InstallPath = PathDir(r.MainGGUFPath);
  info.FileSize = missing ? 0 : FileSize(r.MainGGUFPath);
  if (!missing) info.InstallTime = r.ImportedAt;
  info.Parameters = runtime::NormalizeReasoningControlParameters(manifestParameters(r));
  info.RuntimeInfo.Name = r.Name;
  info.RuntimeInfo.InferenceEngine = kLlamaCpp;
  info.RuntimeInfo.RunStatus = "stopped";
  info.RuntimeInfo.InstallStatus = missing ? "error" : "installed";
  manifest::ModelManifest m = BuildSyntheticManifest(r);
  if (!missing) m.display_name = display;
  // What the file says of itself: an imported model has no catalogue entry,
  // and the estimate from a parameter count it lacks would be a 7B model's.
  std::optional<GGUFFacts> facts = missing ? std::nullopt : CachedGGUFFacts(r.MainGGUFPath);
  // No facts means the files are missing or the header could not be read; the manifest then keeps
  // the values BuildSyntheticManifest gave it.
  if (facts) {
    m.parameter_count = facts->ParameterCountB;
    if (!facts->Quantization.empty()) {
      for (auto& arch : m.architectures) arch.quantization = facts->Quantization;
    }
  }
  // From here on the manifest is shared and const, so the facts have to be written into it before
  // this line. The catalogue fields filled in next, such as quantisation and parameter count, are
  // taken from it.
  info.Manifest = std::make_shared<const manifest::ModelManifest>(std::move(m));
  runtime::ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), info.Vendor);
  // Runs after the catalogue fields so that the figure worked out from the file is the one that
  // stays. Without facts or a known size, the catalogue's figure is left in place.
  if (facts && info.FileSize > 0) {
    std::int64_t bytes = info.FileSize;
    // A text model may carry a projector path as well, but manifestParameters gives it no
    // "mmproj", so its bytes are not counted.
    if (info.Type == "multimodal" && !r.MMProjPath.empty()) bytes += FileSize(r.MMProjPath);
    // Comes out as 0 when the model has no usable "context_size"; that 0 is handed on to the
    // estimate.
    const std::int64_t context = ParamInt(info.Parameters, "context_size");
    // Rounds to one decimal: 4.26 becomes 42.6, then 43, then 4.3. An estimate of 0.03 would round
    // down to 0, which the next line lifts to 0.1 so that a readable model is not listed as
    // needing no memory.
    info.RequiredMemGB = std::round(EstimateGGUFMemoryGiB(bytes, facts->KVBytesPerToken, context) * 10) / 10;
    if (info.RequiredMemGB <= 0) info.RequiredMemGB = 0.1;
  }
  return info;
}

}  // namespace

// Trimming makes " cloud " and "cloud" share one account. Code that stores a key has to build the
// account here too, or the lookup by manifest name will not find it.
std::string EndpointKeyAccount(std::string_view model_name) {
  return runtime::EndpointAPIKeyAccount(base::TrimSpace(model_name));
}

// ---- Requests ----

base::Status ValidateImportedModelRequest(std::string_view name, std::string_view type, std::string_view main_path,
                                          std::string_view mmproj_path, std::string_view dflash_path,
                                          const std::vector<std::string>& existing) {
  // The order decides which error the user sees: name, clash and type are settled before any file
  // is touched.
  const std::string trimmed = base::TrimmedCopy(name);
  if (trimmed.empty()) return Refused("import_name_required", "name is required");
  if (auto st = NameClash(trimmed, existing); !st) return st;
  // Local files have no embedding type, although endpoints do.
  if (type != "multimodal" && type != "text-generation") return Refused("import_type_unsupported", fmt::format("unsupported local model type: {}", type));
  if (auto st = StatPath(base::TrimmedCopy(main_path)); !st) return st;
  // A projector path given with a text model is not checked. The draft file below is checked for
  // both types, and an empty draft path passes.
  if (type == "multimodal") {
    if (auto st = ValidateMMProjPair(main_path, mmproj_path); !st) return st;
  }
  return ValidateDFlashPair(main_path, dflash_path);
}

base::Status ValidateOpenAICompatibleRequest(const std::vector<std::string>& existing,
                                             const OpenAICompatibleImportRequest& req) {
  // The checks stop at the first failure, so a request with a taken name and a bad URL reports the
  // name.
  const std::string name = base::TrimmedCopy(req.Name);
  if (name.empty()) return Refused("import_name_required", "name is required");
  if (auto st = NameClash(name, existing); !st) return st;
  // An empty type is allowed because BuildOpenAICompatibleManifest turns it into text generation.
  // The type is compared untrimmed, so " embedding" is refused.
  if (!req.Type.empty() && req.Type != "embedding" && req.Type != "multimodal" && req.Type != "text-generation") {
    return Refused("import_type_unsupported", fmt::format("unsupported openai-compatible model type: {}", req.Type));
  }
  if (base::TrimSpace(req.ModelID).empty()) return Refused("import_model_id_required", "model_id is required");
  const std::string url = base::TrimmedCopy(req.BaseURL);
  if (url.empty()) return Refused("import_base_url_required", "base_url is required");
  auto parsed = runtime::ParseEndpointURL(url);
  if (!parsed) return Refused("import_base_url_invalid", "base_url must be a valid http(s) URL");
  // Reached by addresses that parse but use another scheme, such as ftp; an address without a
  // scheme fails at the parse above.
  if (parsed->scheme != "http" && parsed->scheme != "https") return Refused("import_base_url_invalid", "base_url must use http or https");
  // The key goes with every request: in clear text only to this machine.
  if (!base::TrimSpace(req.APIKey).empty() && parsed->scheme == "http" &&
      !runtime::IsLoopbackHost(parsed->host)) {
    // A key of blanks counts as no key, the same test that sets "api_key_configured" in the
    // manifest, so the two agree on whether a key was given.
    return Refused("import_base_url_needs_https",
                   "base_url must use https when an api_key is given, unless the host is loopback");
  }
  return base::Ok();
}

// ---- Shared steps ----

std::string paramString(const base::Json& params, std::string_view key) {
  // Reads a parameter of whatever JSON kind as trimmed text. Absent, null and blank values all
  // come back as "", so callers need a single emptiness test for the three.
  if (!params.is_object()) return {};
  auto it = params.find(std::string(key));
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return base::TrimmedCopy(it->get<std::string>());
  if (it->is_number_float()) return base::TrimmedCopy(base::FormatFloat(it->get<double>()));
  // Integers, booleans, arrays and objects come out as their JSON text: 8192 gives "8192" and true
  // gives "true".
  return base::TrimmedCopy(it->dump());
}

// Puts the name in both languages first, then lays the given texts over it. For the name "x" and
// the texts {"en": " Foo ", "fr": ""} the result is zh "x" and en "Foo": a blank text neither
// replaces a default nor adds a language.
LocalizedText ensureDisplayName(const LocalizedText& given, std::string_view name) {
  const std::string n = base::TrimmedCopy(name);
  LocalizedText out = {{"zh", n}, {"en", n}};
  for (const auto& [lang, text] : given) {
    if (!base::TrimSpace(text).empty()) out[lang] = base::TrimmedCopy(text);
  }
  return out;
}

// Overlays the given texts as ensureDisplayName does, but with a separate default for each
// language, so zh and en are present whatever the record holds.
LocalizedText ensureDescription(const LocalizedText& given, std::string_view zh, std::string_view en) {
  LocalizedText out = {{"zh", std::string(zh)}, {"en", std::string(en)}};
  for (const auto& [lang, text] : given) {
    if (!base::TrimSpace(text).empty()) out[lang] = base::TrimmedCopy(text);
  }
  return out;
}

LocalizedText ensureImportedDisplayName(const Record& r) {
  // The name the person typed, in every language: the file's metadata name
  // (and the one older imports saved from it) would list the model under a
  // name that chat, the API and the other pages do not know.
  return ensureDisplayName({}, r.Name);
}

// Builds on a copy of the detected parameters; the builder's keys come later and win over detected
// ones of the same name. A key added here has to be added to IsBuilderKey as well.
base::Json manifestParameters(const Record& r) {
  // Detected parameters that are null or not an object are replaced by {}, because assigning by
  // string key to an array or a number throws.
  base::Json p = r.DetectedParameters.is_object() ? r.DetectedParameters : base::Json::object();
  p["import_source"] = "gguf";
  p["origin"] = "imported";
  p["import_mode"] = "external_ref";
  p["source_main_path"] = r.MainGGUFPath;
  p["maingguf"] = PathBase(r.MainGGUFPath);
  if (!base::TrimSpace(r.MMProjPath).empty()) {
    p["source_mmproj_path"] = r.MMProjPath;
    // The path above is saved for either type so that RecordFromManifest can restore it, but only
    // a multimodal model gets the key that names its projector.
    if (r.Type == "multimodal") p["mmproj"] = PathBase(r.MMProjPath);
  }
  if (!base::TrimSpace(r.DFlashPath).empty()) {
    p["source_dflash_path"] = r.DFlashPath;
    // While the draft file is missing, its path stays and the draft settings are left out. The
    // model still works without it, and the settings come back by themselves once the file does.
    if (FileExists(r.DFlashPath)) {
      p["supports_dflash"] = true;
      p["dflash"] = PathBase(r.DFlashPath);
      p["dflash_gpu_layers"] = 99;
      p["dflash_draft_min"] = 0;
      p["dflash_draft_max"] = 2;
    }
  }
  // Comes last so that it sees the finished set. It is what turns a detected "enable_thinking"
  // into a "reasoning_control" entry.
  return runtime::NormalizeReasoningControlParameters(p);
}

// ---- GGUF ----

manifest::ModelManifest BuildSyntheticManifest(Record r) {
  // r was taken by value, so normalising it leaves the caller's record alone.
  normalizeRecord(r);
  manifest::ModelManifest m;
  m.name = r.Name;
  m.version = "local";
  m.type = r.Type;
  m.source_type = manifest::kModelSourceTypeLocal;
  m.author = "Local Import";
  m.display_name = ensureImportedDisplayName(r);
  m.description = ensureDescription(r.Description, "本地导入 GGUF 模型", "Imported local GGUF model");
  m.architectures = std::vector<manifest::ModelArchitecture>{
      ImportArchitecture("gguf", ImportXPU("gpu", kLlamaCpp, /*variants=*/true))};
  m.scenarios = {"chat", "summary"};
  m.parameters = manifestParameters(r);
  // Fractions of a second are lost here: 05:06:07.89+01:00 is saved as 05:06:07+01:00, so a
  // rebuilt record matches the original to the second only.
  m.created_at = CreatedAtText(r.ImportedAt);
  return m;
}

// Has three outcomes: nullopt for a manifest that is not a GGUF import, an error for one that
// claims to be but has no main path, and otherwise the record.
base::Result<std::optional<Record>> RecordFromManifest(const manifest::ModelManifest& m) {
  if (!m.parameters.is_object()) return std::optional<Record>();
  std::string source = base::ToLowerASCII(paramString(m.parameters, "import_source"));
  // Manifests written before the source marker existed.
  if (source.empty() && base::EqualFold(paramString(m.parameters, "origin"), "imported") &&
      !paramString(m.parameters, "source_main_path").empty()) {
    source = "gguf";
  }
  if (source != "gguf") return std::optional<Record>();
  Record r;
  r.MainGGUFPath = paramString(m.parameters, "source_main_path");
  // Only manifests with the explicit marker can end here, since the fallback for older ones
  // already requires the path.
  if (r.MainGGUFPath.empty()) return base::Err("imported GGUF manifest {} missing source_main_path", m.name);
  r.MMProjPath = paramString(m.parameters, "source_mmproj_path");
  r.DFlashPath = paramString(m.parameters, "source_dflash_path");
  r.Name = m.name;
  r.Type = m.type;
  r.Runtime = kLlamaCpp;
  r.DisplayName = m.display_name;
  r.Description = m.description;
  // A missing or unreadable date is not an error; ImportedAt then keeps its default.
  if (auto t = base::ParseRFC3339(base::TrimSpace(m.created_at))) r.ImportedAt = *t;
  r.DetectedParameters = base::Json::object();
  for (const auto& [k, v] : m.parameters.items()) {
    // Leaves out what manifestParameters will write again, so those values are worked out afresh
    // from the files as they are now.
    if (!IsBuilderKey(k)) r.DetectedParameters[k] = v;
  }
  return std::optional<Record>(std::move(r));
}

base::Result<runtime::ModelInfo> BuildRuntimeModelInfo(Record r, std::string_view vendor) {
  normalizeRecord(r);
  // A record that breaks the rules is an error to the caller, while missing files below still give
  // a listed model with status "error".
  if (auto st = validateRecord(r); !st) return tl::unexpected(st.error());
  if (!FileExists(r.MainGGUFPath)) {
    return GGUFModelInfo(r, vendor, /*missing=*/true, ensureImportedDisplayName(r),
                         ensureDescription(r.Description, "本地导入 GGUF 模型（源文件缺失）",
                                           "Imported local GGUF model (source missing)"));
  }
  // Checked again at each build because the projector may have gone since the import. Just the
  // outcome is used; the reason for the failure is dropped.
  if (r.Type == "multimodal" && !ValidateMMProjPair(r.MainGGUFPath, r.MMProjPath)) {
    return GGUFModelInfo(r, vendor, /*missing=*/true, ensureImportedDisplayName(r),
                         ensureDescription(r.Description, "本地导入多模态 GGUF 模型（mmproj 缺失）",
                                           "Imported multimodal GGUF model (mmproj missing)"));
  }
  return GGUFModelInfo(r, vendor, /*missing=*/false, ensureImportedDisplayName(r),
                       ensureDescription(r.Description, "本地导入 GGUF 模型", "Imported local GGUF model"));
}

base::Result<std::optional<runtime::ModelInfo>> BuildRuntimeModelInfoFromManifest(const manifest::ModelManifest& m,
                                                                                 std::string_view vendor) {
  auto rec = RecordFromManifest(m);
  if (!rec) return tl::unexpected(rec.error());
  // rec holds a result around an optional: the first test was for failure, this one is for "not a
  // GGUF import". Only after both may the record itself be taken out.
  if (!*rec) return std::optional<runtime::ModelInfo>();
  auto info = BuildRuntimeModelInfo(std::move(**rec), vendor);
  if (!info) return tl::unexpected(info.error());
  return std::optional<runtime::ModelInfo>(std::move(*info));
}

// ---- Endpoints ----

manifest::ModelManifest BuildOpenAICompatibleManifest(const OpenAICompatibleImportRequest& req) {
  const std::string name = base::TrimmedCopy(req.Name);
  const std::string model_id = base::TrimmedCopy(req.ModelID);
  // Trailing slashes are stripped after the trim, so a base URL ending in "/v1///" is saved ending
  // in "/v1".
  std::string url = base::TrimmedCopy(req.BaseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string type = req.Type.empty() ? std::string(manifest::kModelTypeTextGeneration) : req.Type;

  base::Json params = base::Json::object();
  params["import_source"] = kOpenAICompatible;
  params["origin"] = "imported";
  params["import_mode"] = "external_ref";
  params["base_url"] = url;
  params["model_id"] = model_id;
  params["api_key_configured"] = !base::TrimSpace(req.APIKey).empty();
  if (req.ContextSize > 0) params["context_size"] = req.ContextSize;
  // A control that is absent or not understood, such as type "bogus", does not fail the import;
  // the default for the model id is used instead.
  if (auto control = runtime::NormalizeReasoningControl(req.ReasoningControl)) {
    params["reasoning_control"] = *control;
  } else {
    params["reasoning_control"] = runtime::DefaultReasoningControlForModelID(model_id);
  }

  manifest::ModelManifest m;
  m.name = name;
  m.version = "external";
  m.type = type;
  m.source_type = manifest::kModelSourceTypeCloud;
  m.author = "Cloud Import";
  m.display_name = ensureDisplayName(req.DisplayName, name);
  m.description = ensureDescription(req.Description, "OpenAI 兼容云端模型", "OpenAI-compatible cloud model");
  if (type == manifest::kModelTypeEmbedding) {
    m.scenarios = {"embedding"};
  } else if (type == manifest::kModelTypeTextGeneration || type == manifest::kModelTypeMultimodal) {
    m.scenarios = {"chat", "summary"};
  }
  m.architectures = std::vector<manifest::ModelArchitecture>{
      ImportArchitecture(kOpenAICompatible, ImportXPU("cloud", kOpenAICompatible, /*variants=*/false))};
  m.parameters = std::move(params);
  m.created_at = CreatedAtText(base::Time::Now());
  return m;
}

base::Result<std::optional<runtime::ModelInfo>> BuildOpenAICompatibleRuntimeModelInfo(
    const manifest::ModelManifest& m, platform::Keyring* keyring) {
  // Manifests of other kinds are turned away before anything is read from the keyring.
  if (!m.parameters.is_object() ||
      base::ToLowerASCII(paramString(m.parameters, "import_source")) != kOpenAICompatible) {
    return std::optional<runtime::ModelInfo>();
  }
  if (paramString(m.parameters, "base_url").empty() || paramString(m.parameters, "model_id").empty()) {
    return base::Err("imported openai-compatible manifest {} missing base_url or model_id", m.name);
  }
  // Two copies part here: completed gets the key and becomes the in-memory manifest, while params
  // below is built without it and is what gets shown. Keep the status keys the same in both.
  manifest::ModelManifest completed = m;
  bool has_key = false;
  // An "api_key" in the manifest itself takes precedence, and the keyring is then not asked. It is
  // the presence of the key that counts, not its value.
  for (const auto& [k, v] : m.parameters.items()) has_key = has_key || k == "api_key";
  // Where the key is kept, for the page: the system's store or the file.
  std::string kept_in;
  if (!has_key && keyring != nullptr) {
    const std::string account = EndpointKeyAccount(m.name);
    // A failed lookup and an empty key are treated alike, as no key held, so a keyring error does
    // not keep the model from being listed.
    if (auto key = keyring->Get(kCredentialService, account); key && !key->empty()) {
      completed.parameters["api_key"] = *key;
      kept_in = keyring->KeptIn(kCredentialService, account);
      if (kept_in.empty()) kept_in = "keyring";
    }
  }
  base::Json params = base::Json::object();
  bool key_configured = false;
  for (const auto& [k, v] : completed.parameters.items()) {
    // Folds case, so a spelling such as "API_KEY" is kept out of the shown parameters too and
    // still counts as a configured key.
    if (base::EqualFoldASCII(k, "api_key")) {
      key_configured = key_configured || !paramString(completed.parameters, k).empty();
      continue;
    }
    // Status keys saved earlier are dropped here and worked out again below from what is held now.
    if (k == "api_key_configured" || k == "api_key_kept_in" || k == "api_key_lost") continue;
    params[k] = v;
  }
  // What the manifest said at import is no word on what is held now: a key
  // the store lost is not claimed, and is said to be lost, to be entered again.
  params["api_key_configured"] = key_configured;
  const auto given = m.parameters.find("api_key_configured");
  // Lost means the manifest says true and no key is held. An endpoint imported without a key has
  // false there, so it is not reported as lost; a value that is not a boolean does not count
  // either.
  const bool lost = !key_configured && given != m.parameters.end() && given->is_boolean() && given->get<bool>();
  completed.parameters["api_key_configured"] = key_configured;
  completed.parameters.erase("api_key_kept_in");
  completed.parameters.erase("api_key_lost");
  if (lost) {
    params["api_key_lost"] = true;
    completed.parameters["api_key_lost"] = true;
  }
  if (!kept_in.empty()) {
    params["api_key_kept_in"] = kept_in;
    completed.parameters["api_key_kept_in"] = kept_in;
  }
  params = runtime::NormalizeReasoningControlParameters(params);

  const manifest::Platform p = manifest::CurrentPlatform();
  runtime::ModelInfo info;
  info.Name = m.name;
  info.Version = m.version;
  info.Type = m.type;
  info.Capabilities = m.capabilities;
  info.Icon = m.icon;
  info.Author = m.author;
  info.InferenceEngines = {kOpenAICompatible};
  info.SourceType = "cloud";
  info.Origin = "imported";
  info.ImportMode = "external_ref";
  info.DisplayName = ensureDisplayName(m.display_name, m.name);
  info.Description = ensureDescription(m.description, "OpenAI 兼容云端模型", "OpenAI-compatible cloud model");
  info.Status = "installed";
  info.Arch = p.arch;
  info.OS = p.os;
  info.Vendor = "cloud";
  auto created = base::ParseRFC3339(base::TrimSpace(m.created_at));
  // An unreadable date falls back to the present moment, whereas a GGUF record leaves the time at
  // its default.
  info.InstallTime = created ? *created : base::Time::Now();
  info.Parameters = std::move(params);
  info.RuntimeInfo.Name = m.name;
  info.RuntimeInfo.InferenceEngine = kOpenAICompatible;
  // An endpoint is reported as running from the outset, while a GGUF record starts as "stopped".
  info.RuntimeInfo.RunStatus = "running";
  info.RuntimeInfo.InstallStatus = "installed";
  // completed, key included, is moved away here, so later code has to read it through
  // info.Manifest, as the next call does.
  info.Manifest = std::make_shared<const manifest::ModelManifest>(std::move(completed));
  runtime::ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), "cloud");
  return std::optional<runtime::ModelInfo>(std::move(info));
}

}  // namespace brindell::manager::localmodel
