/*
 * Gives each kind of model its option set: starting defaults, a flat JSON map written and read,
 * range checks, and a second JSON form with a "common" object. The usual path is a New function,
 * then FromMap to overlay configured values, then Validate, then ToMap or ToJSON. FromMap reports
 * no errors and nothing here calls Validate, so the caller has to do so before relying on the
 * values. Key names are spelled out separately in each method, so a new field must be added to
 * each of them under the same key.
 */
#include "runtime/type_options.h"

#include "base/text.h"
#include "runtime/options_map.h"

namespace brindell::runtime {

using optmap::JsonOmitEmpty;
using optmap::JsonOmitEmptyObject;
using optmap::JsonOmitZero;
using optmap::JsonOptional;
using optmap::PutIfNotEmpty;
using optmap::PutIfSet;
using optmap::ReadBool;
using optmap::ReadFloat;
using optmap::ReadInt;
using optmap::ReadNonBlank;
using optmap::ReadObject;
using optmap::ReadString;

namespace {

// Every ToJSON here starts from this. "common" is put in before the type's own keys and is present
// even though it is empty at this point.
base::OrderedJson WithCommon() {
  base::OrderedJson j = base::OrderedJson::object();
  j["common"] = base::OrderedJson::object();
  return j;
}

// False for null, arrays and plain values as well as for {}. ToMap uses it to leave a key out
// instead of writing an object with nothing in it.
bool HasEntries(const base::Json& v) { return v.is_object() && !v.empty(); }

}  // namespace

// ---- audio.cpp ----

AudioCppModelOptions NewAudioCppModelOptions(std::string_view model_type) {
  // The type is taken as given; an unsupported one is found only by Validate. FromMap does not
  // read "type", so the value set here stays.
  AudioCppModelOptions o;
  o.Type = std::string(model_type);
  o.Backend = "auto";
  return o;
}

// Family, task, mode, device and threads are written even when empty or 0, so their keys are
// always present. The model path and the four nested objects appear only when they hold something.
base::Json AudioCppModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = Type;
  m["audio_cpp_family"] = Family;
  m["audio_cpp_task"] = Task;
  m["audio_cpp_mode"] = Mode;
  // Normalised on the way out only: a field holding " CUDA " is written as "cuda" and itself stays
  // as it was.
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

void AudioCppModelOptions::FromMap(const base::Json& m) {
  // Null or any other non-object leaves all fields as they were.
  if (!m.is_object()) return;
  ReadNonBlank(m, "audio_cpp_family", Family);
  ReadNonBlank(m, "audio_cpp_task", Task);
  ReadNonBlank(m, "audio_cpp_mode", Mode);
  ReadNonBlank(m, "audio_cpp_model_path", ModelPath);
  // Lower-cased only when the map supplied a value; otherwise the earlier backend is not touched.
  if (ReadNonBlank(m, "backend", Backend)) Backend = base::ToLowerASCII(Backend);
  ReadInt(m, "device", Device);
  ReadInt(m, "threads", Threads);
  ReadObject(m, "audio_cpp_default_request_options", DefaultRequestOptions);
  ReadObject(m, "audio_cpp_load_options", LoadOptions);
  ReadObject(m, "audio_cpp_session_options", SessionOptions);
  ReadObject(m, "audio_cpp_live_ingest", LiveIngest);
}

// Stops at the first broken rule, in the order type, required names, backend, numbers, so the
// message names one problem even if there are several.
base::Status AudioCppModelOptions::Validate() const {
  if (Type != manifest::kModelTypeASR && Type != manifest::kModelTypeTTS &&
      Type != manifest::kModelTypeAudioGeneration) {
    return base::Err("audio.cpp options do not support model type {}", Type);
  }
  if (Family.empty() || Task.empty() || Mode.empty()) return base::Err("audio.cpp family, task, and mode are required");
  // Compares the same trimmed, lower-case form that ToMap writes, so " Hip " passes. The error
  // quotes the field as stored, which keeps stray blanks visible.
  std::string backend = base::ToLowerASCII(base::TrimSpace(Backend));
  // An empty backend is accepted alongside the four names, so clearing the field is not an error.
  if (!backend.empty() && backend != "auto" && backend != "cpu" && backend != "cuda" && backend != "hip") {
    return base::Err("invalid audio.cpp backend: {}", base::Quote(Backend));
  }
  // 0 is valid for both numbers; only negative values are refused.
  if (Device < 0) return base::Err("audio.cpp device must be >= 0");
  if (Threads < 0) return base::Err("audio.cpp threads must be >= 0");
  return base::Ok();
}

base::OrderedJson AudioCppModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  // These options serve three model types, so the type is part of the data and is written out. The
  // other ToJSON methods here leave it out.
  j["type"] = Type;
  JsonOmitEmpty(j, "audio_cpp_family", Family);
  JsonOmitEmpty(j, "audio_cpp_task", Task);
  JsonOmitEmpty(j, "audio_cpp_mode", Mode);
  // Written as stored, whereas ToMap trims and lower-cases it. The two forms can therefore differ
  // for a backend that was assigned directly.
  JsonOmitEmpty(j, "backend", Backend);
  // Device and threads go through the zero-omitting helper here, while ToMap writes them whatever
  // their value. A reader of this form should take a missing key as 0.
  JsonOmitZero(j, "device", Device);
  JsonOmitZero(j, "threads", Threads);
  JsonOmitEmpty(j, "audio_cpp_model_path", ModelPath);
  JsonOmitEmptyObject(j, "audio_cpp_default_request_options", DefaultRequestOptions);
  JsonOmitEmptyObject(j, "audio_cpp_load_options", LoadOptions);
  JsonOmitEmptyObject(j, "audio_cpp_session_options", SessionOptions);
  JsonOmitEmptyObject(j, "audio_cpp_live_ingest", LiveIngest);
  return j;
}

