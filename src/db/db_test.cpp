#include "db/db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace brindell::db {
namespace {

namespace fs = std::filesystem;

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side from sharing a
    // database file.
    dir_ = fs::temp_directory_path() / ("db_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a killed run may have left this very folder with tables in
    // it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File() const { return (dir_ / "test.sqlite3").string(); }

  fs::path dir_;
};

TEST_F(DBTest, ValuesRoundTripAsBoundParameters) {
  auto db = *Database::Open(":memory:");
  // The second CREATE finds t already there and does nothing, so t keeps its five columns for the
  // INSERT below.
  ASSERT_TRUE(db->ExecScript("CREATE TABLE IF NOT EXISTS t (a, b, c, d, e); CREATE TABLE IF NOT EXISTS t (x)"));
  // Text that looks like SQL stays text.
  std::string sneaky = "x'); DROP TABLE t; --";
  // 1 << 40 does not fit in 32 bits, and the blob's length is given because a plain literal would
  // end at its zero byte, leaving "a".
  auto r = db->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                    {Null(), std::int64_t{1} << 40, 2.5, sneaky, Blob{std::string("a\0b", 3)}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->changes, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  auto rows = db->Query("SELECT a, b, c, d, e FROM t WHERE d = ?", {sneaky});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Row& row = (*rows)[0];
  EXPECT_TRUE(row.IsNull(0));
  EXPECT_EQ(row.Int(1), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row.Real(2), 2.5);
  EXPECT_EQ(row.Text(3), sneaky);
  // Comparing the whole variant checks the kind as well: the same bytes returned as TEXT would not
  // be equal.
  EXPECT_EQ(row.values[4], Value(Blob{std::string("a\0b", 3)}));

  // SQLite treats an unbound placeholder as NULL and runs on, so the count has to be compared by
  // the handle.
  auto wrong = db->Query("SELECT * FROM t WHERE a = ?", {});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("1 parameters, 0 given"), std::string::npos);
  EXPECT_FALSE(db->Exec("INSERT INTO nope VALUES (1)"));
  EXPECT_FALSE(db->Exec("DELETE FROM t WHERE a = 1; DROP TABLE t")) << "a second statement is refused";
  // A trailing ";" with blanks is no second statement, and deleting no row is still a success.
  EXPECT_TRUE(db->Exec("DELETE FROM t WHERE d = ?;  ", {std::string("none")}));
  EXPECT_EQ((*db->Query("SELECT count(*) FROM t"))[0].Int(0), 1);
}

TEST_F(DBTest, AScriptIsMadeWholeOrNotAtAll) {
  auto db = *Database::Open(File());
  // The third statement fails only because the first has run, so two tables already exist when the
  // script has to be undone.
  auto failed = db->ExecScript("CREATE TABLE a (v); CREATE TABLE b (v); CREATE TABLE a (v)");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("already exists"), std::string::npos) << failed.error().message();
  // sqlite_master has a row for each table, so 0 means that neither a nor b stayed.
  EXPECT_EQ((*db->Query("SELECT count(*) FROM sqlite_master"))[0].Int(0), 0) << "the first two tables went with it";
  ASSERT_TRUE(db->ExecScript("CREATE TABLE a (v); CREATE TABLE b (v)"));
  EXPECT_EQ((*db->Query("SELECT count(*) FROM sqlite_master"))[0].Int(0), 2);
  // Inside a transaction begun by hand it is part of that one.
  ASSERT_TRUE(db->Exec("BEGIN"));
  // SQLite refuses a BEGIN inside a transaction, so the script must join the open one. If it also
  // committed, the ROLLBACK would come too late and the count would be 3.
  ASSERT_TRUE(db->ExecScript("CREATE TABLE c (v)"));
  ASSERT_TRUE(db->Exec("ROLLBACK"));
  EXPECT_EQ((*db->Query("SELECT count(*) FROM sqlite_master"))[0].Int(0), 2) << "rolled back with the transaction";
}

TEST_F(DBTest, ATableNamesItsColumnsEvenWithoutRows) {
  auto db = *Database::Open(":memory:");
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (k TEXT, n INTEGER); INSERT INTO t VALUES ('a', 1)"));
  auto table = db->QueryTable("SELECT n AS count, k FROM t WHERE k = ?", {std::string("a")});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->columns, (std::vector<std::string>{"count", "k"}));
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(table->rows[0].values, (std::vector<Value>{std::int64_t{1}, std::string("a")}));
  // The only row has n = 1, so nothing matches and the column name cannot come from a row.
  auto none = db->QueryTable("SELECT k FROM t WHERE n > 5");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->columns, std::vector<std::string>{"k"});
  EXPECT_TRUE(none->rows.empty());
  EXPECT_FALSE(db->QueryTable("SELECT k FROM t WHERE n = ?")) << "a parameter left unbound";
}

