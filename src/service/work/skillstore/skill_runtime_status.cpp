/*
 * Works out how ready a skill's runtime is from what the skill declares and requires and from the
 * row its last preparation stored. Status() completes the declaration, settles the cases that need
 * no row and only then reads the database, so a computed answer beats a stored one. ApplySummary()
 * copies the result into a record, and RunEnv() relies on those copied fields. TakeTurn() keeps
 * preparations and removals of one skill apart through a process-wide registry, which also lets
 * Status() tell a running preparation from an abandoned "preparing" row.
 */
#include "service/work/skillstore/skill_runtime_status.h"

#include "base/text/json.h"
#include "base/text/text.h"
#include "service/work/toolchains/skill_env.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>

namespace brindell::service::work {

namespace {

// Status() reads these columns by index, so their order is part of the contract.
constexpr std::string_view kSelectRuntime =
    "SELECT status, missing_json, last_error, log, prepared_at, updated_at FROM work_skill_runtime_state "
    "WHERE skill_id=?";
// A conflict replaces every column, so saving a status with an empty log or no prepared time
// clears the old values.
constexpr std::string_view kUpsertRuntime =
    "INSERT INTO work_skill_runtime_state(skill_id, status, missing_json, last_error, log, prepared_at, updated_at) "
    "VALUES(?,?,?,?,?,?,?) ON CONFLICT(skill_id) DO UPDATE SET status=excluded.status, "
    "missing_json=excluded.missing_json, last_error=excluded.last_error, log=excluded.log, "
    "prepared_at=excluded.prepared_at, updated_at=excluded.updated_at";
constexpr std::string_view kDeleteRuntime = "DELETE FROM work_skill_runtime_state WHERE skill_id=?";

// The preparations running in this process, per database file and skill.
// Stores of a retiring and a new runner may share one file, so this is
// process-wide: a "preparing" row that nobody here runs was left by a
// process that died during it. Each skill's slot also serialises its
// preparations and removals.
class PreparationRegistry {
 public:
  // The two members have separate locks because work may be held for minutes while running must
  // stay readable: Running() takes only mu_ and so answers during a preparation.
  struct Slot {
    std::mutex work;  // held for a whole preparation or removal
    int running = 0;  // guarded by the registry's mu_
  };

  static PreparationRegistry& Get() {
    static PreparationRegistry registry;
    return registry;
  }

