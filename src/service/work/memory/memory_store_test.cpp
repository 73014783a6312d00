// The work memory store in a temporary folder, with the framework's SQLite
// memory service behind a wrapper that can refuse its calls.
#include "service/work/memory/memory_store.h"

#include "agent/memory/sqlite/sqlite.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "service/work/workspace/identity.h"
#include "service/work/workspace/store_open.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace memory = agent::memory;

// The real framework service, with a switch to refuse the next add, update or delete.
class RefusingMemoryService : public memory::Service {
 public:
  explicit RefusingMemoryService(std::shared_ptr<memory::Service> real) : real_(std::move(real)) {}

  std::optional<base::Error> refuse;  // the next add, update or delete fails with it

  base::Result<std::string> AddMemory(const base::Context& ctx, const memory::UserKey& key, const std::string& content,
                                      const std::vector<std::string>& topics, const std::string& kind) override {
    if (auto e = Take()) return tl::unexpected(*e);
    return real_->AddMemory(ctx, key, content, topics, kind);
  }
  base::Result<std::string> UpdateMemory(const base::Context& ctx, const memory::UserKey& key, const std::string& id,
                                         const std::string& content, const std::vector<std::string>& topics,
                                         const std::string& kind) override {
    if (auto e = Take()) return tl::unexpected(*e);
    return real_->UpdateMemory(ctx, key, id, content, topics, kind);
  }
  base::Status DeleteMemory(const base::Context& ctx, const memory::UserKey& key, const std::string& id) override {
    if (auto e = Take()) return tl::unexpected(*e);
    return real_->DeleteMemory(ctx, key, id);
  }
  base::Status ClearMemories(const base::Context& ctx, const memory::UserKey& key) override {
    return real_->ClearMemories(ctx, key);
  }
  base::Result<std::vector<memory::Entry>> ReadMemories(const base::Context& ctx, const memory::UserKey& key,
                                                        int limit) override {
    return real_->ReadMemories(ctx, key, limit);
  }
  base::Result<std::vector<memory::Entry>> SearchMemories(const base::Context& ctx, const memory::UserKey& key,
                                                          const memory::SearchOptions& options) override {
    return real_->SearchMemories(ctx, key, options);
  }
  std::vector<std::shared_ptr<agent::tool::Tool>> Tools() override { return {}; }
  base::Status EnqueueAutoMemoryJob(const base::Context&, const agent::session::Session&) override {
    return base::Ok();
  }
  base::Status Close() override { return real_->Close(); }

 private:
  std::optional<base::Error> Take() {
    auto e = std::move(refuse);
    refuse.reset();
    return e;
  }
  std::shared_ptr<memory::Service> real_;
};

constexpr const char* kUser = "local-x";

class WorkMemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Open(kUser); }

  std::shared_ptr<workMemoryStore> Open(const std::string& user) {
    auto store = newWorkMemoryStoreWith(tmp_.str(), user, nullptr, false, [this](std::shared_ptr<db::Database> h) {
      auto real = memory::NewSQLiteService(std::move(h));
      if (!real) return base::Result<std::shared_ptr<memory::Service>>(tl::unexpected(real.error()));
      base_ = std::make_shared<RefusingMemoryService>(*real);
      return base::Result<std::shared_ptr<memory::Service>>(base_);
    });
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }

  WorkMemoryRecord Remember(WorkMemoryRecord r) {
    auto stored = store_->Remember(ctx_, r);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored ? *stored : WorkMemoryRecord{};
  }

  // The framework's live memory texts under key.
  std::vector<std::string> FrameworkTexts(const std::string& key) {
    auto entries = base_->ReadMemories(ctx_, {.app_name = "Brindell", .user_id = key}, 0);
    EXPECT_TRUE(entries);
    std::vector<std::string> out;
    for (const auto& e : *entries) out.push_back(e.memory.memory);
    return out;
  }

  std::vector<std::string> Actions(const std::string& id) {
    auto audit = store_->Audit(ctx_, id);
    EXPECT_TRUE(audit) << audit.error().message();
    std::vector<std::string> out;
    for (const auto& a : *audit) out.push_back(a.Action);
    return out;
  }

  std::vector<std::string> ListContents(const WorkMemoryQuery& q) {
    auto list = store_->List(ctx_, q);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const auto& r : *list) out.push_back(r.Content);
    return out;
  }

  testkit::TempDir tmp_;
  base::Context ctx_;
  std::shared_ptr<RefusingMemoryService> base_;
  std::shared_ptr<workMemoryStore> store_;
};

