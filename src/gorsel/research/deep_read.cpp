/*
 * Turns search results into read pages for quality research, and reads URLs requested directly.
 * Researcher::deepReadQuality filters the batch by entity and event terms, lets the model choose
 * when there are more than three candidates, reads the picks through deepReadOne, drops pages that
 * proved irrelevant and tops up with unread candidates. Both deepReadOne and scrapeURLs use
 * extractFacts to condense long pages. Parallel work writes to the vector slot of its own index,
 * which keeps results in input order without a lock. A failed model call or page read falls back
 * to the text already at hand.
 */
#include "gorsel/research/deep_read.h"

#include <algorithm>
#include <optional>

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/parallel.h"
#include "gorsel/records/text.h"
#include "gorsel/research/prompt.h"
#include "gorsel/research/rank.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

namespace {

constexpr std::size_t kMaxDeepReads = 3;
constexpr std::size_t kMaxScrapeURLs = 3;
// Signed, because it is compared with a limit that can drop to zero or below.
constexpr int kMaxSupplementals = 8;
// Equal to kMaxDeepReads: up to three candidates can be read in full, so asking the model to
// choose would gain nothing.
constexpr std::size_t kPickerThreshold = 3;
constexpr int kPickerMaxTokens = 160;
constexpr int kExtractMaxTokens = 600;
// Counted in characters, while kChunkSize and kChunkOverlap count bytes.
constexpr std::size_t kMinExtractRunes = 1200;
constexpr std::size_t kChunkSize = 6000;
constexpr std::size_t kChunkOverlap = 300;
// Text past the third chunk is not sent to the model. With 6000-byte chunks and 300 bytes of
// overlap, the chunks of an ASCII page start at 0, 5700 and 11400 and end at byte 17400.
constexpr std::size_t kMaxChunks = 3;

constexpr std::string_view kStageDeepRead = "deep_read";
constexpr std::string_view kStageSupplemental = "supplemental";
constexpr std::string_view kScrapeNotConfigured = "gorsel: scrape provider is not configured";

// The limit in the text repeats kMaxDeepReads and the key repeats the one in Fields for
// PickerReply, so change them together. The tests recognise this request by the words "search
// result picker".
constexpr std::string_view kPickerPrompt =
    "You are Gorsel's search result picker. Return compact JSON only: {\"picked_indices\":[0,1,2]}. Pick at most 3 "
    "relevant, credible, diverse results worth scraping.";
constexpr std::string_view kExtractorPrompt =
    "You are Gorsel's information extractor. Return compact JSON only: {\"extracted_facts\":\"- Fact\"}. Extract "
    "only facts relevant to the queries, preserve raw numbers and table values, remove boilerplate.";

struct PickerReply {
  // Signed, so a negative index in a reply can be read and then dropped by the range check in
  // pickQualityResults.
  std::vector<std::int64_t> picked_indices;
};
template <class V>
void Fields(V& v, PickerReply& r) {
  v("picked_indices", r.picked_indices);
}

struct ExtractorReply {
  std::string extracted_facts;
};
template <class V>
void Fields(V& v, ExtractorReply& r) {
  // This key must stay the one kExtractorPrompt asks for; otherwise replies would yield no facts
  // and extractFacts would return the page text.
  v("extracted_facts", r.extracted_facts);
}

// The reply's JSON object read strictly into T; nullopt when it does not parse.
template <class T>
std::optional<T> DecodeReply(std::string_view reply) {
  // Models may wrap the object in prose, as in "Sure: {...}", so the object is cut out before
  // parsing.
  auto json = base::ParseJSON(extractJSONObject(reply));
  if (!json) return std::nullopt;
  T out;
  // Strict reading refuses values of the wrong type: indices sent as "1" and "2" make the whole
  // reply count as undecodable, and the caller takes its fallback.
  if (!base::ReadJSONStrict(*json, out)) return std::nullopt;
  return out;
}

bool IsCompact(const SearchResult& r) {
  return !base::IsBlank(r.Title) || !base::IsBlank(r.URL) || !base::IsBlank(r.Content);
}

// A cut at `at` moved back to the start of the character it falls in.
std::size_t CharacterStart(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // A cut at zero or at the end of the text comes back unchanged, as neither splits a character.
  // In "aaébb" a cut at 3 lands on the second byte of é and becomes 2.
  return at;
}

}  // namespace

