// The records that describe a model, where and how it runs, an installed
// runtime, an install step and a catalogue query. Runtimes fill them, the
// inference manager caches them and the HTTP API and the web panel read them
// as JSON, so their keys, key order and omission rules are fixed here.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::manifest {
struct ModelManifest;
struct RuntimeManifest;
}  // namespace brindell::manifest

namespace brindell::platform {
class Process;
}  // namespace brindell::platform

namespace brindell::runtime {

// A runtime kind name ("llama.cpp", "whisper-cpp", ...): the registry key and
// the `Type` of a RuntimeInfo.
using Name = std::string;

inline constexpr std::string_view kNameLlamaCpp = "llama.cpp";
inline constexpr std::string_view kNameFunAsrNative = "funasr-native";
inline constexpr std::string_view kNamePaddleOCR = "paddleocr";
inline constexpr std::string_view kNameMinerU = "mineru";
inline constexpr std::string_view kNameSDCpp = "sd-cpp";
inline constexpr std::string_view kNameZImageOv = "zimage-ov";
inline constexpr std::string_view kNameQwenVoiceOv = "qwen-voice-ov";
inline constexpr std::string_view kNameSherpaOnnx = "sherpa-onnx";
inline constexpr std::string_view kNameEdgeTTS = "edge-tts";
inline constexpr std::string_view kNameOpenAICompatible = "openai-compatible";
inline constexpr std::string_view kNameBrindellFree = "brindell_free";
inline constexpr std::string_view kNameBrindellNPURuntime = "brindell-npu-runtime";
inline constexpr std::string_view kNameComfyUI = "comfyui";
inline constexpr std::string_view kNameWhisperCpp = "whisper-cpp";
inline constexpr std::string_view kNameOVQwenOmni = "ov-qwen-omni";
inline constexpr std::string_view kNameAudioCpp = "audio.cpp";
// Exists as code but is never registered.
inline constexpr std::string_view kNameFoundryLocal = "foundry-local";

// True for the cloud kinds whose models run on a remote OpenAI-compatible endpoint.
inline bool IsOpenAIProxyRuntime(std::string_view engine) {
  return engine == kNameOpenAICompatible || engine == kNameBrindellFree;
}

// InstallStatusEnum values.
using InstallStatusEnum = std::string;
inline constexpr std::string_view kInstallStatusInstalled = "installed";
inline constexpr std::string_view kInstallStatusUninstalled = "uninstalled";
inline constexpr std::string_view kInstallStatusInstalling = "installing";
inline constexpr std::string_view kInstallStatusUninstalling = "uninstalling";
inline constexpr std::string_view kInstallStatusDownloading = "downloading";
inline constexpr std::string_view kInstallStatusError = "error";

// InstallStage values.
using InstallStage = std::string;
inline constexpr std::string_view kInstallStagePreparing = "preparing";
inline constexpr std::string_view kInstallStageDownloading = "downloading";
inline constexpr std::string_view kInstallStageVerifying = "verifying";
inline constexpr std::string_view kInstallStageExtracting = "extracting";
inline constexpr std::string_view kInstallStageCompleted = "completed";

// RunStatus values.
using RunStatus = std::string;
inline constexpr std::string_view kRunStatusRunning = "running";
inline constexpr std::string_view kRunStatusStopped = "stopped";
inline constexpr std::string_view kRunStatusError = "error";

// Vendor values; manifests also use "all" for an entry that fits every vendor.
using Vendor = std::string;
inline constexpr std::string_view kVendorNvidia = "nvidia";
inline constexpr std::string_view kVendorAMD = "amd";
inline constexpr std::string_view kVendorIntel = "intel";
inline constexpr std::string_view kVendorQualcomm = "qualcomm";
inline constexpr std::string_view kVendorCPU = "cpu";
inline constexpr std::string_view kVendorAll = "all";

// The llama.cpp variant the SSD-cache build ships as.
inline constexpr std::string_view kLlamaCppVariantPhison = "zezadi-zevevev";

// Language code → text ("en", "zh").
using LocalizedText = std::map<std::string, std::string>;

// JSON conventions of every record below: keys in field order; "omitted when
// empty" fields are left out at their zero value; time stamps are never
// omitted and an unset one is written "0001-01-01T00:00:00Z"; a list or map
// that is not omitted and holds nothing is written as null (the zero value).
// Untyped maps (parameters, options, meta) are JSON objects, null when absent.

// Where and how a model runs.
struct ModelRuntimeInfo {
  std::string Name;
  runtime::Name InferenceEngine;
  runtime::RunStatus RunStatus;
  InstallStatusEnum InstallStatus;
  base::Time StartTime;
  base::Time LastHealthCheck;
  std::string HealthError;  // omitted when empty
  base::Json Options;       // start options in force
  int Port = 0;
  int ContextSize = 0;
  std::string LlamaCppVariant;                       // omitted when empty
  bool SupportsVIZarizoCacheSubfolder = false;       // omitted when false
  bool SupportsVIZarizoCachePrefixBoundary = false;  // omitted when false
  bool SupportsVIZarizoCachePromptPreflight = false;  // omitted when false
  std::string RuntimeInstallPath;                    // omitted when empty
  // The child started for this model, when there is one; never serialised.
  std::shared_ptr<platform::Process> cmd;
};

// One model as the system shows it.
struct ModelInfo {
  std::string Name;
  std::string Version;
  std::vector<std::string> InferenceEngines;
  std::vector<std::string> LlamaCppVariants;  // omitted when empty
  std::string Type;
  std::string SelectionScope;    // omitted when empty
  std::string SourceType;        // omitted when empty
  std::string Origin;            // omitted when empty
  std::string ImportMode;        // omitted when empty
  std::string SourceMainPath;    // omitted when empty
  std::string SourceMMProjPath;  // omitted when empty
  std::vector<std::string> Capabilities;  // omitted when empty
  // The manifest's playground description, passed through whole; omitted when absent.
  std::shared_ptr<const base::OrderedJson> Playground;
  std::vector<std::string> Tags;       // omitted when empty
  std::vector<std::string> Scenarios;  // omitted when empty
  LocalizedText DisplayName;
  LocalizedText Description;
  InstallStatusEnum Status;
  std::string Arch;
  std::string OS;
  std::string Vendor;  // "cloud" marks a cloud model
  std::string InstallPath;
  std::int64_t FileSize = 0;
  std::string SHA256;
  base::Time InstallTime;
  base::Time LastUsed;
  base::Json Parameters;
  std::string Icon;
  std::string Author;
  ModelRuntimeInfo RuntimeInfo;
  // The manifest the record was built from; never serialised.
  std::shared_ptr<const manifest::ModelManifest> Manifest;
  double EstimatedTPS = 0;
  double FitScore = 0;        // omitted when empty
  std::string FitLevel;       // omitted when empty
  std::string RunMode;        // omitted when empty
  double RequiredMemGB = 0;   // omitted when empty
  double AvailableMemGB = 0;  // omitted when empty
  double ParameterCount = 0;
  bool IsMoE = false;
  int NumExperts = 0;
  int ActiveExperts = 0;
  double ActiveParameters = 0;
  std::string AgentToolTier;       // omitted when empty
  std::string RecommendedKvQuant;  // omitted when empty
  bool SupportsPhisonKV = false;   // omitted when false
  std::string Quantization;        // omitted when empty
  std::string CreatedAt;           // omitted when empty; as the manifest writes it
  // An uninstalled catalogue model whose manifest names no file to download
  // for this computer: its install can only fail. Omitted when false.
  bool NoDownload = false;

