#include "skillcontrol/screenshot/screenshot.h"

#include "base/crypto.h"
#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace brindell::skillcontrol {
namespace {

using platform::screen::Monitor;
using platform::screen::Rect;
using RGBA = std::array<unsigned char, 4>;

ScreenImage Solid(int w, int h, RGBA c) {
  ScreenImage img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) std::copy(c.begin(), c.end(), img.rgba.begin() + i);
  return img;
}

RGBA At(const ScreenImage& img, int x, int y) {
  const unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Set(ScreenImage& img, int x, int y, RGBA c) {
  std::copy(c.begin(), c.end(), img.rgba.begin() + (static_cast<std::ptrdiff_t>(y) * img.width + x) * 4);
}

const RGBA kRed{200, 0, 0, 255}, kBlue{0, 0, 200, 255}, kClear{0, 0, 0, 0}, kBlack{0, 0, 0, 255};

// Counts the pauses instead of waiting them out.
struct pauseLog {
  std::vector<std::chrono::milliseconds> waited;
  retryPause fn() {
    return [this](const base::Context&, std::chrono::milliseconds d) { waited.push_back(d); };
  }
};

TEST(ScreenshotScopeTest, NormalisesToVirtualPrimaryOrItself) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "virtual"},          {"  ", "virtual"},        {"all", "virtual"},  {" Screen ", "virtual"},
      {"DESKTOP", "virtual"},   {"\tvirtual\n", "virtual"}, {"main", "primary"}, {" Primary ", "primary"},
      {"MAIN", "primary"},      {" Window ", "window"},   {"left", "left"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(normalizeScreenshotScope(given), want) << '"' << given << '"';
}

// The two-monitor desktop of the tests: 1920x1080 at the origin, 1280x1024 to its right.
const std::vector<Monitor> kSideBySide = {{.Name = "left", .Bounds = {0, 0, 1920, 1080}},
                                          {.Name = "right", .Bounds = {1920, 0, 3200, 1024}}};

// A reader that shows red on the monitor at the origin and blue elsewhere.
monitorReader ColourReader() {
  return [](const Rect& r) -> base::Result<ScreenImage> {
    return Solid(static_cast<int>(r.Width()), static_cast<int>(r.Height()), r.Left == 0 && r.Top == 0 ? kRed : kBlue);
  };
}

TEST(ScreenshotStitchTest, SideBySideMonitorsLeaveTheUncoveredStripTransparent) {
  pauseLog pauses;
  auto captures = captureX11Outputs(base::Context(), kSideBySide, "virtual", ColourReader(), pauses.fn());
  ASSERT_TRUE(captures) << captures.error().message();
  ASSERT_EQ(captures->size(), 2u);
  auto img = stitchDXGIOutputs(*captures);
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->width, 3200);
  ASSERT_EQ(img->height, 1080);
  EXPECT_EQ(At(*img, 0, 0), kRed);
  EXPECT_EQ(At(*img, 1919, 1079), kRed);
  EXPECT_EQ(At(*img, 1920, 0), kBlue);
  EXPECT_EQ(At(*img, 3199, 1023), kBlue);
  int opaque = 0;
  for (int y = 1024; y < 1080; ++y) {
    for (int x = 1920; x < 3200; ++x) opaque += At(*img, x, y) != kClear;
  }
  EXPECT_EQ(opaque, 0) << "the strip below the shorter monitor is transparent";
  EXPECT_TRUE(pauses.waited.empty());

  auto primary = captureX11Outputs(base::Context(), kSideBySide, "primary", ColourReader(), pauses.fn());
  ASSERT_TRUE(primary) << primary.error().message();
  ASSERT_EQ(primary->size(), 1u);
  auto main = stitchDXGIOutputs(*primary);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 1920);
  EXPECT_EQ(main->height, 1080);
  EXPECT_EQ(At(*main, 1919, 0), kRed);
}

