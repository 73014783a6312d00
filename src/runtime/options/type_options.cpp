/*
 * Implements the option records of the non-chat model types, each in two outward forms. ToMap and
 * FromMap convert to and from a flat key map, while ToJSON hands the record to base::RecordToJSON,
 * with the JSON keys listed in the Fields templates. The New functions supply starting values,
 * FromMap lays a caller's map over them, and Validate reports the first broken rule without
 * changing the record. Nothing ties these lists of keys together, so a new field has to be added
 * by hand to each form that should carry it.
 */
#include "runtime/options/type_options.h"

#include <algorithm>
#include <iterator>

#include "base/text/text.h"
#include "runtime/options/options_map.h"

#include <initializer_list>

namespace brindell::runtime {

using optmap::PutIfNotEmpty;
using optmap::PutIfSet;
using optmap::Read;
using optmap::ReadNonBlank;

// The JSON forms' fields, "common" first; the map forms (ToMap, FromMap) have
// rules of their own per key. kOmit is base::kOmitEmpty (types.h).

template <class V>
void Fields(V& v, AudioCppModelOptions& r) {
  // Only the common part and the type go without kOmit. ToMap differs: it writes family, task,
  // mode, device and threads even when they are empty or 0.
  v("common", r.Common);
  v("type", r.Type);
  v("audio_cpp_family", r.Family, kOmit);
  v("audio_cpp_task", r.Task, kOmit);
  v("audio_cpp_mode", r.Mode, kOmit);
  v("backend", r.Backend, kOmit);
  v("device", r.Device, kOmit);
  v("threads", r.Threads, kOmit);
  v("audio_cpp_model_path", r.ModelPath, kOmit);
  v("audio_cpp_default_request_options", r.DefaultRequestOptions, kOmit);
  v("audio_cpp_load_options", r.LoadOptions, kOmit);
  v("audio_cpp_session_options", r.SessionOptions, kOmit);
  v("audio_cpp_live_ingest", r.LiveIngest, kOmit);
}

// No "type" key, unlike in ToMap. Of these records only the audio.cpp one lists it here, because
// there the type is a field and not fixed by the class.
template <class V>
void Fields(V& v, EmbeddingModelOptions& r) {
  v("common", r.Common);
  v("dimension", r.Dimension);
  v("sequence_length", r.SequenceLength);
}

// No field is marked kOmit, because zero and false are real settings here: nano_device 0 is a
// valid index and enable_vad false is a choice.
template <class V>
void Fields(V& v, ASRModelOptions& r) {
  v("common", r.Common);
  v("language", r.Language);
  v("sample_rate", r.SampleRate);
  v("chunk_size", r.ChunkSize);
  v("enable_vad", r.EnableVAD);
  v("enable_punctuation", r.EnablePunctuation);
  v("endpoint_silence_ms", r.EndpointSilenceMS);
  v("soft_utterance_ms", r.SoftUtteranceMS);
  v("short_pause_ms", r.ShortPauseMS);
  v("max_utterance_ms", r.MaxUtteranceMS);
  v("overlap_ms", r.OverlapMS);
  v("nano_device", r.NanoDevice);
  v("nano_threads", r.NanoThreads);
}

template <class V>
void Fields(V& v, RerankModelOptions& r) {
  v("common", r.Common);
  v("max_tokens", r.MaxTokens);
  v("top_n", r.TopN);
  v("batch_size", r.BatchSize);
}

// The two fields marked kOmit are the ones ToMap also leaves out when empty. ToMap trims them
// first; here they are passed as they stand.
template <class V>
void Fields(V& v, TTSModelOptions& r) {
  v("common", r.Common);
  v("speaker", r.Speaker);
  v("speed", r.Speed);
  v("pitch", r.Pitch);
  v("volume", r.Volume);
  v("sample_rate", r.SampleRate);
  v("format", r.Format);
  v("backend", r.Backend, kOmit);
  v("vocoder_ep", r.VocoderEP, kOmit);
}

// DiffusionModelSource is not listed, so it appears only in ToMap's map.
template <class V>
void Fields(V& v, ImageModelOptions& r) {
  v("common", r.Common);
  v("diffusion_model", r.DiffusionModel, kOmit);
  v("vae", r.VAE, kOmit);
  v("llm", r.LLM, kOmit);
  v("clip_l", r.ClipL, kOmit);
  v("clip_g", r.ClipG, kOmit);
  v("t5xxl", r.T5XXL, kOmit);
  v("width", r.Width, kOmit);
  v("height", r.Height, kOmit);
  v("steps", r.Steps, kOmit);
  v("cfg_scale", r.CfgScale, kOmit);
  v("diffusion_fa", r.DiffusionFA, kOmit);
  v("sampling_method", r.SamplingMethod, kOmit);
  v("flow_shift", r.FlowShift, kOmit);
  v("offload_to_cpu", r.OffloadToCPU, kOmit);
  v("vae_on_cpu", r.VAEOnCPU, kOmit);
  v("clip_on_cpu", r.ClipOnCPU, kOmit);
  v("cache_mode", r.CacheMode, kOmit);
  v("cache_option", r.CacheOption, kOmit);
  v("verbose", r.Verbose, kOmit);
  v("qwen_image_zero_cond_t", r.QwenZeroCondT, kOmit);
  v("image_capability", r.ImageCapability, kOmit);
}

// Lists the plain keys only; the "default_" spellings of steps, scale, size and strength are
// accepted by FromMap but never written.
template <class V>
void Fields(V& v, ComfyUIModelOptions& r) {
  v("common", r.Common);
  v("checkpoint_name", r.CheckpointName, kOmit);
  v("workflow_type", r.WorkflowType, kOmit);
  v("steps", r.Steps, kOmit);
  v("cfg_scale", r.CfgScale, kOmit);
  v("width", r.Width, kOmit);
  v("height", r.Height, kOmit);
  v("sampler_name", r.SamplerName, kOmit);
  v("scheduler", r.Scheduler, kOmit);
  v("denoising_strength", r.DenoisingStrength, kOmit);
  v("default_negative_prompt", r.DefaultNegativePrompt, kOmit);
  v("extra_params", r.ExtraParams, kOmit);
}

template <class V>
void Fields(V& v, OCRModelOptions& r) {
  v("common", r.Common);
}

namespace {

// False for null, which a default-constructed Json holds, and for lists and texts. ToMap uses it
// to leave out option groups that carry nothing.
bool HasEntries(const base::Json& v) { return v.is_object() && !v.empty(); }

}  // namespace

// ---- audio.cpp ----

AudioCppModelOptions NewAudioCppModelOptions(std::string_view model_type) {
  // Family, task and mode stay empty, so Validate refuses the record until they are filled in.
  AudioCppModelOptions o;
  o.Type = std::string(model_type);
  o.Backend = "auto";
  return o;
}

base::Json AudioCppModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = Type;
  m["audio_cpp_family"] = Family;
  m["audio_cpp_task"] = Task;
  m["audio_cpp_mode"] = Mode;
  // Trimmed and lower-cased just as Validate does before its test, so a field set directly to "
  // CUDA " passes there and is written as "cuda".
  m["backend"] = base::ToLowerASCII(base::TrimSpace(Backend));
  m["device"] = Device;
  m["threads"] = Threads;
  PutIfNotEmpty(m, "audio_cpp_model_path", ModelPath);
  if (HasEntries(DefaultRequestOptions)) m["audio_cpp_default_request_options"] = DefaultRequestOptions;
  if (HasEntries(LoadOptions)) m["audio_cpp_load_options"] = LoadOptions;
  if (HasEntries(SessionOptions)) m["audio_cpp_session_options"] = SessionOptions;
  if (HasEntries(LiveIngest)) m["audio_cpp_live_ingest"] = LiveIngest;
  return m;
}

