/*
 * Checks how stored operations are looked up, cancelled and read, both through the
 * "operations.status" skill request and through direct calls on the service and the panel. The
 * tests put jobs straight into the operation store, act on them, then compare the returned record
 * with what the fake model and runtime services noted. Those notes add up over a test, so a later
 * count includes the earlier cancels. Some tests swap in a service without its helpers, or a panel
 * without a service, to pin the messages for those cases.
 */
#include "skillcontrol/service/panel.h"
#include "skillcontrol/service/service.h"
#include "testing/skillcontrol/fakes.h"

#include "base/file.h"

#include <gtest/gtest.h>

namespace brindell::skillcontrol {
namespace {

class SkillOperationStatusTest : public testkit::SkillServiceFixture {
 protected:
  // A media job of kind on model, still running.
  std::string RunningMedia(std::string_view kind, std::string_view model) {
    // Made in the store directly rather than by a skill request, so the test itself decides when
    // the job moves on or ends.
    auto started = Svc().operations()->startMedia(kind, model);
    Svc().operations()->updateMediaStage(started.op.ID, "generating");
    return started.op.ID;
  }
};

TEST_F(SkillOperationStatusTest, StatusFindsAPaddedIDAndChecksTheKind) {
  const std::string id = Svc().operations()->startModel("m").op.ID;
  // Spaces before and a tab after the id must both be trimmed before the store is asked.
  Response found = Call("operations.status", base::OrderedJson{{"id", "  " + id + "\t"}});
  ASSERT_TRUE(found.OK) << found.Error->Message;
  EXPECT_EQ((*found.Result)["id"], id);
  EXPECT_EQ((*found.Result)["kind"], "model_start");
  EXPECT_TRUE(Call("operations.status", base::OrderedJson{{"id", id}, {"kind", "model_start"}}).OK);

  // The leading space does not hinder the lookup, so the answer is about the kind and not about a
  // missing id.
  Response wrong = Call("operations.status", base::OrderedJson{{"id", " " + id}, {"kind", "model_download"}});
  ASSERT_FALSE(wrong.OK);
  EXPECT_EQ(wrong.Error->Code, "operation_failed");
  // Two spaces follow "operation": one from the message and one from the padded id, which is
  // repeated untrimmed.
  EXPECT_EQ(wrong.Error->Message, "operation  " + id + " is model_start, not model_download");

  // An unknown id has a code of its own, not_found, where a wrong kind gives the general
  // operation_failed.
  Response unknown = Call("operations.status", base::OrderedJson{{"id", "no-such-id"}});
  ASSERT_FALSE(unknown.OK);
  EXPECT_EQ(unknown.Error->Code, "not_found");
  EXPECT_EQ(unknown.Error->Message, "file does not exist");
}

TEST_F(SkillOperationStatusTest, CancellingAMediaJobStopsItsModelExceptForSpeechSynthesis) {
  // Two different kinds with similar names: the first is in the list of kinds whose model is
  // stopped, the second is not.
  const std::string speech = RunningMedia(kOperationAudioSpeech, "kokoro");
  const std::string synth = RunningMedia(kOperationSpeechSynthesize, "edge-tts");
  auto cancelled = Svc().CancelSkillOperation(base::Context(), speech);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(cancelled->Status, "cancelling");
  EXPECT_EQ(models_->Get(models_->stopped), std::vector<std::string>{"kokoro"});
  // The context passed in has no deadline, so the one seen here was set by the service for the
  // stop.
  EXPECT_TRUE(models_->Get(models_->stop_had_deadline));

  auto quiet = Svc().CancelSkillOperation(base::Context(), synth);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->Status, "cancelling");
  // Still the one stop made for the speech job; the synthesis was marked cancelling without adding
  // another.
  EXPECT_EQ(models_->Get(models_->stopped).size(), 1u);

  // An ended job comes back as it is and stops nothing; a padded id is not an id.
  Svc().operations()->completeMediaWithResult(speech, {}, std::nullopt);
  // Taken after the job has ended and before the second cancel, so the comparison covers the whole
  // record and not just its status.
  const Operation ended = Stored(speech);
  auto again = Svc().CancelSkillOperation(base::Context(), speech);
  ASSERT_TRUE(again);
  EXPECT_EQ(OperationToJSON(*again), OperationToJSON(ended));
  EXPECT_EQ(models_->Get(models_->stopped).size(), 1u);
  // The same id works unpadded above; cancelling, unlike "operations.status", does not trim it.
  auto padded = Svc().CancelSkillOperation(base::Context(), " " + synth);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), "file does not exist");
}

