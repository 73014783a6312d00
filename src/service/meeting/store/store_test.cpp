/*
 * Exercises the meeting store against a real SQLite file, so key conflicts, locks and rollbacks
 * are SQLite's own. The fixture opens a database in a temporary directory and runs init on a store
 * before the test body starts. Tests then work through the store's methods, and use a database
 * handle directly to plant states such as broken JSON, an old table layout or a held lock. A
 * second store on the same handle stands for the next start of the program.
 */
#include "service/meeting/store/store.h"

#include "base/text/text.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>


namespace brindell::service::meeting {
namespace {

class MeetingStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so tests use db_ and store_ without a
  // null check.
  void SetUp() override {
    auto opened = db::Database::Open(dir_ / "brindell.sqlite3",
                                     {.busy_timeout = std::chrono::milliseconds(5000), .wal = true});
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    store_ = std::make_unique<store>(db_);
    ASSERT_TRUE(store_->init(ctx_));
  }

  // One timestamp fills the start, creation and update times, so a later difference between
  // UpdatedAt and CreatedAt proves that a write touched the row.
  MeetingRecord Meeting(const std::string& id, const std::string& title, const std::string& started,
                        const std::string& note = "", const std::string& status = "stopped") {
    MeetingRecord r;
    r.ID = id;
    r.Title = title;
    r.Status = status;
    r.Note = note;
    r.StartedAt = started;
    r.CreatedAt = started;
    r.UpdatedAt = started;
    return r;
  }

  void AddMeeting(const MeetingRecord& r, const std::vector<std::string>& ids = {}) {
    ASSERT_TRUE(store_->createMeeting(ctx_, r, ids));
  }

  static TranscriptSegment Segment(const std::string& id, const std::string& source, std::int64_t sequence,
                                   const std::string& text, const std::string& meeting = "m1") {
    TranscriptSegment s;
    s.ID = id;
    s.MeetingID = meeting;
    s.Source = source;
    s.Sequence = sequence;
    s.Text = text;
    s.IsFinal = true;
    s.CreatedAt = "2026-01-01T10:00:00Z";
    return s;
  }

  // ASSERT macros need a void function, so a failed read is recorded with EXPECT and then becomes
  // an empty list through value_or.
  std::vector<std::string> TranscriptIDs(const std::string& meeting = "m1") {
    std::vector<std::string> ids;
    auto rows = store_->listTranscripts(ctx_, meeting);
    EXPECT_TRUE(rows);
    for (const auto& s : rows.value_or(std::vector<TranscriptSegment>{})) ids.push_back(s.ID);
    return ids;
  }

  base::Context ctx_;
  // Members are destroyed in reverse order: store_, then db_, then the directory. Moving dir_
  // below db_ would remove the files while the database may still be open.
  testkit::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<store> store_;
};

TEST_F(MeetingStoreTest, FreshFileGetsFiveTablesAndStartsAgain) {
  auto rows = db_->Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const auto& r : *rows) names.push_back(r.Text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"meeting_participants", "meeting_records", "meeting_settings",
                                             "meeting_summaries", "meeting_transcripts"}));
  // Every column addition runs again and meets "duplicate column name".
  EXPECT_TRUE(store_->init(ctx_));
  EXPECT_TRUE(store(db_).init(ctx_));
  EXPECT_EQ(store(nullptr).init(ctx_).error().message(), "meeting sqlite service is not configured");
}

