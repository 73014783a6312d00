// Changing one present skill: switching it on or off, editing its SKILL.md,
// moving it to the skill trash and bringing it back. Every change is
// recorded in the skill's row and pushed to a live agent by the runtime
// refresh. A removed skill keeps its row, credentials and runtime state, so
// a restore gives back the same skill under the same id.
#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "service/work/skills/definition.h"
#include "service/work/skillstore/skill_store.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

constexpr int kRemoveTries = 9;
constexpr auto kRemoveWaitStep = std::chrono::milliseconds(75);

constexpr std::string_view kUpsertEnabled =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled, updated_at=excluded.updated_at";
constexpr std::string_view kUpsertDescription =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,1,?,?) "
    "ON CONFLICT(id) DO UPDATE SET description=excluded.description, updated_at=excluded.updated_at";
constexpr std::string_view kUpsertRemoved =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "trash_path, installed_source, enabled, created_at, updated_at, deleted_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,'filesystem',?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET original_path=excluded.original_path, trash_path=excluded.trash_path, "
    "updated_at=excluded.updated_at, deleted_at=excluded.deleted_at";
constexpr std::string_view kSelectRemovedPaths =
    "SELECT original_path, trash_path FROM work_skill_state WHERE id=? AND user_id=? AND deleted_at IS NOT NULL";
constexpr std::string_view kUpdateRestored =
    "UPDATE work_skill_state SET trash_path='', deleted_at=NULL, updated_at=? WHERE id=? AND user_id=?";

std::int64_t NowNano() { return base::Time::Now().UnixNano(); }

bool Occupied(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

base::Error RenameError(const std::string& from, const std::string& to, const std::error_code& ec) {
  return base::Error(fmt::format("rename {} {}: {}", from, to, ec.message()));
}

}  // namespace

std::string workSkillStore::trashFolder(std::string_view id) const {
  return config::JoinPath(config::JoinPath(config::JoinPath(dataDir_, "work"), "skill-trash"), std::string(id));
}

std::shared_ptr<skills::WatchService> workSkillStore::stopWatcherLocked() { return std::move(watcher_); }

void workSkillStore::restartWatcherLocked() { startWatcherLocked(); }

