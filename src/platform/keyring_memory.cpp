/*
 * Holds secrets in a map for the life of the object, and wraps another keyring so that such a map
 * takes over while that one is unavailable. The wrapper tries the primary first and reads the
 * error code to decide whether memory may answer.
 */
#include "platform/keyring.h"

namespace brindell::platform {

// The wrapping keyrings recognise this case by its code, not its text. The message names the pair,
// never a secret.
base::Error KeyringNotFound(const std::string& service, const std::string& account) {
  return base::Error(fmt::format("secret not found in keyring: {}:{}", service, account),
                     std::string(kKeyringNotFoundCode));
}

base::Result<std::string> MemoryKeyring::Get(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find({service, account});
  if (it == secrets_.end()) return base::Err(KeyringNotFound(service, account));
  return it->second;
}

base::Status MemoryKeyring::Set(const std::string& service, const std::string& account, const std::string& secret) {
  if (secret.size() > kMaxSecretBytes) return base::Err("secret too long for keyring: {} bytes", secret.size());
  std::lock_guard lock(mu_);
  secrets_[{service, account}] = secret;
  return {};
}

base::Status MemoryKeyring::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (secrets_.erase({service, account}) == 0) return base::Err(KeyringNotFound(service, account));
  return {};
}

namespace {

bool Unavailable(const base::Error& e) { return base::Is(e, kKeyringUnavailableCode); }

// Adds no lock: memory_ guards its own map, and primary_ is not reassigned after construction.
class sessionFallbackKeyring final : public Keyring {
 public:
  explicit sessionFallbackKeyring(std::shared_ptr<Keyring> primary) : primary_(std::move(primary)) {}

  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto got = primary_->Get(service, account);
    // Memory is consulted on not found too, because a secret set during an outage is still there
    // once the primary is back.
    if (got || !(Unavailable(got.error()) || base::Is(got.error(), kKeyringNotFoundCode))) return got;
    auto kept = memory_.Get(service, account);
    if (kept) return kept;
    return got;  // primary's own word: not found, or unavailable
  }

  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    auto set = primary_->Set(service, account, secret);
    if (set) {
      (void)memory_.Delete(service, account);  // primary holds the newer one
      return set;
    }
    // Only an outage diverts the secret to memory; any other refusal is the caller's to handle.
    if (!Unavailable(set.error())) return set;
    return memory_.Set(service, account, secret);
  }

  base::Status Delete(const std::string& service, const std::string& account) override {
    auto removed = primary_->Delete(service, account);
    // Runs whatever the primary said, so a copy from an outage can't reappear in a later Get.
    auto kept = memory_.Delete(service, account);
    if (removed || kept) return {};
    if (!Unavailable(removed.error()) && !base::Is(removed.error(), kKeyringNotFoundCode)) return removed;
    // With the primary unavailable and nothing in memory this is not found, whereas Get reports
    // the outage in the same state.
    return kept;
  }

 private:
  std::shared_ptr<Keyring> primary_;
  MemoryKeyring memory_;
};

}  // namespace

std::shared_ptr<Keyring> NewSessionFallbackKeyring(std::shared_ptr<Keyring> primary) {
  return std::make_shared<sessionFallbackKeyring>(std::move(primary));
}

}  // namespace brindell::platform
