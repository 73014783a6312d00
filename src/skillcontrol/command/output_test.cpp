/*
 * Exercises response printing, operation polling, download and start runs, and artifact saving
 * against a scripted caller, a fake clock and real temporary folders. ScriptedIO supplies the
 * writer, caller and clock that the code under test uses, and keeps the printed text and the sent
 * requests for the checks. Cases that must get past a poll interval also run a Ticker, whose
 * thread advances that same clock; cases that jump the clock from inside a call or end on the
 * first poll need none. The script has to be filled before the run starts. The artifact tests
 * check bytes, file types, modes and leftover names on the real file system.
 */
#include "skillcontrol/command/output.h"

#include "base/crypto.h"
#include "base/file.h"
#include "platform/process/process.h"
#include "testing/common/fake_clock.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;

// The version and the id "r" are fixed, so tests can compare whole printed lines and check that
// the id survives a rewrite.
Response OkResponse(base::OrderedJson result) {
  return Response{.Version = 1, .RequestID = "r", .OK = true, .Result = std::move(result)};
}
// Result stays unset, so a printed refusal has an "error" key and no "result" key.
Response Refusal(std::string code, std::string message) {
  return Response{.Version = 1, .RequestID = "r", .OK = false, .Error = Error{std::move(code), std::move(message)}};
}
// The "error" key exists only when a text is given, which lets a test tell an operation with its
// own message from one whose message must be built from the status.
base::OrderedJson Op(const std::string& status, const std::string& error = "") {
  base::OrderedJson op{{"id", "op-1"}, {"kind", "model_start"}, {"status", status}};
  if (!error.empty()) op["error"] = error;
  return op;
}

// A CommandIO over a fake clock whose caller answers from a script and
// records what it was sent.
struct ScriptedIO {
  // Both lambdas capture this, so the object has to stay where it was built; the mutex member
  // already rules out copying and moving it.
  ScriptedIO() {
    io.write = [this](std::string_view text) -> base::Status {
      // A failing write adds nothing to out, so out holds just the text of writes that succeeded.
      if (fail_writes) return base::Err("write /dev/stdout: no space left on device");
      out += text;
      return base::Ok();
    };
    io.caller = [this](const base::Context&, const std::string& op, const base::OrderedJson& in) {
      std::lock_guard lock(mu);
      sent.emplace_back(op, in.dump());
      // The hook runs after the request is recorded and before its answer is handed out: it sees 1
      // on the first call, and a clock advance made in it counts as time spent inside that call.
      // The lock is still held, so a hook that called io.caller again would deadlock.
      if (on_call) on_call(sent.size());
      if (answers.empty()) return base::Result<Response>(base::Err("script ran out"));
      auto next = std::move(answers.front());
      if (answers.size() > 1) answers.pop_front();
      return next;
    };
    // Both pointers share one clock, so advancing s.clock moves the time that the code under test
    // sees.
    io.clock = clock;
  }
  // The exit status a run's error asks for; 0 for none, -1 for another error.
  static int ExitOf(const base::Status& st) {
    if (st) return 0;
    auto* exit = base::As<base::ExitStatus>(st.error());
    return exit == nullptr ? -1 : exit->status;
  }

  std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
  CommandIO io;
  std::string out;
  bool fail_writes = false;
  std::mutex mu;
  std::deque<base::Result<Response>> answers;  // the last one repeats
  std::vector<std::pair<std::string, std::string>> sent;
  std::function<void(std::size_t)> on_call;
};

// Moves the clock on whenever the run is waiting, as time would (now and
// then more than once for one wait).
class Ticker {
 public:
  // The thread starts in the constructor and holds the clock by reference, so a Ticker is declared
  // after its ScriptedIO and is destroyed before it.
  Ticker(testkit::FakeClock& clock, std::chrono::nanoseconds step)
      : thread_([&clock, step](std::stop_token st) {
          while (!st.stop_requested()) {
            // Time stands still while nobody waits. One wait may still see several steps before
            // its thread wakes, which is why the tests check elapsed time with a lower bound and
            // not for equality.
            if (clock.Waiters() > 0) clock.Advance(step);
            std::this_thread::sleep_for(200us);
          }
        }) {}