TEST_F(MeetingStoreTest, OldSchemaGainsColumnsAndStatuses) {
  // The fixture's own file already went through init, so the old layout needs a database of its
  // own.
  testkit::TempDir old_dir;
  auto opened = db::Database::Open(old_dir / "brindell.sqlite3");
  ASSERT_TRUE(opened);
  auto old_db = *opened;
  ASSERT_TRUE(old_db->ExecScript(
      "CREATE TABLE meeting_transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, source TEXT NOT NULL, "
      "text TEXT NOT NULL, is_final INTEGER NOT NULL DEFAULT 0, sequence INTEGER NOT NULL, "
      "timestamp_ms INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
      "CREATE TABLE meeting_summaries (meeting_id TEXT PRIMARY KEY, content TEXT NOT NULL DEFAULT '', "
      "version INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL);"
      "INSERT INTO meeting_transcripts (id, meeting_id, source, text, is_final, sequence, created_at) "
      "VALUES ('t1', 'm1', 'mix', 'hello', 1, 1, 'then');"
      "INSERT INTO meeting_summaries (meeting_id, content, version, updated_at) VALUES ('m1', '# Notes', 2, 'then');"
      "INSERT INTO meeting_summaries (meeting_id, content, version, updated_at) VALUES ('m2', '', 0, 'then');"));
  store upgraded(old_db);
  ASSERT_TRUE(upgraded.init(ctx_));

  auto transcripts = upgraded.listTranscripts(ctx_, "m1").value();
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].SegmentID, "");
  EXPECT_EQ(transcripts[0].StartTimeSeconds, 0);
  EXPECT_EQ(transcripts[0].DurationSeconds, 0);
  EXPECT_EQ(transcripts[0].Text, "hello");

  auto with_content = upgraded.getSummary(ctx_, "m1").value();
  // The status follows from the content: m1 holds "# Notes" and counts as completed, while m2 is
  // empty and reads pending.
  EXPECT_EQ(with_content.Status, "completed");
  EXPECT_EQ(with_content.Content, "# Notes");
  EXPECT_EQ(with_content.Version, 2);
  EXPECT_EQ(with_content.DraftContent, "");
  EXPECT_EQ(with_content.GenerationID, "");
  EXPECT_EQ(upgraded.getSummary(ctx_, "m2").value().Status, "pending");
}

// init ends a generation that was still running when the program stopped. g1 is completed and
// leaves "first" as version 1; g2 gets a delta but no completion, so its draft "half" is lost
// while the result of g1 survives.
TEST_F(MeetingStoreTest, GenerationLeftRunningReadsFailedAfterStartUp) {
  ASSERT_TRUE(store_->beginSummaryGeneration(ctx_, "m1", "g1"));
  ASSERT_TRUE(store_->appendSummaryDelta(ctx_, {"m1", "g1", "first", 1}));
  ASSERT_TRUE(store_->completeSummaryGeneration(ctx_, "m1", "g1"));
  ASSERT_TRUE(store_->beginSummaryGeneration(ctx_, "m1", "g2"));
  ASSERT_TRUE(store_->appendSummaryDelta(ctx_, {"m1", "g2", "half", 2}));

  store next_run(db_);
  ASSERT_TRUE(next_run.init(ctx_));
  auto s = next_run.getSummary(ctx_, "m1").value();
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.ErrorCode, "meeting_summary_generation_failed");
  EXPECT_EQ(s.ErrorMessage, "summary generation was interrupted");
  EXPECT_EQ(s.Content, "first");
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.DraftContent, "");
  EXPECT_EQ(s.GenerationID, "");
}

