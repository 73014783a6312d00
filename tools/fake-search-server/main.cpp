// fake-search-server: a web search engine for the assistant's web research,
// on a free loopback port printed as "listening <port>". It answers Bing's
// results page (what the "bing" engine reads) with three hits for any query,
// each pointing at a page it serves itself, so that reading a source works
// too. Every other path answers 404, as a site the engine does not know.
//
//   GET /search?q=<text>    the results page: an "li.b_algo" block per hit
//                           (title link in "h2 a", snippet in ".b_caption p");
//                           "first" past the first page gives Bing's
//                           no-results block (".b_no")
//   GET /pages/<n>?q=<text> source n's page: its title and a paragraph that
//                           names the query, beside a script and a style
//                           that a reader must leave out
//   GET /_fake/requests     {"requests": ["<target>", ...]}: every request so far
//
// --page-delay-ms N holds every source page back for N milliseconds, as a
// slow site would, so that a research turn's steps take a visible while.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "toolserve/serve.h"

namespace {

namespace net = brindell::net;

constexpr int kHits = 3;

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HitTitle(std::string_view query, int n) { return std::string(query) + " - source " + std::to_string(n); }

std::string ResultsPage(const std::string& host, const std::string& query) {
  std::string body = "<!DOCTYPE html><html><head><title>" + EscapeHTML(query) +
                     " - Search</title></head><body><ol id=\"b_results\">\n";
  for (int n = 1; n <= kHits; ++n) {
    const std::string url = "http://" + host + "/pages/" + std::to_string(n) + "?q=" + net::QueryEscape(query);
    body += "<li class=\"b_algo\"><h2><a href=\"" + EscapeHTML(url) + "\">" + EscapeHTML(HitTitle(query, n)) +
            "</a></h2><div class=\"b_caption\"><p>What source " + std::to_string(n) + " says about " +
            EscapeHTML(query) + ".</p></div></li>\n";
  }
  return body + "</ol></body></html>\n";
}

std::string NoResultsPage() {
  return "<!DOCTYPE html><html><body><ol id=\"b_results\"><li class=\"b_no\"><h1>No results</h1></li></ol>"
         "</body></html>\n";
}

std::string SourcePage(const std::string& query, int n) {
  const std::string title = EscapeHTML(HitTitle(query, n));
  return "<!DOCTYPE html><html><head><title>" + title + "</title><style>p { color: red; }</style></head><body><h1>" +
         title + "</h1><p>Source " + std::to_string(n) + " reports on " + EscapeHTML(query) +
         ": the facts a reader takes from page " + std::to_string(n) +
         ".</p><script>document.write('not page text');</script></body></html>\n";
}

}  // namespace

int main(int argc, char** argv) {
  int page_delay_ms = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--page-delay-ms") page_delay_ms = std::max(0, std::atoi(argv[i + 1]));
  }
  std::mutex mu;  // guards requests
  std::vector<std::string> requests;
  net::Router router;
  router.Use([&](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r.target);
    }
    next(w, r);
  });
  router.Handle("GET", "/search", [](net::ResponseWriter& w, net::Request& r) {
    const std::string first = r.Query("first");
    if (!first.empty() && first != "1") return net::WriteBody(w, 200, "text/html; charset=utf-8", NoResultsPage());
    net::WriteBody(w, 200, "text/html; charset=utf-8", ResultsPage(r.host, r.Query("q")));
  });
  router.Handle("GET", "/pages/:n", [page_delay_ms](net::ResponseWriter& w, net::Request& r) {
    const std::string n = r.Param("n");
    if (n.size() != 1 || n[0] < '1' || n[0] > '0' + kHits) return net::WriteText(w, 404, "no such page");
    if (page_delay_ms > 0 && r.ctx.WaitFor(std::chrono::milliseconds(page_delay_ms))) return;
    net::WriteBody(w, 200, "text/html; charset=utf-8", SourcePage(r.Query("q"), n[0] - '0'));
  });
  router.Handle("GET", "/_fake/requests", [&](net::ResponseWriter& w, net::Request&) {
    nlohmann::json list;
    {
      std::lock_guard lock(mu);
      list = {{"requests", requests}};
    }
    net::WriteBody(w, 200, "application/json", list.dump());
  });
  return brindell::toolserve::ServeOnLoopbackUntilStopped(router.AsHandler());
}
