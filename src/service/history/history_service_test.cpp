/*
 * Runs the service against a real SQLite file in a temporary directory, with a started service for
 * each test. The tests go through the typed methods, the raw table and the registry, and one opens
 * a second connection to hold the write lock.
 */
#include "service/history/history_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::service::history {
namespace {

class HistoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and neighbouring tests out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("history-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    db_ = std::make_shared<shell::SQLiteService>();
    db_->Configure((dir_ / "brindell.sqlite3").string());
    svc_ = std::make_shared<HistoryService>(db_);
    ASSERT_TRUE(svc_->ServiceStartup(ctx_));
  }
  void TearDown() override {
    // The database is closed before its directory is deleted, so no open connection is left on
    // removed files.
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  base::Context ctx_;
  std::filesystem::path dir_;
  std::shared_ptr<shell::SQLiteService> db_;
  std::shared_ptr<HistoryService> svc_;
};

TEST_F(HistoryServiceTest, KeysAreTrimmedAndValuesKeptExactly) {
  ASSERT_TRUE(svc_->SetState(ctx_, "  panel.tab  ", "  models \n"));
  EXPECT_EQ(svc_->GetState(ctx_, "panel.tab").value(), "  models \n");
  ASSERT_TRUE(svc_->SetState(ctx_, "panel.tab", "chat"));
  EXPECT_EQ(svc_->GetState(ctx_, " panel.tab").value(), "chat");
  // Reads the table directly: two writes under differently padded keys must have left one row with
  // the trimmed key.
  auto rows = db_->Query("SELECT key, value FROM app_history_state");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["key"], "panel.tab");

  ASSERT_TRUE(svc_->DeleteState(ctx_, " panel.tab "));
  EXPECT_EQ(svc_->GetState(ctx_, "panel.tab").value(), "");
  EXPECT_TRUE(svc_->DeleteState(ctx_, "never.set"));
}

TEST_F(HistoryServiceTest, BlankKeysAndEndedContexts) {
  EXPECT_EQ(svc_->GetState(ctx_, "  ").error().message(), "state key is required");
  EXPECT_EQ(svc_->SetState(ctx_, "", "v").error().message(), "state key is required");
  EXPECT_TRUE(svc_->DeleteState(ctx_, " "));

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(svc_->SetState(ended, "k", "v"));
  EXPECT_FALSE(svc_->GetState(ended, "k"));
  // Reading with the live context shows that the cancelled write stored nothing.
  EXPECT_EQ(svc_->GetState(ctx_, "k").value(), "");
}

TEST_F(HistoryServiceTest, WithoutADatabaseStartupSaysSo) {
  HistoryService none(nullptr);
  EXPECT_EQ(none.ServiceStartup(ctx_).error().message(), "history sqlite service is not configured");
}

TEST_F(HistoryServiceTest, ABusyDatabaseIsRetriedThenReported) {
  // Replaces the 5000 ms set at start-up; otherwise each of the five tries could wait that long
  // before reporting busy.
  ASSERT_TRUE(db_->Execute("PRAGMA busy_timeout = 0"));
  svc_->SetRetryPause(std::chrono::milliseconds(1));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "brindell.sqlite3").c_str(), &other), SQLITE_OK);
  // The second connection now holds the write lock, so SetState fails on every try until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto st = svc_->SetState(ctx_, "k", "v");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isSQLiteBusy(st.error())) << st.error().message();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(svc_->SetState(ctx_, "k", "v"));
}

TEST_F(HistoryServiceTest, ThePanelCallsItsMethodsByName) {
  shell::ServiceRegistry reg;
  ASSERT_TRUE(reg.Register(svc_));
  // The write passes its arguments by name and the read by position, covering both forms that Arg
  // accepts.
  ASSERT_TRUE(reg.Call(ctx_, "HistoryService", "SetState", {{"key", "theme"}, {"value", "dark"}}));
  EXPECT_EQ(reg.Call(ctx_, "HistoryService", "GetState", nlohmann::json::array({"theme"})).value(), "dark");
}

}  // namespace
}  // namespace brindell::service::history
