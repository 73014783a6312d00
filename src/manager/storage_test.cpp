// The storage helpers and the storage migration: same-volume test, tree
// size, capacity check, copy with progress, rename and copy moves (the copy
// onto a tmpfs the test mounts), rollback, refusals and the settings update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/file.h"
#include "manager/storage.h"
#include "manager/test_util.h"

namespace brindell::manager {
namespace {

using ::testing::ElementsAre;
using testutil::Fake;
using testutil::Harness;
namespace fs = std::filesystem;

void WriteBytes(const fs::path& p, std::size_t n, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  ::chmod(p.c_str(), mode);
}

dev_t Device(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_dev;
}

// A model tree of 3 MiB + 10 bytes in three files, one of them nested, and a link.
void MakeTree(const fs::path& root) {
  WriteBytes(root / "a.gguf", 2 << 20);
  WriteBytes(root / "sub" / "b.gguf", 1 << 20, 0640);
  WriteBytes(root / "sub" / "c.json", 10);
  fs::create_symlink("b.gguf", root / "sub" / "latest");
  ::chmod((root / "sub").c_str(), 0750);
}

std::vector<std::string> Files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A tmpfs mounted for one test, so that a copy really crosses file systems.
class Tmpfs {
 public:
  explicit Tmpfs(const fs::path& at) : path_(at) {
    fs::create_directories(at);
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
    } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=32m") != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string why_;
};

TEST(StorageHelpersTest, SameDiskComparesDeviceIdsAndJudgesNewPathsByTheirParent) {
  testutil::TempDir dir;
  auto same = checkSameDisk(dir.path().string(), (dir.path() / "not" / "yet").string());
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  auto other = checkSameDisk(dir.path().string(), "/proc");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, Device(dir.path()) == Device("/proc"));
  EXPECT_FALSE(*other);
}

TEST(StorageHelpersTest, CopyKeepsModesAndLinksAndReportsUpTo100) {
  testutil::TempDir dir;
  const fs::path src = dir.path() / "src", dst = dir.path() / "dst";
  MakeTree(src);
  auto size = getDirSize(src.string());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (3 << 20) + 10 + static_cast<std::int64_t>(std::string("b.gguf").size()));
  fs::create_directories(dst);
  std::vector<int> percents;
  std::vector<std::string> messages;
  ASSERT_TRUE(copyDirWithProgress(src.string(), dst.string(), [&](int p, const std::string& m) {
    percents.push_back(p);
    messages.push_back(m);
  }));
  EXPECT_EQ(Files(dst), Files(src));
  EXPECT_EQ(fs::file_size(dst / "a.gguf"), 2u << 20);
  EXPECT_EQ(fs::status(dst / "sub" / "b.gguf").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::status(dst / "sub").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::read_symlink(dst / "sub" / "latest"), "b.gguf");
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(messages.front(), "复制文件: a.gguf");

  // An empty tree needs no room and reports nothing.
  fs::create_directories(dir.path() / "empty");
  int calls = 0;
  ASSERT_TRUE(copyDirWithProgress((dir.path() / "empty").string(), dst.string(), [&](int, const std::string&) {
    ++calls;
  }));
  EXPECT_EQ(calls, 0);
}

TEST(StorageHelpersTest, CapacityCheckNamesBothByteCounts) {
  testutil::TempDir dir;
  WriteBytes(dir.path() / "src" / "f", 100);
  fs::create_directories(dir.path() / "empty");
  std::int64_t free_bytes = 100;
  Harness h;
  ManagerOptions options;
  options.available_disk_space = [&](const std::string&) -> base::Result<std::int64_t> { return free_bytes; };
  h.Build({}, std::move(options));
  EXPECT_TRUE(h.mgr->EnsureMigrationCapacity((dir.path() / "src").string(), "/elsewhere"));
  free_bytes = 99;
  auto short_by_one = h.mgr->EnsureMigrationCapacity((dir.path() / "src").string(), "/elsewhere");
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message(), "目标磁盘空间不足，需要 100 字节，可用 99 字节");
  free_bytes = 0;
  EXPECT_TRUE(h.mgr->EnsureMigrationCapacity((dir.path() / "empty").string(), "/elsewhere"));
}

// XDG_RUNTIME_DIR pointed at a private folder of the test's own while it
// lives: a migration clears the mapping links in the runtime folder, and the
// shared one holds the links of other tests' running servers.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    std::string pattern = (fs::temp_directory_path() / "manager-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (!path_.empty()) ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  std::optional<std::string> old_;
  std::string path_;
};

// A manager over two fake runtimes whose models and runtimes folders lie in
// its temporary folder.
struct MigrationHarness {
  PrivateRuntimeDir runtime_dir;
  Harness h;
  std::shared_ptr<testkit::FakeRuntime> llama = Fake("llama.cpp");
  std::shared_ptr<testkit::FakeRuntime> sd = Fake("sd-cpp");
  std::shared_ptr<SharedConfig> config;
  fs::path models;