TEST_F(MeetingStoreTest, ListMeetingsPagesAndMatches) {
  // Padding to five digits makes text order equal to number order, so m204 is the newest of these
  // 205 rows. Four more rows make 209.
  for (int i = 0; i < 205; ++i) {
    AddMeeting(Meeting(fmt::format("m{:03d}", i), fmt::format("Weekly {}", i), fmt::format("2026-01-01T{:05d}", i)));
  }
  // These titles expose unescaped SQL wildcards: "_" would also match the x in "axb", and "%"
  // would match every row instead of p1 alone.
  AddMeeting(Meeting("p1", "Budget 100% done", "2026-02-01T00:00:00Z", "plain"));
  AddMeeting(Meeting("p2", "Budget 1000 done", "2026-02-02T00:00:00Z"));
  AddMeeting(Meeting("u1", "a_b review", "2026-02-03T00:00:00Z"));
  AddMeeting(Meeting("u2", "axb review", "2026-02-04T00:00:00Z", "ROADMAP talk"));

  struct Case {
    MeetingListRequest req;
    std::size_t items;
    std::int64_t total;
    std::string first;
  };
  // Each request is query, limit, offset. Limits of 0, -1 and 201 fall back to 50 while 200 is
  // accepted, and offset -5 counts as 0. Offset 2 skips u2 and u1 and starts at p2. Offset 200
  // skips the four added rows and m204 down to m009, which leaves the nine rows m008 to m000.
  const std::vector<Case> cases = {
      {{"", 0, 0}, 50, 209, "u2"},
      {{"", -1, 0}, 50, 209, "u2"},
      {{"", 201, 0}, 50, 209, "u2"},
      {{"", 200, 0}, 200, 209, "u2"},
      {{"", 3, -5}, 3, 209, "u2"},
      {{"", 3, 2}, 3, 209, "p2"},
      {{"", 50, 200}, 9, 209, "m008"},
      {{"  weekly 20  ", 5, 0}, 5, 6, "m204"},  // 20 and 200..204, ASCII case ignored
      {{"%", 10, 0}, 1, 1, "p1"},
      {{"_", 10, 0}, 1, 1, "u1"},
      {{"roadmap", 10, 0}, 1, 1, "u2"},  // the note matches too
      {{"\\", 10, 0}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("query {} limit {} offset {}", base::Quote(c.req.Query), c.req.Limit, c.req.Offset));
    auto got = store_->listMeetings(ctx_, c.req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Items.size(), c.items);
    EXPECT_EQ(got->Total, c.total);
    // The size check above does not stop the test, so Items is tested again before its first
    // element is read.
    if (!c.first.empty() && !got->Items.empty()) {
      EXPECT_EQ(got->Items[0].ID, c.first);
    }
  }
  EXPECT_EQ(ToJSON(store_->listMeetings(ctx_, {"nothing like it", 0, 0}).value()).dump(), R"({"items":[],"total":0})");
}

TEST_F(MeetingStoreTest, GetMeetingReadsRecordParticipantsTranscriptsAndSummary) {
  EXPECT_EQ(store_->getMeeting(ctx_, "   ").error().message(), "meeting id is required");
  EXPECT_EQ(store_->getMeeting(ctx_, " nope ").error().message(), "meeting not found: nope");

  ASSERT_TRUE(store_->upsertParticipant(ctx_, "pa", "Ann", "host", "c", "u"));
  ASSERT_TRUE(store_->upsertParticipant(ctx_, "pb", "Bob", "", "c", "u"));
  ASSERT_TRUE(store_->upsertParticipant(ctx_, "pc", "Cid", "", "c", "u"));
  // The order pc, pb, pa is neither name nor insertion order, so the result shows that the
  // meeting's own order is kept. pb is deleted next, and the read has to pass over it.
  AddMeeting(Meeting("m1", "Plan", "2026-01-01T10:00:00Z"), {"pc", "pb", "pa"});
  ASSERT_TRUE(store_->deleteParticipant(ctx_, " pb "));
  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("t1", "mix", 1, "hello")));

  auto detail = store_->getMeeting(ctx_, " m1 ");
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->Record.Title, "Plan");
  // Participants is optional: a meeting without ids has no value here, which becomes null in JSON.
  // Transcripts has no such state and is written as an empty array.
  ASSERT_TRUE(detail->Participants);
  ASSERT_EQ(detail->Participants->size(), 2u);
  EXPECT_EQ((*detail->Participants)[0].Name, "Cid");
  EXPECT_EQ((*detail->Participants)[1].Name, "Ann");
  ASSERT_EQ(detail->Transcripts.size(), 1u);
  EXPECT_EQ(detail->Summary.Status, "pending");

  AddMeeting(Meeting("m2", "Solo", "2026-01-02T10:00:00Z"));
  auto bare = ToJSON(store_->getMeeting(ctx_, "m2").value());
  EXPECT_TRUE(bare["participants"].is_null());
  EXPECT_EQ(bare["transcripts"].dump(), "[]");
  EXPECT_FALSE(bare["record"].contains("stopped_at"));
  EXPECT_FALSE(bare["record"].contains("merged_wav_path"));

  // Unreadable participant ids read as none.
  ASSERT_TRUE(db_->Exec("UPDATE meeting_records SET participant_ids_json = 'not json' WHERE id = 'm1'"));
  EXPECT_FALSE(store_->getMeeting(ctx_, "m1").value().Participants.has_value());
}

