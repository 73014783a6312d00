// The benchmark service: validation and normalisation, the one-active-run
// rule, cancel, delete, export and the start-up recovery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "service/modelbenchmark/service.h"
#include "service/modelbenchmark/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Passes validateRunConfig as it stands, so a test that spoils one field sees the reason for that
// field alone. The name "m" matches the model the fixture installs, which lets the same
// configuration also run to the end.
RunConfig Valid() {
  RunConfig c;
  c.ModelName = "m";
  c.Variants = {"standard"};
  c.ContextSizes = {4096};
  c.Request.UserPrompt = "Hi";
  return c;
}

// Each row breaks one field and expects the whole message, prefix included. The zero size row
// keeps a good 4096 in front of the 0, so the check has to look past the first entry. The
// parameter rows show that a key is trimmed before it is quoted: " threads " is reported as
// "threads".
TEST(RunConfigTest, ValidationReasonsInOrder) {
  struct Case {
    const char* name;
    std::function<void(RunConfig&)> change;
    const char* reason;
  } cases[] = {
      {"no model", [](RunConfig& c) { c.ModelName = " "; }, "at least one model is required"},
      {"blank prompt", [](RunConfig& c) { c.Request.UserPrompt = " \n"; }, "user prompt is required"},
      {"no variants", [](RunConfig& c) { c.Variants.clear(); }, "at least one llama.cpp variant is required"},
      {"no sizes", [](RunConfig& c) { c.ContextSizes.clear(); }, "at least one context size is required"},
      {"zero size", [](RunConfig& c) { c.ContextSizes = {4096, 0}; }, "context size must be > 0"},
      {"negative warmup", [](RunConfig& c) { c.WarmupCount = -1; }, "warmup count must be >= 0"},
      {"path parameter", [](RunConfig& c) { c.SharedParams = {{"maingguf", "/etc/passwd"}}; },
       "shared parameter \"maingguf\" is not allowed"},
      {"text parameter", [](RunConfig& c) { c.SharedParams = {{" threads ", "2"}}; },
       "shared parameter \"threads\" must be a number or a boolean"},
      {"override path", [](RunConfig& c) { c.VariantOverrides = {{"standard", {{"mmproj", "x.gguf"}}}}; },
       "variant \"standard\" override \"mmproj\" is not allowed"},
  };
  // Every row starts from a fresh Valid(), so changes do not add up from row to row.
  for (const auto& c : cases) {
    RunConfig cfg = Valid();
    c.change(cfg);
    auto st = validateRunConfig(cfg);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), std::string("invalid benchmark run config: ") + c.reason) << c.name;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidRunConfig())) << c.name;
  }
  // Blank names still make a non-empty list, and validation accepts it; only an empty list is
  // refused. Dropping the blanks is left to normalisation.
  RunConfig blank_variants = Valid();
  blank_variants.Variants = {" ", ""};
  EXPECT_TRUE(validateRunConfig(blank_variants));
  // Zero, a boolean and a fraction all count as given values, so gpu_layers 0 is not taken for a
  // missing one.
  RunConfig numbers = Valid();
  numbers.SharedParams = {{"gpu_layers", 0}, {"no_mmap", true}, {"temperature", 0.2}};
  EXPECT_TRUE(validateRunConfig(numbers));
}

