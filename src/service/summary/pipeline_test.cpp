// The staged summary: the events, fallbacks, retries, parallelism, metrics
// and cancellation of a run over scripted stage calls, and one whole run
// through the JSON client, our local API and fake-llama-server.
#include "service/summary/pipeline.h"

#include "base/text/json.h"
#include "manager/manager.h"
#include "runtime/options/options.h"
#include "service/summary/prompts/prompts.h"
#include "service/summary/service.h"
#include "service/summary/test_api.h"
#include "service/summary/test_util.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace brindell::service::summary {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One scripted answer: the object is decoded into the call's record (even
// when the call then fails, as a careless client might), then error, if
// any, fails the call.
struct Reply {
  // Left null, nothing is decoded and the record stays as the pipeline made it, so a reply with
  // neither object nor error is an empty success.
  base::Json object = nullptr;
  std::optional<std::string> error;
  std::chrono::milliseconds delay{0};
  int wait_for_in_flight = 0;  // the call waits until this many calls run at once (or 20 s pass)
  bool wait_for_cancel = false;
};

// Stage calls answered by script (stage, its nth call from 1); records the
// stages asked, their prompts and the most calls in flight at once.
class ScriptedStages final : public SummaryStageCaller {
 public:
  // Called without the lock, and by several workers at once when sections run in parallel, so a
  // script that keeps state needs a lock of its own.
  std::function<Reply(const std::string& stage, int nth)> script;
  // The same for every successful call, so expected sums are the number of calls times these: five
  // calls give 500 input tokens.
  CallMetrics metrics{.InputTokens = 100, .OutputTokens = 10, .CachedTokens = 40, .PromptMS = 2, .PredictedMS = 3};

  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         outlineResult& target) override {
    return Call(ctx, req, target);
  }
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         sectionResult& target) override {
    return Call(ctx, req, target);
  }
  base::Result<CallMetrics> GenerateJSON(const base::Context& ctx, const SummaryJSONRequest& req,
                                         keywordsResult& target) override {
    return Call(ctx, req, target);
  }

  // Returns a copy made under the lock, so a test can poll it during a run. The order is that of
  // arrival, retries included.
  std::vector<std::string> Stages() {
    std::lock_guard lock(mu_);
    return stages_;
  }
  // Keeps only the latest attempt's prompt; a stage that was never asked gives an empty string.
  std::string Prompt(const std::string& stage) {
    std::lock_guard lock(mu_);
    return prompts_[stage];
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  // Serves all three overloads. The lock is held only for the bookkeeping: a call that waited
  // under it would keep the others from arriving, and the peak could not pass 1.
  template <typename T>
  base::Result<CallMetrics> Call(const base::Context& ctx, const SummaryJSONRequest& req, T& target) {
    int nth = 0;
    {
      std::lock_guard lock(mu_);
      // Counted per stage name, so each section has its own count and the retry of detailed-0 is
      // its call 2.
      nth = ++calls_[req.Stage];
      stages_.push_back(req.Stage);
      prompts_[req.Stage] = req.Prompt;
      peak_ = std::max(peak_, ++inFlight_);
    }
    const Reply r = script(req.Stage, nth);
    // The bound keeps a test from hanging when its cancel never comes.
    if (r.wait_for_cancel) ctx.WaitFor(60s);
    if (r.wait_for_in_flight > 0) {
      (void)testkit::Eventually(
          [&] {
            // Tests the peak, not the calls in flight now. Once the wanted number has met, later
            // calls pass at once; otherwise the last few of twelve sections would wait for company
            // that cannot come.
            std::lock_guard lock(mu_);
            return peak_ >= r.wait_for_in_flight;
          },
          20s);
    }
    if (r.delay.count() > 0) (void)base::SleepFor(ctx, r.delay);
    {
      std::lock_guard lock(mu_);
      --inFlight_;
    }
    // An ended context wins over the script, so a call made after a cancel fails even when a good
    // object is scripted for it.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    if (!r.object.is_null()) {
      try {
        // Throws when a field has the wrong type, such as a number for a term, and by then the
        // target may be partly filled. The catch turns that into an ordinary failed call, which
        // the pipeline tries again.
        from_json(r.object, target);
      } catch (const std::exception& e) {
        return base::Err("summary json parse failed: {}", e.what());
      }
    }
    if (r.error) return base::Err("{}", *r.error);
    return metrics;
  }

  // Guards the counts and records below it. script and metrics are outside it, so a test sets them
  // before its run starts.
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<std::string> stages_;
  std::map<std::string, std::string> prompts_;
  int inFlight_ = 0;
  int peak_ = 0;
};

// The titles are padded, plain and blank in turn, so one run shows the trimmed label, the
// untouched title and the numbered label that replaces a blank one.
const base::Json kOutline = base::Json::parse(
    R"({"one_liner":"一句话","tldr":["甲"],"outline":[{"title":" 第一章 ","page":2},{"title":"第二章"},{"title":"  "}]})");

