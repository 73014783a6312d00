#include "platform/screen/screen.h"

#include "testing/common/scoped_env.h"
#include "testing/common/wait.h"
#include "testing/xserver/xserver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

namespace brindell::platform::screen {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(ConvertPixelsTest, ReadsEachServerLayoutThroughItsMasksIntoEitherFormat) {
  struct Case {
    const char* name;
    PixelLayout layout;
    std::size_t pitch;  // bytes per row, padding included
    Bytes data;         // two pixels in one row, then padding
    Bytes want;         // two RGBA pixels
  };
  const Case cases[] = {
      {"32-bit B,G,R,pad", PixelLayout{}, 8, {0x30, 0x20, 0x10, 0x99, 0x03, 0x02, 0x01, 0x00},
       {0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}},
      {"32-bit most significant byte first", PixelLayout{.BitsPerPixel = 32, .BigEndian = true}, 8,
       {0x00, 0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03}, {0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}},
      {"32-bit with red in the low byte",
       PixelLayout{.BitsPerPixel = 32, .BigEndian = false, .RedMask = 0xff, .GreenMask = 0xff00, .BlueMask = 0xff0000},
       8, {0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03, 0x00}, {0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}},
      {"24-bit packed, padded row", PixelLayout{.BitsPerPixel = 24}, 8, {0x30, 0x20, 0x10, 0x03, 0x02, 0x01, 0xee, 0xee},
       {0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}},
      // 5-6-5: full channels become 255, zero stays 0, a middle value scales.
      {"16-bit 5-6-5",
       PixelLayout{.BitsPerPixel = 16, .BigEndian = false, .RedMask = 0xf800, .GreenMask = 0x07e0, .BlueMask = 0x001f}, 4,
       {0x1f, 0xf8, 0xe0, 0x07}, {255, 0, 255, 255, 0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    auto img = ConvertPixels(c.data.data(), c.pitch, 2, 1, c.layout);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->Width, 2) << c.name;
    EXPECT_EQ(img->Height, 1) << c.name;
    EXPECT_EQ(img->Pixels, c.want) << c.name;
    // The same pixels without their alpha.
    Bytes rgb;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (i % 4 != 3) rgb.push_back(c.want[i]);
    }
    auto packed = ConvertPixels(c.data.data(), c.pitch, 2, 1, c.layout, PixelFormat::kRGB);
    ASSERT_TRUE(packed) << c.name;
    EXPECT_EQ(packed->Channels(), 3) << c.name;
    EXPECT_EQ(packed->Pixels, rgb) << c.name;
  }
  Bytes row(4);
  EXPECT_FALSE(ConvertPixels(row.data(), 4, 2, 1, PixelLayout{})) << "a row shorter than its pixels";
  EXPECT_FALSE(ConvertPixels(row.data(), 4, 1, 1, PixelLayout{.BitsPerPixel = 12})) << "an unknown depth";
}

TEST(OpenTest, SaysWhyThereIsNoDisplay) {
  struct Case {
    const char* display;
    const char* wayland;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "no X11 display"},
      {"  ", "", "no X11 display"},
      {"", "wayland-0", "no X11 display: screen capture is not supported on a Wayland session without X11"},
      {":4321", "", "XOpenDisplay failed: cannot open display \":4321\""},
  };
  for (const Case& c : cases) {
    auto conn = Open(c.display, c.wayland);
    ASSERT_FALSE(conn) << c.display;
    EXPECT_EQ(conn.error().message(), c.want);
  }
}

class ScreenXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto x = testkit::XServer::Start(3200, 1080);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
  }
  std::unique_ptr<testkit::XServer> x_;
};

TEST_F(ScreenXvfbTest, ListsTheMonitorsAndReadsTheirPixelsBothWays) {
  const Rect left{0, 0, 1920, 1080}, right{1920, 0, 3200, 1024};
  auto set = x_->SetMonitors({{.Name = "left", .Bounds = left}, {.Name = "right", .Bounds = right}});
  ASSERT_TRUE(set) << set.error().message();
  auto client = testkit::PatternClient::Open(x_->Display());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Show(left, 1));
  ASSERT_TRUE((*client)->Show(right, 2));

  auto conn = Open(x_->Display());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Root(), (Rect{0, 0, 3200, 1080}));
  EXPECT_TRUE((*conn)->SharedMemory()) << "a local Xvfb shares memory with its clients";
  auto monitors = (*conn)->Monitors();
  ASSERT_TRUE(monitors) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].Name, "left");
  EXPECT_EQ((*monitors)[0].Bounds, left);
  EXPECT_EQ((*monitors)[1].Name, "right");
  EXPECT_EQ((*monitors)[1].Bounds, right);

  // A part of the right monitor away from its corner, and the whole left
  // one (more rows than one band of the read), through both paths.
  struct Case {
    Rect r;
    int seed;
    int x0, y0;  // r's corner in its window's coordinates
  };
  for (const Case& c : {Case{Rect{2000, 100, 2300, 400}, 2, 80, 100}, Case{left, 1, 0, 0}}) {
    const auto w = static_cast<int>(c.r.Width()), h = static_cast<int>(c.r.Height());
    for (ReadPath path : {ReadPath::kSharedMemory, ReadPath::kGetImage, ReadPath::kAuto}) {
      for (PixelFormat format : {PixelFormat::kRGBA, PixelFormat::kRGB}) {
        auto img = (*conn)->Read(c.r, path, format);
        ASSERT_TRUE(img) << img.error().message();
        ASSERT_EQ(img->Width, w);
        ASSERT_EQ(img->Height, h);
        const auto n = static_cast<std::size_t>(ChannelsOf(format));
        ASSERT_EQ(img->Pixels.size(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * n);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            auto want = testkit::PatternAt(c.seed, x + c.x0, y + c.y0);
            const unsigned char* got =
                &img->Pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * n];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2] || (n == 4 && got[3] != 255)) ++wrong;
          }
        }
        EXPECT_EQ(wrong, 0) << "read path " << static_cast<int>(path) << " in " << n << " channels of " << w << "x"
                            << h;
      }
    }
  }
  // The strip below the short monitor is the server's black background.
  auto strip = (*conn)->Read(Rect{1920, 1024, 3200, 1080});
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->Pixels[0] + strip->Pixels[1] + strip->Pixels[2], 0);

  auto outside = (*conn)->Read(Rect{3000, 0, 3300, 10});
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("not inside the root window"), std::string::npos);
}

