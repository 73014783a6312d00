/*
 * Drives RunRepairPhase from start to end with a real temporary folder, a real named lock and
 * downloads from a fake HTTP server, while elevation, process exit, pauses, signature check and
 * installer are faked. SetUp fills env_; a test then changes env_ or the fields of the fakes,
 * calls Run, and compares the returned status with the progress lines gathered in lines_. The
 * fakes are shared with env_ by pointer, so fields set after SetUp still take effect. The last
 * test checks the default exit_process in a child process instead.
 */
#include "envfix/repair.h"

#include "base/file.h"
#include "platform/fs/lock.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace brindell::envfix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Nothing here parses these bytes; they only have to reach the verifier unchanged.
constexpr std::string_view kInstallerBytes = "MZ fake installer body";

// Takes its readings inside Verify because the phase removes the folder before it returns, which
// is too early for a test to look afterwards.
class RecordingVerifier : public SignatureVerifier {
 public:
  base::Status Verify(const fs::path& file) override {
    std::lock_guard lock(mu);
    seen = *base::ReadFile(file);
    struct stat st {};
    ::stat(file.c_str(), &st);
    mode = st.st_mode & 0777;
    // Cleared first, so that a failed stat leaves 0 and not the mode seen in an earlier run.
    dir_mode = 0;
    if (::stat(file.parent_path().c_str(), &st) == 0) dir_mode = st.st_mode & 0777;
    if (refuse) return base::Err("not signed by Microsoft Corporation");
    return base::Ok();
  }
  std::mutex mu;  // guards the fields below
  std::string seen;
  unsigned mode = 0, dir_mode = 0;
  bool refuse = false;
};

class FakeInstaller : public InstallerRunner {
 public:
  base::Result<InstallerOutcome> Run(const base::Context&, const fs::path& installer,
                                     const std::vector<std::string>& args) override {
    // Recorded before start_error is looked at, so an empty path afterwards proves that Run was
    // not called.
    path = installer;
    this->args = args;
    if (start_error) return base::Err("fork/exec {}: exec format error", installer.string());
    return InstallerOutcome{exit_code, "installer says hi"};
  }
  int exit_code = 0;
  bool start_error = false;
  fs::path path;
  std::vector<std::string> args;
};

struct Lines {
  std::mutex mu;  // guards lines
  std::vector<std::pair<std::string, base::Json>> lines;
  // The function keeps a pointer to this object, which must outlive the phase. Each call must
  // bring one complete JSON object with a string "message"; a line without "data" is stored with a
  // null value.
  Writer writer() {
    return [this](std::string_view bytes) {
      auto j = base::ParseJSON(bytes);
      std::lock_guard lock(mu);
      lines.emplace_back((*j)["message"].get<std::string>(), j->value("data", base::Json()));
      return base::Ok();
    };
  }
  // Takes mu itself, so it must not be called while the caller holds it: std::mutex is not
  // recursive.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [m, d] : lines) out.push_back(m);
    return out;
  }
  // Needs at least one recorded line, since back() on an empty vector is undefined.
  base::Json last_data() {
    std::lock_guard lock(mu);
    return lines.back().second;
  }
};

class RepairPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.ServeBytes("/vc14/vc_redist.x64.exe", "vc_redist.x64.exe", std::string(kInstallerBytes));
    temp_ = fs::temp_directory_path() / ("envfix-repair-test-" + std::to_string(::getpid()));
    fs::create_directories(temp_);
    ::chmod(temp_.c_str(), 0700);
    // Starts from the default environment and replaces what would touch the host. applicable has
    // to be forced to true: the default is false here, and the phase would stop after
    // envfix.checking.
    env_ = DefaultRepairEnv();
    env_.applicable = true;
    env_.installed_value = [] { return base::Result<std::optional<std::uint64_t>>(std::optional<std::uint64_t>()); };
    env_.is_elevated = [] { return base::Result<bool>(true); };
    // This and exit_process fail a test that strays onto the relaunch path; the unelevated test
    // installs its own.
    env_.relaunch_elevated = [](const std::vector<std::string>&) -> base::Status {
      ADD_FAILURE() << "an elevated repair does not relaunch";
      return base::Ok();
    };
    env_.exit_process = [](int) { ADD_FAILURE() << "the process must not end"; };
    env_.download_url = server_.URL("/vc14/vc_redist.x64.exe");
    // Records the pause without waiting, so the two pauses of a failed download do not cost 4
    // seconds.
    env_.sleep = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    env_.temp_dir = temp_;
    // A lock of this test process alone: test binaries run side by side.
    lock_name_ = "Local\\Brindell-EnvFix-VC14-test-" + std::to_string(::getpid());
    env_.acquire_lock = NamedRepairLock(lock_name_);
    env_.verifier = verifier_;
    env_.installer = installer_;
  }
  void TearDown() override {
    fs::remove_all(temp_);
    std::error_code ec;
    if (auto p = platform::NamedLockPath(lock_name_)) fs::remove(*p, ec);
  }

  // Lines add up across calls, so a test that runs the phase again must clear lines_.lines to see
  // one run alone.
  base::Status Run() { return RunRepairPhase(env_, base::Context(), {lines_.writer()}); }

  testkit::FakeServer server_;
  std::string lock_name_;
  fs::path temp_;
  RepairEnv env_;
  std::shared_ptr<RecordingVerifier> verifier_ = std::make_shared<RecordingVerifier>();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::vector<std::chrono::milliseconds> pauses_;
  Lines lines_;
};