// A missing row is no error, so readers need no special case before the first generation. Content
// and version are written even when empty or zero.
TEST_F(MeetingStoreTest, SummaryWithoutRowIsPending) {
  auto s = store_->getSummary(ctx_, "m9").value();
  EXPECT_EQ(s.MeetingID, "m9");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.Version, 0);
  EXPECT_EQ(ToJSON(s).dump(), R"({"meeting_id":"m9","content":"","status":"pending","version":0})");
}

// The generation id acts as a claim on the summary. Beginning sets it, deltas and completion must
// carry it, and a newer begin replaces it, so a writer that was overtaken can't alter the text.
// The summary calls work here without a meeting record for m1.
TEST_F(MeetingStoreTest, GenerationCompletesAndRefusesStaleWrites) {
  auto begun = store_->beginSummaryGeneration(ctx_, "m1", "g1");
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->Status, "generating");
  EXPECT_EQ(begun->GenerationID, "g1");
  for (const char* piece : {"# Notes", "\n\n", "- one"}) {
    ASSERT_TRUE(store_->appendSummaryDelta(ctx_, {"m1", "g1", piece, 1}));
  }
  auto done = store_->completeSummaryGeneration(ctx_, "m1", "g1");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Content, "# Notes\n\n- one");
  EXPECT_EQ(done->DraftContent, "");
  EXPECT_EQ(done->Status, "completed");
  EXPECT_EQ(done->Version, 1);

  auto stale = store_->appendSummaryDelta(ctx_, {"m1", "g1", "late", 1});
  EXPECT_EQ(stale.error().message(), "stale meeting summary generation: g1");
  EXPECT_EQ(store_->getSummary(ctx_, "m1").value(), *done);
  // A completion of a generation that no longer runs reads the completed summary.
  EXPECT_TRUE(store_->completeSummaryGeneration(ctx_, "m1", "g1"));

  // A second begin takes over: the first generation's writes are stale.
  ASSERT_TRUE(store_->beginSummaryGeneration(ctx_, "m1", "g2"));
  ASSERT_TRUE(store_->beginSummaryGeneration(ctx_, "m1", "g3"));
  EXPECT_FALSE(store_->appendSummaryDelta(ctx_, {"m1", "g2", "old", 2}));
  ASSERT_TRUE(store_->appendSummaryDelta(ctx_, {"m1", "g3", "new", 2}));
  // Resetting with an outdated id reports success but leaves the draft of g3 alone.
  ASSERT_TRUE(store_->resetSummaryDraft(ctx_, "m1", "g2"));
  EXPECT_EQ(store_->getSummary(ctx_, "m1").value().DraftContent, "new");
  // Unlike the repeated completion of g1 above, this one is an error, because the summary is now
  // generating for g3 and not completed.
  EXPECT_EQ(store_->completeSummaryGeneration(ctx_, "m1", "g2").error().message(),
            "stale meeting summary completion: g2");

  // Failing a generation discards its draft but leaves the last completed content and version, so
  // readers keep the summary of g1. The caller chooses the status.
  auto cancelled =
      store_->failSummaryGeneration(ctx_, "m1", "g3", "cancelled", "meeting_summary_cancelled", "was cancelled");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Status, "cancelled");
  EXPECT_EQ(cancelled->Content, "# Notes\n\n- one");
  EXPECT_EQ(cancelled->Version, 1);
  EXPECT_EQ(cancelled->ErrorCode, "meeting_summary_cancelled");
  EXPECT_EQ(cancelled->ErrorMessage, "was cancelled");
  EXPECT_EQ(cancelled->DraftContent, "");
  EXPECT_EQ(cancelled->GenerationID, "");
  // A new begin clears the error and keeps content and version.
  auto again = store_->beginSummaryGeneration(ctx_, "m1", "g4").value();
  EXPECT_EQ(again.ErrorCode, "");
  EXPECT_EQ(again.Content, "# Notes\n\n- one");
  EXPECT_EQ(again.Version, 1);
}

