/*
 * Builds a benchmark case's start options as one JSON object, layer upon layer, and turns it into
 * typed options at the end. Early layers fill gaps and later ones overwrite, so the order of calls
 * in buildBenchmarkStartOptions decides which value wins. After the launch,
 * freezeBenchmarkStartOptions takes the table the runtime reports, strips the marks for automatic
 * values and builds options that repeat the launch with fixed values. The functions keep no state
 * between calls; what they know of the machine and of saved settings comes through Inference and
 * the platform calls.
 */
#include "service/modelbenchmark/launch_options.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/text/number.h"
#include "base/text/text.h"
#include "manifest/records.h"
#include "platform/hardware/perf.h"
#include "service/modelbenchmark/inference.h"

namespace brindell::service::modelbenchmark {

namespace {

constexpr std::string_view kPhison = runtime::kLlamaCppVariantPhison;

bool isMoE(const runtime::ModelInfo& model) { return model.Manifest && model.Manifest->is_moe; }

// A blank id means "standard". "mtp" is folded into "standard" only when the flag is set; the
// lookup in recommendedBenchmarkKvQuant passes false, so there "mtp" has to match an entry of its
// own.
std::string canonicalVariant(std::string_view id, bool mtp_is_standard) {
  std::string v(base::TrimSpace(id));
  if (v.empty() || (mtp_is_standard && v == "mtp")) return "standard";
  return v;
}

std::string parameterString(const base::Json& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  return std::string(base::TrimSpace(benchmarkValueText(*it)));
}

// The model's own parameters come before the manifest's. A blank or null value counts as missing,
// so it falls through to the manifest too.
std::string modelParameterString(const char* key, const runtime::ModelInfo& model) {
  std::string v = parameterString(model.Parameters, key);
  if (v.empty() && model.Manifest) v = parameterString(model.Manifest->parameters, key);
  return v;
}

bool hasStringLaunchOption(const base::Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && !it->is_null() && !base::TrimSpace(benchmarkValueText(*it)).empty();
}

// A blank value is never written, so a later hasStringLaunchOption still reports the key as
// missing.
void fillStringLaunchOption(base::Json& options, const char* key, const std::string& value) {
  if (hasStringLaunchOption(options, key) || base::TrimSpace(value).empty()) return;
  options[key] = value;
}

// Presence of the key is what counts: an explicit null stays as it is, whereas
// fillStringLaunchOption would replace it.
void setIfAbsent(base::Json& options, const char* key, base::Json value) {
  if (!options.contains(key)) options[key] = std::move(value);
}

// Starts from the defaults for the model's type and lays the map over them, so keys the map lacks
// keep those defaults. A map that is no object leaves the defaults alone.
std::shared_ptr<runtime::ChatModelOptions> typedOptions(const runtime::ModelInfo& model, const base::Json& map) {
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions(model.Type));
  if (map.is_object()) chat->FromMap(map);
  return chat;
}

}  // namespace

bool benchmarkParamKeyAllowed(std::string_view key) {
  // The size must match the number of names: a larger one would leave empty entries at the end,
  // and the empty key would then be allowed.
  static constexpr std::array<std::string_view, 39> kAllowed = {
      "batch_size",       "cache_ram",          "cont_batching",          "context_size",
      "dflash_draft_max", "dflash_draft_min",   "dflash_gpu_layers",      "do_sample",
      "draft_max",        "draft_min",          "dram_experts_cached_gb", "dram_kv_offload_gb",
      "enable_dflash",    "enable_phison_aicache", "enable_thinking",     "frequency_penalty",
      "gpu_layers",       "ignore_eos",         "max_tokens",             "min_p",
      "mtp_draft_max",    "mtp_speculative_decoding", "ngram_speculative_decoding", "no_kv_offload",
      "no_mmap",          "parallel",           "phison_params_auto",     "presence_penalty",
      "repeat_penalty",   "seed",               "spec_ngram_size_n",      "ssd_kv_offload_gb",
      "temperature",      "threads",            "threads_batch",          "top_k",
      "top_p",            "ubatch_size",        "vram_experts_cached_gb"};
  return std::find(kAllowed.begin(), kAllowed.end(), key) != kAllowed.end();
}

