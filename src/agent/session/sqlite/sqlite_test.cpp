/*
 * Exercises the SQLite session service through its public interfaces against a real database file
 * in a temporary directory. Each test writes through one service and then reads back, often
 * through a second service on a newly opened handle, so that what is checked came from the file
 * and not from memory. The fixture supplies the directory, the open and create helpers and one
 * session key shared by the tests. Where background writers or a queued job are used, a test reads
 * through the service, closes it or polls before it compares anything.
 */
#include "agent/session/sqlite/sqlite.h"

#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace brindell::agent::session {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Builds an event with a single message. Only the "user" role gets an empty object and "user" as
// the second argument of New; "assistant" and "tool" both go in as "agent", so those two differ
// only in the role of the message.
event::Event Said(const std::string& role, const std::string& text) {
  model::Response r;
  r.object = role == "user" ? "" : "chat.completion";
  model::Choice c;
  c.message = {.role = role, .content = text};
  r.choices.push_back(c);
  return event::New("inv", role == "user" ? "user" : "agent", r);
}

class SQLiteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("session_sqlite_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name joins the process id and the test name, so tests running in parallel processes do
    // not share a file. An earlier run may have left the same name behind, hence the removal
    // before the directory is created.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens a new handle on the same file with each call. A second call therefore stands for a
  // restart, or for another user of the database at the same time.
  std::shared_ptr<db::Database> Open() {
    auto d = db::Database::Open((dir_ / "sessions.sqlite3").string(),
                                {.busy_timeout = db::kFrameworkBusyTimeout, .wal = true});
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return *d;
  }
  // Creates the tables if the file has none yet. With Service(Open()) the test keeps no handle
  // itself; a test that wants to run SQL of its own opens the handle first and passes it in.
  std::shared_ptr<SQLiteService> Service(std::shared_ptr<db::Database> d, SQLiteOptions o = {}) {
    auto s = NewSQLiteService(std::move(d), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return *s;
  }

  fs::path dir_;
  base::Context ctx_;
  const Key key_{"app", "u1", "s1"};
};

// Uses 1200 events so that the default event_limit of 1000 cuts something off, while a limit of 0
// must still give back every event in append order, although background writers stored them.
TEST_F(SQLiteSessionTest, MoreThanAThousandEventsAreReadBackAfterReopening) {
  std::vector<std::string> ids;
  {
    auto svc = Service(Open(), {.async_persist = true, .async_writers = 2});
    auto s = *svc->CreateSession(ctx_, key_, {{"lang", "en"}});
    for (int i = 0; i < 1200; ++i) {
      event::Event ev = Said(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i));
      // The delta carries the text "5" and the state read back after the reopen holds the number
      // 5, so delta values are taken as JSON text and reach the stored session state.
      if (i == 5) ev.state_delta = {{"count", "5"}};
      ids.push_back(ev.id);
      ASSERT_TRUE(svc->AppendEvent(ctx_, *s, ev));
    }
    // A partial response is accepted but not stored: the unlimited read below finds exactly 1200
    // events, not 1201.
    model::Response chunk;
    chunk.is_partial = true;
    ASSERT_TRUE(svc->AppendEvent(ctx_, *s, event::New("inv", "agent", chunk)));
    // A read right after the appends sees every one of them.
    auto now = *svc->GetSession(ctx_, key_);
    EXPECT_EQ(now->EventCount(), 1000u);
    ASSERT_TRUE(svc->Close());
    EXPECT_FALSE(svc->AppendEvent(ctx_, *s, Said("user", "late"))) << "a closed service writes nothing more";
    // Close stops appends only; reads go on working on the closed service.
    EXPECT_TRUE(svc->GetSession(ctx_, key_));
  }
  auto all = Service(Open(), {.event_limit = 0});
  auto s = *all->GetSession(ctx_, key_);
  ASSERT_TRUE(s);
  auto evs = s->Events();
  ASSERT_EQ(evs.size(), 1200u);
  for (std::size_t i = 0; i < evs.size(); ++i) ASSERT_EQ(evs[i].id, ids[i]) << i;
  EXPECT_EQ(evs[7].response->choices[0].message.content, "m7");
  EXPECT_EQ(s->StateValue("lang"), "en");
  EXPECT_EQ(s->StateValue("count"), 5);

  auto limited = *Service(Open())->GetSession(ctx_, key_);
  ASSERT_EQ(limited->EventCount(), 1000u);
  // 1200 stored less the 1000 kept leaves out the first 200, indexes 0 to 199, so the oldest event
  // returned is number 200.
  EXPECT_EQ(limited->Events().front().id, ids[200]) << "the newest events are kept";
}

