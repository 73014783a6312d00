/*
 * Stores sessions, events, tracks, summaries and shared state in SQLite tables, with at most one
 * live row per session key. AppendEvent changes the caller's Session first, then writes on the
 * calling thread or hands the write to one of several Writer queues picked by key. The other
 * session, track and summary operations flush those queues before they touch the database, so they
 * see queued events and report a failed background write. Background summaries run on a Writer of
 * their own, which Close stops before the event writers.
 */
#include "agent/session/sqlite/sqlite.h"

#include "agent/event/codec.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace brindell::agent::session {

namespace {

using db::Value;

Value I(std::int64_t v) { return v; }

// Starts from an object, so an empty state is written as {} and not as null, which DecodeState
// would not take for an object.
std::string EncodeState(const StateMap& state) {
  base::Json j = base::Json::object();
  for (const auto& [k, v] : state) j[k] = v;
  return base::EncodeJSON(j, {.escape_html = false});
}

// Text that is not a JSON object gives an empty state rather than an error.
StateMap DecodeState(const std::string& text) {
  StateMap out;
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) out[k] = v;
  return out;
}

// A queue of writes run in order by one thread. Flush waits until every
// write queued before it has run; the thread drains the queue before it ends.
class Writer {
 public:
  using Job = std::function<base::Status()>;

  Writer() : thread_([this] { Loop(); }) {}
  ~Writer() { Stop(); }