// Packs blanks, duplicates, stray spaces and zeros into one configuration, so that each
// expectation below shows one rule.
TEST(RunConfigTest, Normalisation) {
  RunConfig c = Valid();
  c.ModelName = " ";
  c.ModelNames = {"b", " a ", "b"};
  c.Variants = {" mtp", "", "mtp", "standard"};
  c.ContextSizes = {8192, 4096, 8192};
  c.Request.MaxTokens = 0;
  c.Request.TimeoutSeconds = 0;
  c.Request.Stream = false;
  c.SharedParams = {{" gpu_layers ", 1}, {" ", 2}};
  // Three cases in one map: "mtp" is trimmed and kept, "x" goes because its only key is blank, and
  // the blank variant goes although its parameter is good.
  c.VariantOverrides = {{" mtp ", {{"threads", 2}}}, {"x", {{" ", 1}}}, {" ", {{"threads", 1}}}};
  RunConfig n = normalizeRunConfig(c);
  // A blank ModelName is filled from the first of the cleaned ModelNames. The names keep the order
  // they were given in, hence "b" and not "a".
  EXPECT_EQ(n.ModelName, "b");
  EXPECT_EQ(n.ModelNames, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(n.Variants, (std::vector<std::string>{"mtp", "standard"}));
  // Sizes are sorted but keep their duplicates, unlike models and variants: {8192, 4096, 8192}
  // becomes {4096, 8192, 8192}.
  EXPECT_EQ(n.ContextSizes, (std::vector<std::int64_t>{4096, 8192, 8192}));
  // Valid() sets none of the next three fields, so these are the values a caller gets by leaving
  // them out.
  EXPECT_EQ(n.CacheReuseMode, "same_prompt_second");
  EXPECT_EQ(n.RepeatCount, 1);
  EXPECT_EQ(n.Concurrency, 1);
  EXPECT_EQ(n.Request.MaxTokens, 8192);
  EXPECT_EQ(n.Request.TimeoutSeconds, 1800);
  // Streaming is forced on even though the input turned it off.
  EXPECT_TRUE(n.Request.Stream);
  EXPECT_EQ(n.SharedParams, (AnyMap{{"gpu_layers", 1}}));
  ASSERT_EQ(n.VariantOverrides.size(), 1u);
  EXPECT_EQ(n.VariantOverrides.at("mtp"), (AnyMap{{"threads", 2}}));
}

// Joins a real Service and a real Store in a temporary folder to a fake model server, so that runs
// go through the actual runner unless a test replaces it.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    fake_.RespondSSE("POST", "/v1/chat/completions", {.events = testutil::ChatStream()});
    inference_->models["m"] = testutil::Model("m");
    service_ = std::make_unique<Service>(inference_, store_);
    // A zero backoff keeps retry pauses out of the tests.
    service_->SetChatHooks({.exchange = nullptr, .backoff = [](int) { return std::chrono::milliseconds(0); }});
  }
  // The service goes first because its destructor waits for a run task, which may still be using
  // the fake server, the folder and the inference.
  ~ServiceTest() override { service_.reset(); }

  // Reads the store directly, so it shows what was written and not the live progress that GetRun
  // may add. A missing run fails the test and gives an empty record instead of a crash.
  RunRecord Stored(const std::string& id) {
    auto r = store_->Get(id);
    EXPECT_TRUE(r);
    return r ? *r : RunRecord{};
  }
  // Any status other than queued or running counts, failed included. A read that fails counts as
  // not finished, so a polling caller tries again.
  bool Finished(const std::string& id) {
    auto r = store_->Get(id);
    return r && r->Status != "queued" && r->Status != "running";
  }

  // The order matters: inference_ is built from fake_, and store_ from dir_, so both must be
  // declared earlier.
  testkit::FakeServer fake_;
  testutil::TempDir dir_;
  std::shared_ptr<testutil::FakeInference> inference_ = std::make_shared<testutil::FakeInference>(fake_);
  std::shared_ptr<Store> store_ = std::make_shared<Store>(dir_.path().string());
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, ARunIsStoredQueuedThenRunsToSuccessWithItsLogs) {
  // The key "unknown" is there to show that fields the configuration does not know are ignored.
  auto run = service_->StartRun(base::Context(), R"({"model_name":"m","variants":["standard"],
      "context_sizes":[4096],"request":{"user_prompt":"Hi"},"unknown":1})");
  ASSERT_TRUE(run) << run.error().message();
  // The returned record is a copy from the moment of queuing; it does not follow the run, so later
  // checks read the store again.
  EXPECT_EQ(run->Status, "queued");
  EXPECT_THAT(run->ID, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(run->LogDir, (dir_.path() / "model_benchmark" / "logs" / run->ID).string());
  ASSERT_TRUE(testkit::Eventually([&] { return Finished(run->ID); }));
  // The final status can be stored while the task is still ending, and a run with a live task
  // cannot be deleted. Waiting here keeps the delete below from being refused.
  service_->Wait();
  RunRecord done = Stored(run->ID);
  EXPECT_EQ(done.Status, "succeeded") << done.ErrorMessage;
  ASSERT_EQ(done.Cases.size(), 1u);
  EXPECT_EQ(done.Summary.Succeeded, 1);
  EXPECT_TRUE(fs::exists(fs::path(done.LogDir) / "m" / "standard" / "ctx_4096" / "01_first_pair_01" / "sample.json"));

  auto list = service_->ListRuns(base::Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ModelNames, (std::vector<std::string>{"m"}));

  auto exported = service_->ExportRun(base::Context(), run->ID);
  ASSERT_TRUE(exported);
  EXPECT_THAT(exported->Markdown, HasSubstr("# Benchmark " + run->ID));
  EXPECT_THAT(exported->CSV, HasSubstr("\nm,standard,4096,succeeded,"));
  // Export compares the id as given, while GetRun trims it first: the same padded id fails in one
  // and works in the other.
  auto untrimmed = service_->ExportRun(base::Context(), " " + run->ID);
  ASSERT_FALSE(untrimmed);
  EXPECT_TRUE(base::Is(untrimmed.error(), ErrRunNotFound()));
  EXPECT_TRUE(service_->GetRun(base::Context(), " " + run->ID + " "));

  std::string opened;
  // Takes the place of the desktop's file manager and only notes which folder it was asked to
  // show.
  service_->SetFolderOpener([&](const std::string& d) {
    opened = d;
    return base::Ok();
  });
  ASSERT_TRUE(service_->OpenRunLogDir(base::Context(), run->ID));
  EXPECT_EQ(opened, done.LogDir);

  ASSERT_TRUE(service_->DeleteRun(base::Context(), run->ID));
  EXPECT_FALSE(fs::exists(done.LogDir));
  // The record went together with the log folder, so deleting again reports an unknown run.
  EXPECT_TRUE(base::Is(service_->DeleteRun(base::Context(), run->ID).error(), ErrRunNotFound()));
}

