#include "shell/window/window_state.h"

#include "base/file.h"
#include "shell/window/test_util.h"
#include "testing/common/fake_clock.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brindell::shell {
namespace {

using std::chrono::milliseconds;

const windowStateScreen kMain{{0, 0, 1920, 1040}, {0, 0, 1920, 1080}};
const windowStateScreen kLeft{{-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1080}};

TEST(WindowStateOptions, SizeIsHeldAtTheMinimumAndDefaults) {
  struct Case {
    std::int64_t width, height, want_width, want_height;
  } cases[] = {
      {800, 900, 1270, 900}, {0, 0, 1280, 720},    {-5, -5, 1280, 720},
      {1600, 500, 1600, 720}, {1270, 720, 1270, 720}, {2000, 1200, 2000, 1200},
  };
  for (const auto& c : cases) {
    auto o = windowStateOptionsFromConfig(c.width, c.height, 0, 0, false, true, {kMain});
    EXPECT_EQ(o.Width, c.want_width) << c.width;
    EXPECT_EQ(o.Height, c.want_height) << c.height;
    EXPECT_TRUE(o.StartMaximized);
    EXPECT_FALSE(o.Positioned);
  }
}

TEST(WindowStateOptions, PositionIsKeptWhenVisibleElseCentred) {
  struct Case {
    const char* name;
    std::int64_t x, y;
    bool positioned;
    std::vector<windowStateScreen> screens;
    windowStateOptions want;
  } cases[] = {
      {"not saved", 100, 100, false, {kMain}, {1280, 720, 0, 0, false, false}},
      {"on the main screen", 100, 50, true, {kMain}, {1280, 720, 100, 50, true, false}},
      {"on a screen left of the main one", -1900, 100, true, {kMain, kLeft}, {1280, 720, -1900, 100, true, false}},
      {"left of the only screen", -1900, 100, true, {kMain}, {1280, 720, 320, 160, true, false}},
      {"far off", 5000, 5000, true, {kMain}, {1280, 720, 320, 160, true, false}},
      {"no screens: kept as saved", 3000, 40, true, {}, {1280, 720, 3000, 40, true, false}},
      {"no usable screen", 5000, 5000, true, {{{0, 0, 0, 0}, {0, 0, 0, 0}}}, {1280, 720, 0, 0, false, false}},
      // The work area is empty, so the bounds are used, placed at X 100.
      {"centred on the bounds", 9000, 0, true, {{{0, 0, 0, 0}, {100, 0, 1280, 800}}},
       {1280, 720, 100, 40, true, false}},
      // The window is larger than the screen: placed at the screen's corner.
      {"larger than the screen", 9000, 0, true, {{{10, 20, 1024, 600}, {10, 20, 1024, 768}}},
       {1280, 720, 10, 20, true, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowStateOptionsFromConfig(1280, 720, c.x, c.y, c.positioned, false, c.screens), c.want) << c.name;
  }
}

TEST(WindowStateOptions, VisibilityThresholds) {
  const std::vector<windowStateScreen> main{kMain};
  struct Case {
    windowStateRect rect;
    bool visible;
  } cases[] = {
      {{1920 - 200, 1040 - 120, 1280, 720}, true},  // exactly 200 x 120 on screen
      {{1920 - 199, 0, 1280, 720}, false},          // 199 wide, and under a quarter
      {{1920 - 150, 1040 - 150, 300, 300}, true},   // 150 x 150 is a quarter of 300 x 300
      {{1920 - 150, 1040 - 150, 1280, 720}, false}, // 150 x 150 of a large window
      {{1920 - 100, 0, 100, 100}, true},            // a small window counts against its own size
      {{0, 0, 0, 100}, false},
      {{1920, 0, 100, 100}, false},                 // touching edges do not overlap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowStateRectVisible(c.rect, main), c.visible)
        << c.rect.X << "," << c.rect.Y << " " << c.rect.Width << "x" << c.rect.Height;
  }
}

class WindowStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = config::NewConfigLoader(home_.config_path().string());
    window_ = std::make_shared<testkit::FakeWindow>();
  }

  config::WindowConfig Saved() {
    auto cfg = loader_->Load();
    EXPECT_TRUE(cfg.has_value());
    return cfg ? cfg->Window : config::WindowConfig{};
  }

  std::filesystem::file_time_type WriteTime() {
    std::error_code ec;
    return std::filesystem::last_write_time(home_.config_path(), ec);
  }

  testkit::TempHome home_;
  std::shared_ptr<config::ConfigLoader> loader_;
  std::shared_ptr<testkit::FakeWindow> window_;
  std::shared_ptr<brindell::testkit::FakeClock> clock_ = std::make_shared<brindell::testkit::FakeClock>();
};

TEST_F(WindowStateStoreTest, SaveRulesForNormalMaximisedMinimisedAndSmallWindows) {
  windowStateStore store(loader_, window_, nullptr);
  window_->width = 1400;
  window_->height = 800;
  window_->x = -1800;
  window_->y = 30;
  store.SaveNow();
  EXPECT_EQ(Saved(), (config::WindowConfig{1400, 800, -1800, 30, true, false}));

  window_->maximised = true;
  window_->width = 1920;
  window_->x = 0;
  store.SaveNow();
  EXPECT_EQ(Saved(), (config::WindowConfig{1400, 800, -1800, 30, true, true}));

  window_->maximised = false;
  window_->minimised = true;
  store.SaveNow();
  EXPECT_EQ(Saved(), (config::WindowConfig{1400, 800, -1800, 30, true, false}));

  window_->minimised = false;
  window_->width = 1000;  // below the minimum: not a size to reopen at
  store.SaveNow();
  EXPECT_EQ(Saved(), (config::WindowConfig{1400, 800, -1800, 30, true, false}));
}

