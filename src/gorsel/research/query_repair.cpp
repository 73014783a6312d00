/*
 * Turns the search queries of a research step into ones a search engine handles well, in a
 * language that fits the request. Repair comes first: one sentence-like query sends the whole list
 * to the research model, and its reply is decoded strictly, trimmed and capped. The language
 * filter comes after it, so a rewrite that slipped into English is still caught for a Chinese
 * request. When that filter leaves nothing, keyword queries are built from the user's own text
 * without a model. The free functions hold no state; the researcher only supplies the optional
 * model.
 */
#include "gorsel/research/query_repair.h"

#include <nlohmann/json.hpp>

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "gorsel/query/query_rules.h"
#include "gorsel/query/research_queries.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/text.h"
#include "gorsel/research/prompt.h"
#include "gorsel/research/researcher.h"

namespace brindell::gorsel {

namespace {

constexpr int kRepairMaxTokens = 220;
// Counted before repeats are dropped, so a list with repeats can end up shorter than this.
constexpr std::size_t kMaxRepairedQueries = 3;

// Searching these sites is searching Chinese sources, whatever the query's script.
constexpr std::string_view kChineseSiteMarkers[] = {"site:.cn", "site:gov.cn", "gov.cn",       "cctv",
                                                    "xinhua",   "china daily", "people.com.cn"};
// Code points rather than bytes, because the full-width marks take several bytes in UTF-8. A colon
// splits but a hyphen or dot does not: 2026-01-05 stays one field, while 12:30 becomes two.
constexpr std::u32string_view kKeywordSeparators = U"\t\n\r !,:;?、。！，；？：";
// Compared with a whole field, never searched inside one, so a longer phrase that merely contains
// such a word survives.
constexpr std::string_view kKeywordStopWords[] = {"一下", "什么", "信息", "分析", "哪些",   "相关",
                                                  "看下", "看看", "搜索", "查找", "出现了", "一下带来了"};
// Two of these hold a blank, so the check for an already present suffix relies on the fields being
// joined by single blanks.
constexpr std::string_view kFallbackSuffixes[] = {"官方通报", "事故 伤亡", "影响 损失"};

// The reply shape named here has to agree with RepairReplyJSON and its key. The limit of three is
// only a request to the model; sanitizeRepairedQueries enforces it.
constexpr std::string_view kRepairPrompt =
    "You are Gorsel's search query repairer. Return compact JSON only: {\"queries\":[\"...\"]}\n"
    "\n"
    "Rules:\n"
    "- Rewrite only bad queries that look like full user sentences or verbose conversational text.\n"
    "- Return 1 to 3 search-engine-friendly keyword queries.\n"
    "- Preserve entities, locations, dates and constraints.\n"
    "- Preserve the user's query language: every rewritten query of a Chinese user query MUST stay Chinese unless "
    "the user explicitly asks for English or global sources.\n"
    "- For Chinese local or news questions use short Chinese keyword queries, and never translate Chinese place "
    "names, event terms, dates or constraints into English.\n"
    "- Return queries that are already good keyword queries unchanged.";

struct RepairReplyJSON {
  std::vector<std::string> queries;
};
template <class V>
void Fields(V& v, RepairReplyJSON& r) {
  v("queries", r.queries);
}

bool IsKeywordSeparator(char32_t r) { return kKeywordSeparators.find(r) != std::u32string_view::npos; }

}  // namespace

bool needsQueryRepair(const std::vector<std::string>& queries) {
  for (const auto& q : queries) {
    // One bad query is enough to send all of them, which is why the prompt asks for good ones to
    // come back unchanged.
    if (looksLikeVerboseSearchQuery(q) || hasTaskLanguage(q)) return true;
  }
  return false;
}

std::vector<std::string> sanitizeRepairedQueries(const std::vector<std::string>& queries) {
  std::vector<std::string> kept;
  for (const auto& q : queries) {
    std::string t = base::TrimmedCopy(q);
    // The model may answer with another sentence, so its output passes the same verbosity test
    // that its input failed.
    if (t.empty() || looksLikeVerboseSearchQuery(t)) continue;
    kept.push_back(std::move(t));
    if (kept.size() == kMaxRepairedQueries) break;
  }
  return uniqueStrings(kept);
}

bool prefersChineseSearch(const ResearchRequest& request) {
  // Checked first, so a request written in Chinese that asks for foreign sources is left free to
  // search in other languages. Only the user's query is read for that wish, while the Chinese text
  // may also come from the standalone question.
  if (asksForForeignSources(request.Query)) return false;
  return ContainsChinese(request.Query) || ContainsChinese(request.Classification.StandaloneFollowUp);
}

bool allowsEnglishTechnicalSearch(std::string_view query, const ResearchRequest& request) {
  const SearchPlan* plan = PlanOf(request.SearchPlan);
  std::vector<std::string> context = {request.Query, request.Classification.StandaloneFollowUp};
  // The plan's own queries join the context, so an English query can be justified by terms that
  // the user's wording lacks.
  for (auto& q : searchPlanQueries(plan)) context.push_back(std::move(q));
  return allowsEnglishSourceQueryForEntities(plan ? plan->Entities : std::vector<std::string>{},
                                             base::Join(context, "\n"), query);
}

// For the request "上海 大风 影响", "Shanghai wind" fails all four tests, while "shanghai wind site:.cn"
// passes through its site marker.
bool queryLanguageCompatible(std::string_view query, const ResearchRequest& request) {
  return !prefersChineseSearch(request) || allowsEnglishTechnicalSearch(query, request) || ContainsChinese(query) ||
         containsAnyFold(query, kChineseSiteMarkers);
}

std::vector<std::string> preserveSearchQueryLanguage(const std::vector<std::string>& queries,
                                                     const ResearchRequest& request) {
  if (!prefersChineseSearch(request)) return uniqueStrings(queries);
  std::vector<std::string> kept;
  for (const auto& q : queries) {
    std::string t = base::TrimmedCopy(q);
    if (!t.empty() && queryLanguageCompatible(t, request)) kept.push_back(std::move(t));
  }
  kept = uniqueStrings(kept);
  // A Chinese request whose queries were all rejected is still searched, with its own words,
  // instead of ending with no query.
  if (kept.empty()) return chineseSearchFallbackQueries(request);
  return kept;
}

std::vector<std::string> chineseKeywordFields(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  // Clears the buffer before either early return, so a dropped field cannot leak into the next
  // one. Separators in a row produce empty fields, which end here.
  auto flush = [&] {
    std::string t = base::TrimmedCopy(field);
    field.clear();
    if (t.empty()) return;
    for (std::string_view stop : kKeywordStopWords) {
      if (t == stop) return;
    }
    fields.push_back(std::move(t));
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 0;
    const char32_t r = base::DecodeRune(text, i, &size);
    if (IsKeywordSeparator(r)) {
      flush();
    } else {
      field.append(text.substr(i, size));
    }
    i += size;
  }
  // The last field has no separator behind it and would be lost without this call.
  flush();
  return uniqueStrings(fields);
}

// Text split into 上海 and 大风 gives "上海 大风" first, then that string with each of the three suffixes,
// four queries in all. A suffix the text already holds is skipped.
std::vector<std::string> compactChineseQueryFallback(std::string_view text) {
  const std::vector<std::string> fields = chineseKeywordFields(text);
  if (fields.empty()) return {std::string(text)};
  const std::string joined = base::Join(fields, " ");
  std::vector<std::string> out = {joined};
  for (std::string_view suffix : kFallbackSuffixes) {
    const std::string_view one[] = {suffix};
    if (!containsAny(joined, one)) out.push_back(joined + " " + std::string(suffix));
  }
  return out;
}

std::vector<std::string> chineseSearchFallbackQueries(const ResearchRequest& request) {
  // Dates are resolved before the text is split, so a word such as 今天 reaches the search as a
  // concrete date.
  const std::string text = resolveRelativeDateQuery(
      base::TrimSpace(FirstNonBlank({request.Query, request.Classification.StandaloneFollowUp})), request.Now);
  if (text.empty()) return {};
  std::vector<std::string> list =
      looksLikeVerboseSearchQuery(text) ? compactChineseQueryFallback(text) : std::vector<std::string>{text};
  if (list.empty()) list = {text};
  return uniqueStrings(list);
}

std::vector<std::string> Researcher::repairSearchQueries(const base::Context& ctx, const SearchSource& source,
                                                         const std::vector<std::string>& queries,
                                                         const ResearchRequest& request) const {
  // A single allowed English technical query ends repair for the whole batch, sentence-like
  // neighbours included, and no model call is made.
  for (const auto& q : queries) {
    if (allowsEnglishTechnicalSearch(q, request)) return preserveSearchQueryLanguage(queries, request);
  }
  if (!ResearchModel || source == kSourceUploads || !needsQueryRepair(queries)) {
    return preserveSearchQueryLanguage(queries, request);
  }

  const base::Time now = request.Now.IsZero() ? base::Time::Now() : request.Now;
  std::string numbered;
  // Relative dates are replaced before the model sees the queries: at a request time of
  // 2026-01-05, "rust today" is listed as "rust 2026-01-05".
  for (std::size_t i = 0; i < queries.size(); ++i) {
    numbered += fmt::format("{}. {}\n", i + 1, resolveRelativeDateQuery(queries[i], request.Now));
  }
  const std::string user = fmt::format(
      "Current date: {}\nMode: {}\nSource: {}\nUser query: {}\nStandalone question: {}\nQueries to repair:\n{}",
      now.Format("%Y-%m-%d"), request.Mode, source, request.Query,
      FirstNonBlank({request.Classification.StandaloneFollowUp, request.Query}), numbered);

  // A failed or unusable answer is no reason to fail the search: the
  // queries go on as the model wrote them.
  auto reply = AskModel(ctx, *ResearchModel, std::string(kRepairPrompt), user, kRepairMaxTokens);
  if (!reply) return queries;
  // The object is cut out of the reply first, so prose around the JSON does no harm.
  auto json = base::ParseJSON(extractJSONObject(*reply));
  if (!json || !json->is_object()) return queries;
  RepairReplyJSON decoded;
  if (auto st = base::ReadJSONStrict(*json, decoded); !st) return queries;
  std::vector<std::string> repaired = sanitizeRepairedQueries(decoded.queries);
  // A reply that decodes but holds nothing usable falls back to the original queries, which then
  // still lose repeats and pass the language filter. The earlier failure returns skip both.
  return preserveSearchQueryLanguage(repaired.empty() ? queries : repaired, request);
}

}  // namespace brindell::gorsel