  // False once the writer is stopping: the job is not queued.
  bool Push(Job job) {
    {
      std::lock_guard lock(mu_);
      // Tested under the same lock as the insertion, so no job can slip in after the thread has
      // seen an empty queue and ended.
      if (stopping_) return false;
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
  }

  void Flush() {
    std::unique_lock lock(mu_);
    // An empty queue is not enough: the last job has been popped while it still runs, and busy_
    // covers that time. Jobs pushed during the wait are waited for too. A job must not flush its
    // own writer, since busy_ would stay true and the wait would never end.
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  // The first failed write since the last call, if any.
  std::optional<base::Error> TakeError() {
    std::lock_guard lock(mu_);
    auto e = std::move(error_);
    // Moving from an optional leaves it engaged with a moved-from value, so it must be cleared for
    // Loop to record the next error.
    error_.reset();
    return e;
  }

  // Sets the flag under mu_ so that the thread cannot miss it between testing its condition and
  // going to sleep. The join then lasts until the queued jobs have run. A later call finds the
  // thread no longer joinable and returns.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Holds mu_ except while a job runs. Popping the job and setting busy_ happen under one hold of
  // the lock, so Flush never sees an empty queue and an idle writer while a job is in hand.
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;  // stopping, and drained
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // The job runs without the lock, so callers can go on pushing while the database works.
      lock.unlock();
      base::Status st = job();
      lock.lock();
      busy_ = false;
      // Only the first failure is kept until TakeError fetches it; the jobs behind it still run,
      // and their errors are dropped meanwhile.
      if (!st && !error_) error_ = st.error();
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;  // guards queue_, busy_, stopping_ and error_
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<base::Error> error_;
  // Must stay the last member: the thread enters Loop as soon as it is built, and by then the
  // mutex, the conditions, the queue and the flags have to exist.
  std::jthread thread_;
};

class SQLiteServiceImpl : public SQLiteService {
 public:
  SQLiteServiceImpl(std::shared_ptr<db::Database> database, SQLiteOptions options)
      : db_(std::move(database)), options_(std::move(options)), p_(options_.table_prefix) {
    if (options_.async_persist) {
      // Zero or a negative setting still gives one writer, because an empty writers_ means that
      // AppendEvent writes on the calling thread.
      int n = std::max(1, options_.async_writers);
      for (int i = 0; i < n; ++i) writers_.push_back(std::make_unique<Writer>());
    }
  }

  // Queued jobs hold a bare this pointer, so the queues have to be drained before any member goes
  // away. An error found here has nobody to go to and is dropped.
  ~SQLiteServiceImpl() override { (void)Close(); }

  // The unique index covers only rows whose deleted_at is null, so a key may have many
  // soft-deleted rows but one live one. The seq columns give the stored order of events and
  // tracks. No foreign keys are declared, so whoever deletes a session row must delete its
  // dependent rows too. The prefix is pasted into the SQL as text, since table names cannot be
  // bound as parameters.
  base::Status CreateTables() {
    std::string sql = fmt::format(
        "CREATE TABLE IF NOT EXISTS {0}sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, app_name TEXT NOT NULL, "
        "user_id TEXT NOT NULL, session_id TEXT NOT NULL, state TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, deleted_at INTEGER);"
        "CREATE UNIQUE INDEX IF NOT EXISTS {0}sessions_live ON {0}sessions (app_name, user_id, session_id) "
        "WHERE deleted_at IS NULL;"
        "CREATE TABLE IF NOT EXISTS {0}session_events (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_row INTEGER NOT NULL, event_id TEXT NOT NULL, event TEXT NOT NULL, request_id TEXT NOT NULL, "
        "filter_key TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS {0}session_events_session ON {0}session_events (session_row, seq);"
        "CREATE TABLE IF NOT EXISTS {0}session_tracks (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
        "session_row INTEGER NOT NULL, track TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS {0}session_tracks_session ON {0}session_tracks (session_row, track, seq);"
        "CREATE TABLE IF NOT EXISTS {0}session_summaries (session_row INTEGER NOT NULL, filter_key TEXT NOT NULL, "
        "summary TEXT NOT NULL, last_event_id TEXT NOT NULL, updated_at INTEGER NOT NULL, "
        "PRIMARY KEY (session_row, filter_key));"
        "CREATE TABLE IF NOT EXISTS {0}app_states (app_name TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, "
        "updated_at INTEGER NOT NULL, deleted_at INTEGER, PRIMARY KEY (app_name, key));"
        "CREATE TABLE IF NOT EXISTS {0}user_states (app_name TEXT NOT NULL, user_id TEXT NOT NULL, "
        "key TEXT NOT NULL, value TEXT NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, "
        "PRIMARY KEY (app_name, user_id, key));",
        p_);
    return db_->ExecScript(sql);
  }

  // ---- sessions

  base::Result<std::shared_ptr<Session>> CreateSession(const base::Context& ctx, const Key& key,
                                                       StateMap state) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    // Writes still queued for an earlier session under this key must land before its row is
    // replaced; run later, they would look up the key and attach their events to the new session.
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    auto tx = db_->Begin(DeferredSync(ctx) ? db::Durability::kLogged : Deferred());
    if (!tx) return tl::unexpected(tx.error());
    // Creating over a session, live or deleted, starts afresh: the old rows are
    // only reachable through their own row id.
    if (auto st = RemoveLive(*tx, key); !st) return tl::unexpected(st.error());
    // One clock reading serves the row and the returned object, so a later GetSession reports the
    // same times.
    std::int64_t now = db::NowNano();
    auto ins = tx->Exec(fmt::format("INSERT INTO {}sessions (app_name, user_id, session_id, state, created_at, "
                                    "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                                    p_),
                        {key.app_name, key.user_id, key.session_id, EncodeState(state), I(now), I(now)});
    if (!ins) return tl::unexpected(ins.error());
    if (auto st = tx->Commit(); !st) return tl::unexpected(st.error());
    // The state may be moved only now, after EncodeState has read it for the insert.
    auto created = std::make_shared<Session>(key, std::move(state));
    created->SetTimes(db::FromNano(now), db::FromNano(now));
    return created;
  }

  base::Result<std::shared_ptr<Session>> GetSession(const base::Context&, const Key& key) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    // The time-to-live is measured against updated_at, which each stored event renews. An expired
    // session reads as missing, though its row stays in the table.
    auto rows = db_->Query(fmt::format("SELECT id, state, created_at, updated_at FROM {}sessions WHERE app_name = ? "
                                       "AND user_id = ? AND session_id = ? AND deleted_at IS NULL AND updated_at >= ?",
                                       p_),
                           {key.app_name, key.user_id, key.session_id, I(Since(options_.session_ttl))});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::shared_ptr<Session>();
    return Load(key, (*rows)[0]);
  }

  base::Result<std::vector<std::shared_ptr<Session>>> ListSessions(const base::Context&, const std::string& app_name,
                                                                   const std::string& user_id) override {
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    // The first four columns are in the order Load expects; session_id is added behind them as
    // column 4 to rebuild each key.
    auto rows = db_->Query(fmt::format("SELECT id, state, created_at, updated_at, session_id FROM {}sessions WHERE "
                                       "app_name = ? AND user_id = ? AND deleted_at IS NULL AND updated_at >= ? "
                                       "ORDER BY session_id",
                                       p_),
                           {app_name, user_id, I(Since(options_.session_ttl))});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& row : *rows) {
      // Loads the events of each session with a query of its own. One session that cannot be read
      // fails the whole list.
      auto s = Load(Key{app_name, user_id, row.Text(4)}, row);
      if (!s) return tl::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  base::Status DeleteSession(const base::Context&, const Key& key) override {
    if (auto st = key.Validate(); !st) return st;
    if (auto st = FlushAll(); !st) return st;
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    // Finding no session to remove is not an error, so deleting twice succeeds.
    if (auto st = RemoveLive(*tx, key); !st) return st;
    return tx->Commit();
  }

  base::Status AppendEvent(const base::Context& ctx, Session& s, event::Event ev) override {
    if (ev.IsPartial()) return base::Ok();  // pieces of a stream are never stored
    if (auto st = s.key().Validate(); !st) return st;
    // Checked before the append below, so an event refused here leaves the caller's session
    // unchanged.
    if (IsClosed()) return base::Err("session service is closed");
    // Appends a copy, because ev itself is moved into the job later. This must come before State()
    // is read, so that the snapshot to be stored already includes this event's delta.
    s.Append(ev);
    // Stays empty when the event changes no state; WriteEvent then leaves the state column alone.
    std::optional<std::string> state;
    if (!ev.state_delta.empty()) state = EncodeState(s.State());
    Key key = s.key();
    // Inside AppendEvent the return tells the caller the event is stored:
    // synced then, unless the caller syncs before it tells anyone.
    const db::Durability durability =
        DeferredSync(ctx) ? db::Durability::kLogged : (writers_.empty() ? db::Durability::kSynced : Deferred());
    // Captures by value, because the job may run after this call has returned. The key is copied
    // rather than moved, as the writer is chosen from it below.
    auto job = [this, key, ev = std::move(ev), state = std::move(state), durability]() {
      return WriteEvent(key, ev, state, durability);
    };
    // Without writers the result of the write itself is returned; with them, Ok means only that
    // the write is queued.
    if (writers_.empty()) return job();
    // The same key always picks the same writer, which keeps one session's events in order while
    // other sessions can be written in parallel. With 4 writers, a hash of 10 picks writer 2. Two
    // keys that meet on one writer merely share its queue.
    Writer& w = *writers_[std::hash<std::string>()(key.app_name + '\n' + key.user_id + '\n' + key.session_id) %
                          writers_.size()];
    // A write that failed in the background fails the next append, so the run learns of it.
    if (auto e = w.TakeError()) return tl::unexpected(*e);
    // Covers a Close that began after the IsClosed test above.
    if (!w.Push(std::move(job))) return base::Err("session service is closed");
    return base::Ok();
  }

  // Summaries stop first, because their jobs flush the event writers and use the database. Each
  // writer is drained even when an earlier one reports an error, and the first error is the one
  // returned. The lock is held throughout, so a concurrent AppendEvent waits in IsClosed until the
  // draining is over and is then refused. Further calls return Ok.
  base::Status Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    StopSummaries();
    std::optional<base::Error> first;
    for (auto& w : writers_) {
      w->Stop();
      if (auto e = w->TakeError(); e && !first) first = e;
    }
    if (first) return tl::unexpected(base::Wrap(*first, "persist session event: {}"));
    return base::Ok();
  }

  // ---- state

  base::Status UpdateSessionState(const base::Context& ctx, const Key& key, const StateMap& delta) override {
    if (auto st = key.Validate(); !st) return st;
    // A queued event may carry a whole state snapshot, which would overwrite the merged values if
    // it ran after this update.
    if (auto st = FlushAll(); !st) return st;
    auto tx = db_->Begin(DeferredSync(ctx) ? db::Durability::kLogged : db::Durability::kSynced);
    if (!tx) return tl::unexpected(tx.error());
    // The read and the update share one transaction, so no other write comes between them. Only
    // the stored row changes; Session objects already handed out keep their state.
    auto rows = tx->Query(LiveRowSQL("id, state"), {key.app_name, key.user_id, key.session_id});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return base::Err("session {} not found", base::Quote(key.session_id));
    StateMap state = DecodeState((*rows)[0].Text(1));
    // Keys in the delta replace stored ones and the rest stay: {a:1, b:2} with delta {b:3} becomes
    // {a:1, b:3}.
    for (const auto& [k, v] : delta) state[k] = v;
    auto up = tx->Exec(fmt::format("UPDATE {}sessions SET state = ?, updated_at = ? WHERE id = ?", p_),
                       {EncodeState(state), I(db::NowNano()), I((*rows)[0].Int(0))});
    if (!up) return tl::unexpected(up.error());
    return tx->Commit();
  }

  base::Status UpdateAppState(const base::Context&, const std::string& app_name, const StateMap& delta) override {
    if (app_name.empty()) return base::Err("app name is required");
    // The owner values and the column list must name the same columns in the same order, since
    // UpsertState pairs them by position.
    return UpsertState("app_states", {app_name}, "app_name", delta);
  }

  base::Result<StateMap> ListAppStates(const base::Context&, const std::string& app_name) override {
    return ListState("app_states", "app_name = ?", {app_name}, options_.app_state_ttl);
  }

  base::Status DeleteAppState(const base::Context&, const std::string& app_name, const std::string& key) override {
    return DeleteState("app_states", "app_name = ? AND key = ?", {app_name, key});
  }

  base::Status UpdateUserState(const base::Context&, const std::string& app_name, const std::string& user_id,
                               const StateMap& delta) override {
    if (app_name.empty() || user_id.empty()) return base::Err("app name and user id are required");
    return UpsertState("user_states", {app_name, user_id}, "app_name, user_id", delta);
  }

  base::Result<StateMap> ListUserStates(const base::Context&, const std::string& app_name,
                                        const std::string& user_id) override {
    return ListState("user_states", "app_name = ? AND user_id = ?", {app_name, user_id}, options_.user_state_ttl);
  }

  base::Status DeleteUserState(const base::Context&, const std::string& app_name, const std::string& user_id,
                               const std::string& key) override {
    return DeleteState("user_states", "app_name = ? AND user_id = ? AND key = ?", {app_name, user_id, key});
  }

  // ---- tracks and windows

  base::Status AppendTrackEvent(const base::Context&, const Key& key, TrackEvent ev) override {
    if (auto st = key.Validate(); !st) return st;
    if (ev.track.empty()) return base::Err("track name is required");
    if (auto st = FlushAll(); !st) return st;
    auto r = db_->Exec(InsertTrackSQL(), TrackRow(key, ev));
    if (!r) return tl::unexpected(r.error());
    // The insert selects from the live session row, so zero changes means that there is no such
    // session.
    if (r->changes == 0) return base::Err("session {} not found", base::Quote(key.session_id));
    return base::Ok();
  }

  // One transaction for the lot: a recorder's flush costs one commit, not
  // one per event. The events before a failing one are kept, as appending
  // them one by one would have kept them.
  base::Status AppendTrackEvents(const base::Context&, const Key& key, std::vector<TrackEvent> evs) override {
    // Returns before the key is checked, so an empty batch succeeds even under an incomplete key.
    if (evs.empty()) return base::Ok();
    if (auto st = key.Validate(); !st) return st;
    if (auto st = FlushAll(); !st) return st;
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    std::optional<base::Error> failed;
    for (const auto& ev : evs) {
      if (ev.track.empty()) {
        failed = base::Error("track name is required");
        break;
      }
      auto r = tx->Exec(InsertTrackSQL(), TrackRow(key, ev));
      if (!r) {
        failed = r.error();
        break;
      }
      if (r->changes == 0) {
        failed = base::Error(fmt::format("session {} not found", base::Quote(key.session_id)));
        break;
      }
    }
    // Commits even after a failure, to keep what went in before it. Of three events whose second
    // has no track name, the first is stored, the third is not tried and the caller gets the track
    // name error. A failing commit is reported ahead of that error.
    if (auto st = tx->Commit(); !st) return st;
    if (failed) return tl::unexpected(*failed);
    return base::Ok();
  }

  base::Result<std::vector<TrackEvent>> GetTrackEvents(const base::Context&, const Key& key, const std::string& track,
                                                       std::size_t limit) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    // The inner query takes the newest rows by descending seq and the outer one puts them back in
    // stored order. With seqs 1 to 5 and a limit of 2, it picks 5 and 4 and returns 4, 5. A limit
    // of 0 is bound as -1, which SQLite takes as no limit.
    std::string inner = fmt::format(
        "SELECT t.seq, t.payload, t.created_at FROM {0}session_tracks t JOIN {0}sessions s ON s.id = t.session_row "
        "WHERE s.app_name = ? AND s.user_id = ? AND s.session_id = ? AND s.deleted_at IS NULL AND t.track = ? "
        "AND t.created_at >= ? ORDER BY t.seq DESC LIMIT ?",
        p_);
    auto rows = db_->Query("SELECT payload, created_at FROM (" + inner + ") ORDER BY seq",
                           {key.app_name, key.user_id, key.session_id, track, I(Since(options_.track_ttl)),
                            I(limit == 0 ? -1 : static_cast<std::int64_t>(limit))});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<TrackEvent> out;
    for (const auto& row : *rows) {
      auto payload = base::ParseJSON(row.Text(0));
      // A payload that does not parse is returned as null, keeping its place and timestamp.
      out.push_back({.track = track, .payload = payload ? *payload : base::Json(), .timestamp = db::FromNano(row.Int(1))});
    }
    return out;
  }

