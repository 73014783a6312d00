// OpenRouterSettingsAPI: GET and PUT "/api/openrouter/settings", where a
// local client reads the state of the OpenRouter API key and sets or removes
// it. The key lives in the credential store behind config's
// OpenRouterKeyStore; answers only ever carry it masked. Errors answer
// {"error": text}.
#pragma once

#include "config/openrouter.h"
#include "net/http/middleware.h"
#include "net/http/router.h"

#include <memory>

namespace brindell::api {

class OpenRouterSettingsAPI {
 public:
  explicit OpenRouterSettingsAPI(std::shared_ptr<config::OpenRouterKeyStore> keys);

  // Mounts the group "/api/openrouter" with "/settings" behind guard, the
  // rule that keeps management routes for local callers and the panel; its
  // refusals are {"error": text}. The routes refer to this object, which
  // must outlive the engine.
  void SetupRoutes(net::Router& engine, const net::RouteGuard& guard) const;

  // 200 with the OpenRouterSettings; 500 when the credential store fails.
  void GetSettings(net::ResponseWriter& w, net::Request& r) const;
  // Body {"api_key": text}: stores the trimmed key, or removes the stored
  // one when it is blank or missing; 200 with the new settings, 400 for a
  // body that is not such an object, 500 when the credential store fails.
  void UpdateSettings(net::ResponseWriter& w, net::Request& r) const;

 private:
  std::shared_ptr<config::OpenRouterKeyStore> keys_;
};

}  // namespace brindell::api
