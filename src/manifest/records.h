// The three manifest documents that describe what the platform can install:
// ModelManifest (one model and its downloads per platform and vendor),
// RuntimeManifest (one inference engine and its builds) and AppManifest (a
// companion desktop application). Read through Loader (loader.h), converted
// with codec.h; the operations here are pure and hold no state.
#pragma once

#include "base/text/text.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "manifest/nullable.h"

namespace brindell::manifest {

// Language code ("en", "zh") → text.
using LocalizedText = std::map<std::string, std::string>;
// Inference parameters: name → any JSON value, keys kept sorted.
using Parameters = base::Json;

// String enumerations. The values are those the system tests, normalises or ships.
using ModelType = std::string;
inline constexpr char kModelTypeTextGeneration[] = "text-generation";
inline constexpr char kModelTypeMultimodal[] = "multimodal";
inline constexpr char kModelTypeVisualLanguage[] = "visual-language";
inline constexpr char kModelTypeImageGeneration[] = "image-generation";
inline constexpr char kModelTypeEmbedding[] = "embedding";
inline constexpr char kModelTypeReranking[] = "reranking";
inline constexpr char kModelTypeASR[] = "asr";
inline constexpr char kModelTypeTTS[] = "tts";
inline constexpr char kModelTypeOCR[] = "ocr";
inline constexpr char kModelTypeAudioGeneration[] = "audio-generation";

using ModelSelectionScope = std::string;
inline constexpr char kModelSelectionScopeGeneral[] = "general";
inline constexpr char kModelSelectionScopeSpecialized[] = "specialized";

using ModelSourceType = std::string;
inline constexpr char kModelSourceTypeLocal[] = "local";
inline constexpr char kModelSourceTypeCloud[] = "cloud";

using AgentToolTier = std::string;
inline constexpr char kAgentToolTierLow[] = "low";
inline constexpr char kAgentToolTierMid[] = "mid";
inline constexpr char kAgentToolTierHigh[] = "high";

using ModelCapability = std::string;
inline constexpr char kCapabilityAgentWork[] = "agent-work";
inline constexpr char kCapabilityTextToSpeech[] = "text-to-speech";
inline constexpr char kCapabilitySpeechToText[] = "speech-to-text";
inline constexpr char kCapabilityTranscription[] = "transcription";
inline constexpr char kCapabilityTranslation[] = "translation";
inline constexpr char kCapabilityOCR[] = "ocr";
inline constexpr char kCapabilityImageToText[] = "image-to-text";
inline constexpr char kCapabilityDocumentParse[] = "document-parse";
inline constexpr char kCapabilitySpeechToSpeech[] = "speech-to-speech";
inline constexpr char kCapabilityVoiceClone[] = "voice-clone";
inline constexpr char kCapabilityTextToImage[] = "text-to-image";
inline constexpr char kCapabilityImageToImage[] = "image-to-image";
inline constexpr char kCapabilityAudioGeneration[] = "audio-generation";
inline constexpr char kCapabilityTextToMusic[] = "text-to-music";

// The vendor value that serves any hardware vendor.
inline constexpr char kVendorAll[] = "all";

// Keys of ModelXPU::downloads in the shipped manifests.
inline constexpr char kDownloadKeyModelScope[] = "model_scope";
inline constexpr char kDownloadKeyHuggingFace[] = "hugging_face";
inline constexpr char kDownloadKeyGitHub[] = "github";
inline constexpr char kDownloadKeyDirectURL[] = "direct_url";

// Hardware needs of a model or runtime build; amounts in bytes.
struct Requirements {
  std::int64_t min_ram = 0;
  std::int64_t min_vram = 0;
  std::int64_t min_disk = 0;
  std::int64_t recommended_ram = 0;
  std::int64_t recommended_vram = 0;
  std::string os_version_min;
  std::string os_version_max;
  bool operator==(const Requirements&) const = default;
};

// One downloadable file of a model.
struct DownloadSource {
  std::string url;
  std::optional<std::int64_t> file_size;
  std::string sha_256;    // lower-case hex; may be empty
  std::string file_name;  // relative path inside the model folder
  std::string type;
  bool operator==(const DownloadSource&) const = default;
};

// One file of an installed model, for validation.
struct ModelFile {
  std::string path;
  std::optional<std::int64_t> size;
  std::string sha_256;
  bool required = false;
  std::string type;
  bool operator==(const ModelFile&) const = default;
};

struct PlaygroundFeatures {
  bool speakerSelection = false;
  bool voiceClone = false;
  bool instructionVoice = false;
  bool emotionControl = false;
  bool referenceAudio = false;
  bool waveform = false;
  bool subtitles = false;
  bool operator==(const PlaygroundFeatures&) const = default;
};

struct PlaygroundOptionSchema {
  LocalizedText label;
  base::Json value;  // null when absent
  bool operator==(const PlaygroundOptionSchema&) const = default;
};

struct PlaygroundParameterSchema {
  std::string id;
  LocalizedText label;
  std::string group;
  std::string type;
  base::Json default_value;  // JSON key "default"; null when absent
  std::vector<PlaygroundOptionSchema> options;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  bool required = false;
  bool operator==(const PlaygroundParameterSchema&) const = default;
};

// The try-out page of a model.
struct PlaygroundManifest {
  std::string modality;
  bool streaming = false;
  bool realtime = false;
  PlaygroundFeatures features;
  std::vector<PlaygroundParameterSchema> parameters;
  bool operator==(const PlaygroundManifest&) const = default;
};

// One vendor/processor variant of a model platform.
struct ModelXPU {
  std::string vendor;  // "all" serves any vendor
  std::string type;    // "cpu", "gpu", "npu" or "cloud"
  std::string model_id;
  std::vector<std::string> inference_engines;
  std::vector<std::string> llama_cpp_variants;
  // Download source key ("model_scope", "hugging_face", ...) → files in fetch order.
  Nullable<std::map<std::string, std::vector<DownloadSource>>> downloads;
  Requirements requirements;
  std::string runtime_version;
  Parameters parameters;  // object or null; overrides the manifest's parameters
  bool operator==(const ModelXPU&) const = default;
};

// One operating system and processor architecture of a model.
struct ModelArchitecture {
  std::string arch;  // "amd64" or "arm64"
  std::string os;    // "windows", "linux" or "darwin"
  Nullable<std::vector<ModelXPU>> xpus;
  std::vector<std::string> inference_engines;
  std::string format;
  std::string quantization;
  bool operator==(const ModelArchitecture&) const = default;
};

// The architecture and XPU entry that MatchPlatform chose; both null when none.
// The pointers refer into the manifest that was asked.
struct PlatformMatch {
  const ModelArchitecture* architecture = nullptr;
  const ModelXPU* xpu = nullptr;
  explicit operator bool() const { return xpu != nullptr; }
};

struct ModelManifest {
  std::string name;
  std::vector<std::string> aliases;
  std::string version;
  ModelType type;
  ModelSelectionScope selection_scope;
  ModelSourceType source_type;
  std::vector<ModelCapability> capabilities;
  std::optional<PlaygroundManifest> playground;
  Nullable<LocalizedText> display_name;
  Nullable<LocalizedText> description;
  std::string icon;
  Nullable<std::vector<ModelArchitecture>> architectures;
  std::vector<std::string> tags;
  std::vector<std::string> scenarios;
  double parameter_count = 0;  // billions
  bool is_moe = false;
  std::int64_t num_experts = 0;
  std::int64_t active_experts = 0;
  double active_parameters = 0;  // billions
  std::string recommended_kv_quant;
  std::map<std::string, std::string> recommended_kv_quant_by_vendor;
  AgentToolTier agent_tool_tier;
  Parameters parameters;  // object or null
  std::vector<ModelFile> files;
  std::string author;
  std::string license;
  std::string created_at;
  std::string updated_at;
  std::string checksum;

