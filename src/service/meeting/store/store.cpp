// The store's plumbing (start-up, retries, row readers) and its meeting and
// participant operations; transcripts, summaries and settings are in
// store_content.cpp.
#include "service/meeting/store/store.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "service/meeting/store/helpers.h"

#include <charconv>
#include <cstdlib>
#include <thread>
#include <unordered_map>

namespace brindell::service::meeting {
namespace {

// Attempts per statement or transaction while the database is busy. With 50 ms after each failed
// attempt the pauses add up to 5 * 50 = 250 ms at most, on top of the time SQLite itself waits for
// a lock.
constexpr int kStoreAttempts = 5;

// init cuts this text at every semicolon, so none may appear inside a statement, for example in a
// default value. IF NOT EXISTS leaves an existing table as it is, so a column added here also
// needs an ALTER TABLE in one of the ensure methods.
constexpr std::string_view kMeetingSchema = R"sql(
CREATE TABLE IF NOT EXISTS meeting_records (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  audio_dir TEXT NOT NULL DEFAULT '',
  merged_wav_path TEXT NOT NULL DEFAULT '',
  transcript_chars INTEGER NOT NULL DEFAULT 0,
  summary_chars INTEGER NOT NULL DEFAULT 0,
  participant_ids_json TEXT NOT NULL DEFAULT '[]',
  started_at TEXT NOT NULL,
  stopped_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_participants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_transcripts (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  source TEXT NOT NULL,
  segment_id TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  is_final INTEGER NOT NULL DEFAULT 0,
  sequence INTEGER NOT NULL,
  timestamp_ms INTEGER NOT NULL DEFAULT 0,
  start_time_seconds REAL NOT NULL DEFAULT 0,
  duration_seconds REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_summaries (
  meeting_id TEXT PRIMARY KEY,
  content TEXT NOT NULL DEFAULT '',
  draft_content TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  error_code TEXT NOT NULL DEFAULT '',
  error_message TEXT NOT NULL DEFAULT '',
  generation_id TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meeting_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
)
)sql";

// Must name every column rowMeetingRecord reads, because a missing one raises no error there. The
// participant ids are left out, and getMeeting adds them to its own SELECT.
constexpr std::string_view kRecordColumns =
    "id, title, status, note, audio_dir, merged_wav_path, transcript_chars, summary_chars, started_at, stopped_at, "
    "created_at, updated_at";

base::Error meetingStoreClosedError() { return base::Error("no open database connection"); }

// A missing column gives a default value instead of an error. The reference points into row or to
// the static value, so it must not outlive row.
const db::Value& meetingRowColumn(const StoreRow& row, std::string_view name) {
  static const db::Value kNullValue;
  auto it = row.find(name);
  return it == row.end() ? kNullValue : it->second;
}

std::string meetingRowText(const StoreRow& row, std::string_view name) {
  return stringValue(meetingRowColumn(row, name));
}

std::int64_t meetingRowInt(const StoreRow& row, std::string_view name) {
  return int64Value(meetingRowColumn(row, name));
}

// Text and bytes read as numbers: an integer when the whole text is one,
// else a float; nullopt when it is neither.
std::optional<double> meetingParseFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double f = std::strtod(s.c_str(), &end);
  // The number must use up the whole text: "12.5" is accepted, "12 kg" is not.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return f;
}

// The integer parse comes first because a double cannot hold every integer above 2^53. "1e3" stops
// that parse at the "e", so it is read as a float and gives 1000; "12.9" gives 12, and text that
// is no number gives 0.
std::int64_t meetingParseInt(const std::string& s) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return i;
  if (auto f = meetingParseFloat(s)) return static_cast<std::int64_t>(*f);
  return 0;
}

std::string meetingEncodeIDs(const std::vector<std::string>& ids) {
  return base::EncodeJSON(base::Json(ids));
}

// Invalid or mistyped JSON reads as no participants.
std::vector<std::string> meetingDecodeIDs(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& v : *j) {
    // One entry of another type discards the whole list, including the ids already gathered:
    // ["p1", 2] gives none.
    if (!v.is_string()) return {};
    ids.push_back(v.get<std::string>());
  }
  return ids;
}

