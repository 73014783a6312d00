/*
 * Splits queries into tokens and matches them against fixed word lists, to judge what a query is
 * about and which results fit it. Token tests build on asciiQueryTokens: latinEntityTerms derives
 * comparable terms from a token, and the sharing and intent tests come together in
 * allowsEnglishSourceQueryForEntities. The result filter takes another path, from
 * normalizeSearchEntities through searchEntityNeedles to substring tests over ResultText. The
 * functions share no changing state, but the word lists are lower case, so text must be lowered
 * before it meets them.
 */
#include "gorsel/query/terms.h"

#include <algorithm>
#include <utility>
#include <unordered_set>

#include "base/text/text.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace {

constexpr std::string_view kEntityStopWords[] = {"and",  "for",  "how",  "new",  "the",   "use",   "why",
                                                 "best", "from", "into", "main", "what",  "with",  "about",
                                                 "guide", "query", "using", "latest", "search"};

// Differs from the entity list: "official" can never be an anchor, yet latinEntityTerms still
// yields it as a term.
constexpr std::string_view kAnchorStopWords[] = {"and",  "for",  "how",  "new",    "the",     "why",
                                                 "best", "docs", "from", "into",   "main",    "what",
                                                 "with", "latest", "example", "examples", "official"};

constexpr std::string_view kTechnicalInfoWords[] = {
    "plugin",    "driver",    "kernel",      "schema",      "runtime",      "protocol",    "benchmark",
    "extension", "inference", "accelerator", "integration", "acceleration", "architecture"};

constexpr std::string_view kSearchOperators[] = {"site:",   "inurl:",  "intitle:", "filetype:",
                                                 "ext:",    "source:", "https://", "http://"};

// Compared with a whole run of characters, so "官方" is dropped when it stands alone, while "官方通报"
// passes as a single term.
constexpr std::string_view kRelevanceStopWords[] = {
    "the",    "and",    "for",   "with",   "from",    "into",      "latest", "overview", "official",
    "report", "reports", "impact", "impacts", "timeline", "statistics", "搜索", "看看",   "哪些",
    "分析",   "影响",   "事故",  "重大",   "昨日",    "昨天",      "官方",   "通报"};

constexpr std::string_view kEventWords[] = {
    "大风",     "强风",     "风暴",  "龙卷风",  "沙尘暴",   "强对流",   "暴雨",     "冰雹",   "台风",    "灾害",
    "事故",     "伤亡",     "受伤",  "损失",    "受损",     "倒塌",     "倒伏",     "坠落",   "停电",    "交通",
    "列车",     "航班",     "晚点",  "预警",    "通报",     "wind",     "storm",    "windstorm", "sandstorm",
    "tornado",  "disaster", "accident", "damage", "casualty", "casualties", "injured", "outage", "delay",
    "warning",  "alert"};

constexpr std::size_t kMaxRelevanceTerms = 12;
constexpr std::size_t kMaxEntities = 8;

bool In(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The three marks keep names such as "node.js", "C#" and "c++" in one piece, while "-" and "_"
// split.
bool IsTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '#' ||
         c == '+';
}

// s without any of the bytes of set at either end.
std::string_view TrimBytes(std::string_view s, std::string_view set) {
  std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kTokenMarks = ".#+";
constexpr std::string_view kEntityPunctuation = ".,;:()[]{}<>\"'";

}  // namespace

bool IsTechnicalSourceWord(std::string_view lower) { return In(kTechnicalSourceWords, lower); }

std::vector<std::string> asciiQueryTokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes of non-ASCII UTF-8 characters are 0x80 or above and so never token bytes; "WinML是什么"
    // yields "WinML" without decoding.
    if (!IsTokenByte(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && IsTokenByte(text[i])) ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool isLikelyEntityAnchor(std::string_view token) {
  std::string_view t = TrimBytes(token, kTokenMarks);
  // Length counts after trimming: "C++" shrinks to "C" and fails.
  if (t.size() < 3) return false;
  if (In(kAnchorStopWords, base::ToLower(t))) return false;
  bool lower = false, upper = false, digit = false, mark = false;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= '0' && c <= '9') digit = true;
    if (kTokenMarks.find(c) != std::string_view::npos) mark = true;
  }
  // Any mark left after trimming is an inner one. "GPT4" passes by its digit and capitals,
  // "node.js" by its dot, while "python" has no such feature and "2024" has no letter.
  return (lower || upper) && (digit || upper || (lower && mark));
}

std::vector<std::string> queryAnchorAliases(std::string_view term) {
  if (base::ToLower(base::TrimSpace(term)) == "winml") return {"windows ml", "windowsml", "windows machine learning"};
  return {};
}

