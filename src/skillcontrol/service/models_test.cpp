#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include "base/error/invalid_request.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace brindell::skillcontrol {
namespace {

using testkit::ModelRecordJSON;

class SkillModelOperationsTest : public testkit::SkillServiceFixture {
 protected:
  // The result of a request that must succeed.
  base::OrderedJson Ok(const std::string& operation, std::optional<base::OrderedJson> input) {
    Response r = Call(operation, std::move(input));
    EXPECT_TRUE(r.OK) << operation << ": " << (r.Error ? r.Error->Message : "");
    return r.Result.value_or(base::OrderedJson());
  }
  std::vector<std::string> Names(const base::OrderedJson& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    return out;
  }
};

TEST_F(SkillModelOperationsTest, TheBriefListIsSortedByLowerCasedNameAndTheFullOneIsTheServicesOwn) {
  base::OrderedJson running = ModelRecordJSON("beta", "installed", {"llama.cpp", "npu"});
  running["runtime_info"]["run_status"] = "running";
  running["runtime_info"]["inference_engine"] = "npu";
  running["runtime_info"]["llama_cpp_variant"] = "cpu";
  running["is_moe"] = true;
  running["parameter_count"] = 8;
  running["display_name"] = {{"en", "Beta"}};
  models_->records = {running, ModelRecordJSON("Alpha"), ModelRecordJSON("gamma", "installed", {"whisper.cpp", "x"}),
                      ModelRecordJSON("alpha")};
  for (const auto& input : {std::optional<base::OrderedJson>(), std::optional<base::OrderedJson>(nullptr),
                            std::optional<base::OrderedJson>(base::OrderedJson{{"detail", " Brief"}})}) {
    base::OrderedJson brief = Ok("models.list", input);
    // Equal lower-cased names keep the service's order.
    EXPECT_EQ(Names(brief), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
  }
  base::OrderedJson brief = Ok("models.list", std::nullopt);
  EXPECT_EQ(brief[2].dump(),
            R"({"name":"beta","display_name":{"en":"Beta"},"type":"text-generation","status":"installed",)"
            R"("installed":true,"run_status":"running","running":true,"inference_engines":["llama.cpp","npu"],)"
            R"("runtime":"npu","llama_cpp_variant":"cpu","parameter_count":8.0,"is_moe":true})");
  EXPECT_EQ(brief[0]["run_status"], "stopped");
  EXPECT_EQ(brief[0]["running"], false);
  EXPECT_EQ(brief[0]["installed"], false);
  EXPECT_EQ(brief[3]["runtime"], "whisper.cpp");

  base::OrderedJson full = Ok("models.list", base::OrderedJson{{"detail", "FULL "}});
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[0], running);
  EXPECT_EQ(Names(full), (std::vector<std::string>{"beta", "Alpha", "gamma", "alpha"}));
}

TEST_F(SkillModelOperationsTest, OnlyAFilterWithSomethingSetReachesTheModelService) {
  Ok("models.list", base::OrderedJson{{"filter", {{"type", "  "}, {"installed", false}}}});
  Ok("models.list", base::OrderedJson{{"Filter", {{"Installed", true}}}});
  Ok("models.list", base::OrderedJson{{"filter", {{"runtime", "llama.cpp"}, {"sort_mode", "size"}}}});
  EXPECT_EQ(models_->Get(models_->filters),
            (std::vector<std::string>{
                "",
                R"({"type":"","inference_engine":"","installed":true,"arch":"","os":"","vendor":"","author":""})",
                R"({"type":"","inference_engine":"","runtime":"llama.cpp","installed":false,"arch":"","os":"",)"
                R"("vendor":"","author":"","sort_mode":"size"})"}));
  // The detail is checked after the service answered.
  Response r = Call("models.list", base::OrderedJson{{"detail", "short"}});
  EXPECT_EQ(r.Error->Code, "invalid_request");
  EXPECT_EQ(models_->Get(models_->filters).size(), 4u);
}

TEST_F(SkillModelOperationsTest, StatusNamesTheModelExactlyWithItsRunStatusAndDownload) {
  models_->records = {ModelRecordJSON("Qwen", "downloading")};
  models_->run_status["Qwen"] = "running";
  base::OrderedJson status = Ok("models.status", base::OrderedJson{{"model", "Qwen"}});
  const base::OrderedJson want = {
      {"model", models_->records[0]}, {"operation", "in_progress"}, {"run_status", "running"}};
  EXPECT_EQ(status.dump(), want.dump());
  Response r = Call("models.status", base::OrderedJson{{"model", "qwen"}});
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Message, "model not found: qwen");
  EXPECT_EQ(r.Error->Code, "operation_failed");
}

