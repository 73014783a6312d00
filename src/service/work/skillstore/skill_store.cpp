/*
 * Keeps one user's Work skills: it finds them in root folders, joins each with its database row,
 * and hands the outcome to the repositories that serve skills to running tasks. scanLocked is the
 * centre; lookups go through findLocked, which scans again on every call, so answers follow the
 * disk and no cached list exists. Changes to a skill usually run findLocked, then a helper object
 * that does the work, then refreshRuntimeLocked, which pushes configs, approvals and disabled
 * names to the attached repositories. Methods ending in Locked expect the caller to hold mu_,
 * while the public ones take it. Slow work such as moving a folder, preparing a runtime or closing
 * the watcher runs with mu_ released. After Close, scans fail because db_ is gone.
 */
#include "service/work/skillstore/skill_store.h"

#include "base/crypto.h"
#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/paths.h"
#include "logger/logger.h"
#include "service/work/market/marrowick.h"
#include "service/work/skills/definition.h"
#include "service/work/skills/status.h"
#include "service/work/skillstore/marrowick_install.h"
#include "service/work/skillstore/source/bundled_skills.h"
#include "service/work/skillstore/source/skill_fingerprint.h"
#include "service/work/toolchains/skill_env.h"
#include "service/work/workspace/identity.h"
#include "service/work/workspace/store_open.h"
#include "service/work/workspace/work_folders.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace brindell::service::work {

namespace {

namespace fs = std::filesystem;
using db::Value;

// Run in order each time the database is opened, so each statement has to tolerate being repeated.
// CREATE TABLE IF NOT EXISTS leaves an existing table as it is: a column added to the text here
// reaches new databases only, which is why approved_fingerprint is added separately by
// AddApprovalColumn.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "CREATE TABLE IF NOT EXISTS work_skill_state (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, scope TEXT NOT NULL, "
    "workspace_root TEXT NOT NULL DEFAULT '', config_key TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT "
    "NULL DEFAULT '', original_path TEXT NOT NULL DEFAULT '', trash_path TEXT NOT NULL DEFAULT '', installed_source "
    "TEXT NOT NULL DEFAULT 'filesystem', enabled INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, updated_at "
    "INTEGER NOT NULL, deleted_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_work_skill_scope ON work_skill_state(user_id, scope, workspace_root, deleted_at, "
    "updated_at DESC)",
    "CREATE TABLE IF NOT EXISTS work_skill_credentials (skill_id TEXT NOT NULL, name TEXT NOT NULL, keyring_account "
    "TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY(skill_id, name))",
    "CREATE TABLE IF NOT EXISTS work_skill_runtime_state (skill_id TEXT PRIMARY KEY, status TEXT NOT NULL, "
    "missing_json TEXT NOT NULL DEFAULT '[]', last_error TEXT NOT NULL DEFAULT '', log TEXT NOT NULL DEFAULT '', "
    "prepared_at INTEGER, updated_at INTEGER NOT NULL)",
};

// scanLocked reads these columns by position, 0 for enabled up to 4 for approved_fingerprint, so a
// change of order must be made in both places.
constexpr std::string_view kSelectStateTimes =
    "SELECT enabled, created_at, updated_at, deleted_at, approved_fingerprint FROM work_skill_state WHERE id=? AND "
    "user_id=?";
constexpr std::string_view kSelectLiveIDs = "SELECT id FROM work_skill_state WHERE user_id=? AND deleted_at IS NULL";
// StateRecord and findPersistedLocked read this list by position, for example 7 for trash_path and
// 12 for deleted_at. A new column belongs at the end, or the indexes in both must shift.
#define WORK_SKILL_STATE_COLUMNS                                                                          \
  "id, config_key, name, description, scope, workspace_root, original_path, trash_path, installed_source, " \
  "enabled, created_at, updated_at, deleted_at"
constexpr std::string_view kSelectRemoved =
    "SELECT " WORK_SKILL_STATE_COLUMNS " FROM work_skill_state WHERE user_id=? AND deleted_at IS NOT NULL";
constexpr std::string_view kSelectPersisted =
    "SELECT " WORK_SKILL_STATE_COLUMNS " FROM work_skill_state WHERE id=? AND user_id=?";

constexpr auto kWatchDebounce = std::chrono::milliseconds(350);

// The state table holds times as nanoseconds since the Unix epoch; records carry them as local
// time.
base::Time LocalTime(std::int64_t ns) { return base::Time::FromUnixNano(ns).Local(); }

// The folder's modification time; now when it cannot be read.
base::Time FolderTime(const std::string& folder) {
  std::error_code ec;
  // The error_code overload keeps a vanished folder from throwing. File times count from the file
  // clock's own epoch, so they pass through to_sys before they can be compared with system time.
  const auto t = fs::last_write_time(folder, ec);
  if (ec) return base::Time::Now().Local();
  return base::Time::FromSystem(
             std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t)))
      .Local();
}

// Used for the key inside a skill's id and for search text, so " PDF " and "pdf" come out the
// same.
std::string LowerKey(std::string_view key) { return base::ToLowerASCII(base::TrimSpace(key)); }

// A record of what a row of WORK_SKILL_STATE_COLUMNS says; Path is where the skill lived.
WorkSkillRecord StateRecord(const db::Row& row) {
  // Copies the row and nothing else: no folder is read, and column 7, the trash path, is left for
  // the caller to fetch. Missing dependencies and runtime status are filled in later by
  // completeRecordLocked, where the caller runs it.
  WorkSkillRecord r;
  r.ID = row.Text(0);
  r.ConfigKey = row.Text(1);
  r.Name = row.Text(2);
  r.Description = row.Text(3);
  r.Scope = row.Text(4);
  r.WorkspaceRoot = row.Text(5);
  r.Path = row.Text(6);
  r.Source = row.Text(8);
  r.Enabled = row.Int(9) != 0;
  r.CreatedAt = LocalTime(row.Int(10));
  r.UpdatedAt = LocalTime(row.Int(11));
  // An empty DeletedAt is what marks a skill as live throughout this code, so a NULL must not turn
  // into a time of zero.
  if (!row.IsNull(12)) r.DeletedAt = LocalTime(row.Int(12));
  return r;
}

