// The asset server: answers GET and HEAD from a folder compiled into the
// executable (the web panel), "index.html" for the root and for folders,
// with the ranges and conditional requests of the HTTP layer. Other
// handlers (the meeting audio) wrap it as middleware.
#pragma once

#include "base/embed.h"
#include "net/http/http.h"

#include <string>

namespace brindell::shell {

struct AssetOptions {
  // Put into every HTML page just before "</head>" (at its start when it has
  // none): the headless backend's bridge script tag.
  std::string html_head;
};

// tree must outlive the handler.
net::Handler NewAssetHandler(const base::EmbeddedTree& tree, AssetOptions options = {});

}  // namespace brindell::shell
