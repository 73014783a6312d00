/*
 * Exercises the job service end to end against a real store file, a scripted model and a clock
 * that moves only when a test advances it. A test adds a job, starts the service or calls RunNow,
 * advances the clock and then waits for the stored job to reach a state. Runs happen in the
 * background, so their results are polled for, while triggerDue adds ticks by hand to show that
 * nothing further starts. Several tests build a second service over the same folder to see what
 * really reached the disk.
 */
#include "service/work/cron/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "db/db.h"
#include "service/work/cron/service_test_util.h"

namespace brindell::service::work::cron {
namespace {

// Idle is excluded as well as running, so a job that has not started yet is not mistaken for one
// that has ended. The status stays finished between runs, so a wait for a later run must check a
// counter too.
bool Finished(const Job& j) { return j.LastStatus != kStatusRunning && j.LastStatus != kStatusIdle; }

// Makes every write of the job store fail, as a full disk would.
void BreakStoreWrites(const std::string& state_dir) {
  // A separate handle is enough: triggers are part of the database schema, so they also act on the
  // connection the service already holds, and they outlast this handle. Reads go on working. A
  // failed ASSERT here leaves only this helper, not the calling test.
  auto db = db::Database::Open(state_dir + "/cron/jobs.sqlite3");
  ASSERT_TRUE(db);
  for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
    // RAISE(ABORT) undoes the statement and hands its text back as the error, which lets a test
    // recognise the cause. These are row triggers, so a statement that touches no row does not
    // fail.
    auto r = (*db)->Exec(
        fmt::format("CREATE TRIGGER fail_{0} BEFORE {0} ON jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END", op));
    ASSERT_TRUE(r) << r.error().message();
  }
  (void)(*db)->Close();
}

TEST(CronServiceTest, ConstructionAndStatus) {
  ServiceFixture f;
  EXPECT_EQ(Service::New(f.dir.str(), nullptr, f.router).error().message(), "cron: nil runner");
  auto svc = f.Make();
  EXPECT_TRUE(svc->List().empty());
  EXPECT_EQ(svc->Status(), base::Json::parse(R"({"running":false,"jobs":0,"jobs_running":0,"channels":[]})"));
  // A user without jobs gives a count of zero, not an error.
  ASSERT_EQ(*svc->RemoveForUser("nobody", {}), 0);
  svc->Start(base::Context());
  EXPECT_EQ(svc->Status()["running"], true);
  ASSERT_TRUE(svc->Close());
  EXPECT_EQ(svc->Status()["running"], true);
}

TEST(CronServiceTest, ScheduledRunSucceedsAndFollowsTheGrid) {
  ServiceFixture f;
  f.model->ThenText("first").ThenText("second");
  auto svc = f.Make();
  auto job = svc->Add(ServiceFixture::EveryJob("2s"));
  ASSERT_TRUE(job);
  // The grid begins at the time of adding: added at 10:00:00 with "2s", the first slot is
  // 10:00:02.
  EXPECT_EQ(*job->NextRunAt, f.Now().Add(2s));
  svc->Start(base::Context());
  f.Advance(2s);
  ASSERT_TRUE(WaitJob(*svc, job->ID, [](const Job& j) { return j.Stats.SuccessCount == 1; }));
  Job done = *svc->Get(job->ID);
  EXPECT_EQ(done.LastStatus, kStatusSucceeded);
  EXPECT_EQ(done.LastOutput, "first");
  EXPECT_EQ(done.Stats.RunCount, 1);
  // The clock still stands on the slot that ran, 10:00:02, so the next one is 10:00:04. It stays
  // in the future, and the second scripted reply is not used.
  EXPECT_EQ(*done.NextRunAt, f.Now().Add(2s));
  ASSERT_TRUE(svc->Close());
}

// With the clock starting at 10:00:00, first is 10:00:02. The run starts then and is held while
// the clock goes on to 10:00:07, past the slots at :04 and :06. Once released, the job is due from
// :04 and runs one more time at :07, not once for each missed slot. The next slot after :07 is
// :08, which is first+6s.
TEST(CronServiceTest, SkipKeepsOneRunAndMovesOnFromTheOldDueTime) {
  ServiceFixture f;
  auto svc = f.Make();
  auto job = svc->Add(ServiceFixture::EveryJob("2s"));
  base::Time first = *job->NextRunAt;
  f.runner->HoldRuns(true);
  svc->Start(base::Context());
  f.Advance(2s);
  // The first run must have begun before the clock moves again, or it would start at 10:00:07 and
  // the later sums would not hold.
  ASSERT_TRUE(testkit::Eventually([&] { return f.runner->Entered() == 1; }, 20s));
  f.Advance(5s);  // two slots pass while the run is busy
  for (int i = 0; i < 5; ++i) svc->triggerDue();
  EXPECT_EQ(f.runner->Entered(), 1);
  EXPECT_EQ(svc->Get(job->ID)->Stats.RunCount, 1);
  // The due time stays at the running slot until the run ends. The counter, in contrast, already
  // went up at the start.
  EXPECT_EQ(*svc->Get(job->ID)->NextRunAt, first);
  f.runner->HoldRuns(false);
  // The first slot after the busy run's start (at first) is first+2s, already past: it runs again.
  ASSERT_TRUE(WaitJob(*svc, job->ID, [](const Job& j) { return j.Stats.SuccessCount == 2; }));
  EXPECT_EQ(*svc->Get(job->ID)->NextRunAt, first.Add(6s));
  ASSERT_TRUE(svc->Close());
}

TEST(CronServiceTest, ReplaceReplacesOncePerSlot) {
  ServiceFixture f;
  // The runs must still be busy when the next slot comes, otherwise there would be nothing to
  // replace.
  for (int i = 0; i < 5; ++i) f.model->ThenEndless();
  auto svc = f.Make();
  Job input = ServiceFixture::EveryJob("2s");
  input.Policy.OverlapPolicy = "replace";
  auto job = svc->Add(input);
  svc->Start(base::Context());
  for (int slot = 1; slot <= 3; ++slot) {
    f.Advance(2s);
    // Waiting for the new run to arrive before the extra ticks ensures that those ticks meet a
    // slot already taken, which they must not replace again.
    ASSERT_TRUE(testkit::Eventually([&] { return f.runner->Entered() == slot; }, 20s)) << slot;
    for (int i = 0; i < 5; ++i) svc->triggerDue();  // many ticks within one slot
    EXPECT_EQ(svc->Get(job->ID)->Stats.RunCount, slot);
  }
  ASSERT_TRUE(svc->Close());
  Job closed = *svc->Get(job->ID);
  EXPECT_EQ(closed.Stats.RunCount, 3);
  EXPECT_EQ(closed.Stats.FailureCount, 1);  // only the last run's outcome counts
}

TEST(CronServiceTest, RemovalAndDisablingDuringARun) {
  ServiceFixture f;
  f.model->ThenText("done");
  auto svc = f.Make();
  Job input = ServiceFixture::EveryJob("1h");
  // The fixture's router has no channels, so an attempt to deliver to "x" would fail and be
  // counted. A delivery failure count of zero therefore shows that none was tried.
  input.Delivery = {"x", "t1"};
  auto kept = svc->Add(input);
  auto removed = svc->Add(ServiceFixture::EveryJob("1h"));
  f.runner->HoldRuns(true);
  ASSERT_TRUE(svc->RunNow(kept->ID));
  ASSERT_TRUE(svc->RunNow(removed->ID));
  EXPECT_EQ(svc->RunNow(kept->ID).error().message(), "cron: job is already running");
  // Both runs must be at the gate before the jobs are changed, so that the update and the removal
  // really happen during a run.
  ASSERT_TRUE(testkit::Eventually([&] { return f.runner->Entered() == 2; }, 20s));
  Patch disable;
  disable.Enabled = false;
  ASSERT_TRUE(svc->Update(kept->ID, disable));
  ASSERT_TRUE(svc->Remove(removed->ID));
  EXPECT_EQ(svc->Remove(removed->ID).error().message(), "cron: unknown job: " + removed->ID);
  f.runner->HoldRuns(false);
  // The disabled job's run counts, but its reply goes nowhere: no delivery failure.
  ASSERT_TRUE(WaitJob(*svc, kept->ID, Finished));
  Job j = *svc->Get(kept->ID);
  EXPECT_EQ(j.LastStatus, kStatusSucceeded);
  EXPECT_EQ(j.Stats.DeliveryFailureCount, 0);
  EXPECT_FALSE(j.Enabled);
  // The removed job's run still occupies a place until it ends, and it can end after the kept one,
  // hence a wait and not a single check.
  ASSERT_TRUE(testkit::Eventually([&] { return svc->Status()["jobs_running"] == 0; }, 20s));
  EXPECT_FALSE(svc->Get(removed->ID));
  ASSERT_TRUE(svc->Close());
}

TEST(CronServiceTest, ManualRuns) {
  ServiceFixture f;
  auto svc = f.Make();
  EXPECT_EQ(svc->RunNow(" ").error().message(), "cron: job id is required");
  EXPECT_EQ(svc->RunNow("nope").error().message(), "cron: unknown job: nope");

  // A manual run of an "every" job keeps its next run.
  auto every = svc->Add(ServiceFixture::EveryJob("1h"));
  // The service was not started here: manual runs do not depend on the ticking.
  ASSERT_TRUE(svc->RunNow(every->ID));
  ASSERT_TRUE(WaitJob(*svc, every->ID, Finished));
  EXPECT_EQ(*svc->Get(every->ID)->NextRunAt, *every->NextRunAt);

  // A disabled job runs and stays disabled.
  Patch disable;
  disable.Enabled = false;
  ASSERT_TRUE(svc->Update(every->ID, disable));
  auto started = svc->RunNow(every->ID);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->LastStatus, kStatusRunning);
  // The counter rises when a run starts and the finished status could be left over from the first
  // run, so only both together prove that the second run has ended.
  ASSERT_TRUE(WaitJob(*svc, every->ID, [](const Job& j) { return j.Stats.RunCount == 2 && Finished(j); }));
  EXPECT_FALSE(svc->Get(every->ID)->Enabled);

