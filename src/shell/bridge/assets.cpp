#include "shell/bridge/assets.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "net/http/static.h"

#include <map>
#include <memory>

namespace brindell::shell {

namespace {

constexpr std::size_t kHashDigits = 16;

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

bool IsHTML(std::string_view path) { return base::HasSuffix(base::ToLowerASCII(path), ".html"); }

std::string ETagOf(std::string_view bytes) { return "\"" + base::Sha256Hex(bytes).substr(0, kHashDigits) + "\""; }

// What the handler works out once: the pages with the head script in them
// and every file's validator. The tree never changes, so neither do these.
struct Prepared {
  const base::EmbeddedTree* tree;
  std::map<std::string, std::string, std::less<>> pages;  // HTML with html_head, by tree path
  std::map<std::string, std::string, std::less<>> etags;  // by tree path
};

std::shared_ptr<const Prepared> Prepare(const base::EmbeddedTree& tree, const AssetOptions& options) {
  auto p = std::make_shared<Prepared>();
  p->tree = &tree;
  for (const std::string& path : tree.Walk()) {
    std::string_view data = *tree.Read(path);
    if (!options.html_head.empty() && IsHTML(path)) {
      std::string page(data);
      auto at = base::ToLowerASCII(page).find("</head>");
      page.insert(at == std::string::npos ? 0 : at, options.html_head);
      p->etags[path] = ETagOf(page);
      p->pages[path] = std::move(page);
    } else {
      p->etags[path] = ETagOf(data);
    }
  }
  return p;
}

}  // namespace

bool IsHashedAssetName(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size() || dot < kHashDigits + 2) return false;
  std::string_view hash = name.substr(dot - kHashDigits, kHashDigits);
  return name[dot - kHashDigits - 1] == '-' && hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

net::Handler NewAssetHandler(const base::EmbeddedTree& tree, AssetOptions options) {
  std::shared_ptr<const Prepared> p = Prepare(tree, options);
  return [p](net::ResponseWriter& w, net::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Headers().Set("Allow", "GET, HEAD");
      net::WriteText(w, 405, "405 method not allowed");
      return;
    }
    const base::EmbeddedTree& tree = *p->tree;
    std::string path = TreePath(tree, r.path);
    auto data = path.empty() ? std::nullopt : tree.Read(path);
    if (!data) {
      net::WriteText(w, 404, "404 page not found");
      return;
    }
    net::EncodedForms forms{*data, {}, {}};
    if (auto page = p->pages.find(path); page != p->pages.end()) {
      // The stored forms are of the page without the head script.
      forms.identity = page->second;
    } else {
      forms.gzip = tree.Read(path + ".gz").value_or(std::string_view());
      forms.br = tree.Read(path + ".br").value_or(std::string_view());
    }
    const std::string_view cache = IsHashedAssetName(path) ? kImmutableCache : kRevalidateCache;
    net::ServeEncoded(w, r, path, forms, p->etags.find(path)->second, cache);
  };
}

}  // namespace brindell::shell