TEST_F(WorkMemoryStoreTest, IDsFollowContentUserKeyAndKind) {
  const std::string root = normalizeWorkspaceRoot(tmp_.str());
  auto fact = Remember({.Content = "  likes tea ", .Kind = "fact"});
  EXPECT_EQ(fact.ID, base::Sha256Hex("memory:likes tea|app:Brindell|user:local-x"));
  EXPECT_EQ(fact.Content, "likes tea");
  auto episode = Remember({.Content = "likes tea", .Kind = "episode"});
  EXPECT_EQ(episode.ID, base::Sha256Hex("memory:likes tea|app:Brindell|user:local-x|kind:episode"));
  auto ws = Remember({.Scope = "Workspace", .WorkspaceRoot = tmp_.str() + "/", .Content = "likes tea"});
  EXPECT_EQ(ws.ID, base::Sha256Hex("memory:likes tea|app:Brindell|user:local-x-ws-" + stableWorkIdentity(root)));
  EXPECT_EQ(ws.Scope, "workspace");
  EXPECT_EQ(ws.WorkspaceRoot, root);
  // The framework keeps each under the same id and key.
  auto entries = base_->ReadMemories(ctx_, {.app_name = "Brindell", .user_id = workspaceMemoryKey(kUser, root)}, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].id, ws.ID);

  fs::create_directory(tmp_.path() / "other");
  auto other = Remember({.Scope = "workspace", .WorkspaceRoot = tmp_ / "other", .Content = "likes tea"});
  EXPECT_NE(other.ID, ws.ID);
  // A user memory drops a root it was given.
  auto user = Remember({.Scope = "anything", .WorkspaceRoot = tmp_.str(), .Content = "likes tea"});
  EXPECT_EQ(user.ID, fact.ID);
  EXPECT_EQ(user.Scope, "user");
  EXPECT_EQ(user.WorkspaceRoot, "");
}

TEST_F(WorkMemoryStoreTest, RememberingAgainUpdatesTheOneRow) {
  auto first = Remember({.Content = "likes tea", .Source = "manual", .Confidence = "low"});
  EXPECT_EQ(first.Source, "manual");
  EXPECT_EQ(first.Confidence, "low");
  auto second = Remember({.Content = "likes tea", .SourceThreadID = "t1", .SourceRunID = "r1", .Pinned = true});
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_GE(second.UpdatedAt, first.UpdatedAt);
  EXPECT_EQ(second.Source, "explicit");
  EXPECT_EQ(second.Confidence, "high");
  EXPECT_EQ(second.SourceThreadID, "t1");
  EXPECT_EQ(second.SourceRunID, "r1");
  EXPECT_TRUE(second.Pinned);
  EXPECT_EQ(ListContents({}).size(), 1u);
  EXPECT_EQ(Actions(first.ID), (std::vector<std::string>{"update", "create"}));
  auto audit = store_->Audit(ctx_, first.ID);
  ASSERT_TRUE(audit);
  ASSERT_TRUE((*audit)[0].Before && (*audit)[0].After);
  EXPECT_FALSE((*audit)[0].Before->Pinned);
  EXPECT_TRUE((*audit)[0].After->Pinned);
  EXPECT_FALSE((*audit)[1].Before);
}