// Where a marketplace install came from, when its metadata file says; an
// unreadable file says nothing.
void ApplyMarketplaceMetadata(WorkSkillRecord& r) {
  auto meta = readSkillMarketplaceMetadata(r.Path);
  // Without a slug the record keeps the source it came with, either its scope from a scan or
  // installed_source from its row.
  if (!meta || meta->Slug.empty()) return;
  r.Source = kSkillSourceMarrowick;
  r.MarketplaceSlug = meta->Slug;
  r.Category = meta->Category;
  r.CategoryName = meta->CategoryName;
  r.Version = meta->Version;
  r.IconURL = meta->IconURL;
  r.Stars = meta->Stars;
  r.Downloads = meta->Downloads;
}

// Rows written before approvals existed get the column empty: such a skill
// in a folder a model can write waits for the person's approval.
base::Status AddApprovalColumn(db::Database& db) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the
  // present columns are looked up first. table_info gives one row per column, with the name at
  // index 1.
  auto columns = db.Query("PRAGMA table_info(work_skill_state)");
  if (!columns) return tl::unexpected(columns.error());
  for (const db::Row& c : *columns) {
    if (c.Text(1) == "approved_fingerprint") return base::Ok();
  }
  auto added = db.Exec("ALTER TABLE work_skill_state ADD COLUMN approved_fingerprint TEXT NOT NULL DEFAULT ''");
  if (!added) return tl::unexpected(added.error());
  return base::Ok();
}

// True iff path lies inside root, both made canonical.
bool InsideFolder(const std::string& path, const std::string& root) {
  // Compares whole path components, not characters: /a/work-old is not inside /a/work, while
  // /a/work itself and /a/work/skills are. weakly_canonical resolves links in the part that exists
  // and accepts a tail that does not, so a skills folder not made yet can be tested too.
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    // A root written with a trailing slash ends in an empty component, which has no counterpart to
    // match in path.
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

bool MissingCounts(const skills::StatusRequirements& m) {
  return !m.OS.empty() || !m.Bins.empty() || !m.AnyBins.empty() || !m.Env.empty() || !m.Config.empty();
}

}  // namespace

// The id is computed, not stored first, so a skill on disk has the same id in every scan even
// before it has a row. User "u1", scope "user", no workspace and key " PDF " hash the text
// "u1\nuser\n\npdf"; the first 24 hex digits after "skill-" make an id of 30 characters. Changing
// the separator, the order or the lowercasing would cut existing rows, credentials and runtime
// records off from their skills.
std::string workSkillID(std::string_view user_id, std::string_view scope, std::string_view workspace_root,
                        std::string_view config_key) {
  const std::string joined = std::string(user_id) + "\n" + std::string(scope) + "\n" + std::string(workspace_root) +
                             "\n" + LowerKey(config_key);
  return "skill-" + base::Sha256Hex(joined).substr(0, 24);
}