// The clean answers: three sections, the first citing the document.
Reply CleanAnswer(const std::string& stage) {
  if (stage == "outline") return {.object = kOutline};
  if (stage == "keywords") return {.object = base::Json::parse(R"({"keywords":[{"term":"词","anchor":"sec-1"}]})")};
  // The stage name is part of both texts, so a test can tell which call filled which section.
  base::Json section = {{"heading", "标题 " + stage}, {"body", "正文 " + stage}};
  // The only citation in the clean answers: a test that removes it gets a run without any.
  if (stage == "detailed-0") section["citations"] = base::Json::parse(R"([{"page":2,"snippet":"原文"}])");
  return {.object = section};
}

// Runs the real pipeline through the service with only the stage calls scripted. The service's
// other parts are null, which works because Run below always names a model, so none has to be
// looked up.
class SummaryPipelineRun : public ::testing::Test {
 protected:
  SummaryPipelineRun() : service_("", nullptr, nullptr, nullptr, nullptr, PipelineConfig{1, 1}) {
    stages_->script = [](const std::string& stage, int) { return CleanAnswer(stage); };
  }

  base::Result<SummaryResponse> Run(PipelineConfig cfg = {1, 1}, SummaryRequest req = {},
                                    const base::Context& ctx = base::Context()) {
    // The default document and model name carry outer spaces, so the tests that use them check the
    // trimming too. An empty Markdown is replaced here, so a test of refused input has to call
    // RunPipeline itself.
    if (req.Markdown.empty()) req.Markdown = "\n  # 文档\n\n正文  \n";
    if (req.ModelName.empty()) req.ModelName = " tiny ";
    return service_.RunPipeline(ctx, stages_, &events_, cfg, req);
  }

  SummaryService service_;
  std::shared_ptr<ScriptedStages> stages_ = std::make_shared<ScriptedStages>();
  testutil::EventLog events_;
};

// Follows one request through events, prompts, response and metrics. The 20 ms delay gives the
// wall times a floor: 60 ms for three sections one after another and 100 ms for all five calls.
TEST_F(SummaryPipelineRun, ACleanRunReportsEveryStepInOrderAndSumsItsMetrics) {
  stages_->script = [](const std::string& stage, int) {
    Reply r = CleanAnswer(stage);
    r.delay = 20ms;
    return r;
  };
  auto got = Run({1, 1}, {.Markdown = " # 文档 ", .Style = "study", .Length = "brief", .Focus = " 风险 "});
  ASSERT_TRUE(got) << got.error().message();

  EXPECT_THAT(events_.Steps(),
              ElementsAre("start outline", "done outline", "start detailed", "done detailed", "start keywords",
                          "done keywords", "start citations", "done citations", "final", "done"));
  const std::vector<std::string> events = events_.Events();
  EXPECT_EQ(events[1], R"(done outline {"one_liner":"一句话","tldr":["甲"],"outline":[{"title":" 第一章 ","page":2},)"
                       R"({"title":"第二章"},{"title":"  "}]})");
  EXPECT_THAT(events[3], HasSubstr(R"("citations":[{"index":0,"page":2,"snippet":"原文"}])"))
      << "the sections go out before the citation pass";
  EXPECT_EQ(events[5], R"(done keywords {"keywords":[{"term":"词","anchor":"sec-1"}]})");
  // Numbered from 1 by the citation pass, while the same citation still had index 0 in the
  // detailed event.
  EXPECT_EQ(events[7], R"(done citations [{"index":1,"page":2,"anchor":"sec-1","snippet":"原文"}])");

  // Fixes only the two ends: the outline comes first and the keywords last, with three section
  // calls between them.
  EXPECT_THAT(stages_->Stages(), ElementsAre("outline", ::testing::_, ::testing::_, ::testing::_, "keywords"));
  // The pipeline passes the focus on with its spaces, so this also shows that the prompt comes out
  // the same with and without them.
  EXPECT_EQ(stages_->Prompt("outline"), outlineUserPrompt("# 文档", "风险", "study", "brief"));
  EXPECT_EQ(stages_->Prompt("detailed-1"), sectionUserPrompt("# 文档", {"第二章", "", 0}, "study", "brief"));
  // Built from the finished response, yet equal to the prompt sent before the citation pass, so
  // that pass changes nothing the keywords prompt uses.
  EXPECT_EQ(stages_->Prompt("keywords"), keywordsUserPrompt(got->Detailed, got->Outline, "study"));

  EXPECT_EQ(got->ModelName, "tiny");
  EXPECT_EQ(got->Style, "study");
  EXPECT_EQ(got->OneLiner, "一句话");
  ASSERT_EQ(got->Detailed.size(), 3u);
  EXPECT_EQ(got->Detailed[2].Heading, "标题 detailed-2");
  EXPECT_EQ(got->Detailed[2].Anchor, "sec-3");
  EXPECT_EQ(got->Outline[0].Anchor, "outline-1") << "outline anchors are filled in, not linked to the sections";
  ASSERT_EQ(got->Keywords.size(), 1u);

  ASSERT_TRUE(got->Metrics);
  const SummaryMetrics& m = *got->Metrics;
  EXPECT_EQ(m.Model, "tiny");
  EXPECT_EQ(m.Stages.at("outline").Calls, 1);
  EXPECT_EQ(m.Stages.at("outline").InputTokens, 100);
  const StageMetrics& detailed = m.Stages.at("detailed");
  EXPECT_EQ(detailed.Calls, 3);
  EXPECT_EQ(detailed.OutputTokens, 30);
  ASSERT_EQ(detailed.CallsDetail.size(), 3u);
  EXPECT_EQ(detailed.CallsDetail[0].Label, "第一章");
  EXPECT_EQ(detailed.CallsDetail[2].Label, "section-3") << "a blank title";
  EXPECT_GE(detailed.WallMS, 60) << "one section at a time";
  // The outline, three sections and the keywords make five calls, which gives 5 × 40 = 200 cached
  // tokens, 5 × 2 = 10 ms of prompt time and 5 × 3 = 15 ms of prediction.
  EXPECT_EQ(m.Totals.Calls, 5);
  EXPECT_EQ(m.Totals.InputTokens, 500);
  EXPECT_EQ(m.Totals.CachedTokens, 200);
  EXPECT_DOUBLE_EQ(m.Totals.PromptMS, 10);
  EXPECT_DOUBLE_EQ(m.Totals.PredictedMS, 15);
  EXPECT_EQ(m.Totals.Errors, 0);
  EXPECT_TRUE(m.Totals.CallsDetail.empty());
  EXPECT_TRUE(m.APCActive);
  // Rounding cannot break this, as each stage's time is rounded down before they are added.
  EXPECT_GE(m.Totals.WallMS, m.Stages.at("outline").WallMS + detailed.WallMS + m.Stages.at("keywords").WallMS)
      << "the whole run's time";
  EXPECT_GE(m.Totals.WallMS, 100);
  EXPECT_LE(m.Totals.WallMS, got->ElapsedMs);
}