  base::Result<std::vector<event::Event>> GetEventWindow(const base::Context&, const Key& key,
                                                         const EventWindowRequest& req) override {
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    auto rows = db_->Query(LiveRowSQL("id"), {key.app_name, key.user_id, key.session_id});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return base::Err("session {} not found", base::Quote(key.session_id));
    // Passes 0 to read the whole history, so the anchor is found even when it is older than the
    // events event_limit would load.
    auto events = ReadEvents((*rows)[0].Int(0), 0);
    if (!events) return tl::unexpected(events.error());
    auto anchor = std::find_if(events->begin(), events->end(),
                               [&](const event::Event& e) { return e.id == req.anchor_event_id; });
    if (anchor == events->end()) return base::Err("event {} not found in session", base::Quote(req.anchor_event_id));
    auto counts = [&](const event::Event& e) {
      if (req.roles.empty()) return true;
      return std::find(req.roles.begin(), req.roles.end(), EventRole(e)) != req.roles.end();
    };
    std::vector<event::Event> before;
    // Walks back from the anchor and counts only events of a wanted role; others are skipped
    // without using up the quota. With roles user, assistant, user in front of the anchor, before
    // = 2 and only user wanted, both user events are taken. They are gathered newest first and
    // reversed below. A quota of zero or less takes none.
    for (auto it = anchor; it != events->begin() && static_cast<int>(before.size()) < req.before;) {
      --it;
      if (counts(*it)) before.push_back(*it);
    }
    std::vector<event::Event> out(before.rbegin(), before.rend());
    // The anchor goes in without a role test.
    out.push_back(*anchor);
    int after = 0;
    // Skipped events do not raise the count here either, so the scan may run well past req.after
    // positions.
    for (auto it = anchor + 1; it != events->end() && after < req.after; ++it) {
      if (!counts(*it)) continue;
      out.push_back(*it);
      ++after;
    }
    return out;
  }

