// Benchmark requests against a loopback stand-in of llama-server's chat
// route, and the metrics made from their samples.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/modelbenchmark/metrics.h"
#include "net/client/client.h"
#include "service/modelbenchmark/test_util.h"
#include "testing/http/fake_server.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The zero backoff lets the retry tests skip the 2 s and 4 s pauses of benchmarkRetryBackoff. With
// a null exchange, the requests still go through the client to the loopback server, which is why
// RequestCount can be checked.
const ChatHooks kNoWait{.exchange = nullptr, .backoff = [](int) { return std::chrono::milliseconds(0); }};

// The blanks around the prompt are there for the trimming check, and the counts give 1 warmup + 2
// pairs of 2 = 5 plans.
RunConfig Config() {
  RunConfig c;
  c.Request.UserPrompt = "  Hi  ";
  c.Request.Stream = true;
  c.WarmupCount = 1;
  c.RepeatCount = 2;
  return c;
}

TEST(RequestPlanTest, WarmupsThenPairsOfTheSameBody) {
  RunConfig c = Config();
  c.Request.SystemPrompt = " sys ";
  c.Request.Temperature = 0.5;
  c.Request.TopK = 20;
  c.Request.Seed = 7;
  c.Request.Stop = {"</s>"};
  auto plans = buildBenchmarkRequestPlans("m", c);
  ASSERT_EQ(plans.size(), 5u);
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& p : plans) order.emplace_back(p.PairIndex, p.Phase);
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, std::string>>{
                       {1, "warmup"}, {1, "first"}, {1, "second"}, {2, "first"}, {2, "second"}}));
  // Both halves of a pair must send the same body, since the second request is compared with the
  // first to measure what a repeated prompt saves.
  const base::Json& body = plans[1].Body;
  EXPECT_EQ(body, plans[2].Body);
  // The user prompt loses its outer blanks while the system prompt keeps them.
  EXPECT_EQ(body["messages"], base::Json::parse(R"([{"role":"system","content":" sys "},{"role":"user","content":"Hi"}])"));
  // Config leaves MaxTokens at zero, so this is the limit filled in for a request that names none.
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["top_k"], 20);
  // The seed was set to 7 above and still does not reach the body, whereas a zero TopP is simply
  // left out.
  EXPECT_FALSE(body.contains("seed"));
  EXPECT_FALSE(body.contains("top_p"));
  EXPECT_EQ(body["stream_options"]["include_usage"], true);
}

// GoogleTest builds a new fixture for each test, so routes and request counts never carry over
// from one test to the next.
class ChatTest : public ::testing::Test {
 protected:
  // Tests that do not look at the files of an attempt leave dir empty. The cancel test calls
  // postChat itself because it needs a context of its own.
  ChatOutcome Post(const fs::path& dir = {}) {
    return postChat(base::Context(), client_, fake_.URL("/v1/chat/completions"), body_, true, dir, kNoWait);
  }
  testkit::FakeServer fake_;
  net::Client client_;
  base::Json body_ = {{"model", "m"}, {"stream", true}};
};