TEST_F(SummaryPipelineRun, AnEmptyOutlineFallsBackToOneWholeDocumentSection) {
  stages_->script = [](const std::string& stage, int) {
    // Decodes without an error but holds nothing, so it is validateStageOutput that refuses it,
    // not the call.
    if (stage == "outline") return Reply{.object = base::Json::parse(R"({"one_liner":" ","tldr":[],"outline":[]})")};
    return CleanAnswer(stage);
  };
  auto got = Run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(events_.Steps(), ElementsAre("start outline", "error outline outline result is empty fallback=1",
                                           "start detailed", "done detailed", "start keywords", "done keywords",
                                           "start citations", "done citations", "final", "done"));
  // The outline is asked twice because one retry means two attempts, and the same empty reply is
  // refused both times.
  EXPECT_THAT(stages_->Stages(), ElementsAre("outline", "outline", "detailed-0", "keywords"));
  // General and standard are what an empty style and length turn into, and the title is the
  // service's own text for a document without an outline.
  EXPECT_EQ(stages_->Prompt("detailed-0"),
            sectionUserPrompt("# 文档\n\n正文", {"The whole document", "", 0}, "general", "standard"));
  EXPECT_EQ(got->OneLiner, "No one-line summary was written.") << "a finished run, not one still writing";
  EXPECT_TRUE(got->Tldr.empty());
  EXPECT_TRUE(got->Outline.empty());
  ASSERT_EQ(got->Detailed.size(), 1u);
  EXPECT_EQ(got->Detailed[0].Anchor, "sec-1");
  const StageMetrics& outline = got->Metrics->Stages.at("outline");
  EXPECT_EQ(outline.Calls, 0);
  EXPECT_EQ(outline.InputTokens, 0) << "a failed stage counts no call, however many attempts ran";
  EXPECT_EQ(outline.Errors, 1);
  EXPECT_EQ(got->Metrics->Totals.Errors, 1);
}

// When the model writes only the gist, all the rest of the summary holds is
// what the service wrote itself: in the page's language, and finished.
TEST_F(SummaryPipelineRun, ItsOwnTextsAreInTheLanguageAsked) {
  stages_->script = [](const std::string& stage, int) {
    // The TL;DR alone gets this reply accepted. The outline step is therefore done, not failed,
    // and the missing one-liner and outline are filled with the service's own texts.
    if (stage == "outline") return Reply{.object = base::Json::parse(R"({"one_liner":" ","tldr":["Leaves."]})")};
    // With the section call failing, its heading is the entry's title, which is the text under
    // test. The run still succeeds because the outline did.
    return Reply{.error = "model down"};
  };
  const struct {
    std::string language;
    bool chinese;
    std::string one_liner, whole;
  } cases[] = {
      {"", false, "No one-line summary was written.", "The whole document"},
      {"en-US", false, "No one-line summary was written.", "The whole document"},
      {"fr", false, "No one-line summary was written.", "The whole document"},
      {" ZH-cn ", true, "未写出一句话总结。", "全文摘要"},
      {"zh", true, "未写出一句话总结。", "全文摘要"},
  };
  for (const auto& c : cases) {
    auto got = Run({1, 1}, {.Markdown = "# Tea\n\nLeaves.", .Language = c.language});
    ASSERT_TRUE(got) << c.language << ": " << got.error().message();
    EXPECT_EQ(got->OneLiner, c.one_liner) << c.language;
    ASSERT_EQ(got->Detailed.size(), 1u) << c.language;
    EXPECT_EQ(got->Detailed[0].Heading, c.whole) << c.language;
    EXPECT_TRUE(isFixedOneLiner(got->OneLiner)) << c.language;
    EXPECT_TRUE(isWholeDocumentTitle(got->Detailed[0].Heading)) << c.language;
    const std::string all = base::EncodeJSON(base::OrderedJson(*got));
    // The document and the TL;DR are English, so a CJK character anywhere in the encoded response
    // can only come from a text the service added.
    EXPECT_EQ(testutil::HasCJK(all), c.chinese) << c.language << ": " << all;
  }
  EXPECT_TRUE(isFixedOneLiner(" 文档摘要生成中 ")) << "what earlier runs stored";
  // The start of the fixed sentence is not enough; the whole text has to match.
  EXPECT_FALSE(isFixedOneLiner("No one-line summary"));
  EXPECT_FALSE(isWholeDocumentTitle("全文"));
}