std::vector<std::string> queryAnchorTerms(const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& q : queries) {
    for (const auto& token : asciiQueryTokens(q)) {
      std::string form = base::ToLower(token);
      // The test sees the token as written, because lowering would erase the capitals it looks
      // for. A rejected spelling is not recorded, so "winml" in one query does not block "WinML"
      // in a later one.
      if (seen.count(form) || !isLikelyEntityAnchor(token)) continue;
      seen.insert(form);
      out.push_back(form);
      for (auto& alias : queryAnchorAliases(form)) {
        if (seen.insert(alias).second) out.push_back(std::move(alias));
      }
    }
  }
  return out;
}

std::string uppercaseSequence(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(c);
  }
  return out;
}

std::vector<std::string> latinEntityTerms(std::string_view token) {
  std::string_view t = TrimBytes(token, kTokenMarks);
  if (t.size() < 2) return {};
  std::string lower = base::ToLower(t);
  if (IsTechnicalSourceWord(lower) || In(kEntityStopWords, lower)) return {};
  std::vector<std::string> terms;
  // "AI" is too short to be added whole but still comes in through its capitals; "Ok" gives
  // nothing.
  if (isLikelyEntityAnchor(t) || lower.size() >= 3) terms.push_back(lower);
  std::string caps = uppercaseSequence(t);
  if (caps.size() >= 2) terms.push_back(base::ToLowerASCII(caps));
  // "WinML" has the capitals WML and gives "winml", "wml" and "ml"; the last pair lets it meet the
  // separate token "ML" in "Windows ML".
  if (caps.size() >= 3) terms.push_back(base::ToLowerASCII(caps.substr(caps.size() - 2)));
  return uniqueStrings(terms);
}

std::set<std::string> latinEntityTermSet(std::string_view text) {
  std::set<std::string> out;
  for (const auto& token : asciiQueryTokens(text)) {
    for (auto& term : latinEntityTerms(token)) out.insert(std::move(term));
  }
  return out;
}

bool sharesLatinEntityTerm(std::string_view a, std::string_view b) {
  std::set<std::string> as = latinEntityTermSet(a);
  if (as.empty()) return false;
  for (const auto& term : latinEntityTermSet(b)) {
    if (as.count(term)) return true;
  }
  return false;
}

bool querySharesSearchEntity(const std::vector<std::string>& entities, std::string_view query) {
  std::set<std::string> qs = latinEntityTermSet(query);
  for (const auto& entity : entities) {
    std::set<std::string> es = latinEntityTermSet(entity);
    // An entity such as "Ok" yields no terms; its lower-case form can still meet "OK" in the
    // query, whose capitals give "ok".
    if (es.empty()) es.insert(base::ToLower(entity));
    for (const auto& term : es) {
      if (qs.count(term)) return true;
    }
  }
  return false;
}

bool allowsEnglishSourceQueryForEntities(const std::vector<std::string>& entities, std::string_view context,
                                         std::string_view candidate) {
  std::string_view c = base::TrimSpace(candidate);
  if (c.empty() || ContainsChinese(c)) return false;
  std::vector<std::string> normalized = normalizeSearchEntities(entities);
  // Entities that normalise to nothing, such as a list of Chinese names, fall back to the context.
  // With the entity "WinML", "DirectML docs" passes too, since both names end in the capitals ML.
  bool shares = normalized.empty() ? sharesLatinEntityTerm(context, c) : querySharesSearchEntity(normalized, c);
  if (!shares) return false;
  std::string lower = base::ToLower(c);
  // "WinML news" shares the entity but shows no such intent and is refused.
  return hasSearchOperatorOrDomainConstraint(lower) || hasSourceQueryIntent(lower) || hasTechnicalInfoIntent(lower);
}

bool hasSearchOperatorOrDomainConstraint(std::string_view text) {
  if (containsAnyFold(text, kSearchOperators)) return true;
  for (const auto& token : asciiQueryTokens(text)) {
    std::string lower = base::ToLower(token);
    // A sentence-ending dot would leave an empty last label, so "example.org." is trimmed before
    // the test.
    if (looksLikeDomainToken(TrimBytes(lower, kEntityPunctuation))) return true;
  }
  return false;
}

