// How far each skill's runtime has been prepared, its preparation and
// removal through the toolchain manager, and the per-skill configurations the
// store pushes into the agent's repositories.
#include "base/json.h"
#include "base/text.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/toolchains/skill_env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace brindell::service::work {

namespace {

constexpr std::string_view kSelectRuntime =
    "SELECT status, missing_json, last_error, log, prepared_at, updated_at FROM work_skill_runtime_state "
    "WHERE skill_id=?";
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
  struct Slot {
    std::mutex work;  // held for a whole preparation or removal
    int running = 0;  // guarded by the registry's mu_
  };

  static PreparationRegistry& Get() {
    static PreparationRegistry registry;
    return registry;
  }

  std::shared_ptr<Slot> SlotOf(const std::string& key) {
    std::lock_guard lock(mu_);
    std::shared_ptr<Slot>& slot = slots_[key];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
  }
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

// Counts one running preparation for as long as it lives.
class RunningMark {
 public:
  explicit RunningMark(PreparationRegistry::Slot& slot) : slot_(slot) { PreparationRegistry::Get().Mark(slot_, 1); }
  ~RunningMark() { PreparationRegistry::Get().Mark(slot_, -1); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  PreparationRegistry::Slot& slot_;
};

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
  return inferRuntimeSpecFromRequirements(detectWorkSkillRuntimeSpec(record.Path, record.Runtime),
                                          record.Requirements);
}

std::vector<std::string> withoutRuntimeProvidedBins(const std::vector<std::string>& bins,
                                                    const skills::RuntimeSpec& spec) {
  const std::set<std::string> provided = ProvidedBins(spec);
  std::vector<std::string> out;
  for (const std::string& b : bins) {
    if (!provided.count(BinKey(b))) out.push_back(b);
  }
  return out;
}

std::vector<std::string> withoutRuntimeProvidedAnyBins(const std::vector<std::string>& bins,
                                                       const skills::RuntimeSpec& spec) {
  const std::set<std::string> provided = ProvidedBins(spec);
  for (const std::string& b : bins) {
    if (provided.count(BinKey(b))) return {};
  }
  return bins;
}

WorkSkillRuntimeStatus workSkillStore::runtimeStatusLocked(const base::Context& ctx, const WorkSkillRecord& record) {
  WorkSkillRuntimeStatus st{
      .SkillID = record.ID, .SkillName = record.Name, .Spec = effectiveWorkSkillRuntimeSpec(record)};
  if (!workSkillRuntimeSpecRequired(st.Spec)) {
    st.Status = kRuntimeNotRequired;
    return st;
  }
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
  if (rows->empty()) {
    st.Status = kRuntimeNeedsSetup;
    st.Missing = toolchainMgr_->missingToolchains(st.Spec);
    return st;
  }
  const db::Row& row = rows->front();
  st.Status = row.Text(0);
  if (auto missing = base::ParseJSON(row.Text(1)); missing && missing->is_array()) {
    for (const auto& m : *missing) {
      if (m.is_string()) st.Missing.push_back(m.get<std::string>());
    }
  }
  st.LastError = row.Text(2);
  st.Log = row.Text(3);
  st.PreparedAt = OptionalTime(row, 4);
  st.UpdatedAt = OptionalTime(row, 5);
  if (st.Status == kRuntimePreparing && !PreparationRegistry::Get().Running(dbPath_ + "\n" + record.ID)) {
    st.Status = kRuntimeFailed;
    st.LastError = kRuntimePreparationInterrupted;
    st.UpdatedAt.reset();
    (void)saveRuntimeStatusLocked(ctx, st);
  }
  return st;
}

void workSkillStore::applyRuntimeSummaryLocked(const base::Context& ctx, WorkSkillRecord& record) {
  WorkSkillRuntimeStatus st = runtimeStatusLocked(ctx, record);
  record.Runtime = st.Spec;
  record.RuntimeStatus = st.Status;
  record.RuntimeMissing = st.Missing;
  record.RuntimeLastError = st.LastError;
  record.RuntimePreparedAt = st.PreparedAt;
}

base::Status workSkillStore::saveRuntimeStatusLocked(const base::Context&, const WorkSkillRuntimeStatus& st) {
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

base::Result<std::vector<WorkSkillRuntimeStatus>> workSkillStore::ListRuntimeStatus(const base::Context& ctx,
                                                                                    const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<WorkSkillRuntimeStatus> out;
  if (!base::IsBlank(id)) {
    auto record = findLocked(ctx, id, false);
    if (!record) return tl::unexpected(record.error());
    out.push_back(runtimeStatusLocked(ctx, *record));
    return out;
  }
  auto records = scanLocked(ctx, false);
  if (!records) return tl::unexpected(records.error());
  for (const WorkSkillRecord& r : *records) out.push_back(runtimeStatusLocked(ctx, r));
  return out;
}

std::pair<WorkSkillRuntimeStatus, base::Status> workSkillStore::PrepareRuntime(const base::Context& ctx,
                                                                             const std::string& id,
                                                                             SkillPreparation who) {
  WorkSkillRecord record;
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto found = findLocked(ctx, id, false);
    if (!found) return {{}, tl::unexpected(found.error())};
    record = std::move(*found);
    key = dbPath_ + "\n" + record.ID;
  }
  // A second preparation or a removal of this skill waits here for the first.
  std::shared_ptr<PreparationRegistry::Slot> slot = PreparationRegistry::Get().SlotOf(key);
  std::lock_guard work(slot->work);
  RunningMark running(*slot);
  {
    std::lock_guard lock(mu_);
    (void)saveRuntimeStatusLocked(ctx, {.SkillID = record.ID,
                                        .SkillName = record.Name,
                                        .Status = kRuntimePreparing,
                                        .Spec = record.Runtime});
  }
  WorkSkillRuntimeStatus st = toolchainMgr_->PrepareSkill(ctx, record, record.Runtime, who);

  std::lock_guard lock(mu_);
  if (auto saved = saveRuntimeStatusLocked(ctx, st); !saved) return {st, saved};
  if (auto refreshed = refreshRuntimeLocked(ctx); !refreshed && st.Status == kRuntimeReady) {
    st.Status = kRuntimeFailed;
    st.LastError = refreshed.error().message();
    (void)saveRuntimeStatusLocked(ctx, st);
    return {st, refreshed};
  }
  if (st.Status == kRuntimeFailed) return {st, base::Err(base::Error(st.LastError))};
  return {st, base::Ok()};
}

base::Status workSkillStore::RemoveRuntime(const base::Context& ctx, const std::string& id) {
  std::string skill_id;
  std::string key;
  {
    std::lock_guard lock(mu_);
    auto found = findLocked(ctx, id, true);
    if (!found) return tl::unexpected(found.error());
    skill_id = found->ID;
    key = dbPath_ + "\n" + skill_id;
  }
  std::shared_ptr<PreparationRegistry::Slot> slot = PreparationRegistry::Get().SlotOf(key);
  std::lock_guard work(slot->work);
  if (auto st = toolchainMgr_->RemoveSkillEnv(skill_id); !st) return st;
  std::lock_guard lock(mu_);
  if (!db_) return base::Err("work skill store is closed");
  if (auto r = db_->Exec(kDeleteRuntime, {skill_id}); !r) return tl::unexpected(r.error());
  return refreshRuntimeLocked(ctx);
}

base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>>
workSkillStore::runtimeConfigsLocked(const base::Context& ctx) {
  auto records = scanLocked(ctx, false);
  if (!records) return tl::unexpected(records.error());
  std::map<std::string, skills::SkillConfig> configs;
  std::vector<std::string> disabled;
  std::set<std::string> keys;
  for (const WorkSkillRecord& r : *records) {
    if (!keys.insert(base::ToLowerASCII(r.ConfigKey)).second) continue;
    skills::SkillConfig cfg;
    cfg.Enabled = r.Enabled;
    auto rows = credentialRowsLocked(r.ID);
    if (!rows) return tl::unexpected(rows.error());
    for (const auto& [name, account] : *rows) {
      if (std::find(r.Requirements.Env.begin(), r.Requirements.Env.end(), name) == r.Requirements.Env.end()) continue;
      auto value = configuredSecret(account);
      if (!value) continue;
      if (name == r.PrimaryEnv) cfg.APIKey = *value;
      cfg.Env[name] = std::move(*value);
    }
    if (r.RuntimeStatus == kRuntimeReady) cfg.RunEnv = toolchainMgr_->RunEnv(r, r.Runtime).value_or(workEnvMap{});
    configs[r.ConfigKey] = std::move(cfg);
    if (!r.Enabled) disabled.push_back(r.Name);
  }
  return std::make_pair(std::move(configs), std::move(disabled));
}

}  // namespace brindell::service::work
