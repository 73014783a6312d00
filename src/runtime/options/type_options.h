// Start option records of the model types other than chat: audio.cpp models,
// embedding, speech recognition, reranking, speech synthesis, image models
// (stable-diffusion.cpp and the like, and ComfyUI) and OCR. The inference
// manager picks the record by the model's type and engine:
//   asr/tts/audio-generation on "audio.cpp" → AudioCppModelOptions
//   asr elsewhere → ASRModelOptions, tts elsewhere → TTSModelOptions
//   embedding → EmbeddingModelOptions, reranking → RerankModelOptions
//   image-generation on "comfyui" → ComfyUIModelOptions, elsewhere → ImageModelOptions
//   ocr → OCRModelOptions
// The media runtimes receive ToMap's map in StartModel. FromMap follows the
// conventions in options.h.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"
#include "manifest/records.h"
#include "runtime/options/options.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::runtime {

// Models served by audio.cpp: speech recognition, synthesis and generation.
class AudioCppModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  manifest::ModelType Type;  // "asr", "tts" or "audio-generation"
  std::string Family;        // "audio_cpp_family"
  std::string Task;          // "audio_cpp_task": "asr", "tts", "gen", "vdes"
  std::string Mode;          // "audio_cpp_mode": "offline" or "streaming"
  std::string Backend;       // "auto", "cpu", "cuda" or "hip"
  std::int64_t Device = 0;
  std::int64_t Threads = 0;
  std::string ModelPath;                // "audio_cpp_model_path"
  base::Json DefaultRequestOptions;     // "audio_cpp_default_request_options"
  base::Json LoadOptions;               // "audio_cpp_load_options"
  base::Json SessionOptions;            // "audio_cpp_session_options"
  base::Json LiveIngest;                // "audio_cpp_live_ingest"

  manifest::ModelType GetType() const override { return Type; }
  base::Json ToMap() const override;
  base::Status Validate() const override;
  base::OrderedJson ToJSON() const override;
  // Texts are trimmed and taken only when not blank; "type" is never read.
  void FromMap(const base::Json& m);
};
// Type as given, backend "auto".
AudioCppModelOptions NewAudioCppModelOptions(std::string_view model_type);
// The first key of the map m that FromMap does not read and ToMap does not
// write back ("type"), or "" when there is none (or m is no object): a
// caller's map holding it would have it dropped in silence.
std::string AudioCppUnknownOptionKey(const base::Json& m);

class EmbeddingModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::int64_t Dimension = 0;
  std::int64_t SequenceLength = 0;

  manifest::ModelType GetType() const override { return manifest::kModelTypeEmbedding; }
  base::Json ToMap() const override;
  base::Status Validate() const override;
  base::OrderedJson ToJSON() const override;
  void FromMap(const base::Json& m);
};
EmbeddingModelOptions NewEmbeddingModelOptions();

// The ranges of the speech records' numbers: a sample rate past any audio
// format's, segments of at most an hour, the device indexes an engine reads
// (-1 its own choice), and threads far past any machine's processors (the
// kinds hold them to the processors the program may use where they pass
// them on).
inline constexpr std::int64_t kMaxAudioSampleRate = 384000;
inline constexpr std::int64_t kMaxSpeechSegmentMS = 3600 * 1000;
inline constexpr std::int64_t kMaxSpeechDeviceIndex = 255;
inline constexpr std::int64_t kMaxSpeechThreads = 1024;

// Speech recognition outside audio.cpp. Validate holds every number to its
// range above and names the first that leaves it.
class ASRModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::string Language;
  std::int64_t SampleRate = 0;  // Hz
  std::int64_t ChunkSize = 0;   // samples per streaming chunk
  bool EnableVAD = false;
  bool EnablePunctuation = false;
  // Voice-activity segmentation, in milliseconds.
  std::int64_t EndpointSilenceMS = 0;
  std::int64_t SoftUtteranceMS = 0;
  std::int64_t ShortPauseMS = 0;
  std::int64_t MaxUtteranceMS = 0;
  std::int64_t OverlapMS = 0;
  std::int64_t NanoDevice = 0;
  std::int64_t NanoThreads = 0;

  manifest::ModelType GetType() const override { return manifest::kModelTypeASR; }
  base::Json ToMap() const override;
  base::Status Validate() const override;
  base::OrderedJson ToJSON() const override;
  void FromMap(const base::Json& m);
};
// "zh", 16000 Hz, chunks of 1600, punctuation on, segmentation 300/8000/160/16000/250 ms, 4 nano threads.
ASRModelOptions NewASRModelOptions();

class RerankModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::int64_t MaxTokens = 0;  // longest query-document pair
  std::int64_t TopN = 0;
  std::int64_t BatchSize = 0;

  manifest::ModelType GetType() const override { return manifest::kModelTypeReranking; }
  base::Json ToMap() const override;
  base::Status Validate() const override;
  base::OrderedJson ToJSON() const override;
  void FromMap(const base::Json& m);
};
// 512 tokens, top 10, batches of 32.
RerankModelOptions NewRerankModelOptions();

// Speech synthesis outside audio.cpp. It has no FromMap: callers set the
// fields of a request directly.
class TTSModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::string Speaker;
  double Speed = 0;
  double Pitch = 0;
  double Volume = 0;  // 0 to 1
  std::int64_t SampleRate = 0;
  std::string Format;
  std::string Backend;
  std::string VocoderEP;  // "vocoder_ep"

  manifest::ModelType GetType() const override { return manifest::kModelTypeTTS; }
  base::Json ToMap() const override;
  base::Status Validate() const override;
  base::OrderedJson ToJSON() const override;
};
// Speaker "default", speed and pitch 1.0, volume 0.8, 24000 Hz, "wav".
TTSModelOptions NewTTSModelOptions();

// Image models of stable-diffusion.cpp and the other engines but ComfyUI.
class ImageModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::string DiffusionModel;
  // "manifest" or "custom_selection"; written as "_diffusion_model_source", never read.
  std::string DiffusionModelSource;
  std::string VAE;
  std::string LLM;
  std::string ClipL;
  std::string ClipG;
  std::string T5XXL;
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Height;
  std::optional<std::int64_t> Steps;
  std::optional<double> CfgScale;
  std::optional<bool> DiffusionFA;
  std::string SamplingMethod;
  std::optional<double> FlowShift;
  std::optional<bool> OffloadToCPU;
  std::optional<bool> VAEOnCPU;
  std::optional<bool> ClipOnCPU;
  std::string CacheMode;
  std::string CacheOption;
  std::optional<bool> Verbose;
  std::optional<bool> QwenZeroCondT;  // "qwen_image_zero_cond_t"
  std::string ImageCapability;        // "text-to-image" or "image-to-image"

  manifest::ModelType GetType() const override { return manifest::kModelTypeImageGeneration; }
  base::Json ToMap() const override;
  base::Status Validate() const override { return base::Ok(); }
  base::OrderedJson ToJSON() const override;
  // Size and steps come from "width"/"height"/"steps", or else from the
  // manifests' "default_width"/"default_height"/"default_steps".
  void FromMap(const base::Json& m);
};
ImageModelOptions NewImageModelOptions();

// Image models run through ComfyUI workflows.
class ComfyUIModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;
  std::string CheckpointName;
  std::string WorkflowType;
  std::optional<std::int64_t> Steps;
  std::optional<double> CfgScale;
  std::optional<std::int64_t> Width;
  std::optional<std::int64_t> Height;
  std::string SamplerName;
  std::string Scheduler;
  std::optional<double> DenoisingStrength;
  std::string DefaultNegativePrompt;  // used when a request has none
  base::Json ExtraParams;             // further workflow parameters (an object)

  manifest::ModelType GetType() const override { return manifest::kModelTypeImageGeneration; }
  base::Json ToMap() const override;
  base::Status Validate() const override { return base::Ok(); }
  base::OrderedJson ToJSON() const override;
  // Steps, scale, size and strength fall back to their "default_" keys
  // ("default_denoise" for the strength) when the plain key is not accepted.
  void FromMap(const base::Json& m);
};
ComfyUIModelOptions NewComfyUIModelOptions();

// OCR models take no options.
class OCRModelOptions final : public ModelOptions {
 public:
  CommonOptions Common;

  manifest::ModelType GetType() const override { return manifest::kModelTypeOCR; }
  // Only "type".
  base::Json ToMap() const override;
  base::Status Validate() const override { return base::Ok(); }
  base::OrderedJson ToJSON() const override;
  void FromMap(const base::Json&) {}
};

}  // namespace brindell::runtime