// A stage that produced nothing is shown failed with its reason, never done
// with an empty document; a model that wrote nothing at all fails the run.
TEST_F(SummaryPipelineRun, AStageThatProducedNothingIsShownFailedWithItsReason) {
  const struct {
    std::string what;
    // Takes no attempt number, so a retry gets the same answer and each failure lasts through all
    // attempts.
    std::function<Reply(const std::string&)> answer;
    std::vector<std::string> steps;
    std::string failure;  // of the run; "" when it ends with a summary
  } cases[] = {
      {"every section's call fails",
       [](const std::string& stage) { return stage.starts_with("detailed") ? Reply{.error = "cut off"} : CleanAnswer(stage); },
       {"start outline", "done outline", "start detailed", "data detailed", "data detailed", "data detailed",
        "error detailed cut off fallback=0", "start keywords", "done keywords", "start citations", "done citations",
        "final", "done"},
       ""},
      {"every section comes back without a body",
       [](const std::string& stage) {
         // The call itself succeeds here and the blank body is refused afterwards, so the reported
         // reason is the validation's.
         return stage.starts_with("detailed") ? Reply{.object = {{"heading", "h"}, {"body", " "}}} : CleanAnswer(stage);
       },
       {"start outline", "done outline", "start detailed", "data detailed", "data detailed", "data detailed",
        "error detailed section result is empty fallback=0", "start keywords", "done keywords", "start citations",
        "done citations", "final", "done"},
       ""},
      {"the model answers nothing at all", [](const std::string&) { return Reply{.error = "summary json parse failed"}; },
       {"start outline", "error outline summary json parse failed fallback=1", "start detailed", "data detailed",
        "error detailed summary json parse failed fallback=0"},
       "the model wrote no summary: summary json parse failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stages_->script = [&](const std::string& stage, int) { return c.answer(stage); };
    // A log for each case, as the fixture's would still hold the events of the case before.
    testutil::EventLog events;
    auto got = service_.RunPipeline(base::Context(), stages_, &events, {1, 1},
                                    {.Markdown = "# 文档\n\n正文", .ModelName = "tiny"});
    // The last case shows one failed section where the others show three: its outline failed too,
    // so only the whole-document entry was left to write.
    EXPECT_EQ(events.Steps(), c.steps);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // One error for each section, although each was tried twice.
      EXPECT_EQ(got->Metrics->Stages.at("detailed").Errors, 3);
    } else {
      // After the failed detailed step the events just stop: there is no keywords step, no final
      // and no done.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.failure);
    }
  }
}

// Three workers run at once, but only one section fails, so there is a single data event and the
// order of steps is still fixed.
TEST_F(SummaryPipelineRun, AFailedSectionKeepsItsPlace) {
  stages_->script = [](const std::string& stage, int) {
    if (stage == "detailed-1") return Reply{.error = "boom"};
    Reply r = CleanAnswer(stage);
    // Removes the one citation in the script, which is what makes the citations event null further
    // down.
    if (stage == "detailed-0") r.object.erase("citations");
    return r;
  };
  auto got = Run({3, 1});
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<std::string> events = events_.Events();
  EXPECT_THAT(events_.Steps(), ElementsAre("start outline", "done outline", "start detailed", "data detailed",
                                           "done detailed", "start keywords", "done keywords", "start citations",
                                           "done citations", "final", "done"));
  EXPECT_EQ(events[3], R"(data detailed {"index":1,"error":"boom"})");
  EXPECT_EQ(events[8], "done citations null") << "no citation anywhere is no list";

  ASSERT_EQ(got->Detailed.size(), 3u);
  EXPECT_EQ(got->Detailed[0].Anchor, "sec-1");
  EXPECT_EQ(got->Detailed[1].Anchor, "sec-2");
  // The title from the outline, as no reply came to bring a heading.
  EXPECT_EQ(got->Detailed[1].Heading, "第二章");
  EXPECT_EQ(got->Detailed[1].Body, "");
  EXPECT_EQ(got->Detailed[2].Anchor, "sec-3");
  EXPECT_TRUE(got->Citations.empty());
  const SummaryMetrics& m = *got->Metrics;
  EXPECT_EQ(m.Stages.at("detailed").Calls, 2);
  EXPECT_EQ(m.Stages.at("detailed").Errors, 1);
  // Two details for three sections: the failed one is left out, so position 1 here is the third
  // section, labelled by number for its blank title.
  ASSERT_EQ(m.Stages.at("detailed").CallsDetail.size(), 2u);
  EXPECT_EQ(m.Stages.at("detailed").CallsDetail[1].Label, "section-3");
  EXPECT_EQ(m.Totals.Errors, 1);
  // The outline, two of the three sections and the keywords.
  EXPECT_EQ(m.Totals.Calls, 4);
}