// Builds the store in dependency order: folders, bundled skills, roots, database, gated roots,
// then the helpers that share the database. A failure in folders, bundled skills or database
// returns before any helper is made. The runtime is not attached here; until AttachRuntime runs,
// refreshes do nothing and no watcher can start.
base::Result<std::shared_ptr<workSkillStore>> newWorkSkillStoreWithCacheAndSecrets(
    const std::string& data_dir, const std::string& cache_dir, const std::string& user_id,
    const std::string& workspace_root, std::shared_ptr<workSkillSecretStore> secrets, workSkillStoreOptions options) {
  const std::string data(base::TrimSpace(data_dir));
  const std::string user(base::TrimSpace(user_id));
  if (data.empty() || user.empty()) return base::Err("work skill data directory and user id are required");
  if (!secrets) return base::Err("work skill secret store is required");

  // Ours, beside the workspace and never in it: a command cannot rewrite the
  // skills and records that later turns load.
  const std::string work_dir = workStoreDir(data);
  const std::string user_root = config::JoinPath(work_dir, "skills");
  // The outer folder is made first with access for its owner alone, so the looser mode of the
  // skills folder inside it opens nothing to other accounts on systems with POSIX permissions.
  if (auto st = base::MakeDirs(work_dir, 0700); !st) return base::WrapErr(st.error(), "create user skill dir: {}");
  if (auto st = base::MakeDirs(user_root, 0750); !st) return base::WrapErr(st.error(), "create user skill dir: {}");
  auto bundled = materializeBundledWorkSkills(work_dir);
  if (!bundled) return base::WrapErr(bundled.error(), "prepare bundled Work skills: {}");

  std::shared_ptr<workSkillStore> store(new workSkillStore());
  // The order of roots_ is the order of precedence. With a workspace inserted at the front below,
  // it is workspace, user, bundled: a "pdf" skill in all three folders is listed three times, and
  // the user and bundled ones are marked as shadowed by the workspace one.
  store->roots_ = {{kSkillScopeUser, user_root, false}, {kSkillScopeBundled, bundled->string(), true}};
  store->workspaceRoot_ = normalizeWorkspaceRoot(workspace_root);
  // The workspace's skill folder is the person's: read when it is there,
  // made only by an import into it.
  if (!store->workspaceRoot_.empty()) {
    const std::string ws_root = config::JoinPath(store->workspaceRoot_, "skills");
    store->roots_.insert(store->roots_.begin(), {kSkillScopeWorkspace, ws_root, false});
  }
  const std::string db_path = config::ToSlash(config::JoinPath(work_dir, kWorkSkillsDBFile));
  std::function<base::Result<std::shared_ptr<db::Database>>()> open =
      [&]() -> base::Result<std::shared_ptr<db::Database>> {
    // Each failure after this point closes the handle before returning, so workOpenStore, which
    // receives this function, never gets an error while a half-prepared database stays open.
    auto handle = db::Database::Open(db_path);
    if (!handle) return tl::unexpected(handle.error());
    for (const char* statement : kSchema) {
      if (auto rows = (*handle)->Query(statement); !rows) {
        (void)(*handle)->Close();
        return base::WrapErr(rows.error(), "init work skill db: {}");
      }
    }
    if (auto st = AddApprovalColumn(**handle); !st) {
      (void)(*handle)->Close();
      return base::WrapErr(st.error(), "init work skill db: {}");
    }
    return handle;
  };
  auto handle = workOpenStore(db_path, "the skills' settings, credentials and runtime records", open);
  if (!handle) return tl::unexpected(handle.error());
  // The skill folders inside the agent's workspace are the model's to write
  // (its file tools and commands work there): what lies in them waits for the
  // person. With no workspace root set that is the default work folder.
  const std::string agent_ws = options.AgentWorkspace ? *options.AgentWorkspace
                               : !store->workspaceRoot_.empty() ? store->workspaceRoot_
                                                                : defaultWorkRoot(data);
  // An AgentWorkspace that is given wins over the other two choices even when it is blank, and a
  // blank one gates no root in this step. Otherwise the store's workspace root is used, and with
  // none set, the default work folder.
  if (!base::IsBlank(agent_ws)) {
    for (const workSkillRoot& root : store->roots_) {
      // Bundled skills are left out even if their folder lies inside the agent's workspace, so
      // they do not wait for approval on account of this check.
      if (!root.bundled && InsideFolder(root.path, agent_ws)) store->gatedRoots_.push_back(root.path);
    }
  }
  // The skills the move out of the default workspace brought came from a
  // folder a model could write: they wait for the person as well. When the
  // record of them cannot be read, every skill of the user's waits.
  if (auto awaiting = workSkillsAwaitingApproval(data)) {
    store->gatedRoots_.insert(store->gatedRoots_.end(), awaiting->begin(), awaiting->end());
  } else {
    logger::Warnf("work: {}; every user skill waits for the person's approval", awaiting.error().message());
    store->gatedRoots_.push_back(user_root);
  }
  store->db_ = *handle;
  store->userID_ = user;
  // A manager passed in is used as it is, and Toolchains is then ignored. It has to be set before
  // runtimes_, which is built with it; likewise folders_ must exist before lifecycle_ and
  // importer_, which are given *folders_.
  store->toolchainMgr_ = options.ToolchainManager
                             ? std::move(options.ToolchainManager)
                             : newWorkToolchainManager(data, cache_dir, std::move(options.Toolchains));
  store->browser_ = platform::FileBrowser(std::move(options.Launcher));
  store->folders_ = std::make_unique<workSkillFolders>(data, std::move(options.Moves));
  store->credentials_ = std::make_unique<workSkillCredentials>(store->db_, user, std::move(secrets));
  store->runtimes_ = std::make_unique<workSkillRuntimes>(store->db_, db_path, store->toolchainMgr_);
  store->lifecycle_ = std::make_unique<workSkillLifecycle>(store->db_, user, *store->folders_);
  store->importer_ = std::make_unique<workSkillImporter>(store->db_, data, user, store->workspaceRoot_, store->roots_,
                                                         *store->folders_);
  return store;
}

workSkillStore::~workSkillStore() { (void)Close(); }

// Reduces what a record still misses by what the user has already supplied. If the credential
// names cannot be read, the environment variables simply stay listed as missing and the scan goes
// on.
void workSkillStore::completeRecordLocked(const base::Context& ctx, WorkSkillRecord& record) {
  if (auto names = credentials_->ConfiguredNames(record.ID)) {
    std::erase_if(record.Missing.Env, [&](const std::string& n) { return names->count(n) > 0; });
  }
  // Has to come before the check below, which reads the RuntimeStatus of the record. Only a ready
  // runtime counts as providing programs; one that is being prepared or has failed leaves Bins and
  // AnyBins untouched.
  runtimes_->ApplySummary(ctx, record);
  if (record.RuntimeStatus == kRuntimeReady) {
    record.Missing.Bins = withoutRuntimeProvidedBins(record.Missing.Bins, record.Runtime);
    record.Missing.AnyBins = withoutRuntimeProvidedAnyBins(record.Missing.AnyBins, record.Runtime);
  }
}

