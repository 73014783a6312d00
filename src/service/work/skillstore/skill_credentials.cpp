// Skill credentials: values live in the OS keyring only; the database keeps
// which names were stored and under which account. No value reaches a log,
// an error text or the database.
#include "base/text.h"
#include "service/work/skillstore/skill_store.h"

#include <algorithm>

namespace brindell::service::work {

namespace {

constexpr std::string_view kSelectCredentials =
    "SELECT name, keyring_account FROM work_skill_credentials WHERE skill_id=?";
constexpr std::string_view kUpsertCredential =
    "INSERT INTO work_skill_credentials(skill_id, name, keyring_account, updated_at) VALUES(?,?,?,?) "
    "ON CONFLICT(skill_id, name) DO UPDATE SET keyring_account=excluded.keyring_account, "
    "updated_at=excluded.updated_at";
constexpr std::string_view kDeleteCredential = "DELETE FROM work_skill_credentials WHERE skill_id=? AND name=?";

bool Declared(const WorkSkillRecord& record, const std::string& name) {
  return std::find(record.Requirements.Env.begin(), record.Requirements.Env.end(), name) !=
         record.Requirements.Env.end();
}

}  // namespace

std::string workSkillStore::credentialAccount(std::string_view id, std::string_view name) const {
  return userID_ + "/" + std::string(id) + "/" + std::string(base::TrimSpace(name));
}

base::Result<std::vector<std::pair<std::string, std::string>>> workSkillStore::credentialRowsLocked(
    const std::string& id) {
  if (!db_) return base::Err("work skill store is closed");
  auto rows = db_->Query(kSelectCredentials, {id});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const db::Row& row : *rows) out.emplace_back(row.Text(0), row.Text(1));
  return out;
}

std::optional<std::string> workSkillStore::configuredSecret(const std::string& account) {
  auto value = secrets_->Get(kWorkSkillKeyringService, account);
  if (!value || base::IsBlank(*value)) return std::nullopt;
  return std::move(*value);
}

base::Result<std::set<std::string>> workSkillStore::credentialNamesLocked(const base::Context&,
                                                                         const std::string& id) {
  auto rows = credentialRowsLocked(id);
  if (!rows) return tl::unexpected(rows.error());
  std::set<std::string> names;
  for (const auto& [name, account] : *rows) {
    if (configuredSecret(account)) names.insert(name);
  }
  return names;
}

base::Result<std::vector<WorkSkillCredentialStatus>> workSkillStore::credentialStatusesLocked(
    const base::Context& ctx, const WorkSkillRecord& record) {
  auto configured = credentialNamesLocked(ctx, record.ID);
  if (!configured) return tl::unexpected(configured.error());
  std::vector<std::string> declared = record.Requirements.Env;
  std::sort(declared.begin(), declared.end());
  std::vector<WorkSkillCredentialStatus> out;
  for (const std::string& name : declared) {
    out.push_back({.Name = name, .Configured = configured->count(name) > 0, .Primary = name == record.PrimaryEnv});
  }
  return out;
}

base::Result<std::vector<WorkSkillCredentialStatus>> workSkillStore::ListCredentialStatus(const base::Context& ctx,
                                                                                          const std::string& id) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  return credentialStatusesLocked(ctx, *record);
}

base::Status workSkillStore::SetCredential(const base::Context& ctx, const std::string& id, const std::string& name,
                                           const std::string& value) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  const std::string trimmed = base::TrimmedCopy(name);
  if (!Declared(*record, trimmed)) return base::Err("credential is not declared by this skill");
  if (base::IsBlank(value)) return base::Err("credential value is required");
  const std::string account = credentialAccount(record->ID, trimmed);
  if (auto st = secrets_->Set(kWorkSkillKeyringService, account, value); !st) {
    return base::WrapErr(st.error(), "store skill credential in system keyring: {}");
  }
  if (auto r = db_->Exec(kUpsertCredential, {record->ID, trimmed, account, db::NowNano()}); !r) {
    return tl::unexpected(r.error());
  }
  return refreshRuntimeLocked(ctx);
}

base::Status workSkillStore::DeleteCredential(const base::Context& ctx, const std::string& id,
                                              const std::string& name) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  const std::string trimmed = base::TrimmedCopy(name);
  if (!Declared(*record, trimmed)) return base::Err("credential is not declared by this skill");
  if (auto st = secrets_->Delete(kWorkSkillKeyringService, credentialAccount(record->ID, trimmed));
      !st && !base::Is(st.error(), platform::kKeyringNotFoundCode)) {
    return base::WrapErr(st.error(), "delete skill credential from system keyring: {}");
  }
  if (auto r = db_->Exec(kDeleteCredential, {record->ID, trimmed}); !r) return tl::unexpected(r.error());
  return refreshRuntimeLocked(ctx);
}

}  // namespace brindell::service::work