// Since the type is not taken from the map, a caller's map cannot turn the record into one for
// another kind of model.
void AudioCppModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  ReadNonBlank(m, "audio_cpp_family", Family);
  ReadNonBlank(m, "audio_cpp_task", Task);
  ReadNonBlank(m, "audio_cpp_mode", Mode);
  ReadNonBlank(m, "audio_cpp_model_path", ModelPath);
  // Lower-cased only when a value was taken; a blank backend leaves the present one, such as the
  // starting "auto".
  if (ReadNonBlank(m, "backend", Backend)) Backend = base::ToLowerASCII(Backend);
  Read(m, "device", Device);
  Read(m, "threads", Threads);
  Read(m, "audio_cpp_default_request_options", DefaultRequestOptions);
  Read(m, "audio_cpp_load_options", LoadOptions);
  Read(m, "audio_cpp_session_options", SessionOptions);
  Read(m, "audio_cpp_live_ingest", LiveIngest);
}

std::string AudioCppUnknownOptionKey(const base::Json& m) {
  if (!m.is_object()) return {};
  // Has to follow the keys of ToMap and FromMap: an option added there but not here would be
  // reported as unknown. "type" is included so that a map written by ToMap passes.
  static constexpr std::string_view kKeys[] = {
      "type",   "audio_cpp_family", "audio_cpp_task", "audio_cpp_mode",
      "backend", "device",          "threads",        "audio_cpp_model_path",
      "audio_cpp_default_request_options", "audio_cpp_load_options", "audio_cpp_session_options",
      "audio_cpp_live_ingest"};
  // "First" means first in the map's iteration order. For {"backend": "cpu", "thread": 4} the
  // result is "thread".
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (std::find(std::begin(kKeys), std::end(kKeys), it.key()) == std::end(kKeys)) return it.key();
  }
  return {};
}