TEST_F(WorkMemoryStoreTest, KindScopeAndTopicsAreNormalised) {
  struct Case {
    std::string kind, source, want;
  };
  const Case cases[] = {
      {" Episode ", "", "episode"}, {"note", "", "fact"},           {"", "", "fact"},
      {"episode", "auto", "fact"},  {"episode", "Auto", "episode"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = Remember({.Content = "memory " + std::to_string(n++), .Kind = c.kind, .Source = c.source});
    EXPECT_EQ(r.Kind, c.want) << c.kind << "/" << c.source;
  }
  auto topics = Remember({.Content = "topics", .Topics = {" b", "a", "b", "", "B"}});
  EXPECT_EQ(topics.Topics, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(normalizeMemoryTopics({" b", "a", "b", ""}), "a,b");
  EXPECT_EQ(splitMemoryTopics(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitMemoryTopics("  ").empty());

  auto no_root = store_->Remember(ctx_, {.Scope = "workspace", .WorkspaceRoot = "  ", .Content = "x"});
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "workspace memory requires workspace_root");
}

TEST_F(WorkMemoryStoreTest, ContentRulesRefuseBeforeAnythingIsWritten) {
  std::string max;
  for (int i = 0; i < 1200; ++i) max += "é";  // characters, not bytes, are counted
  EXPECT_TRUE(store_->Remember(ctx_, {.Content = " " + max + " "}));
  struct Case {
    std::string content, error;
  };
  const std::string sensitive = "memory content contains sensitive material";
  const Case cases[] = {
      {" \n\t ", "memory content is required"},
      {max + "x", "memory content exceeds 1200 characters"},
      {"my password: hunter2", sensitive},
      {"Secret=abc", sensitive},
      {"the API_KEY = sk-123", sensitive},
      {"apikey:zz", sensitive},
      {"api-key= q", sensitive},
      {"accessToken:abc", sensitive},
      {"access_token = abc", sensitive},
      {"private-key=abc", sensitive},
      {"send it with Bearer abc.DEF_1-2", sensitive},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE", sensitive},
      {"-----begin private key-----", sensitive},
  };
  for (const auto& c : cases) {
    auto r = store_->Remember(ctx_, {.Content = c.content});
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message(), c.error) << c.content;
  }
  for (const std::string ok : {"likes a password manager", "password:", "password = ", "the secretary: Jane",
                               "api key=1", "bearer", "-----BEGIN PUBLIC KEY-----"}) {
    EXPECT_TRUE(normalizeMemoryContent(ok)) << ok;
  }
  EXPECT_EQ(ListContents({}).size(), 1u);
  EXPECT_EQ(FrameworkTexts(kUser).size(), 1u);
}

TEST_F(WorkMemoryStoreTest, NewContentOnTheSameTopicsReplacesTheMemory) {
  auto old = Remember({.Content = "drinks green tea", .Topics = {"drink"}, .Pinned = true});
  Remember({.Content = "likes the sea", .Topics = {"holiday"}});
  auto next = Remember({.Content = "drinks black coffee", .Topics = {" drink"}, .Source = "auto"});
  EXPECT_NE(next.ID, old.ID);
  EXPECT_EQ(next.ID, base::Sha256Hex("memory:drinks black coffee|app:Brindell|user:local-x"));
  EXPECT_EQ(next.CreatedAt, old.CreatedAt);
  EXPECT_TRUE(next.Pinned);  // pinned when either was
  auto gone = store_->Get(ctx_, old.ID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), db::ErrNoRows()));
  auto stored = store_->Get(ctx_, next.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CreatedAt, old.CreatedAt);
  EXPECT_EQ(stored->Topics, (std::vector<std::string>{"drink"}));
  EXPECT_EQ(Actions(next.ID), (std::vector<std::string>{"update"}));
  auto audit = store_->Audit(ctx_, next.ID);
  ASSERT_TRUE(audit && (*audit)[0].Before);
  EXPECT_EQ((*audit)[0].Before->ID, old.ID);
  EXPECT_EQ(ListContents({}), (std::vector<std::string>{"drinks black coffee", "likes the sea"}));
  EXPECT_EQ(FrameworkTexts(kUser), (std::vector<std::string>{"drinks black coffee", "likes the sea"}));

  // Another kind or scope on the same topics is a different memory.
  Remember({.Content = "went to a tea house", .Kind = "episode", .Topics = {"drink"}});
  EXPECT_EQ(ListContents({}).size(), 3u);
}

TEST_F(WorkMemoryStoreTest, UpdateMovesAMemoryToTheIDOfItsNewContentOrKind) {
  auto tea = Remember({.Content = "likes tea", .Topics = {"drink"}});
  // Topics that match only the memory itself.
  auto edited = store_->Update(ctx_, {.ID = tea.ID, .Content = "likes hot tea", .Topics = {"drink"}});
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->Content, "likes hot tea");
  EXPECT_EQ(edited->CreatedAt, tea.CreatedAt);
  EXPECT_TRUE(base::Is(store_->Get(ctx_, tea.ID).error(), db::ErrNoRows()));

  auto kept = store_->Update(ctx_, {.ID = edited->ID, .Content = "  ", .Kind = "fact", .Pinned = true});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->ID, edited->ID);
  EXPECT_EQ(kept->Content, "likes hot tea");
  EXPECT_TRUE(kept->Pinned);
  EXPECT_TRUE(kept->Topics.empty());

  auto episode = store_->Update(ctx_, {.ID = kept->ID, .Kind = "episode"});
  ASSERT_TRUE(episode) << episode.error().message();
  EXPECT_NE(episode->ID, kept->ID);
  EXPECT_EQ(episode->Kind, "episode");
  auto old = store_->Get(ctx_, kept->ID);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->DeletedAt);
  EXPECT_EQ(FrameworkTexts(kUser), (std::vector<std::string>{"likes hot tea"}));
  EXPECT_EQ(Actions(episode->ID), (std::vector<std::string>{"update", "create"}));

  auto missing = store_->Update(ctx_, {.ID = "nope", .Content = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), db::ErrNoRows()));
}

