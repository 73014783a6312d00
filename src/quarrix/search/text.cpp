/*
 * Cleans up what engines read from pages: collapses white space, reduces HTML to text, resolves
 * links and brings addresses to the one form by which hits are merged. Input that does not parse
 * is handed back trimmed or collapsed instead of raising an error. The functions keep no state
 * between calls apart from one compiled selector.
 */
#include "quarrix/search/text.h"

#include <cmath>

#include "base/text/text.h"
#include "net/http/http.h"
#include "quarrix/html/document.h"
#include "quarrix/html/selector.h"
#include "quarrix/search/url.h"

namespace brindell::quarrix::search {

Query NormalizeQuery(Query q) {
  if (q.Page < 1) q.Page = 1;
  return q;
}

std::string EncodeQuery(std::string_view s) { return net::QueryEscape(s); }

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string Text(const html::Node& n) { return CollapseSpace(n.Text()); }

std::string TextFromHTML(std::string_view s) {
  std::string fragment = "<div>";
  fragment += s;
  fragment += "</div>";
  auto doc = html::Parse(fragment);
  if (!doc) return CollapseSpace(s);
  // Compiled on the first call and reused. The result is dereferenced unchecked, so the text here
  // must stay a valid selector.
  static const html::Selector kDiv = *html::Selector::Compile("div");
  html::Node first = (*doc)->Root().First(kDiv);
  return first ? Text(first) : std::string();
}

std::string AbsURL(std::string_view base, std::string_view link) {
  std::string trimmed = base::TrimmedCopy(link);
  if (trimmed.empty()) return {};
  auto ref = ParseURL(trimmed);
  if (!ref) return trimmed;
  // An absolute link never needs the base, so a base that does not parse matters for relative
  // links only.
  if (!ref->scheme.empty()) return ref->String();
  auto b = ParseURL(base);
  if (!b) return trimmed;
  return b->ResolveReference(*ref).String();
}

namespace {

// The order is the priority: the first parameter that holds an http or https address wins.
constexpr std::string_view kRedirectParams[] = {"url", "u", "target", "to"};

std::string CanonicalURLDepth(std::string_view raw, int depth) {
  std::string trimmed = base::TrimmedCopy(raw);
  if (trimmed.empty()) return {};
  auto u = ParseURL(trimmed);
  if (!u) return trimmed;
  // Wrappers nest a handful of times at most; the bound only stops a
  // crafted link from recursing without end.
  if (depth < 32) {
    net::Values params = u->Query();
    for (auto name : kRedirectParams) {
      std::string value = net::ValueOf(params, name);
      if (value.empty()) continue;
      auto unescaped = QueryUnescape(value);
      // A value that cannot be unescaped is tried as it stands.
      std::string target = unescaped ? *unescaped : value;
      if (base::HasPrefix(target, "http://") || base::HasPrefix(target, "https://")) {
        return CanonicalURLDepth(target, depth + 1);
      }
    }
  }
  u->fragment.clear();
  u->host = base::ToLower(u->host);
  // A path of just "/" is kept, while "/doc//" becomes "/doc".
  if (u->path != "/") {
    while (!u->path.empty() && u->path.back() == '/') u->path.pop_back();
  }
  return u->String();
}

}  // namespace

std::string CanonicalURL(std::string_view raw) { return CanonicalURLDepth(raw, 0); }

std::string MillisecondText(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  auto ns = d.count();
  auto ms = ns / 1000000;
  auto rem = ns % 1000000;
  // The division truncates toward zero, so the remainder has the sign of d: 1500000 ns gives 1 and
  // 500000, hence 2 ms; -1500000 ns gives -1 and -500000, hence -2 ms.
  if (rem >= 500000) ++ms;
  if (rem <= -500000) --ms;
  return base::FormatDuration(std::chrono::duration_cast<nanoseconds>(milliseconds(ms)));
}

std::string Since(std::chrono::steady_clock::time_point start) {
  return MillisecondText(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
}

}  // namespace brindell::quarrix::search