  // An enabled job whose window closed is retired instead of run.
  Job windowed = ServiceFixture::EveryJob("1h");
  // The window closes at 13:00 and the clock then moves to 14:00. As no tick runs in this test,
  // RunNow itself has to notice this and disable the job.
  windowed.Policy.EndsAt = f.Now().Add(3h);
  auto limited = svc->Add(windowed);
  f.Advance(4h);
  EXPECT_EQ(svc->RunNow(limited->ID).error().message(), "cron: job is no longer schedulable");
  EXPECT_FALSE(svc->Get(limited->ID)->Enabled);
  EXPECT_EQ(svc->Get(limited->ID)->Stats.RunCount, 0);
  ASSERT_TRUE(svc->Close());
}

TEST(CronServiceTest, AManualRunRacingCloseIsRefusedAndPutBack) {
  ServiceFixture f;
  std::string id;
  {
    auto svc = f.Make();
    id = svc->Add(ServiceFixture::EveryJob("1h"))->ID;
    // A second handle holds the file's write lock: RunNow passes its first
    // check and then waits in its row write while Close takes the task list.
    auto blocker = db::Database::Open(f.dir.str() + "/cron/jobs.sqlite3");
    ASSERT_TRUE(blocker);
    auto tx = (*blocker)->Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    // Empty until the thread stores its result; it is read only after join, so it needs no lock.
    std::optional<base::Result<Job>> run;
    std::thread manual([&] { run.emplace(svc->RunNow(id)); });
    // The pauses set the order: first RunNow gets as far as its blocked write, then Close begins.
    // Only the rollback lets the write go through.
    std::this_thread::sleep_for(200ms);
    std::thread closer([&] { EXPECT_TRUE(svc->Close()); });
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(tx->Rollback());
    manual.join();
    closer.join();
    ASSERT_TRUE(run);
    ASSERT_FALSE(*run);
    EXPECT_EQ(run->error().message(), "cron: service is closed");
    EXPECT_EQ(f.runner->Entered(), 0);
    (void)(*blocker)->Close();
  }
  // A new service reads the row from disk, so this shows that the run was taken back in the store
  // and not just in memory.
  auto again = f.Make();
  EXPECT_EQ(again->Get(id)->Stats.RunCount, 0);
  EXPECT_EQ(again->Get(id)->LastStatus, kStatusIdle);
  ASSERT_TRUE(again->Close());
}

