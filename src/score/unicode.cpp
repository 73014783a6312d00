#include "score/unicode.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace brindell::score::internal {

namespace {

// C.UTF-8 carries the full Unicode case tables whatever the process locale is.
locale_t UnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), UnicodeLocale()));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), UnicodeLocale()));
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t r = base::DecodeRune(s, i, &n);
    base::AppendRune(out, Lower(r));
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // One representative per fold orbit: the lower form of the upper form
  // (K, k and KELVIN SIGN give k; S, s and LONG S give s). The Turkish dotted
  // and dotless i fold only to themselves.
  auto fold = [](char32_t r) { return (r == 0x130 || r == 0x131) ? r : Lower(Upper(r)); };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n = 0, m = 0;
    char32_t ra = base::DecodeRune(a, i, &n);
    char32_t rb = base::DecodeRune(b, j, &m);
    i += n;
    j += m;
    if (ra != rb && fold(ra) != fold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace brindell::score::internal
