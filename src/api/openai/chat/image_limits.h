// Image limits of vision models: before a chat request goes to a local
// engine, every image part larger than the model's "multimodal_limits" is
// replaced by a scaled-down copy embedded as a data URL; images within the
// limits keep the URL the client sent. A local engine is never handed a URL
// at all: inlineChatImageURLs replaces each by the image's data first. A
// broken image fails the request with 400 "invalid_image".
//
// Where an image may come from depends on who sent the request: data URLs
// from anyone; http(s) only through the guarded fetch (public addresses, a
// time-out and a size cap); local paths and file:// URLs only from in-process
// callers or inside the program's own folders (the paste folder).
#pragma once

#include "api/openai/shared/media_source.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "net/client/guard.h"
#include "runtime/contract/media_input.h"
#include "runtime/contract/types.h"
#include "utils/image/image.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::api::openai {

using utils::image::kMaxDecodedPixels;

struct ImageLimits {
  std::int64_t MaxPixels = 0;
  std::int64_t MaxWidth = 0;
  std::int64_t MaxHeight = 0;
  std::int64_t SizeMultiple = 0;
};

// The limits under parameters "multimodal_limits" -> "image", and whether
// that section holds (an object with at least one key).
std::pair<ImageLimits, bool> modelMultimodalImageLimits(const runtime::ModelInfo& model);
// The size an image of w x h is scaled to under limits.
std::pair<std::int64_t, std::int64_t> limitedImageDimensions(std::int64_t w, std::int64_t h, const ImageLimits& limits);
// "image/png" or "image/jpeg" for the decoder's format name and the source's type hint.
std::string outputImageMIME(std::string_view format, std::string_view hint);

struct DataURL {
  std::string bytes;
  std::string media_type;
};
// "data:<type>;base64,<data>" decoded.
base::Result<DataURL> decodeDataURL(std::string_view url);

struct LoadedImage {
  std::string bytes;
  std::string hint;  // a media type or a file extension
};
base::Result<LoadedImage> loadChatImage(const base::Context& ctx, std::string_view url,
                                        const ImageSourcePolicy& policy);

// The URL to send for one image (a data URL when it had to be scaled), and
// whether it changed; errors carry a 400 httpStatusError.
base::Result<std::pair<std::string, bool>> normalizeChatImageURL(const base::Context& ctx, std::string_view url,
                                                                 const ImageLimits& limits,
                                                                 const ImageSourcePolicy& policy);

// err as a 400 "invalid_image" httpStatusError.
base::Error invalidImageError(const base::Error& err);

// Hands a local engine every image of body's messages as data, since
// llama-server would fetch an http(s) URL itself, unguarded: a URL is
// fetched through the guard and a file read under policy, each replaced by
// "data:image/<format>;base64,<bytes>"; a data URL is checked and kept (or
// written again when the engine would not read its form); bare base64
// stays. True iff one changed; the first refused or broken image ends the
// call with a 400 "invalid_image" httpStatusError.
base::Result<bool> inlineChatImageURLs(const base::Context& ctx, base::Json& body, const ImageSourcePolicy& policy);

// Scales every oversized image part of body's messages in place; true iff
// one changed. The first broken image ends the call with its error.
base::Result<bool> applyMultimodalImageLimitsToChatRequest(const base::Context& ctx, base::Json& body,
                                                           const runtime::ModelInfo& model,
                                                           const ImageSourcePolicy& policy);

}  // namespace brindell::api::openai