// ---- embedding ----

EmbeddingModelOptions NewEmbeddingModelOptions() { return EmbeddingModelOptions(); }

// Both numbers are written even when 0, a value Validate accepts.
base::Json EmbeddingModelOptions::ToMap() const {
  return base::Json{{"type", GetType()}, {"dimension", Dimension}, {"sequence_length", SequenceLength}};
}

// Reads back what ToMap writes except "type", which comes from GetType() and is not taken from the
// map.
void EmbeddingModelOptions::FromMap(const base::Json& m) {
  ReadInt(m, "dimension", Dimension);
  ReadInt(m, "sequence_length", SequenceLength);
}

base::Status EmbeddingModelOptions::Validate() const {
  // 0 passes here, unlike the rerank limits, which must be above zero.
  if (Dimension < 0) return base::Err("dimension must be >= 0");
  if (SequenceLength < 0) return base::Err("sequence_length must be >= 0");
  return base::Ok();
}

base::OrderedJson EmbeddingModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  j["dimension"] = Dimension;
  j["sequence_length"] = SequenceLength;
  return j;
}

// ---- speech recognition ----

ASRModelOptions NewASRModelOptions() {
  // These values satisfy Validate as they stand, so a map needs to carry only what differs from
  // them.
  ASRModelOptions o;
  o.Language = "zh";
  o.SampleRate = 16000;
  o.ChunkSize = 1600;
  o.EnableVAD = false;
  o.EnablePunctuation = true;
  // In these defaults the short pause (160) lies below the endpoint silence (300), and the soft
  // utterance limit (8000) below the maximum (16000). Validate does not compare them, so keep that
  // order in mind when changing one.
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
  base::Json m = base::Json::object();
  m["type"] = GetType();
  m["language"] = Language;
  m["sample_rate"] = SampleRate;
  m["chunk_size"] = ChunkSize;
  m["enable_vad"] = EnableVAD;
  // Written even when false. The default is true, so leaving out a false would switch punctuation
  // back on when the map is read over fresh defaults.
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

// Fields are read over the current ones without a reset, so call this on an object from
// NewASRModelOptions to have the defaults underneath.
void ASRModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  ReadString(m, "language", Language);
  ReadInt(m, "sample_rate", SampleRate);
  ReadInt(m, "chunk_size", ChunkSize);
  ReadBool(m, "enable_vad", EnableVAD);
  ReadBool(m, "enable_punctuation", EnablePunctuation);
  ReadInt(m, "endpoint_silence_ms", EndpointSilenceMS);
  ReadInt(m, "soft_utterance_ms", SoftUtteranceMS);
  ReadInt(m, "short_pause_ms", ShortPauseMS);
  ReadInt(m, "max_utterance_ms", MaxUtteranceMS);
  ReadInt(m, "overlap_ms", OverlapMS);
  ReadInt(m, "nano_device", NanoDevice);
  ReadInt(m, "nano_threads", NanoThreads);
}

