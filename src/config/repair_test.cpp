/*
 * Runs the runtime storage repair on real folders under a temporary root. Each test builds a
 * models path and a runtimes path, calls the repair, and then compares the result struct, the
 * config in memory, the folders on disk and the saved config. Refusals must leave the config and
 * folders as they were, while a save that fails after the move leaves the folder at its new place
 * for the next call to record. The path containment check has its own small test at the end.
 */
#include "base/file.h"
#include "base/text/text.h"
#include "config/internal.h"
#include "config/loader.h"
#include "config/paths.h"
#include "config/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace brindell::config {
namespace {

namespace fs = std::filesystem;

class RepairTest : public testkit::TempHomeTest {
 protected:
  void SetUp() override {
    // The base class goes first because ConfigPath is built from home_, which this class does not
    // set itself.
    TempHomeTest::SetUp();
    loader_ = NewConfigLoader(ConfigPath());
  }
  // Also used to prove that nothing was saved: the tests that expect no change check that this
  // file does not exist.
  std::string ConfigPath() const { return home_ + "/.brindell/config.yaml"; }

  // Only the two storage paths are set. Neither folder is created here, so a test decides for
  // itself which of them exist.
  Config Split(const std::string& models, const std::string& runtimes) {
    Config cfg;
    cfg.Storage.ModelsDir = models;
    cfg.Storage.RuntimesDir = runtimes;
    return cfg;
  }
  // Returns void because gtest's ASSERT macros contain a plain return. A failed assertion
  // therefore ends this helper, not the test that called it.
  static void Touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(path, "bin"));
  }
  std::string SavedRuntimesDir() {
    auto saved = loader_->Load();
    // EXPECT is used since ASSERT cannot return a string. When loading fails, the empty result
    // also fails the caller's comparison.
    EXPECT_TRUE(saved);
    return saved ? saved->Storage.RuntimesDir : std::string();
  }

  std::shared_ptr<ConfigLoader> loader_;
};

// The plain case: the target is missing and the source is an ordinary folder on the same file
// system. The parents differ, "old" against "AI", so the target becomes "AI/runtimes".
TEST_F(RepairTest, MovesASplitRuntimesFolderBesideTheModelsAndSaves) {
  Touch(root_ + "/old/runtimes/llama.cpp/server");
  fs::create_directories(root_ + "/AI/models");
  Config cfg = Split(root_ + "/AI/models", root_ + "/old/runtimes/");
  RuntimeStorageRepairResult result;
  auto st = loader_->AutoRepairSplitRuntimeStorage(&cfg, &result);
  ASSERT_TRUE(st) << st.error().message();
  // The trailing slash given for the source is gone, because the result reports the cleaned path.
  EXPECT_EQ(result, (RuntimeStorageRepairResult{true, root_ + "/old/runtimes", root_ + "/AI/runtimes"}));
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/llama.cpp/server"));
  // The old folder must vanish, which tells a rename from a copy.
  EXPECT_FALSE(base::Exists(root_ + "/old/runtimes"));
  EXPECT_EQ(cfg.Storage.RuntimesDir, root_ + "/AI/runtimes");
  EXPECT_EQ(SavedRuntimesDir(), root_ + "/AI/runtimes");
}

TEST_F(RepairTest, AnEmptyTargetFolderIsReplacedByTheMove) {
  Touch(root_ + "/old/runtimes/x");
  // Only the runtimes folder is created; the models folder need not exist, since just its parent
  // path is used. The repair removes this empty folder first and then renames the source into its
  // place.
  fs::create_directories(root_ + "/AI/runtimes");
  Config cfg = Split(root_ + "/AI/models", root_ + "/old/runtimes");
  RuntimeStorageRepairResult result;
  ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&cfg, &result));
  EXPECT_TRUE(result.Repaired);
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/x"));
}

// Neither folder exists, so there is nothing to move: the repair creates the target with its
// parents and saves the new path. This still counts as repaired.
TEST_F(RepairTest, MissingSourceCreatesAnEmptyTarget) {
  Config cfg = Split(root_ + "/AI/models", root_ + "/old/runtimes");
  RuntimeStorageRepairResult result;
  ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&cfg, &result));
  EXPECT_TRUE(result.Repaired);
  EXPECT_TRUE(fs::is_directory(root_ + "/AI/runtimes"));
  EXPECT_TRUE(fs::is_empty(root_ + "/AI/runtimes"));
  EXPECT_EQ(SavedRuntimesDir(), root_ + "/AI/runtimes");
}

