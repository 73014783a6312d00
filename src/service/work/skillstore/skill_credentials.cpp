/*
 * Splits each skill credential in two: the value goes to the keyring, while a database row holds
 * its name and keyring account. Writes first check the name against the record's declared Env
 * list, then change the keyring, then the row. Reads start from the rows and ask the keyring for
 * each value, so a row alone never makes a name count as configured. Once Close has dropped the
 * database, queries and updates return an error.
 */
#include "service/work/skillstore/skill_credentials.h"

#include "base/text/text.h"

#include <algorithm>

namespace brindell::service::work {

namespace {

constexpr std::string_view kSelectCredentials =
    "SELECT name, keyring_account FROM work_skill_credentials WHERE skill_id=?";
// Setting a name again overwrites its account and time, so a skill keeps one row per name.
constexpr std::string_view kUpsertCredential =
    "INSERT INTO work_skill_credentials(skill_id, name, keyring_account, updated_at) VALUES(?,?,?,?) "
    "ON CONFLICT(skill_id, name) DO UPDATE SET keyring_account=excluded.keyring_account, "
    "updated_at=excluded.updated_at";
constexpr std::string_view kDeleteCredential = "DELETE FROM work_skill_credentials WHERE skill_id=? AND name=?";

// The match is exact and case-sensitive, so Set and Delete trim the name before they ask.
bool Declared(const WorkSkillRecord& record, const std::string& name) {
  return std::find(record.Requirements.Env.begin(), record.Requirements.Env.end(), name) !=
         record.Requirements.Env.end();
}

}  // namespace

workSkillCredentials::workSkillCredentials(std::shared_ptr<db::Database> db, std::string user_id,
                                           std::shared_ptr<workSkillSecretStore> secrets)
    : db_(std::move(db)), userID_(std::move(user_id)), secrets_(std::move(secrets)) {}

// Reads use the account stored in the row, but Delete builds it anew here. If this format changed,
// Delete would miss entries stored under the old one.
std::string workSkillCredentials::Account(std::string_view id, std::string_view name) const {
  return userID_ + "/" + std::string(id) + "/" + std::string(base::TrimSpace(name));
}

base::Result<std::vector<std::pair<std::string, std::string>>> workSkillCredentials::rows(const std::string& id) {
  if (!db_) return base::Err("work skill store is closed");
  auto rows = db_->Query(kSelectCredentials, {id});
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (const db::Row& row : *rows) out.emplace_back(row.Text(0), row.Text(1));
  return out;
}

// A keyring error counts as not configured rather than as a failure. Blankness is only tested: a
// value with outer spaces comes back with them.
std::optional<std::string> workSkillCredentials::configuredSecret(const std::string& account) {
  auto value = secrets_->Get(kWorkSkillKeyringService, account);
  if (!value || base::IsBlank(*value)) return std::nullopt;
  return std::move(*value);
}

// May include names the record no longer declares; Statuses looks up declared names only.
base::Result<std::set<std::string>> workSkillCredentials::ConfiguredNames(const std::string& id) {
  auto stored = rows(id);
  if (!stored) return tl::unexpected(stored.error());
  std::set<std::string> names;
  for (const auto& [name, account] : *stored) {
    if (configuredSecret(account)) names.insert(name);
  }
  return names;
}

base::Result<std::vector<WorkSkillCredentialStatus>> workSkillCredentials::Statuses(const WorkSkillRecord& record) {
  auto configured = ConfiguredNames(record.ID);
  if (!configured) return tl::unexpected(configured.error());
  // Sorts a copy, since the record is const: [B_TOKEN, A_KEY] is reported as A_KEY, B_TOKEN.
  std::vector<std::string> declared = record.Requirements.Env;
  std::sort(declared.begin(), declared.end());
  std::vector<WorkSkillCredentialStatus> out;
  for (const std::string& name : declared) {
    out.push_back({.Name = name, .Configured = configured->count(name) > 0, .Primary = name == record.PrimaryEnv});
  }
  return out;
}

base::Status workSkillCredentials::Set(const WorkSkillRecord& record, const std::string& name,
                                       const std::string& value) {
  const std::string trimmed = base::TrimmedCopy(name);
  if (!Declared(record, trimmed)) return base::Err("credential is not declared by this skill");
  if (base::IsBlank(value)) return base::Err("credential value is required");
  if (!db_) return base::Err("work skill store is closed");
  const std::string account = Account(record.ID, trimmed);
  // The value goes first, so a refused value leaves the rows as they were and no new row points at
  // an entry that was not stored.
  if (auto st = secrets_->Set(kWorkSkillKeyringService, account, value); !st) {
    return base::WrapErr(st.error(), "store skill credential in system keyring: {}");
  }
  if (auto r = db_->Exec(kUpsertCredential, {record.ID, trimmed, account, db::NowNano()}); !r) {
    return tl::unexpected(r.error());
  }
  return base::Ok();
}

base::Status workSkillCredentials::Delete(const WorkSkillRecord& record, const std::string& name) {
  const std::string trimmed = base::TrimmedCopy(name);
  if (!Declared(record, trimmed)) return base::Err("credential is not declared by this skill");
  if (!db_) return base::Err("work skill store is closed");
  // An entry already gone from the keyring is accepted, so its row can still be removed. Any other
  // error keeps the row, and the delete can be repeated.
  if (auto st = secrets_->Delete(kWorkSkillKeyringService, Account(record.ID, trimmed));
      !st && !base::Is(st.error(), platform::kKeyringNotFoundCode)) {
    return base::WrapErr(st.error(), "delete skill credential from system keyring: {}");
  }
  if (auto r = db_->Exec(kDeleteCredential, {record.ID, trimmed}); !r) return tl::unexpected(r.error());
  return base::Ok();
}

base::Status workSkillCredentials::FillConfig(const WorkSkillRecord& record, skills::SkillConfig& config) {
  auto stored = rows(record.ID);
  if (!stored) return tl::unexpected(stored.error());
  for (const auto& [name, account] : *stored) {
    // A row can outlive its declaration when a skill's requirements change; such a value stays out
    // of the config.
    if (!Declared(record, name)) continue;
    auto value = configuredSecret(account);
    if (!value) continue;
    // This copy must come before the next statement, which moves the value away.
    if (name == record.PrimaryEnv) config.APIKey = *value;
    config.Env[name] = std::move(*value);
  }
  return base::Ok();
}

}  // namespace brindell::service::work
