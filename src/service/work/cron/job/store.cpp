/*
 * Keeps scheduled jobs as JSON records in a SQLite table and guards changes to them with a
 * revision number. Opening runs in steps: make the folder, create the private file, open it, check
 * it, then create the table; a failing step ends that attempt with its error. Reads pass through
 * DecodeRow, which turns a row into a normalised job, and each write runs in a transaction that
 * counts once Commit succeeds. The methods share one database handle; after Close it is null, and
 * they answer with an error instead of reaching SQLite.
 */
#include "service/work/cron/job/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "db/db.h"
#include "logger/logger.h"
#include "service/work/workspace/store_open.h"

namespace brindell::service::work::cron {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStoreVersion = 1;
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// DecodeRow reads columns by position, so the SELECT lists below must keep the order id, record,
// revision. The NOT NULL on id is needed because SQLite otherwise admits NULL in a text primary
// key.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS jobs ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " record TEXT NOT NULL,"
    " revision INTEGER NOT NULL)";

constexpr std::string_view kCorruptCode = "cron_store_corrupt";

// Creates the file mode 0600 before SQLite does, so it is never readable by others.
base::Status CreatePrivateFile(const std::string& path) {
  // The mode given here applies just to a file this call creates, and the umask can still narrow
  // it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err("cron: create store {}: {}", path, std::strerror(errno));
  ::close(fd);
  // An existing store keeps its old mode through open, so a file left at 0644 is brought to 0600
  // here.
  if (::chmod(path.c_str(), 0600) != 0) return base::Err("cron: chmod store {}: {}", path, std::strerror(errno));
  return base::Ok();
}

// Checks the file and its version and creates the table, so damage shows
// at start-up rather than at the first write.
base::Status Prepare(db::Database& db) {
  base::Result<std::vector<db::Row>> check = db.Query("PRAGMA quick_check");
  if (!check) return tl::unexpected(check.error());
  // A sound database answers with a single row reading "ok"; otherwise the rows describe the
  // damage, and the first one goes into the error text.
  if (check->size() != 1 || check->front().Text(0) != "ok") {
    std::string first = check->empty() ? std::string() : check->front().Text(0);
    return tl::unexpected(base::Error("cron: job store failed its check: " + first, std::string(kCorruptCode)));
  }
  base::Result<std::vector<db::Row>> version = db.Query("PRAGMA user_version");
  if (!version) return tl::unexpected(version.error());
  // SQLite reports 0 for a database whose version was never set. So 0 gets the table and becomes
  // 1, 1 keeps its version, and 2 is refused before the schema runs.
  std::int64_t v = version->empty() ? 0 : version->front().Int(0);
  if (v > kStoreVersion) return base::Err("cron: unsupported store version");
  base::Result<db::Transaction> tx = db.Begin();
  if (!tx) return tl::unexpected(tx.error());
  // Table and version are committed together, so a failure between them cannot leave a file marked
  // version 1 without its table.
  if (auto r = tx->Exec(kSchema); !r) return tl::unexpected(r.error());
  if (v < kStoreVersion) {
    if (auto r = tx->Exec("PRAGMA user_version = 1"); !r) return tl::unexpected(r.error());
  }
  return tx->Commit();
}

base::Result<std::shared_ptr<db::Database>> OpenPrepared(const std::string& path) {
  if (base::Status st = CreatePrivateFile(path); !st) return tl::unexpected(st.error());
  base::Result<std::shared_ptr<db::Database>> db = db::Database::Open(path, db::Options{.busy_timeout = kBusyTimeout});
  if (!db) return db;
  // The close status is dropped here so that the error from Prepare, the first cause, is the one
  // reported.
  if (base::Status st = Prepare(**db); !st) {
    (void)(*db)->Close();
    return tl::unexpected(st.error());
  }
  return db;
}

}  // namespace

const base::Error& ErrJobChanged() {
  // Built once at the first call and shared from then on, so the reference stays valid for callers
  // that compare against it.
  static const base::Error err("cron: job changed or removed since it was read", "cron_job_changed");
  return err;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& state_dir) {
  if (base::IsBlank(state_dir)) return base::Err("cron: empty state dir");
  fs::path dir = fs::path(state_dir) / kStoreFolder;
  if (base::Status st = base::MakeDirs(dir, 0700); !st) return tl::unexpected(st.error());
  std::string path = (dir / kStoreFile).string();
  // The lambda borrows path by reference, so path can be moved into the Store only after
  // workOpenStore has returned.
  std::function<base::Result<std::shared_ptr<db::Database>>()> open = [&] { return OpenPrepared(path); };
  base::Result<std::shared_ptr<db::Database>> db = workOpenStore(path, "the scheduled jobs", open);
  if (!db) return tl::unexpected(db.error());
  return std::unique_ptr<Store>(new Store(std::move(*db), std::move(path)));
}

// A destructor cannot report a failed close; a caller that needs the status calls Close first.
Store::~Store() { (void)Close(); }

// A second call finds no handle and succeeds. The handle is dropped even when closing fails, so
// the failure is reported once.
base::Status Store::Close() {
  if (!db_) return base::Ok();
  base::Status st = db_->Close();
  db_.reset();
  return st;
}

