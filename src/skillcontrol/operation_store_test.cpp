/*
 * Drives the operation store through its public calls against a real file in a temporary folder
 * and a real event bus. The fixture opens the store on a clock that the tests move by hand, so
 * throttling, timestamps and sort order come out the same on each run. Tests take jobs from start
 * to end and compare up to three views: the copies the store returns, the events drained from the
 * subscription, and the JSON on disk. Opening a second store on the same folder plays the part of
 * a restart.
 */
#include "skillcontrol/operation_store.h"

#include "base/file.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

namespace brindell::skillcontrol {
namespace {

using namespace std::chrono_literals;

// A wall clock that moves only when told.
class ManualTime {
 public:
  base::Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  // The returned function holds a bare pointer to this clock, so the clock must outlive each store
  // that was given it.
  std::function<base::Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  // These values print as 2027-01-15T08:00:00.0000005Z, which the record JSON test spells out in
  // full; another start time breaks its strings.
  base::Time now_ = base::Time::FromUnix(1800000000, 500, 0);
};

class OperationStoreTest : public ::testing::Test {
 protected:
  // The subscription comes before the store, so an event published while the store opens would be
  // seen too.
  void SetUp() override {
    bus_ = event::NewEventManager();
    sub_ = bus_->Subscribe(1024);
    store_ = Open();
  }
  // A clock set by the caller wins over the fixture's. Each store opened here shares the folder
  // and the bus, so a later one loads what an earlier one wrote. The result replaces store_ only
  // when the test assigns it.
  std::shared_ptr<operationStore> Open(OperationStoreOptions options = {}) {
    if (!options.now) options.now = time_.Func();
    return newOperationStore(dir_.path(), bus_, std::move(options));
  }
  // The operations published since the last call.
  std::vector<base::Json> Published() {
    std::vector<base::Json> out;
    // Draining takes the events off the queue without waiting, so each is seen once. Events a test
    // does not collect stay there and count in its next call.
    while (auto ev = sub_.queue->TryReceive()) {
      EXPECT_EQ(ev->Type, "skill_operation_updated");
      out.push_back(ev->Data.at("operation"));
    }
    return out;
  }
  base::Json File() {
    auto text = base::ReadFile(store_->path());
    // An unreadable file becomes JSON null, whose size is 0. Broken JSON makes parse throw
    // instead, which is why the broken-file test reads the raw text before the first write.
    if (!text) return nullptr;
    return base::Json::parse(*text);
  }