  bool operator==(const ModelManifest&) const = default;

  // The first architecture entry for os/arch (case-insensitive) that has an
  // XPU for vendor, else one for "all"; an exact vendor wins over "all"
  // within the same architecture entry.
  PlatformMatch MatchPlatform(std::string_view os, std::string_view arch, std::string_view vendor) const;
  // A copy of the matched XPU's engine list; fails with
  // "runtime not specified for model: <name>" when no XPU matches or its list is empty.
  base::Result<std::vector<std::string>> ResolveInferenceEngine(std::string_view os, std::string_view arch,
                                                                std::string_view vendor) const;
  // The manifest's parameters with the XPU's laid over them (the XPU wins).
  Parameters MergedParameters(const ModelXPU* xpu) const;
  // True iff capabilities holds c exactly.
  bool HasCapability(std::string_view c) const;
  // The KV-cache type to use for vendor: the per-vendor value when valid,
  // else the model default when valid, else "f16"; trimmed and lower-cased.
  std::string ResolveRecommendedKvQuant(std::string_view vendor) const;
  // True iff n equals the name or an alias exactly.
  bool MatchesName(std::string_view n) const;
};

// True iff v (trimmed, lower-cased) is one of the twelve KV-cache types.
bool isValidRecommendedKvQuant(std::string_view v);
// "specialized" for that text (trimmed, any case), "general" for anything else.
ModelSelectionScope NormalizeModelSelectionScope(std::string_view s);
// "low", "mid" or "high" (trimmed, any case); the empty string otherwise.
AgentToolTier NormalizeAgentToolTier(std::string_view s);
// Appends the "chat" scenario to a general chat-type model that lacks it.
// Does nothing for nullptr.
void NormalizeImportedModelScenarios(ModelManifest* m);

// Archive locations of a runtime or app build.
struct DownloadSources {
  std::string model_scope;
  bool operator==(const DownloadSources&) const = default;
};

struct Dependency {
  std::string name;
  std::string version;
  bool operator==(const Dependency&) const = default;
};

// Lifecycle command texts; "{dest}" and "{archive}" are placeholders.
struct RuntimeCommands {
  std::string install;
  std::string uninstall;
  std::string start;
  std::string stop;
  bool operator==(const RuntimeCommands&) const = default;
};

// One downloadable runtime build.
struct XPUVersion {
  std::string version;
  DownloadSources downloads;
  std::int64_t file_size = 0;
  std::string sha_256;
  std::string variant_id;
  LocalizedText display_name;
  std::vector<std::string> feature_tags;
  std::vector<std::string> cache_quant_types;
  bool manual_install = false;
  std::string created_at;
  std::string updated_at;
  bool operator==(const XPUVersion&) const = default;
};

// One vendor/processor build family of a runtime.
struct XPU {
  std::string vendor;
  std::string type;
  std::optional<std::string> cuda_backend;
  std::optional<std::string> rocm_backend;
  std::optional<std::string> opencl_backend;
  std::optional<std::string> metal_backend;
  Nullable<std::vector<XPUVersion>> versions;  // newest suitable entry first
  Requirements requirements;
  bool operator==(const XPU&) const = default;
};

struct Architecture {
  std::string arch;
  std::string os;
  Nullable<std::vector<XPU>> xpus;
  bool operator==(const Architecture&) const = default;
};

struct RuntimeManifest {
  std::string name;
  LocalizedText description;
  Nullable<std::vector<Architecture>> architectures;  // empty: every platform
  std::vector<Dependency> dependencies;
  RuntimeCommands commands;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RuntimeManifest&) const = default;