// The query as literal text inside a LIKE pattern with ESCAPE '\'.
std::string meetingLikePattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    // The backslash is escaped too, since it is the escape character itself. The query 50%_a
    // becomes %50\%\_a%, which finds those five characters anywhere in the column.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace

// ---- Values and rows ----

std::string stringValue(const db::Value& v) {
  // SQLite types belong to values and not to columns, so each kind a cell may hold is converted
  // instead of rejected: the integer 7 reads as "7".
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<db::Blob>(&v)) return b->bytes;
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* f = std::get_if<double>(&v)) return base::FormatFloat(*f);
  return "";
}

// A float is cut toward zero, so -2.7 gives -2, and text or bytes go through meetingParseInt. A
// value that cannot be read gives 0, which callers cannot tell from a stored 0.
std::int64_t int64Value(const db::Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* f = std::get_if<double>(&v)) return static_cast<std::int64_t>(*f);
  if (auto* s = std::get_if<std::string>(&v)) return meetingParseInt(*s);
  if (auto* b = std::get_if<db::Blob>(&v)) return meetingParseInt(b->bytes);
  return 0;
}

// Accepts the same kinds as int64Value, and likewise gives 0 for text that is no number.
double floatValue(const db::Value& v) {
  if (auto* f = std::get_if<double>(&v)) return *f;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) return meetingParseFloat(*s).value_or(0);
  if (auto* b = std::get_if<db::Blob>(&v)) return meetingParseFloat(b->bytes).value_or(0);
  return 0;
}

// Depends on column names and not on their order, so it also fits the SELECT of getMeeting with
// its extra column.
MeetingRecord rowMeetingRecord(const StoreRow& row) {
  MeetingRecord r;
  r.ID = meetingRowText(row, "id");
  r.Title = meetingRowText(row, "title");
  r.Status = meetingRowText(row, "status");
  r.Note = meetingRowText(row, "note");
  r.AudioDir = meetingRowText(row, "audio_dir");
  r.MergedWAVPath = meetingRowText(row, "merged_wav_path");
  r.TranscriptChars = meetingRowInt(row, "transcript_chars");
  r.SummaryChars = meetingRowInt(row, "summary_chars");
  r.StartedAt = meetingRowText(row, "started_at");
  r.StoppedAt = meetingRowText(row, "stopped_at");
  r.CreatedAt = meetingRowText(row, "created_at");
  r.UpdatedAt = meetingRowText(row, "updated_at");
  return r;
}

MeetingParticipant rowParticipant(const StoreRow& row) {
  MeetingParticipant p;
  p.ID = meetingRowText(row, "id");
  p.Name = meetingRowText(row, "name");
  p.Role = meetingRowText(row, "role");
  p.CreatedAt = meetingRowText(row, "created_at");
  p.UpdatedAt = meetingRowText(row, "updated_at");
  return p;
}

TranscriptSegment rowTranscript(const StoreRow& row) {
  TranscriptSegment s;
  s.ID = meetingRowText(row, "id");
  s.MeetingID = meetingRowText(row, "meeting_id");
  s.Source = meetingRowText(row, "source");
  s.SegmentID = meetingRowText(row, "segment_id");
  s.Text = meetingRowText(row, "text");
  // SQLite has no boolean type, so the flag is stored as an integer and anything but 0 counts as
  // final.
  s.IsFinal = meetingRowInt(row, "is_final") != 0;
  s.Sequence = meetingRowInt(row, "sequence");
  s.TimestampMS = meetingRowInt(row, "timestamp_ms");
  s.StartTimeSeconds = floatValue(meetingRowColumn(row, "start_time_seconds"));
  s.DurationSeconds = floatValue(meetingRowColumn(row, "duration_seconds"));
  s.CreatedAt = meetingRowText(row, "created_at");
  return s;
}