TEST_F(ScreenXvfbTest, AServerWithoutMonitorsOfItsOwnIsOneScreen) {
  auto conn = Open(x_->Display());
  ASSERT_TRUE(conn) << conn.error().message();
  auto monitors = (*conn)->Monitors();
  ASSERT_TRUE(monitors) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().Bounds, (Rect{0, 0, 3200, 1080}));
}

TEST_F(ScreenXvfbTest, AServerThatGoesAwayFailsTheCallsAndSparesTheProcess) {
  auto conn = Open(x_->Display());
  ASSERT_TRUE(conn) << conn.error().message();
  x_.reset();  // the server is killed
  for (ReadPath path : {ReadPath::kSharedMemory, ReadPath::kGetImage}) {
    auto img = (*conn)->Read(Rect{0, 0, 64, 64}, path);
    ASSERT_FALSE(img) << "read path " << static_cast<int>(path);
    EXPECT_NE(img.error().message().find("the connection to the X server was lost"), std::string::npos)
        << img.error().message();
  }
  auto monitors = (*conn)->Monitors();
  ASSERT_FALSE(monitors);
  conn->reset();  // closing a lost connection is safe too
}

// The capture owner on a small screen named by $DISPLAY, as the program
// finds it.
class CaptureOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto x = testkit::XServer::Start(640, 480);
    ASSERT_TRUE(x) << x.error().message();
    x_ = std::move(*x);
    display_.emplace("DISPLAY", x_->Display());
    wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  }
  void TearDown() override {
    if (x_ != nullptr) (void)x_->Signal(SIGCONT);
  }
  std::unique_ptr<testkit::XServer> x_;
  std::optional<testkit::ScopedEnv> display_, wayland_;
};

// Many threads capturing at once, as monitor sessions and screenshot
// requests do: each of them used to open a connection of its own, and Xlib
// on many threads at once corrupted the heap within seconds. Without the
// owner's lock three rounds crashed one run in six: twenty give the fault
// nearly seven times the chances, and the sanitizer run sees the race.
TEST_F(CaptureOwnerTest, ManyCallersAtOnceAreAllAnswered) {
  constexpr int kCallers = 128;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> answered{0};
    std::vector<std::string> failures(kCallers);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          auto layout = DescribeScreen(base::Context());
          if (!layout) {
            failures[i] = layout.error().message();
            return;
          }
          // Half read the whole screen as a screenshot does, half a corner
          // over and over as a session does.
          const int reads = i % 2 == 0 ? 1 : 4;
          const Rect r = i % 2 == 0 ? layout->Root : Rect{0, 0, 64, 48};
          for (int n = 0; n < reads; ++n) {
            auto img = ReadScreen(base::Context(), r, i % 4 == 1 ? ReadPath::kGetImage : ReadPath::kAuto);
            if (!img) {
              failures[i] = img.error().message();
              return;
            }
            if (img->Width != r.Width() || img->Height != r.Height()) {
              failures[i] = "wrong size";
              return;
            }
          }
          ++answered;
        });
      }
    }
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(failures[i], "") << "round " << round << ", caller " << i;
    EXPECT_EQ(answered.load(), kCallers) << "round " << round;
  }
}

// A stopped server answers nothing: every call ends by its deadline with a
// clear error, and once the server goes on the next call is answered.
TEST_F(CaptureOwnerTest, AStoppedServerFailsCallsByTheirDeadlineAndLaterOnesWork) {
  ASSERT_TRUE(ReadScreen(base::Context(), Rect{0, 0, 32, 32}));  // the connection is open and kept
  ASSERT_TRUE(x_->Signal(SIGSTOP));
  const auto slack = std::chrono::seconds(10);  // a busy machine, not a speed goal

  auto started = std::chrono::steady_clock::now();
  auto img = ReadScreen(base::Context(), Rect{0, 0, 32, 32});
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "screen capture timed out after 5s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCaptureBound + slack);

  // The connection was dropped; a new one is not opened to a server that
  // does not answer, and a caller's shorter deadline is its own.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  started = std::chrono::steady_clock::now();
  auto layout = DescribeScreen(ctx);
  ASSERT_FALSE(layout);
  EXPECT_TRUE(base::Is(layout.error(), base::ErrDeadlineExceeded())) << layout.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300) + slack);
  cancel();

  started = std::chrono::steady_clock::now();
  layout = DescribeScreen(base::Context());
  ASSERT_FALSE(layout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kCaptureBound + slack);

  ASSERT_TRUE(x_->Signal(SIGCONT));
  // The owner may still be finishing the probe it began for the call that
  // gave up; the first call after it is answered.
  std::string last;
  EXPECT_TRUE(testkit::Eventually([&] {
    auto again = ReadScreen(base::Context(), Rect{0, 0, 32, 32});
    if (!again) last = again.error().message();
    return static_cast<bool>(again);
  })) << last;
}

}  // namespace
}  // namespace brindell::platform::screen