namespace {

// A row as the service sees it, or the reason it is skipped.
base::Result<StoredJob> DecodeRow(const db::Row& row, base::Time now) {
  std::string id = row.Text(0);
  base::Result<base::Json> j = base::ParseJSON(row.Text(1));
  if (!j) return tl::unexpected(j.error());
  base::Result<Job> decoded = JobFromJSON(*j);
  if (!decoded) return tl::unexpected(decoded.error());
  // The row's key is the job's id, whatever the record says.
  decoded->ID = id;
  // Read before normalizeLoadedJob, which turns "running" into "idle"; taken afterwards, the flag
  // would be lost.
  bool was_running = decoded->LastStatus == kStatusRunning;
  base::Result<Job> job = normalizeLoadedJob(&*decoded, now);
  if (!job) return tl::unexpected(job.error());
  return StoredJob{std::move(*job), row.Int(2), was_running};
}

}  // namespace

base::Result<std::vector<StoredJob>> Store::loadJobs(base::Time now) {
  if (!db_) return base::Err("cron: store is closed");
  // Ids sort as text, so "job-10" comes before "job-2".
  base::Result<std::vector<db::Row>> rows = db_->Query("SELECT id, record, revision FROM jobs ORDER BY id");
  if (!rows) return tl::unexpected(rows.error());
  std::vector<StoredJob> out;
  for (const db::Row& row : *rows) {
    base::Result<StoredJob> job = DecodeRow(row, now);
    if (!job) {
      // Left in the file as it is: a later version or a hand edit may mend it.
      logger::Warnf("cron: skip invalid job {}: {}", base::Quote(row.Text(0)), job.error().message());
      continue;
    }
    out.push_back(std::move(*job));
  }
  return out;
}

// An error means the store could not be read. An empty optional covers both a missing row and one
// that does not decode; the log line is what tells them apart.
base::Result<std::optional<StoredJob>> Store::loadJob(const std::string& id, base::Time now) {
  if (!db_) return base::Err("cron: store is closed");
  base::Result<std::vector<db::Row>> rows = db_->Query("SELECT id, record, revision FROM jobs WHERE id = ?", {id});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return std::optional<StoredJob>();
  base::Result<StoredJob> job = DecodeRow(rows->front(), now);
  if (!job) {
    logger::Warnf("cron: skip invalid job {}: {}", base::Quote(id), job.error().message());
    return std::optional<StoredJob>();
  }
  return std::optional<StoredJob>(std::move(*job));
}

base::Result<std::int64_t> Store::Insert(const Job& job) {
  if (!db_) return base::Err("cron: store is closed");
  if (base::IsBlank(job.ID)) return base::Err("cron: empty job id");
  base::Result<db::Transaction> tx = db_->Begin();
  if (!tx) return tl::unexpected(tx.error());
  // The revision 1 in the statement and the 1 returned below must stay equal, since the caller
  // passes that number to its first Update. A taken id breaks the primary key and fails here.
  auto r =
      tx->Exec("INSERT INTO jobs (id, record, revision) VALUES (?, ?, 1)", {job.ID, base::EncodeJSON(JobToJSON(job))});
  if (!r) return tl::unexpected(r.error());
  if (base::Status st = tx->Commit(); !st) return tl::unexpected(st.error());
  return 1;
}

base::Result<std::int64_t> Store::Update(const Job& job, std::int64_t revision) {
  if (!db_) return base::Err("cron: store is closed");
  base::Result<db::Transaction> tx = db_->Begin();
  if (!tx) return tl::unexpected(tx.error());
  // Check and write are one statement, so no other writer can slip in between. With the row at 1,
  // Update(job, 1) leaves it at 2 and returns 2; a second Update(job, 1) matches no row and gets
  // ErrJobChanged, as does one for a deleted job.
  auto r = tx->Exec("UPDATE jobs SET record = ?, revision = revision + 1 WHERE id = ? AND revision = ?",
                    {base::EncodeJSON(JobToJSON(job)), job.ID, revision});
  if (!r) return tl::unexpected(r.error());
  if (r->changes == 0) return tl::unexpected(ErrJobChanged());
  if (base::Status st = tx->Commit(); !st) return tl::unexpected(st.error());
  return revision + 1;
}

// Takes no revision, so it removes the row even if another writer has changed it since it was
// read.
base::Result<bool> Store::Delete(const std::string& id) {
  if (!db_) return base::Err("cron: store is closed");
  base::Result<db::Transaction> tx = db_->Begin();
  if (!tx) return tl::unexpected(tx.error());
  auto r = tx->Exec("DELETE FROM jobs WHERE id = ?", {id});
  if (!r) return tl::unexpected(r.error());
  if (base::Status st = tx->Commit(); !st) return tl::unexpected(st.error());
  return r->changes > 0;
}

// An id without a row changes nothing and is no error, and an empty list commits an empty
// transaction. The first failing statement returns before Commit.
base::Status Store::DeleteAll(const std::vector<std::string>& ids) {
  if (!db_) return base::Err("cron: store is closed");
  base::Result<db::Transaction> tx = db_->Begin();
  if (!tx) return tl::unexpected(tx.error());
  for (const std::string& id : ids) {
    if (auto r = tx->Exec("DELETE FROM jobs WHERE id = ?", {id}); !r) return tl::unexpected(r.error());
  }
  return tx->Commit();
}

}  // namespace brindell::service::work::cron