  // ---- summaries

  base::Result<std::optional<Summary>> GetSessionSummary(const base::Context&, const Session& s,
                                                         const std::string& filter_key) override {
    if (auto st = FlushAll(); !st) return tl::unexpected(st.error());
    auto rows = db_->Query(fmt::format("SELECT m.summary, m.last_event_id, m.updated_at FROM {0}session_summaries m "
                                       "JOIN {0}sessions s ON s.id = m.session_row WHERE s.app_name = ? AND "
                                       "s.user_id = ? AND s.session_id = ? AND s.deleted_at IS NULL AND "
                                       "m.filter_key = ?",
                                       p_),
                           {s.AppName(), s.UserID(), s.ID(), filter_key});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return std::optional<Summary>();
    const auto& row = (*rows)[0];
    return std::optional<Summary>(
        Summary{.text = row.Text(0), .last_event_id = row.Text(1), .updated_at = db::FromNano(row.Int(2))});
  }

  base::Status CreateSessionSummary(const base::Context& ctx, const Session& s, const std::string& filter_key,
                                    bool force) override {
    // The summary under the given key is made first, and a failure there skips the one for the
    // whole session. With an empty filter key the first call already covers the whole session, so
    // there is no second.
    if (auto st = SummarizeOne(ctx, s, filter_key, force); !st) return st;
    if (options_.cascade_summary && !filter_key.empty()) return SummarizeOne(ctx, s, "", force);
    return base::Ok();
  }

