#include "quarrix/html/document.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/text.h"
#include "quarrix/html/selector.h"

namespace brindell::quarrix::html {

struct DocumentData {
  // gumbo keeps pointers into the input, so the text lives as long as the tree.
  std::string input;
  GumboOutput* output = nullptr;
  ~DocumentData() {
    if (output != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

namespace {

const GumboNode* AsGumbo(const void* p) { return static_cast<const GumboNode*>(p); }

const GumboVector* ChildVector(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

bool IsElementNode(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

void AppendTextOf(const GumboNode* n, std::string& out) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += n->v.text.text;
      return;
    default:
      break;
  }
  const GumboVector* kids = ChildVector(n);
  if (kids == nullptr) return;
  for (unsigned i = 0; i < kids->length; ++i) AppendTextOf(static_cast<const GumboNode*>(kids->data[i]), out);
}

void CollectMatches(const GumboNode* n, const Selector& sel, std::vector<Node>& out, bool first_only) {
  const GumboVector* kids = ChildVector(n);
  if (kids == nullptr) return;
  for (unsigned i = 0; i < kids->length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids->data[i]);
    if (!IsElementNode(child)) continue;
    Node node(child);
    if (sel.Matches(node)) {
      out.push_back(node);
      if (first_only) return;
    }
    CollectMatches(child, sel, out, first_only);
    if (first_only && !out.empty()) return;
  }
}

// End tags that may be left out, and elements that have none: they do not
// deepen the count, so a sloppy but shallow page is not mistaken for a deep one.
bool OpensNoLevel(std::string_view tag) {
  static constexpr std::string_view kTags[] = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr",
      "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "rp", "rt",
      "colgroup", "caption", "param", "keygen"};
  for (std::string_view t : kTags) {
    if (base::EqualFoldASCII(tag, t)) return true;
  }
  return false;
}


}  // namespace

int EstimatedNesting(std::string_view html) {
  int depth = 0;
  int deepest = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t start = i + (closing ? 2 : 1);
    std::size_t end = start;
    while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) != 0 || html[end] == '-')) ++end;
    if (end == start || std::isalpha(static_cast<unsigned char>(html[start])) == 0) continue;
    const std::string_view tag = html.substr(start, end - start);
    if (OpensNoLevel(tag)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    const std::size_t gt = html.find('>', end);
    if (gt != std::string_view::npos && gt > end && html[gt - 1] == '/') continue;  // <x/>
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

bool Node::IsElement() const { return node_ != nullptr && IsElementNode(AsGumbo(node_)); }

std::string Node::Tag() const {
  if (!IsElement()) return {};
  const GumboElement& el = AsGumbo(node_)->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // An element the parser does not know keeps the name it was written with.
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  return base::ToLower(std::string_view(piece.data, piece.length));
}

std::optional<std::string> Node::Attr(std::string_view name) const {
  if (!IsElement()) return std::nullopt;
  std::string wanted(name);
  const GumboAttribute* a = gumbo_get_attribute(&AsGumbo(node_)->v.element.attributes, wanted.c_str());
  if (a == nullptr) return std::nullopt;
  return std::string(a->value);
}

std::string Node::Text() const {
  std::string out;
  if (node_ != nullptr) AppendTextOf(AsGumbo(node_), out);
  return out;
}

bool Node::Empty() const {
  if (node_ == nullptr) return true;
  const GumboVector* kids = ChildVector(AsGumbo(node_));
  if (kids == nullptr) return true;
  for (unsigned i = 0; i < kids->length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids->data[i]);
    if (child->type != GUMBO_NODE_COMMENT) return false;
  }
  return true;
}

Node Node::Parent() const {
  if (node_ == nullptr) return Node();
  const GumboNode* p = AsGumbo(node_)->parent;
  return p == nullptr ? Node() : Node(p);
}

std::vector<Node> Node::Children() const {
  std::vector<Node> out;
  if (node_ == nullptr) return out;
  const GumboVector* kids = ChildVector(AsGumbo(node_));
  if (kids == nullptr) return out;
  for (unsigned i = 0; i < kids->length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids->data[i]);
    if (IsElementNode(child)) out.push_back(Node(child));
  }
  return out;
}

std::vector<Node> Node::NextSiblings() const {
  std::vector<Node> out;
  if (node_ == nullptr) return out;
  const GumboNode* self = AsGumbo(node_);
  if (self->parent == nullptr) return out;
  const GumboVector* kids = ChildVector(self->parent);
  if (kids == nullptr) return out;
  for (unsigned i = self->index_within_parent + 1; i < kids->length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids->data[i]);
    if (IsElementNode(child)) out.push_back(Node(child));
  }
  return out;
}

std::vector<Node> Node::Select(const Selector& selector) const {
  std::vector<Node> out;
  if (node_ != nullptr) {
    CollectMatches(AsGumbo(node_), selector, out, false);
  }
  return out;
}

Node Node::First(const Selector& selector) const {
  std::vector<Node> out;
  if (node_ != nullptr) {
    CollectMatches(AsGumbo(node_), selector, out, true);
  }
  return out.empty() ? Node() : out.front();
}

Document::Document(std::unique_ptr<DocumentData> data) : data_(std::move(data)) {}
Document::~Document() = default;

Node Document::Root() const { return Node(data_->output->document); }

base::Result<std::shared_ptr<Document>> Parse(std::string_view html) {
  if (EstimatedNesting(html) > kMaxNesting) {
    return base::Err("html: the page nests deeper than {} elements", kMaxNesting);
  }
  auto data = std::make_unique<DocumentData>();
  data->input.assign(html);
  data->output = gumbo_parse_with_options(&kGumboDefaultOptions, data->input.data(), data->input.size());
  if (data->output == nullptr || data->output->document == nullptr) {
    return base::Err("html: the parser gave up on the document");
  }
  return std::shared_ptr<Document>(new Document(std::move(data)));
}

}  // namespace brindell::quarrix::html