  // True iff the variant allow test of llama.cpp passes for LlamaCppVariants.
  bool AllowsLlamaCppVariant(std::string_view variant_id) const;
  // True only for a boolean true under "supports_mtp" in Parameters.
  bool SupportsMTP() const;
  // Listed capabilities match exactly; without a list only an
  // "image-generation" model has "text-to-image".
  bool HasCapability(std::string_view capability) const;
};

// One runtime as the system shows it (built by GetInfo).
struct RuntimeInfo {
  std::string Name;
  std::string Version;
  LocalizedText Desc;
  std::string Path;
  std::string InstallPath;
  std::string RootPath;
  runtime::Name Type;
  // Never serialised.
  std::shared_ptr<const manifest::RuntimeManifest> Manifest;
  std::vector<int> PIDs;
  base::Time StartTime;
  base::Time LastHealthCheck;
  InstallStatusEnum InstallStatus;
  base::Time InstallTime;
  std::string Os;
  std::string Arch;
  runtime::Vendor Vendor;
  std::vector<std::string> InstalledVersions;
  std::string LatestVersion;
  std::string CurrentVersion;
  bool Installable = false;
  base::Json Meta;
};

// One step of a runtime install, sent through InstallCallback.
struct InstallState {
  std::int64_t DownloadedBytes = 0;  // omitted when zero
  std::int64_t TotalBytes = 0;       // omitted when zero
  InstallStatusEnum Status;
  int Progress = 0;  // percent
  std::string Message;
  InstallStage Stage;
  std::int64_t Speed = 0;  // bytes per second
  std::string Remaining;
};

// A catalogue query, read from JSON bodies and URL query forms under the same keys.
struct ModelFilter {
  std::string Type;
  std::string Category;     // JSON: omitted when empty
  std::string Subcategory;  // JSON: omitted when empty
  std::string InferenceEngine;
  std::string Runtime;  // older name of InferenceEngine; JSON: omitted when empty
  bool Installed = false;
  std::string Arch;
  std::string OS;
  std::string Vendor;
  std::string Author;
  std::string SortMode;  // JSON: omitted when empty

