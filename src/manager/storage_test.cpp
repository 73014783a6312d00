// The storage helpers and the storage migration mark: same-volume test, tree
// size, capacity check, copy with progress, and the refusals while a
// migration holds the mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/file.h"
#include "manager/contract/lifecycle.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/runtime_ops.h"
#include "manager/storage.h"
#include "manager/test_util.h"

namespace brindell::manager {
namespace {

using ::testing::ElementsAre;
using testutil::Fake;
using testutil::Harness;
namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so all n bytes are on disk
// before the mode is set. The explicit chmod makes the mode exact whatever the umask is.
void WriteBytes(const fs::path& p, std::size_t n, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
  ::chmod(p.c_str(), mode);
}

// A failed stat is reported but does not stop the caller; the zeroed struct then yields device 0.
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
  // The link target is relative to the link's own folder, so the same text resolves inside a copy
  // as well.
  fs::create_symlink("b.gguf", root / "sub" / "latest");
  ::chmod((root / "sub").c_str(), 0750);
}

// Paths are relative to root so that two trees can be compared, and sorted because directory
// iteration has no defined order.
std::vector<std::string> Files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StorageHelpersTest, SameDiskComparesDeviceIdsAndJudgesNewPathsByTheirParent) {
  testutil::TempDir dir;
  // Neither "not" nor "not/yet" exists, so the answer has to come from the nearest folder that
  // does.
  auto same = checkSameDisk(dir.path().string(), (dir.path() / "not" / "yet").string());
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  // On Linux /proc is a mount of its own and has its own device id.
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
  // The link counts as the length of its target text, not as the file behind it: 3145728 + 10 + 6
  // = 3145744 bytes.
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
  // 0640 here and 0750 below differ from the usual creation defaults, so a copy that ignored the
  // source modes would show.
  EXPECT_EQ(fs::status(dst / "sub" / "b.gguf").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::status(dst / "sub").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::read_symlink(dst / "sub" / "latest"), "b.gguf");
  ASSERT_FALSE(percents.empty());
  // Equal neighbours pass is_sorted, so a percentage may repeat but must not fall.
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
  // The probe captures this variable by reference, so assigning to it later changes the reported
  // free space without building a new manager.
  std::int64_t free_bytes = 100;
  Harness h;
  ManagerOptions options;
  options.available_disk_space = [&](const std::string&) -> base::Result<std::int64_t> { return free_bytes; };
  h.Build({}, std::move(options));
  EXPECT_TRUE(h.mgr->Storage().EnsureMigrationCapacity((dir.path() / "src").string(), "/elsewhere"));
  // The source needs exactly 100 bytes: 100 free was enough, 99 is the first value refused.
  free_bytes = 99;
  auto short_by_one = h.mgr->Storage().EnsureMigrationCapacity((dir.path() / "src").string(), "/elsewhere");
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().message(), "目标磁盘空间不足，需要 100 字节，可用 99 字节");
  // A source without files needs 0 bytes, so even a full disk passes.
  free_bytes = 0;
  EXPECT_TRUE(h.mgr->Storage().EnsureMigrationCapacity((dir.path() / "empty").string(), "/elsewhere"));
}

TEST(StorageMigrationHoldTest, LaunchesAndInstallsAreRefusedWhileItIsHeld) {
  Harness h;
  auto llama = Fake("llama.cpp");
  config::Config cfg;
  cfg.General.DataDir = h.dir.path().string();
  cfg.Storage.ModelsDir = (h.dir.path() / "models").string();
  cfg.Storage.RuntimesDir = (h.dir.path() / "runtimes").string();
  // Both kinds get a fake because Build's factory returns an error for any other kind.
  h.Build({llama, Fake("sd-cpp")}, {}, NewSharedConfig(cfg));
  ASSERT_TRUE(h.mgr->registerDefaultRuntimes());
  auto chat = testutil::Model(testutil::ManifestJSON("qwen", {"llama.cpp"}), "llama.cpp");
  chat.InstallPath = "/models/qwen";
  llama->SetModels({chat});

  auto hold = h.mgr->Storage().BeginStorageMigration();
  ASSERT_TRUE(hold);
  EXPECT_TRUE(h.mgr->Storage().IsStorageMigrating());
  // Each outcome is stored as text, with a plain word for success, so one comparison shows which
  // of the four calls got through.
  std::vector<std::string> refusals;
  auto launched = h.mgr->LaunchModel(base::Context(), "qwen");
  refusals.push_back(launched ? "launched" : launched.error().message());
  auto installed = h.mgr->InstallModel("qwen");
  refusals.push_back(installed ? "installing" : installed.error().message());
  auto runtime_install = h.mgr->Runtimes().InstallRuntime("sd-cpp", "", false);
  refusals.push_back(runtime_install ? "installed" : runtime_install.error().message());
  auto second = h.mgr->Storage().BeginStorageMigration();
  refusals.push_back(second ? "migrating" : second.error().message());
  EXPECT_THAT(refusals, ElementsAre(kStorageMigrationInProgress, kStorageMigrationInProgress,
                                    kStorageMigrationInProgress, kStorageMigrationInProgress));
  // The launch must be refused before the runtime is asked to start anything.
  EXPECT_TRUE(llama->ModelStarts().empty());

  // A moved hold keeps the mark; the last owner's drop ends it.
  StorageMigrationHold moved = std::move(*hold);
  // Releasing the moved-from hold must do nothing, otherwise the mark would end while moved still
  // owns it.
  hold->Release();
  EXPECT_TRUE(h.mgr->Storage().IsStorageMigrating());
  moved.Release();
  EXPECT_FALSE(h.mgr->Storage().IsStorageMigrating());
  // The launch refused above now succeeds, which ties the refusal to the mark and not to the
  // set-up.
  ASSERT_TRUE(h.mgr->LaunchModel(base::Context(), "qwen"));
}

}  // namespace
}  // namespace brindell::manager
