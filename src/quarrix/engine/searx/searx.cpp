/*
 * Describes a SearX results page as options for the generic result-page engine, which does the
 * fetching and parsing.
 */
#include "quarrix/engine/searx/searx.h"

namespace brindell::quarrix::engine::searx {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "searx";
  o.baseURL = std::string(root);
  o.pathFormat = "/search?q=%s&categories=general&pageno=%d";
  // Page numbers go out unchanged: page 1 is sent as pageno=1.
  o.pageParamOffset = 0;
  o.resultSelector = ".result, article.result";
  o.titleSelector = "h3 a[href], .result_header a[href], a[href]";
  o.descSelector = ".content, p";
  o.emptySelector = ".no_results, #results:empty";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::searx