// A caller that syncs before it tells anyone lets the writes skip the disk;
// they must still be in the file when the process is killed right after.
TEST_F(SQLiteSessionTest, WritesUnderADeferredSyncSurviveAKillRightAfterThem) {
  // The parent has no database open at this point, and the child opens its own handle, because a
  // SQLite connection must not be carried across a fork. The child reports through exit codes, one
  // for each stage that can fail, and leaves with _exit so that neither the test framework's
  // cleanup nor the fixture's TearDown runs in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto d = db::Database::Open((dir_ / "sessions.sqlite3").string(), {.wal = true});
    if (!d) ::_exit(2);
    auto svc = NewSQLiteService(*d);
    if (!svc) ::_exit(3);
    // Only the context asks for deferred syncing here; the service was made with default options,
    // so this covers the per-call route and not the defer_sync option.
    const base::Context deferred = WithDeferredSync(base::Context());
    auto s = (*svc)->CreateSession(deferred, key_, {{"title", Json("first")}});
    if (!s || !(*svc)->AppendEvent(deferred, **s, Said("user", "hello")) ||
        !(*svc)->AppendEvent(deferred, **s, Said("assistant", "hi")) ||
        !(*svc)->UpdateSessionState(deferred, key_, {{"title", Json("second")}})) {
      ::_exit(4);
    }
    ::raise(SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  // The child must be gone before the parent opens the file, otherwise the read could run while
  // the child is still writing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that stopped early exits normally and fails this check. The number printed is the raw
  // wait status, in which exit code 4 shows as 1024 on Linux.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before the kill: " << status;
  auto s = *Service(Open())->GetSession(ctx_, key_);
  ASSERT_TRUE(s);
  // "second" was the last write before the kill, so finding it in place of "first" shows that the
  // update was committed as well as the creation.
  EXPECT_EQ(s->State().at("title"), Json("second"));
  ASSERT_EQ(s->Events().size(), 2u);
  EXPECT_EQ(s->Events()[1].response->choices[0].message.content, "hi");
}

TEST_F(SQLiteSessionTest, AClosedServiceRefusesAppendsWhereverItWritesThem) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "background writers" : "writes inside AppendEvent");
    // The write-ahead log and its shared-memory file belong to the database file, so all three go
    // together and the second round starts from an empty database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dir_ / (std::string("sessions.sqlite3") + suffix));
    {
      auto svc = Service(Open(), {.async_persist = async});
      auto s = *svc->CreateSession(ctx_, key_, {});
      ASSERT_TRUE(svc->AppendEvent(ctx_, *s, Said("user", "early")));
      ASSERT_TRUE(svc->Close());
      auto late = svc->AppendEvent(ctx_, *s, Said("user", "late"));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().message(), "session service is closed");
      // The refusal has to come before the event is added to the session object; otherwise memory
      // would show an event that the file never gets.
      EXPECT_EQ(s->EventCount(), 1u) << "the refused event is not in the live session either";
    }
    auto s = *Service(Open())->GetSession(ctx_, key_);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->EventCount(), 1u);
  }
}

