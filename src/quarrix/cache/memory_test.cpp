#include "quarrix/cache/memory.h"

#include <gtest/gtest.h>

namespace brindell::quarrix::cache {
namespace {

// A clock the test moves by hand.
struct ManualClock {
  Memory::Clock::time_point now = Memory::Clock::time_point(std::chrono::hours(1000));
  std::function<Memory::Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

search::Response Answer(std::string query) {
  search::Response r;
  r.Query = std::move(query);
  r.Results.push_back({"T", "https://t.example", "", {"bing"}});
  return r;
}

TEST(MemoryCacheTest, HitsAreCopiesMarkedCachedUntilExpiry) {
  ManualClock clock;
  auto cache = NewMemory(std::chrono::seconds(300), 0, clock.Fn());
  EXPECT_FALSE(cache->Get("k").has_value());
  cache->Set("k", Answer("q"));
  auto hit = cache->Get("k");
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->Cached);
  EXPECT_EQ(hit->Query, "q");
  hit->Results.clear();
  EXPECT_EQ(cache->Get("k")->Results.size(), 1u);

  clock.now += std::chrono::seconds(300);  // exactly at expiry: still fresh
  EXPECT_TRUE(cache->Get("k").has_value());
  clock.now += std::chrono::milliseconds(1);
  EXPECT_FALSE(cache->Get("k").has_value());
  EXPECT_EQ(cache->Size(), 0u);  // the expired entry was removed
}

TEST(MemoryCacheTest, SetReplacesAndRestartsTheLifetime) {
  ManualClock clock;
  auto cache = NewMemory(std::chrono::seconds(10), 0, clock.Fn());
  cache->Set("k", Answer("old"));
  clock.now += std::chrono::seconds(8);
  cache->Set("k", Answer("new"));
  clock.now += std::chrono::seconds(8);
  auto hit = cache->Get("k");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->Query, "new");
}

TEST(MemoryCacheTest, BoundedInEntries) {
  ManualClock clock;
  auto cache = NewMemory(std::chrono::seconds(100), 3, clock.Fn());
  cache->Set("a", Answer("a"));
  clock.now += std::chrono::seconds(1);
  cache->Set("b", Answer("b"));
  clock.now += std::chrono::seconds(1);
  cache->Set("c", Answer("c"));
  // Full: the entry closest to expiry goes.
  cache->Set("d", Answer("d"));
  EXPECT_EQ(cache->Size(), 3u);
  EXPECT_FALSE(cache->Get("a").has_value());
  EXPECT_TRUE(cache->Get("b").has_value());
  EXPECT_TRUE(cache->Get("d").has_value());
  // Replacing a stored key evicts nothing.
  clock.now += std::chrono::seconds(48);  // +50s
  cache->Set("d", Answer("d2"));
  EXPECT_EQ(cache->Size(), 3u);
  EXPECT_TRUE(cache->Get("c").has_value());
  // Expired entries go first, and all of them: "b" and "c" expire at +101s and +102s.
  clock.now += std::chrono::seconds(53);  // +103s
  cache->Set("e", Answer("e"));
  EXPECT_EQ(cache->Size(), 2u);
  EXPECT_EQ(cache->Get("d")->Query, "d2");
  EXPECT_TRUE(cache->Get("e").has_value());
}

}  // namespace
}  // namespace brindell::quarrix::cache
