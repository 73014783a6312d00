// Sessions kept in SQLite, so conversations survive restarts. The service
// works on the caller's open database handle (the caller chooses WAL and the
// busy timeout; the framework's own handles use db::kFrameworkBusyTimeout)
// and creates its tables there, under an optional name prefix. Event writes
// may go to background writers; every read first waits for the writes
// queued before it, and Close drains them. After Close every append is
// refused, however events are written.
#pragma once

#include "agent/session/session.h"
#include "db/db.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace brindell::agent::session {

struct SQLiteOptions {
  // Events read back per session, the newest ones; 0 reads all.
  std::size_t event_limit = 1000;
  // Events are written by background writers (events of one session always
  // by the same one, in order) instead of inside AppendEvent.
  bool async_persist = false;
  int async_writers = 1;
  // New sessions and the background writers' events, which nobody has been
  // told are stored, are committed to the write-ahead log without waiting for
  // the disk (db::Durability::kLogged): they survive the end of the process
  // at any point, and the next synced commit on the file (every other write
  // of the service, a track append among them) makes them durable against a
  // crash of the machine too. A caller acknowledges a conversation after
  // such a write, never before. The session, state and event writes made
  // under a context marked WithDeferredSync are committed so as well, in
  // the caller's thread too.
  bool defer_sync = false;
  // Deleted sessions and state keep their rows, marked with deleted_at.
  bool soft_delete = true;
  // Put in front of every table name; letters, digits and "_" only.
  std::string table_prefix;
  // How long a session, a track event or a state value stays visible after
  // it was last written; 0 keeps it for ever. Expired rows are hidden from
  // reads (a session that is written again comes back); nothing is removed.
  std::chrono::nanoseconds session_ttl{0};
  std::chrono::nanoseconds track_ttl{0};
  std::chrono::nanoseconds app_state_ttl{0};
  std::chrono::nanoseconds user_state_ttl{0};
  // Makes summaries; without one no summary is made.
  std::shared_ptr<Summarizer> summarizer;
  // A summary made under a filter key also renews the whole session's summary.
  bool cascade_summary = false;
};

class SQLiteService : public Service,
                      public StateService,
                      public TrackService,
                      public EventWindowService,
                      public SummaryService {};

// Fails on a bad table prefix or when the tables cannot be created.
base::Result<std::shared_ptr<SQLiteService>> NewSQLiteService(std::shared_ptr<db::Database> database,
                                                              SQLiteOptions options = {});

}  // namespace brindell::agent::session
