// The model service's catalogue operations over a manager of fake runtimes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error/invalid_request.h"
#include "manager/local_model.h"
#include "manager/localmodel/gguf.h"
#include "manager/localmodel/gguf_writer.h"
#include "service/model/test_util.h"
#include "testing/common/wait.h"

namespace brindell::service::model {
namespace {

namespace fs = std::filesystem;

using catalogtest::AttrKeys;
using catalogtest::AttrText;
using catalogtest::Cancelled;
using catalogtest::Fake;
using catalogtest::Harness;
using catalogtest::ManifestJSON;
using catalogtest::Record;
using ::testing::ElementsAre;

// Keeps the order of the list, so comparisons made with it check the order of the models as well
// as which ones are there.
std::vector<std::string> Names(const std::vector<runtime::ModelInfo>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.Name);
  return out;
}

// Gives each test a service over two fake runtimes with one model each: qwen, installed, under
// llama.cpp, and whisper-small, not installed, under whisper-cpp. The tests lean on that
// difference, both to filter by the installed flag and to have a model left to install.
class CatalogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llama_ = Fake("llama.cpp");
    whisper_ = Fake("whisper-cpp");
    llama_->SetModels({Record(ManifestJSON("qwen", "text-generation", {"llama.cpp"}))});
    // The false marks the record as not installed; Record takes a model as installed unless told
    // otherwise, which is how qwen above gets its state.
    whisper_->SetModels({Record(ManifestJSON("whisper-small", "asr", {"whisper-cpp"}), false)});
    h_.Build({llama_, whisper_});
  }
  // Valid only once Build has run, since the harness holds no service before that.
  ModelService& svc() { return *h_.service; }

  Harness h_;
  std::shared_ptr<testkit::FakeRuntime> llama_;
  std::shared_ptr<testkit::FakeRuntime> whisper_;
};