TEST(ScreenshotStitchTest, AMonitorLeftOfTheOriginLandsAtTheLeftEdge) {
  const std::vector<Monitor> monitors = {{.Name = "main", .Bounds = {0, 0, 1920, 1080}},
                                         {.Name = "side", .Bounds = {-1280, 56, 0, 1080}}};
  auto captures = captureX11Outputs(base::Context(), monitors, "desktop", ColourReader(), pauseLog().fn());
  ASSERT_TRUE(captures);
  auto img = stitchDXGIOutputs(*captures);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 3200);
  ASSERT_EQ(img->height, 1080);
  EXPECT_EQ(At(*img, 0, 56), kBlue);
  EXPECT_EQ(At(*img, 1279, 1079), kBlue);
  EXPECT_EQ(At(*img, 0, 55), kClear);
  EXPECT_EQ(At(*img, 1280, 0), kRed) << "the primary monitor starts at a positive column";
  // With "primary", the one output that holds the origin.
  auto primary = captureX11Outputs(base::Context(), monitors, "primary", ColourReader(), pauseLog().fn());
  ASSERT_TRUE(primary);
  ASSERT_EQ(primary->size(), 1u);
  EXPECT_EQ(primary->front().rect, monitors[0].Bounds);
  EXPECT_EQ(primary->front().monitorIndex, 0u);
}

// Screen reads are RGB; the stitch stays RGB unless a pixel would be left
// uncovered (or an output is RGBA already), and then expands every output.
TEST(ScreenshotStitchTest, RGBOutputsStayRGBOnlyWhereTheyCoverTheirBounds) {
  auto rgb = [](const Rect& r, unsigned char red) {
    ScreenImage img;
    img.width = static_cast<int>(r.Width());
    img.height = static_cast<int>(r.Height());
    img.channels = 3;
    for (int i = 0; i < img.width * img.height; ++i) img.rgba.insert(img.rgba.end(), {red, 7, 9});
    return x11OutputCapture{.rect = r, .image = std::move(img)};
  };
  struct Case {
    const char* name;
    std::vector<x11OutputCapture> captures;
    int channels;
  };
  const Case cases[] = {
      {"one output", {rgb({0, 0, 40, 30}, 10)}, 3},
      {"side by side, one height", {rgb({0, 0, 40, 30}, 10), rgb({40, 0, 60, 30}, 20)}, 3},
      {"mirrored over each other", {rgb({0, 0, 40, 30}, 10), rgb({0, 0, 40, 30}, 20)}, 3},
      {"a short one leaves a strip", {rgb({0, 0, 40, 30}, 10), rgb({40, 0, 60, 20}, 20)}, 4},
      {"a gap between them", {rgb({0, 0, 40, 30}, 10), rgb({50, 0, 60, 30}, 20)}, 4},
      {"an RGBA output", {rgb({0, 0, 40, 30}, 10), {.rect = {40, 0, 60, 30}, .image = Solid(20, 30, kBlue)}}, 4},
  };
  for (const Case& c : cases) {
    auto img = stitchDXGIOutputs(c.captures);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    ASSERT_EQ(img->channels, c.channels) << c.name;
    ASSERT_EQ(img->rgba.size(), static_cast<std::size_t>(img->width) * img->height * c.channels) << c.name;
    // Every output's own pixels land at its place, opaque.
    for (const x11OutputCapture& cap : c.captures) {
      if (&cap != &c.captures.back() && c.captures.back().rect == cap.rect) continue;  // drawn over
      const int x = cap.rect.Left, y = cap.rect.Top;
      const unsigned char* p = &img->rgba[(static_cast<std::size_t>(y) * img->width + x) * c.channels];
      EXPECT_TRUE(std::equal(cap.image.rgba.begin(), cap.image.rgba.begin() + 3, p)) << c.name << " at " << x;
      if (c.channels == 4) EXPECT_EQ(p[3], 255) << c.name;
    }
  }
  auto gap = stitchDXGIOutputs(cases[4].captures);
  ASSERT_TRUE(gap);
  EXPECT_EQ(At(*gap, 45, 10), kClear) << "the gap is transparent";

  // Turning and fitting keep the three channels.
  ScreenImage turned = rotateDXGIOutputImage(rgb({0, 0, 3, 2}, 50).image, 2);
  EXPECT_EQ(turned.channels, 3);
  EXPECT_EQ(turned.rgba.size(), 3u * 2 * 3);
  auto fitted = fitImageToRect(turned, Rect{0, 0, 4, 6});
  ASSERT_TRUE(fitted) << fitted.error().message();
  EXPECT_EQ(fitted->channels, 3);
  EXPECT_EQ(fitted->rgba.size(), 4u * 6 * 3);
  EXPECT_FALSE(isMostlyBlack(rgb({0, 0, 64, 64}, 30).image));
  EXPECT_TRUE(isMostlyBlack(rgb({0, 0, 64, 64}, 5).image));
}

