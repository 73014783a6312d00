// Run records, their store file and the shared routines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "service/modelbenchmark/records.h"
#include "service/modelbenchmark/store.h"
#include "service/modelbenchmark/test_util.h"

namespace brindell::service::modelbenchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kTestdata = BRINDELL_TESTDATA_DIR;

// Reads in binary mode so that no newline translation can hide a byte difference. A file that
// can't be opened yields an empty string instead of an error, so a caller that depends on the
// content has to check for that.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reading the stored file and writing it again gives the same bytes: field
// order, omitted fields, null lists, zero and offset times, escapes and
// whole-number floats all survive.
TEST(RunsFileTest, RoundTripsByteForByte) {
  const std::string text = Slurp(kTestdata / "runs.json");
  // Stops on an unreadable fixture here, before it can show up as a misleading decoding failure.
  ASSERT_FALSE(text.empty());
  auto runs = decodeRuns(text);
  ASSERT_TRUE(runs) << runs.error().message();
  // Has to be an ASSERT, because the code below indexes runs 0 and 1.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(encodeRuns(*runs), text);

  const RunRecord& done = (*runs)[0];
  EXPECT_EQ(done.Status, "succeeded");
  EXPECT_EQ(done.Config.Request.UserPrompt, "Say <hi> & go");
  ASSERT_EQ(done.Cases.size(), 1u);
  EXPECT_EQ(done.Cases[0].Samples.size(), 2u);
  EXPECT_EQ(done.Cases[0].EffectiveLaunchParams.at("context_size"), 4096);
  EXPECT_EQ(done.Notes, "kept");
  const RunRecord& queued = (*runs)[1];
  EXPECT_TRUE(queued.FinishedAt.IsZero());
  EXPECT_TRUE(queued.Cases.empty());
  // These three checks look at the fixture itself. If someone edits it and drops the null list,
  // the zero time or the escapes, the byte comparison would still pass but no longer cover those
  // cases.
  EXPECT_THAT(text, HasSubstr("\"cases\": null"));
  EXPECT_THAT(text, HasSubstr("\"finished_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(text, HasSubstr("Say \\u003chi\\u003e \\u0026 go"));
}

TEST(RunsFileTest, AFreshRecordWritesTheAlwaysFieldsOnly) {
  RunRecord r;
  r.ID = "x";
  r.Status = "queued";
  // Unset lists are written as null and unset times as the year 1 value, while a request with
  // nothing set shrinks to an empty object. The expected text also pins the key order and the
  // compact form without spaces.
  EXPECT_EQ(base::EncodeJSON(ToJSON(r)),
            R"({"id":"x","created_at":"0001-01-01T00:00:00Z","finished_at":"0001-01-01T00:00:00Z","status":"queued",)"
            R"("config":{"model_name":"","variants":null,"context_sizes":null,"request":{}},)"
            R"("summary":{"total_cases":0,"succeeded":0,"failed":0,"canceled":0},"cases":null})");
}

TEST(StoreTest, CreatesItsFolderAndFileKeepsNewestFirstAndWritesPrivately) {
  testutil::TempDir dir;
  Store store(dir.path().string());
  // Listing before anything is stored succeeds with no runs. It creates the folder but not
  // runs.json, so a missing file counts as an empty store and not as an error.
  auto empty = store.List();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_directory(dir.path() / "model_benchmark"));
  EXPECT_FALSE(fs::exists(dir.path() / "model_benchmark" / "runs.json"));

  RunRecord older, newer;
  older.ID = "a";
  older.CreatedAt = base::Time::FromUnix(1000);
  newer.ID = "b";
  newer.CreatedAt = base::Time::FromUnix(2000);
  ASSERT_TRUE(store.Upsert(older));
  ASSERT_TRUE(store.Upsert(newer));
  auto runs = store.List();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  // The run created at 2000 seconds comes ahead of the one created at 1000.
  EXPECT_EQ((*runs)[0].ID, "b");

  const fs::path file = dir.path() / "model_benchmark" / "runs.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = Slurp(file);
  EXPECT_EQ(text.front(), '[');
  // The closing bracket is the very last byte, so the file ends without a newline.
  EXPECT_EQ(text.back(), ']');

  newer.Status = "running";
  // An ID already in the store is replaced in place of being added again, which is why the count
  // below stays at 2.
  ASSERT_TRUE(store.Upsert(newer));
  EXPECT_EQ(store.Get("b")->Status, "running");
  EXPECT_EQ(store.List()->size(), 2u);

  // Lookup compares the ID exactly and doesn't trim it, so " b" misses the stored "b". The two
  // spaces in the expected message are the separator and the ID's own leading space.
  auto missing = store.Get(" b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "benchmark run not found:  b");
  EXPECT_TRUE(base::Is(missing.error(), ErrRunNotFound()));
  // Deleting an unknown ID is reported as a failure, not as a silent success.
  EXPECT_FALSE(store.Delete("zzz"));
  // The ID is reduced to one path segment: the leading dots and slash go and the inner space
  // becomes an underscore, so the folder stays directly under logs.
  EXPECT_EQ(*store.RunLogDir("../b c"), dir.path() / "model_benchmark" / "logs" / "b_c");
}

TEST(StoreTest, DuplicateIdsGetTheNewerAndDeleteRemovesBoth) {
  testutil::TempDir dir;
  fs::create_directories(dir.path() / "model_benchmark");
  RunRecord a, b;
  a.ID = b.ID = "same";
  a.CreatedAt = base::Time::FromUnix(1000);
  a.Status = "old";
  b.CreatedAt = base::Time::FromUnix(2000);
  b.Status = "new";
  // Written around the Store because Upsert replaces a run with a known ID and so couldn't produce
  // two. The older run comes first in the file, so a Get that simply took the first match would
  // return "old".
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "model_benchmark" / "runs.json", encodeRuns({a, b})));
  Store store(dir.path().string());
  EXPECT_EQ(store.Get("same")->Status, "new");
  b.Status = "newer";
  // Only the newer of the two duplicates is replaced; the older one keeps its place and its
  // status.
  ASSERT_TRUE(store.Upsert(b));
  auto runs = store.List();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].Status, "newer");
  EXPECT_EQ((*runs)[1].Status, "old");
  ASSERT_TRUE(store.Delete("same"));
  EXPECT_TRUE(store.List()->empty());
}

