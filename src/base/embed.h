// A read-only tree of files compiled into the executable (manifests, built-in
// skills, templates, the web panel). brindell_embed() in CMake generates one
// tree per folder; paths are relative, "/"-separated, without a leading "./".
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::base {

class EmbeddedTree {
 public:
  struct Entry {
    std::string name;
    bool is_dir;
  };

  EmbeddedTree(std::initializer_list<std::pair<const std::string, std::string_view>> files);

  // The bytes of the file at path, or nullopt.
  std::optional<std::string_view> Read(std::string_view path) const;
  bool IsFile(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // The entries directly inside dir ("" or "." is the root), sorted by name;
  // nullopt when dir is no folder of the tree.
  std::optional<std::vector<Entry>> List(std::string_view dir) const;
  // Every file path under dir, sorted.
  std::vector<std::string> Walk(std::string_view dir = "") const;

 private:
  static std::string Clean(std::string_view path);
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace brindell::base