  // Slots are never erased. Dropping one during a turn would give the next caller a fresh mutex
  // and let two turns of the same skill overlap.
  std::shared_ptr<Slot> SlotOf(const std::string& key) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Slot>& slot = slots_[key];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
  }
  // Uses find, so merely asking about a skill adds no slot.
  bool Running(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    return it != slots_.end() && it->second->running > 0;
  }
  void Mark(Slot& slot, int delta) {
    std::lock_guard lock(mu_);
    slot.running += delta;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// The names are lower case because callers look them up through BinKey. A Python manager of "uv",
// for example, provides python, python3 and uv.
std::set<std::string> ProvidedBins(const skills::RuntimeSpec& spec) {
  std::set<std::string> out;
  if (!spec.Python.Manager.empty()) out.insert({"python", "python3", "uv"});
  if (!spec.Node.PackageManager.empty()) out.insert({"node", "npm", "npx", "pnpm"});
  if (!spec.Git.Version.empty()) out.insert({"git", "git-upload-pack", "git-receive-pack"});
  return out;
}

std::string BinKey(std::string_view bin) { return base::ToLowerASCII(base::TrimSpace(bin)); }

std::optional<base::Time> OptionalTime(const db::Row& row, std::size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  return base::Time::FromUnixNano(row.Int(i)).Local();
}

}  // namespace

bool requirementsIncludeBin(std::string_view bin, const skills::StatusRequirements& requirements) {
  const std::string want = BinKey(bin);
  // Without this a blank name would match a blank entry in the lists.
  if (want.empty()) return false;
  for (const auto* list : {&requirements.Bins, &requirements.AnyBins}) {
    for (const std::string& b : *list) {
      if (BinKey(b) == want) return true;
    }
  }
  return false;
}

skills::RuntimeSpec inferRuntimeSpecFromRequirements(skills::RuntimeSpec spec,
                                                     const skills::StatusRequirements& requirements) {
  // Only an empty field is filled in, so a declared manager or version stands. Packages
  // {"requests"} with no manager gives uv and project "."; a required "node" adds nothing.
  if (spec.Python.Manager.empty() && (!requirements.Python.empty() || !requirements.Packages.empty())) {
    spec.Python.Manager = "uv";
    spec.Python.Project = ".";
  }
  if (spec.Git.Version.empty() && requirementsIncludeBin("git", requirements)) {
    spec.Git.Version = normalizeToolchainVersion("git", "");
  }
  return spec;
}

skills::RuntimeSpec effectiveWorkSkillRuntimeSpec(const WorkSkillRecord& record) {
  // Detection has to run first, as the inference fills only what detection left empty.
  return inferRuntimeSpecFromRequirements(detectWorkSkillRuntimeSpec(record.Path, record.Runtime),
                                          record.Requirements);
}

std::vector<std::string> withoutRuntimeProvidedBins(const std::vector<std::string>& bins,
                                                    const skills::RuntimeSpec& spec) {
  const std::set<std::string> provided = ProvidedBins(spec);
  std::vector<std::string> out;
  // Matching ignores case and outer spaces, but kept entries retain their spelling: with uv, {"
  // python3 ", "UV", "curl"} becomes {"curl"}.
  for (const std::string& b : bins) {
    if (!provided.count(BinKey(b))) out.push_back(b);
  }
  return out;
}

std::vector<std::string> withoutRuntimeProvidedAnyBins(const std::vector<std::string>& bins,
                                                       const skills::RuntimeSpec& spec) {
  const std::set<std::string> provided = ProvidedBins(spec);
  // One available entry satisfies an any-of list, so {"jq", "Python3"} with uv leaves nothing to
  // ask for.
  for (const std::string& b : bins) {
    if (provided.count(BinKey(b))) return {};
  }
  return bins;
}

workSkillRuntimes::workSkillRuntimes(std::shared_ptr<db::Database> db, std::string db_path,
                                     std::shared_ptr<workToolchainManager> toolchains)
    : db_(std::move(db)), dbPath_(std::move(db_path)), toolchains_(std::move(toolchains)) {}

WorkSkillRuntimeStatus workSkillRuntimes::Status(const base::Context&, const WorkSkillRecord& record) {
  WorkSkillRuntimeStatus st{
      .SkillID = record.ID, .SkillName = record.Name, .Spec = effectiveWorkSkillRuntimeSpec(record)};
  if (!workSkillRuntimeSpecRequired(st.Spec)) {
    st.Status = kRuntimeNotRequired;
    return st;
  }
  // Comes before the row is read, so a stored "ready" does not hide that the Python dependencies
  // are undeclared.
  if (!st.Spec.Python.Manager.empty() && !pythonSkillDependenciesDeclared(record, st.Spec)) {
    st.Status = kRuntimeIncompatible;
    st.LastError = kPythonDependenciesMissing;
    return st;
  }
  if (!db_) {
    st.Status = kRuntimeFailed;
    st.LastError = "work skill store is closed";
    return st;
  }
  auto rows = db_->Query(kSelectRuntime, {record.ID});
  if (!rows) {
    st.Status = kRuntimeFailed;
    st.LastError = rows.error().message();
    return st;
  }
  // Never prepared, or forgotten since. Missing toolchains are looked up now; once a row exists,
  // its stored list is used instead.
  if (rows->empty()) {
    st.Status = kRuntimeNeedsSetup;
    st.Missing = toolchains_->missingToolchains(st.Spec);
    return st;
  }
  const db::Row& row = rows->front();
  st.Status = row.Text(0);
  // The literal null, malformed JSON and entries that are not strings all simply add nothing.
  if (auto missing = base::ParseJSON(row.Text(1)); missing && missing->is_array()) {
    for (const auto& m : *missing) {
      if (m.is_string()) st.Missing.push_back(m.get<std::string>());
    }
  }
  st.LastError = row.Text(2);
  st.Log = row.Text(3);
  st.PreparedAt = OptionalTime(row, 4);
  st.UpdatedAt = OptionalTime(row, 5);
  // This relies on a preparation taking its turn before it saves "preparing" and holding it until
  // its final status is saved; otherwise a live one would be reported as interrupted.
  if (st.Status == kRuntimePreparing && !PreparationRegistry::Get().Running(preparationKey(record.ID))) {
    st.Status = kRuntimeFailed;
    st.LastError = kRuntimePreparationInterrupted;
    // An empty time makes Save() stamp the row with the current one. The status returned here
    // therefore carries no update time.
    st.UpdatedAt.reset();
    (void)Save(st);
  }
  return st;
}

void workSkillRuntimes::ApplySummary(const base::Context& ctx, WorkSkillRecord& record) {
  WorkSkillRuntimeStatus st = Status(ctx, record);
  // The completed spec replaces the declared one, and RunEnv() later builds the environment from
  // it.
  record.Runtime = st.Spec;
  record.RuntimeStatus = st.Status;
  record.RuntimeMissing = st.Missing;
  record.RuntimeLastError = st.LastError;
  record.RuntimePreparedAt = st.PreparedAt;
}

base::Status workSkillRuntimes::Save(const WorkSkillRuntimeStatus& st) {
  const std::string id = base::TrimmedCopy(st.SkillID);
  if (id.empty()) return base::Err("skill id is required");
  if (!db_) return base::Err("work skill store is closed");
  // An absent list is the JSON literal null; the record cannot tell it from an empty one.
  const std::string missing = st.Missing.empty() ? "null" : base::Json(st.Missing).dump();
  const db::Value prepared = st.PreparedAt ? db::Value(st.PreparedAt->UnixNano()) : db::Null();
  const std::int64_t updated = st.UpdatedAt ? st.UpdatedAt->UnixNano() : db::NowNano();
  auto r = db_->Exec(kUpsertRuntime, {id, st.Status, missing, st.LastError, st.Log, prepared, updated});
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Status workSkillRuntimes::Forget(const std::string& skill_id) {
  if (!db_) return base::Err("work skill store is closed");
  // Deleting a row that does not exist succeeds as well.
  if (auto r = db_->Exec(kDeleteRuntime, {skill_id}); !r) return tl::unexpected(r.error());
  return base::Ok();
}

workEnvMap workSkillRuntimes::RunEnv(const WorkSkillRecord& record) const {
  // The record must have been through ApplySummary() first. An error from the toolchains also ends
  // as an empty environment.
  if (record.RuntimeStatus != kRuntimeReady) return {};
  return toolchains_->RunEnv(record, record.Runtime).value_or(workEnvMap{});
}

// Not reentrant: a second turn for the same skill on one thread would deadlock. As a std::mutex
// must be unlocked by the thread that locked it, the result has to be dropped on the thread that
// took it.
std::shared_ptr<void> workSkillRuntimes::TakeTurn(const std::string& skill_id, bool preparing) {
  std::shared_ptr<PreparationRegistry::Slot> slot = PreparationRegistry::Get().SlotOf(preparationKey(skill_id));
  slot->work.lock();
  // Marked only once the lock is held, so a preparation still waiting in line does not count as
  // running.
  if (preparing) PreparationRegistry::Get().Mark(*slot, 1);
  // The deleter frees nothing itself; it captures slot to keep the mutex alive, and clears the
  // mark before unlocking so the next holder starts from a clean count.
  return std::shared_ptr<void>(slot.get(), [slot, preparing](void*) {
    if (preparing) PreparationRegistry::Get().Mark(*slot, -1);
    slot->work.unlock();
  });
}

}  // namespace brindell::service::work