TEST_F(WorkMemoryStoreTest, DeleteAndRestoreKeepBothStoresInStepAndAudited) {
  auto r = Remember({.Content = "likes tea"});
  ASSERT_TRUE(store_->Delete(ctx_, r.ID));
  auto deleted = store_->Get(ctx_, r.ID);
  ASSERT_TRUE(deleted && deleted->DeletedAt);
  EXPECT_EQ(deleted->UpdatedAt, *deleted->DeletedAt);
  EXPECT_TRUE(FrameworkTexts(kUser).empty());
  EXPECT_TRUE(ListContents({}).empty());

  ASSERT_TRUE(store_->Restore(ctx_, r.ID));
  auto live = store_->Get(ctx_, r.ID);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->DeletedAt);
  EXPECT_EQ(FrameworkTexts(kUser), (std::vector<std::string>{"likes tea"}));
  ASSERT_TRUE(store_->Restore(ctx_, r.ID));  // already live: nothing to audit
  EXPECT_EQ(Actions(r.ID), (std::vector<std::string>{"restore", "delete", "create"}));
  auto audit = store_->Audit(ctx_, r.ID);
  ASSERT_TRUE(audit && (*audit)[1].After && (*audit)[0].After);
  EXPECT_TRUE((*audit)[1].After->DeletedAt);
  EXPECT_FALSE((*audit)[0].After->DeletedAt);

  for (auto st : {store_->Delete(ctx_, "unknown"), store_->Restore(ctx_, "unknown")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), db::ErrNoRows()));
  }
  EXPECT_TRUE(Actions("unknown").empty());
}