 private:
  // The destructor of jthread requests the stop and joins, which ends the loop.
  std::jthread thread_;
};

TEST(PrintResponseTest, OneLineAsDecodedWithSortedKeysAndEscapes) {
  ScriptedIO s;
  // The keys go in unsorted and must come out sorted inside the result, while the envelope keeps
  // its own order. The big number is above 2^53, where doubles are 2 apart: 12345678901234567 lies
  // midway between ...566 and ...568 and rounds to the latter, as the expected line shows.
  base::OrderedJson result{{"zeta", 1}, {"alpha", {{"b", "<a&b>"}, {"a", 2.50}}}, {"big", 12345678901234567}};
  EXPECT_EQ(ScriptedIO::ExitOf(printResponse(s.io, OkResponse(result))), 0);
  EXPECT_EQ(s.out,
            "{\"version\":1,\"request_id\":\"r\",\"ok\":true,\"result\":{\"alpha\":{\"a\":2.5,\"b\":\"\\u003ca\\u0026b\\u003e\"},"
            "\"big\":12345678901234568,\"zeta\":1}}\n");
  s.out.clear();
  // A refusal is printed like any other answer, but the run then asks for exit status 4.
  EXPECT_EQ(ScriptedIO::ExitOf(printResponse(s.io, Refusal("invalid_request", "bad"))), 4);
  EXPECT_EQ(s.out, "{\"version\":1,\"request_id\":\"r\",\"ok\":false,\"error\":{\"code\":\"invalid_request\",\"message\":\"bad\"}}\n");

  // A failed write is the run's error, whatever the answer said.
  s.fail_writes = true;
  base::Status st = printResponse(s.io, Refusal("x", "y"));
  ASSERT_FALSE(st);
  // The write error comes back as it is, not wrapped in the status 4 that the refusal alone would
  // give.
  EXPECT_EQ(ScriptedIO::ExitOf(st), -1);
  EXPECT_EQ(st.error().message(), "write /dev/stdout: no space left on device");
}

TEST(PrintResponseTest, CommandLineErrorHasNoRequestIDOrResult) {
  ScriptedIO s;
  base::Status st = printCLIError(s.io, 2, "force_required", "--force is required to stop a model");
  EXPECT_EQ(ScriptedIO::ExitOf(st), 2);
  // The error text is generic because the details are already in the printed JSON line.
  EXPECT_EQ(st.error().message(), "skill command failed");
  EXPECT_EQ(s.out, "{\"version\":1,\"ok\":false,\"error\":{\"code\":\"force_required\",\"message\":\"--force is required to stop a model\"}}\n");
  // Unlike printResponse, a failed write does not replace the outcome here: the requested status 3
  // is still returned.
  s.fail_writes = true;
  EXPECT_EQ(ScriptedIO::ExitOf(printCLIError(s.io, 3, "unavailable", "x")), 3);
}

TEST(WaitForOperationStatusTest, PollsAtOnceThenEveryIntervalUntilTerminal) {
  ScriptedIO s;
  s.answers = {OkResponse(Op("queued")), OkResponse(Op("running")), OkResponse(Op("interrupted"))};
  Ticker ticker(*s.clock, 1s);
  const auto start = s.clock->Now();
  // The 24h is the overall limit and the 0s the poll interval. Even with 0s there must be a wait
  // between polls, since the Ticker moves the clock only for a waiter. Three polls with the first
  // at once make two waits, so at least 2 x 1s pass.
  auto got = waitForOperationStatus(base::Context(), " op-1", "", 24h, 0s, s.io.caller, *s.clock);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got->Result)["status"], "interrupted");
  ASSERT_EQ(s.sent.size(), 3u);
  // The id goes as given and the kind always, also when empty.
  EXPECT_EQ(s.sent[0], (std::pair<std::string, std::string>{"operations.status", R"({"id":" op-1","kind":""})"}));
  // Each later poll came after at least one interval.
  EXPECT_GE(s.clock->Now() - start, 2s);
}

