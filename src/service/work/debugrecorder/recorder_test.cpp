// Traces on disk: folder names, the by-session index, meta and result
// records, blobs, trace ids, and the close that leaves a verified gzip log.
#include "service/work/debugrecorder/recorder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::debugrecorder {
namespace {

namespace stdfs = std::filesystem;

// 2026-12-16T17:30:05Z, and a moment later for the event lines.
base::Time At(int nanos = 0) { return base::Time::FromUnix(1797442205, nanos); }

std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  EXPECT_NE(gz, nullptr);
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and a negative number on an error. Both end the loop, and the text
  // read so far is returned.
  for (int n; (n = gzread(gz, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// A file that can't be read becomes a marker text, so a comparison fails with a readable message.
std::string Read(const stdfs::path& p) { return base::ReadFile(p).value_or("<missing>"); }

class DebugRecorderTest : public ::testing::Test {
 protected:
  // Must stay above recorder_, whose initializer uses it: members are built in the order of
  // declaration and destroyed in reverse.
  testkit::TempDir dir_;
  // The clock stands still, which makes folder names predictable and puts every start of a test in
  // the same second.
  Recorder recorder_{dir_ / "traces", "", [] { return At(250000000); }};
};

TEST_F(DebugRecorderTest, StartRecordBlobCloseLeavesAVerifiedLogAndTheIndex) {
  // A recorder of its own, with a mode to look for in the meta record and a clock on the full
  // second, so that times print without a fraction.
  Recorder rec(dir_ / "traces", "full", [] { return At(); });
  auto trace = rec.Start({.AppName = "Brindell",
                          .Channel = "telegram",
                          .SessionID = "telegram:dm:42",
                          .MessageID = "m1",
                          .RequestID = "r1",
                          .Source = "gateway"});
  ASSERT_TRUE(trace) << trace.error().message();
  const stdfs::path root = dir_.path() / "traces/20261216/173005_telegram_r1";
  EXPECT_EQ((*trace)->Dir(), root.string());
  EXPECT_EQ(Read(root / "meta.json"),
            "{\n  \"started_at\": \"2026-12-16T17:30:05Z\",\n  \"mode\": \"full\",\n  \"start\": {\n"
            "    \"app_name\": \"Brindell\",\n    \"channel\": \"telegram\",\n    \"session_id\": \"telegram:dm:42\",\n"
            "    \"message_id\": \"m1\",\n    \"request_id\": \"r1\",\n    \"source\": \"gateway\"\n  },\n"
            "  \"version\": \"v1\"\n}\n");
  // The colons of the session id become underscores in the folder name, and the message id "m1" is
  // chosen over the request id "r1".
  const stdfs::path index = dir_.path() / "traces/by-session/telegram_dm_42/20261216/173005_m1/trace.json";
  EXPECT_EQ(Read(index),
            "{\n  \"trace_dir\": \"../../../../20261216/173005_telegram_r1\",\n"
            "  \"started_at\": \"2026-12-16T17:30:05Z\",\n  \"channel\": \"telegram\",\n"
            "  \"session_id\": \"telegram:dm:42\",\n  \"request_id\": \"r1\",\n  \"message_id\": \"m1\"\n}\n");
  // Follows the relative path on disk: four steps up, past the entry, the date, the session and
  // "by-session", lead to "traces", and from there down to the trace folder.
  EXPECT_TRUE(stdfs::equivalent(index.parent_path() / "../../../../20261216/173005_telegram_r1", root));

  ASSERT_TRUE((*trace)->Record("gateway.request", base::OrderedJson{{"text", "<b>&"}}));
  ASSERT_TRUE((*trace)->RecordText("  reply  "));
  ASSERT_TRUE((*trace)->RecordError(base::Error("boom")));
  // No error is a success that writes nothing, which is why the log below has five lines and not
  // six.
  ASSERT_TRUE((*trace)->RecordError(std::nullopt));
  auto blob = (*trace)->StoreBlob(" photo.png ", "png bytes");
  ASSERT_TRUE(blob);
  EXPECT_EQ(Read(root / blob->Ref), "png bytes");
  // Has to be read before Close, which removes the plain log. The unpacked copy must begin with
  // exactly these bytes and then go on with the end record.
  const std::string raw = Read(root / "events.jsonl");

  ASSERT_TRUE((*trace)->Close({.Status = "ok", .Duration = std::chrono::milliseconds(1500)}));
  EXPECT_FALSE(stdfs::exists(root / "events.jsonl"));
  const std::string log = Gunzip((root / "events.jsonl.gz").string());
  EXPECT_TRUE(base::HasPrefix(log, raw));
  // The last newline is cut off first, or the split would give an empty extra piece. The five
  // lines are the start, the request, the text, the error and the end.
  const auto lines = base::Split(std::string_view(log).substr(0, log.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0],
      R"({"time":"2026-12-16T17:30:05Z","kind":"trace.start","payload":{"app_name":"Brindell","channel":"telegram",)"
      R"("session_id":"telegram:dm:42","message_id":"m1","request_id":"r1","source":"gateway"}})");
  EXPECT_EQ(lines[1],
            R"({"time":"2026-12-16T17:30:05Z","kind":"gateway.request","payload":{"text":"\u003cb\u003e\u0026"}})");
  EXPECT_EQ(lines[2], R"({"time":"2026-12-16T17:30:05Z","kind":"text","payload":"reply"})");
  EXPECT_EQ(lines[3], R"({"time":"2026-12-16T17:30:05Z","kind":"error","payload":"boom"})");
  EXPECT_EQ(lines[4],
            R"({"time":"2026-12-16T17:30:05Z","kind":"trace.end","payload":{"status":"ok","duration":1500000000}})");
  EXPECT_EQ(Read(root / "result.json"), "{\n  \"status\": \"ok\",\n  \"duration\": 1500000000\n}\n");

  // Closed: records are dropped, blobs only described, a second close is quiet.
  ASSERT_TRUE((*trace)->Record("late", std::nullopt));
  auto late = (*trace)->StoreBlob("x", "late bytes");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->Ref.empty());
  ASSERT_TRUE((*trace)->Close({.Status = "again"}));
  EXPECT_EQ(Gunzip((root / "events.jsonl.gz").string()), log);
  std::vector<std::string> entries;
  // The full listing also catches leftovers that no single check would name. It is sorted because
  // a directory iterator promises no order.
  for (const auto& e : stdfs::directory_iterator(root)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"attachments", "events.jsonl.gz", "meta.json", "result.json"}));
}

TEST_F(DebugRecorderTest, AnEmptyStartHasDefaultNamesAndNoIndex) {
  auto trace = recorder_.Start({});
  ASSERT_TRUE(trace);
  const stdfs::path root = dir_.path() / "traces/20261216/173005_unknown_request";
  EXPECT_EQ((*trace)->Dir(), root.string());
  // Has to come before the starts below, which do create the index. Without any id,
  // writeSessionIndex returns before it makes a folder, so not even the parent exists.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "traces/by-session"));
  // The quarter second of the fixture's clock prints as ".25", without trailing zeros, and an
  // empty start is still written as an object.
  EXPECT_EQ(Read(root / "meta.json"),
            "{\n  \"started_at\": \"2026-12-16T17:30:05.25Z\",\n  \"mode\": \"\",\n  \"start\": {},\n"
            "  \"version\": \"v1\"\n}\n");

  // The user id only picks the index folder. With no message or request id, the entry's name is
  // the bare time.
  auto user = recorder_.Start({.UserID = "u1"});
  ASSERT_TRUE(user);
  EXPECT_TRUE(stdfs::exists(dir_.path() / "traces/by-session/user_u1/20261216/173005/trace.json"));
  // The request id serves twice here, cleaned to "r_9" both times: with a prefix as the index
  // folder, and after the time in the entry's name.
  auto request = recorder_.Start({.RequestID = "r 9"});
  ASSERT_TRUE(request);
  EXPECT_TRUE(stdfs::exists(dir_.path() / "traces/by-session/request_r_9/20261216/173005_r_9/trace.json"));
}

TEST_F(DebugRecorderTest, ASecondTraceInTheSameSecondGetsItsOwnFolder) {
  auto first = recorder_.Start({.Channel = "wechat", .SessionID = "s", .RequestID = "r1"});
  auto second = recorder_.Start({.Channel = "wechat", .SessionID = "s", .RequestID = "r1"});
  ASSERT_TRUE(first && second);
  const std::string base = (dir_.path() / "traces/20261216/173005_wechat_r1").string();
  EXPECT_EQ((*first)->Dir(), base);
  const std::string other = (*second)->Dir();
  // Nine more characters: an underscore and the eight hex digits of the random suffix.
  ASSERT_EQ(other.size(), base.size() + 9);
  EXPECT_EQ(other.substr(0, base.size() + 1), base + "_");
  EXPECT_EQ(other.find_first_not_of("0123456789abcdef", base.size() + 1), std::string::npos);
  // The index entries collide as well, and one has a random name, so the test counts the entries
  // in the date folder instead of naming them.
  std::size_t indexes = 0;
  for (const auto& e : stdfs::directory_iterator(dir_.path() / "traces/by-session/s/20261216")) {
    indexes += stdfs::exists(e.path() / "trace.json");
  }
  EXPECT_EQ(indexes, 2u);

  // Closing one trace leaves the other's events alone.
  ASSERT_TRUE((*second)->Record("second.event"));
  ASSERT_TRUE((*first)->Close({.Status = "ok"}));
  // The second log must still take records after the first trace has replaced its own by the gzip
  // copy.
  ASSERT_TRUE((*second)->Record("second.more"));
  ASSERT_TRUE((*second)->Close({.Status = "ok"}));
  const std::string log = Gunzip(other + "/events.jsonl.gz");
  EXPECT_NE(log.find("second.event"), std::string::npos);
  EXPECT_NE(log.find("second.more"), std::string::npos);
  EXPECT_EQ(Gunzip(base + "/events.jsonl.gz").find("second"), std::string::npos);
}

// Same clock and same ids make all eight starts compete for one name. One can get it plain; the
// others depend on their suffixes.
TEST_F(DebugRecorderTest, ConcurrentStartsNeverShareAFolder) {
  // Sized in advance, so each thread fills an element of its own and the vector never moves while
  // they run.
  std::vector<std::shared_ptr<Trace>> traces(8);
  {
    // A jthread joins when destroyed, so the end of this block waits for every start before the
    // traces are read.
    std::vector<std::jthread> starters;
    for (auto& t : traces) {
      starters.emplace_back([&] {
        auto r = recorder_.Start({.Channel = "wechat", .SessionID = "s", .RequestID = "r1"});
        EXPECT_TRUE(r);
        if (r) t = *r;
      });
    }
  }
  // A set drops duplicates, so its size equals the number of traces only if all folders differ.
  std::set<std::string> dirs;
  for (const auto& t : traces) {
    ASSERT_TRUE(t);
    dirs.insert(t->Dir());
  }
  EXPECT_EQ(dirs.size(), traces.size());
  for (const auto& t : traces) ASSERT_TRUE(t->Close({.Status = "ok"}));
  for (const auto& d : dirs) EXPECT_TRUE(stdfs::exists(d + "/events.jsonl.gz")) << d;
}

TEST_F(DebugRecorderTest, NamesFromCallerDataAreSafeAndBounded) {
  struct Case {
    std::string in, want;
  };
  // "../../etc" first turns into ".._.._etc", and trimming the leading marks leaves "etc". The two
  // Chinese characters become "__", which is trimmed to nothing.
  const Case cases[] = {{"ab cd/1", "ab_cd_1"},
                        {"微信", ""},
                        {" ..x.. ", "x"},
                        {"../../etc", "etc"},
                        {std::string(200, 'a'), std::string(64, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(safeComponent(c.in), c.want) << c.in;
  // The trim drops the leading underscore and leaves 63 letters plus "-c", 65 characters, which
  // the cap cuts to 64.
  EXPECT_EQ(safeComponent("_" + std::string(63, 'b') + "-c").size(), 64u);

  // A channel that is given but cleans to nothing gets the same default as a missing one.
  auto unknown = recorder_.Start({.Channel = "微信"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(stdfs::path((*unknown)->Dir()).filename(), "173005_unknown_request");
  // The time with its underscore takes 7 of the 96 characters, the channel 64 and the next
  // underscore 1, which leaves 24 for the request.
  auto long_names = recorder_.Start({.Channel = std::string(200, 'c'), .RequestID = std::string(200, 'r')});
  ASSERT_TRUE(long_names);
  EXPECT_EQ(stdfs::path((*long_names)->Dir()).filename(),
            "173005_" + std::string(64, 'c') + "_" + std::string(96 - 7 - 64 - 1, 'r'));
}

TEST_F(DebugRecorderTest, RecordsNeedAKindAndStayWholeUnderConcurrency) {
  auto trace = recorder_.Start({});
  ASSERT_TRUE(trace);
  // Rejected with an error and without a line in the log, as the exact count further down
  // confirms.
  auto blank = (*trace)->Record("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "debug trace: empty kind");
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) {
          // The padding makes each line over 3000 bytes long, so writes that mixed would show up
          // as lines that don't parse.
          EXPECT_TRUE((*trace)->Record("event", base::OrderedJson{{"w", w}, {"pad", std::string(3000, 'x')}}));
        }
      });
    }
  }
  ASSERT_TRUE((*trace)->Close({}));
  const std::string log = Gunzip((*trace)->Dir() + "/events.jsonl.gz");
  const auto lines = base::Split(std::string_view(log).substr(0, log.size() - 1), "\n");
  // Four writers with 50 records each make 200, plus the start and end records.
  ASSERT_EQ(lines.size(), 202u);
  for (const auto& line : lines) EXPECT_TRUE(base::ParseJSON(line)) << line.substr(0, 80);
  // An end with no status, duration or error still leaves a result file, holding an empty object.
  EXPECT_EQ(Read(stdfs::path((*trace)->Dir()) / "result.json"), "{}\n");
}

TEST_F(DebugRecorderTest, BlobsAreStoredOncePerTraceAndNeverInSafeMode) {
  auto trace = recorder_.Start({});
  ASSERT_TRUE(trace);
  auto a = (*trace)->StoreBlob("a.png", "same");
  // Another name with the same bytes: the file is named by its hash, so both references agree,
  // while each keeps its own trimmed name.
  auto b = (*trace)->StoreBlob(" b.png ", "same");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Ref, b->Ref);
  EXPECT_EQ(a->Ref, "attachments/" + a->SHA256);
  EXPECT_EQ(b->Name, "b.png");
  EXPECT_EQ(a->Size, 4);
  EXPECT_EQ(std::distance(stdfs::directory_iterator((*trace)->Dir() + "/attachments"), stdfs::directory_iterator()), 1);
  auto empty = (*trace)->StoreBlob("e", "");
  ASSERT_TRUE(empty);
  // The comparison covers all fields, so it also proves that Ref is empty and Size zero, the
  // defaults left out here.
  EXPECT_EQ(*empty,
            (BlobRef{.SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", .Name = "e"}));
  EXPECT_EQ(ToJSON(*empty).dump(),
            R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0,"name":"e"})");

  Recorder safe(dir_ / "safe", std::string(kModeSafe), [] { return At(); });
  auto st = safe.Start({});
  ASSERT_TRUE(st);
  auto s = (*st)->StoreBlob("x", "bytes");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Ref.empty());
  EXPECT_EQ(s->Size, 5);
  // Safe mode doesn't even create the folder; hash, size and name are still returned.
  EXPECT_FALSE(stdfs::exists((*st)->Dir() + "/attachments"));
}

TEST_F(DebugRecorderTest, SetTraceIDRewritesMetaAndIndexSorted) {
  // The padding shows which copy of the id is trimmed: the top-level one is, the one inside
  // "start" is not.
  auto trace = recorder_.Start({.SessionID = "s", .TraceID = " t0 "});
  ASSERT_TRUE(trace);
  const stdfs::path meta = stdfs::path((*trace)->Dir()) / "meta.json";
  const stdfs::path index = dir_.path() / "traces/by-session/s/20261216/173005/trace.json";
  const std::string before = Read(meta);
  EXPECT_NE(before.find("\"trace_id\": \"t0\",\n  \"version\""), std::string::npos);
  // Setting the id it already has must leave the file alone. A rewrite would show, because it
  // sorts the keys that Start wrote in its own order.
  ASSERT_TRUE((*trace)->SetTraceID("t0"));
  EXPECT_EQ(Read(meta), before);
  ASSERT_TRUE((*trace)->SetTraceID(" t1 "));
  // The keys are now in alphabetical order, and "start" keeps the id as first given, spaces
  // included.
  EXPECT_EQ(Read(meta),
            "{\n  \"mode\": \"\",\n  \"start\": {\n    \"session_id\": \"s\",\n    \"trace_id\": \" t0 \"\n  },\n"
            "  \"started_at\": \"2026-12-16T17:30:05.25Z\",\n  \"trace_id\": \"t1\",\n  \"version\": \"v1\"\n}\n");
  EXPECT_NE(Read(index).find("\"trace_id\": \"t1\""), std::string::npos);
  ASSERT_TRUE((*trace)->Close({}));
  // Unlike records, a new trace id is still accepted after the close and reaches the meta file.
  ASSERT_TRUE((*trace)->SetTraceID("t2"));
  EXPECT_NE(Read(meta).find("\"trace_id\": \"t2\""), std::string::npos);
}

TEST(DebugRecorderContext, CarriesTracesAndRecorders) {
  base::Context bg;
  EXPECT_FALSE(TraceFromContext(bg));
  EXPECT_FALSE(RecorderFromContext(bg));
  testkit::TempDir dir;
  auto rec = std::make_shared<const Recorder>(dir.str(), "");
  auto trace = rec->Start({});
  ASSERT_TRUE(trace);
  // Both are set on one context to show that neither slot hides the other.
  auto ctx = WithRecorder(WithTrace(bg, *trace), rec);
  EXPECT_EQ(TraceFromContext(ctx), *trace);
  EXPECT_EQ(RecorderFromContext(ctx), rec);
  EXPECT_FALSE(TraceFromContext(WithTrace(bg, nullptr)));
}

}  // namespace
}  // namespace brindell::service::work::debugrecorder