  // InferenceEngine when set, else Runtime.
  std::string InferenceEngineName() const;
};

// One progress report of a model start; no JSON form.
struct ModelStartProgress {
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  // "checking_runtime", "updating_runtime", "starting_model", "running".
  std::string Stage;
  InstallStage RuntimeStage;
  runtime::Name Runtime;
  std::string VariantID;
  int Progress = 0;
  std::int64_t Speed = 0;
};

// JSON forms. Readers are lenient: a missing key or a value of the wrong type
// leaves the field at its zero value, numbers may be integers or floats, and
// a time that does not parse as RFC 3339 stays zero.
void to_json(base::OrderedJson& j, const ModelRuntimeInfo& v);
void to_json(base::OrderedJson& j, const ModelInfo& v);
void to_json(base::OrderedJson& j, const RuntimeInfo& v);
void to_json(base::OrderedJson& j, const InstallState& v);
void to_json(base::OrderedJson& j, const ModelFilter& v);
void from_json(const base::Json& j, ModelRuntimeInfo& v);
void from_json(const base::Json& j, ModelInfo& v);
void from_json(const base::Json& j, RuntimeInfo& v);
void from_json(const base::Json& j, InstallState& v);
void from_json(const base::Json& j, ModelFilter& v);

// A filter from URL query values; "installed" reads as a boolean ("1", "t",
// "true", "0", "f", "false" in any of their usual spellings; empty is false),
// anything else is an error naming the value.
base::Result<ModelFilter> ModelFilterFromForm(const std::map<std::string, std::string>& form);

// llama.cpp's variant allow test: ids are trimmed and an empty id or "mtp"
// means "standard"; an empty list allows only "standard", otherwise the id
// must equal one entry exactly.
bool LlamaCppVariantAllowed(const std::vector<std::string>& allowed, std::string_view variant_id);
// The variant id as the allow test compares it (trimmed; "" and "mtp" → "standard").
std::string NormalizeLlamaCppVariantID(std::string_view variant_id);

// The text, trimmed, equals one entry ignoring case (entries are not trimmed).
bool StringsEqualFoldAny(std::string_view s, const std::vector<std::string>& list);
// The value under key as trimmed lower-case text: a text as is, another
// non-empty value in its printed form; empty when missing or empty.
std::string ParameterStringForModelSource(const base::Json& parameters, std::string_view key);

}  // namespace brindell::runtime
