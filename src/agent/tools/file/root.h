// Confinement of tool paths to one root folder. A path from the model is
// taken relative to the root (an absolute one must already lie inside it)
// and refused when its text leaves the root; it is then opened from the
// root folder's descriptor, beneath it, with no link followed on the way or
// at its end (platform/fs/beneath.h). What is checked is what is opened: a
// folder swapped for a link meanwhile cannot lead the call outside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/fs/beneath.h"

namespace brindell::agent::tools {

class Root {
 public:
  // The root must be an existing folder; it is held open from here on.
  static base::Result<Root> Open(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return root_; }
  // Where rel (from Locate) lies: beneath the root no link is followed, so
  // this is its real path.
  std::string RealOf(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
  // The root folder's descriptor (O_PATH).
  int fd() const { return fd_.get(); }

  // p relative to the root, "/"-separated and without "." or ".." ("" for the
  // root itself); "path %q is outside the root" when its text leaves it.
  base::Result<std::string> Locate(std::string_view p) const;
  // Opens rel (from Locate) beneath the root with openat's flags. A link met
  // or a way out is "path %q is outside the root or passes through a link"
  // (given names the path in it); other failures keep their errno.
  tl::expected<platform::OwnedFd, base::Error> OpenAt(const std::string& rel, int flags, std::string_view given) const;

 private:
  Root(std::filesystem::path root, platform::OwnedFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  std::filesystem::path root_;  // canonical
  platform::OwnedFd fd_;
};

// The path the descriptor fd names now (from /proc/self/fd); "" when it
// cannot be told.
std::string DescriptorPath(int fd);

// The error of a path met with errno e: a link or a way out is reported as
// leaving the root, anything else as fallback.
base::Error BeneathError(int e, std::string_view given, std::string fallback);

}  // namespace brindell::agent::tools
