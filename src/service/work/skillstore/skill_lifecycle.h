// Changing one present skill: switching it on or off, editing its SKILL.md,
// moving it to the skill trash and bringing it back, each recorded in the
// skill's row. A removed skill keeps its row, credentials and runtime state,
// so a restore gives back the same skill under the same id. The skill store
// owns one, finds the records it is given and calls it under its lock; it has
// no lock of its own.
#pragma once

#include "base/error/error.h"
#include "db/db.h"
#include "service/work/skillstore/skill_folders.h"
#include "service/work/toolchains/skill_record.h"

#include <cstdint>
#include <memory>
#include <string>

namespace brindell::service::work {

class workSkillLifecycle {
 public:
  // folders outlives the lifecycle.
  workSkillLifecycle(std::shared_ptr<db::Database> db, std::string user_id, const workSkillFolders& folders);

  base::Status SetEnabled(const WorkSkillRecord& record, bool enabled);
  // Records the fingerprint of the contents the person approved; with
  // enable, switches the skill on too, else leaves its switch as it was.
  base::Status Approve(const WorkSkillRecord& record, const std::string& fingerprint, bool enable);
  // Writes the new SKILL.md text over a skill not built in; its name and
  // config key must stay as they are.
  base::Status Update(const WorkSkillRecord& record, const std::string& skill_md);
  // The trash place for a removal at now (nanoseconds), its parent made.
  base::Result<std::string> TrashPlace(const WorkSkillRecord& record, std::int64_t now) const;
  // Records the record as moved to trash at now; when the row cannot be
  // written the folder goes back where it was.
  base::Status RecordRemoved(const WorkSkillRecord& record, const std::string& trash, std::int64_t now);
  // Moves a removed skill of id back to its old place and clears its removal.
  base::Status Restore(const std::string& id);
  // Lets go of the database; later calls fail as on a closed store.
  void Close() { db_.reset(); }

 private:
  std::shared_ptr<db::Database> db_;
  const std::string userID_;
  const workSkillFolders& folders_;
};

}  // namespace brindell::service::work