base::Status AudioCppModelOptions::Validate() const {
  // The type is tested first, so a record of an unsupported type gets that message even when its
  // other fields are empty too.
  if (Type != manifest::kModelTypeASR && Type != manifest::kModelTypeTTS &&
      Type != manifest::kModelTypeAudioGeneration) {
    return base::Err("audio.cpp options do not support model type {}", Type);
  }
  // Only emptiness is tested; the texts themselves are not compared with a list of known families,
  // tasks or modes.
  if (Family.empty() || Task.empty() || Mode.empty()) return base::Err("audio.cpp family, task, and mode are required");
  std::string backend = base::ToLowerASCII(base::TrimSpace(Backend));
  // An empty or blank backend is accepted as well as "auto". The message quotes the field as it
  // was set, not the lower-cased copy.
  if (!backend.empty() && backend != "auto" && backend != "cpu" && backend != "cuda" && backend != "hip") {
    return base::Err("invalid audio.cpp backend: {}", base::Quote(Backend));
  }
  if (Device < 0) return base::Err("audio.cpp device must be >= 0");
  if (Threads < 0) return base::Err("audio.cpp threads must be >= 0");
  return base::Ok();
}

base::OrderedJson AudioCppModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- embedding ----

EmbeddingModelOptions NewEmbeddingModelOptions() { return EmbeddingModelOptions(); }

base::Json EmbeddingModelOptions::ToMap() const {
  return base::Json{{"type", GetType()}, {"dimension", Dimension}, {"sequence_length", SequenceLength}};
}

void EmbeddingModelOptions::FromMap(const base::Json& m) {
  Read(m, "dimension", Dimension);
  Read(m, "sequence_length", SequenceLength);
}

// Zero passes, so the record from NewEmbeddingModelOptions is valid as it stands.
base::Status EmbeddingModelOptions::Validate() const {
  if (Dimension < 0) return base::Err("dimension must be >= 0");
  if (SequenceLength < 0) return base::Err("sequence_length must be >= 0");
  return base::Ok();
}

base::OrderedJson EmbeddingModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- speech recognition ----

ASRModelOptions NewASRModelOptions() {
  // These values pass Validate unchanged. A chunk of 1600 samples at 16000 Hz is 0.1 seconds of
  // sound. The 16000 of MaxUtteranceMS is a time, 16 seconds, and has nothing to do with the equal
  // sample rate.
  ASRModelOptions o;
  o.Language = "zh";
  o.SampleRate = 16000;
  o.ChunkSize = 1600;
  o.EnableVAD = false;
  o.EnablePunctuation = true;
  o.EndpointSilenceMS = 300;
  o.SoftUtteranceMS = 8000;
  o.ShortPauseMS = 160;
  o.MaxUtteranceMS = 16000;
  o.OverlapMS = 250;
  o.NanoDevice = 0;
  o.NanoThreads = 4;
  return o;
}

