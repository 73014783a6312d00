/*
 * Forwards the panel's list, cancel and read calls to the shared service, and answers by itself
 * when there is none.
 */
#include "skillcontrol/service/panel.h"

namespace brindell::skillcontrol {
namespace {

constexpr std::string_view kPanelNotReady = "skill operation service is not ready";

}  // namespace

std::vector<Operation> PanelService::ListSkillOperations(const base::Context&,
                                                         const std::vector<std::string>& ids) const {
  // Goes to the store directly, so the store is checked here as well. The two calls below check
  // the service alone, because its own methods report a missing store with their own message.
  if (!service_ || !service_->operations()) return {};
  return service_->operations()->list(ids);
}

base::Result<Operation> PanelService::CancelSkillOperation(const base::Context& ctx, const std::string& id) {
  if (!service_) return base::Err(base::Error(std::string(kPanelNotReady)));
  return service_->CancelSkillOperation(ctx, id);
}

base::Result<OperationArtifactContent> PanelService::ReadSkillOperationArtifact(const base::Context& ctx,
                                                                                const std::string& id,
                                                                                std::int64_t index) const {
  if (!service_) return base::Err(base::Error(std::string(kPanelNotReady)));
  return service_->ReadSkillOperationArtifact(ctx, id, index);
}

}  // namespace brindell::skillcontrol
