#include "shell/identity.h"

#include "config/build_mode.h"
#include "shell/frame_source.h"
#include "shell/headless.h"
#include "shell/window/test_util.h"

#include <gtest/gtest.h>

namespace brindell::shell {
namespace {

using nlohmann::json;

class BuildModeScope {
 public:
  explicit BuildModeScope(std::string mode) { config::SetBuildModeForTesting(std::move(mode)); }
  ~BuildModeScope() { config::SetBuildModeForTesting(std::nullopt); }
};

TEST(Identity, NameTitleAndWebviewFolder) {
  {
    BuildModeScope mode("prod");
    EXPECT_EQ(desktopAppName(), "Brindell");
    EXPECT_EQ(desktopWindowTitle("v0.6.0-0-g744c9039"), "Brindell v0.6.0-0-g744c9039");
    EXPECT_EQ(desktopWindowTitle("  "), "Brindell");
    EXPECT_EQ(desktopWindowTitle(" v1 "), "Brindell  v1 ");
  }
  {
    BuildModeScope mode("dev");
    EXPECT_EQ(desktopAppName(), "Brindell Dev");
    EXPECT_EQ(desktopWindowTitle("v1"), "Brindell Dev v1");
  }
  EXPECT_EQ(desktopWebviewUserDataPath(""), "");
  EXPECT_EQ(desktopWebviewUserDataPath("  "), "");
  EXPECT_EQ(desktopWebviewUserDataPath("/home/u/.brindell"), "/home/u/.brindell/webview2");
  EXPECT_EQ(desktopWebviewUserDataPath("C:\\Users\\u\\.brindell"), "C:/Users/u/.brindell/webview2");
}

TEST(Identity, ThemeIconsArePNGsWithAlphaOf1024Pixels) {
  for (std::string_view png : {LightThemeIcon(), DarkThemeIcon()}) {
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 1024u);
    EXPECT_EQ(png[25], 6);  // RGBA
  }
  EXPECT_NE(LightThemeIcon(), DarkThemeIcon());
}

TEST(ThemeIcons, AFailingIconDestroysThoseMadeAndNamesTheStep) {
  const char* want[] = {"create light taskbar icon: ", "create light window icon: ", "create dark taskbar icon: ",
                        "create dark window icon: "};
  for (int fail_at = 0; fail_at < 4; ++fail_at) {
    auto window = std::make_shared<testkit::FakeWindow>();
    window->fail_icon_at = fail_at;
    auto c = newWindowThemeIconController(window, "L", "D");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind(want[fail_at], 0), 0u) << c.error().message();
    std::vector<IconHandle> made;
    for (int i = 1; i <= fail_at; ++i) made.push_back(i);
    EXPECT_EQ(window->destroyed, made) << fail_at;
  }
}

class ThemeSwitcherTest : public ::testing::Test {
 protected:
  class RecordingTray : public Tray {
   public:
    void SetIcon(std::string_view png) override { icons.emplace_back(png); }
    void SetDarkModeIcon(std::string_view png) override { dark_icons.emplace_back(png); }
    void SetTooltip(std::string_view text) override { tooltips.emplace_back(text); }
    std::vector<std::string> icons, dark_icons, tooltips;
  };

  void SetUp() override {
    ApplicationOptions o;
    o.Backend = HeadlessBackend();
    auto app = Application::New(std::move(o));
    ASSERT_TRUE(app);
    app_ = std::move(*app);
  }

  std::unique_ptr<Application> app_;
  std::shared_ptr<testkit::FakeWindow> window_ = std::make_shared<testkit::FakeWindow>();
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
};

TEST_F(ThemeSwitcherTest, HeadlessHasNoScreens) {
  EXPECT_TRUE(screensForWindowState(app_.get()).empty());
  EXPECT_TRUE(screensForWindowState(nullptr).empty());
}

TEST_F(ThemeSwitcherTest, FollowsLightAndDarkAndIgnoresEverythingElse) {
  BuildModeScope mode("dev");
  auto release = registerThemeIconSwitcher(*app_, window_, tray_);
  ASSERT_TRUE(release);
  // Handles 1..4: light large, light small, dark large, dark small.
  ASSERT_EQ(window_->created.size(), 4u);
  EXPECT_EQ(window_->created[0], (std::pair<std::string, IconSize>(std::string(LightThemeIcon()), IconSize::kLarge)));
  EXPECT_EQ(window_->created[3], (std::pair<std::string, IconSize>(std::string(DarkThemeIcon()), IconSize::kSmall)));

  for (json ignored : {json("Light"), json("system"), json(1), json()}) {
    app_->Events().Emit(std::string(kThemeChangedEvent), ignored);
  }
  EXPECT_TRUE(window_->set_icons.empty());
  EXPECT_TRUE(tray_->icons.empty());

  app_->Events().Emit(std::string(kThemeChangedEvent), "light");
  app_->Events().Emit(std::string(kThemeChangedEvent), "dark");
  using Pair = std::pair<IconHandle, IconHandle>;
  EXPECT_EQ(window_->set_icons, (std::vector<Pair>{{1, 2}, {3, 4}}));
  EXPECT_EQ(tray_->icons, (std::vector<std::string>{std::string(LightThemeIcon()), std::string(DarkThemeIcon())}));
  EXPECT_EQ(tray_->dark_icons, tray_->icons);
  EXPECT_EQ(tray_->tooltips, (std::vector<std::string>{"Brindell Dev", "Brindell Dev"}));

  // Without a native window the window's icons stay; the tray still follows.
  window_->native = 0;
  app_->Events().Emit(std::string(kThemeChangedEvent), "light");
  EXPECT_EQ(window_->set_icons.size(), 2u);
  EXPECT_EQ(tray_->icons.size(), 3u);

  (*release)();
  EXPECT_EQ(window_->destroyed, (std::vector<IconHandle>{1, 2, 3, 4}));
  app_->Events().Emit(std::string(kThemeChangedEvent), "dark");
  EXPECT_EQ(tray_->icons.size(), 3u);
}

TEST(FrameSource, AcceptsOnlyTheDesktopSourceAndLabelsItsPicturesWithTheScope) {
  ScreenCapturer capture = [](const base::Context&, const std::string& scope) -> base::Result<FrameImage> {
    FrameImage pic;
    pic.width = static_cast<int>(scope.size());
    pic.height = 1;
    pic.rgba.assign(static_cast<std::size_t>(pic.width) * 4, 200);
    return pic;
  };
  for (const char* type : {"", " desktop ", "desktop"}) {
    auto source = newDesktopVisualFrameSource({.SourceType = type, .Scope = "screen"}, capture);
    ASSERT_TRUE(source) << type;
    auto frame = (*source)->Capture(base::Context(), {.SourceType = type, .Scope = "primary"});
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->Image);
    EXPECT_EQ(frame->Image->width, 7);
    EXPECT_EQ(frame->Source, "desktop:primary");
    EXPECT_FALSE(frame->CapturedAt.IsZero());
  }
  auto refused = DesktopVisualFrameSourceFactory(capture)({.SourceType = "window\t"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "visual monitor source \"window\\t\" is not implemented");

  auto failing = newDesktopVisualFrameSource({}, [](const base::Context&, const std::string&) -> base::Result<FrameImage> {
    return base::Err("no display");
  });
  ASSERT_TRUE(failing);
  auto failed = (*failing)->Capture(base::Context(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no display");
}

}  // namespace
}  // namespace brindell::shell