TEST_F(SummaryPipelineRun, FailedKeywordsFallBackToNone) {
  stages_->script = [](const std::string& stage, int) {
    // Valid JSON whose term is a number, so the failure comes from decoding the record and not
    // from parsing the text.
    if (stage == "keywords") return Reply{.object = base::Json::parse(R"({"keywords":[{"term":1}]})")};
    return CleanAnswer(stage);
  };
  auto got = Run();
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<std::string> events = events_.Events();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[4], "start keywords");
  EXPECT_THAT(events[5], ::testing::StartsWith("error keywords summary json parse failed: "));
  EXPECT_THAT(events[5], ::testing::EndsWith(" fallback=1")) << "a term of the wrong type fails the call";
  EXPECT_EQ(events[6], "start citations");
  EXPECT_TRUE(got->Keywords.empty());
  // An empty list in the response is written as an array, where the citations event writes null.
  EXPECT_EQ(base::OrderedJson(*got)["keywords"], base::OrderedJson::array());
  EXPECT_EQ(got->Metrics->Stages.at("keywords").Errors, 1);
  EXPECT_EQ(got->Metrics->Stages.at("keywords").Calls, 0);
}

TEST_F(SummaryPipelineRun, RequestsAreNormalisedOrRefusedBeforeAnyEvent) {
  // Style names are matched exactly: a capital letter or a leading space is enough to end up with
  // general.
  for (const char* style : {"Study", " study"}) {
    auto got = Run({1, 1}, {.Style = style, .Length = ""});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Style, "general") << style;
    EXPECT_EQ(stages_->Prompt("outline"), outlineUserPrompt("# 文档\n\n正文", "", "general", "standard")) << style;
  }

  testutil::EventLog quiet;
  auto blank =
      service_.RunPipeline(base::Context(), stages_, &quiet, {1, 1}, {.Markdown = " \n\t \n", .ModelName = "tiny"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "markdown content is empty");
  // Without a model name the service is asked for one, and this service has no manager to ask.
  auto unchosen = service_.RunPipeline(base::Context(), stages_, &quiet, {1, 1}, {.Markdown = "text"});
  ASSERT_FALSE(unchosen);
  EXPECT_EQ(unchosen.error().message(), "inference manager is not configured");
  // Has to come before the run without a caller, which writes its events to the same log.
  EXPECT_TRUE(quiet.Events().empty());

  // Without a caller every stage fails at once, and so does the run, with the reason.
  auto nil = service_.RunPipeline(base::Context(), nullptr, &quiet, {1, 1}, {.Markdown = "text", .ModelName = "m"});
  // No call can succeed without a caller, so the outline and the single fallback section both
  // fail, which is the one case where a run fails after its events have begun.
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "the model wrote no summary: json client is nil");
  EXPECT_THAT(quiet.Events(), ::testing::Contains("error outline json client is nil fallback=1"));
  EXPECT_THAT(quiet.Events(), ::testing::Contains("error detailed json client is nil fallback=0"));
}

// Sees the limits from outside: the attempts by counting how often one failing stage is asked, the
// parallelism by the most calls that were ever in flight together.
TEST_F(SummaryPipelineRun, RetriesAndParallelismAreClamped) {
  struct RetryCase {
    int retries;
    std::size_t attempts;
  };
  // Zero retries still give two attempts, the same as one retry does in the other tests; ten
  // retries stop at five attempts.
  for (const RetryCase c : {RetryCase{0, 2}, RetryCase{10, 5}}) {
    auto stages = std::make_shared<ScriptedStages>();
    stages->script = [](const std::string& stage, int) {
      // Failed keywords do not fail the run, so a persistent failure here can be counted on a run
      // that succeeds.
      if (stage == "keywords") return Reply{.error = "down"};
      return CleanAnswer(stage);
    };
    ASSERT_TRUE(
        service_.RunPipeline(base::Context(), stages, nullptr, {1, c.retries}, {.Markdown = "text", .ModelName = "m"}));
    const auto asked = stages->Stages();
    EXPECT_EQ(static_cast<std::size_t>(std::count(asked.begin(), asked.end(), "keywords")), c.attempts)
        << "Retries " << c.retries;
  }

  struct ParallelCase {
    int configured;
    int peak;
  };
  // Zero gives three calls at once, a hundred is cut to eight, and one, already within bounds,
  // stays one.
  for (const ParallelCase c : {ParallelCase{0, 3}, ParallelCase{100, 8}, ParallelCase{1, 1}}) {
    base::Json outline = {{"one_liner", "x"}, {"outline", base::Json::array()}};
    // Twelve entries are more than the highest limit of eight, so it is the limit that sets the
    // peak and not the number of sections.
    for (int i = 0; i < 12; ++i) outline["outline"].push_back({{"title", "章" + std::to_string(i)}});
    auto stages = std::make_shared<ScriptedStages>();
    const int want = c.peak;
    stages->script = [&](const std::string& stage, int) {
      if (stage == "outline") return Reply{.object = outline};
      // Each section waits until as many calls run as may, so the peak shows the limit.
      Reply r = CleanAnswer(stage);
      // Under a lower limit the calls would wait in vain for the 20 s and the peak would fall
      // short. Twelve sections leave enough calls for a higher one to overshoot.
      if (stage.starts_with("detailed-")) r.wait_for_in_flight = want;
      return r;
    };
    testutil::EventLog log;
    auto got =
        service_.RunPipeline(base::Context(), stages, &log, {c.configured, 1}, {.Markdown = "text", .ModelName = "m"});
    ASSERT_TRUE(got);
    EXPECT_EQ(stages->Peak(), c.peak) << "MaxDetailedParallel " << c.configured;
    EXPECT_EQ(got->Metrics->Stages.at("detailed").Calls, 12);
    EXPECT_THAT(log.Events(), ::testing::Not(::testing::Contains("OVERLAP")));
  }
}

