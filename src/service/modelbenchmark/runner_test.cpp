// The runner over a stand-in inference manager whose model "server" is a
// loopback fake of llama-server's chat route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/modelbenchmark/launch_options.h"
#include "service/modelbenchmark/runner.h"
#include "service/modelbenchmark/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Retries wait zero milliseconds whatever number the hook is given, so a request that is tried
// again does not slow the tests down.
const ChatHooks kRunnerNoWait{.exchange = nullptr, .backoff = [](int) { return std::chrono::milliseconds(0); }};

// Reads in binary so that byte counts match the file exactly. A file that cannot be opened gives
// an empty string, which shows up as a failed comparison instead of an exception here.
std::string SlurpRunner(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own fake server, inference manager and temporary folder. Tests run the runner
// directly, without the service, so the configuration reaches it exactly as the test wrote it:
// nothing is sorted or filled in on the way.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    // Events arrive 5 ms apart, so a stream has a real duration to measure. Tests that need
    // another answer replace this route later.
    fake_.RespondSSE("POST", "/v1/chat/completions", {.events = testutil::ChatStream(), .interval = 5ms});
    inference_->models["m"] = testutil::Model("m");
  }

  // One repeat means a pair of requests, a first and a second one. With one warm-up added, a case
  // therefore sends 1 + 1 * 2 = 3 requests.
  RunRecord Run(std::vector<std::string> variants = {"standard"}, std::vector<std::int64_t> sizes = {4096}) {
    RunRecord r;
    r.ID = "run";
    // The runner is handed a run that is already marked running, as the service does before it
    // calls Execute.
    r.Status = "running";
    r.Config.ModelName = "m";
    r.Config.Variants = std::move(variants);
    r.Config.ContextSizes = std::move(sizes);
    r.Config.RepeatCount = 1;
    r.Config.Request.UserPrompt = "Hi";
    r.Config.Request.TimeoutSeconds = 30;
    return r;
  }

  // Builds a fresh runner per call, so nothing carries over inside the runner between two calls.
  // The snapshots and stages do add up over the calls of one test, because nothing clears them.
  ExecuteOutcome Execute(const RunRecord& r, const base::Context& ctx = base::Context()) {
    runner run(inference_, dir_.path() / "run", [this](const RunRecord& s) {
      snapshots_.push_back(s);
      // Reporting success keeps the progress callback from being a reason for the run to end
      // early.
      return base::Ok();
    }, kRunnerNoWait);
    run.SetStageFunc([this](const RunProgress& p) { stages_.push_back(p); });
    return run.Execute(ctx, &r);
  }

  // The stages told, one text each: "case/total stage[ request/requests]".
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& p : stages_) {
      std::string s = fmt::format("{}/{} {}", p.CaseIndex, p.TotalCases, p.Stage);
      // Zero counts and percentages are left out, so a launch reads "1/2 starting_model", a
      // request "1/2 request 2/3" and an installation "1/2 preparing_runtime 40%".
      if (p.Requests > 0) s += fmt::format(" {}/{}", p.Request, p.Requests);
      if (p.Percent > 0) s += fmt::format(" {}%", p.Percent);
      out.push_back(std::move(s));
    }
    return out;
  }

  testkit::FakeServer fake_;
  // Takes a reference to fake_, which must therefore stay declared above it: members are
  // initialized in the order of declaration and destroyed in reverse.
  std::shared_ptr<testutil::FakeInference> inference_ = std::make_shared<testutil::FakeInference>(fake_);
  testutil::TempDir dir_;
  std::vector<RunRecord> snapshots_;
  std::vector<RunProgress> stages_;
};