TEST_F(SkillModelOperationsTest, ADownloadAsksTheServiceOnceAndFollowsItsBusEventsToTheEnd) {
  models_->records = {ModelRecordJSON("m")};
  base::OrderedJson first = Ok("models.download", base::OrderedJson{{"model", "m"}});
  base::OrderedJson second = Ok("models.download", base::OrderedJson{{"model", "m"}});
  EXPECT_EQ(models_->Get(models_->installs), std::vector<std::string>{"m"});
  const std::string id = first["operation"]["id"];
  EXPECT_EQ(second["operation"]["id"], id);
  EXPECT_EQ(first["operation"]["status"], "queued");
  // Keys in alphabetical order, the operation among them.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"download", "model", "operation", "run_status"}));

  bus_->PublishModelDownloaded("m", "llama.cpp", 40, 2048.0);
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(id).Progress == 40; }));
  EXPECT_EQ(Stored(id).Status, "running");
  base::OrderedJson during = Ok("models.status", base::OrderedJson{{"model", "m"}});
  EXPECT_EQ(during["download"].dump(), R"({"status":"running","stage":"downloading","progress":40,"speed":2048.0})");
  bus_->PublishModelInstalled("m", "llama.cpp");
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(id).Status == "completed"; }));
  // A later status still tells of the last download.
  EXPECT_EQ(Ok("models.status", base::OrderedJson{{"model", "m"}})["download"]["status"], "completed");
  // With that download over, a new one asks the service again.
  const std::string next = Ok("models.download", base::OrderedJson{{"model", "m"}})["operation"]["id"];
  EXPECT_NE(next, id);
  EXPECT_EQ(models_->Get(models_->installs).size(), 2u);
}

TEST_F(SkillModelOperationsTest, AFailedInstallEndsTheDownloadFailed) {
  models_->records = {ModelRecordJSON("m")};
  models_->install_error = base::Error("model has no inference engines specified");
  Response r = Call("models.download", base::OrderedJson{{"model", "m"}});
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Message, "model has no inference engines specified");
  EXPECT_EQ(r.Error->Code, "operation_failed");
  auto ops = Svc().operations()->list({});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Status, "failed");
  EXPECT_EQ(ops[0].Error, "model has no inference engines specified");
}

TEST_F(SkillModelOperationsTest, CancellingADownloadMarksItCancellingUnlessTheServiceRefuses) {
  models_->records = {ModelRecordJSON("m")};
  const std::string id = Ok("models.download", base::OrderedJson{{"model", "m"}})["operation"]["id"];
  models_->cancel_install_error = base::Error("model not found: m");
  Response refused = Call("models.cancel_download", base::OrderedJson{{"model", "m"}});
  ASSERT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error->Message, "model not found: m");
  EXPECT_EQ(Stored(id).Status, "queued");
  models_->cancel_install_error.reset();
  base::OrderedJson status = Ok("models.cancel_download", base::OrderedJson{{"model", "m"}});
  EXPECT_EQ(status["download"]["status"], "cancelling");
  EXPECT_EQ(Stored(id).Status, "cancelling");
  EXPECT_EQ(models_->Get(models_->cancelled_installs), (std::vector<std::string>{"m", "m"}));
}

TEST_F(SkillModelOperationsTest, ASecondStartJoinsTheRunningOneAndOnlyABooleanWaitWaits) {
  models_->Hold();
  base::OrderedJson first = Ok("models.start", base::OrderedJson{{"model", " m "}, {"wait", "true"}, {"llamacpp", {{"ctx_size", 512}}}});
  const std::string id = first["operation"]["id"];
  EXPECT_EQ(first["operation"]["status"], "queued");
  EXPECT_EQ(first["operation"]["model"], "m");
  base::OrderedJson second = Ok("models.start", base::OrderedJson{{"model", "m"}});
  EXPECT_EQ(second["operation"]["id"], id);
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(id).Stage == "starting_model"; }));
  EXPECT_EQ(models_->Get(models_->starts),
            std::vector<std::string>{R"({"llamacpp":{"ctx_size":512},"model":" m ","wait":"true"})"});
  EXPECT_EQ(models_->Get(models_->auto_update), std::vector<bool>{true});

  std::thread release([&] {
    // Whether the wait has begun by then or not, it must answer the ended start.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    models_->Release();
  });
  base::OrderedJson waited = Ok("models.start", base::OrderedJson{{"model", "m"}, {"wait", true}});
  release.join();
  EXPECT_EQ(waited["operation"]["id"], id);
  EXPECT_EQ(waited["operation"]["status"], "completed");
  EXPECT_EQ(waited["operation"]["stage"], "running");
  EXPECT_EQ(waited["operation"]["progress"], 100);
  EXPECT_EQ(models_->Get(models_->starts).size(), 1u);
}