// The threads of this process now.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  // Linux keeps one directory here for each thread of the process, so the entries are counted and
  // their names are not needed.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An outline far longer than any document needs, as a model may return it:
// the stage asks for a bounded number of sections, the rest folded into the
// last, on no more threads than calls may run at once.
TEST_F(SummaryPipelineRun, AHugeOutlineIsFoldedAndRunOnTheWorkers) {
  struct Case {
    int entries;
    std::size_t sections;
    std::string last_title;
  };
  // 32 entries are just within the bound and stay as they are; the 33rd is the first to be folded,
  // its title joined to that of entry 31.
  const Case cases[] = {
      {32, 32, "章31"},
      {33, 32, "章31; 章32"},
      {2000, 32, ""},  // checked by its parts below
  };
  for (const Case& c : cases) {
    base::Json outline = {{"one_liner", "x"}, {"outline", base::Json::array()}};
    for (int i = 0; i < c.entries; ++i) outline["outline"].push_back({{"title", "章" + std::to_string(i)}});
    auto stages = std::make_shared<ScriptedStages>();
    std::mutex mu;
    std::size_t most_threads = 0;
    stages->script = [&](const std::string& stage, int) {
      if (stage == "outline") return Reply{.object = outline};
      // Two workers can be in this script at once, and both update the maximum.
      std::lock_guard lock(mu);
      most_threads = std::max(most_threads, ProcessThreads());
      return CleanAnswer(stage);
    };
    // Taken just before the run, so threads that already exist are not held against it.
    const std::size_t idle = ProcessThreads();
    auto got = service_.RunPipeline(base::Context(), stages, nullptr, {2, 1},
                                    {.Markdown = "text", .Style = "study", .Length = "brief", .ModelName = "m"});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Outline.size(), static_cast<std::size_t>(c.entries)) << "the outline itself stays whole";
    ASSERT_EQ(got->Detailed.size(), c.sections) << c.entries;
    EXPECT_EQ(got->Metrics->Stages.at("detailed").Calls, static_cast<int>(c.sections));
    // Two calls at once means two workers, so at most two more threads than before, for 2000
    // entries as for 32.
    EXPECT_LE(most_threads, idle + 2) << c.entries << " entries, two at once";
    // Index 31 is the last section kept, and its prompt carries the folded titles.
    const std::string last = stages->Prompt("detailed-31");
    if (!c.last_title.empty()) {
      EXPECT_EQ(last, sectionUserPrompt("text", {c.last_title, "", 0}, "study", "brief")) << c.entries;
    } else {
      EXPECT_THAT(last, HasSubstr("章31; 章32; 章33"));
      EXPECT_THAT(last, HasSubstr("; 章1999"));
    }
  }
}

TEST_F(SummaryPipelineRun, ARetryNeverShowsFieldsOfAnEarlierReply) {
  stages_->script = [](const std::string& stage, int nth) {
    if (stage == "outline" && nth == 1) {
      // Fills the one-liner and the TL;DR and then fails. The second reply brings only an outline,
      // so a record used twice would still show the old texts.
      return Reply{.object = base::Json::parse(R"({"one_liner":"旧","tldr":["旧"]})"), .error = "cut off"};
    }
    if (stage == "outline") return Reply{.object = base::Json::parse(R"({"outline":[{"title":"新"}]})")};
    if (stage == "detailed-0" && nth == 1) {
      // Here decoding itself fails, on a page given as text. The heading and body stand beside it
      // in the same reply, and none of it may show up later.
      return Reply{.object = base::Json::parse(R"({"heading":"旧","body":"旧","citations":[{"page":"二"}]})")};
    }
    // Has no heading, so an empty heading in the result proves that the old one is gone.
    if (stage == "detailed-0") return Reply{.object = base::Json::parse(R"({"body":"新"})")};
    return CleanAnswer(stage);
  };
  auto got = Run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OneLiner, "No one-line summary was written.") << "not the earlier reply's";
  EXPECT_TRUE(got->Tldr.empty());
  ASSERT_EQ(got->Outline.size(), 1u);
  EXPECT_EQ(got->Outline[0].Title, "新");
  ASSERT_EQ(got->Detailed.size(), 1u);
  EXPECT_EQ(got->Detailed[0].Heading, "") << "a page given as text failed the first reply";
  EXPECT_EQ(got->Detailed[0].Body, "新");
  EXPECT_TRUE(got->Detailed[0].Citations.empty());
}

