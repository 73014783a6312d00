/*
 * Narrows, merges and describes lists of search results. A query is cut into tokens, the
 * distinctive ones become lower-case anchors, and a result stays when its lower-cased text
 * contains one of them as a plain substring. Deduplication and the log summary do not depend on
 * the anchors or on each other. Every function works on its arguments alone and leaves them
 * unchanged.
 */
#include "api/agui/agents/chat/search_results.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text/text.h"
#include "gorsel/records/text.h"

namespace brindell::api::agui::agents::chat {

namespace {

// Words every documentation query carries; they say nothing about which
// product is meant.
constexpr std::array<std::string_view, 19> kDocumentationWords = {
    "api",      "sdk",     "docs",     "repo",      "guide",      "github",     "gitlab",
    "manual",   "sample",  "example",  "samples",   "document",   "examples",   "official",
    "developer", "reference", "developers", "repository", "documentation"};

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes above 127 fail each test here, so Chinese text ends a token just as a space or hyphen
// does.
bool IsTokenChar(char c) { return IsASCIILetter(c) || IsASCIIDigit(c) || c == '.' || c == '#' || c == '+'; }
bool IsTrimmedChar(char c) { return c == '.' || c == '#' || c == '+'; }

bool HasEntry(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

bool gorselSearchStrongAnchorToken(std::string_view token) {
  if (token.size() < 3) return false;
  // The lower-case copy serves only the word list; the checks below need the original case.
  std::string lower = base::ToLowerASCII(token);
  if (std::find(kDocumentationWords.begin(), kDocumentationWords.end(), lower) != kDocumentationWords.end()) {
    return false;
  }
  bool letter = false, digit = false, inner_upper = false, lower_letter = false, mark = false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (IsASCIILetter(c)) letter = true;
    if (IsASCIIDigit(c)) digit = true;
    // The first byte is left out so that an ordinary capitalised word such as "Weather" does not
    // count, while the P of "iPhone" does.
    if (c >= 'A' && c <= 'Z' && i > 0) inner_upper = true;
    if (c >= 'a' && c <= 'z') lower_letter = true;
    if (IsTrimmedChar(c)) mark = true;
  }
  if (!letter) return false;
  // "gpt4" passes by its digit, "NET" by its inner capitals and "node.js" by its dot; plain
  // "weather" has none of these.
  return digit || inner_upper || (lower_letter && mark);
}

std::vector<std::string> gorselSearchQueryAnchorAliases(std::string_view anchor) {
  // The aliases are lower-case because they are searched for in lower-cased text.
  if (base::ToLower(base::TrimSpace(anchor)) == "winml") {
    return {"windows ml", "windowsml", "windows machine learning"};
  }
  return {};
}

std::vector<std::string> gorselSearchQueryAnchors(std::string_view query) {
  std::vector<std::string> anchors;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!IsTokenChar(query[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < query.size() && IsTokenChar(query[i])) ++i;
    std::string_view token = query.substr(start, i - start);
    while (!token.empty() && IsTrimmedChar(token.front())) token.remove_prefix(1);
    while (!token.empty() && IsTrimmedChar(token.back())) token.remove_suffix(1);
    // Trimming comes before this test, or the full stop in "weather." would count as a mark and
    // make the word an anchor.
    if (!gorselSearchStrongAnchorToken(token)) continue;
    std::string anchor = base::ToLowerASCII(token);
    // A repeated token also skips its aliases, which went in with its first occurrence.
    if (HasEntry(anchors, anchor)) continue;
    anchors.push_back(anchor);
    for (auto& alias : gorselSearchQueryAnchorAliases(anchor)) {
      if (!HasEntry(anchors, alias)) anchors.push_back(std::move(alias));
    }
  }
  return anchors;
}

bool gorselSearchResultMatchesAnchors(const std::vector<std::string>& anchors, const gorsel::SearchResult& result) {
  // No anchor contains a newline, so none can match across the end of one field and the start of
  // the next.
  std::string haystack = base::ToLower(result.Title + "\n" + result.Content + "\n" + result.URL);
  return std::any_of(anchors.begin(), anchors.end(),
                     [&](const std::string& a) { return haystack.find(a) != std::string::npos; });
}

std::vector<gorsel::SearchResult> filterGorselSearchResultsByQueryAnchors(
    std::string_view query, const std::vector<gorsel::SearchResult>& results) {
  auto anchors = gorselSearchQueryAnchors(query);
  // Without this return an anchorless query would drop every result, since any_of over an empty
  // list is false.
  if (anchors.empty()) return results;
  std::vector<gorsel::SearchResult> out;
  for (const auto& r : results) {
    if (gorselSearchResultMatchesAnchors(anchors, r)) out.push_back(r);
  }
  return out;
}

std::string gorselSearchResultKey(const gorsel::SearchResult& result) { return gorsel::canonicalResultKey(result); }

std::vector<gorsel::SearchResult> dedupeGorselSearchResults(const std::vector<gorsel::SearchResult>& results) {
  std::vector<gorsel::SearchResult> out;
  std::unordered_set<std::string> seen;
  for (const auto& r : results) {
    std::string key = gorselSearchResultKey(r);
    // An empty key is tested first and never enters the set; insert reports false for a key
    // already there.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.push_back(r);
  }
  return out;
}

std::string gorselSearchResultSummary(const std::vector<gorsel::SearchResult>& results, int n) {
  if (results.empty() || n <= 0) return "";
  std::vector<std::string> parts;
  // The cast cannot wrap, because n at or below zero has already returned.
  std::size_t count = std::min(results.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& r = results[i];
    parts.push_back(fmt::format("{}:{} <{}> query={}", i + 1, base::TrimSpace(r.Title), base::TrimSpace(r.URL),
                                base::Quote(base::TrimSpace(r.Query))));
  }
  return base::Join(parts, " | ");
}

}  // namespace brindell::api::agui::agents::chat
