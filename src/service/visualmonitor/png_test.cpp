#include "service/visualmonitor/png.h"

#include "base/crypto.h"
#include "base/file.h"
#include "testing/common/temp_dir.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <utility>

namespace brindell::service::visualmonitor {
namespace {

// Gradients, edges and a noisy band, so that every filter wins somewhere
// and the output spans several chunks; alpha varies too.
shell::FrameImage Busy(int w, int h) {
  shell::FrameImage img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  std::mt19937 noise(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &img.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4];
      const bool noisy = y > h / 3 && y < h / 3 + 120;
      p[0] = static_cast<unsigned char>(noisy ? noise() : x * 3);
      p[1] = static_cast<unsigned char>(noisy ? noise() : y * 5);
      p[2] = static_cast<unsigned char>(noisy ? noise() : ((x / 16 + y / 16) % 2) * 200);
      p[3] = static_cast<unsigned char>(x % 7 == 0 ? 128 : 255);
    }
  }
  return img;
}

// The pixels of r of img, as the decoder gives a whole picture.
std::vector<unsigned char> Crop(const shell::FrameImage& img, const ChangeRect& r) {
  std::vector<unsigned char> out;
  for (std::int64_t y = r.Top; y < r.Bottom; ++y) {
    const auto* row = &img.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) +
                                 static_cast<std::size_t>(r.Left)) * 4];
    out.insert(out.end(), row, row + r.Width() * 4);
  }
  return out;
}

TEST(StreamPNGTest, DecodesToThePixelsOfTheRectangle) {
  const shell::FrameImage img = Busy(300, 260);
  const ChangeRect cases[] = {{0, 0, 300, 260}, {17, 133, 211, 259}, {299, 0, 300, 1}, {0, 259, 300, 260}};
  for (const ChangeRect& r : cases) {
    std::string png;
    std::size_t pieces = 0;
    ASSERT_TRUE(streamPNG(img, r, [&](std::string_view bytes) {
      png.append(bytes);
      ++pieces;
      return base::Ok();
    }));
    auto decoded = utils::image::Decode(png);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->width, r.Width());
    EXPECT_EQ(decoded->height, r.Height());
    EXPECT_TRUE(decoded->rgba == Crop(img, r)) << r.Left << "," << r.Top << " " << r.Width() << "x" << r.Height();
    if (r.Width() == 300 && r.Height() == 260) EXPECT_GT(png.size(), std::size_t{64} << 10) << "spans several chunks";
    EXPECT_GT(pieces, 1u);
  }
}

// Busy made opaque, and the same pixels as RGB.
std::pair<shell::FrameImage, shell::FrameImage> OpaqueAndRGB(int w, int h) {
  shell::FrameImage opaque = Busy(w, h), rgb;
  rgb.width = w;
  rgb.height = h;
  rgb.channels = 3;
  for (std::size_t i = 0; i < opaque.rgba.size(); i += 4) {
    opaque.rgba[i + 3] = 255;
    rgb.rgba.insert(rgb.rgba.end(), opaque.rgba.begin() + static_cast<std::ptrdiff_t>(i),
                    opaque.rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
  }
  return {opaque, rgb};
}

TEST(StreamPNGTest, AnRGBPictureIsStoredAsAnRGBPNGOfTheSamePixels) {
  const auto [opaque, rgb] = OpaqueAndRGB(300, 260);
  for (const ChangeRect& r : {ChangeRect{0, 0, 300, 260}, ChangeRect{17, 133, 211, 259}, ChangeRect{299, 0, 300, 1}}) {
    std::string png;
    ASSERT_TRUE(streamPNG(rgb, r, [&](std::string_view bytes) {
      png.append(bytes);
      return base::Ok();
    }));
    ASSERT_GT(png.size(), 25u);
    EXPECT_EQ(png[25], 2) << "colour type RGB";
    auto decoded = utils::image::Decode(png);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->rgba == Crop(opaque, r)) << r.Left << "," << r.Top << " " << r.Width() << "x" << r.Height();
  }
  shell::FrameImage two = rgb;
  two.channels = 2;
  EXPECT_FALSE(streamPNG(two, {0, 0, 1, 1}, [](std::string_view) { return base::Ok(); }));
  shell::FrameImage claims_four = rgb;
  claims_four.channels = 4;
  EXPECT_FALSE(streamPNG(claims_four, {0, 0, 300, 260}, [](std::string_view) { return base::Ok(); }))
      << "too few bytes for RGBA";
}

TEST(StreamPNGTest, RefusesARectangleOutsideThePictureAndStopsAtTheSinksError) {
  const shell::FrameImage img = Busy(40, 30);
  for (const ChangeRect& r : {ChangeRect{0, 0, 41, 30}, ChangeRect{-1, 0, 10, 10}, ChangeRect{5, 5, 5, 9}}) {
    EXPECT_FALSE(streamPNG(img, r, [](std::string_view) { return base::Ok(); }));
  }
  int calls = 0;
  auto st = streamPNG(img, {0, 0, 40, 30}, [&](std::string_view) -> base::Status {
    if (++calls == 3) return base::Err("disk full");
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(calls, 3);
}

TEST(WritePNGFileTest, WritesTheFileWithItsSizeAndDigestAndLeavesNothingOnFailure) {
  testkit::TempDir dir;
  const shell::FrameImage img = Busy(64, 48);
  const std::string path = dir.str() + "/frame.png";
  auto stored = writePNGFile(path, img, {0, 0, 64, 48}, 0600);
  ASSERT_TRUE(stored) << stored.error().message();
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(stored->bytes, static_cast<std::int64_t>(bytes->size()));
  EXPECT_EQ(stored->sha256, base::Sha256Hex(*bytes));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_FALSE(writePNGFile(dir.str() + "/bad.png", img, {0, 0, 65, 48}, 0600));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.str())) ++entries;
  EXPECT_EQ(entries, 1u) << "a failed encode leaves no file behind";
}

}  // namespace
}  // namespace brindell::service::visualmonitor
