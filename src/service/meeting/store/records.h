// The records of the meeting feature: meetings, participants, transcript
// segments, the summary state and the settings as the store keeps them and
// the web panel receives them. Their JSON keys are what the panel reads.
#pragma once

#include "base/text/fields.h"
#include "base/text/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindell::service::meeting {

// A list that is written as [] when empty (a plain vector field is written
// as null), for the lists the panel always receives as arrays.
template <class T>
class ArrayList : public std::vector<T> {
 public:
  ArrayList() = default;
  ArrayList(std::vector<T> v) : std::vector<T>(std::move(v)) {}  // NOLINT: implicit on purpose
  bool IsNull() const { return false; }
  void MarkPresent(bool = true) {}
};

// One meeting (a meeting_records row without its participant ids).
struct MeetingRecord {
  std::string ID;
  std::string Title;
  std::string Status;  // "recording", "paused", "stopped"
  std::string Note;
  std::string AudioDir;
  std::string MergedWAVPath;
  std::int64_t TranscriptChars = 0;  // Unicode code points
  std::int64_t SummaryChars = 0;
  std::string StartedAt;
  std::string StoppedAt;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const MeetingRecord&) const = default;
};

template <class V>
void Fields(V& v, MeetingRecord& r) {
  v("id", r.ID);
  v("title", r.Title);
  v("status", r.Status);
  v("note", r.Note);
  v("audio_dir", r.AudioDir);
  v("merged_wav_path", r.MergedWAVPath, base::kOmitEmpty);
  v("transcript_chars", r.TranscriptChars);
  v("summary_chars", r.SummaryChars);
  v("started_at", r.StartedAt);
  v("stopped_at", r.StoppedAt, base::kOmitEmpty);
  v("created_at", r.CreatedAt);
  v("updated_at", r.UpdatedAt);
}

struct MeetingParticipant {
  std::string ID;
  std::string Name;
  std::string Role;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const MeetingParticipant&) const = default;
};

template <class V>
void Fields(V& v, MeetingParticipant& p) {
  v("id", p.ID);
  v("name", p.Name);
  v("role", p.Role);
  v("created_at", p.CreatedAt);
  v("updated_at", p.UpdatedAt);
}

struct TranscriptSegment {
  std::string ID;  // the row's storage key
  std::string MeetingID;
  std::string Source;     // "mic", "speaker", "mix", "clean_mic"
  std::string SegmentID;  // the recogniser's own id
  std::string Text;
  bool IsFinal = false;
  std::int64_t Sequence = 0;  // position within its source
  std::int64_t TimestampMS = 0;
  double StartTimeSeconds = 0;
  double DurationSeconds = 0;
  std::string CreatedAt;

  bool operator==(const TranscriptSegment&) const = default;
};

template <class V>
void Fields(V& v, TranscriptSegment& s) {
  v("id", s.ID);
  v("meeting_id", s.MeetingID);
  v("source", s.Source);
  v("segment_id", s.SegmentID, base::kOmitEmpty);
  v("text", s.Text);
  v("is_final", s.IsFinal);
  v("sequence", s.Sequence);
  v("timestamp_ms", s.TimestampMS);
  v("start_time_seconds", s.StartTimeSeconds);
  v("duration_seconds", s.DurationSeconds);
  v("created_at", s.CreatedAt);
}

// The notes of one meeting and the generation that may be writing them.
struct MeetingSummaryState {
  std::string MeetingID;
  std::string Content;       // the last completed generation's text
  std::string DraftContent;  // what the running generation has streamed so far
  std::string Status;        // "pending", "generating", "completed", "failed", "cancelled"
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string GenerationID;  // the running generation
  std::int64_t Version = 0;  // completed generations
  std::string UpdatedAt;

  bool operator==(const MeetingSummaryState&) const = default;
};

template <class V>
void Fields(V& v, MeetingSummaryState& s) {
  v("meeting_id", s.MeetingID);
  v("content", s.Content);
  v("draft_content", s.DraftContent, base::kOmitEmpty);
  v("status", s.Status);
  v("error_code", s.ErrorCode, base::kOmitEmpty);
  v("error_message", s.ErrorMessage, base::kOmitEmpty);
  v("generation_id", s.GenerationID, base::kOmitEmpty);
  v("version", s.Version);
  v("updated_at", s.UpdatedAt, base::kOmitEmpty);
}

// The one settings record of the feature; a default-constructed one holds the defaults.
struct MeetingSettings {
  std::string ASRModelName;
  std::string SummaryModelName;
  std::string ASRLanguage = "zh";
  std::int64_t SampleRate = 16000;
  std::int64_t Channels = 1;
  std::int64_t BitsPerSample = 16;
  std::int64_t SummaryMinChars = 20;
  bool EchoCancellationEnabled = true;
  bool ResidualEchoSuppressionEnabled = true;
  bool NoiseSuppressionEnabled = true;
  bool AutomaticGainControlEnabled = true;
  bool VoiceActivityDetectionEnabled = true;
  std::string UpdatedAt;

