#include "agent/tools/file/root.h"

#include "base/text/text.h"

namespace brindell::agent::tools {

namespace fs = std::filesystem;

namespace {

bool Within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

}  // namespace

base::Result<Root> Root::Open(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    return base::Err("file tool root {} is not an existing folder", base::Quote(folder.string()));
  }
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return base::Err("file tool root {}: {}", base::Quote(folder.string()), ec.message());
  return Root(canonical);
}

base::Result<fs::path> Root::Resolve(std::string_view p) const {
  std::string text(base::TrimSpace(p));
  fs::path given(text);
  fs::path joined = given.is_absolute() ? given : root_ / given;
  fs::path lexical = joined.lexically_normal();
  if (!Within(root_, lexical)) return base::Err("path {} is outside the root", base::Quote(text));
  std::error_code ec;
  // weakly_canonical follows every link of the part that exists, the last
  // element included, so a link that points out of the root is caught here.
  fs::path resolved = fs::weakly_canonical(lexical, ec);
  if (ec) return base::Err("path {}: {}", base::Quote(text), ec.message());
  if (!Within(root_, resolved)) return base::Err("path {} is outside the root", base::Quote(text));
  return resolved;
}

std::string Root::Relative(const fs::path& p) const {
  fs::path rel = p.lexically_relative(root_);
  if (rel.empty()) return ".";
  return rel.generic_string();
}

bool Root::Contains(const fs::path& p) const {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return !ec && Within(root_, resolved);
}

}  // namespace brindell::agent::tools
