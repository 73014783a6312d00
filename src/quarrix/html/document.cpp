#include "quarrix/html/document.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <string_view>
#include <utility>

#include "base/text/text.h"
#include "quarrix/html/arena.h"
#include "quarrix/html/selector.h"

namespace brindell::quarrix::html {

struct DocumentData {
  explicit DocumentData(std::size_t tree_cap) : arena(tree_cap) {}
  // gumbo keeps pointers into the input, so the text lives as long as the tree.
  std::string input;
  // The tree lives in the arena and goes with it, never freed node by node:
  // gumbo's own destroy recurses once per level.
  ParseArena arena;
  GumboOutput* output = nullptr;
};

namespace {

const GumboNode* AsGumbo(const void* p) { return static_cast<const GumboNode*>(p); }

const GumboVector* ChildVector(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

bool IsElementNode(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

const GumboNode* ChildAt(const GumboVector* kids, unsigned i) { return static_cast<const GumboNode*>(kids->data[i]); }

void AppendTextOf(const GumboNode* root, std::string& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* n = pending.back();
    pending.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      continue;
    }
    if (const GumboVector* kids = ChildVector(n)) {
      for (unsigned i = kids->length; i > 0; --i) pending.push_back(ChildAt(kids, i - 1));
    }
  }
}

// The element descendants of root that match sel, in document order.
void CollectMatches(const GumboNode* root, const Selector& sel, std::vector<Node>& out, bool first_only) {
  std::vector<const GumboNode*> pending;
  auto push_children = [&pending](const GumboNode* n) {
    if (const GumboVector* kids = ChildVector(n)) {
      for (unsigned i = kids->length; i > 0; --i) {
        if (IsElementNode(ChildAt(kids, i - 1))) pending.push_back(ChildAt(kids, i - 1));
      }
    }
  };
  push_children(root);
  while (!pending.empty()) {
    const GumboNode* n = pending.back();
    pending.pop_back();
    Node node(n);
    if (sel.Matches(node)) {
      out.push_back(node);
      if (first_only) return;
    }
    push_children(n);
  }
}

// The depth of the deepest node below root, root at 0, or limit + 1 as soon
// as a node lies deeper than limit. The walk goes by parent and sibling
// links and holds nothing: a list of pending nodes would grow with the
// widest node's children, past the memory the tree was allowed.
int TreeDepth(const GumboNode* root, int limit) {
  const GumboNode* n = root;
  int depth = 0;
  int deepest = 0;
  while (true) {
    const GumboVector* kids = ChildVector(n);
    if (kids != nullptr && kids->length > 0) {
      n = ChildAt(kids, 0);
      if (++depth > limit) return limit + 1;
      deepest = std::max(deepest, depth);
      continue;
    }
    // Up to the nearest ancestor with a next sibling, and on to that sibling.
    while (n != root) {
      const GumboVector* siblings = ChildVector(n->parent);
      const unsigned at = n->index_within_parent;
      // Links that disagree would send the walk round forever; such a tree is not trusted.
      if (at >= siblings->length || ChildAt(siblings, at) != n) return limit + 1;
      if (at + 1 < siblings->length) {
        n = ChildAt(siblings, at + 1);
        break;
      }
      n = n->parent;
      --depth;
    }
    if (n == root) return deepest;
  }
}

// What the allocator hands back to the parse when it has to stop it.
enum class ParseStop { kNone, kTooLarge, kContextDone };

// One run of the parser. gumbo has no way to stop a parse, so the allocator,
// which it calls for every token, ends the run by jumping back to
// RunGumbo: the frames in between are gumbo's C frames and the allocator's,
// which own nothing, and everything gumbo built is in the arena.
struct GumboRun {
  ParseArena* arena = nullptr;
  const base::Context* ctx = nullptr;
  std::jmp_buf escape{};
  ParseStop stop = ParseStop::kNone;
  unsigned calls = 0;
};

[[noreturn]] void StopGumboRun(GumboRun* run, ParseStop why) {
  run->stop = why;
  std::longjmp(run->escape, 1);
}

void* GumboRunAllocate(void* userdata, std::size_t n) {
  auto* run = static_cast<GumboRun*>(userdata);
  // The context is asked now and then, not per token: asking takes a lock.
  if ((++run->calls & 1023u) == 0 && run->ctx->Done()) StopGumboRun(run, ParseStop::kContextDone);
  void* p = run->arena->Allocate(n);
  if (p == nullptr) StopGumboRun(run, ParseStop::kTooLarge);
  return p;
}

void GumboRunFree(void* userdata, void* p) { static_cast<GumboRun*>(userdata)->arena->Free(p); }

// Only plain values live in this frame, so jumping back into it is sound.
GumboOutput* RunGumbo(GumboRun* run, const GumboOptions* options, const char* text, std::size_t size) {
  if (setjmp(run->escape) != 0) return nullptr;
  return gumbo_parse_with_options(options, text, size);
}

tl::unexpected<base::Error> TooLargeToParse() {
  return base::Err("html: the page needs more than {} MiB to parse", kMaxParseBytes >> 20);
}

// What a parse holds besides its copy of the page and its tree: the
// allocator's own records of the arena's chunks, the parser's stack and the
// few small records of the run.
constexpr std::size_t kParseOverheadBytes = 1u << 20;

}  // namespace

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

base::Result<std::shared_ptr<Document>> Parse(const base::Context& ctx, std::string_view html) {
  const MarkupEstimate estimate = EstimateMarkup(html);
  if (estimate.nesting > kMaxNesting) return base::Err("html: the page nests deeper than {} elements", kMaxNesting);
  // Every element, comment and counted run of text takes a node from the
  // arena and every attribute its record: a page whose nodes and records
  // alone pass the cap would only fail later, having spent the time.
  const std::size_t least_tree_bytes = (estimate.elements + estimate.comments + estimate.texts) * sizeof(GumboNode) +
                                       estimate.attributes * sizeof(GumboAttribute);
  // The cap holds for all the parse keeps: its copy of the page, the tree
  // and the little beside them.
  if (html.size() > kMaxParseBytes - kParseOverheadBytes) return TooLargeToParse();
  const std::size_t tree_cap = kMaxParseBytes - kParseOverheadBytes - html.size();
  if (least_tree_bytes > tree_cap) return TooLargeToParse();
  auto data = std::make_unique<DocumentData>(tree_cap);
  data->input.assign(html);
  GumboRun run;
  run.arena = &data->arena;
  run.ctx = &ctx;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = GumboRunAllocate;
  options.deallocator = GumboRunFree;
  options.userdata = &run;
  // Every recorded error copies the stack of open elements; none is read.
  options.max_errors = 0;
  data->output = RunGumbo(&run, &options, data->input.data(), data->input.size());
  switch (run.stop) {
    case ParseStop::kTooLarge:
      return TooLargeToParse();
    case ParseStop::kContextDone:
    {
      base::Status why = ctx.Err();
      return base::Err("html: the parse was stopped: {}", why ? std::string("context canceled") : why.error().message());
    }
    case ParseStop::kNone:
      break;
  }
  if (data->output == nullptr || data->output->document == nullptr) {
    return base::Err("html: the parser gave up on the document");
  }
  // The estimate is a fast refusal; what the walks rely on is the tree's depth.
  if (TreeDepth(data->output->document, kMaxNesting) > kMaxNesting) {
    return base::Err("html: the page nests deeper than {} elements", kMaxNesting);
  }
  return std::shared_ptr<Document>(new Document(std::move(data)));
}

base::Result<std::shared_ptr<Document>> Parse(std::string_view html) { return Parse(base::Context(), html); }

}  // namespace brindell::quarrix::html
