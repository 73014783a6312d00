// The gateway's secrets (every "client_secret" and "token" of the state) in
// the credential store: service "brindell-gateway", one account per record
// and field ("<record id>:<field>"). The state file holds them empty. Without
// a reachable store they live in memory for the run, and one warning says
// they will not survive a restart; nothing is ever written in the clear.
#pragma once

#include "base/error/error.h"
#include "service/gateway/state/records.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brindell::logger {
class Logger;
}
namespace brindell::platform {
class Keyring;
}

namespace brindell::service::gateway {

inline constexpr std::string_view kSecretService = "brindell-gateway";

class GatewaySecrets {
 public:
  // keyring may be null: the store is then unreachable from the start.
  GatewaySecrets(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<logger::Logger> log);

  // Fills every empty (or masked) secret of state from the store and
  // remembers what the store holds; a secret the file still held in clear
  // is kept and moved into the store.
  void FillFromStore(GatewayState& state);
  // Brings the store in line with the secrets of state: new and changed
  // values stored, entries of records that no longer hold one removed. An
  // unreachable store is no error; any other failure is returned (the first)
  // after every entry has been tried, once for each value refused.
  base::Status StoreFrom(const GatewayState& state);

  // True iff the store holds value as the field's secret of the record:
  // a value refused, or kept in memory for want of a store, is not kept.
  bool Kept(const std::string& recordID, std::string_view field, const std::string& value);

  // The state as the file holds it: every secret empty.
  static GatewayState WithoutSecrets(GatewayState state);

 private:
  using Entries = std::map<std::string, std::string>;
  // account -> value of every non-empty secret in state whose record has an id.
  static Entries Collect(const GatewayState& state);
  std::string Load(const std::string& account);
  bool Reachable() const { return keyring_ != nullptr && !unavailable_.load(); }
  void MarkUnavailable(const base::Error& err);
  void WarnInMemory();

  std::shared_ptr<platform::Keyring> keyring_;
  std::shared_ptr<logger::Logger> log_;
  std::atomic<bool> unavailable_{false};
  std::atomic<bool> warned_{false};
  std::mutex mu_;    // guards stored_ and refused_
  Entries stored_;   // what the store holds, as far as this run knows
  Entries refused_;  // values the store refused, reported once and not offered again
};

}  // namespace brindell::service::gateway