TEST_F(SQLiteSessionTest, DeletedSessionsAreHiddenAndCreatingOverOneStartsAfresh) {
  for (bool soft : {true, false}) {
    SCOPED_TRACE(soft ? "soft" : "hard");
    auto d = Open();
    // Clears the rows of the previous round so that the counts below start from zero. It must run
    // before the service is created, since that is what makes the tables again.
    ASSERT_TRUE(d->ExecScript("DROP TABLE IF EXISTS sessions; DROP TABLE IF EXISTS session_events"));
    auto svc = Service(d, {.soft_delete = soft});
    auto s = *svc->CreateSession(ctx_, key_, {{"old", true}});
    ASSERT_TRUE(svc->AppendEvent(ctx_, *s, Said("user", "hi")));
    // A second session that is not deleted, to show that the deletion and the listing tell
    // sessions of one user apart.
    ASSERT_TRUE(svc->CreateSession(ctx_, {"app", "u1", "s2"}, {}));
    ASSERT_TRUE(svc->DeleteSession(ctx_, key_));

    // A deleted session is reported as a successful result holding null, not as an error.
    EXPECT_EQ(*svc->GetSession(ctx_, key_), nullptr);
    auto listed = *svc->ListSessions(ctx_, "app", "u1");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->ID(), "s2");
    // These queries go past the service to the tables. A soft delete leaves the session row marked
    // and its one event in place (1 and 1); a hard delete removes both (0 and 0). The second
    // session has no events and so adds nothing.
    auto kept = *d->Query("SELECT count(*) FROM sessions WHERE deleted_at IS NOT NULL");
    EXPECT_EQ(kept[0].Int(0), soft ? 1 : 0);
    auto kept_events = *d->Query("SELECT count(*) FROM session_events");
    EXPECT_EQ(kept_events[0].Int(0), soft ? 1 : 0);

    // After a soft delete the old event and state rows still exist under this key, so creation
    // must keep them from showing up in the new session.
    auto fresh = *svc->CreateSession(ctx_, key_, {{"new", true}});
    auto got = *svc->GetSession(ctx_, key_);
    EXPECT_EQ(got->EventCount(), 0u);
    // A key that is not in the state reads as a null JSON value.
    EXPECT_EQ(got->StateValue("old"), Json());
    EXPECT_EQ(got->StateValue("new"), true);
    // Creating over a live session starts it afresh too.
    ASSERT_TRUE(svc->AppendEvent(ctx_, *fresh, Said("user", "again")));
    ASSERT_TRUE(svc->CreateSession(ctx_, key_, {}));
    EXPECT_EQ((*svc->GetSession(ctx_, key_))->EventCount(), 0u);
  }
}