// Gathers records from three sources in turn: the skill folders, live rows whose skill was not met
// there, and, on request, removed rows. The set of seen ids keeps a skill from appearing twice. As
// a side effect a successful scan replaces approvals_, which refreshRuntimeLocked then hands on.
base::Result<std::vector<WorkSkillRecord>> workSkillStore::scanLocked(const base::Context& ctx,
                                                                      bool includeDeleted) {
  if (!db_) return base::Err("work skill store is closed");
  std::vector<WorkSkillRecord> out;
  std::set<std::string> seen;
  SkillApprovals approvals;
  approvals.roots.assign(gatedRoots_.begin(), gatedRoots_.end());
  for (const workSkillRoot& root : roots_) {
    // A root that cannot be read fails the whole scan. Skipping it would make its skills look
    // absent to the callers.
    auto report = skills::BuildStatus({fs::path(root.path)});
    if (!report) return tl::unexpected(report.error());
    // Only workspace skills have the workspace in their id. A user or bundled skill hashes an
    // empty root, so its settings are shared by all of this user's workspaces.
    const std::string ws = root.scope == kSkillScopeWorkspace ? workspaceRoot_ : std::string();
    for (const skills::StatusEntry& e : report->Skills) {
      std::string key(base::TrimSpace(e.ConfigKey));
      if (key.empty()) key = e.Name;
      WorkSkillRecord r;
      r.ID = workSkillID(userID_, root.scope, ws, key);
      r.ConfigKey = key;
      r.Name = e.Name;
      r.Description = e.Description;
      r.Scope = r.Source = root.scope;
      r.WorkspaceRoot = ws;
      r.Path = e.BaseDir;
      r.Eligible = e.Eligible;
      r.Bundled = root.bundled;
      r.Requirements = e.Requirements;
      r.Missing = e.Missing;
      r.PrimaryEnv = e.PrimaryEnv;
      r.Homepage = e.Homepage;
      // Joins the runtime the skill declares, or that its folder suggests, with what its
      // requirements imply. This must be settled before completeRecordLocked, which uses r.Runtime
      // to decide which programs are provided.
      r.Runtime = inferRuntimeSpecFromRequirements(detectWorkSkillRuntimeSpec(r.Path, e.Runtime), e.Requirements);
      r.CreatedAt = r.UpdatedAt = FolderTime(r.Path);
      ApplyMarketplaceMetadata(r);
      auto rows = db_->Query(kSelectStateTimes, {r.ID, userID_});
      if (!rows) return tl::unexpected(rows.error());
      // A skill with no row keeps the record's default for Enabled and the folder's time for both
      // dates. A row marked as deleted whose folder is still in a root gives a record with
      // DeletedAt set even when includeDeleted is false, so callers that want live skills check
      // that field.
      if (!rows->empty()) {
        const db::Row& row = rows->front();
        r.Enabled = row.Int(0) != 0;
        r.CreatedAt = LocalTime(row.Int(1));
        r.UpdatedAt = LocalTime(row.Int(2));
        if (!row.IsNull(3)) r.DeletedAt = LocalTime(row.Int(3));
      }
      // The stored fingerprint must equal the one computed now. No row, an empty column, a folder
      // that cannot be fingerprinted or a single difference each leave the skill waiting. For
      // example, stored "ab12" against a current "ab12" passes, and against "cd34" does not.
      if (SkillFolderGated(r.Path, approvals.roots)) {
        const std::string approved = rows->empty() ? std::string() : rows->front().Text(4);
        // Kept even when it no longer matches the folder: the repository receives the approved
        // value with the gated roots and can compare contents for itself.
        if (!approved.empty()) approvals.approved[SkillApprovalKey(r.Path)] = approved;
        auto now = SkillFolderFingerprint(r.Path);
        if (now) r.Fingerprint = *now;
        r.NeedsApproval = approved.empty() || !now || *now != approved;
        // Changes the record only. The enabled value in the row stays as the user left it.
        if (r.NeedsApproval) r.Enabled = false;
      }
      completeRecordLocked(ctx, r);
      seen.insert(r.ID);
      out.push_back(std::move(r));
    }
  }

  // Rows of skills found in no root, such as those of another workspace.
  auto live = db_->Query(kSelectLiveIDs, {userID_});
  if (!live) return tl::unexpected(live.error());
  for (const db::Row& row : *live) {
    const std::string id = row.Text(0);
    if (seen.count(id)) continue;
    // Failures are dropped on purpose: a row whose folder has disappeared is left out of the list
    // instead of failing the scan.
    if (auto r = findPersistedLocked(ctx, id, false)) {
      seen.insert(id);
      out.push_back(std::move(*r));
    }
  }

  // Removed skills are listed from their rows alone, so Path is the place they were removed from,
  // not the trash folder, and missing dependencies and runtime status are not worked out.
  if (includeDeleted) {
    auto removed = db_->Query(kSelectRemoved, {userID_});
    if (!removed) return tl::unexpected(removed.error());
    for (const db::Row& row : *removed) {
      if (seen.count(row.Text(0))) continue;
      WorkSkillRecord r = StateRecord(row);
      seen.insert(r.ID);
      out.push_back(std::move(r));
    }
  }

  // Earlier roots win; a removed skill shadows nothing.
  std::map<std::string, std::string> claimed;
  // Must run before the sort, while records still stand in root order. emplace keeps the first id
  // for a key: if the workspace has "PDF" and the user folder "pdf", the second finds the key
  // taken and its ShadowedBy becomes the workspace skill's id. Records added from rows come after
  // those from roots and so lose to them.
  for (WorkSkillRecord& r : out) {
    if (r.DeletedAt) continue;
    auto [it, fresh] = claimed.emplace(base::ToLowerASCII(r.ConfigKey), r.ID);
    if (!fresh) r.ShadowedBy = it->second;
  }
  // Live skills first, then by name without regard to case. The sort is stable, so skills of the
  // same name keep their root order, which runtimeConfigsLocked relies on when it takes the first
  // record for a key.
  std::stable_sort(out.begin(), out.end(), [](const WorkSkillRecord& a, const WorkSkillRecord& b) {
    if (a.DeletedAt.has_value() != b.DeletedAt.has_value()) return !a.DeletedAt.has_value();
    return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
  });
  // Replaced only once the whole scan has succeeded; a failed one leaves the previous approvals in
  // force.
  approvals_ = std::move(approvals);
  return out;
}

