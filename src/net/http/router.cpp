/*
 * Finds and runs the handler for a request, using a tree with one level per path segment. A
 * RouteGroup joins its prefix to the path and wraps its middleware round the handler, and
 * Router::Add hangs the result in the tree. ServeHTTP runs chain_, the engine's middleware
 * composed round Dispatch; Dispatch splits the raw path and asks Match for a node, then runs its
 * handler or answers 405, no_route_ or 404. Nothing here takes a lock, so routes and middleware
 * must be in place before requests run concurrently.
 */
#include "net/http/router.h"

#include "base/text/text.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace brindell::net {

namespace {

constexpr std::string_view kAnyMethod = "*";

// Leaves one slash at the seam: "/api/" with "users" and "/api" with "/users" both give
// "/api/users". An empty b returns a as it is, or "/" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a.empty() ? "/" : a);
  std::string out(a);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out += '/';
  out += b;
  return out;
}

// "/a/b" -> {"a","b"}; "/" -> {}; "/a/" -> {"a",""}.
std::vector<std::string_view> SplitPath(std::string_view p) {
  // The pieces point into p's characters, so the path must outlive them.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  out.reserve(static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1);
  for (;;) {
    std::size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return out;
}

Handler Compose(const std::vector<Middleware>& mw, Handler last) {
  Handler h = std::move(last);
  // Wraps from the last to the first, so that mw[0] ends up outermost and runs first: {A, B}
  // becomes A(B(last)).
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) {
    h = [m = *it, next = std::move(h)](ResponseWriter& w, Request& r) { m(w, r, next); };
  }
  return h;
}

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One child for every parameter at this place, so patterns that share it must use one name; Add
  // throws otherwise.
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> rest;  // the "*name" leaf
  std::string rest_name;
  std::map<std::string, Handler, std::less<>> handlers;  // method ("*" = any) -> handler
};

namespace {

using Params = std::vector<std::pair<std::string_view, std::string>>;

const Handler* HandlerFor(const Router::Node* n, std::string_view method) {
  // Order matters: the method itself, then GET for a HEAD, then "*". With both GET and "*"
  // present, a HEAD goes to GET.
  auto it = n->handlers.find(method);
  if (it == n->handlers.end() && method == "HEAD") it = n->handlers.find("GET");
  if (it == n->handlers.end()) it = n->handlers.find(kAnyMethod);
  return it == n->handlers.end() ? nullptr : &it->second;
}

std::string RestOf(const std::vector<std::string_view>& segs, std::size_t i) {
  std::string rest;
  for (std::size_t k = i; k < segs.size(); ++k) {
    rest += '/';
    rest += segs[k];
  }
  return rest;
}

// Stands for "a handler of a method of its own" in Match.
constexpr std::string_view kOwnMethod = "\x01own";

bool HasOwnMethod(const Router::Node* x) {
  for (const auto& [m, h] : x->handlers) {
    if (m != kAnyMethod) return true;
  }
  return false;
}

// Finds the best node for segs[i..] that has a handler for method (or, with
// method empty, any handler at all; with kOwnMethod, one not for every
// method). Fills params on success.
const Router::Node* Match(const Router::Node* n, const std::vector<std::string_view>& segs, std::size_t i,
                          std::string_view method, Params& params) {
  auto accepts = [&](const Router::Node* x) {
    if (method == kOwnMethod) return HasOwnMethod(x);
    return method.empty() ? !x->handlers.empty() : HandlerFor(x, method) != nullptr;
  };
  if (i == segs.size()) {
    if (accepts(n)) return n;
    if (n->rest && accepts(n->rest.get())) {
      params.emplace_back(n->rest_name, "");
      return n->rest.get();
    }
    return nullptr;
  }
  // A static child that matches here may still fail deeper, and then the search comes back to the
  // parameter. With "/a/x/c" and "/a/:id/d", the path "/a/x/d" fails under x and then matches with
  // id = x.
  if (auto it = n->statics.find(segs[i]); it != n->statics.end()) {
    if (auto* found = Match(it->second.get(), segs, i + 1, method, params)) return found;
  }
  // An empty segment is no parameter: "/a/" does not match "/a/:id".
  if (n->param && !segs[i].empty()) {
    params.emplace_back(n->param_name, PercentDecode(segs[i], false));
    if (auto* found = Match(n->param.get(), segs, i + 1, method, params)) return found;
    // Takes back this level's entry, so a failed branch leaves params as it found it.
    params.pop_back();
  }
  if (n->rest && accepts(n->rest.get())) {
    params.emplace_back(n->rest_name, PercentDecode(RestOf(segs, i), false));
    return n->rest.get();
  }
  return nullptr;
}

// The path a request is routed by: its raw target, so that an escaped "/"
// stays inside one parameter, without the query.
std::string_view RoutedPath(const Request& r) {
  // A target such as "*" or a full URL has no leading slash; r.path is used then.
  std::string_view raw =
      r.target.empty() || r.target.front() != '/' ? std::string_view(r.path) : std::string_view(r.target);
  return raw.substr(0, raw.find('?'));
}

// The methods the best route of segs with a method of its own is served
// with (HEAD where GET is), sorted; empty when there is none.
std::vector<std::string> OwnMethods(const Router::Node* tree, const std::vector<std::string_view>& segs) {
  Params params;
  const Router::Node* n = Match(tree, segs, 0, kOwnMethod, params);
  if (n == nullptr) return {};
  std::set<std::string> allowed;
  for (const auto& [m, h] : n->handlers) {
    if (m != kAnyMethod) allowed.insert(m);
  }
  if (allowed.count("GET")) allowed.insert("HEAD");
  return {allowed.begin(), allowed.end()};
}

}  // namespace

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  // Copied, with the parent's first, so the parent's runs outside; a later Use on the parent does
  // not reach this group.
  std::vector<Middleware> mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouteGroup(router_, prefix.empty() ? prefix_ : JoinPath(prefix_, prefix), std::move(mw));
}