TEST(WaitForOperationStatusTest, EndsOnRefusalErrorDeadlineOrContext) {
  {
    ScriptedIO s;
    s.answers = {OkResponse(Op("running")), Refusal("not_found", "gone")};
    Ticker ticker(*s.clock, 1s);
    auto got = waitForOperationStatus(base::Context(), "op-1", "image_generate", 24h, 1s, s.io.caller, *s.clock);
    // A refusal ends the wait as a returned response, not as an error, so a caller has to check
    // both the result and its OK field.
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->OK);
    EXPECT_EQ(s.sent.size(), 2u);
  }
  {
    ScriptedIO s;
    // A failed call ends the wait, and the caller's error text is passed on unchanged.
    s.answers = {base::Err("read skill control response: EOF")};
    auto got = waitForOperationStatus(base::Context(), "op-1", "", 24h, 1s, s.io.caller, *s.clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read skill control response: EOF");
  }
  {
    // A result that is no operation record never counts as ended.
    ScriptedIO s;
    s.answers = {OkResponse(base::OrderedJson::array())};
    // The jump of 25h during the call takes the run past its 24h limit without a Ticker.
    s.on_call = [&s](std::size_t) { s.clock->Advance(25h); };
    auto got = waitForOperationStatus(base::Context(), "op-7", "", 24h, 1s, s.io.caller, *s.clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "operation op-7 did not finish within 24h0m0s");
  }
  {
    ScriptedIO s;
    s.answers = {OkResponse(Op("running"))};
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread canceller([&, cancel = cancel] {
      // Cancelling only once the run is waiting on the clock tests an interrupted wait, not a
      // context that was cancelled beforehand. No Ticker runs here, so time cannot end the wait
      // instead.
      testkit::Eventually([&] { return s.clock->Waiters() > 0; });
      cancel();
    });
    auto got = waitForOperationStatus(ctx, "op-1", "", 24h, 1s, s.io.caller, *s.clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), base::ErrCanceled().message());
  }
  // A null caller must give an error, not a crash. The real clock will do because no wait is
  // expected.
  auto none = waitForOperationStatus(base::Context(), "op-1", "", 24h, 1s, nullptr, *base::SteadyClock());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "skill control caller is unavailable");
}

TEST(FinalizeOperationResponseTest, AStartThatDidNotCompleteFails) {
  // An operation's own error text wins; without one the message is built from what and the status,
  // as in: model start operation ended with status "cancelled". A completed operation, a result
  // that is no full operation record and an existing refusal pass through unchanged.
  struct Case {
    Response in;
    std::string what;
    std::optional<std::string> message;  // nullopt: unchanged
  } cases[] = {
      {OkResponse(Op("completed")), "model start", std::nullopt},
      {OkResponse(Op("failed", "llama-server exited")), "model start", "llama-server exited"},
      {OkResponse(Op("cancelled")), "model start", "model start operation ended with status \"cancelled\""},
      {OkResponse(Op("failed")), "runtime install", "runtime install operation ended with status \"failed\""},
      {OkResponse(base::OrderedJson{{"status", "failed"}}), "model start", std::nullopt},
      {OkResponse(base::OrderedJson::array()), "model start", std::nullopt},
      {Refusal("operation_failed", "time limit"), "model start", std::nullopt},
  };
  for (const auto& c : cases) {
    Response out = finalizeOperationResponse(c.in, c.what);
    if (!c.message) {
      // Comparing the formatted text covers the whole response in one check.
      EXPECT_EQ(formatResponse(out), formatResponse(c.in));
      continue;
    }
    EXPECT_FALSE(out.OK);
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, "operation_failed");
    EXPECT_EQ(out.Error->Message, *c.message);
    // The operation record stays in the failed response, so its id and status can still be read.
    EXPECT_EQ(out.Result, c.in.Result);
    EXPECT_EQ(out.RequestID, "r");
  }
}

