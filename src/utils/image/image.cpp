/*
 * Recognises image formats, reads sizes, decodes to RGBA, resizes and encodes to PNG or JPEG on
 * top of stb and libwebp. SniffFormat chooses the decoder from the leading bytes alone, and TIFF
 * goes to the internal functions. Decode compares the size in the header with max_pixels before
 * any pixels are decoded. Resize and the encoders first pass their Picture through CheckEncodable,
 * and failures come back as base::Result errors.
 */
#include "utils/image/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>

namespace brindell::utils::image {

namespace {

const stbi_uc* StbBytes(std::string_view b) { return reinterpret_cast<const stbi_uc*>(b.data()); }
const uint8_t* WebPBytes(std::string_view b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Write callback for stb, which may deliver the file in several pieces; ctx is the string being
// built, so each piece is appended.
void AppendBytes(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// stb gets a bare pointer and the dimensions, so a buffer shorter than they promise would be read
// past its end. A 2x2 picture with 4 channels must hold exactly 16 bytes.
base::Result<void> CheckEncodable(const Picture& pic) {
  if (pic.width < 1 || pic.height < 1 || (pic.channels != 3 && pic.channels != 4) ||
      pic.rgba.size() != static_cast<std::size_t>(pic.width) * static_cast<std::size_t>(pic.height) *
                             static_cast<std::size_t>(pic.channels)) {
    return base::Err("image: invalid picture");
  }
  return {};
}

}  // namespace

std::string SniffFormat(std::string_view b) {
  // substr clamps its length, so input shorter than the magic compares unequal instead of failing.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  // Other formats also start with RIFF, so bytes 8 to 11 decide. The size test comes first because
  // substr(8, 4) throws on input shorter than 8 bytes.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  // The explicit length 4 keeps the zero byte; a plain literal would end there and leave "MM" as
  // the whole magic.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "tiff";
  return "";
}

base::Result<Info> ReadInfo(std::string_view bytes) {
  Info info;
  info.format = SniffFormat(bytes);
  if (info.format.empty()) return base::Err("image: unknown format");
  if (info.format == "tiff") return internal::ReadTIFFInfo(bytes);
  if (info.format == "webp") {
    if (WebPGetInfo(WebPBytes(bytes), bytes.size(), &info.width, &info.height) == 0) {
      return base::Err("webp: invalid format");
    }
    return info;
  }
  int comp = 0;
  // stb takes the length as an int, so larger input is refused before the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      stbi_info_from_memory(StbBytes(bytes), static_cast<int>(bytes.size()), &info.width, &info.height, &comp) ==
          0) {
    return base::Err("{}: {}", info.format, stbi_failure_reason());
  }
  return info;
}

base::Result<Picture> Decode(std::string_view bytes, std::int64_t max_pixels) {
  if (SniffFormat(bytes) == "tiff") return internal::DecodeTIFF(bytes, max_pixels);
  auto info = ReadInfo(bytes);
  if (!info) return tl::unexpected(info.error());
  // Widening first avoids int overflow: 50000 x 50000 is 2,500,000,000. Exactly max_pixels is
  // still accepted.
  if (static_cast<std::int64_t>(info->width) * info->height > max_pixels) {
    return base::Err("{}: image of {}x{} pixels is too large", info->format, info->width, info->height);
  }
  Picture pic;
  pic.format = info->format;
  int w = 0, h = 0;
  if (pic.format == "webp") {
    uint8_t* px = WebPDecodeRGBA(WebPBytes(bytes), bytes.size(), &w, &h);
    if (px == nullptr) return base::Err("webp: invalid format");
    // The pixels are copied, so libwebp's buffer can go back through its own WebPFree.
    pic.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    WebPFree(px);
  } else {
    int comp = 0;
    // The final 4 makes stb expand to RGBA whatever the file holds. The cast fits because ReadInfo
    // refused anything above INT_MAX.
    unsigned char* px = stbi_load_from_memory(StbBytes(bytes), static_cast<int>(bytes.size()), &w, &h, &comp, 4);
    if (px == nullptr) return base::Err("{}: {}", pic.format, stbi_failure_reason());
    pic.rgba.assign(px, px + static_cast<std::size_t>(w) * h * 4);
    stbi_image_free(px);
  }
  pic.width = w;
  pic.height = h;
  return pic;
}

base::Result<Picture> Resize(const Picture& pic, int width, int height) {
  if (auto ok = CheckEncodable(pic); !ok) return tl::unexpected(ok.error());
  if (width < 1 || height < 1) return base::Err("resize failed");
  Picture out;
  out.format = pic.format;
  out.width = width;
  out.height = height;
  out.channels = pic.channels;
  const int n = pic.channels;
  out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(n));
  // With four channels, 3 is the index of alpha, so stb weights colours by it and transparent
  // pixels do not bleed into edges.
  if (stbir_resize_uint8_generic(pic.rgba.data(), pic.width, pic.height, pic.width * n, out.rgba.data(), width, height,
                                 width * n, n, n == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    return base::Err("resize failed");
  }
  return out;
}

// Keeps the aspect ratio and never enlarges: 4000x3000 with limit 1000 gives 1000x750. The short
// side is rounded down but held at 1 or more, so 5000x2 gives 1000x1, not a zero height.
std::pair<int, int> FitLongestSide(int w, int h, int limit) {
  if (w <= limit && h <= limit) return {w, h};
  if (h > w) {
    return {std::max<int>(static_cast<int>(static_cast<std::int64_t>(w) * limit / h), 1), limit};
  }
  return {limit, std::max<int>(static_cast<int>(static_cast<std::int64_t>(h) * limit / w), 1)};
}

base::Result<std::string> EncodePNG(const Picture& pic) {
  if (auto ok = CheckEncodable(pic); !ok) return tl::unexpected(ok.error());
  std::string out;
  if (stbi_write_png_to_func(AppendBytes, &out, pic.width, pic.height, pic.channels, pic.rgba.data(),
                             pic.width * pic.channels) == 0) {
    return base::Err("png: encode failed");
  }
  return out;
}

base::Result<std::string> EncodeJPEG(const Picture& pic, int quality) {
  if (auto ok = CheckEncodable(pic); !ok) return tl::unexpected(ok.error());
  std::string out;
  // JPEG has no alpha, and stb ignores the fourth channel of the input.
  if (stbi_write_jpg_to_func(AppendBytes, &out, pic.width, pic.height, pic.channels, pic.rgba.data(), quality) == 0) {
    return base::Err("jpeg: encode failed");
  }
  return out;
}

}  // namespace brindell::utils::image
