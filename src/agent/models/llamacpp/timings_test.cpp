/*
 * Covers how token usage and server timings are read from answers and how timings wait in the
 * stash under a response id. Whole answers go through finalFromJSON and are then checked by
 * popping their id; a fake server supplies a streamed and a whole answer for LastTimings. The
 * stash is shared by the entire process, so the tests use ids of their own.
 */
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"

namespace brindell::agent::models::llamacpp {
namespace {

using base::Json;

TEST(UsageTest, WholeAnswersReadUsageAndTimings) {
  struct Case {
    const char* name;
    std::string extra;  // members added to the answer
    bool has_usage;
    std::int64_t total, cached, creation;
    bool stashed;
  };
  // Stashing does not depend on non-zero timings: null timings next to a usage are stored, while
  // an absent member is not. In the fourth case the usage exists only because prompt_n and
  // predicted_n show work.
  std::vector<Case> cases = {
      {"cache_n replaces the cache details",
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
          "prompt_tokens_details":{"cached_tokens":1,"cache_creation_tokens":2,"cache_read_tokens":3}},
          "timings":{"cache_n":8,"prompt_n":2})",
       true, 15, 8, 0, true},
      {"cache_n 0 keeps them",
       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,
          "prompt_tokens_details":{"cached_tokens":1,"cache_creation_tokens":2}},"timings":{"prompt_n":2})",
       true, 15, 1, 2, true},
      {"all-zero usage without timings is none", R"("usage":{"prompt_tokens":0})", false, 0, 0, 0, false},
      {"timings that show work make a zero usage", R"("timings":{"prompt_n":12,"predicted_n":30})", true, 0, 0, 0,
       true},
      {"null timings are zeros", R"("usage":{"total_tokens":3},"timings":null)", true, 3, 0, 0, true},
      {"an endpoint without timings", R"("usage":{"total_tokens":3})", true, 3, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case, so a pop cannot find what another case left behind.
    std::string id = fmt::format("usage-{}", n++);
    // Doubled braces are how fmt writes literal ones. The braces inside c.extra need no doubling,
    // because it is an argument and not part of the format.
    auto doc = base::ParseJSON(fmt::format(R"({{"id":"{}","choices":[{{"message":{{"content":"x"}}}}],{}}})", id, c.extra));
    ASSERT_TRUE(doc);
    auto r = finalFromJSON(*doc, std::chrono::system_clock::now());
    ASSERT_EQ(r.usage.has_value(), c.has_usage);
    if (r.usage) {
      EXPECT_EQ(r.usage->total_tokens, c.total);
      EXPECT_EQ(r.usage->prompt_tokens_details.cached_tokens, c.cached);
      EXPECT_EQ(r.usage->prompt_tokens_details.cache_creation_tokens, c.creation);
      EXPECT_FALSE(r.usage->timing_info);  // a whole answer has no first token
    }
    EXPECT_EQ(PopTimingsForResponse(id).has_value(), c.stashed);
  }
}

// The streamed answer leaves 3 behind. After the whole answer neither that old value nor its own 4
// may show up.
TEST(UsageTest, LastTimingsIsEmptyAfterAWholeAnswer) {
  testkit::FakeServer fake;
  fake.RespondSSE("POST", "/v1/chat/completions",
                  {.events = {R"({"choices":[{"delta":{"content":"a"}}],"timings":{"prompt_n":3}})"}});
  auto m = ClientFor(fake);
  Generate(*m, UserRequest("x", true));
  ASSERT_TRUE(m->LastTimings());
  EXPECT_EQ(m->LastTimings()->PromptN, 3);
  fake.RespondJSON("POST", "/v1/chat/completions", 200,
                   Json::parse(R"({"choices":[],"usage":{"total_tokens":1},"timings":{"prompt_n":4}})"));
  Generate(*m, UserRequest("x"));
  EXPECT_FALSE(m->LastTimings());
}

TEST(StashTest, TakesOnceAndStaysBounded) {
  // An empty id must neither store nor find anything, or answers without an id would share one
  // entry.
  StashTimingsForResponse("", ServerTimings{.PromptN = 1});
  EXPECT_FALSE(PopTimingsForResponse(""));
  StashTimingsForResponse("once", ServerTimings{.PromptN = 1});
  // Storing under the same id again replaces the first record, so 2 is expected and the next pop
  // finds nothing.
  StashTimingsForResponse("once", ServerTimings{.PromptN = 2});
  auto t = PopTimingsForResponse("once");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PromptN, 2);
  EXPECT_FALSE(PopTimingsForResponse("once"));
  // The <= stores one entry more than the limit, which pushes out bound-0 whatever was in the
  // stash before.
  for (std::size_t i = 0; i <= kTimingsStashLimit; ++i) {
    StashTimingsForResponse(fmt::format("bound-{}", i), ServerTimings{.PromptN = 1});
  }
  EXPECT_FALSE(PopTimingsForResponse("bound-0"));  // the oldest made room
  EXPECT_TRUE(PopTimingsForResponse(fmt::format("bound-{}", kTimingsStashLimit)));
}

// Only the cache count vanishes at zero; the second record shows that it is written as soon as it
// is positive.
TEST(StashTest, TimingsJSONLeavesOutAZeroCacheCount) {
  Json j = ServerTimings{.PromptN = 2, .PredictedMS = 1.5};
  EXPECT_FALSE(j.contains("cache_n"));
  EXPECT_EQ(j["prompt_n"], 2);
  EXPECT_EQ(j["predicted_ms"], 1.5);
  j = ServerTimings{.CacheN = 4};
  EXPECT_EQ(j["cache_n"], 4);
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp
