#include "service/work/workspace/work_folders.h"

#include "base/aside.h"
#include "base/file.h"
#include "base/stores.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/paths.h"
#include "logger/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

namespace stores = base::stores;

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

// A store of the work agent where an earlier build kept it: in the old
// workspace, or in a state folder there for the state folder's stores.
fs::path OldPathOf(const stores::Store& store, const fs::path& old_work, const fs::path& old_state) {
  return (store.place == stores::Place::kWorkState ? old_state : old_work) / store.path;
}

void LogLeft(const fs::path& path, const stores::Store& store) {
  logger::Warnf("work: kept {}: a command could have written it there, and {} are trusted or run by the program, so "
                "they are not taken into the store folder",
                path.string(), store.holds);
}

// The skill folders named in the list of those waiting for approval, or
// the error that says why the list cannot be read.
base::Result<std::vector<std::string>> ReadAwaitingList(const fs::path& list) {
  std::vector<std::string> names;
  if (!Present(list)) return names;
  auto text = base::ReadFile(list);
  if (!text) return tl::unexpected(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object() || !doc->contains("skills") || !(*doc)["skills"].is_array()) {
    return base::Err("the list of skills waiting for approval {} is damaged", list.string());
  }
  for (const auto& name : (*doc)["skills"]) {
    if (!name.is_string()) return base::Err("the list of skills waiting for approval {} is damaged", list.string());
    names.push_back(name.get<std::string>());
  }
  return names;
}

// Each skill folder of from moves into the user's skills at to when its name
// is free there, recorded first as waiting for the person's approval (so a
// move cut short leaves none trusted); a folder of the same name the user's
// skills hold already is never merged into, and stays where it is.
void AdoptSkills(const fs::path& from, const fs::path& to, const fs::path& list) {
  if (!Present(from) || KeptAsLink(from)) return;
  std::error_code ec;
  std::vector<fs::path> arriving;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& skill = it->path();
    if (!fs::is_directory(fs::symlink_status(skill, ec)) || KeptAsLink(skill)) continue;
    if (Present(to / skill.filename())) {
      logger::Warnf("work: kept {}: the user's skills hold {} already", skill.string(), skill.filename().string());
      continue;
    }
    arriving.push_back(skill);
  }
  if (arriving.empty()) return;
  auto names = ReadAwaitingList(list);
  if (!names) {
    logger::Warnf("work: kept the skills in {}: {}", from.string(), names.error().message());
    return;
  }
  for (const fs::path& skill : arriving) names->push_back(skill.filename().string());
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  if (auto st = base::WriteFileAtomic(list, base::Json{{"skills", *names}}.dump() + "\n", 0600); !st) {
    logger::Warnf("work: kept the skills in {}: {}", from.string(), st.error().message());
    return;
  }
  if (auto st = base::MakeDirs(to, 0750); !st) {
    logger::Warnf("work: kept the skills in {}: {}", from.string(), st.error().message());
    return;
  }
  for (const fs::path& skill : arriving) {
    if (auto moved = MoveTo(skill, to / skill.filename())) {
      logger::Warnf("work: cannot move {} to {}: {}", skill.string(), (to / skill.filename()).string(), moved.message());
      continue;
    }
    logger::Warnf("work: skill {} moved to {}; it waits for the person's approval on the Skills page",
                  skill.string(), (to / skill.filename()).string());
  }
  fs::remove(from, ec);  // only when it ended empty
}

// What the state folder old_state of an earlier build held of ours moves to
// state: the records merged as MergeInto merges, the databases with their
// companions; what the program would trust or run stays, with a warning.
void AdoptState(const fs::path& old_state, const fs::path& state) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(old_state, ec))) return;
  if (fs::equivalent(old_state, state, ec)) return;
  bool moved = false;
  for (const stores::Store& store : stores::All()) {
    if (store.place != stores::Place::kWorkState || store.adopt == stores::Adopt::kNone) continue;
    const fs::path from = old_state / store.path;
    const fs::path top = old_state / stores::TopName(store);
    if (!Present(from) || KeptAsLink(top) || KeptAsLink(from)) continue;
    if (store.adopt != stores::Adopt::kTake) {
      LogLeft(from, store);
      continue;
    }
    const fs::path to = state / store.path;
    if (auto st = base::MakeDirs(to.parent_path(), 0750); !st) {
      logger::Warnf("work: cannot move {}: {}", from.string(), st.error().message());
      continue;
    }
    if (store.kind == stores::Kind::kDatabase) {
      MoveDatabase(from, to);
    } else {
      MergeInto(from, to, 0);
    }
    if (fs::path folder = from.parent_path(); folder != old_state) fs::remove(folder, ec);  // only when empty
    moved = true;
  }
  fs::remove(old_state, ec);  // only when nothing else is in it
  if (moved) logger::Infof("work: state moved from {} to {}", old_state.string(), state.string());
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

