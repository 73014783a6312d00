// The one-pass nesting estimate: a model of the tree builder's stack of open
// elements, close enough that the deep pages a hostile site writes are
// refused before the parser (whose cost grows with the square of the depth)
// sees them. Where it is loose (ruby, tables, foreign content) it may guess
// low; the depth of the built tree is measured after the parse all the same.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quarrix/html/document.h"

namespace brindell::quarrix::html {

namespace {

enum NestingFlag : std::uint16_t {
  kVoidTag = 1 << 0,        // never has content
  kNoLevelTag = 1 << 1,     // made once whatever the page writes (html, head, body)
  kSpecialTag = 1 << 2,     // stops an unmatched end tag of an ordinary element
  kScopeTag = 1 << 3,       // bounds the scope an end tag looks for its element in
  kFormattingTag = 1 << 4,  // reopened after it was closed by another element's end
  kForeignTag = 1 << 5,     // svg, math: "/>" closes inside them
  kRawTextTag = 1 << 6,     // its content is text up to its own end tag
  kPlainTextTag = 1 << 7,   // the rest of the page is text
  kClosesPTag = 1 << 8,     // a block whose start closes an open p
  kButtonTag = 1 << 9,      // bounds the scope a p is closed in
  kMaybeDroppedTag = 1 << 10,  // made an element only in its place (in a table, a frameset)
};

// Elements whose end tag may be left out: the start of one of the same
// family closes the one open, unless a scope element lies between.
enum NestingFamily : std::uint8_t {
  kNoFamily,
  kParagraphFamily,
  kListItemFamily,
  kDefinitionFamily,
  kOptionFamily,
  kRowFamily,
  kCellFamily,
  kSectionFamily,
  kRubyFamily,
  kColumnGroupFamily,
  kFamilies,
};

struct NestingTag {
  std::string_view name;
  std::uint16_t flags;
  NestingFamily family = kNoFamily;
};

constexpr std::uint16_t S = kSpecialTag;
constexpr std::uint16_t B = kSpecialTag | kClosesPTag;
constexpr std::uint16_t V = kVoidTag | kSpecialTag;
constexpr std::uint16_t N = kNoLevelTag | kSpecialTag | kMaybeDroppedTag;
constexpr std::uint16_t D = kMaybeDroppedTag;

// Sorted by name.
constexpr std::array kNestingTags = {
    NestingTag{"a", kFormattingTag},
    NestingTag{"address", B},
    NestingTag{"applet", S | kScopeTag},
    NestingTag{"area", V},
    NestingTag{"article", B},
    NestingTag{"aside", B},
    NestingTag{"b", kFormattingTag},
    NestingTag{"base", V},
    NestingTag{"basefont", V},
    NestingTag{"bgsound", V},
    NestingTag{"big", kFormattingTag},
    NestingTag{"blockquote", B},
    NestingTag{"body", N},
    NestingTag{"br", V},
    NestingTag{"button", S | kButtonTag},
    NestingTag{"caption", S | kScopeTag | D},
    NestingTag{"center", B},
    NestingTag{"code", kFormattingTag},
    NestingTag{"col", V | D},
    NestingTag{"colgroup", S | D, kColumnGroupFamily},
    NestingTag{"dd", B, kDefinitionFamily},
    NestingTag{"details", B},
    NestingTag{"dir", B},
    NestingTag{"div", B},
    NestingTag{"dl", B},
    NestingTag{"dt", B, kDefinitionFamily},
    NestingTag{"em", kFormattingTag},
    NestingTag{"embed", V},
    NestingTag{"fieldset", B},
    NestingTag{"figcaption", B},
    NestingTag{"figure", B},
    NestingTag{"font", kFormattingTag},
    NestingTag{"footer", B},
    NestingTag{"form", B | D},
    NestingTag{"frame", V | D},
    NestingTag{"frameset", S | D},
    NestingTag{"h1", B},
    NestingTag{"h2", B},
    NestingTag{"h3", B},
    NestingTag{"h4", B},
    NestingTag{"h5", B},
    NestingTag{"h6", B},
    NestingTag{"head", N},
    NestingTag{"header", B},
    NestingTag{"hgroup", B},
    NestingTag{"hr", V | kClosesPTag},
    NestingTag{"html", N},
    NestingTag{"i", kFormattingTag},
    NestingTag{"iframe", S | kRawTextTag},
    NestingTag{"image", V},
    NestingTag{"img", V},
    NestingTag{"input", V},
    NestingTag{"keygen", V},
    NestingTag{"li", B, kListItemFamily},
    NestingTag{"link", V},
    NestingTag{"listing", B},
    NestingTag{"main", B},
    NestingTag{"marquee", S | kScopeTag},
    NestingTag{"math", kForeignTag},
    NestingTag{"menu", B},
    NestingTag{"meta", V},
    NestingTag{"nav", B},
    NestingTag{"nobr", kFormattingTag},
    NestingTag{"noembed", S | kRawTextTag},
    NestingTag{"noframes", S | kRawTextTag},
    NestingTag{"noscript", S},
    NestingTag{"object", S | kScopeTag},
    NestingTag{"ol", B},
    NestingTag{"optgroup", 0, kOptionFamily},
    NestingTag{"option", 0, kOptionFamily},
    NestingTag{"p", B, kParagraphFamily},
    NestingTag{"param", V},
    NestingTag{"plaintext", B | kPlainTextTag},
    NestingTag{"pre", B},
    NestingTag{"rp", 0, kRubyFamily},
    NestingTag{"rt", 0, kRubyFamily},
    NestingTag{"s", kFormattingTag},
    NestingTag{"script", S | kRawTextTag},
    NestingTag{"section", B},
    NestingTag{"select", S},
    NestingTag{"small", kFormattingTag},
    NestingTag{"source", V},
    NestingTag{"strike", kFormattingTag},
    NestingTag{"strong", kFormattingTag},
    NestingTag{"style", S | kRawTextTag},
    NestingTag{"summary", B},
    NestingTag{"svg", kForeignTag},
    NestingTag{"table", B | kScopeTag},
    NestingTag{"tbody", S | D, kSectionFamily},
    NestingTag{"td", S | kScopeTag | D, kCellFamily},
    NestingTag{"template", S | kScopeTag},
    NestingTag{"textarea", S | kRawTextTag},
    NestingTag{"tfoot", S | D, kSectionFamily},
    NestingTag{"th", S | kScopeTag | D, kCellFamily},
    NestingTag{"thead", S | D, kSectionFamily},
    NestingTag{"title", S | kRawTextTag},
    NestingTag{"tr", S | D, kRowFamily},
    NestingTag{"track", V},
    NestingTag{"tt", kFormattingTag},
    NestingTag{"u", kFormattingTag},
    NestingTag{"ul", B},
    NestingTag{"wbr", V},
    NestingTag{"xmp", B | kRawTextTag},
};

NestingTag NestingTagOf(std::string_view lower_name) {
  auto it = std::lower_bound(kNestingTags.begin(), kNestingTags.end(), lower_name,
                             [](const NestingTag& t, std::string_view n) { return t.name < n; });
  return it != kNestingTags.end() && it->name == lower_name ? *it : NestingTag{lower_name, 0};
}

bool IsTagNameEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The index just past the '>' that ends the tag whose name ends at from
// (quoted attribute values may hold '>'), or the text's size. self_closing
// tells whether the tag ended in "/>"; names gets the attribute names it
// wrote, as written.
std::size_t NestingTagEnd(std::string_view html, std::size_t from, bool& self_closing,
                          std::vector<std::string_view>& names) {
  enum class At { kBeforeName, kName, kAfterName, kBeforeValue, kUnquotedValue };
  At at = At::kBeforeName;
  bool slash = false;
  std::size_t name_start = 0;
  names.clear();
  self_closing = false;
  auto end_name = [&](std::size_t i) {
    if (at == At::kName) names.push_back(html.substr(name_start, i - name_start));
  };
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '>') {
      end_name(i);
      self_closing = slash && at == At::kBeforeName;
      return i + 1;
    }
    slash = false;
    switch (at) {
      case At::kBeforeName:
      case At::kAfterName:
        if (c == '/') {
          at = At::kBeforeName;
          slash = true;
        } else if (c == '=' && at == At::kAfterName) {
          at = At::kBeforeValue;
        } else if (!IsTagSpace(c)) {
          name_start = i;
          at = At::kName;
        }
        break;
      case At::kName:
        if (IsTagSpace(c) || c == '/' || c == '=') end_name(i);
        if (IsTagSpace(c)) at = At::kAfterName;
        if (c == '/') {
          at = At::kBeforeName;
          slash = true;
        }
        if (c == '=') at = At::kBeforeValue;
        break;
      case At::kBeforeValue:
        if (c == '"' || c == '\'') {
          const std::size_t close = html.find(c, i + 1);
          if (close == std::string_view::npos) return html.size();
          i = close;
          at = At::kBeforeName;
        } else if (!IsTagSpace(c)) {
          at = At::kUnquotedValue;
        }
        break;
      case At::kUnquotedValue:
        if (IsTagSpace(c)) at = At::kBeforeName;
        break;
    }
  }
  end_name(html.size());
  return html.size();
}

