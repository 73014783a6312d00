/*
 * Exercises the store against real SQLite files in temporary folders. Jobs are built through the
 * normaliser, written through one Store and read back, often through a second one opened on the
 * same folder. Raw handles go round the Store to plant rows or versions it would not write itself,
 * and to see what is left in the file. The last tests spoil the file and expect opening to succeed
 * with an empty store and the old file kept under another name.
 */
#include "service/work/cron/job/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "service/work/cron/job/test_util.h"

#include "base/file.h"
#include "db/db.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::cron {
namespace {

namespace fs = std::filesystem;

// Passed to the loads and to the expected values alike, so normalisation at load time gives the
// same result on both sides.
const base::Time kNow = T("2025-01-15T10:00:00+01:00");

// Runs the input through normalizeNewJob as created an hour before kNow, less half a second. The
// id is set afterwards, so each test knows its row key and the order in which the rows load.
Job Normalized(std::string id, Schedule schedule) {
  Job in;
  in.Name = "digest " + id;
  in.Message = "summarise the day";
  in.UserID = "local-1000";
  in.Schedule = std::move(schedule);
  Job j = *normalizeNewJob(&in, T("2025-01-15T09:00:00.5+01:00"));
  j.ID = std::move(id);
  return j;
}

// Fills the policy, counters, delivery, profile, origin and last-run fields with non-default
// values, so that one dropped by the JSON round trip shows as a difference. A new Job field needs
// a value here to be covered.
Job Full() {
  Job j = Normalized("b-full", Schedule{.Kind = "cron", .CronExpr = "0 9 * * 1-5", .Timezone = "Asia/Shanghai"});
  j.Policy = ExecutionPolicy{10, T("2026-01-01T00:00:00+08:00"), "replace"};
  j.Stats = ExecutionStats{4, 2, 1, 1};
  j.TimeoutSec = 300;
  j.Delivery = outbound::DeliveryTarget{"telegram", "chat:42"};
  j.Profile = RuntimeProfileRef{"p1", "v2", "work", "telegram", "t1", "s1"};
  j.CreatedBy = std::string(kCreatedByModel);
  j.Conversation = "web-7";
  j.LastRunAt = T("2025-01-14T09:00:00.123456789+08:00");
  j.LastStatus = "delivery_failed";
  j.LastError = "outbound: unsupported channel: telegram";
  j.LastOutput = "Ready — ✓";
  return j;
}

// Masks off the file type bits, leaving the permission bits to compare with 0700 or 0600.
int Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A raw handle on the store's file, as another tool or an older program would have it.
std::shared_ptr<db::Database> Raw(const std::string& path) { return *db::Database::Open(path); }

TEST(Store, JobsSurviveReopeningWithEveryField) {
  testkit::TempDir dir;
  const Job full = Full();
  const Job every = Normalized("a-every", Schedule{.Kind = "every", .EveryMS = 1500});
  {
    // This block closes the first store before the second opens, so the jobs below come from the
    // file and not from memory.
    auto store = Store::Open(dir.str());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(*(*store)->Insert(full), 1);
    EXPECT_EQ(*(*store)->Insert(every), 1);
    ASSERT_TRUE((*store)->Close());
  }
  auto store = Store::Open(dir.str());
  ASSERT_TRUE(store) << store.error().message();
  auto loaded = (*store)->loadJobs(kNow);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 2u);
  // Inserted second but loaded first, because rows come back by id and "a-every" sorts before
  // "b-full".
  EXPECT_EQ((*loaded)[0].job, *normalizeLoadedJob(&every, kNow));
  EXPECT_EQ((*loaded)[1].job, *normalizeLoadedJob(&full, kNow));
  // Compared as text, which pins the nine fractional digits and the +08:00 offset as well as the
  // instant.
  EXPECT_EQ((*loaded)[1].job.LastRunAt->FormatRFC3339Nano(), "2025-01-14T09:00:00.123456789+08:00");
  EXPECT_EQ((*loaded)[1].revision, 1);

  EXPECT_EQ(Mode(dir.path() / "cron"), 0700);
  EXPECT_EQ(Mode(dir.path() / "cron" / "jobs.sqlite3"), 0600);
}

// A row written before jobs carried their origin is the person's job.
TEST(Store, ARecordWithoutAnOriginReadsAsThePersons) {
  testkit::TempDir dir;
  auto store = *Store::Open(dir.str());
  // Planted through a second connection while the store is open; the record has no created_by key.
  ASSERT_TRUE(Raw(store->Path())
                  ->Exec("INSERT INTO jobs (id, record, revision) VALUES ('old', '{\"id\":\"old\",\"enabled\":true,"
                         "\"schedule\":{\"kind\":\"every\",\"every\":\"1h\"},\"message\":\"digest\","
                         "\"user_id\":\"u1\",\"created_at\":\"2025-01-01T00:00:00Z\","
                         "\"updated_at\":\"2025-01-01T00:00:00Z\"}', 3)"));
  auto loaded = store->loadJobs(kNow);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().job.Message, "digest");
  EXPECT_EQ(loaded->front().job.CreatedBy, kCreatedByPerson);
  EXPECT_EQ(loaded->front().job.Conversation, "");
  // The person's origin is left out again when the job is written, so such a record does not gain
  // the key by being loaded and saved.
  EXPECT_FALSE(JobToJSON(loaded->front().job).contains("created_by"));
}