  // True iff the runtime is usable on os/arch for vendor: no architectures at
  // all, or a matching architecture entry with XPUs of which one is for vendor
  // or "all", or vendor is itself "all".
  bool MatchPlatformVendor(std::string_view os, std::string_view arch, std::string_view vendor) const;
};

struct UIModeDef {
  std::string type;
  Nullable<LocalizedText> label;
  std::string command;
  std::int64_t port = 0;
  std::string path;
  bool primary = false;
  bool operator==(const UIModeDef&) const = default;
};

struct AppVersion {
  std::string version;
  DownloadSources downloads;
  std::int64_t file_size = 0;
  std::string sha_256;
  std::string executable;  // program path inside the install folder
  std::string post_install;
  std::string created_at;
  // The application's own uninstaller, relative to the install folder; when
  // empty only the well-known names at the folder's top are tried.
  std::string uninstaller;
  bool operator==(const AppVersion&) const = default;
};

struct AppArchitecture {
  std::string arch;
  std::string os;
  Nullable<std::vector<AppVersion>> versions;  // first entry is the latest
  bool operator==(const AppArchitecture&) const = default;
};

struct ModelDependency {
  std::string type;
  bool required = false;
  bool operator==(const ModelDependency&) const = default;
};

struct ConfigOverrideSpec {
  std::string method;
  std::string target;
  std::string format;
  Nullable<std::map<std::string, std::string>> mappings;
  bool operator==(const ConfigOverrideSpec&) const = default;
};

struct AppManifest {
  std::string name;
  Nullable<LocalizedText> display_name;
  Nullable<LocalizedText> description;
  std::string icon;
  std::string homepage;
  std::string author;
  std::string license;
  std::vector<std::string> channels;  // empty: every channel; "*": any channel
  Nullable<std::vector<UIModeDef>> ui_modes;
  Nullable<std::vector<AppArchitecture>> architectures;
  std::vector<ModelDependency> model_dependencies;
  std::vector<ConfigOverrideSpec> config_overrides;
  std::string data_dir;
  std::vector<std::string> tags;
  std::string created_at;
  std::string updated_at;

  bool operator==(const AppManifest&) const = default;

