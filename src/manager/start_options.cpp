// The start options of a launch that names none: the settings of the
// model's last successful launch while they still fit, else the manifest's
// parameters over fixed defaults per model type; and the two writers that
// keep a launch's history and its settings for the next time. Also the
// hardware suggestion for chat starts: the launcher checks the model and the
// engine, then leaves the suggestion itself to the llama.cpp runtime, or to
// whatever runtime is registered under that kind and plays the role (a
// stand-in in tests).
#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/launch.h"
#include "runtime/contract/runtime.h"
#include "manifest/records.h"
#include "runtime/options/type_options.h"
#include "runtime/server/start_error.h"

namespace brindell::manager {

namespace {

// Options that leave their range or contradict each other are the caller's
// to mend: a bad request that names them, not a failed start.
base::Error InvalidOptions(const base::Error& err) {
  // Both option builders below send a failed Validate through here and keep only its message text.
  // Errors from optionsFromMap, such as an unsupported model type, do not pass this way and keep
  // their own form.
  return runtime::NewStartModelError(std::string(runtime::kStartInvalidOptions), err.message());
}


// Stamped on each launch record beside its options by recordModelLaunch. The settings written by
// saveLaunchConfig carry no such number.
constexpr int kStartOptionsVersion = 3;

// The table without the transient keys (those beginning with "_"); an
// empty object for none.
base::Json StorableOptions(const base::Json& table) {
  // Only top-level keys are tested, so a nested key that begins with "_" is kept. For example
  // {"_tmp": 1, "gpu_layers": 12} is stored as {"gpu_layers": 12}.
  base::Json out = base::Json::object();
  if (!table.is_object()) return out;
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (!base::HasPrefix(it.key(), "_")) out[it.key()] = it.value();
  }
  return out;
}

// The launch settings' variant: named, or implied by the SSD-cache flag.
std::string EffectiveSavedVariant(const modelrecord::LaunchConfig& cfg) {
  // The explicit field wins over the "llama_cpp_variant" option, and the flag is looked at only
  // when both are blank. The result may still be empty: launchConfigCompatible then reads it as
  // "standard", while startOptionsFromLaunchConfig passes the empty string on.
  std::string v(base::TrimSpace(cfg.LlamaCppVariant));
  if (v.empty()) v = optionString(cfg.Options, "llama_cpp_variant");
  if (v.empty()) {
    auto flag = base::GetBool(cfg.Options, "enable_phison_aicache");
    if (flag && *flag) v = std::string(runtime::kLlamaCppVariantPhison);
  }
  return v;
}

}  // namespace