TEST(ScreenshotStitchTest, RefusesNothingAndEmptyBounds) {
  auto none = stitchDXGIOutputs({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no frames captured");
  auto empty = stitchDXGIOutputs({x11OutputCapture{.rect = {5, 5, 5, 9}, .image = {}}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "captured desktop bounds are empty");
}

TEST(ScreenshotRotationTest, TurnsEachPixelWhereTheOutputsRotationSays) {
  // A 3x2 image whose pixel (x, y) carries x and y in red and green.
  ScreenImage src = Solid(3, 2, kBlack);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) Set(src, x, y, {static_cast<unsigned char>(x), static_cast<unsigned char>(y), 9, 255});
  }
  struct Case {
    int rotation;
    int w, h;
    std::function<std::pair<int, int>(int, int)> dest;  // where (x, y) goes
  };
  const Case cases[] = {
      {2, 2, 3, [](int x, int y) { return std::pair{2 - 1 - y, x}; }},  // a quarter turn clockwise
      {3, 3, 2, [](int x, int y) { return std::pair{3 - 1 - x, 2 - 1 - y}; }},
      {4, 2, 3, [](int x, int y) { return std::pair{y, 3 - 1 - x}; }},
      {1, 3, 2, [](int x, int y) { return std::pair{x, y}; }},
      {0, 3, 2, [](int x, int y) { return std::pair{x, y}; }},
  };
  for (const Case& c : cases) {
    ScreenImage out = rotateDXGIOutputImage(src, c.rotation);
    ASSERT_EQ(out.width, c.w) << c.rotation;
    ASSERT_EQ(out.height, c.h) << c.rotation;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        auto [dx, dy] = c.dest(x, y);
        EXPECT_EQ(At(out, dx, dy), At(src, x, y)) << "rotation " << c.rotation << " of " << x << "," << y;
      }
    }
  }
  // Turned, then fitted: a 1080x1920 frame of a turned output fits its 1920x1080 place unscaled.
  auto fitted = fitImageToRect(rotateDXGIOutputImage(Solid(1080, 1920, kRed), 2), Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->width, 1920);
  EXPECT_EQ(fitted->height, 1080);
}

TEST(ScreenshotFitTest, ScalesOnlyWhenTheSizesDiffer) {
  auto same = fitImageToRect(Solid(4, 2, kRed), Rect{10, 10, 14, 12});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 4);
  auto empty = fitImageToRect(Solid(4, 2, kRed), Rect{0, 0, 0, 5});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 4) << "an empty rectangle leaves the image";
  auto scaled = fitImageToRect(Solid(4, 2, kRed), Rect{0, 0, 8, 6});
  ASSERT_TRUE(scaled) << scaled.error().message();
  EXPECT_EQ(scaled->width, 8);
  EXPECT_EQ(scaled->height, 6);
  EXPECT_EQ(At(*scaled, 7, 5), kRed) << "a flat colour stays flat under the kernel";
}