std::string benchmarkValueText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  if (v.is_null()) return "";
  // Arrays and objects become their JSON text, so they never count as blank: an empty array gives
  // "[]".
  return v.dump();
}

std::vector<base::Json> benchmarkVariantEntries(const base::Json& meta) {
  std::vector<base::Json> out;
  if (!meta.is_object()) return out;
  auto it = meta.find("variants");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

base::Json benchmarkBaseLaunchOptions(const std::string& variant_id, const runtime::ModelInfo& model) {
  // The trip through typed options and back gives later layers a map with the typed defaults and
  // key names already in it. Variant and type are written afterwards so that they win over
  // whatever the model's parameters say.
  base::Json map = typedOptions(model, model.Parameters)->ToMap();
  if (!map.is_object()) map = base::Json::object();
  map["llama_cpp_variant"] = variant_id;
  map["type"] = model.Type;
  return map;
}

// The model's own recommendation comes first, then the manifest's for this GPU vendor, then f16. A
// name that fails validation also ends as f16, so the result can be used without a further check.
std::string benchmarkRecommendedKvQuantForModel(const runtime::ModelInfo& model, const std::string& vendor) {
  std::string v(base::TrimSpace(model.RecommendedKvQuant));
  if (v.empty()) v = model.Manifest ? model.Manifest->ResolveRecommendedKvQuant(vendor) : "f16";
  if (!runtime::ValidateLlamaCppCacheQuantType(v)) return "f16";
  return runtime::NormalizeLlamaCppCacheQuantType(v);
}

bool benchmarkCacheQuantAllowedByList(const std::string& type, const base::Json* list) {
  const std::string t = runtime::NormalizeLlamaCppCacheQuantType(type);
  if (t.empty()) return false;
  // A missing, malformed or empty list means the variant states no limit, so the type is allowed.
  // Only a list with entries can refuse one.
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_array()) return true;
  if (list->empty()) return true;
  for (const auto& e : *list) {
    // Case and outer spaces are ignored: the type f16 matches an entry " F16 ".
    if (e.is_string() && base::EqualFoldASCII(base::TrimSpace(e.get<std::string>()), t)) return true;
  }
  return false;
}

// Prefers f16 wherever the variant allows it, so the model's recommendation matters only when the
// variant's list leaves f16 out. With the list ["q8_0"] and the recommendation q8_0 the result is
// q8_0; with ["f16", "q8_0"] it is f16. Without an inference, runtime information or a matching
// variant it is f16 as well.
std::string recommendedBenchmarkKvQuant(Inference* inference, const std::string& variant_id,
                                        const runtime::ModelInfo& model) {
  if (inference == nullptr) return "f16";
  const std::string candidate = benchmarkRecommendedKvQuantForModel(model, inference->DetectVendor());
  auto info = inference->GetRuntimeFullInfo(std::string(runtime::kNameLlamaCpp));
  if (!info) return "f16";
  const std::string wanted = canonicalVariant(variant_id, false);
  for (const auto& e : benchmarkVariantEntries(info->Meta)) {
    auto id = base::GetString(e, "variant_id");
    // The first entry with the wanted id decides; later entries with the same id are not looked
    // at.
    if (!id || std::string(base::TrimSpace(*id)) != wanted) continue;
    auto list_it = e.find("cache_quant_types");
    const base::Json* list = list_it == e.end() ? nullptr : &*list_it;
    if (benchmarkCacheQuantAllowedByList("f16", list)) return "f16";
    if (benchmarkCacheQuantAllowedByList(candidate, list)) return candidate;
    return "f16";
  }
  return "f16";
}

