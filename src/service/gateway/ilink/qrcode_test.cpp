// The QR image operations: a QR code PNG that a real reader (zbarimg) decodes
// back to its text, and each form of the iLink QR image content.
#include "service/gateway/ilink/qrcode.h"

#include "base/crypto.h"
#include "base/file.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>

namespace brindell::service::gateway::ilink {
namespace {

constexpr std::string_view kPNGPrefix = "data:image/png;base64,";

// The text zbarimg reads from a PNG data URL.
std::string Scan(const std::string& data_url) {
  // EXPECT rather than ASSERT throughout: this helper returns a string, and a fatal assertion can
  // stand only in a function returning void. The early returns of "" take its place where going on
  // would use a missing value.
  EXPECT_TRUE(data_url.starts_with(kPNGPrefix)) << data_url.substr(0, 40);
  auto png = base::Base64Decode(std::string_view(data_url).substr(kPNGPrefix.size()));
  EXPECT_TRUE(png.has_value());
  if (!png) return "";
  testkit::TempDir dir;
  const std::string path = dir / "qr.png";
  EXPECT_TRUE(base::WriteFileAtomic(path, *png).has_value());
  // A machine without the reader fails the test instead of skipping it, so a passing run means
  // that the codes really were read.
  auto zbarimg = platform::LookPath("zbarimg");
  EXPECT_TRUE(zbarimg.has_value()) << "zbarimg (Debian zbar-tools) is needed";
  if (!zbarimg) return "";
  auto out = platform::CommandOutput(base::Context(), *zbarimg, {"--raw", "-q", path});
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return "";
  // The reader ends its output with a line break that is not part of the code, so trailing breaks
  // go before the comparison. A text that itself ended in one could not be checked this way.
  std::string text = *out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(QRCodeImage, BuildsA256PixelPNGThatReadsBack) {
  // The space, "?" and "&" have to come back unchanged, since the text is encoded as raw bytes and
  // not escaped as a URL.
  const std::string text = "brindell://gateway/bind?platform=qq&session=1&agent=a b&persona=p";
  auto url = buildQRCodeDataURL(text);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto png = base::Base64Decode(std::string_view(*url).substr(kPNGPrefix.size()));
  ASSERT_TRUE(png.has_value());
  auto info = utils::image::ReadInfo(*png);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, "png");
  EXPECT_EQ(info->width, kQRCodeImageSize);
  EXPECT_EQ(info->height, kQRCodeImageSize);
  EXPECT_EQ(Scan(*url), text);
}

TEST(QRCodeImage, TextThatFitsNoQRCodeFails) {
  // Lower-case letters need byte mode, and the largest QR code holds 2331 such bytes at level M,
  // so 4000 cannot fit.
  auto url = buildQRCodeDataURL(std::string(4000, 'x'));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "qrcode: content too long for a QR code");
}

TEST(QRCodeImage, NormalizesEachFormOfTheLoginImage) {
  // A link is what is to be scanned: it becomes a QR code of itself.
  const std::string link = "https://liteapp.example.invalid/q/7c0d5d?qrcode=abc&bot_type=3";
  // The spaces and the newline must be trimmed before encoding; the scan compares with the bare
  // link, so a blank left in the code would show.
  auto https = normalizeQRCodeImage("  " + link + "\n");
  ASSERT_TRUE(https.has_value()) << https.error().message();
  EXPECT_EQ(Scan(*https), link);
  auto http = normalizeQRCodeImage("http://example.invalid/q");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(Scan(*http), "http://example.invalid/q");

  struct Case {
    std::string content;
    std::string want;  // the data URL, or the error text after "!"
  };
  // The prefixes are matched by case, so "DATA:" and "HTTPS:" fall through to the Base64 test and
  // fail there on the colon. "a-b_c" uses the URL-safe alphabet, and "abcde" has an impossible
  // length. The 11-character form without "=" is accepted and stays unpadded in the result.
  const std::vector<Case> cases = {
      {" data:image/jpeg;base64,/9j/AAAA \n", "data:image/jpeg;base64,/9j/AAAA"},
      {"data:image/svg+xml,<svg/>", "data:image/svg+xml,<svg/>"},
      {"iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="},
      {"iVBORw0KGgo", "data:image/png;base64,iVBORw0KGgo"},
      {"", "!wechat qrcode image is empty"},
      {" \t\n", "!wechat qrcode image is empty"},
      {"DATA:image/png;base64,AAAA", "!unsupported qrcode image format"},
      {"HTTPS://example.invalid/q", "!unsupported qrcode image format"},
      {"ftp://example.invalid/q", "!unsupported qrcode image format"},
      {"not base64 at all", "!unsupported qrcode image format"},
      {"a-b_c", "!unsupported qrcode image format"},
      {"abcde", "!unsupported qrcode image format"},
  };
  // A wrong kind of result ends the test at once, because reading the missing side would be
  // invalid; a wrong text is noted and the loop goes on.
  for (const Case& c : cases) {
    auto got = normalizeQRCodeImage(c.content);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.content;
    } else {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.content;
    }
  }
}

}  // namespace
}  // namespace brindell::service::gateway::ilink
