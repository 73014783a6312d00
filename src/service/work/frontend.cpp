/*
 * Serves the page's requests about workspaces, skills, memories and stored sessions by borrowing a
 * runner for the length of one call. Apart from the directory check, which only asks the file
 * system, each front-end call goes through withStore: it acquires a lease, picks one store or
 * service from the runner, runs the work on it and gives the runner back. A missing runner or
 * store ends as the "unavailable" error of that area, except in ListSkills, which answers with an
 * empty list. The session calls also build their key during the pick, because the user id comes
 * from the runner.
 */
#include "service/work/frontend.h"

#include "agent/event/codec.h"
#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "db/db.h"
#include "service/work/octool/workspace_files.h"
#include "service/work/runner/run/run_options.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

// A memory id nothing holds is the page's mistake.
template <class R>
R memoryFound(R r) {
  // Only the no-rows error is recast, as a not-found fault of the client. Successes and other
  // errors pass through unchanged, so a database failure is not blamed on the page.
  if (!r && base::Is(r.error(), db::ErrNoRows()))
    return base::Err(base::AsClientFault(r.error(), base::kRequestNotFoundCode));
  return r;
}

// Gives the borrowed runner back when the call leaves, whichever way.
class releaseOnExit {
 public:
  explicit releaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~releaseOnExit() {
    // An empty std::function throws when called, and a throw out of a destructor ends the program,
    // so a lease without a release callback is checked for here.
    if (release_) release_();
  }
  // Copying is ruled out because two guards would give the same runner back twice.
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;

 private:
  std::function<void()> release_;
};

// Runs use with the store that pick takes from the borrowed runner, or fails
// with unavailable when there is no runner or it lacks that store.
template <class Pick, class Use>
auto withStore(const workRunnerAccess& access, const char* unavailable, Pick pick, Use use)
    -> decltype(use(*pick(std::declval<workRunner&>()))) {
  // The return type is whatever use returns, so it must be constructible from base::Err. A lambda
  // that mixes errors and values therefore spells out its result type.
  if (!access.acquire) return base::Err(base::Error(unavailable));
  auto lease = access.acquire();
  if (!lease) return base::Err(base::Error(unavailable));
  // The guard is set up before the runner is checked, so a lease that holds no runner is still
  // released.
  releaseOnExit release(std::move(lease->Release));
  if (!lease->Runner) return base::Err(base::Error(unavailable));
  // Declared after the guard, the store handle is destroyed before the runner goes back. Keep this
  // order if the handle could share ownership with the runner.
  auto store = pick(*lease->Runner);
  if (!store) return base::Err(base::Error(unavailable));
  // The result is built while the runner is still borrowed, and the release follows at once. A use
  // callback must therefore return values that do not point into the store or the runner.
  return use(*store);
}

// Both wrappers fix only the error text and the pick; the lifetime rules of withStore apply to
// their callbacks as well.
template <class Use>
auto withSkills(const workRunnerAccess& access, Use use) {
  return withStore(
      access, kWorkSkillUnavailable, [](workRunner& r) { return r.skillStore(); }, std::move(use));
}

template <class Use>
auto withMemories(const workRunnerAccess& access, Use use) {
  return withStore(
      access, kWorkMemoryUnavailable, [](workRunner& r) { return r.memoryStore(); }, std::move(use));
}

// Where a conversation's workspace sits in its session state.
constexpr char kWorkSessionWorkspaceRootKey[] = "workspace_root";

// Picks the runner's session service and notes the key of thread (trimmed)
// for the runner's user.
auto sessionsOf(agent::session::Key& key, std::string_view thread) {
  // The lambda holds key by reference and thread as a view, so both must outlive the withStore
  // call. The key is filled when the pick runs, before use reads it; outside that call it is still
  // empty.
  return [&key, thread](workRunner& r) {
    key = {std::string(kWorkAppName), r.userID(), base::TrimmedCopy(thread)};
    // Without a runtime the pick yields null, which withStore reports as unavailable.
    return r.runtime() ? r.runtime()->Session : nullptr;
  };
}

