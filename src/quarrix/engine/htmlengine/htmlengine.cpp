/*
 * Turns a site's options into searches: the constructor settles the root and referer, searchURL
 * fills in the path, Search fetches that address and Parse reads the hits from the body. Failures
 * of the fetch and of the page parse are passed on with the engine's name attached.
 */
#include "quarrix/engine/htmlengine/htmlengine.h"

#include "quarrix/engine/common/common.h"
#include "quarrix/search/text.h"

namespace brindell::quarrix::engine::htmlengine {

// Works in one pass over format, so a "%" inside s is never taken for a verb. "%%" becomes "%"; a
// repeated "%s" or "%d" and any other "%" are copied as they stand.
std::string FillPathFormat(std::string_view format, std::string_view s, int d) {
  std::string out;
  bool s_done = false, d_done = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == 's' && !s_done) {
        out += s;
        s_done = true;
        ++i;
        continue;
      }
      if (verb == 'd' && !d_done) {
        out += std::to_string(d);
        d_done = true;
        ++i;
        continue;
      }
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

Engine::Engine(Options o)
    : name_(std::move(o.name)),
      baseURL_(std::move(o.baseURL)),
      pathFormat_(std::move(o.pathFormat)),
      pageParamOffset_(o.pageParamOffset),
      pageValue_(std::move(o.pageValue)),
      resultSelector_(std::move(o.resultSelector)),
      titleSelector_(std::move(o.titleSelector)),
      descSelector_(std::move(o.descSelector)),
      emptySelector_(std::move(o.emptySelector)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  // Built after the trim, so it ends in exactly one "/" even for a root given with several.
  referer_ = baseURL_ + "/";
}

Engine New(Options o) { return Engine(std::move(o)); }

std::string Engine::searchURL(std::string_view text, int page) const {
  // With pageValue set the offset is ignored; otherwise page 1 with offset 5 gives 6.
  int value = pageValue_ ? pageValue_(page) : page + pageParamOffset_;
  return baseURL_ + FillPathFormat(pathFormat_, search::EncodeQuery(text), value);
}

search::EngineOutcome Engine::Parse(std::string_view body, const base::Context& ctx) const {
  auto doc = common::ParsePage(ctx, body);
  if (!doc) return tl::unexpected(common::WithEngine(doc.error(), name_));
  // The marker is checked before the blocks, so a page with both marker and hits counts as empty.
  if (!emptySelector_.empty() && common::HasMatch(**doc, emptySelector_)) {
    return tl::unexpected(search::EngineError{name_, std::string(search::kEmptyResultSet), ""});
  }
  common::BlockRules rules;
  rules.result_selector = resultSelector_;
  rules.title_selector = titleSelector_;
  rules.desc_selector = descSelector_;
  // The callback holds this, so rules must not outlive the engine.
  rules.url = [this](const std::string& link) { return search::AbsURL(baseURL_, link); };
  return common::ParseBlocks(**doc, name_, rules);
}

search::EngineOutcome Engine::Search(const base::Context& ctx, net::Client& client, const search::Query& q) const {
  auto body = common::Get(ctx, client, searchURL(q.Text, q.Page), referer_);
  if (!body) return tl::unexpected(common::WithEngine(body.error(), name_));
  return Parse(*body, ctx);
}

}  // namespace brindell::quarrix::engine::htmlengine
