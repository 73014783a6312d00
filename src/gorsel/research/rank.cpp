/*
 * Orders a batch of search results and removes those unlikely to help. Duplicates are merged first
 * on the lexical path, which then scores by matching terms. The embedding path scores every raw
 * result by its similarity to the queries and merges only after sorting. It gives way to the
 * lexical path when there is no provider, in quality mode, or when the embedding call fails. Both
 * paths limit the outcome to the primary entity. The filter for news plans is a separate step that
 * ranking does not call.
 */
#include "gorsel/research/rank.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/text/text.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/text.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

namespace {

// Documentation and code-hosting pages.
constexpr std::string_view kPreferredTechnicalMarkers[] = {
    "github.com", "gitlab.com", "docs.", "/docs", "/documentation", "/reference", "/api/", "api.", "learn.",
    "readthedocs.io"};
// A search portal's document library and redirects, its file-compression
// download site, and the largest Chinese encyclopedia.
constexpr std::string_view kLowValueTechnicalMarkers[] = {"wenku.so.com/s?", "yasuo.360.cn", "baike.baidu.com",
                                                          "www.so.com/link"};
constexpr std::string_view kEncyclopediaMarkers[] = {"wikipedia.org", "baike.baidu.com", "baike.", "百科"};
// These count against a page only when it has no news word, so a report about a holiday is kept.
constexpr std::string_view kCalendarWords[] = {
    "calendar", "holiday",  "holidays",       "observance",     "festival", "fixture", "fixtures",
    "schedule", "timetable", "agenda",        "match schedule", "sports schedule", "年历", "日历",
    "节假日",   "放假安排", "赛程",           "赛事日程",       "时间表"};
constexpr std::string_view kResultNewsWords[] = {
    "news",   "breaking",    "headline",      "headlines",  "reported",           "reporting", "reuters",
    "associated press",      "latest update", "live updates", "world news",       "international news",
    "新闻",   "快讯",        "报道",          "消息",       "资讯",               "通报",      "发生",
    "时事"};
constexpr std::string_view kGenericResultMarkers[] = {
    "baike.",          "wikipedia.org", "britannica.com", "mafengwo.cn", "chinahighlights.com", "travelchinaguide.com",
    "holafly.com",     "travel guide",  "things to do",   "places to visit", "attractions", "facts",
    "spelling",        "pronunciation", "calendar",       "holiday",     "schedule",    "百科",
    "旅游",            "旅游攻略",      "景点",           "必去",        "英文",        "拼写",
    "怎么读",          "年历",          "日历",           "节假日",      "赛程"};

// Each weight is added once per term and field, however often the term occurs. An anchor found in
// all three fields gives 85, a relevance term 21, so anchors dominate.
constexpr int kAnchorTitleWeight = 40;
constexpr int kAnchorURLWeight = 30;
constexpr int kAnchorContentWeight = 15;
constexpr int kRelevanceTitleWeight = 12;
constexpr int kRelevanceURLWeight = 4;
constexpr int kRelevanceContentWeight = 5;
// More than one anchor can earn in full (85) but less than two can (170), so a documentation page
// does not beat every strong match.
constexpr int kPreferredSourceBonus = 140;
// Inclusive lower bound for the embedding path; a result below it is dropped, not just ranked
// last.
constexpr double kMinSimilarity = 0.25;

std::string JoinedQueries(const std::vector<std::string>& queries) { return base::Join(queries, "\n"); }

}  // namespace

bool shouldApplySourceAwareRanking(const std::vector<std::string>& queries) {
  // Both parts are needed: without an anchor there would be nothing to tell a relevant
  // documentation page from an unrelated one.
  return hasSourceQueryIntent(JoinedQueries(queries)) && !queryAnchorTerms(queries).empty();
}

bool preferredTechnicalSource(const std::vector<std::string>& queries, const SearchResult& r) {
  return shouldApplySourceAwareRanking(queries) &&
         containsAny(base::ToLower(r.URL + "\n" + r.Title), kPreferredTechnicalMarkers);
}