// Only language, sample rate and chunk size are checked; the millisecond, device and thread values
// are taken as they are.
base::Status ASRModelOptions::Validate() const {
  if (Language.empty()) return base::Err("language is required");
  if (SampleRate <= 0) return base::Err("sample_rate must be > 0");
  if (ChunkSize <= 0) return base::Err("chunk_size must be > 0");
  return base::Ok();
}

// Writes every field, zeros and false included, so a reader need not know the defaults. "type" is
// found only in the ToMap form.
base::OrderedJson ASRModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  j["language"] = Language;
  j["sample_rate"] = SampleRate;
  j["chunk_size"] = ChunkSize;
  j["enable_vad"] = EnableVAD;
  j["enable_punctuation"] = EnablePunctuation;
  j["endpoint_silence_ms"] = EndpointSilenceMS;
  j["soft_utterance_ms"] = SoftUtteranceMS;
  j["short_pause_ms"] = ShortPauseMS;
  j["max_utterance_ms"] = MaxUtteranceMS;
  j["overlap_ms"] = OverlapMS;
  j["nano_device"] = NanoDevice;
  j["nano_threads"] = NanoThreads;
  return j;
}

// ---- reranking ----

RerankModelOptions NewRerankModelOptions() {
  // All three are above zero, as Validate demands, so a fresh object is valid without any map.
  RerankModelOptions o;
  o.MaxTokens = 512;
  o.TopN = 10;
  o.BatchSize = 32;
  return o;
}

base::Json RerankModelOptions::ToMap() const {
  return base::Json{{"type", GetType()}, {"max_tokens", MaxTokens}, {"top_n", TopN}, {"batch_size", BatchSize}};
}

// Has no way to report a bad number; a limit that is out of range is left for Validate to refuse.
void RerankModelOptions::FromMap(const base::Json& m) {
  ReadInt(m, "max_tokens", MaxTokens);
  ReadInt(m, "top_n", TopN);
  ReadInt(m, "batch_size", BatchSize);
}

base::Status RerankModelOptions::Validate() const {
  // 0 is refused for each of the three, so it cannot be used to mean "no limit".
  if (MaxTokens <= 0) return base::Err("max_tokens must be > 0");
  if (TopN <= 0) return base::Err("top_n must be > 0");
  if (BatchSize <= 0) return base::Err("batch_size must be > 0");
  return base::Ok();
}

// The same three numbers as in ToMap, under the same keys, but with "common" in place of "type".
base::OrderedJson RerankModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  j["max_tokens"] = MaxTokens;
  j["top_n"] = TopN;
  j["batch_size"] = BatchSize;
  return j;
}

// ---- speech synthesis ----

TTSModelOptions NewTTSModelOptions() {
  // Each value lies within the limits of Validate, for example a volume of 0.8 in the range 0 to
  // 1.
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
  // Trimmed before the test for emptiness, so a backend of blanks alone adds no key. The same
  // holds for the vocoder setting.
  PutIfNotEmpty(m, "backend", std::string(base::TrimSpace(Backend)));
  PutIfNotEmpty(m, "vocoder_ep", std::string(base::TrimSpace(VocoderEP)));
  return m;
}