// Follows one row through its revisions: insert gives 1, an update at 1 gives 2, and another
// update at 1 is stale and must leave the name "second" in place.
TEST(Store, WritesAreConditionalOnTheRevision) {
  testkit::TempDir dir;
  auto store = *Store::Open(dir.str());
  Job j = Normalized("a", Schedule{.Kind = "every", .Every = "1h"});
  ASSERT_EQ(*store->Insert(j), 1);
  EXPECT_FALSE(store->Insert(j));  // the id is taken

  j.Name = "second";
  EXPECT_EQ(*store->Update(j, 1), 2);
  j.Name = "stale";
  base::Result<std::int64_t> stale = store->Update(j, 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrJobChanged()));
  EXPECT_EQ(store->loadJobs(kNow)->front().job.Name, "second");

  EXPECT_TRUE(*store->Delete("a"));
  // Deleting a missing row is a successful call that answers false, not an error.
  EXPECT_FALSE(*store->Delete("a"));
  // Revision 2 was the right one, yet the row is gone, so the update reports the same error as a
  // stale one.
  EXPECT_TRUE(base::Is(store->Update(j, 2).error(), ErrJobChanged()));
  EXPECT_TRUE(store->loadJobs(kNow)->empty());
}

TEST(Store, RunningLoadsIdleAndInvalidRowsStayUntouched) {
  testkit::TempDir dir;
  auto store = *Store::Open(dir.str());
  Job running = Normalized("a-running", Schedule{.Kind = "every", .Every = "1h"});
  running.LastStatus = "running";
  Job empty = Normalized("b-empty", Schedule{.Kind = "every", .Every = "1h"});
  // Emptied after normalising. Insert does not validate the message, so the row is stored and it
  // is the load that rejects it.
  empty.Message = "";
  ASSERT_TRUE(store->Insert(running));
  ASSERT_TRUE(store->Insert(empty));
  const std::string path = store->Path();
  ASSERT_TRUE(Raw(path)->Exec("INSERT INTO jobs (id, record, revision) VALUES ('c-garbage', '{not json', 7)"));

  auto loaded = store->loadJobs(kNow);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->front().job.ID, "a-running");
  EXPECT_EQ(loaded->front().job.LastStatus, "idle");

  // Of the three rows one loaded, but all three must still be in the file, the garbage one at its
  // planted revision 7.
  auto rows = Raw(path)->Query("SELECT id, revision FROM jobs ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].Text(0), "b-empty");
  EXPECT_EQ((*rows)[2].Text(0), "c-garbage");
  EXPECT_EQ((*rows)[2].Int(1), 7);
}

// A store this build cannot take stops nothing: it is set aside whole.
TEST(Store, NewerStoreVersionIsSetAsideAndAnEmptyStoreStarts) {
  testkit::TempDir dir;
  // The temporary Store is destroyed at the end of this expression, which closes the file before
  // the raw handle opens it.
  ASSERT_TRUE((*Store::Open(dir.str()))->Insert(Normalized("a", Schedule{.Kind = "every", .Every = "1h"})));
  const std::string path = dir / "cron/jobs.sqlite3";
  EXPECT_EQ(Raw(path)->Query("PRAGMA user_version")->front().Int(0), 1);
  // One above the version this store writes, so the check in Prepare refuses the file.
  ASSERT_TRUE(Raw(path)->Exec("PRAGMA user_version = 2"));
  auto store = Store::Open(dir.str());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->loadJobs(kNow)->empty());
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "cron")) {
    if (!base::HasPrefix(e.path().filename().string(), "jobs.sqlite3.bad-")) continue;
    ++aside;
    // The raw handle skips the version check, which shows that the job in the renamed file can
    // still be read.
    EXPECT_EQ(Raw(e.path().string())->Query("SELECT id FROM jobs")->size(), 1u);
  }
  EXPECT_EQ(aside, 1);
}

TEST(Store, DamagedFileIsMovedAsideAndAnEmptyStoreStarts) {
  testkit::TempDir dir;
  // Store::Open has not run yet, so the folder must be made by hand before the junk is written.
  fs::create_directories(dir.path() / "cron");
  const std::string path = dir / "cron/jobs.sqlite3";
  const std::string junk(8192, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(path, junk, 0600));

  auto store = Store::Open(dir.str());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->loadJobs(kNow)->empty());
  ASSERT_TRUE((*store)->Insert(Normalized("a", Schedule{.Kind = "every", .Every = "1h"})));

  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "cron")) {
    std::string name = e.path().filename().string();
    if (!base::HasPrefix(name, "jobs.sqlite3.bad-")) continue;
    ++aside;
    // The renamed file must hold the same bytes as the junk, so nothing was repaired or truncated
    // on the way.
    EXPECT_EQ(*base::ReadFile(e.path()), junk);
  }
  EXPECT_EQ(aside, 1);
}

TEST(Store, DamagedPagesAreFoundAtOpening) {
  testkit::TempDir dir;
  {
    auto store = *Store::Open(dir.str());
    Job j = Full();
    // Forty records of at least 1500 bytes come to some 60000 bytes, well past the 16384 the size
    // check below asks for.
    j.LastOutput = std::string(1500, 'o');
    for (int i = 0; i < 40; ++i) {
      j.ID = fmt::format("job-{:02}", i);
      ASSERT_TRUE(store->Insert(j));
    }
  }
  const std::string path = dir / "cron/jobs.sqlite3";
  ASSERT_GT(fs::file_size(path), 4u * 4096);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 8192 to 12287 and leaves the SQLite header at the start intact. The file
    // still looks like a database, so the damage has to be found by the integrity check in
    // Prepare.
    f.seekp(2 * 4096);
    const std::string junk(4096, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto store = Store::Open(dir.str());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->loadJobs(kNow)->empty());
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "cron")) {
    // The bool adds as 0 or 1, so this counts the matching names.
    aside += base::HasPrefix(e.path().filename().string(), "jobs.sqlite3.bad-");
  }
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace brindell::service::work::cron
