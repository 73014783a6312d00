// The `skill` command of the real executable against a headless program of
// its own: unreachable before it starts, then models, a followed start, an
// image operation with a failed copy followed to its end, and a screenshot
// copied out of a private X server.
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "desktop/test_util.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/xserver/xserver.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;

struct SkillRun {
  int status = -1;
  std::string out, err;
  base::OrderedJson line;  // the one JSON line of standard output
};

class SkillCommandProductTest : public ::testing::Test {
 protected:

  // brindell skill args... as an agent runs it, from the home folder; every
  // run must print one JSON line and nothing on standard error.
  SkillRun Skill(std::vector<std::string> args) {
    args.insert(args.begin(), "skill");
    platform::CommandOptions o;
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                     "TMPDIR=" + (home_ / "run").string()};
    o.dir = home_;
    o.timeout = 120s;
    auto r = platform::RunCommand(base::Context(), BRINDELL_EXE_PATH, args, o);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    SkillRun run{r->status.code, r->output, r->error_output, {}};
    const std::string line = base::Join(args, " ");
    EXPECT_EQ(run.err, "") << line;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << line << ": " << run.out;
    auto j = base::ParseOrderedJSON(run.out);
    EXPECT_TRUE(j) << line << ": " << run.out;
    run.line = j.value_or(base::OrderedJson());
    return run;
  }
  std::string Code(const SkillRun& r) { return r.line.contains("error") ? r.line["error"].value("code", "") : ""; }

  testutil::ProductHome home_dir_;
  const std::filesystem::path home_ = home_dir_.path();
};

TEST_F(SkillCommandProductTest, CommandsAgainstTheHeadlessProgram) {
  SkillRun before = Skill({"models", "list"});
  EXPECT_EQ(before.status, 3);
  EXPECT_EQ(Code(before), "unavailable");
  EXPECT_EQ(before.line["error"].value("message", "").rfind(
                "brindell desktop process is not running or skill control is unavailable: ", 0),
            0u)
      << before.out;

  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testkit::Eventually([&] { return Skill({"models", "list"}).status == 0; }, 60s));

  SkillRun listed = Skill({"models", "list", "--installed"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.line.value("ok", false), true);
  EXPECT_TRUE(listed.line["result"].is_array()) << listed.out;

  SkillRun start = Skill({"models", "start", "--model", "missing", "--wait"});
  EXPECT_EQ(start.status, 4) << start.out;
  EXPECT_EQ(Code(start), "operation_failed") << start.out;

  SkillRun image = Skill({"image", "generate", "--model", "missing", "--prompt", "cat", "--async", "--output", "x.png"});
  EXPECT_EQ(image.status, 4) << image.out;
  EXPECT_EQ(Code(image), "output_failed") << image.out;
  EXPECT_EQ(image.line["error"].value("message", ""), "response did not contain an artifact");
  EXPECT_FALSE(std::filesystem::exists(home_ / "x.png"));

  // The operation it started anyway, as the panel lists it, followed to its end.
  auto ops = testutil::PanelCall(panel, "PanelService", "ListSkillOperations", nlohmann::json::array({nullptr}), 30s);
  ASSERT_TRUE(ops) << ops.error().message();
  std::string id;
  for (const auto& op : *ops) {
    if (op.value("kind", "") == "image_generate") id = op.value("id", "");
  }
  ASSERT_FALSE(id.empty()) << ops->dump();
  SkillRun followed = Skill({"image", "status", "--id", id, "--wait"});
  EXPECT_EQ(followed.status, 0) << followed.out;
  EXPECT_EQ(followed.line["result"].value("id", ""), id);
  const std::string status = followed.line["result"].value("status", "");
  EXPECT_TRUE(status == "completed" || status == "failed" || status == "cancelled" || status == "interrupted")
      << followed.out;

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine"));
}

TEST_F(SkillCommandProductTest, ScreenshotOutputIsThePNGOfTheDisplay) {
  if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto x = testkit::XServer::Start(640, 480);
  ASSERT_TRUE(x) << x.error().message();
  // A black screen counts as no frame at all: draw a pattern on it.
  auto client = testkit::PatternClient::Open((*x)->Display());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE((*client)->Show(platform::screen::Rect{0, 0, 640, 480}, 1));
  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}, {"DISPLAY=" + (*x)->Display()}));
  ASSERT_TRUE(testkit::Eventually([&] { return Skill({"env", "runtime", "list"}).status == 0; }, 60s));

  // An existing file at the output is overwritten.
  std::filesystem::create_directories(home_ / "shots");
  ASSERT_TRUE(base::WriteFileAtomic(home_ / "shots" / "desk.png", "old"));
  SkillRun shot = Skill({"screenshot", "capture", "--file-name", "desk", "--output", "shots/desk.png"});
  ASSERT_EQ(shot.status, 0) << shot.out;
  ASSERT_TRUE(shot.line["result"].is_array()) << shot.out;
  const std::string produced = shot.line["result"][0].value("path", "");
  auto copy = base::ReadFile(home_ / "shots" / "desk.png");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, base::ReadFile(produced).value_or("")) << produced;
  auto pic = utils::image::Decode(*copy);
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->width, 640);
  EXPECT_EQ(pic->height, 480);
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine"));
}

}  // namespace
}  // namespace brindell::desktop
