// The router every HTTP route of the program is mounted on: method + pattern
// with ":param" and "*rest" segments, route groups with their own
// middleware, "any method" routes, and engine-wide middleware that runs for
// every request (unmatched ones included). It is itself a Handler.
#pragma once

#include "net/http/http.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::net {

// Runs around the rest of the chain; call next(w, r) to pass the request on,
// or answer and return to end it.
using Middleware = std::function<void(ResponseWriter&, Request&, const Handler& next)>;

class Router;

// A set of routes sharing a path prefix and middleware. Cheap to copy; it
// refers to its router, which must outlive it.
class RouteGroup {
 public:
  // A sub-group: prefix is appended to this group's prefix.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;
  // Adds middleware for the routes registered on this group from now on.
  void Use(Middleware m);

  // Registers a route; path "" is the group's own path. Patterns: "/a/:id",
  // "/files/*rest" (rest holds the remainder with its leading "/").
  void Handle(std::string_view method, std::string_view path, Handler h);
  void GET(std::string_view path, Handler h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Handle("POST", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Handle("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, Handler h) { Handle("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, std::move(h)); }
  void OPTIONS(std::string_view path, Handler h) { Handle("OPTIONS", path, std::move(h)); }
  void HEAD(std::string_view path, Handler h) { Handle("HEAD", path, std::move(h)); }
  // A route for every method.
  void Any(std::string_view path, Handler h);

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mw)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(mw)) {}
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// The engine. Register routes before serving; matching is thread-safe once
// serving has begun. Unmatched paths answer 404 "404 page not found"; a path
// that matches only under other methods answers 405 "405 method not allowed"
// with an "Allow" header. Static segments win over ":param", which wins over
// "*rest".
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Engine-wide middleware, run in order for every request before routing.
  void Use(Middleware m);
  // The root group ("" prefix).
  RouteGroup& Root() { return root_; }
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) {
    return root_.Group(prefix, std::move(middleware));
  }
  void Handle(std::string_view method, std::string_view path, Handler h) { root_.Handle(method, path, std::move(h)); }
  void GET(std::string_view path, Handler h) { root_.GET(path, std::move(h)); }
  void POST(std::string_view path, Handler h) { root_.POST(path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { root_.PUT(path, std::move(h)); }
  void PATCH(std::string_view path, Handler h) { root_.PATCH(path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { root_.DELETE(path, std::move(h)); }
  void Any(std::string_view path, Handler h) { root_.Any(path, std::move(h)); }
  // Replaces the 404 answer.
  void NoRoute(Handler h);

  // Serves one request: middleware, then the matched route.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as a Handler for the server; the router must outlive it.
  Handler AsHandler() const;

  // True iff method + path would reach a registered route.
  bool HasRoute(std::string_view method, std::string_view path) const;
  // The methods path is served with by a route of its own (HEAD where GET
  // is), sorted; a route for every method (a catch-all) names none. Empty
  // when no such route matches.
  // path is matched as a request's raw target is, its escapes undecoded.
  std::vector<std::string> MethodsServing(std::string_view path) const;
  // The same for the path r is routed by, as the router's own 405 finds it.
  std::vector<std::string> MethodsServing(const Request& r) const;

 struct Node;  // internal

 private:
  friend class RouteGroup;
  void Add(std::string_view method, const std::string& pattern, Handler h);
  void Dispatch(ResponseWriter& w, Request& r) const;
  void Rebuild();

  std::unique_ptr<Node> tree_;
  std::vector<Middleware> middleware_;
  Handler chain_;  // middleware_ composed around Dispatch
  Handler no_route_;
  RouteGroup root_;
};

}  // namespace brindell::net