  bool operator==(const MeetingSettings&) const = default;
};

template <class V>
void Fields(V& v, MeetingSettings& s) {
  v("asr_model_name", s.ASRModelName);
  v("summary_model_name", s.SummaryModelName);
  v("asr_language", s.ASRLanguage);
  v("sample_rate", s.SampleRate);
  v("channels", s.Channels);
  v("bits_per_sample", s.BitsPerSample);
  v("summary_min_chars", s.SummaryMinChars);
  v("echo_cancellation_enabled", s.EchoCancellationEnabled);
  v("residual_echo_suppression_enabled", s.ResidualEchoSuppressionEnabled);
  v("noise_suppression_enabled", s.NoiseSuppressionEnabled);
  v("automatic_gain_control_enabled", s.AutomaticGainControlEnabled);
  v("voice_activity_detection_enabled", s.VoiceActivityDetectionEnabled);
  v("updated_at", s.UpdatedAt, base::kOmitEmpty);
}

struct MeetingDetail {
  MeetingRecord Record;
  // Unset (null) when the meeting names no participants.
  std::optional<std::vector<MeetingParticipant>> Participants;
  ArrayList<TranscriptSegment> Transcripts;
  MeetingSummaryState Summary;
};

template <class V>
void Fields(V& v, MeetingDetail& d) {
  v("record", d.Record);
  v("participants", d.Participants);
  v("transcripts", d.Transcripts);
  v("summary", d.Summary);
}

struct MeetingListRequest {
  std::string Query;
  std::int64_t Limit = 0;
  std::int64_t Offset = 0;
};

template <class V>
void Fields(V& v, MeetingListRequest& r) {
  v("query", r.Query, base::kOmitEmpty);
  v("limit", r.Limit, base::kOmitEmpty);
  v("offset", r.Offset, base::kOmitEmpty);
}

struct MeetingListResponse {
  ArrayList<MeetingRecord> Items;
  std::int64_t Total = 0;  // matches of the query, whatever the page
};

template <class V>
void Fields(V& v, MeetingListResponse& r) {
  v("items", r.Items);
  v("total", r.Total);
}

// One piece of streamed notes for the draft of a running generation.
struct SummaryDelta {
  std::string MeetingID;
  std::string GenerationID;
  std::string Delta;
  std::int64_t Version = 0;  // the version the notes get once this generation completes
};

template <class V>
void Fields(V& v, SummaryDelta& d) {
  v("meeting_id", d.MeetingID);
  v("generation_id", d.GenerationID);
  v("delta", d.Delta);
  v("version", d.Version);
}

// One transcript update from a recognition engine on its way to the store
// and the web panel.
struct TranscriptDelta {
  std::string MeetingID;
  std::string Source;
  std::string SegmentID;
  std::string Text;  // the whole text of the segment so far
  bool IsFinal = false;
  bool Transient = false;  // a preview to show, never stored
  std::int64_t Sequence = 0;
  std::int64_t TimestampMS = 0;
  std::string Operation;  // "replace" or "append" (empty)
  std::int64_t ReplaceFromSequence = 0;
  std::int64_t ReplaceToSequence = 0;
  double StartTimeSeconds = 0;
  double DurationSeconds = 0;
};

template <class V>
void Fields(V& v, TranscriptDelta& d) {
  v("meeting_id", d.MeetingID);
  v("source", d.Source);
  v("segment_id", d.SegmentID, base::kOmitEmpty);
  v("text", d.Text);
  v("is_final", d.IsFinal);
  v("transient", d.Transient, base::kOmitEmpty);
  v("sequence", d.Sequence);
  v("timestamp_ms", d.TimestampMS);
  v("operation", d.Operation, base::kOmitEmpty);
  v("replace_from_sequence", d.ReplaceFromSequence, base::kOmitEmpty);
  v("replace_to_sequence", d.ReplaceToSequence, base::kOmitEmpty);
  v("start_time_seconds", d.StartTimeSeconds);
  v("duration_seconds", d.DurationSeconds);
}

base::OrderedJson ToJSON(const MeetingRecord& r);
base::OrderedJson ToJSON(const MeetingParticipant& p);
base::OrderedJson ToJSON(const TranscriptSegment& s);
base::OrderedJson ToJSON(const MeetingSummaryState& s);
base::OrderedJson ToJSON(const MeetingSettings& s);
base::OrderedJson ToJSON(const MeetingDetail& d);
base::OrderedJson ToJSON(const MeetingListResponse& r);
base::OrderedJson ToJSON(const SummaryDelta& d);
base::OrderedJson ToJSON(const TranscriptDelta& d);

}  // namespace brindell::service::meeting
