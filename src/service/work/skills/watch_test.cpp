/*
 * Runs WatchService on real temporary folders and checks what it reports through Status and
 * PendingChange. Most tests go through Watched, which ties one repository, one watcher and a hook
 * counter to a single root. A test changes the folder and then polls with testkit::Eventually,
 * because the watcher notices changes in its own time; the burst test also puts time itself under
 * a fake clock. The final test covers NormalizeWatchPath, which gives the path form that the other
 * tests compare against.
 */
#include "service/work/skills/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/work/skills/test_util.h"
#include "testing/common/fake_clock.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

namespace brindell::service::work::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::SkillText;
using testutil::WriteSkill;

// A watcher over one root with a hook that counts its runs.
struct Watched {
  Watched(const fs::path& root_path, std::chrono::milliseconds debounce, bool enabled = true,
          std::shared_ptr<const base::Clock> clock = nullptr)
      : root(NormalizeWatchPath(root_path.string())) {
    auto r = FileRepository::New({root_path});
    // EXPECT and not ASSERT: a fatal assertion returns from its function, which gtest does not
    // allow in a constructor.
    EXPECT_TRUE(r) << r.error().message();
    repo = *r;
    WatchConfig cfg{.Enabled = enabled,
                    .Debounce = debounce,
                    .OnRefresh =
                        [this] {
                          // The hook holds this, so it must not run once the object is gone; the
                          // destructor's Close sees to that.
                          ++hooks;
                          return base::Ok();
                        },
                    .Clock = std::move(clock)};
    watch = WatchService::New(repo, {root_path.string()}, std::move(cfg));
  }
  // Close runs while every member is still alive, and it waits for a running hook, which would
  // otherwise count into a destroyed hooks.
  ~Watched() { EXPECT_TRUE(watch->Close()); }

  std::int64_t Generation() const { return watch->Status().Generation; }
  // Looks in the repository and not in the watcher's status, so a hit shows that the new skill
  // reached what the repository's readers see.
  bool Lists(const std::string& name) {
    for (const auto& s : repo->Summaries()) {
      if (s.name == name) return true;
    }
    return false;
  }

  // Normalized, because the status reports paths in that form: tests compare LastChangedPath with
  // root itself or with root + "/fresh".
  std::string root;
  std::shared_ptr<FileRepository> repo;
  std::atomic<int> hooks{0};
  std::shared_ptr<WatchService> watch;
};

TEST(WatchService, ARootMadeLaterIsWatchedWithItsSubfolders) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "later" / "skills";
  Watched w(root, 50ms);
  // Only the parent of the root appears here, and that alone must already give a refresh.
  fs::create_directory(dir.path() / "later");
  ASSERT_TRUE(testkit::Eventually([&] { return w.Generation() >= 1; }));
  fs::create_directories(root / "deep" / "tool");
  ASSERT_TRUE(testkit::Eventually([&] { return w.watch->Status().LastChangedPath == w.root; }));
  const auto before = w.Generation();
  ASSERT_TRUE(testkit::Eventually([&] { return w.Generation() == before; }));
  WriteSkill(root / "deep", "tool", SkillText("tool", ""));  // an event in a subfolder found by the alignment
  ASSERT_TRUE(testkit::Eventually([&] { return w.Lists("tool"); }));
  // A lower bound, since timing decides how many refreshes the folder and file events fall into.
  EXPECT_GE(w.hooks.load(), 2);
  EXPECT_EQ(w.watch->Status().LastError, "");
}

TEST(WatchService, ANewSkillFolderRefreshesBeforeItHasASkillFile) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "skills";
  fs::create_directories(root);
  Watched w(root, 50ms);
  fs::create_directory(root / "fresh");
  ASSERT_TRUE(testkit::Eventually([&] { return w.Generation() >= 1; }));
  WatchStatus s = w.watch->Status();
  EXPECT_EQ(s.LastRefreshReason, "watch");
  EXPECT_EQ(s.LastChangedPath, w.root + "/fresh");
  EXPECT_TRUE(s.LastRefreshAt.has_value());
}