// Builds a record from a row and the folder it names, for skills outside the current roots. It
// does not test db_ itself: both callers get here only after scanLocked has found the store open.
base::Result<WorkSkillRecord> workSkillStore::findPersistedLocked(const base::Context& ctx, const std::string& id,
                                                                  bool includeDeleted) {
  auto rows = db_->Query(kSelectPersisted, {base::TrimmedCopy(id), userID_});
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) return base::Err(db::ErrNoRows());
  const db::Row& row = rows->front();
  // A removed skill is reported just like an unknown id unless the caller asks for removed ones.
  if (!row.IsNull(12) && !includeDeleted) return base::Err(db::ErrNoRows());
  WorkSkillRecord r = StateRecord(row);
  // No eligibility check is run for a folder outside the roots, so the record is taken to be
  // eligible.
  r.Eligible = true;
  r.Path = base::TrimmedCopy(r.Path);
  // After a removal the files lie in the trash, so that is the folder to read from; the original
  // path would fail the directory check below.
  if (r.DeletedAt && !base::IsBlank(row.Text(7))) r.Path = base::TrimmedCopy(row.Text(7));
  if (r.Path.empty()) return base::Err("persisted Work skill has no path");
  std::error_code ec;
  if (!fs::is_directory(r.Path, ec)) return base::Err("persisted Work skill directory is missing");
  // The file's values take precedence over the row, which may hold an older name or description.
  // If SKILL.md cannot be read or parsed, the record keeps what the row says.
  if (auto text = base::ReadFile(fs::path(r.Path) / "SKILL.md")) {
    if (auto def = skills::ParseDefinition(*text)) {
      if (!base::IsBlank(def->Name)) r.Name = def->Name;
      if (!base::IsBlank(def->Description)) r.Description = def->Description;
      r.PrimaryEnv = def->PrimaryEnv;
      r.Homepage = def->Homepage;
      r.Requirements = def->Requirements;
      r.Runtime = inferRuntimeSpecFromRequirements(def->Runtime, def->Requirements);
    }
  }
  ApplyMarketplaceMetadata(r);
  completeRecordLocked(ctx, r);
  return r;
}

// Scans everything and picks one record, so the result has the same shadowing and approval state
// that a listing shows. Any failure of the fallback, such as a missing folder, comes back as the
// not-found error, while a failed scan keeps its own error.
base::Result<WorkSkillRecord> workSkillStore::findLocked(const base::Context& ctx, const std::string& id,
                                                         bool includeDeleted) {
  auto records = scanLocked(ctx, includeDeleted);
  if (!records) return tl::unexpected(records.error());
  const std::string want = base::TrimmedCopy(id);
  for (WorkSkillRecord& r : *records) {
    if (r.ID == want) return std::move(r);
  }
  if (auto r = findPersistedLocked(ctx, want, includeDeleted)) return r;
  return base::Err(base::Error("Work skill not found", std::string(base::kRequestNotFoundCode)));
}

base::Result<WorkSkillRecord> workSkillStore::Find(const base::Context& ctx, const std::string& id,
                                                   bool includeDeleted) {
  std::lock_guard lock(mu_);
  return findLocked(ctx, id, includeDeleted);
}

base::Result<std::vector<WorkSkillRecord>> workSkillStore::List(const base::Context& ctx, const WorkSkillQuery& q) {
  std::lock_guard lock(mu_);
  // Asking for status "deleted" or "all" is enough to bring in removed skills, without setting
  // IncludeDeleted as well.
  const bool with_removed = q.IncludeDeleted || q.Status == "deleted" || q.Status == "all";
  auto records = scanLocked(ctx, with_removed);
  if (!records) return records;
  const std::string text = LowerKey(q.Query);
  std::vector<WorkSkillRecord> out;
  // A record must pass every filter. An empty scope or category, like "all", lets everything
  // through, and a status or dependency word not tested here filters nothing. The search text is
  // matched as one substring, so "pdf tools" finds those words only side by side.
  for (WorkSkillRecord& r : *records) {
    if (!q.Scope.empty() && q.Scope != "all" && q.Scope != r.Scope) continue;
    if (q.Status == "active" && r.DeletedAt) continue;
    if (q.Status == "deleted" && !r.DeletedAt) continue;
    if (q.Dependency == "missing" && !MissingCounts(r.Missing)) continue;
    if (q.Dependency == "ready" && MissingCounts(r.Missing)) continue;
    if (!q.Category.empty() && q.Category != "all" && q.Category != r.Category) continue;
    if (!text.empty() &&
        !base::Contains(base::ToLowerASCII(r.Name + " " + r.Description + " " + r.ConfigKey), text)) {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The status comes beside the detail because a failure to read credentials still returns the
// record and its text; with the earlier failures the detail is empty.
std::pair<WorkSkillDetail, base::Status> workSkillStore::Get(const base::Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, true);
  if (!record) return {{}, tl::unexpected(record.error())};
  WorkSkillDetail detail;
  detail.Record = std::move(*record);
  // A removed record carries its original path, where the files no longer are, so no text is read
  // for it.
  if (!detail.Record.DeletedAt) {
    auto text = base::ReadFile(fs::path(detail.Record.Path) / "SKILL.md");
    if (text) {
      detail.SkillMD = std::move(*text);
    } else if (!detail.Record.Bundled) {
      return {{}, tl::unexpected(text.error())};
    }
  }
  auto credentials = credentials_->Statuses(detail.Record);
  if (!credentials) return {std::move(detail), tl::unexpected(credentials.error())};
  detail.Credentials = std::move(*credentials);
  return {std::move(detail), base::Ok()};
}

// Only the lookup runs under the lock. The path is copied out so that a slow file browser does not
// hold up other calls to the store.
base::Status workSkillStore::OpenDirectory(const base::Context& ctx, const std::string& id) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto record = findLocked(ctx, id, false);
    if (!record) return tl::unexpected(record.error());
    path = record->Path;
  }
  if (path.empty()) return base::Err("skill directory is unavailable");
  if (auto st = browser_.OpenFolder(path); !st) return base::WrapErr(st.error(), "open skill directory: {}");
  return base::Ok();
}

base::Status workSkillStore::AttachRuntime(std::shared_ptr<const workSkillRuntimeRepos> runtime, bool watch) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(runtime);
  if (runtime_ && runtime_->SkillsRepo && runtime_->SkillRepo) {
    // The provider is kept by SkillsRepo, so holding the other repository weakly avoids prolonging
    // its life. Once that repository is gone, the provider answers with no environment instead of
    // an error.
    std::weak_ptr<skills::FileRepository> repo = runtime_->SkillRepo;
    runtime_->SkillsRepo->SetRunEnvProvider(
        [repo](const base::Context& ctx, const std::string& name) -> base::Result<std::optional<SkillEnv>> {
          auto r = repo.lock();
          if (!r) return std::optional<SkillEnv>();
          return r->SkillRunEnv(ctx, name);
        });
  }
  // The repositories are filled before watching starts. If this refresh fails, the runtime remains
  // attached but no watcher is started, and a later Refresh can try again.
  if (auto st = refreshRuntimeLocked(base::Context()); !st) return st;
  if (watch && runtime_ && runtime_->SkillRepo) startWatcherLocked();
  return base::Ok();
}

