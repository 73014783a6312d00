/*
 * Exercises quality deep reading and its helpers with a fake scraper and a scripted model, so
 * nothing touches the network. Web supplies matching search results and pages, and the tests tell
 * from the content whether a result was read ("WinML page 0") or kept as a snippet ("snippet 0").
 * Reads and extractor calls may run in parallel, so events and URL lists are sorted before
 * comparison, while the returned results are checked in order.
 */
#include "gorsel/research/deep_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gorsel/research/researcher.h"
#include "gorsel/research/test_util.h"

namespace brindell::gorsel {
namespace {

using Strings = std::vector<std::string>;
using testutil::FakeScraper;
using testutil::FuncModel;

// Picker and extractor share one model, so the system prompt is what tells their requests apart.
bool IsPicker(const agent::model::Request& req) {
  return base::Contains(req.messages[0].content, "search result picker");
}

// Candidates about WinML, each with a page of its own.
struct Web {
  // Shared with the Researcher under test, so a test can change its pages beforehand and ask it
  // afterwards what was read.
  std::shared_ptr<FakeScraper> scraper = std::make_shared<FakeScraper>();
  std::vector<SearchResult> results;

  explicit Web(int n) {
    for (int i = 0; i < n; ++i) {
      std::string url = "https://site" + std::to_string(i) + ".example/winml";
      // The title carries the entity of Quality(), so the results pass the first filter.
      results.push_back({.Title = "WinML " + std::to_string(i), .URL = url, .Content = "snippet " + std::to_string(i)});
      // Pages are looked up by the result's URL. Each has fewer than 1200 characters, so reading
      // one makes no extractor call.
      scraper->pages[url] = {.URL = url, .Title = "Page " + std::to_string(i), .Content = "WinML page " + std::to_string(i)};
    }
  }
};

ResearchRequest Quality() {
  ResearchRequest r{.Query = "WinML", .Mode = "quality"};
  // The entity comes from the plan, not from the query, and is what deepReadQuality filters by.
  r.SearchPlan = SearchPlan{.Entities = {"WinML"}};
  return r;
}

Strings Contents(const std::vector<SearchResult>& results) {
  Strings out;
  for (const auto& r : results) out.push_back(r.Content);
  return out;
}

TEST(GorselDeepReadTest, ReadsTheFirstThreeWithoutPicking) {
  Web web(3);
  auto model = std::make_shared<FuncModel>([](const agent::model::Request&) { return "{}"; });
  Researcher researcher{.ResearchModel = model, .ScrapeProvider = web.scraper};
  std::vector<SearchEvent> events;
  // Reads emit their steps from inside the parallel run, so the callback must guard the vector.
  std::mutex mu;
  researcher.OnSearchEvent = [&](const base::Context&, const SearchEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  auto out = researcher.deepReadQuality({}, Quality(), {"WinML"}, web.results);
  EXPECT_EQ(Contents(out), (Strings{"WinML page 0", "WinML page 1", "WinML page 2"}));
  EXPECT_EQ(out[0].Title, "Page 0");
  EXPECT_EQ(out[0].Stage, "deep_read");
  EXPECT_TRUE(model->Requests().empty()) << "no picker for 3 candidates, no extractor for short pages";

  // One step for picking the sources and one for each of the three reads.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Type, "research_step");
  EXPECT_EQ(events[0].Message, "正在筛选最值得深读的来源");
  EXPECT_EQ(events[0].Metadata, base::Json({{"phase", "picking_sources"}, {"candidate_count", 3}}));
  EXPECT_EQ(events[0].Mode, "quality");
  EXPECT_EQ(events[0].Query, "WinML");
  // The picking step is emitted before the reads start and stays first; the others can arrive in
  // any order and are put in step order.
  std::sort(events.begin() + 1, events.end(), [](const SearchEvent& a, const SearchEvent& b) { return a.Step < b.Step; });
  EXPECT_EQ(events[3].Step, 3);
  // The message takes the search result's title, since the page has not been fetched when the step
  // is emitted.
  EXPECT_EQ(events[3].Message, "WinML 2");
  EXPECT_EQ(events[3].Metadata["phase"], "deep_read");
  EXPECT_EQ(events[3].Metadata["total"], 3);

  // Without a page reader the batch passes unchanged.
  Researcher no_reader{.ResearchModel = model};
  EXPECT_EQ(Contents(no_reader.deepReadQuality({}, Quality(), {"WinML"}, web.results)),
            (Strings{"snippet 0", "snippet 1", "snippet 2"}));
}

TEST(GorselDeepReadTest, PickerRepliesAndSupplementals) {
  struct Case {
    const char* name;
    std::string picker_reply;
    Strings want_read;  // in pick order
  };
  // Four candidates are one above the threshold, so the model is asked. In the first case 5 is out
  // of range and 0 is read twice; in the other two the reply cannot be decoded, and the first
  // three are read.
  const Case cases[] = {
      {"indices with repeats and out of range", R"(Sure: {"picked_indices":[5,0,0,1]})",
       {"https://site0.example/winml", "https://site0.example/winml", "https://site1.example/winml"}},
      {"not JSON", "I would read the first ones",
       {"https://site0.example/winml", "https://site1.example/winml", "https://site2.example/winml"}},
      {"indices as text", R"({"picked_indices":["1","2"]})",
       {"https://site0.example/winml", "https://site1.example/winml", "https://site2.example/winml"}},
  };
  for (const auto& c : cases) {
    Web web(4);
    auto model = std::make_shared<FuncModel>([&](const agent::model::Request& req) {
      return IsPicker(req) ? c.picker_reply : std::string("{}");
    });
    Researcher researcher{.ResearchModel = model, .ScrapeProvider = web.scraper};
    auto out = researcher.deepReadQuality({}, Quality(), {"WinML"}, web.results);
    Strings read = web.scraper->Read();
    std::sort(read.begin(), read.end());
    Strings want = c.want_read;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(read, want) << c.name;
    // One entry per page: the read ones first, then the unread as supplementals.
    std::size_t distinct = std::set<std::string>(want.begin(), want.end()).size();
    // Repeated reads merge into one entry. In the first case that leaves two read pages and two
    // supplementals, in the others three and one.
    ASSERT_EQ(out.size(), 4u) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].Stage, i < distinct ? "deep_read" : "supplemental") << c.name << " " << i;
    }
    const auto requests = model->Requests();
    ASSERT_FALSE(requests.empty());
    // Picking comes before reading, so the first request is the picker's.
    const auto& picker = requests[0];
    EXPECT_EQ(picker.generation_config.max_tokens, 160);
    // The last of the four candidates directly before the closing tag shows that the whole list
    // was offered, not just the first three.
    EXPECT_TRUE(base::Contains(picker.messages[1].content,
                               "<result index=\"3\" title=\"WinML 3\" url=\"https://site3.example/winml\">snippet "
                               "3</result>\n</search_results>"));
  }
}