// These layouts return success before any folder is looked at. The second row shows that blanks,
// "/./" and "//" are cleaned away before the parents are compared.
TEST_F(RepairTest, NothingToDo) {
  struct {
    const char* name;
    std::string models;
    std::string runtimes;
  } cases[] = {
      {"same parent", root_ + "/AI/models", root_ + "/AI/runtimes"},
      {"same parent after cleaning", " " + root_ + "/AI/./models/ ", root_ + "/AI//runtimes"},
      {"empty runtimes", root_ + "/AI/models", "  "},
      {"empty models", "", root_ + "/old/runtimes"},
  };
  for (const auto& c : cases) {
    Config cfg = Split(c.models, c.runtimes);
    const Config before = cfg;
    // Stale values prove that the result is reset even when the repair returns early.
    RuntimeStorageRepairResult result{true, "stale", "stale"};
    ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&cfg, &result)) << c.name;
    EXPECT_EQ(result, RuntimeStorageRepairResult{}) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
  // The config file would exist if any of the cases had saved.
  EXPECT_FALSE(base::Exists(ConfigPath()));
}

// "AI" and "ai" are different parents under an exact comparison, so the move goes ahead. "AI" does
// not exist yet and is created on the way.
TEST_F(RepairTest, FolderNamesDifferingOnlyInCaseAreDifferentFolders) {
  Touch(root_ + "/ai/runtimes/x");
  Config cfg = Split(root_ + "/AI/models", root_ + "/ai/runtimes");
  RuntimeStorageRepairResult result;
  ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&cfg, &result));
  EXPECT_TRUE(result.Repaired);
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/x"));
}

// One set of folders serves all the cases, which works only because a refusal leaves them
// untouched. Each case fails at a different check, and the exact message shows which one.
TEST_F(RepairTest, RefusedLayoutsChangeNothing) {
  Touch(root_ + "/rt/bin");
  Touch(root_ + "/AI/runtimes/keep");
  Touch(root_ + "/B/runtimes");  // a file where the folder would go
  Touch(root_ + "/src-file");
  struct {
    const char* name;
    std::string models;
    std::string runtimes;
    std::string want_error;
  } cases[] = {
      {"target inside source", root_ + "/rt/sub/models", root_ + "/rt",
       "target runtimes directory " + root_ + "/rt/sub/runtimes is inside current runtimes directory " + root_ + "/rt"},
      {"target not empty", root_ + "/AI/models", root_ + "/rt",
       "target runtimes directory must be empty: " + root_ + "/AI/runtimes"},
      {"target is a file", root_ + "/B/models", root_ + "/rt",
       "target runtimes path is not a directory: " + root_ + "/B/runtimes"},
      {"source is a file", root_ + "/C/models", root_ + "/src-file",
       "current runtimes path is not a directory: " + root_ + "/src-file"},
  };
  for (const auto& c : cases) {
    Config cfg = Split(c.models, c.runtimes);
    const Config before = cfg;
    RuntimeStorageRepairResult result;
    auto st = loader_->AutoRepairSplitRuntimeStorage(&cfg, &result);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want_error) << c.name;
    EXPECT_FALSE(result.Repaired) << c.name;
    // Both paths are filled in before the checks run, so a caller can name them when reporting a
    // refusal.
    EXPECT_EQ(result.SourceDir, CleanPath(c.runtimes)) << c.name;
    EXPECT_FALSE(result.TargetDir.empty()) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
  EXPECT_TRUE(base::Exists(root_ + "/rt/bin"));
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/keep"));
  // The source is found to be a file before the target's parent would be created, so "C" leaves no
  // trace.
  EXPECT_FALSE(base::Exists(root_ + "/C/runtimes"));
  EXPECT_FALSE(base::Exists(ConfigPath()));
}

TEST_F(RepairTest, MissingConfiguration) {
  RuntimeStorageRepairResult result;
  auto st = loader_->AutoRepairSplitRuntimeStorage(nullptr, &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config not configured");
}

TEST_F(RepairTest, FailedSaveAfterAMoveIsRecordedOnTheNextStart) {
  // The depth matters: the next start recognises a finished move by a folder of the form
  // name/os/arch, here "llama.cpp/linux/amd64".
  Touch(root_ + "/old/runtimes/llama.cpp/linux/amd64/cpu/b6000/llama-server");
  Touch(root_ + "/blocker");
  // "blocker" is a regular file, so no config file can be written below it. The move itself is
  // unaffected and succeeds before the save fails.
  auto broken = NewConfigLoader(root_ + "/blocker/config.yaml");
  Config cfg = Split(root_ + "/AI/models", root_ + "/old/runtimes");
  RuntimeStorageRepairResult result;
  auto st = broken->AutoRepairSplitRuntimeStorage(&cfg, &result);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "save repaired runtime storage config: failed to write config file: "))
      << st.error().message();
  // Repaired is set only after the save, so a completed move alone does not count.
  EXPECT_FALSE(result.Repaired);
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/llama.cpp"));  // nothing is rolled back

  // The next start still names the old folder; the move is already done.
  Config next = Split(root_ + "/AI/models", root_ + "/old/runtimes");
  // The source is now missing and the target is not empty, but it holds the runtime layout.
  // Nothing is moved this time; only the path is recorded and saved.
  ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&next, &result));
  EXPECT_TRUE(result.Repaired);
  EXPECT_EQ(next.Storage.RuntimesDir, root_ + "/AI/runtimes");
  EXPECT_TRUE(base::Exists(root_ + "/AI/runtimes/llama.cpp/linux/amd64/cpu/b6000/llama-server"));
  EXPECT_EQ(SavedRuntimesDir(), root_ + "/AI/runtimes");
}