TEST_F(SQLiteSessionTest, TrackBatchesAppendInOrderAndStopAtTheFirstRefusal) {
  auto svc = Service(Open());
  ASSERT_TRUE(svc->CreateSession(ctx_, key_, {}));
  ASSERT_TRUE(svc->AppendTrackEvent(ctx_, key_, {.track = "agui", .payload = {{"n", 0}}}));
  std::vector<TrackEvent> batch;
  for (int i = 1; i <= 3; ++i) batch.push_back({.track = "agui", .payload = {{"n", i}}});
  batch.push_back({.track = "other", .payload = "x"});
  ASSERT_TRUE(svc->AppendTrackEvents(ctx_, key_, batch));
  // An empty batch succeeds and adds nothing, as the count of four below confirms.
  ASSERT_TRUE(svc->AppendTrackEvents(ctx_, key_, {}));
  // Kept after a reopen: the batch was committed, not left in a transaction.
  auto again = Service(Open());
  auto all = *again->GetTrackEvents(ctx_, key_, "agui");
  ASSERT_EQ(all.size(), 4u);
  // The single append gave n=0 and the batch n=1 to 3, so position and payload agree only if order
  // holds across both calls.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i].payload, (Json{{"n", i}}));
  EXPECT_EQ(again->GetTrackEvents(ctx_, key_, "other")->size(), 1u);

  EXPECT_FALSE(svc->AppendTrackEvents(ctx_, {"app", "u1", "nope"}, {{.track = "agui", .payload = 1}}));
  // The events before a nameless one are kept, as one-by-one appends keep them.
  auto refused = svc->AppendTrackEvents(
      ctx_, key_, {{.track = "agui", .payload = {{"n", 4}}}, {.track = "", .payload = 5}, {.track = "agui", .payload = 6}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "track name is required");
  all = *svc->GetTrackEvents(ctx_, key_, "agui");
  // Four events from before plus n=4 make five. With n=4 as the last one, payload 6, which follows
  // the nameless event, was not appended.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().payload, (Json{{"n", 4}}));
}

TEST_F(SQLiteSessionTest, TracksAndEventWindows) {
  auto svc = Service(Open());
  auto s = *svc->CreateSession(ctx_, key_, {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc->AppendTrackEvent(ctx_, key_, {.track = "agui", .payload = {{"n", i}}}));
  ASSERT_TRUE(svc->AppendTrackEvent(ctx_, key_, {.track = "other", .payload = "x"}));
  EXPECT_FALSE(svc->AppendTrackEvent(ctx_, {"app", "u1", "nope"}, {.track = "agui", .payload = 1}));
  auto all = *svc->GetTrackEvents(ctx_, key_, "agui");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payload, (Json{{"n", 0}}));
  // A limit picks the newest events but still returns them oldest first: of n=0, 1, 2 a limit of 2
  // gives 1, 2.
  auto last = *svc->GetTrackEvents(ctx_, key_, "agui", 2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].payload, (Json{{"n", 1}}));

  // u0 a1 t2 u3 a4 u5 a6
  std::vector<std::string> roles = {"user", "assistant", "tool", "user", "assistant", "user", "assistant"};
  std::vector<std::string> ids;
  // Each event's text is its own index, so a returned window can be compared as a list of numbers.
  for (std::size_t i = 0; i < roles.size(); ++i) {
    auto ev = Said(roles[i], std::to_string(i));
    ids.push_back(ev.id);
    ASSERT_TRUE(svc->AppendEvent(ctx_, *s, ev));
  }
  // The before and after counts apply to events that pass the role filter, and an empty role list
  // lets all of them pass.
  struct Case {
    int before, after;
    std::vector<std::string> roles;
    std::vector<int> want;
  };
  // The anchor is event 3, a user message. With 1/1 and user or assistant, the tool event 2 is
  // skipped without using up the count, which gives 1, 3, 4. With 10/10 and user only, the window
  // simply ends where the session does: 0, 3, 5. The last case keeps the anchor although its role
  // is not in the filter.
  for (const Case& c : std::vector<Case>{{2, 1, {}, {1, 2, 3, 4}},
                                         {10, 10, {"user"}, {0, 3, 5}},
                                         {1, 1, {"user", "assistant"}, {1, 3, 4}},
                                         {0, 0, {"tool"}, {3}}}) {
    auto got = svc->GetEventWindow(ctx_, key_, {.anchor_event_id = ids[3], .before = c.before, .after = c.after,
                                                .roles = c.roles});
    ASSERT_TRUE(got);
    std::vector<int> seen;
    for (const auto& e : *got) seen.push_back(std::stoi(e.response->choices[0].message.content));
    EXPECT_EQ(seen, c.want) << c.before << "/" << c.after;
  }
  // An unknown anchor is an error rather than an empty window.
  EXPECT_FALSE(svc->GetEventWindow(ctx_, key_, {.anchor_event_id = "missing"}));
}