base::Status workSkillStore::Refresh(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return refreshRuntimeLocked(ctx);
}

base::Status workSkillStore::refreshRuntimeLocked(const base::Context& ctx) {
  if (!runtime_) return base::Ok();
  // This comes first because building the configs runs a scan, and the scan renews the approvals_
  // passed on below. Swapping the steps would send the approvals of the previous scan.
  auto configs = runtimeConfigsLocked(ctx);
  if (!configs) return tl::unexpected(configs.error());
  // Cleared only after the new configs are ready, so a failed scan keeps the previous list of held
  // values. Blank values are skipped, since a blank string would match nearly anywhere in a text
  // searched for secrets.
  heldSecrets_.clear();
  for (const auto& [name, config] : configs->first) {
    if (!base::IsBlank(config.APIKey)) heldSecrets_.push_back(config.APIKey);
    for (const auto& [key, value] : config.Env) {
      if (!base::IsBlank(value)) heldSecrets_.push_back(value);
    }
  }
  if (runtime_->SkillsRepo) {
    // The gate goes first, so a skill the rescan finds is never served ungated.
    runtime_->SkillsRepo->SetApprovals(approvals_);
    runtime_->SkillsRepo->SetDisabled(configs->second);
    if (auto st = runtime_->SkillsRepo->Refresh(); !st) return st;
  }
  // Comes after SkillsRepo, and an error from that one returns before reaching here, so this
  // repository then keeps its earlier configs.
  if (runtime_->SkillRepo) {
    runtime_->SkillRepo->SetSkillConfigs(configs->first);
    if (auto st = runtime_->SkillRepo->Refresh(); !st) return st;
  }
  return base::Ok();
}

void workSkillStore::StartWatching() {
  std::lock_guard lock(mu_);
  startWatcherLocked();
}

bool workSkillStore::watching() {
  std::lock_guard lock(mu_);
  return watcher_ != nullptr;
}

void workSkillStore::startWatcherLocked() {
  // Callers may call this at any time: it does nothing if a watcher exists, no repository is
  // attached or the store is closed. The db_ test matters to Remove, which may try to restart
  // watching after another thread has closed the store.
  if (watcher_ || !runtime_ || !runtime_->SkillRepo || !db_) return;
  std::vector<std::string> folders;
  for (const workSkillRoot& root : roots_) folders.push_back(root.path);
  skills::WatchConfig cfg{.Enabled = true, .Debounce = kWatchDebounce, .WatchBundled = false, .BundledRoot = {}};
  // Close stops the watcher before the store goes, so the hook never outlives it.
  cfg.OnRefresh = [this]() -> base::Status {
    // The hook runs on the watcher's behalf and needs mu_, so whoever closes the watcher while
    // holding mu_ could wait forever for a hook that is waiting for the lock. Close and Remove
    // therefore both let go of it first.
    std::lock_guard lock(mu_);
    return refreshRuntimeLocked(base::Context());
  };
  watcher_ = skills::WatchService::New(runtime_->SkillRepo, folders, std::move(cfg));
}

std::optional<std::map<std::string, std::string>> workSkillStore::skillRunEnv(const base::Context& ctx,
                                                                               const std::string& name) {
  // The shared pointer is copied under the lock and used after it, so the repository stays alive
  // during the call even if AttachRuntime replaces it meanwhile.
  std::shared_ptr<const workSkillRuntimeRepos> runtime;
  {
    std::lock_guard lock(mu_);
    runtime = runtime_;
  }
  if (!runtime || !runtime->SkillRepo) return std::nullopt;
  return runtime->SkillRepo->SkillRunEnv(ctx, name);
}

// Returns a copy of the secrets gathered by the last refresh that got as far as collecting them; a
// credential changed since then shows up after the next one.
std::vector<std::string> workSkillStore::heldSecretValues() {
  std::lock_guard lock(mu_);
  return heldSecrets_;
}

base::Status workSkillStore::Close() {
  std::shared_ptr<skills::WatchService> watcher;
  {
    std::lock_guard lock(mu_);
    // Taking the watcher out of the member under the lock means that two threads closing at once
    // cannot both close it.
    watcher = std::move(watcher_);
    watcher_.reset();
  }
  // Closing waits for a running hook, which takes mu_.
  if (watcher) (void)watcher->Close();
  std::lock_guard lock(mu_);
  // A second call ends here with success, which lets the destructor call Close after an explicit
  // one.
  if (!db_) return base::Ok();
  auto st = db_->Close();
  // From here on scanLocked reports the store as closed. The helpers were built with the same
  // database handle, so they are closed as well, whether or not closing the database succeeded;
  // its status is returned last.
  db_.reset();
  credentials_->Close();
  runtimes_->Close();
  lifecycle_->Close();
  importer_->Close();
  return st;
}

// ---- credentials ----

base::Result<std::vector<WorkSkillCredentialStatus>> workSkillStore::ListCredentialStatus(const base::Context& ctx,
                                                                                          const std::string& id) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  return credentials_->Statuses(*record);
}

base::Status workSkillStore::SetCredential(const base::Context& ctx, const std::string& id, const std::string& name,
                                           const std::string& value) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  // The refresh follows only a stored change. If the refresh then fails, its error is returned
  // although the credential is already saved.
  if (auto st = credentials_->Set(*record, name, value); !st) return st;
  return refreshRuntimeLocked(ctx);
}