MeetingSummaryState rowSummary(const StoreRow& row) {
  MeetingSummaryState s;
  s.MeetingID = meetingRowText(row, "meeting_id");
  s.Content = meetingRowText(row, "content");
  s.DraftContent = meetingRowText(row, "draft_content");
  s.Status = meetingRowText(row, "status");
  s.ErrorCode = meetingRowText(row, "error_code");
  s.ErrorMessage = meetingRowText(row, "error_message");
  s.GenerationID = meetingRowText(row, "generation_id");
  s.Version = meetingRowInt(row, "version");
  s.UpdatedAt = meetingRowText(row, "updated_at");
  return s;
}

// The decision to retry rests on the message text alone, so another wording from the database
// layer would switch the retries off. Lower-casing lets "SQLITE_BUSY" match as well. The text
// "database table is locked" does not match and is not retried.
bool isSQLiteBusy(const base::Error& err) {
  std::string text = base::ToLower(err.message());
  return base::Contains(text, "database is locked") || base::Contains(text, "sqlite_busy");
}

// addColumn uses this to tell a column that is already there from a real failure.
bool isDuplicateColumnError(const base::Error& err) {
  return base::Contains(base::ToLower(err.message()), "duplicate column name");
}

// ---- Statements ----

void store::pauseBeforeRetry() {
  constexpr std::chrono::milliseconds kRetryPause{50};
  // The pause does not watch the context: the next attempt checks it.
  if (retry_sleep_) {
    // When set, the hook replaces the sleep entirely and receives the pause that would have been
    // slept.
    retry_sleep_(kRetryPause);
  } else {
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Runs one statement and repeats it only while the database is busy, returning the last busy error
// once the attempts are used up. It takes no lock itself: the methods below that write meetings
// and participants hold writeMu_ around the call, so they keep it during the pauses too.
base::Status store::exec(const base::Context& ctx, std::string_view sql, const std::vector<db::Value>& args) {
  base::Status last = base::Ok();
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    // Tested before every attempt, so a cancelled context ends the retries after the current
    // pause. Exec is not given the context, so the check cannot cut short a statement already
    // under way.
    if (ctx.Done()) return ctx.Err();
    if (!db_) return tl::unexpected(meetingStoreClosedError());
    auto done = db_->Exec(sql, args);
    if (done) return base::Ok();
    // Other failures, such as a violated key, would only repeat, so they are returned at once.
    if (!isSQLiteBusy(done.error())) return tl::unexpected(done.error());
    last = tl::unexpected(done.error());
    pauseBeforeRetry();
  }
  return last;
}

// Follows the same retry rules as exec and copies the result into rows keyed by column name, so
// readers do not depend on column positions.
base::Result<std::vector<StoreRow>> store::query(const base::Context& ctx, std::string_view sql,
                                                 const std::vector<db::Value>& args) {
  // Only a placeholder: by the time the loop runs out, a busy error has replaced it.
  base::Error last("");
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    if (!db_) return tl::unexpected(meetingStoreClosedError());
    auto table = db_->QueryTable(sql, args);
    if (table) {
      std::vector<StoreRow> rows;
      rows.reserve(table->rows.size());
      for (auto& r : table->rows) {
        StoreRow row;
        for (std::size_t i = 0; i < table->columns.size() && i < r.values.size(); ++i) {
          // Two result columns of the same name would share one entry and the later would win, so
          // computed columns need an alias, as in COUNT(*) AS total.
          row[table->columns[i]] = std::move(r.values[i]);
        }
        rows.push_back(std::move(row));
      }
      return rows;
    }
    if (!isSQLiteBusy(table.error())) return tl::unexpected(table.error());
    last = table.error();
    pauseBeforeRetry();
  }
  return tl::unexpected(last);
}

// Runs fn and the commit as one unit and starts over with a new transaction when either reports
// busy. fn may therefore run up to five times and must not rely on anything left by an earlier
// run. Its statements have to go through the transaction it is given to be rolled back with it.
base::Status store::inTransaction(const base::Context& ctx,
                                  const std::function<base::Status(db::Transaction&)>& fn) {
  base::Status last = base::Ok();
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    if (ctx.Done()) return ctx.Err();
    if (!db_) return tl::unexpected(meetingStoreClosedError());
    // The lambda limits the life of tx to one attempt, so a failed transaction is gone before the
    // pause and holds no locks while this thread sleeps.
    base::Status st = [&]() -> base::Status {
      auto tx = db_->Begin();
      if (!tx) return tl::unexpected(tx.error());
      if (auto done = fn(*tx); !done) return done;  // rolled back when tx goes
      // A busy commit repeats the whole of fn, not the commit alone.
      return tx->Commit();
    }();
    if (st || !isSQLiteBusy(st.error())) return st;
    last = st;
    pauseBeforeRetry();
  }
  return last;
}

