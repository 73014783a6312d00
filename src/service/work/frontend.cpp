#include "service/work/frontend.h"

#include "base/text.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;

// Gives the borrowed runner back when the call leaves, whichever way.
class releaseOnExit {
 public:
  explicit releaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~releaseOnExit() {
    if (release_) release_();
  }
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
  if (!access.acquire) return base::Err(base::Error(unavailable));
  auto lease = access.acquire();
  if (!lease) return base::Err(base::Error(unavailable));
  releaseOnExit release(std::move(lease->Release));
  if (!lease->Runner) return base::Err(base::Error(unavailable));
  auto store = pick(*lease->Runner);
  if (!store) return base::Err(base::Error(unavailable));
  return use(*store);
}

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

}  // namespace

base::Status workFrontEnd::ValidateWorkspaceDir(const base::Context&, const std::string& path) const {
  if (base::IsBlank(path)) return base::Err("路径不能为空");
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return base::Err("目录不存在: {}", path);
  if (ec) return base::Err(base::Error(fmt::format("无法访问目录 {}: {}", path, ec.message())));
  if (st.type() != fs::file_type::directory) return base::Err("路径不是目录: {}", path);
  return base::Ok();
}

base::Result<std::vector<WorkSkillRecord>> workFrontEnd::ListWorkSkills(const base::Context& ctx,
                                                                        const WorkSkillQuery& query) {
  return withSkills(access_, [&](workSkillStore& s) { return s.List(ctx, query); });
}

base::Result<WorkSkillDetail> workFrontEnd::GetWorkSkill(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) -> base::Result<WorkSkillDetail> {
    auto [detail, st] = s.Get(ctx, id);
    if (!st) return tl::unexpected(st.error());
    return std::move(detail);
  });
}

base::Result<WorkSkillRecord> workFrontEnd::ImportWorkSkill(const base::Context& ctx,
                                                            const WorkSkillImportInput& input) {
  return withSkills(access_, [&](workSkillStore& s) -> base::Result<WorkSkillRecord> {
    auto imported = s.Import(ctx, input);
    if (!imported) return imported;
    // Only what the skill could run unasked: its own scripts wait for the user.
    (void)s.PrepareRuntime(ctx, imported->ID, SkillPreparation::kAutomatic);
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
    auto [status, st] = s.PrepareRuntime(ctx, id, SkillPreparation::kUserRequested);
    if (!st) return tl::unexpected(st.error());
    return std::move(status);
  });
}

base::Result<WorkSkillRuntimeStatus> workFrontEnd::RepairWorkSkillRuntime(const base::Context& ctx,
                                                                          const std::string& id) {
  return PrepareWorkSkillRuntime(ctx, id);
}

base::Status workFrontEnd::RemoveWorkSkillRuntime(const base::Context& ctx, const std::string& id) {
  return withSkills(access_, [&](workSkillStore& s) { return s.RemoveRuntime(ctx, id); });
}

base::Result<WorkMemoryRecord> workFrontEnd::RememberWorkMemory(const base::Context& ctx, WorkMemoryRecord record) {
  std::string configuredRoot;
  return withStore(
      access_, kWorkMemoryUnavailable,
      [&configuredRoot](workRunner& r) {
        configuredRoot = r.cfg().WorkspaceRoot;
        return r.memoryStore();
      },
      [&](workMemoryStore& m) {
        record.Source = kWorkMemorySourceManual;
        record.Confidence = "high";
        // The scope text goes on as written; the store normalises it.
        if (normalizeMemoryScope(record.Scope) == kWorkMemoryScopeWorkspace && base::IsBlank(record.WorkspaceRoot)) {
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
  return withMemories(access_, [&](workMemoryStore& m) { return m.Update(ctx, record); });
}

base::Status workFrontEnd::DeleteWorkMemory(const base::Context& ctx, const std::string& id) {
  return withMemories(access_, [&](workMemoryStore& m) { return m.Delete(ctx, id); });
}

base::Status workFrontEnd::RestoreWorkMemory(const base::Context& ctx, const std::string& id) {
  return withMemories(access_, [&](workMemoryStore& m) { return m.Restore(ctx, id); });
}

base::Result<std::vector<WorkMemoryAuditRecord>> workFrontEnd::ListWorkMemoryAudit(const base::Context& ctx,
                                                                                   const std::string& id) {
  return withMemories(access_, [&](workMemoryStore& m) { return m.Audit(ctx, id); });
}

}  // namespace brindell::service::work