bool lowValueTechnicalSource(const std::vector<std::string>& queries, const SearchResult& r) {
  // The preferred test comes first, so a page that earns the bonus can never be dropped as
  // low-value.
  if (!shouldApplySourceAwareRanking(queries) || preferredTechnicalSource(queries, r)) return false;
  if (containsAny(base::ToLower(r.URL), kLowValueTechnicalMarkers)) return true;
  const std::string title = base::ToLower(r.Title);
  // The number alone is no reason to drop a page; the title must also name an anchor.
  return base::Contains(title, "360") && containsAnyTerm(title, queryAnchorTerms(queries));
}

// Text is lower-cased here and anchors are not, so callers must pass them in lower case. Example:
// an anchor in title and URL gives 40 + 30, a relevance term in title and content 12 + 5, and a
// preferred page 140, for a score of 227.
int lexicalResultScore(const std::vector<std::string>& queries, const std::vector<std::string>& anchors,
                       const SearchResult& r) {
  const std::string title = base::ToLower(r.Title);
  const std::string url = base::ToLower(r.URL);
  const std::string content = base::ToLower(r.Content);
  int score = 0;
  for (const auto& a : anchors) {
    if (base::Contains(title, a)) score += kAnchorTitleWeight;
    if (base::Contains(url, a)) score += kAnchorURLWeight;
    if (base::Contains(content, a)) score += kAnchorContentWeight;
  }
  // A result that records its own query is measured against that one alone, so it loses nothing
  // for lacking the words of the batch's other queries.
  const std::vector<std::string> terms =
      base::IsBlank(r.Query) ? queryRelevanceTerms(queries) : queryRelevanceTerms({r.Query});
  for (const auto& t : terms) {
    if (base::Contains(title, t)) score += kRelevanceTitleWeight;
    if (base::Contains(content, t)) score += kRelevanceContentWeight;
    if (base::Contains(url, t)) score += kRelevanceURLWeight;
  }
  if (preferredTechnicalSource(queries, r)) score += kPreferredSourceBonus;
  return score;
}

std::vector<SearchResult> lexicalRankAndFilterResults(const std::vector<std::string>& queries,
                                                      const std::vector<std::string>& entities,
                                                      const std::vector<SearchResult>& results) {
  if (results.empty()) return {};
  std::vector<SearchResult> matched = enforcePrimaryEntityResults(entities, results);
  // Finding nothing for the primary entity is a final answer; the results that failed it are not
  // brought back.
  if (matched.empty()) return {};
  const std::vector<std::string> anchors = queryAnchorTerms(queries);
  std::vector<SearchResult> kept;
  if (!anchors.empty()) {
    for (const auto& r : matched) {
      if (!lowValueTechnicalSource(queries, r) && containsAnyTerm(ResultText(r), anchors)) kept.push_back(r);
    }
  }
  // Reached without anchors, or when the filter rejected everything. In the second case the
  // low-value pages return too, since weak results are preferred to none.
  if (kept.empty()) kept = std::move(matched);

  // Score and lower-case title are computed once per result instead of in every comparison; the
  // index leads back to the result.
  struct Entry {
    int score;
    std::string title;
    std::size_t index;
  };
  std::vector<Entry> order;
  order.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    order.push_back({lexicalResultScore(queries, anchors, kept[i]), base::ToLower(kept[i].Title), i});
  }
  // Stable, so results equal in both score and title keep the order they came in.
  std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.title < b.title;
  });
  std::vector<SearchResult> out;
  out.reserve(order.size());
  // Each index occurs once in the order, so no result is read again after it has been moved out.
  for (const auto& e : order) out.push_back(std::move(kept[e.index]));
  return out;
}

bool temporalNewsLowValueResult(const std::vector<std::string>& queries, const SearchResult& r) {
  const std::string text = ResultText(r);
  if (base::IsBlank(text)) return true;
  // Tested before the news words are looked at, so an encyclopedia page is dropped even if it
  // reads like a report.
  if (containsAny(text, kEncyclopediaMarkers)) return true;
  const bool news = containsAny(text, kResultNewsWords);
  if (containsAny(text, kCalendarWords) && !news) return true;
  const std::vector<std::string> terms = queryRelevanceTerms(queries);
  // Without relevance terms there is no ground to call a page unrelated, and a news word excuses a
  // page that matches none.
  return !terms.empty() && !containsAnyTerm(text, terms) && !news;
}

