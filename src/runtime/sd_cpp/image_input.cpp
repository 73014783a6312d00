/*
 * Turns an image given as a URL, a local file, a data URI or plain base64 into bare base64 text,
 * and separately reads an image's pixel size from its header without decoding the picture.
 * processInputImage resolves the input and picks the download, the file read or the validation of
 * inline text. imageBase64Dimensions decodes base64 text and passes the bytes to ImageHeaderSize,
 * which chooses a format reader by signature. The byte helpers do no bounds checks, so each reader
 * compares the length before it calls them.
 */
#include "runtime/sd_cpp/image_input.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "net/client/client.h"
#include "net/http/http.h"

#include <cstdlib>
#include <filesystem>

namespace brindell::runtime::sd_cpp {

namespace fs = std::filesystem;

namespace {

// Needs i + 1 inside b. The cast to uint8_t keeps a byte such as 0xFF from being sign-extended
// where char is signed. Bytes 34 12 (hex) give 0x1234 here and 0x3412 in U16BE.
std::uint32_t U16LE(std::string_view b, std::size_t i) {
  return static_cast<std::uint8_t>(b[i]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i + 1])) << 8);
}
std::uint32_t U16BE(std::string_view b, std::size_t i) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i])) << 8) | static_cast<std::uint8_t>(b[i + 1]);
}
std::uint32_t U32LE(std::string_view b, std::size_t i) { return U16LE(b, i) | (U16LE(b, i + 2) << 16); }
std::uint32_t U32BE(std::string_view b, std::size_t i) { return (U16BE(b, i) << 16) | U16BE(b, i + 2); }
std::uint32_t U24LE(std::string_view b, std::size_t i) {
  return U16LE(b, i) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i + 2])) << 16);
}

base::Error Truncated(std::string_view format) { return base::Error(fmt::format("{}: header truncated", format)); }

// Clamps values above INT32_MAX to it. Negative values pass through and are refused later by
// imageBase64Dimensions.
ImageSize Size(std::int64_t w, std::int64_t h) {
  auto fit = [](std::int64_t v) { return static_cast<int>(v > INT32_MAX ? INT32_MAX : v); };
  return ImageSize{fit(w), fit(h)};
}

