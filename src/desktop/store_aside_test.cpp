// A damaged store on the running program: a session store overwritten with
// junk stops no start. The program serves, the junk is kept beside a fresh
// store, the log and the panel name the file and where it went, and the
// other stores (one of them still where an earlier build kept it) are whole.
#include "base/file.h"
#include "base/stores.h"
#include "base/text/json.h"
#include "db/db.h"
#include "desktop/test_util.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The files beside path named "<name of path>.bad-...".
std::vector<fs::path> SetAsideOf(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = path.filename().string() + ".bad-";
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
  }
  return out;
}

// True when some log of the program under home holds text.
bool LoggedSomewhere(const fs::path& home, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    if (base::ReadFile(it->path()).value_or("").find(text) != std::string::npos) return true;
  }
  return false;
}

// A database at path holding one table "kept" with one row, as another
// store's own file would hold its records.
void WriteStoreWithARow(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto db = db::Database::Open(path.string());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE kept (text TEXT); INSERT INTO kept VALUES ('still here')"));
  ASSERT_TRUE((*db)->Close());
}

std::string KeptRow(const fs::path& path) {
  auto db = db::Database::Open(path.string());
  if (!db) return db.error().message();
  auto rows = (*db)->Query("SELECT text FROM kept");
  (void)(*db)->Close();
  if (!rows) return rows.error().message();
  return rows->size() == 1 ? (*rows)[0].Text(0) : "rows: " + std::to_string(rows->size());
}

class StoreAsideTest : public ::testing::TestWithParam<bool> {};

// The junk lies in the store folder, or where an earlier build kept the
// store, in the default workspace, from which this start moves it first.
TEST_P(StoreAsideTest, AJunkSessionStoreIsSetAsideAndTheProgramStartsWithItsOtherStoresWhole) {
  const bool in_old_place = GetParam();
  testutil::ProductHome home("work:\n  enabled: true\n  model: tiny-llama\n  memory:\n    enabled: true\n");
  const fs::path store = home.data() / "work-store";
  const fs::path sessions = store / "work_session_v2.sqlite3";
  const std::string junk = "what a command wrote over the store\n" + std::string(4096, 'j');
  const fs::path junk_at = in_old_place ? home.data() / "work" / sessions.filename() : sessions;
  fs::create_directories(junk_at.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(junk_at, junk));
  // The memory still where an earlier build kept it, in the default
  // workspace: it moves to the store folder whole; the jobs are there already.
  const fs::path old_memory = home.data() / "work" / "work_memory_v1.sqlite3";
  const fs::path jobs = store / "state" / "cron" / "jobs.sqlite3";
  ASSERT_NO_FATAL_FAILURE(WriteStoreWithARow(old_memory));
  ASSERT_NO_FATAL_FAILURE(WriteStoreWithARow(jobs));
  ASSERT_TRUE(base::WriteFileAtomic(home.data() / "work" / "notes.md", "the person's"));

  testutil::BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string api = b.Address("api");
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(api.empty());
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel)) << b.LogTail();

  net::Client client(net::ClientOptions{.timeout = 30s});
  auto models = client.Send(base::Context(), net::ClientRequest{"GET", api + "/models"});
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ((*models)->status, 200) << (*models)->ReadAll().value_or("");

  // The work agent's runner comes up after the boot; it opens the stores.
  auto aside = testkit::WaitFor(
      "the session store set aside", testkit::Slow::kProgramStart,
      [&] { return SetAsideOf(sessions).size() == 1 && fs::exists(sessions); }, [&] { return b.LogTail(); });
  ASSERT_TRUE(aside) << aside.error().message();
  const fs::path bad = SetAsideOf(sessions).front();
  EXPECT_EQ(base::ReadFile(bad).value_or(""), junk);
  EXPECT_TRUE(testkit::Eventually([&] { return LoggedSomewhere(home.path(), "set aside as " + bad.string()); }))
      << b.LogTail();

  // The panel names the store and where its file went.
  auto listed = testutil::PanelCall(panel, "StoreNoticeService", "ListSetAsideStores", nlohmann::json::array(), 10s);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, nlohmann::json::array({{{"store", sessions.string()}, {"aside", bad.string()}}}));

  // A fresh store serves: the work thread list answers.
  auto threads = testutil::PanelCall(panel, "WorkService", "ListWorkSessions", nlohmann::json::array(), 10s);
  EXPECT_TRUE(threads) << threads.error().message();

  testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine");
  EXPECT_EQ(KeptRow(store / "work_memory_v1.sqlite3"), "still here");
  EXPECT_FALSE(fs::exists(old_memory));
  EXPECT_EQ(KeptRow(jobs), "still here");
  EXPECT_EQ(base::ReadFile(home.data() / "work" / "notes.md").value_or(""), "the person's");
  EXPECT_EQ(SetAsideOf(store / "work_memory_v1.sqlite3").size(), 0u);
  EXPECT_EQ(SetAsideOf(jobs).size(), 0u);
  EXPECT_FALSE(fs::exists(home.data() / "work" / sessions.filename()));
}

