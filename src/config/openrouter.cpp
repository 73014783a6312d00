/*
 * Chooses between a key in the credential store and an optional default, and builds the masked
 * view of whichever is usable. Reading the key and reading the settings follow the same order:
 * stored key first, default second, with a store failure ending the search. An update writes to
 * the store and then reads the settings back from it.
 */
#include "config/openrouter.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindell::config {

namespace {

// Keys this short would be shown whole or nearly whole by the 6+4 form.
constexpr std::size_t kMinPartlyShownSecret = 16;

}  // namespace

void to_json(nlohmann::json& j, const OpenRouterSettings& v) {
  j = nlohmann::json{{"api_key_configured", v.APIKeyConfigured}};
  if (!v.MaskedAPIKey.empty()) j["masked_api_key"] = v.MaskedAPIKey;
  j["using_default_api_key"] = v.UsingDefaultAPIKey;
  j["default_api_key_available"] = v.DefaultAPIKeyAvailable;
}

void from_json(const nlohmann::json& j, OpenRouterSettings& v) {
  // The reset gives absent keys their defaults. A key that is present with the wrong type makes
  // value() throw.
  v = OpenRouterSettings{};
  v.APIKeyConfigured = j.value("api_key_configured", false);
  v.MaskedAPIKey = j.value("masked_api_key", std::string());
  v.UsingDefaultAPIKey = j.value("using_default_api_key", false);
  v.DefaultAPIKeyAvailable = j.value("default_api_key_available", false);
}

std::string MaskSecret(std::string_view secret) {
  std::string_view s = base::TrimSpace(secret);
  if (s.empty()) return {};
  if (s.size() < kMinPartlyShownSecret) return std::string(s.size(), '*');
  std::string out(s.substr(0, 6));
  // At least 16 bytes remain here, so size - 10 is 6 or more and the lower bound of 4 does not
  // come into play. A 20-byte secret gives 6 bytes, 10 asterisks and 4 bytes.
  out.append(std::max<std::size_t>(s.size() - 10, 4), '*');
  out.append(s.substr(s.size() - 4));
  return out;
}

bool isMissingKeyringSecret(const base::Error& err) {
  if (base::Is(err, platform::kKeyringNotFoundCode)) return true;
  // Errors without the code are judged by their text, in any letter case.
  return base::ToLowerASCII(err.message()).find("not found") != std::string::npos;
}

// Trimming once here lets the methods test for a default with empty() alone.
OpenRouterKeyStore::OpenRouterKeyStore(std::shared_ptr<platform::Keyring> keyring, std::string default_api_key)
    : keyring_(std::move(keyring)), default_api_key_(base::TrimSpace(default_api_key)) {}

base::Result<OpenRouterAPIKey> OpenRouterKeyStore::GetOpenRouterAPIKey() const {
  if (keyring_) {
    auto stored = keyring_->Get(kOpenRouterKeyringService, kOpenRouterKeyringAccount);
    if (stored) {
      std::string_view key = base::TrimSpace(*stored);
      // A blank stored value counts as no key and falls through to the default.
      if (!key.empty()) return OpenRouterAPIKey{std::string(key), "user"};
    } else if (!isMissingKeyringSecret(stored.error())) {
      return base::Err(stored.error());
    }
  }
  if (!default_api_key_.empty()) return OpenRouterAPIKey{default_api_key_, "default"};
  return base::Err(base::Error("openrouter api key is not configured", std::string(kOpenRouterKeyNotConfiguredCode)));
}

base::Status OpenRouterKeyStore::GetOpenRouterSettings(OpenRouterSettings* out) const {
  OpenRouterSettings settings;
  const bool has_default = !default_api_key_.empty();
  std::string stored_key;
  if (keyring_) {
    auto stored = keyring_->Get(kOpenRouterKeyringService, kOpenRouterKeyringAccount);
    if (stored) {
      stored_key = std::string(base::TrimSpace(*stored));
    } else if (!isMissingKeyringSecret(stored.error())) {
      // The key state stays unconfigured even with a default, because the store may still hold a
      // user's key.
      settings.DefaultAPIKeyAvailable = has_default;
      *out = settings;
      return base::Err(stored.error());
    }
  }
  if (!stored_key.empty()) {
    settings.APIKeyConfigured = true;
    settings.MaskedAPIKey = MaskSecret(stored_key);
    settings.UsingDefaultAPIKey = false;
    settings.DefaultAPIKeyAvailable = has_default;
  } else if (has_default) {
    settings.APIKeyConfigured = true;
    settings.MaskedAPIKey = MaskSecret(default_api_key_);
    settings.UsingDefaultAPIKey = true;
    settings.DefaultAPIKeyAvailable = true;
  }
  *out = settings;
  return base::Ok();
}

base::Status OpenRouterKeyStore::UpdateOpenRouterAPIKey(std::string_view key, OpenRouterSettings* out) {
  *out = OpenRouterSettings{};
  if (!keyring_) return base::Err("credential store not configured");
  std::string_view trimmed = base::TrimSpace(key);
  if (!trimmed.empty()) {
    if (auto st = keyring_->Set(kOpenRouterKeyringService, kOpenRouterKeyringAccount, std::string(trimmed)); !st) {
      return st;
    }
  } else if (auto st = keyring_->Delete(kOpenRouterKeyringService, kOpenRouterKeyringAccount);
             !st && !isMissingKeyringSecret(st.error())) {
    return st;
  }
  // After a removal this reports the default key, if there is one.
  return GetOpenRouterSettings(out);
}

}  // namespace brindell::config