TEST_F(ChatTest, AStreamGivesTextFirstTokenTimeUsageAndTimings) {
  fake_.RespondSSE("POST", "/v1/chat/completions", {.events = testutil::ChatStream(), .interval = 20ms});
  testutil::TempDir dir;
  ChatOutcome out = Post(dir.path() / "02_first_pair_01");
  ASSERT_FALSE(out.error) << out.error->message();
  const CaseSample& s = out.sample;
  EXPECT_EQ(s.Status, "succeeded");
  // A success on the first try reports 0 attempts, not 1. The count appears only once a retry or a
  // final failure has happened, as the 2 and 3 in later tests show.
  EXPECT_EQ(s.Attempts, 0);
  EXPECT_EQ(s.HTTPStatus, 200);
  EXPECT_EQ(s.ResponseExcerpt, "Hello");
  EXPECT_GE(s.TTFTMS, 1);
  EXPECT_GE(s.DurationMS, 50);  // three events 20 ms apart
  // The first text arrives before the stream ends, so the two times must differ; equal values
  // would mean the first token was stamped at the end.
  EXPECT_GT(s.DurationMS, s.TTFTMS);
  EXPECT_EQ(s.InputTokens, 12);
  EXPECT_EQ(s.OutputTokens, 5);
  EXPECT_EQ(s.TotalTokens, 17);
  ASSERT_TRUE(s.Timings);
  EXPECT_DOUBLE_EQ(s.PromptMS, 40);
  EXPECT_DOUBLE_EQ(s.OutputTokensTPS, 100);
  // This agrees with the other figures: 12 prompt tokens in 40 ms are 300 per second.
  EXPECT_DOUBLE_EQ(s.PromptTokensTPS, 300);

  // Each attempt writes to its own numbered folder below the given one, so a retry does not
  // overwrite the files of the try before it.
  const fs::path attempt = dir.path() / "02_first_pair_01" / "attempt_01";
  for (const char* f : {"request.json", "response_headers.json", "response_stream.sse", "sample.json"}) {
    EXPECT_TRUE(fs::exists(attempt / f)) << f;
    // The mask limits the comparison to the nine read, write and execute bits. What is left must
    // be exactly owner read and write, because the files hold prompts and answers.
    EXPECT_EQ(fs::status(attempt / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << f;
  }
  EXPECT_FALSE(fs::exists(attempt / "error.txt"));
  std::ifstream in(attempt / "response_stream.sse");
  std::string copy((std::istreambuf_iterator<char>(in)), {});
  // The end marker is not JSON and adds nothing to the sample, but the saved copy must keep it as
  // it came over the wire.
  EXPECT_THAT(copy, HasSubstr("data: [DONE]"));
  EXPECT_EQ(fake_.Requests().back().JSON(), body_);
}

// Four events come 30 ms apart: a blank one, one that is not JSON, a reasoning text and an answer
// text. The second must be passed over without failing the stream.
TEST_F(ChatTest, ReasoningTextCountsAsTheFirstTokenAndBlankChunksDoNot) {
  fake_.RespondSSE("POST", "/v1/chat/completions",
                   {.events = {R"({"choices":[{"delta":{"content":"  "}}]})", "not json",
                               R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
                               R"({"choices":[{"delta":{"content":" world"}}]})"},
                    .interval = 30ms});
  ChatOutcome out = Post();
  ASSERT_FALSE(out.error);
  // The blank piece is gone and " world" has lost its leading space, so pieces are trimmed one by
  // one before they are joined.
  EXPECT_EQ(out.sample.ResponseExcerpt, "thinkworld");
  // The third event comes two intervals after the first, at about 60 ms; the bound leaves 5 ms of
  // slack for timers.
  EXPECT_GE(out.sample.TTFTMS, 55);  // the third event, not the blank first one
}

TEST_F(ChatTest, Three503AnswersFailWithTheCutBodyAfterThreeAttempts) {
  // The two leading blanks show the order of the steps: trimming comes first, then the cut.
  // Cutting first would leave only 998 letters before the dots.
  fake_.Respond("POST", "/v1/chat/completions", {.status = 503, .body = "  " + std::string(5000, 'x')});
  testutil::TempDir dir;
  ChatOutcome out = Post(dir.path());
  ASSERT_TRUE(out.error);
  const std::string cut = std::string(1000, 'x') + "...";
  EXPECT_EQ(out.error->message(), "benchmark request failed: " + cut);
  EXPECT_EQ(out.sample.ResponseExcerpt, cut);
  EXPECT_EQ(out.sample.Attempts, 3);
  EXPECT_EQ(out.sample.HTTPStatus, 503);
  // Every attempt is one request on the wire, so a fourth try or a hidden retry in the client
  // would show up here.
  EXPECT_EQ(fake_.RequestCount(), 3u);
  for (const char* a : {"attempt_01", "attempt_02", "attempt_03"}) {
    // A refused request leaves a plain body file and an error text, where a good stream leaves
    // response_stream.sse and no error.txt.
    EXPECT_TRUE(fs::exists(dir.path() / a / "response_body.txt")) << a;
    EXPECT_TRUE(fs::exists(dir.path() / a / "error.txt")) << a;
  }
}

TEST_F(ChatTest, ARetryAfter503ThatWorksSaysTwoAttempts) {
  fake_.RespondSequence("POST", "/v1/chat/completions",
                        {{.status = 503, .body = "Loading model"},
                         {.status = 200,
                          .body = [] {
                            std::string s;
                            // The sequence takes whole bodies, not events, so the stream is framed
                            // by hand: a "data: " prefix and a blank line to close each event.
                            for (const auto& e : testutil::ChatStream()) s += "data: " + e + "\n\n";
                            return s + "data: [DONE]\n\n";
                          }(),
                          .content_type = "text/event-stream"}});
  ChatOutcome out = Post();
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.sample.Attempts, 2);
  EXPECT_EQ(out.sample.ResponseExcerpt, "Hello");
}

TEST_F(ChatTest, ALineLongerThanTwoMebibytesBreaksTheStream) {
  fake_.Respond("POST", "/v1/chat/completions",
                {.body = "data: " + std::string(3 << 20, 'x') + "\n", .content_type = "text/event-stream"});
  ChatOutcome out = Post();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "stream line too long");
  EXPECT_EQ(out.sample.Status, "failed");
  // The headers had already arrived with 200 when reading the body failed, so the sample can be
  // failed and still carry a good HTTP status.
  EXPECT_EQ(out.sample.HTTPStatus, 200);
  EXPECT_EQ(out.sample.Attempts, 3);
}

