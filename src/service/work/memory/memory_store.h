// The work agent's memory store: durable memories about the user (scope
// "user") and about a workspace (scope "workspace") in "work_memory_v1.sqlite3",
// kept both in the program's own tables, with an audit trail of every
// change, and in the agent framework's SQLite memory service on a second
// handle to the same file, under the same ids. The web panel, the memory
// tools, recall and automatic extraction of the work agent all go through it.
#pragma once

#include "agent/memory/memory.h"
#include "agent/model/model.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/stores.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "db/db.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// The application name of every framework memory the store keeps.
inline constexpr std::string_view kWorkMemoryAppName = "Brindell";
inline constexpr std::string_view kWorkMemoryDBFile = base::stores::kWorkMemory.path;
// Characters (code points) a memory written by the store may hold.
inline constexpr int kWorkMemoryMaxContent = 1200;
// Records List gives at most.
inline constexpr int kWorkMemoryListLimit = 500;
// Records one search or recall gives at most, and the budget of a recall:
// each record costs its content's characters plus 16.
inline constexpr int kWorkMemoryRecallLimit = 12;
inline constexpr int kWorkMemoryRecallBudget = 8000;

inline constexpr std::string_view kWorkMemoryScopeUser = "user";
inline constexpr std::string_view kWorkMemoryScopeWorkspace = "workspace";

// Where a memory came from.
inline constexpr std::string_view kWorkMemorySourceExplicit = "explicit";  // the agent's tool, and the default
inline constexpr std::string_view kWorkMemorySourceManual = "manual";      // the web panel
inline constexpr std::string_view kWorkMemorySourceAuto = "auto";          // extraction and mirroring

// Who wrote a memory of that source: the person for "manual", a model for the
// agent's tool and extraction, "" (not recorded) for any other text.
std::string_view workMemoryAuthor(std::string_view source);

struct WorkMemoryRecord {
  std::string ID;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string Content;
  std::string Kind;
  std::vector<std::string> Topics;
  std::string Source;
  std::string SourceThreadID;
  std::string SourceRunID;
  std::string Confidence;
  bool Pinned = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;  // set while soft-deleted
};

template <class V>
void Fields(V& v, WorkMemoryRecord& r) {
  v("id", r.ID);
  v("scope", r.Scope);
  v("workspaceRoot", r.WorkspaceRoot, base::kOmitEmpty);
  v("content", r.Content);
  v("kind", r.Kind);
  v("topics", r.Topics, base::kOmitEmpty);
  v("source", r.Source);
  v("sourceThreadID", r.SourceThreadID, base::kOmitEmpty);
  v("sourceRunID", r.SourceRunID, base::kOmitEmpty);
  v("confidence", r.Confidence, base::kOmitEmpty);
  v("pinned", r.Pinned);
  v("createdAt", r.CreatedAt);
  v("updatedAt", r.UpdatedAt);
  v("deletedAt", r.DeletedAt, base::kOmitEmpty);
}

// A filter of List.
struct WorkMemoryQuery {
  std::string Query;  // free text matched in content and topics
  std::string Scope;
  std::string WorkspaceRoot;
  std::string Kind;
  // "all", "deleted", or anything else for live memories only (unless IncludeDeleted).
  std::string Status;
  bool IncludeDeleted = false;
};

template <class V>
void Fields(V& v, WorkMemoryQuery& q) {
  v("query", q.Query, base::kOmitEmpty);
  v("scope", q.Scope, base::kOmitEmpty);
  v("workspaceRoot", q.WorkspaceRoot, base::kOmitEmpty);
  v("kind", q.Kind, base::kOmitEmpty);
  v("status", q.Status, base::kOmitEmpty);
  v("includeDeleted", q.IncludeDeleted, base::kOmitEmpty);
}

inline constexpr std::string_view kWorkMemoryAuditCreate = "create";
inline constexpr std::string_view kWorkMemoryAuditUpdate = "update";
inline constexpr std::string_view kWorkMemoryAuditDelete = "delete";
inline constexpr std::string_view kWorkMemoryAuditRestore = "restore";

// One change of a memory.
struct WorkMemoryAuditRecord {
  std::int64_t ID = 0;
  std::string MemoryID;
  std::string Action;
  std::optional<WorkMemoryRecord> Before;
  std::optional<WorkMemoryRecord> After;
  base::Time CreatedAt;
};