  base::Status EnqueueSummaryJob(const base::Context& ctx, const Session& s, const std::string& filter_key,
                                 bool force) override {
    if (auto st = s.key().Validate(); !st) return st;
    if (!options_.summarizer) return base::Ok();
    // The job works on a snapshot, since s is only a reference and may be gone by the time it
    // runs. Events appended after this point are left to a later job.
    auto copy = std::make_shared<Session>(s.key(), s.State(), s.Events());
    base::Context job_ctx = base::WithoutCancel(ctx);
    std::lock_guard lock(summary_mu_);
    if (summary_stopped_) return base::Err("session service is closed");
    // The thread is started by the first job, so a service that never queues a summary has none.
    // It is separate from writers_ because the job flushes those, and a writer cannot wait for
    // itself.
    if (!summary_writer_) summary_writer_ = std::make_unique<Writer>();
    // A failed background summary leaves the old one; the next run tries again.
    summary_writer_->Push([this, job_ctx, copy, filter_key, force] {
      (void)CreateSessionSummary(job_ctx, *copy, filter_key, force);
      // Returns Ok whatever happened, as nothing reads this writer's stored error.
      return base::Ok();
    });
    return base::Ok();
  }

 private:
  // The oldest time a row with this time-to-live may have to be seen; all rows without one.
  static std::int64_t Since(std::chrono::nanoseconds ttl) {
    // Without a time-to-live the bound is the smallest integer, so the same SQL with updated_at >=
    // ? lets each row through. With one of 60 seconds the bound is now minus 60,000,000,000
    // nanoseconds.
    if (ttl.count() <= 0) return std::numeric_limits<std::int64_t>::min();
    return db::NowNano() - ttl.count();
  }

  // How the writes nobody has been told of yet are committed.
  db::Durability Deferred() const { return options_.defer_sync ? db::Durability::kLogged : db::Durability::kSynced; }

  // Callers bind app name, user id and session id in that order, and read results by the position
  // of the names in columns. No time-to-live is applied, so an expired session is still found.
  std::string LiveRowSQL(const char* columns) const {
    return fmt::format("SELECT {} FROM {}sessions WHERE app_name = ? AND user_id = ? AND session_id = ? AND "
                       "deleted_at IS NULL",
                       columns, p_);
  }

