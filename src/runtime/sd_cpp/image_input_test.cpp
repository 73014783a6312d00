// Input images: which forms each caller may use, downloads under the cap,
// and image sizes read from headers.
#include "runtime/sd_cpp/image_input.h"

#include "base/crypto.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace brindell::runtime::sd_cpp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Most significant byte first, as PNG stores numbers: 768 (0x300) becomes 00 00 03 00.
std::string BE32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Keeps just the low 16 bits of v; LE32 relies on that when it passes the whole value for its
// lower half.
std::string LE16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string LE32(std::uint32_t v) { return LE16(v) + LE16(v >> 16); }

// The first 29 bytes of a PNG: signature (8), chunk length (4), "IHDR" (4), width at offset 16,
// height at offset 20, then 5 more header bytes. The length 13 is 4 + 4 + 5. There is no checksum
// or pixel data, so a size must come from the header alone.
std::string PNG(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + BE32(13) + "IHDR" + BE32(w) + BE32(h) + std::string(5, '\0');
}

TEST(ImageHeaderSize, EveryKnownFormat) {
  // An APP0 segment of length 4 (its two length bytes plus "ab") stands before the frame header,
  // so the reader has to skip by segment length. The frame header gives height first: 0x01E0 is
  // 480, 0x0280 is 640. Literals holding a zero byte need the explicit length, or the string would
  // end there.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x04", 6) + "ab" + std::string("\xFF\xC0\x00\x11\x08", 5) +
                     "\x01\xE0" + "\x02\x80" + std::string(12, '\0');
  std::string gif = std::string("GIF89a") + LE16(320) + LE16(200) + std::string(4, '\0');
  // A negative BMP height marks rows stored top-down; the size expected is still 32.
  std::string bmp = std::string("BM") + std::string(12, '\0') + LE32(40) + LE32(64) + LE32(static_cast<std::uint32_t>(-32));
  // Width is a 16-bit entry (type 3), padded to four bytes, and height a 32-bit one (type 4), so
  // both value types are read.
  std::string tiff = std::string("II*\0", 4) + LE32(8) + LE16(2) + LE16(256) + LE16(3) + LE32(1) + LE16(77) +
                     LE16(0) + LE16(257) + LE16(4) + LE32(1) + LE32(99);
  // The RIFF size of 100 is larger than the bytes that follow in these samples, as with an image
  // cut after its header.
  std::string riff = std::string("RIFF") + LE32(100) + "WEBP";
  std::string vp8 = riff + "VP8 " + LE32(50) + std::string(3, '\0') + "\x9D\x01\x2A" + LE16(640) + LE16(480) +
                    std::string(4, '\0');
  // VP8L packs width and height minus one in 14 bits each: 99 | (49 << 14) reads back as 100 x 50.
  std::uint32_t bits = (100 - 1) | ((50 - 1) << 14);
  std::string vp8l = riff + "VP8L" + LE32(50) + "\x2F" + LE32(bits) + std::string(8, '\0');
  // VP8X stores each side minus one in three bytes, so 0x0F gives 16 and 0x07 gives 8.
  std::string vp8x = riff + "VP8X" + LE32(10) + LE32(0) + std::string("\x0F\x00\x00", 3) + std::string("\x07\x00\x00", 3) +
                     std::string(4, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    int w, h;
  } cases[] = {{"png", PNG(768, 512), 768, 512}, {"jpeg", jpeg, 640, 480}, {"gif", gif, 320, 200},
               {"bmp", bmp, 64, 32},            {"tiff", tiff, 77, 99},   {"webp-vp8", vp8, 640, 480},
               {"webp-vp8l", vp8l, 100, 50},    {"webp-vp8x", vp8x, 16, 8}};
  for (const auto& c : cases) {
    auto got = ImageHeaderSize(c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->width, c.w) << c.name;
    EXPECT_EQ(got->height, c.h) << c.name;
  }
  EXPECT_FALSE(ImageHeaderSize("plain text"));
  // Twenty bytes end right after the width, so the height is missing and the header must be
  // refused.
  EXPECT_FALSE(ImageHeaderSize(PNG(1, 1).substr(0, 20)));
}