// How many of names differ without regard to ASCII letter case: the
// builder keeps the first of a repeated attribute only.
std::size_t DistinctAttributeNames(const std::vector<std::string_view>& names) {
  auto lower = [](std::string_view n) {
    std::string out(n);
    for (char& c : out) c = LowerASCII(c);
    return out;
  };
  if (names.size() <= 8) {
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      bool seen = false;
      for (std::size_t k = 0; k < i && !seen; ++k) {
        seen = names[k].size() == names[i].size() &&
               std::equal(names[k].begin(), names[k].end(), names[i].begin(),
                          [](char a, char b) { return LowerASCII(a) == LowerASCII(b); });
      }
      if (!seen) ++distinct;
    }
    return distinct;
  }
  std::unordered_set<std::string> set;
  for (std::string_view n : names) set.insert(lower(n));
  return set.size();
}

// True iff text holds a character the builder keeps as text of its own:
// neither white space (which some places drop) nor NUL (which the body drops).
bool HasVisibleText(std::string_view text) {
  for (char c : text) {
    if (!IsTagSpace(c) && c != '\0') return true;
  }
  return false;
}

// The index of the "</name" that ends a raw text element opened before
// from, or the text's size.
std::size_t RawTextEnd(std::string_view html, std::size_t from, std::string_view lower_name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    const std::size_t end = i + 2 + lower_name.size();
    if (end > html.size()) break;
    bool same = true;
    for (std::size_t k = 0; k < lower_name.size() && same; ++k) same = LowerASCII(html[i + 2 + k]) == lower_name[k];
    if (same && (end == html.size() || IsTagNameEnd(html[end]))) return i;
  }
  return html.size();
}

