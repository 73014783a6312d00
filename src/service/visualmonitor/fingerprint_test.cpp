#include "service/visualmonitor/fingerprint.h"
#include "service/visualmonitor/test_util.h"

#include <gtest/gtest.h>

namespace brindell::service::visualmonitor {
namespace {

using testutil::Solid;
using testutil::WithCells;

TEST(FrameFingerprint, SamplesTheCellCentresAsPremultipliedLuma) {
  // A 16 x 16 image has one pixel per cell, so each cell reads its own pixel.
  FrameImage img = *Solid(16, 16, 0);
  auto set = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
    unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * 16 + static_cast<std::size_t>(x)) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  set(0, 0, 255, 0, 0, 255);      // (299 * 255) / 1000
  set(15, 0, 0, 255, 0, 255);     // (587 * 255) / 1000
  set(0, 15, 0, 0, 255, 255);     // (114 * 255) / 1000
  set(15, 15, 255, 255, 255, 0);  // nothing of a transparent pixel counts
  set(7, 7, 200, 200, 200, 128);  // half covered
  FingerprintResult fp = frameFingerprint(img);
  ASSERT_EQ(fp.Cells.size(), 256u);
  EXPECT_EQ(fp.Cells[0], 76);
  EXPECT_EQ(fp.Cells[15], 149);
  EXPECT_EQ(fp.Cells[15 * 16], 29);
  EXPECT_EQ(fp.Cells[255], 0);
  EXPECT_EQ(fp.Cells[7 * 16 + 7], 100);
  EXPECT_DOUBLE_EQ(fp.Mean, (76 + 149 + 29 + 100) / 256.0);

  // On a large frame only the centre pixel of a cell is read.
  FrameImage big = *WithCells(*Solid(1920, 1080, 10), 0, 0, 1, 1, 250);
  unsigned char* corner = &big.rgba[0];
  corner[0] = corner[1] = corner[2] = 0;  // not a centre
  EXPECT_EQ(frameFingerprint(big).Cells[0], 250);
  EXPECT_EQ(frameFingerprint(big).Cells[1], 10);

  FingerprintResult empty = frameFingerprint(FrameImage{});
  EXPECT_EQ(empty.Cells, Fingerprint(256, 0));
  EXPECT_EQ(empty.Mean, 0);
}

TEST(FrameFingerprint, AnRGBFrameReadsAsItsOpaqueRGBACopy) {
  FrameImage rgba = *WithCells(*Solid(1920, 1080, 10), 3, 4, 9, 12, 200);
  FrameImage rgb;
  rgb.width = rgba.width;
  rgb.height = rgba.height;
  rgb.channels = 3;
  for (std::size_t i = 0; i < rgba.rgba.size(); i += 4) {
    rgb.rgba.insert(rgb.rgba.end(), rgba.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                    rgba.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  const FingerprintResult want = frameFingerprint(rgba);
  const FingerprintResult got = frameFingerprint(rgb);
  EXPECT_EQ(got.Cells, want.Cells);
  EXPECT_DOUBLE_EQ(got.Mean, want.Mean);

  // Pixels that do not fill the frame's channels read as no frame at all.
  FrameImage short_rows = rgb;
  short_rows.channels = 4;
  EXPECT_EQ(frameFingerprint(short_rows).Mean, 0);
  FrameImage odd = rgb;
  odd.channels = 1;
  EXPECT_EQ(frameFingerprint(odd).Cells, Fingerprint(256, 0));
}

TEST(FingerprintDiff, ScoresTheMeanDifferenceAndBoxesTheChangedCells) {
  const ChangeRect hd{0, 0, 1920, 1080};
  const Fingerprint base(256, 30);
  struct Case {
    const char* name;
    Fingerprint previous;
    Fingerprint current;
    ChangeRect rect;
    double score;
  };
  Fingerprint five = base, single = base, everywhere(256, 230), middle = base, small = base;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) five[static_cast<std::size_t>(r * 16 + c)] = 230;
  }
  single[100] = 255;
  middle[7 * 16 + 8] = 90;
  small[3] = 47;  // a difference of 17 is not a changed cell
  const std::vector<Case> cases = {
      {"no previous frame", {}, base, hd, 100},
      {"lengths differ", Fingerprint(10, 0), base, hd, 100},
      {"nothing changed", base, base, {}, 0},
      {"5 x 5 cells by 200", base, five, {0, 0, 616, 353}, 25 * 200 / 256.0},
      {"one cell by 225", base, single, {464, 389, 616, 488}, 225 / 256.0},
      {"everything", base, everywhere, hd, 200},
      {"a middle cell", base, middle, {944, 456, 1096, 556}, 60 / 256.0},
      {"below the cell threshold", base, small, {}, 17 / 256.0},
  };
  for (const Case& c : cases) {
    FingerprintChange got = fingerprintDiff(c.previous, c.current, hd);
    EXPECT_EQ(got.Rect, c.rect) << c.name;
    EXPECT_DOUBLE_EQ(got.Score, c.score) << c.name;
  }
  EXPECT_NEAR(fingerprintDiff(base, five, hd).Score, 19.53, 0.005);
}

TEST(ScaleChangeRect, AddsTheMarginAndStaysInTheFrame) {
  const ChangeRect hd{0, 0, 1920, 1080};
  EXPECT_EQ(scaleChangeRect(0, 0, 5, 5, hd), (ChangeRect{0, 0, 616, 353}));
  EXPECT_EQ(scaleChangeRect(15, 15, 16, 16, hd), (ChangeRect{1784, 996, 1920, 1080}));
  EXPECT_EQ(scaleChangeRect(0, 0, 16, 16, hd), hd);
  // A frame that does not start at the origin is scaled from its corner.
  EXPECT_EQ(scaleChangeRect(1, 1, 2, 2, ChangeRect{100, 50, 260, 210}), (ChangeRect{100, 50, 136, 86}));
}

}  // namespace
}  // namespace brindell::service::visualmonitor
