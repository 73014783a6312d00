#include "skillcontrol/service/contract/errors.h"
#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include "base/error/errno_detail.h"
#include "testing/common/wait.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brindell::skillcontrol {
namespace {

using testkit::ModelRecordJSON;

TEST(SkillErrorCodeTest, KindsCountOnlyOutermostAndMissingFilesOneLevelDeep) {
  const base::Error enoent = base::ErrnoError("open /x", ENOENT);
  struct Case {
    const char* what;
    base::Error err;
    const char* code;
  };
  const Case cases[] = {
      {"force", forceRequiredError(), "force_required"},
      {"invalid", invalidRequestError("bad"), "invalid_request"},
      {"confirmation", confirmationRequiredError(), "confirmation_required"},
      {"unknown", unknownOperationError("x"), "unknown_operation"},
      {"session cap", tooManySessionsError("too many monitor sessions (8)"), "too_many_sessions"},
      {"wrapped kind", base::Wrap(forceRequiredError(), "stop: {}"), "operation_failed"},
      {"store miss", ErrOperationNotFound(), "not_found"},
      {"ENOENT", enoent, "not_found"},
      {"ENOTDIR", base::ErrnoError("stat /f/x", ENOTDIR), "not_found"},
      {"not-exist inside a path error", base::Wrap(ErrOperationNotFound(), "open /x: {}"), "not_found"},
      {"two levels", base::Wrap(base::Wrap(ErrOperationNotFound(), "open /x: {}"), "load: {}"), "operation_failed"},
      {"errno wrapped in context", base::Wrap(enoent, "load config: {}"), "operation_failed"},
      {"other errno", base::ErrnoError("open /x", EACCES), "operation_failed"},
      {"plain text", base::Error("file does not exist"), "operation_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorCode(c.err), c.code) << c.what;
}

class SkillDispatcherTest : public testkit::SkillServiceFixture {};

TEST_F(SkillDispatcherTest, RefusalsCarryTheirCodesAndMessages) {
  models_->records = {ModelRecordJSON("ghostly")};
  struct Case {
    const char* operation;
    std::optional<base::OrderedJson> input;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"ModelS.list", base::OrderedJson::object(), "unknown_operation", "unknown operation: ModelS.list"},
      {"models.list ", base::OrderedJson::object(), "unknown_operation", "unknown operation: models.list "},
      {"models.status", std::nullopt, "operation_failed", "model is required"},
      {"models.status", base::OrderedJson{{"model", "  "}}, "operation_failed", "model is required"},
      {"models.status", base::OrderedJson{{"model", 7}}, "operation_failed", "model is required"},
      {"models.status", base::OrderedJson{{"MODEL", "ghost"}}, "operation_failed", "model not found: ghost"},
      {"models.download", std::nullopt, "operation_failed", "model is required"},
      {"models.stop", base::OrderedJson{{"model", "m"}}, "force_required", "stopping a model requires force=true"},
      {"models.stop", base::OrderedJson{{"model", "m"}, {"force", false}}, "force_required",
       "stopping a model requires force=true"},
      {"models.stop", base::OrderedJson{{"force", true}}, "operation_failed", "model is required"},
      {"models.uninstall", base::OrderedJson{{"model", "m"}}, "force_required", "stopping a model requires force=true"},
      {"models.start", std::nullopt, "operation_failed", "invalid start input: unexpected end of JSON input"},
      {"models.start", base::OrderedJson::array(), "operation_failed", "invalid start input: want object, got array"},
      {"models.start", base::OrderedJson{{"model", " "}}, "operation_failed", "model is required"},
      {"models.start", base::OrderedJson{{"model", nullptr}}, "operation_failed", "model is required"},
      {"models.list", base::OrderedJson{{"detail", "short"}}, "invalid_request",
       "models list detail must be brief or full"},
      {"models.list", base::OrderedJson{{"detail", 5}}, "invalid_request",
       "invalid models list input: field \"detail\": want string, got number"},
      {"operations.status", base::OrderedJson::object(), "operation_failed", "operation id is required"},
      {"operations.status", std::nullopt, "operation_failed", "operation id is required"},
  };
  for (const Case& c : cases) {
    Response r = Call(c.operation, c.input);
    const std::string what = std::string(c.operation) + " " + (c.input ? c.input->dump() : "<no input>");
    EXPECT_EQ(r.Version, 1) << what;
    EXPECT_EQ(r.RequestID, "req-1") << what;
    EXPECT_FALSE(r.OK) << what;
    EXPECT_FALSE(r.Result) << what;
    ASSERT_TRUE(r.Error) << what;
    EXPECT_EQ(r.Error->Code, c.code) << what;
    EXPECT_EQ(r.Error->Message, c.message) << what;
  }
  EXPECT_TRUE(models_->Get(models_->stopped).empty());
  EXPECT_TRUE(models_->Get(models_->starts).empty());
}

TEST_F(SkillDispatcherTest, WithoutTheModelServiceTheModelOperationsAreNotReadyBeforeTheirInputIsRead) {
  service_ = NewService(nullptr, nullptr, dir_.path(), bus_);
  for (const char* op : {"models.list", "models.status", "models.download", "models.cancel_download", "models.start",
                         "models.stop", "models.uninstall"}) {
    Response r = Call(op, std::nullopt);
    ASSERT_TRUE(r.Error) << op;
    EXPECT_EQ(r.Error->Code, "operation_failed") << op;
    EXPECT_EQ(r.Error->Message, "model service is not ready") << op;
  }
  // The status of operations needs only the store.
  Response r = Call("operations.status", base::OrderedJson{{"id", "none"}});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "not_found");
  EXPECT_EQ(r.Error->Message, "file does not exist");
}

TEST_F(SkillDispatcherTest, ASuccessCarriesTheResultUnderTheRequestsID) {
  models_->records = {ModelRecordJSON("m")};
  Response r = Call("models.status", base::OrderedJson{{"model", "m"}});
  ASSERT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.RequestID, "req-1");
  EXPECT_FALSE(r.Error);
  ASSERT_TRUE(r.Result);
  EXPECT_EQ((*r.Result)["model"]["name"], "m");
  EXPECT_EQ((*r.Result)["run_status"], "stopped");
}

TEST_F(SkillDispatcherTest, CloseEndsTheProgressFeedAndOnlyThat) {
  models_->records = {ModelRecordJSON("m")};
  ASSERT_TRUE(Call("models.download", base::OrderedJson{{"model", "m"}}).OK);
  const std::string id = Svc().operations()->list({}).front().ID;
  bus_->PublishModelDownloaded("m", "llama.cpp", 10, 0);
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(id).Status == "running"; }));
  Svc().Close();
  Svc().Close();
  bus_->PublishModelInstalled("m", "llama.cpp");
  // Requests are still served; the install event reached no one.
  Response r = Call("operations.status", base::OrderedJson{{"id", id}});
  ASSERT_TRUE(r.OK);
  EXPECT_EQ((*r.Result)["status"], "running");
}

}  // namespace
}  // namespace brindell::skillcontrol
