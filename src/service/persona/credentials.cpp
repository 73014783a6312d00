/*
 * Reads, writes and deletes agents' secrets in the platform keyring, and carries on without it
 * once it proves unreachable. Load, Store and Forget ask Reachable first; the first unavailable
 * error sets unavailable_ through MarkUnavailable, and from then on they return early. Nothing
 * here resets that flag, so the same object does not try the keyring again. Values are not cached:
 * with the keyring out, Store still reports Ok and the caller has to keep the value itself.
 */
#include "service/persona/credentials.h"

#include "logger/logger.h"
#include "platform/keyring.h"

namespace brindell::service::persona {

namespace {

std::string Account(const std::string& agent_id, std::string_view key) {
  return agent_id + ":" + std::string(key);
}

}  // namespace

AgentCredentials::AgentCredentials(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<logger::Logger> log)
    : keyring_(std::move(keyring)), log_(log ? std::move(log) : logger::ProcessLogger()) {}

std::string AgentCredentials::Load(const std::string& agent_id, std::string_view key) {
  if (agent_id.empty() || !Reachable()) return "";
  auto got = keyring_->Get(std::string(kCredentialService), Account(agent_id, key));
  if (got) return *got;
  if (base::Is(got.error(), platform::kKeyringUnavailableCode)) {
    MarkUnavailable(got.error());
  } else if (!base::Is(got.error(), platform::kKeyringNotFoundCode)) {
    log_->Warn("Failed to read persona agent credential",
               {{"agent_id", agent_id}, {"key", key}, {"error", got.error().message()}});
  }
  return "";
}

base::Status AgentCredentials::Store(const std::string& agent_id, std::string_view key, const std::string& value) {
  // An agent without an id has no entry of its own to keep a secret under.
  if (agent_id.empty() || !Reachable()) {
    if (!value.empty()) WarnInMemory();
    return base::Ok();
  }
  const std::string service(kCredentialService);
  const std::string account = Account(agent_id, key);
  base::Status st = value.empty() ? keyring_->Delete(service, account) : keyring_->Set(service, account, value);
  if (st) return base::Ok();
  // Clearing an entry that was never there already has the wanted outcome.
  if (value.empty() && base::Is(st.error(), platform::kKeyringNotFoundCode)) return base::Ok();
  if (base::Is(st.error(), platform::kKeyringUnavailableCode)) {
    MarkUnavailable(st.error());
    if (!value.empty()) WarnInMemory();
    return base::Ok();
  }
  return base::WrapErr(st.error(), "store agent {} credential {}: {}", agent_id, key);
}

void AgentCredentials::Forget(const std::string& agent_id) {
  if (agent_id.empty() || !Reachable()) return;
  // A failure on one key still lets the next be tried; only an unreachable store ends the loop.
  for (std::string_view key : {kTokenKey, kWebhookKey}) {
    base::Status st = keyring_->Delete(std::string(kCredentialService), Account(agent_id, key));
    if (st || base::Is(st.error(), platform::kKeyringNotFoundCode)) continue;
    if (base::Is(st.error(), platform::kKeyringUnavailableCode)) {
      MarkUnavailable(st.error());
      return;
    }
    log_->Warn("Failed to delete persona agent credential",
               {{"agent_id", agent_id}, {"key", key}, {"error", st.error().message()}});
  }
}

void AgentCredentials::MarkUnavailable(const base::Error& err) {
  // exchange returns the previous value, so of several threads failing at once only the first
  // logs.
  if (unavailable_.exchange(true)) return;
  log_->Info("Credential store unavailable for persona agents", {{"error", err.message()}});
}

void AgentCredentials::WarnInMemory() {
  // Kept apart from unavailable_, because a null keyring leads here without ever passing through
  // MarkUnavailable.
  if (warned_.exchange(true)) return;
  log_->Warn(
      "Persona agent credentials are kept in memory only and will not survive a restart: no credential store is "
      "reachable");
}

}  // namespace brindell::service::persona
