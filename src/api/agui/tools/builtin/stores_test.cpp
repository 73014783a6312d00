#include "api/agui/tools/builtin/stores.h"

#include "agent/event/event.h"
#include "agent/model/model.h"
#include "base/file.h"
#include "db/db.h"
#include "testing/temp_dir.h"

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
  void TearDown() override { EXPECT_TRUE(ClosePersistentStores()); }

  void ExpectClosed() {
    auto s = GetSessionService();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "agui persistent session service is not initialized");
    auto m = GetMemoryService();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "agui persistent memory service is not initialized");
  }

  testkit::TempDir dir_;
  base::Context ctx_;
};

TEST_F(PersistentStoresTest, RefusesFoldersItCannotUse) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_.path() / "file", "x"));
  struct Case {
    std::string dir, error;
  } cases[] = {
      {"", "agui persistent store data dir is empty"},
      {" \t\n", "agui persistent store data dir is empty"},
      {dir_ / "file/sub", "create agui persistent store dir: "},
  };
  for (const auto& c : cases) {
    auto st = InitPersistentStores(ctx_, c.dir);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.dir;
    ExpectClosed();
  }
}

TEST_F(PersistentStoresTest, OpensOnceClosesTwiceAndReopens) {
  ExpectClosed();
  EXPECT_TRUE(ClosePersistentStores()) << "closing before any opening is harmless";

  const fs::path data = dir_.path() / "data" / "nested";
  ASSERT_TRUE(InitPersistentStores(ctx_, "  " + data.string() + "\t"));
  EXPECT_TRUE(fs::is_regular_file(data / "persona_memory.sqlite3"));
  auto sessions = GetSessionService();
  auto memories = GetMemoryService();
  ASSERT_TRUE(sessions && memories);

  // A second opening, even of another folder, keeps the stores that are open.
  const fs::path other = dir_.path() / "other";
  ASSERT_TRUE(InitPersistentStores(ctx_, other.string()));
  EXPECT_FALSE(fs::exists(other / "persona_memory.sqlite3"));
  EXPECT_EQ(GetSessionService().value(), *sessions);
  EXPECT_EQ(GetMemoryService().value(), *memories);

  EXPECT_TRUE(ClosePersistentStores());
  ExpectClosed();
  EXPECT_TRUE(ClosePersistentStores());

  ASSERT_TRUE(InitPersistentStores(ctx_, data.string()));
  auto again = GetSessionService();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sessions);
}

TEST_F(PersistentStoresTest, RecordsOutliveAReopening) {
  const agent::session::Key key{"Brindell", "u1", "thread-1"};
  const agent::memory::UserKey who{"Brindell", "u1"};
  std::vector<std::string> ids;
  ASSERT_TRUE(InitPersistentStores(ctx_, dir_.str()));
  {
    auto memories = *GetMemoryService();
    auto added = memories->AddMemory(ctx_, who, "likes tea", {"drinks"}, "fact");
    ASSERT_TRUE(added) << added.error().message();
    std::vector<std::string> tools;
    for (const auto& t : memories->Tools()) tools.push_back(t->Declaration().name);
    EXPECT_THAT(tools, ElementsAre("memory_search", "memory_load"));

    auto sessions = *GetSessionService();
    auto s = sessions->CreateSession(ctx_, key, {});
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < 1001; ++i) {
      agent::model::Response r;
      r.object = "chat.completion";
      r.choices.push_back({.message = {.role = "assistant", .content = "m" + std::to_string(i)}});
      auto ev = agent::event::New("inv", "chat", r);
      ids.push_back(ev.id);
      ASSERT_TRUE(sessions->AppendEvent(ctx_, **s, ev));
    }
  }
  // Closing drains the background writer; the reopened store reads every event back.
  ASSERT_TRUE(ClosePersistentStores());
  ASSERT_TRUE(InitPersistentStores(ctx_, dir_.str()));
  auto s = (*GetSessionService())->GetSession(ctx_, key);
  ASSERT_TRUE(s && *s);
  auto events = (*s)->Events();
  ASSERT_EQ(events.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(events[i].id, ids[i]) << i;
  auto kept = (*GetMemoryService())->ReadMemories(ctx_, who, 0);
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
  auto st = InitPersistentStores(ctx_, dir_.str());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("create agui sqlite memory service: "));
  ExpectClosed();

  {
    auto planted = db::Database::Open(dir_ / "persona_memory.sqlite3");
    ASSERT_TRUE(planted);
    ASSERT_TRUE((*planted)->Exec("DROP VIEW memories"));
  }
  // An opening whose caller has gone fails at the memory store the same way.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  ASSERT_FALSE(InitPersistentStores(ended, dir_.str()));
  ExpectClosed();

  ASSERT_TRUE(InitPersistentStores(ctx_, dir_.str()));
  EXPECT_TRUE(GetSessionService());
  EXPECT_TRUE(GetMemoryService());
}

}  // namespace
}  // namespace brindell::api::agui::tools::builtin
