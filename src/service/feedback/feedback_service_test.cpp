/*
 * Exercises the feedback service from the submitted text to the requests a fake group robot
 * receives over loopback HTTP. The fixture points the log directory into a temporary folder, fixes
 * the version, and builds services whose hardware and memory probes return known values, so whole
 * messages can be compared. A test starts the robot, if it needs one, before it makes a service,
 * because the service takes the robot's address at construction. It then submits and reads back
 * both the recorded requests and the captured warnings. The plain tests at the end call the text
 * helpers and the address lookup directly.
 */
#include "service/feedback/feedback_service.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "net/http/multipart.h"
#include "service/feedback/test_util.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::feedback {
namespace {

using testutil::RobotServer;

// Replaces the compiled version so that the full message text can be a literal; the same string
// stands in the expected Markdown below.
constexpr const char* kVersion = "v0.6.0-0-g744c9039";

// The two adapters cover both entry forms. The first has a driver and gives "(8.0GB) [驱动:
// 550.54]"; the second has none, so its bracket is left out, and the angle brackets in its name
// must come out full-width.
utils::gpu::HardwareReport TwoAdapters() {
  utils::gpu::HardwareReport r;
  utils::gpu::GPUReport a;
  a.Name = "NVIDIA GeForce RTX 4070";
  a.VRAMGB = 8;
  a.Driver = {true, "550.54"};
  utils::gpu::GPUReport b;
  b.Name = "Intel <UHD>";
  b.VRAMGB = 0.5;
  r.GPU = {a, b};
  return r;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Owns what a service under test depends on. Make hands the current logs_ and cfg_ to the service,
// so a test that replaces logs_ must do so before it calls Make.
class FeedbackServiceTest : public ::testing::Test {
 protected:
  // Log.Dir names a folder that is not created here; a test that wants log content has to create
  // it.
  void SetUp() override {
    config::BuildValues v = config::CompiledBuildValues();
    v.Version = kVersion;
    config::SetBuildValuesForTesting(v);
    cfg_->Log.Dir = (tmp_.path() / "logs").string();
  }
  // The build values are process-wide, so the override is dropped again or later tests would see
  // this version.
  void TearDown() override { config::SetBuildValuesForTesting(std::nullopt); }

  // edit changes the robot's JSON script before the server starts, which is how a case makes one
  // particular reply fail.
  void StartRobot(const std::function<void(base::Json&)>& edit = nullptr) {
    robot_ = std::make_unique<RobotServer>(tmp_.path(), edit);
    ASSERT_TRUE(robot_->up());
  }
  // ram is what the memory probe reports in bytes: the default 8 << 30 shows as "8.0GB". The null
  // client makes the service build its own, so requests really cross the loopback interface.
  std::shared_ptr<FeedbackService> Make(std::string webhook, std::uint64_t ram = 8ull << 30) {
    FeedbackProbes probes;
    probes.hardware = TwoAdapters;
    probes.total_ram = [ram] { return ram; };
    return std::make_shared<FeedbackService>(std::make_shared<logger::Logger>(logs_), nullptr, cfg_,
                                             std::move(webhook), probes);
  }
  // Returns the warning texts in order and, on the way, checks that no attribute of a warning
  // contains the robot key. std::get throws for an attribute that is not a string, so this also
  // expects warnings to carry string attributes.
  std::vector<std::string> Warnings() {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records()) {
      if (r.level != logger::Level::kWarn) continue;
      out.push_back(r.message);
      for (const auto& a : r.attrs) {
        EXPECT_EQ(std::get<std::string>(a.value).find(testutil::kRobotKey), std::string::npos);
      }
    }
    return out;
  }
  static std::string Content(const testutil::RobotRequest& r) {
    return base::Json::parse(r.body)["markdown"]["content"].get<std::string>();
  }

  // Members are destroyed in reverse order, so the robot goes before the temporary directory it
  // was given is removed.
  testkit::TempDir tmp_;
  std::shared_ptr<config::Config> cfg_ = std::make_shared<config::Config>();
  std::shared_ptr<testutil::LogCapture> logs_ = std::make_shared<testutil::LogCapture>();
  std::unique_ptr<RobotServer> robot_;
};

TEST_F(FeedbackServiceTest, SendsTheMessageThenTheLogFile) {
  StartRobot();
  std::filesystem::create_directories(tmp_.path() / "logs");
  ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() / "logs" / "Brindell.log", "one\ntwo\n"));
  auto svc = Make(robot_->WebhookURL());
  // The input packs several cases into one text: outer spaces to trim, angle brackets, an empty
  // line and a CRLF. Each line must get its own ">" or the quote block would end early.
  ASSERT_TRUE(svc->SubmitFeedback(base::Context(), "  a<b>c\n\n第三行\r\nend  ", "start_failed"));

  auto reqs = robot_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/cgi-bin/webhook/send");
  EXPECT_EQ(reqs[0].query, std::string("key=") + testutil::kRobotKey);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(base::Json::parse(reqs[0].body)["msgtype"], "markdown");
  // The empty line survives as a bare ">", and the carriage return stays in front of its line
  // feed. "start_failed" appears as its label, not as the raw category.
  EXPECT_EQ(Content(reqs[0]),
            "Brindell 用户反馈\n"
            ">类型:<font color=\"comment\">用户反馈</font>\n"
            ">分类:<font color=\"comment\">模型启动失败</font>\n"
            ">版本:<font color=\"comment\">v0.6.0-0-g744c9039</font>\n"
            ">硬件信息:\n"
            ">  显卡: <font color=\"comment\">NVIDIA GeForce RTX 4070 (8.0GB) [驱动: 550.54]; Intel ＜UHD＞ (0.5GB)</font>\n"
            ">  内存: <font color=\"comment\">8.0GB</font>\n"
            ">内容:\n"
            ">a＜b＞c\n"
            ">\n"
            ">第三行\r\n"
            ">end\n");

  EXPECT_EQ(reqs[1].path, "/cgi-bin/webhook/upload_media");
  EXPECT_EQ(reqs[1].query, std::string("key=") + testutil::kRobotKey + "&type=file");
  auto type = net::ParseMediaType(reqs[1].content_type);
  ASSERT_TRUE(type);
  auto body = net::StringBody(reqs[1].body);
  net::MultipartReader form(*body, type->params["boundary"]);
  auto part = form.NextPart();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->name, "media");
  EXPECT_TRUE(base::HasPrefix((*part)->filename, "brindell-feedback-logs-")) << (*part)->filename;
  // The time stamp varies from run to run but has a fixed number of digits, so the length is
  // compared with that of a sample name.
  EXPECT_EQ((*part)->filename.size(), std::string("brindell-feedback-logs-20260101-000000.txt").size());
  EXPECT_EQ((*part)->content_type, "application/octet-stream");
  // The heading, the two lines and the blank line that closes a section, as collectLogText builds
  // them.
  EXPECT_EQ(net::ReadAll(**part).value_or(""), "===== 主日志 =====\none\ntwo\n\n");

  EXPECT_EQ(reqs[2].path, "/cgi-bin/webhook/send");
  // The media id is the one the robot's upload reply gave, which shows that the third request uses
  // the result of the second.
  EXPECT_EQ(base::Json::parse(reqs[2].body), (base::Json{{"msgtype", "file"}, {"file", {{"media_id", "media-1"}}}}));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(FeedbackServiceTest, ContentLimitsAndALongMessageCutWithinTheRobotLimit) {
  StartRobot();
  auto svc = Make(robot_->WebhookURL(), 0);
  EXPECT_EQ(svc->SubmitFeedback(base::Context(), " \n\t ", "").error().message(), "feedback content is empty");
  // The limit counts characters, not bytes: 3001 of these three-byte characters are refused, while
  // 3000 of them, 9000 bytes, are accepted below and then cut.
  EXPECT_EQ(svc->SubmitFeedback(base::Context(), Repeat("字", 3001), "").error().message(),
            "feedback is too long (max 3000 characters)");
  // Both refusals come before anything is sent.
  EXPECT_TRUE(robot_->Requests().empty());

  ASSERT_TRUE(svc->SubmitFeedback(base::Context(), Repeat("字", 3000), "bogus"));
  auto reqs = robot_->Requests();
  ASSERT_FALSE(reqs.empty());
  const std::string content = Content(reqs[0]);
  EXPECT_LE(content.size(), kMaxMarkdownBytes);
  // The ending "\n>…" takes 5 bytes, which leaves 4091 for the prefix. Backing up to a whole
  // three-byte character loses at most 2 more, so the result has at least 4094 bytes, above the
  // 4088 asked for here.
  EXPECT_GT(content.size(), kMaxMarkdownBytes - 8);
  EXPECT_TRUE(base::HasSuffix(content, "字\n>…")) << content.substr(content.size() - 20);
  EXPECT_TRUE(base::IsValidUTF8(content));
  EXPECT_NE(content.find(">分类:<font color=\"comment\">其它</font>"), std::string::npos);
  // A probe result of 0 means the memory is unknown, and the message then shows 16.0GB.
  EXPECT_NE(content.find(">  内存: <font color=\"comment\">16.0GB</font>"), std::string::npos);
}

