// The work methods the desktop shell binds for the web panel: skills, their
// credentials and runtimes, memories and conversation threads, each answered
// by the current runner's store. A method borrows the runner for the length
// of the call and gives it back on every path, so a settings swap during the
// call lets it finish on the old runner's stores.
#pragma once

#include "agent/session/session.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "base/text/time.h"
#include "service/work/memory/memory_store.h"
#include "service/work/runner/runner.h"
#include "service/work/skillstore/skill_store.h"
#include "service/work/toolchains/skill_record.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work {

inline constexpr char kWorkSkillUnavailable[] = "Work skill service is unavailable";
inline constexpr char kWorkMemoryUnavailable[] = "Work memory is unavailable";
inline constexpr char kWorkSessionUnavailable[] = "Work session service is unavailable";
inline constexpr char kWorkWorkspaceUnavailable[] = "Work workspace is unavailable";

// The current agent's workspace and whether the model may write in it: a
// workspace that holds the home folder or this program's folders is
// read-only to its commands and file tools alike.
struct WorkWorkspaceAccess {
  std::string Workspace;
  bool ReadOnly = false;
};

template <class V>
void Fields(V& v, WorkWorkspaceAccess& a) {
  v("workspace", a.Workspace);
  v("readOnly", a.ReadOnly);
}

// One conversation thread as the panel lists it.
struct WorkSessionSummary {
  std::string ThreadID;
  std::string Title;          // the state text "work.title"
  std::string WorkspaceRoot;  // the state text "workspace_root"
  std::int64_t EventCount = 0;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

template <class V>
void Fields(V& v, WorkSessionSummary& s) {
  v("threadID", s.ThreadID);
  v("title", s.Title, base::kOmitEmpty);
  v("workspaceRoot", s.WorkspaceRoot, base::kOmitEmpty);
  v("eventCount", s.EventCount);
  v("createdAt", s.CreatedAt);
  v("updatedAt", s.UpdatedAt);
}

// One thread in full: the summary's fields, every state value as the JSON
// the session holds, the stored events in their stored form, the summary text.
struct WorkSessionRecord {
  WorkSessionSummary Summary;
  base::Json State = base::Json::object();  // key to value, {} for none
  std::vector<base::Json> Events;
  std::string SummaryText;
};

template <class V>
void Fields(V& v, WorkSessionRecord& r) {
  Fields(v, r.Summary);
  v("state", r.State);
  v("events", r.Events);
  v("summary", r.SummaryText, base::kOmitEmpty);
}

// The session state value under key when it is a JSON string, else "".
std::string workSessionStateString(const agent::session::Session* s, const std::string& key);

// The current runner, borrowed: it stays open until Release is called.
struct workRunnerLease {
  std::shared_ptr<workRunner> Runner;
  std::function<void()> Release;
};

// How the methods reach the current runner. An empty or failing acquire, or
// a lease without a runner, means there is none (work is off).
struct workRunnerAccess {
  std::function<base::Result<workRunnerLease>()> acquire;
};

// The codes of a refused workspace folder, which the panel words.
inline constexpr std::string_view kWorkspacePathEmptyCode = "workspace_path_empty";
inline constexpr std::string_view kWorkspaceDirMissingCode = "workspace_dir_missing";
inline constexpr std::string_view kWorkspaceDirUnreadableCode = "workspace_dir_unreadable";
inline constexpr std::string_view kWorkspaceNotDirCode = "workspace_not_dir";

class workFrontEnd {
 public:
  explicit workFrontEnd(workRunnerAccess access) : access_(std::move(access)) {}

  // Fails with "路径不能为空", "目录不存在: %s", "无法访问目录 %s: %w" or
  // "路径不是目录: %s", coded kWorkspace*Code (a missing folder is also a
  // not-found refusal, the others invalid requests); the path is tested
  // exactly as given.
  base::Status ValidateWorkspaceDir(const base::Context& ctx, const std::string& path) const;

