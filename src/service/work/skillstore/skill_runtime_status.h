// How far each skill's runtime has been prepared: the runtime rows of the
// skill database, read into statuses and kept, and the turns that keep two
// preparations (or a preparation and a removal) of one skill apart. The skill
// store owns one and calls it under its lock, except for turns, which are
// taken without it; the part has no lock of its own.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "db/db.h"
#include "service/work/toolchains/skill_record.h"
#include "service/work/toolchains/toolchains.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

// The text a preparation left "preparing" reads as when no preparation of
// this process runs it any more.
inline constexpr char kRuntimePreparationInterrupted[] = "runtime preparation was interrupted";

class workSkillRuntimes {
 public:
  // db_path names the database file among the preparations of this process.
  workSkillRuntimes(std::shared_ptr<db::Database> db, std::string db_path,
                    std::shared_ptr<workToolchainManager> toolchains);

  // The record's runtime status; a "preparing" row that no preparation of
  // this process runs is saved as interrupted.
  WorkSkillRuntimeStatus Status(const base::Context& ctx, const WorkSkillRecord& record);
  // Copies the status's spec, state, missing toolchains, error and time into the record.
  void ApplySummary(const base::Context& ctx, WorkSkillRecord& record);
  base::Status Save(const WorkSkillRuntimeStatus& status);
  // Deletes the skill's runtime row.
  base::Status Forget(const std::string& skill_id);
  // The run environment of a record whose runtime is ready; empty otherwise.
  workEnvMap RunEnv(const WorkSkillRecord& record) const;
  // Waits until no other preparation or removal of the skill runs, then keeps
  // them off until the result is dropped. A preparing turn counts as a running
  // preparation meanwhile. Takes no lock of the store.
  [[nodiscard]] std::shared_ptr<void> TakeTurn(const std::string& skill_id, bool preparing);
  // Lets go of the database; later calls fail as on a closed store.
  void Close() { db_.reset(); }

 private:
  std::string preparationKey(const std::string& skill_id) const { return dbPath_ + "\n" + skill_id; }

  std::shared_ptr<db::Database> db_;
  const std::string dbPath_;
  const std::shared_ptr<workToolchainManager> toolchains_;
};

// The declaration completed from the requirements: Python packages imply uv
// with project ".", a required "git" the default Git version.
skills::RuntimeSpec inferRuntimeSpecFromRequirements(skills::RuntimeSpec spec,
                                                     const skills::StatusRequirements& requirements);
// Whether bin (trimmed, any case) is among the bins, or else the any-bins.
bool requirementsIncludeBin(std::string_view bin, const skills::StatusRequirements& requirements);
// The declaration as a skill's runtime status judges it: detected from the
// folder, then inferred from the requirements.
skills::RuntimeSpec effectiveWorkSkillRuntimeSpec(const WorkSkillRecord& record);
// The bins that a prepared runtime of spec does not provide, in order.
std::vector<std::string> withoutRuntimeProvidedBins(const std::vector<std::string>& bins,
                                                    const skills::RuntimeSpec& spec);
// Empty when any entry is provided by the runtime; otherwise unchanged.
std::vector<std::string> withoutRuntimeProvidedAnyBins(const std::vector<std::string>& bins,
                                                       const skills::RuntimeSpec& spec);

}  // namespace brindell::service::work