// The open elements. Each name and family keeps the positions where it is
// open, and the special and scope elements keep theirs, so an end tag is
// judged without a walk down the stack.
class OpenElementModel {
 public:
  int Depth() const { return static_cast<int>(stack_.size()) + dangling_; }

  bool InForeign() const { return foreign_ > 0; }
  bool InTable() const { return positions_.count("table") != 0; }

  void CloseParagraph() {
    const std::vector<int>& open = families_[kParagraphFamily];
    if (!open.empty() && open.back() > ButtonScope()) PopTo(open.back());
  }

  void Start(std::string name, const NestingTag& tag, std::string_view raw) {
    if ((tag.flags & kClosesPTag) != 0) CloseParagraph();
    if (tag.family != kNoFamily) CloseOpen(tag.family);
    const int at = static_cast<int>(stack_.size());
    const std::string name_copy = name;
    Entry e{name, tag.flags, tag.family, false, {}};
    if ((tag.flags & kFormattingTag) != 0) e.key.assign(raw);
    stack_.push_back(std::move(e));
    positions_[std::move(name)].push_back(at);
    if (tag.family != kNoFamily) families_[tag.family].push_back(at);
    if ((tag.flags & kSpecialTag) != 0) specials_.push_back(at);
    if ((tag.flags & kScopeTag) != 0) scopes_.push_back(at);
    if ((tag.flags & kButtonTag) != 0) buttons_.push_back(at);
    if ((tag.flags & kSpecialTag) != 0 && name_copy != "address" && name_copy != "div" && name_copy != "p") {
      item_stops_.push_back(at);
    }
    if ((tag.flags & kForeignTag) != 0) ++foreign_;
  }