// Selection goes in three steps: mix rows if one has text, else mic rows, else the rows of every
// source. Chosen rows are joined by line breaks in sequence order, and blank ones are dropped.
TEST_F(MeetingStoreTest, TranscriptTextPrefersMixThenMic) {
  struct Case {
    std::string name;
    std::vector<TranscriptSegment> rows;
    std::string want;
  };
  // In the first case " MIX " counts as mix, since source names are trimmed and case is ignored.
  // Row d has sequence 1 and comes before c with 2, e is blank and adds no line, and the spaces
  // around "mix one" stay.
  const std::vector<Case> cases = {
      {"mix wins",
       {Segment("a", "mic", 1, "mic one"), Segment("b", "speaker", 1, "spk one"), Segment("c", " MIX ", 2, "mix two"),
        Segment("d", "mix", 1, " mix one "), Segment("e", "mix", 3, "   ")},
       " mix one \nmix two"},
      {"mic next", {Segment("a", "speaker", 1, "spk"), Segment("b", "mic", 2, "mic two"), Segment("c", "mic", 1, "")},
       "mic two"},
      {"then all", {Segment("a", "speaker", 1, "one"), Segment("b", "speaker", 2, " "), Segment("c", "x", 3, "three")},
       "one\nthree"},
      {"blank mix rows do not count", {Segment("a", "mix", 1, " "), Segment("b", "speaker", 2, "spk")}, "spk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse ids such as a and b, and appending to an existing id would keep the old
    // source. Deleting also succeeds on the first pass, when there is nothing to delete.
    ASSERT_TRUE(store_->deleteMeeting(ctx_, "m1"));
    for (const auto& s : c.rows) ASSERT_TRUE(store_->appendTranscript(ctx_, s));
    EXPECT_EQ(store_->transcriptText(ctx_, "m1").value(), c.want);
  }
}

// Sequence 5 also exists in another source and another meeting, which shows that a replacement is
// limited to the meeting and source of the new segment.
TEST_F(MeetingStoreTest, TranscriptsReplaceAndCount) {
  for (int seq = 1; seq <= 6; ++seq) {
    ASSERT_TRUE(store_->appendTranscript(ctx_, Segment(fmt::format("t{}", seq), "mix", seq, "ab")));
  }
  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("mic5", "mic", 5, "other source")));
  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("x5", "mix", 5, "other meeting", "m2")));

  // A last sequence below the first is raised to it: only sequence 5 goes.
  TranscriptSegment replacement = Segment("new5", "mix", 5, "replaced");
  // new5 ties with mic5 on sequence 5 and is one second younger; the expected order puts it after
  // mic5.
  replacement.CreatedAt = "2026-01-01T10:00:01Z";
  ASSERT_TRUE(store_->replaceTranscriptRange(ctx_, 5, 3, replacement));
  EXPECT_EQ(TranscriptIDs(), (std::vector<std::string>{"t1", "t2", "t3", "t4", "mic5", "new5", "t6"}));
  EXPECT_EQ(TranscriptIDs("m2"), (std::vector<std::string>{"x5"}));

  // An id that exists takes the new text but keeps its meeting and source.
  TranscriptSegment moved = Segment("t1", "speaker", 1, "héllo", "m2");
  ASSERT_TRUE(store_->appendTranscript(ctx_, moved));
  auto first = store_->listTranscripts(ctx_, "m1").value().front();
  EXPECT_EQ(first.Text, "héllo");
  EXPECT_EQ(first.Source, "mix");

  AddMeeting(Meeting("m1", "T", "2026-01-01T10:00:00Z"));
  // updateTranscriptChars adds to the stored count, 3 + 4 = 7, while the recalculation discards
  // that sum and counts the stored rows.
  ASSERT_TRUE(store_->updateTranscriptChars(ctx_, "m1", 3));
  ASSERT_TRUE(store_->updateTranscriptChars(ctx_, "m1", 4));
  EXPECT_EQ(store_->getMeeting(ctx_, "m1").value().Record.TranscriptChars, 7);
  ASSERT_TRUE(store_->recalculateTranscriptChars(ctx_, "m1"));
  // héllo 5 + ab ×4 + other source 12 + replaced 8, in code points.
  EXPECT_EQ(store_->getMeeting(ctx_, "m1").value().Record.TranscriptChars, 5 + 8 + 12 + 8);
}