  // Waits for each writer in turn and stops at the first that holds an error. Taking the error
  // clears it, so one failure is reported to one caller. It covers all sessions, not just the
  // caller's.
  base::Status FlushAll() {
    for (auto& w : writers_) {
      w->Flush();
      if (auto e = w->TakeError()) return tl::unexpected(base::Wrap(*e, "persist session event: {}"));
    }
    return base::Ok();
  }

  // Marks the live session under key deleted, or removes it with all its rows.
  std::string InsertTrackSQL() const {
    // Inserting from a SELECT looks up the session and adds the track in one statement: no live
    // session gives zero rows and no error, which callers detect by the change count. The values
    // are bound as track, payload, time and then the key parts, the order in which TrackRow
    // returns them.
    return fmt::format(
        "INSERT INTO {0}session_tracks (session_row, track, payload, created_at) "
        "SELECT id, ?, ?, ? FROM {0}sessions WHERE app_name = ? AND user_id = ? AND session_id = ? AND "
        "deleted_at IS NULL",
        p_);
  }

  static std::vector<db::Value> TrackRow(const Key& key, const TrackEvent& ev) {
    // An unset timestamp is replaced by the current time; stored as zero, it would fall outside
    // any ordinary track_ttl and the event would be hidden at once.
    auto ts = ev.timestamp == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : ev.timestamp;
    return {ev.track, base::EncodeJSON(ev.payload, {.escape_html = false}), I(db::ToNano(ts)), key.app_name,
            key.user_id, key.session_id};
  }