// The model in ModelName comes before those in ModelNames, then variants in the given order, then
// sizes in the given order, here 8192 before 4096. A variant that the model does not allow becomes
// a single failed case with context size 0 instead of one case per size, which makes 2 + 1 for "m"
// and 2 * 2 for "n", 7 in total.
TEST_F(RunnerTest, EveryModelVariantAndSizeIsOneCaseInOrder) {
  inference_->models["n"] = testutil::Model("n", {"standard", "vulkan"});
  RunRecord r = Run({"standard", "vulkan"}, {8192, 4096});
  r.Config.ModelNames = {"n"};
  auto out = Execute(r);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_TRUE(out.run);
  std::vector<std::string> order;
  for (const auto& c : out.run->Cases) {
    order.push_back(fmt::format("{}/{}/{}:{}", c.Case.ModelName, c.Case.VariantID, c.Case.ContextSize, c.Status));
  }
  EXPECT_THAT(order, ElementsAre("m/standard/8192:succeeded", "m/standard/4096:succeeded",
                                 "m/vulkan/0:failed", "n/standard/8192:succeeded", "n/standard/4096:succeeded",
                                 "n/vulkan/8192:succeeded", "n/vulkan/4096:succeeded"));
  EXPECT_EQ(out.run->Cases[2].Error, "variant \"vulkan\" is not allowed by model \"m\"");
  // One failed case makes the whole run failed, although Execute itself returned success because
  // it got through the plan.
  EXPECT_EQ(out.run->Status, "failed");
  EXPECT_FALSE(out.run->FinishedAt.IsZero());
  EXPECT_EQ(out.run->Summary.TotalCases, 7);
  EXPECT_EQ(snapshots_.size(), 7u);
  // The first snapshot is taken after case 1 of 7, when the run still has work to do.
  EXPECT_EQ(snapshots_.front().Status, "running");

  const CaseResult& c = out.run->Cases[0];
  EXPECT_EQ(c.Port, fake_.port());
  EXPECT_EQ(c.RuntimePath, "/runtimes/llama.cpp/linux/amd64/cpu/b100");
  EXPECT_EQ(c.EffectiveLaunchParams.at("context_size"), 8192);
  EXPECT_FALSE(c.EffectiveLaunchParams.count("cache_type_k_auto"));
  EXPECT_GT(c.PredictedTokensTPS, 0);
  EXPECT_GT(c.TTFTMSAvg, 0);
  EXPECT_EQ(benchmarkPromptLengthTokens(c), 12);
  // Each case stops any running instance first, launches once and stops after.
  auto calls = inference_->Calls();
  // The two stops in a row belong to different cases: the first ends case 1, the second clears the
  // way for case 2.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              ElementsAre("stop m", "install standard", "launch m", "stop m", "stop m", "install standard"));
}

