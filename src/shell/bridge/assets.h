// The asset server: answers GET and HEAD from a folder compiled into the
// executable (the web panel), "index.html" for the root and for folders,
// with the ranges and conditional requests of the HTTP layer. A file the
// build stored beside its gzip or brotli form ("<name>.gz", "<name>.br") goes
// out in the form the browser accepts. A name that carries a hash of its
// bytes ("app-<16 hex digits>.js") is cached for good; every other file,
// the page above all, is revalidated by its ETag on each use. Other handlers
// (the meeting audio) wrap it as middleware.
#pragma once

#include "base/embed.h"
#include "net/http/http.h"

#include <string>
#include <string_view>

namespace brindell::shell {

struct AssetOptions {
  // Put into every HTML page just before "</head>" (at its start when it has
  // none): the headless backend's bridge script tag.
  std::string html_head;
};

// The Cache-Control of hashed names, and of every other file.
inline constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";
inline constexpr std::string_view kRevalidateCache = "no-cache";

// True iff the file name (its last path segment) carries a content hash:
// "<stem>-<16 lower-case hex digits>.<extension>".
bool IsHashedAssetName(std::string_view path);

// tree must outlive the handler.
net::Handler NewAssetHandler(const base::EmbeddedTree& tree, AssetOptions options = {});

}  // namespace brindell::shell
