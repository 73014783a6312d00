// The work agent's book of skills: three skill roots (workspace, user,
// built-in), a SQLite database of what a folder cannot carry (enabled, times,
// soft removal, credential references, runtime preparation), and the records
// built afresh from both on every question. Attached to a runner's runtime,
// the store pushes each skill's enabled flag, credentials and prepared
// environment into the agent's managed skill source and file repository, and
// can run the folder watcher so that edits on disk reach the agent without a
// restart.
//
// Locks: the store's mutex serialises its operations and its database;
// methods whose names end in Locked run with it held. Preparing or removing
// a runtime releases it while the toolchain manager works.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "db/db.h"
#include "platform/file_browser.h"
#include "platform/keyring.h"
#include "service/work/skills/file_repository.h"
#include "service/work/skills/watch.h"
#include "service/work/skillstore/managed_skill_source.h"
#include "service/work/toolchains/skill_record.h"
#include "service/work/toolchains/toolchains.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkSkillsDBFile[] = "work_skills_v1.sqlite3";
inline constexpr char kWorkSkillKeyringService[] = "brindell.work.skills";

inline constexpr char kSkillScopeWorkspace[] = "workspace";
inline constexpr char kSkillScopeUser[] = "user";
inline constexpr char kSkillScopeBundled[] = "bundled";

// The store's access to credential values: the OS keyring, or a fake in tests.
using workSkillSecretStore = platform::Keyring;

struct workSkillRoot {
  std::string scope;
  std::string path;
  bool bundled = false;
};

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

struct WorkSkillCredentialInput {
  std::string SkillID;
  std::string Name;
  std::string Value;
};

template <class V>
void Fields(V& v, WorkSkillCredentialInput& in) {
  v("skillID", in.SkillID);
  v("name", in.Name);
  v("value", in.Value);
}

struct WorkSkillDetail {
  WorkSkillRecord Record;
  std::string SkillMD;
  std::vector<WorkSkillCredentialStatus> Credentials;
};

template <class V>
void Fields(V& v, WorkSkillDetail& d) {
  v("record", d.Record);
  v("skillMD", d.SkillMD, base::kOmitEmpty);
  v("credentials", d.Credentials, base::kOmitEmpty);
}

// The panel's list filter; unknown words filter nothing.
struct WorkSkillQuery {
  std::string Query;
  std::string Scope;       // "", "all" or a scope word
  std::string Status;      // "active", "deleted", "all"
  std::string Dependency;  // "missing", "ready"
  std::string Category;
  bool IncludeDeleted = false;
};

template <class V>
void Fields(V& v, WorkSkillQuery& q) {
  v("query", q.Query, base::kOmitEmpty);
  v("scope", q.Scope, base::kOmitEmpty);
  v("status", q.Status, base::kOmitEmpty);
  v("dependency", q.Dependency, base::kOmitEmpty);
  v("category", q.Category, base::kOmitEmpty);
  v("includeDeleted", q.IncludeDeleted, base::kOmitEmpty);
}

// What the store reads of a runner's agent runtime: the managed skill source
// the agent framework sees and the file repository behind the skill listing
// tool; either may be absent.
struct workSkillRuntimeRepos {
  std::shared_ptr<ManagedSkillSource> SkillsRepo;
  std::shared_ptr<skills::FileRepository> SkillRepo;
};

// The panel's edit of a skill: the whole new SKILL.md text.
struct WorkSkillUpdateInput {
  std::string ID;
  std::string SkillMD;
};

template <class V>
void Fields(V& v, WorkSkillUpdateInput& in) {
  v("id", in.ID);
  v("skillMD", in.SkillMD);
}

// A package to import: a folder or a ".zip" file, into the root of scope.
struct WorkSkillImportInput {
  std::string Path;
  std::string Scope;
  bool Replace = false;
};

template <class V>
void Fields(V& v, WorkSkillImportInput& in) {
  v("path", in.Path);
  v("scope", in.Scope);
  v("replace", in.Replace);
}

// How the store renames skill folders and waits between tries; tests make
// renames fail and skip the waits. Empty members use rename(2) and sleeping.
struct workSkillMoves {
  std::function<std::error_code(const std::string& from, const std::string& to)> Rename;
  std::function<void(std::chrono::milliseconds)> Wait;
};

