#include "service/work/memory/memory_store.h"

#include "agent/memory/extractor/extractor.h"
#include "agent/memory/sqlite/sqlite.h"
#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "service/work/memory/memory_extract.h"
#include "service/work/workspace/identity.h"
#include "service/work/workspace/store_open.h"
#include "service/work/workspace/work_folders.h"

#include <algorithm>
#include <re2/re2.h>
#include <set>

namespace brindell::service::work {

namespace {

namespace memory = agent::memory;
using db::Value;

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "CREATE TABLE IF NOT EXISTS work_memories (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, scope TEXT NOT NULL, "
    "workspace_root TEXT NOT NULL DEFAULT '', content TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'fact', topics TEXT "
    "NOT NULL DEFAULT '', source TEXT NOT NULL, source_thread_id TEXT NOT NULL DEFAULT '', source_run_id TEXT NOT "
    "NULL DEFAULT '', confidence TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
    "NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_work_memories_scope ON work_memories(user_id, scope, workspace_root, deleted_at, "
    "updated_at DESC)",
    "CREATE TABLE IF NOT EXISTS work_memory_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT NULL, "
    "action TEXT NOT NULL, before_json TEXT NOT NULL DEFAULT '', after_json TEXT NOT NULL DEFAULT '', created_at "
    "INTEGER NOT NULL)",
};

#define WORK_MEMORY_COLUMNS                                                                                         \
  "id,scope,workspace_root,content,kind,topics,source,source_thread_id,source_run_id,confidence,pinned,created_at," \
  "updated_at,deleted_at"

constexpr std::string_view kSelectMemory = "SELECT " WORK_MEMORY_COLUMNS " FROM work_memories WHERE ";

constexpr std::string_view kSelectByTopics =
    "SELECT " WORK_MEMORY_COLUMNS
    " FROM work_memories WHERE user_id=? AND scope=? AND workspace_root=? AND kind=? AND topics=? AND deleted_at IS "
    "NULL ORDER BY updated_at DESC LIMIT 1";

constexpr std::string_view kSelectByID = "SELECT " WORK_MEMORY_COLUMNS " FROM work_memories WHERE id=? AND user_id=?";

constexpr std::string_view kUpsertMemory =
    "INSERT INTO "
    "work_memories(id,user_id,scope,workspace_root,content,kind,topics,source,source_thread_id,source_run_id,"
    "confidence,pinned,created_at,updated_at,deleted_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL) ON CONFLICT(id) DO "
    "UPDATE SET content=excluded.content,topics=excluded.topics,source=excluded.source,source_thread_id=excluded."
    "source_thread_id,source_run_id=excluded.source_run_id,confidence=excluded.confidence,pinned=excluded.pinned,"
    "updated_at=excluded.updated_at,deleted_at=NULL";

constexpr std::string_view kMirrorMemory =
    "INSERT OR IGNORE INTO "
    "work_memories(id,user_id,scope,workspace_root,content,kind,topics,source,confidence,pinned,created_at,updated_"
    "at,deleted_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,NULL)";

// Audit rows name their owner: a memory replaced or re-keyed leaves no row
// of its own to tell whose its history is.
constexpr std::string_view kSelectAudit =
    "SELECT id,memory_id,action,before_json,after_json,created_at FROM work_memory_audit WHERE memory_id=? AND "
    "user_id=? ORDER BY created_at DESC";

#undef WORK_MEMORY_COLUMNS

// Databases from before audit rows named their owner: the column is added
// and each old row takes the owner of its memory's row where that row is
// still there. Rows of memories already gone keep no owner and stay unread.
base::Status AddAuditOwner(db::Database& handle) {
  auto added = handle.Exec("ALTER TABLE work_memory_audit ADD COLUMN user_id TEXT NOT NULL DEFAULT ''");
  if (!added) {
    // Another handle on the file added it first, or an earlier open did.
    if (base::Contains(base::ToLower(added.error().message()), "duplicate column name")) return base::Ok();
    return tl::unexpected(added.error());
  }
  auto filled = handle.Exec(
      "UPDATE work_memory_audit SET user_id=COALESCE((SELECT m.user_id FROM work_memories m WHERE "
      "m.id=work_memory_audit.memory_id),'') WHERE user_id=''");
  if (!filled) return tl::unexpected(filled.error());
  return base::Ok();
}

Value Nano(const base::Time& t) { return t.UnixNano(); }

base::Time NowUTC() { return base::Time::FromUnixNano(db::NowNano()); }

// LIKE matches user text literally: its "%", "_" and the escape itself are escaped.
std::string LikeLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Memory text comes from a model and its user: RE2 matches in time linear in
// the text, where a backtracking matcher recurses per character.
bool ContainsSensitiveMaterial(std::string_view text) {
  static const RE2 kAssigned(R"((?i)(password|secret|api[_-]?key|access[_-]?token|private[_-]?key)\s*[:=]\s*\S)");
  static const RE2 kBearer(R"((?i)bearer\s+[a-z0-9._-])");
  static const RE2 kPEM(R"((?i)-----begin[^-]*private key-----)");
  const re2::StringPiece in(text.data(), text.size());
  return RE2::PartialMatch(in, kAssigned) || RE2::PartialMatch(in, kBearer) || RE2::PartialMatch(in, kPEM);
}

}  // namespace