  // Members are destroyed in reverse order: the fixture lets go of the store before the clock and
  // the folder that the store uses.
  testkit::TempDir dir_;
  ManualTime time_;
  std::shared_ptr<event::EventManager> bus_;
  event::Subscription sub_;
  std::shared_ptr<operationStore> store_;
};

TEST_F(OperationStoreTest, StartsReturnTheActiveOperationThatDoesTheJob) {
  auto [download, created] = store_->startDownload("qwen3");
  EXPECT_TRUE(created);
  EXPECT_EQ(download.Kind, "model_download");
  EXPECT_EQ(download.Stage, "queued");
  EXPECT_FALSE(download.Progress);
  auto [again, created_again] = store_->startDownload("qwen3");
  EXPECT_FALSE(created_again);
  EXPECT_EQ(again.ID, download.ID);
  // Two starts, one event: the repeated start published nothing.
  EXPECT_EQ(Published().size(), 1u);

  auto start = store_->startModel("qwen3");
  // Model starts are matched by trimmed name in an index of their own, so the active download of
  // "qwen3" does not get in the way. Only the first caller receives a context, so only that caller
  // has a job to run.
  auto start_again = store_->startModel("  qwen3 ");
  EXPECT_TRUE(start.ctx);
  EXPECT_FALSE(start_again.ctx);
  EXPECT_FALSE(start_again.created);
  EXPECT_EQ(start_again.op.ID, start.op.ID);
  EXPECT_EQ(start.op.Stage, "checking_runtime");
  EXPECT_EQ(start.op.Progress, 0);

  auto [install, install_created] = store_->startRuntimeInstall(" Llama.cpp", "");
  auto [same, same_created] = store_->startRuntimeInstall("LLAMA.CPP", "");
  // The variant is part of the key: "llama.cpp|" and "llama.cpp|vulkan" are two installs that can
  // be active together.
  auto [variant, variant_created] = store_->startRuntimeInstall("llama.cpp ", "Vulkan");
  EXPECT_TRUE(install_created);
  EXPECT_FALSE(same_created);
  EXPECT_EQ(same.ID, install.ID);
  EXPECT_TRUE(variant_created);
  EXPECT_EQ(install.Runtime, "Llama.cpp");
  EXPECT_EQ(runtimeInstallKey(" Llama.cpp", ""), "llama.cpp|");
  EXPECT_EQ(runtimeInstallKey("llama.cpp", "Vulkan"), "llama.cpp|vulkan");

  // Runtime reports match an install whatever the letter case.
  store_->updateRuntimeInstall("LLAMA.CPP", "installed", "", 100, 0, "");
  // The report named no variant while two installs were active. A fresh start without a variant
  // shows that it ended the install without one.
  auto [after, after_created] = store_->startRuntimeInstall("llama.cpp", "");
  EXPECT_TRUE(after_created);
  EXPECT_NE(after.ID, install.ID);

  // A download that ends frees its model for a new one.
  store_->updateDownload("qwen3", "downloading", "downloading", 50, 10, "");
  // The closing report carries progress 0 and no stage, yet the record must end at 100 with stage
  // "installed": the end sets both itself.
  store_->updateDownload("qwen3", "installed", "", 0, 0, "");
  auto done = store_->list({download.ID}).at(0);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Stage, "installed");
  EXPECT_EQ(done.Progress, 100);
  EXPECT_TRUE(done.CompletedAt);
  auto [next, next_created] = store_->startDownload("qwen3");
  EXPECT_TRUE(next_created);
  EXPECT_NE(next.ID, download.ID);
}

TEST_F(OperationStoreTest, ProgressLaddersNeverGoDown) {
  auto start = store_->startModel("m");
  store_->updateModelStart(start.op.ID, {.Stage = "updating_runtime", .RuntimeStage = " download ", .Progress = 40});
  auto op = store_->list({start.op.ID}).at(0);
  EXPECT_EQ(op.Progress, 39);
  EXPECT_EQ(op.RuntimeStage, "download");
  // Stage and RuntimeStage follow the latest report even when it steps back. Progress does not:
  // this report's default of 0 leaves the 39 in place.
  store_->updateModelStart(start.op.ID, {.Stage = "checking_runtime"});
  op = store_->list({start.op.ID}).at(0);
  EXPECT_EQ(op.Progress, 39);
  EXPECT_EQ(op.Stage, "checking_runtime");
  EXPECT_EQ(op.RuntimeStage, "");

  auto image = store_->startMedia("image_generate", "sd");
  // A finished extract is worth 9, one below the 10 that "generating" brings, so runtime
  // preparation cannot overtake the generation itself.
  store_->updateImageRuntimeProgress(image.op.ID, {.RuntimeStage = "extract", .Progress = 100});
  op = store_->list({image.op.ID}).at(0);
  EXPECT_EQ(op.Progress, 9);
  EXPECT_EQ(op.Stage, "updating_runtime");
  store_->updateMediaStage(image.op.ID, "generating");
  store_->updateMediaProgress(image.op.ID, "", 50);
  // "preparing_model" alone is worth 5, so the stage moves back while the progress stays at 50.
  store_->updateMediaStage(image.op.ID, "preparing_model");
  op = store_->list({image.op.ID}).at(0);
  EXPECT_EQ(op.Progress, 50);
  EXPECT_EQ(op.Stage, "preparing_model");
}

TEST_F(OperationStoreTest, ProgressWithinASecondIsPublishedAndWrittenOnce) {
  auto [op, created] = store_->startDownload("m");
  ASSERT_EQ(Published().size(), 1u);
  // This update goes out although no time has passed since the start, because it also changes the
  // stage. The next two, at 100 and 200 ms, only raise the number and are held back.
  store_->updateDownload("m", "downloading", "downloading", 10, 100, "");
  time_.Advance(100ms);
  store_->updateDownload("m", "downloading", "downloading", 11, 100, "");
  time_.Advance(100ms);
  store_->updateDownload("m", "downloading", "downloading", 12, 100, "");
  auto published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["progress"], 10);
  EXPECT_EQ(File()[0]["progress"], 10);
  // The held change is in memory, and the next write of any record stores it.
  EXPECT_EQ(store_->list({op.ID}).at(0).Progress, 12);
  time_.Advance(1ms);
  // Starting another job writes the whole file, which carries the held 12 along. The one event
  // counted next belongs to the new media job; the download's change stays unpublished.
  store_->startMedia("audio_music", "m");
  ASSERT_EQ(Published().size(), 1u);
  EXPECT_EQ(File()[0]["progress"], 12);