TEST_F(CatalogServiceTest, ListModelsDecodesTheFilterAndLogsStartAndEnd) {
  base::Context ctx;
  EXPECT_EQ(Names(*svc().ListModels(ctx, "")), (std::vector<std::string>{"qwen", "whisper-small"}));
  EXPECT_EQ(Names(*svc().ListModels(ctx, "{}")), (std::vector<std::string>{"qwen", "whisper-small"}));
  EXPECT_EQ(Names(*svc().ListModels(ctx, R"({"type":"asr"})")), std::vector<std::string>{"whisper-small"});
  // The filter drops whisper-small, the one record set up as not installed.
  EXPECT_EQ(Names(*svc().ListModels(ctx, R"({"installed":true})")), std::vector<std::string>{"qwen"});

  auto ends = h_.logs->Named("ModelService.ListModels end");
  // One end record for each of the four calls above, so ends[2] belongs to the third, the one
  // filtered by asr.
  ASSERT_EQ(ends.size(), 4u);
  // ElementsAre compares the order too, so rearranging the attributes in ListModels fails here.
  EXPECT_THAT(AttrKeys(ends[2]),
              ElementsAre("duration", "type", "category", "subcategory", "sort_mode", "installed", "models"));
  EXPECT_EQ(AttrText(ends[2], "type"), "asr");

  // Two ways to be undecodable: text that is not JSON, and valid JSON that is an array where an
  // object is wanted.
  for (const char* bad : {"{not json", "[1,2]"}) {
    auto r = svc().ListModels(ctx, bad);
    ASSERT_FALSE(r) << bad;
    auto end = h_.logs->Named("ModelService.ListModels end").back();
    // A failure ahead of the lookup logs neither filter fields nor a model count.
    EXPECT_THAT(AttrKeys(end), ElementsAre("duration", "error")) << bad;
    EXPECT_EQ(AttrText(end, "error"), r.error().message());
    // The start record is written before decoding, so the rejected text can still be read in the
    // log.
    EXPECT_EQ(AttrText(h_.logs->Named("ModelService.ListModels start").back(), "filter_json"), bad);
  }

  auto cancelled = svc().ListModels(Cancelled(), "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // Four calls that succeeded, two with bad filters and this cancelled one make seven; the
  // cancelled call is counted because start is logged before the token is checked.
  EXPECT_EQ(h_.logs->Named("ModelService.ListModels start").size(), 7u);
  EXPECT_EQ(AttrText(h_.logs->Named("ModelService.ListModels end").back(), "error"), "context canceled");
}

TEST_F(CatalogServiceTest, ImportedModelsAreRefusedInstallCancelAndUpdateButUninstallGoesThrough) {
  // Needs the manager that SetUp has built: after writing the file, the helper tells it to drop
  // the manifests it had read.
  h_.WriteImportedManifest("my-import");
  base::Context ctx;
  EXPECT_EQ(svc().InstallModel(ctx, "my-import").error().message(), "imported local model does not support install");
  EXPECT_EQ(svc().CancelInstallModel(ctx, "my-import").error().message(),
            "imported local model does not support cancel install");
  EXPECT_EQ(svc().UpdateModel(ctx, "my-import").error().message(), "imported local model does not support update");
  EXPECT_EQ(svc().UpdateModel(ctx, "qwen").error().message(), "not implemented");
  // The manager forgets an imported model; its records go, nothing is downloaded.
  auto un = svc().UninstallModel(ctx, "my-import");
  ASSERT_TRUE(un) << un.error().message();
  // The manager's answer and the file on disk are checked separately, since one could go while the
  // other stays.
  EXPECT_FALSE(h_.mgr->Imported().IsImportedModel("my-import"));
  EXPECT_FALSE(fs::exists(h_.root / "manifest" / "models" / "my-import.json"));
  // The import's manifest names llama.cpp as its engine, so that is the fake in which a wrongly
  // started install would show up.
  EXPECT_TRUE(llama_->ModelInstalls().empty());
}

TEST_F(CatalogServiceTest, InstallUninstallAndCancelPassThroughToTheManager) {
  base::Context ctx;
  ASSERT_TRUE(svc().InstallModel(ctx, "whisper-small"));
  // The runtime may be reached only after InstallModel has returned, so the test polls until the
  // fake has noted a call before comparing the names.
  ASSERT_TRUE(testkit::Eventually([&] { return !whisper_->ModelInstalls().empty(); }));
  EXPECT_EQ(whisper_->ModelInstalls(), std::vector<std::string>{"whisper-small"});

  ASSERT_TRUE(svc().UninstallModel(ctx, "qwen"));
  // Checked without polling, unlike the install above: by the time UninstallModel returns, the
  // runtime must already have been called.
  EXPECT_EQ(llama_->ModelUninstalls(), std::vector<std::string>{"qwen"});
  // The expected text is taken from the manager itself, so this checks that the service passes the
  // error through and does not pin its wording.
  EXPECT_EQ(svc().InstallModel(ctx, "nobody").error().message(), h_.mgr->InstallModel("nobody").error().message());
  EXPECT_EQ(svc().CancelInstallModel(ctx, "nobody").error().message(),
            h_.mgr->CancelInstallModel("nobody").error().message());
}

TEST_F(CatalogServiceTest, LookupsAnswerAsTheManagerDoes) {
  base::Context ctx;
  EXPECT_EQ(svc().GetModel(ctx, "qwen")->Name, "qwen");
  auto nobody = svc().GetModel(ctx, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "can't find model [nobody]");
  EXPECT_TRUE(base::Is(nobody.error(), base::kInvalidRequestCode));  // the panel answers it 400
  EXPECT_EQ(*svc().GetModelStatus(ctx, "qwen"), "stopped");
  // For this lookup an unknown name reads as a model that is not running, where GetModel says that
  // it cannot be found.
  EXPECT_EQ(svc().GetModelRuntimeInfo(ctx, "nobody").error().message(), "model [nobody] is not running");

  const std::vector<manager::EngineInfo> llama{{"llama.cpp", true}};
  EXPECT_EQ(*svc().GetModelSupportedEngines(ctx, "qwen"), llama);
  // A capability of blanks alone is trimmed to nothing and gives the same engines as asking
  // without one.
  EXPECT_EQ(*svc().GetModelSupportedEnginesForCapability(ctx, "qwen", " \t "), llama);
  // The message shows the capability without its padding, which proves that it was trimmed before
  // the lookup.
  EXPECT_EQ(svc().GetModelSupportedEnginesForCapability(ctx, "qwen", " text-to-image ").error().message(),
            "model qwen does not support text-to-image");
  EXPECT_TRUE(svc().ListModelAuthors(ctx));
}

TEST_F(CatalogServiceTest, EveryOperationReturnsTheTokensErrorFirst) {
  // Cancelled before the first call, so no operation should get past its opening check.
  const base::Context done = Cancelled();
  ModelService& s = svc();
  // The operations return different result types; transform with an empty lambda throws the value
  // away and keeps the error, so that all of them fit one function type. An operation added to the
  // service needs a row here to be covered.
  const std::vector<std::pair<const char*, std::function<base::Status()>>> ops = {
      {"GetModel", [&] { return s.GetModel(done, "qwen").transform([](auto&&) {}); }},
      {"SetCurrentChatModel", [&] { return s.SetCurrentChatModel(done, "qwen"); }},
      {"ProbeLocalModel", [&] { return s.ProbeLocalModel(done, "/x.gguf").transform([](auto&&) {}); }},
      {"ImportLocalModel", [&] { return s.ImportLocalModel(done, "{}").transform([](auto&&) {}); }},
      {"OpenModelLocation", [&] { return s.OpenModelLocation(done, "qwen"); }},
      {"InstallModel", [&] { return s.InstallModel(done, "whisper-small"); }},
      {"UninstallModel", [&] { return s.UninstallModel(done, "qwen"); }},
      {"CancelInstallModel", [&] { return s.CancelInstallModel(done, "qwen"); }},
      {"UpdateModel", [&] { return s.UpdateModel(done, "qwen"); }},
      {"GetModelStatus", [&] { return s.GetModelStatus(done, "qwen").transform([](auto&&) {}); }},
      {"GetModelRuntimeInfo", [&] { return s.GetModelRuntimeInfo(done, "qwen").transform([](auto&&) {}); }},
      {"GetModelSupportedEngines", [&] { return s.GetModelSupportedEngines(done, "qwen").transform([](auto&&) {}); }},
      {"GetModelSupportedEnginesForCapability",
       [&] { return s.GetModelSupportedEnginesForCapability(done, "qwen", "").transform([](auto&&) {}); }},
      {"ListModelAuthors", [&] { return s.ListModelAuthors(done).transform([](auto&&) {}); }},
      {"RecommendModelsByScenario",
       [&] { return s.RecommendModelsByScenario(done, "tts", false).transform([](auto&&) {}); }},
  };
  for (const auto& [name, op] : ops) {
    auto st = op();
    // ASSERT rather than EXPECT, because the next line reads the error, which is there only when
    // the call failed.
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "context canceled") << name;
  }
  // The right error is not enough: the names in the table are of models the fakes do have, so a
  // check placed after the work would leave a trace in one of these three records.
  EXPECT_TRUE(h_.Opened().empty());
  EXPECT_TRUE(whisper_->ModelInstalls().empty());
  EXPECT_TRUE(llama_->ModelUninstalls().empty());
}

