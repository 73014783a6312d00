// The visual monitor over the skill socket of the running program, watching
// a private X server that shows a known pattern.
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "platform/process/process.h"
#include "skillcontrol/server.h"
#include "testing/common/port.h"
#include "testing/xserver/xserver.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;
using platform::screen::Rect;

// Each test gets a fresh home folder and starts the program on it itself, with DISPLAY pointing at
// its own X server. Requests reach the program by the ".brindell" folder under that home, so the
// process and the helpers must use the same home_.
class VisualMonitorProductTest : public ::testing::Test {
 protected:

  // One request, once the program's socket answers.
  skillcontrol::Response Send(const std::string& operation, const base::OrderedJson& input) {
    skillcontrol::Request req{.Version = 1, .RequestID = "mon-1", .Operation = operation, .TimeoutSeconds = 60,
                              .Input = input};
    base::Result<skillcontrol::Response> resp = base::Err("not sent");
    // Only a missing answer is retried, which covers the time before the program listens. A
    // refusal is an answer too: it ends the loop and comes back with OK false. As a request may go
    // out more than once here, SendOnce is the one to use where a single attempt matters.
    testkit::Eventually(
        [&] {
          auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
          resp = skillcontrol::Call(ctx, home_ / ".brindell", req);
          return resp.has_value();
        },
        30s);
    // The check cannot be a fatal one in a function that returns a value, so a default Response
    // goes back and the caller's own assertion on OK ends the test.
    EXPECT_TRUE(resp) << resp.error().message();
    return resp.value_or(skillcontrol::Response{});
  }
  // One request on a deadline of its own, sent once.
  base::Result<skillcontrol::Response> SendOnce(const std::string& operation, const base::OrderedJson& input) {
    // Makes no assertion itself: the caller can tell a lost request (no value) from a refused one
    // (OK false), and many threads can call it at once.
    skillcontrol::Request req{.Version = 1, .RequestID = "mon-2", .Operation = operation, .TimeoutSeconds = 60,
                              .Input = input};
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    return skillcontrol::Call(ctx, home_ / ".brindell", req);
  }
  // Text for a failure message: the error if there is one, else the result, else nothing.
  static std::string Why(const skillcontrol::Response& r) {
    return r.Error ? r.Error->Code + ": " + r.Error->Message : (r.Result ? r.Result->dump() : "");
  }

  testutil::ProductHome home_dir_;
  // Initialised from home_dir_, so it must stay declared below it.
  const std::filesystem::path home_ = home_dir_.path();
};

