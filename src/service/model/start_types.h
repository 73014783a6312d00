// The records of a model start through the model service: the JSON start
// body the panel (and skill control) sends, the policy skill control adds,
// and the answer of the start-history check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

namespace brindell::service::model {

// The desktop shell's start-up options; the service needs none.
struct ServiceOptions {};

// How a start made in process may go about it.
struct StartModelPolicy {
  // The runtime may be installed or updated first; a start of a running
  // model then answers the running instance instead of failing.
  bool AutoUpdateRuntime = false;
  runtime::ModelStartProgressCallback Progress;  // may be empty
};

// The "llamacpp" object: the caller's llama.cpp chat overrides. An absent
// (or null) key overrides nothing.
struct startModelLlamaCppBody {
  std::optional<std::int64_t> ContextSize;
  std::optional<bool> EnableThinking;
  std::optional<std::int64_t> MaxTokens;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<std::int64_t> TopK;
  std::optional<double> RepeatPenalty;
  std::optional<double> MinP;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<std::int64_t> Seed;
  std::optional<bool> IgnoreEOS;
  std::optional<bool> DoSample;
  std::optional<std::string> CacheTypeK;
  std::optional<std::string> CacheTypeV;
  std::optional<std::int64_t> GPULayers;
  std::optional<std::int64_t> Parallel;
  std::optional<std::int64_t> BatchSize;
  std::optional<std::int64_t> UBatchSize;
  std::optional<std::int64_t> Threads;
  std::optional<std::int64_t> ThreadsBatch;
  std::optional<bool> NoMmap;
  std::optional<bool> ContBatching;
  std::optional<bool> NoKVOffload;
  std::optional<std::int64_t> CacheRAM;
  std::optional<bool> DisablePromptCache;
  std::optional<std::string> GPUDeviceMode;
  std::optional<std::string> GPUDevices;
  std::optional<std::string> GPUSplitMode;
  std::optional<std::string> GPUTensorSplit;
  std::optional<bool> NgramSpeculativeDecoding;
  std::optional<std::string> SpecType;
  std::optional<std::int64_t> SpecNgramSizeN;
  std::optional<std::int64_t> DraftMin;
  std::optional<std::int64_t> DraftMax;
  std::optional<bool> EnableDFlash;
  std::optional<std::string> DFlashSpecType;
  std::optional<std::int64_t> DFlashGPULayers;
  std::optional<std::int64_t> DFlashDraftMin;
  std::optional<std::int64_t> DFlashDraftMax;
  std::optional<bool> MTPSpeculativeDecoding;
  std::optional<std::int64_t> MTPDraftMax;
  std::optional<std::int64_t> SSDKVOffloadGB;
  std::optional<std::int64_t> DramKVOffloadGB;
  std::optional<std::int64_t> VramExpertsCachedGB;
  std::optional<std::int64_t> DramExpertsCachedGB;
  std::optional<bool> PhisonParamsAuto;
};

// The "image" object.
struct startModelImageBody {
  std::optional<bool> OffloadToCPU;
};

// The "asr" object; absent keys read as "" or 0. "format" is accepted and unused.
struct startModelASRBody {
  std::string Language;
  std::int64_t SampleRate = 0;
  std::string Format;
  std::int64_t EndpointSilenceMS = 0;
  std::int64_t SoftUtteranceMS = 0;
  std::int64_t ShortPauseMS = 0;
  std::int64_t MaxUtteranceMS = 0;
  std::int64_t OverlapMS = 0;
  std::int64_t NanoDevice = 0;
  std::int64_t NanoThreads = 0;
};

// The "tts" object; absent keys read as "" or 0.
struct startModelTTSBody {
  std::string Speaker;
  double Speed = 0;
  std::int64_t SampleRate = 0;
  std::string Backend;
  std::string VocoderEP;
};

// A start request. Keys of its own it does not name are ignored (skill
// control hands on every key it was given); an absent object leaves its
// record absent.
struct startModelBody {
  std::string Model;  // never trimmed
  std::string InferenceEngine;
  std::string ImageCapability;
  std::string LlamaCppVariant;
  std::optional<startModelLlamaCppBody> LlamaCpp;
  std::optional<startModelImageBody> Image;
  std::optional<startModelASRBody> ASR;
  std::optional<startModelTTSBody> TTS;
  std::optional<base::Json> AudioCpp;  // a free map for the audio.cpp option record
};

// The code of a start body whose engine options object ("llamacpp", "image",
// "asr", "tts") holds a key none of its fields reads.
inline constexpr std::string_view kErrStartOptionUnknown = "start_option_unknown";

// Reads a start body; a text that is not JSON, a key whose value has the
// wrong type, or a key of an engine's options object that nothing reads
// ("unknown start option llamacpp.cache_reuse", kErrStartOptionUnknown)
// fails with a message naming what was wrong. Keys of the body itself that
// it does not name are ignored.
base::Result<startModelBody> DecodeStartModelBody(std::string_view text);

// The answer of the start-history check.
struct ChatStartHistoryResult {
  bool Matched = false;
  bool FirstTimeWithParams = false;
  base::Json HistoryLlamacpp;  // omitted when null or empty
};
// "matched", "first_time_with_params", "history_llamacpp".
void to_json(base::OrderedJson& j, const ChatStartHistoryResult& r);

}  // namespace brindell::service::model