// A start answer wraps its record as {"operation": {...}}, and an empty id, a numeric id or a
// missing result does not count as an operation.
TEST(OperationFromResultTest, NeedsAnOperationWithAnID) {
  FoundOperation op;
  EXPECT_TRUE(operationFromResult(base::OrderedJson{{"operation", Op("queued")}}, &op));
  EXPECT_EQ(op.ID, "op-1");
  EXPECT_FALSE(operationFromResult(base::OrderedJson{{"operation", {{"id", ""}}}}, &op));
  EXPECT_FALSE(operationFromResult(base::OrderedJson{{"operation", {{"id", 7}}}}, &op));
  // A bare record without the "operation" wrapper is not accepted.
  EXPECT_FALSE(operationFromResult(Op("queued"), &op));
  EXPECT_FALSE(operationFromResult(std::nullopt, &op));
  EXPECT_TRUE(operationResponseIsTerminal(Op("completed")));
  EXPECT_FALSE(operationResponseIsTerminal(Op("cancelling")));
  // The terminal check takes the opposite shape: it reads the status at the top level, as a status
  // answer carries it, so a wrapped failed operation is not seen as ended.
  EXPECT_FALSE(operationResponseIsTerminal(base::OrderedJson{{"operation", Op("failed")}}));
}

TEST(ModelDownloadInProgressTest, ReadsTheStatusFieldsNotTheWords) {
  // Either the model's or the download's status is enough: an installed model with a queued
  // download is still in progress. Descriptions, messages and the stage do not count, so a
  // completed download whose stage says "installing" is over.
  struct Case {
    const char* result;
    bool want;
  } cases[] = {
      {R"({"model":{"status":"downloading"}})", true},
      {R"({"model":{"status":"installing"},"operation":"in_progress"})", true},
      {R"({"model":{"status":"installed"},"download":{"status":"queued"}})", true},
      {R"({"model":{"status":"installed"},"download":{"status":"cancelling"}})", true},
      {R"({"model":{"status":"not_installed"},"download":{"status":"running","stage":"downloading"}})", true},
      {R"({"model":{"status":"installed","description":{"en":"keeps installing and downloading, queued"}}})", false},
      {R"({"model":{"status":"installed"},"download":{"status":"completed","stage":"installing"}})", false},
      {R"({"model":{"status":"error"},"download":{"status":"failed","message":"queued too long"}})", false},
      {R"("downloading")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelDownloadInProgress(base::ParseOrderedJSON(c.result).value()), c.want) << c.result;
  }
}

TEST(DownloadWaitTest, PollsEverySecondWhileTheDownloadGoesOn) {
  ScriptedIO s;
  const base::OrderedJson going{{"model", {{"status", "downloading"}}}};
  // The word "installing" in the description must not keep the wait going.
  const base::OrderedJson done{{"model", {{"status", "installed"}, {"description", "was installing"}}}};
  s.answers = {OkResponse({{"operation", Op("running")}}), OkResponse(going), OkResponse(going), OkResponse(done)};
  Ticker ticker(*s.clock, 1s);
  const auto start = s.clock->Now();
  EXPECT_EQ(ScriptedIO::ExitOf(runDownloadWait(s.io, {{"model", "m"}})), 0);
  // One models.download call and three models.status polls.
  ASSERT_EQ(s.sent.size(), 4u);
  EXPECT_EQ(s.sent[0].first, "models.download");
  EXPECT_EQ(s.sent[3], (std::pair<std::string, std::string>{"models.status", R"({"model":"m"})"}));
  // Three polls take at least 3s, so there is a wait before the first poll too, whereas
  // waitForOperationStatus polls at once.
  EXPECT_GE(s.clock->Now() - start, 3s);
  // The whole output is the last answer; the answers before it are not printed.
  EXPECT_EQ(s.out, formatResponse(OkResponse(done)));
}

TEST(DownloadWaitTest, RefusalsFailuresAndTheDayLimit) {
  {
    ScriptedIO s;
    s.answers = {OkResponse({{"operation", Op("running")}}), Refusal("operation_failed", "model not found: m")};
    Ticker ticker(*s.clock, 1s);
    EXPECT_EQ(ScriptedIO::ExitOf(runDownloadWait(s.io, {{"model", "m"}})), 4);
    EXPECT_NE(s.out.find("model not found: m"), std::string::npos);
  }
  {
    ScriptedIO s;
    s.answers = {Refusal("operation_failed", "no such model")};
    EXPECT_EQ(ScriptedIO::ExitOf(runDownloadWait(s.io, {{"model", "m"}})), 4);
    // When the download request itself is refused, no status poll follows.
    EXPECT_EQ(s.sent.size(), 1u);
  }
  {
    ScriptedIO s;
    s.answers = {OkResponse({{"operation", Op("running")}}), OkResponse({{"operation", "in_progress"}})};
    s.on_call = [&s](std::size_t n) {
      // Call 1 is the download request and call 2 the first status poll, so the 24 hour limit
      // passes during that poll.
      if (n == 2) s.clock->Advance(25h);
    };
    Ticker ticker(*s.clock, 1s);
    // Running out of time gives status 4 and deadline_exceeded here, while runStatusWait gives 3
    // and unavailable.
    EXPECT_EQ(ScriptedIO::ExitOf(runDownloadWait(s.io, {{"model", "m"}})), 4);
    EXPECT_EQ(s.out, "{\"version\":1,\"ok\":false,\"error\":{\"code\":\"deadline_exceeded\",\"message\":\"model "
                     "download did not finish within 24 hours\"}}\n");
  }
}

TEST(FollowedStartTest, FinishesLikeTheOperationEnded) {
  // The first answer is for the start and the second, if there is one, for the status poll. kind
  // is sent with the poll, and what is used in messages. A blank id such as "  " counts as no id.
  // A refusal or failed operation exits with 4, a call that fails outright with 3.
  struct Case {
    std::vector<base::Result<Response>> answers;
    const char* kind;
    const char* what;
    int exit;
    std::string printed;  // a part of the one printed line
  } cases[] = {
      {{OkResponse({{"operation", Op("queued")}}), OkResponse(Op("completed"))}, "model_start", "model start", 0,
       R"("ok":true,"result":{"id":"op-1")"},
      {{OkResponse({{"operation", Op("failed", "boom")}}), OkResponse(Op("failed", "boom"))}, "model_start",
       "model start", 4, R"("error":{"code":"operation_failed","message":"boom"})"},
      {{OkResponse({{"operation", Op("running")}}), OkResponse(Op("failed"))}, "runtime_install", "runtime install", 4,
       R"("message":"runtime install operation ended with status \"failed\"")"},
      {{OkResponse({{"operation", {{"id", "  "}}}})}, "model_start", "model start", 4,
       R"({"code":"operation_failed","message":"model start did not return an operation id"})"},
      {{OkResponse(base::OrderedJson::object())}, "runtime_install", "runtime install", 4,
       R"("message":"runtime install did not return an operation id")"},
      {{Refusal("invalid_request", "model is required")}, "model_start", "model start", 4,
       R"("request_id":"r","ok":false,"error":{"code":"invalid_request")"},
      {{base::Err("brindell desktop process is not running or skill control is unavailable: x")}, "model_start",
       "model start", 3, R"({"code":"unavailable","message":"brindell desktop process)"},
  };
  for (const auto& c : cases) {
    ScriptedIO s;
    s.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(ScriptedIO::ExitOf(runFollowedStart(s.io, "models.start", {{"model", "m"}}, c.kind, c.what)), c.exit)
        << c.printed;
    EXPECT_NE(s.out.find(c.printed), std::string::npos) << s.out;
    // Exactly one line may be printed, so the start answer must not appear ahead of the final one.
    EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
    // Only rows whose start returned a usable id get as far as a poll. It goes out at once and
    // gets a terminal answer, so no Ticker is needed.
    if (s.sent.size() > 1) {
      EXPECT_EQ(s.sent[1].second, std::string(R"({"id":"op-1","kind":")") + c.kind + "\"}");
    }
  }
}

TEST(StatusWaitTest, PrintsTheAnswerThatEndedTheWaitOrFailsAsUnreachable) {
  {
    ScriptedIO s;
    s.answers = {OkResponse(Op("running")), Refusal("not_found", "operation op-1 not found")};
    Ticker ticker(*s.clock, 1s);
    EXPECT_EQ(ScriptedIO::ExitOf(runStatusWait(s.io, "op-1", "speech_synthesize")), 4);
    EXPECT_EQ(s.out, formatResponse(Refusal("not_found", "operation op-1 not found")));
  }
  {
    ScriptedIO s;
    s.answers = {OkResponse(Op("running"))};
    // The limit is passed during the first poll, so the still running answer is not printed; the
    // timeout is reported as unavailable with status 3.
    s.on_call = [&s](std::size_t) { s.clock->Advance(24h + 1s); };
    EXPECT_EQ(ScriptedIO::ExitOf(runStatusWait(s.io, "op-1", "")), 3);
    EXPECT_EQ(s.out, "{\"version\":1,\"ok\":false,\"error\":{\"code\":\"unavailable\",\"message\":\"operation op-1 "
                     "did not finish within 24h0m0s\"}}\n");
  }
}

TEST(CopyFirstArtifactTest, CopiesOnlyTheFirstIntoNewFolders) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "one.png", "first"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "two.png", "second"));
  // Neither "made" nor "deeper" exists yet, so the copy has to create both levels.
  const std::string out = dir / "made/deeper/copy.png";
  base::OrderedJson two = base::OrderedJson::array({{{"path", dir / "one.png"}}, {{"path", dir / "two.png"}}});
  ASSERT_TRUE(copyFirstArtifact(two, out));
  EXPECT_EQ(base::ReadFile(out).value(), "first");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);  // 0750 at most
  // A single entry means that no temporary file was left beside the copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "made/deeper"),
                          std::filesystem::directory_iterator()),
            1);

  // One artifact object; an existing output is overwritten whole.
  ASSERT_TRUE(base::WriteFileAtomic(out, "a much longer old content"));
  ASSERT_TRUE(copyFirstArtifact(base::OrderedJson{{"path", dir / "two.png"}, {"mime_type", "image/png"}}, out));
  EXPECT_EQ(base::ReadFile(out).value(), "second");

  // The first value is an empty optional, while the second holds a JSON null; both must be treated
  // as no artifact, like the empty array, the empty path and the object without a path.
  for (const auto& result : {std::optional<base::OrderedJson>(), std::optional<base::OrderedJson>(nullptr),
                             std::optional<base::OrderedJson>(base::OrderedJson::array()),
                             std::optional<base::OrderedJson>(base::OrderedJson{{"path", ""}}),
                             std::optional<base::OrderedJson>(base::OrderedJson{{"operation", Op("queued")}})}) {
    auto st = copyFirstArtifact(result, dir / "never.png");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "response did not contain an artifact");
  }
  // The failures above must come before the output is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.png"));
  auto missing = copyFirstArtifact(base::OrderedJson{{"path", dir / "gone.png"}}, dir / "never.png");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(copyFirstArtifact(base::OrderedJson("text"), dir / "never.png"));
}