base::Status workSkillStore::moveSkillFolder(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (moves_.Rename) {
    ec = moves_.Rename(from, to);
  } else {
    fs::rename(from, to, ec);
  }
  if (!ec) return base::Ok();
  if (ec.value() != EXDEV) return base::Err(RenameError(from, to, ec));

  // Another file system: the copy lands beside the target under a name no
  // scan reads as the skill, and appears whole by one rename.
  const fs::path target(to);
  std::mt19937_64 rng(std::random_device{}());
  const fs::path temp = target.parent_path() / fmt::format(".{}.moving-{:016x}", target.filename().string(), rng());
  std::error_code copy_ec;
  fs::copy(from, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
  if (!copy_ec) fs::rename(temp, target, copy_ec);
  if (copy_ec) {
    std::error_code ignored;
    fs::remove_all(temp, ignored);
    return base::Err("move {} {}: {}", from, to, copy_ec.message());
  }
  if (fs::remove_all(from, ec); ec) {
    return base::Err("move {} {}: remove the source: {}", from, to, ec.message());
  }
  return base::Ok();
}

base::Status workSkillStore::renameSkillWithRetry(const std::string& from, const std::string& to) {
  base::Status st = moveSkillFolder(from, to);
  for (int retry = 1; !st && retry < kRemoveTries; ++retry) {
    const auto wait = kRemoveWaitStep * retry;
    if (moves_.Wait) {
      moves_.Wait(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    st = moveSkillFolder(from, to);
  }
  return st;
}

base::Status workSkillStore::SetEnabled(const base::Context& ctx, const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  const std::int64_t now = NowNano();
  auto r = db_->Exec(kUpsertEnabled, {record->ID, userID_, record->Scope, record->WorkspaceRoot, record->ConfigKey,
                                      record->Name, record->Description, record->Path,
                                      std::int64_t(enabled ? 1 : 0), now, now});
  if (!r) return tl::unexpected(r.error());
  return refreshRuntimeLocked(ctx);
}

base::Result<WorkSkillRecord> workSkillStore::Update(const base::Context& ctx, const std::string& id,
                                                     const std::string& skill_md) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (record->Bundled) return base::Err("bundled skills are read-only");
  auto def = skills::ParseDefinition(skill_md);
  if (!def) return base::WrapErr(def.error(), "invalid SKILL.md: {}");
  if (def->Name != record->Name || def->SkillKey != record->ConfigKey) {
    return base::Err("skill name and config key cannot be changed in place");
  }
  if (auto st = base::WriteFileAtomic(fs::path(record->Path) / "SKILL.md", skill_md, 0640); !st) {
    return tl::unexpected(st.error());
  }
  const std::int64_t now = NowNano();
  // The file is the truth; a lost description in the row is repaired by the next scan.
  (void)db_->Exec(kUpsertDescription, {record->ID, userID_, record->Scope, record->WorkspaceRoot, record->ConfigKey,
                                       record->Name, def->Description, record->Path, now, now});
  if (auto st = refreshRuntimeLocked(ctx); !st) return tl::unexpected(st.error());
  return findLocked(ctx, record->ID, false);
}

base::Status workSkillStore::Remove(const base::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (record->Bundled) return base::Err("bundled skills cannot be removed");

  // The watcher's refresh takes this lock, so it is closed without it.
  std::shared_ptr<skills::WatchService> watcher = stopWatcherLocked();
  const bool was_watching = watcher != nullptr;
  if (watcher) {
    lock.unlock();
    (void)watcher->Close();
    watcher.reset();
    lock.lock();
  }
  auto result = [&]() -> base::Status {
    record = findLocked(ctx, id, false);
    if (!record) return tl::unexpected(record.error());
    if (record->Bundled) return base::Err("bundled skills cannot be removed");
    const std::int64_t now = NowNano();
    const std::string trash = config::JoinPath(trashFolder(record->ID), std::to_string(now));
    if (auto st = base::MakeDirs(fs::path(trash).parent_path(), 0750); !st) return st;

    lock.unlock();
    base::Status moved = renameSkillWithRetry(record->Path, trash);
    lock.lock();
    if (!moved) {
      return base::WrapErr(moved.error(), "remove skill directory: {}; close any running task using this skill and retry");
    }

    auto r = db_->Exec(kUpsertRemoved, {record->ID, userID_, record->Scope, record->WorkspaceRoot, record->ConfigKey,
                                        record->Name, record->Description, record->Path, trash,
                                        std::int64_t(record->Enabled ? 1 : 0), record->CreatedAt.UnixNano(), now, now});
    if (!r) {
      if (auto back = renameSkillWithRetry(trash, record->Path); !back) {
        logger::Warnf("work skill {} stays in the trash at {}: {}", record->ID, trash, back.error().message());
        return base::Err("{}; move the skill back: {}", r.error().message(), back.error().message());
      }
      return tl::unexpected(r.error());
    }
    return refreshRuntimeLocked(ctx);
  }();
  if (was_watching) restartWatcherLocked();
  return result;
}

base::Status workSkillStore::Restore(const base::Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  if (!db_) return base::Err("work skill store is closed");
  const std::string want = base::TrimmedCopy(id);
  auto rows = db_->Query(kSelectRemovedPaths, {want, userID_});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return base::Err("deleted Work skill not found");
  const std::string original = rows->front().Text(0);
  const std::string trash = rows->front().Text(1);
  if (Occupied(original)) return base::Err("skill restore path is already occupied");
  if (auto st = base::MakeDirs(fs::path(original).parent_path(), 0750); !st) return st;
  if (auto st = moveSkillFolder(trash, original); !st) return st;
  auto r = db_->Exec(kUpdateRestored, {NowNano(), want, userID_});
  if (!r) {
    (void)moveSkillFolder(original, trash);
    return tl::unexpected(r.error());
  }
  return refreshRuntimeLocked(ctx);
}

}  // namespace brindell::service::work