TEST(GorselDeepReadTest, FailedReadsKeepSnippetsAndIrrelevantOutcomesFallBack) {
  Web web(2);
  // The result stays in the batch but its page is gone, so this read fails.
  web.scraper->pages.erase(web.results[1].URL);
  // Without a model nothing is picked or extracted, which leaves reading and its fallbacks to be
  // tested.
  Researcher researcher{.ScrapeProvider = web.scraper};
  auto out = researcher.deepReadQuality({}, Quality(), {"WinML"}, web.results);
  EXPECT_EQ(Contents(out), (Strings{"WinML page 0", "snippet 1"}));
  // A snippet kept after a failed read still has the stage of a read page.
  EXPECT_EQ(out[1].Stage, "deep_read");

  // Pages that no longer name the primary entity: the filtered candidates, no supplementals.
  Web off(4);
  for (auto& [url, page] : off.scraper->pages) {
    page = {.URL = "https://moved.example/" + std::to_string(url.size()), .Title = "x", .Content = "nothing relevant"};
  }
  Researcher reader{.ScrapeProvider = off.scraper};
  auto fallback = reader.deepReadQuality({}, Quality(), {"WinML"}, off.results);
  // Only three of the four were read, but all four come back with their snippets, because the
  // fallback returns the whole filtered list.
  EXPECT_EQ(Contents(fallback), (Strings{"snippet 0", "snippet 1", "snippet 2", "snippet 3"}));
  EXPECT_TRUE(fallback[0].Stage.empty());
}