std::string workMemoryRecordJSON(const WorkMemoryRecord& r) { return base::EncodeJSON(base::RecordToJSON(r)); }

std::string_view workMemoryAuthor(std::string_view source) {
  if (source == kWorkMemorySourceManual) return agent::memory::kAuthorPerson;
  if (source == kWorkMemorySourceExplicit || source == kWorkMemorySourceAuto) return agent::memory::kAuthorModel;
  return "";
}

std::string normalizeMemoryScope(std::string_view scope) {
  return std::string(base::EqualFoldASCII(base::TrimSpace(scope), kWorkMemoryScopeWorkspace) ? kWorkMemoryScopeWorkspace
                                                                                             : kWorkMemoryScopeUser);
}

base::Result<std::string> normalizeMemoryContent(std::string_view content) {
  std::string out(base::TrimSpace(content));
  if (out.empty()) return base::Err(base::Error("memory content is required", std::string(base::kInvalidRequestCode)));
  if (base::RuneCount(out) > static_cast<std::size_t>(kWorkMemoryMaxContent)) {
    return base::Err("memory content exceeds {} characters", kWorkMemoryMaxContent);
  }
  if (ContainsSensitiveMaterial(out)) return base::Err("memory content contains sensitive material");
  return out;
}

std::string normalizeMemoryTopics(const std::vector<std::string>& topics) {
  std::set<std::string> distinct;
  for (const auto& t : topics) {
    if (auto trimmed = base::TrimSpace(t); !trimmed.empty()) distinct.emplace(trimmed);
  }
  return base::Join(std::vector<std::string>(distinct.begin(), distinct.end()), ",");
}