struct workSkillStoreOptions {
  // The toolchain manager shared with the store's owner; none: one of the
  // store's own over its folders, built with Toolchains.
  std::shared_ptr<workToolchainManager> ToolchainManager;
  workToolchainOptions Toolchains;
  workSkillMoves Moves;
  // Starts the desktop opener for OpenDirectory; empty starts xdg-open.
  platform::DesktopOpenLauncher Launcher;
};

class workSkillStore {
 public:
  ~workSkillStore();
  workSkillStore(const workSkillStore&) = delete;
  workSkillStore& operator=(const workSkillStore&) = delete;

  // ---- the store (skill_store.cpp) ----
  base::Status AttachRuntime(std::shared_ptr<const workSkillRuntimeRepos> runtime, bool watch);
  void StartWatching();
  // The run environment of the named skill, from the attached listing repository.
  std::optional<std::map<std::string, std::string>> skillRunEnv(const base::Context& ctx, const std::string& name);
  // The credential values of the skills as of the last refresh, for masking
  // them in command output.
  std::vector<std::string> heldSecretValues();
  base::Result<std::vector<WorkSkillRecord>> List(const base::Context& ctx, const WorkSkillQuery& query);
  // A detail whose credential statuses failed comes back filled beside the error.
  std::pair<WorkSkillDetail, base::Status> Get(const base::Context& ctx, const std::string& id);
  base::Status OpenDirectory(const base::Context& ctx, const std::string& id);
  base::Status Refresh(const base::Context& ctx);
  base::Status Close();

  const std::vector<workSkillRoot>& roots() const { return roots_; }
  const std::string& workspaceRoot() const { return workspaceRoot_; }
  const std::string& userID() const { return userID_; }
  const std::shared_ptr<workToolchainManager>& toolchainManager() const { return toolchainMgr_; }
  bool watching();

  base::Result<std::vector<WorkSkillRecord>> scanLocked(const base::Context& ctx, bool includeDeleted);
  base::Result<WorkSkillRecord> findLocked(const base::Context& ctx, const std::string& id, bool includeDeleted);
  base::Result<WorkSkillRecord> findPersistedLocked(const base::Context& ctx, const std::string& id,
                                                    bool includeDeleted);
  base::Status refreshRuntimeLocked(const base::Context& ctx);
  void startWatcherLocked();

  // ---- credentials (skill_credentials.cpp) ----
  base::Result<std::vector<WorkSkillCredentialStatus>> ListCredentialStatus(const base::Context& ctx,
                                                                            const std::string& id);
  base::Status SetCredential(const base::Context& ctx, const std::string& id, const std::string& name,
                             const std::string& value);
  base::Status DeleteCredential(const base::Context& ctx, const std::string& id, const std::string& name);
  base::Result<std::set<std::string>> credentialNamesLocked(const base::Context& ctx, const std::string& id);
  std::string credentialAccount(std::string_view id, std::string_view name) const;
  base::Result<std::vector<WorkSkillCredentialStatus>> credentialStatusesLocked(const base::Context& ctx,
                                                                                const WorkSkillRecord& record);

  // ---- lifecycle (skill_lifecycle.cpp) ----
  base::Status SetEnabled(const base::Context& ctx, const std::string& id, bool enabled);
  base::Result<WorkSkillRecord> Update(const base::Context& ctx, const std::string& id, const std::string& skill_md);
  // Moves the folder to the skill trash; the row, credentials and runtime stay.
  base::Status Remove(const base::Context& ctx, const std::string& id);
  base::Status Restore(const base::Context& ctx, const std::string& id);
  // Takes the watcher out of the store for the caller to close outside the lock.
  std::shared_ptr<skills::WatchService> stopWatcherLocked();
  void restartWatcherLocked();
  // Nine tries over 2.7 s, for folders a running program still holds.
  base::Status renameSkillWithRetry(const std::string& from, const std::string& to);
  // One rename; across file systems a copy beside to, renamed into place,
  // and only then the source deleted.
  base::Status moveSkillFolder(const std::string& from, const std::string& to);
  // <data>/work/skill-trash/<id>
  std::string trashFolder(std::string_view id) const;

