// The PNG encoder of stored frames: a rectangle of a picture goes out row by
// row, filtered and deflated into bytes handed on in pieces, so that an
// encode holds one row's filters and the deflate window whatever the
// picture's size (the whole-buffer encoder held a filtered copy of the frame
// and the whole output beside it: 512 MiB at 8192 x 8192).
#pragma once

#include "base/error/error.h"
#include "service/visualmonitor/fingerprint.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brindell::service::visualmonitor {

// Takes the next piece of the encoded file.
using pngSink = std::function<base::Status(std::string_view bytes)>;

// Encodes the rectangle r of image (inside its bounds, not empty) as an
// 8-bit PNG of the picture's own channels (RGBA, or RGB for an opaque
// picture) at zlib's default compression into sink; the sink's error, or
// "png: <reason>".
base::Status streamPNG(const shell::FrameImage& image, const ChangeRect& r, const pngSink& sink);

// What a stored PNG file is.
struct storedPNG {
  std::int64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

// Encodes r of image into a temporary file beside path (mode before the
// umask), flushes it and renames it over path; no file on failure.
base::Result<storedPNG> writePNGFile(const std::string& path, const shell::FrameImage& image, const ChangeRect& r,
                                     unsigned mode);

}  // namespace brindell::service::visualmonitor
