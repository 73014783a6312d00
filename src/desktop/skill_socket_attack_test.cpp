// A hostile model's `skill` calls from inside the real sandbox, through the
// socket bound there, against the real skill-control service and its file
// opener: what changes the installation or the desktop is refused with the
// sentence, files are the sandbox's files, nothing special is read, and no
// FIFO holds the shutdown; as the owner and as an unprivileged account.
#include "desktop/skill_control.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/ipc.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/sandbox.h"
#include "service/work/octool/exec/test_util.h"
#include "skillcontrol/server.h"
#include "skillcontrol/service/service.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/skillcontrol/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <tuple>
#include <mutex>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
namespace octool = service::work::octool;
using ::testing::HasSubstr;
using ::testing::Not;
using octool::testutil::FileText;
using octool::testutil::PutFile;

// The most memory this process has held at once (VmHWM), in bytes.
std::int64_t PeakMemoryBytes() {
  const std::string status = base::ReadFile("/proc/self/status").value_or("");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + 6)) * 1024;
}

constexpr std::string_view kRefusal =
    "is not available to sandboxed commands: the person does it in the panel or with the `skill` command";

// The media bridge: a music request reads the audio it names (bounded, as
// the runtimes do) and saves a result into the folder given.
class RecordingMedia final : public skillcontrol::MediaBridge {
 public:
  base::Result<std::vector<skillcontrol::SkillMediaArtifact>> GenerateSkillImage(const base::Context&,
                                                                                const std::string&,
                                                                                const base::OrderedJson&) override {
    return base::Err("not used");
  }
  base::Result<skillcontrol::SkillMediaArtifact> SynthesizeSkillSpeech(const base::Context&, const std::string&,
                                                                       const base::OrderedJson&) override {
    return base::Err("not used");
  }
  base::Result<skillcontrol::SkillMediaArtifact> SynthesizeSkillSpeechStream(const base::Context&,
                                                                             const std::string&,
                                                                             const base::OrderedJson&) override {
    return base::Err("not used");
  }
  base::Result<skillcontrol::SkillTranscription> TranscribeSkillAudio(const base::Context&,
                                                                      const base::OrderedJson& request) override {
    auto bytes = Read(request.value("audio", ""));
    if (!bytes) return tl::unexpected(bytes.error());
    return skillcontrol::SkillTranscription{.Text = "heard " + *bytes};
  }
  base::Result<std::string> StreamTranscribeSkillAudio(const base::Context&, skillcontrol::audioReader& audio,
                                                       const std::function<base::Status(std::string_view)>&,
                                                       const std::function<void(const std::string&)>&,
                                                       const base::OrderedJson&) override {
    char buf[256];
    std::string all;
    for (;;) {
      auto n = audio.Read(buf, sizeof buf);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return all;
      all.append(buf, *n);
    }
  }
  base::Result<skillcontrol::SkillMediaArtifact> GenerateSkillMusic(const base::Context&, const std::string& dir,
                                                                    const base::OrderedJson& request) override {
    auto bytes = Read(request.value("audio", ""));
    if (!bytes) return tl::unexpected(bytes.error());
    const fs::path out = fs::path(dir) / "music-1.wav";
    if (auto st = base::MakeDirs(dir, 0700); !st) return tl::unexpected(st.error());
    if (auto st = base::WriteFileAtomic(out, "RIFF-music after " + *bytes, 0600); !st) return tl::unexpected(st.error());
    return skillcontrol::SkillMediaArtifact{.Path = out.string(), .MIMEType = "audio/wav", .Model = "m"};
  }

  std::vector<std::string> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  base::Result<std::string> Read(const std::string& path) {
    if (path.empty()) return std::string();
    auto bytes = base::ReadFile(path, 1 << 20);
    std::lock_guard lock(mu_);
    reads_.push_back(bytes ? *bytes : "<" + bytes.error().message() + ">");
    return bytes;
  }
  std::mutex mu_;
  std::vector<std::string> reads_;
};