// A missing key and a blank value both come back as "", so callers test for empty and cannot tell
// the two apart. " standard " comes back as "standard".
std::string optionString(const base::Json& table, std::string_view key) {
  auto v = base::GetString(table, key);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

// The capability on the start options themselves beats the one inside the typed image options.
// Options may be null, and its inner Options may be unset: dynamic_cast of a null pointer gives
// null, so both cases end in "".
std::string requestedImageCapability(const runtime::ModelStartOptions* options) {
  if (options == nullptr) return "";
  std::string cap(base::TrimSpace(options->ImageCapability));
  if (!cap.empty()) return cap;
  if (auto* image = dynamic_cast<const runtime::ImageModelOptions*>(options->Options.get())) {
    return std::string(base::TrimSpace(image->ImageCapability));
  }
  return "";
}

// Picks the concrete options type by model type and lets it read the table. The engine matters
// just for speech, audio and image models. Nothing is validated here; both callers first lay the
// caller's wishes over the result and then call Validate themselves.
base::Result<std::shared_ptr<runtime::ModelOptions>> optionsFromMap(const std::string& engine,
                                                                    const base::Json& table,
                                                                    const runtime::ModelInfo& model) {
  // Anything but an object, null included, counts as an empty table, so a model without parameters
  // still gets its type's defaults.
  const base::Json m = table.is_object() ? table : base::Json::object();
  const std::string& type = model.Type;
  // Shared by the speech and audio-generation branches. The model type goes into the constructor,
  // because one options class serves them all.
  auto audio_cpp = [&]() -> std::shared_ptr<runtime::ModelOptions> {
    auto o = std::make_shared<runtime::AudioCppModelOptions>(runtime::NewAudioCppModelOptions(type));
    o->FromMap(m);
    return o;
  };
  if (type == manifest::kModelTypeTextGeneration || type == manifest::kModelTypeMultimodal) {
    auto o = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions(type));
    o->FromMap(m);
    // Filled in after FromMap so that a size in the table wins; 4096 applies only when neither the
    // constructor nor the table gave one.
    if (!o->ContextSize) o->ContextSize = 4096;
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  if (type == manifest::kModelTypeEmbedding) {
    auto o = std::make_shared<runtime::EmbeddingModelOptions>(runtime::NewEmbeddingModelOptions());
    o->FromMap(m);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  if (type == manifest::kModelTypeReranking) {
    auto o = std::make_shared<runtime::RerankModelOptions>(runtime::NewRerankModelOptions());
    o->FromMap(m);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  if (type == manifest::kModelTypeASR || type == manifest::kModelTypeTTS) {
    // The engine is asked before the type here: under audio.cpp, recognition and synthesis models
    // share one options class, and only other engines have separate ones.
    if (engine == runtime::kNameAudioCpp) return audio_cpp();
    if (type == manifest::kModelTypeTTS) {
      return std::shared_ptr<runtime::ModelOptions>(
          std::make_shared<runtime::TTSModelOptions>(runtime::NewTTSModelOptions()));
    }
    auto o = std::make_shared<runtime::ASRModelOptions>(runtime::NewASRModelOptions());
    o->FromMap(m);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  if (type == manifest::kModelTypeOCR) {
    return std::shared_ptr<runtime::ModelOptions>(std::make_shared<runtime::OCRModelOptions>());
  }
  if (type == manifest::kModelTypeAudioGeneration) {
    if (engine == runtime::kNameAudioCpp) return audio_cpp();
    // No other engine has options for this type, so the launch ends here with a plain error rather
    // than with default options.
    return base::Err("audio-generation model requires audio.cpp");
  }
  if (type == manifest::kModelTypeImageGeneration) {
    // ComfyUI has its own options class; every other engine name falls through to the general
    // image options.
    if (engine == runtime::kNameComfyUI) {
      auto o = std::make_shared<runtime::ComfyUIModelOptions>(runtime::NewComfyUIModelOptions());
      o->FromMap(m);
      return std::shared_ptr<runtime::ModelOptions>(o);
    }
    auto o = std::make_shared<runtime::ImageModelOptions>(runtime::NewImageModelOptions());
    o->FromMap(m);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  return base::Err("unsupported model type: {}", type);
}

// Layers the values in order: type defaults, the manifest's parameters, the caller's engine,
// variant and capability, and last a stored custom image model. A later layer replaces an earlier
// one only where it has something to say.
base::Result<runtime::ModelStartOptions> ModelLauncher::defaultStartOptionsForModel(
    const std::string& name, const std::string& engine, const runtime::ModelStartOptions* caller,
    const runtime::ModelInfo& model) {
  auto typed = optionsFromMap(engine, model.Parameters, model);
  // Passed on as it is, since a type or engine without options is not a matter of badly chosen
  // option values.
  if (!typed) return tl::unexpected(typed.error());
  runtime::ModelStartOptions out;
  out.Options = *typed;
  out.InferenceEngine = engine;
  if (caller != nullptr) {
    if (auto e = base::TrimSpace(caller->InferenceEngine); !e.empty()) out.InferenceEngine = std::string(e);
    out.LlamaCppVariant = std::string(base::TrimSpace(caller->LlamaCppVariant));
    out.ImageCapability = std::string(base::TrimSpace(caller->ImageCapability));
  }
  if (auto* image = dynamic_cast<runtime::ImageModelOptions*>(out.Options.get())) {
    // Must come before the capability test below, because a caller who asks for image-to-image
    // over a manifest that names something else changes whether the custom selection is consulted.
    if (auto cap = requestedImageCapability(caller); !cap.empty()) image->ImageCapability = cap;
    // Notes where the diffusion model came from. This is set first and then overwritten if a
    // custom selection replaces the model.
    if (!base::TrimSpace(image->DiffusionModel).empty()) image->DiffusionModelSource = "manifest";
    // A view into image->ImageCapability, so that string must not be reassigned while the view is
    // still in use.
    const std::string_view capability = base::TrimSpace(image->ImageCapability);
    if (engine == runtime::kNameSDCpp && (capability == manifest::kCapabilityTextToImage ||
                                         capability == manifest::kCapabilityImageToImage)) {
      auto selected = image_models_->GetImageCustomModelSelection(name);
      // A selection that cannot be read does not stop the launch: it is logged and the manifest's
      // diffusion model stays in place. An empty selection has the same effect without the
      // warning.
      if (!selected) {
        if (ctx_->log_) {
          ctx_->log_->Warn("读取自定义图像模型选择失败，使用默认 diffusion_model",
                     {{"model", name}, {"error", selected.error().message()}});
        }
      } else if (auto sel = base::TrimSpace(*selected); !sel.empty()) {
        // The path is built as text under the custom model directory and normalised without
        // touching the disk, with forward slashes on every platform. A selection "sub//x.gguf"
        // becomes the directory name followed by "/sub/x.gguf".
        image->DiffusionModel =
            std::filesystem::path(std::string(kImageCustomModelDirName) + "/" + std::string(sel))
                .lexically_normal()
                .generic_string();
        image->DiffusionModelSource = "custom_selection";
      }
    }
  }
  // Last on purpose: it has to judge the values after the caller's capability and the custom
  // selection have gone in.
  if (auto st = out.Options->Validate(); !st) return tl::unexpected(InvalidOptions(st.error()));
  return out;
}

// No store and a failed read both give nullopt, so callers treat trouble with the store like a
// model that has no saved settings. Only the failed read is logged.
std::optional<modelrecord::LaunchConfig> ModelLauncher::launchConfigForModel(const std::string& name) {
  std::shared_ptr<modelrecord::LaunchConfigStore> store;
  {
    // The lock covers just the copy of the pointer. The read runs outside it, so a slow store does
    // not block others, and the copy keeps the store alive even if the member is replaced
    // meanwhile.
    std::lock_guard lock(stores_mu_);
    store = launch_config_store_;
  }
  if (!store) return std::nullopt;
  auto cfg = store->GetConfig(name);
  if (!cfg) {
    if (ctx_->log_) ctx_->log_->Warn("读取模型启动配置失败，使用默认参数", {{"model", name}, {"error", cfg.error().message()}});
    return std::nullopt;
  }
  return *cfg;
}

// Decides whether saved settings may stand in for the defaults. A blank saved name or an empty
// saved type is let through, but the engine must match in every case.
bool ModelLauncher::launchConfigCompatible(const std::optional<modelrecord::LaunchConfig>& cfg,
                                           const std::string& engine, const runtime::ModelStartOptions* caller,
                                           const runtime::ModelInfo& model) {
  if (!cfg) return false;
  const auto saved_name = base::TrimSpace(cfg->ModelName);
  if (!saved_name.empty() && saved_name != base::TrimSpace(model.Name)) return false;
  if (!cfg->ModelType.empty() && cfg->ModelType != model.Type) return false;
  if (base::TrimSpace(cfg->InferenceEngine) != base::TrimSpace(engine)) return false;
  // Variants mean something for llama.cpp alone. For other engines the one remaining question is
  // the image capability, and it counts only if the caller names one: asking for text-to-image
  // rejects settings saved for image-to-image.
  if (base::TrimSpace(engine) != runtime::kNameLlamaCpp) {
    const std::string cap = requestedImageCapability(caller);
    return cap.empty() || cap == optionString(cfg->Options, "image_capability");
  }
  std::string saved = EffectiveSavedVariant(*cfg);
  // Settings without a variant are judged as "standard". A caller who asks for "standard"
  // therefore matches them, and a caller who asks for another variant does not.
  if (saved.empty()) saved = "standard";
  const std::string wanted = caller ? std::string(base::TrimSpace(caller->LlamaCppVariant)) : std::string();
  if (!wanted.empty() && wanted != saved) return false;
  // Checked even when the caller names no variant, since the model's allowed variants may no
  // longer include the saved one.
  return runtime::LlamaCppVariantAllowed(model.LlamaCppVariants, saved);
}

// Rebuilds start options from saved settings, with the caller's engine name, variant and
// capability taking precedence. It does not repeat the compatibility check, so
// launchConfigCompatible has to come first.
base::Result<runtime::ModelStartOptions> ModelLauncher::startOptionsFromLaunchConfig(
    const std::string& engine, const runtime::ModelStartOptions* caller,
    const std::optional<modelrecord::LaunchConfig>& cfg, const runtime::ModelInfo& model) {
  if (!cfg) return base::Err("launch config is nil");
  auto typed = optionsFromMap(engine, cfg->Options, model);
  if (!typed) return tl::unexpected(typed.error());
  runtime::ModelStartOptions out;
  out.Options = *typed;
  out.InferenceEngine = engine;
  if (caller != nullptr) {
    if (auto e = base::TrimSpace(caller->InferenceEngine); !e.empty()) out.InferenceEngine = std::string(e);
  }
  if (engine == runtime::kNameLlamaCpp) {
    const auto wanted = caller ? base::TrimSpace(caller->LlamaCppVariant) : std::string_view();
    // An empty result stays empty here and is not turned into "standard".
    out.LlamaCppVariant = !wanted.empty() ? std::string(wanted) : EffectiveSavedVariant(*cfg);
  }
  if (auto* image = dynamic_cast<runtime::ImageModelOptions*>(out.Options.get())) {
    // The capability is written to both the typed options and the outer start options so that the
    // two agree. With none from the caller or the saved table, both are left alone.
    std::string cap = requestedImageCapability(caller);
    if (cap.empty()) cap = optionString(cfg->Options, "image_capability");
    if (!cap.empty()) {
      image->ImageCapability = cap;
      out.ImageCapability = cap;
    }
  }
  if (auto st = out.Options->Validate(); !st) return tl::unexpected(InvalidOptions(st.error()));
  return out;
}

// The string in the pair tells where the options came from: "launch_config" or "default". Saved
// settings can pass the compatibility check and still fail to build or validate; that is only
// logged, and the defaults are tried. An error from the defaults is final.
base::Result<std::pair<runtime::ModelStartOptions, std::string>> ModelLauncher::resolveAutomaticStartOptions(
    const std::string& name, const std::string& engine, const runtime::ModelStartOptions* caller,
    const runtime::ModelInfo& model) {
  auto cfg = launchConfigForModel(name);
  if (launchConfigCompatible(cfg, engine, caller, model)) {
    auto saved = startOptionsFromLaunchConfig(engine, caller, cfg, model);
    if (saved) return std::make_pair(std::move(*saved), std::string("launch_config"));
    if (ctx_->log_) ctx_->log_->Warn("模型启动配置不可用，使用默认参数", {{"model", name}, {"error", saved.error().message()}});
  }
  auto defaults = defaultStartOptionsForModel(name, engine, caller, model);
  if (!defaults) return tl::unexpected(defaults.error());
  return std::make_pair(std::move(*defaults), std::string("default"));
}

// The checks run from the model outward: the model must list the engine, the engine must be
// registered, and it must be enabled. Each failure has its own message.
base::Result<std::shared_ptr<runtime::Runtime>> ModelLauncher::runtimeForStartEngine(const std::string& engine_in,
                                                                                     const runtime::ModelInfo& model) {
  const std::string engine(base::TrimSpace(engine_in));
  bool declared = false;
  // Both sides are trimmed, so " llama.cpp" in the model's list matches "llama.cpp".
  for (const auto& e : model.InferenceEngines) declared = declared || base::TrimSpace(e) == engine;
  if (!declared) return base::Err("inference engine {} does not support model {}", engine, model.Name);
  auto rt = ctx_->GetRuntime(engine);
  if (!rt) return base::Err("inference engine not found: {}", engine);
  if (!(*rt)->IsEnabled()) return base::Err("inference engine not enabled: {}", engine);
  return rt;
}

// Returns "" for no usable engine, which covers missing settings, settings that no longer fit, and
// an engine that can't run this model now.
std::string ModelLauncher::latestCompatibleSuccessfulEngine(const std::string& name,
                                                            const runtime::ModelStartOptions* caller,
                                                            const runtime::ModelInfo& model) {
  auto cfg = launchConfigForModel(name);
  // The saved engine is compared with itself, so that test always passes here. What remains is the
  // name, the type, and the variant or image capability.
  if (!cfg || !launchConfigCompatible(cfg, cfg->InferenceEngine, caller, model)) return "";
  const std::string engine(base::TrimSpace(cfg->InferenceEngine));
  if (!runtimeForStartEngine(engine, model)) return "";
  return engine;
}

// Keeps failed launches as well as successful ones. A failure to save is logged and not returned,
// so history cannot turn a good launch into a failed one.
void ModelLauncher::recordModelLaunch(const std::string& engine, const base::Json& table, int port,
                                      const std::optional<base::Error>& launch_error, const runtime::ModelInfo& model) {
  std::shared_ptr<modelrecord::RecordStore> store;
  {
    std::lock_guard lock(stores_mu_);
    store = record_store_;
  }
  if (!store) return;
  const base::Time now = base::Time::Now().Local();
  modelrecord::ModelLaunchRecord r;
  // One clock reading serves both the ID and StartTime. The nanoseconds keep repeated launches of
  // one model apart.
  r.ID = model.Name + "_" + std::to_string(now.UnixNano());
  r.ModelName = model.Name;
  r.ModelType = model.Type;
  r.InferenceEngine = engine;
  r.AppVersion = BRINDELL_VERSION;
  r.StartOptionsVersion = kStartOptionsVersion;
  r.StartTime = now;
  r.Options = StorableOptions(table);
  r.Port = port;
  r.Status = launch_error ? "failed" : "success";
  if (launch_error) r.ErrorMessage = launch_error->message();
  if (auto st = store->SaveRecord(&r); !st && ctx_->log_) {
    ctx_->log_->Warn("保存模型启动记录失败", {{"model", model.Name}, {"error", st.error().message()}});
  }
}

// Takes no launch error, and what it stores is later offered as a working setup, so call it only
// after a launch has succeeded.
void ModelLauncher::saveLaunchConfig(const std::string& engine, const base::Json& table,
                                     const runtime::ModelInfo& model) {
  std::shared_ptr<modelrecord::LaunchConfigStore> store;
  {
    std::lock_guard lock(stores_mu_);
    store = launch_config_store_;
  }
  if (!store) return;
  modelrecord::LaunchConfig cfg;
  cfg.ModelName = model.Name;
  cfg.ModelType = model.Type;
  cfg.InferenceEngine = engine;
  // Copied out of the table into its own field, the first place EffectiveSavedVariant looks.
  cfg.LlamaCppVariant = optionString(table, "llama_cpp_variant");
  cfg.Options = StorableOptions(table);
  if (auto st = store->SaveConfig(&cfg); !st && ctx_->log_) {
    ctx_->log_->Warn("保存模型启动配置失败", {{"model", model.Name}, {"error", st.error().message()}});
  }
}

base::Result<base::Json> ModelLauncher::SuggestHardwareAdaptedChatOptions(
    const base::Context& ctx, const std::string& model_name, const std::string& engine, const std::string& variant,
    int context_size, const std::string& main_gguf, const std::string& mmproj, const std::string& cache_type_k,
    const std::string& cache_type_v, const base::Json* current) {
  auto model = lookup_->GetModelInfo(model_name);
  if (!model) return tl::unexpected(model.error());
  // The type is checked before the engine, so an embedding model is an error under any engine,
  // while a chat model on another engine just gets null.
  if (model->Type != manifest::kModelTypeTextGeneration && model->Type != manifest::kModelTypeMultimodal) {
    return base::Err("model type does not support chat hardware adaptation: {}", model->Type);
  }
  // An exact comparison without trimming. A null value without an error means there is no
  // suggestion to make.
  if (engine != runtime::kNameLlamaCpp) return base::Json();
  auto rt = ctx_->GetRuntime(engine);
  if (!rt) return base::Err("inference engine not registered: {}", engine);
  // The runtime may normalise the options it is given; the caller's stay as they are.
  base::Json options = current != nullptr ? *current : base::Json::object();
  // A registered runtime that lacks this role also ends in null. An advisor always gets a pointer
  // to an object or to a copy of the caller's value, never a null pointer.
  if (auto* advisor = dynamic_cast<runtime::ChatHardwareAdvisor*>(rt->get())) {
    return advisor->SuggestHardwareAdaptedChatOptions(ctx, *model, variant, context_size, main_gguf, mmproj,
                                                      cache_type_k, cache_type_v, &options);
  }
  return base::Json();
}

}  // namespace brindell::manager
