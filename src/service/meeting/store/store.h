// The meeting store: the five meeting tables of the application database
// (meetings, participants, transcript rows, one summary row per meeting, the
// settings row), their start-up migration and one operation per read or
// write the meeting feature needs. The meeting service builds it over the
// database handle that start-up opens; nothing else touches these tables.
//
// Every operation checks its context before each database attempt and
// retries a busy database up to five times, 50 ms apart. Writes are
// serialised by the store's own lock; reads take none.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "db/db.h"
#include "service/meeting/store/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

// One result row: column name to the value the database gave for it.
using StoreRow = std::map<std::string, db::Value, std::less<>>;

class store {
 public:
  // db may be null: init then fails with "meeting sqlite service is not configured".
  explicit store(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  // Pragmas, tables, column additions, the summary status back-fill and the
  // recovery of generations a previous run left running. Runs once, before
  // any other use; the first error is returned.
  base::Status init(const base::Context& ctx);

  // ---- Meetings ----
  // Newest start first; limit outside 1..200 is 50, a negative offset 0. The
  // query matches title or note as literal text, ignoring ASCII case.
  base::Result<MeetingListResponse> listMeetings(const base::Context& ctx, const MeetingListRequest& req);
  // "meeting id is required" for a blank id, "meeting not found: <id>" for an unknown one.
  base::Result<MeetingDetail> getMeeting(const base::Context& ctx, std::string_view meeting_id);
  // The meeting's own row only, with the same errors as getMeeting: what the
  // capture checks for every frame it stores.
  base::Result<MeetingRecord> getMeetingRecord(const base::Context& ctx, std::string_view meeting_id);
  base::Status createMeeting(const base::Context& ctx, const MeetingRecord& record,
                             const std::vector<std::string>& participant_ids);
  // Transcript rows, summary row and record row, in one transaction; a blank id does nothing.
  base::Status deleteMeeting(const base::Context& ctx, std::string_view meeting_id);
  base::Status updateMeetingStatus(const base::Context& ctx, const std::string& meeting_id, const std::string& status,
                                   const std::string& stopped_at, const std::string& merged_wav_path);
  base::Status updateMeetingMetadata(const base::Context& ctx, const std::string& meeting_id, const std::string& title,
                                     const std::string& note, const std::vector<std::string>& participant_ids);
  // Adds count to transcript_chars.
  base::Status updateTranscriptChars(const base::Context& ctx, const std::string& meeting_id, std::int64_t count);
  base::Status setSummaryChars(const base::Context& ctx, const std::string& meeting_id, std::int64_t count);
  // Sets transcript_chars to the code points of every transcript row of the meeting.
  base::Status recalculateTranscriptChars(const base::Context& ctx, const std::string& meeting_id);
  // The "recording" or "paused" meeting that started last; nullopt when none is.
  base::Result<std::optional<MeetingRecord>> activeMeeting(const base::Context& ctx);
  base::Result<std::vector<MeetingRecord>> activeMeetings(const base::Context& ctx);

  // ---- Participants ----
  // Ordered by name.
  base::Result<std::vector<MeetingParticipant>> listParticipants(const base::Context& ctx);
  // The participants of ids in their order, unknown ids skipped; nullopt for no ids.
  base::Result<std::optional<std::vector<MeetingParticipant>>> listParticipantsByIDs(
      const base::Context& ctx, const std::vector<std::string>& ids);
  // An existing id keeps its created_at.
  base::Status upsertParticipant(const base::Context& ctx, const std::string& id, const std::string& name,
                                 const std::string& role, const std::string& created_at,
                                 const std::string& updated_at);
  base::Status deleteParticipant(const base::Context& ctx, std::string_view id);

  // ---- Transcripts ----
  // An existing id takes the new values but keeps its meeting and source.
  base::Status appendTranscript(const base::Context& ctx, const TranscriptSegment& segment);
  // Deletes the rows of the segment's meeting and source with sequence in
  // first..last (last raised to first) and inserts the segment, in one transaction.
  base::Status replaceTranscriptRange(const base::Context& ctx, std::int64_t first_sequence,
                                      std::int64_t last_sequence, const TranscriptSegment& segment);
  // By sequence, then creation time.
  base::Result<std::vector<TranscriptSegment>> listTranscripts(const base::Context& ctx,
                                                               const std::string& meeting_id);
  // The text summaries are made from: the "mix" rows, else the "mic" rows,
  // else all, one line each, blank texts left out.
  base::Result<std::string> transcriptText(const base::Context& ctx, const std::string& meeting_id);

  // ---- Summaries ----
  // A meeting without a summary row reads as "pending", version 0.
  base::Result<MeetingSummaryState> getSummary(const base::Context& ctx, const std::string& meeting_id);
  // Makes generation_id the running generation; content and version are kept.
  base::Result<MeetingSummaryState> beginSummaryGeneration(const base::Context& ctx, const std::string& meeting_id,
                                                           const std::string& generation_id);
  base::Status resetSummaryDraft(const base::Context& ctx, const std::string& meeting_id,
                                 const std::string& generation_id);
  // "stale meeting summary generation: <id>" unless the generation still runs.
  base::Result<MeetingSummaryState> appendSummaryDelta(const base::Context& ctx, const SummaryDelta& delta);
  // Promotes the draft; "stale meeting summary completion: <id>" unless the
  // summary then reads completed.
  base::Result<MeetingSummaryState> completeSummaryGeneration(const base::Context& ctx, const std::string& meeting_id,
                                                              const std::string& generation_id);
  // Ends the running generation with status ("failed" or "cancelled") and the error.
  base::Result<MeetingSummaryState> failSummaryGeneration(const base::Context& ctx, const std::string& meeting_id,
                                                          const std::string& generation_id, const std::string& status,
                                                          const std::string& error_code,
                                                          const std::string& error_message);

  // ---- Settings ----
  // The stored settings over the defaults, normalised; the defaults when none are stored.
  base::Result<MeetingSettings> getSettings(const base::Context& ctx);
  // Normalises and stamps settings in place (also when the write fails), then stores them.
  base::Status updateSettings(const base::Context& ctx, MeetingSettings& settings);

  // Replaces the 50 ms sleep between two attempts on a busy database (tests
  // count the attempts with it). Call before the store is shared.
  void SetRetrySleep(std::function<void(std::chrono::milliseconds)> sleep) { retry_sleep_ = std::move(sleep); }

 private:
  base::Status exec(const base::Context& ctx, std::string_view sql, const std::vector<db::Value>& args);
  base::Result<std::vector<StoreRow>> query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<db::Value>& args);
  // Runs fn in one write transaction, retried as a whole while the database is busy.
  base::Status inTransaction(const base::Context& ctx, const std::function<base::Status(db::Transaction&)>& fn);
  base::Status ensureTranscriptTimeColumns();
  base::Status ensureSummaryStateColumns(const base::Context& ctx);
  base::Status recoverInterruptedSummaries(const base::Context& ctx);
  base::Status addColumn(std::string_view sql);
  void pauseBeforeRetry();
  base::Result<MeetingSummaryState> readSummary(const base::Context& ctx, const std::string& meeting_id);

