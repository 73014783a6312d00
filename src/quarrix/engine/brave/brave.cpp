/*
 * Describes the Brave results page to the shared HTML engine, which does the fetching and parsing
 * from these options.
 */
#include "quarrix/engine/brave/brave.h"

namespace brindell::quarrix::engine::brave {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "brave";
  o.baseURL = std::string(root);
  o.pathFormat = "/search?q=%s&offset=%d";
  // Pages count from 1 but the site's offset from 0: page 1 sends offset=0, page 3 sends offset=2.
  o.pageParamOffset = -1;
  o.resultSelector = ".snippet, .web-result, [data-type='web']";
  o.titleSelector = "a.heading-serpresult, .title a, a[href]";
  o.descSelector = ".snippet-description, .description, .snippet-content";
  o.emptySelector = ".no-results";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::brave
