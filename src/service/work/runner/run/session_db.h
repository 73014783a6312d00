// The work agent's session database: "work_session_v2.sqlite3" in the
// work store folder of a runner's root (workStoreDir), with every event kept and read back,
// written at once, soft deletion, and summaries made by the run's own model
// (else the default one) that also renew the whole session's summary.
#pragma once

#include "agent/model/model.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/stores.h"

#include <functional>
#include <memory>
#include <string>

namespace brindell::service::work {

inline constexpr std::string_view kWorkSessionDBFile = base::stores::kWorkSessions.path;

// What a run's model is when a summary is made with it: the scheduling
// wrapper taken off, so a summary does not wait for a slot of the scheduler
// it runs under. Empty: the model as it is.
using workModelUnwrapper =
    std::function<std::shared_ptr<agent::model::Model>(std::shared_ptr<agent::model::Model>)>;

struct workSQLiteSessions {
  std::shared_ptr<agent::session::Service> service;
  // Closes the service, then the database; the first error.
  std::function<base::Status()> close;
};

// Opens the database (busy timeout db::kFrameworkBusyTimeout, since a
// retired and a new runner may write the file at once, and WAL). One that
// cannot be opened (not a database, a schema the service cannot take) is set
// aside as "<file>.bad-<time>" with its log and a fresh one made
// (workOpenStore). Errors:
// "work data directory is required" for a blank root, "work session data
// dir: %w", "open work session sqlite database: %w", "enable work session
// WAL: %w", "create work sqlite session service: %w".
base::Result<workSQLiteSessions> newWorkSQLiteSessionService(const std::string& root,
                                                             std::shared_ptr<agent::model::Model> default_model,
                                                             workModelUnwrapper unwrap = {});

// The summarizer of that database: 0.6 of the model's context window
// triggers it, at most 600 words, the newest four user messages onwards kept
// out; without a model no summary is made.
std::shared_ptr<agent::session::Summarizer> newWorkSessionSummarizer(std::shared_ptr<agent::model::Model> default_model,
                                                                     workModelUnwrapper unwrap);

}  // namespace brindell::service::work
