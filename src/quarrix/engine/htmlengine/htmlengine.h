// The generic result-page engine: a site described by its root, the path of
// its results page, how the page number is written and four selectors. The
// site packages (duckduckgo, brave, ...) make their engines with New.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quarrix/search/search.h"

namespace brindell::quarrix::engine::htmlengine {

struct Options {
  std::string name;
  std::string baseURL;  // site root; a trailing "/" is dropped
  // Path and query of the results page: "%s" takes the escaped query, "%d"
  // the page value, in this order.
  std::string pathFormat;
  int pageParamOffset = 0;                 // added to the page without pageValue
  std::function<int(int page)> pageValue;  // maps the page when set
  std::string resultSelector;
  std::string titleSelector;
  std::string descSelector;
  std::string emptySelector;  // "" for no no-result check
};

class Engine : public search::Engine {
 public:
  explicit Engine(Options o);

  std::string Name() const override { return name_; }
  search::EngineOutcome Search(const base::Context& ctx, net::Client& client, const search::Query& q) const override;

  // The address of the results page for text and page.
  std::string searchURL(std::string_view text, int page) const;
  // The hits of one results page, or why it has none; the parse stops when
  // ctx ends.
  search::EngineOutcome Parse(std::string_view body, const base::Context& ctx = base::Context()) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& referer() const { return referer_; }

 private:
  std::string name_;
  std::string baseURL_;
  std::string referer_;
  std::string pathFormat_;
  int pageParamOffset_ = 0;
  std::function<int(int)> pageValue_;
  std::string resultSelector_;
  std::string titleSelector_;
  std::string descSelector_;
  std::string emptySelector_;
};

Engine New(Options o);

// format with its first "%s" replaced by s and first "%d" by d.
std::string FillPathFormat(std::string_view format, std::string_view s, int d);

}  // namespace brindell::quarrix::engine::htmlengine