// ---- Start-up ----

base::Status store::init(const base::Context& ctx) {
  // The steps depend on their order: tables must exist before columns are added to them, and the
  // final repair of summaries writes columns that ensureSummaryStateColumns may just have added.
  // The first failure ends the start-up, and since each step tolerates work already done, init can
  // be run again.
  if (!db_) return base::Err("meeting sqlite service is not configured");
  // journal_mode answers with a row; Exec steps through it all the same.
  for (std::string_view pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL"}) {
    // busy_timeout is set first so that the switch to WAL already waits up to 5000 ms for a lock.
    // In WAL mode readers can go on while another connection writes.
    if (auto r = db_->Exec(pragma); !r) return tl::unexpected(r.error());
  }
  // The schema is cut up so that each Exec call receives a single statement.
  for (const std::string& piece : base::Split(kMeetingSchema, ";")) {
    std::string_view sql = base::TrimSpace(piece);
    if (sql.empty()) continue;
    if (auto r = db_->Exec(sql); !r) return tl::unexpected(r.error());
  }
  if (auto st = ensureTranscriptTimeColumns(); !st) return st;
  if (auto st = ensureSummaryStateColumns(ctx); !st) return st;
  return recoverInterruptedSummaries(ctx);
}

// SQLite has no IF NOT EXISTS for ADD COLUMN, so the statement is simply tried and a duplicate
// column counts as success. This makes it repeatable at every start.
base::Status store::addColumn(std::string_view sql) {
  auto r = db_->Exec(sql);
  if (r || isDuplicateColumnError(r.error())) return base::Ok();
  return tl::unexpected(r.error());
}

// Changes only a table that lacks these columns. SQLite accepts a NOT NULL column on an existing
// table only with a non-null default, and rows already present then read as that default.
base::Status store::ensureTranscriptTimeColumns() {
  for (std::string_view sql : {
           "ALTER TABLE meeting_transcripts ADD COLUMN segment_id TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE meeting_transcripts ADD COLUMN start_time_seconds REAL NOT NULL DEFAULT 0",
           "ALTER TABLE meeting_transcripts ADD COLUMN duration_seconds REAL NOT NULL DEFAULT 0",
       }) {
    if (auto st = addColumn(sql); !st) return st;
  }
  return base::Ok();
}

base::Status store::ensureSummaryStateColumns(const base::Context& ctx) {
  for (std::string_view sql : {
           "ALTER TABLE meeting_summaries ADD COLUMN draft_content TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE meeting_summaries ADD COLUMN status TEXT NOT NULL DEFAULT 'pending'",
           "ALTER TABLE meeting_summaries ADD COLUMN error_code TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE meeting_summaries ADD COLUMN error_message TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE meeting_summaries ADD COLUMN generation_id TEXT NOT NULL DEFAULT ''",
       }) {
    if (auto st = addColumn(sql); !st) return st;
  }
  // Adding the status column marks all existing rows 'pending', even those with finished notes, so
  // the status is derived from the content here. Rows that are generating, completed, failed or
  // cancelled keep their status.
  return exec(ctx,
              "UPDATE meeting_summaries SET status = CASE WHEN content != '' THEN 'completed' ELSE 'pending' END "
              "WHERE status = '' OR status = 'pending'",
              {});
}

// At start-up a row still marked 'generating' is treated as cut off and becomes 'failed', since it
// would otherwise look as if it were still running. Draft and generation id are cleared, while
// content and version stay, so the last completed notes survive.
base::Status store::recoverInterruptedSummaries(const base::Context& ctx) {
  return exec(ctx,
              "UPDATE meeting_summaries SET status = 'failed', error_code = ?, error_message = ?, "
              "draft_content = '', generation_id = '', updated_at = ? WHERE status = 'generating'",
              {std::string("meeting_summary_generation_failed"), std::string("summary generation was interrupted"),
               nowString()});
}

