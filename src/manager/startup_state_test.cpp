// The chat model restore state across a shutdown and the next start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "manager/startup_state.h"
#include "manager/contract/shared_config.h"
#include "manager/test_util.h"

namespace brindell::manager {
namespace {

using testutil::Fake;
using testutil::Harness;
using testutil::ManifestJSON;
namespace fs = std::filesystem;

// Only the record carries the path /models/<name>; this helper creates no folder there. The
// default type makes a chat model, and the last test passes "embedding" to get an installed model
// that is not one.
runtime::ModelInfo InstalledChat(const std::string& name, const std::string& type = "text-generation") {
  auto m = testutil::Model(ManifestJSON(name, {"llama.cpp"}, type), "llama.cpp");
  m.InstallPath = "/models/" + name;
  return m;
}

// A manager over one llama.cpp fake whose data folder is data_dir.
struct Program {
  // The fake and the harness live as long as the Program, so two Programs over one data_dir share
  // nothing through these members: what the second knows of the first comes from the folder.
  Harness h;
  std::shared_ptr<testkit::FakeRuntime> llama = Fake("llama.cpp");
  fs::path file;

  Program(const fs::path& data_dir, std::vector<runtime::ModelInfo> models) {
    // The models go into the fake before Build, so the manager finds them from its first look at
    // the runtime.
    llama->SetModels(std::move(models));
    config::Config cfg;
    cfg.General.DataDir = data_dir.string();
    file = data_dir / "startup_state.json";
    h.Build({llama}, {}, NewSharedConfig(cfg));
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function, which
    // a constructor does not allow.
    EXPECT_TRUE(h.mgr->registerDefaultRuntimes());
  }
  base::Json File() {
    auto text = base::ReadFile(file);
    EXPECT_TRUE(text);
    // A file that cannot be read has already failed the test above; parsing "{}" instead lets the
    // caller run on to its own checks without dereferencing an error.
    return base::Json::parse(text ? *text : "{}");
  }
};

TEST(StartupStateTest, NoFileMeansNothingToRestore) {
  testutil::TempDir dir;
  Program p(dir.path() / "data", {InstalledChat("qwen")});
  auto state = p.h.mgr->ChatRestore().GetStartupRestoreState();
  ASSERT_TRUE(state);
  // The defaulted comparison covers UpdatedAt too, so a missing file must yield an untouched
  // default state and not one stamped with the current time.
  EXPECT_EQ(*state, StartupRestoreState{});
  auto outcome = p.h.mgr->ChatRestore().RestoreLastActiveChatModel(base::Context());
  EXPECT_FALSE(outcome.restored);
  // Having nothing to restore is a success with restored false, which a caller can tell apart from
  // a launch that was tried and failed.
  EXPECT_TRUE(outcome.status);
}

TEST(StartupStateTest, SnapshotThenRestartRestoresTheLastChatModel) {
  testutil::TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    // Two installed models, so that the restore has to pick by the saved name and cannot pass by
    // taking the one model there is.
    Program first(data, {InstalledChat("qwen"), InstalledChat("other")});
    ASSERT_TRUE(first.h.mgr->ChatRestore().SetCurrentChatModel("  qwen "));
    // The launch has to come before the snapshot, which records whether the chosen model runs at
    // that moment.
    ASSERT_TRUE(first.h.mgr->LaunchModel(base::Context(), "qwen"));
    ASSERT_TRUE(first.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(base::Context()));
    base::Json j = first.File();
    EXPECT_EQ(j["current_chat_model_name"], "qwen");
    EXPECT_EQ(j["last_exit_chat_model_active"], true);
    EXPECT_EQ(j["last_exit_chat_model_name"], "qwen");
    EXPECT_EQ(j["last_exit_runtime"], "llama.cpp");
    // The fake reports no variant, and an empty variant leaves its key out instead of writing an
    // empty string.
    EXPECT_FALSE(j.contains("last_exit_llama_cpp_variant"));
    EXPECT_TRUE(base::ParseRFC3339(j["updated_at"].get<std::string>()));
    // The mask keeps the nine permission bits; 0600 means the owner alone may read and write the
    // file.
    EXPECT_EQ(fs::status(first.file).permissions() & fs::perms::all, fs::perms(0600));
  }
  // The first Program is gone by now, and this one has a new fake whose start list is empty, so
  // the single start counted below can only come from the restore.
  Program next(data, {InstalledChat("qwen"), InstalledChat("other")});
  auto outcome = next.h.mgr->ChatRestore().RestoreLastActiveChatModel(base::Context());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_TRUE(outcome.restored);
  EXPECT_EQ(outcome.info.Name, "qwen");
  EXPECT_EQ(outcome.info.RunStatus, "running");
  EXPECT_GT(outcome.info.Port, 0);
  ASSERT_EQ(next.llama->ModelStarts().size(), 1u);
  EXPECT_EQ(next.llama->ModelStarts()[0].model, "qwen");