// A thread's times are the session's own; a service that keeps no times
// leaves the first and latest event's.
WorkSessionSummary summarizeWorkSession(const agent::session::Session& s,
                                        const std::vector<agent::event::Event>& events) {
  WorkSessionSummary out{.ThreadID = s.ID(),
                         .Title = workSessionStateString(&s, std::string(kWorkTitleKey)),
                         .WorkspaceRoot = workSessionStateString(&s, kWorkSessionWorkspaceRootKey),
                         .EventCount = static_cast<std::int64_t>(events.size())};
  // The clock's epoch stands for "no time kept". Each time falls back on its own: a session with a
  // creation time but no update time keeps the first and takes its last event's timestamp for the
  // second.
  const std::chrono::system_clock::time_point zero{};
  auto created = s.CreatedAt(), updated = s.UpdatedAt();
  if (created == zero && !events.empty()) created = events.front().timestamp;
  if (updated == zero && !events.empty()) updated = events.back().timestamp;
  // With neither a kept time nor an event the field stays at its default, so the epoch is not
  // passed on as a real date.
  if (created != zero) out.CreatedAt = base::Time::FromSystem(created);
  if (updated != zero) out.UpdatedAt = base::Time::FromSystem(updated);
  return out;
}

}  // namespace

// The checks run from blank to missing to unreadable to not a directory, and the first that
// applies decides the answer. fs::status follows symbolic links, so a link to a directory is
// accepted.
base::Status workFrontEnd::ValidateWorkspaceDir(const base::Context&, const std::string& path) const {
  // Every refusal judges the path the page sent.
  auto refuse = [](std::string message, std::string_view code, std::string_view kind = base::kInvalidRequestCode) {
    // Two codes travel with a refusal: the inner one tells the page which check failed, the outer
    // kind classes the request as invalid or, for a missing directory, as not found.
    return base::Err(base::AsClientFault(base::Error(std::move(message), std::string(code)), kind));
  };
  if (base::IsBlank(path)) return refuse("路径不能为空", kWorkspacePathEmptyCode);
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Tested before ec, because a missing path may set ec too and would then be reported as
  // unreadable.
  if (st.type() == fs::file_type::not_found) {
    return refuse(fmt::format("目录不存在: {}", path), kWorkspaceDirMissingCode, base::kRequestNotFoundCode);
  }
  if (ec) return refuse(fmt::format("无法访问目录 {}: {}", path, ec.message()), kWorkspaceDirUnreadableCode);
  if (st.type() != fs::file_type::directory) return refuse(fmt::format("路径不是目录: {}", path), kWorkspaceNotDirCode);
  return base::Ok();
}

base::Result<WorkWorkspaceAccess> workFrontEnd::GetWorkspaceAccess(const base::Context&) {
  // The runtime itself plays the part of the store here, so a runner without one gives the
  // workspace error.
  return withStore(
      access_, kWorkWorkspaceUnavailable, [](workRunner& r) { return r.runtime(); },
      [](workRuntime& rt) -> base::Result<WorkWorkspaceAccess> {
        // Writability is asked of the runtime's sandbox for this very workspace, and the answer is
        // inverted for the page.
        return WorkWorkspaceAccess{.Workspace = rt.Workspace,
                                   .ReadOnly = !octool::sandboxWorkspaceWritable(rt.Sandbox.get(), rt.Workspace)};
      });
}

base::Result<std::vector<std::string>> workFrontEnd::ListSkills(const base::Context&) {
  auto names = withStore(
      access_, kWorkSkillUnavailable, [](workRunner& r) { return r.runtime() ? r.runtime()->SkillRepo : nullptr; },
      [](skills::FileRepository& repo) -> base::Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const agent::skill::Summary& s : repo.Summaries()) {
          // A summary without a usable name is left out; the others keep the repository's order.
          if (!base::IsBlank(s.name)) out.push_back(s.name);
        }
        return out;
      });
  // Any failure, an unavailable runner included, becomes an empty list, so callers cannot tell "no
  // skills" from "no runner" by this result.
  return names ? std::move(*names) : std::vector<std::string>{};
}

