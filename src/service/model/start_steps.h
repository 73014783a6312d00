// The steps of a model start that need nothing of the service: the
// llama.cpp defaults (cache types, context size, device lists), the image
// capability and offload rules, the matching of saved launch settings, the
// llama.cpp override layer and the hardware-suggestion merge, and the option
// records of the speech and retrieval models. The model service composes
// them; the tests call them one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/text/json.h"
#include "manager/modelrecord/modelrecord.h"
#include "runtime/contract/types.h"
#include "runtime/options/options.h"
#include "runtime/options/type_options.h"
#include "service/model/start_types.h"
#include "utils/gpu/gpu_info.h"

namespace brindell::service::model {

// ---- llama.cpp start defaults ----

// The model's KV-cache recommendation for a GPU vendor: the record's own,
// else the manifest's (by vendor, then plain), trimmed and lower-cased;
// "f16" when none is a valid cache type.
std::string recommendedKvQuantForModelVendor(std::string_view vendor, const runtime::ModelInfo& model);
// Whether a variant's list of cache types admits value (absent, empty or
// unreadable lists admit everything; an empty value never passes).
bool cacheQuantAllowedByList(std::string_view value, const base::Json& list);
// The cache type a variant can run for the model: the recommendation only
// when the variant lists its types, leaves "f16" out and lists it; else "f16".
// runtime_info is the llama.cpp runtime's description, or an error.
std::string recommendedKvQuantForVariantInfo(std::string_view variant, const std::string& recommendation,
                                             const base::Result<runtime::RuntimeInfo>& runtime_info);
// Fills empty cache types (K with cache_type, V with K) and marks them automatic.
void ensureLlamaCppDefaultCacheTypes(runtime::ChatModelOptions* options, std::string_view cache_type);
// The catalogue's "context_size" when it reads as a positive whole number, else 4096.
std::int64_t effectiveContextSizeFromModelInfo(const runtime::ModelInfo& model);
// "cpu", "selected", or "auto" for anything else.
std::string normalizeGPUDeviceModeForStart(std::string_view mode);
// Items trimmed, blanks dropped, joined with ",".
std::string normalizeCommaListForStart(std::string_view list);
// The GPU device rules of the llama.cpp settings applied to options.
void applyLlamaCppGPUSettings(runtime::ChatModelOptions* options, const runtime::Config& settings);

// ---- Image starts ----

inline constexpr std::uint64_t kImageOffloadThresholdBytes = 12ULL * 1024 * 1024 * 1024;
inline constexpr std::string_view kCustomImageModelDir = "custom_zimage_models";

// The capability of an image start: the request (trimmed), else the first
// the model serves of "text-to-image", "image-edit", "image-to-image"; empty
// for other model types or a model serving none.
base::Result<std::string> resolveImageStartCapability(std::string_view requested, const runtime::ModelInfo& model);
// Whether engine can serve capability in an image start.
bool imageEngineServesCapability(std::string_view engine, std::string_view capability);
// A relative path text cleaned with "/" separators ("\" read as "/"); "." for nothing.
std::string cleanSlashPath(std::string_view path);
// Whether path (relative to install_dir unless absolute) names an existing file.
bool imageDiffusionModelOptionExists(const std::string& install_dir, std::string_view path);
// 1 for an unknown kind, 2 integrated, 3 discrete or external (unknown kinds classified by name first).
int imageGPUKindPriority(const utils::gpu::DxGPUInfo& adapter);
bool imageGPUVendorMatches(std::string_view vendor, const utils::gpu::DxGPUInfo& adapter);
// The adapter an image start runs on: not software, of the vendor ("all" or
// empty for any), highest kind priority, then most dedicated memory, then name.
std::optional<utils::gpu::DxGPUInfo> preferredImageOffloadGPU(const utils::gpu::AdapterMap& adapters,
                                                              std::string_view vendor);
// Free dedicated memory from the counters, the budget or the total; nullopt when none is known.
std::optional<std::uint64_t> imageGPUFreeDedicatedMemory(const utils::gpu::DxGPUInfo& adapter);
// The offload default for the adapters: on for an integrated adapter or
// less than 12 GiB free; nullopt when no decision can be made.
std::optional<bool> imageOffloadToCPUDefaultForAdapters(const base::Result<utils::gpu::AdapterMap>& adapters,
                                                        std::string_view vendor);
// Sets OffloadToCPU on "sd-cpp" starts: the body's value, else for
// text-to-image and image-to-image the hardware default when it decides.
void applyImageStartOffloadPreference(runtime::ImageModelOptions* options, std::string_view capability,
                                      std::string_view engine, const std::optional<startModelImageBody>& body,
                                      const std::function<std::optional<bool>()>& hardware_default);

// ---- Chat starts ----

// The 40 llama.cpp chat start keys compared with saved launch settings.
const std::vector<std::string>& chatStartParamKeys();
// The saved settings' variant: named, else the option, else the SSD-cache flag's; "" when none.
std::string launchConfigLlamaCppVariant(const std::optional<manager::modelrecord::LaunchConfig>& settings);
bool modelInfoSupportsInferenceEngine(std::string_view engine, const runtime::ModelInfo& model);
// Whether saved settings were made for this model and engine (and, on
// llama.cpp, a variant the request allows and the model admits).
bool launchConfigMatchesModel(const std::optional<manager::modelrecord::LaunchConfig>& settings,
                              std::string_view engine, std::string_view variant, const runtime::ModelInfo& model);
// "model <name> does not allow llama.cpp variant <quoted>" when the model does not admit it.
base::Status validateLlamaCppVariantForStart(std::string_view variant, const runtime::ModelInfo& model);
// The caller's overrides over options; an explicit value removes its automatic mark.
void applyStartModelLlamaCppBody(runtime::ChatModelOptions* options, const startModelLlamaCppBody* body);
// The hardware suggestion's keys over options.
void mergeHardwareIntoChatOptions(runtime::ChatModelOptions* options, const base::Json& suggestion);
// The built-in chat defaults with the catalogue parameters over them.
runtime::ChatModelOptions chatOptionsFromDefaultsAndParameters(const runtime::ModelInfo& model);

// ---- Speech, music and retrieval starts ----

// Fixed defaults overlaid by the body's positive (or, for the device, non-negative) values.
runtime::ASRModelOptions asrStartOptions(const std::optional<startModelASRBody>& body);
runtime::TTSModelOptions ttsStartOptions(const std::optional<startModelTTSBody>& body);
// Backend "auto", the model's parameters, then the body's map, key by key.
runtime::AudioCppModelOptions audioCppStartModelOptions(const runtime::ModelInfo& model,
                                                        const std::optional<base::Json>& body);
// Embedding: the parameters; reranking: 512/10/32 under the parameters.
base::Result<std::shared_ptr<runtime::ModelOptions>> newRetrievalModelOptions(const runtime::ModelInfo& model);

}  // namespace brindell::service::model
