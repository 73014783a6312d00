// The QR images of a QR login: a text encoded as a QR
// code PNG data URL (256 pixels a side, error-correction level M), and the
// QR image of the iLink login, in whatever form the platform sends it,
// turned into such a data URL.
#pragma once

#include "base/error/error.h"

#include <string>
#include <string_view>

namespace brindell::service::gateway::ilink {

// The side of the QR code images, in pixels.
inline constexpr int kQRCodeImageSize = 256;

// "data:image/png;base64," and the padded Base64 of a PNG of text as a QR
// code; fails when the text does not fit one.
base::Result<std::string> buildQRCodeDataURL(std::string_view text);

// The trimmed content as a data URL: a "data:image/" URL as it is, an
// "http://" or "https://" link encoded as a QR code, Base64 text declared
// PNG. Fails with "wechat qrcode image is empty" or "unsupported qrcode
// image format".
base::Result<std::string> normalizeQRCodeImage(std::string_view content);

}  // namespace brindell::service::gateway::ilink
