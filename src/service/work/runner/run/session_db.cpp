/*
 * Opens the SQLite session store under a runner's root and supplies the summarizer it works with.
 * newWorkSQLiteSessionService checks the root, makes the folder, then hands workOpenStore a
 * callback that opens the database and builds the service on it. The summarizer keeps just a
 * fallback model and an unwrap function; the model itself is picked per call from the invocation
 * in the context. Service and database handle leave together in one struct, and its close function
 * shuts them in the order they depend on each other.
 */
#include "service/work/runner/run/session_db.h"

#include "agent/agent/invocation.h"
#include "agent/session/sqlite/sqlite.h"
#include "agent/session/summary/summary.h"
#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "db/db.h"
#include "service/work/workspace/store_open.h"
#include "service/work/workspace/work_folders.h"

namespace brindell::service::work {

namespace {

// Resolves the model anew for every call and hands the framework's model
// summarizer that model alone: the invocation is hidden from it, since it
// would otherwise take the run's (still wrapped) model.
class workSessionSummarizer final : public agent::session::Summarizer {
 public:
  workSessionSummarizer(std::shared_ptr<agent::model::Model> fallback, workModelUnwrapper unwrap)
      : fallback_(std::move(fallback)), unwrap_(std::move(unwrap)) {}

  bool ShouldSummarize(const base::Context& ctx, const std::vector<agent::event::Event>& events) override {
    auto inner = For(ctx);
    return inner && inner->ShouldSummarize(Hidden(ctx), events);
  }

  std::size_t SummarizableCount(const std::vector<agent::event::Event>& events) override {
    // No context reaches this method, so a run's model cannot be looked up. The count is taken
    // with a null model and rests on the options and the events.
    return agent::session::NewModelSummarizer(Options(nullptr))->SummarizableCount(events);
  }

  base::Result<std::optional<std::string>> Summarize(const base::Context& ctx, const std::string& previous,
                                                     const std::vector<agent::event::Event>& events) override {
    auto inner = For(ctx);
    // Having no model is a success with an empty optional, so a caller can tell "no summary" from
    // a failed one.
    if (!inner) return std::optional<std::string>();
    return inner->Summarize(Hidden(ctx), previous, events);
  }

 private:
  // Counting and summarizing both take their options from here, which keeps the same four recent
  // user messages out in both.
  static agent::session::SummarizerOptions Options(std::shared_ptr<agent::model::Model> m) {
    return {.model = std::move(m), .trigger_ratio = 0.6, .max_words = 600, .keep_recent_user_messages = 4};
  }
  // For must be given the original context, not this one: with the invocation hidden it would find
  // no run model and take the fallback.
  static base::Context Hidden(const base::Context& ctx) { return agent::agent::WithInvocation(ctx, nullptr); }

  std::shared_ptr<agent::session::Summarizer> For(const base::Context& ctx) const {
    std::shared_ptr<agent::model::Model> m;
    if (auto inv = agent::agent::InvocationFromContext(ctx); inv && inv->run_options.model) {
      // An empty std::function throws when called, hence the test. An unwrapper that returns null
      // leaves m null, and the fallback is used next.
      m = unwrap_ ? unwrap_(inv->run_options.model) : inv->run_options.model;
    }
    if (!m) m = fallback_;
    if (!m) return nullptr;
    return agent::session::NewModelSummarizer(Options(std::move(m)));
  }

  const std::shared_ptr<agent::model::Model> fallback_;
  const workModelUnwrapper unwrap_;
};

}  // namespace

std::shared_ptr<agent::session::Summarizer> newWorkSessionSummarizer(std::shared_ptr<agent::model::Model> default_model,
                                                                     workModelUnwrapper unwrap) {
  return std::make_shared<workSessionSummarizer>(std::move(default_model), std::move(unwrap));
}

base::Result<workSQLiteSessions> newWorkSQLiteSessionService(const std::string& root,
                                                             std::shared_ptr<agent::model::Model> default_model,
                                                             workModelUnwrapper unwrap) {
  std::string base(base::TrimSpace(root));
  if (base.empty()) return base::Err("work data directory is required");
  std::string dir = workStoreDir(base);
  // SQLite does not create missing parent folders, so this has to come before the open. Mode 0700
  // limits the folder to its owner.
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapErr(st.error(), "work session data dir: {}");
  std::string path = config::ToSlash(config::JoinPath(dir, kWorkSessionDBFile));
  auto summarizer = newWorkSessionSummarizer(std::move(default_model), std::move(unwrap));
  // The callback captures path and summarizer by reference, so it may run only until this function
  // returns. It copies the summarizer instead of moving it, so a second run still has one.
  std::function<base::Result<workSQLiteSessions>()> open = [&]() -> base::Result<workSQLiteSessions> {
    // Write-ahead logging also lets a run's commits wait for no disk until
    // its end (the AG-UI server's deferred sync).
    auto database = db::Database::Open(path, {.busy_timeout = db::kFrameworkBusyTimeout, .wal = true});
    if (!database) return base::WrapErr(database.error(), "open work session sqlite database: {}");
    std::shared_ptr<db::Database> handle = *database;
    auto service = agent::session::NewSQLiteService(handle, {.event_limit = 0,
                                                             .async_persist = false,
                                                             .soft_delete = true,
                                                             .summarizer = summarizer,
                                                             .cascade_summary = true});
    // The handle is closed before the error goes back, so this attempt does not keep the file open
    // when it is set aside. The creation error is the one reported; a close error is dropped.
    if (!service) {
      (void)handle->Close();
      return base::WrapErr(service.error(), "create work sqlite session service: {}");
    }
    std::shared_ptr<agent::session::SQLiteService> svc = *service;
    // The closure owns both pointers, so they live as long as it does. The database is closed even
    // when the service's close fails; if both fail, the service's error is returned.
    return workSQLiteSessions{.service = svc, .close = [svc, handle]() -> base::Status {
                                auto first = svc->Close();
                                auto closed = handle->Close();
                                return first ? closed : first;
                              }};
  };
  return workOpenStore(path, "the conversations", open);
}

}  // namespace brindell::service::work