// Takes four records through OpenModelLocation: one with a folder, one imported from a file
// elsewhere, one whose folder is missing and one without a path. It builds its own harness because
// the records must carry paths below that harness's root.
TEST(CatalogServiceLocationTest, OpensTheInstallFolderOrTheImportedFilesFolder) {
  Harness h;
  const fs::path install = h.root / "models" / "qwen";
  const fs::path outside = h.root / "outside";
  fs::create_directories(install);
  fs::create_directories(outside);
  ASSERT_TRUE(base::WriteFileAtomic(outside / "mine.gguf", "x"));

  auto llama = Fake("llama.cpp");
  runtime::ModelInfo plain = Record(ManifestJSON("qwen", "text-generation", {"llama.cpp"}));
  // The spaces around the path check that it is trimmed before it is looked up on disk.
  plain.InstallPath = " " + install.string() + " ";
  runtime::ModelInfo imported = Record(ManifestJSON("mine", "text-generation", {"llama.cpp"}));
  imported.Origin = " Imported ";  // any letter case
  // Set on purpose beside the source path: if the import rule failed, the install folder would be
  // opened in place of the outside one.
  imported.InstallPath = install.string();
  imported.SourceMainPath = (outside / "mine.gguf").string();
  runtime::ModelInfo gone = Record(ManifestJSON("gone", "text-generation", {"llama.cpp"}));
  // The path is named but the folder is never created, so the failure comes from the disk lookup
  // and not from an empty path.
  gone.InstallPath = (h.root / "models" / "gone").string();
  runtime::ModelInfo nowhere = Record(ManifestJSON("nowhere", "text-generation", {"llama.cpp"}));
  llama->SetModels({plain, imported, gone, nowhere});
  h.Build({llama});
  base::Context ctx;

  ASSERT_TRUE(h.service->OpenModelLocation(ctx, "qwen"));
  ASSERT_TRUE(h.service->OpenModelLocation(ctx, "mine"));
  auto missing = h.service->OpenModelLocation(ctx, "gone");
  ASSERT_FALSE(missing);
  // The wording is the system's own for a missing path, so only that part of the message is
  // compared.
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("No such file or directory"));
  EXPECT_EQ(h.service->OpenModelLocation(ctx, "nowhere").error().message(), "model nowhere has no install path");
  auto nobody = h.service->OpenModelLocation(ctx, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "can't find model [nobody]");
  EXPECT_TRUE(base::Is(nobody.error(), base::kInvalidRequestCode));

  auto opened = h.Opened();
  // Five calls were made but only the first two may reach the file browser; the three failures
  // must open nothing.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>{install.string()});
  // The imported model's location is the file mine.gguf, yet the argument recorded is the folder
  // that holds it.
  EXPECT_EQ(opened[1].args, std::vector<std::string>{outside.string()});
}