  void End(const std::string& name, const NestingTag& tag) {
    auto it = positions_.find(name);
    if (it == positions_.end()) {
      // A formatting element closed earlier by another end tag is reopened
      // no more once its own end tag comes.
      if ((tag.flags & kFormattingTag) != 0) DropDangling(name);
      return;
    }
    const int at = it->second.back();
    if (foreign_ > 0) {
      PopTo(at);
      return;
    }
    if ((tag.flags & kFormattingTag) != 0) {
      if (at < Scope()) return;
      if (!specials_.empty() && specials_.back() > at) {
        // The builder keeps the block above open and puts a copy of the
        // formatting element inside it: the depth stays.
        Entry& e = stack_[static_cast<std::size_t>(at)];
        Forget(e, at);
        e.closed = true;
        return;
      }
      PopTo(at);
      return;
    }
    if ((tag.flags & kSpecialTag) != 0) {
      if (at < Scope()) return;
    } else if (!specials_.empty() && specials_.back() > at) {
      return;
    }
    PopTo(at);
  }

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags;
    NestingFamily family;
    bool closed;
    std::string key;  // a formatting element's start tag as written
  };

  int Scope() const { return scopes_.empty() ? -1 : scopes_.back(); }
  int ButtonScope() const { return std::max(Scope(), buttons_.empty() ? -1 : buttons_.back()); }

  // The start of a family member closes the one open where the builder
  // would: a list item unless a block other than address, div or p lies
  // above it, an option only as the current element, the rest unless a
  // scope element lies above (a cell is its own scope).
  void CloseOpen(NestingFamily family) {
    const std::vector<int>& open = families_[family];
    if (open.empty()) return;
    const int at = open.back();
    int bound = Scope();
    if (family == kListItemFamily || family == kDefinitionFamily) bound = item_stops_.empty() ? -1 : item_stops_.back();
    if (family == kOptionFamily) bound = static_cast<int>(stack_.size()) - 1;
    if (at >= bound) PopTo(at);
  }

  // Drops the entry at index at from the position lists.
  void Forget(Entry& e, int at) {
    auto it = positions_.find(e.name);
    it->second.pop_back();
    if (it->second.empty()) positions_.erase(it);
    if (e.family != kNoFamily && !families_[e.family].empty() && families_[e.family].back() == at) {
      families_[e.family].pop_back();
    }
  }

  // Pops the elements from the top down to the one at index at, which its
  // own end tag closes; formatting elements above it are reopened later.
  void PopTo(int at) {
    while (static_cast<int>(stack_.size()) > at) {
      const int top = static_cast<int>(stack_.size()) - 1;
      Entry& e = stack_.back();
      if (!e.closed) {
        Forget(e, top);
        if (top != at && (e.flags & kFormattingTag) != 0) AddDangling(e.name, std::move(e.key));
      }
      if (!specials_.empty() && specials_.back() == top) specials_.pop_back();
      if (!scopes_.empty() && scopes_.back() == top) scopes_.pop_back();
      if (!buttons_.empty() && buttons_.back() == top) buttons_.pop_back();
      if (!item_stops_.empty() && item_stops_.back() == top) item_stops_.pop_back();
      if ((e.flags & kForeignTag) != 0) --foreign_;
      stack_.pop_back();
    }
  }

  // The builder reopens at most three formatting elements written alike.
  void AddDangling(const std::string& name, std::string key) {
    int& same = dangling_by_key_[key];
    if (same >= 3) return;
    ++same;
    ++dangling_;
    dangling_keys_[name].push_back(std::move(key));
  }

  void DropDangling(const std::string& name) {
    auto it = dangling_keys_.find(name);
    if (it == dangling_keys_.end()) return;
    auto key = dangling_by_key_.find(it->second.back());
    if (--key->second == 0) dangling_by_key_.erase(key);
    it->second.pop_back();
    if (it->second.empty()) dangling_keys_.erase(it);
    --dangling_;
  }

  std::vector<Entry> stack_;
  std::unordered_map<std::string, std::vector<int>> positions_;
  std::array<std::vector<int>, kFamilies> families_;
  std::vector<int> specials_;
  std::vector<int> scopes_;
  std::vector<int> buttons_;
  std::vector<int> item_stops_;  // special elements other than address, div and p
  int foreign_ = 0;
  int dangling_ = 0;
  std::unordered_map<std::string, int> dangling_by_key_;
  std::unordered_map<std::string, std::vector<std::string>> dangling_keys_;
};

}  // namespace

