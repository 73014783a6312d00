/*
 * Keeps memories as rows of one SQLite table, keyed by application, user key and content hash,
 * with the text, topics and kind packed as JSON in one column. Changes to a single entry run in a
 * transaction that first looks at the live rows, then writes; a row is live while deleted_at is
 * NULL. Searching reads the live entries and ranks them in memory. Background jobs feed a
 * session's latest exchange to the extractor and apply its operations through the same public
 * methods, one job at a time. Closing waits for those jobs, since they use the service through a
 * plain pointer.
 */
#include "agent/memory/sqlite/sqlite.h"

#include "agent/memory/tools/tools.h"
#include "base/sync/task_group.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

namespace brindell::agent::memory {

namespace {

using base::Json;
using db::Value;

Value I(std::int64_t v) { return v; }

// Builds the value of the memory column. ReadMemories looks up the same three names, so the two
// must change together. Author and conversation are not part of it and stay empty on entries read
// back.
std::string Encode(const std::string& content, const std::vector<std::string>& topics, const std::string& kind) {
  return base::EncodeJSON(Json{{"memory", content}, {"topics", topics}, {"kind", kind}}, {.escape_html = false});
}

class SQLiteMemoryService : public Service, public std::enable_shared_from_this<SQLiteMemoryService> {
 public:
  // table_ is built from options_, not from the parameter, which has been moved from by then. This
  // relies on options_ being declared before table_.
  SQLiteMemoryService(std::shared_ptr<db::Database> database, SQLiteOptions options)
      : db_(std::move(database)), options_(std::move(options)), table_(options_.table_prefix + "memories") {}

  // Jobs hold a bare this, so they must end before the members are destroyed.
  ~SQLiteMemoryService() override { (void)Close(); }

  base::Status CreateTable() {
    // The primary key is what the upserts below conflict on: one row per id and user key, whether
    // live or marked deleted. The index begins with the columns that the live reads filter by.
    return db_->ExecScript(fmt::format(
        "CREATE TABLE IF NOT EXISTS {0} (app_name TEXT NOT NULL, user_id TEXT NOT NULL, memory_id TEXT NOT NULL, "
        "memory TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, "
        "PRIMARY KEY (app_name, user_id, memory_id));"
        "CREATE INDEX IF NOT EXISTS {0}_live ON {0} (app_name, user_id, deleted_at, updated_at);",
        table_));
  }

  base::Result<std::string> AddMemory(const base::Context&, const UserKey& key, const std::string& content,
                                      const std::vector<std::string>& topics, const std::string& kind) override {
    if (auto st = Check(key, content); !st) return tl::unexpected(st.error());
    // The normalized kind goes into both the hash and the stored JSON, so adding with "" and with
    // "fact" writes the same row with the same kind.
    std::string k = NormalizeKind(kind);
    std::string id = MemoryID(key, content, k);
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    // One query gives the number of live rows and whether this id is among them. A row marked
    // deleted counts in neither, so reviving it needs room under the limit like a new one.
    auto live = tx->Query(fmt::format("SELECT count(*), sum(memory_id = ?) FROM {} WHERE app_name = ? AND "
                                      "user_id = ? AND deleted_at IS NULL",
                                      table_),
                          {id, key.app_name, key.user_id});
    if (!live) return tl::unexpected(live.error());
    int count = static_cast<int>((*live)[0].Int(0));
    bool known = (*live)[0].Int(1) > 0;
    // With a limit of 3 and three live rows, a fourth text is refused (3 >= 3), while one of the
    // three may be stored again. With no live rows the count is 0, below any limit the factory
    // lets through, so known does not matter.
    if (!known && count >= options_.memory_limit) {
      return tl::unexpected(LimitExceeded(key.user_id, options_.memory_limit, count));
    }
    std::int64_t now = db::NowNano();
    // created_at is missing from the update list, so an entry that is stored again or revived
    // keeps its first creation time. Clearing deleted_at is what revives it.
    auto r = tx->Exec(fmt::format("INSERT INTO {} (app_name, user_id, memory_id, memory, created_at, updated_at, "
                                  "deleted_at) VALUES (?, ?, ?, ?, ?, ?, NULL) ON CONFLICT DO UPDATE SET "
                                  "memory = excluded.memory, updated_at = excluded.updated_at, deleted_at = NULL",
                                  table_),
                      {key.app_name, key.user_id, id, Encode(content, topics, k), I(now), I(now)});
    if (!r) return tl::unexpected(r.error());
    if (auto st = tx->Commit(); !st) return tl::unexpected(st.error());
    return id;
  }