  MigrationHarness() {
    models = h.dir.path() / "models";
    config::Config cfg;
    cfg.General.DataDir = h.dir.path().string();
    cfg.Storage.ModelsDir = models.string();
    cfg.Storage.RuntimesDir = (h.dir.path() / "runtimes").string();
    config = NewSharedConfig(cfg);
    h.Build({llama, sd}, {}, config);
    EXPECT_TRUE(h.mgr->registerDefaultRuntimes());
  }
  std::string ModelsDir() const { return config->Get()->Storage.ModelsDir; }
  std::vector<std::string> MigrateEvents() {
    std::vector<std::string> out;
    for (const auto& t : h.events.Types()) {
      if (t.starts_with("migrate_") && t != "migrate_progress") out.push_back(t);
    }
    return out;
  }
};

TEST(StorageMigrationTest, RenameOnOneFileSystemMovesTreeHooksAndSettings) {
  MigrationHarness t;
  MakeTree(t.models);
  const fs::path target = t.h.dir.path() / "new" / "place" / "models";
  ASSERT_TRUE(checkSameDisk(t.models.string(), target.string()).value());
  ASSERT_TRUE(t.h.mgr->MigrateModelStorage(target.string()));
  EXPECT_FALSE(fs::exists(t.models));
  EXPECT_EQ(Files(target).size(), 5u);
  EXPECT_EQ(t.ModelsDir(), target.string());
  EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_start", "migrate_success"));
  EXPECT_TRUE(t.h.events.Of("migrate_progress").empty());
  auto start = t.h.events.Of("migrate_start")[0];
  EXPECT_EQ(start.Data["domain"], "model");
  EXPECT_EQ(start.Data["source_path"], t.models.string());
  EXPECT_EQ(start.Data["target_path"], target.string());
  for (auto* rt : {t.llama.get(), t.sd.get()}) {
    EXPECT_THAT(rt->MigrateCalls(), ElementsAre(std::pair<std::string, std::string>("models", target.string())));
  }
}

TEST(StorageMigrationTest, CopyToAnotherFileSystemReportsProgressAndRemovesTheSource) {
  MigrationHarness t;
  Tmpfs other(t.h.dir.path() / "mnt");
  if (!other.mounted()) GTEST_SKIP() << "cross-file-system copy not tested: " << other.why();
  MakeTree(t.models);
  const fs::path target = t.h.dir.path() / "mnt" / "models";
  ASSERT_FALSE(checkSameDisk(t.models.string(), target.string()).value());
  ASSERT_TRUE(t.h.mgr->MigrateModelStorage(target.string()));
  EXPECT_FALSE(fs::exists(t.models));
  EXPECT_EQ(fs::file_size(target / "a.gguf"), 2u << 20);
  EXPECT_EQ(fs::read_symlink(target / "sub" / "latest"), "b.gguf");
  EXPECT_EQ(t.ModelsDir(), target.string());
  EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_start", "migrate_success"));
  std::vector<int> percents;
  for (const auto& e : t.h.events.Of("migrate_progress")) percents.push_back(e.Data["progress"].get<int>());
  // a.gguf is two thirds of the bytes, b.gguf brings it to 99, c.json stays
  // on 99 (not published again) and the link completes it.
  EXPECT_THAT(percents, ElementsAre(66, 99, 100));
}

TEST(StorageMigrationTest, RenameTheKernelRefusesFallsBackToACopy) {
  MigrationHarness t;
  // A bind mount shares the device id but a rename cannot cross it (EXDEV).
  const fs::path bound = t.h.dir.path() / "bound", mirror = t.h.dir.path() / "mirror";
  fs::create_directories(bound);
  fs::create_directories(mirror);
  if (::geteuid() != 0 || ::mount(bound.c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "rename across a bind mount not tested: needs root to bind-mount";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mirror};
  MakeTree(t.models);
  const fs::path target = mirror / "models";
  ASSERT_TRUE(checkSameDisk(t.models.string(), target.string()).value());
  ASSERT_TRUE(t.h.mgr->MigrateModelStorage(target.string()));
  EXPECT_FALSE(fs::exists(t.models));
  EXPECT_EQ(Files(target), Files(bound / "models"));
  EXPECT_EQ(fs::file_size(target / "a.gguf"), 2u << 20);
  EXPECT_EQ(t.ModelsDir(), target.string());
  EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_start", "migrate_success"));
  EXPECT_FALSE(t.h.events.Of("migrate_progress").empty());
}

TEST(StorageMigrationTest, FailingAfterHookRollsBothFoldersBack) {
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "rename");
    MigrationHarness t;
    std::optional<Tmpfs> other;
    fs::path target = t.h.dir.path() / "moved";
    if (copy) {
      other.emplace(t.h.dir.path() / "mnt");
      if (!other->mounted()) {
        std::cout << "cross-file-system rollback not tested: " << other->why() << "\n";
        continue;
      }
      target = t.h.dir.path() / "mnt" / "moved";
    }
    MakeTree(t.models);
    const auto before = Files(t.models);
    t.sd->SetAfterMigrateResult(base::Err("hook broke"));
    auto st = t.h.mgr->MigrateModelStorage(target.string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Migrate善后工作失败: runtime sd-cpp: hook broke");
    EXPECT_EQ(Files(t.models), before);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(t.ModelsDir(), t.models.string());
    EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_start", "migrate_error"));
    auto err = t.h.events.Of("migrate_error")[0];
    EXPECT_EQ(err.Data["error"], st.error().message());
    EXPECT_EQ(err.Data["target_path"], target.string());
  }
}