TEST_F(FeedbackServiceTest, RobotRefusalsOfTheMessageFailTheCall) {
  // Route 0 of the script answers the send path. The cases fail it at three levels: an error code
  // inside a good HTTP reply, a bad HTTP status, and a body that does not parse.
  struct Case {
    const char* what;
    std::function<void(base::Json&)> edit;
    std::string want;
  } cases[] = {
      {"errcode",
       [](base::Json& s) { s["routes"][0]["replies"][0]["json"] = {{"errcode", 93000}, {"errmsg", "invalid webhook url"}}; },
       "weixin API: invalid webhook url (93000)"},
      {"status", [](base::Json& s) { s["routes"][0]["replies"][0]["status"] = 500; }, "webhook HTTP 500 Internal Server Error"},
      {"not json", [](base::Json& s) { s["routes"][0]["replies"][0] = {{"body", "<html>"}}; }, "decode webhook response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old server is stopped and its request record deleted before the next start, so that the
    // count below covers this case alone.
    robot_.reset();
    std::filesystem::remove(tmp_.path() / "group-robot.requests.jsonl");
    StartRobot(c.edit);
    auto st = Make(robot_->WebhookURL())->SubmitFeedback(base::Context(), "hello", "");
    ASSERT_FALSE(st);
    // A prefix is compared because the parser's own words follow "decode webhook response: ".
    EXPECT_TRUE(base::HasPrefix(st.error().message(), c.want)) << st.error().message();
    EXPECT_EQ(robot_->Requests().size(), 1u);  // no log file follows
  }
}

TEST_F(FeedbackServiceTest, NoURLOrNoAnswerFailsWithoutTheKey) {
  auto unset = Make("")->SubmitFeedback(base::Context(), "hello", "");
  EXPECT_EQ(unset.error().message(), "build request: feedback webhook URL is not set");
  // The panel asks first and offers no Send that could only fail so.
  EXPECT_FALSE(Make("")->CanSubmitFeedback());
  // A blank address counts as unset. CanSubmitFeedback tests only for an empty string, so the
  // constructor has to trim what it is given.
  EXPECT_FALSE(Make("  ")->CanSubmitFeedback());
  EXPECT_TRUE(Make("http://127.0.0.1:9/cgi-bin/webhook/send?key=k")->CanSubmitFeedback());

  // A free port has no listener, so the connection itself fails. The address carries the key,
  // which makes this the case where an error text could repeat it.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()) +
                             "/cgi-bin/webhook/send?key=" + testutil::kRobotKey;
  auto st = Make(closed)->SubmitFeedback(base::Context(), "hello", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "send feedback: ")) << st.error().message();
  EXPECT_EQ(st.error().message().find(testutil::kRobotKey), std::string::npos) << st.error().message();

  // With the context ended before the call, the error must carry the cancel code instead of being
  // reported as a failed connection.
  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(Make(closed)->SubmitFeedback(ended, "hello", "").error().code(), base::kCanceledCode);
}