template <class V>
void Fields(V& v, WorkMemoryAuditRecord& a) {
  v("id", a.ID);
  v("memoryID", a.MemoryID);
  v("action", a.Action);
  v("before", a.Before, base::kOmitEmpty);
  v("after", a.After, base::kOmitEmpty);
  v("createdAt", a.CreatedAt);
}

// The record's JSON text, keys in field order.
std::string workMemoryRecordJSON(const WorkMemoryRecord& r);

// "workspace" for any spelling of it, else "user".
std::string normalizeMemoryScope(std::string_view scope);
// The trimmed content; fails with "memory content is required", "memory
// content exceeds 1200 characters" or "memory content contains sensitive
// material" (passwords, secrets, keys and tokens given a value, bearer
// tokens, PEM private-key headers).
base::Result<std::string> normalizeMemoryContent(std::string_view content);
// Trimmed, non-empty, distinct topics in byte order joined with ",".
std::string normalizeMemoryTopics(const std::vector<std::string>& topics);
// The topics of a stored text: split on ",", trimmed, empty ones dropped.
std::vector<std::string> splitMemoryTopics(std::string_view text);
// "episode" for any spelling of it, else "fact".
std::string normalizeMemoryKind(std::string_view kind);

// The record of one row of the 14 memory columns, times in UTC (or local).
base::Result<WorkMemoryRecord> scanWorkMemory(const db::Row& row, bool local_times = false);

// The lower-cased runs of two or more letters or digits of a query, in order, repeats kept.
std::vector<std::string> memoryTokens(std::string_view text);
// How many of tokens (repeats counted) occur in the record's content or topics.
int workMemoryRelevance(const std::vector<std::string>& tokens, const WorkMemoryRecord& r);
// The text under "workspace_root" in the run state of ctx's agent run, or "".
std::string workMemoryWorkspaceFromContext(const base::Context& ctx);

// The store is also the memory service the agent framework sees: its reads
// and searches are recalls, its writes go to the framework's own service.
class workMemoryStore : public agent::memory::Service {
 public:
  workMemoryStore(std::shared_ptr<db::Database> database, std::shared_ptr<db::Database> base_db,
                  std::shared_ptr<agent::memory::Service> base, std::shared_ptr<agent::memory::Extractor> extractor,
                  std::string user_id);
  ~workMemoryStore() override;
  workMemoryStore(const workMemoryStore&) = delete;
  workMemoryStore& operator=(const workMemoryStore&) = delete;

  const std::string& UserID() const { return userID_; }

  // Stores a memory (the id and times passed are ignored) and gives it as
  // stored. A memory with the same scope, root, kind and topics but other
  // content is replaced by it; the same content again revives and refreshes
  // its row.
  base::Result<WorkMemoryRecord> Remember(const base::Context& ctx, const WorkMemoryRecord& record);
  // The memory with this id, live or deleted; db::ErrNoRows when none.
  base::Result<WorkMemoryRecord> Get(const base::Context& ctx, std::string_view id);
  // At most 500 matching memories, pinned first, then newest; mirrors the
  // framework's memories first.
  base::Result<std::vector<WorkMemoryRecord>> List(const base::Context& ctx, const WorkMemoryQuery& query);
  // Gives the memory record.ID new content (blank keeps it), kind, topics and
  // pinned flag; it may move to another id, which the result carries.
  base::Result<WorkMemoryRecord> Update(const base::Context& ctx, const WorkMemoryRecord& record);
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // Makes a deleted memory live again; a live one is left as it is.
  base::Status Restore(const base::Context& ctx, std::string_view id);
  // The changes of one of the user's memories, newest first.
  base::Result<std::vector<WorkMemoryAuditRecord>> Audit(const base::Context& ctx, std::string_view id);
  // Copies the framework's live memories of the plain user key that the own
  // table lacks, as "auto" user memories.
  base::Status syncAutoMemories(const base::Context& ctx);

  // The live memories that best match query.Query (the newest when it is
  // empty) in query.Scope and query.WorkspaceRoot, pinned first; limit
  // outside 1..12 means 12. Times are local.
  base::Result<std::vector<WorkMemoryRecord>> Search(const base::Context& ctx, int limit, const WorkMemoryQuery& query);
  // Up to 12 memories for an agent's context within the recall budget: the
  // user's, those of root, then any other match of the user's or of root.
  base::Result<std::vector<WorkMemoryRecord>> Recall(const base::Context& ctx, std::string_view query,
                                                     std::string_view root);

