/*
 * Keeps a map from event name to data type name behind one mutex. Registration checks the name
 * before it takes the lock, then inserts it or compares it with the entry already there; a lookup
 * hands back a copy of the type, so nothing points into the map once the lock is gone.
 */
#include "desktop/wiring/frontend_events.h"

#include "service/gateway/gateway_service.h"
#include "shell/bridge/services.h"
#include "shell/identity.h"

namespace brindell::desktop {

base::Status FrontendEventTypes::Register(std::string_view name, std::string_view dataType) {
  if (name.empty()) return base::Err("front-end event name is empty");
  if (name == shell::kApplicationStartedEvent || name == shell::kThemeChangedEvent) {
    return base::Err("front-end event {} is one of the shell's own", name);
  }
  std::lock_guard lock(mu_);
  auto it = types_.find(name);
  if (it == types_.end()) {
    types_.emplace(std::string(name), std::string(dataType));
    return base::Ok();
  }
  // The first registration wins: a different type is an error and the stored one stays.
  if (it->second != dataType) {
    return base::Err("front-end event {} is already registered with data {}", name, it->second);
  }
  return base::Ok();
}

std::optional<std::string> FrontendEventTypes::DataTypeOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(name);
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

FrontendEventTypes& ProductEventTypes() {
  // Built on the first call, which the language makes thread-safe, and shared by later callers.
  static FrontendEventTypes types;
  return types;
}

base::Status RegisterProductEvents(FrontendEventTypes& types) {
  return types.Register(service::gateway::kBindingSessionEvent, "BindingSessionEvent");
}

}  // namespace brindell::desktop
