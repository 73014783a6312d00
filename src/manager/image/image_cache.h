// The generated-image cache: image runtimes answer with a URL on their own
// server or with base64 text; these functions store the picture as a file in
// the program's image cache folder and name it by a URL on the program's own
// API ("/v1/images/cache/<file>"), so agents and chats can fetch it after the
// runtime has moved on. The media routes of the API serve the same folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "config/config.h"

namespace brindell::manager {

// "<cache_dir>/images"; the system's temporary folder's "images" when cfg is
// null or names no cache folder. Not created here.
std::string imageCacheDirFromConfig(const config::ConfigInterface* cfg);

// The bytes of base64 text, with or without a data-URL head ("...base64,").
base::Result<std::string> decodeImageBase64Data(std::string_view text);

// The extension ("png", "jpg", "webp", "gif") the bytes' signature names;
// "png" when none matches.
std::string imageExtensionForBytes(std::string_view data);

// A number from 0 to 999999 from the system's random source: the random part
// of pasted-image file names, so that concurrent writers rarely draw the
// same name (and claim names exclusively when they do).
std::uint32_t imageFileNameRandom();

struct CachedImage {
  std::string name;  // "image_<32 hex digits: 128 random bits>.<ext>"
  std::string path;  // full path in the cache folder
};
// Stores data as a new file of the cache folder (created 0755 when missing).
// The name is drawn at random and claimed exclusively, so that concurrent
// writers never replace each other's files, and the file appears whole. The
// name is the picture's address on the API, open to every local process, so
// it carries 128 random bits; names of older forms stay valid.
base::Result<CachedImage> writeImageBytesToCache(const config::ConfigInterface* cfg, std::string_view data);

// url as an absolute URL: one with a scheme as written, a reference resolved
// against "http://localhost:<runtime_port>" when runtime_port > 0.
base::Result<std::string> resolveRuntimeImageCacheURL(std::string_view url, int runtime_port);

struct FetchedImage {
  std::string name;
  std::string path;
  std::string data;
};
// Stores the picture a data URL holds, or fetches url (resolved as above)
// and stores the answer. The runtime's own server (loopback at
// runtime_port) is reached directly; any other address must be public, as
// for every fetch on a model's behalf. Size and time are capped.
base::Result<FetchedImage> writeImageURLToCache(const base::Context& ctx, const config::ConfigInterface* cfg,
                                                std::string_view url, int runtime_port);

// decodeImageBase64Data then writeImageBytesToCache; the cache file name.
base::Result<std::string> CacheGeneratedImageBase64(const config::ConfigInterface* cfg, std::string_view b64);
// writeImageURLToCache; the cache file name.
base::Result<std::string> CacheGeneratedImageURL(const base::Context& ctx, const config::ConfigInterface* cfg,
                                                 std::string_view url, int runtime_port);

// "http://127.0.0.1:<api port>/v1/images/cache/<name>", port 8080 when cfg
// is null or sets none. Loopback also while LAN access is on: the API then
// listens everywhere, loopback included, and the URL is used on this machine.
std::string BuildImageCacheURL(const config::ConfigInterface* cfg, std::string_view name);

}  // namespace brindell::manager
