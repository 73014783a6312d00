// The stored skill operation: a long job that a skill request started and
// that callers follow by its id (model downloads and starts, media jobs,
// environment repairs, runtime installs), with the files it produced.
#pragma once

#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::skillcontrol {

using OperationKind = std::string;
inline constexpr std::string_view kOperationModelDownload = "model_download";
inline constexpr std::string_view kOperationModelStart = "model_start";
inline constexpr std::string_view kOperationEnvironmentRepair = "environment_repair";
inline constexpr std::string_view kOperationRuntimeInstall = "runtime_install";
inline constexpr std::string_view kOperationImageGenerate = "image_generate";
inline constexpr std::string_view kOperationSpeechSynthesize = "speech_synthesize";
inline constexpr std::string_view kOperationAudioTranscribe = "audio_transcribe";
inline constexpr std::string_view kOperationAudioTranscribeStream = "audio_transcribe_stream";
inline constexpr std::string_view kOperationAudioSpeech = "audio_speech";
inline constexpr std::string_view kOperationAudioMusic = "audio_music";

// Three active values (queued, running, cancelling) and four final ones.
using OperationStatus = std::string;
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCancelling = "cancelling";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusInterrupted = "interrupted";

// True for queued, running and cancelling.
bool IsActiveStatus(std::string_view status);

struct OperationArtifact {
  std::string Name;  // the file's base name
  std::string MIMEType;
  std::int64_t Bytes = 0;  // as the producer reported it
  std::string SHA256;
  std::string Path;  // left out when empty
  bool operator==(const OperationArtifact&) const = default;
};

template <class V>
void Fields(V& v, OperationArtifact& a) {
  v("name", a.Name);
  v("mime_type", a.MIMEType);
  v("bytes", a.Bytes);
  v("sha256", a.SHA256);
  v("path", a.Path, base::kOmitEmpty);
}

// One artifact with the whole file in standard base64; every key written.
struct OperationArtifactContent {
  std::string Name;
  std::string MIMEType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string DataBase64;
};

template <class V>
void Fields(V& v, OperationArtifactContent& a) {
  v("name", a.Name);
  v("mime_type", a.MIMEType);
  v("bytes", a.Bytes);
  v("sha256", a.SHA256);
  v("data_base64", a.DataBase64);
}

// What a transcription produced; every key left out when empty or 0.
struct AudioOperationResult {
  std::string Text;
  std::string Language;
  std::int64_t SampleRate = 0;
  std::int64_t Channels = 0;
  double Duration = 0;  // seconds
  bool operator==(const AudioOperationResult&) const = default;
};

template <class V>
void Fields(V& v, AudioOperationResult& r) {
  v("text", r.Text, base::kOmitEmpty);
  v("language", r.Language, base::kOmitEmpty);
  v("sample_rate", r.SampleRate, base::kOmitEmpty);
  v("channels", r.Channels, base::kOmitEmpty);
  v("duration", r.Duration, base::kOmitEmpty);
}

// The record callers, the socket and the web panel see.
struct Operation {
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string ID;
  OperationKind Kind;
  std::string Model;
  std::string Runtime;
  std::string VariantID;
  std::string RuntimeStage;
  std::vector<std::string> Issues;
  OperationStatus Status;
  std::string Stage;
  std::optional<std::int64_t> Progress;  // unset is left out; a set 0 is written
  double SpeedBPS = 0;
  std::vector<OperationArtifact> Artifacts;
  std::string Error;
  std::optional<AudioOperationResult> AudioResult;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> CompletedAt;
};

template <class V>
void Fields(V& v, Operation& o) {
  v("downloaded_bytes", o.DownloadedBytes, base::kOmitEmpty);
  v("total_bytes", o.TotalBytes, base::kOmitEmpty);
  v("id", o.ID);
  v("kind", o.Kind);
  v("model", o.Model, base::kOmitEmpty);
  v("runtime", o.Runtime, base::kOmitEmpty);
  v("variant_id", o.VariantID, base::kOmitEmpty);
  v("runtime_stage", o.RuntimeStage, base::kOmitEmpty);
  v("issues", o.Issues, base::kOmitEmpty);
  v("status", o.Status);
  v("stage", o.Stage, base::kOmitEmpty);
  v("progress", o.Progress, base::kOmitEmpty);
  v("speed_bps", o.SpeedBPS, base::kOmitEmpty);
  v("artifacts", o.Artifacts, base::kOmitEmpty);
  v("error", o.Error, base::kOmitEmpty);
  v("audio_result", o.AudioResult, base::kOmitEmpty);
  v("created_at", o.CreatedAt);
  v("updated_at", o.UpdatedAt);
  v("completed_at", o.CompletedAt, base::kOmitEmpty);
}

// The records as JSON objects in the field order above, with their omissions.
base::OrderedJson OperationToJSON(const Operation& op);
base::OrderedJson ArtifactContentToJSON(const OperationArtifactContent& content);

}  // namespace brindell::skillcontrol
