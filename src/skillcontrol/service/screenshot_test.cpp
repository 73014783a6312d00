/*
 * Runs "screenshot.capture" requests against a service whose capturer and publisher are fakes, so
 * no screen is needed. Each request passes the input check, then the capturer, then the publisher,
 * and the tests stop it at each of these points. Both fakes record a call before deciding whether
 * to fail, so their lists show how far a request came even when it ended in an error.
 */
#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brindell::skillcontrol {
namespace {

// Records what it is asked and answers a made-up file, or fails as told.
class fakeScreenshots final : public ScreenshotCapturer {
 public:
  base::Result<SkillMediaArtifact> CaptureScreenshot(const base::Context&, const ScreenshotCaptureInput& input,
                                                     const std::filesystem::path& folder) override {
    // Noted before the failure is answered, so a failed capture counts as a call as well.
    calls.push_back({input, folder});
    if (fail) return base::Err("{}", *fail);
    return artifact;
  }
  std::vector<std::pair<ScreenshotCaptureInput, std::filesystem::path>> calls;
  std::optional<std::string> fail;
  SkillMediaArtifact artifact{.Path = "/a/shot.png", .MIMEType = "image/png", .Bytes = 3, .SHA256 = "ab",
                              .RequestID = "r-1", .Model = "os-screenshot"};
};

class fakePublisher final : public MediaArtifactPublisher {
 public:
  base::Status PublishSkillMediaArtifacts(const base::Context&, const MediaArtifactPublishRequest& req) override {
    published.push_back(req);
    if (fail) return base::Err("{}", *fail);
    return base::Ok();
  }
  std::vector<MediaArtifactPublishRequest> published;
  std::optional<std::string> fail;
};

class ScreenshotOperationTest : public testkit::SkillServiceFixture {
 protected:
  // Built on first use and kept in the fixture, so the requests of one test share a service and
  // its fakes. There is no runtime service, as a screenshot does not need one.
  Service& Screen() {
    if (!service_) {
      service_ = NewService(models_, nullptr, dir_.path(), bus_,
                            {WithScreenshotCapturer(shots_), WithMediaArtifactPublisher(publisher_)});
    }
    return *service_;
  }
  Response Capture(std::optional<base::OrderedJson> input) {
    // Makes sure the service holding the fakes is in place before the request is sent.
    Screen();
    return Call("screenshot.capture", std::move(input));
  }
  std::shared_ptr<fakeScreenshots> shots_ = std::make_shared<fakeScreenshots>();
  std::shared_ptr<fakePublisher> publisher_ = std::make_shared<fakePublisher>();
};

TEST_F(ScreenshotOperationTest, ChecksTheInputBeforeItCaptures) {
  struct Case {
    const char* name;
    std::optional<base::OrderedJson> input;
    std::string code, message;
    bool whole;  // the message is all of it, not only its start
  };
  // A scope that decodes but is not known gives invalid_request; input that does not decode gives
  // operation_failed with a fixed prefix. For the number 5 the text after that prefix is left
  // open.
  const Case cases[] = {
      {"another scope", base::OrderedJson{{"scope", " Window "}}, "invalid_request",
       "screenshot scope must be virtual or primary", true},
      {"a scope that is no text", base::OrderedJson{{"scope", 5}}, "operation_failed",
       "invalid screenshot input: ", false},
      {"no input", std::nullopt, "operation_failed", "invalid screenshot input: unexpected end of JSON input", true},
  };
  for (const Case& c : cases) {
    Response r = Capture(c.input);
    ASSERT_FALSE(r.OK) << c.name;
    ASSERT_TRUE(r.Error) << c.name;
    EXPECT_EQ(r.Error->Code, c.code) << c.name;
    if (c.whole) {
      EXPECT_EQ(r.Error->Message, c.message) << c.name;
    } else {
      EXPECT_EQ(r.Error->Message.rfind(c.message, 0), 0u) << r.Error->Message;
    }
  }
  // None of the three refusals may have reached the capturer.
  EXPECT_TRUE(shots_->calls.empty());
}

TEST_F(ScreenshotOperationTest, SavesInTheArtifactFolderAndPublishesToTheThread) {
  // Case and padding are ignored when the scope is checked, so " MAIN " is accepted.
  Response r = Capture(base::OrderedJson{{"scope", " MAIN "}, {"file_name", "x"}, {"work_thread_id", " t-7 "}});
  ASSERT_TRUE(r.OK) << r.Error->Message;
  ASSERT_EQ(shots_->calls.size(), 1u);
  // The normalised scope serves the check alone; the capturer receives the fields unchanged,
  // spaces included.
  EXPECT_EQ(shots_->calls[0].first, (ScreenshotCaptureInput{" MAIN ", "x", " t-7 "})) << "the input as given";
  EXPECT_EQ(shots_->calls[0].second, dir_.path() / "skill-artifacts");
  base::OrderedJson want = base::OrderedJson::array();
  want.push_back(shots_->artifact);
  EXPECT_EQ(*r.Result, want);
  ASSERT_EQ(publisher_->published.size(), 1u);
  // Here the thread id arrives trimmed, "t-7", unlike in the capturer's input. The operation id is
  // empty because a screenshot is answered at once, without a stored operation.
  EXPECT_EQ(publisher_->published[0], (MediaArtifactPublishRequest{.WorkThreadID = "t-7",
                                                                   .OperationID = "",
                                                                   .Kind = "screenshot_capture",
                                                                   .Artifacts = {shots_->artifact}}));

  // Without a thread nothing is published.
  Response quiet = Capture(base::OrderedJson{{"work_thread_id", "  "}});
  ASSERT_TRUE(quiet.OK);
  EXPECT_EQ(publisher_->published.size(), 1u);
}

TEST_F(ScreenshotOperationTest, CaptureAndPublishFailuresReachTheCaller) {
  // The capturer's message comes through without a prefix, and the publisher is not asked when
  // there is no file.
  shots_->fail = "no X11 display";
  Response none = Capture(base::OrderedJson::object());
  ASSERT_FALSE(none.OK);
  EXPECT_EQ(none.Error->Code, "operation_failed");
  EXPECT_EQ(none.Error->Message, "no X11 display");
  EXPECT_TRUE(publisher_->published.empty());

  // Now the capture works and the hand-over fails; the thread id is needed, or the publisher would
  // not be called.
  shots_->fail.reset();
  publisher_->fail = "work artifact storage is unavailable";
  Response unpublished = Capture(base::OrderedJson{{"work_thread_id", "t-1"}});
  ASSERT_FALSE(unpublished.OK);
  EXPECT_EQ(unpublished.Error->Message, "work artifact storage is unavailable");
  // Two calls: the failed capture from the first half and the successful one from this half.
  EXPECT_EQ(shots_->calls.size(), 2u) << "the screenshot was taken before the hand-over failed";
}

}  // namespace
}  // namespace brindell::skillcontrol