TEST_F(ServiceTest, ASecondStartConflictsUntilTheCanceledRunsTaskHasEnded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  // Holds the run open until the promise is kept, or for 60 seconds at most, and then reports
  // whether its context was ended in the meantime.
  service_->SetExecuteRunFn([&](const base::Context& ctx, const RunRecord& r) {
    started = true;
    released.wait_for(std::chrono::seconds(60));
    RunRecord out = r;
    out.Status = ctx.Done() ? "canceled" : "succeeded";
    return ExecuteOutcome{out, base::Ok()};
  });
  auto first = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_TRUE(first);
  // Once the executor has been entered the stored status must already be "running", which the next
  // check relies on.
  ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
  EXPECT_EQ(Stored(first->ID).Status, "running");

  auto second = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an active benchmark run already exists: " + first->ID);
  ASSERT_NE(base::As<ActiveRunConflictError>(second.error()), nullptr);
  EXPECT_EQ(base::As<ActiveRunConflictError>(second.error())->RunID, first->ID);
  EXPECT_TRUE(base::Is(second.error(), ErrActiveRunExists()));

  ASSERT_TRUE(service_->CancelRun(base::Context(), " " + first->ID));
  // The cancel itself writes the status and the message; the executor is still blocked at this
  // point.
  RunRecord canceled = Stored(first->ID);
  EXPECT_EQ(canceled.Status, "canceled");
  EXPECT_EQ(canceled.ErrorMessage, "canceled by user");
  // Stored canceled, but its task is alive: still the active run.
  auto again = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_FALSE(again);
  EXPECT_EQ(base::As<ActiveRunConflictError>(again.error())->RunID, first->ID);
  auto del = service_->DeleteRun(base::Context(), first->ID);
  ASSERT_FALSE(del);
  ASSERT_NE(base::As<RunActiveError>(del.error()), nullptr);
  EXPECT_EQ(del.error().message(), "benchmark run is active: " + first->ID);

  release.set_value();
  service_->Wait();
  EXPECT_EQ(Stored(first->ID).Status, "canceled");  // the task's final record is dropped
  // Canceling a run that has already ended is accepted and changes nothing here, whereas an
  // unknown id is an error.
  EXPECT_TRUE(service_->CancelRun(base::Context(), first->ID));
  EXPECT_TRUE(base::Is(service_->CancelRun(base::Context(), "nope").error(), ErrRunNotFound()));
  auto next = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_TRUE(next) << next.error().message();
}

