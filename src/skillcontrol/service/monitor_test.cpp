#include "skillcontrol/operation_store.h"
#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include <gtest/gtest.h>

namespace brindell::skillcontrol {
namespace {

// Answers with what it was handed, so a test sees exactly what the row passed on.
class fakeVisualMonitor final : public VisualMonitorController {
 public:
  base::Result<base::OrderedJson> GetSession(const base::Context&, const std::string& id) override {
    calls.push_back("get " + id);
    if (id == "gone") return tl::unexpected(ErrOperationNotFound());
    return base::OrderedJson{{"id", id}};
  }
  base::Result<base::OrderedJson> GetVisualContext(const base::Context&, const base::OrderedJson& request) override {
    calls.push_back("context " + request.dump());
    return base::OrderedJson{{"session_id", request.value("session_id", "")}};
  }
  std::vector<base::OrderedJson> ListSessions(const base::Context&) override {
    calls.push_back("list");
    return {base::OrderedJson{{"id", "a"}}, base::OrderedJson{{"id", "b"}}};
  }
  base::Result<base::OrderedJson> StartSession(const base::Context&, const base::OrderedJson& request) override {
    calls.push_back("start " + request.dump());
    return base::OrderedJson{{"id", "new"}};
  }
  base::Result<base::OrderedJson> StopSession(const base::Context&, const std::string& id) override {
    calls.push_back("stop " + id);
    return base::OrderedJson{{"id", id}, {"status", "stopped"}};
  }
  std::vector<std::string> calls;
};

class MonitorOperationTest : public testkit::SkillServiceFixture {
 protected:
  void SetUp() override {
    SkillServiceFixture::SetUp();
    extra_options_ = {WithVisualMonitorController(monitor_)};
  }
  std::shared_ptr<fakeVisualMonitor> monitor_ = std::make_shared<fakeVisualMonitor>();
};

TEST_F(MonitorOperationTest, StartChecksTheDecodedValuesAndPassesThemOnAsRead) {
  struct Case {
    base::OrderedJson input;
    std::string code, message;
  };
  const std::vector<Case> refused = {
      {{{"source_type", "Window"}, {"scope", "all"}}, "invalid_request", "window visual monitor is not implemented in v1"},
      {{{"source_type", "camera"}}, "invalid_request", "monitor source must be desktop or window"},
      {{{"scope", "all"}}, "invalid_request", "monitor desktop scope must be virtual or primary"},
      {{{"max_fps", -1}}, "invalid_request", "monitor --fps must be positive"},
      {{{"min_interval_ms", -1}}, "invalid_request", "monitor --min-interval-ms must be positive"},
      {{{"max_images", -2}}, "invalid_request", "monitor --max-images must be positive"},
      {{{"max_fps", "fast"}}, "operation_failed", ""},
  };
  for (const Case& c : refused) {
    Response r = Call("monitor.start", c.input);
    ASSERT_FALSE(r.OK) << c.input.dump();
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, c.code) << c.input.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.Error->Message, c.message);
    } else {
      EXPECT_EQ(r.Error->Message.rfind("invalid monitor start input: ", 0), 0u) << r.Error->Message;
    }
  }
  EXPECT_TRUE(monitor_->calls.empty());
  EXPECT_EQ(Call("monitor.start", std::nullopt).Error->Message,
            "invalid monitor start input: unexpected end of JSON input");

  // Padded and upper-case values pass and go on untouched; zero passes too.
  Response ok = Call("monitor.start", base::OrderedJson{{"Source_Type", " Desktop "},
                                                        {"scope", "PRIMARY"},
                                                        {"max_fps", 0},
                                                        {"min_interval_ms", 250},
                                                        {"work_thread_id", "t-1"}});
  ASSERT_TRUE(ok.OK) << ok.Error->Message;
  EXPECT_EQ(*ok.Result, (base::OrderedJson{{"id", "new"}}));
  EXPECT_EQ(monitor_->calls.back(),
            R"(start {"source_type":" Desktop ","scope":"PRIMARY","work_thread_id":"t-1","min_interval_ms":250})");
}

TEST_F(MonitorOperationTest, StopStatusAndContextReadTheirIds) {
  struct Case {
    const char* operation;
    std::optional<base::OrderedJson> input;
    std::string code, message;
  };
  const std::vector<Case> refused = {
      {"monitor.stop", base::OrderedJson{{"id", "  "}}, "invalid_request", "monitor session id is required"},
      {"monitor.stop", std::nullopt, "invalid_request", "monitor session id is required"},
      {"monitor.stop", base::OrderedJson{{"id", 7}}, "invalid_request", "monitor session id is required"},
      {"monitor.status", base::OrderedJson{{"id", 7}}, "operation_failed", ""},
      {"monitor.context", base::OrderedJson{{"max_images", 2}}, "invalid_request", "monitor session id is required"},
      {"monitor.context", base::OrderedJson{{"session_id", true}}, "operation_failed", ""},
      {"monitor.status", base::OrderedJson{{"id", "gone"}}, "not_found", "file does not exist"},
  };
  for (const Case& c : refused) {
    Response r = Call(c.operation, c.input);
    ASSERT_TRUE(r.Error) << c.operation;
    EXPECT_EQ(r.Error->Code, c.code) << c.operation << " " << (c.input ? c.input->dump() : "none");
    if (!c.message.empty()) {
      EXPECT_EQ(r.Error->Message, c.message);
    }
  }
  EXPECT_EQ(Call("monitor.status", std::nullopt).Error->Message.rfind("invalid monitor status input: ", 0), 0u);
  EXPECT_EQ(Call("monitor.context", base::OrderedJson{{"session_id", true}}).Error->Message.rfind(
                "invalid monitor context input: ", 0),
            0u);

  monitor_->calls.clear();
  EXPECT_EQ(*Call("monitor.stop", base::OrderedJson{{"id", " s1 "}}).Result,
            (base::OrderedJson{{"id", " s1 "}, {"status", "stopped"}}));
  EXPECT_EQ(*Call("monitor.status", base::OrderedJson::object()).Result,
            (base::OrderedJson::array({base::OrderedJson{{"id", "a"}}, base::OrderedJson{{"id", "b"}}})));
  EXPECT_EQ(*Call("monitor.status", base::OrderedJson{{"id", "s2"}}).Result, (base::OrderedJson{{"id", "s2"}}));
  EXPECT_TRUE(Call("monitor.context", base::OrderedJson{{"session_id", "s3"}, {"max_images", 4}}).OK);
  EXPECT_EQ(monitor_->calls, (std::vector<std::string>{"stop  s1 ", "list", "get s2",
                                                       R"(context {"session_id":"s3","max_images":4})"}));
}

TEST(MonitorOperationsWithoutAMonitor, SayTheServiceIsNotReadyFirst) {
  testkit::TempDir dir;
  auto svc = NewService(std::make_shared<testkit::FakeModels>(), nullptr, dir.path(), nullptr);
  for (const char* op : {"monitor.start", "monitor.stop", "monitor.status", "monitor.context"}) {
    Response r = svc->HandleSkillControl(
        base::Context(), Request{.Version = 1, .RequestID = "r", .Operation = op, .Input = base::OrderedJson{{"id", ""}}});
    ASSERT_TRUE(r.Error) << op;
    EXPECT_EQ(r.Error->Code, "operation_failed");
    EXPECT_EQ(r.Error->Message, "visual monitor service is not ready") << op;
  }
}

}  // namespace
}  // namespace brindell::skillcontrol
