// "skill_list": every skill the skill folders hold, whether the repository
// lets the agent use it, why not, and what it requires. Reads the index and
// changes nothing.
#pragma once

#include "agent/tool/tool.h"
#include "service/work/skills/file_repository.h"

#include <memory>

namespace brindell::service::work::skills {

class ListTool : public agent::tool::CallableTool {
 public:
  explicit ListTool(std::shared_ptr<FileRepository> repo) : repo_(std::move(repo)) {}

  agent::tool::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::shared_ptr<FileRepository> repo_;  // may be null
};

}  // namespace brindell::service::work::skills
