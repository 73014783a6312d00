/*
 * Connects the token router to its sources of default upstreams and keeps it current as models
 * start and users sign in or out. The providers are callbacks that look up the inference manager
 * or the account when called, so they hold no model list of their own. Account hooks apply or
 * clear upstreams, while a watcher thread takes bus events and passes them to OnModelEvent. The
 * returned wiring owns that thread, and its Stop must finish before the wiring's memory goes away.
 */
#include "desktop/wiring/tokenrouter_wiring.h"

#include "base/sync/context.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "service/account/account_service.h"
#include "service/tokenrouter/service.h"

namespace brindell::desktop {

namespace tr = service::tokenrouter;
using namespace std::chrono_literals;

namespace {

// Bounds how long the logout hook's context lets clearing the cloud configuration run.
constexpr auto kLogoutClearDeadline = 8s;

// The model watcher's answer to one bus event: a chat model that has just
// reached "running" gets the edge slot when the slot is empty.
void OnModelEvent(const event::Event& e, tr::Service& router, manager::InferenceManager& inference) {
  if (e.Type != event::kEventModelStateChanged) return;
  if (base::GetString(e.Data, "state").value_or("") != runtime::kRunStatusRunning) return;
  // Trimmed so that an event naming " qwen " matches the listed model "qwen"; a name that is blank
  // after trimming is ignored.
  const std::string name = base::TrimmedCopy(base::GetString(e.Data, "model_name").value_or(""));
  if (name.empty()) return;
  auto models = inference.Lookup().ListModels({});
  if (!models) return;
  // The event carries a name but its type is not read here, so the type and context size come from
  // the model list. The first entry with that name decides, and a name that is not listed changes
  // nothing.
  for (const auto& m : *models) {
    if (m.Name != name) continue;
    if (!tr::IsEdgeModelType(m.Type)) return;
    if (auto st = router.EnsureEdgeUpstream("", name, tr::EdgeContextSize(m)); !st) {
      logger::Warnf("token-router auto edge model on start failed: {}", st.error().message());
    }
    return;
  }
}

}  // namespace

TokenRouterWiring::~TokenRouterWiring() { Stop(); }

void TokenRouterWiring::Stop() {
  // Set before leaving the bus, so an event the watcher receives from now on breaks its loop
  // instead of reaching the router. An event already being handled is finished before the join
  // returns.
  stopping_ = true;
  if (unsubscribe_) unsubscribe_();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<TokenRouterWiring> wireTokenRouterDefaults(std::shared_ptr<tr::Service> router,
                                                           std::shared_ptr<manager::InferenceManager> inference,
                                                           std::shared_ptr<service::account::AccountService> account,
                                                           std::shared_ptr<event::EventManager> bus) {
  auto wiring = std::make_shared<TokenRouterWiring>();
  // Without a router the wiring has no subscription and no thread, so its Stop has nothing to do.
  if (!router) return wiring;

  router->SetEdgeDefaultProvider([inference]() -> std::optional<tr::EdgeDefault> {
    if (!inference) return std::nullopt;
    auto models = inference->Lookup().ListModels({});
    if (!models) return std::nullopt;
    return tr::FirstRunningEdgeLLM(*models);
  });
  // Offers a cloud default when accounts are enabled, a non-blank token exists and the model list
  // could be fetched; otherwise the answer is nullopt.
  router->SetCloudDefaultProvider([account]() -> std::optional<tr::CloudDefault> {
    if (!account || !account->IsAccountSystemEnabled()) return std::nullopt;
    auto token = account->GetAccessToken();
    if (!token || base::IsBlank(*token)) return std::nullopt;
    auto models = account->ListAvailableDeruModels();
    if (!models) return std::nullopt;
    return tr::FirstCloudDeruUpstream(models->Auto, models->Cloud, account->GetCloudOpenAIBaseURL(), *token);
  });

  if (account) {
    // The account keeps its hooks for good: they must not keep the router alive.
    std::weak_ptr<tr::Service> weak = router;
    account->SetOnLogout([weak] {
      // The lock holds the router for the length of the call; once the router is gone the hook
      // does nothing.
      auto r = weak.lock();
      if (!r) return;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kLogoutClearDeadline);
      if (auto st = r->ClearCloudConfig(ctx); !st) {
        logger::Warnf("clear token-router cloud config on logout: {}", st.error().message());
      }
    });
    account->SetOnLogin([weak] {
      if (auto r = weak.lock()) r->ApplyDefaultUpstreams("");
    });
  }

  if (bus && inference) {
    auto sub = bus->Subscribe(kTokenRouterWatcherQueue);
    wiring->unsubscribe_ = sub.unsubscribe;
    // The thread shares ownership of the router and the inference manager, so both live until it
    // ends. stopping is a plain pointer into the wiring, valid because the wiring's destructor
    // joins the thread before its members are destroyed.
    wiring->watcher_ = std::thread([queue = sub.queue, unsubscribe = sub.unsubscribe, router, inference,
                                    stopping = &wiring->stopping_] {
      while (auto e = queue->Receive()) {
        if (*stopping) break;
        OnModelEvent(*e, *router, *inference);
      }
      unsubscribe();
    });
  }
  return wiring;
}

}  // namespace brindell::desktop
