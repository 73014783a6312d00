// The web panel's view of the stored skill operations: list them, cancel
// one, read one of its files. Start-up binds it to the panel as a front-end
// service; it forwards to the skill-control service, which may be absent.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "skillcontrol/operation.h"
#include "skillcontrol/service/service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brindell::skillcontrol {

class PanelService {
 public:
  explicit PanelService(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  // The store's operations of ids (every one when empty), newest update
  // first; empty without a service, never an error.
  std::vector<Operation> ListSkillOperations(const base::Context& ctx, const std::vector<std::string>& ids) const;
  // "skill operation service is not ready" without a service.
  base::Result<Operation> CancelSkillOperation(const base::Context& ctx, const std::string& id);
  // The artifact at index with the whole file in base64, refused past the
  // page's inline limit with the file's path (see operation_store.h);
  // "skill operation service is not ready" without a service.
  base::Result<OperationArtifactContent> ReadSkillOperationArtifact(const base::Context& ctx, const std::string& id,
                                                                    std::int64_t index) const;

 private:
  std::shared_ptr<Service> service_;
};

// The panel's JSON of the records (see operation.h), found by the shell's binding.
inline base::OrderedJson ToJSON(const Operation& op) { return OperationToJSON(op); }
inline base::OrderedJson ToJSON(const OperationArtifactContent& c) { return ArtifactContentToJSON(c); }

}  // namespace brindell::skillcontrol