TEST(WatchService, ABurstOfEventsGivesOneRefreshAfterTheLast) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "skills";
  fs::create_directories(root);
  auto clock = std::make_shared<testkit::FakeClock>();
  Watched w(root, 1500ms, true, clock);
  // Each change comes within the debounce of the one before.
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directory(root / name);
    // The clock may move only once the watcher has seen the change. Otherwise the change would
    // count from a later fake time and the last 500ms would not complete its debounce.
    ASSERT_TRUE(testkit::Eventually([&] { return w.watch->PendingChange() == w.root + "/" + name; }));
    clock->Advance(1000ms);
  }
  // By the fake clock a, b and c come at 0, 1000 and 2000ms and it is now 3000ms. A debounce
  // counted from a would have ended at 1500; counted from c it ends at 3500.
  EXPECT_EQ(w.Generation(), 0);
  // The debounce after the last one passes: one refresh, and nothing left to refresh for.
  clock->Advance(500ms);
  ASSERT_TRUE(testkit::Eventually([&] { return w.Generation() >= 1; }));
  EXPECT_EQ(w.Generation(), 1);
  EXPECT_EQ(w.watch->Status().LastChangedPath, w.root + "/c");
  EXPECT_EQ(w.watch->PendingChange(), "");
}

TEST(WatchService, IgnoredFoldersNeverRefreshButARootInsideBuildDoes) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "build" / "skills";
  // One ignored folder exists before the watcher starts and the other is made while it runs, so
  // both ways of meeting one are covered.
  fs::create_directories(root / "node_modules");
  Watched w(root, 50ms);
  fs::create_directory(root / ".venv");
  fs::create_directories(root / "node_modules" / "pkg");
  WriteSkill(root / ".venv", "lib", SkillText("lib", ""));
  // There is no event to poll for when nothing should happen, so this waits ten debounces of 50ms.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.Generation(), 0);

  // Also shows that the zero above did not come from a watcher that was not running at all.
  fs::create_directory(root / "real");
  ASSERT_TRUE(testkit::Eventually([&] { return w.Generation() >= 1; }));
  EXPECT_EQ(w.watch->Status().LastChangedPath, w.root + "/real");
}

TEST(WatchService, CloseWaitsForARunningHook) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "skills";
  fs::create_directories(root);
  auto repo = FileRepository::New({root});
  ASSERT_TRUE(repo);
  // Declared before the watcher, so they outlive it: its hook writes to them by reference.
  std::atomic<bool> started{false}, finished{false};
  auto watch = WatchService::New(*repo, {root.string()},
                                 {.Enabled = true, .Debounce = 20ms, .OnRefresh = [&] {
                                    started = true;
                                    std::this_thread::sleep_for(300ms);
                                    finished = true;
                                    return base::Ok();
                                  }});
  fs::create_directory(root / "x");
  // Close has to meet a hook already in its 300ms sleep; finished could not be true below if Close
  // returned without waiting.
  ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
  EXPECT_TRUE(watch->Close());
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(watch->Close());
}

TEST(WatchService, WithWatchingOffStatusAndRefreshStillWork) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "skills";
  fs::create_directories(root);
  Watched w(root, 350ms, /*enabled=*/false);
  WatchStatus s = w.watch->Status();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Roots, std::vector<std::string>{w.root});
  EXPECT_EQ(s.DebounceMS, 350);
  WriteSkill(root, "one", SkillText("one", ""));
  ASSERT_TRUE(w.watch->Refresh());
  // Nothing changed since the first call, yet the generation goes to 2: it counts refreshes, not
  // changes.
  ASSERT_TRUE(w.watch->Refresh());
  s = w.watch->Status();
  EXPECT_EQ(s.Generation, 2);
  EXPECT_EQ(s.LastRefreshReason, "manual");
  EXPECT_EQ(s.LastChangedPath, "");
  EXPECT_TRUE(w.Lists("one"));
  EXPECT_EQ(w.hooks.load(), 2);
  EXPECT_EQ(WatchService::New(nullptr, {root.string()}, {}), nullptr);
}

TEST(NormalizeWatchPath, ReadsFileURLsAndCleans) {
  testkit::TempDir dir;
  // The expected value goes through the function too, as the temporary folder's own path need not
  // be in normalized form.
  const std::string d = NormalizeWatchPath(dir.str());
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ", ""},
      {"file://" + dir.str(), d},
      {"file://localhost" + dir.str() + "/", d},
      {"FILE://localhost" + dir.str(), d},
      {"file://elsewhere" + dir.str(), ""},
      {"https://example.test/x", ""},
      {" " + dir.str() + "/./a/../missing// ", d + "/missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeWatchPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindell::service::work::skills