TEST_F(WorkMemoryStoreTest, FrameworkRefusalLeavesTheOwnTableAlone) {
  base_->refuse = memory::LimitExceeded(kUser, 1000, 1000);
  auto r = store_->Remember(ctx_, {.Content = "likes tea"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory limit exceeded for user local-x, limit: 1000, current: 1000");
  EXPECT_TRUE(ListContents({}).empty());

  auto tea = Remember({.Content = "likes tea"});
  base_->refuse = base::Error("framework down");
  auto st = store_->Delete(ctx_, tea.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "framework down");
  EXPECT_FALSE(store_->Get(ctx_, tea.ID)->DeletedAt);
  EXPECT_EQ(Actions(tea.ID), (std::vector<std::string>{"create"}));
}

TEST_F(WorkMemoryStoreTest, ListFiltersByScopeRootKindStatusAndText) {
  fs::create_directory(tmp_.path() / "ws");
  Remember({.Content = "user fact 100%"});
  Remember({.Content = "user episode", .Kind = "episode", .Topics = {"Trip"}});
  Remember({.Scope = "workspace", .WorkspaceRoot = tmp_ / "ws", .Content = "uses tabs_only", .Pinned = true});
  auto gone = Remember({.Content = "old habit"});
  ASSERT_TRUE(store_->Delete(ctx_, gone.ID));

  using V = std::vector<std::string>;
  EXPECT_EQ(ListContents({}), (V{"uses tabs_only", "user episode", "user fact 100%"}));  // pinned first, newest next
  EXPECT_EQ(ListContents({.Scope = "USER"}), (V{"user episode", "user fact 100%"}));
  EXPECT_EQ(ListContents({.WorkspaceRoot = tmp_ / "ws/"}), (V{"uses tabs_only"}));
  EXPECT_EQ(ListContents({.Kind = " Episode"}), (V{"user episode"}));
  EXPECT_EQ(ListContents({.Status = "deleted"}), (V{"old habit"}));
  EXPECT_EQ(ListContents({.Status = " ALL "}).size(), 4u);
  EXPECT_EQ(ListContents({.Status = "live", .IncludeDeleted = true}).size(), 4u);
  EXPECT_EQ(ListContents({.Query = "USER"}), (V{"user episode", "user fact 100%"}));
  EXPECT_EQ(ListContents({.Query = "trip"}), (V{"user episode"}));  // topics match too
  // "%" and "_" in the text match only themselves.
  EXPECT_EQ(ListContents({.Query = "100%"}), (V{"user fact 100%"}));
  EXPECT_TRUE(ListContents({.Query = "user%fact"}).empty());
  EXPECT_EQ(ListContents({.Query = "tabs_only"}), (V{"uses tabs_only"}));
  EXPECT_TRUE(ListContents({.Query = "tabs_onl_"}).empty());
  EXPECT_TRUE(ListContents({.Query = "' OR 1=1 --"}).empty());
}

TEST_F(WorkMemoryStoreTest, FrameworkOnlyMemoriesAreMirroredOnce) {
  memory::UserKey user{.app_name = "Brindell", .user_id = kUser};
  auto id = base_->AddMemory(ctx_, user, "likes jazz", {"music", " music"}, "episode");
  ASSERT_TRUE(id);
  ASSERT_TRUE(base_->AddMemory(ctx_, {.app_name = "Brindell", .user_id = workspaceMemoryKey(kUser, tmp_.str())},
                               "workspace only", {}, "fact"));
  ASSERT_TRUE(base_->AddMemory(ctx_, {.app_name = "Other", .user_id = kUser}, "other app", {}, "fact"));

  auto list = store_->List(ctx_, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& r = (*list)[0];
  EXPECT_EQ(r.ID, *id);
  EXPECT_EQ(r.Scope, "user");
  EXPECT_EQ(r.Source, "auto");
  EXPECT_EQ(r.Confidence, "high");
  EXPECT_EQ(r.Kind, "episode");
  EXPECT_EQ(r.Topics, (std::vector<std::string>{"music"}));
  ASSERT_TRUE(store_->List(ctx_, {}));
  EXPECT_EQ(Actions(*id), (std::vector<std::string>{"create"}));

  // A memory deleted here stays deleted even when the framework holds it again.
  ASSERT_TRUE(store_->Delete(ctx_, *id));
  ASSERT_TRUE(base_->AddMemory(ctx_, user, "likes jazz", {}, "episode"));
  EXPECT_TRUE(ListContents({}).empty());
  EXPECT_EQ(Actions(*id), (std::vector<std::string>{"delete", "create"}));
}

TEST_F(WorkMemoryStoreTest, UsersSeeOnlyTheirOwnMemoriesAndAudit) {
  auto mine = Remember({.Content = "likes tea"});
  auto other = Open("local-y");
  ASSERT_TRUE(other);
  EXPECT_TRUE(base::Is(other->Get(ctx_, mine.ID).error(), db::ErrNoRows()));
  auto audit = other->Audit(ctx_, mine.ID);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->empty());
  auto list = other->List(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_TRUE(other->Close());
}

TEST_F(WorkMemoryStoreTest, AReplacedMemorysAuditStaysItsOwnersToRead) {
  auto old = Remember({.Content = "drinks green tea", .Topics = {"drink"}});
  auto next = Remember({.Content = "drinks black coffee", .Topics = {"drink"}});
  ASSERT_NE(next.ID, old.ID);
  ASSERT_FALSE(store_->Get(ctx_, old.ID)) << "the old row is gone";
  EXPECT_EQ(Actions(old.ID), (std::vector<std::string>{"create"}));
  auto other = Open("local-y");
  ASSERT_TRUE(other);
  auto theirs = other->Audit(ctx_, old.ID);
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());
  EXPECT_TRUE(other->Close());
}

TEST(WorkMemoryStoreOpen, AnOlderDatabaseKeepsItsAuditRowsForTheirOwners) {
  testkit::TempDir tmp;
  base::Context ctx;
  fs::create_directories(tmp.path() / "work-store");
  {
    auto old = db::Database::Open((tmp.path() / "work-store" / kWorkMemoryDBFile).string());
    ASSERT_TRUE(old) << old.error().message();
    for (const char* sql : {
             "CREATE TABLE work_memories (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, scope TEXT NOT NULL, "
             "workspace_root TEXT NOT NULL DEFAULT '', content TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'fact', "
             "topics TEXT NOT NULL DEFAULT '', source TEXT NOT NULL, source_thread_id TEXT NOT NULL DEFAULT '', "
             "source_run_id TEXT NOT NULL DEFAULT '', confidence TEXT NOT NULL DEFAULT '', pinned INTEGER NOT NULL "
             "DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER)",
             "CREATE TABLE work_memory_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT NULL, action "
             "TEXT NOT NULL, before_json TEXT NOT NULL DEFAULT '', after_json TEXT NOT NULL DEFAULT '', created_at "
             "INTEGER NOT NULL)",
             "INSERT INTO work_memories(id,user_id,scope,content,source,created_at,updated_at) "
             "VALUES('m-x','local-x','user','likes tea','manual',1,1)",
             "INSERT INTO work_memory_audit(memory_id,action,created_at) VALUES('m-x','create',1)",
             "INSERT INTO work_memory_audit(memory_id,action,created_at) VALUES('m-gone','create',1)",
         }) {
      ASSERT_TRUE((*old)->Exec(sql)) << sql;
    }
    ASSERT_TRUE((*old)->Close());
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds the column there
    SCOPED_TRACE(open);
    auto store = newWorkMemoryStore(tmp.str(), "local-x", nullptr, false);
    ASSERT_TRUE(store) << store.error().message();
    auto kept = (*store)->Audit(ctx, "m-x");
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0].Action, "create");
    auto ownerless = (*store)->Audit(ctx, "m-gone");
    ASSERT_TRUE(ownerless);
    EXPECT_TRUE(ownerless->empty());
    EXPECT_TRUE((*store)->Close());
  }
  auto other = newWorkMemoryStore(tmp.str(), "local-y", nullptr, false);
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Audit(ctx, "m-x")->empty());
  EXPECT_TRUE((*other)->Close());
}