  // True iff automatic extraction is on.
  bool HasExtractor() const { return extractor_ != nullptr; }
  // Asks the extractor about messages of conversation s and commits the
  // facts it proposes and the filter admits. Only for a store with an extractor.
  base::Status extractAndCommit(const base::Context& ctx, const agent::session::Session& s,
                                const std::vector<agent::model::Message>& messages);

  // The framework's memory service.
  base::Result<std::string> AddMemory(const base::Context& ctx, const agent::memory::UserKey& key,
                                      const std::string& content, const std::vector<std::string>& topics,
                                      const std::string& kind) override;
  base::Result<std::string> UpdateMemory(const base::Context& ctx, const agent::memory::UserKey& key,
                                         const std::string& id, const std::string& content,
                                         const std::vector<std::string>& topics, const std::string& kind) override;
  base::Status DeleteMemory(const base::Context& ctx, const agent::memory::UserKey& key,
                            const std::string& id) override;
  // Refused: "automatic Work memory clearing is disabled".
  base::Status ClearMemories(const base::Context& ctx, const agent::memory::UserKey& key) override;
  base::Result<std::vector<agent::memory::Entry>> ReadMemories(const base::Context& ctx,
                                                               const agent::memory::UserKey& key, int limit) override;
  base::Result<std::vector<agent::memory::Entry>> SearchMemories(const base::Context& ctx,
                                                                 const agent::memory::UserKey& key,
                                                                 const agent::memory::SearchOptions& options) override;
  // None: the work agent's memory tools are newWorkMemoryTools'.
  std::vector<std::shared_ptr<agent::tool::Tool>> Tools() override { return {}; }
  // Does nothing: extraction runs through extractAndCommit.
  base::Status EnqueueAutoMemoryJob(const base::Context&, const agent::session::Session&) override {
    return base::Ok();
  }

  // Closes the framework service and both handles once; every call gives the first error.
  base::Status Close() override;

 private:
  agent::memory::UserKey KeyOf(std::string_view scope, std::string_view root) const;
  std::string memoryID(const WorkMemoryRecord& r) const;
  base::Result<WorkMemoryRecord> QueryOne(std::string_view sql, const std::vector<db::Value>& params);
  std::optional<WorkMemoryRecord> findMemoryByTopics(const WorkMemoryRecord& r);
  base::Result<WorkMemoryRecord> replaceMemory(const base::Context& ctx, const WorkMemoryRecord& existing,
                                               WorkMemoryRecord incoming);
  std::vector<db::Value> UpsertParams(const WorkMemoryRecord& r) const;
  void writeAudit(std::string_view memory_id, std::string_view action, const WorkMemoryRecord* before,
                  const WorkMemoryRecord* after, const base::Time& at);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<db::Database> base_db_;  // the framework service's handle
  std::shared_ptr<agent::memory::Service> base_;
  std::shared_ptr<agent::memory::Extractor> extractor_;  // none while automatic extraction is off
  const std::string userID_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
  std::mutex extractMu_;  // one extractor call at a time
};

// Builds the framework memory service on its handle; tests wrap the real one.
using workMemoryBaseFactory =
    std::function<base::Result<std::shared_ptr<agent::memory::Service>>(std::shared_ptr<db::Database>)>;

// Opens the store on work_memory_v1.sqlite3 in workStoreDir(BASE) (the
// folder made when missing, 0700) for user_id; a file that cannot be opened
// as the store is set aside and a fresh one made (workOpenStore). With autoExtract and a model, the store extracts
// memories on that model (HasExtractor). No partly opened store is returned.
base::Result<std::shared_ptr<workMemoryStore>> newWorkMemoryStore(const std::string& base_dir,
                                                                  const std::string& user_id,
                                                                  std::shared_ptr<agent::model::Model> model,
                                                                  bool autoExtract);
// The same with the framework service built by make_base.
base::Result<std::shared_ptr<workMemoryStore>> newWorkMemoryStoreWith(const std::string& base_dir,
                                                                      const std::string& user_id,
                                                                      std::shared_ptr<agent::model::Model> model,
                                                                      bool autoExtract,
                                                                      const workMemoryBaseFactory& make_base);

}  // namespace brindell::service::work