MarkupEstimate EstimateMarkup(std::string_view html) {
  OpenElementModel open;
  int deepest = 0;
  std::size_t elements = 0;
  std::size_t attributes = 0;
  std::size_t comments = 0;
  std::size_t texts = 0;
  std::vector<std::string_view> attribute_names;
  // Inside a select or a frameset the builder drops most start tags.
  bool counting = true;
  int selects = 0;
  std::size_t i = html.find('<');
  while (i != std::string_view::npos && i + 1 < html.size()) {
    const std::size_t lt = i;
    if (html.compare(i, 4, "<!--") == 0) {
      ++comments;
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = html.find('<', end + 3);
      continue;
    }
    const bool closing = html[i + 1] == '/';
    const std::size_t start = i + (closing ? 2 : 1);
    if (start >= html.size() || !IsASCIILetter(html[start])) {
      // Text, a doctype or a bogus comment: none opens an element.
      const bool markup = html[i + 1] == '!' || html[i + 1] == '?' || closing;
      const std::size_t gt = markup ? html.find('>', start) : i;
      if (gt == std::string_view::npos) break;
      i = html.find('<', gt + 1);
      continue;
    }
    std::size_t name_end = start;
    while (name_end < html.size() && !IsTagNameEnd(html[name_end])) ++name_end;
    std::string name(html.substr(start, name_end - start));
    for (char& c : name) c = LowerASCII(c);
    bool self_closing = false;
    const std::size_t tag_end = NestingTagEnd(html, name_end, self_closing, attribute_names);
    const NestingTag tag = NestingTagOf(name);
    i = tag_end < html.size() ? html.find('<', tag_end) : std::string_view::npos;

    if (closing) {
      if (name == "select" && selects > 0) --selects;
      if ((tag.flags & (kVoidTag | kNoLevelTag)) == 0) open.End(name, tag);
      // Formatting elements an end tag closed count until they are reopened.
      deepest = std::max(deepest, open.Depth());
      if (deepest > kMaxNesting) break;
      continue;
    }
    if (name == "frameset") counting = false;
    if (counting && selects == 0 && (tag.flags & kMaybeDroppedTag) == 0) {
      ++elements;
      attributes += DistinctAttributeNames(attribute_names);
      // Text right after an element's start tag goes into it as its first
      // child, or after it when it is void: a node of its own either way.
      // In a table it may be moved out and joined to text before the table.
      if ((tag.flags & (kRawTextTag | kPlainTextTag)) == 0 && !open.InTable() &&
          HasVisibleText(html.substr(tag_end, i == std::string_view::npos ? std::string_view::npos : i - tag_end))) {
        ++texts;
      }
    }
    if (name == "select") ++selects;
    if ((tag.flags & kPlainTextTag) != 0) break;
    if ((tag.flags & kRawTextTag) != 0) {
      const std::size_t end = RawTextEnd(html, tag_end, name);
      i = end < html.size() ? end : std::string_view::npos;
      continue;
    }
    if ((tag.flags & kVoidTag) != 0) {
      if ((tag.flags & kClosesPTag) != 0) open.CloseParagraph();
      continue;
    }
    if ((tag.flags & kNoLevelTag) != 0) continue;
    if (self_closing && open.InForeign()) continue;
    open.Start(std::move(name), tag, html.substr(lt, tag_end - lt));
    deepest = std::max(deepest, open.Depth());
    if (deepest > kMaxNesting) break;
  }
  return {std::max(deepest, open.Depth()), elements, attributes, comments, texts};
}

int EstimatedNesting(std::string_view html) { return EstimateMarkup(html).nesting; }

}  // namespace brindell::quarrix::html