TEST(CronServiceTest, FailedWritesChangeNothing) {
  ServiceFixture f;
  auto svc = f.Make();
  auto job = svc->Add(ServiceFixture::EveryJob("1h"));
  // Comes after Add, which needs a working insert, and before everything that is expected to fail.
  BreakStoreWrites(f.dir.str());
  auto run = svc->RunNow(job->ID);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("disk full"), std::string::npos);
  Job after = *svc->Get(job->ID);
  EXPECT_EQ(after.LastStatus, kStatusIdle);
  EXPECT_EQ(after.Stats.RunCount, 0);
  // The place taken for the run is given back when its row cannot be written; otherwise the job
  // would look busy from then on.
  EXPECT_EQ(svc->Status()["jobs_running"], 0);
  EXPECT_FALSE(svc->Add(ServiceFixture::EveryJob("1h")));
  Patch rename;
  rename.Name = "other";
  EXPECT_FALSE(svc->Update(job->ID, rename));
  EXPECT_FALSE(svc->Remove(job->ID));
  // The user "u1" owns the fixture's job, so there is a row to delete and the trigger fires.
  EXPECT_FALSE(svc->RemoveForUser("u1", {}));
  ASSERT_EQ(svc->List().size(), 1u);
  // Compares the whole job with what Add returned, so a new name kept in memory after the failed
  // update would show.
  EXPECT_EQ(svc->List()[0], *job);
  ASSERT_TRUE(svc->Close());
}

