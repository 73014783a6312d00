// Which chat model writes a summary when the request names none.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "runtime/contract/types.h"
#include "runtime/local_choice.h"

#include <string>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::service::summary {

// Of the installed local text-generation and multimodal models (listed by
// name): a running one first, then a long-context one before one without,
// then the larger parameter count, then the listing's order. A document
// never goes to a remote endpoint or a cloud model unless the request names
// it, so with no local model this fails with runtime::kNoLocalModelCode.
base::Result<runtime::LocalModelChoice> chooseSummaryModelChoice(const std::vector<runtime::ModelInfo>& models);
// The name of that choice.
base::Result<std::string> chooseSummaryModel(const std::vector<runtime::ModelInfo>& models);

// Launches model (the manager picks engine and options) unless it already
// runs; true when it ran, with its port in running_port when known.
base::Result<bool> startSummaryModel(manager::InferenceManager& mgr, const base::Context& ctx,
                                     const std::string& model, int* running_port = nullptr);

}  // namespace brindell::service::summary
