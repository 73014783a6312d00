// The memory tools ("memory_add", "memory_update", "memory_delete",
// "memory_clear", "memory_search", "memory_load") over a memory service.
// They act for the application and user of the run that calls them, as the
// invocation in the call's context names them.
#pragma once

#include "agent/memory/memory.h"

#include <memory>
#include <vector>

namespace brindell::agent::memory {

// The tools switched on in switches (names not listed follow DefaultTools), in the order above.
std::vector<std::shared_ptr<tool::Tool>> NewMemoryTools(std::shared_ptr<Service> svc, const ToolSwitches& switches);

}  // namespace brindell::agent::memory
