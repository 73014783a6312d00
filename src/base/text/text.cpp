/*
 * Provides UTF-8 decoding and repair, trimming, splitting, case folding, quoting, and text forms
 * for durations and floating-point numbers. The rune-based functions walk their input through
 * DecodeRune, which reports a bad byte as U+FFFD with size 1, so a loop moves on over malformed
 * text and DecodeOk can tell the error from a genuine U+FFFD. Functions that return string_view
 * hand back slices of the caller's buffer, which must outlive them. Both float formatters choose
 * between plain and exponent form and leave the digits to Layout.
 */
#include "base/text/text.h"

#include "base/text/number.h"

#include <fmt/format.h>

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace brindell::base {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}

// Decodes one character at byte offset i. The lead byte gives the length and the first bits, and
// each continuation byte adds six more: C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 = 0xE9. At
// the end of input the size is 0; malformed input gives U+FFFD with size 1, so callers resume at
// the very next byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size) {
  if (i >= s.size()) {
    *size = 0;
    return kReplacement;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  std::size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong two-byte forms, so they fall through to the error case
  // along with stray continuation bytes and leads above F4.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (i + n > s.size()) return kReplacement;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kReplacement;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes must
  // reach. Surrogates are not characters in UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
  *size = n;
  return r;
}

namespace {
// True iff the rune at s[i] is a real U+FFFD rather than a decoding failure.
bool DecodeOk(std::string_view, std::size_t, char32_t r, std::size_t size) {
  // A genuine U+FFFD takes three bytes (EF BF BD), while a failed decode reports size 1, so the
  // size settles the question.
  return r != kReplacement || size == 3;
}
}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder, a shortcut that does not change the result.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (!DecodeOk(s, i, r, n)) return false;
    i += n;
  }
  return true;
}

// Copies valid characters unchanged and turns each run of bad bytes into a single U+FFFD, so 'a'
// FF FE 'b' becomes 'a', one replacement, 'b'.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (!DecodeOk(s, i, r, n)) {
      if (!in_bad_run) out += "\xEF\xBF\xBD";
      in_bad_run = true;
      ++i;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are swapped for U+FFFD before
  // the length is chosen. This keeps the output valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Each undecodable byte counts as one character, in step with TruncateRunes.
std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

// Cuts only between characters, so the result may be shorter than the limit: "aé" is three bytes,
// and a limit of 2 gives "a".
std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    DecodeRune(s, i, &n);
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view TruncateRunes(std::string_view s, std::size_t max_runes) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < max_runes; ++count) {
    std::size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return s.substr(0, i);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims Unicode white space by decoding forwards from the start and stepping backwards from the
// end. The result is a slice of s, empty if s is all space.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n;
    char32_t r = DecodeRune(s, start, &n);
    if (!IsSpace(r) || !DecodeOk(s, start, r, n)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t n;
    char32_t r = DecodeRune(s, k, &n);
    // The character found must end exactly at end; otherwise the tail is malformed and is kept.
    // For 'a' C2 A0, k backs up to C2, two bytes decode to U+00A0, and end drops to 1.
    if (k + n != end || !IsSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Splits on runs of white space, so no empty fields arise: " a  b " gives "a" and "b". field_start
// is npos while between fields, and the last field is added after the loop because no space closes
// it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    bool space = IsSpace(r) && DecodeOk(s, i, r, n);
    if (space && field_start != std::string_view::npos) {
      out.push_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += n;
  }
  if (field_start != std::string_view::npos) out.push_back(s.substr(field_start));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte count, so unequal sizes settle the answer. EqualFold cannot take
  // this shortcut.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// C.UTF-8 carries the full Unicode case tables whatever the process locale is.
locale_t UnicodeLocale() {
  // Built on the first call and then shared by LowerRune and UpperRune. If C.UTF-8 cannot be
  // opened, the "C" locale takes its place.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), UnicodeLocale()));
}

char32_t UpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), UnicodeLocale()));
}

}  // namespace

// Maps character by character, so the byte length can change. Each undecodable byte comes out as a
// three-byte U+FFFD, unlike in ToLowerASCII, which leaves bytes outside A-Z alone.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t r = DecodeRune(s, i, &n);
    AppendRune(out, LowerRune(r));
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // One representative per fold orbit: the lower form of the upper form.
  auto fold = [](char32_t r) { return (r == 0x130 || r == 0x131) ? r : LowerRune(UpperRune(r)); };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n = 0, m = 0;
    char32_t ra = DecodeRune(a, i, &n);
    char32_t rb = DecodeRune(b, j, &m);
    i += n;
    j += m;
    if (ra != rb && fold(ra) != fold(rb)) return false;
  }
  // Both inputs must be used up; otherwise one is merely a prefix of the other.
  return i == a.size() && j == b.size();
}

// substr clamps to the length of s, so a shorter s yields a shorter piece that compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap when s is the shorter
  // one.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Keeps empty pieces: "a,,b" gives "a", "", "b", and an empty s gives one empty string. An empty
