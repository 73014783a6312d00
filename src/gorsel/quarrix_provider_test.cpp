/*
 * Runs the provider against a real meta-search client whose engines are fakes, so that limits,
 * pages and errors pass through the client on their way back. ProviderOver wires the engines in,
 * and each engine writes the page it was asked for into a log that the test shares.
 * ResultsFromResponse and NormalizeMode are also called directly, with hand-made input.
 */
#include "gorsel/quarrix_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace brindell::gorsel {
namespace {

// An engine that answers every search with the same hits or the same
// failure, and remembers the pages it was asked for.
class FakeEngine : public quarrix::Engine {
 public:
  // Held by shared pointer from both the test and its engines, since an engine is const once the
  // client has it and the test reads the pages after the search. mu guards pages.
  struct Log {
    std::mutex mu;
    std::vector<int> pages;
  };

  FakeEngine(std::string name, quarrix::search::EngineOutcome outcome, std::shared_ptr<Log> log)
      : name_(std::move(name)), outcome_(std::move(outcome)), log_(std::move(log)) {}

  std::string Name() const override { return name_; }
  // Const as the engine interface asks, yet able to record: only the pointer to the log is const,
  // not the log behind it.
  quarrix::search::EngineOutcome Search(const base::Context&, net::Client&, const quarrix::Query& q) const override {
    std::lock_guard lock(log_->mu);
    log_->pages.push_back(q.Page);
    return outcome_;
  }

 private:
  const std::string name_;
  const quarrix::search::EngineOutcome outcome_;
  const std::shared_ptr<FakeEngine::Log> log_;
};

// Every hit gets a title, an address and a description, so none is skipped and n hits give n
// results unless a limit cuts them.
std::vector<quarrix::Result> Hits(int n) {
  std::vector<quarrix::Result> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.Title = "Hit " + std::to_string(i), .URL = "https://example.com/" + std::to_string(i),
                   .Description = "about hit " + std::to_string(i)});
  }
  return out;
}

quarrix::search::EngineOutcome Failure(std::string name, std::string message) {
  return tl::unexpected(quarrix::EngineError{.Engine = std::move(name), .Kind = "RequestError", .Message = std::move(message)});
}

std::shared_ptr<QuarrixProvider> ProviderOver(std::vector<std::shared_ptr<const quarrix::Engine>> engines) {
  quarrix::Options o;
  o.Engines = std::move(engines);
  auto client = quarrix::New(std::move(o));
  // EXPECT instead of ASSERT, because GoogleTest's fatal ASSERT macros need a function that
  // returns void.
  EXPECT_TRUE(client.has_value());
  auto provider = NewQuarrixProvider(std::make_shared<const quarrix::Client>(std::move(*client)));
  EXPECT_TRUE(provider.has_value());
  return *provider;
}

TEST(QuarrixProviderTest, LimitsPagesAndBlankQueries) {
  auto log = std::make_shared<FakeEngine::Log>();
  auto provider = ProviderOver({std::make_shared<FakeEngine>("fake", Hits(12), log)});

  struct Case {
    const char* query;
    SearchOptions options;
    std::size_t want_results;
    int want_page;
  };
  // Twelve hits are on offer: a limit of 0 becomes 10, 3 cuts to 3, and 20 leaves all 12. Pages 0
  // and -3 both reach the engine as 1, while 2 passes unchanged.
  const Case cases[] = {
      {"onnx", {.Page = 0, .Limit = 0}, 10, 1},
      {"onnx runtime", {.Page = -3, .Limit = 3}, 3, 1},
      {"  onnx page  ", {.Page = 2, .Limit = 20}, 12, 2},
  };
  for (const auto& c : cases) {
    auto results = provider->Search({}, c.query, c.options);
    ASSERT_TRUE(results.has_value()) << c.query << ": " << results.error().message();
    EXPECT_EQ(results->size(), c.want_results) << c.query;
    std::lock_guard lock(log->mu);
    ASSERT_FALSE(log->pages.empty());
    EXPECT_EQ(log->pages.back(), c.want_page) << c.query;
  }
  for (const auto& r : *provider->Search({}, "onnx", {})) {
    EXPECT_TRUE(r.Source.empty() && r.Stage.empty() && r.Query.empty()) << r.URL;
  }

  // The count is taken just before the blank query, so an unchanged count afterwards shows that no
  // engine was asked.
  std::size_t asked = log->pages.size();
  auto blank = provider->Search({}, " \t ", {.Source = "academic"});
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(log->pages.size(), asked) << "a blank query reached an engine";
}