  // The first version of the first architecture entry for os/arch
  // (case-insensitive), or nullptr; later entries are never consulted.
  const AppVersion* GetLatestVersion(std::string_view os, std::string_view arch) const;
  // That version's executable, or "".
  std::string GetExecutable(std::string_view os, std::string_view arch) const;
  // True iff channel is offered: no channel list, or a listed "*", or a
  // listed channel equal to the trimmed channel ignoring case.
  bool SupportsChannel(std::string_view channel) const;
};

// Case-insensitive comparison used by the platform and vendor matching.
using base::EqualFold;

// The JSON fields of each record, in the order the documents write them (see
// base/text/fields.h). kOmitEmpty fields are left out at their zero value; a
// Nullable list or map is written null until it is given a value.
inline constexpr unsigned kOmit = base::kOmitEmpty;

template <class V>
void Fields(V& v, Requirements& r) {
  v("min_ram", r.min_ram, kOmit);
  v("min_vram", r.min_vram, kOmit);
  v("min_disk", r.min_disk, kOmit);
  v("recommended_ram", r.recommended_ram);
  v("recommended_vram", r.recommended_vram);
  v("os_version_min", r.os_version_min, kOmit);
  v("os_version_max", r.os_version_max, kOmit);
}

template <class V>
void Fields(V& v, DownloadSource& r) {
  v("url", r.url);
  v("file_size", r.file_size, kOmit);
  v("sha_256", r.sha_256);
  v("file_name", r.file_name);
  v("type", r.type, kOmit);
}

template <class V>
void Fields(V& v, ModelFile& r) {
  v("path", r.path);
  v("size", r.size, kOmit);
  v("sha_256", r.sha_256);
  v("required", r.required);
  v("type", r.type, kOmit);
}

template <class V>
void Fields(V& v, PlaygroundFeatures& r) {
  v("speakerSelection", r.speakerSelection, kOmit);
  v("voiceClone", r.voiceClone, kOmit);
  v("instructionVoice", r.instructionVoice, kOmit);
  v("emotionControl", r.emotionControl, kOmit);
  v("referenceAudio", r.referenceAudio, kOmit);
  v("waveform", r.waveform, kOmit);
  v("subtitles", r.subtitles, kOmit);
}

template <class V>
void Fields(V& v, PlaygroundOptionSchema& r) {
  v("label", r.label, kOmit);
  v("value", r.value, base::kAnyJson);
}

template <class V>
void Fields(V& v, PlaygroundParameterSchema& r) {
  v("id", r.id);
  v("label", r.label, kOmit);
  v("group", r.group, kOmit);
  v("type", r.type);
  v("default", r.default_value, base::kAnyJson | kOmit);
  v("options", r.options, kOmit);
  v("min", r.min, kOmit);
  v("max", r.max, kOmit);
  v("step", r.step, kOmit);
  v("required", r.required, kOmit);
}

template <class V>
void Fields(V& v, PlaygroundManifest& r) {
  v("modality", r.modality);
  v("streaming", r.streaming);
  v("realtime", r.realtime);
  v("features", r.features);
  v("parameters", r.parameters, kOmit);
}

template <class V>
void Fields(V& v, ModelXPU& r) {
  v("vendor", r.vendor);
  v("type", r.type);
  v("model_id", r.model_id, kOmit);
  v("inference_engines", r.inference_engines, kOmit);
  v("llama_cpp_variants", r.llama_cpp_variants, kOmit);
  v("downloads", r.downloads);
  v("requirements", r.requirements);
  v("runtime_version", r.runtime_version, kOmit);
  v("parameters", r.parameters, kOmit);
}

template <class V>
void Fields(V& v, ModelArchitecture& r) {
  v("arch", r.arch);
  v("os", r.os);
  v("xpus", r.xpus);
  v("inference_engines", r.inference_engines, kOmit);
  v("format", r.format, kOmit);
  v("quantization", r.quantization, kOmit);
}

template <class V>
void Fields(V& v, ModelManifest& r) {
  v("name", r.name);
  v("aliases", r.aliases, kOmit);
  v("version", r.version);
  v("type", r.type);
  v("selection_scope", r.selection_scope, kOmit);
  v("source_type", r.source_type, kOmit);
  v("capabilities", r.capabilities, kOmit);
  v("playground", r.playground, kOmit);
  v("display_name", r.display_name);
  v("description", r.description);
  v("icon", r.icon, kOmit);
  v("architectures", r.architectures);
  v("tags", r.tags, kOmit);
  v("scenarios", r.scenarios, kOmit);
  v("parameter_count", r.parameter_count);
  v("is_moe", r.is_moe);
  v("num_experts", r.num_experts);
  v("active_experts", r.active_experts);
  v("active_parameters", r.active_parameters);
  v("recommended_kv_quant", r.recommended_kv_quant, kOmit);
  v("recommended_kv_quant_by_vendor", r.recommended_kv_quant_by_vendor, kOmit);
  v("agent_tool_tier", r.agent_tool_tier, kOmit);
  v("parameters", r.parameters, kOmit);
  v("files", r.files, kOmit);
  v("author", r.author, kOmit);
  v("license", r.license, kOmit);
  v("created_at", r.created_at, kOmit);
  v("updated_at", r.updated_at, kOmit);
  v("checksum", r.checksum, kOmit);
}