TEST(StorageMigrationTest, RefusalsLeaveEverythingInPlace) {
  {
    MigrationHarness t;
    MakeTree(t.models);
    WriteBytes(t.h.dir.path() / "full" / "keep.txt", 1);
    auto st = t.h.mgr->MigrateModelStorage((t.h.dir.path() / "full").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "目标目录不是空文件夹，无法迁移: " + (t.h.dir.path() / "full").string());
    EXPECT_TRUE(fs::exists(t.models / "a.gguf"));
    EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_start", "migrate_error"));
  }
  {
    MigrationHarness t;
    MakeTree(t.models);
    t.llama->SetOccupied(true);
    auto st = t.h.mgr->MigrateModelStorage((t.h.dir.path() / "moved").string());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "运行时 llama.cpp 正在被占用（正在运行模型），无法迁移模型目录");
    EXPECT_TRUE(t.llama->MigrateCalls().empty());
    EXPECT_THAT(t.MigrateEvents(), ElementsAre("migrate_error"));
  }
  {
    MigrationHarness t;
    ASSERT_TRUE(t.h.mgr->MigrateModelStorage(t.models.string()));  // unchanged: nothing at all
    EXPECT_TRUE(t.MigrateEvents().empty());
    EXPECT_EQ(t.h.logs->Count(logger::Level::kInfo, "模型目录未变化: " + t.models.string()), 1);
  }
  {
    // No source yet: the runtimes and the settings follow, nothing is made.
    MigrationHarness t;
    const fs::path target = t.h.dir.path() / "fresh";
    ASSERT_TRUE(t.h.mgr->MigrateModelStorage(target.string()));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(t.ModelsDir(), target.string());
    EXPECT_EQ(t.sd->MigrateCalls().size(), 1u);
    EXPECT_TRUE(t.MigrateEvents().empty());
  }
}

TEST(StorageMigrationTest, LaunchesAndInstallsAreRefusedWhileItRuns) {
  MigrationHarness t;
  MakeTree(t.models);
  auto chat = testutil::Model(testutil::ManifestJSON("qwen", {"llama.cpp"}), "llama.cpp");
  chat.InstallPath = "/models/qwen";
  t.llama->SetModels({chat});
  std::vector<std::string> refusals;
  StorageMigrationPlan plan;
  plan.domain = "model";
  plan.dirLabel = "模型目录";
  plan.currentPath = t.models.string();
  plan.newPath = (t.h.dir.path() / "moved").string();
  plan.updateConfig = [](const std::string&) {};
  plan.beforeHook = [&](const base::Context&, const runtime::Name& name, runtime::Runtime&, const std::string&,
                        const std::string&) -> base::Status {
    if (name != "llama.cpp") return {};
    auto launched = t.h.mgr->LaunchModel(base::Context(), "qwen");
    refusals.push_back(launched ? "launched" : launched.error().message());
    auto installed = t.h.mgr->InstallModel("qwen");
    refusals.push_back(installed ? "installing" : installed.error().message());
    auto runtime_install = t.h.mgr->InstallRuntime("sd-cpp", "", false);
    refusals.push_back(runtime_install ? "installed" : runtime_install.error().message());
    auto second = t.h.mgr->MigrateModelStorage((t.h.dir.path() / "again").string());
    refusals.push_back(second ? "migrated" : second.error().message());
    return {};
  };
  plan.afterHook = [](const base::Context&, const runtime::Name&, runtime::Runtime&, const std::string&,
                      const std::string&) -> base::Status { return {}; };
  ASSERT_TRUE(t.h.mgr->MigrateStorage(base::Context(), plan));
  EXPECT_THAT(refusals, ElementsAre(kStorageMigrationInProgress, kStorageMigrationInProgress,
                                    kStorageMigrationInProgress, kStorageMigrationInProgress));
  EXPECT_TRUE(t.llama->ModelStarts().empty());
  EXPECT_FALSE(t.h.mgr->IsStorageMigrating());
  ASSERT_TRUE(t.h.mgr->LaunchModel(base::Context(), "qwen"));
}

}  // namespace
}  // namespace brindell::manager