TEST_F(SkillModelOperationsTest, AWaitedStartThatFailsAnswersTheFailedOperation) {
  models_->start_error = base::Error("model not found: 42");
  base::OrderedJson waited = Ok("models.start", base::OrderedJson{{"model", 42}, {"wait", true}});
  EXPECT_EQ(waited["operation"]["model"], "42");
  EXPECT_EQ(waited["operation"]["status"], "failed");
  EXPECT_EQ(waited["operation"]["error"], "model not found: 42");
  EXPECT_EQ(models_->Get(models_->starts), std::vector<std::string>{R"({"model":42,"wait":true})"});
}

// The model service as it refuses a body out of range ahead of any start.
class RefusingModels : public testkit::FakeModels {
 public:
  base::Status CheckStartModel(const base::Context&, const std::string& body) override {
    checked.push_back(body);
    return tl::unexpected(base::Error("start_model[INVALID_OPTIONS]: threads must be between 1 and 15, got 100000",
                                      std::string(base::kInvalidRequestCode)));
  }
  std::vector<std::string> checked;
};

// A start the model service refuses for its body is answered at once as the
// caller's mistake, with no operation stored and no start begun.
TEST_F(SkillModelOperationsTest, AStartTheModelServiceRefusesGetsNoOperation) {
  auto refusing = std::make_shared<RefusingModels>();
  models_ = refusing;
  Response r = Call("models.start", base::OrderedJson{{"model", "m"}, {"llamacpp", {{"threads", 100000}}}});
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Code, "invalid_request");
  EXPECT_EQ(r.Error->Message, "start_model[INVALID_OPTIONS]: threads must be between 1 and 15, got 100000");
  EXPECT_EQ(refusing->checked, std::vector<std::string>{R"({"llamacpp":{"threads":100000},"model":"m"})"});
  EXPECT_TRUE(models_->Get(models_->starts).empty());
  EXPECT_TRUE(Svc().operations()->list({}).empty());
}

TEST_F(SkillModelOperationsTest, AWaitEndsWithTheRequestAndTheStartGoesOn) {
  models_->Hold();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(150));
  Request req{.Version = 1, .RequestID = "r", .Operation = "models.start",
              .Input = base::OrderedJson{{"model", "m"}, {"wait", true}}};
  Response r = Svc().HandleSkillControl(ctx, req);
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Message, base::ErrDeadlineExceeded().message());
  auto ops = Svc().operations()->list({});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(IsActiveStatus(ops[0].Status));
  // Cancelling the operation ends the start, "cancelled".
  ASSERT_TRUE(Svc().CancelSkillOperation(base::Context(), ops[0].ID));
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(ops[0].ID).Status == "cancelled"; }));
}

TEST_F(SkillModelOperationsTest, StopAndUninstallNeedForceAndAnswerTheModelStatus) {
  models_->records = {ModelRecordJSON("m", "installed")};
  base::OrderedJson stopped = Ok("models.stop", base::OrderedJson{{"model", "m"}, {"force", true}});
  EXPECT_EQ(stopped["model"]["name"], "m");
  EXPECT_EQ(models_->Get(models_->stopped), std::vector<std::string>{"m"});
  Ok("models.uninstall", base::OrderedJson{{"model", "m"}, {"FORCE", true}});
  EXPECT_EQ(models_->Get(models_->uninstalled), std::vector<std::string>{"m"});
  models_->stop_error = base::Error("model is not running: m");
  Response r = Call("models.stop", base::OrderedJson{{"model", "m"}, {"force", true}});
  ASSERT_FALSE(r.OK);
  EXPECT_EQ(r.Error->Message, "model is not running: m");
}

}  // namespace
}  // namespace brindell::skillcontrol
