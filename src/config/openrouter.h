// The OpenRouter API key, kept in the operating system's credential store
// rather than in "config.yaml", and the masked view of it that the web panel
// shows. The management routes of the HTTP API use it.
#pragma once

#include "base/error/error.h"
#include "platform/keyring.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brindell::config {

// Where the key lives in the credential store.
inline constexpr const char* kOpenRouterKeyringService = "Brindell";
inline constexpr const char* kOpenRouterKeyringAccount = "openrouter_api_key";
// Code of the error returned when neither a stored nor a default key exists.
inline constexpr std::string_view kOpenRouterKeyNotConfiguredCode = "openrouter_api_key_not_configured";

// What the web panel learns about the key; never the key itself.
struct OpenRouterSettings {
  bool APIKeyConfigured = false;        // a key is usable (the user's or the default)
  std::string MaskedAPIKey;             // the usable key through MaskSecret
  bool UsingDefaultAPIKey = false;      // the usable key is the default key
  bool DefaultAPIKeyAvailable = false;  // a default key exists

  bool operator==(const OpenRouterSettings&) const = default;
};

// "masked_api_key" is left out when empty.
void to_json(nlohmann::json& j, const OpenRouterSettings& v);
void from_json(const nlohmann::json& j, OpenRouterSettings& v);

struct OpenRouterAPIKey {
  std::string Key;
  std::string Source;  // "user" or "default"
};

class OpenRouterKeyStore {
 public:
  // keyring holds the user's key; default_api_key is the deployment's optional
  // fallback key (empty in the standard deployment). Neither is ever logged.
  OpenRouterKeyStore(std::shared_ptr<platform::Keyring> keyring, std::string default_api_key = {});

  // The user's stored key, else the default key; an error with
  // kOpenRouterKeyNotConfiguredCode when there is neither. A credential-store
  // failure other than a missing entry is returned as it is.
  base::Result<OpenRouterAPIKey> GetOpenRouterAPIKey() const;

  // Fills out (never null) and returns the credential store's failure, if
  // any; on failure only DefaultAPIKeyAvailable can be set.
  base::Status GetOpenRouterSettings(OpenRouterSettings* out) const;

  // Stores the trimmed key, or removes the stored one when the key is blank
  // (removing a missing key is fine), then reports the new settings.
  base::Status UpdateOpenRouterAPIKey(std::string_view key, OpenRouterSettings* out);

 private:
  std::shared_ptr<platform::Keyring> keyring_;
  std::string default_api_key_;
};

// The secret for display: the empty text stays empty, one shorter than 16
// bytes becomes asterisks only, a longer one keeps its first 6 and last 4
// bytes around n - 10 asterisks.
std::string MaskSecret(std::string_view secret);

// True iff err means "no such entry" rather than a failing store.
bool isMissingKeyringSecret(const base::Error& err);

}  // namespace brindell::config
