// The CSS selectors the result-page engines use, and no more: type, class
// and id selectors, descendant combination, comma lists,
// attribute presence and the tests [a=v], [a^=v], [a*=v], and :empty.
// Anything else is refused when the selector is compiled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace brindell::quarrix::html {

class Node;

class Selector {
 public:
  // Compiles text; a syntax outside the supported set fails with its position.
  static base::Result<Selector> Compile(std::string_view text);

  // True iff element matches one of the list's selectors. Ancestors are
  // looked for in the whole document, as browsers do.
  bool Matches(const Node& element) const;

  const std::string& text() const { return text_; }

 private:
  struct AttrTest {
    enum class Op { kPresent, kEquals, kPrefix, kContains };
    std::string name;
    Op op = Op::kPresent;
    std::string value;
  };
  struct Compound {
    std::string tag;  // "" for any
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttrTest> attrs;
    bool empty = false;
  };
  // Compounds from the outermost ancestor to the subject.
  using Complex = std::vector<Compound>;

  static bool MatchCompound(const Compound& c, const Node& n);
  static bool MatchComplex(const Complex& c, const Node& n);

  std::string text_;
  std::vector<Complex> alternatives_;
};

}  // namespace brindell::quarrix::html
