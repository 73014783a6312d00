// The agents' credentials ("token" and "webhook") in the credential store:
// service "brindell-persona", account "<agent id>:token" and
// "<agent id>:webhook". Without a reachable store the service keeps them in
// memory for the run and says once that they will not survive a restart;
// nothing is ever written in the clear.
#pragma once

#include "base/error/error.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace brindell::logger {
class Logger;
}
namespace brindell::platform {
class Keyring;
}

namespace brindell::service::persona {

inline constexpr std::string_view kCredentialService = "brindell-persona";
inline constexpr std::string_view kTokenKey = "token";
inline constexpr std::string_view kWebhookKey = "webhook";
// What every copy handed out carries in place of a non-empty credential.
inline constexpr std::string_view kCredentialMask = "********";

class AgentCredentials {
 public:
  // keyring may be null: the store is then unreachable from the start.
  AgentCredentials(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<logger::Logger> log);

  // The stored value of key for the agent; "" when none is stored or the
  // store cannot be read (a read failure other than unavailability is logged).
  std::string Load(const std::string& agent_id, std::string_view key);
  // Stores value under key for the agent ("" removes the entry). An
  // unreachable store is not an error: the value then lives only in memory
  // and one warning says so. Any other failure of the store is returned.
  base::Status Store(const std::string& agent_id, std::string_view key, const std::string& value);
  // Removes both entries of the agent; failures are logged, never returned.
  void Forget(const std::string& agent_id);

 private:
  bool Reachable() const { return keyring_ != nullptr && !unavailable_.load(); }
  // Remembers an unreachable store for the rest of the run, so that a store
  // that times out costs its wait once, not on every call.
  void MarkUnavailable(const base::Error& err);
  void WarnInMemory();

  std::shared_ptr<platform::Keyring> keyring_;
  std::shared_ptr<logger::Logger> log_;
  std::atomic<bool> unavailable_{false};
  std::atomic<bool> warned_{false};
};

}  // namespace brindell::service::persona