// A run id of broken bytes, as the memory tool once stored, reads as valid
// text: the memory stays listed and the list can be sent to the panel.
TEST(WorkMemoryStoreOpen, ARunIdOfBrokenBytesReadsAsText) {
  testkit::TempDir tmp;
  base::Context ctx;
  auto store = newWorkMemoryStore(tmp.str(), "local-x", nullptr, false);
  ASSERT_TRUE(store);
  auto kept = (*store)->Remember(ctx, {.Content = "likes tea", .SourceRunID = "run-1"});
  ASSERT_TRUE(kept);
  {
    auto raw = db::Database::Open((tmp.path() / "work-store" / kWorkMemoryDBFile).string());
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->Exec("UPDATE work_memories SET source_run_id = CAST(X'37CA33145600' AS TEXT) WHERE id = ?",
                             {kept->ID}));
    ASSERT_TRUE((*raw)->Close());
  }
  auto list = (*store)->List(ctx, {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(base::IsValidUTF8((*list)[0].SourceRunID));
  EXPECT_NO_THROW((void)workMemoryRecordJSON((*list)[0]));
  EXPECT_TRUE((*store)->Close());
}

TEST(WorkMemoryStoreOpen, KeepsRowsAcrossOpensAndClosesOnce) {
  testkit::TempDir tmp;
  base::Context ctx;
  auto store = newWorkMemoryStore(" " + tmp.str() + " ", " local-x ", nullptr, false);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->UserID(), "local-x");
  ASSERT_TRUE((*store)->Remember(ctx, {.Content = "likes tea"}));
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "work-store" / "work_memory_v1.sqlite3"));
  EXPECT_FALSE(fs::exists(tmp.path() / "work")) << "nothing of the store in the default workspace";
  EXPECT_EQ(fs::status(tmp.path() / "work-store").permissions() & fs::perms::all, fs::perms(0700));
  auto journal = db::Database::Open(tmp / "work-store/work_memory_v1.sqlite3");
  ASSERT_TRUE(journal);
  EXPECT_EQ((*journal)->Query("PRAGMA journal_mode")->at(0).Text(0), "wal");
  EXPECT_TRUE((*store)->Close());
  EXPECT_TRUE((*store)->Close());
  EXPECT_FALSE((*store)->Get(ctx, "x"));  // closed handles refuse

  auto again = newWorkMemoryStore(tmp.str(), "local-x", nullptr, false);
  ASSERT_TRUE(again);
  auto list = (*again)->List(ctx, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Content, "likes tea");
}