  // Checks no limit because the number of live entries cannot grow: either the row is rewritten in
  // place or the old one is removed as the new one is written. If the new id already belongs to a
  // live entry, the two become one and the count drops.
  base::Result<std::string> UpdateMemory(const base::Context&, const UserKey& key, const std::string& id,
                                         const std::string& content, const std::vector<std::string>& topics,
                                         const std::string& kind) override {
    if (auto st = Check(key, content); !st) return tl::unexpected(st.error());
    std::string k = NormalizeKind(kind);
    std::string new_id = MemoryID(key, content, k);
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    auto old = tx->Query(fmt::format("SELECT created_at FROM {} WHERE app_name = ? AND user_id = ? AND "
                                     "memory_id = ? AND deleted_at IS NULL",
                                     table_),
                         {key.app_name, key.user_id, id});
    if (!old) return tl::unexpected(old.error());
    if (old->empty()) return base::Err("memory with id {} not found", id);
    std::int64_t now = db::NowNano();
    // The id stays the same when only the topics change; the upsert then rewrites the row in
    // place. Otherwise the removal shares the transaction with the insert, so both take effect
    // together or not at all.
    if (new_id != id) {
      if (auto st = Remove(*tx, key, id, now); !st) return tl::unexpected(st.error());
    }
    // The entry keeps its creation time under its new id.
    auto r = tx->Exec(fmt::format("INSERT INTO {} (app_name, user_id, memory_id, memory, created_at, updated_at, "
                                  "deleted_at) VALUES (?, ?, ?, ?, ?, ?, NULL) ON CONFLICT DO UPDATE SET "
                                  "memory = excluded.memory, created_at = excluded.created_at, "
                                  "updated_at = excluded.updated_at, deleted_at = NULL",
                                  table_),
                      {key.app_name, key.user_id, new_id, Encode(content, topics, k), I((*old)[0].Int(0)), I(now)});
    if (!r) return tl::unexpected(r.error());
    if (auto st = tx->Commit(); !st) return tl::unexpected(st.error());
    return new_id;
  }

  base::Status DeleteMemory(const base::Context&, const UserKey& key, const std::string& id) override {
    auto tx = db_->Begin();
    if (!tx) return tl::unexpected(tx.error());
    // Remove reports no error when nothing matches, so this lookup is what turns an unknown or
    // already deleted id into "not found".
    auto live = tx->Query(fmt::format("SELECT 1 FROM {} WHERE app_name = ? AND user_id = ? AND memory_id = ? AND "
                                      "deleted_at IS NULL",
                                      table_),
                          {key.app_name, key.user_id, id});
    if (!live) return tl::unexpected(live.error());
    if (live->empty()) return base::Err("memory with id {} not found", id);
    if (auto st = Remove(*tx, key, id, db::NowNano()); !st) return st;
    return tx->Commit();
  }

  base::Status ClearMemories(const base::Context&, const UserKey& key) override {
    base::Result<db::ExecResult> r;
    // Soft deletion touches only live rows, which preserves the deletion time of earlier ones. The
    // other branch also drops rows that were marked before. Both succeed when there is nothing to
    // clear.
    if (options_.soft_delete) {
      r = db_->Exec(fmt::format("UPDATE {} SET deleted_at = ? WHERE app_name = ? AND user_id = ? AND "
                                "deleted_at IS NULL",
                                table_),
                    {I(db::NowNano()), key.app_name, key.user_id});
    } else {
      r = db_->Exec(fmt::format("DELETE FROM {} WHERE app_name = ? AND user_id = ?", table_),
                    {key.app_name, key.user_id});
    }
    if (!r) return tl::unexpected(r.error());
    return base::Ok();
  }

  base::Result<std::vector<Entry>> ReadMemories(const base::Context&, const UserKey& key, int limit) override {
    // A negative LIMIT means no limit in SQLite, hence -1 for 0 or less. Ordering by memory_id
    // after the time keeps the order stable when two rows share a timestamp.
    auto rows = db_->Query(fmt::format("SELECT memory_id, memory, created_at, updated_at FROM {} WHERE "
                                       "app_name = ? AND user_id = ? AND deleted_at IS NULL "
                                       "ORDER BY updated_at DESC, memory_id LIMIT ?",
                                       table_),
                           {key.app_name, key.user_id, I(limit > 0 ? limit : -1)});
    if (!rows) return tl::unexpected(rows.error());
    std::vector<Entry> out;
    for (const auto& row : *rows) {
      Entry e{.id = row.Text(0), .app_name = key.app_name, .user_id = key.user_id};
      auto doc = base::ParseJSON(row.Text(1));
      // A row whose JSON does not parse is still returned, with its id and times but without text,
      // kind or topics.
      if (doc) {
        e.memory.memory = base::GetString(*doc, "memory").value_or("");
        e.memory.kind = base::GetString(*doc, "kind").value_or(std::string(kKindFact));
        if (auto t = doc->find("topics"); t != doc->end() && t->is_array()) {
          for (const auto& topic : *t) {
            if (topic.is_string()) e.memory.topics.push_back(topic.get<std::string>());
          }
        }
      }
      e.created_at = db::FromNano(row.Int(2));
      e.updated_at = db::FromNano(row.Int(3));
      e.memory.last_updated = e.updated_at;
      out.push_back(std::move(e));
    }
    return out;
  }