// Fills the two cache types and marks each one filled here with an "_auto" key, which
// applyBenchmarkKeptLaunchOptions removes when a saved value takes its place.
void applyBenchmarkDefaultCacheTypes(base::Json& options, const std::string& recommended) {
  std::string type = runtime::NormalizeLlamaCppCacheQuantType(recommended);
  if (type.empty() || !runtime::ValidateLlamaCppCacheQuantType(type)) type = "f16";
  auto blank = [&](const char* key) {
    auto it = options.find(key);
    return it == options.end() || it->is_null() || base::TrimSpace(benchmarkValueText(*it)).empty();
  };
  if (blank("cache_type_k")) {
    options["cache_type_k"] = type;
    options["cache_type_k_auto"] = true;
  }
  if (blank("cache_type_v")) {
    // K is settled first because V copies it. A model that sets only cache_type_k to q8_0 gets
    // q8_0 for V too, not the recommended type, and only V is marked as automatic.
    options["cache_type_v"] = benchmarkValueText(options["cache_type_k"]);
    options["cache_type_v_auto"] = true;
  }
}

// Does nothing for other variants. These values fill gaps only, so the model's parameters stand,
// and saved settings or the caller's overrides can still replace them later.
void applyBenchmarkPhisonDefaults(base::Json& options, const std::string& variant_id,
                                  const runtime::ModelInfo& model) {
  if (base::TrimSpace(variant_id) != kPhison) return;
  setIfAbsent(options, "gpu_layers", 99);
  setIfAbsent(options, "ssd_kv_offload_gb", -1);
  setIfAbsent(options, "dram_kv_offload_gb", 0);
  // The expert cache sizes are set for mixture-of-experts models alone; other models keep whatever
  // the map already holds for them.
  if (isMoE(model)) {
    setIfAbsent(options, "vram_experts_cached_gb", 32);
    setIfAbsent(options, "dram_experts_cached_gb", 0);
  }
}

void applyBenchmarkFixedLaunchDefaults(base::Json& options) {
  // The processors this program may use: a count beyond them is refused.
  const int limit = platform::ProcessorLimit();
  // A positive processor limit wins over the machine's count, and the result is at least 1. With a
  // limit of 8 on a machine of 16 logical processors it is 8; with a limit of 0 it is 16.
  const std::int64_t threads = std::max(1, limit > 0 ? limit : platform::LogicalProcessorCount());
  setIfAbsent(options, "gpu_layers", 99);
  setIfAbsent(options, "batch_size", 2048);
  setIfAbsent(options, "ubatch_size", 512);
  setIfAbsent(options, "threads", threads);
  setIfAbsent(options, "threads_batch", threads);
  setIfAbsent(options, "parallel", 1);
  setIfAbsent(options, "no_mmap", false);
  setIfAbsent(options, "cont_batching", false);
  setIfAbsent(options, "no_kv_offload", false);
}

// Overwrites what earlier layers set, saved settings included, so that cases differ by their own
// context and request values.
void applyBenchmarkContextAndRequestOptions(base::Json& options, std::int64_t context_size, const RunConfig& config) {
  const RequestConfig& r = config.Request;
  options["context_size"] = context_size;
  options["stream"] = true;
  // A MaxTokens below 1 counts as not given and becomes 8192.
  options["max_tokens"] = r.MaxTokens < 1 ? 8192 : r.MaxTokens;
  // Zero means not given here: a Temperature of 0 leaves the earlier layer's value in place. To
  // force 0, set temperature through the shared parameters, which are laid on later.
  if (r.Temperature > 0) options["temperature"] = r.Temperature;
  if (r.TopP > 0) options["top_p"] = r.TopP;
  if (r.RepeatPenalty > 0) options["repeat_penalty"] = r.RepeatPenalty;
  if (r.TopK > 0) options["top_k"] = r.TopK;
  if (r.Seed != 0) options["seed"] = r.Seed;
}

void applyBenchmarkKeptLaunchOptions(base::Json& options, const base::Json& kept) {
  if (!kept.is_object()) return;
  // What a case measures stays the case's: its context, variant and requests.
  auto case_owned = [](std::string_view key) {
    for (std::string_view own : {"context_size", "llama_cpp_variant", "type", "stream", "max_tokens"}) {
      // The "_auto" mark of an owned key is owned as well: context_size_auto is skipped with
      // context_size, while a longer name that merely starts the same is not.
      if (key == own || (base::HasPrefix(key, own) && key.substr(own.size()) == "_auto")) return true;
    }
    return false;
  };
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    const std::string& key = it.key();
    if (key.empty() || key.front() == '_' || case_owned(key)) continue;
    options[key] = it.value();
    // A value the person set is not one the benchmark filled in.
    if (!base::HasSuffix(key, "_auto") && !kept.contains(key + "_auto")) options.erase(key + "_auto");
  }
}

