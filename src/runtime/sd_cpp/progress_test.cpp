// The progress writers and the hub: console output cut into lines, progress
// pairs and tqdm bars turned into events of the right request, the throttle,
// and delivery that a slow callback cannot hold up.
#include "runtime/sd_cpp/progress.h"

#include "testing/common/fake_clock.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

namespace brindell::runtime::sd_cpp {
namespace {

using namespace std::chrono_literals;

// Collects what the hub delivers. The callback runs on the hub's delivery thread while the test
// reads from its own, hence the mutex.
class Events {
 public:
  ImageGenerationProgressCallback Callback() {
    return [this](const ImageGenerationProgressEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<ImageGenerationProgressEvent> Take(ImageProgressHub& hub) {
    // Flushing first makes sure that everything emitted before the call has arrived; without it
    // the result would depend on timing.
    EXPECT_TRUE(hub.Flush());
    std::lock_guard lock(mu_);
    // Leaves the list empty, so each call sees only the events since the previous one.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;  // guards events_
  std::vector<ImageGenerationProgressEvent> events_;
};

std::string Desc(const ImageGenerationProgressEvent& e) {
  // An empty field leaves its blanks in place: an event without a request id shows two spaces
  // after the model name, and the expected strings below depend on that.
  return fmt::format("{} {} {} {} {}/{} {} [{}]", e.ModelName, e.RequestID, e.Phase, e.Progress, e.Current, e.Total,
                     e.Message, e.Runtime);
}

std::vector<std::string> Descs(const std::vector<ImageGenerationProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Desc(e));
  return out;
}

TEST(ProgressParsers, PairsBarsAndTimings) {
  // "99999999999999999999/3" has the right form but does not fit an int, and "0/0" has no usable
  // total. In "a 7x/8 then 3/4" the "x" separates the 7 from the slash, so the first real pair is
  // 3/4.
  struct PairCase {
    std::string line;
    std::optional<std::pair<int, int>> want;
  } pairs[] = {{"|====| 4/9 - 2.50s/it", std::pair{4, 9}},
               {"step 12 / 18", std::pair{12, 18}},
               {"0/0", std::nullopt},
               {"5/", std::nullopt},
               {"99999999999999999999/3", std::nullopt},
               {"a 7x/8 then 3/4", std::pair{3, 4}},
               {"no numbers", std::nullopt}};
  for (const auto& c : pairs) {
    auto got = parseSDCppProgressPair(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(std::pair(got->current, got->total), *c.want) << c.line;
    }
  }
  EXPECT_DOUBLE_EQ(*parseSDCppSecondsPerIteration("| 4/9 - 2.50s/it"), 2.5);
  // The match starts at the 5, since "1.5" is followed by another dot and not by the suffix.
  EXPECT_DOUBLE_EQ(*parseSDCppSecondsPerIteration("1.5.3s/it"), 5.3);
  // The suffix must follow the number directly; the blank prevents a match.
  EXPECT_FALSE(parseSDCppSecondsPerIteration("3.2 s/it"));

  auto t = parseSDCppTimingMetric("[info] sampling completed, taking 12.34s");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->metric, "sampling_completed");
  EXPECT_DOUBLE_EQ(t->seconds, 12.34);
  // There is no "taking" here, so the seconds come from "completed in", and two blanks before the
  // number are accepted.
  t = parseSDCppTimingMetric("generate_image completed in  3s");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->metric, "generate_image_completed");
  EXPECT_DOUBLE_EQ(t->seconds, 3);
  // The metric is recognised, but without a number of seconds there is no result at all.
  EXPECT_FALSE(parseSDCppTimingMetric("sampling completed, taking a while"));

  std::string scratch;
  // Four sequences are removed, two of them in front of the count and two behind it, and the
  // blanks left over are trimmed.
  EXPECT_EQ(normalizeSDCppProgressLine("\x1b[2K\x1b[32m  3/9 \x1b[0m\x1b[K ", &scratch), "3/9");