base::Result<std::vector<WorkSkillRecord>> workFrontEnd::ListWorkSkills(const base::Context& ctx,
                                                                        const WorkSkillQuery& query) {
  // Capturing by reference is enough in these forwarding lambdas, since withStore runs them before
  // it returns.
  return withSkills(access_, [&](workSkillStore& s) { return s.List(ctx, query); });
}

base::Result<WorkSkillDetail> workFrontEnd::GetWorkSkill(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) -> base::Result<WorkSkillDetail> {
    auto [detail, st] = s.Get(ctx, id);
    if (!st) return tl::unexpected(st.error());
    // A structured binding is not moved implicitly on return, so without std::move the detail
    // would be copied.
    return std::move(detail);
  });
}

base::Result<WorkSkillRecord> workFrontEnd::ImportWorkSkill(const base::Context& ctx,
                                                            const WorkSkillImportInput& input) {
  return withSkills(access_, [&](workSkillStore& s) -> base::Result<WorkSkillRecord> {
    // Import comes first because the preparation and the second read both need the new record's
    // ID. A failed import ends the call before either is tried.
    auto imported = s.Import(ctx, input);
    if (!imported) return imported;
    // Only what the skill could run unasked: its own scripts wait for the user.
    (void)s.PrepareRuntime(ctx, imported->ID, SkillPreparation::kAutomatic);
    // Read again so that the page sees the record as it stands after the preparation. If this read
    // fails, the record from the import is returned instead.
    auto [detail, st] = s.Get(ctx, imported->ID);
    if (!st) return imported;
    return std::move(detail.Record);
  });
}

base::Result<WorkSkillRecord> workFrontEnd::UpdateWorkSkill(const base::Context& ctx,
                                                            const WorkSkillUpdateInput& input) {
  return withSkills(access_, [&](workSkillStore& s) { return s.Update(ctx, input.ID, input.SkillMD); });
}

base::Status workFrontEnd::SetWorkSkillEnabled(const base::Context& ctx, const std::string& id, bool enabled) {
  return withSkills(access_, [&](workSkillStore& s) { return s.SetEnabled(ctx, id, enabled); });
}

base::Status workFrontEnd::ApproveWorkSkill(const base::Context& ctx, const std::string& id,
                                            const std::string& fingerprint) {
  // The fingerprint is handed on untouched; the store alone decides whether the approval holds.
  return withSkills(access_, [&](workSkillStore& s) { return s.Approve(ctx, id, fingerprint); });
}

base::Status workFrontEnd::RemoveWorkSkill(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.Remove(ctx, id); });
}

base::Status workFrontEnd::RestoreWorkSkill(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.Restore(ctx, id); });
}

base::Status workFrontEnd::RefreshWorkSkills(const base::Context& ctx) {
  return withSkills(access_, [&](workSkillStore& s) { return s.Refresh(ctx); });
}

base::Status workFrontEnd::OpenWorkSkillDirectory(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.OpenDirectory(ctx, id); });
}

base::Result<std::vector<WorkSkillCredentialStatus>> workFrontEnd::ListWorkSkillCredentialStatus(
    const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.ListCredentialStatus(ctx, id); });
}

base::Status workFrontEnd::SetWorkSkillCredential(const base::Context& ctx, const WorkSkillCredentialInput& input) {
  return withSkills(access_,
                    [&](workSkillStore& s) { return s.SetCredential(ctx, input.SkillID, input.Name, input.Value); });
}