// ---- Meetings ----

base::Result<MeetingListResponse> store::listMeetings(const base::Context& ctx, const MeetingListRequest& req) {
  // A query of blanks only is the same as none and lists every meeting.
  std::string q(base::TrimSpace(req.Query));
  // A limit outside 1 to 200 falls back to 50 and is not clamped: 0 and 500 both give 50, while
  // 200 stays 200.
  std::int64_t limit = req.Limit >= 1 && req.Limit <= 200 ? req.Limit : 50;
  std::int64_t offset = req.Offset < 0 ? 0 : req.Offset;

  std::string where;
  std::vector<db::Value> args;
  if (!q.empty()) {
    where = " WHERE title LIKE ? ESCAPE '\\' OR note LIKE ? ESCAPE '\\'";
    // The pattern is bound twice, once for the title and once for the note.
    std::string pattern = meetingLikePattern(q);
    args = {pattern, pattern};
  }
  // Counted before limit and offset join args, because this statement has placeholders for the
  // patterns only.
  auto counted = query(ctx, "SELECT COUNT(*) AS total FROM meeting_records" + where, args);
  if (!counted) return tl::unexpected(counted.error());
  MeetingListResponse out;
  if (!counted->empty()) out.Total = meetingRowInt(counted->front(), "total");

  // The order of args must follow the placeholders: with a query they are pattern, pattern, limit,
  // offset; without one just limit, offset.
  args.push_back(limit);
  args.push_back(offset);
  auto rows = query(ctx,
                    fmt::format("SELECT {} FROM meeting_records{} ORDER BY started_at DESC LIMIT ? OFFSET ?",
                                kRecordColumns, where),
                    args);
  if (!rows) return tl::unexpected(rows.error());
  for (const auto& row : *rows) out.Items.push_back(rowMeetingRecord(row));
  return out;
}

base::Result<MeetingDetail> store::getMeeting(const base::Context& ctx, std::string_view meeting_id) {
  std::string id(base::TrimSpace(meeting_id));
  // The wording of this error and of the not-found one below matters, because
  // wrapMeetingLookupError recognises both by their text and gives them their own codes.
  if (id.empty()) return base::Err("meeting id is required");
  auto rows = query(ctx,
                    fmt::format("SELECT {}, participant_ids_json FROM meeting_records WHERE id = ?", kRecordColumns),
                    {id});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return base::Err("meeting not found: {}", id);

  // The parts are read one after another and the first failure fails the call, so a caller never
  // receives a detail with a part missing because of an error.
  MeetingDetail detail;
  detail.Record = rowMeetingRecord(rows->front());
  auto participants =
      listParticipantsByIDs(ctx, meetingDecodeIDs(meetingRowText(rows->front(), "participant_ids_json")));
  if (!participants) return tl::unexpected(participants.error());
  // Stays unset when the meeting names no participants, as listParticipantsByIDs returns no list
  // for no ids.
  detail.Participants = std::move(*participants);
  auto transcripts = listTranscripts(ctx, id);
  if (!transcripts) return tl::unexpected(transcripts.error());
  detail.Transcripts = std::move(*transcripts);
  auto summary = getSummary(ctx, id);
  if (!summary) return tl::unexpected(summary.error());
  detail.Summary = std::move(*summary);
  return detail;
}

// Reads just the row, without participants, transcripts or summary, and reports a blank or unknown
// id in the same words as getMeeting.
base::Result<MeetingRecord> store::getMeetingRecord(const base::Context& ctx, std::string_view meeting_id) {
  std::string id(base::TrimSpace(meeting_id));
  if (id.empty()) return base::Err("meeting id is required");
  auto rows = query(ctx, fmt::format("SELECT {} FROM meeting_records WHERE id = ?", kRecordColumns), {id});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return base::Err("meeting not found: {}", id);
  return rowMeetingRecord(rows->front());
}