// Each pass runs the whole phase, download included, which also shows that the previous pass
// released the lock. 1603 takes the default branch, as does any status other than 0, 1638 and
// 3010.
TEST_F(RepairPhaseTest, InstallerExitStatusDecidesTheTerminalLine) {
  struct Case {
    int exit_code;
    const char* terminal;
    bool ok;
  };
  for (Case c : {Case{0, "envfix.complete", true}, Case{1638, "envfix.alreadySatisfied", true},
                 Case{3010, "envfix.rebootRequired", true}, Case{1603, "envfix.failed", false}}) {
    SCOPED_TRACE(c.exit_code);
    lines_.lines.clear();
    installer_->exit_code = c.exit_code;
    auto s = Run();
    EXPECT_EQ(bool(s), c.ok);
    EXPECT_THAT(lines_.messages(),
                ElementsAre("envfix.checking", "envfix.downloading", "envfix.installing", c.terminal));
    if (!c.ok) {
      EXPECT_EQ(s.error().message(), "安装失败: exit status 1603");
      EXPECT_EQ(lines_.last_data()["error"], "安装失败: exit status 1603");
    }
    EXPECT_EQ(verifier_->seen, kInstallerBytes);
    EXPECT_EQ(verifier_->mode, 0600u);
    EXPECT_EQ(verifier_->dir_mode, 0700u);
    EXPECT_EQ(installer_->path.filename(), "vc_redist.x64.exe");
    EXPECT_THAT(installer_->args, ElementsAre("/install", "/quiet", "/norestart"));
    EXPECT_FALSE(fs::exists(installer_->path)) << "the installer is removed when the phase returns";
  }
  // Removing just the installer would leave its private folder in temp_, so the parent is checked
  // too.
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(RepairPhaseTest, DownloadingLineCarriesTheAddress) {
  ASSERT_TRUE(Run());
  // Taken only after Run has returned: the writer locks the same mutex, and holding it during the
  // phase would deadlock.
  std::lock_guard lock(lines_.mu);
  // envfix.checking is at index 0 and envfix.downloading at 1; the assertion above ends the test
  // before a failed run is indexed.
  EXPECT_EQ(lines_.lines[1].second, (base::Json{{"url", env_.download_url}}));
}

// The verifier's message comes back without a prefix, unlike download and install errors.
TEST_F(RepairPhaseTest, RefusedSignatureNeverRunsTheInstaller) {
  verifier_->refuse = true;
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not signed by Microsoft Corporation");
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.downloading", "envfix.failed"));
  EXPECT_TRUE(installer_->path.empty());
  // The default verifier of this system refuses every file.
  EXPECT_FALSE(NewUnavailableSignatureVerifier()->Verify(temp_ / "x"));
}

TEST_F(RepairPhaseTest, InstallerThatCannotStartFails) {
  installer_->start_error = true;
  auto s = Run();
  ASSERT_FALSE(s);
  // Only the start is compared, because the rest holds the path of a folder named at run time.
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("安装失败: fork/exec"));
  EXPECT_EQ(lines_.messages().back(), "envfix.failed");
}

// The message grows level by level: DownloadOnce gives "HTTP 404", downloadFile puts the attempt
// count before it, and RunRepairPhase adds "下载失败: ". Three requests have two pauses between them,
// with none after the last.
TEST_F(RepairPhaseTest, DownloadGivesUpAfterThreeAttempts) {
  server_.Respond("GET", "/missing", testkit::Reply{.status = 404, .body = "nope"});
  env_.download_url = server_.URL("/missing");
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "下载失败: 重试 3 次后下载仍失败: HTTP 404");
  EXPECT_EQ(server_.CountPath("/missing"), 3u);
  EXPECT_THAT(pauses_, ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2)));
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.downloading", "envfix.failed"));
  EXPECT_TRUE(installer_->path.empty());
}