  // Soft deletion only stamps the live session row; its events, tracks and summaries stay but
  // cannot be reached, since lookups go through a live row. Hard deletion has no deleted_at
  // condition, so it also clears rows that were soft-deleted earlier under the same key. The
  // caller owns the transaction and must commit it.
  base::Status RemoveLive(db::Transaction& tx, const Key& key) {
    std::vector<Value> k{key.app_name, key.user_id, key.session_id};
    if (options_.soft_delete) {
      // The deletion time goes first because its placeholder stands in SET, ahead of the key in
      // WHERE.
      std::vector<Value> args{I(db::NowNano())};
      args.insert(args.end(), k.begin(), k.end());
      auto r = tx.Exec(fmt::format("UPDATE {}sessions SET deleted_at = ? WHERE app_name = ? AND user_id = ? AND "
                                   "session_id = ? AND deleted_at IS NULL",
                                   p_),
                       args);
      if (!r) return tl::unexpected(r.error());
      return base::Ok();
    }
    auto rows = tx.Query(fmt::format("SELECT id FROM {}sessions WHERE app_name = ? AND user_id = ? AND "
                                     "session_id = ?",
                                     p_),
                         k);
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& row : *rows) {
      for (const char* table : {"session_events", "session_tracks", "session_summaries"}) {
        auto r = tx.Exec(fmt::format("DELETE FROM {}{} WHERE session_row = ?", p_, table), {I(row.Int(0))});
        if (!r) return tl::unexpected(r.error());
      }
      auto r = tx.Exec(fmt::format("DELETE FROM {}sessions WHERE id = ?", p_), {I(row.Int(0))});
      if (!r) return tl::unexpected(r.error());
    }
    return base::Ok();
  }

  // A session from its row: id, state, created_at, updated_at.
  base::Result<std::shared_ptr<Session>> Load(const Key& key, const db::Row& row) {
    // Only the latest event_limit events are loaded, or all with 0, while the state is always
    // whole.
    auto events = ReadEvents(row.Int(0), options_.event_limit);
    if (!events) return tl::unexpected(events.error());
    // The constructor takes the events without applying their deltas. The state column already
    // holds the result, and replaying old deltas could put stale values over newer ones.
    auto s = std::make_shared<Session>(key, DecodeState(row.Text(1)), std::move(*events));
    s->SetTimes(db::FromNano(row.Int(2)), db::FromNano(row.Int(3)));
    return s;
  }

  base::Result<std::vector<event::Event>> ReadEvents(std::int64_t session_row, std::size_t limit) {
    // Cuts to the newest rows and then restores their order: with seqs 5, 7, 9 and a limit of 2,
    // the inner query gives 9, 7 and the outer one 7, 9.
    std::string inner = fmt::format(
        "SELECT seq, event FROM {}session_events WHERE session_row = ? ORDER BY seq DESC LIMIT ?", p_);
    auto rows = db_->Query("SELECT event FROM (" + inner + ") ORDER BY seq",
                           {I(session_row), I(limit == 0 ? -1 : static_cast<std::int64_t>(limit))});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<event::Event> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto doc = base::ParseJSON(row.Text(0));
      // One unreadable event fails the whole read instead of leaving a silent gap in the
      // conversation.
      if (!doc) return base::WrapErr(doc.error(), "read stored event: {}");
      auto ev = event::EventFromJSON(*doc);
      if (!ev) return tl::unexpected(ev.error());
      out.push_back(std::move(*ev));
    }
    return out;
  }

  base::Status WriteEvent(const Key& key, const event::Event& ev, const std::optional<std::string>& state,
                          db::Durability durability) {
    auto tx = db_->Begin(durability);
    if (!tx) return tl::unexpected(tx.error());
    // Looks the row up when the write runs, not when it was queued, so a session deleted in
    // between gives an error and leaves no stray event.
    auto rows = tx->Query(LiveRowSQL("id"), {key.app_name, key.user_id, key.session_id});
    if (!rows) return tl::unexpected(rows.error());
    if (rows->empty()) return base::Err("session {} not found", base::Quote(key.session_id));
    std::int64_t row = (*rows)[0].Int(0);
    std::int64_t now = db::NowNano();
    auto ins = tx->Exec(fmt::format("INSERT INTO {}session_events (session_row, event_id, event, request_id, "
                                    "filter_key, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                                    p_),
                        {I(row), ev.id, base::EncodeJSON(event::EventToJSON(ev), {.escape_html = false}), ev.request_id,
                         ev.filter_key, I(now)});
    if (!ins) return tl::unexpected(ins.error());
    // The change time moves on in both cases, which also renews the session's time-to-live. The
    // event and the state commit together, so a stored event never lacks its state change.
    auto up = state ? tx->Exec(fmt::format("UPDATE {}sessions SET state = ?, updated_at = ? WHERE id = ?", p_),
                               {*state, I(now), I(row)})
                    : tx->Exec(fmt::format("UPDATE {}sessions SET updated_at = ? WHERE id = ?", p_), {I(now), I(row)});
    if (!up) return tl::unexpected(up.error());
    return tx->Commit();
  }

  // Writes the whole delta in one transaction, so a failing key never leads to a commit of the
  // ones before it.
  base::Status UpsertState(const char* table, std::vector<Value> owner, const char* owner_columns,
                           const StateMap& delta) {
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    std::string marks;
    // Adds one placeholder per owner column: for app_name and user_id, marks is "?, ?, " and the
    // full list reads ?, ?, ?, ?, ?, NULL.
    for (std::size_t i = 0; i < owner.size(); ++i) marks += "?, ";
    // A conflict on the primary key replaces the value and clears deleted_at, so setting a
    // soft-deleted key brings it back.
    std::string sql = fmt::format(
        "INSERT INTO {0}{1} ({2}, key, value, updated_at, deleted_at) VALUES ({3}?, ?, ?, NULL) "
        "ON CONFLICT DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at, deleted_at = NULL",
        p_, table, owner_columns, marks);
    std::int64_t now = db::NowNano();
    for (const auto& [k, v] : delta) {
      std::vector<Value> args = owner;
      args.insert(args.end(), {k, base::EncodeJSON(v, {.escape_html = false}), I(now)});
      if (auto r = tx->Exec(sql, args); !r) return tl::unexpected(r.error());
    }
    return tx->Commit();
  }

  base::Result<StateMap> ListState(const char* table, const char* where, std::vector<Value> args,
                                   std::chrono::nanoseconds ttl) {
    // The bound goes last, matching the final placeholder after those in where. It applies to each
    // value by itself, so one key can expire while others stay.
    args.push_back(I(Since(ttl)));
    auto rows = db_->Query(fmt::format("SELECT key, value FROM {}{} WHERE {} AND deleted_at IS NULL AND "
                                       "updated_at >= ? ORDER BY key",
                                       p_, table, where),
                           args);
    if (!rows) return tl::unexpected(rows.error());
    StateMap out;
    for (const auto& row : *rows) {
      auto v = base::ParseJSON(row.Text(1));
      // Text that does not parse as JSON is returned as a string rather than dropped.
      out[row.Text(0)] = v ? *v : base::Json(row.Text(1));
    }
    return out;
  }

  base::Status DeleteState(const char* table, const char* where, std::vector<Value> args) {
    base::Result<db::ExecResult> r;
    if (options_.soft_delete) {
      // Put in front because the SET placeholder precedes those in where.
      args.insert(args.begin(), I(db::NowNano()));
      r = db_->Exec(fmt::format("UPDATE {}{} SET deleted_at = ? WHERE {} AND deleted_at IS NULL", p_, table, where),
                    args);
    } else {
      r = db_->Exec(fmt::format("DELETE FROM {}{} WHERE {}", p_, table, where), args);
    }
    // The change count is not looked at, so deleting a key that does not exist succeeds.
    if (!r) return tl::unexpected(r.error());
    return base::Ok();
  }

  // Folds the events since the last summary into a new one and stores it over the old. It returns
  // Ok without writing when there is no summarizer, nothing new, no trigger or no text, and the
  // earlier summary then stays as it is.
  base::Status SummarizeOne(const base::Context& ctx, const Session& s, const std::string& filter_key, bool force) {
    if (!options_.summarizer) return base::Ok();
    auto previous = GetSessionSummary(ctx, s, filter_key);
    if (!previous) return tl::unexpected(previous.error());
    std::vector<event::Event> events;
    for (auto& ev : s.Events()) {
      // A key takes in its own events and those below it: "a" matches "a" and "a/b" but not "ab",
      // which is why the slash is added to the prefix.
      if (!filter_key.empty() && ev.filter_key != filter_key && !base::HasPrefix(ev.filter_key, filter_key + "/")) {
        continue;
      }
      // Moving is fine here, because Events() returned a copy that the loop owns.
      events.push_back(std::move(ev));
    }
    // Only what came after the last summary is new.
    if (*previous) {
      auto covered = std::find_if(events.begin(), events.end(),
                                  [&](const event::Event& e) { return e.id == (*previous)->last_event_id; });
      // With events e1 to e5 and a summary up to e2, e3 to e5 remain. If the covered event is not
      // among those loaded, all of them count as new.
      if (covered != events.end()) events.erase(events.begin(), covered + 1);
    }
    if (events.empty()) return base::Ok();
    // Force skips only this trigger; the count below can still decide that there is nothing to
    // summarise.
    if (!force && !options_.summarizer->ShouldSummarize(ctx, events)) return base::Ok();
    // Capped at the number of events, so that resize can only shrink the list. With 3 of 5
    // covered, the third event's id is stored as the last one, and the next summary begins at the
    // fourth.
    std::size_t n = std::min(options_.summarizer->SummarizableCount(events), events.size());
    if (n == 0) return base::Ok();
    events.resize(n);
    auto text = options_.summarizer->Summarize(ctx, *previous ? (*previous)->text : "", events);
    if (!text) return tl::unexpected(text.error());
    if (!*text) return base::Ok();
    // The primary key of row and filter key keeps one summary for each pair, so a newer one
    // replaces it. If the session was deleted meanwhile, the SELECT yields no row and nothing is
    // stored.
    auto r = db_->Exec(fmt::format("INSERT INTO {0}session_summaries (session_row, filter_key, summary, last_event_id, "
                                   "updated_at) SELECT id, ?, ?, ?, ? FROM {0}sessions WHERE app_name = ? AND "
                                   "user_id = ? AND session_id = ? AND deleted_at IS NULL ON CONFLICT DO UPDATE SET "
                                   "summary = excluded.summary, last_event_id = excluded.last_event_id, "
                                   "updated_at = excluded.updated_at",
                                   p_),
                       {filter_key, **text, events.back().id, I(db::NowNano()), s.AppName(), s.UserID(), s.ID()});
    if (!r) return tl::unexpected(r.error());
    return base::Ok();
  }

  bool IsClosed() {
    std::lock_guard lock(close_mu_);
    return closed_;
  }

  void StopSummaries() {
    std::unique_ptr<Writer> w;
    {
      std::lock_guard lock(summary_mu_);
      summary_stopped_ = true;
      // Takes the writer out under the lock but stops it outside, so EnqueueSummaryJob is refused
      // at once instead of waiting for the drain. With the flag set, no new writer can be started.
      w = std::move(summary_writer_);
    }
    if (w) w->Stop();  // drains the queued summaries first
  }

  std::shared_ptr<db::Database> db_;
  const SQLiteOptions options_;
  // Initialised from options_, so it has to stay declared after it.
  const std::string p_;  // table name prefix
  // Filled in the constructor and never resized later, so it is read without a lock. Empty means
  // that events are written on the calling thread.
  std::vector<std::unique_ptr<Writer>> writers_;
  std::mutex summary_mu_;  // guards summary_writer_ and summary_stopped_
  std::unique_ptr<Writer> summary_writer_;
  bool summary_stopped_ = false;
  std::mutex close_mu_;  // guards closed_
  bool closed_ = false;
};

}  // namespace

base::Result<std::shared_ptr<SQLiteService>> NewSQLiteService(std::shared_ptr<db::Database> database,
                                                              SQLiteOptions options) {
  if (!database) return base::Err("session service needs a database");
  // The prefix has to pass before the service is built, since CreateTables and the queries put it
  // into SQL text.
  if (auto st = db::CheckTablePrefix(options.table_prefix); !st) return tl::unexpected(st.error());
  auto svc = std::make_shared<SQLiteServiceImpl>(std::move(database), std::move(options));
  // The statements create only what does not exist yet, so opening a database that already has
  // these tables keeps its rows.
  if (auto st = svc->CreateTables(); !st) return base::WrapErr(st.error(), "create session tables: {}");
  return svc;
}

}  // namespace brindell::agent::session