TEST(ImageBase64Dimensions, DataURIAndErrors) {
  std::string b64 = base::Base64Encode(PNG(768, 768));
  auto d = imageBase64Dimensions("  data:image/png;base64," + b64 + " ");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 768);
  // Without ";base64" the header is not stripped, and the whole text then fails as base64.
  EXPECT_THAT(imageBase64Dimensions("data:image/png," + b64).error().message(), HasSubstr("invalid base64 image data"));
  EXPECT_EQ(imageBase64Dimensions(base::Base64Encode(PNG(0, 0))).error().message(),
            "input image dimensions must be positive");
  // "nope" is encoded properly here, so the failure comes from the header reader and not from the
  // base64 step.
  EXPECT_THAT(imageBase64Dimensions(base::Base64Encode("nope")).error().message(),
              HasSubstr("failed to decode input image dimensions"));
}

// Gives each test its own folder, named by process and test so parallel runs do not collide. net_
// keeps the default caller, a network client, and may name files in "own" but not in "elsewhere".
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("sd_input_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "own");
    fs::create_directories(dir_ / "elsewhere");
    std::ofstream(dir_ / "own" / "a.png") << "own-bytes";
    std::ofstream(dir_ / "elsewhere" / "b.png") << "private";
    net_.own_dirs = {(dir_ / "own").string()};
    // The image host of these tests is on loopback, which real downloads may not reach.
    net_.fetch.allow_address = [](std::string_view) { return true; };
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  ImageInputRules net_;
};

TEST_F(InputTest, FormsByCaller) {
  const std::string own = (dir_ / "own" / "a.png").string();
  const std::string other = (dir_ / "elsewhere" / "b.png").string();
  EXPECT_EQ(*processInputImage("data:image/png;base64,QUJD", net_), "QUJD");
  // Outer blanks are trimmed, while the line break inside the payload is passed on as given.
  EXPECT_EQ(*processInputImage("  QUJD\r\nREVG ", net_), "QUJD\r\nREVG");
  EXPECT_THAT(processInputImage("data:image/png,QUJD", net_).error().message(), HasSubstr("invalid base64 data"));
  EXPECT_THAT(processInputImage("input.png", net_).error().message(), HasSubstr("invalid base64 data"));
  EXPECT_EQ(processInputImage("   ", net_).error().message(), "empty image input");
  EXPECT_EQ(*processInputImage(own, net_), base::Base64Encode("own-bytes"));
  // A network client may not make us read a file outside our folders, by path or file URL.
  EXPECT_THAT(processInputImage(other, net_).error().message(), HasSubstr("local file paths are accepted only"));
  EXPECT_THAT(processInputImage("file://" + other, net_).error().message(), HasSubstr("local file paths"));
  // Only the caller differs from net_, so the same path now being read shows that the caller
  // decides.
  ImageInputRules in_process = net_;
  in_process.caller = MediaCaller::kInProcess;
  EXPECT_EQ(*processInputImage(other, in_process), base::Base64Encode("private"));
}

TEST_F(InputTest, DownloadsThroughTheGuardWithACap) {
  testkit::FakeServer host;
  host.Respond("GET", "/img.png", testkit::Reply{.status = 200, .body = "image-bytes", .content_type = "image/png"});
  host.Respond("GET", "/missing.png", testkit::Reply{.status = 404, .body = "no"});
  // One byte over the limit, 52,428,801 in all, is the smallest body that must fail.
  host.Respond("GET", "/huge.png",
               testkit::Reply{.status = 200, .body = std::string(kMaxDownloadedImageBytes + 1, 'x')});
  EXPECT_EQ(*processInputImage(host.URL("/img.png"), net_), base::Base64Encode("image-bytes"));
  EXPECT_EQ(processInputImage(host.URL("/missing.png"), net_).error().message(), "failed to download image: HTTP 404");
  // Past the cap the request fails; a cut image would be passed on as if whole.
  EXPECT_THAT(processInputImage(host.URL("/huge.png"), net_).error().message(),
              HasSubstr("failed to read image data"));
  // With the default rules a loopback address is refused before any connection.
  ImageInputRules strict;
  // An unchanged request count shows that the refusal came before the host was asked, which the
  // error text alone would not prove.
  std::size_t before = host.RequestCount();
  EXPECT_THAT(processInputImage(host.URL("/img.png"), strict).error().message(),
              HasSubstr("failed to download image from URL"));
  EXPECT_EQ(host.RequestCount(), before);
}

}  // namespace
}  // namespace brindell::runtime::sd_cpp
