// Moving skill folders: into and out of the skill trash under the data
// folder, with retries for folders a running program still holds, and across
// file systems by a copy that appears whole. Lifecycle and import share one;
// it keeps no state that changes, so it needs no lock.
#pragma once

#include "base/error/error.h"
#include "service/work/toolchains/skill_record.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindell::service::work {

// How the store renames skill folders and waits between tries; tests make
// renames fail and skip the waits. Empty members use rename(2) and sleeping.
struct workSkillMoves {
  std::function<std::error_code(const std::string& from, const std::string& to)> Rename;
  std::function<void(std::chrono::milliseconds)> Wait;
};

class workSkillFolders {
 public:
  workSkillFolders(std::string data_dir, workSkillMoves moves);

  // <data>/work/skill-trash/<id>
  std::string TrashFolder(std::string_view id) const;
  // One rename; across file systems a copy beside to, renamed into place,
  // and only then the source deleted.
  base::Status Move(const std::string& from, const std::string& to) const;
  // Nine tries over 2.7 s, for folders a running program still holds.
  base::Status MoveWithRetry(const std::string& from, const std::string& to) const;
  // Parks the record's present copy at <trash>/<id>/replace-<n>; returns where.
  base::Result<std::string> ParkReplaced(const WorkSkillRecord& record) const;

 private:
  const std::string dataDir_;
  const workSkillMoves moves_;
};

}  // namespace brindell::service::work
