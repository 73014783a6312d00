/*
 * Joins two strings by settling only the slash between them; other slashes stay as they are.
 */
#include "service/serverbase/join_path.h"

#include "base/text/text.h"

namespace brindell::service::serverbase {

std::string JoinPath(std::string_view base, std::string_view path) {
  std::string_view b = base::TrimSpace(base);
  if (!b.empty() && b.back() == '/') b.remove_suffix(1);
  // A base of "/" is empty by now too and leaves path unchanged.
  if (b.empty()) return std::string(path);
  std::string out(b);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace brindell::service::serverbase