// The delete and the insert must succeed or fail together, or t5 would be lost. appendTranscript
// accepts an existing id and updates its row, but a replacement must not do so.
TEST_F(MeetingStoreTest, FailedInsertLeavesReplacedRowsInPlace) {
  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("t1", "mix", 1, "one")));
  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("t5", "mix", 5, "five")));
  // t1 still exists, so the insert after the delete of t5 fails on the key.
  EXPECT_FALSE(store_->replaceTranscriptRange(ctx_, 5, 5, Segment("t1", "mix", 5, "dup")));
  EXPECT_EQ(TranscriptIDs(), (std::vector<std::string>{"t1", "t5"}));
}

// Recording and paused both count as active, stopped does not. The newest start comes first, so b
// from 11:00 precedes a from 09:00, and c is absent although it started last.
TEST_F(MeetingStoreTest, MeetingWritesAndActiveMeetings) {
  AddMeeting(Meeting("a", "A", "2026-01-01T09:00:00Z", "", "recording"));
  AddMeeting(Meeting("b", "B", "2026-01-01T11:00:00Z", "", "paused"));
  AddMeeting(Meeting("c", "C", "2026-01-01T12:00:00Z"));
  EXPECT_FALSE(store_->createMeeting(ctx_, Meeting("a", "again", "x"), {}));

  EXPECT_EQ(store_->activeMeeting(ctx_).value()->ID, "b");
  auto active = store_->activeMeetings(ctx_).value();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[1].ID, "a");

  ASSERT_TRUE(store_->updateMeetingStatus(ctx_, "b", "stopped", "2026-01-01T12:30:00Z", "audio/b/merged.wav"));
  ASSERT_TRUE(store_->updateMeetingStatus(ctx_, "a", "stopped", "", ""));
  EXPECT_FALSE(store_->activeMeeting(ctx_).value().has_value());
  auto b = store_->getMeeting(ctx_, "b").value().Record;
  EXPECT_EQ(b.StoppedAt, "2026-01-01T12:30:00Z");
  EXPECT_EQ(b.MergedWAVPath, "audio/b/merged.wav");
  EXPECT_NE(b.UpdatedAt, b.CreatedAt);

  ASSERT_TRUE(store_->updateMeetingMetadata(ctx_, "c", "New", "note", {}));
  ASSERT_TRUE(store_->setSummaryChars(ctx_, "c", 42));
  // An update that meets no row is reported as success, so the result does not tell whether the
  // meeting exists.
  ASSERT_TRUE(store_->updateMeetingStatus(ctx_, "unknown", "stopped", "", ""));
  auto c = store_->getMeeting(ctx_, "c").value();
  EXPECT_EQ(c.Record.Title, "New");
  EXPECT_EQ(c.Record.SummaryChars, 42);

  ASSERT_TRUE(store_->appendTranscript(ctx_, Segment("ct", "mix", 1, "x", "c")));
  ASSERT_TRUE(store_->beginSummaryGeneration(ctx_, "c", "g"));
  // A blank id is accepted without error, while " c " is trimmed and takes the transcripts and the
  // summary along with the record.
  EXPECT_TRUE(store_->deleteMeeting(ctx_, "  "));
  ASSERT_TRUE(store_->deleteMeeting(ctx_, " c "));
  EXPECT_EQ(store_->getMeeting(ctx_, "c").error().message(), "meeting not found: c");
  EXPECT_TRUE(store_->listTranscripts(ctx_, "c").value().empty());
  EXPECT_EQ(store_->getSummary(ctx_, "c").value().Status, "pending");
}

