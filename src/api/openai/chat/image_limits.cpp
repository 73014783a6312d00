/*
 * Prepares the images in a chat body for the engine in two independent passes. One replaces image
 * URLs with data URLs that a local engine can decode; the other shrinks images that exceed the
 * model's declared limits and re-encodes them. Both walk the content parts of the messages, edit
 * the body in place and report whether they changed it. The caller's ImageSourcePolicy goes down
 * to each load and governs how web addresses and paths are read. Failures to load or convert an
 * image come back as a 400 built by invalidImageError.
 */
#include "api/openai/chat/image_limits.h"

#include "api/openai/shared/errors.h"
#include "runtime/contract/chat_rewrite.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "net/client/client.h"

#include <nlohmann/json.hpp>
#include "utils/image/image.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace brindell::api::openai {

namespace {

// An absent key reads as 0, which the size computation takes as "no limit".
std::int64_t LimitValue(const base::Json& section, const char* key) {
  auto it = section.find(key);
  return it == section.end() ? 0 : runtime::intFromAny(*it);
}

// Rounds down to a multiple of m but not below 1: 1000 with 28 gives 980, while 20 with 28 gives
// 1, which is no multiple. An m below 2 means no rounding.
std::int64_t RoundDown(std::int64_t v, std::int64_t m) {
  if (m < 2) return std::max<std::int64_t>(v, 1);
  return std::max<std::int64_t>(v / m * m, 1);
}

// The extension of path (from its last dot after the last separator), or "".
std::string Extension(std::string_view path) {
  // Both separators are recognised, so a dot in a folder name does not count: "/a.b/file" gives ""
  // and "/a/b.PNG" gives ".PNG".
  std::size_t sep = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(path.substr(dot));
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The hint of a local image is its extension, whereas a web image carries its Content-Type; users
// of LoadedImage have to expect either form.
base::Result<LoadedImage> ReadLocal(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return LoadedImage{std::move(*bytes), Extension(path)};
}

base::Result<LoadedImage> FetchWebImage(const base::Context& ctx, std::string_view url,
                                        const ImageSourcePolicy& policy) {
  // Declared outside the branch so that a client made here lives until the fetch is done. A client
  // lent by the policy stays the policy's.
  std::unique_ptr<net::Client> own;
  net::Client* client = policy.client;
  if (client == nullptr) {
    own = std::make_unique<net::Client>();
    client = own.get();
  }
  net::ClientRequest req;
  req.url = std::string(url);
  net::GuardOptions guard = policy.guard;
  // The policy may ask for a smaller cap than kImageDownloadLimit but cannot raise it.
  guard.max_bytes = std::min<std::uint64_t>(guard.max_bytes, kImageDownloadLimit);
  auto resp = net::GuardedFetch(ctx, *client, std::move(req), guard);
  if (!resp) {
    // Excess size gets its own message; other failures keep their cause behind "download image: ".
    if (base::Is(resp.error(), net::kBodyTooLargeCode)) return base::Err("image exceeds download limit");
    return base::Err(base::Wrap(resp.error(), "download image: {}"));
  }
  if (resp->status < 200 || resp->status > 299) return base::Err("download image: status {}", resp->status);
  return LoadedImage{std::move(resp->body), resp->header.Get("Content-Type")};
}

// The data URL a local engine is handed for an image's bytes. llama-server
// reads only "data:image/...;base64," URLs, so the type comes from the bytes,
// else from the source's hint when that names an image type.
base::Result<std::string> EngineImageDataURL(std::string_view bytes, std::string_view hint) {
  std::string mime;
  if (std::string format = utils::image::SniffFormat(bytes); !format.empty()) {
    mime = "image/" + format;
  } else {
    // Cuts parameters off the hint, so "image/PNG; q=1" becomes "image/png". An extension such as
    // ".png" does not pass the test below, so a local file has to be recognised by its bytes.
    std::string h = base::ToLowerASCII(base::TrimSpace(hint.substr(0, hint.find(';'))));
    if (StartsWithFold(h, "image/")) mime = std::move(h);
  }
  if (mime.empty()) return base::Err("image: unknown format");
  return "data:" + mime + ";base64," + base::Base64Encode(bytes);
}

// The form of data URL llama-server decodes; any other it fails on as a server error.
bool IsEngineDataURL(std::string_view url) {
  // The text before the comma must also end in "base64": "data:image/png;base64;x=1,..." fails the
  // test and is rebuilt by InlineImageURL.
  std::string_view meta = url.substr(0, url.find(','));
  return base::HasPrefix(meta, "data:image/") && base::HasSuffix(meta, "base64");
}

// The data URL to hand the engine for one image URL of a chat message, or
// nullopt to keep it as it is.
base::Result<std::optional<std::string>> InlineImageURL(const base::Context& ctx, const std::string& url,
                                                        const ImageSourcePolicy& policy) {
  if (StartsWithFold(url, "data:")) {
    // Decoded even when the URL will be kept, so that broken base64 is refused here as an image
    // error instead of reaching the engine.
    auto data = decodeDataURL(url);
    if (!data) return tl::unexpected(data.error());
    if (IsEngineDataURL(url)) return std::nullopt;
    return EngineImageDataURL(data->bytes, data->media_type);
  }
  // The caller kind and the program's own folders go in with the URL, and the kind that comes back
  // picks the way of loading.
  auto input = runtime::ResolveMediaInput(url, policy.caller, policy.own_dirs);
  if (!input) return tl::unexpected(input.error());
  base::Result<LoadedImage> loaded;
  switch (input->kind) {
    case runtime::MediaInputKind::kURL:
      loaded = FetchWebImage(ctx, input->text, policy);
      break;
    case runtime::MediaInputKind::kLocalFile:
      loaded = ReadLocal(input->path);
      break;
    default:
      // llama-server downloads whatever begins with "http", so nothing that
      // does may pass as base64.
      if (StartsWithFold(url, "http") || !base::Base64Decode(input->text)) return base::Err("unsupported image url");
      return std::nullopt;  // bare base64, which the engine decodes itself
  }
  if (!loaded) return tl::unexpected(loaded.error());
  return EngineImageDataURL(loaded->bytes, loaded->hint);
}

}  // namespace

// Stops at the first bad image. Parts before it may already be rewritten by then, so after an
// error the body is neither the original nor finished.
base::Result<bool> inlineChatImageURLs(const base::Context& ctx, base::Json& body, const ImageSourcePolicy& policy) {
  if (!body.is_object()) return false;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return false;
  bool changed = false;
  for (base::Json& msg : *messages) {
    if (!msg.is_object()) continue;
    auto content = msg.find("content");
    if (content == msg.end() || !content->is_array()) continue;
    for (base::Json& part : *content) {
      if (!part.is_object()) continue;
      auto image_url = part.find("image_url");
      auto type = part.find("type");
      // Either sign makes a part an image: the "image_url" member or the type. A part that has the
      // type but no usable member is thus refused below, not passed over.
      const bool typed = type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image_url";
      if (image_url == part.end() && !typed) continue;
      base::Json* u = nullptr;
      if (image_url != part.end() && image_url->is_object()) {
        // u stays null unless "image_url" is an object with a text "url"; a plain string in its
        // place ends in the same refusal.
        if (auto it = image_url->find("url"); it != image_url->end() && it->is_string()) u = &*it;
      }
      const std::string url = u == nullptr ? "" : std::string(base::TrimSpace(u->get_ref<const std::string&>()));
      if (url.empty()) return tl::unexpected(invalidImageError(base::Error("unsupported image url")));
      auto inlined = InlineImageURL(ctx, url, policy);
      if (!inlined) return tl::unexpected(invalidImageError(inlined.error()));
      // No replacement means the part stays exactly as sent, including any blanks around the URL,
      // which were trimmed in the copy alone.
      if (!*inlined) continue;
      *u = std::move(**inlined);
      changed = true;
    }
  }
  return changed;
}

// The flag tells that a non-empty "image" section exists, not that it sets a positive limit;
// applyMultimodalImageLimitsToChatRequest checks that itself.
std::pair<ImageLimits, bool> modelMultimodalImageLimits(const runtime::ModelInfo& model) {
  ImageLimits limits;
  if (!model.Parameters.is_object()) return {limits, false};
  auto mm = model.Parameters.find("multimodal_limits");
  if (mm == model.Parameters.end() || !mm->is_object()) return {limits, false};
  auto image = mm->find("image");
  if (image == mm->end() || !image->is_object() || image->empty()) return {limits, false};
  limits.MaxPixels = LimitValue(*image, "max_pixels");
  limits.MaxWidth = LimitValue(*image, "max_width");
  limits.MaxHeight = LimitValue(*image, "max_height");
  limits.SizeMultiple = LimitValue(*image, "size_multiple");
  return {limits, true};
}

// One factor scales both sides, so the shape is kept up to rounding. For 4000x3000 with a width
// limit of 2000, a pixel limit of 1000000 and a multiple of 28, the width asks for 0.5 and the
// pixels for about 0.2887. The smaller wins, giving 1154x866, which is rounded down to 1148x840,
// or 964320 pixels.
std::pair<std::int64_t, std::int64_t> limitedImageDimensions(std::int64_t w, std::int64_t h,
                                                             const ImageLimits& limits) {
  double factor = 1;
  if (limits.MaxWidth > 0 && limits.MaxWidth < w) {
    factor = std::min(factor, static_cast<double>(limits.MaxWidth) / static_cast<double>(w));
  }
  if (limits.MaxHeight > 0 && limits.MaxHeight < h) {
    factor = std::min(factor, static_cast<double>(limits.MaxHeight) / static_cast<double>(h));
  }
  if (limits.MaxPixels > 0 && limits.MaxPixels < w * h) {
    // The square root turns an area ratio into a ratio of sides. The product is formed in floating
    // point.
    factor = std::min(factor, std::sqrt(static_cast<double>(limits.MaxPixels) / (static_cast<double>(w) * h)));
  }
  // An image within the limits keeps its size even if that is no multiple of SizeMultiple.
  // normalizeChatImageURL relies on equal sizes to mean that nothing has to be done.
  if (factor >= 1) return {w, h};
  // Rounds down to stay within the limits, yet keeps at least one pixel: 10000x2 at a factor of
  // 0.1 gives 1000x1.
  std::int64_t nw = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(factor * w)), 1);
  std::int64_t nh = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(factor * h)), 1);
  const std::int64_t m = limits.SizeMultiple;
  if (m >= 2) {
    nw = RoundDown(nw, m);
    nh = RoundDown(nh, m);
  }
  // Raising a side to 1 can push the area over the limit again. For 100000x1 with 100 pixels
  // allowed, the scaling gives 3162x1, and this loop then takes the width down to 100.
  while (limits.MaxPixels > 0 && nw * nh > limits.MaxPixels) {
    // Takes from the longer side, and from the width when both are equal, which disturbs the shape
    // least.
    if (nw < nh || nw < 2) {
      if (nh < 2) break;
      --nh;
    } else {
      --nw;
    }
    // Restores the multiple after the single-pixel step, so with 28 a side of 56 goes to 55 and
    // then straight to 28.
    if (m >= 2) {
      nw = RoundDown(nw, m);
      nh = RoundDown(nh, m);
    }
  }
  return {nw, nh};
}

