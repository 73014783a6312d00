/*
 * Builds whole HTML pages and the OpenSearch XML as strings. Each HTML page made by a function
 * here starts with a shared head and ends with a shared tail, with its own body appended between
 * them. The search page has two shapes: a start page when there is no query, and otherwise a
 * summary, engine errors, results and page links in that order. Outside values go through the
 * escapers as they are inserted, because the format calls themselves escape nothing.
 */
#include "quarrix/httpapi/pages.h"

#include <fmt/format.h>

#include "net/http/http.h"
#include "quarrix/httpapi/escape.h"

namespace brindell::quarrix::httpapi {

// A namespace-scope const is private to its source unless an extern declaration comes first, so
// the one in pages.h must stay visible here for other users to link.
const std::string_view kNotFoundPage =
    "<!doctype html><title>Not found</title><main><h1>Not found</h1><p>The requested page does not exist.</p></main>";

namespace {

// Passed to the format call as an argument, not as part of the format string, so the CSS braces
// need no doubling. It is inserted unescaped and must therefore stay a constant.
constexpr std::string_view kPageStyle = R"(:root{color-scheme:light dark}
body{font-family:system-ui,sans-serif;max-width:52rem;margin:0 auto;padding:1rem;line-height:1.5}
form{display:flex;gap:.5rem}input[name=q]{flex:1;padding:.5rem;font-size:1rem}button{padding:.5rem 1rem}
.result{margin:1.25rem 0}.result h2{font-size:1.1rem;margin:0}.url{color:#1a7f37;font-size:.85rem;word-break:break-all}
.engines{color:#6e7781;font-size:.8rem}.errors{border:1px solid #d4a72c;padding:.5rem 1rem;border-radius:.4rem}
nav{margin-top:1.5rem;display:flex;gap:1rem})";

// The opening of a zh-CN page titled title, its style and heading.
std::string PageHead(std::string_view title) {
  // Argument 0 is used twice, as the title and as the visible heading.
  return fmt::format(
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>{0}</title>\n"
      "<link rel=\"search\" type=\"application/opensearchdescription+xml\" href=\"/opensearch.xml\" title=\"{1}\">\n"
      "<style>{2}</style>\n</head>\n<body>\n<main>\n<h1>{0}</h1>\n",
      EscapeHTML(title), EscapeHTML(kDisplayName), kPageStyle);
}

constexpr std::string_view kPageTail = "</main>\n</body>\n</html>\n";

// Two layers are needed. QueryEscape keeps an "&" in the query from starting a new parameter; the
// attribute escape then handles the joining "&". The query "onnx" with its quotes, on page 1,
// gives /search?q=%22onnx%22&amp;page=1.
std::string PageLink(std::string_view query, int page) {
  return EscapeURLAttr(fmt::format("/search?q={}&page={}", net::QueryEscape(query), page));
}

}  // namespace

std::string RenderSearchPage(const SearchPageData& data) {
  std::string out = PageHead(fmt::format("{} 中文搜索", kDisplayName));
  out += fmt::format(
      "<form method=\"get\" action=\"/search\">\n"
      "<input type=\"text\" name=\"q\" value=\"{}\" placeholder=\"输入中文关键词\" autofocus>\n"
      "<button type=\"submit\">搜索</button>\n</form>\n",
      EscapeHTML(data.Query));

  // The start page returns from inside this block, so the response is not read when no search ran.
  if (!data.HasQuery) {
    if (!data.Engines.empty()) {
      out += "<p>当前启用引擎：";
      for (const auto& name : data.Engines) out += fmt::format("<code>{}</code> ", EscapeHTML(name));
      out += "</p>\n";
    } else {
      out +=
          "<p>默认启用全部已实现网页搜索引擎；如需更小的中文优先集合，请在配置中只保留 Bing "
          "中文、360 搜索、搜狗、中文 Wikipedia。</p>\n";
    }
    out += kPageTail;
    return out;
  }

  const search::Response& resp = data.Response;
  // The number is how many results this response holds, not a total over all pages.
  out += fmt::format("<p class=\"summary\">找到 {} 条结果，用时 {}{}</p>\n", resp.Results.size(),
                     EscapeHTML(resp.Duration), resp.Cached ? "，来自缓存" : "");
  // Errors do not replace results: when some engines fail, the page shows both.
  if (!resp.EngineErrorsInfo.empty()) {
    out += "<div class=\"errors\">\n<h2>部分搜索引擎失败</h2>\n";
    for (const auto& e : resp.EngineErrorsInfo) {
      out += fmt::format("<div>{}: {}", EscapeHTML(e.Engine), EscapeHTML(e.Kind));
      // Without a message the dash is left out too, giving "so360: EmptyResultSet".
      if (!e.Message.empty()) out += fmt::format(" - {}", EscapeHTML(e.Message));
      out += "</div>\n";
    }
    out += "</div>\n";
  }
  // Must come after the error block, because the text tells the reader that errors appear above.
  if (resp.Results.empty()) {
    out += "<p>没有结果。若上游失败，错误会显示在上方。</p>\n";
  }
  for (const auto& r : resp.Results) {
    // The address is written twice with different escapes: the link target may become the
    // placeholder, while the line below still shows the address as text.
    out += fmt::format(
        "<article class=\"result\">\n<h2><a href=\"{}\" target=\"_blank\" rel=\"noopener noreferrer\">{}</a></h2>\n"
        "<div class=\"url\">{}</div>\n<p>{}</p>\n<div class=\"engines\">",
        EscapeURLAttr(r.URL), EscapeHTML(r.Title), EscapeHTML(r.URL), EscapeHTML(r.Description));
    for (const auto& name : r.Engine) out += EscapeHTML(name) + " ";
    out += "</div>\n</article>\n";
  }
  out += "<nav>";
  // Page numbers come from the response, not from the request, and the test keeps a link to page 0
  // from appearing.
  if (resp.Page > 1) out += fmt::format("<a href=\"{}\">上一页</a> ", PageLink(data.Query, resp.Page - 1));
  out += fmt::format("<span>第 {} 页</span>", resp.Page);
  if (resp.HasNextPage) out += fmt::format(" <a href=\"{}\">下一页</a>", PageLink(data.Query, resp.Page + 1));
  out += "</nav>\n";
  out += kPageTail;
  return out;
}

std::string AboutPage() {
  std::string out = PageHead(fmt::format("About {}", kDisplayName));
  out += fmt::format(
      "<p>{} is a lightweight web-search program and embeddable library focused on normal web search: "
      "Chinese-first defaults, clear reporting of upstream errors and simple local operation.</p>\n"
      "<ul>\n<li><a href=\"/\">Search</a></li>\n<li><a href=\"/settings\">Settings</a></li>\n"
      "<li><a href=\"/opensearch.xml\">OpenSearch description</a></li>\n</ul>\n",
      EscapeHTML(kDisplayName));
  out += kPageTail;
  return out;
}

std::string SettingsPage() {
  std::string out = PageHead("Runtime settings");
  out +=
      "<p>This service is configured through <code>config.yaml</code> or the public <code>Options</code> of the "
      "library. It stores no browser cookies and has no settings screen.</p>\n"
      "<p>Engines, proxy, filters, time-out, compression, CORS, cache headers and rate limiting change by editing "
      "the file and restarting.</p>\n<p><a href=\"/\">Back to search</a></p>\n";
  out += kPageTail;
  return out;
}

std::string OpenSearchDescription(std::string_view base) {
  const std::string b = EscapeHTML(base);
  const std::string name = EscapeHTML(kDisplayName);
  // The doubled braces come out as {searchTerms}, which the browser fills in. The "&amp;" is
  // spelled out because the template text is not escaped, only the two arguments are.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
      "  <ShortName>{1}</ShortName>\n"
      "  <Description>Web search through {1}</Description>\n"
      "  <InputEncoding>UTF-8</InputEncoding>\n"
      "  <Url type=\"text/html\" method=\"get\" template=\"{0}/search?q={{searchTerms}}\"/>\n"
      "  <Url type=\"application/json\" method=\"get\" template=\"{0}/search?q={{searchTerms}}&amp;json=true\"/>\n"
      "</OpenSearchDescription>\n",
      b, name);
}

}  // namespace brindell::quarrix::httpapi
