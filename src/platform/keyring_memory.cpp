#include "platform/keyring.h"

namespace brindell::platform {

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

}  // namespace brindell::platform
