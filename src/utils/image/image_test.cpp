/*
 * Tests the image functions on small pictures that the helpers build in memory, so no fixture
 * files are read. Headers are checked first, then decoded pixels, then scaling and encoding, with
 * encoded output fed back through ReadInfo or Decode to confirm it. PNG and JPEG inputs come from
 * the encoders under test, so a broken encoder also fails the header and decode tests.
 */
#include "utils/image/image.h"

#include "utils/image/test_util.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brindell::utils::image {
namespace {

using namespace testutil;

TEST(ImageInfo, HeaderOfEveryFormat) {
  struct Case {
    std::string format;
    std::string bytes;
    int w, h;
  } cases[] = {{"png", PNG(30, 10), 30, 10}, {"jpeg", JPEG(10, 30), 10, 30},
               {"gif", GIF(7, 5), 7, 5},     {"webp", WebP(9, 4), 9, 4},
               {"bmp", BMP(3, 2), 3, 2},     {"png", PNGHeader(10001, 10000), 10001, 10000}};
  for (const auto& c : cases) {
    auto info = ReadInfo(c.bytes);
    ASSERT_TRUE(info) << c.format << ": " << info.error().message();
    EXPECT_EQ(info->format, c.format);
    EXPECT_EQ(info->width, c.w) << c.format;
    EXPECT_EQ(info->height, c.h) << c.format;
  }
  EXPECT_EQ(ReadInfo("plain text").error().message(), "image: unknown format");
  // Twelve bytes hold the PNG signature and the first chunk's length, but end before the size.
  EXPECT_FALSE(ReadInfo(PNG(4, 4).substr(0, 12)));
}

TEST(ImageDecode, PixelsOfEveryFormatAndTheHeaderLimit) {
  for (const std::string& bytes : {PNG(6, 4), JPEG(6, 4), GIF(6, 4), WebP(6, 4), BMP(6, 4)}) {
    auto pic = Decode(bytes);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->width, 6);
    EXPECT_EQ(pic->height, 4);
    // Four bytes per pixel even for JPEG and BMP: 6 x 4 x 4 = 96.
    EXPECT_EQ(pic->rgba.size(), 6u * 4 * 4);
  }
  auto gif = Decode(GIF(2, 2));
  ASSERT_TRUE(gif);
  EXPECT_EQ((std::vector<unsigned char>(gif->rgba.begin(), gif->rgba.begin() + 4)),
            (std::vector<unsigned char>{255, 0, 0, 255}));

  // Refused on the declared size: the header carries no pixels to decode.
  auto huge = Decode(PNGHeader(10001, 10000));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "png: image of 10001x10000 pixels is too large");
}

TEST(ImageScale, FitLongestSideAndResizeRoundTrip) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {{3000, 1000, 2048, 682}, {1000, 3000, 682, 2048}, {5000, 1, 2048, 1},
               {1, 5000, 1, 2048},      {3000, 3000, 2048, 2048}, {2048, 2048, 2048, 2048}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(FitLongestSide(c.w, c.h, 2048), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }

  auto small = Resize(Gradient(40, 20), 10, 5);
  ASSERT_TRUE(small);
  for (auto enc : {EncodePNG(*small), EncodeJPEG(*small, 90)}) {
    ASSERT_TRUE(enc) << enc.error().message();
    auto back = ReadInfo(*enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 10);
    EXPECT_EQ(back->height, 5);
  }
  // An empty picture and a zero target width must both come back as errors.
  EXPECT_FALSE(EncodePNG(Picture{}));
  EXPECT_FALSE(Resize(Gradient(4, 4), 0, 2));
}

TEST(ImageScale, AnOpaqueRGBPictureKeepsItsThreeChannelsAndDecodesOpaque) {
  Picture rgb;
  rgb.width = 4;
  rgb.height = 2;
  rgb.channels = 3;
  // Green steps by 30 up to 210, so a swapped pixel or channel shows up in the comparison below.
  for (int i = 0; i < 8; ++i) rgb.rgba.insert(rgb.rgba.end(), {200, static_cast<unsigned char>(i * 30), 10});
  auto png = EncodePNG(rgb);
  ASSERT_TRUE(png) << png.error().message();
  auto back = Decode(*png);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->channels, 4);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ((std::vector<unsigned char>(back->rgba.begin() + i * 4, back->rgba.begin() + i * 4 + 4)),
              (std::vector<unsigned char>{200, static_cast<unsigned char>(i * 30), 10, 255}));
  }
  auto scaled = Resize(rgb, 8, 4);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->channels, 3);
  EXPECT_EQ(scaled->rgba.size(), 8u * 4 * 3);
  EXPECT_TRUE(EncodeJPEG(rgb, 90));

  // Bytes that do not match the channel count are refused, not read past.
  for (int channels : {2, 4, 5}) {
    Picture bad = rgb;
    bad.channels = channels;
    EXPECT_FALSE(EncodePNG(bad)) << channels;
    EXPECT_FALSE(Resize(bad, 2, 2)) << channels;
  }
}

}  // namespace
}  // namespace brindell::utils::image
