/*
 * Fetches a web page and reduces it to a title and plain text. Scrape checks the URL, sends the
 * request through net::GuardedSend, reads a bounded part of the body and passes it to
 * ScrapedDocumentFromHTML, which walks the Gumbo tree for visible text. A single deadline covers
 * the request, the body and the parse, and every failure is returned as an error result.
 */
#include "api/agui/agents/chat/scrape.h"

#include <gumbo.h>

#include <vector>

#include "base/text/text.h"
#include "quarrix/html/document.h"
#include "quarrix/search/url.h"

namespace brindell::api::agui::agents::chat {

using namespace std::chrono_literals;

namespace {

// Elements whose content a reader never sees as text.
bool InvisibleElement(const GumboNode* n) {
  // Gumbo keeps node data in a union, and v.element is valid only for these two types, so the type
  // must be checked before the tag is read.
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return false;
  switch (n->v.element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

const GumboVector* ChildrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

// Visits the visible nodes below root (root included) in document order
// until visit returns false. A loop, not recursion: a page may nest deeply.
template <typename Visit>
void WalkVisible(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    // Skipping the node before its children are pushed drops the whole subtree. A title inside an
    // SVG is thus never taken for the page's title.
    if (InvisibleElement(n)) continue;
    if (!visit(n)) return;
    if (const GumboVector* kids = ChildrenOf(n)) {
      // Children go on the stack last to first, so the first is popped next: for A, B, C the
      // pushes are C, B, A, and all of A's subtree is visited before B.
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
}

std::string VisibleText(const GumboNode* root) {
  std::string out;
  WalkVisible(root, [&](const GumboNode* n) {
    // Whitespace nodes are kept so that words in neighbouring elements stay apart: "<b>a</b>
    // <i>b</i>" yields "a b", not "ab".
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE) {
      out += n->v.text.text;
    }
    return true;
  });
  return out;
}

const GumboNode* FirstElement(const GumboNode* root, GumboTag tag) {
  const GumboNode* found = nullptr;
  WalkVisible(root, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag) found = n;
    return found == nullptr;
  });
  return found;
}

std::string CollapseSpace(std::string_view text) {
  std::string out;
  for (std::string_view word : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

base::Result<gorsel::ScrapedDocument> ScrapedDocumentFromHTML(const base::Context& ctx, std::string_view html) {
  auto doc = quarrix::html::Parse(ctx, html);
  if (!doc) return tl::unexpected(doc.error());
  // The nodes belong to doc, which must outlive every use of root; the result holds only copied
  // strings.
  const auto* root = static_cast<const GumboNode*>((*doc)->Root().raw());
  gorsel::ScrapedDocument out;
  if (const GumboNode* title = FirstElement(root, GUMBO_TAG_TITLE)) out.Title = base::TrimmedCopy(VisibleText(title));
  if (const GumboNode* body = FirstElement(root, GUMBO_TAG_BODY)) out.Content = CollapseSpace(VisibleText(body));
  // A body without visible text falls back to the whole tree, which can include the title.
  if (out.Content.empty()) out.Content = CollapseSpace(VisibleText(root));
  return out;
}

timedGorselScrapeProvider::timedGorselScrapeProvider(std::chrono::milliseconds timeout, net::GuardOptions guard)
    : timeout_(timeout > 0ms ? timeout : 20s),
      guard_(std::move(guard)),
      client_(net::ClientOptions{.user_agent = std::string(kScrapeUserAgent)}) {
  // Set after the guard is moved in, so it overrides whatever limit the caller's options carried.
  guard_.max_redirects = 10;
}

base::Result<gorsel::ScrapedDocument> timedGorselScrapeProvider::Scrape(const base::Context& ctx,
                                                                       const std::string& url) {
  auto parsed = quarrix::search::ParseURL(base::TrimSpace(url));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return base::Err("invalid scrape url: {}", url);
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return base::Err("unsupported scrape url scheme: {}", parsed->scheme);
  }
  const std::string address = parsed->String();

  // From here on each way out calls cancel, on errors as well as on success.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout_);
  net::ClientRequest req;
  req.url = address;
  auto resp = net::GuardedSend(limited, client_, std::move(req), guard_);
  if (!resp) {
    cancel();
    return tl::unexpected(resp.error());
  }
  const int status = (*resp)->status;
  if (status < 200 || status > 299) {
    cancel();
    return base::Err("scrape returned HTTP {}", status);
  }
  // Only the head of a huge page is read; the exchange ends when the
  // response goes out of scope, so the rest never arrives.
  std::string body;
  char buf[64 * 1024];
  while (body.size() < kScrapeMaxBodyBytes) {
    // The last read is cut to the room left, so body never exceeds the cap: with 10 bytes left, at
    // most 10 are requested.
    auto n = (*resp)->Body().Read(buf, std::min(sizeof buf, kScrapeMaxBodyBytes - body.size()));
    if (!n) {
      cancel();
      return tl::unexpected(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  resp->reset();

  // The parse is part of the read and shares its time limit.
  auto doc = ScrapedDocumentFromHTML(limited, body);
  cancel();
  if (!doc) return tl::unexpected(doc.error());
  // This is the address that was requested, even if redirects led elsewhere.
  doc->URL = address;
  return doc;
}

}  // namespace brindell::api::agui::agents::chat