TEST(CopyFirstArtifactTest, AnOutputThatIsTheArtifactLeavesItWholeAndAFailureKeepsTheOldTarget) {
  testkit::TempDir dir;
  const std::filesystem::path artifact = dir.path() / "shot.png";
  ASSERT_TRUE(base::WriteFileAtomic(artifact, "the picture"));
  std::filesystem::create_symlink(artifact, dir.path() / "abs-link.png");
  std::filesystem::create_symlink("shot.png", dir.path() / "rel-link.png");
  std::filesystem::create_hard_link(artifact, dir.path() / "hard.png");
  const base::OrderedJson result{{"path", artifact}};
  // Each name leads to the artifact's own bytes, and comparing paths as text would miss the links.
  // Truncating such an output before reading the source would destroy the picture.
  for (const char* output : {"shot.png", "./shot.png", "abs-link.png", "rel-link.png", "hard.png"}) {
    auto st = copyFirstArtifact(result, dir / output);
    ASSERT_TRUE(st) << output << ": " << st.error().message();
    EXPECT_EQ(base::ReadFile(artifact).value(), "the picture") << output;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "abs-link.png"));

  // A link to another file has that file replaced; the link stays.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "old.png", "an older and longer picture"));
  ASSERT_EQ(::chmod((dir.path() / "old.png").c_str(), 0640), 0);
  // The link text is relative, so it has to be resolved against the link's folder and not the
  // current one.
  std::filesystem::create_symlink("old.png", dir.path() / "to-old.png");
  ASSERT_TRUE(copyFirstArtifact(result, dir / "to-old.png"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "to-old.png"));
  EXPECT_EQ(base::ReadFile(dir.path() / "old.png").value(), "the picture");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "old.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the target keeps its mode

  // A source that fails mid-copy (a folder reads as an error) leaves the
  // target as it was and no temporary file behind.
  std::filesystem::create_directory(dir.path() / "folder");
  // On Linux a folder can be opened for reading and fails only at the read, so the error arises
  // after the source was opened.
  auto failed = copyFirstArtifact(base::OrderedJson{{"path", dir / "folder"}}, dir / "old.png");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("read " + (dir / "folder")), std::string::npos) << failed.error().message();
  EXPECT_EQ(base::ReadFile(dir.path() / "old.png").value(), "the picture");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"abs-link.png", "folder", "hard.png", "old.png", "rel-link.png",
                                             "shot.png", "to-old.png"}));
}

