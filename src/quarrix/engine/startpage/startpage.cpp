/*
 * Describes a Startpage results page as options for the generic result-page engine, which fetches
 * and parses it.
 */
#include "quarrix/engine/startpage/startpage.h"

namespace brindell::quarrix::engine::startpage {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "startpage";
  o.baseURL = std::string(root);
  o.pathFormat = "/sp/search?query=%s&page=%d";
  // The site counts pages from zero, so page 1 is sent as page=0.
  o.pageParamOffset = -1;
  o.resultSelector = ".w-gl__result, .result";
  o.titleSelector = "a.w-gl__result-title, .result-title a, a[href]";
  o.descSelector = ".w-gl__description, .description, p";
  o.emptySelector = ".no-results";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::startpage
