// The model install and uninstall operations the manager's model install and
// uninstall run (model_ops.cpp); only the manager's own files include this.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/runtime.h"

namespace brindell::manager {

class InferenceManager;
struct ManagerContext;

// The model install operation over rt; with async it runs as a background
// task and only a preparation error is returned.
base::Status InstallModelOperation(InferenceManager& mgr, ManagerContext& shared, const base::Context& ctx,
                                   std::shared_ptr<runtime::Runtime> rt, const runtime::ModelInfo& model, bool async);
// Removes the model through rt on the caller's thread, publishes the
// outcome and, on success, takes it out of the agent model list.
base::Status UninstallModelOperation(InferenceManager& mgr, ManagerContext& shared, const base::Context& ctx,
                                     std::shared_ptr<runtime::Runtime> rt, const runtime::ModelInfo& model);

}  // namespace brindell::manager