TEST(GorselDeepReadTest, ExtractFactsByChunk) {
  // Extractor calls may overlap, so the counter is atomic.
  std::atomic<int> calls{0};
  auto model = std::make_shared<FuncModel>([&](const agent::model::Request& req) {
    ++calls;
    const std::string& user = req.messages[1].content;
    // 14 is the length of "<scraped_data>", so start points at the first byte of the chunk.
    auto start = user.find("<scraped_data>") + 14;
    // The doubled braces are literal braces to fmt. The spaces around the fact check that it is
    // trimmed before joining.
    return fmt::format(R"({{"extracted_facts":" - chunk of {} bytes starting {} "}})",
                       user.size() - start - std::string("</scraped_data>").size(), user.substr(start, 3));
  });
  Researcher researcher{.ResearchModel = model};
  ResearchRequest request = Quality();

  // One character below the threshold; the added spaces would lift it above 1200 if the text were
  // not trimmed first.
  std::string short_text(1199, 'a');
  EXPECT_EQ(researcher.extractFacts({}, request, {"q"}, "  " + short_text + "  ", "t"), short_text);
  EXPECT_EQ(calls.load(), 0);

  std::string page;
  // The letter changes every 100 bytes, so the chunk starts can be told apart: "aaa" at 0, "fff"
  // at 5700 and "kkk" at 11400.
  for (int i = 0; i < 20000; ++i) page.push_back(static_cast<char>('a' + (i / 100) % 26));
  std::string facts = researcher.extractFacts({}, request, {"q1", "q2"}, page, "Title");
  // 20000 bytes split into four chunks, and the fourth is not sent.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(facts, fmt::format("- chunk of 6000 bytes starting {}\n- chunk of 6000 bytes starting {}\n"
                               "- chunk of 6000 bytes starting {}",
                               page.substr(0, 3), page.substr(5700, 3), page.substr(11400, 3)));
  for (const auto& req : model->Requests()) {
    EXPECT_EQ(req.generation_config.max_tokens, 600);
    EXPECT_TRUE(base::HasPrefix(req.messages[1].content, "<queries>q1, q2</queries>\n<scraped_data>"));
  }

  // Replies without facts leave the text as it was.
  auto silent = std::make_shared<FuncModel>([](const agent::model::Request&) { return "no json"; });
  Researcher quiet{.ResearchModel = silent};
  // The fallback is the full page, including the part beyond the third chunk.
  EXPECT_EQ(quiet.extractFacts({}, request, {"q"}, page, "t"), page);
}

TEST(GorselDeepReadTest, SplitText) {
  std::string text(20000, 'x');
  auto chunks = splitText(text, 6000, 300);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].size(), 6000u);
  // Starts advance by 6000 - 300 = 5700, so the fourth chunk begins at 17100 and holds the
  // remaining 2900 bytes.
  EXPECT_EQ(chunks[3].size(), 20000u - 17100u);
  EXPECT_EQ(splitText("  short  ", 6000, 300), (Strings{"short"}));
  EXPECT_TRUE(splitText("   ", 6000, 300).empty());
  EXPECT_EQ(splitText("abcdefghij", 4, 4), (Strings{"abcd", "defg", "ghij"}));  // overlap of a quarter

  // A bound never falls inside a character: "é" is two bytes.
  auto accented = splitText("aaé" + std::string("bb"), 3, 1);
  for (const auto& c : accented) EXPECT_TRUE(base::IsValidUTF8(c)) << c;
  // The first cut at byte 3 falls inside é and moves back to 2, so the chunk is shorter than the
  // size asked for.
  EXPECT_EQ(accented.front(), "aa");
  EXPECT_EQ(base::Join(nonEmptyStrings({" a ", " ", "b"}), ","), "a,b");
}