TEST_F(VisualMonitorProductTest, StoresTheFirstFrameOfTheScreenAndTellsTheAgent) {
  if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto x = testkit::XServer::Start(640, 480);
  ASSERT_TRUE(x) << x.error().message();
  auto client = testkit::PatternClient::Open((*x)->Display());
  ASSERT_TRUE(client) << client.error().message();
  // The pattern is up before the program starts, so the first frame already shows it. The 3 must
  // match the one given to PatternAt below.
  ASSERT_TRUE((*client)->Show(Rect{0, 0, 640, 480}, 3));

  testutil::BrindellProcess b(home_);
  // Start builds the environment from scratch without a DISPLAY, so it has to be passed in.
  ASSERT_TRUE(b.Start({"--headless"}, {"DISPLAY=" + (*x)->Display()}));
  // The blanks and the capital in the source type are deliberate: the answer must still name the
  // source "desktop:virtual".
  skillcontrol::Response started =
      Send("monitor.start", base::OrderedJson{{"source_type", " Desktop "}, {"work_thread_id", "thread-1"}});
  ASSERT_TRUE(started.OK) << Why(started);
  const std::string id = started.Result->value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(started.Result->value("source", ""), "desktop:virtual");

  base::OrderedJson context;
  // The start may be answered before a frame is stored, so the context is polled until it has
  // images. The last good answer is kept for the failure message.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        skillcontrol::Response r = Send("monitor.context", base::OrderedJson{{"session_id", id}});
        if (!r.OK || !r.Result) return false;
        context = *r.Result;
        return context.contains("images");
      },
      30s, 100ms))
      << context.dump();
  // Indexing a missing key of a non-const JSON object would insert a null, so presence is checked
  // first.
  ASSERT_TRUE(context.contains("events"));
  const base::OrderedJson& first = context["events"][0];
  EXPECT_EQ(first.value("kind", ""), "frame_changed");
  EXPECT_EQ(first.value("summary", ""), "Initial visual frame captured.");
  const base::OrderedJson& ref = context["images"][0];
  const std::string path = ref.value("path", "");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), home_ / ".brindell" / "visual-monitor" / id);
  auto png = base::ReadFile(path);
  ASSERT_TRUE(png) << png.error().message();
  // Hash and size are compared with the bytes on disk, so the reference handed to the agent must
  // describe exactly the stored file.
  EXPECT_EQ(ref.value("sha256", ""), base::Sha256Hex(*png));
  EXPECT_EQ(ref.value("bytes", std::int64_t{0}), static_cast<std::int64_t>(png->size()));
  auto pic = utils::image::Decode(*png);
  ASSERT_TRUE(pic) << pic.error().message();
  // Fatal, because the loop below indexes with a fixed row length of 640 pixels.
  ASSERT_EQ(pic->width, 640);
  ASSERT_EQ(pic->height, 480);
  int wrong = 0;
  for (int y = 0; y < pic->height; ++y) {
    for (int px = 0; px < pic->width; ++px) {
      // Four bytes per pixel, row after row: px 2 in row 1 starts at (640 + 2) * 4 = 2568.
      const unsigned char* p = &pic->rgba[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(px)) * 4];
      auto c = testkit::PatternAt(3, px, y);
      if (p[0] != c[0] || p[1] != c[1] || p[2] != c[2] || p[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);

  // An id that matches nothing is an error, while a request without an id lists the sessions.
  skillcontrol::Response unknown = Send("monitor.status", base::OrderedJson{{"id", "no-such-session"}});
  ASSERT_TRUE(unknown.Error);
  EXPECT_EQ(unknown.Error->Code, "not_found");
  skillcontrol::Response listed = Send("monitor.status", base::OrderedJson::object());
  ASSERT_TRUE(listed.OK && listed.Result->is_array()) << Why(listed);
  EXPECT_EQ(listed.Result->size(), 1u);

  skillcontrol::Response stopped = Send("monitor.stop", base::OrderedJson{{"id", id}});
  ASSERT_TRUE(stopped.OK) << Why(stopped);
  EXPECT_EQ(stopped.Result->value("status", ""), "stopped");
  // A fatal assertion inside the helper only leaves the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine"));
  EXPECT_TRUE(std::filesystem::exists(path));  // stored frames outlive the session and the program
}

// Monitor sessions and screenshots all at once share one capture road: the
// program lives and answers every request (a session past the monitor's cap
// is refused with its error). Then, with the X server stopped, a screenshot
// fails by the capture's deadline and SIGTERM still ends the program.
TEST_F(VisualMonitorProductTest, ManyCapturesAtOnceAndAStoppedServerLeaveTheProgramInCharge) {
  if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto x = testkit::XServer::Start(640, 480);
  ASSERT_TRUE(x) << x.error().message();
  auto client = testkit::PatternClient::Open((*x)->Display());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Show(Rect{0, 0, 640, 480}, 4));  // a black screen would be read again and again
  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}, {"DISPLAY=" + (*x)->Display()}));
  // Send waits for the program to come up; the SendOnce calls that follow would fail if the socket
  // were not there yet.
  ASSERT_TRUE(Send("monitor.status", base::OrderedJson::object()).OK);  // the socket answers

  constexpr int kEach = 64;
  // Sized up front so that each thread writes only its own element and no lock is needed.
  std::vector<std::string> failures(2 * kEach);
  {
    // The jthreads join when this scope closes, so failures is read only after the last write.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2 * kEach; ++i) {
      callers.emplace_back([&, i] {
        // Even numbers start a session and odd ones take a screenshot, 64 of each. With a cap of
        // 8, most starts are refused, and that exact refusal counts as a proper answer; a refused
        // screenshot does not.
        const bool session = i % 2 == 0;
        auto resp = session ? SendOnce("monitor.start", base::OrderedJson{{"source_type", "desktop"}})
                            : SendOnce("screenshot.capture", base::OrderedJson{{"scope", "virtual"}});
        if (!resp) {
          failures[i] = "not answered: " + resp.error().message();
        } else if (!resp->OK && !(session && resp->Error && resp->Error->Code == "too_many_sessions" &&
                                  resp->Error->Message == "too many monitor sessions (8)")) {
          failures[i] = Why(*resp);
        }
      });
    }
  }
  for (int i = 0; i < 2 * kEach; ++i) EXPECT_EQ(failures[i], "") << "request " << i;
  ASSERT_TRUE(b.proc()->Running()) << "the program ended while capturing";
  {
    // The cap is full: the command an agent runs says so and fails like any refused operation.
    platform::CommandOptions o;
    // The same HOME leads the command to the program under test.
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    o.timeout = 120s;
    auto run = platform::RunCommand(base::Context(), BRINDELL_EXE_PATH, {"skill", "monitor", "start"}, o);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status.code, 4) << run->output << run->error_output;
    auto line = base::ParseOrderedJSON(run->output);
    ASSERT_TRUE(line) << run->output;
    EXPECT_EQ((*line)["error"]["code"], "too_many_sessions") << run->output;
    EXPECT_EQ((*line)["error"]["message"], "too many monitor sessions (8)") << run->output;
  }
  // The full session cap must not block a single screenshot.
  skillcontrol::Response shot = Send("screenshot.capture", base::OrderedJson{{"scope", "virtual"}});
  EXPECT_TRUE(shot.OK) << Why(shot);

  // A stopped server keeps its connections open but replies to nothing, so a capture can end only
  // by its own deadline.
  ASSERT_TRUE((*x)->Signal(SIGSTOP));
  // Wakes the server on every way out, including a failed assertion. Declared after x, it runs
  // before x is destroyed.
  struct resume {
    testkit::XServer& x;
    ~resume() { (void)x.Signal(SIGCONT); }
  } resume_at_end{**x};
  const auto started = std::chrono::steady_clock::now();
  auto stalled = SendOnce("screenshot.capture", base::OrderedJson{{"scope", "virtual"}});
  // The program must still answer, with an error, rather than leave the caller without a reply.
  ASSERT_TRUE(stalled) << stalled.error().message();
  EXPECT_FALSE(stalled->OK);
  EXPECT_LT(std::chrono::steady_clock::now() - started, platform::screen::kCaptureBound + 15s)
      << "the capture waited past its deadline";

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.proc()->Signal(SIGTERM));
  // The wait is longer than the 10 seconds expected below, so a slow exit is told apart from none.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
  auto status = b.proc()->Wait(ctx);
  ASSERT_TRUE(status) << "the program did not end with the X server stopped";
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(status->Success()) << status->String();

  // The server has to run again before it can answer Open; the guard's later SIGCONT has no effect
  // on a running process.
  ASSERT_TRUE((*x)->Signal(SIGCONT));
  auto after = platform::screen::Open((*x)->Display());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE((*after)->Read(Rect{0, 0, 16, 16})) << "the server goes on as before";
}

}  // namespace
}  // namespace brindell::desktop