// Walks the segments from just after the two-byte signature until a frame header appears. Leaving
// the loop by break, or running off the end, means a truncated header.
base::Result<ImageSize> JPEGSize(std::string_view b) {
  std::size_t i = 2;
  while (i < b.size()) {
    if (static_cast<std::uint8_t>(b[i]) != 0xFF) return base::Err("jpeg: missing marker");
    while (i < b.size() && static_cast<std::uint8_t>(b[i]) == 0xFF) ++i;
    if (i >= b.size()) break;
    const std::uint8_t marker = static_cast<std::uint8_t>(b[i++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return base::Err("jpeg: no frame header before the image data");
    if (i + 2 > b.size()) break;
    // The length counts its own two bytes but not the marker, so i + len is the next marker and a
    // value below 2 cannot be valid.
    const std::size_t len = U16BE(b, i);
    if (len < 2) return base::Err("jpeg: bad segment length");
    // C4, C8 and CC lie within the range of frame markers but do not start a frame.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 7 > b.size()) break;
      // After the length come one byte of sample precision, then the height, then the width.
      return Size(U16BE(b, i + 5), U16BE(b, i + 3));
    }
    i += len;
  }
  return base::Err(Truncated("jpeg"));
}

// Needs at least 8 bytes, which ImageHeaderSize has checked. The first byte selects the byte order
// for all further reads.
base::Result<ImageSize> TIFFSize(std::string_view b) {
  const bool le = b[0] == 'I';
  auto u16 = [&](std::size_t i) { return le ? U16LE(b, i) : U16BE(b, i); };
  auto u32 = [&](std::size_t i) { return le ? U32LE(b, i) : U32BE(b, i); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > b.size()) return base::Err(Truncated("tiff"));
  const std::size_t n = u16(ifd);
  std::int64_t w = -1, h = -1;
  for (std::size_t k = 0; k < n; ++k) {
    // Entries of 12 bytes follow the two-byte count, so entry 1 starts at ifd + 14.
    const std::size_t e = ifd + 2 + k * 12;
    if (e + 12 > b.size()) return base::Err(Truncated("tiff"));
    const std::uint32_t tag = u16(e);
    const std::uint32_t type = u16(e + 2);
    // A 16-bit value fills only the first half of its four-byte field. Reading big-endian 640 as
    // 32 bits would give 41943040. Other types yield -1, which counts as no size.
    std::int64_t v = type == 3 ? static_cast<std::int64_t>(u16(e + 8)) : type == 4 ? static_cast<std::int64_t>(u32(e + 8)) : -1;
    if (tag == 256) w = v;
    if (tag == 257) h = v;
  }
  if (w < 0 || h < 0) return base::Err("tiff: no image size");
  return Size(w, h);
}

base::Result<ImageSize> WebPSize(std::string_view b) {
  // 30 bytes cover the furthest read below, bytes 27 to 29 of the VP8X height.
  if (b.size() < 30) return base::Err(Truncated("webp"));
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (static_cast<std::uint8_t>(b[23]) != 0x9D || static_cast<std::uint8_t>(b[24]) != 0x01 ||
        static_cast<std::uint8_t>(b[25]) != 0x2A) {
      return base::Err("webp: bad VP8 frame");
    }
    // The size is in the low 14 bits; the upper two hold a scaling hint.
    return Size(U16LE(b, 26) & 0x3FFF, U16LE(b, 28) & 0x3FFF);
  }
  if (chunk == "VP8L") {
    if (static_cast<std::uint8_t>(b[20]) != 0x2F) return base::Err("webp: bad VP8L signature");
    const std::uint32_t bits = U32LE(b, 21);
    // Both sizes are stored less one, 14 bits each: bits = 7848575 gives 639 and 479, so 640 x
    // 480.
    return Size((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X") return Size(static_cast<std::int64_t>(U24LE(b, 24)) + 1, static_cast<std::int64_t>(U24LE(b, 27)) + 1);
  return base::Err("webp: unknown chunk");
}

}  // namespace

// Cuts only if "base64" stands before the first comma; other text is returned unchanged. The
// result is a view into text, which must outlive it.
std::string_view StripBase64DataURIHeader(std::string_view text) {
  std::size_t comma = text.find(',');
  if (comma != std::string_view::npos && text.substr(0, comma).find("base64") != std::string_view::npos) {
    return text.substr(comma + 1);
  }
  return text;
}

// Knows fewer formats than ImageHeaderSize: GIF, BMP and TIFF give an empty kind here.
std::string_view SniffImageKind(std::string_view b) {
  if (base::HasPrefix(b, "\x89PNG\r\n\x1a\n")) return "png";
  if (b.size() >= 2 && static_cast<std::uint8_t>(b[0]) == 0xFF && static_cast<std::uint8_t>(b[1]) == 0xD8) return "jpg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return "";
}

base::Result<ImageSize> ImageHeaderSize(std::string_view b) {
  if (base::HasPrefix(b, "\x89PNG\r\n\x1a\n")) {
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return base::Err(Truncated("png"));
    return Size(U32BE(b, 16), U32BE(b, 20));
  }
  if (SniffImageKind(b) == "jpg") return JPEGSize(b);
  if (base::HasPrefix(b, "GIF87a") || base::HasPrefix(b, "GIF89a")) {
    if (b.size() < 10) return base::Err(Truncated("gif"));
    return Size(U16LE(b, 6), U16LE(b, 8));
  }
  if (base::HasPrefix(b, "BM")) {
    if (b.size() < 26) return base::Err(Truncated("bmp"));
    // The old 12-byte header stores 16-bit sizes, the later ones 32-bit signed sizes.
    if (U32LE(b, 14) == 12) return Size(U16LE(b, 18), U16LE(b, 20));
    const auto w = static_cast<std::int32_t>(U32LE(b, 18));
    const auto h = static_cast<std::int32_t>(U32LE(b, 22));  // negative: rows stored top-down
    // The value is widened before its sign is dropped, so -2147483648 does not overflow; Size then
    // clamps it to 2147483647.
    return Size(w, std::llabs(h));
  }
  // The explicit length is needed because the signatures contain a zero byte, at which a plain
  // literal would end.
  if (base::HasPrefix(b, std::string_view("II*\0", 4)) || base::HasPrefix(b, std::string_view("MM\0*", 4))) {
    if (b.size() < 8) return base::Err(Truncated("tiff"));
    return TIFFSize(b);
  }
  if (SniffImageKind(b) == "webp") return WebPSize(b);
  return base::Err("image: unknown format");
}

base::Result<ImageSize> imageBase64Dimensions(std::string_view text) {
  text = StripBase64DataURIHeader(base::TrimSpace(text));
  auto bytes = base::Base64Decode(text);
  if (!bytes) return base::WrapErr(bytes.error(), "invalid base64 image data: {}");
  auto size = ImageHeaderSize(*bytes);
  if (!size) return base::WrapErr(size.error(), "failed to decode input image dimensions: {}");
  // Headers can hold a zero size, and a BMP width can be negative.
  if (size->width <= 0 || size->height <= 0) return base::Err("input image dimensions must be positive");
  return size;
}

base::Result<std::string> readFileAsBase64(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Err("invalid file path: {}", ec.message());
  auto data = base::ReadFile(abs.string());
  if (!data) return base::WrapErr(data.error(), "failed to read image file: {}");
  return base::Base64Encode(*data);
}

// The time and size limits set here replace those in rules.fetch; its other settings still apply.
base::Result<std::string> downloadImageAsBase64(const std::string& url, const ImageInputRules& rules) {
  net::GuardOptions opts = rules.fetch;
  opts.timeout = std::chrono::seconds(30);
  opts.max_bytes = kMaxDownloadedImageBytes;
  net::Client client(net::ClientOptions{.timeout = opts.timeout});
  net::ClientRequest req;
  req.url = url;
  // The caller's own deadline does not cut a download short; the fetch has its own.
  auto resp = net::GuardedFetch(base::Context(), client, std::move(req), opts);
  if (!resp) {
    // A body over the limit is reported as a read failure, any other error as a failed download.
    if (base::Is(resp.error(), net::kBodyTooLargeCode)) return base::WrapErr(resp.error(), "failed to read image data: {}");
    return base::WrapErr(resp.error(), "failed to download image from URL: {}");
  }
  if (resp->status != 200) return base::Err("failed to download image: HTTP {}", resp->status);
  return base::Base64Encode(resp->body);
}

// Whatever the input kind, success yields base64 without a data URI header.
base::Result<std::string> processInputImage(std::string_view input, const ImageInputRules& rules) {
  if (base::TrimSpace(input).empty()) return base::Err("empty image input");
  auto resolved = ResolveMediaInput(input, rules.caller, rules.own_dirs);
  if (!resolved) return tl::unexpected(resolved.error());
  switch (resolved->kind) {
    case MediaInputKind::kEmpty:
      return base::Err("empty image input");
    case MediaInputKind::kURL:
      return downloadImageAsBase64(resolved->text, rules);
    case MediaInputKind::kLocalFile:
      return readFileAsBase64(resolved->path);
    case MediaInputKind::kDataURI:
    case MediaInputKind::kBase64:
      break;
  }
  std::string_view payload = StripBase64DataURIHeader(resolved->text);
  // Decoded only to validate; the original text is returned, copied because payload points into
  // resolved.
  if (auto bytes = base::Base64Decode(payload); !bytes) return base::WrapErr(bytes.error(), "invalid base64 data: {}");
  return std::string(payload);
}

}  // namespace brindell::runtime::sd_cpp
