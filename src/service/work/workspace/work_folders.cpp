#include "service/work/workspace/work_folders.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "logger/logger.h"

#include <cstdlib>
#include <filesystem>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// The operating system's per-user cache folder, or "" when it is unknown.
std::string UserCacheDir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  auto home = config::UserHomeDir();
  if (!home || base::IsBlank(*home)) return "";
  return config::JoinPath(*home, ".cache");
}

}  // namespace

std::string defaultWorkRoot(std::string_view root) {
  std::string base(base::TrimSpace(root));
  if (base.empty()) {
    auto home = config::UserHomeDir();
    base = config::defaultDataDirForHome(home ? *home : "");
  }
  return config::JoinPath(base, "work");
}

std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root) {
  std::string base(base::TrimSpace(cfg.WorkspaceRoot));
  if (base.empty()) base = defaultWorkRoot(root);
  std::string dir = config::JoinPath(base, ".state");
  if (auto st = base::MakeDirs(dir, 0750); !st) logger::Warnf("work: cannot create state dir {}: {}", dir, st.error().message());
  return dir;
}

std::string cacheDirForWork(std::string_view cache_dir) {
  std::string dir(base::TrimSpace(cache_dir));
  if (dir.empty()) {
    if (std::string user = UserCacheDir(); !base::IsBlank(user)) dir = config::JoinPath(user, "brindell");
  }
  if (dir.empty()) dir = (fs::temp_directory_path() / "brindell" / "cache").string();
  return config::JoinPath(config::CleanPath(dir), "work");
}

}  // namespace brindell::service::work