base::Status workFrontEnd::DeleteWorkSkillCredential(const base::Context& ctx, const std::string& id,
                                                     const std::string& name) {
  return withSkills(access_, [&](workSkillStore& s) { return s.DeleteCredential(ctx, id, name); });
}

base::Result<std::vector<WorkSkillRuntimeStatus>> workFrontEnd::ListWorkSkillRuntimeStatus(const base::Context& ctx,
                                                                                          const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.ListRuntimeStatus(ctx, id); });
}

base::Result<WorkSkillRuntimeStatus> workFrontEnd::PrepareWorkSkillRuntime(const base::Context& ctx,
                                                                           const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) -> base::Result<WorkSkillRuntimeStatus> {
    // Preparing on request passes kUserRequested, unlike the import, which passes kAutomatic.
    // Swapping the two would change what the store may run without the user having asked.
    auto [status, st] = s.PrepareRuntime(ctx, id, SkillPreparation::kUserRequested);
    if (!st) return tl::unexpected(st.error());
    return std::move(status);
  });
}

base::Result<WorkSkillRuntimeStatus> workFrontEnd::RepairWorkSkillRuntime(const base::Context& ctx,
                                                                          const std::string& id) {
  // Repairing is the same user-requested preparation, so a change to PrepareWorkSkillRuntime
  // affects both calls.
  return PrepareWorkSkillRuntime(ctx, id);
}

base::Status workFrontEnd::RemoveWorkSkillRuntime(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.RemoveRuntime(ctx, id); });
}

// The record is taken by value because fields are filled in before it is stored. withMemories does
// not fit here, since the runner's configuration is needed as well as its store.
base::Result<WorkMemoryRecord> workFrontEnd::RememberWorkMemory(const base::Context& ctx, WorkMemoryRecord record) {
  std::string configuredRoot;
  return withStore(
      access_, kWorkMemoryUnavailable,
      [&configuredRoot](workRunner& r) {
        // Copied out during the pick, as the use callback below is given only the store.
        configuredRoot = r.cfg().WorkspaceRoot;
        return r.memoryStore();
      },
      [&](workMemoryStore& m) {
        // Source and confidence are overwritten whatever the page sent, so a memory entered this
        // way is always marked manual with "high" confidence.
        record.Source = kWorkMemorySourceManual;
        record.Confidence = "high";
        // The scope text goes on as written; the store normalises it.
        if (normalizeMemoryScope(record.Scope) == kWorkMemoryScopeWorkspace && base::IsBlank(record.WorkspaceRoot)) {
          // Only a workspace memory with a blank root gets the configured one; a root that was
          // sent, or another scope, is left as it came.
          record.WorkspaceRoot = configuredRoot;
        }
        return m.Remember(ctx, record);
      });
}

base::Result<std::vector<WorkMemoryRecord>> workFrontEnd::ListWorkMemories(const base::Context& ctx,
                                                                           const WorkMemoryQuery& query) {
  return withMemories(access_, [&](workMemoryStore& m) { return m.List(ctx, query); });
}

base::Result<WorkMemoryRecord> workFrontEnd::UpdateWorkMemory(const base::Context& ctx,
                                                              const WorkMemoryRecord& record) {
  // An update, a deletion or a restoration of an unknown id ends in the store's no-rows error,
  // which the wrapper turns into the client's not-found fault.
  return memoryFound(withMemories(access_, [&](workMemoryStore& m) { return m.Update(ctx, record); }));
}

base::Status workFrontEnd::DeleteWorkMemory(const base::Context& ctx, const std::string& id) {
  return memoryFound(withMemories(access_, [&](workMemoryStore& m) { return m.Delete(ctx, id); }));
}

base::Status workFrontEnd::RestoreWorkMemory(const base::Context& ctx, const std::string& id) {
  return memoryFound(withMemories(access_, [&](workMemoryStore& m) { return m.Restore(ctx, id); }));
}