std::vector<SearchResult> filterResultsForStrategy(const std::vector<SearchResult>& results,
                                                   const ResearchRequest& request) {
  if (!request.SearchPlan || request.SearchPlan->Strategy != kStrategyTemporalNews || results.empty()) {
    return results;
  }
  std::vector<std::string> queries = searchPlanQueries(PlanOf(request.SearchPlan));
  // A plan without queries is judged by the standalone question, or by the user's query if that is
  // blank, so there is still text to draw terms from.
  if (queries.empty()) queries = {FirstNonBlank({request.Classification.StandaloneFollowUp, request.Query})};
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (!temporalNewsLowValueResult(queries, r)) out.push_back(r);
  }
  // May be empty: unlike the lexical ranking, this filter does not restore what it dropped.
  return out;
}

// One marker anywhere in the text is enough and news words give no exemption, so an article that
// mentions a schedule counts as generic.
bool genericSearchResult(const SearchResult& r) { return containsAny(ResultText(r), kGenericResultMarkers); }

SearchResult mergeSearchResult(const SearchResult& kept, const SearchResult& duplicate) {
  SearchResult out = kept;
  if (base::IsBlank(out.Title)) out.Title = duplicate.Title;
  if (base::IsBlank(out.URL)) out.URL = duplicate.URL;
  if (out.Source.empty()) out.Source = duplicate.Source;
  std::string extra = base::TrimmedCopy(duplicate.Content);
  // The containment test keeps the text from growing when the same passage arrives again. New
  // content follows after an empty line: "A" merged with "B" becomes "A", a blank line, "B".
  if (!extra.empty() && !base::Contains(kept.Content, extra)) {
    out.Content = base::IsBlank(kept.Content) ? extra : base::TrimmedCopy(kept.Content) + "\n\n" + extra;
  }
  return out;
}

std::vector<SearchResult> dedupeResults(const std::vector<SearchResult>& results) {
  std::vector<SearchResult> out;
  // Holds indexes into the output, which stay valid as the vector grows, where pointers or
  // references would not.
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& r : results) {
    std::string key = canonicalResultKey(r);
    if (key.empty()) continue;
    // The size is read before the push, so it is the very index the new entry will get. For a
    // known key the stored index stays as it was.
    auto [it, fresh] = position.emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(r);
    } else {
      out[it->second] = mergeSearchResult(out[it->second], r);
    }
  }
  return out;
}

// For {1, 0} and {1, 1} the dot product is 1 and the norms are 1 and √2, which gives about 0.71.
// The zero checks prevent a division by zero.
double cosineSimilarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<SearchResult> Researcher::rankAndDedupe(const base::Context& ctx, const std::vector<std::string>& queries,
                                                    const std::vector<std::string>& entities,
                                                    const std::vector<SearchResult>& results,
                                                    std::string_view mode) const {
  if (results.empty()) return {};
  std::vector<SearchResult> merged = dedupeResults(results);
  if (!TextEmbeddingProvider || mode == kModeQuality) return lexicalRankAndFilterResults(queries, entities, merged);

  // The joined queries take slot 0, so the vector of result i is found at i + 1.
  std::vector<std::string> inputs = {JoinedQueries(queries)};
  // Takes the unmerged results, so each copy of a page is scored on its own text.
  for (const auto& r : results) inputs.push_back(r.Title + "\n" + r.Content);
  auto vectors = TextEmbeddingProvider->EmbedTexts(ctx, inputs);
  // The count check also protects the i + 1 lookups below, which would run past the end of a short
  // answer.
  if (!vectors || vectors->size() != inputs.size()) return lexicalRankAndFilterResults(queries, entities, merged);

  struct Scored {
    SearchResult result;
    double score;
  };
  std::vector<Scored> kept;
  for (std::size_t i = 0; i < results.size(); ++i) {
    double score = cosineSimilarity((*vectors)[0], (*vectors)[i + 1]);
    if (score >= kMinSimilarity) kept.push_back({results[i], score});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<SearchResult> sorted;
  sorted.reserve(kept.size());
  for (auto& s : kept) sorted.push_back(std::move(s.result));
  // Merging after the sort puts a page at the place of its best copy: with copies at 0.8 and 0.3
  // it stands where 0.8 stood, and the weaker text is appended if new. A copy below the minimum
  // adds nothing. The entity limit comes last and can leave the list empty.
  return enforcePrimaryEntityResults(entities, dedupeResults(sorted));
}

}  // namespace brindell::gorsel