TEST_F(DBTest, TransactionsCommitOrRollBackWhenDropped) {
  // Write-ahead logging needs a file; an in-memory database would not report "wal" below.
  auto db = *Database::Open(File(), {.busy_timeout = kFrameworkBusyTimeout, .wal = true});
  ASSERT_TRUE(db->ExecScript("CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
  {
    // The result owns the transaction, so leaving the block rolls it back and also frees the
    // connection, which the next Begin has to lock.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {std::int64_t{1}}));
  }  // dropped: rolled back
  {
    auto tx = *db->Begin();
    ASSERT_TRUE(tx.Exec("INSERT INTO t VALUES (?)", {std::int64_t{2}}));
    // The count is 1, its own uncommitted 2, since the earlier 1 was rolled back. It must go
    // through tx: db->Query would wait for the lock this thread holds.
    auto inside = tx.Query("SELECT count(*) FROM t");
    ASSERT_TRUE(inside);
    EXPECT_EQ((*inside)[0].Int(0), 1);
    ASSERT_TRUE(tx.Commit());
    EXPECT_FALSE(tx.Exec("INSERT INTO t VALUES (3)"));
  }
  auto rows = *db->Query("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int(0), 2);
  auto mode = *db->Query("PRAGMA journal_mode");
  EXPECT_EQ(mode[0].Text(0), "wal");
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE(db->Query("SELECT 1"));
}

// A logged transaction turns syncing off for itself alone: whichever way it
// ends, the next statement or transaction syncs its commit again.
TEST_F(DBTest, OnlyALoggedTransactionOnAWriteAheadLogSkipsTheSync) {
  struct Case {
    const char* name;
    bool wal;
    Durability durability;
    bool commit;
    std::int64_t inside;  // PRAGMA synchronous inside the transaction: 1 NORMAL, 2 FULL
  };
  const Case cases[] = {
      {"logged commit with WAL", true, Durability::kLogged, true, 1},
      {"logged rollback with WAL", true, Durability::kLogged, false, 1},
      {"synced commit with WAL", true, Durability::kSynced, true, 2},
      {"logged commit without WAL", false, Durability::kLogged, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Write-ahead logging is recorded in the database file, so a case without it needs a new file,
    // as does the plain CREATE TABLE.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = *Database::Open(File(), {.wal = c.wal});
    ASSERT_TRUE(db->ExecScript("CREATE TABLE t (v INTEGER)"));
    {
      auto tx = db->Begin(c.durability);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
      EXPECT_EQ((*tx->Query("PRAGMA synchronous"))[0].Int(0), c.inside);
      ASSERT_TRUE(c.commit ? tx->Commit() : tx->Rollback());
    }
    EXPECT_EQ((*db->Query("PRAGMA synchronous"))[0].Int(0), 2) << "the connection syncs again";
    EXPECT_EQ((*db->Query("SELECT count(*) FROM t"))[0].Int(0), c.commit ? 1 : 0);
    {
      // Neither Commit nor Rollback is called here, so the destructor alone has to restore
      // syncing.
      auto dropped = *db->Begin(c.durability);
      ASSERT_TRUE(dropped.Exec("INSERT INTO t VALUES (2)"));
    }
    EXPECT_EQ((*db->Query("PRAGMA synchronous"))[0].Int(0), 2) << "a dropped transaction gives it back synced too";
  }
}

// What a logged commit has written survives a kill -9 right after it.
TEST_F(DBTest, ALoggedCommitSurvivesTheProcessBeingKilled) {
  {
    // The parent's handle is closed before the fork, because an SQLite connection must not be
    // carried into a child process.
    auto db = *Database::Open(File(), {.wal = true});
    ASSERT_TRUE(db->ExecScript("CREATE TABLE t (v INTEGER)"));
  }
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto db = Database::Open(File(), {.wal = true});
    if (!db) ::_exit(2);
    auto tx = (*db)->Begin(Durability::kLogged);
    // The child leaves through _exit, which skips the parent's copied test state and destructors.
    // Its codes tell a failed open, 2, from a failed write, 3.
    if (!tx || !tx->Exec("INSERT INTO t VALUES (7)") || !tx->Commit()) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The raw wait status is printed: an exit with code 3 shows as 768, which is 3 << 8.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child failed before the kill: " << status;
  auto db = *Database::Open(File(), {.wal = true});
  auto rows = *db->Query("SELECT v FROM t");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Int(0), 7);
}

// Two handles on one file, each written by several threads, some in
// transactions: with the busy timeout nothing is lost and no write fails.
TEST_F(DBTest, TwoHandlesUnderConcurrentWritersLoseNothing) {
  Options opts{.busy_timeout = kFrameworkBusyTimeout, .wal = true};
  auto a = *Database::Open(File(), opts);
  // The handles do not share a mutex, so between them only SQLite's file lock and the busy timeout
  // order the writes.
  auto b = *Database::Open(File(), opts);
  ASSERT_TRUE(a->ExecScript("CREATE TABLE IF NOT EXISTS t (w INTEGER, i INTEGER)"));
  ASSERT_TRUE(b->ExecScript("CREATE TABLE IF NOT EXISTS t (w INTEGER, i INTEGER)"));
  constexpr int kWriters = 6;
  constexpr int kEach = 60;
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so failures and the rows are read after the last
    // write.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Database& db = w % 2 == 0 ? *a : *b;
        for (int i = 0; i < kEach; ++i) {
          // Of each thread's 60 rows, the 20 with i divisible by 3 go through a transaction and 40
          // through plain statements.
          if (i % 3 == 0) {
            auto tx = db.Begin();
            if (!tx || !tx->Exec("INSERT INTO t VALUES (?, ?)", {std::int64_t{w}, std::int64_t{i}}) || !tx->Commit()) {
              ++failures;
            }
          } else if (!db.Exec("INSERT INTO t VALUES (?, ?)", {std::int64_t{w}, std::int64_t{i}})) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // i stays below 1000, so w * 1000 + i is unique for each write: w 5 and i 59 give 5059. Both
  // counts being 360 means no row lost and none doubled.
  auto rows = *a->Query("SELECT count(*), count(DISTINCT w * 1000 + i) FROM t");
  EXPECT_EQ(rows[0].Int(0), kWriters * kEach);
  EXPECT_EQ(rows[0].Int(1), kWriters * kEach);
}

// Statements are kept prepared between runs: a kept one follows the schema
// as it changes, a failed one leaves nothing behind, and none keeps a read
// lock that would stop another handle from checkpointing the file.
TEST_F(DBTest, KeptStatementsFollowTheSchemaAndHoldNoLocks) {
  Options opts{.busy_timeout = kFrameworkBusyTimeout, .wal = true};
  auto a = *Database::Open(File(), opts);
  ASSERT_TRUE(a->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER)"));
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  ASSERT_TRUE(a->Exec(insert, {std::string("a"), std::int64_t{1}}));
  // The same text runs again, so a kept statement has to take new values and then recover from
  // this failure for the runs below.
  auto dup = a->Exec(insert, {std::string("a"), std::int64_t{2}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE"), std::string::npos) << dup.error().message();
  {
    auto tx = *a->Begin();
    EXPECT_FALSE(tx.Exec(insert, {std::string("a"), std::int64_t{3}}));
    // The refused duplicate undoes only itself; the transaction stays open and its next insert is
    // committed.
    ASSERT_TRUE(tx.Exec(insert, {std::string("b"), std::int64_t{4}}));
    ASSERT_TRUE(tx.Commit());
  }
  auto all = a->QueryTable("SELECT * FROM t ORDER BY k");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->columns.size(), 2u);
  EXPECT_EQ(all->rows.size(), 2u);

  // The table changes under the kept statements.
  ASSERT_TRUE(a->ExecScript("DROP TABLE t; CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, note TEXT)"));
  all = a->QueryTable("SELECT * FROM t ORDER BY k");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->columns, (std::vector<std::string>{"k", "n", "note"}));
  EXPECT_TRUE(all->rows.empty());
  EXPECT_FALSE(a->Exec(insert, {std::string("c"), std::int64_t{5}})) << "three columns now";

  // More distinct statements than are kept, each run twice, all answer right.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      // i is part of the text and round is bound, so round 1 repeats 200 texts with a new value: i
      // 7 gives 8. An old binding would still answer 7.
      auto rows = a->Query("SELECT ? + " + std::to_string(i), {std::int64_t{round}});
      ASSERT_TRUE(rows);
      ASSERT_EQ((*rows)[0].Int(0), round + i);
    }
  }

  // A finished read holds no read lock: the other handle's checkpoint
  // empties the whole log.
  ASSERT_TRUE(a->Exec("INSERT INTO t VALUES ('x', 1, NULL), ('y', 2, NULL)"));
  ASSERT_TRUE(a->Query("SELECT k FROM t"));
  auto b = *Database::Open(File(), opts);
  auto ck = b->Query("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ck) << ck.error().message();
  EXPECT_EQ((*ck)[0].Int(0), 0) << "the checkpoint was blocked";
  EXPECT_EQ((*ck)[0].Int(1), (*ck)[0].Int(2)) << "not every page was checkpointed";
}

TEST(TablePrefixTest, OnlyLettersDigitsAndUnderscore) {
  for (std::string ok : {"", "app_", "A1_b2"}) EXPECT_TRUE(CheckTablePrefix(ok)) << ok;
  // "é" is made of UTF-8 bytes outside ASCII, so it fails whatever the locale calls a letter.
  for (std::string bad : {"a b", "x;", "t-", "sessions\"", "é"}) EXPECT_FALSE(CheckTablePrefix(bad)) << bad;
}

TEST(TimeTest, NanosecondsRoundTrip) {
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(FromNano(ToNano(now)), now);
  // For whole numbers, greater than t - 1 means t or later, so two readings in the same nanosecond
  // pass.
  EXPECT_GT(NowNano(), ToNano(now) - 1);
}

}  // namespace
}  // namespace brindell::db