TEST_F(RepairTest, AMissingSourceAdoptsOnlyAFolderInTheRuntimeLayout) {
  // The configured folder is gone (an unmounted drive, say) and a "runtimes"
  // folder with other content sits beside the models: the refusal stands.
  const std::string target = root_ + "/AI/runtimes";
  // Each row misses the name/os/arch layout in one way. In "too shallow" the readme is a file
  // directly under "linux", where an architecture folder would have to be.
  struct {
    const char* name;
    std::string file;
  } refused[] = {
      {"a loose file", target + "/notes.txt"},
      {"too shallow", target + "/llama.cpp/linux/readme"},
      {"unknown system", target + "/llama.cpp/plan9/amd64/bin"},
      {"unknown architecture", target + "/llama.cpp/linux/sparc/bin"},
  };
  for (const auto& c : refused) {
    // Clears the previous row's files, so that each layout is judged alone.
    fs::remove_all(target);
    Touch(c.file);
    Config cfg = Split(root_ + "/AI/models", root_ + "/gone/runtimes");
    const Config before = cfg;
    RuntimeStorageRepairResult result;
    auto st = loader_->AutoRepairSplitRuntimeStorage(&cfg, &result);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), "target runtimes directory must be empty: " + target) << c.name;
    EXPECT_FALSE(result.Repaired) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
    // The refusal must leave the foreign content in place, not just report an error.
    EXPECT_TRUE(base::Exists(c.file)) << c.name;
  }
  EXPECT_FALSE(base::Exists(ConfigPath()));

  fs::remove_all(target);
  // Empty folders are enough, since only the three directory levels are tested. The first name is
  // free, while "linux" and "arm64" must be known values.
  fs::create_directories(target + "/whisper/linux/arm64");
  Config cfg = Split(root_ + "/AI/models", root_ + "/gone/runtimes");
  RuntimeStorageRepairResult result;
  ASSERT_TRUE(loader_->AutoRepairSplitRuntimeStorage(&cfg, &result));
  EXPECT_TRUE(result.Repaired);
  EXPECT_EQ(SavedRuntimesDir(), target);
}

TEST_F(RepairTest, NothingIsMovedAcrossFileSystems) {
  struct stat shm;
  struct stat tmp;
  // Needs two different devices. Where "/dev/shm" is missing or shares the device of the temporary
  // root, the test is skipped rather than failed.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  std::string other = "/dev/shm/brindell-config-XXXXXX";
  // mkdtemp writes the generated name over the X characters, so the string must be writable; other
  // then holds the real path.
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  Touch(other + "/runtimes/bin");
  Config cfg = Split(root_ + "/AI/models", other + "/runtimes");
  RuntimeStorageRepairResult result;
  auto st = loader_->AutoRepairSplitRuntimeStorage(&cfg, &result);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "automatic runtime storage repair skipped across volumes: " + other + "/runtimes -> " +
                                      root_ + "/AI/runtimes");
  EXPECT_FALSE(result.Repaired);
  EXPECT_TRUE(base::Exists(other + "/runtimes/bin"));
  // The devices are compared before anything is created. As the target does not exist yet, its
  // device is taken from the nearest existing ancestor.
  EXPECT_FALSE(base::Exists(root_ + "/AI/runtimes"));
  // This folder lies outside root_, so the test removes it itself.
  fs::remove_all(other);
}

// Containment goes by whole path parts, not by text prefix: "/rtx/runtimes" starts with the
// letters of "/rt" but shares no part with it. Equal paths count as contained, and a parent is not
// inside its child: "/a/b" and "/a" share one part of the two needed.
TEST(PathContains, TargetBelowOrEqualToSource) {
  EXPECT_TRUE(internal::pathContains("/rt", "/rt/sub/runtimes"));
  EXPECT_TRUE(internal::pathContains("/rt", "/rt"));
  EXPECT_FALSE(internal::pathContains("/rt", "/rtx/runtimes"));
  EXPECT_FALSE(internal::pathContains("/a/b", "/a"));
  EXPECT_FALSE(internal::pathContains("/a/b", "/c/d"));
}

}  // namespace
}  // namespace brindell::config
