/*
 * Serves lookups from one sorted map of file path to content. Folders aren't stored: a folder
 * exists when some key starts with its path and a slash, and such keys lie side by side, so IsDir,
 * List and Walk start at lower_bound of that prefix. Lookups pass through Clean first, so "./sub/"
 * and "sub" mean the same.
 */
#include "base/embed.h"


namespace brindell::base {

// Only the views are copied; the bytes behind them must outlive the tree.
EmbeddedTree::EmbeddedTree(std::initializer_list<std::pair<const std::string, std::string_view>> files)
    : files_(files.begin(), files.end()) {}

// Trims the ends only; a "." or ".." inside the path is not resolved.
std::string EmbeddedTree::Clean(std::string_view path) {
  while (path.substr(0, 2) == "./") path.remove_prefix(2);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == ".") return {};
  return std::string(path);
}

std::optional<std::string_view> EmbeddedTree::Read(std::string_view path) const {
  auto it = files_.find(Clean(path));
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

bool EmbeddedTree::IsFile(std::string_view path) const { return files_.count(Clean(path)) > 0; }

bool EmbeddedTree::IsDir(std::string_view path) const {
  std::string dir = Clean(path);
  // The root counts as a folder even in an empty tree.
  if (dir.empty()) return true;
  std::string prefix = dir + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::vector<EmbeddedTree::Entry>> EmbeddedTree::List(std::string_view path) const {
  std::string dir = Clean(path);
  if (!IsDir(dir)) return std::nullopt;
  std::string prefix = dir.empty() ? "" : dir + "/";
  std::map<std::string, bool> seen;  // name -> is_dir
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      seen.emplace(std::string(rest), false);
    } else {
      // Assigning marks the name as a folder whatever was there, while emplace above keeps an
      // existing entry. Listing "sub" turns "sub/deeper/x" into the folder "deeper", once however
      // many files it holds.
      seen[std::string(rest.substr(0, slash))] = true;
    }
  }
  std::vector<Entry> out;
  out.reserve(seen.size());
  for (auto& [name, is_dir] : seen) out.push_back({name, is_dir});
  return out;
}

// Unlike List, gives an empty result for an unknown folder or a file path.
std::vector<std::string> EmbeddedTree::Walk(std::string_view path) const {
  std::string dir = Clean(path);
  std::string prefix = dir.empty() ? "" : dir + "/";
  std::vector<std::string> out;
  for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->first);
  }
  return out;
}

}  // namespace brindell::base