base::Status store::createMeeting(const base::Context& ctx, const MeetingRecord& r,
                                  const std::vector<std::string>& participant_ids) {
  // The mutex makes writers of this store take turns, while the retries in exec deal with locks
  // held by other connections. An id that already exists violates the primary key, so the insert
  // fails without a retry.
  std::lock_guard lock(writeMu_);
  return exec(ctx,
              "INSERT INTO meeting_records (id, title, status, note, audio_dir, merged_wav_path, transcript_chars, "
              "summary_chars, participant_ids_json, started_at, stopped_at, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {r.ID, r.Title, r.Status, r.Note, r.AudioDir, r.MergedWAVPath, r.TranscriptChars, r.SummaryChars,
               meetingEncodeIDs(participant_ids), r.StartedAt, r.StoppedAt, r.CreatedAt, r.UpdatedAt});
}

base::Status store::deleteMeeting(const base::Context& ctx, std::string_view meeting_id) {
  std::string id(base::TrimSpace(meeting_id));
  // A blank id is a success that deletes nothing, and so is an unknown id, because a DELETE
  // without matching rows is no error.
  if (id.empty()) return base::Ok();
  std::lock_guard lock(writeMu_);
  // The tables are not linked by foreign keys, so the dependent rows must be deleted explicitly.
  // One transaction keeps a failure from leaving a meeting without its transcripts. Participants
  // stay, since other meetings may name them.
  return inTransaction(ctx, [&](db::Transaction& tx) -> base::Status {
    for (std::string_view sql : {"DELETE FROM meeting_transcripts WHERE meeting_id = ?",
                                 "DELETE FROM meeting_summaries WHERE meeting_id = ?",
                                 "DELETE FROM meeting_records WHERE id = ?"}) {
      if (auto r = tx.Exec(sql, {id}); !r) return tl::unexpected(r.error());
    }
    return base::Ok();
  });
}

// Stop time and audio path are overwritten along with the status, so a caller that changes only
// the status must pass their current values again or lose them. An unknown id changes no row and
// still returns success.
base::Status store::updateMeetingStatus(const base::Context& ctx, const std::string& meeting_id,
                                        const std::string& status, const std::string& stopped_at,
                                        const std::string& merged_wav_path) {
  std::lock_guard lock(writeMu_);
  return exec(ctx,
              "UPDATE meeting_records SET status = ?, stopped_at = ?, merged_wav_path = ?, updated_at = ? WHERE id = ?",
              {status, stopped_at, merged_wav_path, nowString(), meeting_id});
}

base::Status store::updateMeetingMetadata(const base::Context& ctx, const std::string& meeting_id,
                                          const std::string& title, const std::string& note,
                                          const std::vector<std::string>& participant_ids) {
  // The given ids replace the stored list and are not merged with it. They are encoded before the
  // lock to keep the locked part short.
  std::string ids = meetingEncodeIDs(participant_ids);
  std::lock_guard lock(writeMu_);
  return exec(ctx,
              "UPDATE meeting_records SET title = ?, note = ?, participant_ids_json = ?, updated_at = ? WHERE id = ?",
              {title, note, ids, nowString(), meeting_id});
}

// count is a difference and not a total: a stored 120 with count 15 becomes 135, and a negative
// count lowers it. SQLite does the addition within the UPDATE, so no earlier read can go stale.
base::Status store::updateTranscriptChars(const base::Context& ctx, const std::string& meeting_id,
                                          std::int64_t count) {
  std::lock_guard lock(writeMu_);
  return exec(ctx, "UPDATE meeting_records SET transcript_chars = transcript_chars + ?, updated_at = ? WHERE id = ?",
              {count, nowString(), meeting_id});
}

// Unlike updateTranscriptChars this stores count as the new total.
base::Status store::setSummaryChars(const base::Context& ctx, const std::string& meeting_id, std::int64_t count) {
  std::lock_guard lock(writeMu_);
  return exec(ctx, "UPDATE meeting_records SET summary_chars = ?, updated_at = ? WHERE id = ?",
              {count, nowString(), meeting_id});
}