TEST(WorkMemoryStoreOpen, TwoStoresOnOneFileWriteAtOnce) {
  testkit::TempDir tmp;
  base::Context ctx;
  auto a = newWorkMemoryStore(tmp.str(), "local-a", nullptr, false);
  auto b = newWorkMemoryStore(tmp.str(), "local-b", nullptr, false);
  ASSERT_TRUE(a && b);
  constexpr int kEach = 40;
  auto write = [&](workMemoryStore* store, std::vector<std::string>* errors) {
    for (int i = 0; i < kEach; ++i) {
      auto r = store->Remember(ctx, {.Content = "memory " + std::to_string(i), .Topics = {std::to_string(i)}});
      if (!r) errors->push_back(r.error().message());
    }
  };
  std::vector<std::string> errors_a, errors_b;
  {
    std::jthread ta(write, a->get(), &errors_a);
    std::jthread tb(write, b->get(), &errors_b);
  }
  EXPECT_TRUE(errors_a.empty()) << errors_a.front();
  EXPECT_TRUE(errors_b.empty()) << errors_b.front();
  EXPECT_EQ((*a)->List(ctx, {})->size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ((*b)->List(ctx, {})->size(), static_cast<std::size_t>(kEach));
}

TEST(WorkMemoryStoreOpen, FailuresNameTheStepAndReturnNoStore) {
  testkit::TempDir tmp;
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() / "file", "x"));
  struct Case {
    std::string base_dir, user, prefix;
  };
  const Case cases[] = {
      {tmp.str(), "  ", "work memory user id is required"},
      {tmp / "file", "local-x", "create work memory dir: "},
  };
  for (const auto& c : cases) {
    auto store = newWorkMemoryStore(c.base_dir, c.user, nullptr, false);
    ASSERT_FALSE(store) << c.prefix;
    EXPECT_EQ(store.error().message().rfind(c.prefix, 0), 0u) << store.error().message();
  }
  auto no_base = newWorkMemoryStoreWith(tmp.str(), "local-x", nullptr, false, [](std::shared_ptr<db::Database>) {
    return base::Result<std::shared_ptr<memory::Service>>(base::Err("no table"));
  });
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message(), "create Work memory base service: no table");
}

TEST(WorkMemoryStoreOpen, AFileThatIsNotTheStoreIsSetAsideAndAFreshOneOpens) {
  testkit::TempDir tmp;
  base::Context ctx;
  const fs::path file = tmp.path() / "work-store" / kWorkMemoryDBFile;
  fs::create_directories(file.parent_path());
  const std::string junk(4096, 'j');
  ASSERT_TRUE(base::WriteFileAtomic(file, junk));
  auto store = newWorkMemoryStore(tmp.str(), "local-x", nullptr, false);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->Remember(ctx, {.Content = "likes tea"}));
  EXPECT_TRUE((*store)->Close());
  const auto aside = workStoresSetAside((tmp.path() / "work-store").string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].Store, file.string());
  EXPECT_EQ(base::ReadFile(aside[0].Aside).value_or(""), junk);
}

TEST(WorkMemoryRecordJSON, KeysInOrderEmptyOnesLeftOut) {
  WorkMemoryRecord r{.ID = "abc",
                     .Scope = "user",
                     .Content = "likes tea",
                     .Kind = "fact",
                     .Source = "explicit",
                     .CreatedAt = base::Time::FromUnixNano(1700000000123400000),
                     .UpdatedAt = base::Time::FromUnixNano(1700000001000000000)};
  EXPECT_EQ(workMemoryRecordJSON(r),
            R"({"id":"abc","scope":"user","content":"likes tea","kind":"fact","source":"explicit","pinned":false,)"
            R"("createdAt":"2023-11-14T22:13:20.1234Z","updatedAt":"2023-11-14T22:13:21Z"})");
  r.WorkspaceRoot = "/w";
  r.Topics = {"a"};
  r.Confidence = "high";
  r.DeletedAt = base::Time::FromUnixNano(1700000002000000000);
  EXPECT_EQ(workMemoryRecordJSON(r),
            R"({"id":"abc","scope":"user","workspaceRoot":"/w","content":"likes tea","kind":"fact","topics":["a"],)"
            R"("source":"explicit","confidence":"high","pinned":false,"createdAt":"2023-11-14T22:13:20.1234Z",)"
            R"("updatedAt":"2023-11-14T22:13:21Z","deletedAt":"2023-11-14T22:13:22Z"})");
}

}  // namespace
}  // namespace brindell::service::work