TEST_F(ChatTest, AnErrorEventFailsTheStreamAndIsTriedAgain) {
  // The error arrives after a 200 answer and after some valid text, so neither the status nor the
  // first piece may be taken as success.
  const std::string broken = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
                             "data: {\"error\":{\"code\":500,\"message\":\"output does not parse\"}}\n\n";
  std::string whole;
  for (const auto& e : testutil::ChatStream()) whole += "data: " + e + "\n\n";
  fake_.RespondSequence("POST", "/v1/chat/completions",
                        {{.body = broken, .content_type = "text/event-stream"},
                         {.body = whole + "data: [DONE]\n\n", .content_type = "text/event-stream"}});
  ChatOutcome out = Post();
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.sample.Attempts, 2);
  // The usage comes from the complete second stream; nothing of the broken first one may remain in
  // the sample.
  EXPECT_EQ(out.sample.OutputTokens, 5);

  // From here on each attempt gets the broken stream, so the retries run out.
  fake_.Respond("POST", "/v1/chat/completions", {.body = broken, .content_type = "text/event-stream"});
  out = Post();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "benchmark stream failed: output does not parse");
  EXPECT_EQ(out.sample.Status, "failed");
  // Attempts are counted per call: 3 here, not 5 with the two of the earlier call.
  EXPECT_EQ(out.sample.Attempts, 3);
}

TEST_F(ChatTest, CancelWhileStreamingEndsWithTheContextError) {
  // 1200 events at 100 ms would take 120 s, so the test can only finish early if the cancel
  // interrupts a read in progress.
  fake_.RespondSSE("POST", "/v1/chat/completions",
                   {.events = std::vector<std::string>(1200, R"({"choices":[{"delta":{"content":"x"}}]})"),
                    .interval = 100ms});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The thread cancels after a few events have come in. A jthread joins when the scope is left,
  // also when an ASSERT returns early; a joinable std::thread would end the program there.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ChatOutcome out = postChat(ctx, client_, fake_.URL("/v1/chat/completions"), body_, true, {}, kNoWait);
  ASSERT_TRUE(out.error);
  // The returned error is the bare context error, so callers can tell a cancel from a failed
  // request.
  EXPECT_EQ(out.error->message(), "context canceled");
  EXPECT_THAT(out.sample.Error, HasSubstr("context canceled"));  // the transport's own text
  // Long before the two minutes the stream would take to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // A canceled call must not be tried again.
  EXPECT_EQ(fake_.RequestCount(), 1u);
}