// Replaces the running total with one computed from the stored segments. It counts code points and
// not bytes, so "é" adds 1 although it takes two bytes in UTF-8.
base::Status store::recalculateTranscriptChars(const base::Context& ctx, const std::string& meeting_id) {
  auto rows = listTranscripts(ctx, meeting_id);
  if (!rows) return tl::unexpected(rows.error());
  std::int64_t total = 0;
  for (const auto& s : *rows) total += static_cast<std::int64_t>(base::RuneCount(s.Text));
  std::lock_guard lock(writeMu_);
  return exec(ctx, "UPDATE meeting_records SET transcript_chars = ?, updated_at = ? WHERE id = ?",
              {total, nowString(), meeting_id});
}

// A paused meeting still counts as active. If several are active the one with the greatest
// started_at is returned. Having none is a success with an empty optional, so callers must test
// both the result and the optional.
base::Result<std::optional<MeetingRecord>> store::activeMeeting(const base::Context& ctx) {
  auto rows = query(ctx,
                    fmt::format("SELECT {} FROM meeting_records WHERE status IN ('recording', 'paused') "
                                "ORDER BY started_at DESC LIMIT 1",
                                kRecordColumns),
                    {});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return std::optional<MeetingRecord>();
  return std::optional<MeetingRecord>(rowMeetingRecord(rows->front()));
}

// Uses the same condition as activeMeeting but returns every match, and an empty list when there
// is none.
base::Result<std::vector<MeetingRecord>> store::activeMeetings(const base::Context& ctx) {
  auto rows = query(ctx,
                    fmt::format("SELECT {} FROM meeting_records WHERE status IN ('recording', 'paused') "
                                "ORDER BY started_at DESC",
                                kRecordColumns),
                    {});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<MeetingRecord> out;
  for (const auto& row : *rows) out.push_back(rowMeetingRecord(row));
  return out;
}

// ---- Participants ----

base::Result<std::vector<MeetingParticipant>> store::listParticipants(const base::Context& ctx) {
  // The column has SQLite's default collation, which compares bytes, so "Zoe" comes before "adam".
  auto rows = query(ctx, "SELECT id, name, role, created_at, updated_at FROM meeting_participants ORDER BY name ASC",
                    {});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<MeetingParticipant> out;
  for (const auto& row : *rows) out.push_back(rowParticipant(row));
  return out;
}

base::Result<std::optional<std::vector<MeetingParticipant>>> store::listParticipantsByIDs(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  // No ids gives an unset list, which differs from the empty list returned when ids were given but
  // none is known.
  if (ids.empty()) return std::optional<std::vector<MeetingParticipant>>();
  auto all = listParticipants(ctx);
  if (!all) return tl::unexpected(all.error());
  std::unordered_map<std::string, const MeetingParticipant*> by_id;
  // The map points into the vector held by all, which must stay alive and unchanged until the
  // matches are copied below.
  for (const auto& p : *all) by_id[p.ID] = &p;
  std::vector<MeetingParticipant> out;
  // The result follows the order of ids and not the name order of the query. An id without a
  // participant is skipped, and a repeated id gives its participant twice.
  for (const auto& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
  }
  return std::optional<std::vector<MeetingParticipant>>(std::move(out));
}

base::Status store::upsertParticipant(const base::Context& ctx, const std::string& id, const std::string& name,
                                      const std::string& role, const std::string& created_at,
                                      const std::string& updated_at) {
  std::lock_guard lock(writeMu_);
  // created_at is missing from the update part on purpose: for an existing id the stored creation
  // time stays and the one passed in is ignored.
  return exec(ctx,
              "INSERT INTO meeting_participants (id, name, role, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
              "ON CONFLICT(id) DO UPDATE SET name = excluded.name, role = excluded.role, "
              "updated_at = excluded.updated_at",
              {id, name, role, created_at, updated_at});
}

base::Status store::deleteParticipant(const base::Context& ctx, std::string_view participant_id) {
  std::string id(base::TrimSpace(participant_id));
  if (id.empty()) return base::Ok();
  std::lock_guard lock(writeMu_);
  // Meetings that name this participant keep the id in participant_ids_json. That does no harm
  // when they are read, because listParticipantsByIDs skips ids it cannot find.
  return exec(ctx, "DELETE FROM meeting_participants WHERE id = ?", {id});
}

}  // namespace brindell::service::meeting