  // Covers a percent above 100, which is held at 100, a "|" inside the bar, a percent without a
  // bar and a total of 0.
  struct BarCase {
    std::string line;
    std::optional<std::array<int, 3>> want;
  } bars[] = {{"100%|██████████| 9/9 [00:30<00:00, 3.33s/it]", std::array{100, 9, 9}},
              {"  45%|████▌     | 4/9", std::array{45, 4, 9}},
              {"150%|x| 3/9", std::array{100, 3, 9}},
              {"50%|a|b| 1 / 2", std::array{50, 1, 2}},
              {"45% 4/9", std::nullopt},
              {"10%|==| 0/0", std::nullopt}};
  for (const auto& c : bars) {
    auto got = parseZImageTqdmProgress(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ((std::array{got->percent, got->current, got->total}), *c.want) << c.line;
    }
  }
}

TEST(ProgressParsers, SamplingTest) {
  // With 9 steps the limit for lines that say "step" is 18, so 18 passes and 19 fails. "1/1"
  // passes only together with "sampling", and in the last case 0 steps count as 9.
  struct Case {
    std::string lower;
    int total, steps;
    bool want;
  } cases[] = {{"12/40", 40, 9, false},       {"step 12/18", 18, 9, true},  {"step 12/19", 19, 9, false},
               {"1/1", 1, 1, false},          {"sampling 1/1", 1, 1, true}, {"generating image 9/9", 9, 9, false},
               {"|===| 4/9", 9, 9, true},     {"4/9", 9, 0, true}};
  for (const auto& c : cases) EXPECT_EQ(isLikelySDCppSamplingProgress(c.lower, c.total, c.steps), c.want) << c.lower;
}

// Gives each test a hub with the default throttle and the real clock, so tests on this fixture use
// a new percent for each event they expect.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest() : hub_(std::make_shared<ImageProgressHub>("sd-cpp", [] { return std::string(); })) {
    hub_->SetCallback(events_.Callback());
  }
  std::shared_ptr<ImageProgressHub> hub_;
  Events events_;
};

TEST_F(WriterTest, LoadingThenSamplingOfTheActiveRequest) {
  SDCppProgressWriter w(hub_, nullptr, "m1", "/x/d.gguf", "manifest");
  // Neither a loading line nor a request has come yet, so the count belongs to nothing and is
  // ignored.
  w.Write("2/3 before loading\n");
  EXPECT_TRUE(events_.Take(*hub_).empty());
  // Carriage returns cut redraws into lines; a pair on the loading line counts too.
  w.Write("loading tensors from /x/d.gguf 1/3\r2/3\r\n");
  EXPECT_THAT(Descs(events_.Take(*hub_)),
              ::testing::ElementsAre("m1  model_loading 0 0/0 loading model tensors [sd-cpp]",
                                     "m1  model_loading 33 1/3 loading model tensors [sd-cpp]",
                                     "m1  model_loading 66 2/3 loading model tensors [sd-cpp]"));

  hub_->BeginGeneration("m1", "r1", 9);
  // Of the five lines only two pass: 4/9 because its total equals the steps, and 12/18 because it
  // says "step" and 18 is within twice the 9 steps. The last is refused for "generating image".
  w.Write("|==========| 4/9 - 2.50s/it\n12/40\nstep 12/18\nstep 12/19\ngenerating image 1/1\n");
  EXPECT_THAT(Descs(events_.Take(*hub_)), ::testing::ElementsAre("m1 r1 sampling 44 4/9 sampling [sd-cpp]",
                                                                  "m1 r1 sampling 66 12/18 sampling [sd-cpp]"));
  // Another model's request does not take this server's lines.
  SDCppProgressWriter other(hub_, nullptr, "m2", "", "");
  other.Write("|==| 5/9\n");
  EXPECT_TRUE(events_.Take(*hub_).empty());
}

TEST_F(WriterTest, LongLinesAndSplitChunks) {
  hub_->BeginGeneration("m1", "r1", 9);
  SDCppProgressWriter w(hub_, nullptr, "m1", "", "");
  // Both streams share the writer: a line begun on one is finished by the other.
  w.Write("|===| 3");
  w.Write("/9\n");
  // The 5004 bytes exceed the limit of 4096. Had the buffer not been emptied, the 7/9 would be
  // found again in front of the 8/9 that follows.
  w.Write(std::string(5000, 'a') + " 7/9");  // no line end: handed on whole, buffer emptied
  w.Write(" 8/9\n");
  EXPECT_THAT(Descs(events_.Take(*hub_)), ::testing::ElementsAre("m1 r1 sampling 33 3/9 sampling [sd-cpp]",
                                                                  "m1 r1 sampling 77 7/9 sampling [sd-cpp]",
                                                                  "m1 r1 sampling 88 8/9 sampling [sd-cpp]"));
}