base::Status TTSModelOptions::Validate() const {
  if (Speaker.empty()) return base::Err("speaker is required");
  // Put as !(x > 0) instead of x <= 0 because of NaN: every ordered comparison with NaN is false,
  // so x <= 0 would let it through, while this form refuses it. Keep the form when editing the
  // checks on speed, pitch and volume.
  if (!(Speed > 0)) return base::Err("speed must be > 0");
  if (!(Pitch > 0)) return base::Err("pitch must be > 0");
  // Both ends are allowed: 0 and 1 pass, 1.01 does not, and NaN fails both comparisons and is
  // refused.
  if (!(Volume >= 0 && Volume <= 1)) return base::Err("volume must be between 0 and 1");
  if (SampleRate <= 0) return base::Err("sample_rate must be > 0");
  if (Format.empty()) return base::Err("format is required");
  return base::Ok();
}

base::OrderedJson TTSModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  j["speaker"] = Speaker;
  j["speed"] = Speed;
  j["pitch"] = Pitch;
  j["volume"] = Volume;
  j["sample_rate"] = SampleRate;
  j["format"] = Format;
  // Passed on as stored, without the trimming ToMap does, so surrounding blanks stay visible in
  // this form.
  JsonOmitEmpty(j, "backend", Backend);
  JsonOmitEmpty(j, "vocoder_ep", VocoderEP);
  return j;
}

// ---- image models ----

ImageModelOptions NewImageModelOptions() { return ImageModelOptions(); }

// Apart from "type", a key appears only for a field that has a value, so a reader can tell a
// setting that was never made from one that was made.
base::Json ImageModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = GetType();
  PutIfNotEmpty(m, "diffusion_model", DiffusionModel);
  // Goes outward only: FromMap does not read this key and ToJSON does not write it, so it is lost
  // when the map is read into a new object.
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
  // The model parts are read with the non-blank reader, while the sampling and cache settings
  // further down use the plain string reader.
  ReadNonBlank(m, "diffusion_model", DiffusionModel);
  ReadNonBlank(m, "vae", VAE);
  ReadNonBlank(m, "llm", LLM);
  ReadNonBlank(m, "clip_l", ClipL);
  ReadNonBlank(m, "clip_g", ClipG);
  ReadNonBlank(m, "t5xxl", T5XXL);
  // Manifests name the engine's size and steps as defaults; the map ToMap
  // writes names them plainly, and must read back the same.
  if (!ReadInt(m, "width", Width)) ReadInt(m, "default_width", Width);
  // The plain key wins: with "height" 512 and "default_height" 1024 the first read succeeds, the
  // second is skipped and Height is 512. With only "default_height" present, Height becomes 1024.
  if (!ReadInt(m, "height", Height)) ReadInt(m, "default_height", Height);
  if (!ReadInt(m, "steps", Steps)) ReadInt(m, "default_steps", Steps);
  ReadFloat(m, "cfg_scale", CfgScale);
  ReadBool(m, "diffusion_fa", DiffusionFA);
  ReadString(m, "sampling_method", SamplingMethod);
  ReadFloat(m, "flow_shift", FlowShift);
  ReadBool(m, "offload_to_cpu", OffloadToCPU);
  ReadBool(m, "vae_on_cpu", VAEOnCPU);
  ReadBool(m, "clip_on_cpu", ClipOnCPU);
  ReadString(m, "cache_mode", CacheMode);
  ReadString(m, "cache_option", CacheOption);
  ReadBool(m, "verbose", Verbose);
  ReadBool(m, "qwen_image_zero_cond_t", QwenZeroCondT);
  ReadNonBlank(m, "image_capability", ImageCapability);
}

