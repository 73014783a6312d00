/*
 * Describes DuckDuckGo's HTML results page to the generic engine.
 */
#include "quarrix/engine/duckduckgo/duckduckgo.h"

namespace brindell::quarrix::engine::duckduckgo {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "duckduckgo";
  o.baseURL = std::string(root);
  o.pathFormat = "/html/?q=%s&s=%d";
  // Page 1 gives 0, page 2 gives 30 and page 3 gives 60.
  o.pageValue = [](int page) { return 30 * page - 30; };
  o.resultSelector = ".result";
  o.titleSelector = ".result__title a, a.result__a";
  o.descSelector = ".result__snippet";
  o.emptySelector = ".no-results";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::duckduckgo
