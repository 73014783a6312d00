/*
 * Runs whole migrations against real folders in a temporary directory and checks the files, the
 * junctions, the saved configuration and the published events. The Migration fixture wires a
 * service whose volume test and junction maker can be replaced, so one disk can play both the
 * rename and the copy path, and a junction can be made to fail. Options are set first, then Build
 * creates the service and the old folders, then Run starts the move. The hook called before each
 * junction is made lets a test look at the state, or call the manager, in the middle of a run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "manager/contract/lifecycle.h"
#include "manager/contract/options.h"
#include "manager/runtime_ops.h"
#include "manager/storage.h"
#include "platform/fs/junction.h"
#include "service/runtime/runtime_service.h"
#include "service/runtime/test_util.h"

namespace brindell::service::runtimesvc {
namespace {

using nlohmann::json;
using testutil::Harness;
namespace fs = std::filesystem;

// The folders before a migration: models with a file, a nested file and a
// link between them; runtimes with an executable.
void MakeTrees(Harness& h) {
  const fs::path models = h.dir.path() / "data" / "models";
  const fs::path runtimes = h.dir.path() / "data" / "runtimes";
  ASSERT_TRUE(base::MakeDirs(models / "sub"));
  ASSERT_TRUE(base::MakeDirs(runtimes / "llama.cpp"));
  ASSERT_TRUE(base::WriteFileAtomic(models / "a.gguf", "model-a"));
  ASSERT_TRUE(base::WriteFileAtomic(models / "sub" / "b.bin", "model-b"));
  // The link text is relative, so it must come through either kind of move unchanged and still
  // reach the file in its new place.
  fs::create_symlink("sub/b.bin", models / "b-link");
  // The executable bit is the point of this file: a copy that lost it would leave a runtime that
  // cannot start.
  ASSERT_TRUE(base::WriteFileAtomic(runtimes / "llama.cpp" / "llama-server", "#!/bin/sh\n", 0755));
}

// Checks that the trees of MakeTrees are whole at models and runtimes.
void ExpectTrees(const fs::path& models, const fs::path& runtimes) {
  // A file that cannot be read gives "" and fails the comparison, so the other checks still run.
  EXPECT_EQ(base::ReadFile(models / "a.gguf").value_or(""), "model-a");
  EXPECT_EQ(base::ReadFile(models / "sub" / "b.bin").value_or(""), "model-b");
  // symlink_status does not follow the link, so a copy that replaced it with the file's content
  // fails here.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(models / "b-link")));
  EXPECT_EQ(fs::read_symlink(models / "b-link"), fs::path("sub/b.bin"));
  const auto perms = fs::status(runtimes / "llama.cpp" / "llama-server").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
}

struct Migration {
  // Set the options on the struct before Build. The junction hook keeps a pointer to this object,
  // so it must stay where it is once Build has run.
  Harness h;
  std::optional<bool> same_volume;  // empty: the file system's answer
  std::string fail_link_for;        // a folder name ("runtimes") whose junction cannot be made
  std::function<void(const std::string& link)> at_link;
  fs::path root;

  void Build(const std::function<void(config::Config&)>& edit = {}, manager::ManagerOptions options = {}) {
    RuntimeServiceOptions opts;
    // The answer is copied into the service at Build, so changing same_volume afterwards has no
    // effect. at_link and fail_link_for are read at each junction instead.
    if (same_volume) {
      opts.same_volume = [v = *same_volume](const std::string&, const std::string&) { return base::Result<bool>(v); };
    }
    opts.create_link = [this](const std::string& link, const std::string& target) -> base::Status {
      // Runs before the refusal and before the junction exists: the folder's contents have moved
      // by now, and the old path is free.
      if (at_link) at_link(link);
      if (!fail_link_for.empty() && fs::path(link).filename() == fail_link_for) return base::Err("link refused");
      return platform::CreateDirectoryJunction(link, target);
    };
    h.Build(edit, std::move(options), std::move(opts));
    MakeTrees(h);
    // Not created here, so a normal run also covers a root that does not exist yet.
    root = h.dir.path() / "new-root";
  }
  fs::path OldModels() const { return h.dir.path() / "data" / "models"; }
  fs::path OldRuntimes() const { return h.dir.path() / "data" / "runtimes"; }
  base::Result<json> Run() { return h.svc->MigrateDataDirectory(base::Context(), root.string()); }
  // The types of the storage-migration events so far, in order.
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.Type);
    return out;
  }
  std::vector<event::Event> Events() {
    std::vector<event::Event> out;
    for (const auto& e : h.events.All()) {
      // Keeps only the migration's events; the harness records others too.
      if (e.Type.starts_with("migrate_")) out.push_back(e);
    }
    return out;
  }
  // Each event as "<type> <code>", with " <done>/<total>" where it counts.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      std::string step = e.Type + " " + e.Data.value("code", std::string("(no code)"));
      if (e.Data.contains("done")) step += " " + e.Data["done"].dump() + "/" + e.Data["total"].dump();
      out.push_back(step);
    }
    return out;
  }
  // Leaves out the progress events at 5 and 15, which belong to stopping and preparing. What
  // remains is 45 plus a third of each folder's percentage.
  std::vector<std::int64_t> TransferProgress() {
    std::vector<std::int64_t> out;
    for (const auto& e : h.events.Of("migrate_progress")) {
      if (e.Data["phase"] == "transfer") out.push_back(e.Data["progress"].get<std::int64_t>());
    }
    return out;
  }
};

TEST(StorageMigrationTest, SameVolumeMovesTheEntriesAndLeavesJunctions) {
  Migration m;
  m.same_volume = true;
  // The three entries of models are a.gguf, b-link and sub, which moves whole with its nested
  // file. Runtimes has the single entry llama.cpp.
  m.Build();
  auto out = m.Run();
  ASSERT_TRUE(out) << out.error().message();

  ExpectTrees(m.root / "models", m.root / "runtimes");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.OldModels())));
  EXPECT_EQ(fs::read_symlink(m.OldModels()), m.root / "models");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.OldRuntimes())));
  ExpectTrees(m.OldModels(), m.OldRuntimes());  // through the junctions
  // A move by rename must never make a backup folder.
  for (const auto& e : fs::directory_iterator(m.h.dir.path() / "data")) {
    EXPECT_EQ(e.path().filename().string().find(".migration-backup-"), std::string::npos) << e.path();
  }

  // The file, the manager's configuration in memory and the call's answer are checked apart, since
  // each is set by its own step.
  EXPECT_EQ(m.h.FileConfig().Storage.ModelsDir, (m.root / "models").string());
  EXPECT_EQ(m.h.FileConfig().Storage.RuntimesDir, (m.root / "runtimes").string());
  EXPECT_EQ(m.h.mgr->GetConfig()->Storage.ModelsDir, (m.root / "models").string());
  EXPECT_EQ((*out)["config"]["storage"]["runtimes_dir"], (m.root / "runtimes").string());

  // Three entries in models, one in runtimes.
  EXPECT_EQ(m.TransferProgress(), (std::vector<std::int64_t>{56, 67, 78, 78}));
  auto events = m.Events();
  ASSERT_FALSE(events.empty());
  // The start must come first and the success last, with nothing published after it.
  EXPECT_EQ(m.Types().front(), "migrate_start");
  EXPECT_EQ(m.Types().back(), "migrate_success");
  for (const auto& e : events) {
    EXPECT_EQ(e.Data["domain"], "storage");
    EXPECT_EQ(e.Data["source_path"], "model/runtime");
    EXPECT_EQ(e.Data["target_path"], m.root.string());
    EXPECT_EQ(e.Data["migration_id"], events[0].Data["migration_id"]);
  }
  EXPECT_EQ(events.back().Data["progress"], 100);
  EXPECT_EQ(events.back().Data["message"], "模型和运行时目录迁移完成");
  // Beside each message, the step's code and its numbers, for the panel's words.
  EXPECT_EQ(m.Steps(), (std::vector<std::string>{
                           "migrate_start migration_stopping", "migrate_progress migration_stopping",
                           "migrate_progress migration_preparing", "migrate_progress migration_items 1/3",
                           "migrate_progress migration_items 2/3", "migrate_progress migration_items 3/3",
                           "migrate_progress migration_items 1/1", "migrate_success migration_done"}));
  // Index 5 is the third item of models: the start, the stopping and the preparing events take 0
  // to 2, and the items begin at 3.
  EXPECT_EQ(events[5].Data["message"], "已迁移 3/3 项");
}

TEST(StorageMigrationTest, OtherVolumeCopiesKeepsABackupUntilSavedAndLeavesJunctions) {
  Migration m;
  m.same_volume = false;
  std::vector<std::string> backups_at_link;
  // Lists the backups beside the old path each time a junction is about to be made. The first call
  // sees that of models; the second sees both, which gives 1 + 2 = 3.
  m.at_link = [&](const std::string& link) {
    for (const auto& e : fs::directory_iterator(fs::path(link).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".migration-backup-storage-") != std::string::npos) backups_at_link.push_back(name);
    }
  };
  m.Build();
  auto out = m.Run();
  ASSERT_TRUE(out) << out.error().message();

  ExpectTrees(m.root / "models", m.root / "runtimes");
  ExpectTrees(m.OldModels(), m.OldRuntimes());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.OldModels())));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.OldRuntimes())));
  // The old folders waited beside the junctions while they were made...
  EXPECT_EQ(backups_at_link.size(), 3u);  // models at the first link; models and runtimes at the second
  // ...and are gone once the configuration is saved.
  for (const auto& e : fs::directory_iterator(m.h.dir.path() / "data")) {
    EXPECT_EQ(e.path().filename().string().find(".migration-backup-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(m.h.FileConfig().Storage.ModelsDir, (m.root / "models").string());
  // Per file: a.gguf, b-link, sub/b.bin, then the one runtime file.
  EXPECT_EQ(m.TransferProgress(), (std::vector<std::int64_t>{56, 67, 78, 78}));
  EXPECT_EQ(m.Types().back(), "migrate_success");
  const auto steps = m.Steps();
  // An assertion and not an expectation, because the iterator arithmetic below needs the events to
  // be there.
  ASSERT_EQ(steps.size(), 8u);
  // Drops the start, stopping and preparing events in front and the success at the end, which
  // leaves the four copied files.
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end() - 1),
            (std::vector<std::string>{"migrate_progress migration_files 1/3", "migrate_progress migration_files 2/3",
                                      "migrate_progress migration_files 3/3", "migrate_progress migration_files 1/1"}));
  EXPECT_EQ(m.Events()[4].Data["message"], "已迁移 2/3 个文件");
}

TEST(StorageMigrationTest, AFailureAfterTheFirstChangePutsBothFoldersBack) {
  struct Case {
    const char* name;
    bool same_volume;
    bool fail_save;
    std::string want;
    std::string_view code;
  } cases[] = {
      {"junction, same volume", true, false, "迁移模型/运行时目录失败: 创建旧路径兼容连接失败: link refused",
       kStorageMoveFailedCode},
      {"junction, other volume", false, false, "迁移模型/运行时目录失败: 创建旧路径兼容连接失败: link refused",
       kStorageMoveFailedCode},
      {"saving the configuration", true, true, "保存模型/运行时目录配置失败: ...", kStorageConfigNotSavedCode},
      {"saving after a copy", false, true, "保存模型/运行时目录配置失败: ...", kStorageConfigNotSavedCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Migration m;
    m.same_volume = c.same_volume;
    // Models is moved and linked by the time the junction of runtimes is refused, so the run has
    // to undo both the move that failed and the one already finished. In the cases that fail to
    // save, both moves are finished.
    if (!c.fail_save) m.fail_link_for = "runtimes";
    m.Build();
    // A copy of the configuration, to compare by value after the failed run.
    const config::Config before = *m.h.mgr->GetConfig();
    std::string file_before;
    if (c.fail_save) {
      // A folder where the file should be: writing the new configuration fails.
      fs::remove(m.h.ConfigPath());
      ASSERT_TRUE(base::MakeDirs(m.h.ConfigPath()));
      ASSERT_TRUE(base::WriteFileAtomic(m.h.ConfigPath() / "keep", "x"));
    } else {
      file_before = *base::ReadFile(m.h.ConfigPath());
    }

    auto out = m.Run();
    ASSERT_FALSE(out);
    // The text after the prefix comes from the failed write, so a wanted message ending in "..."
    // is compared only up to the dots, by cutting the last three characters.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(out.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.want);
    }
    // The old paths must be real folders again; reading the files alone would also succeed through
    // a junction left behind.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(m.OldModels())));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(m.OldRuntimes())));
    ExpectTrees(m.OldModels(), m.OldRuntimes());
    // Rollback empties the target but leaves the folder, so it exists and has nothing in it.
    EXPECT_TRUE(fs::is_empty(m.root / "models"));
    for (const auto& e : fs::directory_iterator(m.h.dir.path() / "data")) {
      EXPECT_EQ(e.path().filename().string().find(".migration-backup-"), std::string::npos) << e.path();
    }
    EXPECT_EQ(*m.h.mgr->GetConfig(), before);
    // In the other cases a folder stands at the configuration path and there is no text to
    // compare.
    if (!c.fail_save) {
      EXPECT_EQ(*base::ReadFile(m.h.ConfigPath()), file_before);
    }
    auto errors = m.h.events.Of("migrate_error");
    // Exactly one: the move rolls back both inside transfer and in its caller, but the failure is
    // published once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Data["error"], out.error().message());
    EXPECT_EQ(errors[0].Data["phase"], "failed");
    // The step that failed, by its code, in the event and the call's answer alike.
    EXPECT_EQ(errors[0].Data["code"], c.code);
    EXPECT_EQ(base::SpecificCode(out.error()), c.code);
    EXPECT_EQ(m.h.logs->Count("model/runtime storage migration failed"), 1);
  }
}

TEST(StorageMigrationTest, RefusalsBeforeAnythingChangesPublishNothing) {
  struct Case {
    const char* name;
    // Called after Build, because the paths depend on the harness's temporary folder.
    std::function<fs::path(Migration&)> root;  // prepares the case and names the root
    std::string want;
    std::string_view code;
  } cases[] = {
      {"inside the models folder", [](Migration& m) { return m.OldModels() / "inner"; },
       "新的存储根目录不能与现有模型或运行时目录嵌套", kStorageRootNestedCode},
      {"the models folder itself", [](Migration& m) { return m.OldModels(); },
       "新的存储根目录不能与现有模型或运行时目录嵌套", kStorageRootNestedCode},
      {"holding both folders", [](Migration& m) { return m.h.dir.path(); },
       "新的存储根目录不能与现有模型或运行时目录嵌套", kStorageRootNestedCode},
      {"not empty",
       [](Migration& m) {
         EXPECT_TRUE(base::MakeDirs(m.root));
         EXPECT_TRUE(base::WriteFileAtomic(m.root / "stray.txt", "x"));
         return m.root;
       },
       "", kStorageTargetNotEmptyCode},
      {"a file", [](Migration& m) {
         EXPECT_TRUE(base::WriteFileAtomic(m.h.dir.path() / "plain", "x"));
         return m.h.dir.path() / "plain";
       },
       "", kStorageTargetNotDirCode},
      {"blank", [](Migration&) { return fs::path("  "); }, "模型/运行时存储目录不能为空", kStorageRootEmptyCode},
      {"relative", [](Migration&) { return fs::path("nope"); }, "模型/运行时存储目录必须是绝对路径",
       kStorageRootRelativeCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Migration m;
    m.Build();
    const fs::path root = c.root(m);
    // Calls the service directly, since the root comes from the case and not from m.root.
    auto out = m.h.svc->MigrateDataDirectory(base::Context(), root.string());
    ASSERT_FALSE(out);
    std::string want = c.want;
    // These two messages contain the path, which is known only at run time, so the table leaves
    // them blank.
    if (std::string(c.name) == "not empty") want = "目标存储目录必须为空: " + root.string();
    if (std::string(c.name) == "a file") want = "目标存储路径不是目录: " + root.string();
    EXPECT_EQ(out.error().message(), want);
    // The panel words the refusal by its code; the caller chose the folder.
    EXPECT_TRUE(base::Is(out.error(), c.code));
    // A folder the caller can choose differently is answered as a bad request, not as a failure of
    // the service.
    EXPECT_EQ(base::ClientFaultStatus(out.error()), 400);
    EXPECT_TRUE(m.Events().empty());
    ExpectTrees(m.OldModels(), m.OldRuntimes());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(m.OldModels())));
  }
}

TEST(StorageMigrationTest, TooLittleRoomOnTheOtherVolumeIsRefusedBeforeAnythingStops) {
  Migration m;
  m.same_volume = false;
  manager::ManagerOptions options;
  // Three bytes are less than any of the files needs, so the copy of models is refused first and
  // the size of runtimes does not enter the message.
  options.available_disk_space = [](const std::string&) { return base::Result<std::int64_t>(3); };
  m.Build({}, std::move(options));
  auto out = m.Run();
  ASSERT_FALSE(out);
  // a.gguf and sub/b.bin (7 bytes each) and the link's own 9 bytes.
  EXPECT_EQ(out.error().message(), "检查迁移空间失败: 目标磁盘空间不足，需要 23 字节，可用 3 字节");
  // No event means the run ended before the step that stops models and downloads.
  EXPECT_TRUE(m.Events().empty());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(m.OldModels())));
}

// A move that cannot start carries the code of what stands in its way and
// publishes nothing; a folder the caller chose keeps its own code.
TEST(StorageMigrationTest, AMoveThatCannotStartSaysWhyByItsCode) {
  struct Case {
    const char* name;
    // Needed apart from then because the service takes same_volume and the disk space option when
    // it is built; the folders that then changes exist only afterwards.
    std::function<void(Migration&, manager::ManagerOptions&)> setup;  // before the build
    std::function<void(Migration&)> then;                              // after it
    bool busy;
    std::string_view code;
  } cases[] = {
      {"another move holds the mark", nullptr, nullptr, true, kStorageMigrationBusyCode},
      {"a root under a file", nullptr,
       [](Migration& m) {
         EXPECT_TRUE(base::WriteFileAtomic(m.h.dir.path() / "plain", "x"));
         // The parent of this root is a plain file, so looking it up fails with an error other
         // than "no such file". That error has no code of its own and takes the one for an
         // unwritable target.
         m.root = m.h.dir.path() / "plain" / "root";
       },
       false, kStorageTargetUnwritableCode},
      {"a models path that is a file", nullptr,
       [](Migration& m) {
         fs::remove_all(m.OldModels());
         // The path exists but is no folder. It is caught while the moves are checked, before
         // anything stops.
         EXPECT_TRUE(base::WriteFileAtomic(m.OldModels(), "x"));
       },
       false, kStorageSourceUnreadableCode},
      {"too little room on the other volume",
       [](Migration& m, manager::ManagerOptions& o) {
         m.same_volume = false;
         o.available_disk_space = [](const std::string&) { return base::Result<std::int64_t>(3); };
       },
       nullptr, false, kStorageNoRoomCode},
      {"a root that is a file, refused as the caller's choice", nullptr,
       [](Migration& m) {
         EXPECT_TRUE(base::WriteFileAtomic(m.h.dir.path() / "plain", "x"));
         // The preflight's caller would add the code for an unwritable target, but the refusal
         // already has a specific one, which must survive.
         m.root = m.h.dir.path() / "plain";
       },
       false, kStorageTargetNotDirCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Migration m;
    manager::ManagerOptions options;
    if (c.setup) c.setup(m, options);
    m.Build({}, std::move(options));
    if (c.then) c.then(m);
    // Declared outside the if so that the hold lives until the end of this round and still stands
    // while Run is called.
    std::optional<base::Result<manager::StorageMigrationHold>> other;
    if (c.busy) {
      other.emplace(m.h.mgr->Storage().BeginStorageMigration());
      ASSERT_TRUE(*other);
    }
    auto out = m.Run();
    ASSERT_FALSE(out);
    EXPECT_EQ(base::SpecificCode(out.error()), c.code) << out.error().message();
    EXPECT_TRUE(m.Events().empty());
  }
}

TEST(StorageMigrationTest, NothingToDoAndAMissingFolder) {
  {
    Migration m;
    m.Build();
    // The trailing slash shows that the root is cleaned before it is compared with the parent of
    // both folders. A root that fails to match would be refused as nested.
    auto out = m.h.svc->MigrateDataDirectory(base::Context(), (m.h.dir.path() / "data").string() + "/");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out)["config"]["storage"]["models_dir"], m.OldModels().string());
    EXPECT_TRUE(m.Events().empty());
  }
  {
    Migration m;
    m.Build();
    // With models gone the run moves runtimes alone, yet the configuration must name the new place
    // for both. No junction is left where there was no folder.
    fs::remove_all(m.OldModels());
    auto out = m.Run();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(m.h.FileConfig().Storage.ModelsDir, (m.root / "models").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.OldModels())));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m.OldRuntimes())));
    EXPECT_EQ(m.Types().back(), "migrate_success");
  }
}

// The manager's migration mark is held for the whole run: launches and
// installs are refused while the folders move, and a migration started
// while another holds the mark is refused before anything changes.
TEST(StorageMigrationTest, LaunchesAndInstallsAreRefusedWhileItRuns) {
  Migration m;
  std::vector<std::string> during;
  m.at_link = [&](const std::string&) {
    // The hook runs once for each of the two junctions; recording only the first keeps the list at
    // three answers.
    if (!during.empty()) return;
    auto launched = m.h.mgr->LaunchModel(base::Context(), "qwen");
    during.push_back(launched ? "launched" : launched.error().message());
    auto installed = m.h.mgr->InstallModel("qwen");
    during.push_back(installed ? "installing" : installed.error().message());
    auto runtime_install = m.h.mgr->Runtimes().InstallRuntime("llama.cpp", "", false);
    during.push_back(runtime_install ? "installed" : runtime_install.error().message());
  };
  m.Build();
  m.h.AddRuntime("llama.cpp");

  // While another migration holds the mark nothing moves.
  {
    // The hold ends with this block, and the run after it succeeds only because the mark is free
    // again.
    auto other = m.h.mgr->Storage().BeginStorageMigration();
    ASSERT_TRUE(other);
    auto refused = m.Run();
    ASSERT_FALSE(refused);
    // The manager's message comes through unchanged, although the service adds a code to the
    // error.
    EXPECT_EQ(refused.error().message(), manager::kStorageMigrationInProgress);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(m.OldModels())));
    EXPECT_TRUE(m.Events().empty());
  }

  // One assertion covers the whole run: a refused launch or install in the middle must not disturb
  // the migration.
  ASSERT_TRUE(m.Run());
  EXPECT_EQ(during, std::vector<std::string>(3, manager::kStorageMigrationInProgress));
  // The mark must be given back when the run returns, or later launches would stay refused.
  EXPECT_FALSE(m.h.mgr->Storage().IsStorageMigrating());
}

TEST(StorageMigrationTest, ConfigurationUpdatesAreRefusedWhileItRuns) {
  Migration m;
  std::optional<base::Result<json>> during;
  m.at_link = [&](const std::string&) {
    // Asks once, at the first junction, while the service still holds its configuration lock.
    if (during) return;
    // Another panel call, on its own thread as the shell runs them.
    auto f = std::async(std::launch::async, [&] {
      return m.h.svc->UpdateSystemConfig(base::Context(), {{"api", {{"port", 9001}}}});
    });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    during = f.get();
  };
  m.Build();
  ASSERT_TRUE(m.Run());
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(*during);
  EXPECT_EQ(during->error().message(), "配置正在更新中，请稍后再试");
  // The refused update must have no effect, so the new port may not have caused a restart of the
  // API.
  EXPECT_EQ(m.h.api_restarts.load(), 0);
  // Afterwards updates go through again.
  ASSERT_TRUE(m.h.svc->UpdateSystemConfig(base::Context(), {{"api", {{"port", 9001}}}}));
}

}  // namespace
}  // namespace brindell::service::runtimesvc
