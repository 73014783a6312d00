// The work routes on the program's one HTTP engine. They start runs that
// execute host commands, so they stand behind the management guard (local
// peers while LAN access is on, and no other site's page) as well as the
// engine's Host check.
#pragma once

#include <functional>
#include <memory>

#include "net/http/middleware.h"
#include "net/http/router.h"
#include "service/work/service.h"

namespace brindell::service::work {

// Mounts POST "/work", "/work/cancel" and "/work/history" (each also with one
// trailing "/") on the service's AG-UI handler, and "/work/artifacts" for
// every method on its artifact handler, all behind guard; only when the
// service has a runner now. Returns whether the routes were mounted. The
// routes keep the service alive.
bool SetupWorkRoutes(net::Router& engine, const std::shared_ptr<WorkService>& svc, const net::RouteGuard& guard);

// The same routes for a service whose first runner is still being built, so
// that the server need not wait for it: mounted now, each request first
// waits through wait_built (called once) for the build to end; when no runner
// was built, they answer 404 "404 page not found", as routes never mounted.
void SetupWorkRoutesOnceBuilt(net::Router& engine, const std::shared_ptr<WorkService>& svc,
                              const net::RouteGuard& guard, std::function<void()> wait_built);

}  // namespace brindell::service::work