base::OrderedJson ImageModelOptions::ToJSON() const {
  // Carries the same keys as ToMap except "type" and "_diffusion_model_source", which are found
  // only there.
  base::OrderedJson j = WithCommon();
  JsonOmitEmpty(j, "diffusion_model", DiffusionModel);
  JsonOmitEmpty(j, "vae", VAE);
  JsonOmitEmpty(j, "llm", LLM);
  JsonOmitEmpty(j, "clip_l", ClipL);
  JsonOmitEmpty(j, "clip_g", ClipG);
  JsonOmitEmpty(j, "t5xxl", T5XXL);
  JsonOptional(j, "width", Width, true);
  JsonOptional(j, "height", Height, true);
  JsonOptional(j, "steps", Steps, true);
  JsonOptional(j, "cfg_scale", CfgScale, true);
  JsonOptional(j, "diffusion_fa", DiffusionFA, true);
  JsonOmitEmpty(j, "sampling_method", SamplingMethod);
  JsonOptional(j, "flow_shift", FlowShift, true);
  JsonOptional(j, "offload_to_cpu", OffloadToCPU, true);
  JsonOptional(j, "vae_on_cpu", VAEOnCPU, true);
  JsonOptional(j, "clip_on_cpu", ClipOnCPU, true);
  JsonOmitEmpty(j, "cache_mode", CacheMode);
  JsonOmitEmpty(j, "cache_option", CacheOption);
  JsonOptional(j, "verbose", Verbose, true);
  JsonOptional(j, "qwen_image_zero_cond_t", QwenZeroCondT, true);
  JsonOmitEmpty(j, "image_capability", ImageCapability);
  return j;
}

// ---- ComfyUI ----

ComfyUIModelOptions NewComfyUIModelOptions() { return ComfyUIModelOptions(); }

base::Json ComfyUIModelOptions::ToMap() const {
  base::Json m = base::Json::object();
  m["type"] = GetType();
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
  // Kept nested under a key of its own, not merged into the map, so an extra parameter called
  // "steps" cannot overwrite the real one.
  if (HasEntries(ExtraParams)) m["extra_params"] = ExtraParams;
  return m;
}

void ComfyUIModelOptions::FromMap(const base::Json& m) {
  if (!m.is_object()) return;
  ReadString(m, "checkpoint_name", CheckpointName);
  ReadString(m, "workflow_type", WorkflowType);
  // The default_ key is read only if the plain one gave nothing: {"steps": 20, "default_steps":
  // 30} yields 20, and {"default_steps": 30} alone yields 30. Reading both without the condition
  // would let the default win.
  if (!ReadInt(m, "steps", Steps)) ReadInt(m, "default_steps", Steps);
  if (!ReadFloat(m, "cfg_scale", CfgScale)) ReadFloat(m, "default_cfg_scale", CfgScale);
  if (!ReadInt(m, "width", Width)) ReadInt(m, "default_width", Width);
  if (!ReadInt(m, "height", Height)) ReadInt(m, "default_height", Height);
  ReadString(m, "sampler_name", SamplerName);
  ReadString(m, "scheduler", Scheduler);
  // The fallback key is "default_denoise", which does not follow the default_ plus plain name
  // pattern of the other pairs.
  if (!ReadFloat(m, "denoising_strength", DenoisingStrength)) ReadFloat(m, "default_denoise", DenoisingStrength);
  ReadString(m, "default_negative_prompt", DefaultNegativePrompt);
  ReadObject(m, "extra_params", ExtraParams);
}

// Writes the plain key names only, never the default_ ones, so reading this form back takes the
// first branch of each pair in FromMap.
base::OrderedJson ComfyUIModelOptions::ToJSON() const {
  base::OrderedJson j = WithCommon();
  JsonOmitEmpty(j, "checkpoint_name", CheckpointName);
  JsonOmitEmpty(j, "workflow_type", WorkflowType);
  JsonOptional(j, "steps", Steps, true);
  JsonOptional(j, "cfg_scale", CfgScale, true);
  JsonOptional(j, "width", Width, true);
  JsonOptional(j, "height", Height, true);
  JsonOmitEmpty(j, "sampler_name", SamplerName);
  JsonOmitEmpty(j, "scheduler", Scheduler);
  JsonOptional(j, "denoising_strength", DenoisingStrength, true);
  JsonOmitEmpty(j, "default_negative_prompt", DefaultNegativePrompt);
  JsonOmitEmptyObject(j, "extra_params", ExtraParams);
  return j;
}

// ---- OCR ----

base::Json OCRModelOptions::ToMap() const { return base::Json{{"type", GetType()}}; }

// There are no settings to add, so the result is just {"common": {}}, while ToMap gives just the
// type.
base::OrderedJson OCRModelOptions::ToJSON() const { return WithCommon(); }

}  // namespace brindell::runtime
