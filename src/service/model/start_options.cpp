// The start options the panel offers before a model is started: the option
// sections per model type with their defaults, whether the saved launch
// settings already equal the chat defaults, the saved settings themselves,
// and the manager's hardware-adapted llama.cpp options.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text/text.h"
#include "manager/launch.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manager/runtime_ops.h"
#include "manifest/records.h"
#include "service/model/model_service.h"
#include "service/model/start_steps.h"

namespace brindell::service::model {

namespace {

using base::Json;

// A text parameter, trimmed, when it says something; else fallback.
std::string parameterString(const Json& params, std::string_view key, std::string_view fallback) {
  // A value that is blank after trimming counts as absent, so "  " gives the fallback while " cpu
  // " gives "cpu".
  if (auto v = base::GetString(params, key)) {
    if (auto t = base::TrimSpace(*v); !t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

// The comparison ignores ASCII case, so a catalogue entry "Audio.CPP" counts; a model with no
// engines gives false.
bool HasAudioCppEngine(const runtime::ModelInfo& model) {
  return std::any_of(model.InferenceEngines.begin(), model.InferenceEngines.end(),
                     [](const std::string& e) { return base::EqualFoldASCII(e, runtime::kNameAudioCpp); });
}

// Absent keys and non-object parameters both come back as JSON null, so callers can test the type
// of the result directly without checking for presence first.
Json ParameterOrNull(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? Json() : *it;
}

}  // namespace

namespace {

// The "audio_cpp" section for the engine name.
Json audioCppStartOptions(manager::InferenceManager& inference, const std::string& engine,
                                 const runtime::ModelInfo& model) {
  // Values are layered here: the defaults for the model type, then the three fixed values below,
  // then the catalogue parameters. FromMap has to stay last, or the fixed values would overwrite
  // what the catalogue sets.
  runtime::AudioCppModelOptions o = runtime::NewAudioCppModelOptions(model.Type);
  o.Backend = "auto";
  o.Device = 0;
  o.Threads = 0;
  if (model.Parameters.is_object()) o.FromMap(model.Parameters);
  // Normalising before the comparison lets " CUDA " be offered as "cuda" and makes "AUTO" resolve
  // like "auto".
  std::string backend = base::ToLowerASCII(base::TrimSpace(o.Backend));
  // Only an unset or automatic backend is resolved from the runtime's vendor; a named backend is
  // passed on without asking the runtime. "cpu" is set first and stays for any other vendor and
  // when the runtime information can't be read.
  if (backend.empty() || backend == "auto") {
    auto info = inference.Runtimes().GetRuntimeFullInfo(engine);
    backend = "cpu";
    if (info && info->Vendor == "amd") backend = "hip";
    if (info && info->Vendor == "nvidia") backend = "cuda";
  }
  // Option maps that aren't objects are sent as null, while an empty object stays an empty object.
  auto map_or_null = [](const Json& v) { return v.is_object() ? v : Json(); };
  return Json{{"family", o.Family},
              {"task", o.Task},
              {"mode", o.Mode},
              {"backend", backend},
              {"device", o.Device},
              {"threads", o.Threads},
              {"default_request_options", map_or_null(o.DefaultRequestOptions)},
              {"load_options", map_or_null(o.LoadOptions)},
              {"session_options", map_or_null(o.SessionOptions)},
              {"live_ingest", map_or_null(o.LiveIngest)}};
}

}  // namespace

// The reply starts with fields common to all types, then each non-chat type adds its own sections
// and returns early. Only text-generation and multimodal models get past the type checks to the
// llama.cpp defaults and the history flags. A cancelled context or an unknown model ends the call
// before anything is built.
base::Result<Json> ModelService::GetModelStartOptions(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto found = inference_->GetModelInfo(name);
  if (!found) return tl::unexpected(found.error());
  // model, params and type are references into found, which therefore has to live as long as they
  // are used.
  const runtime::ModelInfo& model = *found;
  // This flag steers three things for chat models below: the context size, cache_ram and the extra
  // offload keys. Unlike the audio engine check, the match is exact.
  const bool phison = std::find(model.LlamaCppVariants.begin(), model.LlamaCppVariants.end(),
                                runtime::kLlamaCppVariantPhison) != model.LlamaCppVariants.end();
  // A model without a manifest is treated as not MoE.
  const bool moe = model.Manifest && model.Manifest->is_moe;
  const Json& params = model.Parameters;
  const std::string& type = model.Type;

  Json out = {{"model", name},
              {"type", type},
              {"is_moe", moe},
              {"inference_engines", model.InferenceEngines},
              {"supports_phison_kv", phison}};
  const std::string audio_cpp_engine(runtime::kNameAudioCpp);

  if (type == manifest::kModelTypeASR) {
    // These values are fixed: catalogue parameters don't change the "asr" section and reach an ASR
    // model's reply only through "audio_cpp".
    out["asr"] = {{"language", "zh"},          {"sample_rate", 16000},       {"format", ""},
                  {"chunk_size", 1600},        {"enable_vad", false},        {"enable_punctuation", true},
                  {"endpoint_silence_ms", 300}, {"soft_utterance_ms", 8000}, {"short_pause_ms", 160},
                  {"max_utterance_ms", 16000}, {"overlap_ms", 250},          {"nano_device", 0},
                  {"nano_threads", 4}};
    if (HasAudioCppEngine(model)) out["audio_cpp"] = audioCppStartOptions(*inference_, audio_cpp_engine, model);
    return out;
  }
  if (type == manifest::kModelTypeTTS) {
    const Json speed = ParameterOrNull(params, "speed");
    const Json rate = ParameterOrNull(params, "sample_rate");
    std::int64_t sample_rate = 24000;
    // A fractional rate is cut, not rounded: 22050.7 becomes 22050. A missing or non-numeric rate
    // leaves 24000.
    if (rate.is_number_float()) sample_rate = static_cast<std::int64_t>(rate.get<double>());
    if (rate.is_number_integer()) sample_rate = rate.get<std::int64_t>();
    // speed is written as a floating-point number even when the catalogue holds an integer, so 2
    // is offered as 2.0.
    out["tts"] = {{"speaker", parameterString(params, "speaker", "")},
                  {"speed", speed.is_number() ? speed.get<double>() : 1.0},
                  {"sample_rate", sample_rate},
                  {"backend", parameterString(params, "backend", "")},
                  {"vocoder_ep", parameterString(params, "vocoder_ep", "")}};
    if (HasAudioCppEngine(model)) out["audio_cpp"] = audioCppStartOptions(*inference_, audio_cpp_engine, model);
    return out;
  }
  if (type == manifest::kModelTypeOCR || type == manifest::kModelTypeImageGeneration) {
    out["options"] = Json::object();
    return out;
  }
  if (type == manifest::kModelTypeEmbedding || type == manifest::kModelTypeReranking) {
    out["llamacpp"] = {{"ssd_kv_offload_gb", -1}, {"dram_kv_offload_gb", 0}};
    return out;
  }
  if (type == manifest::kModelTypeAudioGeneration) {
    // For speech models the audio.cpp section is an extra, but here it is required, so a model
    // without that engine gets an error instead of a partial reply.
    if (!HasAudioCppEngine(model)) return base::Err("audio-generation model {} has no audio.cpp inference engine", name);
    // The catalogue key is "default_task_route", while the panel receives it as "task_route".
    out["music"] = {{"task_route", parameterString(params, "default_task_route", "text2music")}};
    out["audio_cpp"] = audioCppStartOptions(*inference_, audio_cpp_engine, model);
    return out;
  }
  if (type != manifest::kModelTypeTextGeneration && type != manifest::kModelTypeMultimodal) {
    return base::Err("unsupported model type: {}", type);
  }

  runtime::ChatModelOptions chat = chatOptionsFromDefaultsAndParameters(model);
  std::int64_t context_size = chat.ContextSize.value_or(4096);
  // The raw parameters are checked because chat already has built-in defaults mixed in, so its
  // ContextSize can't tell whether the catalogue set the value.
  const bool has_context = params.is_object() && params.contains("context_size");
  // A catalogue size wins over these: a phison model listing 32768 keeps it, and without one it
  // gets 13000, or 10000 when it is MoE.
  if (!has_context && phison) context_size = moe ? 10000 : 13000;
  // The cache type is asked for the "standard" variant even when the model also lists the phison
  // one, and it serves for both K and V.
  const std::string kv = recommendedKvQuantForRuntimeVariant("standard", model);
  Json llama = {{"context_size", context_size},
                {"enable_thinking", chat.EnableThinking},
                {"cache_type_k", kv},
                {"cache_type_v", kv},
                {"no_mmap", false},
                {"expert_cache_applies", moe},
                {"cache_ram", phison ? 0 : 8192}};
  // These keys are left out entirely for other models, so they don't enter the comparison with
  // saved settings either.
  if (phison) {
    llama["gpu_layers"] = 99;
    llama["gpu_layers_auto"] = true;
    llama["ssd_kv_offload_gb"] = -1;
    llama["dram_kv_offload_gb"] = 0;
    llama["phison_params_auto"] = true;
    if (moe) {
      llama["vram_experts_cached_gb"] = 32;
      llama["dram_experts_cached_gb"] = 0;
    }
  }
  out["llamacpp"] = llama;

  // From here on only the history flags are at stake. If the lookup fails or names no engine, the
  // reply goes out without them rather than as an error.
  auto engines = inference_->Lookup().GetModelSupportedEnginesForCapability(name, "");
  if (!engines || engines->empty()) return out;
  // The first installed engine is chosen, else the first in the list: with A not installed and B
  // and C installed, B is picked. The pointer refers into engines, which must outlive it.
  const manager::EngineInfo* pick = &engines->front();
  for (const auto& e : *engines) {
    if (e.installed) {
      pick = &e;
      break;
    }
  }
  if (pick->name.empty()) return out;
  // Only keys that take part in the saved-settings comparison are copied, so a key that merely
  // informs the panel can't cause a mismatch.
  Json want = Json::object();
  for (const auto& key : chatStartParamKeys()) {
    if (auto it = llama.find(key); it != llama.end()) want[key] = *it;
  }
  const auto saved = launchConfigForModel(name);
  // An empty explanation means no mismatch. The check on saved comes first because the other two
  // conditions dereference it.
  const bool matches = saved && base::TrimSpace(saved->InferenceEngine) == pick->name &&
                       manager::modelrecord::ExplainChatStartParamsMismatch(saved->Options, want, moe).empty();
  out["history_match_defaults"] = matches;
  // This is the plain opposite of the flag above, so it is also true when settings were saved but
  // differ from the defaults.
  out["first_time_defaults"] = !matches;
  return out;
}

// Having nothing to offer is a normal answer, {"found": false}: another model type, no store, no
// record or a blank engine name. Errors are kept for a cancelled context, an unknown model and a
// failed store read.
base::Result<Json> ModelService::GetLatestSuccessfulChatLaunch(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto model = inference_->GetModelInfo(name);
  if (!model) return tl::unexpected(model.error());
  const Json not_found = {{"found", false}};
  // The type is tested before the store is touched, so asking about a speech model costs no read.
  if ((model->Type != manifest::kModelTypeTextGeneration && model->Type != manifest::kModelTypeMultimodal) ||
      !launchConfigStore_) {
    return not_found;
  }
  // The result has two layers: the outer one reports a failed read, the inner one may be empty
  // when nothing was saved.
  auto saved = launchConfigStore_->GetConfig(name);
  if (!saved) return tl::unexpected(saved.error());
  if (!*saved || base::TrimSpace((*saved)->InferenceEngine).empty()) return not_found;
  const auto& cfg = **saved;
  // Starting from an empty object makes "options" an object even when the saved value is null.
  Json options = Json::object();
  if (cfg.Options.is_object()) {
    for (auto it = cfg.Options.begin(); it != cfg.Options.end(); ++it) options[it.key()] = it.value();
  }
  // The record's own variant wins over the one inside its options. Only this field is trimmed: "
  // turbo " in the options is reported as "turbo" here but stays as saved in "options".
  std::string variant(base::TrimSpace(cfg.LlamaCppVariant));
  if (variant.empty()) {
    if (auto v = base::GetString(cfg.Options, "llama_cpp_variant")) variant = std::string(base::TrimSpace(*v));
  }
  return Json{{"found", true},
              {"inference_engine", cfg.InferenceEngine},
              {"llama_cpp_variant", variant},
              {"options", options}};
}

// The model type isn't checked here; the launcher's suggestion or error is handed back unchanged.
base::Result<Json> ModelService::GetHardwareAdaptedChatOptions(const base::Context& ctx, const std::string& name,
                                                               const std::string& engine, int context_size) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto model = inference_->GetModelInfo(name);
  if (!model) return tl::unexpected(model.error());
  // Zero or a negative size means the model's own: a positive catalogue "context_size", else 4096.
  if (context_size <= 0) context_size = static_cast<int>(effectiveContextSizeFromModelInfo(*model));
  // A missing parameter is passed on as an empty string.
  auto text_param = [&](std::string_view key) {
    auto v = base::GetString(model->Parameters, key);
    return v ? *v : std::string();
  };
  const std::string kv = recommendedKvQuantForRuntimeVariant("standard", *model);
  return inference_->Launcher().SuggestHardwareAdaptedChatOptions(
      ctx, name, engine, "", context_size, text_param("maingguf"), text_param("mmproj"), kv, kv, nullptr);
}

}  // namespace brindell::service::model
