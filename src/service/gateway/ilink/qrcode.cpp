/*
 * Draws text as a QR code into a PNG data URL, and brings incoming QR content to the same kind of
 * URL. The normaliser trims its input and tries the accepted forms in a fixed order: finished data
 * URL, link, bare Base64. Only a link passes through the encoder; the other two keep their own
 * characters, and the picture they hold is not looked at.
 */
#include "service/gateway/ilink/qrcode.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "utils/image/image.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace brindell::service::gateway::ilink {

namespace {

// Light modules around the code, as the QR standard asks of readers.
constexpr int kQuietZoneModules = 4;

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// Standard Base64 alone, padded or not: "A-Za-z0-9+/" and at most two
// closing "=" that complete the last group.
bool IsStandardBase64(std::string_view s) {
  // "iVBORw0KGgo=" gives end 11 and pads 1, and its full length 12 divides by 4, so it passes.
  // Unpadded "abcde" fails on 5 % 4 == 1: one leftover character carries 6 bits, less than a byte.
  std::size_t end = s.size();
  std::size_t pads = 0;
  while (end > 0 && s[end - 1] == '=' && pads < 2) {
    --end;
    ++pads;
  }
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  if (pads > 0) return s.size() % 4 == 0;
  return end % 4 != 1;
}

}  // namespace

base::Result<std::string> buildQRCodeDataURL(std::string_view text) {
  const std::string data(text);
  // The encoder gives its reason through errno, and a value left by an earlier call would pick the
  // wrong message below.
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M));
  if (!code) {
    if (data.empty() || errno == EINVAL) return base::Err("qrcode: nothing to encode");
    if (errno == ERANGE) return base::Err("qrcode: content too long for a QR code");
    return base::Err("qrcode: encoding failed");
  }
  const int modules = code->width + 2 * kQuietZoneModules;
  utils::image::Picture pic;
  pic.width = kQRCodeImageSize;
  pic.height = kQRCodeImageSize;
  pic.rgba.assign(static_cast<std::size_t>(kQRCodeImageSize) * kQRCodeImageSize * 4, 255);
  for (int y = 0; y < kQRCodeImageSize; ++y) {
    // Integer scaling from pixel to module, shifted by the margin. With a 21-module code modules
    // is 29: pixel 35 gives 3 - 4 = -1, still margin, and pixel 36 gives 4 - 4 = 0, the first
    // module.
    const int my = y * modules / kQRCodeImageSize - kQuietZoneModules;
    for (int x = 0; x < kQRCodeImageSize; ++x) {
      const int mx = x * modules / kQRCodeImageSize - kQuietZoneModules;
      if (mx < 0 || my < 0 || mx >= code->width || my >= code->width) continue;
      // The lowest bit of a module byte is its colour, 1 for dark; the higher bits describe its
      // role in the symbol and must be masked off.
      if ((code->data[my * code->width + mx] & 1) == 0) continue;
      unsigned char* px = &pic.rgba[(static_cast<std::size_t>(y) * kQRCodeImageSize + x) * 4];
      px[0] = px[1] = px[2] = 0;
    }
  }
  auto png = utils::image::EncodePNG(pic);
  if (!png) return tl::unexpected(png.error());
  return "data:image/png;base64," + base::Base64Encode(*png);
}

base::Result<std::string> normalizeQRCodeImage(std::string_view content) {
  const std::string_view s = base::TrimSpace(content);
  if (s.empty()) return base::Err("wechat qrcode image is empty");
  if (base::HasPrefix(s, "data:image/")) return std::string(s);
  // The API sends the address to be scanned, not a picture of it.
  if (base::HasPrefix(s, "http://") || base::HasPrefix(s, "https://")) return buildQRCodeDataURL(s);
  if (IsStandardBase64(s) && base::Base64Decode(s)) return "data:image/png;base64," + std::string(s);
  return base::Err("unsupported qrcode image format");
}

}  // namespace brindell::service::gateway::ilink
