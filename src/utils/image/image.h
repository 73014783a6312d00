// Still images in memory: the format told by the first bytes, the size read
// from the header alone, the pixels decoded to RGBA, scaled with the
// Catmull-Rom kernel and encoded as PNG or JPEG. The codec headers stay in
// the .cpp files.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::utils::image {

// The most pixels an image may have to be decoded at all, so that a small
// file declaring a huge canvas cannot exhaust memory.
inline constexpr std::int64_t kMaxDecodedPixels = 100'000'000;

// "png", "jpeg", "gif", "bmp", "webp" or "tiff" by the magic bytes; "" when
// none matches.
std::string SniffFormat(std::string_view bytes);

struct Info {
  std::string format;  // as SniffFormat
  int width = 0;
  int height = 0;
};

// The format and size from the header, without decoding pixels. Errors read
// "image: unknown format" or "<format>: <reason>".
base::Result<Info> ReadInfo(std::string_view bytes);

// Pixels as 8-bit rows, top row first: R, G, B and A for each pixel, or
// only R, G and B when channels is 3 (an opaque picture a quarter smaller,
// as screen captures are held).
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 4;  // 4 or 3; a decoded picture always has 4
  std::vector<unsigned char> rgba;
  std::string format;  // of the source, as SniffFormat
};

// The whole picture (a GIF's first frame). An image of more than max_pixels
// fails on its header, before any pixel is decoded.
base::Result<Picture> Decode(std::string_view bytes, std::int64_t max_pixels = kMaxDecodedPixels);

// pic drawn at width x height with the Catmull-Rom kernel, alpha and the
// channel count kept.
base::Result<Picture> Resize(const Picture& pic, int width, int height);

// The size that keeps w x h in proportion with its longer side at limit
// (integer division, each side at least 1); w x h itself when both sides are
// within limit.
std::pair<int, int> FitLongestSide(int w, int h, int limit);

base::Result<std::string> EncodePNG(const Picture& pic);
base::Result<std::string> EncodeJPEG(const Picture& pic, int quality);

namespace internal {
// The TIFF half of ReadInfo and Decode, over libtiff.
base::Result<Info> ReadTIFFInfo(std::string_view bytes);
base::Result<Picture> DecodeTIFF(std::string_view bytes, std::int64_t max_pixels);
}  // namespace internal

}  // namespace brindell::utils::image
