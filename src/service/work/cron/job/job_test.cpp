/*
 * Turns jobs and patches into JSON text and back, comparing the parsed structs and the exact text,
 * then checks the profile test and the copy helpers. Text goes through JobToJSON or PatchToJSON,
 * EncodeJSON, ParseJSON and the matching reader, so a fault in either direction shows. The tests
 * share FullJob as a densely filled sample but no state, so they can run in any order.
 */
#include "service/work/cron/job/job.h"

#include <gtest/gtest.h>

#include "service/work/cron/job/test_util.h"

#include "base/text/json.h"

namespace brindell::service::work::cron {
namespace {

// The two written timestamps that are checked as text differ in offset and in fraction length, so
// a writer that moved times to UTC or padded fractions would be caught. The schedule mixes
// settings of several kinds because nothing here normalises or runs it.
Job FullJob() {
  Job j;
  j.ID = "6f1c7a52-3d7e-4a4b-9a55-0c1d2e3f4a5b";
  j.Name = "morning digest";
  j.Enabled = true;
  j.Schedule = Schedule{"cron", "2025-01-15T09:00:00Z", "1h", 1500, "0 9 * * *", "Asia/Shanghai"};
  j.Policy = ExecutionPolicy{3, T("2025-02-01T18:00:00+01:00"), "replace"};
  j.Stats = ExecutionStats{4, 2, 1, 1};
  j.Message = "Summarise {{date}}";
  j.UserID = "local-1000";
  j.TimeoutSec = 600;
  j.Delivery = outbound::DeliveryTarget{"telegram", "chat:42"};
  j.Profile = RuntimeProfileRef{"p1", "v2", "work", "telegram", "t1", "s1"};
  j.CreatedAt = T("2025-01-15T10:07:30.1234+08:00");
  j.UpdatedAt = T("2025-01-15T10:07:30.123456789-05:30");
  j.LastRunAt = T("2025-01-15T09:00:00Z");
  j.NextRunAt = T("2025-01-16T09:00:00+08:00");
  j.LastStatus = "delivery_failed";
  j.LastError = "outbound: unsupported channel: telegram";
  j.LastOutput = "Done ✓";
  return j;
}

TEST(JobJSON, EveryFieldRoundTripsWithItsOffset) {
  Job j = FullJob();
  std::string text = base::EncodeJSON(JobToJSON(j));
  base::Result<Job> back = JobFromJSON(*base::ParseJSON(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, j);
  // Checked apart from equality, so the test holds whether or not comparing two times looks at the
  // offset; +08:00 is 28800 seconds.
  EXPECT_EQ(back->CreatedAt.OffsetSeconds(), 8 * 3600);
  EXPECT_NE(text.find(R"("created_at":"2025-01-15T10:07:30.1234+08:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updated_at":"2025-01-15T10:07:30.123456789-05:30")"), std::string::npos) << text;
}

// Comparing the whole text pins the key order as well as the omissions. A false "enabled" is still
// written, and policy, stats and delivery appear as {} with nothing inside.
TEST(JobJSON, EmptyValuesAreLeftOutButRecordsAreAlwaysWritten) {
  Job j;
  j.ID = "a";
  j.Schedule.Kind = "every";
  j.Schedule.Every = "1h";
  j.Message = "m";
  j.UserID = "u";
  j.CreatedAt = T("2025-01-15T10:00:00Z");
  j.UpdatedAt = j.CreatedAt;
  EXPECT_EQ(base::EncodeJSON(JobToJSON(j)),
            R"({"id":"a","enabled":false,"schedule":{"kind":"every","every":"1h"},"policy":{},"stats":{},)"
            R"("message":"m","user_id":"u","delivery":{},"created_at":"2025-01-15T10:00:00Z",)"
            R"("updated_at":"2025-01-15T10:00:00Z"})");
}

// Both "user_id" and "USER_ID" fit the same member; the exact spelling wins although the folded
// one comes later. Folding reaches nested objects too, and an unknown key is ignored.
TEST(JobJSON, KeysAreMatchedIgnoringCaseExactFirst) {
  base::Result<Job> j = JobFromJSON(*base::ParseJSON(
      R"({"ID":"x","Message":"m","user_id":"exact","USER_ID":"folded","Schedule":{"KIND":"every","Every_MS":5},)"
      R"("Stats":{"Run_Count":2},"unknown":true})"));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->ID, "x");
  EXPECT_EQ(j->Message, "m");
  EXPECT_EQ(j->UserID, "exact");
  EXPECT_EQ(j->Schedule.Kind, "every");
  EXPECT_EQ(j->Schedule.EveryMS, 5);
  EXPECT_EQ(j->Stats.RunCount, 2);

  // A known key with the wrong type fails the whole read, and the error names the key.
  base::Result<Job> bad = JobFromJSON(*base::ParseJSON(R"({"id":"x","enabled":"yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(field "enabled": want boolean, got string)");
}

// Presence is what counts in a patch: an empty name and a false flag are written and come back
// set, since they ask applyPatch to clear the name and disable the job.
TEST(JobJSON, PatchKeepsOnlyPresentMembers) {
  Patch p;
  p.Name = "";
  p.Enabled = false;
  p.ScheduleTimezone = "UTC";
  std::string text = base::EncodeJSON(PatchToJSON(p));
  EXPECT_EQ(text, R"({"name":"","enabled":false,"schedule_timezone":"UTC"})");
  base::Result<Patch> back = PatchFromJSON(*base::ParseJSON(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, std::optional<std::string>(""));
  EXPECT_EQ(back->Enabled, std::optional<bool>(false));
  EXPECT_FALSE(back->Message);
  EXPECT_FALSE(back->Schedule);
}

TEST(JobModel, ProfileReferenceCountsOnlyIdVersionOrAppName) {
  EXPECT_FALSE(hasProfile(RuntimeProfileRef{}));
  // The first three members are blank; text in the last three does not make a profile.
  EXPECT_FALSE(hasProfile(RuntimeProfileRef{" ", "\t", "", "telegram", "tenant", "session"}));
  EXPECT_TRUE(hasProfile(RuntimeProfileRef{.ID = "p"}));
  EXPECT_TRUE(hasProfile(RuntimeProfileRef{.Version = " 2 "}));
  EXPECT_TRUE(hasProfile(RuntimeProfileRef{.AppName = "work"}));
}

TEST(JobModel, CopiesDropMissingJobs) {
  auto a = std::make_shared<Job>(FullJob());
  std::vector<Job> copies = cloneJobs({a, nullptr});
  ASSERT_EQ(copies.size(), 1u);
  // Changing the source after the copy shows that the profile is copied, not shared.
  a->Profile->ID = "changed";
  EXPECT_EQ(copies[0].Profile->ID, "p1");
  EXPECT_TRUE(cloneJobs({}).empty());
  EXPECT_EQ(mapJobs({{"a", a}, {"b", nullptr}}).size(), 1u);
}

}  // namespace
}  // namespace brindell::service::work::cron