// Once the Markdown message is accepted, each later failure leaves the call successful and logs
// exactly one warning. The request count shows where the sequence stopped: 2 means no file message
// followed the upload, 3 means it was sent and refused. No log files are written here, yet an
// upload is still expected.
TEST_F(FeedbackServiceTest, LogFileFailuresOnlyWarn) {
  struct Case {
    const char* what;
    std::function<void(base::Json&)> edit;
    std::size_t requests;
    std::string warning;
  } cases[] = {
      {"upload refused", [](base::Json& s) { s["routes"][1]["replies"][0]["json"] = {{"errcode", 40058}, {"errmsg", "bad"}}; },
       2, "上传日志文件失败"},
      {"file message refused",
       [](base::Json& s) {
         // The send path is used twice in one submission, so it gets two replies: the first
         // accepts the Markdown message, the second refuses the file message.
         s["routes"][0]["replies"] = {{{"json", {{"errcode", 0}}}}, {{"json", {{"errcode", 40008}, {"errmsg", "bad"}}}}};
       },
       3, "发送文件消息失败"},
      {"upload not json", [](base::Json& s) { s["routes"][1]["replies"][0] = {{"status", 502}, {"body", "gateway"}}; }, 2,
       "上传日志文件失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    robot_.reset();
    std::filesystem::remove(tmp_.path() / "group-robot.requests.jsonl");
    // A fresh capture keeps the warnings of earlier cases out of the comparison.
    logs_ = std::make_shared<testutil::LogCapture>();
    StartRobot(c.edit);
    EXPECT_TRUE(Make(robot_->WebhookURL())->SubmitFeedback(base::Context(), "hello", "usage_issue"));
    EXPECT_EQ(robot_->Requests().size(), c.requests);
    EXPECT_EQ(Warnings(), std::vector<std::string>{c.warning});
  }
}

// Categories match exactly: different case or a leading space falls back to "其它", as the empty
// string does. A driver entry whose text is empty adds no bracket.
TEST(FeedbackTextTest, LabelsHardwareAndKey) {
  struct Label {
    std::string category, label;
  } labels[] = {{"download_failed", "模型下载失败"}, {"start_failed", "模型启动失败"}, {"usage_issue", "模型不能正常使用"},
                {"other", "其它"}, {"", "其它"}, {"Start_Failed", "其它"}, {" start_failed", "其它"}};
  for (const auto& l : labels) EXPECT_EQ(categoryLabel(l.category), l.label) << l.category;

  EXPECT_EQ(collectHardwareInfo({}), "无");
  utils::gpu::HardwareReport unknown_driver;
  unknown_driver.GPU.push_back({"GPU", "amd", 4, "", 0, {true, ""}});
  EXPECT_EQ(collectHardwareInfo(unknown_driver), "GPU (4.0GB)");

  EXPECT_EQ(extractWebhookKey("https://qyapi.example/cgi-bin/webhook/send?key=abc&x=1"), "abc");
  EXPECT_EQ(extractWebhookKey("https://qyapi.example/cgi-bin/webhook/send"), "");
}

// A blank setting counts as absent and yields the build value, while a real one is trimmed before
// use.
TEST(FeedbackWebhookURLTest, TheSettingOverridesTheBuildValue) {
  config::BuildValues v = config::CompiledBuildValues();
  v.FeedbackWebhookURL = "https://robot.example/cgi-bin/webhook/send?key=built";
  config::SetBuildValuesForTesting(v);
  config::Config cfg;
  EXPECT_EQ(FeedbackWebhookURL(nullptr), v.FeedbackWebhookURL);
  cfg.Feedback.WebhookURL = "  ";
  EXPECT_EQ(FeedbackWebhookURL(&cfg), v.FeedbackWebhookURL);
  cfg.Feedback.WebhookURL = " https://r.example/send?key=k ";
  EXPECT_EQ(FeedbackWebhookURL(&cfg), "https://r.example/send?key=k");
  // This test has no fixture to restore the process-wide build values, so it does so itself.
  config::SetBuildValuesForTesting(std::nullopt);
}

}  // namespace
}  // namespace brindell::service::feedback
