// The work agent's configured model when the agent model list did not have
// it while the runner was built (installed or imported after start). The
// runner hands it out wherever the resolved model would have gone; its first
// generation looks the name up (refreshing the list once on a miss), and once
// found the entry is kept for the runner's life. A local model runs under the
// runner's scheduler exactly as a model resolved at build would.
#pragma once

#include "agent/model/model.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::service::work {

class workModelScheduler;

// What a lookup of the configured name found.
struct workLateModelEntry {
  std::shared_ptr<agent::model::Model> model;
  bool local = false;  // provider "brindell": runs under the scheduler
};

// Looks the name up; refreshes the list on a miss. An error when it is
// still not there.
using workLateModelLookup = std::function<base::Result<workLateModelEntry>(const base::Context& ctx)>;

class workLateModel : public agent::model::Model {
 public:
  // The foreground face: a local model's generations take foreground leases.
  static std::shared_ptr<workLateModel> New(std::string name, workLateModelLookup lookup,
                                            std::weak_ptr<workModelScheduler> scheduler);

  // The resolved model's facts once found; before that the configured name.
  agent::model::Info Info() const override;
  // Resolves the model when it is not yet known, then generates with it.
  // Still missing: "no model available for LLM call", the error a runner
  // without a model gives, so runs report it the same way.
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const agent::model::Request& req) override;

  // The face for summaries and memory extraction: the same resolution, the
  // model itself without foreground leases (background work takes its own).
  std::shared_ptr<workLateModel> Background() const;
  bool IsBackground() const { return !foreground_; }
  // True once resolved to a local model.
  bool Local() const;

 private:
  struct Shared;
  workLateModel(std::shared_ptr<Shared> shared, bool foreground);

  std::shared_ptr<Shared> shared_;
  bool foreground_;
};

}  // namespace brindell::service::work
