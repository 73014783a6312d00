/*
 * Maps paths to answers over a search service. The page and the JSON search share one query parser
 * and one service, and differ in how they treat an empty query and in how they render the
 * response. The fixed answers need neither the service nor the server object. Ownership runs one
 * way: the returned handler holds the server, the server holds the router, and the routes point
 * back only weakly.
 */
#include "quarrix/httpapi/server.h"

#include "base/text/json.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "net/http/router.h"
#include "quarrix/httpapi/pages.h"
#include "quarrix/httpapi/wrappers.h"

namespace brindell::quarrix::httpapi {

namespace {

// For complete 200 answers; the 404 page and the missing-query error set their status elsewhere.
void WriteServerBody(net::ResponseWriter& w, std::string_view content_type, std::string_view body) {
  w.Headers().Set("Content-Type", content_type);
  w.WriteHeader(200);
  (void)w.Write(body);
}

constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

}  // namespace

search::Query parseQuery(const net::Request& r) {
  search::Query q;
  q.Text = base::TrimmedCopy(r.Query("q"));
  q.Page = 0;
  if (auto n = base::ParseInt<int>(r.Query("page"))) q.Page = *n;
  // A missing or unreadable page leaves the 0 from above and a value such as -2 parses, so this
  // one test brings both to 1.
  if (q.Page < 1) q.Page = 1;
  return q;
}

Server::Server(std::shared_ptr<search::Service> service) : service_(std::move(service)) {
  // Naming engines is an optional interface; a service without it leaves the list empty. The cast
  // uses service_ because the parameter has already been moved from.
  if (auto* names = dynamic_cast<const search::EngineNameProvider*>(service_.get())) engineNames_ = names->EngineNames();
}

// Defined here, where net::Router is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
Server::~Server() = default;

std::shared_ptr<Server> New(std::shared_ptr<search::Service> service) {
  return std::make_shared<Server>(std::move(service));
}

// The temporary pointer from New is gone after this statement; the handler alone keeps the server
// alive.
net::Handler NewHTTPHandler(std::shared_ptr<search::Service> service) { return New(std::move(service))->Routes(); }

net::Handler Server::Routes() {
  // Built on the first call; later calls return another handler over the same router.
  if (!router_) {
    router_ = std::make_unique<net::Router>();
    net::Router& rt = *router_;
    // The routes hold the server only weakly; the handler returned below
    // holds it strongly, so that the two do not keep each other alive.
    std::weak_ptr<Server> weak = weak_from_this();
    auto bind = [weak](void (Server::*fn)(net::ResponseWriter&, net::Request&)) {
      return [weak, fn](net::ResponseWriter& w, net::Request& r) {
        if (auto self = weak.lock()) ((*self).*fn)(w, r);
      };
    };
    rt.Any("/", bind(&Server::indexHandler));
    rt.Any("/search", [weak](net::ResponseWriter& w, net::Request& r) {
      auto self = weak.lock();
      if (!self) return;
      // The match is exact, so json=1 still gives the page.
      if (r.Query("json") == "true") {
        self->writeJSONSearch(w, r);
      } else {
        self->indexHandler(w, r);
      }
    });
    rt.Any("/api/search", bind(&Server::writeJSONSearch));
    rt.Any("/healthz", [](net::ResponseWriter& w, net::Request&) {
      WriteServerBody(w, "application/json; charset=utf-8", R"({"ok":true})");
    });
    rt.Any("/robots.txt", [](net::ResponseWriter& w, net::Request&) {
      WriteServerBody(w, "text/plain; charset=utf-8", "User-agent: *\nDisallow: /search\nDisallow: /api/search\n");
    });
    rt.Any("/opensearch.xml", [](net::ResponseWriter& w, net::Request& r) {
      // The server has already refused Host values that are not host names,
      // ports or IPv6 literals; the description escapes it all the same.
      std::string base = std::string(r.tls ? "https" : "http") + "://" + r.host;
      WriteServerBody(w, "application/opensearchdescription+xml; charset=utf-8", OpenSearchDescription(base));
    });
    rt.Any("/about", [](net::ResponseWriter& w, net::Request&) { WriteServerBody(w, kHTMLType, AboutPage()); });
    rt.Any("/settings", [](net::ResponseWriter& w, net::Request&) { WriteServerBody(w, kHTMLType, SettingsPage()); });
    rt.NoRoute([](net::ResponseWriter& w, net::Request&) {
      w.Headers().Set("Content-Type", kHTMLType);
      w.WriteHeader(404);
      (void)w.Write(kNotFoundPage);
    });
  }
  // Requires that a shared_ptr already owns the server, as New arranges; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  return [self](net::ResponseWriter& w, net::Request& r) { self->router_->ServeHTTP(w, r); };
}

void Server::writeJSONSearch(net::ResponseWriter& w, net::Request& r) {
  search::Query q = parseQuery(r);
  // The text is already trimmed, so a query of blanks is refused here as well, before the service
  // is asked.
  if (q.Text.empty()) {
    WritePlainError(w, 400, "missing q query parameter");
    return;
  }
  search::Response resp = service_->Search(r.ctx, q);
  std::string body = base::EncodeJSON(search::ToJSON(resp));
  body += '\n';
  WriteServerBody(w, "application/json; charset=utf-8", body);
}

// An empty query is no error here: it gives the start page without a search.
void Server::indexHandler(net::ResponseWriter& w, net::Request& r) {
  SearchPageData data;
  search::Query q = parseQuery(r);
  data.Query = q.Text;
  data.HasQuery = !q.Text.empty();
  data.Engines = engineNames_;
  if (data.HasQuery) data.Response = service_->Search(r.ctx, q);
  WriteServerBody(w, kHTMLType, RenderSearchPage(data));
}

}  // namespace brindell::quarrix::httpapi
