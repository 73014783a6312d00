#include "service/work/workspace/work_folders.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "logger/logger.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// What the runtime and its stores write into a state folder; only these are
// ours to take out of a workspace, whatever else a ".state" there holds.
constexpr const char* kStateEntries[] = {"uploads", "memory-files", "personas.json", "cron",
                                         "codeexec", "toolchain", "tools"};

// Deep enough for every store's layout; a deeper tree is left in place.
constexpr int kMaxMergeDepth = 16;

// The operating system's per-user cache folder, or "" when it is unknown.
std::string UserCacheDir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  auto home = config::UserHomeDir();
  if (!home || base::IsBlank(*home)) return "";
  return config::JoinPath(*home, ".cache");
}

// Moves from to the free path to; across file systems by a copy that
// appears whole by one rename, then the source goes.
std::error_code MoveTo(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec.value() != EXDEV) return ec;
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + ".moving");
  fs::remove_all(temp, ec);
  ec.clear();
  fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return ec;
  }
  fs::remove_all(from, ec);
  return ec;
}

// from into to: a move when to is free, entry by entry when both are
// folders; a file both hold keeps the one in to and leaves from's.
void MergeInto(const fs::path& from, const fs::path& to, int depth) {
  std::error_code ec;
  const fs::file_status dst = fs::symlink_status(to, ec);
  if (!fs::exists(dst)) {
    if (auto moved = MoveTo(from, to)) logger::Warnf("work: cannot move {} to {}: {}", from.string(), to.string(), moved.message());
    return;
  }
  const fs::file_status src = fs::symlink_status(from, ec);
  if (!fs::is_directory(src) || !fs::is_directory(dst) || depth >= kMaxMergeDepth) {
    logger::Warnf("work: kept {}: {} exists already", from.string(), to.string());
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const fs::path& entry : entries) MergeInto(entry, to / entry.filename(), depth + 1);
  fs::remove(from, ec);  // only when it ended empty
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

std::string workspaceDirForWork(const config::WorkConfig& cfg, std::string_view root) {
  const std::string_view ws = base::TrimSpace(cfg.WorkspaceRoot);
  return ws.empty() ? defaultWorkRoot(root) : config::CleanPath(ws);
}

std::string legacyWorkStateDir(const config::WorkConfig& cfg) {
  const std::string_view ws = base::TrimSpace(cfg.WorkspaceRoot);
  return ws.empty() ? std::string() : config::JoinPath(config::CleanPath(ws), ".state");
}

void adoptWorkspaceState(const std::string& legacy, const std::string& state) {
  if (legacy.empty() || state.empty()) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(legacy, ec))) return;
  if (fs::equivalent(legacy, state, ec)) return;
  bool moved = false;
  for (const char* name : kStateEntries) {
    const fs::path from = fs::path(legacy) / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    MergeInto(from, fs::path(state) / name, 0);
    moved = true;
  }
  fs::remove(legacy, ec);  // only when nothing else is in it
  if (moved) logger::Infof("work: state moved from {} to {}", legacy, state);
}

std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root) {
  std::string dir = config::JoinPath(defaultWorkRoot(root), ".state");
  if (auto st = base::MakeDirs(dir, 0750); !st) {
    logger::Warnf("work: cannot create state dir {}: {}", dir, st.error().message());
    return dir;
  }
  adoptWorkspaceState(legacyWorkStateDir(cfg), dir);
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
