#include "service/work/jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/error/invalid_request.h"
#include "service/work/cron/service.h"
#include "service/work/jobs/test_util.h"
#include "shell/bridge/services.h"

namespace brindell::service::work::jobs {
namespace {

using cron::Job;

// A job service over a real one, counting leases taken and released.
struct JobsFixture {
  CronFixture f;
  std::shared_ptr<cron::Service> svc;
  std::atomic<int> taken{0};
  std::atomic<int> released{0};
  bool withRunner = true;
  std::string user = "local-1000";

  JobsFixture() { svc = f.Make(); }
  ~JobsFixture() {
    if (svc) (void)svc->Close();
  }

  WorkJobService Page() {
    return WorkJobService([this]() -> base::Result<WorkJobLease> {
      if (!withRunner) return base::Err("Work service is unavailable");
      ++taken;
      return WorkJobLease{svc, user, [this] { ++released; }};
    });
  }

  static WorkJobInput Every(std::string every, std::string name = "daily report") {
    WorkJobInput in;
    in.Name = std::move(name);
    in.Message = "Write the daily report";
    in.Kind = "every";
    in.Every = std::move(every);
    return in;
  }
};

TEST(WorkJobServiceTest, WithoutARunnerOrJobServiceEveryMethodSaysSo) {
  JobsFixture j;
  j.withRunner = false;
  WorkJobService page = j.Page();
  EXPECT_EQ(page.ListWorkJobs({}).error().message(), "Work service is unavailable");
  j.withRunner = true;
  std::shared_ptr<cron::Service> kept = j.svc;
  j.svc = nullptr;
  EXPECT_EQ(page.ListWorkJobs({}).error().message(), kWorkJobsUnavailable);
  auto created = page.CreateWorkJob({}, JobsFixture::Every("1h"));
  EXPECT_EQ(created.error().message(), kWorkJobsUnavailable);
  // The program's state, not the page's mistake.
  EXPECT_TRUE(base::Is(created.error(), base::kUnavailableCode));
  EXPECT_TRUE(base::Is(created.error(), kErrWorkJobsUnavailable));
  EXPECT_EQ(base::ClientFaultStatus(created.error()), 0);
  EXPECT_EQ(page.RunWorkJobNow({}, "x").error().message(), kWorkJobsUnavailable);
  EXPECT_EQ(page.RemoveWorkJob({}, "x").error().message(), kWorkJobsUnavailable);
  // A lease without a job service is still let go.
  EXPECT_EQ(j.taken, 4);
  EXPECT_EQ(j.released, 4);
  j.svc = kept;
}

TEST(WorkJobServiceTest, ACreatedJobIsTheUsersHeadlessAndListedWithItsNextRun) {
  JobsFixture j;
  WorkJobService page = j.Page();
  WorkJobInput in = JobsFixture::Every(" 24h ");
  in.CronExpr = "0 9 * * *";  // left over from the form's other kind
  in.At = "2026-03-02T09:00:00Z";
  auto job = page.CreateWorkJob({}, in);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->UserID, "local-1000");
  EXPECT_TRUE(job->Enabled);
  EXPECT_EQ(job->Schedule, (cron::Schedule{.Kind = "every", .Every = "24h"}));
  EXPECT_TRUE(job->Delivery.Channel.empty() && job->Delivery.Target.empty());
  ASSERT_TRUE(job->NextRunAt);
  EXPECT_EQ(*job->NextRunAt, j.f.Now().Add(24h));

  // A cron job keeps its zone; an "at" job its time.
  WorkJobInput at;
  at.Message = "remind me";
  at.Kind = "at";
  at.At = "2026-03-02T09:00:00+08:00";
  at.Every = "1h";
  auto once = page.CreateWorkJob({}, at);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_EQ(once->Schedule, (cron::Schedule{.Kind = "at", .At = "2026-03-02T09:00:00+08:00"}));
  WorkJobInput daily;
  daily.Message = "morning news";
  daily.Kind = "Cron";
  daily.CronExpr = "0 9 * * *";
  daily.Timezone = "Asia/Shanghai";
  auto cronJob = page.CreateWorkJob({}, daily);
  ASSERT_TRUE(cronJob) << cronJob.error().message();
  EXPECT_EQ(*cronJob->NextRunAt, T("2026-03-02T01:00:00Z"));

