// The operating system's credential store: secrets kept outside files under a
// service name and an account name. The Linux store is the Secret Service
// (libsecret), which start-up opens once and hands to every service that
// keeps a secret; tests use the in-memory fake.
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace brindell::platform {

// Code of the error a read returns when no secret is stored under the pair.
inline constexpr std::string_view kKeyringNotFoundCode = "keyring_not_found";
// Code of the error every call returns when no Secret Service can be reached.
inline constexpr std::string_view kKeyringUnavailableCode = "keyring_unavailable";
// Secrets longer than this are refused, as the credential store does.
inline constexpr std::size_t kMaxSecretBytes = 2560;

class Keyring {
 public:
  virtual ~Keyring() = default;
  // The secret stored under service/account; an error with kKeyringNotFoundCode when none is.
  virtual base::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  // Stores or replaces the secret.
  virtual base::Status Set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes the secret; an error with kKeyringNotFoundCode when none was stored.
  virtual base::Status Delete(const std::string& service, const std::string& account) = 0;
  // The file the secret under service/account is kept in, where a file holds
  // it; empty where the system's store does or nothing is kept.
  virtual std::string KeptIn(const std::string& service, const std::string& account) {
    (void)service;
    (void)account;
    return {};
  }
};

// A keyring over the Secret Service (libsecret), items keyed by the attributes
// "service" and "username". Without a session bus every call fails at once
// with kKeyringUnavailableCode; a service that does not answer within timeout
// (a locked collection waiting for a prompt nobody sees) fails the call too.
std::shared_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A keyring that keeps secrets in memory, for tests and headless runs.
class MemoryKeyring : public Keyring {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override;
  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override;
  base::Status Delete(const std::string& service, const std::string& account) override;

 private:
  std::mutex mu_;  // guards secrets_
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

// A keyring over primary that keeps a secret in memory for the session when
// primary answers kKeyringUnavailableCode (no Secret Service runs): never in
// a file. A read looks in memory too when primary holds nothing, so a secret
// kept during an outage stays readable; a delete removes it from both.
std::shared_ptr<Keyring> NewSessionFallbackKeyring(std::shared_ptr<Keyring> primary);

// Secrets in one file, <folder>/keys.json, that only the owner reads: the
// folder is made (or narrowed to) 0700, the file written atomically as 0600
// on every change and read again on every call, so two stores over one
// folder agree. A damaged or unreadable file is an error for every call (a
// secret is never claimed from it, nor is it overwritten); a folder that is
// a link, or a file that is not the owner's regular file, is refused.
class FileKeyring : public Keyring {
 public:
  explicit FileKeyring(std::filesystem::path folder);
  base::Result<std::string> Get(const std::string& service, const std::string& account) override;
  base::Status Set(const std::string& service, const std::string& account, const std::string& secret) override;
  base::Status Delete(const std::string& service, const std::string& account) override;
  std::string KeptIn(const std::string& service, const std::string& account) override;
  const std::filesystem::path& File() const { return file_; }

 private:
  using Secrets = std::map<std::pair<std::string, std::string>, std::string>;
  base::Result<Secrets> Load();
  base::Status Save(const Secrets& secrets);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::mutex mu_;  // one change at a time: read, change, write
};

// A keyring over primary that keeps a secret in a FileKeyring over folder
// when primary answers kKeyringUnavailableCode (no Secret Service runs). A
// read the primary cannot answer is the file's to answer (so callers see a
// store that works, not an outage); a store that primary takes removes the
// file's copy; a delete removes both. first_use
// (may be empty) is called once, with the file, the first time a secret is
// kept in or read from it.
std::shared_ptr<Keyring> NewFileFallbackKeyring(std::shared_ptr<Keyring> primary, std::filesystem::path folder,
                                                std::function<void(const std::filesystem::path& file)> first_use);

// The not-found error every keyring returns.
base::Error KeyringNotFound(const std::string& service, const std::string& account);

}  // namespace brindell::platform