base::Json ASRModelOptions::ToMap() const {
  // Every field is written, so the receiver sees explicit zeros and false flags instead of having
  // to assume them.
  base::Json m = base::Json::object();
  m["type"] = GetType();
  m["language"] = Language;
  m["sample_rate"] = SampleRate;
  m["chunk_size"] = ChunkSize;
  m["enable_vad"] = EnableVAD;
  m["enable_punctuation"] = EnablePunctuation;
  m["endpoint_silence_ms"] = EndpointSilenceMS;
  m["soft_utterance_ms"] = SoftUtteranceMS;
  m["short_pause_ms"] = ShortPauseMS;
  m["max_utterance_ms"] = MaxUtteranceMS;
  m["overlap_ms"] = OverlapMS;
  m["nano_device"] = NanoDevice;
  m["nano_threads"] = NanoThreads;
  return m;
}

void ASRModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  // Fields are read one by one and none is recomputed from another: lowering only sample_rate from
  // 16000 to 8000 leaves a chunk_size of 1600 standing for 0.2 seconds instead of 0.1.
  Read(m, "language", Language);
  Read(m, "sample_rate", SampleRate);
  Read(m, "chunk_size", ChunkSize);
  Read(m, "enable_vad", EnableVAD);
  Read(m, "enable_punctuation", EnablePunctuation);
  Read(m, "endpoint_silence_ms", EndpointSilenceMS);
  Read(m, "soft_utterance_ms", SoftUtteranceMS);
  Read(m, "short_pause_ms", ShortPauseMS);
  Read(m, "max_utterance_ms", MaxUtteranceMS);
  Read(m, "overlap_ms", OverlapMS);
  Read(m, "nano_device", NanoDevice);
  Read(m, "nano_threads", NanoThreads);
}

namespace {

// One whole-number field and the values it may take, both ends included.
struct WholeBound {
  const char* key;
  std::int64_t value;
  std::int64_t min;
  std::int64_t max;
};

// The first field of bounds out of its range, named with its range and value.
base::Status CheckWholeBounds(std::initializer_list<WholeBound> bounds) {
  // The order of the list decides which error is reported when several fields are out of range. An
  // overlap_ms of 3600001 with the range 0 to 3600000 gives "overlap_ms must be between 0 and
  // 3600000, got 3600001".
  for (const WholeBound& b : bounds) {
    if (b.value < b.min || b.value > b.max) {
      return base::Err("{} must be between {} and {}, got {}", b.key, b.min, b.max, b.value);
    }
  }
  return base::Ok();
}

}  // namespace

base::Status ASRModelOptions::Validate() const {
  if (Language.empty()) return base::Err("language is required");
  // Rate and chunk start at 1, so a record that was never filled in is refused. The chunk limit is
  // 384000 * 60 = 23040000 samples, a minute at the highest rate. It does not shrink with the
  // record's own rate: at 16000 Hz it allows 1440 seconds. Each bound stands alone; the durations
  // are not compared with each other.
  return CheckWholeBounds({
      {"sample_rate", SampleRate, 1, kMaxAudioSampleRate},
      {"chunk_size", ChunkSize, 1, kMaxAudioSampleRate * 60},
      {"endpoint_silence_ms", EndpointSilenceMS, 0, kMaxSpeechSegmentMS},
      {"soft_utterance_ms", SoftUtteranceMS, 0, kMaxSpeechSegmentMS},
      {"short_pause_ms", ShortPauseMS, 0, kMaxSpeechSegmentMS},
      {"max_utterance_ms", MaxUtteranceMS, 0, kMaxSpeechSegmentMS},
      {"overlap_ms", OverlapMS, 0, kMaxSpeechSegmentMS},
      {"nano_device", NanoDevice, -1, kMaxSpeechDeviceIndex},
      {"nano_threads", NanoThreads, 0, kMaxSpeechThreads},
  });
}

base::OrderedJson ASRModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- reranking ----

RerankModelOptions NewRerankModelOptions() {
  // The fields default to 0, which Validate refuses, so a usable record needs these values or the
  // caller's own.
  RerankModelOptions o;
  o.MaxTokens = 512;
  o.TopN = 10;
  o.BatchSize = 32;
  return o;
}

base::Json RerankModelOptions::ToMap() const {
  return base::Json{{"type", GetType()}, {"max_tokens", MaxTokens}, {"top_n", TopN}, {"batch_size", BatchSize}};
}

void RerankModelOptions::FromMap(const base::Json& m) {
  Read(m, "max_tokens", MaxTokens);
  Read(m, "top_n", TopN);
  Read(m, "batch_size", BatchSize);
}