  // Another user's jobs are not the page's.
  Job foreign = CronFixture::ForeignJob();
  ASSERT_TRUE(j.svc->Add(foreign));
  auto listed = page.ListWorkJobs({});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (const Job& l : *listed) EXPECT_EQ(l.UserID, "local-1000");
  EXPECT_EQ(j.taken, j.released);
}

// A form the job service cannot keep is the page's mistake (400), naming the
// form's field and carrying a code of its own for the page's words.
TEST(WorkJobServiceTest, BadFormsAreRefusedNamingTheFieldAndStoreNothing) {
  JobsFixture j;
  WorkJobService page = j.Page();
  auto with = [](auto edit) {
    WorkJobInput in = JobsFixture::Every("1h");
    edit(in);
    return in;
  };
  auto kind = [](std::string k, std::string WorkJobInput::*field, std::string value) {
    WorkJobInput in = JobsFixture::Every("");
    in.Kind = std::move(k);
    in.*field = std::move(value);
    return in;
  };
  struct Case {
    const char* what;
    WorkJobInput in;
    std::string_view code;
    std::string field;  // the message begins: field "<field>": <error>
    std::string error;
  };
  const Case cases[] = {
      {"blank message", with([](WorkJobInput& in) { in.Message = "  "; }), cron::kErrMessageRequired, "message",
       "cron: message is required"},
      {"interval without unit", with([](WorkJobInput& in) { in.Every = "5"; }), cron::kErrEveryInvalid, "every",
       "cron: invalid every interval"},
      {"interval of no unit", kind("every", &WorkJobInput::Every, "10x"), cron::kErrEveryInvalid, "every",
       R"(cron: invalid every interval: time: invalid duration "10x")"},
      {"negative interval", kind("every", &WorkJobInput::Every, "-1h"), cron::kErrEveryInvalid, "every",
       "cron: every interval must be positive"},
      {"no interval", with([](WorkJobInput& in) { in.Every = ""; }), cron::kErrEveryInvalid, "every",
       "cron: every interval is required"},
      {"unknown kind", with([](WorkJobInput& in) { in.Kind = "weekly"; }), cron::kErrScheduleKind, "kind",
       "cron: unsupported schedule kind: weekly"},
      {"bogus kind", kind("bogus", &WorkJobInput::Every, "1h"), cron::kErrScheduleKind, "kind",
       "cron: unsupported schedule kind: bogus"},
      {"no kind", kind("", &WorkJobInput::Every, "1h"), cron::kErrScheduleKind, "kind",
       "cron: unsupported schedule kind"},
      {"bad zone", with([](WorkJobInput& in) {
         in.Kind = "cron";
         in.CronExpr = "0 9 * * *";
         in.Timezone = "Mars/Olympus";
       }),
       cron::kErrTimezoneInvalid, "timezone", "cron: invalid timezone"},
      {"four cron fields", kind("cron", &WorkJobInput::CronExpr, "0 9 * *"), cron::kErrCronInvalid, "cron_expr",
       "cron: expected 5 or 6 cron fields, got 4"},
      {"words for a cron", kind("cron", &WorkJobInput::CronExpr, "not a cron"), cron::kErrCronInvalid, "cron_expr",
       "cron: expected 5 or 6 cron fields, got 3"},
      {"minute out of range", kind("cron", &WorkJobInput::CronExpr, "61 9 * * *"), cron::kErrCronInvalid,
       "cron_expr", "cron: invalid cron expression"},
      {"no cron", kind("cron", &WorkJobInput::CronExpr, " "), cron::kErrCronInvalid, "cron_expr",
       "cron: cron expression is required"},
      {"time without zone", kind("at", &WorkJobInput::At, "2026-03-02T09:00"), cron::kErrAtInvalid, "at",
       "cron: invalid at schedule"},
      {"a word for a time", kind("at", &WorkJobInput::At, "yesterday"), cron::kErrAtInvalid, "at",
       "cron: invalid at schedule"},
      {"no time", kind("at", &WorkJobInput::At, ""), cron::kErrAtInvalid, "at", "cron: at schedule is required"},
  };
  for (const Case& c : cases) {
    auto job = page.CreateWorkJob({}, c.in);
    ASSERT_FALSE(job) << c.what;
    const base::Error& err = job.error();
    EXPECT_EQ(base::ClientFaultStatus(err), 400) << c.what;
    EXPECT_TRUE(base::Is(err, c.code)) << c.what;
    const std::string head = "field \"" + c.field + "\": " + c.error;
    EXPECT_EQ(err.message().rfind(head, 0), 0u) << c.what << ": " << err.message();
  }

  // A text past its size is refused before the job service is asked.
  const std::pair<WorkJobInput, std::string> too_long[] = {
      {with([](WorkJobInput& in) { in.Name = std::string(kMaxJobNameBytes + 1, 'n'); }),
       "job name is too long (at most 256 bytes)"},
      {with([](WorkJobInput& in) { in.Message = std::string(kMaxJobMessageBytes + 1, 'm'); }),
       "job message is too long"},
      {with([](WorkJobInput& in) { in.Every = std::string(kMaxJobScheduleBytes + 1, '1'); }),
       "job interval is too long"},
  };
  for (const auto& [in, error] : too_long) {
    auto job = page.CreateWorkJob({}, in);
    ASSERT_FALSE(job) << error;
    EXPECT_EQ(base::ClientFaultStatus(job.error()), 400) << error;
    EXPECT_TRUE(base::Is(job.error(), kErrJobFieldTooLong)) << error;
    EXPECT_EQ(job.error().message().rfind(error, 0), 0u) << job.error().message();
  }
  EXPECT_TRUE(page.ListWorkJobs({})->empty());
}

TEST(WorkJobServiceTest, PauseResumeRunNowAndDelete) {
  JobsFixture j;
  j.f.model->ThenText("the report is written").ThenText("written again");
  WorkJobService page = j.Page();
  auto job = page.CreateWorkJob({}, JobsFixture::Every("1h"));
  ASSERT_TRUE(job);

  auto paused = page.SetWorkJobEnabled({}, " " + job->ID + " ", false);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_FALSE(paused->Enabled);
  EXPECT_FALSE(paused->NextRunAt);

  // A paused job runs by hand and stays paused; its result is kept.
  auto started = page.RunWorkJobNow({}, job->ID);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->LastStatus, cron::kStatusRunning);
  ASSERT_TRUE(WaitJob(*j.svc, job->ID, [](const Job& x) { return x.LastStatus == cron::kStatusSucceeded; }));
  Job ran = *j.svc->Get(job->ID);
  EXPECT_EQ(ran.LastOutput, "the report is written");
  EXPECT_TRUE(ran.LastRunAt);
  EXPECT_FALSE(ran.Enabled);

