// The store's transcript, summary-generation and settings operations.
#include "service/meeting/store/store.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "service/meeting/store/helpers.h"

namespace brindell::service::meeting {
namespace {

// Order matters here: the INSERT statements pair this list position by position with the values of
// transcriptInsertArgs. A column added here needs a value at the same place there and one more
// placeholder in both INSERT statements.
constexpr std::string_view kTranscriptColumns =
    "id, meeting_id, source, segment_id, text, is_final, sequence, timestamp_ms, start_time_seconds, "
    "duration_seconds, created_at";

// beginSummaryGeneration inserts through this list with partly literal values, so its VALUES
// clause has to follow the same order: nine columns, of which only meeting_id, generation_id and
// updated_at are bound.
constexpr std::string_view kSummaryColumns =
    "meeting_id, content, draft_content, status, error_code, error_message, generation_id, version, updated_at";

// Both settings operations use this one key, so the table holds a single row for them and the
// upsert in updateSettings replaces it instead of adding another.
constexpr std::string_view kSettingsKey = "default";

// The summary statement's filter: only the named generation while it runs.
constexpr std::string_view kRunningGeneration = " WHERE meeting_id = ? AND generation_id = ? AND status = 'generating'";

// Builds the eleven bound values in the order of kTranscriptColumns. The final flag is stored as
// the integer 1 or 0.
std::vector<db::Value> transcriptInsertArgs(const TranscriptSegment& s) {
  return {s.ID,
          s.MeetingID,
          s.Source,
          s.SegmentID,
          s.Text,
          std::int64_t{s.IsFinal ? 1 : 0},
          s.Sequence,
          s.TimestampMS,
          s.StartTimeSeconds,
          s.DurationSeconds,
          s.CreatedAt};
}

// Keeps the input order. The row's source is normalised before the comparison but the argument is
// not, so callers pass the normalised spelling.
std::vector<TranscriptSegment> transcriptsWithText(const std::vector<TranscriptSegment>& items,
                                                   std::string_view source) {
  std::vector<TranscriptSegment> out;
  for (const auto& s : items) {
    if (normalizeSource(s.Source) == source && !base::IsBlank(s.Text)) out.push_back(s);
  }
  return out;
}

}  // namespace

// ---- Transcripts ----

base::Status store::appendTranscript(const base::Context& ctx, const TranscriptSegment& segment) {
  // Held until exec returns, so other writers also wait while a busy database is retried.
  std::lock_guard lock(writeMu_);
  return exec(ctx,
              fmt::format("INSERT INTO meeting_transcripts ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT(id) DO UPDATE SET segment_id = excluded.segment_id, text = excluded.text, "
                          "is_final = excluded.is_final, sequence = excluded.sequence, "
                          "timestamp_ms = excluded.timestamp_ms, start_time_seconds = excluded.start_time_seconds, "
                          "duration_seconds = excluded.duration_seconds, created_at = excluded.created_at",
                          kTranscriptColumns),
              transcriptInsertArgs(segment));
}

// Swaps a run of rows for one segment. The source is matched exactly as the segment carries it,
// without normalizeSource, so rows of the meeting's other sources keep their place even when their
// sequence falls in the range.
base::Status store::replaceTranscriptRange(const base::Context& ctx, std::int64_t first_sequence,
                                           std::int64_t last_sequence, const TranscriptSegment& segment) {
  // An inverted range shrinks to its first sequence: 5..3 becomes 5..5 and deletes only the rows
  // with sequence 5.
  if (last_sequence < first_sequence) last_sequence = first_sequence;
  std::lock_guard lock(writeMu_);
  // One transaction, so an insert that fails leaves the replaced rows in place.
  return inTransaction(ctx, [&](db::Transaction& tx) -> base::Status {
    // A range that matches no row is no error; the segment is then simply inserted. The body may
    // run more than once, because a busy database repeats the whole transaction, so it should do
    // nothing but work on tx.
    if (auto r = tx.Exec("DELETE FROM meeting_transcripts WHERE meeting_id = ? AND source = ? "
                         "AND sequence >= ? AND sequence <= ?",
                         {segment.MeetingID, segment.Source, first_sequence, last_sequence});
        !r) {
      return tl::unexpected(r.error());
    }
    // Unlike appendTranscript this insert has no conflict clause. An id still present outside the
    // deleted range makes it fail, and the deletion is undone with it.
    auto r = tx.Exec(fmt::format("INSERT INTO meeting_transcripts ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                 kTranscriptColumns),
                     transcriptInsertArgs(segment));
    if (!r) return tl::unexpected(r.error());
    return base::Ok();
  });
}

base::Result<std::vector<TranscriptSegment>> store::listTranscripts(const base::Context& ctx,
                                                                    const std::string& meeting_id) {
  // Rows sharing a sequence, for instance from two sources, are ordered by created_at. A meeting
  // without rows gives an empty vector, not an error.
  auto rows = query(ctx,
                    fmt::format("SELECT {} FROM meeting_transcripts WHERE meeting_id = ? "
                                "ORDER BY sequence ASC, created_at ASC",
                                kTranscriptColumns),
                    {meeting_id});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<TranscriptSegment> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(rowTranscript(row));
  return out;
}

// Picks one source for the whole meeting and never mixes them. With a blank "mix" row and two
// "mic" rows holding text, the "mix" pass comes back empty and the two "mic" rows are returned.
// The last fallback returns the items unfiltered, blank texts included.
std::vector<TranscriptSegment> preferredTranscriptItems(const std::vector<TranscriptSegment>& items) {
  if (auto mix = transcriptsWithText(items, "mix"); !mix.empty()) return mix;
  if (auto mic = transcriptsWithText(items, "mic"); !mic.empty()) return mic;
  return items;
}

base::Result<std::string> store::transcriptText(const base::Context& ctx, const std::string& meeting_id) {
  auto rows = listTranscripts(ctx, meeting_id);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> lines;
  for (const auto& s : preferredTranscriptItems(*rows)) {
    // Needed for the unfiltered fallback of preferredTranscriptItems; the "mix" and "mic" results
    // hold no blank texts.
    if (!base::IsBlank(s.Text)) lines.push_back(s.Text);
  }
  return base::Join(lines, "\n");
}

// ---- Summaries ----

base::Result<MeetingSummaryState> store::readSummary(const base::Context& ctx, const std::string& meeting_id) {
  auto rows =
      query(ctx, fmt::format("SELECT {} FROM meeting_summaries WHERE meeting_id = ?", kSummaryColumns), {meeting_id});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) {
    MeetingSummaryState none;
    none.MeetingID = meeting_id;
    none.Status = "pending";
    return none;
  }
  return rowSummary(rows->front());
}

base::Result<MeetingSummaryState> store::getSummary(const base::Context& ctx, const std::string& meeting_id) {
  return readSummary(ctx, meeting_id);
}

// The upsert covers both cases: a first generation creates the row with version 0, a later one
// leaves content and version out of its SET list, so the last finished summary stays readable
// while the new draft grows. Replacing generation_id also shuts out an earlier generation, whose
// updates no longer match kRunningGeneration.
base::Result<MeetingSummaryState> store::beginSummaryGeneration(const base::Context& ctx,
                                                                const std::string& meeting_id,
                                                                const std::string& generation_id) {
  std::lock_guard lock(writeMu_);
  auto st = exec(ctx,
                 fmt::format("INSERT INTO meeting_summaries ({}) VALUES (?, '', '', 'generating', '', '', ?, 0, ?) "
                             "ON CONFLICT(meeting_id) DO UPDATE SET draft_content = '', status = 'generating', "
                             "error_code = '', error_message = '', generation_id = excluded.generation_id, "
                             "updated_at = excluded.updated_at",
                             kSummaryColumns),
                 {meeting_id, generation_id, nowString()});
  if (!st) return tl::unexpected(st.error());
  // Read under the same lock as the write, so no other write of this store can come between them
  // and the state returned belongs to this generation.
  return readSummary(ctx, meeting_id);
}

base::Status store::resetSummaryDraft(const base::Context& ctx, const std::string& meeting_id,
                                      const std::string& generation_id) {
  std::lock_guard lock(writeMu_);
  // The two placeholders of kRunningGeneration come last, so the meeting and generation ids end
  // the argument list here and in the updates below. A generation that no longer runs matches no
  // row, and the result is still Ok.
  return exec(ctx, fmt::format("UPDATE meeting_summaries SET draft_content = '', updated_at = ?{}", kRunningGeneration),
              {nowString(), meeting_id, generation_id});
}

base::Result<MeetingSummaryState> store::appendSummaryDelta(const base::Context& ctx, const SummaryDelta& delta) {
  {
    std::lock_guard lock(writeMu_);
    // The database does the appending: a draft of "ab" and a delta of "cd" give "abcd", without
    // reading the draft first.
    auto st = exec(ctx,
                   fmt::format("UPDATE meeting_summaries SET draft_content = draft_content || ?, updated_at = ?{}",
                               kRunningGeneration),
                   {delta.Delta, nowString(), delta.MeetingID, delta.GenerationID});
    if (!st) return tl::unexpected(st.error());
  }
  auto state = readSummary(ctx, delta.MeetingID);
  if (!state) return state;
  // An update that matches no row still succeeds, so staleness shows only in the state read back.
  // A generation that ended or was replaced has a different id or status by then.
  if (state->GenerationID != delta.GenerationID || state->Status != "generating") {
    return base::Err("stale meeting summary generation: {}", delta.GenerationID);
  }
  return state;
}

base::Result<MeetingSummaryState> store::completeSummaryGeneration(const base::Context& ctx,
                                                                   const std::string& meeting_id,
                                                                   const std::string& generation_id) {
  {
    std::lock_guard lock(writeMu_);
    // The right-hand sides of an SQL UPDATE see the row as it was, so content receives the draft
    // although the same statement empties it. Content "old", draft "new" and version 2 become
    // content "new", an empty draft and version 3.
    auto st = exec(ctx,
                   fmt::format("UPDATE meeting_summaries SET content = draft_content, draft_content = '', "
                               "status = 'completed', error_code = '', error_message = '', generation_id = '', "
                               "version = version + 1, updated_at = ?{}",
                               kRunningGeneration),
                   {nowString(), meeting_id, generation_id});
    if (!st) return tl::unexpected(st.error());
  }
  auto state = readSummary(ctx, meeting_id);
  if (!state) return state;
  // The update clears generation_id, so the id cannot be compared here as in appendSummaryDelta; a
  // completed status with no generation left is the sign instead. Repeating the call for a
  // finished generation changes no row and returns the completed state again.
  if (state->Status != "completed" || !state->GenerationID.empty()) {
    return base::Err("stale meeting summary completion: {}", generation_id);
  }
  return state;
}

// The status is stored as given. Only the draft is dropped: content and version stay as the last
// completed generation left them.
base::Result<MeetingSummaryState> store::failSummaryGeneration(const base::Context& ctx,
                                                               const std::string& meeting_id,
                                                               const std::string& generation_id,
                                                               const std::string& status,
                                                               const std::string& error_code,
                                                               const std::string& error_message) {
  {
    std::lock_guard lock(writeMu_);
    auto st = exec(ctx,
                   fmt::format("UPDATE meeting_summaries SET status = ?, draft_content = '', generation_id = '', "
                               "error_code = ?, error_message = ?, updated_at = ?{}",
                               kRunningGeneration),
                   {status, error_code, error_message, nowString(), meeting_id, generation_id});
    if (!st) return tl::unexpected(st.error());
  }
  // No staleness check here: if the generation had already ended or been replaced, nothing was
  // written and the caller gets the summary as it stands.
  return readSummary(ctx, meeting_id);
}

// ---- Settings ----

void normalizeSettings(MeetingSettings& s) {
  // The switches are overwritten whatever was stored or passed in, on reading and on writing
  // alike.
  s.EchoCancellationEnabled = true;
  s.ResidualEchoSuppressionEnabled = true;
  s.NoiseSuppressionEnabled = true;
  s.AutomaticGainControlEnabled = true;
  s.VoiceActivityDetectionEnabled = true;
  // Only zero and negative numbers are replaced: 0 becomes 16000, while 8000 is kept. There is no
  // upper bound.
  if (s.SampleRate <= 0) s.SampleRate = 16000;
  if (s.Channels <= 0) s.Channels = 1;
  if (s.BitsPerSample <= 0) s.BitsPerSample = 16;
  if (s.SummaryMinChars <= 0) s.SummaryMinChars = 20;
  if (base::IsBlank(s.ASRLanguage)) s.ASRLanguage = "zh";
}

base::Result<MeetingSettings> store::getSettings(const base::Context& ctx) {
  auto rows = query(ctx, "SELECT value, updated_at FROM meeting_settings WHERE key = ?", {std::string(kSettingsKey)});
  if (!rows) return tl::unexpected(rows.error());
  MeetingSettings settings;
  // Returns the defaults of MeetingSettings directly, without normalizeSettings and without a time
  // stamp from the table.
  if (rows->empty()) return settings;
  const StoreRow& row = rows->front();
  auto value = row.find("value");
  auto json = base::ParseJSON(value == row.end() ? std::string() : stringValue(value->second));
  // A stored value that cannot be parsed or read fails the call; it does not fall back to the
  // defaults.
  if (!json) return tl::unexpected(json.error());
  if (auto st = base::ReadJSONStrict(*json, settings); !st) return tl::unexpected(st.error());
  // A stored 240 reads as the default of 20 (it is still written as stored).
  if (settings.SummaryMinChars == 240) settings.SummaryMinChars = 20;
  auto updated = row.find("updated_at");
  // The column decides the time stamp, replacing whatever the JSON value may have set.
  settings.UpdatedAt = updated == row.end() ? std::string() : stringValue(updated->second);
  normalizeSettings(settings);
  return settings;
}

base::Status store::updateSettings(const base::Context& ctx, MeetingSettings& settings) {
  normalizeSettings(settings);
  // Stamped before encoding, and the same string is bound to the updated_at column, from which
  // getSettings takes it.
  settings.UpdatedAt = nowString();
  std::string value = base::EncodeJSON(ToJSON(settings));
  std::lock_guard lock(writeMu_);
  return exec(ctx,
              "INSERT INTO meeting_settings (key, value, updated_at) VALUES (?, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
              {std::string(kSettingsKey), value, settings.UpdatedAt});
}

}  // namespace brindell::service::meeting