// Zero is refused for all three, whereas the embedding record accepts it.
base::Status RerankModelOptions::Validate() const {
  if (MaxTokens <= 0) return base::Err("max_tokens must be > 0");
  if (TopN <= 0) return base::Err("top_n must be > 0");
  if (BatchSize <= 0) return base::Err("batch_size must be > 0");
  return base::Ok();
}

base::OrderedJson RerankModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- speech synthesis ----

TTSModelOptions NewTTSModelOptions() {
  // Backend and VocoderEP stay empty, and ToMap then leaves their keys out.
  TTSModelOptions o;
  o.Speaker = "default";
  o.Speed = 1.0;
  o.Pitch = 1.0;
  o.Volume = 0.8;
  o.SampleRate = 24000;
  o.Format = "wav";
  return o;
}

base::Json TTSModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = GetType();
  m["speaker"] = Speaker;
  m["speed"] = Speed;
  m["pitch"] = Pitch;
  m["volume"] = Volume;
  m["sample_rate"] = SampleRate;
  m["format"] = Format;
  // Trimmed before the test for emptiness, so a backend of blanks counts as not given and its key
  // is left out.
  PutIfNotEmpty(m, "backend", std::string(base::TrimSpace(Backend)));
  PutIfNotEmpty(m, "vocoder_ep", std::string(base::TrimSpace(VocoderEP)));
  return m;
}

base::Status TTSModelOptions::Validate() const {
  if (Speaker.empty()) return base::Err("speaker is required");
  // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
  // for Speed <= 0 would let it through. Pitch and volume follow the same pattern.
  if (!(Speed > 0)) return base::Err("speed must be > 0");
  if (!(Pitch > 0)) return base::Err("pitch must be > 0");
  if (!(Volume >= 0 && Volume <= 1)) return base::Err("volume must be between 0 and 1");
  // Uses the same helper as speech recognition, so the range and the wording of the error agree.
  // It runs before the format test, so a bad rate is the one reported when both are wrong.
  if (auto st = CheckWholeBounds({{"sample_rate", SampleRate, 1, kMaxAudioSampleRate}}); !st) return st;
  if (Format.empty()) return base::Err("format is required");
  return base::Ok();
}

base::OrderedJson TTSModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- image models ----

ImageModelOptions NewImageModelOptions() { return ImageModelOptions(); }

// Apart from the type, settings appear only when given. The optional fields make this possible for
// numbers and flags, since they tell an unset value from a given 0 or false.
base::Json ImageModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = GetType();
  PutIfNotEmpty(m, "diffusion_model", DiffusionModel);
  // Written for the receiver only: FromMap does not take it back, so a record rebuilt from this
  // map has no source.
  PutIfNotEmpty(m, "_diffusion_model_source", DiffusionModelSource);
  PutIfNotEmpty(m, "vae", VAE);
  PutIfNotEmpty(m, "llm", LLM);
  PutIfNotEmpty(m, "clip_l", ClipL);
  PutIfNotEmpty(m, "clip_g", ClipG);
  PutIfNotEmpty(m, "t5xxl", T5XXL);
  PutIfSet(m, "width", Width);
  PutIfSet(m, "height", Height);
  PutIfSet(m, "steps", Steps);
  PutIfSet(m, "cfg_scale", CfgScale);
  PutIfSet(m, "diffusion_fa", DiffusionFA);
  PutIfNotEmpty(m, "sampling_method", SamplingMethod);
  PutIfSet(m, "flow_shift", FlowShift);
  PutIfSet(m, "offload_to_cpu", OffloadToCPU);
  PutIfSet(m, "vae_on_cpu", VAEOnCPU);
  PutIfSet(m, "clip_on_cpu", ClipOnCPU);
  PutIfNotEmpty(m, "cache_mode", CacheMode);
  PutIfNotEmpty(m, "cache_option", CacheOption);
  PutIfSet(m, "verbose", Verbose);
  PutIfSet(m, "qwen_image_zero_cond_t", QwenZeroCondT);
  PutIfNotEmpty(m, "image_capability", ImageCapability);
  return m;
}

void ImageModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  // The model files and the capability are taken only when not blank, so a blank entry does not
  // wipe out a value already set. The sampling and cache texts below go through Read without that
  // test.
  ReadNonBlank(m, "diffusion_model", DiffusionModel);
  ReadNonBlank(m, "vae", VAE);
  ReadNonBlank(m, "llm", LLM);
  ReadNonBlank(m, "clip_l", ClipL);
  ReadNonBlank(m, "clip_g", ClipG);
  ReadNonBlank(m, "t5xxl", T5XXL);
  // Manifests name the engine's size and steps as defaults; the map ToMap
  // writes names them plainly, and must read back the same.
  if (!Read(m, "width", Width)) Read(m, "default_width", Width);
  // The fallback runs only if the plain key was not taken: {"height": 512, "default_height": 1024}
  // gives 512, and without "height" the result is 1024.
  if (!Read(m, "height", Height)) Read(m, "default_height", Height);
  if (!Read(m, "steps", Steps)) Read(m, "default_steps", Steps);
  // No "default_cfg_scale" is tried here, unlike in the ComfyUI record.
  Read(m, "cfg_scale", CfgScale);
  Read(m, "diffusion_fa", DiffusionFA);
  Read(m, "sampling_method", SamplingMethod);
  Read(m, "flow_shift", FlowShift);
  Read(m, "offload_to_cpu", OffloadToCPU);
  Read(m, "vae_on_cpu", VAEOnCPU);
  Read(m, "clip_on_cpu", ClipOnCPU);
  Read(m, "cache_mode", CacheMode);
  Read(m, "cache_option", CacheOption);
  Read(m, "verbose", Verbose);
  Read(m, "qwen_image_zero_cond_t", QwenZeroCondT);
  ReadNonBlank(m, "image_capability", ImageCapability);
}

base::OrderedJson ImageModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- ComfyUI ----

ComfyUIModelOptions NewComfyUIModelOptions() { return ComfyUIModelOptions(); }

base::Json ComfyUIModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = GetType();
  // The plain keys written here are the ones FromMap tries first, so the map reads back without
  // the "default_" forms.
  PutIfNotEmpty(m, "checkpoint_name", CheckpointName);
  PutIfNotEmpty(m, "workflow_type", WorkflowType);
  PutIfSet(m, "steps", Steps);
  PutIfSet(m, "cfg_scale", CfgScale);
  PutIfSet(m, "width", Width);
  PutIfSet(m, "height", Height);
  PutIfNotEmpty(m, "sampler_name", SamplerName);
  PutIfNotEmpty(m, "scheduler", Scheduler);
  PutIfSet(m, "denoising_strength", DenoisingStrength);
  PutIfNotEmpty(m, "default_negative_prompt", DefaultNegativePrompt);
  // An empty object is left out, the same as no extra parameters at all.
  if (HasEntries(ExtraParams)) m["extra_params"] = ExtraParams;
  return m;
}

void ComfyUIModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  // Texts here go through Read, without the blank test that the image record applies to its model
  // files.
  Read(m, "checkpoint_name", CheckpointName);
  Read(m, "workflow_type", WorkflowType);
  // The plain key wins over the default: {"steps": 20, "default_steps": 30} gives 20. Size, scale
  // and strength work the same way.
  if (!Read(m, "steps", Steps)) Read(m, "default_steps", Steps);
  if (!Read(m, "cfg_scale", CfgScale)) Read(m, "default_cfg_scale", CfgScale);
  if (!Read(m, "width", Width)) Read(m, "default_width", Width);
  if (!Read(m, "height", Height)) Read(m, "default_height", Height);
  Read(m, "sampler_name", SamplerName);
  Read(m, "scheduler", Scheduler);
  if (!Read(m, "denoising_strength", DenoisingStrength)) Read(m, "default_denoise", DenoisingStrength);
  // Despite its prefix this is the setting's own key, the one ToMap writes, and not a fallback for
  // another.
  Read(m, "default_negative_prompt", DefaultNegativePrompt);
  Read(m, "extra_params", ExtraParams);
}

base::OrderedJson ComfyUIModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

// ---- OCR ----

base::Json OCRModelOptions::ToMap() const { return base::Json{{"type", GetType()}}; }

// Carries only the common part, while ToMap carries only the type, so neither form can stand in
// for the other.
base::OrderedJson OCRModelOptions::ToJSON() const { return base::RecordToJSON(*this); }

}  // namespace brindell::runtime