bool qualityResultRelevant(const std::vector<std::string>& queries, const std::vector<std::string>& entities,
                           const SearchResult& r) {
  // The entity test comes first and is decisive: a result that fails it is rejected however many
  // event terms it contains.
  if (!matchesPrimaryEntity(entities, r)) return false;
  const std::vector<std::string> events = queryEventTerms(queries);
  // Queries without event terms leave the entity test as the only condition.
  if (events.empty()) return true;
  const std::string text = ResultText(r);
  const int matched = countTermMatches(text, events);
  if (matched < 1) return false;
  // A generic page, such as an encyclopedia entry, matches one event term too easily, so it needs
  // two.
  return !genericSearchResult(r) || matched >= 2;
}

std::vector<SearchResult> filterQualityResults(const std::vector<std::string>& queries,
                                               const std::vector<std::string>& entities,
                                               const std::vector<SearchResult>& results) {
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (qualityResultRelevant(queries, entities, r)) out.push_back(r);
  }
  return out;
}

bool qualitySupplementalRelevant(const std::vector<std::string>& queries, const std::vector<std::string>& entities,
                                 const SearchResult& r) {
  if (!qualityResultRelevant(queries, entities, r)) return false;
  const std::vector<std::string> terms = queryRelevanceTerms(queries);
  if (terms.empty()) return true;
  const int matched = countTermMatches(ResultText(r), terms);
  // One or two relevance terms require a single match, three or more require two. For "winml onnx
  // runtime" a title of "winml" fails and "winml onnx" passes.
  return matched >= (terms.size() > 2 ? 2 : 1);
}

std::vector<SearchResult> supplementalQualityResults(const std::vector<std::string>& queries,
                                                     const std::vector<SearchResult>& candidates,
                                                     const std::set<std::string>& read_keys, int limit) {
  // The caller passes the room left in its result limit, which can be negative. Leaving here also
  // keeps the cast below from turning such a value into a huge count.
  if (limit <= 0) return {};
  const std::size_t most = static_cast<std::size_t>(std::min(limit, kMaxSupplementals));
  std::vector<SearchResult> out;
  for (const auto& c : candidates) {
    if (out.size() >= most) break;
    std::string key = canonicalResultKey(c);
    // A result without a key cannot be checked against the pages already read, so it is skipped
    // rather than risk a repeat.
    if (key.empty() || read_keys.count(key)) continue;
    // No entities are passed because deepReadQuality hands over candidates that have already
    // passed the entity test.
    if (!qualitySupplementalRelevant(queries, {}, c)) continue;
    SearchResult copy = c;
    copy.Stage = std::string(kStageSupplemental);
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> splitText(std::string_view text, std::size_t size, std::size_t overlap) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  // A size of zero means no cutting; in the loop below it would never advance.
  if (t.size() <= size || size == 0) return {std::string(t)};
  // An overlap as large as the chunk would keep the start from moving. With size 4 and overlap 4
  // the step back becomes 1, so "abcdefghij" gives "abcd", "defg" and "ghij".
  const std::size_t back = overlap < size ? overlap : size / 4;
  std::vector<std::string> chunks;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = CharacterStart(t, std::min(start + size, t.size()));
    if (end <= start) end = std::min(start + size, t.size());  // one character longer than size
    chunks.emplace_back(t.substr(start, end - start));
    // Leaving before the next start is computed avoids a last chunk made only of overlap.
    if (end >= t.size()) break;
    std::size_t next = CharacterStart(t, end - back);
    // When stepping back would not get past the current start, the next chunk begins at the end
    // without overlap, so the loop still moves on.
    start = next > start ? next : end;
  }
  return chunks;
}

std::vector<std::string> nonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string trimmed = base::TrimmedCopy(t);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<SearchResult> compactResults(const std::vector<SearchResult>& results) {
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (IsCompact(r)) out.push_back(r);
  }
  return out;
}