  // Resumed, its next run is counted from now.
  j.f.Advance(10min);
  auto resumed = page.SetWorkJobEnabled({}, job->ID, true);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->Enabled);
  EXPECT_EQ(*resumed->NextRunAt, j.f.Now().Add(1h));

  ASSERT_TRUE(page.RemoveWorkJob({}, job->ID));
  EXPECT_FALSE(j.svc->Get(job->ID));
  EXPECT_EQ(page.RemoveWorkJob({}, job->ID).error().message(), "cron: unknown job: " + job->ID);
  EXPECT_EQ(page.RunWorkJobNow({}, "  ").error().message(), "cron: job id is required");
  EXPECT_EQ(j.taken, j.released);
}

TEST(WorkJobServiceTest, AnotherUsersJobIsUnknownAndLeftAlone) {
  JobsFixture j;
  WorkJobService page = j.Page();
  Job foreign = CronFixture::ForeignJob();
  auto theirs = j.svc->Add(foreign);
  ASSERT_TRUE(theirs);
  const std::string unknown = "cron: unknown job: " + theirs->ID;
  EXPECT_EQ(page.SetWorkJobEnabled({}, theirs->ID, false).error().message(), unknown);
  EXPECT_EQ(page.RunWorkJobNow({}, theirs->ID).error().message(), unknown);
  EXPECT_EQ(page.RemoveWorkJob({}, theirs->ID).error().message(), unknown);
  Job still = *j.svc->Get(theirs->ID);
  EXPECT_TRUE(still.Enabled);
  EXPECT_EQ(still.Stats.RunCount, 0);
}

// The page's calls as the bridge hands them over: JSON arguments in, the
// jobs' stored JSON form out.
TEST(WorkJobServiceTest, TheFrontEndServiceReadsArgumentsStrictlyAndAnswersStoredJSON) {
  JobsFixture j;
  auto fs = NewWorkJobPanelService(std::make_shared<WorkJobService>(j.Page()));
  EXPECT_EQ(fs->Name(), "WorkJobService");
  auto callJSON = [&](const char* method, nlohmann::json args) { return (*fs->FindMethod(method))({}, args); };
  auto created = callJSON("CreateWorkJob", nlohmann::json::parse(
                                               R"([{"name":"daily","message":"Write it","kind":"every","every":"24h"}])"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["schedule"], nlohmann::json::parse(R"({"kind":"every","every":"24h"})"));
  EXPECT_TRUE((*created)["next_run_at"].is_string());
  EXPECT_EQ((*created)["enabled"], true);
  const std::string id = (*created)["id"];

  struct Case {
    const char* method;
    const char* args;
    const char* error;
  };
  const Case refused[] = {
      {"CreateWorkJob", "[]", "argument 1 is missing"},
      {"CreateWorkJob", R"(["daily"])", "argument 1: want an object"},
      {"SetWorkJobEnabled", R"(["x"])", "argument 2 is missing"},
      {"RunWorkJobNow", "[]", "argument 1 is missing"},
      {"RemoveWorkJob", "[null]", "argument 1 is missing"},
  };
  for (const Case& c : refused) {
    auto got = callJSON(c.method, nlohmann::json::parse(c.args));
    ASSERT_FALSE(got) << c.method << " " << c.args;
    EXPECT_EQ(got.error().message(), c.error) << c.method << " " << c.args;
  }
  EXPECT_FALSE(callJSON("CreateWorkJob", nlohmann::json::parse(R"([{"message":"x","kind":"every","every":3}])")));

  auto paused = callJSON("SetWorkJobEnabled", nlohmann::json::array({id, false}));
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["enabled"], false);
  EXPECT_FALSE(paused->contains("next_run_at"));
  auto listed = callJSON("ListWorkJobs", nlohmann::json::array());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  ASSERT_TRUE(callJSON("RemoveWorkJob", nlohmann::json::array({id})));
  EXPECT_TRUE(callJSON("ListWorkJobs", nlohmann::json::array())->empty());
}

}  // namespace
}  // namespace brindell::service::work::jobs