  base::Result<std::vector<Entry>> SearchMemories(const base::Context& ctx, const UserKey& key,
                                                  const SearchOptions& options) override {
    auto all = ReadMemories(ctx, key, 0);
    if (!all) return tl::unexpected(all.error());
    return RankMatches(std::move(*all), options);
  }

  // shared_from_this needs the object to be owned by a shared_ptr already, which NewSQLiteService
  // sees to.
  std::vector<std::shared_ptr<tool::Tool>> Tools() override { return NewMemoryTools(shared_from_this(), options_.tools); }

  // Without an extractor this succeeds even after Close; with one, a closed service returns an
  // error. The messages and the key are taken from the session here, on the caller's thread, so
  // the job never touches the session.
  base::Status EnqueueAutoMemoryJob(const base::Context& ctx, const session::Session& s) override {
    if (!options_.extractor) return base::Ok();
    if (closed_) return base::Err("memory service is closed");
    auto messages = LatestExchange(s);
    if (!options_.extractor->ShouldExtract(messages)) return base::Ok();
    UserKey key{.app_name = s.AppName(), .user_id = s.UserID()};
    base::Context job_ctx = base::WithoutCancel(ctx);
    // Close joins the jobs before the service goes, so they may use it directly.
    return jobs_.Spawn([this, job_ctx, key, messages = std::move(messages)] {
      // One extraction at a time, so two jobs of a user never race on the same entries.
      std::lock_guard lock(extract_mu_);
      // Reading under the lock lets a waiting job see what the previous one stored, so the
      // extractor is given current ids to update or delete.
      auto existing = ReadMemories(job_ctx, key, 0);
      if (!existing) return;
      auto ops = options_.extractor->Extract(job_ctx, messages, *existing);
      if (!ops) return;  // a failed extraction only means nothing is learnt this time
      (void)ApplyOperations(job_ctx, *this, key, *ops);
    });
  }

  // The flag is set before the wait so that later enqueue calls are turned away. Other methods do
  // not look at it.
  base::Status Close() override {
    closed_ = true;
    jobs_.Join();
    return base::Ok();
  }

 private:
  // Trimming serves only this test. Content is hashed and stored as given, so "tea" and " tea" are
  // two entries.
  base::Status Check(const UserKey& key, const std::string& content) const {
    if (key.app_name.empty() || key.user_id.empty()) return base::Err("memory key requires app name and user id");
    if (base::TrimSpace(content).empty()) return base::Err("memory content is required");
    return base::Ok();
  }

  // Works inside the caller's transaction and leaves the commit to it. In soft mode it would also
  // overwrite the deletion time of a row already marked; both callers check first that the row is
  // live.
  base::Status Remove(db::Transaction& tx, const UserKey& key, const std::string& id, std::int64_t now) {
    auto r = options_.soft_delete
                 ? tx.Exec(fmt::format("UPDATE {} SET deleted_at = ? WHERE app_name = ? AND user_id = ? AND "
                                       "memory_id = ?",
                                       table_),
                           {I(now), key.app_name, key.user_id, id})
                 : tx.Exec(fmt::format("DELETE FROM {} WHERE app_name = ? AND user_id = ? AND memory_id = ?", table_),
                           {key.app_name, key.user_id, id});
    if (!r) return tl::unexpected(r.error());
    return base::Ok();
  }

  std::shared_ptr<db::Database> db_;
  const SQLiteOptions options_;
  const std::string table_;
  std::atomic<bool> closed_{false};
  std::mutex extract_mu_;  // one extraction job at a time
  // Declared last, so it is destroyed before the members its jobs use.
  base::TaskGroup jobs_;
};

}  // namespace

base::Result<std::shared_ptr<Service>> NewSQLiteService(std::shared_ptr<db::Database> database, SQLiteOptions options) {
  if (!database) return base::Err("memory service needs a database");
  // The prefix becomes part of the SQL text through fmt::format, where it cannot be bound as a
  // parameter like the other values, so it has to be checked before any statement is built.
  if (auto st = db::CheckTablePrefix(options.table_prefix); !st) return tl::unexpected(st.error());
  // Zero or a negative limit selects the default of 1000; it does not mean unlimited.
  if (options.memory_limit <= 0) options.memory_limit = kDefaultMemoryLimit;
  auto svc = std::make_shared<SQLiteMemoryService>(std::move(database), std::move(options));
  if (auto st = svc->CreateTable(); !st) return base::WrapErr(st.error(), "create memory table: {}");
  return std::shared_ptr<Service>(svc);
}

}  // namespace brindell::agent::memory
