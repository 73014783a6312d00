#include "service/work/workspace/work_folders.h"

#include "base/aside.h"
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

// The databases earlier builds kept in the default workspace, by file name.
constexpr const char* kStoreDatabases[] = {"work_session_v2.sqlite3", "work_memory_v1.sqlite3",
                                           "work_skills_v1.sqlite3"};
// The folders of ours that lay there too.
constexpr const char* kStoreFolders[] = {"skills", "bundled-skills", "skill-trash", "toolchains", "skill-envs"};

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

bool Present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A link in the workspace may lead anywhere a command could write: taken
// along, our store would be read through it. It stays where it is.
bool KeptAsLink(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return false;
  logger::Warnf("work: kept {}: a link is not taken into the store folder", p.string());
  return true;
}

// One database and its companions from into to: each companion first, the
// database last, so whatever a cut leaves, the database is still whole at
// one place and the next start carries on.
void MoveDatabase(const fs::path& from, const fs::path& to) {
  if (!Present(from) || KeptAsLink(from)) return;
  if (Present(to)) {
    logger::Warnf("work: kept {}: {} exists already and is the one in use", from.string(), to.string());
    return;
  }
  for (const char* suffix : base::kSQLiteCompanions) {
    const fs::path companion = from.string() + suffix;
    const fs::path target = to.string() + suffix;
    if (!Present(companion)) continue;  // none, or moved before a cut: the database follows it
    if (KeptAsLink(companion)) return;
    if (Present(target)) {
      // Two logs for one database: which belongs to it is not ours to guess.
      logger::Warnf("work: kept {} and {}: {} exists already", from.string(), companion.string(), target.string());
      return;
    }
    if (auto moved = MoveTo(companion, target)) {
      logger::Warnf("work: cannot move {} to {}: {}", companion.string(), target.string(), moved.message());
      return;  // the database stays with what is left of its log
    }
  }
  if (auto moved = MoveTo(from, to)) {
    logger::Warnf("work: cannot move {} to {}: {}", from.string(), to.string(), moved.message());
  }
}

std::string RootOrDefault(std::string_view root) {
  std::string base(base::TrimSpace(root));
  if (base.empty()) {
    auto home = config::UserHomeDir();
    base = config::defaultDataDirForHome(home ? *home : "");
  }
  return base;
}

}  // namespace

std::string workStoreDir(std::string_view root) { return config::JoinPath(RootOrDefault(root), "work-store"); }

void adoptWorkStores(std::string_view root) {
  const fs::path old_dir = defaultWorkRoot(root);
  const fs::path store = workStoreDir(root);
  std::error_code ec;
  // Made first, before any store makes its own folder in it less private.
  if (auto st = base::MakeDirs(store, 0700); !st) {
    logger::Warnf("work: cannot create the store folder {}: {}", store.string(), st.error().message());
    return;
  }
  if (!fs::is_directory(fs::symlink_status(old_dir, ec))) return;
  bool any = false;
  for (const char* name : kStoreDatabases) any = any || Present(old_dir / name);
  for (const char* name : kStoreFolders) any = any || Present(old_dir / name);
  any = any || Present(old_dir / ".state");
  if (!any) return;
  logger::Infof("work: the work agent's stores in {} go to {}", old_dir.string(), store.string());
  for (const char* name : kStoreDatabases) MoveDatabase(old_dir / name, store / name);
  for (const char* name : kStoreFolders) {
    if (Present(old_dir / name) && !KeptAsLink(old_dir / name)) MergeInto(old_dir / name, store / name, 0);
  }
  const fs::path state = store / "state";
  if (Present(old_dir / ".state")) {
    if (auto st = base::MakeDirs(state, 0750); st) adoptWorkspaceState((old_dir / ".state").string(), state.string());
  }
}

std::string defaultWorkRoot(std::string_view root) { return config::JoinPath(RootOrDefault(root), "work"); }

std::string workspaceDirForWork(const config::WorkConfig& cfg, std::string_view root) {
  const std::string_view ws = base::TrimSpace(cfg.WorkspaceRoot);
  if (!ws.empty()) return config::CleanPath(ws);
  std::string dir = defaultWorkRoot(root);
  if (auto st = base::MakeDirs(dir, 0750); !st) {
    logger::Warnf("work: cannot create the workspace {}: {}", dir, st.error().message());
  }
  return dir;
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
    if (!fs::exists(fs::symlink_status(from, ec)) || KeptAsLink(from)) continue;
    MergeInto(from, fs::path(state) / name, 0);
    moved = true;
  }
  fs::remove(legacy, ec);  // only when nothing else is in it
  if (moved) logger::Infof("work: state moved from {} to {}", legacy, state);
}

std::string dataDirForWork(const config::WorkConfig& cfg, std::string_view root) {
  const std::string store = workStoreDir(root);
  std::string dir = config::JoinPath(store, "state");
  auto st = base::MakeDirs(store, 0700);
  if (st) st = base::MakeDirs(dir, 0750);
  if (!st) {
    logger::Warnf("work: cannot create state dir {}: {}", dir, st.error().message());
    return dir;
  }
  adoptWorkspaceState(config::JoinPath(defaultWorkRoot(root), ".state"), dir);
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