std::string workStoreDir(std::string_view root) { return config::JoinPath(RootOrDefault(root), stores::kWorkStoreFolder); }

void adoptWorkStores(std::string_view root, const config::WorkConfig& cfg) {
  const fs::path old_dir = defaultWorkRoot(root);
  const fs::path store = workStoreDir(root);
  // Made first, before any store makes its own folder in it less private.
  if (auto st = base::MakeDirs(store, 0700); !st) {
    logger::Warnf("work: cannot create the store folder {}: {}", store.string(), st.error().message());
    return;
  }
  const fs::path done = store / stores::kStoreMoveDone.path;
  if (Present(done)) return;
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(old_dir, ec))) {
    const fs::path old_state = old_dir / stores::kOldStateFolder;
    bool any = Present(old_state);
    for (const stores::Store& s : stores::All()) {
      if (s.place == stores::Place::kWorkStore && s.adopt != stores::Adopt::kNone) any = any || Present(old_dir / s.path);
    }
    if (any) logger::Infof("work: the work agent's stores in {} go to {}", old_dir.string(), store.string());
    for (const stores::Store& s : stores::All()) {
      if (s.place != stores::Place::kWorkStore) continue;
      const fs::path from = OldPathOf(s, old_dir, old_state);
      switch (s.adopt) {
        case stores::Adopt::kNone:
          break;
        case stores::Adopt::kTake:
          if (s.kind == stores::Kind::kDatabase) {
            MoveDatabase(from, store / s.path);
          } else if (Present(from) && !KeptAsLink(from)) {
            MergeInto(from, store / s.path, 0);
          }
          break;
        case stores::Adopt::kAwaitApproval:
          AdoptSkills(from, store / s.path, store / stores::kSkillsAwaitingApproval.path);
          break;
        case stores::Adopt::kLeave:
          if (Present(from)) LogLeft(from, s);
          break;
      }
    }
  }
  const fs::path state = store / stores::kWorkStateFolder;
  if (auto st = base::MakeDirs(state, 0750); st) {
    AdoptState(old_dir / stores::kOldStateFolder, state);
    if (std::string legacy = legacyWorkStateDir(cfg); !legacy.empty()) AdoptState(legacy, state);
  } else {
    logger::Warnf("work: cannot create the state folder {}: {}", state.string(), st.error().message());
  }
  // Recorded as done: what a command writes in those folders later stays there.
  if (auto st = base::WriteFileAtomic(done, base::Time::Now().UTC().FormatRFC3339() + "\n", 0600); !st) {
    logger::Warnf("work: cannot record the move of the stores as done: {}", st.error().message());
  }
}

base::Result<std::vector<std::string>> workSkillsAwaitingApproval(std::string_view root) {
  const fs::path store = workStoreDir(root);
  auto names = ReadAwaitingList(store / stores::kSkillsAwaitingApproval.path);
  if (!names) return names;
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    // A name that would lead out of the user's skills is not one of theirs.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
    out.push_back((store / stores::kUserSkills.path / name).string());
  }
  return out;
}

std::string defaultWorkRoot(std::string_view root) { return config::JoinPath(RootOrDefault(root), stores::kOldWorkFolder); }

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
  return ws.empty() ? std::string() : config::JoinPath(config::CleanPath(ws), stores::kOldStateFolder);
}

std::string dataDirForWork(const config::WorkConfig&, std::string_view root) {
  const std::string store = workStoreDir(root);
  std::string dir = config::JoinPath(store, stores::kWorkStateFolder);
  auto st = base::MakeDirs(store, 0700);
  if (st) st = base::MakeDirs(dir, 0750);
  if (!st) logger::Warnf("work: cannot create state dir {}: {}", dir, st.error().message());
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