TEST(QuarrixProviderTest, FailsWithTheFirstEngineErrorOnlyWhenNothingCameBack) {
  auto log = std::make_shared<FakeEngine::Log>();
  // zeta is passed in first, so getting alpha's message shows that the order of the engines in
  // this list does not decide which error is reported.
  auto failing = ProviderOver({std::make_shared<FakeEngine>("zeta", Failure("zeta", "zeta timed out"), log),
                               std::make_shared<FakeEngine>("alpha", Failure("alpha", "alpha refused"), log)});
  auto results = failing->Search({}, "winml", {});
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error().message(), "alpha refused");  // engine errors come ordered by engine name

  // One failure beside two usable hits: the error is dropped and the search succeeds with both.
  auto partly = ProviderOver({std::make_shared<FakeEngine>("alpha", Failure("alpha", "alpha refused"), log),
                              std::make_shared<FakeEngine>("beta", Hits(2), log)});
  auto some = partly->Search({}, "winml", {});
  ASSERT_TRUE(some.has_value()) << some.error().message();
  EXPECT_EQ(some->size(), 2u);
}

TEST(QuarrixProviderTest, WithoutClient) {
  // Built through the constructor, since NewQuarrixProvider would put a new client in place of the
  // null one.
  QuarrixProvider none(nullptr);
  auto results = none.Search({}, "winml", {});
  ASSERT_FALSE(results.has_value());
  EXPECT_EQ(results.error().message(), "gorsel: quarrix provider is nil");

  // No client given: one over the default engines, which is never asked here.
  auto built = NewQuarrixProvider(nullptr);
  ASSERT_TRUE(built.has_value()) << built.error().message();
}

TEST(QuarrixProviderTest, ResultsFromResponse) {
  quarrix::Response response;
  response.Results = {
      {.Title = " T1 ", .URL = " https://a ", .Description = " d1 "},
      {.URL = "https://skipped"},                                // neither title nor description
      {.URL = "https://b", .Description = "only description"},  // the address serves as title
      {.Description = "no address"},                             // stays without title
      {.Title = "only title", .URL = "https://c"},               // the title serves as content
  };
  response.Errors = {{.Engine = "alpha", .Kind = "RequestError", .Message = "ignored with results"}};
  // Limit 0 becomes 10, so all five hits are read and four remain; the error is ignored because
  // the list is not empty.
  auto results = ResultsFromResponse(response, 0);
  ASSERT_TRUE(results.has_value());
  std::vector<SearchResult> want = {
      {.Title = "T1", .URL = "https://a", .Content = "d1"},
      {.Title = "https://b", .URL = "https://b", .Content = "only description"},
      {.Title = "", .URL = "", .Content = "no address"},
      {.Title = "only title", .URL = "https://c", .Content = "only title"},
  };
  ASSERT_EQ(results->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*results)[i].Title, want[i].Title) << i;
    EXPECT_EQ((*results)[i].URL, want[i].URL) << i;
    EXPECT_EQ((*results)[i].Content, want[i].Content) << i;
  }
  // The skipped second hit does not count, so the two results come from the first and third hits.
  EXPECT_EQ(ResultsFromResponse(response, 2)->size(), 2u);

  quarrix::Response unusable;
  unusable.Results = {{.URL = "https://skipped"}};
  unusable.Errors = {{.Engine = "alpha", .Kind = "UnexpectedError", .Message = "alpha: bad page"}};
  EXPECT_EQ(ResultsFromResponse(unusable, 5).error().message(), "alpha: bad page");
  // Without hits and without errors the answer is an empty list, not a failure.
  EXPECT_TRUE(ResultsFromResponse(quarrix::Response{}, 5)->empty());
}

TEST(QuarrixProviderTest, NormalizeMode) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{" Quality ", "quality"}, {"SPEED", "speed"}, {"balanced", "balanced"},
                        {"", "balanced"},         {"fast", "balanced"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeMode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindell::gorsel