// One warm-up and two repeats of two requests make 1 + 2 * 2 = 5 samples. With restarts switched
// on they are spread over three launches, one initial and two again, and the log slice has to
// cover all three.
TEST_F(RunnerTest, WarmupRepeatsAndRestartsLaunchAndLogAsPlanned) {
  RunRecord r = Run();
  r.Config.WarmupCount = 1;
  r.Config.RepeatCount = 2;
  r.Config.RestartBetweenMeasurements = true;
  const fs::path log = dir_.path() / "llama.log";
  // These 16 bytes, newline included, are in the log before the case begins. They must stay out of
  // the copied slice and reappear as the offset in the metadata.
  std::ofstream(log) << "before the case\n";
  inference_->log_path = log.string();
  // Appending makes the log grow past the checkpoint, by 12 bytes for each launch.
  inference_->on_launch = [&] { std::ofstream(log, std::ios::app) << "launch line\n"; };
  auto out = Execute(r);
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.run->Cases.size(), 1u);
  const CaseResult& c = out.run->Cases[0];
  EXPECT_EQ(c.Status, "succeeded") << c.Error;
  ASSERT_EQ(c.Samples.size(), 5u);
  // Sample numbers start at 1 and run on through warm-up and pairs, so the last one is 5, the
  // second request of pair 2.
  EXPECT_EQ(c.Samples[4].Index, 5);
  EXPECT_EQ(c.Samples[4].PairIndex, 2);
  EXPECT_EQ(c.Samples[4].Phase, "second");
  auto calls = inference_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "launch m"), 3);
  EXPECT_EQ(fake_.RequestCount(), 5u);
  // The relaunches use the frozen parameters of the first launch.
  auto launched = inference_->LaunchedOptions();
  ASSERT_EQ(launched.size(), 3u);
  EXPECT_EQ(launched[1]["context_size"], 4096);
  EXPECT_EQ(launched[1]["cache_type_k"], "f16");

  const fs::path case_dir = dir_.path() / "run" / "m" / "standard" / "ctx_4096";
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(case_dir)) {
    // The case folder also holds the option and log files, so just the directories count as sample
    // folders.
    if (e.is_directory()) folders.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order. The two-digit prefix makes sorting by name the same
  // as sorting by request order.
  std::sort(folders.begin(), folders.end());
  EXPECT_THAT(folders, ElementsAre("01_warmup_pair_01", "02_first_pair_01", "03_second_pair_01", "04_first_pair_02",
                                   "05_second_pair_02"));
  for (const char* f : {"launch_options.json", "effective_launch_options.json", "llama.cpp.log",
                        "llama.cpp.log.meta.json", "05_second_pair_02/sample.json",
                        "05_second_pair_02/attempt_01/request.json"}) {
    EXPECT_TRUE(fs::exists(case_dir / f)) << f;
  }
  EXPECT_EQ(SlurpRunner(case_dir / "llama.cpp.log"), "launch line\nlaunch line\nlaunch line\n");
  auto meta = base::Json::parse(SlurpRunner(case_dir / "llama.cpp.log.meta.json"));
  // Copying starts after the 16 bytes of the earlier line, and three launch lines of 12 bytes give
  // the 36 written.
  EXPECT_EQ(meta["offset"], 16);
  EXPECT_EQ(meta["bytes_written"], 36);
  EXPECT_FALSE(meta.contains("error"));
  // Masking leaves the read, write and execute bits for owner, group and others. The expected
  // value is 0600: nobody but the owner can read the copied log.
  EXPECT_EQ(fs::status(case_dir / "llama.cpp.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The warm-up took number 1, so the first measured request is sample 2.
  auto sample = base::Json::parse(SlurpRunner(case_dir / "02_first_pair_01" / "sample.json"));
  EXPECT_EQ(sample["index"], 2);
  EXPECT_EQ(sample["phase"], "first");
}

// A failed launch is a failed case and not a failed Execute, so the second size is still tried.
TEST_F(RunnerTest, AFailedLaunchKeepsTheLogSliceWithoutAStopAndTheRunGoesOn) {
  const fs::path log = dir_.path() / "llama.log";
  // The checkpoint falls at byte 100. The rewritten log has 6 bytes, and reading on from byte 100
  // would find nothing.
  std::ofstream(log) << std::string(100, 'x');
  inference_->log_path = log.string();
  // The log was rotated meanwhile: shorter than the checkpoint, so copied whole.
  inference_->on_launch = [&] { std::ofstream(log, std::ios::trunc) << "fresh\n"; };
  inference_->launch_error = base::Error("model start failed");
  auto out = Execute(Run({"standard"}, {4096, 8192}));
  ASSERT_TRUE(out.status);
  ASSERT_EQ(out.run->Cases.size(), 2u);
  EXPECT_EQ(out.run->Cases[0].Status, "failed");
  EXPECT_EQ(out.run->Cases[0].Error, "model start failed");
  EXPECT_EQ(out.run->Status, "failed");
  // The fourth call is the opening stop of the second case. A stop after each failed launch would
  // make this list eight entries long instead of six.
  EXPECT_THAT(inference_->Calls(), ElementsAre("stop m", "install standard", "launch m", "stop m",
                                               "install standard", "launch m"));
  EXPECT_EQ(SlurpRunner(dir_.path() / "run" / "m" / "standard" / "ctx_4096" / "llama.cpp.log"), "fresh\n");
}

// Cancellation ends the current case as canceled and starts no further one, yet the run still
// comes back with its record, finish time and last snapshot.
TEST_F(RunnerTest, CancelMidStreamCancelsTheCaseAndTheRun) {
  fake_.RespondSSE("POST", "/v1/chat/completions",
                   {.events = std::vector<std::string>(100, R"({"choices":[{"delta":{"content":"x"}}]})"),
                    .interval = 50ms});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&, c = cancel] {
    testkit::Eventually([&] { return fake_.RequestCount() > 0; });
    // A counted request does not mean that text is flowing yet; 200 ms leaves room for a few
    // events of 50 ms each.
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto out = Execute(Run({"standard"}, {4096, 8192}), ctx);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "context canceled");
  ASSERT_TRUE(out.run);
  // The size 8192 was never begun, so it leaves no case behind.
  ASSERT_EQ(out.run->Cases.size(), 1u);
  EXPECT_EQ(out.run->Cases[0].Status, "canceled");
  EXPECT_EQ(out.run->Cases[0].Error, "context canceled");
  EXPECT_EQ(out.run->Status, "canceled");
  EXPECT_FALSE(out.run->FinishedAt.IsZero());
  // The model is stopped although the run's context is already canceled. It was not running
  // beforehand, so nothing starts it again.
  EXPECT_EQ(inference_->Calls().back(), "stop m");
  EXPECT_EQ(snapshots_.back().Status, "canceled");
}

// A size the model cannot hold on its own is a case of its own, skipped with
// the reason, and the progress walks through every case and step in order.
TEST_F(RunnerTest, ASkippedSizeIsReportedAndProgressNamesEveryCaseAndStep) {
  // The limit itself still fits: 2048 is measured, and 4096 exceeds it. The sizes are given larger
  // first to show that the skipped one is moved behind the measured one.
  inference_->models["m"].Parameters = {{"context_size", 2048}};
  RunRecord r = Run({"standard"}, {4096, 2048});
  r.Config.WarmupCount = 1;
  // The repeated 40 must be told once, so three reports give two stages with a percentage.
  inference_->install_progress = {40, 40, 100};
  auto out = Execute(r);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(out.run->Cases.size(), 2u);
  EXPECT_EQ(out.run->Cases[0].Case.ContextSize, 2048);
  EXPECT_EQ(out.run->Cases[0].Status, "succeeded");
  const CaseResult& skipped = out.run->Cases[1];
  EXPECT_EQ(skipped.Case.ContextSize, 4096);
  EXPECT_EQ(skipped.Status, "skipped");
  EXPECT_EQ(skipped.Error, "context size 4096 exceeds the 2048-token context of model \"m\"");
  // A skipped case counts toward the total but is no failure, so it does not spoil the status of
  // the run.
  EXPECT_EQ(out.run->Status, "succeeded");
  EXPECT_EQ(out.run->Summary.TotalCases, 2);
  EXPECT_EQ(out.run->Summary.Succeeded, 1);
  EXPECT_EQ(out.run->Summary.Skipped, 1);
  EXPECT_EQ(out.run->Summary.Failed, 0);
  // Planning reorders the cases but leaves the configuration in the record as it was given.
  EXPECT_EQ(out.run->Config.ContextSizes, (std::vector<std::int64_t>{4096, 2048}));
  ASSERT_EQ(snapshots_.size(), 2u);
  EXPECT_EQ(snapshots_.back().Cases.back().Status, "skipped");
  const auto calls = inference_->Calls();
  // The skipped size must not launch the model, so two cases need one launch.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "launch m"), 1);

  // The total of 2 includes the skipped case, which goes straight to its own stage. No restoring
  // stage follows, because the model was not running before the run.
  EXPECT_THAT(Stages(), ElementsAre("1/2 preparing_runtime", "1/2 preparing_runtime 40%",
                                    "1/2 preparing_runtime 100%", "1/2 starting_model", "1/2 request 1/3",
                                    "1/2 request 2/3", "1/2 request 3/3", "1/2 stopping_model", "1/2 case_done",
                                    "2/2 skipped"));
  EXPECT_EQ(stages_[1].Message, "Installing the llama.cpp variant standard: 40%");
  EXPECT_EQ(stages_[4].Message, "Request 1 of 3: warm-up 1");
  EXPECT_EQ(stages_[5].Message, "Request 2 of 3: first of pair 1");
  EXPECT_EQ(stages_[5].ContextSize, 2048);
  EXPECT_EQ(stages_[9].ContextSize, 4096);
  EXPECT_EQ(stages_[9].Message, skipped.Error);
}

// Whatever way the run ends, a model that ran before runs again with the
// options it had, and a model that was stopped is stopped.
// Each model's sizes are planned against its own context: a size one model
// cannot hold is skipped for it alone.
TEST_F(RunnerTest, ASizeIsSkippedOnlyForTheModelWhoseContextItExceeds) {
  // The single size 4096 lies above the 2048 of "m" and below the 8192 of "n", so the same plan
  // skips one model and measures the other.
  inference_->models["m"].Parameters = {{"context_size", 2048}};
  inference_->models["n"] = testutil::Model("n");
  inference_->models["n"].Parameters = {{"context_size", 8192}};
  // Saved launch settings of "n". The case has to carry its threads value over while the context
  // size still comes from the benchmark: 4096, not the model's own 8192.
  inference_->kept["n"] = {{"threads", 2}};
  RunRecord r = Run({"standard"}, {4096});
  r.Config.ModelNames = {"n"};
  auto out = Execute(r);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(out.run->Cases.size(), 2u);
  EXPECT_EQ(out.run->Cases[0].Status, "skipped");
  EXPECT_EQ(out.run->Cases[0].Error, "context size 4096 exceeds the 2048-token context of model \"m\"");
  const CaseResult& n = out.run->Cases[1];
  EXPECT_EQ(n.Case.ModelName, "n");
  EXPECT_EQ(n.Status, "succeeded") << n.Error;
  EXPECT_EQ(n.EffectiveLaunchParams.at("context_size"), 4096);
  EXPECT_EQ(n.EffectiveLaunchParams.at("threads"), 2);
  EXPECT_TRUE(n.KeptLaunchSettings);
  // The skipped case of "m" has no saved settings to report, so the flag must not spill over from
  // one model to the other.
  EXPECT_FALSE(out.run->Cases[0].KeptLaunchSettings);
  EXPECT_EQ(ToJSON(n)["kept_launch_settings"], true);
}

TEST_F(RunnerTest, EveryModelIsLeftAsTheRunFoundIt) {
  inference_->models["n"] = testutil::Model("n");
  // Neither planned size is 1024, so options left over from a benchmark launch would be noticed in
  // the comparison.
  const base::Json mine = {{"context_size", 1024}, {"threads", 3}};
  auto run_both = [&](const base::Context& ctx = base::Context()) {
    RunRecord r = Run({"standard"}, {4096, 8192});
    r.Config.ModelNames = {"n"};
    return Execute(r, ctx);
  };
  struct Ending {
    const char* name;
    std::function<void()> arrange;
    bool canceled;
  } endings[] = {
      {"succeeded", [] {}, false},
      {"every launch failed", [&] { inference_->launch_error = base::Error("model start failed"); }, false},
      {"canceled mid-stream", [&] {
         fake_.RespondSSE("POST", "/v1/chat/completions",
                          {.events = std::vector<std::string>(100, R"({"choices":[{"delta":{"content":"x"}}]})"),
                           .interval = 50ms});
       }, true},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    // Takes back the launch error that the second ending sets; otherwise the canceled ending would
    // fail at launch and never reach a stream.
    inference_->launch_error.reset();
    inference_->SetRunning("m", mine);
    (void)inference_->StopModel("n");
    e.arrange();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread canceller;
    if (e.canceled) {
      // Earlier rounds have already sent requests, so the thread remembers the count at its
      // creation and waits for it to grow before it cancels.
      canceller = std::jthread([&, c = cancel, sent = fake_.RequestCount()] {
        testkit::Eventually([&] { return fake_.RequestCount() > sent; });
        c();
      });
    }
    // Taken after the preparation, so that the calls checked below are those of this run alone.
    const std::size_t before = inference_->Calls().size();
    auto out = run_both(ctx);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(static_cast<bool>(out.status), !e.canceled);
    auto m = inference_->RunningInstance("m");
    ASSERT_TRUE(m);
    // The options must be the ones from before, not those of the last benchmark launch. In the
    // canceled round this also shows that putting the model back does not depend on the canceled
    // context.
    EXPECT_EQ(m->Options, mine);
    EXPECT_FALSE(inference_->RunningInstance("n"));
    auto calls = inference_->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls.front(), "stop m");
    EXPECT_EQ(calls.back(), "relaunch m");
    // Once for the whole run: the model is not brought back between its cases, and as the last
    // call it comes after the cases of "n" as well.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "relaunch m"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "relaunch n"), 0);
    EXPECT_EQ(stages_.back().Stage, "restoring_model");
    // The last case may have been for "n", so the stage must name the model being restored, not
    // the one last measured.
    EXPECT_EQ(stages_.back().ModelName, "m");
    // Puts the normal answer back for the next round, since an ending may have replaced it with
    // the slow stream.
    fake_.RespondSSE("POST", "/v1/chat/completions", {.events = testutil::ChatStream(), .interval = 5ms});
  }
}

// Failing to restore a model does not undo the measurements: the run stays succeeded and carries
// the problem as a note.
TEST_F(RunnerTest, AModelThatCannotBeStartedAgainIsNamedInTheRun) {
  inference_->SetRunning("m", {{"context_size", 1024}});
  inference_->relaunch_error = base::Error("no free memory");
  auto out = Execute(Run());
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.run->Status, "succeeded");
  EXPECT_EQ(out.run->ErrorMessage, "model \"m\" could not be started again: no free memory");
}

// Every model is looked up before the first case begins. One bad name therefore stops the run
// before the valid model "m" is touched, and no changed record comes back.
TEST_F(RunnerTest, RunLevelFailuresLeaveTheRunAlone) {
  RunRecord r = Run();
  r.Config.ModelNames = {"ghost"};
  auto out = Execute(r);
  EXPECT_FALSE(out.run);
  EXPECT_EQ(out.status.error().message(), "can't find model [ghost]");
  inference_->models["ghost"] = testutil::Model("ghost");
  // The model can now be found, which takes the check one step further, to whether it is
  // installed.
  inference_->models["ghost"].Status = "uninstalled";
  out = Execute(r);
  EXPECT_EQ(out.status.error().message(), "model \"ghost\" is not installed");
  EXPECT_TRUE(inference_->Calls().empty());

  runner no_manager(nullptr, {}, nullptr);
  EXPECT_EQ(no_manager.Execute(base::Context(), &r).status.error().message(), "inference manager not ready");
  // Both the run and the manager are missing here, so the message also fixes the order: the run is
  // checked first.
  EXPECT_EQ(no_manager.Execute(base::Context(), nullptr).status.error().message(), "run is nil");
}

