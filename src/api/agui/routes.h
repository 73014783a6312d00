// The AG-UI routes of the desktop assistant: POST "/agui" starts a run and
// streams its events, POST "/cancel" stops a thread's run, POST "/history"
// answers a thread's stored messages (and the live events of a run still in
// progress). Start-up mounts them once, before the server listens, over the
// persistent agent stores it opened in the data folder.
#pragma once

#include "agent/models/models.h"
#include "api/agui/tools/builtin/stores.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "quarrix/engine/registry.h"

#include <functional>
#include <memory>
#include <string_view>

namespace brindell::manager {
class InferenceManager;
}  // namespace brindell::manager

namespace brindell::api::agui {

// The routes' paths, all POST.
inline constexpr std::string_view kRunPath = "/agui";
inline constexpr std::string_view kCancelPath = "/cancel";
inline constexpr std::string_view kHistoryPath = "/history";

// How the routes are guarded. Every run acts as the local user, so a peer
// from the network must never reach them, nor another site's page.
struct RouteOptions {
  // The API's Host check: while it holds, requests naming no loopback host are refused.
  std::function<bool()> loopback_only;
  // Runs before each route (api::LocalManagementMiddleware: with LAN access
  // on, only loopback peers get through); none when unset.
  net::Middleware local_only;
  // The API's cross-site guard (net::CrossSiteRouteGuard with the panel's
  // origin), asked for JSON bodies; runs after local_only. None when unset.
  net::BodyRouteGuard cross_site;
  // Where the chat agent's web research asks each search engine, read at
  // every research run; the engines' own sites when unset.
  std::function<quarrix::engine::Sites()> search_sites;
  // Which addresses the research's page reader may reach; public ones only
  // when unset. Only tests widen it, to admit their loopback pages.
  std::function<bool(std::string_view ip)> research_page_addresses;
};

// Builds the workflow over models and manager (either may be null) and the
// persistent stores start-up opened, and mounts the routes on engine. An
// error (no stores, the workflow cannot be built) mounts nothing and is
// returned as it is.
base::Status SetupRoutes(net::Router& engine, std::shared_ptr<manager::InferenceManager> manager,
                         std::shared_ptr<const agent::models::AgentModelList> models,
                         std::shared_ptr<tools::builtin::PersistentStores> stores, RouteOptions options = {});

// Mounts the three paths with POST on engine, each passing the request as
// it came to handler, behind local_only and then cross_site (either may be unset).
void registerWorkflowRoutes(net::Router& engine, net::Handler handler, net::Middleware local_only = nullptr,
                            const net::BodyRouteGuard& cross_site = {});

}  // namespace brindell::api::agui