TEST(GorselDeepReadTest, ScrapeURLs) {
  ResearchRequest request{.Query = "WinML", .Mode = "balanced"};
  Researcher none;
  base::OrderedJson missing = none.scrapeURLs({}, request, {"https://a"});
  // The empty result list is left out of the JSON, so only the type and the error remain.
  EXPECT_EQ(base::EncodeJSON(missing), R"({"type":"search_results","error":"gorsel: scrape provider is not configured"})");

  auto scraper = std::make_shared<FakeScraper>();
  // Neither title nor URL is set, so both must fall back to the requested address.
  scraper->pages["https://a"] = {.Title = "", .Content = "page a"};
  scraper->pages["https://b"] = {.URL = "https://b/final", .Title = "B", .Content = "page b"};
  Researcher researcher{.ScrapeProvider = scraper};
  // The blank entry and the address differing only in case are dropped before the limit of three
  // applies, which leaves a, b and c.
  auto result = researcher.scrapeURLs({}, request, {"https://a", " ", "HTTPS://A", "https://b", "https://c", "https://d"});
  EXPECT_EQ(result.Type, "search_results");
  ASSERT_EQ(result.Results.size(), 3u);
  EXPECT_EQ(result.Results[0].Title, "https://a");
  EXPECT_EQ(result.Results[0].URL, "https://a");
  EXPECT_EQ(result.Results[0].Content, "page a");
  EXPECT_EQ(result.Results[1].URL, "https://b/final");
  EXPECT_EQ(result.Results[2].Title, "Error scraping https://c");
  // No page exists for this URL, and the scraper's message becomes the content.
  EXPECT_EQ(result.Results[2].Content, "no page: https://c");
  Strings read = scraper->Read();
  std::sort(read.begin(), read.end());
  // The fourth distinct URL was not requested at all, rather than read and then dropped.
  EXPECT_EQ(read, (Strings{"https://a", "https://b", "https://c"}));
}

TEST(GorselDeepReadTest, RelevanceTests) {
  const Strings storm = {"江苏 龙卷风 伤亡"};
  // The place name is missing here, yet the title passes, as only event terms count for this test.
  EXPECT_TRUE(qualityResultRelevant(storm, {}, {.Title = "龙卷风 造成 伤亡"}));
  EXPECT_FALSE(qualityResultRelevant(storm, {}, {.Title = "江苏 天气"}));  // no event term
  // A generic page needs two event terms.
  EXPECT_FALSE(qualityResultRelevant(storm, {}, {.Title = "龙卷风 百科"}));
  EXPECT_TRUE(qualityResultRelevant(storm, {}, {.Title = "龙卷风 伤亡 百科"}));
  // The entity must appear itself; a related name is not enough.
  EXPECT_FALSE(qualityResultRelevant({"WinML"}, {"WinML"}, {.Title = "DirectML"}));

  // Supplementals need two of more than two relevance terms.
  const Strings three = {"winml onnx runtime"};
  EXPECT_TRUE(qualitySupplementalRelevant(three, {}, {.Title = "winml onnx"}));
  EXPECT_FALSE(qualitySupplementalRelevant(three, {}, {.Title = "winml"}));
  EXPECT_TRUE(qualitySupplementalRelevant({"winml"}, {}, {.Title = "winml"}));

  std::vector<SearchResult> candidates;
  for (int i = 0; i < 12; ++i) candidates.push_back({.Title = "winml", .URL = "https://c/" + std::to_string(i)});
  // Twelve candidates less one already read leave eleven, and the fixed cap of eight wins over the
  // limit of 20.
  EXPECT_EQ(supplementalQualityResults({"winml"}, candidates, {"https://c/0"}, 20).size(), 8u);
  // The first candidate has been read, so the list starts with the second.
  EXPECT_EQ(supplementalQualityResults({"winml"}, candidates, {"https://c/0"}, 2)[0].URL, "https://c/1");
  EXPECT_TRUE(supplementalQualityResults({"winml"}, candidates, {}, 0).empty());
  EXPECT_EQ(compactResults({{.Title = " "}, {.Content = "x"}}).size(), 1u);
}

}  // namespace
}  // namespace brindell::gorsel