TEST(BackoffTest, DoublesFromTwoSecondsAndEndsWithTheContext) {
  EXPECT_EQ(benchmarkRetryBackoff(1), 2000ms);
  EXPECT_EQ(benchmarkRetryBackoff(2), 4000ms);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // The context is already canceled, so the call returns false at once instead of after 10 s; true
  // means that the wait ran to its end.
  EXPECT_FALSE(sleepBenchmarkRetryBackoff(ctx, 10s));
  EXPECT_TRUE(sleepBenchmarkRetryBackoff(base::Context(), 0ms));
}

TEST(PayloadTest, TimingsFallBackToTokenKeysAndDeriveSpeeds) {
  LlamaCppTimings t = parseLlamaCppTimings(
      base::Json::parse(R"({"prompt_n":0,"prompt_tokens":100,"prompt_ms":50,"prompt_per_second":0,
                            "completion_tokens":"7","predicted_n":4.9,"predicted_ms":"x"})"));
  // A zero prompt_n counts as missing, so prompt_tokens is used. The zero speed is then derived:
  // 100 tokens in 50 ms are 2000 per second.
  EXPECT_EQ(t.PromptN, 100);
  EXPECT_DOUBLE_EQ(t.PromptPerSecond, 2000);
  // 4.9 is truncated, and being non-zero it wins over completion_tokens.
  EXPECT_EQ(t.PredictedN, 4);
  EXPECT_EQ(t.PredictedMS, 0);
  // The text "x" reads as 0 ms, and without a time no speed is derived, which avoids a division by
  // zero.
  EXPECT_EQ(t.PredictedPerSecond, 0);

  auto in_usage = extractTimingsFromPayload(base::Json::parse(R"({"usage":{"server_timings":{"cache_n":3}}})"));
  ASSERT_TRUE(in_usage);
  EXPECT_EQ(in_usage->CacheN, 3);
  // A timings value that is not an object counts as no timings at all.
  EXPECT_FALSE(extractTimingsFromPayload(base::Json::parse(R"({"timings":5})")));
  UsageCounts u = extractUsageFromPayload(
      base::Json::parse(R"({"usage":{"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":4}}})"));
  EXPECT_TRUE(u.present);
  EXPECT_EQ(u.cached, 4);
}

TEST(SampleMetricsTest, WithoutTimingsTheSpeedComesFromTheTimeAfterTheFirstToken) {
  CaseSample s;
  s.DurationMS = 1200;
  s.TTFTMS = 200;
  applyMetricsToSample(s, {.prompt = 0, .completion = 50, .total = 0, .cached = 0, .present = true}, std::nullopt);
  // 50 tokens over 1200 - 200 = 1000 ms give 50 per second; dividing by the whole duration would
  // give about 41.7.
  EXPECT_DOUBLE_EQ(s.OutputTokensTPS, 50);
  // The reported total of 0 is replaced by prompt plus completion tokens.
  EXPECT_EQ(s.TotalTokens, 50);
}

CaseSample Sample(std::string phase, std::int64_t ttft, std::int64_t input, double prompt_ms, std::int64_t dur = 100) {
  CaseSample s;
  s.Phase = std::move(phase);
  s.TTFTMS = ttft;
  s.InputTokens = input;
  s.DurationMS = dur;
  s.PromptMS = prompt_ms;
  s.OutputTokensTPS = 10;
  s.HTTPStatus = 200;
  s.Timings = LlamaCppTimings{};
  return s;
}