// The decoded format decides first and the hint second, the latter as an extension or a media
// type. Anything not known as PNG is written as JPEG: "webp" with the hint "image/webp" gives
// "image/jpeg".
std::string outputImageMIME(std::string_view format, std::string_view hint) {
  std::string f = base::ToLowerASCII(base::TrimSpace(format));
  if (f == "png") return "image/png";
  if (f == "jpg" || f == "jpeg") return "image/jpeg";
  std::string h = base::ToLowerASCII(base::TrimSpace(hint.substr(0, hint.find(';'))));
  if (h == ".png" || h == "image/png") return "image/png";
  return "image/jpeg";
}

base::Result<DataURL> decodeDataURL(std::string_view url) {
  std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return base::Err("invalid data url");
  std::string_view meta = url.substr(0, comma);
  // The marker is looked for without regard to case and may stand anywhere before the comma.
  if (base::ToLowerASCII(meta).find(";base64") == std::string::npos) {
    return base::Err("data url must be base64 encoded");
  }
  auto bytes = base::Base64Decode(url.substr(comma + 1));
  if (!bytes) return tl::unexpected(bytes.error());
  // "data:image/png;base64,..." yields "image/png", and "data:;base64,..." yields an empty type.
  // The "data:" prefix is not demanded here; the callers test for it first.
  std::string_view type = meta.substr(0, meta.find(';'));
  if (StartsWithFold(type, "data:")) type.remove_prefix(5);
  return DataURL{std::move(*bytes), std::string(type)};
}

