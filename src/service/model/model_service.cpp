// The model service's start road: the start body, the checks every start
// makes, the branch by model type (speech, OCR, retrieval and music here;
// chat and image in their own files), the stop, and the start-history check.
#include "service/model/model_service.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "manifest/records.h"
#include "runtime/options/type_options.h"
#include "runtime/server/option_bounds.h"
#include "service/model/start_steps.h"

namespace brindell::service::model {

// Turns a JSON start body into the option record of the model's type and hands it to the inference
// manager, which does the actual launch and stop. A start decodes the body with
// DecodeStartModelBody, looks the model up, builds its options in startOptionsForModel and ends in
// LaunchModel. A model that already runs takes a longer path: its options are planned, compared
// with those in force and checked, and it is stopped after that. CheckStartModel and
// CheckChatStartHistory read the same body through the same decoder but launch nothing. Failures
// that are the caller's mistake are marked with base::kInvalidRequestCode on the way out.
ModelService::ModelService(std::shared_ptr<manager::InferenceManager> inference,
                           std::shared_ptr<manager::modelrecord::RecordStore> records,
                           std::shared_ptr<manager::modelrecord::LaunchConfigStore> launch_configs,
                           std::shared_ptr<logger::Logger> log)
    : inference_(std::move(inference)),
      recordStore_(std::move(records)),
      launchConfigStore_(std::move(launch_configs)),
      log_(std::move(log)) {}

// ---- The start body ----

namespace {

using base::Json;

// Names the JSON kind for the "cannot unmarshal" messages. Callers rule null out beforehand (Find
// returns no pointer for it, and DecodeStartModelBody returns early), so the last line is a
// fallback.
const char* KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A floating JSON number that an integer field can take (2048.0, not 1.5).
bool IsWholeNumber(const Json& v) {
  // Integers answer false here because Int takes them before it asks. The bounds lie just inside
  // the int64 range (about 9.22e18), so the cast in Int can't overflow: 1e19 is whole but is
  // refused as mistyped. NaN fails the comparisons too.
  if (!v.is_number_float()) return false;
  const double f = v.get<double>();
  return f >= -9.2e18 && f <= 9.2e18 && f == std::trunc(f);
}

// Reads the typed keys of one JSON object; the first mistyped key is the
// failure. A null value counts as absent, as the panel sends it for unset
// fields. An engine's options object (strict: its key in the body) also
// fails on a key none of its fields reads, which would otherwise be dropped
// in silence.
class ObjectReader {
 public:
  // Keeps a reference to obj, so the parsed JSON must outlive the reader. record appears only in
  // mistyped-key messages; an empty strict switches off the unknown-key check in Done.
  ObjectReader(const Json& obj, std::string record, std::string strict = {})
      : obj_(obj), record_(std::move(record)), strict_(std::move(strict)) {}