  std::shared_ptr<db::Database> db_;
  std::mutex writeMu_;  // serialises the store's writes
  std::function<void(std::chrono::milliseconds)> retry_sleep_;  // unset: std::this_thread::sleep_for
};

// ---- Row readers and value converters ----
MeetingRecord rowMeetingRecord(const StoreRow& row);
MeetingParticipant rowParticipant(const StoreRow& row);
TranscriptSegment rowTranscript(const StoreRow& row);
MeetingSummaryState rowSummary(const StoreRow& row);
// Text as is, bytes as text, NULL as "", numbers in their decimal form.
std::string stringValue(const db::Value& v);
// Integers as they are, floats truncated, text parsed (0 when it is no number), NULL 0.
std::int64_t int64Value(const db::Value& v);
double floatValue(const db::Value& v);

// All five DSP switches on; non-positive numbers and a blank language become the defaults.
void normalizeSettings(MeetingSettings& settings);
// The rows summaries are made from (see transcriptText).
std::vector<TranscriptSegment> preferredTranscriptItems(const std::vector<TranscriptSegment>& items);
// Whether err's text names a busy database ("database is locked", "sqlite_busy").
bool isSQLiteBusy(const base::Error& err);
bool isDuplicateColumnError(const base::Error& err);

}  // namespace brindell::service::meeting