TEST(CronServiceTest, CloseDuringARunRecordsItWithoutDelivery) {
  ServiceFixture f;
  f.model->ThenEndless();
  std::string id;
  {
    auto svc = f.Make();
    Job input = ServiceFixture::EveryJob("1h");
    input.Delivery = {"x", "t1"};
    id = svc->Add(input)->ID;
    ASSERT_TRUE(svc->RunNow(id));
    // Close must meet a run under way, not one still on its way to the runner.
    ASSERT_TRUE(testkit::Eventually([&] { return f.runner->Entered() == 1; }, 20s));
    ASSERT_TRUE(svc->Close());
    Job j = *svc->Get(id);
    EXPECT_EQ(j.LastStatus, kStatusFailed);
    EXPECT_EQ(j.Stats.DeliveryFailureCount, 0);
  }
  // Read back from disk, the run is recorded as failed and not left as running.
  auto again = f.Make();
  EXPECT_EQ(again->Get(id)->LastStatus, kStatusFailed);
  ASSERT_TRUE(again->Close());
}

// Added at 10:00:00 with "10s", the job is due at 10:00:10. The service is closed before it ever
// ran the job, and the clock moves to 10:00:35, past :10, :20 and :30. The next service makes one
// late run, and the next slot is :40, which is due+30s.
TEST(CronServiceTest, RestartRunsAMissedJobOnceThenFollowsTheGrid) {
  ServiceFixture f;
  std::string id;
  base::Time due;
  {
    auto svc = f.Make();
    auto job = svc->Add(ServiceFixture::EveryJob("10s"));
    id = job->ID;
    due = *job->NextRunAt;
    ASSERT_TRUE(svc->Close());
  }
  f.Advance(35s);  // three slots pass while nothing runs
  auto svc = f.Make();
  svc->Start(base::Context());
  ASSERT_TRUE(WaitJob(*svc, id, [](const Job& j) { return j.Stats.SuccessCount == 1; }));
  for (int i = 0; i < 5; ++i) svc->triggerDue();
  Job j = *svc->Get(id);
  EXPECT_EQ(j.Stats.RunCount, 1);
  EXPECT_EQ(*j.NextRunAt, due.Add(30s));  // the first slot after the late run
  ASSERT_TRUE(svc->Close());
}

TEST(CronServiceTest, TwoServicesOnOneStoreRunASlotOnce) {
  ServiceFixture f;
  f.runner->HoldRuns(true);
  auto a = f.Make();
  auto b = f.Make();
  auto job = a->Add(ServiceFixture::EveryJob("2s"));
  b->Start(base::Context());  // b loads the job a added
  a->Start(base::Context());
  f.Advance(2s);
  // Accepts more than one run so that a duplicate is reported by the exact check below and does
  // not show up as a timeout.
  ASSERT_TRUE(testkit::Eventually([&] { return f.runner->Entered() >= 1; }, 20s));
  for (int i = 0; i < 5; ++i) {
    a->triggerDue();
    b->triggerDue();
  }
  EXPECT_EQ(f.runner->Entered(), 1);
  f.runner->HoldRuns(false);
  // The first Get guards the second, since a service may not know the job.
  auto ran = [&](Service& s) { return s.Get(job->ID) && s.Get(job->ID)->Stats.SuccessCount == 1; };
  ASSERT_TRUE(testkit::Eventually([&] { return ran(*a) || ran(*b); }, 20s));
  // The other one adopts the finished row instead of starting the slot again.
  ASSERT_TRUE(testkit::Eventually([&] { return ran(*a) && ran(*b); }, 20s));
  EXPECT_EQ(f.runner->Entered(), 1);
  ASSERT_TRUE(a->Close());
  ASSERT_TRUE(b->Close());
}

TEST(CronServiceTest, AReplacementBuiltEarlyDoesNotRerunTheSlot) {
  ServiceFixture f;
  auto old = f.Make();
  auto job = old->Add(ServiceFixture::EveryJob("2s"));
  // Its view of the job dates from before the slot ran. Start has to take up the stored row, or
  // the slot at 10:00:02 would still look due and run twice.
  auto replacement = f.Make();  // built while the old one still runs
  old->Start(base::Context());
  f.Advance(2s);
  ASSERT_TRUE(WaitJob(*old, job->ID, [](const Job& j) { return j.Stats.SuccessCount == 1; }));
  ASSERT_TRUE(old->Close());
  replacement->Start(base::Context());
  for (int i = 0; i < 5; ++i) replacement->triggerDue();
  EXPECT_EQ(f.runner->Entered(), 1);
  EXPECT_EQ(replacement->Get(job->ID)->Stats.RunCount, 1);
  ASSERT_TRUE(replacement->Close());
}

}  // namespace
}  // namespace brindell::service::work::cron