TEST_F(SQLiteSessionTest, AppUserAndSessionState) {
  auto svc = Service(Open());
  ASSERT_TRUE(svc->UpdateAppState(ctx_, "app", {{"theme", "dark"}, {"n", 1}}));
  ASSERT_TRUE(svc->UpdateAppState(ctx_, "other", {{"theme", "light"}}));
  ASSERT_TRUE(svc->UpdateUserState(ctx_, "app", "u1", {{"name", "Ann"}}));
  ASSERT_TRUE(svc->UpdateUserState(ctx_, "app", "u2", {{"name", "Bob"}}));
  // An update merges key by key: n is replaced while theme, which is not mentioned, stays.
  ASSERT_TRUE(svc->UpdateAppState(ctx_, "app", {{"n", 2}}));
  EXPECT_EQ(*svc->ListAppStates(ctx_, "app"), (StateMap{{"n", 2}, {"theme", "dark"}}));
  EXPECT_EQ(*svc->ListUserStates(ctx_, "app", "u1"), (StateMap{{"name", "Ann"}}));
  ASSERT_TRUE(svc->DeleteAppState(ctx_, "app", "theme"));
  ASSERT_TRUE(svc->DeleteUserState(ctx_, "app", "u1", "name"));
  EXPECT_EQ(*svc->ListAppStates(ctx_, "app"), (StateMap{{"n", 2}}));
  EXPECT_TRUE(svc->ListUserStates(ctx_, "app", "u1")->empty());
  // Soft delete is the default, so the deleted key still has a marked row; setting it again must
  // make that row visible.
  ASSERT_TRUE(svc->UpdateAppState(ctx_, "app", {{"theme", "blue"}}));
  EXPECT_EQ(svc->ListAppStates(ctx_, "app")->at("theme"), "blue") << "a deleted key comes back when set again";
  EXPECT_EQ(*svc->ListUserStates(ctx_, "app", "u2"), (StateMap{{"name", "Bob"}}));

  ASSERT_TRUE(svc->CreateSession(ctx_, key_, {{"a", 1}}));
  // The new key joins the state given at creation, and a nested object comes back with its
  // structure intact.
  ASSERT_TRUE(svc->UpdateSessionState(ctx_, key_, {{"b", Json{{"deep", true}}}}));
  auto s = *svc->GetSession(ctx_, key_);
  EXPECT_EQ(s->StateValue("a"), 1);
  EXPECT_EQ(s->StateValue("b"), (Json{{"deep", true}}));
  EXPECT_FALSE(svc->UpdateSessionState(ctx_, {"app", "u1", "nope"}, {{"a", 1}}));
}

// Summaries from a summarizer that says what it was given.
class FakeSummarizer : public Summarizer {
 public:
  bool ShouldSummarize(const base::Context&, const std::vector<event::Event>& events) override {
    return events.size() >= trigger;
  }
  // Leaves the newest keep events out. The comparison comes first because the sizes are unsigned
  // and the subtraction would wrap around for a short list.
  std::size_t SummarizableCount(const std::vector<event::Event>& events) override {
    return events.size() > keep ? events.size() - keep : 0;
  }
  // Joins the earlier summary, a "+" and the new texts, so the result shows how many rounds were
  // made and which events each one received.
  base::Result<std::optional<std::string>> Summarize(const base::Context&, const std::string& previous,
                                                     const std::vector<event::Event>& events) override {
    std::string text = previous.empty() ? "" : previous + "+";
    for (const auto& e : events) text += e.response->choices[0].message.content;
    ++calls;
    return std::optional<std::string>(text);
  }
  std::size_t trigger = 4;
  std::size_t keep = 1;
  std::atomic<int> calls{0};
};

