#include "agent/tools/file/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::string DescriptorPath(int fd) {
  char buf[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

base::Error BeneathError(int e, std::string_view given, std::string fallback) {
  if (e == ELOOP || e == EXDEV) {
    return base::Error(fmt::format("path {} is outside the root or passes through a link", base::Quote(given)));
  }
  return base::Error(std::move(fallback));
}

base::Result<Root> Root::Open(const fs::path& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) {
    return base::Err("file tool root {} is not an existing folder", base::Quote(folder.string()));
  }
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return base::Err("file tool root {}: {}", base::Quote(folder.string()), ec.message());
  const int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err("file tool root {}: {}", base::Quote(folder.string()), std::strerror(errno));
  return Root(canonical, platform::OwnedFd(fd));
}

base::Result<std::string> Root::Locate(std::string_view p) const {
  std::string text(base::TrimSpace(p));
  fs::path given(text);
  fs::path joined = given.is_absolute() ? given : root_ / given;
  fs::path lexical = joined.lexically_normal();
  if (!Within(root_, lexical)) return base::Err("path {} is outside the root", base::Quote(text));
  fs::path rel = lexical.lexically_relative(root_);
  std::string out = rel.generic_string();
  if (out == ".") out.clear();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

tl::expected<platform::OwnedFd, base::Error> Root::OpenAt(const std::string& rel, int flags,
                                                          std::string_view given) const {
  auto fd = platform::OpenBeneath(fd_.get(), rel, flags);
  if (fd) return std::move(*fd);
  const int e = fd.error();
  return tl::unexpected(BeneathError(e, given, fmt::format("path {}: {}", base::Quote(given), std::strerror(e))));
}

}  // namespace brindell::agent::tools
