#include "base/file.h"
#include "skillcontrol/screenshot/screenshot.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/xserver/xserver.h"

#include <gtest/gtest.h>

namespace brindell::skillcontrol {
namespace {

using platform::screen::Rect;

// Two monitors on one 3200x1080 screen, each covered by its own pattern.
class ScreenshotXvfbTest : public ::testing::Test {
 protected:
  static constexpr Rect kLeft{0, 0, 1920, 1080};
  static constexpr Rect kRight{1920, 0, 3200, 1024};

  void SetUp() override {
    if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto x = testkit::XServer::Start(3200, 1080);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    auto set = x_->SetMonitors({{.Name = "left", .Bounds = kLeft}, {.Name = "right", .Bounds = kRight}});
    ASSERT_TRUE(set) << set.error().message();
    auto client = testkit::PatternClient::Open(x_->Display());
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->Show(kLeft, 1));
    ASSERT_TRUE(client_->Show(kRight, 2));
    display_.emplace("DISPLAY", x_->Display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }

  // Pixels of img that differ from the pattern (or transparency) they should
  // show; an RGB image is read as opaque.
  static int Mismatches(const ScreenImage& img, bool with_right) {
    int wrong = 0;
    const auto n = static_cast<std::size_t>(img.channels);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        const unsigned char* src = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * n];
        const std::array<unsigned char, 4> p{src[0], src[1], src[2], n == 4 ? src[3] : static_cast<unsigned char>(255)};
        std::array<unsigned char, 4> want{0, 0, 0, 0};
        if (x < 1920) {
          auto c = testkit::PatternAt(1, x, y);
          want = {c[0], c[1], c[2], 255};
        } else if (with_right && y < 1024) {
          auto c = testkit::PatternAt(2, x - 1920, y);
          want = {c[0], c[1], c[2], 255};
        }
        if (want != p) ++wrong;
      }
    }
    return wrong;
  }

  std::unique_ptr<testkit::XServer> x_;
  std::unique_ptr<testkit::PatternClient> client_;
  std::optional<testkit::ScopedEnv> display_, wayland_;
};

TEST_F(ScreenshotXvfbTest, VirtualIsTheWholeDesktopAndPrimaryTheLeftMonitor) {
  auto all = CaptureScreenImage(base::Context(), " Virtual ");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->width, 3200);
  ASSERT_EQ(all->height, 1080);
  EXPECT_EQ(all->channels, 4) << "a strip no monitor covers needs alpha";
  EXPECT_EQ(Mismatches(*all, true), 0) << "pixel for pixel, the strip under the right monitor transparent";

  auto main = CaptureScreenImage(base::Context(), "primary");
  ASSERT_TRUE(main) << main.error().message();
  ASSERT_EQ(main->width, 1920);
  ASSERT_EQ(main->height, 1080);
  EXPECT_EQ(main->channels, 3) << "one monitor is opaque: held as RGB";
  EXPECT_EQ(Mismatches(*main, false), 0);
}

TEST_F(ScreenshotXvfbTest, TheCapturerSavesAPNGOfTheDesktop) {
  testkit::TempDir dir;
  osScreenshotCapturer capturer;
  auto art = capturer.CaptureScreenshot(base::Context(), {.Scope = "", .FileName = "desk.jpg"}, dir.path() / "out");
  ASSERT_TRUE(art) << art.error().message();
  EXPECT_EQ(art->Path, (dir.path() / "out" / "desk.png").string());
  auto png = base::ReadFile(art->Path);
  ASSERT_TRUE(png);
  EXPECT_EQ(art->Bytes, static_cast<std::int64_t>(png->size()));
  auto pic = utils::image::Decode(*png);
  ASSERT_TRUE(pic) << pic.error().message();
  ASSERT_EQ(pic->width, 3200);
  EXPECT_EQ(Mismatches(*pic, true), 0);
}

TEST(ScreenshotCaptureTest, WithoutADisplayNothingIsSaved) {
  testkit::TempDir dir;
  struct Case {
    std::optional<std::string> display, wayland;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no X11 display"},
      {"", "wayland-1", "no X11 display: screen capture is not supported on a Wayland session without X11"},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland);
    auto art = osScreenshotCapturer().CaptureScreenshot(base::Context(), {}, dir.path() / "out");
    ASSERT_FALSE(art);
    EXPECT_EQ(art.error().message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(osScreenshotCapturer().CaptureScreenshot(ctx, {}, dir.path() / "out"));
}

}  // namespace
}  // namespace brindell::skillcontrol
