// The HTTP front end of the meta-search: a search page, a JSON search, an
// OpenSearch description, robots and health answers and two static pages,
// over any search Service. The wrappers of wrappers.h go around it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/http/http.h"
#include "quarrix/search/search.h"

namespace brindell::net {
class Router;
}

namespace brindell::quarrix::httpapi {

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::shared_ptr<search::Service> service);
  ~Server();

  // The routes as one handler (any request method); unknown paths get the
  // "not found" page. The handler keeps the server alive.
  net::Handler Routes();

 private:
  void indexHandler(net::ResponseWriter& w, net::Request& r);
  void writeJSONSearch(net::ResponseWriter& w, net::Request& r);

  const std::shared_ptr<search::Service> service_;
  std::vector<std::string> engineNames_;  // asked once, when the service can tell
  std::unique_ptr<net::Router> router_;
};

// A server over service; its engine names are asked once, here.
std::shared_ptr<Server> New(std::shared_ptr<search::Service> service);
// The bare routes over service.
net::Handler NewHTTPHandler(std::shared_ptr<search::Service> service);

// The query text ("q", trimmed) and page ("page", 1 when missing, not a
// number or below 1) of a search request.
search::Query parseQuery(const net::Request& r);

}  // namespace brindell::quarrix::httpapi