void RouteGroup::Use(Middleware m) { middleware_.push_back(std::move(m)); }

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler h) {
  router_->Add(method, JoinPath(prefix_, path), middleware_.empty() ? std::move(h) : Compose(middleware_, std::move(h)));
}

void RouteGroup::Any(std::string_view path, Handler h) { Handle(kAnyMethod, path, std::move(h)); }

// Rebuild gives chain_ its first value, so that a router without middleware can serve.
Router::Router() : tree_(std::make_unique<Node>()), root_(this, "", {}) { Rebuild(); }
// Defined here because unique_ptr needs the complete Node, which the header only declares.
Router::~Router() = default;

void Router::Use(Middleware m) {
  middleware_.push_back(std::move(m));
  // Compose copies the list into chain_, so an addition counts only after composing again.
  Rebuild();
}

void Router::NoRoute(Handler h) { no_route_ = std::move(h); }

void Router::Rebuild() {
  // The innermost handler keeps this, which stays valid because a Router can't be copied or moved.
  chain_ = Compose(middleware_, [this](ResponseWriter& w, Request& r) { Dispatch(w, r); });
}

void Router::Add(std::string_view method, const std::string& pattern, Handler h) {
  Node* n = tree_.get();
  for (std::string_view seg : SplitPath(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        throw std::logic_error("route " + pattern + ": parameter :" + name + " conflicts with :" + n->param_name);
      }
      n = n->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string name(seg.substr(1));
      if (!n->rest) {
        n->rest = std::make_unique<Node>();
        n->rest_name = name;
      }
      n = n->rest.get();
      break;  // a catch-all ends the pattern
    } else {
      auto& child = n->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  // The same method and pattern registered again replace the earlier handler.
  n->handlers[std::string(method)] = std::move(h);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { chain_(w, r); }

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

bool Router::HasRoute(std::string_view method, std::string_view path) const {
  Params params;
  // An empty method asks for a node with a handler for whatever method.
  return Match(tree_.get(), SplitPath(path), 0, method, params) != nullptr;
}

std::vector<std::string> Router::MethodsServing(std::string_view path) const {
  return OwnMethods(tree_.get(), SplitPath(path.substr(0, path.find('?'))));
}

std::vector<std::string> Router::MethodsServing(const Request& r) const { return MethodsServing(RoutedPath(r)); }

void Router::Dispatch(ResponseWriter& w, Request& r) const {
  std::vector<std::string_view> segs = SplitPath(RoutedPath(r));
  Params params;
  if (const Node* n = Match(tree_.get(), segs, 0, r.method, params)) {
    for (auto& [k, v] : params) r.params[std::string(k)] = std::move(v);
    (*HandlerFor(n, r.method))(w, r);
    return;
  }
  // No route takes the method, so none that matches is for every method.
  if (std::vector<std::string> allowed = OwnMethods(tree_.get(), segs); !allowed.empty()) {
    w.Headers().Set("Allow", base::Join(allowed, ", "));
    WriteText(w, 405, "405 method not allowed");
    return;
  }
  if (no_route_) {
    no_route_(w, r);
    return;
  }
  WriteText(w, 404, "404 page not found");
}

}  // namespace brindell::net
