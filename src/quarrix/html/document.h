// An HTML document parsed leniently (as browsers do) and a read-only handle
// on its elements. The meta-search engines read results pages through it;
// the parser itself stays out of this header.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"

namespace brindell::quarrix::html {

// The deepest nesting a page may have. The parser's tree building slows
// with the square of the depth (a page of 100,000 nested divs ran for
// minutes) and every ancestor test walks it, so a deeper page is refused.
// Real pages nest a few dozen levels.
inline constexpr int kMaxNesting = 1024;

// The most memory one parse may take: its copy of the page and the tree
// together. The parser spends some twenty bytes per byte of dense markup, so
// this admits a few megabytes of real page; a page that needs more is
// refused rather than let grow.
inline constexpr std::size_t kMaxParseBytes = 64u << 20;

// What one pass over the markup tells of the tree the builder would make.
struct MarkupEstimate {
  // The nesting, estimated by following the open elements (void elements,
  // optional end tags, end tags that close nothing and formatting elements
  // that reopen are treated as the builder treats them). The estimate stops
  // once it passes kMaxNesting. It is a fast refusal only: Parse measures the
  // tree it built.
  int nesting = 0;
  // The start tags the builder surely makes an element of, and the
  // distinct attribute names they write: with a node's and an
  // attribute's memory each, a lower bound of the tree's size.
  std::size_t elements = 0;
  std::size_t attributes = 0;
  // The comments, each a node wherever it stands.
  std::size_t comments = 0;
  // The runs of text right after the start tag of a counted element (none
  // inside a table), each a text node of its own.
  std::size_t texts = 0;
};
MarkupEstimate EstimateMarkup(std::string_view html);
// EstimateMarkup(html).nesting.
int EstimatedNesting(std::string_view html);

class Selector;
struct DocumentData;

// One element of a parsed document (or the document node itself). A Node is
// valid only while the Document it came from lives.
class Node {
 public:
  Node() = default;
  // A handle on a parser node; for the document implementation.
  explicit Node(const void* raw) : node_(raw) {}

  // False for the empty handle (no element found).
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& other) const { return node_ == other.node_; }

  // True for an element; false for the document node.
  bool IsElement() const;
  // The lower-case tag name of an element; "" for the document node.
  std::string Tag() const;
  // The value of the attribute name (compared without letter case), or none.
  std::optional<std::string> Attr(std::string_view name) const;
  // The text content: every text node below, in document order, as written.
  std::string Text() const;
  // True when the node has neither child elements nor text (comments aside).
  bool Empty() const;

  // The parent element, or the empty handle at the top.
  Node Parent() const;
  // The element children, in document order.
  std::vector<Node> Children() const;
  // The element siblings that follow this node, nearest first.
  std::vector<Node> NextSiblings() const;

  // Descendant elements (never the node itself) that match selector, in
  // document order.
  std::vector<Node> Select(const Selector& selector) const;
  // The first of Select, or the empty handle.
  Node First(const Selector& selector) const;

  const void* raw() const { return node_; }

 private:
  const void* node_ = nullptr;
};

class Document {
 public:
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node: Select on it searches the whole page.
  Node Root() const;

 private:
  friend base::Result<std::shared_ptr<Document>> Parse(const base::Context& ctx, std::string_view html);
  explicit Document(std::unique_ptr<DocumentData> data);
  std::unique_ptr<DocumentData> data_;
};

// Parses html as a whole document. Invalid UTF-8 is read as U+FFFD. Fails
// with a message starting "html: " when the page nests deeper than
// kMaxNesting, when it and its tree need more than kMaxParseBytes, or when ctx
// ends before the parse does (the parse stops then, it does not run on).
base::Result<std::shared_ptr<Document>> Parse(const base::Context& ctx, std::string_view html);
// Parse with no time limit, for text of a bounded size.
base::Result<std::shared_ptr<Document>> Parse(std::string_view html);

}  // namespace brindell::quarrix::html
