#include "api/agui/routes.h"

#include "api/agui/agents/workflow.h"

#include <utility>
#include <vector>

namespace brindell::api::agui {

void registerWorkflowRoutes(net::Router& engine, net::Handler handler, net::Middleware local_only,
                            const net::BodyRouteGuard& cross_site) {
  std::vector<net::Middleware> middleware;
  if (local_only) middleware.push_back(std::move(local_only));
  // A page of another site may post text/plain without asking first: it must
  // start no run, cancel none and read no thread. Refused in the routes' own
  // plain-text shape.
  if (cross_site) {
    middleware.push_back(cross_site(
        [](net::ResponseWriter& w, int status, std::string_view message) { net::WriteText(w, status, message); },
        {"application/json"}));
  }
  net::RouteGroup routes = engine.Group("", std::move(middleware));
  for (std::string_view path : {kRunPath, kCancelPath, kHistoryPath}) {
    routes.POST(path, [handler](net::ResponseWriter& w, net::Request& r) { handler(w, r); });
  }
}

base::Status SetupRoutes(net::Router& engine, std::shared_ptr<manager::InferenceManager> manager,
                         std::shared_ptr<const agent::models::AgentModelList> models,
                         std::shared_ptr<tools::builtin::PersistentStores> stores, RouteOptions options) {
  if (!stores) return base::Err("agui persistent stores are not given");
  // The workflow lives as long as the routes that use it: for the process.
  agents::chat::Options chat;
  chat.search_sites = std::move(options.search_sites);
  if (options.research_page_addresses) chat.scrape_guard.allow_address = std::move(options.research_page_addresses);
  auto workflow = std::make_shared<agents::Workflow>(std::move(models), std::move(manager), std::move(stores),
                                                     std::move(chat));
  auto handler = workflow->SetupAsAGUI(std::move(options.loopback_only));
  if (!handler) return tl::unexpected(handler.error());
  registerWorkflowRoutes(
      engine, [workflow, h = std::move(*handler)](net::ResponseWriter& w, net::Request& r) { h(w, r); },
      std::move(options.local_only), options.cross_site);
  return base::Ok();
}

}  // namespace brindell::api::agui