// Existing non-blank file names are kept, so a second call changes nothing that is already
// complete. Multimodal models must end up with a maingguf; a missing mmproj is no error.
base::Status fillBenchmarkModelLaunchOptions(base::Json* options, const runtime::ModelInfo& model) {
  if (options == nullptr) return base::Err("launch options are nil");
  if (!model.Type.empty()) (*options)["type"] = model.Type;
  if (model.Type == "multimodal") {
    fillStringLaunchOption(*options, "maingguf", modelParameterString("maingguf", model));
    fillStringLaunchOption(*options, "mmproj", modelParameterString("mmproj", model));
    if (!hasStringLaunchOption(*options, "maingguf")) {
      return base::Err("multimodal model {} missing maingguf parameter", base::Quote(model.Name));
    }
  }
  return base::Ok();
}

// The layers run from weakest to strongest: model parameters, cache and Phison defaults, saved
// settings or else fixed defaults, context and request, shared parameters, variant overrides.
// Moving a call changes which value wins.
base::Result<runtime::ModelStartOptions> buildBenchmarkStartOptions(const base::Context& ctx, Inference* inference,
                                                                    const std::string& variant_id,
                                                                    std::int64_t context_size,
                                                                    const runtime::ModelInfo& model,
                                                                    const RunConfig& config) {
  // A context that has already ended stops the work before the manager is asked for anything.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  base::Json map = benchmarkBaseLaunchOptions(variant_id, model);
  applyBenchmarkDefaultCacheTypes(map, recommendedBenchmarkKvQuant(inference, variant_id, model));
  applyBenchmarkPhisonDefaults(map, variant_id, model);
  // A model the person has started is measured as they start it; the
  // benchmark's own defaults are for a model that has never run.
  const base::Json kept = inference != nullptr ? inference->KeptLaunchOptions(model.Name) : base::Json();
  // An empty object counts as no saved settings, so the fixed defaults apply. With saved settings
  // those defaults are left out altogether, even for keys the settings do not name.
  if (kept.is_object() && !kept.empty()) {
    applyBenchmarkKeptLaunchOptions(map, kept);
  } else {
    applyBenchmarkFixedLaunchDefaults(map);
  }
  applyBenchmarkContextAndRequestOptions(map, context_size, config);
  if (auto st = fillBenchmarkModelLaunchOptions(&map, model); !st) return tl::unexpected(st.error());
  // Keys outside the allow-list are refused when the run is accepted; a
  // stored configuration that still holds one never reaches the launch.
  auto overlay = [&](const AnyMap& params) {
    for (const auto& [key, value] : params) {
      if (base::TrimSpace(key).empty() || !benchmarkParamKeyAllowed(base::TrimSpace(key))) continue;
      map[key] = value;
    }
  };
  overlay(config.SharedParams);
  // Overrides come after the shared parameters: with a shared top_k of 40 and an override of 20
  // for this variant, the launch gets 20. Since context_size is on the allow-list, either layer
  // can also replace the case's context size.
  if (auto it = config.VariantOverrides.find(variant_id); it != config.VariantOverrides.end()) overlay(it->second);
  if (auto st = fillBenchmarkModelLaunchOptions(&map, model); !st) return tl::unexpected(st.error());
  auto chat = typedOptions(model, map);
  // Makes sure the typed options carry a context size even when reading the map left it unset.
  if (!chat->ContextSize) chat->ContextSize = context_size;
  runtime::ModelStartOptions out;
  out.Options = chat;
  out.InferenceEngine = std::string(runtime::kNameLlamaCpp);
  out.LlamaCppVariant = variant_id;
  out.SkipLaunchHistory = true;
  return out;
}