TEST_F(ServiceTest, ARunnerFailureFailsTheRunAndAFaultIsCaught) {
  // The outcome carries an error and no record, so the service has to build the failed record from
  // the stored one.
  service_->SetExecuteRunFn([](const base::Context&, const RunRecord&) {
    return ExecuteOutcome{std::nullopt, base::Err("model \"m\" is not installed")};
  });
  auto run = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_TRUE(run);
  // After this no task is alive, so the stored record is final and the executor can be replaced
  // without a task reading it.
  service_->Wait();
  RunRecord failed = Stored(run->ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ErrorMessage, "model \"m\" is not installed");
  EXPECT_FALSE(failed.FinishedAt.IsZero());

  // An exception thrown on the run's task must end as a failed run with a prefixed message, not
  // end the process.
  service_->SetExecuteRunFn([](const base::Context&, const RunRecord&) -> ExecuteOutcome {
    throw std::runtime_error("bad state");
  });
  auto faulty = service_->StartRunConfig(base::Context(), Valid());
  ASSERT_TRUE(faulty);
  service_->Wait();
  EXPECT_EQ(Stored(faulty->ID).ErrorMessage, "benchmark worker panic: bad state");
  EXPECT_EQ(Stored(faulty->ID).Status, "failed");
}

TEST_F(ServiceTest, StartupMarksInterruptedRunsFailedAndCanceledTokensRefuseEverything) {
  RunRecord a, b, c;
  a.ID = "a";
  a.Status = "running";
  b.ID = "b";
  b.Status = "queued";
  b.CreatedAt = base::Time::FromUnix(100);
  c.ID = "c";
  c.Status = "succeeded";
  for (const auto& r : {a, b, c}) ASSERT_TRUE(store_->Upsert(r));
  ASSERT_TRUE(service_->ServiceStartup(base::Context()));
  EXPECT_EQ(Stored("a").Status, "failed");
  EXPECT_EQ(Stored("a").ErrorMessage, "interrupted by application restart");
  EXPECT_EQ(Stored("b").Status, "failed");
  // Both runs get the same finish time: the recovery stamps one moment on everything it marks.
  EXPECT_EQ(Stored("a").FinishedAt, Stored("b").FinishedAt);
  EXPECT_EQ(Stored("c").Status, "succeeded");

  // The context is canceled before any call, so each method has to notice it on entry.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(service_->StartRunConfig(ctx, Valid()).error().message(), "context canceled");
  EXPECT_FALSE(service_->ListRuns(ctx));
  EXPECT_FALSE(service_->CancelRun(ctx, "a"));
  // Still the three runs from above: the refused start stored nothing.
  EXPECT_EQ(store_->List()->size(), 3u);
}

// Broken JSON is refused with the same sentinel as a bad field, and before any run is stored.
TEST_F(ServiceTest, BadJSONIsAnInvalidConfiguration) {
  auto r = service_->StartRun(base::Context(), "{");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid benchmark run config: invalid JSON: "));
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidRunConfig()));
  EXPECT_TRUE(store_->List()->empty());
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
