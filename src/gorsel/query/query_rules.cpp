/*
 * Reads requests by plain word lists and substring tests, without splitting them into words, so a
 * listed word also matches inside a longer one. Cleaning and the filler and verbosity checks work
 * on a single query, while strategy and entity rules can also read the whole plan, which PlanText
 * joins into one text. Strategy inference is a chain of tests in which the first match decides, so
 * the order of the tests is part of the rule. Entity picking prefers what the request itself names
 * over what the planner listed.
 */
#include "gorsel/query/query_rules.h"

#include <algorithm>
#include <unordered_set>

#include "base/text/text.h"
#include "gorsel/query/research_queries.h"
#include "gorsel/query/terms.h"
#include "gorsel/records/text.h"

namespace brindell::gorsel {

namespace {

// Matched case-sensitively and anywhere in the text. The order of entries does not matter, because
// TaskPhraseAt takes the longest match.
constexpr std::string_view kTaskPhrases[] = {
    "请帮我",   "为我",     "帮我",     "帮忙",       "请问",     "请",         "麻烦",     "介绍一下",
    "介绍-下",  "介绍下",   "介绍",     "讲一下",     "说一下",   "什么是",     "什么叫",   "是啥",
    "给我生成", "生成一份", "生成一个", "生成",       "写一份",   "写一个",     "写篇",     "分析一下",
    "分析下",   "看一下",   "看看",     "搜索一下",   "搜索",     "查找",       "的分析报告", "分析报告",
    "研究报告", "行业报告", "help me",  "please",     "generate", "write an",   "write a",  "analysis report",
    "report about"};

constexpr std::string_view kTaskWording[] = {
    "为我",     "帮我",     "请帮",     "请问",     "给我",     "介绍一下", "介绍下",
    "什么是",   "什么叫",   "生成",     "写一份",   "写一个",   "分析一下", "分析报告",
    "研究报告", "行业报告", "help me",  "please",   "generate", "write a",  "analysis report"};

constexpr std::string_view kVerboseMarkers[] = {
    "搜索",   "看看",     "分析",   "一下",   "哪些",     "如何",     "为什么", "帮我",      "给我",
    "生成",   "写一份",   "分析报告", "please", "tell me", "what are", "how does", "generate", "write a",
    "analysis report"};

constexpr std::string_view kDegenerateWords[] = {"一下", "为我", "介绍", "分析", "帮我", "请问"};

constexpr std::string_view kNewsWords[] = {"today", "latest", "breaking", "current news", "latest news",
                                           "news today", "recent news", "今天", "今日", "最新",
                                           "新闻", "资讯", "快讯", "突发", "时事"};
// The blanks in " vs " are part of the match: "rust vs go" is a comparison, "rust vs. go" is not.
constexpr std::string_view kComparisonWords[] = {"compare", "comparison", " vs ", "versus",
                                                 "对比",    "比较",       "差异", "哪个更"};
constexpr std::string_view kReportWords[] = {"报告", "分析", "report", "analysis"};
constexpr std::string_view kMarketWords[] = {"行业", "市场", "产业", "竞争", "industry", "market", "sector"};
constexpr std::string_view kOverviewWords[] = {"survey", "landscape", "overview", "调研", "综述"};
// Short entries match inside longer words, so "rapid" counts as mentioning "api".
constexpr std::string_view kFocusedSourceWords[] = {"what is", "what are", "api",  "reference", "github",
                                                    "official", "documentation", "docs", "什么是", "介绍",
                                                    "官方",     "文档",          "仓库"};
constexpr std::string_view kOfficialSourceWords[] = {"what is", "what are", "how does", "什么是", "介绍",
                                                     "定义",    "原理",     "技术",     "框架"};

constexpr std::size_t kMaxSourcePlanEntities = 3;
// Counted in code points, not bytes, so 38 Chinese characters still pass although they take 114
// bytes in UTF-8.
constexpr std::size_t kMaxVerboseRunes = 38;
constexpr int kMaxVerboseBlanks = 8;

// Characters trimmed from both ends of a cleaned query.
bool IsQueryEdgeRune(char32_t r) {
  static const std::u32string kEdge = U" \t\r\n,，。.!！?？:：;；-—";
  return kEdge.find(r) != std::u32string::npos;
}

std::string_view TrimEdgeRunes(std::string_view s) {
  while (!s.empty()) {
    std::size_t size = 0;
    char32_t r = base::DecodeRune(s, 0, &size);
    if (!IsQueryEdgeRune(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character; "。"
    // takes three bytes, for example.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t size = 0;
    char32_t r = base::DecodeRune(s, start, &size);
    // Decoding must end exactly at the end of the text. If a malformed tail does not, trimming
    // stops there and leaves those bytes alone.
    if (start + size != s.size() || !IsQueryEdgeRune(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

// The longest task phrase that starts at text[i], or 0.
std::size_t TaskPhraseAt(std::string_view text, std::size_t i) {
  std::size_t best = 0;
  for (std::string_view p : kTaskPhrases) {
    // The longest match matters for "write an essay": taking "write a" would leave "n essay". The
    // caller keeps i inside the text, as substr throws beyond the end.
    if (p.size() > best && text.substr(i, p.size()) == p) best = p.size();
  }
  return best;
}

}  // namespace

std::string cleanSearchTaskQuery(std::string_view query, const base::Time& now) {
  // Dates are resolved before phrases are removed, so the date rules see the request as it was
  // written.
  std::string resolved = base::TrimmedCopy(resolveRelativeDateQuery(query, now));
  if (resolved.empty()) return "";
  std::string removed;
  // One pass over the bytes: a match skips the whole phrase, anything else is copied. Valid UTF-8
  // cannot match in the middle of a character, but word edges are ignored, so "申请表格" loses its
  // "请". Text joined by a removal is not scanned again.
  for (std::size_t i = 0; i < resolved.size();) {
    if (std::size_t n = TaskPhraseAt(resolved, i); n > 0) {
      i += n;
    } else {
      removed.push_back(resolved[i++]);
    }
  }
  // Removed phrases leave their surrounding blanks behind. Three blanks become two in the first
  // round of the loop below and one in the second, hence the repetition.
  std::string text(TrimEdgeRunes(removed));
  while (base::Contains(text, "  ")) text = base::ReplaceAll(text, "  ", " ");
  return base::TrimmedCopy(text);
}

// Ignores case, unlike the removal in cleanSearchTaskQuery, so "Please explain WinML" has task
// language although cleaning leaves it unchanged.
bool hasTaskLanguage(std::string_view query) { return containsAnyFold(query, kTaskWording); }

bool looksLikeDegenerateSearchQuery(std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (q.empty()) return true;
  std::size_t size = 0;
  char32_t first = base::DecodeRune(q, 0, &size);
  // The first character is the whole query when its size equals the query's. A lone "中" is
  // degenerate; a lone "a" is not, being no ideograph.
  if (size == q.size() && IsCJKIdeograph(first)) return true;
  std::string lower = base::ToLower(q);
  // Compares the whole query, so a longer query that merely contains a filler word passes.
  return std::find(std::begin(kDegenerateWords), std::end(kDegenerateWords), lower) != std::end(kDegenerateWords);
}

bool looksLikeVerboseSearchQuery(std::string_view query) {
  std::string_view q = base::TrimSpace(query);
  if (base::RuneCount(q) > kMaxVerboseRunes) return true;
  if (containsAnyFold(q, kVerboseMarkers)) return true;
  if (std::count(q.begin(), q.end(), ' ') > kMaxVerboseBlanks) return true;
  std::size_t commas = std::count(q.begin(), q.end(), ',');
  // Full-width commas are added to the ASCII ones, so "a, b，c" counts two and is verbose.
  // Searching on from at + 1 lands inside the three-byte comma, where no new match can begin.
  for (std::size_t at = q.find("，"); at != std::string_view::npos; at = q.find("，", at + 1)) ++commas;
  return commas > 1;
}

std::string PlanText(std::string_view query, const SearchPlan* plan) {
  std::vector<std::string> parts = {std::string(query)};
  if (plan != nullptr) {
    parts.push_back(plan->Topic);
    parts.push_back(plan->AnswerGoal);
  } else {
    // Empty topic and goal keep the layout the same without a plan.
    parts.insert(parts.end(), {"", ""});
  }
  for (auto& q : searchPlanQueries(plan)) parts.push_back(std::move(q));
  // Line breaks stop a listed phrase from matching across two parts: a query ending in "what" and
  // a topic starting with "is" do not form "what is".
  return base::Join(parts, "\n");
}

SearchStrategy inferSearchStrategy(std::string_view query, const SearchPlan* plan) {
  const std::string text = PlanText(query, plan);
  // News comes first, so "latest GPT4 api" is temporal news even though "api" would make it
  // focused.
  if (containsAnyFold(text, kNewsWords)) return std::string(kStrategyTemporalNews);
  if (looksLikeFocusedSourceQuery(text)) return std::string(kStrategyFocused);
  // Tested before the market words, so "新能源汽车市场对比" is a comparison rather than a survey.
  if (containsAnyFold(text, kComparisonWords)) return std::string(kStrategyComparative);
  if (containsAnyFold(text, kReportWords) || containsAnyFold(text, kMarketWords) ||
      containsAnyFold(text, kOverviewWords)) {
    return std::string(kStrategySurvey);
  }
  return std::string(kStrategyFocused);
}

bool looksLikeFocusedSourceQuery(std::string_view text) {
  return hasSourceQueryIntent(text) || containsAnyFold(text, kFocusedSourceWords);
}

bool needsOfficialSourcePlan(std::string_view text) {
  // Shares the intent test with looksLikeFocusedSourceQuery but has its own word list: "框架" and
  // "原理" count only here, while "docs" is listed only there.
  return hasSourceQueryIntent(text) || containsAnyFold(text, kOfficialSourceWords);
}

std::vector<std::string> sourcePlanEntities(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const auto& token : asciiQueryTokens(text)) {
    if (out.size() >= kMaxSourcePlanEntities) break;
    std::string_view t = token;
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    // Dots are stripped before this test, so ".NET." is judged and returned as "NET".
    if (t.empty() || !isLikelyEntityAnchor(t)) continue;
    std::string lower = base::ToLower(t);
    // Repeats are found in lower case, while the spelling first met is the one returned.
    if (IsTechnicalSourceWord(lower) || !taken.insert(lower).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> primarySearchEntities(std::string_view query, const SearchPlan* plan) {
  const std::string topic = plan != nullptr ? plan->Topic : "";
  std::vector<std::string> own = sourcePlanEntities(std::string(query) + "\n" + topic);
  // One entity named in the query or topic is enough to set the planner's list aside.
  if (!own.empty()) return normalizeSearchEntities(own);
  std::vector<std::string> entities = plan != nullptr ? plan->Entities : std::vector<std::string>{};
  // Planner entities go first, then up to three more from the whole plan text, so the result is
  // not held to three here.
  for (auto& e : sourcePlanEntities(PlanText(query, plan))) entities.push_back(std::move(e));
  return normalizeSearchEntities(entities);
}

std::vector<std::string> defaultReportSections(std::string_view query) {
  if (!containsAnyFold(query, kReportWords)) return {};
  if (ContainsChinese(query)) return {"背景", "关键事实", "数据与证据", "影响与风险", "结论"};
  return {"Background", "Key facts", "Evidence", "Impact and risks", "Conclusion"};
}

}  // namespace brindell::gorsel