bool looksLikeDomainToken(std::string_view token) {
  std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = token.substr(dot + 1);
  // The last label decides: "1.2" and "e.g" end in one character and fail, while "node.js" passes
  // as a domain through "js".
  if (last.size() < 2 || last.size() > 12) return false;
  return std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool hasSourceQueryIntent(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (hasSearchOperatorOrDomainConstraint(lower)) return true;
  for (const auto& token : asciiQueryTokens(lower)) {
    if (IsTechnicalSourceWord(TrimBytes(token, kTokenMarks))) return true;
  }
  return false;
}

bool hasTechnicalInfoIntent(std::string_view text) {
  // The tokens are strings of their own, so the lowered temporary may end before the loop body
  // runs.
  for (const auto& token : asciiQueryTokens(base::ToLower(text))) {
    if (In(kTechnicalInfoWords, TrimBytes(token, kTokenMarks))) return true;
  }
  return false;
}

std::vector<std::string> queryRelevanceTerms(const std::vector<std::string>& queries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto take = [&](std::string token) {
    std::string t = base::TrimmedCopy(token);
    // Counting characters rather than bytes drops a lone Chinese character, which takes three
    // bytes in UTF-8.
    if (t.empty() || In(kRelevanceStopWords, t) || taken.count(t) || base::RuneCount(t) < 2) return;
    taken.insert(t);
    out.push_back(std::move(t));
  };
  for (const auto& q : queries) {
    std::string lower = base::ToLower(q);
    std::string token;
    for (std::size_t i = 0; i < lower.size() && out.size() < kMaxRelevanceTerms;) {
      std::size_t size = 0;
      char32_t r = base::DecodeRune(lower, i, &size);
      // Guarantees progress: a size of 0 would leave i in place and the loop would not end.
      if (size == 0) size = 1;
      // Unlike asciiQueryTokens, this breaks at ".", "#" and "+" and joins letters with Chinese
      // characters that touch them.
      bool keep = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || (r >= 0x4E00 && r <= 0x9FFF);
      if (keep) {
        token.append(lower, i, size);
      } else if (!token.empty()) {
        take(std::exchange(token, {}));
      }
      i += size;
    }
    // A run that reaches the end of the query meets no separator, so without this step that last
    // word would be lost.
    if (!token.empty() && out.size() < kMaxRelevanceTerms) take(std::move(token));
    if (out.size() >= kMaxRelevanceTerms) break;
  }
  return out;
}

std::vector<std::string> queryEventTerms(const std::vector<std::string>& queries) {
  // The line break keeps a word from forming across two queries, such as one ending in "大" and the
  // next starting with "风".
  std::string text = base::ToLower(base::Join(queries, "\n"));
  std::vector<std::string> out;
  for (std::string_view w : kEventWords) {
    if (base::Contains(text, w)) out.emplace_back(w);
  }
  return out;
}

bool containsAnyTerm(std::string_view text, const std::vector<std::string>& terms) {
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return base::Contains(text, t); });
}

// Terms are counted, not occurrences: "storm storm wind" against storm, wind and hail gives 2.
int countTermMatches(std::string_view text, const std::vector<std::string>& terms) {
  return static_cast<int>(
      std::count_if(terms.begin(), terms.end(), [&](const std::string& t) { return base::Contains(text, t); }));
}

// The line breaks keep a needle such as "windows ml" from matching across the end of the title and
// the start of the content.
std::string ResultText(const SearchResult& r) { return base::ToLower(r.Title + "\n" + r.Content + "\n" + r.URL); }

std::vector<std::string> searchPlanPrimaryEntities(const SearchPlan* plan) {
  if (plan == nullptr) return {};
  std::vector<std::string> entities = normalizeSearchEntities(plan->Entities);
  // The cut follows normalisation, so a leading Chinese name or source word does not take the
  // place: "微软" followed by "WinML" gives "WinML".
  if (entities.size() > 1) entities.resize(1);
  return entities;
}

std::vector<std::string> searchEntityNeedles(const std::vector<std::string>& entities) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string_view s) {
    std::string needle = base::ToLower(base::TrimSpace(s));
    if (!needle.empty() && taken.insert(needle).second) out.push_back(std::move(needle));
  };
  for (const auto& entity : normalizeSearchEntities(entities)) {
    add(entity);
    for (const auto& alias : queryAnchorAliases(entity)) add(alias);
  }
  return out;
}

// Needles must already be lower case, and an empty list matches nothing, so both callers deal with
// that case first.
bool matchesPrimaryEntityNeedles(const std::vector<std::string>& needles, const SearchResult& r) {
  return containsAnyTerm(ResultText(r), needles);
}

bool matchesPrimaryEntity(const std::vector<std::string>& entities, const SearchResult& r) {
  std::vector<std::string> needles = searchEntityNeedles(entities);
  return needles.empty() || matchesPrimaryEntityNeedles(needles, r);
}

std::vector<SearchResult> enforcePrimaryEntityResults(const std::vector<std::string>& entities,
                                                      const std::vector<SearchResult>& results) {
  std::vector<std::string> needles = searchEntityNeedles(entities);
  if (needles.empty()) return results;
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (matchesPrimaryEntityNeedles(needles, r)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> normalizeSearchEntities(const std::vector<std::string>& entities) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& entry : entities) {
    // The cap counts kept entries; skipped ones use up no place.
    if (out.size() >= kMaxEntities) break;
    std::string_view e = TrimBytes(base::TrimSpace(entry), kEntityPunctuation);
    if (e.empty() || ContainsChinese(e)) continue;
    std::string lower = base::ToLower(e);
    if (IsTechnicalSourceWord(lower) || !seen.insert(lower).second) continue;
    // The caller's letter case is kept, because latinEntityTerms later reads the capitals.
    out.emplace_back(e);
  }
  return out;
}

}  // namespace brindell::gorsel
