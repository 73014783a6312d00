/*
 * Lets a client read the state of one stored key, replace it or remove it. The handlers keep no
 * state but the shared key store, and the store's record is the source of each successful answer.
 * A PUT checks the whole body before it calls the store, so a refused body changes nothing, and it
 * then answers with the record that the update filled in. Bad bodies end in 400 and store failures
 * in 500, written as {"error": text}, with a "code" added for an unknown key.
 */
#include "api/openrouter_settings_api.h"

#include "base/text/json.h"
#include "config/setting_keys.h"
#include "net/http/body_limit.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

namespace brindell::api {

namespace {

// The body holds one short key; anything this large is no such body.
constexpr std::size_t kOpenRouterBodyLimit = 64 << 10;

// The record's fields in their declared order (config's own JSON form sorts them).
void writeSettings(net::ResponseWriter& w, const config::OpenRouterSettings& s) {
  // An ordered object is needed here because base::Json would sort the names. The masked key is
  // left out when there is none, so a client must not count on finding it.
  base::OrderedJson j = {{"api_key_configured", s.APIKeyConfigured}};
  if (!s.MaskedAPIKey.empty()) j["masked_api_key"] = s.MaskedAPIKey;
  j["using_default_api_key"] = s.UsingDefaultAPIKey;
  j["default_api_key_available"] = s.DefaultAPIKeyAvailable;
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(j));
}

void writeSettingsError(net::ResponseWriter& w, int status, const std::string& message) {
  net::WriteJSON(w, status, {{"error", message}});
}

}  // namespace

OpenRouterSettingsAPI::OpenRouterSettingsAPI(std::shared_ptr<config::OpenRouterKeyStore> keys)
    : keys_(std::move(keys)) {}

void OpenRouterSettingsAPI::SetupRoutes(net::Router& engine, const net::RouteGuard& guard) const {
  // The guard and the body limit each get a writer for refusals, so that their errors have the
  // same shape as those of the handlers.
  net::RouteGroup g = engine.Group("/api/openrouter", {guard([](net::ResponseWriter& w, int status,
                                                                std::string_view message) {
                                     writeSettingsError(w, status, std::string(message));
                                   }),
                                   net::BodyLimitMiddleware(kOpenRouterBodyLimit, [](net::ResponseWriter& w, int status,
                                                                                     std::string_view message) {
                                     writeSettingsError(w, status, std::string(message));
                                   })});
  g.GET("/settings", [this](net::ResponseWriter& w, net::Request& r) { GetSettings(w, r); });
  g.PUT("/settings", [this](net::ResponseWriter& w, net::Request& r) { UpdateSettings(w, r); });
}

void OpenRouterSettingsAPI::GetSettings(net::ResponseWriter& w, net::Request&) const {
  config::OpenRouterSettings settings;
  if (auto st = keys_->GetOpenRouterSettings(&settings); !st) return writeSettingsError(w, 500, st.error().message());
  writeSettings(w, settings);
}

void OpenRouterSettingsAPI::UpdateSettings(net::ResponseWriter& w, net::Request& r) const {
  auto body = r.ReadBody(kOpenRouterBodyLimit);
  if (!body) return writeSettingsError(w, 400, body.error().message());
  auto j = base::ParseJSON(*body);
  if (!j) return writeSettingsError(w, 400, j.error().message());
  // An array or a bare string is valid JSON too, and asking for it.key() below would throw on an
  // array.
  if (!j->is_object()) return writeSettingsError(w, 400, "request body must be a JSON object");
  // The body has one setting: any other key would be taken and change nothing.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "api_key") continue;
    const base::Error unknown = config::UnknownSettingError(it.key());
    return net::WriteJSON(w, 400, {{"error", unknown.message()}, {"code", config::kErrSettingUnknown}});
  }
  // Stays empty when "api_key" is missing or null, which the store takes as a request to remove
  // the key. Hence {} and {"api_key": null} do the same as a blank text.
  std::string key;
  if (auto it = j->find("api_key"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return writeSettingsError(w, 400, "api_key must be a string");
    key = it->get<std::string>();
  }
  config::OpenRouterSettings settings;
  if (auto st = keys_->UpdateOpenRouterAPIKey(key, &settings); !st) return writeSettingsError(w, 500, st.error().message());
  writeSettings(w, settings);
}

}  // namespace brindell::api