// The expected texts follow from trigger 4 and keep 1: a round needs four events not yet covered
// unless it is forced, and it leaves the newest one for the next round.
TEST_F(SQLiteSessionTest, SummariesFollowTheTriggerAndCoverOnlyNewEvents) {
  auto summarizer = std::make_shared<FakeSummarizer>();
  auto svc = Service(Open(), {.summarizer = summarizer, .cascade_summary = true});
  auto s = *svc->CreateSession(ctx_, key_, {});
  auto add = [&](const std::string& text, const std::string& filter_key = "") {
    auto ev = Said("user", text);
    ev.filter_key = filter_key;
    ASSERT_TRUE(svc->AppendEvent(ctx_, *s, ev));
  };
  add("a");
  add("b");
  ASSERT_TRUE(svc->CreateSessionSummary(ctx_, *s, "", false));
  EXPECT_EQ(*svc->GetSessionSummary(ctx_, *s, ""), std::nullopt) << "below the trigger";
  ASSERT_TRUE(svc->CreateSessionSummary(ctx_, *s, "", true));
  EXPECT_EQ(SummaryText(ctx_, *svc, *s, ""), "a") << "forced; the newest event stays out";
  add("c");
  add("d");
  add("e");
  add("f");
  ASSERT_TRUE(svc->CreateSessionSummary(ctx_, *s, "", false));
  auto sum = **svc->GetSessionSummary(ctx_, *s, "");
  // Five events were uncovered, b to f, which reaches the trigger; f is held back, so four are
  // added to "a". The last covered event is e, at index 4.
  EXPECT_EQ(sum.text, "a+bcde");
  EXPECT_EQ(sum.last_event_id, s->Events()[4].id);

  // A branch's summary covers its own events and cascades to the whole session's.
  add("x", "branch");
  // A key below "branch" counts as part of it. Without this event the branch would have three
  // events and stay under the trigger.
  add("y", "branch/sub");
  add("z", "branch");
  add("w", "branch");
  ASSERT_TRUE(svc->CreateSessionSummary(ctx_, *s, "branch", false));
  EXPECT_EQ(SummaryText(ctx_, *svc, *s, "branch"), "xyz");
  // For the whole session f, x, y, z and w were uncovered, so the cascade adds fxyz and holds w
  // back, which is why the next round begins with w.
  EXPECT_EQ(SummaryText(ctx_, *svc, *s, ""), "a+bcde+fxyz");

  // A queued job runs on the service's worker; the summary survives a reopen.
  add("g");
  add("h");
  add("i");
  // The field is not atomic and the service's worker reads it, so it is changed before the job is
  // queued.
  summarizer->trigger = 1;
  ASSERT_TRUE(svc->EnqueueSummaryJob(ctx_, *s, "", false));
  // The job finishes at some later moment on another thread, so the text is polled for instead of
  // being checked once.
  ASSERT_TRUE(testkit::Eventually([&] { return SummaryText(ctx_, *svc, *s, "") == "a+bcde+fxyz+wgh"; }));
  ASSERT_TRUE(svc->Close());
  EXPECT_FALSE(svc->EnqueueSummaryJob(ctx_, *s, "", false));
  // This service has no summarizer; reading a stored summary does not need one.
  auto again = Service(Open());
  EXPECT_EQ(SummaryText(ctx_, *again, **again->GetSession(ctx_, key_), ""), "a+bcde+fxyz+wgh");
}

// Two handles on one file, each with its own service and writers, append
// at once to their own sessions and to one shared session.
TEST_F(SQLiteSessionTest, TwoHandlesUnderConcurrentWritersLoseNothing) {
  // One service uses background writers and the other writes inside AppendEvent, so both ways of
  // writing compete for the same file.
  auto a = Service(Open(), {.async_persist = true, .async_writers = 2});
  auto b = Service(Open());
  Key shared{"app", "u1", "shared"};
  ASSERT_TRUE(a->CreateSession(ctx_, shared, {}));
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends. Both Close calls and the check of the failure count
    // rely on no append still being under way.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& svc = t % 2 == 0 ? *a : *b;
        Key own{"app", "u1", "own" + std::to_string(t)};
        auto s = svc.CreateSession(ctx_, own, {});
        auto common = svc.GetSession(ctx_, shared);
        if (!s || !common || !*common) {
          ++failures;
          return;
        }
        for (int i = 0; i < kEach; ++i) {
          if (!svc.AppendEvent(ctx_, **s, Said("user", "x")) || !svc.AppendEvent(ctx_, **common, Said("user", "y"))) {
            ++failures;
          }
        }
      });
    }
  }
  // Accepted events may still be queued in the first service; closing it drains them, so the count
  // below is final.
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
  EXPECT_EQ(failures.load(), 0);
  auto check = Service(Open(), {.event_limit = 0});
  // Four threads with 50 events each make 200 in the shared session, and 50 in each thread's own.
  EXPECT_EQ((*check->GetSession(ctx_, shared))->EventCount(), std::size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) {
    auto s = *check->GetSession(ctx_, {"app", "u1", "own" + std::to_string(t)});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->EventCount(), std::size_t{kEach});
  }
}