template <class V>
void Fields(V& v, DownloadSources& r) {
  v("model_scope", r.model_scope, kOmit);
}

template <class V>
void Fields(V& v, Dependency& r) {
  v("name", r.name);
  v("version", r.version);
}

template <class V>
void Fields(V& v, RuntimeCommands& r) {
  v("install", r.install, kOmit);
  v("uninstall", r.uninstall, kOmit);
  v("start", r.start, kOmit);
  v("stop", r.stop, kOmit);
}

template <class V>
void Fields(V& v, XPUVersion& r) {
  v("version", r.version);
  v("downloads", r.downloads);
  v("file_size", r.file_size);
  v("sha_256", r.sha_256);
  v("variant_id", r.variant_id, kOmit);
  v("display_name", r.display_name, kOmit);
  v("feature_tags", r.feature_tags, kOmit);
  v("cache_quant_types", r.cache_quant_types, kOmit);
  v("manual_install", r.manual_install, kOmit);
  v("created_at", r.created_at, kOmit);
  v("updated_at", r.updated_at, kOmit);
}

template <class V>
void Fields(V& v, XPU& r) {
  v("vendor", r.vendor);
  v("type", r.type);
  v("cuda_backend", r.cuda_backend, kOmit);
  v("rocm_backend", r.rocm_backend, kOmit);
  v("opencl_backend", r.opencl_backend, kOmit);
  v("metal_backend", r.metal_backend, kOmit);
  v("versions", r.versions);
  v("requirements", r.requirements);
}

template <class V>
void Fields(V& v, Architecture& r) {
  v("arch", r.arch);
  v("os", r.os);
  v("xpus", r.xpus);
}

template <class V>
void Fields(V& v, RuntimeManifest& r) {
  v("name", r.name);
  v("description", r.description, kOmit);
  v("architectures", r.architectures);
  v("dependencies", r.dependencies, kOmit);
  v("commands", r.commands);
  v("created_at", r.created_at, kOmit);
  v("updated_at", r.updated_at, kOmit);
}

template <class V>
void Fields(V& v, UIModeDef& r) {
  v("type", r.type);
  v("label", r.label);
  v("command", r.command, kOmit);
  v("port", r.port, kOmit);
  v("path", r.path, kOmit);
  v("primary", r.primary, kOmit);
}

template <class V>
void Fields(V& v, AppVersion& r) {
  v("version", r.version);
  v("downloads", r.downloads);
  v("file_size", r.file_size);
  v("sha_256", r.sha_256);
  v("executable", r.executable);
  v("post_install", r.post_install, kOmit);
  v("created_at", r.created_at, kOmit);
  v("uninstaller", r.uninstaller, kOmit);
}

template <class V>
void Fields(V& v, AppArchitecture& r) {
  v("arch", r.arch);
  v("os", r.os);
  v("versions", r.versions);
}

template <class V>
void Fields(V& v, ModelDependency& r) {
  v("type", r.type);
  v("required", r.required);
}

template <class V>
void Fields(V& v, ConfigOverrideSpec& r) {
  v("method", r.method);
  v("target", r.target, kOmit);
  v("format", r.format, kOmit);
  v("mappings", r.mappings);
}

template <class V>
void Fields(V& v, AppManifest& r) {
  v("name", r.name);
  v("display_name", r.display_name);
  v("description", r.description);
  v("icon", r.icon, kOmit);
  v("homepage", r.homepage, kOmit);
  v("author", r.author, kOmit);
  v("license", r.license, kOmit);
  v("channels", r.channels, kOmit);
  v("ui_modes", r.ui_modes);
  v("architectures", r.architectures);
  v("model_dependencies", r.model_dependencies, kOmit);
  v("config_overrides", r.config_overrides, kOmit);
  v("data_dir", r.data_dir, kOmit);
  v("tags", r.tags, kOmit);
  v("created_at", r.created_at, kOmit);
  v("updated_at", r.updated_at, kOmit);
}

}  // namespace brindell::manifest