TEST_F(SkillOperationStatusTest, DownloadsAndInstallsAreCancelledThroughTheirServices) {
  auto [download, created] = Svc().operations()->startDownload("m");
  Svc().operations()->updateDownload("m", "downloading", "", 10, 0, "");
  // With the model service refusing, its own message must reach the caller and the store's mark
  // must not be made, so the record stays running.
  models_->cancel_install_error = base::Error("model not found: m");
  auto refused = Svc().CancelSkillOperation(base::Context(), download.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "model not found: m");
  EXPECT_EQ(Stored(download.ID).Status, "running");
  models_->cancel_install_error.reset();
  // The same operation can be cancelled after a refusal, since the refusal left nothing behind in
  // its record.
  auto cancelled = Svc().CancelSkillOperation(base::Context(), download.ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Status, "cancelling");

  auto [install, made] = Svc().operations()->startRuntimeInstall("llama.cpp", "");
  auto stopping = Svc().CancelSkillOperation(base::Context(), install.ID);
  ASSERT_TRUE(stopping) << stopping.error().message();
  EXPECT_EQ(stopping->Status, "cancelling");
  EXPECT_EQ(runtimes_->Cancelled(), std::vector<std::string>{"llama.cpp"});
  // Neither path falls through to the media branch, which is the one that stops models.
  EXPECT_TRUE(models_->Get(models_->stopped).empty());

  // Without their services they cannot be cancelled.
  service_ = NewService(nullptr, nullptr, dir_.path(), nullptr);
  // Started on the new service, whose record is found first; the missing runtime service is
  // noticed after the kind is known.
  auto other = Svc().operations()->startRuntimeInstall("whisper.cpp", "").first;
  EXPECT_EQ(Svc().CancelSkillOperation(base::Context(), other.ID).error().message(), "runtime service is not ready");
  auto dl = Svc().operations()->startDownload("n").first;
  EXPECT_EQ(Svc().CancelSkillOperation(base::Context(), dl.ID).error().message(), "model service is not ready");
}

TEST_F(SkillOperationStatusTest, ThePanelListsCancelsAndReadsArtifactsByIndex) {
  const std::filesystem::path file = dir_.path() / "skill-artifacts" / "image-1.png";
  std::filesystem::create_directories(file.parent_path());
  // Four bytes, matching the Bytes given in the record below; their base64 is the "UE5HIQ=="
  // expected further down.
  ASSERT_TRUE(base::WriteFileAtomic(file, "PNG!"));
  auto started = Svc().operations()->startMedia(kOperationImageGenerate, "sd");
  Svc().operations()->completeMediaWithResult(
      started.op.ID, {SkillMediaArtifact{.Path = file.string(), .MIMEType = "image/png", .Bytes = 4, .SHA256 = "ab"}},
      std::nullopt);
  // Started after the image job was completed, which makes it the later update and puts it first
  // in the list.
  const std::string running = RunningMedia(kOperationAudioMusic, "ace");

  PanelService panel(service_);
  auto all = panel.ListSkillOperations(base::Context(), {});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, running);  // newest update first
  // An id the store does not know is left out of the list without an error.
  EXPECT_EQ(panel.ListSkillOperations(base::Context(), {started.op.ID, "ghost"}).size(), 1u);

  auto content = panel.ReadSkillOperationArtifact(base::Context(), started.op.ID, 0);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->Name, "image-1.png");
  EXPECT_EQ(content->DataBase64, "UE5HIQ==");
  // Indexes start at 0, so with a single artifact 1 is already past the end.
  auto past = panel.ReadSkillOperationArtifact(base::Context(), started.op.ID, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "file does not exist");

  auto cancelled = panel.CancelSkillOperation(base::Context(), running);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->Status, "cancelling");
  EXPECT_EQ(models_->Get(models_->stopped), std::vector<std::string>{"ace"});

  // Without a service the list is simply empty, while cancelling and reading must say why they
  // cannot answer.
  PanelService empty(nullptr);
  EXPECT_TRUE(empty.ListSkillOperations(base::Context(), {}).empty());
  EXPECT_EQ(empty.CancelSkillOperation(base::Context(), running).error().message(),
            "skill operation service is not ready");
  EXPECT_EQ(empty.ReadSkillOperationArtifact(base::Context(), running, 0).error().message(),
            "skill operation service is not ready");
}

}  // namespace
}  // namespace brindell::skillcontrol
