// Confining tool paths to the profile's workspace.
#include <filesystem>
#include <system_error>

#include "base/text/text.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::runtimeprofile {

namespace {

namespace stdfs = std::filesystem;

std::string Clean(const std::string& path) {
  std::string out = stdfs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Absolute, with the links of its longest existing prefix resolved, cleaned.
base::Result<stdfs::path> comparablePath(const std::string& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) return base::Err("make {} absolute: {}", path, ec.message());
  stdfs::path real = stdfs::weakly_canonical(abs, ec);
  if (ec) real = abs;
  return real.lexically_normal();
}

// True when path lies in one of roots; links are resolved on both sides and
// names compare exactly, so neither a link nor a case variant leads out.
base::Result<bool> isPathAllowed(const std::string& path, const std::vector<std::string>& roots) {
  auto p = comparablePath(path);
  if (!p) return tl::unexpected(p.error());
  for (const auto& root : cleanStrings(roots)) {
    auto r = comparablePath(root);
    if (!r) return tl::unexpected(r.error());
    const stdfs::path rel = p->lexically_relative(*r);
    if (rel.empty()) return base::Err("relate {} to {}: no relative path", p->string(), r->string());
    if (*rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> ResolveWorkdir(const base::Context& ctx, std::string_view path) {
  auto profile = ProfileFromContext(ctx);
  if (!profile) return base::TrimmedCopy(path);
  const std::vector<std::string> roots = cleanStrings(profile->Workspace.AllowedRoots);
  const std::string base_dir = base::TrimmedCopy(profile->Workspace.Workdir);
  std::string result = base::TrimmedCopy(path);
  if (result.empty()) {
    result = base_dir;
  } else if (result.front() != '/' && !base_dir.empty()) {
    result = (stdfs::path(base_dir) / result).string();
  }
  if (!result.empty()) result = Clean(result);
  if (roots.empty()) return result;
  if (result.empty() || result.front() != '/') return tl::unexpected(ErrWorkspaceDenied());
  auto allowed = isPathAllowed(result, roots);
  if (!allowed) return tl::unexpected(allowed.error());
  if (!*allowed) {
    return tl::unexpected(
        base::Error(fmt::format("{}: {}", ErrWorkspaceDenied().message(), result)).WithCause(ErrWorkspaceDenied()));
  }
  return result;
}

}  // namespace brindell::service::work::runtimeprofile