base::Status workSkillStore::DeleteCredential(const base::Context& ctx, const std::string& id,
                                              const std::string& name) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (auto st = credentials_->Delete(*record, name); !st) return st;
  return refreshRuntimeLocked(ctx);
}

// ---- lifecycle ----

base::Status workSkillStore::SetEnabled(const base::Context& ctx, const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  // Only turning a skill on is refused; one that waits for approval can still be switched off.
  if (enabled && record->NeedsApproval) {
    return base::Err("skill {} needs your approval of its current contents first", base::Quote(record->Name));
  }
  if (auto st = lifecycle_->SetEnabled(*record, enabled); !st) return st;
  return refreshRuntimeLocked(ctx);
}

// Records approval of exact contents. The fingerprint is the one the caller was shown in the
// record, and it is compared with one computed afresh here, so approval cannot land on contents
// the person has not seen.
base::Status workSkillStore::Approve(const base::Context& ctx, const std::string& id, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (!SkillFolderGated(record->Path, gatedRoots_)) {
    return base::Err("skill {} needs no approval", base::Quote(record->Name));
  }
  auto now = SkillFolderFingerprint(record->Path);
  if (!now) return base::WrapErr(now.error(), "skill cannot be approved: {}");
  // What the person looked at is what they approve: a change since then
  // (by a model's command, say) asks them to look again.
  if (base::TrimSpace(fingerprint) != *now) {
    return base::Err("skill {} changed since it was shown; look at it again before approving",
                     base::Quote(record->Name));
  }
  if (auto st = lifecycle_->Approve(*record, *now, true); !st) return st;
  return refreshRuntimeLocked(ctx);
}

// Approves whatever the folder holds now, without a fingerprint from the caller, so it suits only
// changes the person has just made through this store. It does not refresh the repositories;
// Update and Import do that afterwards.
base::Status workSkillStore::approveInPlaceLocked(const base::Context& ctx, const std::string& id) {
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (!SkillFolderGated(record->Path, gatedRoots_)) return base::Ok();
  auto now = SkillFolderFingerprint(record->Path);
  if (!now) return base::Ok();  // it stays waiting; the page says so
  return lifecycle_->Approve(*record, *now, false);
}

base::Result<WorkSkillRecord> workSkillStore::Update(const base::Context& ctx, const std::string& id,
                                                     const std::string& skill_md) {
  std::lock_guard lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  if (auto st = lifecycle_->Update(*record, skill_md); !st) return tl::unexpected(st.error());
  // The person's own edit of an approved skill keeps it approved.
  if (!record->NeedsApproval) {
    if (auto st = approveInPlaceLocked(ctx, record->ID); !st) return tl::unexpected(st.error());
  }
  if (auto st = refreshRuntimeLocked(ctx); !st) return tl::unexpected(st.error());
  // Looked up again so that the caller gets the new name, fingerprint and dates rather than the
  // record from before the edit.
  return findLocked(ctx, record->ID, false);
}

// Moves the skill's folder to the trash and then marks its row. The lock is released twice, once
// to close the watcher and once for the move, so whatever was read before either gap may be out of
// date after it.
base::Status workSkillStore::Remove(const base::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  auto record = findLocked(ctx, id, false);
  if (!record) return tl::unexpected(record.error());
  // Tested before the watcher is touched, so a refused request leaves watching undisturbed.
  if (record->Bundled) return base::Err("bundled skills cannot be removed");

  // The watcher's refresh takes this lock, so it is closed without it.
  std::shared_ptr<skills::WatchService> watcher = std::move(watcher_);
  const bool was_watching = watcher != nullptr;
  if (watcher) {
    lock.unlock();
    (void)watcher->Close();
    watcher.reset();
    lock.lock();
  }
  auto result = [&]() -> base::Status {
    // Another call may have changed or removed the skill while the lock was free, so it is looked
    // up and checked again. This assigns the outer record, not a new one.
    record = findLocked(ctx, id, false);
    if (!record) return tl::unexpected(record.error());
    if (record->Bundled) return base::Err("bundled skills cannot be removed");
    // One moment serves both the place in the trash and the row's removal, so the two agree.
    const std::int64_t now = base::Time::Now().UnixNano();
    auto trash = lifecycle_->TrashPlace(*record, now);
    if (!trash) return tl::unexpected(trash.error());

    // Retries can take a while, and other calls may use the store meanwhile. The lock is taken
    // again straight after, before the result is examined, because the rest of the function and
    // the restart of the watcher expect it held.
    lock.unlock();
    base::Status moved = folders_->MoveWithRetry(record->Path, *trash);
    lock.lock();
    if (!moved) {
      return base::WrapErr(moved.error(), "remove skill directory: {}; close any running task using this skill and retry");
    }
    // The row is marked only after the folder has really moved, so a failed move leaves the skill
    // listed as live.
    if (auto st = lifecycle_->RecordRemoved(*record, *trash, now); !st) return st;
    return refreshRuntimeLocked(ctx);
  }();
  // Runs whether the removal worked or not, which is why the steps above sit in a lambda whose
  // early returns all lead here.
  if (was_watching) startWatcherLocked();
  return result;
}

base::Status workSkillStore::Restore(const base::Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  // Takes the id as given, with no findLocked before it, so finding the removed skill is left to
  // the lifecycle helper.
  if (auto st = lifecycle_->Restore(id); !st) return st;
  return refreshRuntimeLocked(ctx);
}

// ---- import ----

