#include "service/work/routes.h"

#include <functional>
#include <mutex>
#include <string>

#include "service/work/artifact/artifact.h"

namespace brindell::service::work {

namespace {

// Mounts the routes on agui and the service's artifact handler.
void Mount(net::Router& engine, const std::shared_ptr<WorkService>& svc, const net::RouteGuard& guard,
           net::Handler agui, net::Handler artifacts) {
  // The run routes answer in plain text, the artifact route in its JSON shape.
  net::Middleware run_guard = guard([](net::ResponseWriter& w, int status, std::string_view message) {
    net::WriteText(w, status, std::string(message));
  });
  net::Middleware artifact_guard = guard([](net::ResponseWriter& w, int status, std::string_view message) {
    writeWorkArtifactError(w, status, std::string(message));
  });
  net::RouteGroup runs = engine.Group("/work", {std::move(run_guard)});
  net::Handler serve = [svc, agui](net::ResponseWriter& w, net::Request& r) { agui(w, r); };
  for (const char* path : {"", "/", "/cancel", "/cancel/", "/history", "/history/"}) runs.POST(path, serve);
  engine.Group("/work/artifacts", {std::move(artifact_guard)})
      .Any("", [svc, artifacts](net::ResponseWriter& w, net::Request& r) { artifacts(w, r); });
}

}  // namespace

bool SetupWorkRoutes(net::Router& engine, const std::shared_ptr<WorkService>& svc, const net::RouteGuard& guard) {
  net::Handler agui = svc->AGUIHandler();
  if (!agui) return false;
  Mount(engine, svc, guard, std::move(agui), svc->ArtifactHandler());
  return true;
}

void SetupWorkRoutesOnceBuilt(net::Router& engine, const std::shared_ptr<WorkService>& svc,
                              const net::RouteGuard& guard, std::function<void()> wait_built) {
  // The service's handler as it is once the first build is over, looked up
  // once: empty when no runner was built, and then the routes are as absent.
  struct Pending {
    std::function<void()> wait_built;
    std::once_flag once;
    net::Handler agui;
  };
  auto pending = std::make_shared<Pending>();
  pending->wait_built = std::move(wait_built);
  auto built = [pending, svc]() -> const net::Handler& {
    std::call_once(pending->once, [&] {
      if (pending->wait_built) pending->wait_built();
      pending->agui = svc->AGUIHandler();
    });
    return pending->agui;
  };
  net::Handler artifacts = svc->ArtifactHandler();
  Mount(
      engine, svc, guard,
      [built](net::ResponseWriter& w, net::Request& r) {
        const net::Handler& agui = built();
        if (!agui) return net::WriteText(w, 404, "404 page not found");
        agui(w, r);
      },
      [built, artifacts](net::ResponseWriter& w, net::Request& r) {
        if (!built()) return net::WriteText(w, 404, "404 page not found");
        artifacts(w, r);
      });
}

}  // namespace brindell::service::work