TEST_F(WindowStateStoreTest, SaveKeepsTheRestOfTheFile) {
  auto cfg = loader_->Load();
  ASSERT_TRUE(cfg);
  cfg->API.Port = 23456;
  ASSERT_TRUE(loader_->Save(*cfg));
  windowStateStore store(loader_, window_, nullptr);
  store.SaveNow();
  auto after = loader_->Load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->API.Port, 23456);
  EXPECT_TRUE(after->Window.Positioned);
}

TEST_F(WindowStateStoreTest, SavesWhileAnotherServiceWritesLoseNoneOfItsChanges) {
  windowStateStore store(loader_, window_, nullptr);
  constexpr int kWrites = 200;
  std::atomic<bool> done{false};
  int lost = 0;
  std::jthread other([&] {
    for (int i = 1; i <= kWrites; ++i) {
      config::Config cfg;
      auto st = loader_->Update(&cfg, [&](config::Config& c) {
        auto now = loader_->Load();
        if (!now) return;
        // Each write must still find the one before it in the file.
        if (i > 1 && now->API.Port != 20000 + i - 1) ++lost;
        c = std::move(*now);
        c.API.Port = 20000 + i;
      });
      EXPECT_TRUE(st);
    }
    done = true;
  });
  while (!done) store.SaveNow();
  other.join();
  EXPECT_EQ(lost, 0);
  auto after = loader_->Load();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->API.Port, 20000 + kWrites);
}

TEST_F(WindowStateStoreTest, ABurstOfSchedulesSavesOnceAfterTheLast) {
  windowStateStore store(loader_, window_, nullptr, clock_);
  ASSERT_FALSE(std::filesystem::exists(home_.config_path()));
  for (int i = 0; i < 3; ++i) {
    window_->x = 100 + i;
    store.ScheduleSave(milliseconds(600));
    clock_->Advance(milliseconds(100));
  }
  // The last schedule is 100 ms old: nothing is written yet.
  EXPECT_FALSE(std::filesystem::exists(home_.config_path()));
  clock_->Advance(milliseconds(500));
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return std::filesystem::exists(home_.config_path()); }));
  auto first_write = WriteTime();
  EXPECT_EQ(Saved().X, 102);
  // No second save follows.
  clock_->Advance(milliseconds(500));
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return clock_->Waiters() == 0; }));
  EXPECT_EQ(WriteTime(), first_write);
}

TEST_F(WindowStateStoreTest, SaveNowCancelsThePendingSave) {
  windowStateStore store(loader_, window_, nullptr, clock_);
  store.ScheduleSave(milliseconds(200));
  window_->x = 7;
  store.SaveNow();
  ASSERT_EQ(Saved().X, 7);
  auto saved_at = WriteTime();
  window_->x = 8;
  clock_->Advance(milliseconds(400));
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return clock_->Waiters() == 0; }));
  EXPECT_EQ(WriteTime(), saved_at);
  EXPECT_EQ(Saved().X, 7);
}

TEST_F(WindowStateStoreTest, DestroyingTheStoreDropsThePendingSave) {
  {
    windowStateStore store(loader_, window_, nullptr, clock_);
    store.ScheduleSave(milliseconds(100));
  }
  clock_->Advance(milliseconds(250));
  EXPECT_FALSE(std::filesystem::exists(home_.config_path()));
}

TEST_F(WindowStateStoreTest, WiredWindowSavesOnEventsAndOnlyHidesWhenClosed) {
  auto store = std::make_shared<windowStateStore>(loader_, window_, nullptr, clock_);
  wireWindowState(*window_, store, false);

  window_->x = 40;
  window_->Fire(WindowEvent::kMoved);
  EXPECT_FALSE(std::filesystem::exists(home_.config_path()));
  clock_->Advance(milliseconds(750));
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return std::filesystem::exists(home_.config_path()); }));
  EXPECT_EQ(Saved().X, 40);

  window_->maximised = true;
  window_->Fire(WindowEvent::kMaximised);
  clock_->Advance(milliseconds(250));
  ASSERT_TRUE(brindell::testkit::Eventually([&] { return Saved().Maximized; }));

  // Closing saves at once and keeps the window (hidden) and the application.
  window_->maximised = false;
  window_->x = 41;
  EXPECT_FALSE(window_->ShouldClose());
  EXPECT_FALSE(window_->visible);
  EXPECT_EQ(Saved(), (config::WindowConfig{1280, 720, 41, 0, true, false}));

  // Ready does not maximise unless the saved state says so.
  window_->Fire(WindowEvent::kWebviewReady);
  EXPECT_EQ(window_->maximises, 0);
}

TEST_F(WindowStateStoreTest, ASavedMaximisedWindowIsMaximisedOnceWhenReady) {
  auto store = std::make_shared<windowStateStore>(loader_, window_, nullptr);
  wireWindowState(*window_, store, true);
  window_->Fire(WindowEvent::kWebviewReady);
  window_->Fire(WindowEvent::kWebviewReady);
  EXPECT_EQ(window_->maximises, 1);
}

TEST(ShowWindowAction, ShowsRestoresAndFocuses) {
  testkit::FakeWindow w;
  w.visible = false;
  w.minimised = true;
  ShowWindowAction(&w);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.restores, 1);
  EXPECT_EQ(w.focuses, 1);
  ShowWindowAction(&w);
  EXPECT_EQ(w.restores, 1);  // no longer minimised
  EXPECT_EQ(w.focuses, 2);
  ShowWindowAction(nullptr);
}

}  // namespace
}  // namespace brindell::shell
