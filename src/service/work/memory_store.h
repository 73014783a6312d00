// The work agent's memory store: durable memories about the user (scope
// "user") and about a workspace (scope "workspace") in "work_memory_v1.sqlite3",
// kept both in the program's own tables, with an audit trail of every
// change, and in the agent framework's SQLite memory service on a second
// handle to the same file, under the same ids. The web panel, the memory
// tools, recall and automatic extraction of the work agent all go through it.
#pragma once

#include "agent/memory/memory.h"
#include "agent/model/model.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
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
inline constexpr std::string_view kWorkMemoryDBFile = "work_memory_v1.sqlite3";
// Characters (code points) a memory written by the store may hold.
inline constexpr int kWorkMemoryMaxContent = 1200;
// Records List gives at most.
inline constexpr int kWorkMemoryListLimit = 500;

inline constexpr std::string_view kWorkMemoryScopeUser = "user";
inline constexpr std::string_view kWorkMemoryScopeWorkspace = "workspace";

// Where a memory came from.
inline constexpr std::string_view kWorkMemorySourceExplicit = "explicit";  // the agent's tool, and the default
inline constexpr std::string_view kWorkMemorySourceManual = "manual";      // the web panel
inline constexpr std::string_view kWorkMemorySourceAuto = "auto";          // extraction and mirroring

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

// The record of one row of the 14 memory columns, times in UTC.
base::Result<WorkMemoryRecord> scanWorkMemory(const db::Row& row);

class workMemoryStore {
 public:
  workMemoryStore(std::shared_ptr<db::Database> database, std::shared_ptr<db::Database> base_db,
                  std::shared_ptr<agent::memory::Service> base, std::string user_id);
  ~workMemoryStore();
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

  // Closes the framework service and both handles once; every call gives the first error.
  base::Status Close();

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
  const std::string userID_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

// Builds the framework memory service on its handle; tests wrap the real one.
using workMemoryBaseFactory =
    std::function<base::Result<std::shared_ptr<agent::memory::Service>>(std::shared_ptr<db::Database>)>;

// Opens the store on BASE/work/work_memory_v1.sqlite3 (the folder made when
// missing) for user_id. model and autoExtract are taken for automatic
// extraction, which this store does not run yet. No partly opened store is
// returned.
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
