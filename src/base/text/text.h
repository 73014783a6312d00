// Text helpers shared by every layer: UTF-8 checks and repair, cutting without
// splitting characters, trimming, double-quoted escapes, duration texts and
// float texts, all written the way stored files and messages expect them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::base {

// True iff s is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUTF8(std::string_view s);
// s with each run of invalid bytes replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Decodes the rune at s[i]; sets size to the bytes it spans. Invalid input
// yields U+FFFD with size 1; an empty tail yields size 0.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// Number of runes in s, counting each invalid byte as one.
std::size_t RuneCount(std::string_view s);

// The longest prefix of s that is at most max_bytes long and does not end
// inside a UTF-8 character.
std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes);
// The first max_runes runes of s.
std::string_view TruncateRunes(std::string_view s, std::size_t max_runes);

// True for the Unicode White_Space characters (ASCII space, \t\n\v\f\r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as an owned string.
inline std::string TrimmedCopy(std::string_view s) { return std::string(TrimSpace(s)); }
// True when s is empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }
// s split around runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// s with every rune mapped to its Unicode lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
// True iff a and b are equal under simple Unicode case folding (K, k and the
// Kelvin sign match; the Turkish dotted and dotless i match only themselves).
bool EqualFold(std::string_view a, std::string_view b);
// True when part occurs in s.
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True iff r is a printable rune (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrint(char32_t r);
// s as a double-quoted literal with backslash escapes: \a \b \f \n \r
// \t \v \\ \", \xHH for other control bytes and invalid bytes, \uHHHH or
// \UHHHHHHHH for other non-printable runes; printable runes stay as they are.
std::string Quote(std::string_view s);

// A duration as text: "1.5s", "1m30s", "1h0m0s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same form ("300ms", "-1.5h", "2h45m"); false on a bad text.
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// The shortest text that reads back as f: exponent form
// when the decimal exponent is below -4 or at least 6 ("1e+06", "1e-05"),
// plain otherwise ("0.5", "2048", "123456").
std::string FormatFloat(double f);
// The shortest text that reads back as f, as JSON numbers are written: plain
// from 1e-6 up to 1e21 ("2048", "0.000001"), exponent form outside ("1e+21", "1e-7").
std::string FormatFloatJSON(double f);

}  // namespace brindell::base
