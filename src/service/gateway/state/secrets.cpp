/*
 * Moves the gateway's secrets between its state and the keyring, one entry per record id and
 * field. Collecting, blanking and filling share the walk of VisitSecrets, so a secret left out
 * there is missed by all three. stored_ mirrors the values the keyring is known to hold and
 * refused_ those it turned down; both are used under mu_. StoreFrom deletes only accounts found in
 * stored_, so an entry from an earlier run must first be loaded or stored in this one before it
 * can be removed.
 */
#include "service/gateway/state/secrets.h"

#include "logger/logger.h"
#include "platform/keyring.h"
#include "service/gateway/state/state.h"

#include <functional>
#include <optional>
#include <vector>

namespace brindell::service::gateway {

namespace {

constexpr std::string_view kClientSecretField = "client_secret";
constexpr std::string_view kTokenField = "token";

using SecretVisitor = std::function<void(const std::string& record_id, std::string_view field, std::string& value)>;

void VisitCredential(const std::string& record_id, PlatformCredential& c, const SecretVisitor& fn) {
  fn(record_id, kClientSecretField, c.ClientSecret);
  fn(record_id, kTokenField, c.Token);
}

// Every secret of the state with the id of the record that holds it. The
// assistant chat's sessions are copies of the gateway's and come last.
void VisitSecrets(GatewayState& s, const SecretVisitor& fn) {
  for (auto& c : s.Credentials) VisitCredential(c.ID, c, fn);
  for (auto& b : s.Bindings) VisitCredential(b.ID, b.Credential, fn);
  for (auto& x : s.Sessions) fn(x.ID, kTokenField, x.Token);
  for (auto& b : s.AssistantChatIM.Bindings) VisitCredential(b.ID, b.Credential, fn);
  for (auto& x : s.AssistantChatIM.Sessions) fn(x.ID, kTokenField, x.Token);
}

// For example "cred-1" and "token" give "cred-1:token". Entries are found again by this text, so
// another form would lose those already stored.
std::string Account(const std::string& record_id, std::string_view field) {
  return record_id + ":" + std::string(field);
}

}  // namespace

GatewaySecrets::GatewaySecrets(std::shared_ptr<platform::Keyring> keyring, std::shared_ptr<logger::Logger> log)
    : keyring_(std::move(keyring)), log_(log ? std::move(log) : logger::ProcessLogger()) {}

GatewaySecrets::Entries GatewaySecrets::Collect(const GatewayState& state) {
  Entries out;
  // The visitor only reads; it takes the state by reference to share the walk.
  VisitSecrets(const_cast<GatewayState&>(state), [&](const std::string& id, std::string_view field, std::string& v) {
    // The mask is a placeholder and must not replace the real secret. A value skipped here also
    // counts as gone in StoreFrom, so masked values need FillFromStore first.
    if (id.empty() || v.empty() || v == kSecretMask) return;
    // emplace keeps the first value, so a gateway session wins over its assistant-chat copy with
    // the same id.
    out.emplace(Account(id, field), v);
  });
  return out;
}

// Works on its own copy; the caller's state keeps its secrets.
GatewayState GatewaySecrets::WithoutSecrets(GatewayState state) {
  VisitSecrets(state, [](const std::string&, std::string_view, std::string& v) { v.clear(); });
  return state;
}

void GatewaySecrets::FillFromStore(GatewayState& state) {
  VisitSecrets(state, [&](const std::string& id, std::string_view field, std::string& v) {
    if (!v.empty() && v != kSecretMask) return;
    // A mask never survives: without an id or a readable entry the value becomes empty.
    v = id.empty() ? "" : Load(Account(id, field));
  });
}

std::string GatewaySecrets::Load(const std::string& account) {
  if (!Reachable()) return "";
  auto got = keyring_->Get(std::string(kSecretService), account);
  if (got) {
    std::lock_guard lock(mu_);
    stored_[account] = *got;
    return *got;
  }
  // An absent entry is normal and stays silent; other read errors are logged, and every failure
  // returns an empty text.
  if (base::Is(got.error(), platform::kKeyringUnavailableCode)) {
    MarkUnavailable(got.error());
  } else if (!base::Is(got.error(), platform::kKeyringNotFoundCode)) {
    log_->Warn("Failed to read a gateway secret", {{"account", account}, {"error", got.error().message()}});
  }
  return "";
}

base::Status GatewaySecrets::StoreFrom(const GatewayState& state) {
  Entries wanted = Collect(state);
  // Held through the keyring calls, so two saves can't interleave.
  std::lock_guard lock(mu_);
  if (!Reachable()) {
    if (!wanted.empty()) WarnInMemory();
    return base::Ok();
  }
  const std::string service(kSecretService);
  std::optional<base::Error> first;
  // Returns true when the keyring has gone and the save must stop; any other error is remembered,
  // first one only, and the remaining accounts are still tried.
  auto failed = [&](const base::Error& err, const std::string& account) -> bool {
    if (base::Is(err, platform::kKeyringUnavailableCode)) {
      MarkUnavailable(err);
      if (!wanted.empty()) WarnInMemory();
      return true;
    }
    if (!first) first = base::Error(fmt::format("store gateway secret {}: {}", account, err.message())).WithCause(err);
    return false;
  };
  for (const auto& [account, value] : wanted) {
    auto it = stored_.find(account);
    if (it != stored_.end() && it->second == value) continue;
    // A refused value isn't tried again until it changes, so its error is reported once and later
    // saves of the same value pass over it.
    if (auto r = refused_.find(account); r != refused_.end() && r->second == value) continue;
    if (auto st = keyring_->Set(service, account, value); !st) {
      if (failed(st.error(), account)) return base::Ok();
      refused_[account] = value;
      continue;
    }
    refused_.erase(account);
    stored_[account] = value;
  }
  // Gathered first, because erasing from stored_ inside the loop over it would invalidate the
  // iterator.
  std::vector<std::string> gone;
  for (const auto& [account, value] : stored_) {
    if (!wanted.contains(account)) gone.push_back(account);
  }
  for (const auto& account : gone) {
    auto st = keyring_->Delete(service, account);
    if (!st && !base::Is(st.error(), platform::kKeyringNotFoundCode)) {
      if (failed(st.error(), account)) return base::Ok();
      // The account stays in stored_, so the next save tries the deletion again.
      continue;
    }
    stored_.erase(account);
  }
  if (first) return tl::unexpected(*first);
  return base::Ok();
}

// Answers from stored_ without asking the keyring; a refused new value gives false even while an
// older one is stored.
bool GatewaySecrets::Kept(const std::string& recordID, std::string_view field, const std::string& value) {
  if (recordID.empty() || value.empty()) return false;
  std::lock_guard lock(mu_);
  if (!Reachable()) return false;
  auto it = stored_.find(Account(recordID, field));
  return it != stored_.end() && it->second == value;
}

void GatewaySecrets::MarkUnavailable(const base::Error& err) {
  // exchange returns the former value, so only the first caller logs, even with several threads.
  if (unavailable_.exchange(true)) return;
  log_->Info("Credential store unavailable for the IM gateway", {{"error", err.message()}});
}

void GatewaySecrets::WarnInMemory() {
  if (warned_.exchange(true)) return;
  log_->Warn(
      "IM gateway secrets are kept in memory only and will not survive a restart: no credential store is reachable");
}

}  // namespace brindell::service::gateway
