/*
 * Exercises the back-off curve and the ways out of the retry loop: success, a final error, used-up
 * retries and cancellation. The operations are lambdas that fail on demand, and a capturing logger
 * shows which exit was taken, since several of them return the same kind of failure. Millisecond
 * pauses keep the loops quick, except where the pause itself is under test.
 */
#include "downloader/retry.h"

#include "downloader/errors.h"
#include "downloader/test_util.h"

#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

namespace brindell::downloader {
namespace {

using namespace std::chrono_literals;

RetryOptions FastOptions(int max_retries, CapturingLogger& log) {
  RetryOptions o;
  o.MaxRetries = max_retries;
  o.Logger = log.logger;
  o.URL = "http://host/file";
  o.DestPath = "/tmp/file";
  // Pauses then start at about 1 ms and double, so even five retries take well under a second.
  // PartialPath stays empty, which turns file removal off.
  o.Backoff.initial = 1ms;
  return o;
}

TEST(RetryTest, DelaysGrowFromOneSecondToThirty) {
  BackoffSettings s;
  struct Case {
    int retry;
    // The bounds are 0.8 and 1.2 times the interval: retry 2 has 4 s, hence 3200 to 4800 ms.
    // Retries 5 and 12 both sit at the 30 s cap, hence 24 to 36 s.
    std::chrono::milliseconds lo, hi;
  } cases[] = {{0, 800ms, 1200ms}, {1, 1600ms, 2400ms}, {2, 3200ms, 4800ms},
               {4, 12800ms, 19200ms}, {5, 24000ms, 36000ms}, {12, 24000ms, 36000ms}};
  for (const auto& c : cases) {
    // Repeated because each delay is drawn at random.
    for (int i = 0; i < 50; ++i) {
      auto d = BackoffDelay(s, c.retry);
      EXPECT_GE(d, c.lo) << c.retry;
      EXPECT_LE(d, c.hi) << c.retry;
    }
  }
}

TEST(RetryTest, NotRetryableErrorEndsAfterOneAttempt) {
  CapturingLogger log;
  int attempts = 0;
  auto st = RetryWithBackoff(
      base::Context(),
      [&](int) -> base::Status {
        ++attempts;
        return base::Err(NewServerReturnedError("u", 404));
      },
      FastOptions(3, log));
  ASSERT_FALSE(st);
  EXPECT_EQ(attempts, 1);
  // This message belongs to the not-retryable exit; used-up retries log a different one.
  EXPECT_EQ(log.handler->Count("下载失败，不再重试"), 1u);
}

TEST(RetryTest, RetryableErrorIsTriedMaxRetriesPlusOneTimes) {
  CapturingLogger log;
  std::vector<int> seen;
  auto st = RetryWithBackoff(
      base::Context(),
      [&](int attempt) -> base::Status {
        seen.push_back(attempt);
        return base::Err(NewServerReturnedError("u", 503));
      },
      FastOptions(3, log));
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<ErrServerReturnedError>(st.error()), nullptr);
  // Attempts count from 1, and three retries make four calls. The first three failures log a
  // coming retry, the fourth logs the end.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(log.handler->Count("下载失败，将重试"), 3u);
  EXPECT_EQ(log.handler->Count("下载重试次数已耗尽"), 1u);
  EXPECT_EQ(log.handler->Attr("下载重试次数已耗尽", "maxAttempts"), "3");
}

TEST(RetryTest, ZeroOrNegativeRetriesMeanOneAttempt) {
  // -2 is raised to 0. The error is a retryable one, so the single attempt ends through the
  // used-up exit, as the log count confirms.
  for (int max : {0, -2}) {
    CapturingLogger log;
    int attempts = 0;
    auto st = RetryWithBackoff(
        base::Context(),
        [&](int) -> base::Status {
          ++attempts;
          return base::Err(NewUnexpectedEOF());
        },
        FastOptions(max, log));
    EXPECT_FALSE(st);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(log.handler->Count("下载重试次数已耗尽"), 1u);
  }
}

TEST(RetryTest, SuccessAfterFailuresStopsTheLoop) {
  CapturingLogger log;
  int attempts = 0;
  auto st = RetryWithBackoff(
      base::Context(),
      [&](int) -> base::Status {
        // The third call succeeds, leaving three of the five retries unused.
        if (++attempts < 3) return base::Err(NewServerReturnedError("u", 500));
        return base::Ok();
      },
      FastOptions(5, log));
  EXPECT_TRUE(st);
  EXPECT_EQ(attempts, 3);
}

TEST(RetryTest, CancellingDuringAPauseReturnsTheCancellation) {
  CapturingLogger log;
  auto options = FastOptions(3, log);
  // The shortest possible pause is 48 s (0.8 times 60), so returning within 30 s proves that the
  // pause was cut short.
  options.Backoff.initial = 60s;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([cancel = cancel] {
    // The operation fails at once, so after 100 ms the loop is expected to be in its pause.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto st = RetryWithBackoff(
      ctx, [&](int) -> base::Status { return base::Err(NewServerReturnedError("u", 503)); }, options);
  ASSERT_FALSE(st);
  // The result is the cancellation, not the 503 that led to the pause.
  EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(RetryTest, PartialFileIsRemovedAfterAChecksumFailure) {
  CapturingLogger log;
  // No retries: the file must be removed even though no further attempt follows.
  auto options = FastOptions(0, log);
  options.PartialPath = ::testing::TempDir() + "/retry_partial_" + std::to_string(::getpid()) + ".downloading";
  FILE* f = std::fopen(options.PartialPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // An empty file will do, because only its existence is checked.
  std::fclose(f);
  (void)RetryWithBackoff(
      base::Context(), [&](int) -> base::Status { return base::Err(NewChecksumVerificationFailed("p", "a", "b")); },
      options);
  EXPECT_FALSE(std::filesystem::exists(options.PartialPath));
}

}  // namespace
}  // namespace brindell::downloader
