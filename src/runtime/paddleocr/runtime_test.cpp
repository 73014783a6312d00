/*
 * Exercises the runtime against a fake service executable and scripted HTTP servers, so no real
 * OCR model is needed. The fixture lays out a package and a model folder on disk and creates the
 * runtime through its builder. The start tests script how the fake behaves and then read back the
 * launches it recorded. The recognition test starts no service and points Recognize at a
 * FakeServer port, while the path test calls paddleOCRModelDir directly.
 */
#include "runtime/paddleocr/runtime.h"

#include "base/text/text.h"
#include "runtime/mineru/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <future>

namespace brindell::runtime::paddleocr {
namespace {

namespace fs = std::filesystem;
namespace testutil = mineru::testutil;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::FakeServer;
using testkit::Reply;
using testutil::StartErr;

// Builds a fake-service script whose "/healthz" gives the listed replies. The keys of extra are
// merged in at the top level, so {"load_delay_ms": 300} lands next to "routes", and a "routes" key
// in extra would replace the health route.
json HealthScript(json replies, json extra = json::object()) {
  json s = {{"routes", json::array({{{"method", "GET"}, {"path", "/healthz"}, {"replies", std::move(replies)}}})}};
  s.update(extra);
  return s;
}

// Gives each test its own folder tree and runtime, so files deleted by one test do not affect
// another.
class PaddleOCRRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TestDir("paddleocr_runtime");
    fake_ = testkit::InstallFakeEngine(dir_ / "runtimes", "paddleocr", std::string(kPaddleOCRExecutable), "0.2.0");
    model_dir_ = dir_ / "models" / "paddleocr-ppocrv5-server";
    // The first two are the default folders; "det/v5" is there for the test that selects a folder
    // by parameter.
    for (const char* d : {"PP-OCRv5_server_det", "PP-OCRv5_server_rec", "det/v5"}) {
      // The runtime checks only that these files exist, so their content does not matter here.
      for (const char* f : {"inference.onnx", "inference.yml"}) testutil::Touch(model_dir_ / d / f);
    }
    auto args = runtime::testutil::Args(fake_.root.string(), testutil::Manifest("paddleocr", "0.2.0"), "paddleocr");
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), PaddleOCRRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    // The creator returns the base type; the cast is needed to reach SetTimings and Recognize.
    rt_ = std::dynamic_pointer_cast<PaddleOCRRuntime>(*created);
    ASSERT_TRUE(rt_);
    PaddleOCRTimings t;
    // Polls every 50 ms instead of 500 to keep the tests quick. The probe and request limits keep
    // their defaults.
    t.ready_step = 50ms;
    t.ready_limit = 20s;
    rt_->SetTimings(t);
  }
  void TearDown() override {
    // rt_ is null when an assertion in SetUp failed. The service is stopped before its folder is
    // removed, so that nothing is still running from there.
    if (rt_) (void)rt_->StopModel(base::Context(), "");
    rt_.reset();
    fs::remove_all(dir_);
  }
  // Returns a model that passes all the start checks; tests then change the one thing they are
  // about.
  ModelInfo Model() {
    ModelInfo m;
    m.Name = "paddleocr-ppocrv5-server";
    m.Type = "ocr";
    m.InstallPath = model_dir_.string();
    m.Parameters = {{"execution_provider", "directml"}};
    return m;
  }

  fs::path dir_;
  testkit::FakeEngineInstall fake_;
  fs::path model_dir_;
  std::shared_ptr<PaddleOCRRuntime> rt_;
};

