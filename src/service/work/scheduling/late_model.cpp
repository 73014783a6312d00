/*
 * Stands in for a model whose name is looked up only when something is first generated.
 * GenerateContent goes through Shared::Resolve, which runs the lookup, wraps a local model with
 * the scheduler and keeps both forms after the first success. The foreground and background faces
 * point at the same Shared, so whichever generates first resolves for both; they differ only in
 * which form they call. Info and Local read what is known and start no lookup.
 */
#include "service/work/scheduling/late_model.h"

#include "logger/logger.h"
#include "service/work/scheduling/model_scheduler.h"

#include <utility>

namespace brindell::service::work {

namespace am = agent::model;

struct workLateModel::Shared {
  std::string name;
  workLateModelLookup lookup;
  std::weak_ptr<workModelScheduler> scheduler;

  // Serialises lookups, so parallel first calls refresh the list once.
  std::mutex resolveMu;
  mutable std::mutex mu;  // guards the three below
  std::shared_ptr<am::Model> model;
  std::shared_ptr<am::Model> scheduled;  // model under the scheduler, when local
  bool local = false;

  struct Found {
    std::shared_ptr<am::Model> model;
    std::shared_ptr<am::Model> scheduled;
  };

  std::optional<Found> Known() const {
    std::lock_guard lock(mu);
    if (!model) return std::nullopt;
    return Found{model, scheduled};
  }

  base::Result<Found> Resolve(const base::Context& ctx) {
    if (auto known = Known()) return *known;
    std::lock_guard resolving(resolveMu);
    // A caller that waited on resolveMu may find the result stored by the one before it. Failures
    // are not stored, so the next generation runs the lookup again.
    if (auto known = Known()) return *known;
    // mu is free during the lookup, so Info() and Local() do not wait for it.
    base::Result<workLateModelEntry> entry = lookup ? lookup(ctx) : base::Err("model not found");
    if (!entry || !entry->model) return base::Err("no model available for LLM call");
    std::shared_ptr<am::Model> wrapped;
    if (entry->local) {
      // If the scheduler is gone, wrapped stays null and the foreground face calls the model
      // without a lease.
      if (auto s = scheduler.lock()) wrapped = s->WrapLocal(entry->model);
    }
    logger::Infof("work: default model resolved: {}", name);
    std::lock_guard lock(mu);
    model = entry->model;
    scheduled = std::move(wrapped);
    local = entry->local;
    return Found{model, scheduled};
  }
};

std::shared_ptr<workLateModel> workLateModel::New(std::string name, workLateModelLookup lookup,
                                                  std::weak_ptr<workModelScheduler> scheduler) {
  auto shared = std::make_shared<Shared>();
  shared->name = std::move(name);
  shared->lookup = std::move(lookup);
  shared->scheduler = std::move(scheduler);
  return std::shared_ptr<workLateModel>(new workLateModel(std::move(shared), true));
}

workLateModel::workLateModel(std::shared_ptr<Shared> shared, bool foreground)
    : shared_(std::move(shared)), foreground_(foreground) {}

am::Info workLateModel::Info() const {
  if (auto known = shared_->Known()) return known->model->Info();
  return am::Info{.name = shared_->name};
}

base::Result<am::ResponseStream> workLateModel::GenerateContent(const base::Context& ctx, const am::Request& req) {
  auto found = shared_->Resolve(ctx);
  if (!found) return tl::unexpected(found.error());
  // use refers into found, whose own shared pointers keep the model alive during the call.
  const std::shared_ptr<am::Model>& use = foreground_ && found->scheduled ? found->scheduled : found->model;
  return use->GenerateContent(ctx, req);
}

std::shared_ptr<workLateModel> workLateModel::Background() const {
  return std::shared_ptr<workLateModel>(new workLateModel(shared_, false));
}

bool workLateModel::Local() const {
  std::lock_guard lock(shared_->mu);
  return shared_->model != nullptr && shared_->local;
}

}  // namespace brindell::service::work