  // The current runner's workspace as its command sandbox shows it to the
  // model; fails with kWorkWorkspaceUnavailable without a runner.
  base::Result<WorkWorkspaceAccess> GetWorkspaceAccess(const base::Context& ctx);

  // The names of the skills the runner's agent finds (blank ones left out);
  // none without a runner. Never an error.
  base::Result<std::vector<std::string>> ListSkills(const base::Context& ctx);

  // ---- skills, forwarded to the runner's skill store ----
  base::Result<std::vector<WorkSkillRecord>> ListWorkSkills(const base::Context& ctx, const WorkSkillQuery& query);
  base::Result<WorkSkillDetail> GetWorkSkill(const base::Context& ctx, const std::string& id);
  // Imports, prepares the new skill's runtime the automatic way and reads it
  // again; once the import succeeded nothing after it fails the call.
  base::Result<WorkSkillRecord> ImportWorkSkill(const base::Context& ctx, const WorkSkillImportInput& input);
  base::Result<WorkSkillRecord> UpdateWorkSkill(const base::Context& ctx, const WorkSkillUpdateInput& input);
  base::Status SetWorkSkillEnabled(const base::Context& ctx, const std::string& id, bool enabled);
  // The person's approval of a skill in a folder a model can write, as shown
  // to them (the record's fingerprint).
  base::Status ApproveWorkSkill(const base::Context& ctx, const std::string& id, const std::string& fingerprint);
  base::Status RemoveWorkSkill(const base::Context& ctx, const std::string& id);
  base::Status RestoreWorkSkill(const base::Context& ctx, const std::string& id);
  base::Status RefreshWorkSkills(const base::Context& ctx);
  base::Status OpenWorkSkillDirectory(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<WorkSkillCredentialStatus>> ListWorkSkillCredentialStatus(const base::Context& ctx,
                                                                                     const std::string& id);
  base::Status SetWorkSkillCredential(const base::Context& ctx, const WorkSkillCredentialInput& input);
  base::Status DeleteWorkSkillCredential(const base::Context& ctx, const std::string& id, const std::string& name);
  // A blank id lists every skill's.
  base::Result<std::vector<WorkSkillRuntimeStatus>> ListWorkSkillRuntimeStatus(const base::Context& ctx,
                                                                               const std::string& id);
  // A preparation the user asked for; a failed one is the error.
  base::Result<WorkSkillRuntimeStatus> PrepareWorkSkillRuntime(const base::Context& ctx, const std::string& id);
  base::Result<WorkSkillRuntimeStatus> RepairWorkSkillRuntime(const base::Context& ctx, const std::string& id);
  base::Status RemoveWorkSkillRuntime(const base::Context& ctx, const std::string& id);

  // ---- memories, forwarded to the runner's memory store ----
  base::Result<std::vector<WorkMemoryRecord>> ListWorkMemories(const base::Context& ctx,
                                                               const WorkMemoryQuery& query);
  // A memory the user wrote in the panel: source "manual", confidence
  // "high", and a workspace memory without a root gets the configured one.
  base::Result<WorkMemoryRecord> RememberWorkMemory(const base::Context& ctx, WorkMemoryRecord record);
  base::Result<WorkMemoryRecord> UpdateWorkMemory(const base::Context& ctx, const WorkMemoryRecord& record);
  base::Status DeleteWorkMemory(const base::Context& ctx, const std::string& id);
  base::Status RestoreWorkMemory(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<WorkMemoryAuditRecord>> ListWorkMemoryAudit(const base::Context& ctx,
                                                                       const std::string& id);

  // ---- conversation threads, on the runner's session service ----
  // The user's threads, the most recently updated first.
  base::Result<std::vector<WorkSessionSummary>> ListWorkSessions(const base::Context& ctx);
  // Fails with "Work session not found" for a thread the service does not know.
  base::Result<WorkSessionRecord> GetWorkSession(const base::Context& ctx, const std::string& threadID);
  base::Status DeleteWorkSession(const base::Context& ctx, const std::string& threadID);

 private:
  workRunnerAccess access_;
};

}  // namespace brindell::service::work
