// The job store: the SQLite file "jobs.sqlite3" in the folder "cron" of the
// work runtime's state folder, one row per job with its JSON record and a
// revision that every write raises, so the job service can write a job only
// when nobody changed it since it was read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/stores.h"
#include "base/text/time.h"
#include "service/work/cron/job/job.h"

namespace brindell::db {
class Database;
}

namespace brindell::service::work::cron {

inline constexpr std::string_view kStoreFolder = base::stores::FolderOf(base::stores::kJobs.path);
inline constexpr std::string_view kStoreFile = base::stores::NameOf(base::stores::kJobs.path);

// What a conditional write of a job that is not stored, or no longer at the
// revision read, fails with; test for it with base::Is.
const base::Error& ErrJobChanged();

// One loaded job and the revision of its row.
struct StoredJob {
  Job job;
  std::int64_t revision = 0;
  // The row said "running" before normalisation made it "idle": another
  // service may be running the job right now.
  bool was_running = false;
};

class Store {
 public:
  // Opens (creating) state_dir/cron/jobs.sqlite3: folder 0700, file 0600,
  // store version 1. A file that cannot be opened as the store (SQLite finds
  // it corrupt or not a database, or its version is newer) is set aside as
  // "jobs.sqlite3.bad-<time>" with its journals and a new one started
  // (workOpenStore); a busy one is not.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& state_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every job that decodes and normalises (normalizeLoadedJob at now), by
  // id; the others are logged, skipped and left in the file as they are.
  base::Result<std::vector<StoredJob>> loadJobs(base::Time now);
  // One job as loadJobs reads it; none when its row is absent or invalid.
  base::Result<std::optional<StoredJob>> loadJob(const std::string& id, base::Time now);
  // Adds a job under its id; its revision is 1. An existing id fails.
  base::Result<std::int64_t> Insert(const Job& job);
  // Writes the job when its row is still at revision; gives the new revision.
  base::Result<std::int64_t> Update(const Job& job, std::int64_t revision);
  // Removes the job's row; false when there was none.
  base::Result<bool> Delete(const std::string& id);
  // Removes the rows of all ids in one transaction: all of them or none.
  base::Status DeleteAll(const std::vector<std::string>& ids);
  base::Status Close();

  const std::string& Path() const { return path_; }

 private:
  Store(std::shared_ptr<db::Database> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

  std::shared_ptr<db::Database> db_;
  std::string path_;
};

}  // namespace brindell::service::work::cron