// Only a regular file or a missing name is replaced by a rename; a FIFO or a
// character device is written in place and a socket refused, and each
// target keeps its type. A write that fails is no success.
TEST(CopyFirstArtifactTest, ASpecialTargetKeepsItsType) {
  testkit::TempDir dir;
  const std::filesystem::path artifact = dir.path() / "shot.png";
  ASSERT_TRUE(base::WriteFileAtomic(artifact, "the picture"));
  const base::OrderedJson result{{"path", artifact}};

  const std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("fifo", dir.path() / "to-fifo");
  const std::filesystem::path sock = dir.path() / "sock";
  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  // Binding is what creates the socket file; nothing needs to listen or connect for this test.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "old.png", "an older and longer picture"));
  std::filesystem::create_directory(dir.path() / "folder");
  // /dev/stdout of a command whose output is a pipe: a link to the pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  platform::UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  const std::string pipe_path = "/dev/fd/" + std::to_string(pipe_write.get());

  struct Case {
    std::string target;
    // It is read with stat, which follows links, so the link to the FIFO expects S_IFIFO.
    mode_t type;                 // S_IFMT of the target afterwards
    std::string refusal;         // "" for success, else a part of the error
    bool reads_back = false;     // the target's bytes are the artifact's afterwards
  };
  const Case cases[] = {
      {"/dev/null", S_IFCHR, ""},
      {"/dev/full", S_IFCHR, "No space left on device"},
      {fifo.string(), S_IFIFO, ""},
      {(dir.path() / "to-fifo").string(), S_IFIFO, ""},
      {pipe_path, S_IFIFO, ""},
      {sock.string(), S_IFSOCK, "is a socket"},
      {(dir.path() / "folder").string(), S_IFDIR, "is a folder"},
      {(dir.path() / "old.png").string(), S_IFREG, "", true},
      {(dir.path() / "new.png").string(), S_IFREG, "", true},
  };
  for (const Case& c : cases) {
    // A FIFO's reader, as the shell user's other end would be.
    std::future<std::string> read;
    if (c.target == fifo.string() || c.target == (dir.path() / "to-fifo").string()) {
      // Opening a FIFO for writing blocks until a reader opens it, so the reader must run on its
      // own thread before the copy starts. Without std::launch::async the read could be deferred
      // until get(), and the copy would hang.
      read = std::async(std::launch::async, [&fifo] { return base::ReadFile(fifo).value_or("read failed"); });
    }
    auto st = copyFirstArtifact(result, c.target);
    // A copy that never opened the FIFO must not leave its reader waiting.
    if (read.valid() && !st) platform::UniqueFd unblock(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (c.refusal.empty()) {
      ASSERT_TRUE(st) << c.target << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.target;
      EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << c.target << ": " << st.error().message();
    }
    // get() returns once the copy has closed its end and the reader has seen the end of the data.
    if (read.valid()) EXPECT_EQ(read.get(), "the picture") << c.target;
    struct stat after {};
    ASSERT_EQ(::stat(c.target.c_str(), &after), 0) << c.target;
    EXPECT_EQ(after.st_mode & S_IFMT, c.type) << c.target;
    if (c.reads_back) EXPECT_EQ(base::ReadFile(c.target).value(), "the picture") << c.target;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "to-fifo"));
  char got[64] = {};
  // "the picture" is 11 bytes, written by the one case that targets the pipe. A single read is
  // used because the write end is still open here, and a second read would block.
  ASSERT_EQ(::read(pipe_read.get(), got, sizeof got), 11);
  EXPECT_EQ(std::string(got), "the picture");
  // No temporary file is left beside any target, nor in /dev.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "folder", "new.png", "old.png", "shot.png", "sock", "to-fifo"}));
  // A temporary file for /dev/null or /dev/full would have been made beside its target, in /dev.
  for (const auto& e : std::filesystem::directory_iterator("/dev")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// A sandboxed command's --output takes the first artifact from the answer,
// never from its path (the desktop process's, which the sandbox does not
// show): one that did not come back fails and nothing is written; the
// others land in the current folder under their names.
TEST(SaveReturnedArtifactsTest, WritesWhatCameBackAndNeverReadsTheArtifactsPath) {
  testkit::TempDir dir;
  testkit::ScopedEnv socket("BRINDELL_SKILL_SOCKET", "/dev/brindell/skill.sock");
  // The rest of the test depends on sandbox mode, so it stops here if the variable did not switch
  // it on.
  ASSERT_TRUE(dialsSandboxSocket());
  // The file exists and is readable, so a fallback to the artifact's path would succeed and be
  // caught by the checks below.
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "host.png", "the host's file"));
  const std::string host = (dir.path() / "host.png").string();
  const std::string out = (dir.path() / "out.png").string();

  std::optional<base::OrderedJson> big = base::OrderedJson::array({{{"path", host}}});
  auto refused = saveReturnedArtifacts(big, out);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("host.png did not come back with the answer"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out));

  const std::filesystem::path here = std::filesystem::current_path();
  // The current folder belongs to the whole process. It is restored before the next ASSERT, so a
  // failure cannot leave later tests inside a deleted folder.
  std::filesystem::current_path(dir.path());
  std::optional<base::OrderedJson> two = base::OrderedJson::array(
      {{{"path", "/data/skill-artifacts/image-r-01.png"}, {"content_base64", base::Base64Encode("one")}},
       {{"path", "/data/skill-artifacts/image-r-02.png"}, {"content_base64", base::Base64Encode("two")}}});
  auto saved = saveReturnedArtifacts(two, "first.png");
  std::filesystem::current_path(here);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(base::ReadFile(dir.path() / "first.png").value(), "one");
  EXPECT_EQ(base::ReadFile(dir.path() / "image-r-02.png").value(), "two");
  // The list is changed in place: the second entry now has its new absolute path, and its
  // content_base64 is gone. Of the path in the answer, only the file name was used.
  EXPECT_EQ((*two)[1], (base::OrderedJson{{"path", (dir.path() / "image-r-02.png").string()}}));
  EXPECT_EQ(base::ReadFile(host).value(), "the host's file");
}

}  // namespace
}  // namespace brindell::skillcontrol
