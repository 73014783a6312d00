// How start-up ties the token router's upstreams to the rest of the
// program: the default local chat model from the inference manager, the
// default cloud model from the signed-in account, the account's sign-in and
// sign-out hooks, and a bus watcher that gives the edge upstream a chat
// model as soon as one is running.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace brindell::event {
class EventManager;
}
namespace brindell::manager {
class InferenceManager;
}
namespace brindell::service::account {
class AccountService;
}
namespace brindell::service::tokenrouter {
class Service;
}

namespace brindell::desktop {

// The bus queue of the model watcher.
inline constexpr int kTokenRouterWatcherQueue = 32;

// What the wiring leaves running: the model watcher, owned here and joined
// by Stop (or at destruction).
class TokenRouterWiring {
 public:
  TokenRouterWiring() = default;
  ~TokenRouterWiring();
  TokenRouterWiring(const TokenRouterWiring&) = delete;
  TokenRouterWiring& operator=(const TokenRouterWiring&) = delete;

  // Leaves the bus and waits for the watcher; events still queued are dropped.
  void Stop();

 private:
  friend std::shared_ptr<TokenRouterWiring> wireTokenRouterDefaults(
      std::shared_ptr<service::tokenrouter::Service>, std::shared_ptr<manager::InferenceManager>,
      std::shared_ptr<service::account::AccountService>, std::shared_ptr<event::EventManager>);

  std::function<void()> unsubscribe_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// Installs the providers and hooks on router, and starts the watcher when
// both bus and inference exist. Without a router nothing is wired.
std::shared_ptr<TokenRouterWiring> wireTokenRouterDefaults(std::shared_ptr<service::tokenrouter::Service> router,
                                                           std::shared_ptr<manager::InferenceManager> inference,
                                                           std::shared_ptr<service::account::AccountService> account,
                                                           std::shared_ptr<event::EventManager> bus);

}  // namespace brindell::desktop