// Accepts data URLs, web URLs, file URLs and absolute paths. Bare base64, which InlineImageURL
// lets through, is refused here as unsupported.
base::Result<LoadedImage> loadChatImage(const base::Context& ctx, std::string_view url,
                                        const ImageSourcePolicy& policy) {
  if (StartsWithFold(url, "data:")) {
    auto d = decodeDataURL(url);
    if (!d) return tl::unexpected(d.error());
    return LoadedImage{std::move(d->bytes), std::move(d->media_type)};
  }
  if (StartsWithFold(url, "http://") || StartsWithFold(url, "https://")) return FetchWebImage(ctx, url, policy);
  const bool file_url = StartsWithFold(url, "file://");
  if (file_url || (!url.empty() && url[0] == '/')) {
    // A plain path from an in-process caller is read directly. File URLs, and paths from other
    // callers, must first be resolved to a local file by ResolveMediaInput.
    if (!file_url && policy.caller == runtime::MediaCaller::kInProcess) return ReadLocal(std::string(url));
    auto input = runtime::ResolveMediaInput(url, policy.caller, policy.own_dirs);
    if (!input) return tl::unexpected(input.error());
    if (input->kind == runtime::MediaInputKind::kLocalFile) return ReadLocal(input->path);
    if (file_url) return base::Err("unsupported image url");
    // A network client's path outside the program's folders.
    return base::Err("local file paths are accepted only from in-process callers or inside the program's folders");
  }
  return base::Err("unsupported image url");
}

