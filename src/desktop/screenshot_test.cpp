// "screenshot.capture" over the skill socket of the running program, on a
// private X server with two monitors and without any display.
#include "base/file.h"
#include "desktop/test_util.h"
#include "skillcontrol/server.h"
#include "testing/common/port.h"
#include "testing/xserver/xserver.h"
#include "utils/image/image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;
using platform::screen::Rect;

class SkillScreenshotTest : public ::testing::Test {
 protected:

  // "screenshot.capture" with input, once the program's socket answers.
  skillcontrol::Response Capture(const base::OrderedJson& input) {
    // Version, operation name and the "shot-1" ID are the same for each call; just the input
    // differs between the tests.
    skillcontrol::Request req{.Version = 1,
                              .RequestID = "shot-1",
                              .Operation = "screenshot.capture",
                              .TimeoutSeconds = 900,
                              .Input = input};
    // Starts as an error because a Result must hold one or the other. Each attempt overwrites it,
    // so the expectation below prints what the last attempt ran into.
    base::Result<skillcontrol::Response> resp = base::Err("not sent");
    // Retries cover the time between process start and a listening socket. A refusal by the
    // program is still a Response with a value, so it ends the loop at once and reaches the test.
    testkit::Eventually(
        [&] {
          auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
          resp = skillcontrol::Call(ctx, home_ / ".brindell", req);
          return resp.has_value();
        },
        30s);
    EXPECT_TRUE(resp) << resp.error().message();
    // EXPECT is used above because ASSERT needs a void function. The default Response lets the
    // caller's own assertions fail instead of reading a value that is not there.
    return resp.value_or(skillcontrol::Response{});
  }

  testutil::ProductHome home_dir_;
  // Must stay below home_dir_: members are initialised in declaration order and this one reads it.
  const std::filesystem::path home_ = home_dir_.path();
};

TEST_F(SkillScreenshotTest, SavesThePixelsOfTheDisplayItRunsOn) {
  if (std::string missing = testkit::XServerMissing(); !missing.empty()) GTEST_SKIP() << missing;
  auto x = testkit::XServer::Start(3200, 1080);
  ASSERT_TRUE(x) << x.error().message();
  // Rect takes edges, not sizes: the right monitor is 1280 by 1024. That leaves a strip of 1280 by
  // 56 pixels below it that no monitor covers.
  const Rect left{0, 0, 1920, 1080}, right{1920, 0, 3200, 1024};
  auto set = (*x)->SetMonitors({{.Name = "left", .Bounds = left}, {.Name = "right", .Bounds = right}});
  ASSERT_TRUE(set) << set.error().message();
  auto client = testkit::PatternClient::Open((*x)->Display());
  ASSERT_TRUE(client) << client.error().message();
  // Different patterns on the two monitors make a swapped or shifted picture show up in the pixel
  // count.
  ASSERT_TRUE((*client)->Show(left, 1));
  ASSERT_TRUE((*client)->Show(right, 2));

  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}, {"DISPLAY=" + (*x)->Display()}));
  skillcontrol::Response r = Capture(base::OrderedJson{{"scope", "virtual"}, {"file_name", "desk"}});
  ASSERT_TRUE(r.OK) << (r.Error ? r.Error->Code + ": " + r.Error->Message : "");
  ASSERT_TRUE(r.Result && r.Result->is_array() && r.Result->size() == 1) << (r.Result ? r.Result->dump() : "");
  const base::OrderedJson& art = (*r.Result)[0];
  const std::string path = art.value("path", "");
  EXPECT_EQ(path, (home_ / ".brindell" / "skill-artifacts" / "desk.png").string());
  EXPECT_EQ(art.value("mime_type", ""), "image/png");
  EXPECT_EQ(art.value("model", ""), "os-screenshot");
  auto png = base::ReadFile(path);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(art.value("bytes", std::int64_t{0}), static_cast<std::int64_t>(png->size()));
  auto pic = utils::image::Decode(*png);
  ASSERT_TRUE(pic) << pic.error().message();
  ASSERT_EQ(pic->width, 3200);
  ASSERT_EQ(pic->height, 1080);
  // Counted, not expected one by one: a bad picture could otherwise print up to 3,456,000
  // failures.
  int wrong = 0;
  for (int y = 0; y < pic->height; ++y) {
    for (int px = 0; px < pic->width; ++px) {
      // Four bytes per pixel, row after row: pixel (1920, 1) starts at (1 * 3200 + 1920) * 4 =
      // 20480.
      const unsigned char* p = &pic->rgba[(static_cast<std::size_t>(y) * pic->width + px) * 4];
      // Stays fully transparent for the uncovered strip, for example pixel (2000, 1050).
      std::array<unsigned char, 4> want{0, 0, 0, 0};
      if (px < 1920 || y < 1024) {
        // Each pattern counts from its own monitor's corner, so screen column 1920 is column 0 of
        // pattern 2.
        auto c = px < 1920 ? testkit::PatternAt(1, px, y) : testkit::PatternAt(2, px - 1920, y);
        want = {c[0], c[1], c[2], 255};
      }
      if (!std::equal(want.begin(), want.end(), p)) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine"));
}

TEST_F(SkillScreenshotTest, WithoutADisplayItSaysSo) {
  testutil::BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}));
  skillcontrol::Response r = Capture(base::OrderedJson::object());
  ASSERT_FALSE(r.OK);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "operation_failed");
  EXPECT_EQ(r.Error->Message, "no X11 display");
  // An unknown scope gets its own code even with no display, so a caller can tell a bad request
  // from a failed capture.
  skillcontrol::Response bad = Capture(base::OrderedJson{{"scope", "window"}});
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error->Code, "invalid_request");
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, "/nonexistent/engine", "engine"));
}

}  // namespace
}  // namespace brindell::desktop
