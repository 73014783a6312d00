// Input images of image requests, turned into base64 text: a data URI or
// bare base64 as given, an http(s) address fetched through the guarded
// client, a local file only where ResolveMediaInput admits it (in-process
// callers, or files inside the program's own folders). Also reads an
// image's size from its header without decoding it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/client/guard.h"
#include "runtime/contract/media_input.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime::sd_cpp {

// The most bytes of an image fetched from an address.
inline constexpr std::uint64_t kMaxDownloadedImageBytes = 50ull << 20;

struct ImageInputRules {
  MediaCaller caller = MediaCaller::kNetworkClient;
  std::vector<std::string> own_dirs;  // folders whose files network callers may name
  net::GuardOptions fetch;            // address rules of downloads; time-out and size are set here
};

// input as standard base64 text. Errors: "empty image input",
// "invalid base64 data: ...", the refusals of ResolveMediaInput, and those
// of downloadImageAsBase64 and readFileAsBase64.
base::Result<std::string> processInputImage(std::string_view input, const ImageInputRules& rules);

// GETs url (30 s, at most kMaxDownloadedImageBytes; more is an error, not a
// cut): "failed to download image from URL: ...", "failed to download image: HTTP N".
base::Result<std::string> downloadImageAsBase64(const std::string& url, const ImageInputRules& rules);

// The file's bytes in base64: "invalid file path: ...", "failed to read image file: ...".
base::Result<std::string> readFileAsBase64(const std::string& path);

// The payload of a data URI whose header names base64; text otherwise.
std::string_view StripBase64DataURIHeader(std::string_view text);

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The size in an image header: PNG, JPEG, GIF, BMP, TIFF and WebP.
base::Result<ImageSize> ImageHeaderSize(std::string_view bytes);

// The size of a base64 image (a data URI allowed): "invalid base64 image data: ...",
// "failed to decode input image dimensions: ...", "input image dimensions must be positive".
base::Result<ImageSize> imageBase64Dimensions(std::string_view text);

// "png", "jpg", "webp" by the first bytes, else "".
std::string_view SniffImageKind(std::string_view bytes);

}  // namespace brindell::runtime::sd_cpp