// The last two arguments are the creation and update times. The second write for p1 passes c9 and
// u9, but c1 stays and u9 is taken. The list is sorted by name.
TEST_F(MeetingStoreTest, ParticipantsUpsertKeepsCreationTime) {
  ASSERT_TRUE(store_->upsertParticipant(ctx_, "p1", "Zed", "", "c1", "u1"));
  ASSERT_TRUE(store_->upsertParticipant(ctx_, "p2", "Amy", "lead", "c2", "u2"));
  ASSERT_TRUE(store_->upsertParticipant(ctx_, "p1", "Zoe", "scribe", "c9", "u9"));
  auto all = store_->listParticipants(ctx_).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "Amy");
  EXPECT_EQ(all[1], (MeetingParticipant{"p1", "Zoe", "scribe", "c1", "u9"}));

  // Duplicates are kept and unknown ids are passed over, so p1, ghost, p1 gives two entries.
  auto picked = store_->listParticipantsByIDs(ctx_, {"p1", "ghost", "p1"}).value();
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->size(), 2u);
  // An empty request gives no list at all, whereas ids that match nobody give a list without
  // entries.
  EXPECT_FALSE(store_->listParticipantsByIDs(ctx_, {}).value().has_value());
  EXPECT_TRUE(store_->listParticipantsByIDs(ctx_, {"ghost"}).value()->empty());
}

TEST_F(MeetingStoreTest, SettingsNormaliseAndReadBack) {
  auto defaults = store_->getSettings(ctx_).value();
  EXPECT_EQ(defaults, MeetingSettings{});
  EXPECT_EQ(defaults.UpdatedAt, "");

  // The blank language, the zeros and the false switches all come back as defaults, so false for
  // echo cancellation does not last. updateSettings changes the object it is given, which is why
  // it can be compared with want afterwards.
  MeetingSettings in;
  in.ASRModelName = "funasr-nano";
  in.ASRLanguage = "   ";
  in.SampleRate = 0;
  in.Channels = 0;
  in.BitsPerSample = 0;
  in.SummaryMinChars = 0;
  in.EchoCancellationEnabled = in.ResidualEchoSuppressionEnabled = in.NoiseSuppressionEnabled =
      in.AutomaticGainControlEnabled = in.VoiceActivityDetectionEnabled = false;
  ASSERT_TRUE(store_->updateSettings(ctx_, in));
  MeetingSettings want;
  want.ASRModelName = "funasr-nano";
  want.UpdatedAt = in.UpdatedAt;
  EXPECT_FALSE(in.UpdatedAt.empty());
  EXPECT_EQ(in, want);
  EXPECT_EQ(store_->getSettings(ctx_).value(), want);

  // Raw JSON is written past updateSettings to test the read path alone. A stored 240 reads as 20,
  // while 239 and 241 come back unchanged.
  for (auto [stored, read] : std::vector<std::pair<int, int>>{{239, 239}, {240, 20}, {241, 241}}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(db_->Exec("UPDATE meeting_settings SET value = ? WHERE key = 'default'",
                          {fmt::format(R"({{"summary_min_chars":{},"echo_cancellation_enabled":false,"x":1}})",
                                       stored)}));
    auto got = store_->getSettings(ctx_).value();
    EXPECT_EQ(got.SummaryMinChars, read);
    EXPECT_TRUE(got.EchoCancellationEnabled);
    EXPECT_EQ(got.ASRLanguage, "zh");
    EXPECT_EQ(got.UpdatedAt, in.UpdatedAt);  // the column's, not the JSON's
  }
  // A value of the wrong type is an error, unlike a missing key, which gets its default.
  ASSERT_TRUE(db_->Exec("UPDATE meeting_settings SET value = '{\"sample_rate\":\"fast\"}' WHERE key = 'default'"));
  EXPECT_FALSE(store_->getSettings(ctx_));
}

