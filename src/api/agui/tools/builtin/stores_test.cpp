/*
 * Runs PersistentStores against real SQLite files in a temporary folder, through both the direct
 * and the background opening. The tests follow a store from opening through use to closing, then
 * open the same folder again to see what was kept and that nothing still holds the file. Failures
 * are forced with a path that cannot become a folder, a planted view and a cancelled context, and
 * are told apart by their message prefixes.
 */
#include "api/agui/tools/builtin/stores.h"

#include "agent/event/event.h"
#include "agent/model/model.h"
#include "base/file.h"
#include "db/db.h"
#include "testing/common/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brindell::api::agui::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class PersistentStoresTest : public ::testing::Test {
 protected:
  // Holds only after a successful opening: Sessions() and Memory() check Opened() first, so a
  // failed opening would give its own error instead of these messages.
  static void ExpectClosed(const PersistentStores& stores) {
    auto s = stores.Sessions();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "agui persistent session service is not initialized");
    auto m = stores.Memory();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "agui persistent memory service is not initialized");
  }

  testkit::TempDir dir_;
  // A background opening keeps a reference to this context. As a fixture member it outlives the
  // stores local to a test, whose destructor waits for the thread.
  base::Context ctx_;
};

TEST_F(PersistentStoresTest, RefusesFoldersItCannotUse) {
  // A regular file in the middle of the path makes creating "file/sub" fail.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "file", "x"));
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"", "agui persistent store data dir is empty"},
      {" \t\n", "agui persistent store data dir is empty"},
      {dir_ / "file/sub", "create agui persistent store dir: "},
  };
  for (const auto& c : cases) {
    auto opened = PersistentStores::Open(ctx_, c.dir);
    ASSERT_FALSE(opened) << c.dir;
    // A substring match, because the folder error goes on with the cause after its prefix.
    EXPECT_THAT(opened.error().message(), HasSubstr(c.error)) << c.dir;
  }
}

TEST_F(PersistentStoresTest, OpenedInTheBackgroundTheyWaitForTheOpening) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "file", "x"));
  // A folder it cannot use: every call reports the opening's failure.
  auto failed = PersistentStores::OpenInBackground(ctx_, dir_ / "file/sub");
  auto st = failed->Opened();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("create agui persistent store dir: "));
  ASSERT_FALSE(failed->Sessions());
  // The opening's status sits in a shared future, so each call reads the same error again.
  EXPECT_EQ(failed->Sessions().error().message(), st.error().message());
  ASSERT_FALSE(failed->Memory());
  EXPECT_TRUE(failed->Close()) << "nothing was opened, so nothing fails to close";

  // The first call waits for the opening, whichever it is.
  auto stores = PersistentStores::OpenInBackground(ctx_, dir_ / "data");
  auto sessions = stores->Sessions();
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_TRUE(stores->Opened());
  EXPECT_TRUE(stores->Memory());
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "data" / "persona_memory.sqlite3"));
  EXPECT_TRUE(stores->Close());
  ExpectClosed(*stores);
  // Dropped before anything asked for it, the opening is waited for.
  { auto dropped = PersistentStores::OpenInBackground(ctx_, dir_ / "other"); }
  // The closing brace above is the synchronisation point: the destructor waits for the opening, so
  // the file must exist by now.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "other" / "persona_memory.sqlite3"));
}

TEST_F(PersistentStoresTest, OpensClosesTwiceAndReopens) {
  const fs::path data = dir_.path() / "data" / "nested";
  // The padding must be trimmed off, and both "data" and "nested" are missing and have to be
  // created.
  auto opened = PersistentStores::Open(ctx_, "  " + data.string() + "\t");
  ASSERT_TRUE(opened) << opened.error().message();
  PersistentStores& stores = **opened;
  EXPECT_TRUE(fs::is_regular_file(data / "persona_memory.sqlite3"));
  auto sessions = stores.Sessions();
  ASSERT_TRUE(sessions && stores.Memory());

  EXPECT_TRUE(stores.Close());
  ExpectClosed(stores);
  EXPECT_TRUE(stores.Close()) << "closing closed stores does nothing";

  auto again = PersistentStores::Open(ctx_, data.string());
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->Sessions());
  // The first store is still held by sessions, so its address cannot be reused and differing
  // pointers prove a new store.
  EXPECT_NE((*again)->Sessions().value(), *sessions);
}