  // ---- import (skill_import.cpp) ----
  base::Result<WorkSkillRecord> Import(const base::Context& ctx, const WorkSkillImportInput& input);
  base::Result<workSkillRoot> rootForScope(std::string_view scope) const;
  // Parks the present copy at <trash>/<id>/replace-<n>; returns where.
  base::Result<std::string> moveToReplacementTrash(const WorkSkillRecord& record);

  // ---- runtime status (skill_runtime_status.cpp) ----
  base::Result<std::vector<WorkSkillRuntimeStatus>> ListRuntimeStatus(const base::Context& ctx,
                                                                      const std::string& id);
  // The status comes back with the error when there is one. Only a
  // preparation the user asked for runs package scripts.
  std::pair<WorkSkillRuntimeStatus, base::Status> PrepareRuntime(const base::Context& ctx, const std::string& id,
                                                                 SkillPreparation who);
  base::Status RemoveRuntime(const base::Context& ctx, const std::string& id);
  void applyRuntimeSummaryLocked(const base::Context& ctx, WorkSkillRecord& record);
  WorkSkillRuntimeStatus runtimeStatusLocked(const base::Context& ctx, const WorkSkillRecord& record);
  base::Status saveRuntimeStatusLocked(const base::Context& ctx, const WorkSkillRuntimeStatus& status);
  // The configuration of each config key and the names of disabled skills, in scan order.
  base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>> runtimeConfigsLocked(
      const base::Context& ctx);

  // What every Locked operation is called under; exposed for the other store files and tests.
  std::mutex& mutex() { return mu_; }
  const std::shared_ptr<db::Database>& database() const { return db_; }

 private:
  friend base::Result<std::shared_ptr<workSkillStore>> newWorkSkillStoreWithCacheAndSecrets(
      const std::string&, const std::string&, const std::string&, const std::string&,
      std::shared_ptr<workSkillSecretStore>, workSkillStoreOptions);
  workSkillStore() = default;

  // The credential rows (name, account) of a skill.
  base::Result<std::vector<std::pair<std::string, std::string>>> credentialRowsLocked(const std::string& id);
  // The value under account when it reads back non-blank.
  std::optional<std::string> configuredSecret(const std::string& account);
  // Missing env without configured names; the runtime summary; bins a ready runtime provides.
  void completeRecordLocked(const base::Context& ctx, WorkSkillRecord& record);

  std::mutex mu_;  // guards every field below and every use of the database
  std::shared_ptr<db::Database> db_;
  std::string dbPath_;  // names the file in the process-wide registry of preparations
  std::string dataDir_;
  std::string userID_;
  std::string workspaceRoot_;
  std::vector<workSkillRoot> roots_;
  std::shared_ptr<workSkillSecretStore> secrets_;
  std::shared_ptr<const workSkillRuntimeRepos> runtime_;
  std::vector<std::string> heldSecrets_;  // the configs' credential values, kept by refreshRuntimeLocked
  std::shared_ptr<workToolchainManager> toolchainMgr_;
  std::shared_ptr<skills::WatchService> watcher_;
  platform::FileBrowser browser_;
  workSkillMoves moves_;  // set once at opening
};

// Opens the store over data_dir (roots, built-in skills, database) for user_id
// and the workspace (blank for none).
base::Result<std::shared_ptr<workSkillStore>> newWorkSkillStoreWithCacheAndSecrets(
    const std::string& data_dir, const std::string& cache_dir, const std::string& user_id,
    const std::string& workspace_root, std::shared_ptr<workSkillSecretStore> secrets,
    workSkillStoreOptions options = {});

// "skill-" and 24 hex digits of the SHA-256 of user, scope, workspace root
// (workspace scope only; the caller passes "" otherwise) and the trimmed,
// lower-cased config key, joined by line feeds.
std::string workSkillID(std::string_view user_id, std::string_view scope, std::string_view workspace_root,
                        std::string_view config_key);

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

// The text a preparation left "preparing" reads as when no preparation of
// this process runs it any more.
inline constexpr char kRuntimePreparationInterrupted[] = "runtime preparation was interrupted";

}  // namespace brindell::service::work