INSTANTIATE_TEST_SUITE_P(Placements, StoreAsideTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InTheOldPlace" : "InTheStoreFolder"; });

// Each store of the list damaged in each way, then a start: the program
// serves, the damage lies beside a fresh store, the log and Home's card name
// it, and another store is whole. Damaged settings give way to the defaults.
// One test per store, so that each has its own time limit.
struct ListedStore {
  const base::stores::Store* store;
  friend void PrintTo(const ListedStore& s, std::ostream* os) { *os << s.store->path; }
};
class StoreDamageTest : public ::testing::TestWithParam<ListedStore> {};

TEST_P(StoreDamageTest, EachDamagedStoreIsSetAsideAndTheProgramServes) {
  namespace stores = base::stores;
  enum class Damage { kJunk, kCut, kFolder, kUnreadable };
  // Root reads a file whatever its mode: the unreadable rows need another user.
  const bool root = ::geteuid() == 0;
  const stores::Store* store = GetParam().store;
  for (Damage damage : {Damage::kJunk, Damage::kCut, Damage::kFolder, Damage::kUnreadable}) {
    // A folder store is damaged by what lies in its place, a file.
    if (damage != Damage::kJunk && store->kind == stores::Kind::kFolder) continue;
    const char* how = damage == Damage::kJunk   ? "junk"
                      : damage == Damage::kCut  ? "a cut file"
                      : damage == Damage::kFolder ? "a folder"
                                                  : "an unreadable file";
    SCOPED_TRACE(std::string(store->path) + ": " + how);
    if (damage == Damage::kUnreadable && root) {
      std::fprintf(stderr, "note: %s as an unreadable file not tried: root reads every file\n",
                   std::string(store->path).c_str());
      continue;
    }
    testutil::ProductHome home("work:\n  enabled: true\n  model: tiny-llama\n  memory:\n    enabled: true\n");
    const fs::path path = stores::PathOf(*store, home.data());
    fs::create_directories(path.parent_path());
    fs::remove(path);  // the settings the home was made with
    // What a sound store of its kind holds, whole or cut in half.
    auto write_sound = [&](bool cut) {
      if (store->kind == stores::Kind::kDatabase) {
        ASSERT_NO_FATAL_FAILURE(WriteStoreWithARow(path));
        auto db = db::Database::Open(path.string());
        ASSERT_TRUE(db && (*db)->ExecScript("CREATE TABLE more (b BLOB); INSERT INTO more VALUES "
                                            "(zeroblob(20000)), (zeroblob(20000))"));
        ASSERT_TRUE((*db)->Close());
        if (cut) fs::resize_file(path, fs::file_size(path) / 2);
      } else if (store == &stores::kSettings) {
        const std::string text = "api:\n  port: 8080\n  hosts: [\"127.0.0.1\", \"localhost\"]\n";
        ASSERT_TRUE(base::WriteFileAtomic(path, cut ? text.substr(0, text.size() - 14) : text));
      } else {
        const std::string text = "{\"version\": 1, \"secrets\": [{\"service\": \"brindell\"}]}";
        ASSERT_TRUE(base::WriteFileAtomic(path, cut ? text.substr(0, 31) : text));
      }
    };
    switch (damage) {
      case Damage::kJunk:
        ASSERT_TRUE(base::WriteFileAtomic(path, std::string(4096, 'j')));
        break;
      case Damage::kCut:
        ASSERT_NO_FATAL_FAILURE(write_sound(true));
        break;
      case Damage::kFolder:
        fs::create_directories(path);
        ASSERT_TRUE(base::WriteFileAtomic(path / "inside", "what lay there"));
        break;
      case Damage::kUnreadable:
        ASSERT_NO_FATAL_FAILURE(write_sound(false));
        fs::permissions(path, fs::perms::none);
        break;
    }
    const fs::path other = stores::PathOf(store == &stores::kWorkMemory ? stores::kJobs : stores::kWorkMemory,
                                          home.data());
    ASSERT_NO_FATAL_FAILURE(WriteStoreWithARow(other));

    testutil::BrindellProcess b(home.path());
    ASSERT_TRUE(b.Start());
    const std::string api = b.Address("api");
    const std::string panel = b.Address("panel");
    ASSERT_FALSE(api.empty()) << b.LogTail();
    ASSERT_FALSE(panel.empty());
    net::Client client(net::ClientOptions{.timeout = 30s});
    auto models = client.Send(base::Context(), net::ClientRequest{"GET", api + "/models"});
    ASSERT_TRUE(models) << models.error().message();
    EXPECT_EQ((*models)->status, 200) << (*models)->ReadAll().value_or("");

    auto aside = testkit::WaitFor(
        "the store set aside", testkit::Slow::kProgramStart, [&] { return SetAsideOf(path).size() == 1; },
        [&] { return b.LogTail(); });
    ASSERT_TRUE(aside) << aside.error().message();
    const fs::path bad = SetAsideOf(path).front();
    EXPECT_EQ(fs::is_directory(bad), damage == Damage::kFolder);
    EXPECT_TRUE(testkit::Eventually([&] { return LoggedSomewhere(home.path(), "set aside as " + bad.string()); }))
        << b.LogTail();
    auto listed = testutil::PanelCall(panel, "StoreNoticeService", "ListSetAsideStores", nlohmann::json::array(), 10s);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0].value("store", ""), path.string());
    EXPECT_EQ((*listed)[0].value("aside", ""), bad.string());
    testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine");
    EXPECT_EQ(KeptRow(other), "still here");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreDamageTest,
    ::testing::Values(ListedStore{&base::stores::kSettings}, ListedStore{&base::stores::kAppDatabase},
                      ListedStore{&base::stores::kPersonaMemory}, ListedStore{&base::stores::kKeys},
                      ListedStore{&base::stores::kGatewayState}, ListedStore{&base::stores::kInboundJournal},
                      ListedStore{&base::stores::kPersonaState}, ListedStore{&base::stores::kWorkSessions},
                      ListedStore{&base::stores::kWorkMemory}, ListedStore{&base::stores::kWorkSkillRecords},
                      ListedStore{&base::stores::kJobs}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.store->path) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A start that cannot write its data folder cannot go on: it says why on
// stderr in one line, and that this is no damage, and sets nothing aside.
// Root writes every folder, so there the program runs as another user.
TEST(StartFailureTest, AnUnwritableDataFolderSaysWhyOnStderrAndSetsNothingAside) {
  testkit::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "run");
  std::filesystem::path exe = BRINDELL_EXE_PATH;
  std::vector<std::string> args = {"--headless"};
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root writes every folder, and setpriv is not installed";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const fs::path& p : {home, home / "run"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    args = {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--", exe.string(), "--headless"};
    exe = "/usr/bin/setpriv";
  }
  // The home cannot be written, so the data folder cannot be made in it.
  ASSERT_EQ(::chmod(home.c_str(), 0500), 0);
  platform::CommandOptions o;
  o.timeout = testkit::Scaled(60s);
  o.dir = "/";
  o.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                   "PATH=/usr/bin:/bin"};
  auto run = platform::RunCommand(base::Context(), exe, args, o);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status.code, 1) << run->status.String() << "\n" << run->error_output;
  EXPECT_EQ(run->output.find("brindell: api"), std::string::npos) << run->output;
  std::vector<std::string> said;
  std::istringstream lines(run->error_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("brindell: cannot start: ")) said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u) << run->error_output;
  EXPECT_NE(said[0].find(home.string() + " cannot be written (Permission denied)"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("that is no damage, and no store was set aside"), std::string::npos) << said[0];
  // The error is said once: not again in another form after it.
  EXPECT_EQ(run->error_output.find("lock the data folder", run->error_output.find(said[0]) + said[0].size()),
            std::string::npos)
      << run->error_output;
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(it->path().filename().string().find(".bad-"), std::string::npos) << it->path();
  }
}