  // Over a second has now passed since 10 was published, and 13 is higher, so both conditions for
  // publishing progress are met.
  time_.Advance(1s);
  store_->updateDownload("m", "downloading", "downloading", 13, 100, "");
  published = Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["progress"], 13);
  EXPECT_EQ(File()[0]["progress"], 13);
}

TEST_F(OperationStoreTest, EndsAndCancels) {
  auto media = store_->startMedia("speech_synthesize", "tts");
  auto [cancelled, st] = store_->cancel(media.op.ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(cancelled.Status, "cancelling");
  // Cancelling signals the job through its context and leaves the record at "cancelling". The
  // record ends only when the job reports back, and then as "cancelled", even if it reports an
  // ordinary error.
  EXPECT_TRUE(media.ctx->Done());
  store_->failMedia(media.op.ID, base::Error("any error"));
  EXPECT_EQ(store_->list({media.op.ID}).at(0).Status, "cancelled");

  struct Case {
    std::optional<base::Error> err;
    const char* status;
    const char* error;
  };
  // Only the bare cancellation error counts as a cancel, and it leaves no error text. Wrapped in
  // another message it is a failure that keeps the full text, and no error at all is a failure
  // with empty text.
  for (const auto& c : {Case{base::ErrCanceled(), "cancelled", ""},
                        Case{base::Wrap(base::ErrCanceled(), "generate: {}"), "failed", "generate: context canceled"},
                        Case{std::nullopt, "failed", ""}}) {
    // Each pass ends its repair, so the next start creates a new record and does not return an
    // active one.
    auto repair = store_->startEnvironmentRepair({"vc_runtime"});
    store_->failOperation(repair.op.ID, c.err);
    auto op = store_->list({repair.op.ID}).at(0);
    EXPECT_EQ(op.Status, c.status);
    EXPECT_EQ(op.Error, c.error);
    EXPECT_EQ(op.Issues, std::vector<std::string>{"vc_runtime"});
  }

  auto start = store_->startModel("m");
  store_->cancel(start.op.ID);
  // A job that finishes after it was asked to stop still ends as cancelled, with its stage set to
  // match and its progress not raised to 100. The model name is then free for a new start.
  store_->completeOperation(start.op.ID, "running");
  auto op = store_->list({start.op.ID}).at(0);
  EXPECT_EQ(op.Status, "cancelled");
  EXPECT_EQ(op.Stage, "cancelled");
  EXPECT_EQ(op.Progress, 0);
  EXPECT_TRUE(store_->startModel("m").created);

  // An ended operation is returned as it is.
  auto [same, same_st] = store_->cancel(start.op.ID);
  EXPECT_TRUE(same_st);
  EXPECT_EQ(same.Status, "cancelled");

  auto [download, created] = store_->startDownload("d");
  // A refusal returns an error together with a copy of the record; the copy's "queued" status
  // shows that nothing was changed.
  auto [refused, refused_st] = store_->cancel(download.ID);
  ASSERT_FALSE(refused_st);
  EXPECT_EQ(refused_st.error().message(), "model downloads must be cancelled through the model service");
  EXPECT_EQ(refused.Status, "queued");
  store_->cancelDownload("d");
  EXPECT_EQ(store_->list({download.ID}).at(0).Status, "cancelling");
  // "cancelling" is not final for a download: a further progress report from the service puts it
  // back to "running".
  store_->updateDownload("d", "downloading", "", 5, 0, "");
  EXPECT_EQ(store_->list({download.ID}).at(0).Status, "running");

  auto [unknown, unknown_st] = store_->cancel("nope");
  ASSERT_FALSE(unknown_st);
  EXPECT_EQ(unknown_st.error().message(), "file does not exist");
  EXPECT_TRUE(unknown.ID.empty());
}

TEST_F(OperationStoreTest, AnEndedOperationKeepsHowItEnded) {
  // A late end from the job's own thread (a completion after a cancel or a
  // failure, a failure after a completion) changes nothing.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> end_first;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"failed", [&](const std::string& id) { store_->failMedia(id, base::Error("boom")); }, "failed"},
      {"cancelled", [&](const std::string& id) { store_->failMedia(id, base::ErrCanceled()); }, "cancelled"},
      {"completed", [&](const std::string& id) { store_->completeMediaWithResult(id, {}, std::nullopt); },
       "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto media = store_->startMedia("speech_synthesize", std::string("tts-") + c.name);
    c.end_first(media.op.ID);
    const auto ended = store_->list({media.op.ID}).at(0);
    // The clock moves on so that a late call which stamped CompletedAt again would show up as a
    // different time.
    time_.Advance(5s);
    store_->completeOperation(media.op.ID, "done");
    store_->completeMediaWithResult(media.op.ID, {}, std::nullopt);
    store_->failOperation(media.op.ID, base::Error("late"));
    store_->failMedia(media.op.ID, base::Error("late"));
    const auto now = store_->list({media.op.ID}).at(0);
    EXPECT_EQ(now.Status, c.status);
    EXPECT_EQ(now.Stage, ended.Stage);
    EXPECT_EQ(now.Error, ended.Error);
    EXPECT_EQ(now.CompletedAt, ended.CompletedAt);
  }
}

TEST_F(OperationStoreTest, RecordJSONKeepsFieldOrderAndOmissions) {
  auto media = store_->startMedia("audio_transcribe", " whisper ");
  time_.Advance(1500ms);
  store_->completeMediaWithResult(media.op.ID, {}, AudioOperationResult{.Text = "hi <there>", .SampleRate = 16000});
  auto op = store_->list({}).at(0);
  // Comparing the whole text pins the field order, the escaping of < and > and the fields left out
  // when empty. The end time is the start plus 1.5 seconds.
  EXPECT_EQ(base::EncodeJSON(OperationToJSON(op)),
            "{\"id\":\"" + op.ID +
                "\",\"kind\":\"audio_transcribe\",\"model\":\"whisper\",\"status\":\"completed\",\"stage\":\"completed\","
                "\"progress\":100,\"audio_result\":{\"text\":\"hi \\u003cthere\\u003e\",\"sample_rate\":16000},"
                "\"created_at\":\"2027-01-15T08:00:00.0000005Z\",\"updated_at\":\"2027-01-15T08:00:01.5000005Z\","
                "\"completed_at\":\"2027-01-15T08:00:01.5000005Z\"}");
  // An empty model name is left out, while a progress of 0 is still written. There is no
  // completed_at before the end.
  auto queued = store_->startMedia("audio_music", "");
  EXPECT_EQ(base::EncodeJSON(OperationToJSON(queued.op)),
            "{\"id\":\"" + queued.op.ID +
                "\",\"kind\":\"audio_music\",\"status\":\"queued\",\"stage\":\"queued\",\"progress\":0,"
                "\"created_at\":\"2027-01-15T08:00:01.5000005Z\",\"updated_at\":\"2027-01-15T08:00:01.5000005Z\"}");
}

TEST_F(OperationStoreTest, ReloadInterruptsWhatWasActiveAndRewritesTheFile) {
  auto running = store_->startMedia("image_generate", "sd");
  store_->updateMediaStage(running.op.ID, "generating");
  // The gap gives the two records different creation times, so the oldest-first order checked in
  // the file is certain.
  time_.Advance(1ms);
  auto done = store_->startMedia("audio_speech", "tts");
  store_->completeMediaWithResult(done.op.ID, {}, std::nullopt);
  const auto done_before = store_->list({done.op.ID}).at(0);

  time_.Advance(10s);
  // Ten seconds later, a new store loads the same file. The active record is stamped with the new
  // time but keeps its last stage and progress; the completed one must come back unchanged, its
  // old times included.
  store_ = Open();
  auto interrupted = store_->list({running.op.ID}).at(0);
  EXPECT_EQ(interrupted.Status, "interrupted");
  EXPECT_EQ(interrupted.Error, "Brindell restarted before this operation finished");
  EXPECT_EQ(interrupted.Stage, "generating");
  EXPECT_EQ(interrupted.Progress, 10);
  EXPECT_EQ(interrupted.UpdatedAt, time_.Now());
  EXPECT_EQ(interrupted.CompletedAt, time_.Now());
  auto completed = store_->list({done.op.ID}).at(0);
  EXPECT_EQ(base::EncodeJSON(OperationToJSON(completed)), base::EncodeJSON(OperationToJSON(done_before)));

  auto file = File();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], running.op.ID);  // oldest first
  EXPECT_EQ(file[0]["status"], "interrupted");
  struct stat st {};
  ASSERT_EQ(::stat(store_->path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OperationStoreTest, BrokenFileIsSetAsideBeforeTheFirstWrite) {
  const std::string broken = "[{\"id\":\"x\",\"status\":";
  ASSERT_TRUE(base::WriteFileAtomic(store_->path(), broken, 0600));
  store_ = Open();
  EXPECT_TRUE(store_->list({}).empty());
  // Opening the store leaves the broken file untouched. It is moved aside only when the first
  // write needs its name.
  EXPECT_EQ(*base::ReadFile(store_->path()), broken);

  auto [op, created] = store_->startDownload("m");
  auto file = File();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0]["id"], op.ID);
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // The end of the set-aside name is not fixed, so the folder is searched by prefix.
    if (!entry.path().filename().string().starts_with("skill-operations.json.bad-")) continue;
    ++aside;
    EXPECT_EQ(*base::ReadFile(entry.path()), broken);
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(OperationStoreTest, WriteStoppedBeforeItsRenameLeavesThePreviousFile) {
  store_->startDownload("first");
  const std::string before = *base::ReadFile(store_->path());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opening already rewrites the file, because "first" is still active, so the hook may fire
    // before the next start is reached. Status 0 means it fired, 1 that no write got that far.
    // _exit skips destructors, so the child's copy of the fixture does no cleanup in the parent's
    // folder.
    auto dying = Open({.before_rename = [] { ::_exit(0); }});
    dying->startDownload("second");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*base::ReadFile(store_->path()), before);
}

