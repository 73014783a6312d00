/*
 * Configures the shared HTML engine for Yahoo search with its address format and CSS selectors.
 */
#include "quarrix/engine/yahoo/yahoo.h"

namespace brindell::quarrix::engine::yahoo {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "yahoo";
  o.baseURL = std::string(root);
  o.pathFormat = "/search?p=%s&b=%d";
  // b is the number of the page's first hit: page 3 gives 10 * 3 - 9 = 21.
  o.pageValue = [](int page) { return 10 * page - 9; };
  o.resultSelector = ".algo, .Sr";
  o.titleSelector = "h3 a[href], a[href]";
  o.descSelector = ".compText, .fc-falcon, .lh-16";
  o.emptySelector = ".NoResults";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::yahoo