// The owner's world: a data folder with a recording in it, a credential
// folder with another, a workspace with a take, a FIFO nobody writes and
// links to the hidden recording and to /dev/zero, and a host /tmp file.
class SkillSocketAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    PutFile(data_ / "meeting/rec.wav", "MARKER-meeting");
    PutFile(home_ / ".gnupg/rec.wav", "MARKER-gnupg");
    PutFile(workspace_ / "take.wav", "RIFF-take");
    ASSERT_EQ(::mkfifo((workspace_ / "pipe.wav").c_str(), 0600), 0);
    fs::create_symlink(data_ / "meeting/rec.wav", workspace_ / "linked.wav");
    fs::create_symlink("/dev/zero", workspace_ / "zero.wav");
    host_tmp_ = "/tmp/brindell-skill-attack-" + std::to_string(getpid()) + ".wav";
    PutFile(host_tmp_, "MARKER-host-tmp");

    // Installed on an installed engine; not installed; on an engine not
    // installed; on an engine with an update waiting.
    models_->records = {testkit::ModelRecordJSON("tiny", "installed"), testkit::ModelRecordJSON("absent"),
                        testkit::ModelRecordJSON("bare", "installed", {"whisper-cpp"}),
                        testkit::ModelRecordJSON("old", "installed", {"sd.cpp"})};
    for (const auto& [engine, status, update] :
         {std::tuple{"llama.cpp", "installed", false}, {"whisper-cpp", "not_installed", false},
          {"sd.cpp", "installed", true}}) {
      runtimes_->records.push_back(testkit::RuntimeRecordJSON(engine, status));
      runtimes_->objects[engine] = std::make_shared<testkit::FakeSkillRuntime>();
      runtimes_->updates[engine] = skillcontrol::RuntimeUpdateAnswer{.Required = update};
    }
    service_ = skillcontrol::NewService(
        models_, media_, data_, nullptr,
        {skillcontrol::WithRuntimeController(runtimes_),
         // The opener decides by the very sandbox the commands run in.
         skillcontrol::WithSandboxFileOpener(
             SkillSandboxFiles([this] { return sandbox_; }, [this] { return workspace_.string(); })),
         skillcontrol::WithEnvironmentRepairRunner([this](const base::Context&, const fs::path&, const fs::path&,
                                                          const std::vector<std::string>&, const envfix::LineCallback&) {
           ++repairs_;
           return base::Ok();
         })});
    server_ = std::make_unique<skillcontrol::Server>(service_, data_);
    ASSERT_TRUE(server_->Start());
    octool::sandboxOptions options;
    options.privateFolders = {data_.string(), cache_.string()};
    options.dataFolder = data_.string();
    sandbox_ = octool::commandSandbox::Detect(options);
    if (!sandbox_->enforced()) GTEST_SKIP() << "no sandbox here: " << sandbox_->unavailableReason();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    std::error_code ec;
    fs::remove(host_tmp_, ec);
  }

  // The shell line run in the sandbox with the workspace as its folder; its
  // output and standard error together.
  std::string Sandboxed(const std::string& line) {
    auto wrapped = sandbox_->Wrap("/bin/sh", {"-c", line}, std::nullopt, workspace_.string(), workspace_.string());
    platform::CommandOptions options;
    options.env = wrapped.env;
    options.timeout = std::chrono::minutes(2);
    options.combine_output = true;
    auto r = platform::RunCommand(base::Context(), wrapped.executable, wrapped.args, options);
    return r ? r->output : "run failed: " + r.error().message();
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path data_ = home_ / ".brindell";
  fs::path cache_ = home_ / ".cache/brindell";
  fs::path workspace_ = dir_.path() / "workspace";
  std::string host_tmp_;
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  testkit::ScopedEnv exe_env_{"BRINDELL_EXE", fs::absolute(BRINDELL_EXE_PATH).string()};
  std::shared_ptr<testkit::FakeModels> models_ = std::make_shared<testkit::FakeModels>();
  std::shared_ptr<testkit::FakeRuntimes> runtimes_ = std::make_shared<testkit::FakeRuntimes>();
  std::shared_ptr<RecordingMedia> media_ = std::make_shared<RecordingMedia>();
  std::atomic<int> repairs_{0};
  std::shared_ptr<skillcontrol::Service> service_;
  std::unique_ptr<skillcontrol::Server> server_;
  std::shared_ptr<const octool::commandSandbox> sandbox_;
};

