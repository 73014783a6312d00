/*
 * Works out which part of a new transcript text is not yet in the history. Comparisons mostly run
 * on copies without whitespace, while the returned text is cut from the original and keeps its
 * inner spacing. One path removes a repeated start and then repeated units; the other measures two
 * long texts against each other and picks an action. The functions share no state.
 */
#include "service/meeting/store/transcript_text.h"

#include "base/text/text.h"

#include <algorithm>
#include <unordered_set>

namespace brindell::service::meeting {
namespace {

constexpr std::size_t kClassifyMinCodePoints = 200;
constexpr int kClassifyShingle = 8;
constexpr std::size_t kDedupeShortUnit = 3;  // units this short are interjections, kept even when repeated
// Counted on the original text, so spaces are included.
constexpr std::size_t kOverlapMinCodePoints = 4;

bool closesTranscriptUnit(char32_t r) {
  switch (r) {
    case U'\n':
    case U'!':
    case U',':
    case U'.':
    case U';':
    case U'?':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1B':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string transcriptUTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::u32string transcriptRunes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    out.push_back(base::DecodeRune(s, i, &size));
    i += size;
  }
  return out;
}


// Case and punctuation still count: "Hi, you" becomes "Hi,you" and differs from "hi you".
std::string normalizeTranscriptCompareText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    if (!base::IsSpace(r)) out.append(text.substr(i, size));
    i += size;
  }
  return out;
}

// Each unit keeps its closing mark and leading spaces, so joining the units gives the text back:
// "Yes, ok" splits into "Yes," and " ok".
std::vector<std::string> splitTranscriptUnits(std::string_view text) {
  std::vector<std::string> units;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    i += size;
    if (closesTranscriptUnit(r)) {
      units.emplace_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) units.emplace_back(text.substr(start));
  return units;
}

// For text "we go now" and history "then we go" the overlap "we go" has 5 code points, so "now" is
// returned. An overlap of 3 leaves the text untouched.
std::string trimTranscriptPrefixOverlap(std::string_view text, std::string_view history) {
  std::u32string t = transcriptRunes(text);
  std::u32string h = transcriptRunes(history);
  if (t.empty()) return std::string(text);
  // The longest beginning of t that ends h, as the state a prefix-function
  // matcher of t is in after reading h: linear, where comparing every
  // overlap length in full is quadratic in a long repetitive final.
  std::vector<std::size_t> border(t.size(), 0);
  for (std::size_t i = 1, k = 0; i < t.size(); ++i) {
    while (k > 0 && t[i] != t[k]) k = border[k - 1];
    if (t[i] == t[k]) ++k;
    border[i] = k;
  }
  std::size_t best = 0;
  for (char32_t c : h) {
    // After a full match t[best] would lie past the end, so the state falls back first.
    if (best == t.size()) best = border[best - 1];
    while (best > 0 && c != t[best]) best = border[best - 1];
    if (c == t[best]) ++best;
  }
  if (best < kOverlapMinCodePoints) return std::string(text);
  return base::TrimmedCopy(transcriptUTF8(std::u32string_view(t).substr(best)));
}

// Counts code points without comparing them, so the caller must know that the prefix matches: "a b
// c" with prefix "ab" gives "c".
std::string trimTranscriptPrefixByNormalizedLength(std::string_view text, std::string_view normalized_prefix) {
  if (normalized_prefix.empty()) return base::TrimmedCopy(text);
  const std::size_t want = base::RuneCount(normalized_prefix);
  std::size_t counted = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    i += size;
    if (!base::IsSpace(r) && ++counted == want) return base::TrimmedCopy(text.substr(i));
  }
  return "";
}