TEST(ScreenshotBlackTest, FewerThanOnePercentOfLitSamplesIsBlack) {
  // 640x640: a sample every 10 pixels, 64 x 64 = 4096 samples; 41 lit make 1 %.
  auto with_lit = [](int lit, int offset) {
    ScreenImage img = Solid(640, 640, {8, 8, 8, 255});  // dark: 24 is not above 24
    for (int i = 0; i < lit; ++i) Set(img, (i % 64) * 10 + offset, (i / 64) * 10, {255, 255, 255, 255});
    return img;
  };
  struct Case {
    const char* name;
    ScreenImage img;
    bool black;
  };
  const Case cases[] = {
      {"no pixels", ScreenImage{}, true},
      {"all dark", with_lit(0, 0), true},
      {"40 bright sample points", with_lit(40, 0), true},
      {"41 bright sample points", with_lit(41, 0), false},
      {"bright points between the samples", with_lit(600, 5), true},
      {"a sum of 25", Solid(64, 64, {25, 0, 0, 255}), false},
      {"a sum of 24", Solid(64, 64, {8, 8, 8, 255}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(isMostlyBlack(c.img), c.black) << c.name;
}

TEST(ScreenshotAcquireTest, RetriesBlackFramesAndFailures) {
  const Rect rect{0, 0, 64, 32};
  struct Case {
    const char* name;
    std::vector<std::function<base::Result<ScreenImage>()>> frames;  // the last repeats
    std::string error;  // "" for success
    std::size_t reads;
  };
  auto black = [] { return base::Result<ScreenImage>(Solid(64, 32, kBlack)); };
  auto lit = [] { return base::Result<ScreenImage>(Solid(32, 16, kRed)); };
  auto fails = [] { return base::Result<ScreenImage>(base::Err("XGetImage failed: BadMatch")); };
  const Case cases[] = {
      {"eight black frames", {black}, "screen capture captured only black frames", 8},
      {"black, then lit", {black, black, lit}, "", 3},
      {"failures and a black frame", {fails, black, fails}, "screen capture captured only black frames", 8},
      {"only failures", {fails},
       "XGetImage failed: BadMatch; XGetImage failed: BadMatch; XGetImage failed: BadMatch; XGetImage failed: "
       "BadMatch; XGetImage failed: BadMatch; XGetImage failed: BadMatch; XGetImage failed: BadMatch; XGetImage "
       "failed: BadMatch",
       8},
  };
  for (const Case& c : cases) {
    pauseLog pauses;
    std::size_t reads = 0;
    auto frame = acquireX11NonBlackFrame(
        base::Context(), rect, 1,
        [&] { return c.frames[std::min(reads++, c.frames.size() - 1)](); }, pauses.fn());
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(pauses.waited, std::vector<std::chrono::milliseconds>(reads - 1, kScreenshotRetryPause)) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error().message();
      EXPECT_EQ(frame->width, 64) << "fitted to the output";
      EXPECT_EQ(frame->height, 32);
    } else {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error().message(), c.error) << c.name;
    }
  }
}

TEST(ScreenshotAcquireTest, OutputsThatGiveNothingAreReportedTogether) {
  auto only_black = captureX11Outputs(
      base::Context(), {kSideBySide[0]}, "virtual",
      [](const Rect& r) -> base::Result<ScreenImage> {
        return Solid(static_cast<int>(r.Width()), static_cast<int>(r.Height()), kBlack);
      },
      pauseLog().fn());
  ASSERT_FALSE(only_black);
  EXPECT_EQ(only_black.error().message(),
            "screen capture did not capture a frame: screen capture captured only black frames");
  // One output failing does not stop the other.
  auto half = captureX11Outputs(
      base::Context(), kSideBySide, "virtual",
      [](const Rect& r) -> base::Result<ScreenImage> {
        if (r.Left == 0) return base::Err("XShmGetImage failed: BadAccess");
        return Solid(static_cast<int>(r.Width()), static_cast<int>(r.Height()), kBlue);
      },
      pauseLog().fn());
  ASSERT_TRUE(half) << half.error().message();
  ASSERT_EQ(half->size(), 1u);
  EXPECT_EQ(half->front().monitorIndex, 1u);
  auto nothing = captureX11Outputs(base::Context(), {kSideBySide[1]}, "primary", ColourReader(), pauseLog().fn());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "screen capture found no attached desktop outputs");
}