// The kept keys damaged: the card names the keys the records say were given
// and no store holds now (an endpoint imported with a key, a messaging
// binding's login), the model says its key was lost, and a key entered
// again leaves the list.
TEST(StoreKeysAsideTest, SetAsideKeysNameWhatMustBeEnteredAgain) {
  testutil::ProductHome home;
  const fs::path keys = base::stores::PathOf(base::stores::kKeys, home.data());
  const fs::path gateway = base::stores::PathOf(base::stores::kGatewayState, home.data());
  auto import = [](const std::string& panel, const std::string& name, const std::string& key) {
    const nlohmann::json req = {{"source", "openai-compatible"}, {"type", "text-generation"},
                                {"name", name},                  {"base_url", "http://127.0.0.1:9/v1"},
                                {"model_id", "remote-model"},    {"api_key", key}};
    return testutil::PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({req.dump()}), 60s);
  };
  {
    testutil::BrindellProcess b(home.path());
    ASSERT_TRUE(b.Start());
    const std::string panel = b.Address("panel");
    ASSERT_TRUE(testutil::BootDone(panel)) << b.LogTail();
    for (auto [name, key] : {std::pair{"with-key", "sk-lost-1"}, std::pair{"no-key", ""}}) {
      auto imported = import(panel, name, key);
      ASSERT_TRUE(imported) << imported.error().message();
    }
    testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine");
  }
  ASSERT_NE(base::ReadFile(keys).value_or("").find("sk-lost-1"), std::string::npos);
  // A binding as the gateway's file holds it, its login in the key store.
  auto state = base::ParseJSON(base::ReadFile(gateway).value_or(""));
  ASSERT_TRUE(state && state->is_object());
  (*state)["bindings"] = nlohmann::json::array(
      {{{"id", "binding-kept"}, {"platform", "wechat"}, {"platform_label", "WeChat"}, {"display_name", "Ada"},
        {"credential", {{"id", "cred-kept"}, {"platform", "wechat"}, {"token", ""}}}, {"status", "active"}}});
  ASSERT_TRUE(base::WriteFileAtomic(gateway, state->dump(2)));
  ASSERT_TRUE(base::WriteFileAtomic(keys, std::string(512, 'j')));

  testutil::BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_TRUE(testutil::BootDone(panel)) << b.LogTail();
  auto lost_keys = [&]() -> nlohmann::json {
    auto listed = testutil::PanelCall(panel, "StoreNoticeService", "ListSetAsideStores", nlohmann::json::array(), 10s);
    if (!listed || listed->size() != 1) return listed ? *listed : nlohmann::json(listed.error().message());
    return (*listed)[0].value("keys_lost", nlohmann::json());
  };
  EXPECT_EQ(lost_keys(), nlohmann::json::array({{{"kind", "endpoint"}, {"name", "with-key"}},
                                                {{"kind", "binding"}, {"name", "Ada"}, {"platform", "WeChat"}}}))
      << b.LogTail();
  auto model = testutil::PanelCall(panel, "ModelService", "GetModel", nlohmann::json::array({"with-key"}), 30s);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ((*model)["parameters"].value("api_key_configured", true), false);
  EXPECT_EQ((*model)["parameters"].value("api_key_lost", false), true) << model->dump();
  auto keyless = testutil::PanelCall(panel, "ModelService", "GetModel", nlohmann::json::array({"no-key"}), 30s);
  ASSERT_TRUE(keyless) << keyless.error().message();
  EXPECT_FALSE((*keyless)["parameters"].contains("api_key_lost"));

  // The endpoint imported again with its key: only the binding is left.
  auto removed = testutil::PanelCall(panel, "ModelService", "UninstallModel", nlohmann::json::array({"with-key"}), 60s);
  ASSERT_TRUE(removed) << removed.error().message();
  auto again = import(panel, "with-key", "sk-entered-again");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(lost_keys(), nlohmann::json::array({{{"kind", "binding"}, {"name", "Ada"}, {"platform", "WeChat"}}}));
  testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine");
}

}  // namespace
}  // namespace brindell::desktop