TEST_F(WriterTest, ZImageBarsOnlyDuringAGenerationOfItsModel) {
  // Replaces the fixture's hub so that the events carry the other runtime name; the callback has
  // to be set again on the new one.
  hub_ = std::make_shared<ImageProgressHub>("zimage-ov", [] { return std::string(); });
  hub_->SetCallback(events_.Callback());
  ZImageProgressWriter w(hub_, "z");
  // The bar is well formed, but without an active request it has no owner.
  w.Write(" 45%|████▌     | 4/9\n");
  EXPECT_TRUE(events_.Take(*hub_).empty());
  hub_->BeginGeneration("z", "r", 9);
  // The carriage return separates two redraws, and the empty line at the end holds no bar. 45 is
  // the printed percent, where 4/9 would give 44.
  w.Write(" 45%|████▌     | 4/9\r100%|██████████| 9/9 [00:30<00:00, 3.33s/it]\n\n");
  EXPECT_THAT(Descs(events_.Take(*hub_)), ::testing::ElementsAre("z r sampling 45 4/9 sampling [zimage-ov]",
                                                                  "z r sampling 100 9/9 sampling [zimage-ov]"));
}

TEST(ProgressHub, ThrottleTerminalEventsAndCleanup) {
  std::string latest = "latest-model";
  auto clock = std::make_shared<testkit::FakeClock>();
  // The fake clock lets the test step over the 200 ms interval without sleeping.
  ImageProgressHub hub("sd-cpp", [&] { return latest; }, 200ms, clock);
  Events events;
  hub.SetCallback(events.Callback());
  hub.BeginGeneration("m", "r", 9);
  ImageGenerationProgressEvent s;
  s.ModelName = "m";
  s.RequestID = "r";
  s.Phase = "sampling";
  s.Progress = 44;
  hub.EmitProgress(s);
  hub.EmitProgress(s);  // same percent at once: dropped
  s.Progress = 55;
  hub.EmitProgress(s);  // a new percent passes at once
  // 250 ms is longer than the interval of 200 ms, so the third event to pass is the repeated 55.
  clock->Advance(250ms);
  hub.EmitProgress(s);  // the same percent after the interval passes
  EXPECT_EQ(events.Take(hub).size(), 3u);

  // Terminal events are never throttled; an unnamed one gets the latest model.
  for (int i = 0; i < 2; ++i) hub.EmitGenerationError("", "", 9, nullptr);
  ImageGenerationProgressEvent ready;
  ready.Phase = "model_ready";
  // Out of range on purpose: the event has to arrive with 100.
  ready.Progress = 250;
  hub.EmitProgress(ready);
  hub.EmitProgress(ready);
  EXPECT_THAT(Descs(events.Take(hub)),
              ::testing::ElementsAre("latest-model  generation_error 0 0/9 generation failed [sd-cpp]",
                                     "latest-model  generation_error 0 0/9 generation failed [sd-cpp]",
                                     "latest-model  model_ready 100 0/0  [sd-cpp]",
                                     "latest-model  model_ready 100 0/0  [sd-cpp]"));

  // Ending the request forgets its keys, and a late line of it stays out.
  EXPECT_EQ(hub.ThrottleEntries(), 1u);
  // Ending an id that is not active must not remove the entries of another request.
  hub.EndGeneration("m", "other");
  EXPECT_EQ(hub.ThrottleEntries(), 1u);
  hub.EndGeneration("m", "r");
  EXPECT_EQ(hub.ThrottleEntries(), 0u);
  // Sampling for an ended request is refused before its key is built, so the entry does not come
  // back.
  hub.EmitProgress(s);
  EXPECT_TRUE(events.Take(hub).empty());
  EXPECT_EQ(hub.ThrottleEntries(), 0u);
}