std::vector<SearchResult> Researcher::pickQualityResults(const base::Context& ctx,
                                                         const std::vector<std::string>& queries,
                                                         const std::vector<SearchResult>& results) const {
  // Without a model, or with few enough results, the batch goes back whole; deepReadQuality does
  // the cutting to three.
  if (!ResearchModel || results.size() <= kPickerThreshold) return results;
  std::string listed;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // The index written here is the position in results, and picked_indices is looked up against
    // that same position.
    listed += fmt::format("<result index=\"{}\" title=\"{}\" url=\"{}\">{}</result>\n", i, xmlishEscape(r.Title),
                          xmlishEscape(r.URL), xmlishEscape(r.Content));
  }
  auto reply = AskModel(ctx, *ResearchModel, std::string(kPickerPrompt),
                        fmt::format("<queries>{}</queries>\n<search_results>{}</search_results>",
                                    base::Join(queries, ", "), listed),
                        kPickerMaxTokens);
  if (!reply) return results;
  std::optional<PickerReply> picked = DecodeReply<PickerReply>(*reply);
  // A failed call and an undecodable reply both return the full list, so the first three results
  // in search order get read.
  if (!picked) return results;
  std::vector<SearchResult> out;
  for (std::int64_t i : picked->picked_indices) {
    if (out.size() >= kMaxDeepReads) break;
    // Out-of-range indices are dropped without using a place, but repeats are kept: with four
    // results, [5,0,0,1] picks 0, 0 and 1. The list can end up empty, which deepReadQuality
    // handles.
    if (i >= 0 && static_cast<std::size_t>(i) < results.size()) out.push_back(results[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::string Researcher::extractFacts(const base::Context& ctx, const ResearchRequest& request,
                                     const std::vector<std::string>& queries, std::string_view text,
                                     std::string_view title) const {
  std::string trimmed = base::TrimmedCopy(text);
  // The length is measured after trimming, so surrounding whitespace cannot push a short page over
  // the threshold.
  if (!ResearchModel || base::RuneCount(trimmed) < kMinExtractRunes) return trimmed;
  std::vector<std::string> chunks = splitText(trimmed, kChunkSize, kChunkOverlap);
  if (chunks.size() > kMaxChunks) chunks.resize(kMaxChunks);
  const std::string joined_queries = base::Join(queries, ", ");
  const int total = static_cast<int>(chunks.size());
  // One slot per chunk keeps the facts in page order whichever reply arrives first. A failed or
  // useless reply leaves its slot empty, and nonEmptyStrings removes it before joining.
  std::vector<std::string> facts(chunks.size());
  RunBounded(chunks.size(), extractLimit(request), [&](std::size_t i) {
    const int index = static_cast<int>(i) + 1;
    emitStep(ctx, request, index, std::string(title),
             {{"phase", "extract_facts"}, {"index", index}, {"total", total}, {"title", std::string(title)}});
    auto reply = AskModel(ctx, *ResearchModel, std::string(kExtractorPrompt),
                          fmt::format("<queries>{}</queries>\n<scraped_data>{}</scraped_data>", joined_queries,
                                      chunks[i]),
                          kExtractMaxTokens);
    if (!reply) return;
    std::optional<ExtractorReply> decoded = DecodeReply<ExtractorReply>(*reply);
    if (decoded && !base::IsBlank(decoded->extracted_facts)) facts[i] = base::TrimmedCopy(decoded->extracted_facts);
  });
  std::string out = base::TrimmedCopy(base::Join(nonEmptyStrings(facts), "\n"));
  // The page text comes back only when no chunk gave facts. If one of three did, its facts alone
  // stand for the page.
  return out.empty() ? trimmed : out;
}

SearchResult Researcher::deepReadOne(const base::Context& ctx, const ResearchRequest& request,
                                     const std::vector<std::string>& queries, int index, int total,
                                     const SearchResult& result) const {
  SearchResult snippet = result;
  // The stage is set before the read is tried, so a snippet returned after a failed read is also
  // marked "deep_read".
  snippet.Stage = std::string(kStageDeepRead);
  if (base::IsBlank(result.URL) || !ScrapeProvider) return snippet;
  emitStep(ctx, request, index, FirstNonBlank({result.Title, result.URL}),
           {{"phase", "deep_read"}, {"index", index}, {"total", total}, {"url", result.URL}, {"title", result.Title}});
  auto page = ScrapeProvider->Scrape(ctx, result.URL);
  if (!page || base::IsBlank(page->Content)) return snippet;
  // Runs inside a parallel read and starts its own bounded run over the chunks, so several pages
  // may have extractor calls open at once.
  std::string facts =
      extractFacts(ctx, request, queries, page->Content, FirstNonBlank({page->Title, result.Title, result.URL}));
  SearchResult out;
  out.Title = FirstNonBlank({page->Title, result.Title});
  // The address reported by the page wins, so after a redirect the result can have a different URL
  // from the one picked.
  out.URL = FirstNonBlank({page->URL, result.URL});
  out.Content = base::IsBlank(facts) ? page->Content : facts;
  out.Source = result.Source;
  out.Stage = std::string(kStageDeepRead);
  return out;
}

std::vector<SearchResult> Researcher::deepReadQuality(const base::Context& ctx, const ResearchRequest& request,
                                                      const std::vector<std::string>& queries,
                                                      const std::vector<SearchResult>& results) const {
  if (!ScrapeProvider || results.empty()) return results;
  const std::vector<std::string> entities = searchPlanPrimaryEntities(PlanOf(request.SearchPlan));
  // Can be empty although results is not. Nothing is then read, and the empty list is returned at
  // the kept check below.
  const std::vector<SearchResult> candidates = filterQualityResults(queries, entities, results);
  emitStep(ctx, request, 0, "正在筛选最值得深读的来源",
           {{"phase", "picking_sources"}, {"candidate_count", candidates.size()}});

  std::vector<SearchResult> picks = pickQualityResults(ctx, queries, candidates);
  // Covers a decoded reply whose indices were absent or all out of range.
  if (picks.empty()) picks = candidates;
  picks = filterQualityResults(queries, entities, picks);
  if (picks.empty()) picks = candidates;
  if (picks.size() > kMaxDeepReads) picks.resize(kMaxDeepReads);

  // Keys come from the picks, not from the pages read, whose URLs may differ. Failed or later
  // rejected picks count as read too, so they cannot return as supplementals.
  std::set<std::string> read_keys;
  for (const auto& p : picks) {
    if (std::string key = canonicalResultKey(p); !key.empty()) read_keys.insert(std::move(key));
  }

  std::vector<SearchResult> outcomes(picks.size());
  const int total = static_cast<int>(picks.size());
  RunBounded(picks.size(), effectiveConcurrency(request), [&](std::size_t i) {
    outcomes[i] = deepReadOne(ctx, request, queries, static_cast<int>(i) + 1, total, picks[i]);
  });

  std::vector<SearchResult> kept;
  for (auto& o : outcomes) {
    // The same relevance test runs again on the text actually read, since a promising snippet can
    // lead to a page that no longer names the entity.
    if (IsCompact(o) && qualityResultRelevant(queries, entities, o)) kept.push_back(std::move(o));
  }
  // If no read page passes, the filtered candidates go back as they came, without a stage, so the
  // search still yields something.
  if (kept.empty()) return candidates;
  const int room = std::min(ModeResultLimit(request.Mode) - static_cast<int>(kept.size()), kMaxSupplementals);
  // Supplementals go after the read pages. With a repeated pick, the order lets dedupeResults be
  // left with one entry per page, the read ones first.
  for (auto& s : supplementalQualityResults(queries, candidates, read_keys, room)) kept.push_back(std::move(s));
  return dedupeResults(kept);
}

researchActionResult Researcher::scrapeURLs(const base::Context& ctx, const ResearchRequest& request,
                                            const std::vector<std::string>& urls) const {
  researchActionResult out{.Type = "search_results"};
  if (!ScrapeProvider) {
    out.Error = std::string(kScrapeNotConfigured);
    return out;
  }
  std::vector<std::string> wanted = uniqueStrings(urls);
  // Cut after uniqueStrings, so blank and repeated URLs do not take one of the three places.
  if (wanted.size() > kMaxScrapeURLs) wanted.resize(kMaxScrapeURLs);
  std::vector<SearchResult> pages(wanted.size());
  RunBounded(wanted.size(), effectiveConcurrency(request), [&](std::size_t i) {
    const std::string& url = wanted[i];
    auto page = ScrapeProvider->Scrape(ctx, url);
    if (!page) {
      // A failed read becomes a result of its own, with the error message as content, so one bad
      // URL does not fail the whole action.
      pages[i] = {.Title = "Error scraping " + url, .URL = url, .Content = page.error().message()};
      return;
    }
    SearchResult r{.Title = FirstNonBlank({page->Title, url}), .URL = FirstNonBlank({page->URL, url}),
                   .Content = page->Content};
    // Only quality mode pays for extraction; other modes return the page content as scraped.
    if (request.Mode == kModeQuality) {
      std::string facts = extractFacts(ctx, request, {request.Query}, page->Content, r.Title);
      if (!facts.empty()) r.Content = std::move(facts);
    }
    pages[i] = std::move(r);
  });
  out.Results = compactResults(pages);
  return out;
}

}  // namespace brindell::gorsel