TEST(CaseMetricsTest, FirstRequestsGiveAveragesAndP95SecondOnesThePrefillGain) {
  CaseResult c;
  c.Case.ContextSize = 4096;
  c.Status = "succeeded";
  // The warmup has extreme values so that any leak into the averages shows. Zeros in some samples
  // stand for figures that were not reported.
  c.Samples = {Sample("warmup", 5000, 999, 9999), Sample("first", 90, 101, 300), Sample("second", 20, 101, 100),
               Sample("first", 110, 102, 500, 200), Sample("second", 0, 0, 100), Sample("first", 100, 0, 400, 300)};
  applyPhaseSamplesToCase(c, c.Samples);
  EXPECT_DOUBLE_EQ(c.TTFTMSAvg, 100);
  // The sorted times are 90, 100 and 110; the position 0.95 * 2 = 1.9 is rounded down to 1, which
  // picks 100.
  EXPECT_DOUBLE_EQ(c.TTFTMSP95, 100);
  EXPECT_EQ(c.DurationMS, 200);
  // Only the positive counts are averaged: (101 + 102) / 2 = 101.5, rounded to 102. Counting the
  // zero would give about 68.
  EXPECT_EQ(benchmarkPromptLengthTokens(c), 102);
  EXPECT_DOUBLE_EQ(c.PromptMS, 400);
  EXPECT_DOUBLE_EQ(c.SecondPromptMS, 100);
  // The first prompts average 400 ms and the second ones 100 ms, so the ratio is 400 / 100 and the
  // saving 400 - 100.
  EXPECT_DOUBLE_EQ(c.PrefillSpeedupRatio, 4);
  EXPECT_DOUBLE_EQ(c.PrefillMSSaved, 300);
  // The second sample of this phase has no first-token time and is left out; with it the mean
  // would be 10.
  EXPECT_DOUBLE_EQ(c.SecondTTFTMSAvg, 20);
  EXPECT_DOUBLE_EQ(c.PredictedTokensTPS, 10);
  EXPECT_EQ(c.HTTPStatus, 200);
  EXPECT_TRUE(missingRequiredBenchmarkMetrics(c).empty());

  std::vector<CaseSample> many;
  for (int i = 1; i <= 21; ++i) many.push_back(Sample("first", i, 0, 0));
  // With 21 values the position is 0.95 * 20 = 19, the twentieth value. With 10 it is 8.55,
  // rounded down to 8, the ninth value.
  EXPECT_DOUBLE_EQ(percentileTTFT(many, 0.95), 20);
  many.resize(10);
  EXPECT_DOUBLE_EQ(percentileTTFT(many, 0.95), 9);
}

TEST(CaseMetricsTest, MissingMetricsFailASucceededCaseOnce) {
  CaseResult c;
  c.Status = "succeeded";
  c.Case.ContextSize = 4096;
  c.InputTokens = 10;
  c.OutputTokensTPS = 12.5;
  c.Error = " earlier note ";
  enforceRequiredBenchmarkMetrics(c);
  EXPECT_EQ(c.Status, "failed");
  // Only the first-token time is missing. The earlier error is trimmed and kept in front, joined
  // by a semicolon.
  EXPECT_EQ(c.Error, "earlier note; missing required benchmark metrics: ttft_ms_avg");
  // The status is set back because only succeeded cases are checked; the second pass must then
  // find its message already there and not add it again.
  c.Status = "succeeded";
  enforceRequiredBenchmarkMetrics(c);
  EXPECT_EQ(c.Error, "earlier note; missing required benchmark metrics: ttft_ms_avg");

  CaseResult bare;
  bare.Status = "succeeded";
  enforceRequiredBenchmarkMetrics(bare);
  EXPECT_EQ(bare.Error, "missing required benchmark metrics: ctx_size, prompt_length_tokens, ttft_ms_avg, decode_tps");
  CaseResult failed;
  failed.Status = "failed";
  enforceRequiredBenchmarkMetrics(failed);
  // A case that failed already keeps its error as it was, since missing figures are only a
  // consequence of that failure.
  EXPECT_EQ(failed.Error, "");
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