TEST_F(SQLiteSessionTest, ExpiredRowsAreHiddenFromReads) {
  auto d = Open();
  // Two services share one handle and the same rows: this one has no time-to-live, the one below
  // hides whatever is older than an hour.
  auto writer = Service(d);
  ASSERT_TRUE(writer->CreateSession(ctx_, key_, {}));
  ASSERT_TRUE(writer->AppendTrackEvent(ctx_, key_, {.track = "agui", .payload = 1}));
  ASSERT_TRUE(writer->UpdateAppState(ctx_, "app", {{"k", 1}}));
  ASSERT_TRUE(writer->UpdateUserState(ctx_, "app", "u1", {{"k", 1}}));
  using std::chrono::hours;
  auto lasting = Service(d, {.session_ttl = hours(1), .track_ttl = hours(1), .app_state_ttl = hours(1),
                             .user_state_ttl = hours(1)});
  EXPECT_NE(*lasting->GetSession(ctx_, key_), nullptr);
  EXPECT_EQ(lasting->GetTrackEvents(ctx_, key_, "agui")->size(), 1u);
  EXPECT_EQ(lasting->ListAppStates(ctx_, "app")->size(), 1u);
  // Move every row an hour and a half into the past.
  for (const char* table : {"sessions", "app_states", "user_states"}) {
    // Times are stored in nanoseconds, so 5400 seconds becomes 5.4e12, which needs the 64-bit
    // type. The table name is formatted into the text because SQL parameters can stand only for
    // values.
    ASSERT_TRUE(d->Exec(fmt::format("UPDATE {} SET updated_at = updated_at - ?", table),
                        {std::int64_t{5400} * 1000000000}));
  }
  // Track events age from created_at, unlike the other three tables, which use updated_at.
  ASSERT_TRUE(d->Exec("UPDATE session_tracks SET created_at = created_at - ?", {std::int64_t{5400} * 1000000000}));
  EXPECT_EQ(*lasting->GetSession(ctx_, key_), nullptr);
  EXPECT_TRUE(lasting->ListSessions(ctx_, "app", "u1")->empty());
  EXPECT_TRUE(lasting->GetTrackEvents(ctx_, key_, "agui")->empty());
  EXPECT_TRUE(lasting->ListAppStates(ctx_, "app")->empty());
  EXPECT_TRUE(lasting->ListUserStates(ctx_, "app", "u1")->empty());
  // The aged rows are still in the file. Expiry is decided at read time from the options of the
  // service that reads.
  EXPECT_NE(*writer->GetSession(ctx_, key_), nullptr) << "without a time-to-live nothing expires";
  ASSERT_TRUE(lasting->CreateSession(ctx_, key_, {}));
  EXPECT_NE(*lasting->GetSession(ctx_, key_), nullptr) << "an expired session can be created afresh";
}

TEST_F(SQLiteSessionTest, TablePrefixIsCheckedAndUsed) {
  auto d = Open();
  // The space, semicolon and dashes fall outside the permitted characters, so creation fails. The
  // prefix becomes part of the SQL text, which makes this check necessary.
  auto bad = NewSQLiteService(d, {.table_prefix = "x; DROP TABLE y; --"});
  ASSERT_FALSE(bad);
  auto svc = Service(d, {.table_prefix = "chat_"});
  ASSERT_TRUE(svc->CreateSession(ctx_, key_, {}));
  // Asks for the prefixed table by name, since a service that ignored the prefix would still pass
  // its own reads.
  auto rows = *d->Query("SELECT count(*) FROM chat_sessions");
  EXPECT_EQ(rows[0].Int(0), 1);
  // An empty user id is refused with an error that callers can recognise by kind, not only by its
  // message.
  auto invalid = svc->CreateSession(ctx_, {"app", "", "s"}, {});
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(base::Is(invalid.error(), ErrInvalidKey()));
}

}  // namespace
}  // namespace brindell::agent::session
