// The work agent's book of skills: three skill roots (workspace, user,
// built-in), a SQLite database of what a folder cannot carry (enabled, times,
// soft removal, credential references, runtime preparation), and the records
// built afresh from both on every question. Attached to a runner's runtime,
// the store pushes each skill's enabled flag, credentials and prepared
// environment into the agent's managed skill source and file repository, and
// can run the folder watcher so that edits on disk reach the agent without a
// restart.
//
// The store composes its parts (credentials, runtimes, folders, lifecycle,
// import), each in its own header. Locks: the store's mutex serialises its
// operations, its parts and the database; the private methods whose names end
// in Locked run with it held. Preparing or removing a runtime releases it
// while the toolchain manager works.
#pragma once

#include "base/error/error.h"
#include "base/stores.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "db/db.h"
#include "platform/fs/file_browser.h"
#include "platform/keyring.h"
#include "service/work/skills/file_repository.h"
#include "service/work/skills/watch.h"
#include "service/work/skillstore/skill_credentials.h"
#include "service/work/skillstore/skill_folders.h"
#include "service/work/skillstore/skill_import.h"
#include "service/work/skillstore/skill_lifecycle.h"
#include "service/work/skillstore/skill_runtime_status.h"
#include "service/work/skillstore/source/managed_skill_source.h"
#include "service/work/toolchains/skill_record.h"
#include "service/work/toolchains/toolchains.h"

#include <chrono>
#include <functional>
#include <filesystem>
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

inline constexpr std::string_view kWorkSkillsDBFile = base::stores::kWorkSkillRecords.path;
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

struct workSkillStoreOptions {
  // The toolchain manager shared with the store's owner; none: one of the
  // store's own over its folders, built with Toolchains.
  std::shared_ptr<workToolchainManager> ToolchainManager;
  workToolchainOptions Toolchains;
  workSkillMoves Moves;
  // Starts the desktop opener for OpenDirectory; empty starts xdg-open.
  platform::DesktopOpenLauncher Launcher;
  // The folder the agent's file tools and commands write in; unset: the
  // workspace root, else the default work folder of the data folder, as the
  // runner lays them out. Skill roots inside it wait for the person's approval.
  std::optional<std::string> AgentWorkspace;
};

class workSkillStore {
 public:
  ~workSkillStore();
  workSkillStore(const workSkillStore&) = delete;
  workSkillStore& operator=(const workSkillStore&) = delete;

  base::Status AttachRuntime(std::shared_ptr<const workSkillRuntimeRepos> runtime, bool watch);
  void StartWatching();
  // The run environment of the named skill, from the attached listing repository.
  std::optional<std::map<std::string, std::string>> skillRunEnv(const base::Context& ctx, const std::string& name);
  // The credential values of the skills as of the last refresh, for masking
  // them in command output.
  std::vector<std::string> heldSecretValues();
  base::Result<std::vector<WorkSkillRecord>> List(const base::Context& ctx, const WorkSkillQuery& query);
  // The record of id as List gives it; a removed one only with includeDeleted.
  base::Result<WorkSkillRecord> Find(const base::Context& ctx, const std::string& id, bool includeDeleted = false);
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

  // ---- credentials ----
  base::Result<std::vector<WorkSkillCredentialStatus>> ListCredentialStatus(const base::Context& ctx,
                                                                            const std::string& id);
  base::Status SetCredential(const base::Context& ctx, const std::string& id, const std::string& name,
                             const std::string& value);
  base::Status DeleteCredential(const base::Context& ctx, const std::string& id, const std::string& name);

  // ---- lifecycle ----
  // A skill that waits for the person's approval cannot be switched on; Approve does that.
  base::Status SetEnabled(const base::Context& ctx, const std::string& id, bool enabled);
  // The person approves a skill in a folder a model can write, as shown to
  // them (fingerprint, from its record), and switches it on; refused when the
  // folder changed since, or holds what cannot be fingerprinted.
  base::Status Approve(const base::Context& ctx, const std::string& id, const std::string& fingerprint);
  base::Result<WorkSkillRecord> Update(const base::Context& ctx, const std::string& id, const std::string& skill_md);
  // Moves the folder to the skill trash; the row, credentials and runtime stay.
  base::Status Remove(const base::Context& ctx, const std::string& id);
  base::Status Restore(const base::Context& ctx, const std::string& id);

  // ---- import ----
  base::Result<WorkSkillRecord> Import(const base::Context& ctx, const WorkSkillImportInput& input);

  // ---- runtimes ----
  base::Result<std::vector<WorkSkillRuntimeStatus>> ListRuntimeStatus(const base::Context& ctx,
                                                                      const std::string& id);
  // The status comes back with the error when there is one. Only a
  // preparation the user asked for runs package scripts.
  std::pair<WorkSkillRuntimeStatus, base::Status> PrepareRuntime(const base::Context& ctx, const std::string& id,
                                                                 SkillPreparation who);
  base::Status RemoveRuntime(const base::Context& ctx, const std::string& id);
  // What a refresh pushes into an attached agent: the configuration of each
  // config key and the names of disabled skills, in scan order.
  base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>> RuntimeConfigs(
      const base::Context& ctx);

 private:
  friend base::Result<std::shared_ptr<workSkillStore>> newWorkSkillStoreWithCacheAndSecrets(
      const std::string&, const std::string&, const std::string&, const std::string&,
      std::shared_ptr<workSkillSecretStore>, workSkillStoreOptions);
  workSkillStore() = default;

  base::Result<std::vector<WorkSkillRecord>> scanLocked(const base::Context& ctx, bool includeDeleted);
  base::Result<WorkSkillRecord> findLocked(const base::Context& ctx, const std::string& id, bool includeDeleted);
  base::Result<WorkSkillRecord> findPersistedLocked(const base::Context& ctx, const std::string& id,
                                                    bool includeDeleted);
  // Missing env without configured names; the runtime summary; bins a ready runtime provides.
  void completeRecordLocked(const base::Context& ctx, WorkSkillRecord& record);
  base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>> runtimeConfigsLocked(
      const base::Context& ctx);
  base::Status refreshRuntimeLocked(const base::Context& ctx);
  // Records the folder's present contents as approved, for a skill the person
  // put in place or edited through the panel.
  base::Status approveInPlaceLocked(const base::Context& ctx, const std::string& id);
  void startWatcherLocked();

  std::mutex mu_;  // guards every field below, the parts and every use of the database
  std::shared_ptr<db::Database> db_;
  std::string userID_;
  std::string workspaceRoot_;
  std::vector<workSkillRoot> roots_;
  std::vector<std::filesystem::path> gatedRoots_;  // roots inside the workspace
  SkillApprovals approvals_;                      // of the last scan, for the managed source
  std::shared_ptr<const workSkillRuntimeRepos> runtime_;
  std::vector<std::string> heldSecrets_;  // the configs' credential values, kept by refreshRuntimeLocked
  std::shared_ptr<workToolchainManager> toolchainMgr_;
  std::shared_ptr<skills::WatchService> watcher_;
  platform::FileBrowser browser_;

  // The parts, made once at opening; folders_ is shared by lifecycle_ and importer_.
  std::unique_ptr<workSkillFolders> folders_;
  std::unique_ptr<workSkillCredentials> credentials_;
  std::unique_ptr<workSkillRuntimes> runtimes_;
  std::unique_ptr<workSkillLifecycle> lifecycle_;
  std::unique_ptr<workSkillImporter> importer_;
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

}  // namespace brindell::service::work