// The answer has text and token counts but no timings, so the decode rate is missing. The request
// itself succeeded; the case fails because a required figure cannot be reported.
TEST_F(RunnerTest, AStreamWithoutTimingsFailsTheCaseForMissingMetrics) {
  fake_.RespondSSE("POST", "/v1/chat/completions",
                   {.events = {R"({"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})"}});
  // Builds its own runner instead of using the helper, to cover an empty log folder and a missing
  // progress callback.
  runner run(inference_, {}, nullptr, kRunnerNoWait);
  const RunRecord r = Run();
  auto out = run.Execute(base::Context(), &r);
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.run->Cases[0].Status, "failed");
  EXPECT_EQ(out.run->Cases[0].Error, "missing required benchmark metrics: decode_tps");
  EXPECT_TRUE(fs::is_empty(dir_.path()));  // no log folder: nothing written
}

TEST(VariantInstallTest, TheVariantEntryDecides) {
  auto info = [](const char* variants) {
    runtime::RuntimeInfo i;
    i.Meta = {{"variants", base::Json::parse(variants)}};
    return i;
  };
  // A blank name asks for "standard". A variant without an entry of its own needs installing, and
  // a list element that is not an object, such as the 5, is passed over. An entry with
  // publish_ready false asks for no installation, even without an "installed" key.
  struct Case {
    const char* variant;
    const char* entries;
    bool install;
  } cases[] = {
      {"standard", R"([{"variant_id":"standard","installed":true,"latest_installed":true}])", false},
      {"mtp", R"([{"variant_id":"","installed":true,"latest_installed":false}])", true},
      {"", R"([{"variant_id":"standard","installed":true,"latest_installed":true}])", false},
      {"vk", R"([{"variant_id":"vk","publish_ready":false}])", false},
      {"vk", R"([{"variant_id":"vk","installed":false}])", true},
      {"vk", R"([5, {"variant_id":"other"}])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(benchmarkLlamaCppVariantNeedsInstall(c.variant, info(c.entries)), c.install) << c.variant << c.entries;
  }
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