// The 503 costs one pause and writes no file; the verifier sees only the body of the second reply.
TEST_F(RepairPhaseTest, DownloadRecoversOnALaterAttempt) {
  server_.RespondSequence("GET", "/flaky",
                          {testkit::Reply{.status = 503}, testkit::Reply{.status = 200, .body = "MZ second try",
                                                                         .content_type = "application/octet-stream"}});
  env_.download_url = server_.URL("/flaky");
  ASSERT_TRUE(Run());
  EXPECT_EQ(verifier_->seen, "MZ second try");
  EXPECT_EQ(pauses_.size(), 1u);
}

// The lock is refused even to the process that holds it, so this one process can play both
// repairs. The progress line and the returned error carry different texts.
TEST_F(RepairPhaseTest, SecondRepairInTheSessionIsRefused) {
  auto held = platform::TryAcquireNamedLock(lock_name_);
  ASSERT_TRUE(held) << held.error().message();
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "repair already in progress");
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.failed"));
  EXPECT_EQ(lines_.last_data()["error"], "已有环境修复任务正在执行");
  // With the holder gone the same setup succeeds, so the refusal came from the lock alone.
  held->reset();
  EXPECT_TRUE(Run());
}

// An error without kRepairInProgressCode gets the "repair lock: " prefix and leaves no lines, not
// even envfix.checking, which is written after the lock is taken.
TEST_F(RepairPhaseTest, OtherLockFailuresWriteNoLine) {
  env_.acquire_lock = []() -> base::Result<std::shared_ptr<void>> { return base::Err("runtime folder missing"); };
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "repair lock: runtime folder missing");
  EXPECT_TRUE(lines_.messages().empty());
}

// Three runs share this setup: a relaunch that works, one that is declined, and an elevation query
// that fails.
TEST_F(RepairPhaseTest, UnelevatedRepairReleasesTheLockAndRelaunches) {
  env_.is_elevated = [] { return base::Result<bool>(false); };
  std::vector<std::string> extra;
  bool lock_free_at_relaunch = false;
  env_.relaunch_elevated = [&](const std::vector<std::string>& e) {
    extra = e;
    // Tries the lock at the moment an elevated copy would start. The temporary result gives it up
    // again at the end of the statement.
    lock_free_at_relaunch = bool(platform::TryAcquireNamedLock(lock_name_));
    return base::Ok();
  };
  // The phase passes 0, so -1 means that exit_process was not called.
  int exit_status = -1;
  env_.exit_process = [&](int st) { exit_status = st; };
  // The fake exit returns, so the phase carries on to its own return and reports success.
  ASSERT_TRUE(Run());
  EXPECT_THAT(extra, ElementsAre("--env-fix-elevated-relaunch"));
  EXPECT_TRUE(lock_free_at_relaunch);
  EXPECT_EQ(exit_status, 0);
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.requestingElevation"));

  lines_.lines.clear();
  env_.relaunch_elevated = [](const std::vector<std::string>&) -> base::Status { return base::Err("declined"); };
  // The fake exit set earlier still writes to this variable, so resetting it reveals an unwanted
  // call after the declined relaunch.
  exit_status = -1;
  auto s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "提权启动失败: declined");
  EXPECT_EQ(exit_status, -1);
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.requestingElevation", "envfix.failed"));

  lines_.lines.clear();
  env_.is_elevated = [] { return base::Result<bool>(base::Err("token")); };
  s = Run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "无法判断管理员权限: token");
  // envfix.requestingElevation is absent because the query fails before that line is written.
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.failed"));
}

TEST_F(RepairPhaseTest, NotApplicableHereFailsCleanly) {
  RepairEnv env = DefaultRepairEnv();
  // Where the default is applicable, the call below would go on towards a real repair, so the test
  // stops here.
  ASSERT_FALSE(env.applicable);
  // The default lock is the session's real one. A null function makes the phase skip locking, so a
  // repair running on this machine cannot change the result.
  env.acquire_lock = nullptr;
  auto s = RunRepairPhase(env, base::Context(), {lines_.writer()});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("not applicable"));
  EXPECT_THAT(lines_.messages(), ElementsAre("envfix.checking", "envfix.failed"));
}

// After the elevated relaunch the process ends while background threads run:
// no exit handlers or static destructors may run under them.
TEST(DefaultRepairEnvTest, ExitProcessEndsAtOnce) {
  // The block runs in a child process, so ending it leaves the test alive. The handler is
  // registered there and would write to the stderr that the last matcher reads; status 3 shows
  // that the argument is passed through.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
        DefaultRepairEnv().exit_process(3);
      },
      ::testing::ExitedWithCode(3), ::testing::Not(::testing::HasSubstr("exit handlers ran")));
}

}  // namespace
}  // namespace brindell::envfix
