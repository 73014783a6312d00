/*
 * Compiles selector text into a list of alternatives, each a chain of compounds, and tests nodes
 * against it. One left-to-right pass fills a pending compound; a blank run moves it into the
 * current chain, and a comma or the end moves that chain into the list. Matching runs the other
 * way: the last compound must fit the node itself, and the earlier ones are sought among its
 * ancestors. Bad syntax ends compilation with an error, so matching only answers yes or no.
 */
#include "quarrix/html/selector.h"

#include "base/text/text.h"
#include "quarrix/html/document.h"

namespace brindell::quarrix::html {

namespace {

// Bytes from 0x80 up count as name characters, so UTF-8 names pass without decoding. The unsigned
// cast matters because plain char may be signed, and those bytes would then compare as negative.
bool IsSelectorNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         u >= 0x80;
}

bool IsSelectorBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A cursor over the selector text with the small lexing steps the grammar needs.
struct SelectorLexer {
  std::string_view s;
  std::size_t i = 0;

  bool AtEnd() const { return i >= s.size(); }
  // The '\0' given at the end equals none of the marks the compiler looks for, so it can compare
  // without asking AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : s[i]; }
  void SkipBlanks() {
    while (!AtEnd() && IsSelectorBlank(s[i])) ++i;
  }
  // Returns "" and stays put when the cursor is not on a name character; the caller decides
  // whether that is an error.
  std::string Name() {
    std::size_t start = i;
    while (!AtEnd() && IsSelectorNameChar(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  }
  // The offset is where the cursor stands now, often past the offending mark: "." fails at offset
  // 1.
  base::Error Fail(std::string_view what) const {
    return base::Error(fmt::format("selector {}: {} at offset {}", base::Quote(s), what, i));
  }
};

}  // namespace

base::Result<Selector> Selector::Compile(std::string_view text) {
  Selector sel;
  sel.text_ = std::string(text);
  SelectorLexer lx{text};
  Complex current;
  Compound compound;
  bool compound_open = false;  // something has been read into compound

  auto close_compound = [&] {
    // With nothing open this adds no compound, so blanks around a comma never produce an empty
    // one.
    if (compound_open) current.push_back(std::move(compound));
    compound = Compound();
    compound_open = false;
  };

  lx.SkipBlanks();
  while (true) {
    if (lx.AtEnd() || lx.Peek() == ',') {
      close_compound();
      // The text "a," comes here twice: at the comma with one compound, then at the end with none,
      // which is refused. The same check refuses "" and ",a".
      if (current.empty()) return tl::unexpected(lx.Fail("empty selector"));
      sel.alternatives_.push_back(std::move(current));
      current.clear();
      if (lx.AtEnd()) break;
      ++lx.i;
      lx.SkipBlanks();
      continue;
    }
    char c = lx.Peek();
    if (IsSelectorBlank(c)) {
      // A run of blanks is the descendant combinator, unless a comma or the end follows.
      lx.SkipBlanks();
      // In "h2 a" this closes h2, so that a starts a new compound; in "a , b" the compound stays
      // open for the comma branch to close.
      if (!lx.AtEnd() && lx.Peek() != ',') close_compound();
      continue;
    }
    if (IsSelectorNameChar(c)) {
      // A tag must come first in its compound: "[href]a" is refused, while "[href] a" means a
      // descendant.
      if (compound_open) return tl::unexpected(lx.Fail("misplaced type selector"));
      compound.tag = base::ToLower(lx.Name());
      compound_open = true;
      continue;
    }
    if (c == '.' || c == '#') {
      ++lx.i;
      std::string name = lx.Name();
      if (name.empty()) return tl::unexpected(lx.Fail("missing name"));
      (c == '.' ? compound.classes : compound.ids).push_back(std::move(name));
      compound_open = true;
      continue;
    }
    if (c == '[') {
      ++lx.i;
      lx.SkipBlanks();
      AttrTest test;
      test.name = base::ToLower(lx.Name());
      if (test.name.empty()) return tl::unexpected(lx.Fail("missing attribute name"));
      lx.SkipBlanks();
      if (lx.Peek() != ']') {
        if (lx.Peek() == '=') {
          test.op = AttrTest::Op::kEquals;
          ++lx.i;
        } else if ((lx.Peek() == '^' || lx.Peek() == '*') && lx.i + 1 < text.size() && text[lx.i + 1] == '=') {
          test.op = lx.Peek() == '^' ? AttrTest::Op::kPrefix : AttrTest::Op::kContains;
          lx.i += 2;
        } else {
          return tl::unexpected(lx.Fail("unsupported attribute test"));
        }
        lx.SkipBlanks();
        char q = lx.Peek();
        // A quoted value runs to the next quote of the same kind, with no escapes, so it may hold
        // "]". In "[a='x]y']" the quotes are at 3 and 7, giving three characters from 4, and the
        // cursor moves to 8.
        if (q == '\'' || q == '"') {
          std::size_t end = text.find(q, lx.i + 1);
          if (end == std::string_view::npos) return tl::unexpected(lx.Fail("unterminated string"));
          test.value = std::string(text.substr(lx.i + 1, end - lx.i - 1));
          lx.i = end + 1;
        } else {
          // Without quotes the value must be made of name characters and cannot be empty, though
          // '' is accepted above.
          test.value = lx.Name();
          if (test.value.empty()) return tl::unexpected(lx.Fail("missing attribute value"));
        }
        lx.SkipBlanks();
        if (lx.Peek() != ']') return tl::unexpected(lx.Fail("expected \"]\""));
      }
      ++lx.i;
      compound.attrs.push_back(std::move(test));
      compound_open = true;
      continue;
    }
    if (c == ':') {
      ++lx.i;
      std::string name = base::ToLower(lx.Name());
      if (name != "empty") return tl::unexpected(lx.Fail("unsupported pseudo-class"));
      compound.empty = true;
      compound_open = true;
      continue;
    }
    return tl::unexpected(lx.Fail(fmt::format("unsupported character {}", base::Quote(std::string_view(&c, 1)))));
  }
  return sel;
}

bool Selector::MatchCompound(const Compound& c, const Node& n) {
  if (!n.IsElement()) return false;
  if (!c.tag.empty() && n.Tag() != c.tag) return false;
  if (!c.ids.empty()) {
    auto id = n.Attr("id");
    if (!id) return false;
    // An element has one id, so "#a#b" matches nothing.
    for (const auto& want : c.ids) {
      if (*id != want) return false;
    }
  }
  if (!c.classes.empty()) {
    auto cls = n.Attr("class");
    if (!cls) return false;
    std::vector<std::string_view> have = base::Fields(*cls);
    for (const auto& want : c.classes) {
      bool found = false;
      for (auto h : have) found = found || h == want;
      if (!found) return false;
    }
  }
  for (const auto& t : c.attrs) {
    auto v = n.Attr(t.name);
    if (!v) return false;
    switch (t.op) {
      // The lookup above has already proved presence, so an attribute with an empty value passes
      // too.
      case AttrTest::Op::kPresent:
        break;
      case AttrTest::Op::kEquals:
        if (*v != t.value) return false;
        break;
      // An empty prefix or part matches nothing, as in browsers.
      case AttrTest::Op::kPrefix:
        if (t.value.empty() || !base::HasPrefix(*v, t.value)) return false;
        break;
      case AttrTest::Op::kContains:
        if (t.value.empty() || !base::Contains(*v, t.value)) return false;
        break;
    }
  }
  if (c.empty && !n.Empty()) return false;
  return true;
}

bool Selector::MatchComplex(const Complex& c, const Node& n) {
  // Refusing an empty chain first keeps c.size() - 1 below from wrapping around.
  if (c.empty() || !MatchCompound(c.back(), n)) return false;
  // Descendant combinators only: taking the nearest matching ancestor for
  // each step never loses a match.
  Node at = n;
  // For "#results li h2 a" k takes 2, 1 and 0: h2, li, then #results. A single compound skips the
  // loop.
  for (std::size_t k = c.size() - 1; k-- > 0;) {
    // Moving up before testing stops one element from serving two compounds: "div div" needs two
    // nested divs.
    at = at.Parent();
    while (at && !MatchCompound(c[k], at)) at = at.Parent();
    if (!at) return false;
  }
  return true;
}

bool Selector::Matches(const Node& element) const {
  for (const auto& alt : alternatives_) {
    if (MatchComplex(alt, element)) return true;
  }
  return false;
}

}  // namespace brindell::quarrix::html