// One section at a time means that the cancel finds one call in progress and two entries still
// unclaimed. It shows how each kind ends and that the later steps still run.
TEST_F(SummaryPipelineRun, CancellingMidStageStillEndsTheRun) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  stages_->script = [](const std::string& stage, int nth) {
    Reply r = CleanAnswer(stage);
    // Whichever section gets the one place first holds it until the cancel.
    if (stage.starts_with("detailed-") && nth == 1) r.wait_for_cancel = true;
    return r;
  };
  std::optional<base::Result<SummaryResponse>> got;
  // The run blocks inside the held section, so it needs its own thread while this one cancels. got
  // is read only after the join.
  std::jthread run([&] { got = Run({1, 1}, {}, ctx); });
  // Two recorded calls mean that the outline has been answered and the first section has begun, so
  // the cancel lands in the middle of the detailed stage.
  ASSERT_TRUE(testkit::Eventually([&] { return stages_->Stages().size() == 2; }, 30s));
  cancel();
  run.join();

  ASSERT_TRUE(got && *got) << "a cancelled run still returns its response";
  const SummaryResponse& resp = **got;
  const std::vector<std::string> asked = stages_->Stages();
  ASSERT_EQ(asked.size(), 5u) << "sections still waiting end without a call";
  const std::string section = asked[1];
  // The section and the keywords each appear twice because retries are still made after the
  // cancel, and each fails on the ended context.
  EXPECT_THAT(asked, ElementsAre("outline", section, section, "keywords", "keywords"));
  const std::vector<std::string> events = events_.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(events.end() - 4, events.end()),
              ElementsAre("start citations", "done citations null", "final", "done"));
  const std::string index = section.substr(std::string("detailed-").size());
  // Only the section that was in progress reports an error; which one it was is taken from the
  // stage name.
  EXPECT_THAT(events, ::testing::Contains(::testing::StartsWith(R"(data detailed {"index":)" + index + ",")));
  ASSERT_EQ(resp.Detailed.size(), 3u);
  // All three have anchors though only one was tried: the stage gives the unclaimed ones theirs at
  // its end.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(resp.Detailed[i].Anchor, "sec-" + std::to_string(i + 1));
    EXPECT_EQ(resp.Detailed[i].Body, "");
  }
  EXPECT_EQ(resp.Metrics->Stages.at("detailed").Errors, 1) << "the waiting sections are no failed calls";
  EXPECT_EQ(resp.Metrics->Stages.at("keywords").Errors, 1);
}

TEST(SummaryPipelineMetrics, OneStageAndTheTotals) {
  const CallMetrics call{.InputTokens = 7, .OutputTokens = 3, .CachedTokens = 0, .PromptMS = 1.5, .PredictedMS = 2};
  // One nanosecond short of 3 ms, where rounding to the nearest would give 3.
  const StageMetrics ok = singleStageMetrics(call, 2'999'999ns, base::Ok());
  EXPECT_EQ(ok.WallMS, 2) << "truncated";
  EXPECT_EQ(ok.Calls, 1);
  EXPECT_EQ(ok.InputTokens, 7);
  // The same call with real numbers is passed with an error, to show that its tokens are dropped
  // and not counted.
  const StageMetrics failed = singleStageMetrics(call, 5ms, base::Err("x"));
  EXPECT_EQ(failed.Errors, 1);
  EXPECT_EQ(failed.Calls, 0);
  EXPECT_EQ(failed.InputTokens, 0);

  SummaryMetrics m;
  m.Stages["outline"] = ok;
  // A key outside the three stages; were it counted, the total would be 2.
  m.Stages["other"] = ok;
  addStageTotals(m);
  EXPECT_EQ(m.Totals.Calls, 1) << "only the three stage keys count";
  EXPECT_FALSE(m.APCActive) << "no cached tokens";
}

// The whole road: each stage's reply chosen by its task's text in the prompt.
class SummaryPipelineOverFakeEngine : public testutil::FakeEngineBehindLocalAPI {};

