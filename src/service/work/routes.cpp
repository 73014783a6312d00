#include "service/work/routes.h"

#include <string>

#include "service/work/artifact/artifact.h"

namespace brindell::service::work {

bool SetupWorkRoutes(net::Router& engine, const std::shared_ptr<WorkService>& svc, const net::RouteGuard& guard) {
  net::Handler agui = svc->AGUIHandler();
  if (!agui) return false;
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
  net::Handler artifacts = svc->ArtifactHandler();
  engine.Group("/work/artifacts", {std::move(artifact_guard)})
      .Any("", [svc, artifacts](net::ResponseWriter& w, net::Request& r) { artifacts(w, r); });
  return true;
}

}  // namespace brindell::service::work