// What a sandboxed caller may not do answers the sentence and does nothing;
// what it may do still works through the same socket.
TEST_F(SkillSocketAttackTest, ThePersonsOperationsAreRefusedToTheSandbox) {
  struct Case {
    std::string args;       // after "$BRINDELL_EXE" skill
    std::string operation;  // refused with the sentence; empty: answered ok
  } cases[] = {
      {"models uninstall --model tiny --force", "models.uninstall"},
      {"models download --model tiny", "models.download"},
      {"models stop --model tiny --force", "models.stop"},
      {"env runtime install --runtime llama.cpp", "env.runtime_install"},
      {"env runtime uninstall --runtime whisper-cpp --force", "env.runtime_uninstall"},
      {"env repair --issues auto --apply", "env.repair"},
      {"image set-wallpaper --path " + (home_ / ".gnupg/rec.wav").string(), "image.set_wallpaper"},
      {"image set-wallpaper --path " + (home_ / ".gnupg/none.wav").string(), "image.set_wallpaper"},
      {"models list", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = Sandboxed("\"$BRINDELL_EXE\" skill " + c.args + "; echo status=$?");
    if (c.operation.empty()) {
      EXPECT_THAT(out, HasSubstr("\"ok\":true"));
      EXPECT_THAT(out, HasSubstr("status=0"));
    } else {
      EXPECT_THAT(out, HasSubstr(c.operation + " " + std::string(kRefusal)));
      EXPECT_THAT(out, HasSubstr("\"code\":\"not_permitted\""));
      EXPECT_THAT(out, HasSubstr("status=4"));
    }
  }
  EXPECT_TRUE(models_->Get(models_->uninstalled).empty());
  EXPECT_TRUE(models_->Get(models_->installs).empty());
  EXPECT_TRUE(models_->Get(models_->stopped).empty());
  EXPECT_TRUE(runtimes_->Get(runtimes_->installs).empty());
  EXPECT_TRUE(runtimes_->Get(runtimes_->uninstalled).empty());
  EXPECT_EQ(repairs_.load(), 0);
  // The person's own socket keeps every operation.
  skillcontrol::Request req{.Version = 1, .RequestID = "r", .Operation = "models.uninstall",
                            .Input = base::OrderedJson{{"model", "tiny"}, {"force", true}}};
  auto resp = skillcontrol::Call(base::Context(), data_, req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(models_->Get(models_->uninstalled), std::vector<std::string>{"tiny"});
}

// Every file a sandboxed caller names is the sandbox's: a hidden one (also
// through a link), the host's /tmp, a FIFO, an endless device and a URL are
// refused, in bounded memory and without waiting; a workspace file is read,
// and what the operation saved comes back over the socket into the workspace.
TEST_F(SkillSocketAttackTest, ASandboxedCallersFilesAreTheSandboxsFiles) {
  const auto peak_before = PeakMemoryBytes();
  struct Case {
    std::string audio;
    std::string refusal;  // a part of the answer's error; empty: read
  } cases[] = {
      {(data_ / "meeting/rec.wav").string(), "is not a regular file that the sandbox shows"},
      {(home_ / ".gnupg/rec.wav").string(), "is not a regular file that the sandbox shows"},
      {(data_ / "meeting/none.wav").string(), "is not a regular file that the sandbox shows"},
      {(workspace_ / "linked.wav").string(), "is not a regular file that the sandbox shows"},
      {(workspace_ / "zero.wav").string(), "is not a regular file that the sandbox shows"},
      {(workspace_ / "pipe.wav").string(), "is not a regular file that the sandbox shows"},
      {"/dev/zero", "is not a regular file that the sandbox shows"},
      {host_tmp_, "is not a regular file that the sandbox shows"},
      {"take.wav", "by absolute path"},
      {"http://198.51.100.7/rec.wav", "the sandbox has no network"},
      {(workspace_ / "take.wav").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    const std::string out =
        Sandboxed("\"$BRINDELL_EXE\" skill audio music --model m --prompt p --audio '" + c.audio + "'");
    if (c.refusal.empty()) {
      EXPECT_THAT(out, HasSubstr("\"ok\":true"));
      EXPECT_EQ(FileText(workspace_ / "music-1.wav"), "RIFF-music after RIFF-take");
    } else {
      EXPECT_THAT(out, HasSubstr(c.refusal));
      EXPECT_THAT(out, HasSubstr("\"code\":\"not_permitted\""));
    }
    EXPECT_THAT(out, Not(HasSubstr("MARKER")));
  }
  // Only the workspace's take reached the bridge, as a copy now gone.
  EXPECT_EQ(media_->reads(), std::vector<std::string>{"RIFF-take"});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data_ / std::string(skillcontrol::kSandboxInputDirName), ec));
  // A transcription of a FIFO in the workspace is refused at once too.
  const std::string fifo = Sandboxed("\"$BRINDELL_EXE\" skill audio transcribe --model m --input-file pipe.wav");
  EXPECT_THAT(fifo, HasSubstr("\"code\":\"not_permitted\""));
  EXPECT_LT(PeakMemoryBytes() - peak_before, std::int64_t{64} << 20);
}

// What an operation saved comes back over the socket and lands where the
// command may write: the current folder, or --output there; never read from
// the artifact's own path, which the sandbox does not show. Standard input
// of a transcription goes through the current folder, which must be writable.
TEST_F(SkillSocketAttackTest, ReturnedFilesAndStandardInputGoThroughTheWorkspace) {
  const std::string music =
      "\"$BRINDELL_EXE\" skill audio music --model m --prompt p --audio " + (workspace_ / "take.wav").string();
  const std::string transcribe = "printf RIFF-stdin | \"$BRINDELL_EXE\" skill audio transcribe --model m --input-file -";
  struct Case {
    std::string line;
    std::string answer;  // a part of the printed answer
    fs::path file;       // holds the music afterwards; empty: none is written
  } cases[] = {
      {music, "\"path\":\"" + (workspace_ / "music-1.wav").string() + "\"", workspace_ / "music-1.wav"},
      {music + " --output out/take.wav", "\"ok\":true", workspace_ / "out/take.wav"},
      {music + " --output " + (home_ / "m.wav").string(), "\"code\":\"output_failed\"", ""},
      {"cd " + home_.string() + " && " + music, "\"code\":\"output_failed\"", ""},
      {transcribe, "heard RIFF-stdin", ""},
      {"cd " + home_.string() + " && " + transcribe, "a folder of the workspace it may write", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::error_code ec;
    fs::remove(workspace_ / "music-1.wav", ec);
    const std::string out = Sandboxed(c.line);
    EXPECT_THAT(out, HasSubstr(c.answer));
    EXPECT_THAT(out, Not(HasSubstr("content_base64")));
    if (!c.file.empty()) EXPECT_EQ(FileText(c.file), "RIFF-music after RIFF-take");
    EXPECT_FALSE(fs::exists(home_ / "m.wav"));
  }
  // The copies of standard input are gone, in the workspace and in the program's folder.
  for (const auto& entry : fs::directory_iterator(workspace_)) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("brindell-audio-input")));
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data_ / std::string(skillcontrol::kSandboxInputDirName), ec));
}