TEST_F(SummaryPipelineOverFakeEngine, StagesThroughTheJSONClientAndOurLocalAPI) {
  // Replies are matched by text in the prompt and not by order of arrival, so two sections asked
  // at once each get their own. The reply for the first section has words before its JSON, and the
  // one for the second has no JSON at all.
  const base::Json replies = base::Json::array({
      {{"when", "【目录与概要】"},
       {"reply", R"({"one_liner":"一句话","tldr":["要点"],"outline":[{"title":"甲章"},{"title":"乙章"}]})"}},
      {{"when", "只针对【甲章】"},
       {"reply", R"(好的：{"heading":"甲","body":"甲的内容","citations":[{"snippet":"甲原文"}]})"}},
      {{"when", "只针对【乙章】"}, {"reply", "没有 JSON"}},
      {{"when", "【关键词】"}, {"reply", R"({"keywords":[{"term":"甲","anchor":"sec-1"}]})"}},
  });
  Build({{"replies", replies}});
  auto client = std::make_shared<SummaryJSONClient>(llama_.mgr(), config_, nullptr);
  SummaryService service("", nullptr, config_, llama_.mgr(), client, PipelineConfig{2, 1});
  testutil::EventLog events;
  // Bounds the whole run, so an engine that stops answering fails the test and does not hang it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 180s);
  auto got = service.SummarizeStream(ctx, &events, {.Markdown = "# 文档\n\n甲章与乙章。", .ModelName = "tiny"});
  ASSERT_TRUE(got) << got.error().message();

  EXPECT_THAT(events.Steps(),
              ElementsAre("start outline", "done outline", "start detailed", "data detailed", "done detailed",
                          "start keywords", "done keywords", "start citations", "done citations", "final", "done"));
  EXPECT_EQ(got->OneLiner, "一句话");
  ASSERT_EQ(got->Detailed.size(), 2u);
  EXPECT_EQ(got->Detailed[0].Body, "甲的内容");
  // The title from the outline, as neither attempt at this section gave a usable reply.
  EXPECT_EQ(got->Detailed[1].Heading, "乙章");
  ASSERT_EQ(got->Citations.size(), 1u);
  EXPECT_EQ(got->Citations[0].Anchor, "sec-1");
  ASSERT_EQ(got->Keywords.size(), 1u);
  EXPECT_EQ(EngineRequests().size(), 5u) << "outline, two sections (the second twice), keywords";
  const SummaryMetrics& m = *got->Metrics;
  // The outline, the first section and the keywords. The second section's two attempts count as
  // one error and as no call.
  EXPECT_EQ(m.Totals.Calls, 3);
  EXPECT_EQ(m.Totals.Errors, 1);
  EXPECT_GT(m.Totals.InputTokens, 0);
  EXPECT_GT(m.Stages.at("detailed").PromptMS, 0) << "the server's timings";
  ASSERT_EQ(m.Stages.at("detailed").CallsDetail.size(), 1u);
  EXPECT_EQ(m.Stages.at("detailed").CallsDetail[0].Label, "甲章");
  EXPECT_FALSE(m.APCActive) << "the fake reports no cached tokens";
}

// The person keeps a longest answer of 24 tokens for the model: it bounds
// their chats, not the stage calls, which set their own bound, so a summary
// of answers far longer than 24 tokens still completes.
TEST_F(SummaryPipelineOverFakeEngine, TheLaunchLongestAnswerLeavesTheStageCallsTheirOwnBound) {
  std::string long_words;
  for (int i = 0; i < 40; ++i) long_words += "word" + std::to_string(i) + " ";
  // Drops the last space, so trimming on the way could not make the texts compared below differ.
  long_words.pop_back();
  const base::Json replies = base::Json::array({
      {{"when", "【目录与概要】"},
       {"reply", base::Json{{"one_liner", long_words}, {"tldr", {long_words}}, {"outline", {{{"title", "甲章"}}}}}.dump()}},
      {{"when", "只针对【甲章】"}, {"reply", base::Json{{"heading", "甲"}, {"body", long_words}}.dump()}},
      {{"when", "【关键词】"}, {"reply", base::Json{{"keywords", {{{"term", long_words}, {"anchor", "sec-1"}}}}}.dump()}},
  });
  Build({{"replies", replies}});
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->MaxTokens = 24;
  opts.Options = chat;
  // Launched before the first stage call, so the summary meets a model that already carries the
  // limit of 24.
  auto launched = llama_.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(launched) << launched.error().message();

  auto client = std::make_shared<SummaryJSONClient>(llama_.mgr(), config_, nullptr);
  SummaryService service("", nullptr, config_, llama_.mgr(), client, PipelineConfig{1, 1});
  testutil::EventLog events;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 180s);
  auto got = service.SummarizeStream(ctx, &events, {.Markdown = "# 文档\n\n甲章。", .ModelName = "tiny"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(events.Steps(), ElementsAre("start outline", "done outline", "start detailed", "done detailed",
                                          "start keywords", "done keywords", "start citations", "done citations",
                                          "final", "done"));
  // Equal to the last word, so the answer was not cut short.
  EXPECT_EQ(got->OneLiner, long_words);
  ASSERT_EQ(got->Detailed.size(), 1u);
  EXPECT_EQ(got->Detailed[0].Body, long_words);
  const std::int64_t context = launched->ContextSize;
  for (const nlohmann::json& sent : EngineRequests()) {
    // The bound sent is 2048, or the context size when that is smaller: a context of 1024 would
    // give 1024. A context of 0 sets no bound, so 2048 is expected then. The launch limit of 24
    // appears in no request.
    EXPECT_EQ(sent["max_tokens"], context > 0 ? std::min<std::int64_t>(2048, context) : 2048) << sent.dump();
  }
}

}  // namespace
}  // namespace brindell::service::summary
