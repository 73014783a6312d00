// An HTML document parsed leniently (as browsers do) and a read-only handle
// on its elements. The meta-search engines read results pages through it;
// the parser itself stays out of this header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindell::quarrix::html {

// The deepest nesting a page may have. The parser's tree building slows
// with the square of the depth (a page of 100,000 nested divs ran for
// minutes), and walking a tree recurses once per level, so a deeper page is
// refused before it is parsed. Real pages nest a few dozen levels.
inline constexpr int kMaxNesting = 1024;

// The nesting the markup's start and end tags reach, an upper estimate that
// costs one pass over the text (end tags that may be left out, and elements
// that have none, open no level).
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
  friend base::Result<std::shared_ptr<Document>> Parse(std::string_view html);
  explicit Document(std::unique_ptr<DocumentData> data);
  std::unique_ptr<DocumentData> data_;
};

// Parses html as a whole document. Invalid UTF-8 is read as U+FFFD; only a
// parser that gives up (out of memory) fails.
base::Result<std::shared_ptr<Document>> Parse(std::string_view html);

}  // namespace brindell::quarrix::html