  // Every typed read goes through here, which is how a strict reader learns its accepted keys. The
  // key is recorded before the lookup, so one sent as null still counts as known. The optional
  // overloads call Find twice; the duplicate entry does no harm, as Done only searches the list.
  const Json* Find(std::string_view key) {
    if (!strict_.empty()) read_.emplace_back(key);
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Only the first error is kept; later reads still run but can't replace it. Nothing is thrown or
  // returned here, so the caller learns of the failure from Done.
  void Mistyped(std::string_view key, const Json& v, std::string_view type) {
    if (!err_) {
      err_ = base::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v), record_,
                                     key, type));
    }
  }
  void Text(std::string_view key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        Mistyped(key, *v, "string");
      }
    }
  }
  // Separates absent from present: an absent or null key leaves out unset, while an empty string
  // sets it to "". After any error out is left alone, which is enough because Done then fails the
  // whole object.
  void Text(std::string_view key, std::optional<std::string>& out) {
    std::string s;
    if (Find(key) == nullptr) return;
    Text(key, s);
    if (!err_) out = std::move(s);
  }
  // Takes JSON integers directly and floats without a fraction, so 4096 and 4096.0 both give 4096,
  // while 0.5 or "4096" is recorded as mistyped. An absent key leaves out at the value it had
  // before.
  void Int(std::string_view key, std::int64_t& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number_integer()) {
        out = v->get<std::int64_t>();
      } else if (IsWholeNumber(*v)) {
        out = static_cast<std::int64_t>(v->get<double>());
      } else {
        Mistyped(key, *v, "int");
      }
    }
  }
  void Int(std::string_view key, std::optional<std::int64_t>& out) {
    if (Find(key) == nullptr) return;
    std::int64_t n = 0;
    Int(key, n);
    if (!err_) out = n;
  }
  // Accepts integers as well as floats, so a temperature sent as 1 reads as 1.0.
  void Float(std::string_view key, double& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number()) {
        out = v->get<double>();
      } else {
        Mistyped(key, *v, "float64");
      }
    }
  }
  void Float(std::string_view key, std::optional<double>& out) {
    if (Find(key) == nullptr) return;
    double f = 0;
    Float(key, f);
    if (!err_) out = f;
  }
  void Bool(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = Find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        Mistyped(key, *v, "bool");
      }
    }
  }
  // The object under key, when there is one.
  const Json* Object(std::string_view key) {
    const Json* v = Find(key);
    if (v != nullptr && !v->is_object()) {
      Mistyped(key, *v, "object");
      return nullptr;
    }
    return v;
  }
  // Call this after the last read: in a strict reader, a key that has not been asked for yet would
  // be reported as unknown. A recorded error wins over an unknown key, so {"context_size": "x",
  // "foo": 1} fails for the type of context_size and not for foo.
  base::Status Done() const {
    if (err_) return tl::unexpected(*err_);
    if (strict_.empty()) return base::Ok();
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (std::find(read_.begin(), read_.end(), it.key()) != read_.end()) continue;
      return base::Err(base::Error(fmt::format("unknown start option {}.{}", strict_, it.key()),
                                   std::string(kErrStartOptionUnknown)));
    }
    return base::Ok();
  }
  // Carries the result of a nested reader into this one, under the same rule that the first error
  // stays.
  void Fail(const base::Status& st) {
    if (!st && !err_) err_ = st.error();
  }

 private:
  const Json& obj_;
  std::string record_;
  std::string strict_;
  std::vector<std::string> read_;
  std::optional<base::Error> err_;
};

// The reads below are also the list of accepted llamacpp keys. A new option needs its line here,
// or a body that names it is refused: {"ctx": 1} fails with "unknown start option llamacpp.ctx".
base::Result<startModelLlamaCppBody> DecodeLlamaCppBody(const Json& obj) {
  startModelLlamaCppBody b;
  ObjectReader r(obj, "startModelLlamaCppBody", "llamacpp");
  r.Int("context_size", b.ContextSize);
  r.Bool("enable_thinking", b.EnableThinking);
  r.Int("max_tokens", b.MaxTokens);
  r.Float("temperature", b.Temperature);
  r.Float("top_p", b.TopP);
  r.Int("top_k", b.TopK);
  r.Float("repeat_penalty", b.RepeatPenalty);
  r.Float("min_p", b.MinP);
  r.Float("presence_penalty", b.PresencePenalty);
  r.Float("frequency_penalty", b.FrequencyPenalty);
  r.Int("seed", b.Seed);
  r.Bool("ignore_eos", b.IgnoreEOS);
  r.Bool("do_sample", b.DoSample);
  r.Text("cache_type_k", b.CacheTypeK);
  r.Text("cache_type_v", b.CacheTypeV);
  r.Int("gpu_layers", b.GPULayers);
  r.Int("parallel", b.Parallel);
  r.Int("batch_size", b.BatchSize);
  r.Int("ubatch_size", b.UBatchSize);
  r.Int("threads", b.Threads);
  r.Int("threads_batch", b.ThreadsBatch);
  r.Bool("no_mmap", b.NoMmap);
  r.Bool("cont_batching", b.ContBatching);
  r.Bool("no_kv_offload", b.NoKVOffload);
  r.Int("cache_ram", b.CacheRAM);
  r.Bool("disable_prompt_cache", b.DisablePromptCache);
  r.Text("gpu_device_mode", b.GPUDeviceMode);
  r.Text("gpu_devices", b.GPUDevices);
  r.Text("gpu_split_mode", b.GPUSplitMode);
  r.Text("gpu_tensor_split", b.GPUTensorSplit);
  r.Bool("ngram_speculative_decoding", b.NgramSpeculativeDecoding);
  r.Text("spec_type", b.SpecType);
  r.Int("spec_ngram_size_n", b.SpecNgramSizeN);
  r.Int("draft_min", b.DraftMin);
  r.Int("draft_max", b.DraftMax);
  r.Bool("enable_dflash", b.EnableDFlash);
  r.Text("dflash_spec_type", b.DFlashSpecType);
  r.Int("dflash_gpu_layers", b.DFlashGPULayers);
  r.Int("dflash_draft_min", b.DFlashDraftMin);
  r.Int("dflash_draft_max", b.DFlashDraftMax);
  r.Bool("mtp_speculative_decoding", b.MTPSpeculativeDecoding);
  r.Int("mtp_draft_max", b.MTPDraftMax);
  r.Int("ssd_kv_offload_gb", b.SSDKVOffloadGB);
  r.Int("dram_kv_offload_gb", b.DramKVOffloadGB);
  r.Int("vram_experts_cached_gb", b.VramExpertsCachedGB);
  r.Int("dram_experts_cached_gb", b.DramExpertsCachedGB);
  r.Bool("phison_params_auto", b.PhisonParamsAuto);
  if (auto st = r.Done(); !st) return tl::unexpected(st.error());
  return b;
}

