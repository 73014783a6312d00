/*
 * Describes Qwant's results page to the generic engine.
 */
#include "quarrix/engine/qwant/qwant.h"

namespace brindell::quarrix::engine::qwant {

htmlengine::Engine New(std::string_view root) {
  htmlengine::Options o;
  o.name = "qwant";
  o.baseURL = std::string(root);
  o.pathFormat = "/?q=%s&t=web&p=%d";
  // The page number goes into "p" unchanged: page 2 gives p=2.
  o.pageParamOffset = 0;
  o.resultSelector = "article, .webResult, [data-testid='webResult']";
  // Links without an href are not taken as titles.
  o.titleSelector = "h2 a[href], a[href]";
  o.descSelector = "p, .desc, .description";
  o.emptySelector = ".no-result, .noResults";
  return htmlengine::New(std::move(o));
}

}  // namespace brindell::quarrix::engine::qwant