// separator returns s whole, as searching for it would match without moving forward.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Replaces matches from left to right without overlap and does not search inserted text again:
// "aaa" with "aa" to "b" gives "ba".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without advancing start, so the loop below would
  // not end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// Decides which characters Quote may emit as they are. It works by exclusion, so a code point
// outside the listed ranges, even an unassigned one, counts as printable.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  // Format characters, separators other than space, private use and
  // non-characters are not printable.
  if (r == 0xA0 || r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;                  // supplementary private use
  return r <= 0x10FFFF;
}

// Wraps s in double quotes and escapes what is not printable. Bad bytes become \xNN one by one, so
// they stay distinct from a genuine U+FFFD, which is printable and copied through.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (!DecodeOk(s, i, r, n)) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    i += n;
    // continue acts on the enclosing for loop, so a character with a short escape skips the
    // general handling below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < ' ' || r == 0x7F) {
      // Two hex digits are enough here, because r is below 0x20 or equal to 0x7F.
      out += "\\x";
      out += kHex[r >> 4];
      out += kHex[r & 0xF];
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r));
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) dropped into the
// end of buf, moving w leftwards; returns the integer part. Mirrors the
// classic duration layout.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t* v, int prec) {
  // Set once a non-zero digit turns up, which drops trailing zeros. With *v = 1500000 and prec 6,
  // five zeros are skipped, ".5" is written and *v is left at 1. The return value is the new write
  // position; the integer part stays in *v.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  // The loop below writes nothing for zero, so its digit needs its own case.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills the buffer from the right, smallest unit first, so no length has to be known ahead. The
// longest result, "-2562047h47m16.854775808s", is 25 characters and fits.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t signed_ns = d.count();
  bool neg = signed_ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64, whose magnitude, 2^63, fits
  // only in the unsigned type.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(signed_ns + 1)) + 1 : static_cast<std::uint64_t>(signed_ns);
  if (u < 1000000000ULL) {
    // Under a second: ns, µs or ms with a fraction.
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes; write its tail first.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FormatFrac(buf, w, &u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Strips nine decimals and leaves whole seconds in u. For 90.5 s this writes ".5" and leaves
    // 90, then 90 % 60 = 30 and one minute remains: "1m30.5s".
    w = FormatFrac(buf, w, &u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones are then kept even at zero, so one
    // hour reads "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Reads an optional sign and then number-unit pairs, which are summed: "1h30m" is 3600e9 + 1800e9
// ns. Units may repeat and come in any order. On failure *out is left untouched.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Plain zero is the one number accepted without a unit.
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    // One digit on either side of the point will do, so ".5s" and "5.s" pass while a bare point
    // fails.
    if (!digits) return false;
    std::size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += value * mult;
    s.remove_prefix(u);
  }
  // Checked before rounding, because llround gives no defined result for a value outside its
  // range.
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return false;
  auto ns = static_cast<std::int64_t>(std::llround(total));
  *out = std::chrono::nanoseconds(neg ? -ns : ns);
  return true;
}

namespace {

// Shortest round-trip digits of |f| and its decimal exponent: f = 0.d1d2... * 10^dp.
void ShortestDigits(double f, std::string* digits, int* dp) {
  // f must be finite, as the parsing relies on an 'e' in the text. For 1500, to_chars gives
  // "1.5e+03", so digits become "15" and *dp is 4. The sign is dropped here and put back by
  // Layout.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = text.find('e');
  std::string mant(text.substr(0, e));
  int exp = ParseInt<int>(text.substr(e + 1)).value_or(0);  // to_chars writes "e-05", "e+21"
  digits->clear();
  for (char c : mant) {
    if (c != '.') *digits += c;
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// Places the point among the shortest digits. In plain form dp decides: 0.05 (digits 5, dp -1)
// pads zeros in front, 1500 (15, dp 4) pads them behind, and 12.5 (125, dp 2) splits the digits.
std::string Layout(double f, bool exponent_form, bool two_digit_exponent) {
  std::string digits;
  int dp;
  ShortestDigits(f, &digits, &dp);
  std::string out = std::signbit(f) ? "-" : "";
  if (f == 0) return out + "0";
  if (exponent_form) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int exp = dp - 1;
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent for FormatFloat, giving 1e-07, where FormatFloatJSON gets 1e-7.
    if (two_digit_exponent && a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<std::size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

}  // namespace

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  std::string digits;
  int dp;
  ShortestDigits(f, &digits, &dp);
  int exp = dp - 1;
  // Plain form covers exponents from -4 to 5: 0.0001 and 123456 stay plain, while 1000000 becomes
  // "1e+06". Only the layout switches; no digits are rounded away.
  return Layout(f, exp < -4 || exp >= 6, true);
}

std::string FormatFloatJSON(double f) {
  // JSON has no notation for NaN or infinity, so null stands in for them.
  if (!std::isfinite(f)) return "null";
  double a = std::fabs(f);
  // Zero lies below 1e-6 too and has to be excluded by hand. Otherwise magnitudes from 1e-6 up to,
  // but not including, 1e21 are written without an exponent.
  bool exponent_form = a != 0 && (a < 1e-6 || a >= 1e21);
  return Layout(f, exponent_form, false);
}

}  // namespace brindell::base