base::Result<std::vector<WorkMemoryAuditRecord>> workFrontEnd::ListWorkMemoryAudit(const base::Context& ctx,
                                                                                   const std::string& id) {
  // Not wrapped in memoryFound: whatever error the store gives is passed on as it is.
  return withMemories(access_, [&](workMemoryStore& m) { return m.Audit(ctx, id); });
}

// A null session and a value that is not a JSON string both give "", so callers cannot tell these
// from a stored empty text.
std::string workSessionStateString(const agent::session::Session* s, const std::string& key) {
  if (!s) return "";
  const base::Json value = s->StateValue(key);
  return value.is_string() ? value.get<std::string>() : "";
}

base::Result<std::vector<WorkSessionSummary>> workFrontEnd::ListWorkSessions(const base::Context& ctx) {
  agent::session::Key key;
  // The thread part of the key stays empty, because the listing below uses only the application
  // and the user.
  return withStore(access_, kWorkSessionUnavailable, sessionsOf(key, ""),
                   [&](agent::session::Service& svc) -> base::Result<std::vector<WorkSessionSummary>> {
                     auto sessions = svc.ListSessions(ctx, key.app_name, key.user_id);
                     if (!sessions) return tl::unexpected(sessions.error());
                     std::vector<WorkSessionSummary> out;
                     for (const auto& s : *sessions) {
                       // Null entries are skipped, since the summary dereferences the session.
                       if (s) out.push_back(summarizeWorkSession(*s, s->Events()));
                     }
                     // Latest update first. std::sort is not stable, so threads with equal times
                     // may come in any order.
                     std::sort(out.begin(), out.end(), [](const WorkSessionSummary& a, const WorkSessionSummary& b) {
                       return a.UpdatedAt.ToSystem() > b.UpdatedAt.ToSystem();
                     });
                     return out;
                   });
}

base::Result<WorkSessionRecord> workFrontEnd::GetWorkSession(const base::Context& ctx, const std::string& threadID) {
  agent::session::Key key;
  return withStore(access_, kWorkSessionUnavailable, sessionsOf(key, threadID),
                   [&](agent::session::Service& svc) -> base::Result<WorkSessionRecord> {
                     auto found = svc.GetSession(ctx, key);
                     if (!found) return tl::unexpected(found.error());
                     // A lookup can succeed and still hold no session; that case gets its own
                     // not-found error, apart from a failed lookup above.
                     if (!*found) {
                       return base::Err(base::Error("Work session not found", std::string(base::kRequestNotFoundCode)));
                     }
                     const agent::session::Session& session = **found;
                     WorkSessionRecord out;
                     // Summaries are an optional ability of the service. One that does not
                     // implement SummaryService leaves SummaryText at its default, and the rest of
                     // the record is filled all the same.
                     if (auto* summaries = dynamic_cast<agent::session::SummaryService*>(&svc)) {
                       out.SummaryText = agent::session::SummaryText(ctx, *summaries, session, "");
                     }
                     // One copy of the events feeds both the summary and the list below, so
                     // EventCount matches the number of events returned even if the session grows
                     // meanwhile.
                     const std::vector<agent::event::Event> events = session.Events();
                     out.Summary = summarizeWorkSession(session, events);
                     for (auto& [k, v] : session.State()) out.State[k] = std::move(v);
                     out.Events.reserve(events.size());
                     for (const agent::event::Event& ev : events) out.Events.push_back(agent::event::EventToJSON(ev));
                     return out;
                   });
}

base::Status workFrontEnd::DeleteWorkSession(const base::Context& ctx, const std::string& threadID) {
  agent::session::Key key;
  // The key is filled during the pick, so the callback deletes the trimmed thread of the runner's
  // own user. The service's status is returned as it is, with no check here that the thread
  // exists.
  return withStore(access_, kWorkSessionUnavailable, sessionsOf(key, threadID),
                   [&](agent::session::Service& svc) { return svc.DeleteSession(ctx, key); });
}

}  // namespace brindell::service::work