TEST(CatalogServiceImportTest, ProbeAnswersEveryKeyAndImportHandsTheDecodedBodyOn) {
  Harness h;
  h.Build({Fake("llama.cpp")});
  base::Context ctx;
  // The file gets a folder to itself, so there is no neighbour that the probe could offer as a
  // companion; the checks on empty candidates below depend on it.
  const fs::path file = h.root / "alone" / "tiny.gguf";
  fs::create_directories(file.parent_path());
  // Writes a small GGUF file with two metadata entries; the architecture given here is the one
  // expected back in detected_architecture.
  manager::localmodel::testutil::GGUFWriter()
      .String("general.architecture", "llama")
      .U32("llama.context_length", 1024)
      .WriteTo(file.string());

  auto probe = h.service->ProbeLocalModel(ctx, file.string());
  ASSERT_TRUE(probe) << probe.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : probe->items()) keys.push_back(k);
  // Compares the order along with the names, so it holds ProbeLocalModel to the sequence in which
  // it assigns its keys.
  EXPECT_THAT(keys, ElementsAre("main_gguf_path", "default_name", "display_name", "description", "type",
                                "auto_detected_mmproj", "mmproj_candidates", "auto_detected_dflash",
                                "dflash_candidates", "detected_parameters", "detected_architecture"));
  // An empty detected path stays an empty string, whereas the empty candidate lists below turn
  // into null, as only those pass through OrNull.
  EXPECT_EQ((*probe)["auto_detected_mmproj"], "");
  EXPECT_TRUE((*probe)["mmproj_candidates"].is_null());
  EXPECT_TRUE((*probe)["dflash_candidates"].is_null());
  EXPECT_EQ((*probe)["detected_architecture"], "llama");
  // A path to nothing and a body that does not decode are the caller's
  // mistakes, which the panel answers 400.
  auto nothing = h.service->ProbeLocalModel(ctx, "");
  ASSERT_FALSE(nothing);
  // Equal to the message of the inner probe: marking the error as the caller's must not alter its
  // text.
  EXPECT_EQ(nothing.error().message(), manager::localmodel::ProbeLocalModel("").error().message());
  EXPECT_TRUE(base::Is(nothing.error(), base::kInvalidRequestCode));
  auto missing = h.service->ProbeLocalModel(ctx, (h.root / "no-such.gguf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::kInvalidRequestCode));

  // The text breaks off after the key, so it fails as JSON syntax and never becomes an import
  // request.
  auto undecodable = h.service->ImportLocalModel(ctx, "{\"name\": ");
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(base::Is(undecodable.error(), base::kInvalidRequestCode));
  // Every field reaches the manager: its refusal names the source given.
  EXPECT_EQ(h.service->ImportLocalModel(ctx, R"({"source":"ftp","name":"x","main_gguf_path":"/a.gguf"})")
                .error()
                .message(),
            "unsupported model import source: ftp");
}

}  // namespace
}  // namespace brindell::service::model