base::Result<WorkSkillRecord> workSkillStore::Import(const base::Context& ctx, const WorkSkillImportInput& input) {
  std::lock_guard lock(mu_);
  // The importer calls back to learn whether a live skill already has the id it wants. The
  // callback scans without locking because Import already holds mu_, and a removed skill counts as
  // absent.
  auto id = importer_->Import(input, [&](const std::string& want) -> base::Result<std::optional<WorkSkillRecord>> {
    auto present = scanLocked(ctx, false);
    if (!present) return tl::unexpected(present.error());
    std::optional<WorkSkillRecord> found;
    for (WorkSkillRecord& r : *present) {
      if (r.ID == want && !r.DeletedAt) found = std::move(r);
    }
    return found;
  });
  if (!id) return tl::unexpected(id.error());
  // The person put this one in place through the panel.
  if (auto st = approveInPlaceLocked(ctx, *id); !st) return tl::unexpected(st.error());
  if (auto refreshed = refreshRuntimeLocked(ctx); !refreshed) return tl::unexpected(refreshed.error());
  return findLocked(ctx, *id, false);
}

// ---- runtimes ----

base::Result<std::vector<WorkSkillRuntimeStatus>> workSkillStore::ListRuntimeStatus(const base::Context& ctx,
                                                                                    const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<WorkSkillRuntimeStatus> out;
  // A blank id asks for all skills found by a scan; with an id given, an unknown one is an error
  // and not an empty list.
  if (!base::IsBlank(id)) {
    auto record = findLocked(ctx, id, false);
    if (!record) return tl::unexpected(record.error());
    out.push_back(runtimes_->Status(ctx, *record));
    return out;
  }
  auto records = scanLocked(ctx, false);
  if (!records) return tl::unexpected(records.error());
  for (const WorkSkillRecord& r : *records) out.push_back(runtimes_->Status(ctx, r));
  return out;
}

// Works in three stages: look the skill up, prepare it with mu_ free, then store the outcome. The
// turn is always taken while mu_ is not held, since its holder needs mu_ to finish; waiting for a
// turn under the lock would deadlock the two.
std::pair<WorkSkillRuntimeStatus, base::Status> workSkillStore::PrepareRuntime(const base::Context& ctx,
                                                                             const std::string& id,
                                                                             SkillPreparation who) {
  WorkSkillRecord record;
  {
    std::lock_guard lock(mu_);
    auto found = findLocked(ctx, id, false);
    if (!found) return {{}, tl::unexpected(found.error())};
    record = std::move(*found);
  }
  // A second preparation or a removal of this skill waits here for the first.
  std::shared_ptr<void> turn = runtimes_->TakeTurn(record.ID, true);
  {
    std::lock_guard lock(mu_);
    (void)runtimes_->Save(
        {.SkillID = record.ID, .SkillName = record.Name, .Status = kRuntimePreparing, .Spec = record.Runtime});
  }
  // May run long, so it happens outside mu_ with the status "preparing" already saved for other
  // callers to see. It works on the copy of the record made above.
  WorkSkillRuntimeStatus st = toolchainMgr_->PrepareSkill(ctx, record, record.Runtime, who);

  std::lock_guard lock(mu_);
  if (auto saved = runtimes_->Save(st); !saved) return {st, saved};
  // A runtime the repositories could not take in is of no use to tasks, so a ready result is
  // turned into a failed one and saved again. If the preparation did not end ready, the refresh
  // error is dropped and the preparation's own status decides the answer.
  if (auto refreshed = refreshRuntimeLocked(ctx); !refreshed && st.Status == kRuntimeReady) {
    st.Status = kRuntimeFailed;
    st.LastError = refreshed.error().message();
    (void)runtimes_->Save(st);
    return {st, refreshed};
  }
  // A failed preparation is both a status and an error, with LastError as its message; any other
  // status is returned with success.
  if (st.Status == kRuntimeFailed) return {st, base::Err(base::Error(st.LastError))};
  return {st, base::Ok()};
}

base::Status workSkillStore::RemoveRuntime(const base::Context& ctx, const std::string& id) {
  std::string skill_id;
  {
    std::lock_guard lock(mu_);
    // Removed skills are included, so the environment left by one can still be cleared away.
    auto found = findLocked(ctx, id, true);
    if (!found) return tl::unexpected(found.error());
    skill_id = found->ID;
  }
  std::shared_ptr<void> turn = runtimes_->TakeTurn(skill_id, false);
  // The environment goes before its record. If deleting it fails, the record stays and the removal
  // can be asked for again.
  if (auto st = toolchainMgr_->RemoveSkillEnv(skill_id); !st) return st;
  std::lock_guard lock(mu_);
  if (auto st = runtimes_->Forget(skill_id); !st) return st;
  return refreshRuntimeLocked(ctx);
}

base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>>
workSkillStore::RuntimeConfigs(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return runtimeConfigsLocked(ctx);
}

// Returns configs by config key and, beside them, the names of disabled skills. Since it begins
// with a scan, it also renews approvals_.
base::Result<std::pair<std::map<std::string, skills::SkillConfig>, std::vector<std::string>>>
workSkillStore::runtimeConfigsLocked(const base::Context& ctx) {
  auto records = scanLocked(ctx, false);
  if (!records) return tl::unexpected(records.error());
  std::map<std::string, skills::SkillConfig> configs;
  std::vector<std::string> disabled;
  std::set<std::string> keys;
  for (const WorkSkillRecord& r : *records) {
    // Only the first record for a key counts: after "pdf", a record with key "PDF" adds neither a
    // config nor a disabled name.
    if (!keys.insert(base::ToLowerASCII(r.ConfigKey)).second) continue;
    skills::SkillConfig cfg;
    cfg.Enabled = r.Enabled;
    // One skill whose credentials cannot be filled in fails the whole call, so the repositories
    // keep what they had instead of receiving a partial set.
    if (auto st = credentials_->FillConfig(r, cfg); !st) return tl::unexpected(st.error());
    cfg.RunEnv = runtimes_->RunEnv(r);
    configs[r.ConfigKey] = std::move(cfg);
    if (!r.Enabled) disabled.push_back(r.Name);
  }
  return std::make_pair(std::move(configs), std::move(disabled));
}

}  // namespace brindell::service::work