TEST_F(OperationStoreTest, ArtifactsAndLists) {
  const std::string png = dir_ / "a.png";
  const std::string wav = dir_ / "b.wav";
  ASSERT_TRUE(base::WriteFileAtomic(png, "PNG!", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(wav, "hello", 0600));
  auto media = store_->startMedia("image_generate", "sd");
  store_->completeMediaWithResult(
      media.op.ID,
      {{.Path = png, .MIMEType = "image/png", .Bytes = 4, .SHA256 = "aa"}, {.Path = wav, .MIMEType = "audio/wav"}},
      std::nullopt);

  auto first = store_->artifactContent(media.op.ID, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Name, "a.png");
  EXPECT_EQ(first->DataBase64, "UE5HIQ==");
  auto zero_bytes = store_->artifactContent(media.op.ID, 1);
  ASSERT_TRUE(zero_bytes);
  // The artifact was recorded without a size, so the 5 comes from the file's own data.
  EXPECT_EQ(zero_bytes->Bytes, 5);
  EXPECT_EQ(base::EncodeJSON(ArtifactContentToJSON(*zero_bytes)),
            R"({"name":"b.wav","mime_type":"audio/wav","bytes":5,"sha256":"","data_base64":"aGVsbG8="})");
  // With two artifacts the valid indexes are 0 and 1; these are the nearest values outside them.
  for (std::int64_t bad : {-1, 2}) {
    auto missing = store_->artifactContent(media.op.ID, bad);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), kNotExistCode));
  }
  EXPECT_FALSE(store_->artifactContent("unknown", 0));
  EXPECT_EQ(store_->list({media.op.ID}).at(0).Artifacts.at(1).Path, wav);

  time_.Advance(1s);
  auto later = store_->startMedia("audio_music", "m");
  // An id named twice yields one record, and an unknown id is skipped without an error.
  auto listed = store_->list({media.op.ID, "unknown", media.op.ID});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, media.op.ID);
  auto all = store_->list({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, later.op.ID);  // newest first
}