TEST(ProgressHub, ConcurrentGenerationsKeepTheirOwnRecords) {
  auto hub = std::make_shared<ImageProgressHub>("sd-cpp", [] { return std::string(); });
  Events events;
  hub->SetCallback(events.Callback());
  SDCppProgressWriter a(hub, nullptr, "a", "", "");
  SDCppProgressWriter b(hub, nullptr, "b", "", "");
  hub->BeginGeneration("a", "ra", 9);
  // Only 4 steps, so b's total of 4 is accepted while a's request expects 9; each line is judged
  // by the request of its own model.
  hub->BeginGeneration("b", "rb", 4);
  a.Write("|=| 1/9\n");
  b.Write("|=| 1/4\n");
  // A second request on model a waits behind the first for the console.
  hub->BeginGeneration("a", "ra2", 9);
  a.Write("|=| 2/9\n");
  // With "ra" gone, "ra2" moves to the front, and the next line of a is reported for it.
  hub->EndGeneration("a", "ra");
  a.Write("|=| 3/9\n");
  // One queue and one delivery thread keep the order of the writes, across models too.
  EXPECT_THAT(Descs(events.Take(*hub)), ::testing::ElementsAre("a ra sampling 11 1/9 sampling [sd-cpp]",
                                                                "b rb sampling 25 1/4 sampling [sd-cpp]",
                                                                "a ra sampling 22 2/9 sampling [sd-cpp]",
                                                                "a ra2 sampling 33 3/9 sampling [sd-cpp]"));
}

TEST(ProgressHub, SlowCallbackDoesNotHoldUpTheWriter) {
  auto hub = std::make_shared<ImageProgressHub>("sd-cpp", [] { return std::string(); });
  std::atomic<int> seen{0};
  std::latch release(1);
  // Blocks the delivery thread on its first event. If the callback ran inside Write, the first
  // line would never return, because the latch is released only after the loop.
  hub->SetCallback([&](const ImageGenerationProgressEvent&) {
    release.wait();
    ++seen;
  });
  hub->BeginGeneration("m", "r", 100);
  SDCppProgressWriter w(hub, nullptr, "m", "", "");
  int want = 0;
  // The 50 lines stay far below kMaxQueued, so no event is lost to a full queue and the count can
  // be exact.
  for (int i = 1, last = -1; i <= 50; ++i) {
    w.Write(fmt::format("step {}/100\n", i));
    // The percent is truncated from a quotient, so two steps can share one.
    int pct = static_cast<int>(static_cast<double>(i) / 100 * 100);
    // Counts what the throttle should let through. In doubles 29/100*100 falls just short of 29
    // and is cut to 28, the percent of step 28, so the repeat is dropped.
    if (pct != last) ++want;
    last = pct;
  }
  // Every line was taken while the callback was still stuck on the first event.
  EXPECT_EQ(seen.load(), 0);
  release.count_down();
  EXPECT_TRUE(testkit::Eventually([&] { return seen.load() == want; }));
  // Makes sure the loop really expected many events, since a small count would prove little about
  // a stuck callback.
  EXPECT_GT(want, 40);
}

TEST(ProgressWriter, CustomZImageSafetensors) {
  auto hub = std::make_shared<ImageProgressHub>("sd-cpp", [] { return std::string(); });
  // The first case matches despite upper case, backslashes and blanks around the source. Each of
  // the others breaks one condition: the case of the source, the extension, the model name, and an
  // extension that stands on the directory only.
  struct Case {
    std::string model, file, source;
    bool want;
  } cases[] = {{"ZIMAGE-TURBO", "D:\\m\\custom_zimage_models\\x.SafeTensors", " custom_selection ", true},
               {"zimage-turbo", "/m/x.safetensors", "Custom_Selection", false},
               {"zimage-turbo", "/m/x.gguf", "custom_selection", false},
               {"other", "/m/x.safetensors", "custom_selection", false},
               {"zimage-turbo", "/m.safetensors/x", "custom_selection", false}};
  for (const auto& c : cases) {
    // The writer gets no logger; the check reads only the names given to the constructor.
    EXPECT_EQ(SDCppProgressWriter(hub, nullptr, c.model, c.file, c.source).isCustomZImageSafetensors(), c.want)
        << c.model << " " << c.file;
  }
}

}  // namespace
}  // namespace brindell::runtime::sd_cpp
