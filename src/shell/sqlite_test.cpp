/*
 * Runs SQLiteService against a real file in a temporary folder: first the way values travel from
 * JSON to SQLite and back, then the failing calls and reopening after a shutdown.
 */
#include "shell/sqlite.h"

#include "shell/window/test_util.h"

#include <gtest/gtest.h>

namespace brindell::shell {
namespace {

using nlohmann::json;

TEST(SQLiteService, ParametersRowsAndTypes) {
  testkit::TempHome home;
  SQLiteService db;
  // The "data" folder does not exist yet; the first Execute has to make it.
  db.Configure((home.root() / "data" / "brindell.sqlite3").string());
  ASSERT_TRUE(db.Execute("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, f REAL, b INTEGER, x)"));
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", {"a", 3, 1.5, true, nullptr}));
  // Text that looks like SQL stays a value.
  const std::string sneaky = "b'); DROP TABLE t; --";
  // f and b are not named here, so they come back as null, while the object bound to x comes back
  // as its JSON text.
  ASSERT_TRUE(db.Execute("INSERT INTO t (k, n, x) VALUES (?, ?, ?)", {sneaky, -7, json{{"j", 1}}}));

  auto rows = db.Query("SELECT k, n, f, b, x FROM t ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (json{{"k", sneaky}, {"n", -7}, {"f", nullptr}, {"b", nullptr}, {"x", R"({"j":1})"}}));
  // SQLite has no boolean type: the true that was bound returns as 1.
  EXPECT_EQ((*rows)[1], (json{{"k", "a"}, {"n", 3}, {"f", 1.5}, {"b", 1}, {"x", nullptr}}));

  auto one = db.Query("SELECT n FROM t WHERE k = ?", {"a"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<json>{json{{"n", 3}}}));
}

TEST(SQLiteService, ErrorsAndReopening) {
  testkit::TempHome home;
  SQLiteService db;
  EXPECT_FALSE(db.Execute("SELECT 1"));  // no file configured
  db.Configure((home.root() / "x.sqlite3").string());
  EXPECT_FALSE(db.Execute("NOT SQL"));
  EXPECT_FALSE(db.Execute("SELECT ?", {}));  // a parameter left unbound
  // One value too many is an error, just like one too few above.
  EXPECT_FALSE(db.Execute("SELECT 1", {1}));
  ASSERT_TRUE(db.Execute("CREATE TABLE t (v)"));
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?)", {"kept"}));
  // Closes the file but keeps the path, so the query below reopens it and finds the stored row.
  db.OnShutdown();
  auto rows = db.Query("SELECT v FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<json>{json{{"v", "kept"}}}));
  // The service is registered as a frontend service, yet Execute must not be found by name from
  // the page.
  EXPECT_TRUE(db.FindMethod("Execute") == nullptr);
}

}  // namespace
}  // namespace brindell::shell