TEST(PaddleOCRModelDir, StaysInsideTheModelFolder) {
  struct Case {
    json params;
    std::optional<std::string> dir;
  };
  // "/m" need not exist, since the paths are only compared as text. "." names the model folder
  // itself: it normalizes to "/m/" and loses the trailing slash. The blank value shows that spaces
  // alone select the fallback.
  const Case cases[] = {
      {json::object(), "/m/PP-OCRv5_server_det"},
      {{{"det_model_dir", "  "}}, "/m/PP-OCRv5_server_det"},
      {{{"det_model_dir", "det/v5"}}, "/m/det/v5"},
      {{{"det_model_dir", "det\\v5\\"}}, "/m/det/v5"},
      {{{"det_model_dir", "/etc/ocr"}}, "/m/etc/ocr"},  // always taken below the model folder
      {{{"det_model_dir", "a/../b"}}, "/m/b"},
      {{{"det_model_dir", "../other"}}, std::nullopt},
      {{{"det_model_dir", "a/../../other"}}, std::nullopt},
      {{{"det_model_dir", ".."}}, std::nullopt},
      {{{"det_model_dir", "."}}, "/m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paddleOCRModelDir("/m", c.params, "det_model_dir", kDefaultDetModelDir), c.dir) << c.params.dump();
  }
}

TEST_F(PaddleOCRRuntimeTest, ChecksRunInOrderBeforeAnyLaunch) {
  struct Case {
    const char* name;
    // Applied to a fresh Model() for each case; it may also alter files on disk, and those changes
    // last for the rest of the test.
    std::function<void(ModelInfo&)> change;
    std::string code, message;
    std::pair<std::string, json> detail;
  };
  // The file case has to stay last because the files it deletes are not restored. In the folder
  // case, "../../runtimes" resolves to the fixture's own runtimes folder, which exists, so the
  // refusal comes from where it lies and not from its absence.
  const Case cases[] = {
      {"ocr capability is not enough", [](ModelInfo& m) { m.Type = "image"; m.Capabilities = {"ocr"}; },
       "INVALID_MODEL_TYPE", "paddleocr runtime only supports ocr models", {"type", "image"}},
      {"model folder", [&](ModelInfo& m) { m.InstallPath = (dir_ / "none").string(); }, "MODEL_PATH_MISSING",
       "model path does not exist", {"path", (dir_ / "none").string()}},
      {"folder outside the model", [](ModelInfo& m) { m.Parameters["rec_model_dir"] = "../../runtimes"; },
       "INVALID_OPTIONS", "paddleocr model folder is outside the model path", {"rec_model_dir", "../../runtimes"}},
      {"provider", [](ModelInfo& m) { m.Parameters["execution_provider"] = "cuda"; }, "INVALID_OPTIONS",
       "unsupported paddleocr execution provider", {"execution_provider", "cuda"}},
      {"detection file named first",
       [&](ModelInfo&) {
         // Removes the second file of the first folder and the first file of the second. Expecting
         // the detection path proves that the check goes folder by folder; going file by file
         // would name the recognition model first.
         fs::remove(model_dir_ / "PP-OCRv5_server_det/inference.yml");
         fs::remove(model_dir_ / "PP-OCRv5_server_rec/inference.onnx");
       },
       "MODEL_FILE_MISSING", "required paddleocr model file missing",
       {"path", (model_dir_ / "PP-OCRv5_server_det/inference.yml").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelInfo m = Model();
    c.change(m);
    auto st = rt_->StartModel(base::Context(), m, testkit::FreeLoopbackPort(), json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(StartErr(st).Code, c.code);
    EXPECT_EQ(StartErr(st).Message, c.message);
    EXPECT_EQ(testutil::Detail(st, c.detail.first), c.detail.second);
  }
  // The model files deleted above are still missing, so getting EXECUTABLE_MISSING also shows that
  // the executable is checked before them.
  fs::remove(fake_.exe);
  auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartErr(st).Code, "EXECUTABLE_MISSING");
  EXPECT_EQ(StartErr(st).Message, "paddleocr-rust-onnx-service.exe not found");
  // None of the refused starts may have reached the point of launching the service.
  EXPECT_TRUE(fake_.Records("start").empty());
}

TEST_F(PaddleOCRRuntimeTest, StartsTheServiceWithItsModelFoldersAndProvider) {
  // The load delay makes it likely that the second start arrives while the first is still under
  // way.
  fake_.Script(HealthScript({{{"json", {{"status", "ok"}}}}}, {{"load_delay_ms", 300}}));
  const int port = testkit::FreeLoopbackPort();
  ModelInfo m = Model();
  m.Parameters["det_model_dir"] = "det/v5";
  // std::launch::async forces real threads; a deferred call would run only at get(), one after the
  // other. Both lambdas borrow m and port, which stay unchanged until both results are in.
  auto first = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), m, port, {}); });
  auto second = std::async(std::launch::async, [&] { return rt_->StartModel(base::Context(), m, port, {}); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto starts = fake_.Records("start");
  // Two successful calls, yet one recorded launch: the second either joined the first or found the
  // model running.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"],
            json({"--host", "127.0.0.1", "--port", std::to_string(port), "--det-model-dir",
                  (model_dir_ / "det/v5").string(), "--rec-model-dir", (model_dir_ / "PP-OCRv5_server_rec").string(),
                  "--execution-provider", "directml"}));
  EXPECT_EQ(rt_->RunningModel(m.Name)->InferenceEngine, "paddleocr");
  EXPECT_TRUE(rt_->CheckHealth());

  // The next model has the same name, so without this stop the start would succeed at once and
  // record no new launch.
  ASSERT_TRUE(rt_->StopModel(base::Context(), ""));
  ModelInfo cpu = Model();
  // Model() still asks for "directml" in its parameters, so this shows that the vendor "cpu" takes
  // precedence.
  cpu.Vendor = "cpu";
  ASSERT_TRUE(rt_->StartModel(base::Context(), cpu, testkit::FreeLoopbackPort(), {}));
  auto args = fake_.Records("start").back()["args"];
  // The provider's value is the last argument on the command line.
  EXPECT_EQ(args.back(), "cpu");
}

TEST_F(PaddleOCRRuntimeTest, ReadinessFailures) {
  // The process ends after 200 ms, well inside its 5000 ms load delay, so it is gone before it
  // could become ready.
  fake_.Script({{"exit", {{"after_ms", 200}, {"code", 4}}}, {"load_delay_ms", 5000}});
  auto exited = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {});
  EXPECT_EQ(StartErr(exited).Code, "PROCESS_EXITED");
  EXPECT_EQ(StartErr(exited).Message, "paddleocr service exited unexpectedly");

  // The service stays up but answers 503, which does not count as ready, so the start runs into
  // its time limit.
  fake_.Script(HealthScript({{{"status", 503}}}));
  // SetTimings replaces the whole set, so the step has to be given again; otherwise it would
  // return to 500 ms, nearly the full 600 ms limit.
  PaddleOCRTimings t;
  t.ready_step = 50ms;
  t.ready_limit = 600ms;
  rt_->SetTimings(t);
  auto timeout = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), {});
  EXPECT_EQ(StartErr(timeout).Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(StartErr(timeout).Message, "timeout waiting for paddleocr service");
  EXPECT_TRUE(!testutil::Detail(timeout, "recent_log_tail").is_null());
  // Expects null here: the ready callback reports only true or false, so the error behind a failed
  // probe is not passed on.
  EXPECT_FALSE(!testutil::Detail(timeout, "last_health_error").is_null());
  // A start that timed out must leave neither a registered model nor a live process behind.
  EXPECT_FALSE(rt_->RunningModel(Model().Name));
  EXPECT_TRUE(testkit::ProcessesRunning(fake_.exe).empty());
}

TEST_F(PaddleOCRRuntimeTest, RecognizeTurnsTheAnswerIntoLinesWithBoxes) {
  FakeServer fake;
  // The three lines cover the choice of box: filled "box_points" win over "box", empty ones give
  // way to it, and a line with neither has no box.
  fake.Respond("POST", "/v1/ocr", Reply{.body = R"({"text":"A\nB","image_width":640,"image_height":480,
    "elapsed_ms":35,"lines":[
      {"text":"A","score":0.98,"box_points":[[1,2],[3,4],[5,6],[7,8]],"box":[[0,0],[9,9]]},
      {"text":"B","score":0.5,"box_points":[],"box":[[10.5,11],[12,13]]},
      {"text":"C"}]})"});
  // No StartModel is needed, because Recognize goes straight to the port it is given.
  PaddleOCRRuntime& rt = *rt_;
  OCRParams p;
  p.Model = "paddleocr-ppocrv5-server";
  p.Image = "aGVsbG8=";
  auto res = rt.Recognize(base::Context(), fake.port(), p);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Text, "A\nB");
  EXPECT_EQ(res->ImageWidth, 640);
  EXPECT_EQ(res->ImageHeight, 480);
  EXPECT_EQ(res->ElapsedMS, 35);
  ASSERT_EQ(res->Lines.size(), 3u);
  EXPECT_EQ(res->Lines[0].Box, (std::vector<std::array<double, 2>>{{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
  EXPECT_DOUBLE_EQ(res->Lines[0].Score, 0.98);
  EXPECT_EQ(res->Lines[1].Box, (std::vector<std::array<double, 2>>{{10.5, 11}, {12, 13}}));
  EXPECT_TRUE(res->Lines[2].Box.empty());

  const auto req = fake.Requests().at(0);
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // Comparing the whole body also proves that the model name is not sent.
  EXPECT_EQ(req.JSON(), json({{"image_base64", "aGVsbG8="}}));

  FakeServer empty;
  // An answer without "lines" is a valid result with no lines.
  empty.Respond("POST", "/v1/ocr", Reply{.body = R"({"text":""})"});
  auto none = rt.Recognize(base::Context(), empty.port(), p);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Lines.empty());

  FakeServer failing;
  failing.Respond("POST", "/v1/ocr", Reply{.status = 500, .body = "model crashed", .content_type = "text/plain"});
  auto err = rt.Recognize(base::Context(), failing.port(), p);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "paddleocr request failed (status 500): model crashed");

  FakeServer broken;
  // Status 200 with JSON that breaks off must give an error, not an empty result.
  broken.Respond("POST", "/v1/ocr", Reply{.body = "{\"lines\":"});
  EXPECT_FALSE(rt.Recognize(base::Context(), broken.port(), p));
}

}  // namespace
}  // namespace brindell::runtime::paddleocr