TEST_F(PersistentStoresTest, RecordsOutliveAReopening) {
  const agent::session::Key key{"Brindell", "u1", "thread-1"};
  const agent::memory::UserKey who{"Brindell", "u1"};
  std::vector<std::string> ids;
  {
    auto opened = PersistentStores::Open(ctx_, dir_.str());
    ASSERT_TRUE(opened);
    auto memories = *(*opened)->Memory();
    auto added = memories->AddMemory(ctx_, who, "likes tea", {"drinks"}, "fact");
    ASSERT_TRUE(added) << added.error().message();
    std::vector<std::string> tools;
    for (const auto& t : memories->Tools()) tools.push_back(t->Declaration().name);
    // Six tools are switched explicitly when the store opens; just the search and load ones are
    // on.
    EXPECT_THAT(tools, ElementsAre("memory_search", "memory_load"));

    auto sessions = *(*opened)->Sessions();
    auto s = sessions->CreateSession(ctx_, key, {});
    ASSERT_TRUE(s) << s.error().message();
    // The session store is opened with an event_limit of 0, and all 1001 events are expected back
    // in the order appended.
    for (int i = 0; i < 1001; ++i) {
      agent::model::Response r;
      r.object = "chat.completion";
      r.choices.push_back({.message = {.role = "assistant", .content = "m" + std::to_string(i)}});
      auto ev = agent::event::New("inv", "chat", r);
      ids.push_back(ev.id);
      ASSERT_TRUE(sessions->AppendEvent(ctx_, **s, ev));
    }
    // Closing drains the background writer; the reopened store reads every event back.
    ASSERT_TRUE((*opened)->Close());
  }
  auto reopened = PersistentStores::Open(ctx_, dir_.str());
  ASSERT_TRUE(reopened);
  auto s = (*(*reopened)->Sessions())->GetSession(ctx_, key);
  ASSERT_TRUE(s && *s);
  auto events = (*s)->Events();
  // Must stop here on a mismatch, since the loop indexes events by the positions in ids.
  ASSERT_EQ(events.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(events[i].id, ids[i]) << i;
  auto kept = (*(*reopened)->Memory())->ReadMemories(ctx_, who, 0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].memory.memory, "likes tea");
}

TEST_F(PersistentStoresTest, AFailingMemoryStoreClosesTheSessionStore) {
  // A view where the memory table belongs: the memory store cannot index it.
  {
    auto planted = db::Database::Open(dir_ / "persona_memory.sqlite3");
    ASSERT_TRUE(planted);
    ASSERT_TRUE((*planted)->Exec("CREATE VIEW memories AS SELECT 1 AS one"));
  }
  auto failed = PersistentStores::Open(ctx_, dir_.str());
  ASSERT_FALSE(failed);
  // This prefix shows that the session store had already opened, so the failure path had to close
  // it.
  EXPECT_THAT(failed.error().message(), HasSubstr("create agui sqlite memory service: "));

  {
    auto planted = db::Database::Open(dir_ / "persona_memory.sqlite3");
    ASSERT_TRUE(planted);
    ASSERT_TRUE((*planted)->Exec("DROP VIEW memories"));
  }
  // An opening whose caller has gone fails at the memory store the same way.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // The context is checked only after the memory store has been created, so here both stores are
  // open and must be closed again.
  ASSERT_FALSE(PersistentStores::Open(ended, dir_.str()));

  // Nothing of the failed openings holds the file: it opens whole.
  auto opened = PersistentStores::Open(ctx_, dir_.str());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE((*opened)->Sessions());
  EXPECT_TRUE((*opened)->Memory());
}

}  // namespace
}  // namespace brindell::api::agui::tools::builtin
