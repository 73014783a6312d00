/*
 * Changes the recorded state of single skills: the switch, the approval, the text, removal and
 * restoring. The row writes except the one in Restore are upserts on the id, since a skill found
 * on disk may have no row yet. Removal is split: TrashPlace prepares a path, the folder has to be
 * moved there, and RecordRemoved then writes the row with the same path. When a row write fails
 * after a move, the folder is moved back, so that disk and row agree. The row methods need an open
 * database, but Update can do without one.
 */
#include "service/work/skillstore/skill_lifecycle.h"

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "service/work/skills/definition.h"

#include <filesystem>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;

// In a row that exists, only the switch and the update time change. The other values, created_at
// among them, serve a first insert.
constexpr std::string_view kUpsertEnabled =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled, updated_at=excluded.updated_at";
// Approving with this statement also switches on a skill that was off.
constexpr std::string_view kUpsertApproved =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, approved_fingerprint, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,1,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET enabled=1, approved_fingerprint=excluded.approved_fingerprint, "
    "updated_at=excluded.updated_at";
// Takes the same parameters as the statement above, but an existing row keeps its switch.
constexpr std::string_view kUpsertFingerprint =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, approved_fingerprint, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,1,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET approved_fingerprint=excluded.approved_fingerprint, "
    "updated_at=excluded.updated_at";
constexpr std::string_view kUpsertDescription =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,1,?,?) "
    "ON CONFLICT(id) DO UPDATE SET description=excluded.description, updated_at=excluded.updated_at";
// An existing row keeps its enabled value, so the switch survives a removal and a later restore.
// The state and creation time passed in matter for a first insert only.
constexpr std::string_view kUpsertRemoved =
    "INSERT INTO work_skill_state(id, user_id, scope, workspace_root, config_key, name, description, original_path, "
    "trash_path, installed_source, enabled, created_at, updated_at, deleted_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,'filesystem',?,?,?,?) "
    "ON CONFLICT(id) DO UPDATE SET original_path=excluded.original_path, trash_path=excluded.trash_path, "
    "updated_at=excluded.updated_at, deleted_at=excluded.deleted_at";
// The deleted_at condition keeps a live skill from being restored over itself.
constexpr std::string_view kSelectRemovedPaths =
    "SELECT original_path, trash_path FROM work_skill_state WHERE id=? AND user_id=? AND deleted_at IS NOT NULL";
constexpr std::string_view kUpdateRestored =
    "UPDATE work_skill_state SET trash_path='', deleted_at=NULL, updated_at=? WHERE id=? AND user_id=?";

std::int64_t NowNano() { return base::Time::Now().UnixNano(); }