TEST(ScreenshotAcquireTest, AFrameReadAfterTheEndIsDropped) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  int reads = 0;
  auto frame = acquireX11NonBlackFrame(
      ctx, Rect{0, 0, 4, 4}, 1,
      [&, c = cancel]() -> base::Result<ScreenImage> {
        ++reads;
        c();
        return Solid(4, 4, kRed);
      },
      pauseLog().fn());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), ctx.Err().error().message());
  EXPECT_EQ(reads, 1);
}

TEST(ScreenshotAppendTest, ALitCaptureReplacesABlackOneOfTheSameRectangle) {
  std::vector<x11OutputCapture> list;
  appendOrReplaceDXGICapture(list, {.rect = {0, 0, 4, 4}, .image = Solid(4, 4, kBlack), .monitorIndex = 0});
  appendOrReplaceDXGICapture(list, {.rect = {4, 0, 8, 4}, .image = Solid(4, 4, kBlue), .monitorIndex = 1});
  appendOrReplaceDXGICapture(list, {.rect = {0, 0, 4, 4}, .image = Solid(4, 4, kRed), .monitorIndex = 2});
  appendOrReplaceDXGICapture(list, {.rect = {4, 0, 8, 4}, .image = Solid(4, 4, kRed), .monitorIndex = 3});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].monitorIndex, 2u) << "the black capture was replaced";
  EXPECT_EQ(list[1].monitorIndex, 1u) << "a lit capture stays";
}

TEST(ScreenshotFileNameTest, KeepsTheLastElementAndMakesItPNG) {
  const std::pair<const char*, const char*> cases[] = {
      {"report", "report.png"},
      {"../../../etc/x.jpg", "x.png"},
      {"..\\..\\Windows\\x.jpg", "x.png"},
      {"C:x.jpg", "x.png"},
      {"shots/", "shots.png"},
      {"Snap.PNG", "Snap.PNG"},
      {"a.b.txt", "a.b.png"},
      {"  shot.jpg  ", "shot.png"},
      {"dir.d/shot", "shot.png"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(screenshotArtifactFileName(given, "u-1"), want) << given;
  for (const char* none : {"", "   ", "/", ".."}) {
    const std::string name = screenshotArtifactFileName(none, "3f2a-uuid");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(screenshot-\d{8}-\d{6}-3f2a-uuid\.png)"))) << none << " -> " << name;
  }
}

TEST(ScreenshotSaveTest, TheArtifactDescribesTheFileAndASecondSaveReplacesIt) {
  testkit::TempDir dir;
  const auto folder = dir.path() / "skill-artifacts" / "deeper";
  auto first = saveScreenshotArtifact(folder, "../report", "first png bytes");
  ASSERT_TRUE(first) << first.error().message();
  auto second = saveScreenshotArtifact(folder, "report.png", "the second, longer png");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->Path, (folder / "report.png").string());
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_NE(second->RequestID, first->RequestID);
  auto data = base::ReadFile(second->Path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "the second, longer png");
  EXPECT_EQ(second->Bytes, static_cast<std::int64_t>(data->size()));
  EXPECT_EQ(second->SHA256, base::Sha256Hex(*data));
  EXPECT_EQ(second->MIMEType, "image/png");
  EXPECT_EQ(second->Model, "os-screenshot");
  EXPECT_TRUE(std::regex_match(second->RequestID, std::regex("[0-9a-f-]{36}")));
  EXPECT_EQ(std::filesystem::status(second->Path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto named = saveScreenshotArtifact(folder, "", "x");
  ASSERT_TRUE(named);
  EXPECT_NE(named->Path.find("-" + named->RequestID + ".png"), std::string::npos) << named->Path;

  auto empty = saveScreenshotArtifact(folder, "report", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty screenshot result");
}

}  // namespace
}  // namespace brindell::skillcontrol
