// A skill's credentials: values live in the OS keyring only; the database
// keeps which names were stored and under which account. No value reaches a
// log, an error text or the database. The skill store owns one and calls it
// under its lock; it has no lock of its own.
#pragma once

#include "base/error/error.h"
#include "db/db.h"
#include "platform/keyring.h"
#include "service/work/skills/file_repository.h"
#include "service/work/toolchains/skill_record.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkSkillKeyringService[] = "brindell.work.skills";

// The store's access to credential values: the OS keyring, or a fake in tests.
using workSkillSecretStore = platform::Keyring;

// One declared credential name as the panel sees it; never its value.
struct WorkSkillCredentialStatus {
  std::string Name;
  bool Configured = false;
  bool Primary = false;
};

template <class V>
void Fields(V& v, WorkSkillCredentialStatus& s) {
  v("name", s.Name);
  v("configured", s.Configured);
  v("primary", s.Primary);
}

class workSkillCredentials {
 public:
  workSkillCredentials(std::shared_ptr<db::Database> db, std::string user_id,
                       std::shared_ptr<workSkillSecretStore> secrets);

  // "<user>/<id>/<trimmed name>": the keyring account of one credential.
  std::string Account(std::string_view id, std::string_view name) const;
  // The names stored for the skill whose values read back non-blank.
  base::Result<std::set<std::string>> ConfiguredNames(const std::string& id);
  // The record's declared names in order, each with whether it is configured.
  base::Result<std::vector<WorkSkillCredentialStatus>> Statuses(const WorkSkillRecord& record);
  // Stores a non-blank value of a name the record declares.
  base::Status Set(const WorkSkillRecord& record, const std::string& name, const std::string& value);
  // Forgets a declared name; a name never set is no error.
  base::Status Delete(const WorkSkillRecord& record, const std::string& name);
  // Puts the configured values of the record's declared names into config:
  // each into Env, the primary one also as the API key.
  base::Status FillConfig(const WorkSkillRecord& record, skills::SkillConfig& config);
  // Lets go of the database; later calls fail as on a closed store.
  void Close() { db_.reset(); }

 private:
  // The credential rows (name, account) of a skill.
  base::Result<std::vector<std::pair<std::string, std::string>>> rows(const std::string& id);
  // The value under account when it reads back non-blank.
  std::optional<std::string> configuredSecret(const std::string& account);

  std::shared_ptr<db::Database> db_;
  const std::string userID_;
  const std::shared_ptr<workSkillSecretStore> secrets_;
};

}  // namespace brindell::service::work
