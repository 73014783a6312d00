/*
 * Serves the OpenAI-compatible API over loopback HTTP for as long as the object lives. The
 * constructor registers the routes, hands the router's handler to the server and starts it; the
 * destructor stops it. BaseURL is built from the port the server reports.
 */
#include "testing/local_api/local_api.h"

#include <fmt/format.h>

#include <utility>

#include "api/openai/api.h"
#include "api/server_manager.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "testing/common/port.h"

namespace brindell::testkit {

// Members are destroyed in reverse order, so the server goes before the router and API that answer
// its requests. Keep it last.
struct ServedLocalAPI::Parts {
  std::shared_ptr<api::openai::OpenAICompatibleAPI> api;
  net::Router router;
  std::unique_ptr<api::Manager> server;
};

ServedLocalAPI::ServedLocalAPI(std::shared_ptr<manager::InferenceManager> mgr) : parts_(std::make_unique<Parts>()) {
  parts_->api = api::openai::NewOpenAICompatibleAPI(std::move(mgr));
  parts_->api->SetupRoutes(parts_->router, net::CrossSiteRouteGuard({}));
  const int wanted = FreeLoopbackPort();
  // wanted is captured by value, so the callback stays valid after the constructor has returned.
  parts_->server = std::make_unique<api::Manager>(
      [wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; }, parts_->router.AsHandler(), nullptr,
      nullptr);
  parts_->server->Start();
}

ServedLocalAPI::~ServedLocalAPI() { (void)parts_->server->Stop(base::Context()); }

int ServedLocalAPI::port() const { return parts_->server->Addr().second; }

std::string ServedLocalAPI::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port()); }

}  // namespace brindell::testkit