// symlink_status does not follow links, so a link whose target is gone still counts as occupying
// the path.
bool Occupied(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

workSkillLifecycle::workSkillLifecycle(std::shared_ptr<db::Database> db, std::string user_id,
                                       const workSkillFolders& folders)
    : db_(std::move(db)), userID_(std::move(user_id)), folders_(folders) {}

base::Status workSkillLifecycle::SetEnabled(const WorkSkillRecord& record, bool enabled) {
  if (!db_) return base::Err("work skill store is closed");
  const std::int64_t now = NowNano();
  auto r = db_->Exec(kUpsertEnabled, {record.ID, userID_, record.Scope, record.WorkspaceRoot, record.ConfigKey,
                                      record.Name, record.Description, record.Path,
                                      std::int64_t(enabled ? 1 : 0), now, now});
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Status workSkillLifecycle::Approve(const WorkSkillRecord& record, const std::string& fingerprint, bool enable) {
  if (!db_) return base::Err("work skill store is closed");
  const std::int64_t now = NowNano();
  // Both statements take the same eleven values in the same order, so one list serves either
  // choice.
  auto r = db_->Exec(enable ? kUpsertApproved : kUpsertFingerprint, {record.ID, userID_, record.Scope, record.WorkspaceRoot, record.ConfigKey,
                                       record.Name, record.Description, record.Path, fingerprint, now, now});
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Status workSkillLifecycle::Update(const WorkSkillRecord& record, const std::string& skill_md) {
  if (record.Bundled) return base::Err("bundled skills are read-only");
  auto def = skills::ParseDefinition(skill_md);
  if (!def) return base::WrapErr(def.error(), "invalid SKILL.md: {}");
  // The row update below changes nothing but the description and the time. A file with another
  // name or key would no longer match its row, so such a text is refused before anything is
  // written.
  if (def->Name != record.Name || def->SkillKey != record.ConfigKey) {
    return base::Err("skill name and config key cannot be changed in place");
  }
  // The text has been parsed by now, so a broken one leaves the old file untouched.
  if (auto st = base::WriteFileAtomic(fs::path(record.Path) / "SKILL.md", skill_md, 0640); !st) {
    return tl::unexpected(st.error());
  }
  const std::int64_t now = NowNano();
  // The file is the truth; a lost description in the row is repaired by the next scan.
  if (db_) {
    (void)db_->Exec(kUpsertDescription, {record.ID, userID_, record.Scope, record.WorkspaceRoot, record.ConfigKey,
                                         record.Name, def->Description, record.Path, now, now});
  }
  return base::Ok();
}

base::Result<std::string> workSkillLifecycle::TrashPlace(const WorkSkillRecord& record, std::int64_t now) const {
  // The time in nanoseconds names the copy, so several removed copies of one id can lie side by
  // side.
  const std::string trash = config::JoinPath(folders_.TrashFolder(record.ID), std::to_string(now));
  // Makes the parent only: the last part of the path must stay free for the folder that is moved
  // in.
  if (auto st = base::MakeDirs(fs::path(trash).parent_path(), 0750); !st) return tl::unexpected(st.error());
  return trash;
}

// Expects the folder to lie at trash already. It writes now as both updated_at and deleted_at.
base::Status workSkillLifecycle::RecordRemoved(const WorkSkillRecord& record, const std::string& trash,
                                               std::int64_t now) {
  if (!db_) return base::Err("work skill store is closed");
  auto r = db_->Exec(kUpsertRemoved, {record.ID, userID_, record.Scope, record.WorkspaceRoot, record.ConfigKey,
                                      record.Name, record.Description, record.Path, trash,
                                      std::int64_t(record.Enabled ? 1 : 0), record.CreatedAt.UnixNano(), now, now});
  if (r) return base::Ok();
  // Without a row nothing records where the trash copy is, so the folder goes back to its place.
  // If that fails too, the log keeps the trash path and the caller gets both errors; otherwise the
  // error of the row write is returned.
  if (auto back = folders_.MoveWithRetry(trash, record.Path); !back) {
    logger::Warnf("work skill {} stays in the trash at {}: {}", record.ID, trash, back.error().message());
    return base::Err("{}; move the skill back: {}", r.error().message(), back.error().message());
  }
  return tl::unexpected(r.error());
}

base::Status workSkillLifecycle::Restore(const std::string& id) {
  if (!db_) return base::Err("work skill store is closed");
  const std::string want = base::TrimmedCopy(id);
  auto rows = db_->Query(kSelectRemovedPaths, {want, userID_});
  if (!rows) return tl::unexpected(rows.error());
  // No row means an unknown id, a skill of another user or one that is not deleted.
  if (rows->empty())
    return base::Err(base::Error("deleted Work skill not found", std::string(base::kRequestNotFoundCode)));
  const std::string original = rows->front().Text(0);
  const std::string trash = rows->front().Text(1);
  // Another skill may have taken the folder since the removal, for instance by a new import, and
  // it must not be overwritten.
  if (Occupied(original)) return base::Err("skill restore path is already occupied");
  // The folder that held the skill may be gone by now, and the move needs it.
  if (auto st = base::MakeDirs(fs::path(original).parent_path(), 0750); !st) return st;
  // Files move before the row changes: if the move fails, the row still says deleted and still
  // holds the trash path, so the restore can be tried again.
  if (auto st = folders_.Move(trash, original); !st) return st;
  auto r = db_->Exec(kUpdateRestored, {NowNano(), want, userID_});
  // The row still points to the trash, so the folder is moved back there, and the row's error is
  // the one reported.
  if (!r) {
    (void)folders_.Move(original, trash);
    return tl::unexpected(r.error());
  }
  return base::Ok();
}

}  // namespace brindell::service::work