  // Shut down again while it is stopped: the active mark goes, the choice stays.
  ASSERT_TRUE(next.h.mgr->StopModel("qwen"));
  ASSERT_TRUE(next.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(base::Context()));
  base::Json j = next.File();
  EXPECT_EQ(j["last_exit_chat_model_active"], false);
  // The model name is written even when empty, while the runtime key checked next disappears.
  EXPECT_EQ(j["last_exit_chat_model_name"], "");
  EXPECT_FALSE(j.contains("last_exit_runtime"));
  EXPECT_EQ(j["current_chat_model_name"], "qwen");
}

TEST(StartupStateTest, RestoreOfAModelGoneSinceNamesWhatItTried) {
  testutil::TempDir dir;
  const fs::path data = dir.path() / "data";
  {
    Program first(data, {InstalledChat("qwen")});
    ASSERT_TRUE(first.h.mgr->ChatRestore().SetCurrentChatModel("qwen"));
    ASSERT_TRUE(first.h.mgr->LaunchModel(base::Context(), "qwen"));
    ASSERT_TRUE(first.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(base::Context()));
  }
  auto gone = InstalledChat("qwen");
  // Same name and type as the saved model, only the status differs, so the refusal must come from
  // the status.
  gone.Status = "uninstalled";
  Program next(data, {gone});
  auto outcome = next.h.mgr->ChatRestore().RestoreLastActiveChatModel(base::Context());
  // restored is true although the launch failed: it says that a launch was tried, and status
  // carries how it ended.
  EXPECT_TRUE(outcome.restored);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(outcome.status.error().message(),
            "model qwen is not an installed chat model: type=text-generation status=uninstalled");
  EXPECT_EQ(outcome.info.Name, "qwen");
  EXPECT_EQ(outcome.info.InferenceEngine, "llama.cpp");
  // The refusal comes before the runtime is asked to start anything.
  EXPECT_TRUE(next.llama->ModelStarts().empty());
}

TEST(StartupStateTest, NonChatCurrentModelIsNeverMarkedActiveAndABadFileIsKept) {
  testutil::TempDir dir;
  Program p(dir.path() / "data", {InstalledChat("embed", "embedding")});
  ASSERT_TRUE(p.h.mgr->ChatRestore().SetCurrentChatModel("embed"));
  ASSERT_TRUE(p.h.mgr->LaunchModel(base::Context(), "embed"));
  ASSERT_TRUE(p.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(base::Context()));
  // The model does run, but its type is not a chat type, so the snapshot leaves the active mark
  // off and still keeps the user's choice.
  EXPECT_EQ(p.File()["last_exit_chat_model_active"], false);
  EXPECT_EQ(p.File()["current_chat_model_name"], "embed");

  ASSERT_TRUE(base::WriteFileAtomic(p.file, "{broken"));
  EXPECT_FALSE(p.h.mgr->ChatRestore().SetCurrentChatModel("x"));
  EXPECT_FALSE(p.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(base::Context()));
  // Both calls load the state before changing it, so text that cannot be parsed makes them fail
  // and leaves the file byte for byte as it was, instead of replacing it with defaults.
  EXPECT_EQ(*base::ReadFile(p.file), "{broken");

  auto [ended, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(p.h.mgr->ChatRestore().SnapshotMainChatModelBeforeShutdown(ended));
  EXPECT_FALSE(p.h.mgr->ChatRestore().RestoreLastActiveChatModel(ended).status);
}

}  // namespace
}  // namespace brindell::manager