// The caller's mistake as a start answers it (base::kInvalidRequestCode);
// the text and the error inside, a start error among them, are kept.
base::Error InvalidRequest(const base::Error& err) {
  return base::Error(err.message(), std::string(base::kInvalidRequestCode)).WithCause(err);
}

// err, marked as the caller's mistake when the start was refused for its options.
base::Error StartFailure(const base::Error& err) {
  // Only errors that runtime::IsInvalidStartOptions recognises get the caller's code; other
  // failures pass through unchanged.
  return runtime::IsInvalidStartOptions(err) ? InvalidRequest(err) : err;
}

}  // namespace

base::Result<startModelBody> DecodeStartModelBody(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& j = *parsed;
  startModelBody body;
  // A body of plain null decodes to an empty one, so a start then fails on the missing model name
  // and not on the JSON.
  if (j.is_null()) return body;
  if (!j.is_object()) return base::Err("json: cannot unmarshal {} into value of type startModelBody", KindName(j));
  // No strict name is given, so unknown keys at the top level are ignored; only the keys inside
  // the option sections are held to a known list.
  ObjectReader r(j, "startModelBody");
  r.Text("model", body.Model);
  r.Text("inference_engine", body.InferenceEngine);
  r.Text("image_capability", body.ImageCapability);
  r.Text("llama_cpp_variant", body.LlamaCppVariant);
  if (const Json* o = r.Object("llamacpp")) {
    auto llama = DecodeLlamaCppBody(*o);
    // A llamacpp failure returns at once, whereas the sections below hand theirs to Fail and let
    // reading go on until Done.
    if (!llama) return tl::unexpected(llama.error());
    body.LlamaCpp = std::move(*llama);
  }
  if (const Json* o = r.Object("image")) {
    startModelImageBody image;
    ObjectReader ir(*o, "startModelImageBody", "image");
    ir.Bool("offload_to_cpu", image.OffloadToCPU);
    // The section is stored below even when its reader failed. That half-read value never reaches
    // a caller, because r.Done() at the end returns the error in place of the body.
    r.Fail(ir.Done());
    body.Image = image;
  }
  if (const Json* o = r.Object("asr")) {
    startModelASRBody asr;
    ObjectReader ar(*o, "startModelASRBody", "asr");
    ar.Text("language", asr.Language);
    ar.Int("sample_rate", asr.SampleRate);
    ar.Text("format", asr.Format);
    ar.Int("endpoint_silence_ms", asr.EndpointSilenceMS);
    ar.Int("soft_utterance_ms", asr.SoftUtteranceMS);
    ar.Int("short_pause_ms", asr.ShortPauseMS);
    ar.Int("max_utterance_ms", asr.MaxUtteranceMS);
    ar.Int("overlap_ms", asr.OverlapMS);
    ar.Int("nano_device", asr.NanoDevice);
    ar.Int("nano_threads", asr.NanoThreads);
    r.Fail(ar.Done());
    body.ASR = asr;
  }
  if (const Json* o = r.Object("tts")) {
    startModelTTSBody tts;
    ObjectReader tr(*o, "startModelTTSBody", "tts");
    tr.Text("speaker", tts.Speaker);
    tr.Float("speed", tts.Speed);
    tr.Int("sample_rate", tts.SampleRate);
    tr.Text("backend", tts.Backend);
    tr.Text("vocoder_ep", tts.VocoderEP);
    r.Fail(tr.Done());
    body.TTS = tts;
  }
  if (const Json* o = r.Object("audio_cpp")) {
    // A free map, but one whose keys the audio.cpp record must read.
    if (std::string unknown = runtime::AudioCppUnknownOptionKey(*o); !unknown.empty()) {
      // Only the key is judged here. The values go on untyped and are read later by FromMap in
      // audioCppStartModelOptions.
      r.Fail(base::Err(base::Error(fmt::format("unknown start option audio_cpp.{}", unknown),
                                   std::string(kErrStartOptionUnknown))));
    }
    // The raw object is copied, since j and everything o points into end with this function.
    body.AudioCpp = *o;
  }
  if (auto st = r.Done(); !st) return tl::unexpected(st.error());
  return body;
}