// Puts every image failure under status 400 with the code "invalid_image", so a failed download
// reads "Invalid image input: download image: status 404". The original error stays attached as
// the cause.
base::Error invalidImageError(const base::Error& err) {
  return NewHTTPStatusError(400, "Invalid image input: " + err.message(), kInvalidRequestError, "invalid_image")
      .WithCause(err);
}

// Returns the URL to use and whether it is new. The image has to be loaded and decoded even when
// it fits, because its size is known only after that.
base::Result<std::pair<std::string, bool>> normalizeChatImageURL(const base::Context& ctx, std::string_view url,
                                                                 const ImageLimits& limits,
                                                                 const ImageSourcePolicy& policy) {
  auto loaded = loadChatImage(ctx, url, policy);
  if (!loaded) return tl::unexpected(invalidImageError(loaded.error()));
  auto img = utils::image::Decode(loaded->bytes);
  if (!img) return tl::unexpected(invalidImageError(base::Wrap(img.error(), "decode image: {}")));
  if (img->width <= 0 || img->height <= 0) {
    return tl::unexpected(invalidImageError(base::Error("invalid image dimensions")));
  }
  auto [nw, nh] = limitedImageDimensions(img->width, img->height, limits);
  // Hands back the URL as given, so an image that fits is not encoded again and loses no quality.
  if (nw == img->width && nh == img->height) return std::pair<std::string, bool>{std::string(url), false};

  auto scaled = utils::image::Resize(*img, static_cast<int>(nw), static_cast<int>(nh));
  if (!scaled) return tl::unexpected(invalidImageError(scaled.error()));
  // Uses the format of the decoded source, not of the scaled copy, so a PNG stays a PNG.
  const std::string mime = outputImageMIME(img->format, loaded->hint);
  auto encoded = mime == "image/png" ? utils::image::EncodePNG(*scaled) : utils::image::EncodeJPEG(*scaled, 90);
  if (!encoded) return tl::unexpected(invalidImageError(encoded.error()));
  return std::pair<std::string, bool>{"data:" + mime + ";base64," + base::Base64Encode(*encoded), true};
}

base::Result<bool> applyMultimodalImageLimitsToChatRequest(const base::Context& ctx, base::Json& body,
                                                           const runtime::ModelInfo& model,
                                                           const ImageSourcePolicy& policy) {
  auto [limits, holds] = modelMultimodalImageLimits(model);
  // A size multiple alone triggers nothing; at least one of the three maximums must be positive
  // before any image is loaded.
  if (!holds || (limits.MaxPixels <= 0 && limits.MaxWidth <= 0 && limits.MaxHeight <= 0)) return false;
  if (!body.is_object()) return false;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return false;
  bool changed = false;
  for (std::size_t mi = 0; mi < messages->size(); ++mi) {
    base::Json& msg = (*messages)[mi];
    if (!msg.is_object()) continue;
    auto content = msg.find("content");
    if (content == msg.end() || !content->is_array()) continue;
    for (std::size_t ci = 0; ci < content->size(); ++ci) {
      base::Json& part = (*content)[ci];
      if (!part.is_object()) continue;
      auto image_url = part.find("image_url");
      // Parts are chosen by an object "image_url" alone. The "type" is not consulted, and a plain
      // string there is skipped.
      if (image_url == part.end() || !image_url->is_object()) continue;
      // A missing or null "url" is no empty text: it is refused below as an
      // unsupported URL rather than skipped.
      std::string url;
      auto u = image_url->find("url");
      if (u == image_url->end() || u->is_null()) {
        // This text matches no accepted form, so loadChatImage rejects it.
        url = "<nil>";
      } else if (u->is_string()) {
        url = std::string(base::TrimSpace(u->get<std::string>()));
      } else {
        // The JSON text of a number, boolean, array or object matches no accepted form either, so
        // such a value is refused too.
        url = std::string(base::TrimSpace(base::EncodeJSON(*u)));
      }
      // Blank text is passed over here, whereas inlineChatImageURLs refuses it.
      if (url.empty()) continue;
      auto normalized = normalizeChatImageURL(ctx, url, limits, policy);
      // Images replaced before the failing one stay replaced in the body.
      if (!normalized) return tl::unexpected(normalized.error());
      if (!normalized->second) continue;
      logger::ProcessLogger()->Warn("[OpenAIChatCompletion] resized oversized image input",
                                    {{"model", model.Name},
                                     {"message_index", static_cast<std::int64_t>(mi)},
                                     {"content_index", static_cast<std::int64_t>(ci)}});
      (*image_url)["url"] = std::move(normalized->first);
      changed = true;
    }
  }
  return changed;
}

}  // namespace brindell::api::openai