std::vector<std::string> splitMemoryTopics(std::string_view text) {
  std::vector<std::string> out;
  if (base::IsBlank(text)) return out;
  for (const auto& part : base::Split(text, ",")) {
    if (auto trimmed = base::TrimSpace(part); !trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string normalizeMemoryKind(std::string_view kind) {
  return std::string(base::ToLowerASCII(base::TrimSpace(kind)) == memory::kKindEpisode ? memory::kKindEpisode
                                                                                       : memory::kKindFact);
}

base::Result<WorkMemoryRecord> scanWorkMemory(const db::Row& row, bool local_times) {
  if (row.values.size() != 14) return base::Err("scan work memory: {} columns, want 14", row.values.size());
  WorkMemoryRecord r;
  r.ID = row.Text(0);
  r.Scope = row.Text(1);
  r.WorkspaceRoot = row.Text(2);
  r.Content = row.Text(3);
  r.Kind = row.Text(4);
  r.Topics = splitMemoryTopics(row.Text(5));
  r.Source = row.Text(6);
  r.SourceThreadID = row.Text(7);
  // Earlier builds could store bytes of freed memory here; read as text, the
  // list that holds such a row still reaches the panel.
  r.SourceRunID = base::ToValidUTF8(row.Text(8));
  r.Confidence = row.Text(9);
  r.Pinned = row.Int(10) != 0;
  auto time = [&](std::size_t i) {
    base::Time t = base::Time::FromUnixNano(row.Int(i));
    return local_times ? t.Local() : t;
  };
  r.CreatedAt = time(11);
  r.UpdatedAt = time(12);
  if (!row.IsNull(13)) r.DeletedAt = time(13);
  return r;
}

workMemoryStore::workMemoryStore(std::shared_ptr<db::Database> database, std::shared_ptr<db::Database> base_db,
                                 std::shared_ptr<memory::Service> base, std::shared_ptr<memory::Extractor> extractor,
                                 std::string user_id)
    : db_(std::move(database)),
      base_db_(std::move(base_db)),
      base_(std::move(base)),
      extractor_(std::move(extractor)),
      userID_(std::move(user_id)) {}

workMemoryStore::~workMemoryStore() { (void)Close(); }

memory::UserKey workMemoryStore::KeyOf(std::string_view scope, std::string_view root) const {
  if (scope == kWorkMemoryScopeWorkspace) {
    return {.app_name = std::string(kWorkMemoryAppName), .user_id = workspaceMemoryKey(userID_, root)};
  }
  return {.app_name = std::string(kWorkMemoryAppName), .user_id = userID_};
}

std::string workMemoryStore::memoryID(const WorkMemoryRecord& r) const {
  return memory::MemoryID(KeyOf(r.Scope, r.WorkspaceRoot), r.Content, r.Kind);
}

base::Result<WorkMemoryRecord> workMemoryStore::QueryOne(std::string_view sql, const std::vector<Value>& params) {
  auto rows = db_->Query(sql, params);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return base::Err(db::ErrNoRows());
  return scanWorkMemory(rows->front());
}

std::optional<WorkMemoryRecord> workMemoryStore::findMemoryByTopics(const WorkMemoryRecord& r) {
  auto found = QueryOne(kSelectByTopics, {userID_, r.Scope, r.WorkspaceRoot, r.Kind, normalizeMemoryTopics(r.Topics)});
  if (!found) return std::nullopt;  // a failed lookup only means nothing is replaced
  return *found;
}

std::vector<Value> workMemoryStore::UpsertParams(const WorkMemoryRecord& r) const {
  return {r.ID,
          userID_,
          r.Scope,
          r.WorkspaceRoot,
          r.Content,
          r.Kind,
          normalizeMemoryTopics(r.Topics),
          r.Source,
          r.SourceThreadID,
          r.SourceRunID,
          r.Confidence,
          std::int64_t{r.Pinned ? 1 : 0},
          Nano(r.CreatedAt),
          Nano(r.UpdatedAt)};
}

base::Result<WorkMemoryRecord> workMemoryStore::Remember(const base::Context& ctx, const WorkMemoryRecord& record) {
  auto content = normalizeMemoryContent(record.Content);
  if (!content) return tl::unexpected(content.error());
  WorkMemoryRecord r = record;
  r.Content = std::move(*content);
  r.Scope = normalizeMemoryScope(record.Scope);
  if (r.Scope == kWorkMemoryScopeWorkspace) {
    r.WorkspaceRoot = normalizeWorkspaceRoot(record.WorkspaceRoot);
    if (r.WorkspaceRoot.empty()) return base::Err("workspace memory requires workspace_root");
  } else {
    r.WorkspaceRoot.clear();
  }
  r.Kind = record.Source == kWorkMemorySourceAuto ? std::string(memory::kKindFact) : normalizeMemoryKind(record.Kind);
  if (r.Source.empty()) r.Source = kWorkMemorySourceExplicit;
  if (r.Confidence.empty()) r.Confidence = "high";
  r.DeletedAt.reset();

  if (!normalizeMemoryTopics(r.Topics).empty()) {
    if (auto existing = findMemoryByTopics(r); existing && existing->Content != r.Content) {
      return replaceMemory(ctx, *existing, std::move(r));
    }
  }

  r.ID = memoryID(r);
  auto added = base_->AddMemory(ctx, KeyOf(r.Scope, r.WorkspaceRoot), r.Content, record.Topics, r.Kind);
  if (!added) return tl::unexpected(added.error());
  r.CreatedAt = r.UpdatedAt = NowUTC();
  auto before = Get(ctx, r.ID);
  if (auto st = db_->Exec(kUpsertMemory, UpsertParams(r)); !st) return tl::unexpected(st.error());
  WorkMemoryRecord stored = r;
  if (auto back = Get(ctx, r.ID)) stored = std::move(*back);
  writeAudit(r.ID, before ? kWorkMemoryAuditUpdate : kWorkMemoryAuditCreate, before ? &*before : nullptr, &stored,
             r.UpdatedAt);
  return stored;
}

base::Result<WorkMemoryRecord> workMemoryStore::replaceMemory(const base::Context& ctx,
                                                              const WorkMemoryRecord& existing,
                                                              WorkMemoryRecord incoming) {
  auto content = normalizeMemoryContent(incoming.Content);
  if (!content) return tl::unexpected(content.error());
  incoming.Content = std::move(*content);
  incoming.ID = memoryID(incoming);
  incoming.CreatedAt = existing.CreatedAt;
  incoming.UpdatedAt = NowUTC();
  incoming.Pinned = incoming.Pinned || existing.Pinned;
  auto moved = base_->UpdateMemory(ctx, KeyOf(existing.Scope, existing.WorkspaceRoot), existing.ID, incoming.Content,
                                   incoming.Topics, incoming.Kind);
  if (!moved) return tl::unexpected(moved.error());
  if (!moved->empty()) incoming.ID = *moved;

  auto tx = db_->Begin();
  if (!tx) return tl::unexpected(tx.error());
  if (auto r = tx->Exec("DELETE FROM work_memories WHERE id=? AND user_id=?", {existing.ID, userID_}); !r) {
    return tl::unexpected(r.error());
  }
  if (auto r = tx->Exec(kUpsertMemory, UpsertParams(incoming)); !r) return tl::unexpected(r.error());
  if (auto st = tx->Commit(); !st) return tl::unexpected(st.error());
  writeAudit(incoming.ID, kWorkMemoryAuditUpdate, &existing, &incoming, incoming.UpdatedAt);
  return incoming;
}

base::Result<WorkMemoryRecord> workMemoryStore::Get(const base::Context&, std::string_view id) {
  return QueryOne(kSelectByID, {base::TrimmedCopy(id), userID_});
}

base::Result<std::vector<WorkMemoryRecord>> workMemoryStore::List(const base::Context& ctx,
                                                                  const WorkMemoryQuery& query) {
  if (auto st = syncAutoMemories(ctx); !st) return tl::unexpected(st.error());
  // Only these fixed fragments make up the statement; every value is bound.
  std::vector<std::string> conditions{"user_id=?"};
  std::vector<Value> params{userID_};
  if (!query.Scope.empty()) {
    conditions.emplace_back("scope=?");
    params.emplace_back(normalizeMemoryScope(query.Scope));
  }
  if (auto root = normalizeWorkspaceRoot(query.WorkspaceRoot); !root.empty()) {
    conditions.emplace_back("workspace_root=?");
    params.emplace_back(std::move(root));
  }
  if (auto kind = base::ToLowerASCII(base::TrimSpace(query.Kind)); !kind.empty()) {
    conditions.emplace_back("kind=?");
    params.emplace_back(std::move(kind));
  }
  std::string status = base::ToLowerASCII(base::TrimSpace(query.Status));
  if (status == "deleted") {
    conditions.emplace_back("deleted_at IS NOT NULL");
  } else if (status != "all" && !query.IncludeDeleted) {
    conditions.emplace_back("deleted_at IS NULL");
  }
  if (auto text = base::TrimSpace(query.Query); !text.empty()) {
    conditions.emplace_back(R"((LOWER(content) LIKE ? ESCAPE '\' OR LOWER(topics) LIKE ? ESCAPE '\'))");
    std::string pattern = "%" + LikeLiteral(base::ToLower(text)) + "%";
    params.emplace_back(pattern);
    params.emplace_back(std::move(pattern));
  }
  std::string sql = std::string(kSelectMemory) + base::Join(conditions, " AND ") +
                    " ORDER BY pinned DESC, updated_at DESC LIMIT " + std::to_string(kWorkMemoryListLimit);
  auto rows = db_->Query(sql, params);
  if (!rows) return tl::unexpected(rows.error());
  std::vector<WorkMemoryRecord> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = scanWorkMemory(row);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

base::Status workMemoryStore::syncAutoMemories(const base::Context& ctx) {
  memory::UserKey key{.app_name = std::string(kWorkMemoryAppName), .user_id = userID_};
  auto entries = base_->ReadMemories(ctx, key, 0);
  if (!entries) return tl::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (base::IsBlank(e.memory.memory)) continue;
    std::string kind = e.memory.kind.empty() ? std::string(memory::kKindFact) : e.memory.kind;
    base::Time created = base::Time::FromSystem(e.created_at).UTC();
    base::Time updated = base::Time::FromSystem(e.updated_at).UTC();
    auto r = db_->Exec(kMirrorMemory, {e.id, userID_, std::string(kWorkMemoryScopeUser), std::string(), e.memory.memory,
                                       kind, normalizeMemoryTopics(e.memory.topics), std::string(kWorkMemorySourceAuto),
                                       std::string("high"), std::int64_t{0}, Nano(created), Nano(updated)});
    if (!r) return tl::unexpected(r.error());
    if (r->changes == 0) continue;  // already known, live or deleted: never revived or overwritten
    WorkMemoryRecord after{.ID = e.id,
                           .Scope = std::string(kWorkMemoryScopeUser),
                           .Content = e.memory.memory,
                           .Kind = kind,
                           .Topics = e.memory.topics,
                           .Source = std::string(kWorkMemorySourceAuto),
                           .Confidence = "high",
                           .CreatedAt = created,
                           .UpdatedAt = updated};
    writeAudit(e.id, kWorkMemoryAuditCreate, nullptr, &after, updated);
  }
  return base::Ok();
}

base::Result<WorkMemoryRecord> workMemoryStore::Update(const base::Context& ctx, const WorkMemoryRecord& record) {
  auto old = Get(ctx, record.ID);
  if (!old) return tl::unexpected(old.error());
  WorkMemoryRecord next = *old;
  next.Content = base::IsBlank(record.Content) ? old->Content : record.Content;
  next.Kind = record.Kind;
  next.Topics = record.Topics;
  next.Pinned = record.Pinned;
  auto result = Remember(ctx, next);
  if (!result) return tl::unexpected(result.error());
  if (result->ID != old->ID) {
    if (auto st = Delete(ctx, old->ID); !st && !base::Is(st.error(), db::ErrNoRows())) {
      return tl::unexpected(st.error());
    }
  }
  writeAudit(result->ID, kWorkMemoryAuditUpdate, &*old, &*result, NowUTC());
  return result;
}

base::Status workMemoryStore::Delete(const base::Context& ctx, std::string_view id) {
  auto r = Get(ctx, id);
  if (!r) return tl::unexpected(r.error());
  if (auto st = base_->DeleteMemory(ctx, KeyOf(r->Scope, r->WorkspaceRoot), r->ID); !st) return st;
  base::Time now = NowUTC();
  if (auto st = db_->Exec("UPDATE work_memories SET deleted_at=?, updated_at=? WHERE id=? AND user_id=?",
                          {Nano(now), Nano(now), r->ID, userID_});
      !st) {
    return tl::unexpected(st.error());
  }
  WorkMemoryRecord after = *r;
  after.DeletedAt = now;
  after.UpdatedAt = now;
  writeAudit(r->ID, kWorkMemoryAuditDelete, &*r, &after, now);
  return base::Ok();
}

base::Status workMemoryStore::Restore(const base::Context& ctx, std::string_view id) {
  auto r = Get(ctx, id);
  if (!r) return tl::unexpected(r.error());
  if (!r->DeletedAt) return base::Ok();
  auto added = base_->AddMemory(ctx, KeyOf(r->Scope, r->WorkspaceRoot), r->Content, r->Topics, r->Kind);
  if (!added) return tl::unexpected(added.error());
  base::Time now = NowUTC();
  if (auto st = db_->Exec("UPDATE work_memories SET deleted_at=NULL, updated_at=? WHERE id=? AND user_id=?",
                          {Nano(now), r->ID, userID_});
      !st) {
    return tl::unexpected(st.error());
  }
  WorkMemoryRecord after = *r;
  after.DeletedAt.reset();
  after.UpdatedAt = now;
  writeAudit(r->ID, kWorkMemoryAuditRestore, &*r, &after, now);
  return base::Ok();
}

base::Result<std::vector<WorkMemoryAuditRecord>> workMemoryStore::Audit(const base::Context&, std::string_view id) {
  auto rows = db_->Query(kSelectAudit, {base::TrimmedCopy(id), userID_});
  if (!rows) return tl::unexpected(rows.error());
  auto decode = [](const std::string& text) -> std::optional<WorkMemoryRecord> {
    if (text.empty()) return std::nullopt;
    auto doc = base::ParseJSON(text);
    if (!doc) return std::nullopt;
    WorkMemoryRecord r;
    base::ReadJSONLenient(*doc, r);
    if (r.ID.empty()) return std::nullopt;
    return r;
  };
  std::vector<WorkMemoryAuditRecord> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    out.push_back({.ID = row.Int(0),
                   .MemoryID = row.Text(1),
                   .Action = row.Text(2),
                   .Before = decode(row.Text(3)),
                   .After = decode(row.Text(4)),
                   .CreatedAt = base::Time::FromUnixNano(row.Int(5))});
  }
  return out;
}

void workMemoryStore::writeAudit(std::string_view memory_id, std::string_view action, const WorkMemoryRecord* before,
                                 const WorkMemoryRecord* after, const base::Time& at) {
  auto encode = [](const WorkMemoryRecord* r) { return r && !r->ID.empty() ? workMemoryRecordJSON(*r) : ""; };
  // The audited change stands whether or not its entry could be written.
  (void)db_->Exec(
      "INSERT INTO work_memory_audit(memory_id,user_id,action,before_json,after_json,created_at) VALUES(?,?,?,?,?,?)",
      {std::string(memory_id), userID_, std::string(action), encode(before), encode(after), Nano(at)});
}

base::Status workMemoryStore::Close() {
  std::call_once(closeOnce_, [this] {
    if (base_) closeErr_ = base_->Close();
    if (base_db_) {
      if (auto st = base_db_->Close(); !st && closeErr_) closeErr_ = st;
    }
    if (db_) {
      if (auto st = db_->Close(); !st && closeErr_) closeErr_ = st;
    }
  });
  return closeErr_;
}

base::Result<std::shared_ptr<workMemoryStore>> newWorkMemoryStore(const std::string& base_dir,
                                                                  const std::string& user_id,
                                                                  std::shared_ptr<agent::model::Model> model,
                                                                  bool autoExtract) {
  return newWorkMemoryStoreWith(base_dir, user_id, std::move(model), autoExtract,
                                [](std::shared_ptr<db::Database> handle) {
                                  return memory::NewSQLiteService(std::move(handle), {.soft_delete = true});
                                });
}

base::Result<std::shared_ptr<workMemoryStore>> newWorkMemoryStoreWith(const std::string& base_dir,
                                                                      const std::string& user_id,
                                                                      std::shared_ptr<agent::model::Model> model,
                                                                      bool autoExtract,
                                                                      const workMemoryBaseFactory& make_base) {
  std::string user(base::TrimSpace(user_id));
  if (user.empty()) return base::Err("work memory user id is required");
  std::string dir = workStoreDir(base_dir);
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::WrapErr(st.error(), "create work memory dir: {}");
  std::string path = config::ToSlash(config::JoinPath(dir, kWorkMemoryDBFile));
  struct Opened {
    std::shared_ptr<db::Database> handle, base_handle;
    std::shared_ptr<memory::Service> base;
  };
  std::function<base::Result<Opened>()> open = [&]() -> base::Result<Opened> {
    auto handle = db::Database::Open(path);
    if (!handle) return base::WrapErr(handle.error(), "open work memory db: {}");
    for (const char* statement : kSchema) {
      if (auto rows = (*handle)->Query(statement); !rows) {
        (void)(*handle)->Close();
        return base::WrapErr(rows.error(), "init work memory db: {}");
      }
    }
    if (auto st = AddAuditOwner(**handle); !st) {
      (void)(*handle)->Close();
      return base::WrapErr(st.error(), "init work memory db: {}");
    }
    // The framework's handle waits for the own handle's writes like every framework handle.
    auto base_handle = db::Database::Open(path, {.busy_timeout = db::kFrameworkBusyTimeout});
    if (!base_handle) {
      (void)(*handle)->Close();
      return base::WrapErr(base_handle.error(), "open Work memory base db: {}");
    }
    auto base = make_base(*base_handle);
    if (!base) {
      (void)(*base_handle)->Close();
      (void)(*handle)->Close();
      return base::WrapErr(base.error(), "create Work memory base service: {}");
    }
    return Opened{*handle, *base_handle, *base};
  };
  auto opened = workOpenStore(path, "the memories", open);
  if (!opened) return tl::unexpected(opened.error());
  std::shared_ptr<memory::Extractor> extractor;
  if (autoExtract && model) {
    extractor = std::make_shared<safeWorkMemoryExtractor>(
        memory::NewModelExtractor(std::move(model), kWorkMemoryExtractionPrompt));
  }
  return std::make_shared<workMemoryStore>(opened->handle, opened->base_handle, opened->base, std::move(extractor),
                                           std::move(user));
}

}  // namespace brindell::service::work