bool benchmarkParamsAutoDetectionRequested(const runtime::ModelStartOptions& options, const std::string& variant_id) {
  if (!options.Options) return false;
  if (base::TrimSpace(variant_id) != kPhison) return false;
  base::Json map = options.Options->ToMap();
  auto it = map.find("phison_params_auto");
  // Only a real boolean true asks for detection; a missing key or a value of another type counts
  // as no.
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

std::pair<std::int64_t, bool> positiveBenchmarkInt(const base::Json& v) {
  // Going through text lets the number 32 and the string "32" both give {32, true}, while 0 and -1
  // give {0, false}.
  auto n = base::ParseInt<std::int64_t>(base::TrimSpace(benchmarkValueText(v)));
  if (!n || *n <= 0) return {0, false};
  return {*n, true};
}

// Turns the launched table into plain fixed values and validates them. The values come from the
// launch, but engine, variant, image capability and the history flag come from the options it was
// built with.
base::Result<std::pair<AnyMap, runtime::ModelStartOptions>> freezeBenchmarkStartOptions(
    const runtime::ModelStartOptions& built, bool auto_detected, const runtime::ModelInfo& model,
    const runtime::ModelRuntimeInfo& launched) {
  if (!built.Options) return base::Err("benchmark start options are missing");
  base::Json source = launched.Options;
  if (!source.is_object() || source.empty()) {
    // The built options hold the request for detection and not its outcome, so they cannot stand
    // in for a missing report here. Without detection they can.
    if (auto_detected) return base::Err("Phison auto-detection completed without effective launch parameters");
    source = built.Options->ToMap();
  }
  const bool moe_check = auto_detected && isMoE(model);
  if (moe_check) {
    // This mark shows that the runtime detected the value itself. It has to be read from the
    // source, since the loop below drops the "_auto" keys.
    auto it = source.find("vram_experts_cached_gb_auto");
    if (it == source.end() || !it->is_boolean() || !it->get<bool>()) {
      return base::Err("Phison auto-detection completed without a detected vram_experts_cached_gb");
    }
  }
  AnyMap frozen;
  if (source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      std::string key(base::TrimSpace(it.key()));
      // Dropping the marks turns detected values into explicit ones, and without
      // phison_params_auto the frozen options no longer ask for detection. For example, gpu_layers
      // 99, cache_type_k "q8_0" and cache_type_k_auto true freeze to the first two.
      if (key.empty() || key == "phison_params_auto" || base::HasSuffix(key, "_auto")) continue;
      frozen[key] = it.value();
    }
  }
  // A table that held nothing but marks ends up empty here and is refused, as it would fix no
  // value for a relaunch.
  if (frozen.empty()) return base::Err("benchmark launch returned no effective parameters");
  if (moe_check) {
    auto it = frozen.find("vram_experts_cached_gb");
    auto [n, ok] = it == frozen.end() ? std::pair<std::int64_t, bool>{0, false} : positiveBenchmarkInt(it->second);
    if (!ok) return base::Err("Phison auto-detection completed without a positive vram_experts_cached_gb");
    // Stored back as a number, so a reported "24" is frozen as 24.
    frozen["vram_experts_cached_gb"] = n;
  }
  base::Json map = base::Json::object();
  for (const auto& [k, v] : frozen) map[k] = v;
  // Built from the frozen map alone, so the returned map and options describe the same launch;
  // keys missing from the map take the defaults for the model's type.
  auto chat = typedOptions(model, map);
  if (auto st = chat->Validate(); !st) return base::WrapErr(st.error(), "validate frozen benchmark launch parameters: {}");
  runtime::ModelStartOptions out;
  out.Options = chat;
  out.InferenceEngine = built.InferenceEngine;
  out.LlamaCppVariant = built.LlamaCppVariant;
  out.ImageCapability = built.ImageCapability;
  out.SkipLaunchHistory = built.SkipLaunchHistory;
  return std::make_pair(std::move(frozen), std::move(out));
}

}  // namespace brindell::service::modelbenchmark