void to_json(base::OrderedJson& j, const ChatStartHistoryResult& r) {
  j = base::OrderedJson::object();
  j["matched"] = r.Matched;
  j["first_time_with_params"] = r.FirstTimeWithParams;
  // The key is left out when there is no history, so a reader of the result must treat it as
  // optional.
  if (r.HistoryLlamacpp.is_object() && !r.HistoryLlamacpp.empty()) {
    // Json and OrderedJson are separate types; the value crosses from one to the other as text.
    j["history_llamacpp"] = base::OrderedJson::parse(r.HistoryLlamacpp.dump());
  }
}

namespace {

// True when the start body asks for an engine or an option value that the
// running instance does not run with. Only what the body names counts: the
// values a start fills in itself (defaults, the hardware's) never restart a
// model.
bool startChangesRunningOptions(std::string_view text, const runtime::ModelStartOptions& planned,
                                const runtime::ModelRuntimeInfo& running) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which is no object,
  // and so counts as no change. The raw text is read again because the decoded body no longer
  // shows which keys the caller wrote.
  const Json body = Json::parse(text, nullptr, false);
  if (!body.is_object()) return false;
  if (!planned.InferenceEngine.empty() && planned.InferenceEngine != running.InferenceEngine) return true;
  if (!planned.Options) return false;
  // The body says which keys to compare, but the compared value is the planned one, after defaults
  // and normalising. For asr, "sample_rate": 0 means left out, so the planned default is compared
  // with the running value and not the 0.
  const Json wanted = planned.Options->ToMap();
  const Json& in_force = running.Options;
  for (const char* section : {"llamacpp", "image", "asr", "tts", "audio_cpp"}) {
    auto asked = body.find(section);
    if (asked == body.end() || !asked->is_object()) continue;
    for (const auto& [key, value] : asked->items()) {
      if (value.is_null()) continue;
      auto want = wanted.is_object() ? wanted.find(key) : wanted.end();
      // A key the planned record does not report under the same name can't be compared, so it does
      // not cause a restart.
      if (want == wanted.end() || want->is_null()) continue;
      auto have = in_force.is_object() ? in_force.find(key) : in_force.end();
      // A planned value the running options lack counts as a change. Numbers compare by value, so
      // 8192 and 8192.0 are equal; with 8192 planned under context_size and 4096 in force the
      // answer is true.
      if (have == in_force.end() || *have != *want) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Entry points ----

base::Status ModelService::ServiceStartup(const base::Context&, const ServiceOptions&) { return base::Ok(); }

void ModelService::SetAdapterProbe(AdapterProbe probe) { adapterProbe_ = std::move(probe); }

base::Result<runtime::ModelRuntimeInfo> ModelService::StartModel(const base::Context& ctx, const std::string& body) {
  return StartModelWithPolicy(ctx, body, StartModelPolicy{.AutoUpdateRuntime = true, .Progress = nullptr});
}

// Both paths, stopped and running, leave their planned options in one variable and meet at the
// single LaunchModel call. A running model whose options already fit returns before that, with the
// runtime info it has.
base::Result<runtime::ModelRuntimeInfo> ModelService::StartModelWithPolicy(const base::Context& ctx,
                                                                           const std::string& text,
                                                                           const StartModelPolicy& policy) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto body = DecodeStartModelBody(text);
  if (!body) return tl::unexpected(InvalidRequest(body.error()));
  // No name, a name of no model and a model not installed are the page's
  // mistakes, answered 400.
  if (body->Model.empty()) return tl::unexpected(InvalidRequest(base::Error("model name is required")));
  const std::string& name = body->Model;
  auto model = inference_->GetModelInfo(name);
  if (!model) return tl::unexpected(InvalidRequest(base::Error(fmt::format("model not found: {}", name))));
  if (model->Status != runtime::kInstallStatusInstalled) {
    return tl::unexpected(InvalidRequest(base::Error(fmt::format("model is not installed: {}", name))));
  }

  // The outer optional only delays the construction until one of the two branches below assigns
  // it. After that the inner Result is tested, which is why the later uses dereference twice.
  std::optional<base::Result<runtime::ModelStartOptions>> options;
  if (inference_->GetRunningModelStatus(name) == runtime::kRunStatusRunning) {
    // Stays unset when the policy forbids an update and also when the runtime info can't be
    // fetched; both cases answer "already running" and leave the instance alone.
    std::optional<runtime::ModelRuntimeInfo> running;
    if (policy.AutoUpdateRuntime) {
      if (auto found = inference_->GetModelRuntimeInfo(name)) running = std::move(*found);
    }
    if (!running) return base::Err("model is already running: {}", name);
    // The instance goes on as it runs unless the body asks for options it
    // does not run with: then it starts again with them, as a start of the
    // stopped model would, and the launch settings keep them.
    options = startOptionsForModel(ctx, *body, *model, policy);
    if (!*options) return tl::unexpected(StartFailure(options->error()));
    if (!startChangesRunningOptions(text, **options, *running)) {
      // No launch happens on this path, so a caller waiting on progress gets one closing report at
      // 100 here.
      if (policy.Progress) {
        runtime::ModelStartProgress p;
        p.Stage = "running";
        p.Runtime = running->InferenceEngine;
        p.VariantID = running->LlamaCppVariant;
        p.Progress = 100;
        policy.Progress(p);
      }
      return *running;
    }
    // What the engine would refuse is refused while the instance still runs.
    if (auto checked = CheckStartModel(ctx, text); !checked) return tl::unexpected(checked.error());
    if (log_) log_->Info("model runs with other options than asked: restarting it", {{"model", name}});
    // The order of plan, compare, check and stop matters: a refusal that came after this call
    // would find the old instance already gone. If the stop itself fails, nothing is launched.
    if (auto stopped = inference_->StopModel(name); !stopped) {
      return tl::unexpected(StartFailure(base::Wrap(stopped.error(), "stop running model to apply new options: {}")));
    }
  } else {
    options = startOptionsForModel(ctx, *body, *model, policy);
    if (!*options) return tl::unexpected(StartFailure(options->error()));
  }
  (*options)->AutoUpdateRuntime = policy.AutoUpdateRuntime;
  (*options)->Progress = policy.Progress;
  (*options)->SkipLaunchHistory = false;
  // The manager gets a pointer into the local options, which live until this function returns.
  auto launched = inference_->LaunchModel(ctx, name, &**options);
  if (!launched) return tl::unexpected(StartFailure(launched.error()));
  return launched;
}

// Builds the same record a start would build and runs checkStartRecord on it. What it can't judge
// answers Ok, so Ok means no refusal was found and not that a start will succeed.
base::Status ModelService::CheckStartModel(const base::Context& ctx, const std::string& text) {
  if (auto st = ctx.Err(); !st) return st;
  auto body = DecodeStartModelBody(text);
  // An option nothing reads is refused at once; any other body that does
  // not read is the start's to report.
  if (!body) return base::Is(body.error(), kErrStartOptionUnknown) ? tl::unexpected(InvalidRequest(body.error())) : base::Ok();
  auto model = inference_->GetModelInfo(body->Model);
  if (body->Model.empty() || !model) return base::Ok();
  std::string engine;
  std::shared_ptr<runtime::ModelOptions> record;
  if (model->Type == manifest::kModelTypeTextGeneration || model->Type == manifest::kModelTypeMultimodal) {
    // The record the start begins from; the steps after it (runtime,
    // hardware) only fill what the caller left unset.
    auto planned = chatStartRecordFor(*model, *body);
    if (!planned) return base::Ok();
    engine = planned->engine;
    record = planned->options;
  } else if (model->Type != manifest::kModelTypeImageGeneration) {
    // These records are built from the body alone; image starts ask the hardware.
    auto planned = startOptionsForModel(ctx, *body, *model, StartModelPolicy{});
    // A plan that fails, for instance because no engine resolves, is left for the start to report
    // with its own message.
    if (!planned || !planned->Options) return base::Ok();
    engine = planned->InferenceEngine;
    record = planned->Options;
  } else {
    return base::Ok();
  }
  if (auto st = checkStartRecord(engine, *model, *record); !st) return tl::unexpected(StartFailure(st.error()));
  return base::Ok();
}

base::Status ModelService::StopModel(const base::Context& ctx, const std::string& name) {
  if (auto st = ctx.Err(); !st) return st;
  return inference_->StopModel(name);
}

// ---- Branches by model type ----

base::Result<runtime::ModelStartOptions> ModelService::startOptionsForModel(const base::Context& ctx,
                                                                            const startModelBody& body,
                                                                            const runtime::ModelInfo& model,
                                                                            const StartModelPolicy& policy) {
  // Chooses by the model's type, not by which sections the body fills. Each branch must set both
  // Options and InferenceEngine, since the launch and CheckStartModel read the two together; a
  // type no branch names is an error.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string& type = model.Type;
  const std::string& name = body.Model;
  runtime::ModelStartOptions out;
  // One engine decides the branch's checks and is the engine launched; a
  // padded request name is read as the kind it names.
  auto resolve = [&]() -> base::Result<std::string> {
    auto engine = resolveInferenceEngineForStart(name, body.InferenceEngine);
    if (!engine) return engine;
    return std::string(base::TrimSpace(*engine));
  };
  // Shared by the speech and the audio-generation branches. The engine is written as the constant,
  // since both call this only after the resolved name compared equal to it.
  auto audio_cpp = [&]() {
    out.Options = std::make_shared<runtime::AudioCppModelOptions>(audioCppStartModelOptions(model, body.AudioCpp));
    out.InferenceEngine = std::string(runtime::kNameAudioCpp);
  };

  // The engine has to be known before the record is built, because speech models have two kinds of
  // record: audio.cpp takes the free audio_cpp map, and other engines take the typed asr or tts
  // section.
  if (type == manifest::kModelTypeASR || type == manifest::kModelTypeTTS) {
    auto engine = resolve();
    if (!engine) return tl::unexpected(engine.error());
    if (*engine == runtime::kNameAudioCpp) {
      audio_cpp();
      return out;
    }
    // Reached when the engine is not audio.cpp. The audio_cpp section is refused here, as the
    // typed records below have no place for it and its values would be lost.
    if (body.AudioCpp) return base::Err("--audio-json is only valid for audio.cpp models");
    if (type == manifest::kModelTypeASR) {
      out.Options = std::make_shared<runtime::ASRModelOptions>(asrStartOptions(body.ASR));
    } else {
      out.Options = std::make_shared<runtime::TTSModelOptions>(ttsStartOptions(body.TTS));
    }
    out.InferenceEngine = *engine;
    return out;
  }
  if (type == manifest::kModelTypeOCR) {
    // A named engine is taken as given after trimming; the resolver is asked only when the name is
    // blank.
    std::string engine(base::TrimSpace(body.InferenceEngine));
    if (engine.empty()) {
      auto resolved = resolve();
      if (!resolved) return tl::unexpected(resolved.error());
      engine = *resolved;
    }
    out.Options = std::make_shared<runtime::OCRModelOptions>();
    out.InferenceEngine = engine;
    return out;
  }
  if (type == manifest::kModelTypeEmbedding || type == manifest::kModelTypeReranking) {
    auto engine = resolve();
    if (!engine) return tl::unexpected(engine.error());
    // Trimmed once, so that the variant validated is also the one launched. The validation applies
    // to llama.cpp alone, as the variant means nothing to other engines.
    const std::string variant(base::TrimSpace(body.LlamaCppVariant));
    if (*engine == runtime::kNameLlamaCpp) {
      if (auto st = validateLlamaCppVariantForStart(variant, model); !st) return tl::unexpected(st.error());
    }
    auto typed = newRetrievalModelOptions(model);
    if (!typed) return tl::unexpected(typed.error());
    out.Options = *typed;
    out.InferenceEngine = *engine;
    out.LlamaCppVariant = variant;
    return out;
  }
  if (type == manifest::kModelTypeTextGeneration || type == manifest::kModelTypeMultimodal) {
    return chatStartOptions(ctx, model, body, policy.Progress);
  }
  if (type == manifest::kModelTypeAudioGeneration) {
    auto engine = resolve();
    if (!engine) return tl::unexpected(engine.error());
    // Music models have no other record than the audio.cpp one, so a request naming a different
    // engine fails here and is not switched silently.
    if (*engine != runtime::kNameAudioCpp) return base::Err("audio-generation model {} requires audio.cpp", name);
    audio_cpp();
    return out;
  }
  if (type == manifest::kModelTypeImageGeneration) return imageStartOptions(model, body);
  return base::Err("unsupported model type: {}", type);
}

// ---- Option records of the speech, music and retrieval branches ----

runtime::ASRModelOptions asrStartOptions(const std::optional<startModelASRBody>& body) {
  // Starts from the record's defaults and lays the caller's values over them; with no asr section
  // the defaults are the result.
  runtime::ASRModelOptions o = runtime::NewASRModelOptions();
  if (!body) return o;
  const startModelASRBody& b = *body;
  if (!b.Language.empty()) o.Language = b.Language;
  // 0 is a key left out; any other value is the caller's, which the
  // record's Validate holds to its range.
  auto given = [](std::int64_t v, std::int64_t& out) {
    if (v != 0) out = v;
  };
  given(b.SampleRate, o.SampleRate);
  given(b.EndpointSilenceMS, o.EndpointSilenceMS);
  given(b.SoftUtteranceMS, o.SoftUtteranceMS);
  given(b.ShortPauseMS, o.ShortPauseMS);
  given(b.MaxUtteranceMS, o.MaxUtteranceMS);
  given(b.OverlapMS, o.OverlapMS);
  if (b.NanoDevice != -1) o.NanoDevice = b.NanoDevice;  // -1 is the engine's choice, 0 a real device
  given(b.NanoThreads, o.NanoThreads);
  return o;
}

runtime::TTSModelOptions ttsStartOptions(const std::optional<startModelTTSBody>& body) {
  runtime::TTSModelOptions o = runtime::NewTTSModelOptions();
  if (!body) return o;
  const startModelTTSBody& b = *body;
  if (!b.Speaker.empty()) o.Speaker = b.Speaker;
  // Zero again means left out, for the speed as for the sample rate, so a caller can't ask for 0
  // through this body.
  if (b.Speed != 0) o.Speed = b.Speed;
  if (b.SampleRate != 0) o.SampleRate = b.SampleRate;
  // Blanks around the name are dropped, and a name of only blanks keeps the default: " cpu "
  // becomes "cpu", "  " changes nothing. The speaker above is taken exactly as sent.
  if (auto t = base::TrimSpace(b.Backend); !t.empty()) o.Backend = std::string(t);
  if (auto t = base::TrimSpace(b.VocoderEP); !t.empty()) o.VocoderEP = std::string(t);
  return o;
}

runtime::AudioCppModelOptions audioCppStartModelOptions(const runtime::ModelInfo& model,
                                                        const std::optional<base::Json>& body) {
  runtime::AudioCppModelOptions o = runtime::NewAudioCppModelOptions(model.Type);
  o.Backend = "auto";
  o.Device = 0;
  o.Threads = 0;
  // The order sets the precedence: built-in values, then the model's own parameters, then the
  // body. A key present in both maps ends with the body's value.
  if (model.Parameters.is_object()) o.FromMap(model.Parameters);
  if (body && body->is_object()) o.FromMap(*body);
  return o;
}

base::Result<std::shared_ptr<runtime::ModelOptions>> newRetrievalModelOptions(const runtime::ModelInfo& model) {
  // Parameters that are not an object are replaced by {}, so FromMap is given an object in either
  // branch and the defaults stand.
  const base::Json params = model.Parameters.is_object() ? model.Parameters : base::Json::object();
  if (model.Type == manifest::kModelTypeEmbedding) {
    auto o = std::make_shared<runtime::EmbeddingModelOptions>();
    o->FromMap(params);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  if (model.Type == manifest::kModelTypeReranking) {
    auto o = std::make_shared<runtime::RerankModelOptions>(runtime::NewRerankModelOptions());
    o->FromMap(params);
    return std::shared_ptr<runtime::ModelOptions>(o);
  }
  return base::Err("unsupported retrieval model type: {}", model.Type);
}

// ---- The start-history check ----

base::Result<ChatStartHistoryResult> ModelService::CheckChatStartHistory(const base::Context& ctx,
                                                                        const std::string& text) {
  // Repeats the decisions of a chat start (engine, variant, wanted options) and compares them with
  // the saved settings. The steps build on each other: the engine and variant must be settled
  // before the wanted map is built from them.
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  auto body = DecodeStartModelBody(text);
  if (!body) return base::Err(base::AsClientFault(body.error()));
  if (body->Model.empty())
    return base::Err(base::Error("model name is required", std::string(base::kInvalidRequestCode)));
  auto model = inference_->GetModelInfo(body->Model);
  if (!model) return tl::unexpected(model.error());
  ChatStartHistoryResult out;
  // Only chat models have a start history; for other types the result goes back as constructed,
  // without an error.
  if (model->Type != manifest::kModelTypeTextGeneration && model->Type != manifest::kModelTypeMultimodal) return out;

  std::string engine(base::TrimSpace(body->InferenceEngine));
  // An empty request lets the resolver choose, which may fall back to the saved settings' engine,
  // so a body naming no engine can still match.
  if (engine.empty()) {
    auto resolved = resolveInferenceEngineForStart(body->Model, "");
    if (!resolved) return tl::unexpected(resolved.error());
    engine = *resolved;
  }
  auto saved = launchConfigForModel(body->Model);
  std::string variant(base::TrimSpace(body->LlamaCppVariant));
  // A body without a variant takes the saved one, so leaving it out does not by itself count as a
  // difference.
  if (variant.empty()) variant = launchConfigLlamaCppVariant(saved);
  const base::Json want =
      normalizedWantLlamaMapForRequest(engine, variant, body->LlamaCpp ? &*body->LlamaCpp : nullptr, *model);
  // A model without a manifest is treated as not MoE. The flag goes to both the comparison and the
  // extraction below, so the two work under the same rule.
  const bool moe = model->Manifest && model->Manifest->is_moe;
  // The order of the two tests matters: saved may hold nothing, and saved->Options is read only
  // once launchConfigMatchesModel has accepted it. An empty mismatch list is what counts as the
  // same parameters.
  if (!launchConfigMatchesModel(saved, engine, variant, *model) ||
      !manager::modelrecord::ExplainChatStartParamsMismatch(saved->Options, want, moe).empty()) {
    out.FirstTimeWithParams = true;
    return out;
  }
  out.Matched = true;
  base::Json history = manager::modelrecord::ExtractHistoryLlamacppForStart(saved->Options, moe);
  // Matched stays true even when no history can be extracted; the result then simply carries no
  // options.
  if (history.is_object() && !history.empty()) out.HistoryLlamacpp = std::move(history);
  return out;
}

}  // namespace brindell::service::model