// A second connection holds the write lock, so the store's writes fail as busy until COMMIT. The
// replaced sleep records the pauses instead of waiting.
TEST_F(MeetingStoreTest, BusyDatabaseIsRetriedFiveTimes) {
  // Without the handle's own wait every attempt meets the lock at once.
  ASSERT_TRUE(db_->Exec("PRAGMA busy_timeout = 0"));
  auto other = db::Database::Open(db_->Path());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN EXCLUSIVE"));

  std::vector<std::chrono::milliseconds> pauses;
  store_->SetRetrySleep([&](std::chrono::milliseconds d) { pauses.push_back(d); });
  auto st = store_->upsertParticipant(ctx_, "p1", "Ann", "", "c", "u");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isSQLiteBusy(st.error())) << st.error().message();
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(50)));

  // A transaction is retried the same way.
  pauses.clear();
  EXPECT_TRUE(isSQLiteBusy(store_->deleteMeeting(ctx_, "m1").error()));
  EXPECT_EQ(pauses.size(), 5u);

  // Cancelling meanwhile stops the retries before the next attempt.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  int attempts = 0;
  // The counter counts pauses. Cancelling in the second one must prevent a third, so it stays at 2
  // and the caller gets the cancellation error, not the busy one.
  store_->SetRetrySleep([&, cancel = cancel](std::chrono::milliseconds) {
    if (++attempts == 2) cancel();
  });
  auto stopped = store_->upsertParticipant(ctx, "p1", "Ann", "", "c", "u");
  EXPECT_EQ(stopped.error().message(), base::ErrCanceled().message());
  EXPECT_EQ(attempts, 2);

  ASSERT_TRUE((*other)->Exec("COMMIT"));
  store_->SetRetrySleep(nullptr);
  EXPECT_TRUE(store_->upsertParticipant(ctx_, "p1", "Ann", "", "c", "u"));
}

// The context is cancelled before the calls, so a read, a plain write and a transaction must all
// refuse. The final read uses the live context to show that no participant was stored.
TEST_F(MeetingStoreTest, CancelledContextIsAnError) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(store_->upsertParticipant(ctx, "p1", "Ann", "", "c", "u"));
  EXPECT_FALSE(store_->listParticipants(ctx));
  EXPECT_FALSE(store_->replaceTranscriptRange(ctx, 1, 1, Segment("t", "mix", 1, "x")));
  EXPECT_TRUE(store_->listParticipants(ctx_).value().empty());
}

TEST(MeetingStoreValues, ConvertersReadEveryKind) {
  EXPECT_EQ(stringValue(std::string("a")), "a");
  EXPECT_EQ(stringValue(db::Blob{"b"}), "b");
  EXPECT_EQ(stringValue(std::int64_t{42}), "42");
  EXPECT_EQ(stringValue(db::Null()), "");
  // Fractions are cut towards zero, not rounded or floored: 2.9 gives 2 and -2.9 gives -2. Text
  // goes the same way, so "3.5" gives 3.
  EXPECT_EQ(int64Value(2.9), 2);
  EXPECT_EQ(int64Value(-2.9), -2);
  EXPECT_EQ(int64Value(std::string("17")), 17);
  EXPECT_EQ(int64Value(std::string("3.5")), 3);
  EXPECT_EQ(int64Value(std::string("x")), 0);
  EXPECT_EQ(int64Value(db::Null()), 0);
  EXPECT_EQ(floatValue(std::int64_t{3}), 3.0);
  EXPECT_EQ(floatValue(std::string("0.25")), 0.25);
  EXPECT_EQ(floatValue(db::Blob{"nope"}), 0.0);
  // A missing column reads as the empty value.
  EXPECT_EQ(rowTranscript(StoreRow{{"is_final", std::int64_t{2}}}).IsFinal, true);
  EXPECT_EQ(rowMeetingRecord(StoreRow{}), MeetingRecord{});
}

}  // namespace
}  // namespace brindell::service::meeting
