// The collaborators the meeting service works with: the live transcription
// engine, the notes summarizer and the merger of a meeting's PCM files, with
// the records they exchange, and the stand-ins a service without them uses.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "service/meeting/store/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::meeting {

// One piece of PCM audio for a meeting source.
struct PCMChunkInput {
  std::string MeetingID;
  std::string Source;
  std::string DataBase64;  // standard alphabet, padded
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;
  std::int64_t Sequence = 0;
  std::int64_t TimestampMS = 0;
  // In process only, never in JSON: store the audio without transcribing it,
  // and the source name it is transcribed under when that differs.
  bool SkipASR = false;
  std::string ASRSource;
};

template <class V>
void Fields(V& v, PCMChunkInput& c) {
  v("meeting_id", c.MeetingID);
  v("source", c.Source);
  v("data_base64", c.DataBase64);
  v("sample_rate", c.SampleRate);
  v("channels", c.Channels);
  v("bits_per_sample", c.BitsPerSample);
  v("sequence", c.Sequence);
  v("timestamp_ms", c.TimestampMS);
}

void from_json(const nlohmann::json& j, PCMChunkInput& c);

// How a meeting records in the process. Keys are left out when empty.
struct MeetingCaptureOptions {
  bool Enabled = false;
  std::vector<std::string> Sources;  // "mic", "speaker", "mix"
  std::string MicDeviceID;
  std::string SpeakerDeviceID;
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  std::int64_t BitsPerSample = 0;
  std::int64_t FrameDurationMS = 0;
};

template <class V>
void Fields(V& v, MeetingCaptureOptions& o) {
  v("enabled", o.Enabled, base::kOmitEmpty);
  v("sources", o.Sources, base::kOmitEmpty);
  v("mic_device_id", o.MicDeviceID, base::kOmitEmpty);
  v("speaker_device_id", o.SpeakerDeviceID, base::kOmitEmpty);
  v("sample_rate", o.SampleRate, base::kOmitEmpty);
  v("channels", o.Channels, base::kOmitEmpty);
  v("bits_per_sample", o.BitsPerSample, base::kOmitEmpty);
  v("frame_duration_ms", o.FrameDurationMS, base::kOmitEmpty);
}

void from_json(const nlohmann::json& j, MeetingCaptureOptions& o);

using TranscriptCallback = std::function<void(const TranscriptDelta&)>;

// Live transcription of a meeting's mixed audio.
class ASREngine {
 public:
  virtual ~ASREngine() = default;
  // Every update of the meeting's transcript goes to on_delta.
  virtual base::Status Start(const base::Context& ctx, const MeetingRecord& meeting, const MeetingSettings& settings,
                             TranscriptCallback on_delta) = 0;
  virtual base::Status AppendPCM(const base::Context& ctx, const PCMChunkInput& chunk) = 0;
  virtual base::Status Stop(const base::Context& ctx, const std::string& meeting_id) = 0;
};

// Transcribes nothing and always succeeds.
class noopASREngine : public ASREngine {
 public:
  base::Status Start(const base::Context&, const MeetingRecord&, const MeetingSettings&, TranscriptCallback) override {
    return base::Ok();
  }
  base::Status AppendPCM(const base::Context&, const PCMChunkInput&) override { return base::Ok(); }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
};

// Facts about the engine that serves the notes model; carried, not read, by
// the summarizer.
struct SummaryModelRuntimeHints {
  std::string InferenceEngine;
  std::string LlamaCppVariant;
  bool SupportsVIZarizoCacheSubfolder = false;
  bool SupportsVIZarizoCachePrefixBoundary = false;
  bool SupportsVIZarizoCachePromptPreflight = false;
};

template <class V>
void Fields(V& v, SummaryModelRuntimeHints& h) {
  v("inference_engine", h.InferenceEngine, base::kOmitEmpty);
  v("llama_cpp_variant", h.LlamaCppVariant, base::kOmitEmpty);
  v("supports_vizarizo_cache_subfolder", h.SupportsVIZarizoCacheSubfolder, base::kOmitEmpty);
  v("supports_vizarizo_cache_prefix_boundary", h.SupportsVIZarizoCachePrefixBoundary, base::kOmitEmpty);
  v("supports_vizarizo_cache_prompt_preflight", h.SupportsVIZarizoCachePromptPreflight, base::kOmitEmpty);
}

// Everything one notes generation is written from.
struct SummaryInput {
  std::string MeetingID;
  std::string Title;
  std::vector<MeetingParticipant> Participants;
  std::string TranscriptText;
  std::string Note;
  MeetingSummaryState CurrentSummary;
  MeetingSettings Settings;
  std::string GenerationID;
  std::string Mode;  // "initial", "regenerate"
  std::int64_t ContextSize = 0;
  std::string Locale;
  std::string OutputLanguage;
  std::string CacheID;
  std::int64_t CachePrefixMessages = 0;
  std::optional<SummaryModelRuntimeHints> ModelRuntimeHints;
  std::vector<std::string> ValidationFeedback;
};

template <class V>
void Fields(V& v, SummaryInput& s) {
  v("meeting_id", s.MeetingID);
  v("title", s.Title);
  v("participants", s.Participants);
  v("transcript_text", s.TranscriptText);
  v("note", s.Note);
  v("current_summary", s.CurrentSummary);
  v("settings", s.Settings);
  v("generation_id", s.GenerationID);
  v("mode", s.Mode);
  v("context_size", s.ContextSize);
  v("locale", s.Locale, base::kOmitEmpty);
  v("output_language", s.OutputLanguage, base::kOmitEmpty);
  v("cache_id", s.CacheID, base::kOmitEmpty);
  v("cache_prefix_messages", s.CachePrefixMessages, base::kOmitEmpty);
  v("model_runtime_hints", s.ModelRuntimeHints, base::kOmitEmpty);
  v("validation_feedback", s.ValidationFeedback, base::kOmitEmpty);
}

using SummaryCallback = std::function<void(const SummaryDelta&)>;

// Writes a meeting's notes as a stream of pieces whose concatenation is the
// document; returns once it is complete or has failed.
class IncrementalSummarizer {
 public:
  virtual ~IncrementalSummarizer() = default;
  virtual base::Status SummarizeIncremental(const base::Context& ctx, SummaryInput input,
                                            SummaryCallback on_delta) = 0;
};

// Streams nothing and succeeds.
class noopSummarizer : public IncrementalSummarizer {
 public:
  base::Status SummarizeIncremental(const base::Context&, SummaryInput, SummaryCallback) override {
    return base::Ok();
  }
};

// Turns a meeting's PCM files into one WAV file; returns its path.
class audioMerger {
 public:
  virtual ~audioMerger() = default;
  virtual base::Result<std::string> MergePCMToWAV(const std::string& audio_dir, const MeetingSettings& settings) = 0;
};

}  // namespace brindell::service::meeting