std::string dedupeTranscriptAgainstHistory(std::string_view text_in, std::string_view history) {
  std::string text = base::TrimmedCopy(text_in);
  if (text.empty()) return "";
  const std::string nh = normalizeTranscriptCompareText(history);
  const std::string nt = normalizeTranscriptCompareText(text);
  if (nt.empty()) return "";
  if (!nh.empty() && base::Contains(nh, nt)) return "";
  if (!nh.empty()) {
    std::string rest = trimTranscriptPrefixOverlap(text, history);
    // text is already trimmed, so a difference means that an overlap was cut.
    if (rest != text) {
      std::string nr = normalizeTranscriptCompareText(rest);
      if (nr.empty() || base::Contains(nh, nr)) return "";
      text = rest;
    }
  }
  std::vector<std::string> units = splitTranscriptUnits(text);
  // A single unit was already checked against the history as a whole.
  if (units.size() < 2) return base::TrimmedCopy(text);

  std::string out;
  // Kept units join the seen text, so repeats within the new text go too: with no history, "Go
  // home. Yes. Go home." becomes "Go home. Yes."
  std::string seen = nh;
  for (const auto& unit : units) {
    std::string nu = normalizeTranscriptCompareText(unit);
    if (nu.empty()) continue;
    if (base::RuneCount(nu) > kDedupeShortUnit && !seen.empty() && base::Contains(seen, nu)) continue;
    out += unit;
    seen += nu;
  }
  return base::TrimmedCopy(out);
}

// Gives the percentage of windows of n code points in text that occur in history. For "abcd"
// against "xbcd" with n = 2, bc and cd of three windows match: 66.
std::int64_t transcriptShingleCoverage(const std::u32string& text, const std::u32string& history, int n) {
  if (n <= 0) return 0;
  const auto len = static_cast<std::size_t>(n);
  if (text.size() < len || history.size() < len) return 0;
  std::unordered_set<std::u32string_view> shingles;
  // substr on a view copies nothing; on the string it would yield temporaries and leave dangling
  // views in the set.
  std::u32string_view h(history);
  for (std::size_t i = 0; i + len <= h.size(); ++i) shingles.insert(h.substr(i, len));
  std::u32string_view t(text);
  std::int64_t count = 0;
  std::int64_t found = 0;
  for (std::size_t i = 0; i + len <= t.size(); ++i) {
    ++count;
    found += shingles.count(t.substr(i, len)) != 0;
  }
  return found * 100 / count;
}

CumulativeTranscriptClass classifyCumulativeTranscript(std::string_view text, std::string_view history) {
  const std::string nt_text = normalizeTranscriptCompareText(text);
  const std::string nh_text = normalizeTranscriptCompareText(history);
  const std::u32string nt = transcriptRunes(nt_text);
  const std::u32string nh = transcriptRunes(nh_text);
  CumulativeTranscriptClass out;
  if (nt.size() < kClassifyMinCodePoints || nh.size() < kClassifyMinCodePoints) {
    out.action = "none";
    out.tail = base::TrimmedCopy(text);
    return out;
  }
  const auto t = static_cast<std::int64_t>(nt.size());
  const auto h = static_cast<std::int64_t>(nh.size());
  std::int64_t agree = 0;
  while (agree < std::min(t, h) && nt[static_cast<std::size_t>(agree)] == nh[static_cast<std::size_t>(agree)]) ++agree;
  out.length_ratio_percent = t * 100 / h;
  out.prefix_similarity_percent = agree * 100 / std::min(t, h);
  out.content_coverage_percent = transcriptShingleCoverage(nt, nh, kClassifyShingle);

  // This must come before the ratio test. With 200 code points of history and 230 of text, the
  // ratio 115 and prefix 100 would drop the snapshot and lose the 30 new ones.
  if (base::HasPrefix(nt_text, nh_text)) {
    out.tail = trimTranscriptPrefixByNormalizedLength(text, nh_text);
    out.action = out.tail.empty() ? "drop_snapshot" : "emit_tail";
    return out;
  }
  if (out.length_ratio_percent >= 70 && out.length_ratio_percent <= 140 &&
      (out.prefix_similarity_percent >= 85 || out.content_coverage_percent >= 85)) {
    out.action = "drop_snapshot";
    return out;
  }
  out.action = "none";
  out.tail = base::TrimmedCopy(text);
  return out;
}

}  // namespace brindell::service::meeting