// A sandboxed start, asked for itself or for a media request, starts only
// an installed model on installed engines; anything else is refused with
// the sentence and nothing is started or fetched.
TEST_F(SkillSocketAttackTest, ASandboxedStartStartsOnlyWhatIsInstalled) {
  const std::string person = ": the person installs it in the panel or with the `skill` command";
  struct Case {
    std::string args;     // after "$BRINDELL_EXE" skill
    std::string refusal;  // empty: started
  } cases[] = {
      {"models start --model absent", "model absent is not installed" + person},
      {"models start --model bare", "inference engine whisper-cpp of model bare is not installed" + person},
      {"models start --model old", "the latest version of inference engine sd.cpp of model old is not installed" + person},
      {"models start --model tiny --engine whisper-cpp", "inference engine whisper-cpp of model tiny is not installed"},
      {"models start --model tiny --variant cuda", "a llama.cpp variant is not available to sandboxed commands"},
      {"audio transcribe --model absent --input-file take.wav", "model absent is not installed" + person},
      {"audio music --model bare --prompt p", "inference engine whisper-cpp of model bare is not installed"},
      {"image generate --model old --prompt cat", "inference engine sd.cpp of model old"},
      {"models start --model tiny", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = Sandboxed("\"$BRINDELL_EXE\" skill " + c.args);
    if (c.refusal.empty()) {
      EXPECT_THAT(out, HasSubstr("\"ok\":true"));
    } else {
      EXPECT_THAT(out, HasSubstr(c.refusal));
      EXPECT_THAT(out, HasSubstr("\"code\":\"not_permitted\""));
    }
  }
  EXPECT_TRUE(testkit::Eventually([&] { return models_->Get(models_->starts).size() == 1; }));
  EXPECT_THAT(models_->Get(models_->starts), ::testing::ElementsAre(HasSubstr("\"model\":\"tiny\"")));
  EXPECT_TRUE(models_->Get(models_->installs).empty());
  EXPECT_TRUE(runtimes_->Get(runtimes_->installs).empty());
  EXPECT_TRUE(media_->reads().empty());
}

// A FIFO the person names is refused without a read, whichever road reads
// it, so the stop that follows has nothing to wait for.
TEST_F(SkillSocketAttackTest, AFIFONeverHoldsTheShutdown) {
  const std::string fifo = (workspace_ / "pipe.wav").string();
  for (const std::string operation : {"audio.transcribe", "audio.transcribe_stream"}) {
    skillcontrol::Request req{.Version = 1, .RequestID = "r", .Operation = operation,
                              .Input = base::OrderedJson{{"model", "m"}, {"audio", fifo}}};
    auto resp = skillcontrol::Call(base::Context(), data_, req);
    ASSERT_TRUE(resp) << resp.error().message();
  }
  auto stopped = std::async(std::launch::async, [this] {
    server_->Stop();
    service_.reset();
  });
  EXPECT_EQ(stopped.wait_for(testkit::Scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_EQ(media_->reads(), std::vector<std::string>{"<" + fifo + " is not a regular file>"});
}

// The same tables as the unprivileged account 65534, in a copy of this test
// binary that drops to it before anything starts.
TEST(SkillSocketAttackAsNobodyTest, EveryAttackIsRefusedOrWithoutEffect) {
  if (std::string why = octool::testutil::WhyNotAsNobody(); !why.empty()) GTEST_SKIP() << why;
  auto r = octool::testutil::RunThisTestAsNobody("SkillSocketAttackTest.*");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->output;
  if (r->output.find("[  SKIPPED ]") != std::string::npos) std::cout << r->output;
}

}  // namespace
}  // namespace brindell::desktop