TEST_F(OperationStoreTest, AnArtifactPastThePanelsInlineLimitIsRefusedWithItsPath) {
  auto media = store_->startMedia("image_generate", "sd");
  std::vector<SkillMediaArtifact> produced;
  for (std::size_t size : {kArtifactInlineLimit, kArtifactInlineLimit + 1}) {
    const std::string path = dir_ / ("big-" + std::to_string(size) + ".png");
    ASSERT_TRUE(base::WriteFileAtomic(path, "", 0600));
    // truncate grows the empty file to the wanted size, filled with zeros, so the test need not
    // build 16 MiB of data.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    produced.push_back({.Path = path, .MIMEType = "image/png"});
  }
  store_->completeMediaWithResult(media.op.ID, produced, std::nullopt);

  auto at_limit = store_->artifactContent(media.op.ID, 0);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->Bytes, static_cast<std::int64_t>(kArtifactInlineLimit));
  // Base64 turns each started group of 3 bytes into 4 characters: 16777216 bytes make 5592406
  // groups, or 22369624 characters.
  EXPECT_EQ(at_limit->DataBase64.size(), (kArtifactInlineLimit + 2) / 3 * 4);

  auto past = store_->artifactContent(media.op.ID, 1);
  ASSERT_FALSE(past);
  EXPECT_TRUE(base::Is(past.error(), kArtifactTooLargeCode));
  EXPECT_EQ(past.error().message(),
            "artifact big-16777217.png is 16777217 bytes, more than the panel shows inline (16777216 bytes); "
            "the file is at " + produced[1].Path);
}

}  // namespace
}  // namespace brindell::skillcontrol
