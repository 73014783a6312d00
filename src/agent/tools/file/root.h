// Confinement of tool paths to one root folder. A path from the model is
// taken relative to the root (an absolute one must already lie inside it);
// it is refused when it leaves the root, either by its text or after every
// link on the way has been resolved.
#pragma once

#include "base/error/error.h"

#include <filesystem>
#include <string_view>

namespace brindell::agent::tools {

class Root {
 public:
  // The root must be an existing folder.
  static base::Result<Root> Open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return root_; }

  // The resolved, absolute place of p inside the root (links followed as far
  // as the path exists); "path %q is outside the root" when it leaves it.
  base::Result<std::filesystem::path> Resolve(std::string_view p) const;
  // p relative to the root, "/"-separated ("." for the root itself).
  std::string Relative(const std::filesystem::path& p) const;
  // True iff the resolved form of p (links followed) lies inside the root.
  bool Contains(const std::filesystem::path& p) const;

 private:
  explicit Root(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

}  // namespace brindell::agent::tools