TEST(StoreTest, ADamagedFileFailsEveryOperationAndIsLeftAlone) {
  testutil::TempDir dir;
  fs::create_directories(dir.path() / "model_benchmark");
  const fs::path file = dir.path() / "model_benchmark" / "runs.json";
  // Three kinds of damage: text that isn't JSON, valid JSON with an object where the list belongs,
  // and a list whose id is a number instead of a string.
  for (const char* content : {"{not json", R"({"id":"x"})", R"([{"id":5}])"}) {
    ASSERT_TRUE(base::WriteFileAtomic(file, content));
    // A new Store for each content keeps the result from depending on anything read in an earlier
    // pass.
    Store store(dir.path().string());
    EXPECT_FALSE(store.List()) << content;
    EXPECT_FALSE(store.Get("x")) << content;
    RunRecord r;
    r.ID = "x";
    EXPECT_FALSE(store.Upsert(r)) << content;
    EXPECT_FALSE(store.Delete("x")) << content;
    // The failed Upsert and Delete must not have rewritten the file, so its content can still be
    // recovered by hand.
    EXPECT_EQ(Slurp(file), content);
  }
}

TEST(SharedRoutinesTest, SafePathSegments) {
  // Inner spaces and slashes become underscores, outer dots, underscores and spaces are dropped,
  // and a blank name becomes "unknown". The last literal is split in two because b is a hex digit
  // and would otherwise be read as part of the \xff escape.
  struct Case {
    std::string in, want;
  } cases[] = {{"a b/c", "a_b_c"}, {"../x", "x"}, {"  .model_  ", "model"}, {"", "unknown"},
               {"   ", "unknown"},  {"Qwen3-8B.Q4_K_M", "Qwen3-8B.Q4_K_M"}, {"模型a", "a"}, {"\xff" "b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(safeBenchmarkPathSegment(c.in), c.want) << c.in;
  // Names without any ASCII letter or digit still get folders of their own.
  const std::string one = safeBenchmarkPathSegment("通义千问"), two = safeBenchmarkPathSegment("深度求索");
  EXPECT_THAT(one, ::testing::MatchesRegex("unknown-[0-9a-f]{8}"));
  EXPECT_NE(one, two);
  // Outer spaces are dropped before the suffix is derived, and the same name gives the same folder
  // on each call.
  EXPECT_EQ(one, safeBenchmarkPathSegment(" 通义千问 "));
}

TEST(SharedRoutinesTest, ContextSizesAreCappedToTheSmallestModelContext) {
  runtime::ModelInfo m32 = testutil::Model("a"), none = testutil::Model("b"), m8 = testutil::Model("c");
  // The limits end up as 32768 for m32 and 8192 for m8, whose fraction is cut off. The string
  // value in none isn't taken as a number, so that model sets no limit.
  m32.Parameters = {{"context_size", 32768}};
  m8.Parameters = {{"context_size", 8192.7}};
  none.Parameters = {{"context_size", "4096"}};
  using V = std::vector<std::int64_t>;
  // 65536 is lowered to 32768, which is already in the list, and the two merge into one entry.
  EXPECT_EQ(capBenchmarkContextSizes({4096, 32768, 65536}, {m32}), (V{4096, 32768}));
  EXPECT_EQ(capBenchmarkContextSizes({65536, 131072}, {m32}), (V{32768}));
  // Without a known limit the request comes back untouched, with its order and duplicates.
  EXPECT_EQ(capBenchmarkContextSizes({65536, 4096, 4096}, {none}), (V{65536, 4096, 4096}));
  // When no requested size is positive, the model's own context size is used instead.
  EXPECT_EQ(capBenchmarkContextSizes({0, -1}, {m32}), (V{32768}));
  // The smallest known limit, 8192, applies to all the models together: 16384 drops to 8192 and
  // the result is sorted upwards.
  EXPECT_EQ(capBenchmarkContextSizes({16384, 4096}, {m32, none, m8}), (V{4096, 8192}));
  runtime::ModelInfo huge = testutil::Model("d");
  // This is one more than the largest signed 64-bit value, so it can't be returned as a size and
  // is reported as 0, the same as no known limit.
  huge.Parameters = {{"context_size", std::uint64_t(1) << 63}};
  EXPECT_EQ(benchmarkModelContextSize(huge), 0);
}

// The plan runs each requested size the models hold at that very size and
// names every other one with its reason, in ascending order.
TEST(SharedRoutinesTest, EveryRequestedSizeIsPlannedRunOrSkippedWithItsReason) {
  runtime::ModelInfo m2k = testutil::Model("tiny"), none = testutil::Model("free");
  m2k.Parameters = {{"context_size", 2048}};
  // Flattens each planned entry to one string: "requested@actual" for a size that runs, or the
  // skip reason when ContextSize isn't positive.
  auto text = [](const std::vector<PlannedContextSize>& plan) {
    std::vector<std::string> out;
    for (const auto& p : plan) {
      out.push_back(p.ContextSize > 0 ? fmt::format("{}@{}", p.Requested, p.ContextSize)
                                      : fmt::format("{} skipped: {}", p.Requested, p.SkipReason));
    }
    return out;
  };
  using ::testing::ElementsAre;
  const std::string over = "4096 skipped: context size 4096 exceeds the 2048-token context of model \"tiny\"";
  EXPECT_THAT(text(planBenchmarkContextSizes({4096, 2048}, {m2k})), ElementsAre("2048@2048", over));
  // Not measured at 2048 in its stead: those figures would be of a size that never ran.
  EXPECT_THAT(text(planBenchmarkContextSizes({1024, 4096}, {m2k})), ElementsAre("1024@1024", over));
  EXPECT_THAT(text(planBenchmarkContextSizes({4096}, {m2k})), ElementsAre(over));
  // One model with a known limit is enough to turn on the duplicate check, even next to a model
  // without one.
  EXPECT_THAT(text(planBenchmarkContextSizes({1024, 1024}, {none, m2k})),
              ElementsAre("1024@1024", "1024 skipped: context size 1024 is already measured in this run"));
  // With no known limit at all, the plan keeps the order and the duplicates of the request.
  EXPECT_THAT(text(planBenchmarkContextSizes({8192, 1024, 1024}, {none})),
              ElementsAre("8192@8192", "1024@1024", "1024@1024"));
  // The 0 is skipped with its reason, and since no usable size is left, the model's own 2048 is
  // added as if it had been requested.
  EXPECT_THAT(text(planBenchmarkContextSizes({0}, {m2k})),
              ElementsAre("0 skipped: context size 0 is not a positive number of tokens", "2048@2048"));
}

TEST(SharedRoutinesTest, ModelNamesAndSummaries) {
  RunConfig c;
  c.ModelName = " a ";
  // ModelName leads and is trimmed, so it matches the "a" in the list; the blank entry and the
  // second "b" are dropped.
  c.ModelNames = {"a", "b", " ", "b"};
  EXPECT_THAT(normalizedModelNames(c), ElementsAre("a", "b"));

  // An empty list must give zero averages and not the result of dividing by zero.
  const RunSummary none = summarizeCases({});
  EXPECT_EQ(none.TotalCases, 0);
  EXPECT_EQ(none.AvgDurationMS, 0);

  auto kase = [](std::string status, std::int64_t dur, double ttft, double tps) {
    CaseResult k;
    k.Status = std::move(status);
    k.DurationMS = dur;
    k.TTFTMSAvg = ttft;
    k.OutputTokensTPS = tps;
    return k;
  };
  // "running" and the empty status both count as failed. Averages leave out zero values but do
  // include the canceled case: duration (100 + 300) / 2 = 200, TTFT (10 + 30) / 2 = 20 and TPS (20
  // + 40) / 2 = 30.
  const RunSummary s = summarizeCases(
      {kase("succeeded", 100, 10, 20), kase("running", 300, 0, 0), kase("canceled", 0, 30, 40), kase("", 0, 0, 0)});
  EXPECT_EQ(s.TotalCases, 4);
  EXPECT_EQ(s.Succeeded, 1);
  EXPECT_EQ(s.Failed, 2);
  EXPECT_EQ(s.Canceled, 1);
  EXPECT_DOUBLE_EQ(s.AvgDurationMS, 200);
  EXPECT_DOUBLE_EQ(s.AvgTTFTMS, 20);
  EXPECT_DOUBLE_EQ(s.AvgTPS, 30);
}

}  // namespace
}  // namespace brindell::service::modelbenchmark
