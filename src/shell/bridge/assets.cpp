#include "shell/bridge/assets.h"

#include "base/text/text.h"
#include "net/http/static.h"

#include <memory>

namespace brindell::shell {

namespace {

// The tree path for a URL path, or "" for one that tries to leave the tree.
std::string TreePath(const base::EmbeddedTree& tree, std::string_view url_path) {
  std::vector<std::string> parts;
  for (auto& seg : base::Split(url_path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string::npos) return "";
    parts.push_back(seg);
  }
  std::string path = base::Join(parts, "/");
  if (path.empty() || tree.IsDir(path)) return path.empty() ? "index.html" : path + "/index.html";
  return path;
}

}  // namespace

net::Handler NewAssetHandler(const base::EmbeddedTree& tree, AssetOptions options) {
  auto opts = std::make_shared<const AssetOptions>(std::move(options));
  return [&tree, opts](net::ResponseWriter& w, net::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      net::WriteText(w, 405, "405 method not allowed");
      return;
    }
    std::string path = TreePath(tree, r.path);
    auto data = path.empty() ? std::nullopt : tree.Read(path);
    if (!data) {
      net::WriteText(w, 404, "404 page not found");
      return;
    }
    if (!opts->html_head.empty() && base::HasSuffix(base::ToLowerASCII(path), ".html")) {
      std::string page(*data);
      auto at = base::ToLowerASCII(page).find("</head>");
      page.insert(at == std::string::npos ? 0 : at, opts->html_head);
      w.Headers().Set("Cache-Control", "no-cache");
      net::ServeBytes(w, r, path, page);
      return;
    }
    net::ServeBytes(w, r, path, *data);
  };
}

}  // namespace brindell::shell
