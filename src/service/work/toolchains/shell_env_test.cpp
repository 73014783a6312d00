// The shell environment: toolchain folders and variables, the python shims
// run through a real bash, and the PATH cleaning rules.
#include "service/work/toolchains/shell_env.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/toolchains/test_util.h"
#include "service/work/toolchains/toolchains.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using testutil::FakeCachedSelector;
using testutil::FakeSelector;
using testutil::WriteFakeUv;
using testutil::WriteProgram;

// Checks ShellEnv and the shims against real files in temporary folders. Each test gets its own
// data, cache and bin folders, and PATH holds only the bin folder, so tools of the machine are not
// found unless a test widens PATH. A tool is installed by writing a program where the manager
// expects it in the data folder, and is a system tool when written to the bin folder. The fake uv
// records how it was called, and the tests compare that record after running a shim through Bash.
// The last test needs no manager and calls the PATH functions directly.
class WorkShellEnvTest : public ::testing::Test {
 protected:
  fs::path Runtimes(const std::string& kind, const std::string& version) const {
    return data_.path() / "work-store" / "toolchains" / "runtimes" / kind / version;
  }
  std::string Shims() const { return (data_.path() / "work-store" / "toolchains" / "bin").string(); }
  std::shared_ptr<workToolchainManager> Manager(std::shared_ptr<workDownloadSourceSelector> selector = nullptr,
                                                std::string mirror = "https://pypi.example/simple") {
    // Its cached source is "none", so no package index is set unless a test brings a selector.
    if (!selector) selector = std::make_shared<FakeCachedSelector>("none", "none");
    return newWorkToolchainManager(data_.str(), cache_.str(),
                                   {.SourceSelector = std::move(selector), .PyPIMirrorIndex = std::move(mirror)});
  }
  // The output of command run by bash with env laid over ours.
  std::string Bash(const std::string& command, const workEnvMap& env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    platform::CommandOptions opts;
    opts.env = entries;
    opts.timeout = std::chrono::seconds(60);
    opts.combine_output = true;
    auto out = platform::RunCommand(base::Context(), "/bin/bash", {"-c", command}, opts);
    // When bash cannot be run its error text is returned, so a test expecting empty output fails
    // and shows the reason.
    return out ? out->output : out.error().message();
  }

  testkit::TempDir data_;
  testkit::TempDir cache_;
  testkit::TempDir bin_;
  // Declared after bin_ because its value is read from it, and so also destroyed before the folder
  // is.
  testkit::ScopedEnv path_{"PATH", bin_.str()};
};

TEST_F(WorkShellEnvTest, NothingInstalledGivesOnlyTheEncoding) {
  auto m = Manager();
  // No PATH entry at all: commands keep the PATH they have.
  EXPECT_EQ(m->ShellEnv(), (workEnvMap{{"PYTHONIOENCODING", "utf-8"}}));
  EXPECT_TRUE(m->ShellUnsetEnv().empty());

  // System node and git on PATH need neither a PATH entry nor a variable.
  WriteProgram(bin_.path() / "node", "");
  WriteProgram(bin_.path() / "git", "");
  EXPECT_EQ(m->ShellEnv(), (workEnvMap{{"PYTHONIOENCODING", "utf-8"}}));
  // A system pnpm still gets its cache folder, not the portable build's PNPM_HOME.
  WriteProgram(bin_.path() / "pnpm", "");
  EXPECT_EQ(m->ShellEnv(), (workEnvMap{{"NPM_CONFIG_CACHE", (cache_.path() / "work/toolchains/npm").string()},
                                       {"PYTHONIOENCODING", "utf-8"}}));
}

TEST_F(WorkShellEnvTest, InstalledBuildsComeFirstWithTheirVariables) {
  WriteProgram(Runtimes("node", "22.18.0") / "bin" / "node", "");
  WriteProgram(Runtimes("pnpm", "10.14.0") / "pnpm", "");
  WriteProgram(Runtimes("git", "2.50.1") / "bin" / "git", "");
  WriteProgram(Runtimes("ffmpeg", "7.1") / "ffmpeg", "");
  // The name alone marks it as a Python folder; nothing needs to exist there.
  const std::string foreign = "/opt/python3.12/bin";
  testkit::ScopedEnv path("PATH", foreign + ":" + bin_.str());

  workEnvMap env = Manager()->ShellEnv();
  const std::string pnpm = Runtimes("pnpm", "10.14.0").string();
  EXPECT_EQ(env["PATH"], base::Join({(Runtimes("node", "22.18.0") / "bin").string(), pnpm,
                                     (Runtimes("git", "2.50.1") / "bin").string(), Runtimes("ffmpeg", "7.1").string(),
                                     foreign, bin_.str()},
                                    ":"));  // without uv nothing is cleaned
  EXPECT_EQ(env["PNPM_HOME"], pnpm);
  EXPECT_EQ(env["GIT_CONFIG_NOSYSTEM"], "1");
  EXPECT_EQ(env.count("PYTHONNOUSERSITE"), 0u);
  EXPECT_EQ(env.count("UV_CACHE_DIR"), 0u);
}

TEST_F(WorkShellEnvTest, UvBringsShimsACleanPATHAndIsolation) {
  const fs::path record = data_.path() / "uv-args";
  const fs::path uv = Runtimes("uv", "0.8.13") / "uv";
  WriteFakeUv(uv, record);
  // A second uv on PATH writes to another record, so the test fails if a shim starts this one
  // instead of the installed one.
  WriteFakeUv(bin_.path() / "uv", data_.path() / "wrong-uv");
  testkit::TempDir venv;
  // This file makes the bin folder beside it a Python environment, although bin itself is not
  // created.
  ASSERT_TRUE(base::WriteFileAtomic(venv.path() / "pyvenv.cfg", "home = /usr/bin\n"));
  const std::string venv_bin = (venv.path() / "bin").string();
  // Four kinds of entry meet here: a folder dropped by name, one dropped for its pyvenv.cfg, an
  // empty entry between two colons, and three ordinary folders that stay in order.
  testkit::ScopedEnv path("PATH", "/opt/python3.12/bin:" + venv_bin + "::/usr/bin:/bin:" + bin_.str());

  auto m = Manager(std::make_shared<FakeCachedSelector>("huggingface", "modelscope"));
  workEnvMap env = m->ShellEnv();
  EXPECT_EQ(env["PATH"], base::Join({Shims(), uv.parent_path().string(), "/usr/bin", "/bin", bin_.str()}, ":"));
  EXPECT_EQ(env["UV_CACHE_DIR"], (cache_.path() / "work/toolchains/uv").string());
  EXPECT_EQ(env["UV_DEFAULT_INDEX"], "https://pypi.example/simple");
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  // PATH and the four others checked above are all there is, so no node, pnpm or git variable
  // slips in.
  EXPECT_EQ(env.size(), 5u);
  EXPECT_EQ(m->ShellUnsetEnv(),
            (std::vector<std::string>{"PYTHONHOME", "PYTHONPATH", "PYTHONUSERBASE", "PYTHONSTARTUP"}));

  // "python" in a command reaches uv's Python outside any project.
  for (const char* python : {"python", "python3"}) {
    EXPECT_EQ(Bash(std::string(python) + " -V", env), "");
    // The record starts with the UV_PYTHON uv was given, empty because the python shim sets none,
    // then has one argument per line.
    EXPECT_EQ(base::ReadFile(record).value_or(""), "UV_PYTHON=\nrun\n--no-project\npython\n-V\n");
  }

  // The package index follows only a cached "modelscope" and a set mirror.
  struct Case {
    std::shared_ptr<workDownloadSourceSelector> selector;
    std::string mirror;
  } without_index[] = {
      {std::make_shared<FakeCachedSelector>("modelscope", "huggingface"), "https://pypi.example/simple"},
      {std::make_shared<FakeSelector>("modelscope"), "https://pypi.example/simple"},
      {std::make_shared<FakeCachedSelector>("modelscope", "modelscope"), ""},
  };
  // In turn: the cached source is another one, the selector is not of the cached type, and the
  // mirror is empty.
  for (const Case& c : without_index) EXPECT_EQ(Manager(c.selector, c.mirror)->ShellEnv().count("UV_DEFAULT_INDEX"), 0u);
}

TEST_F(WorkShellEnvTest, UvOnPATHAddsOnlyTheShims) {
  WriteFakeUv(bin_.path() / "uv", data_.path() / "record");
  workEnvMap env = Manager()->ShellEnv();
  // uv's folder is already on PATH, so only the shims are added in front.
  EXPECT_EQ(env["PATH"], Shims() + ":" + bin_.str());
  EXPECT_EQ(base::ReadFile(fs::path(Shims()) / "python").value_or(""),
            "#!/bin/sh\nexec '" + (bin_.path() / "uv").string() + "' run --no-project python \"$@\"\n");
}

TEST_F(WorkShellEnvTest, ShimsAreQuotedRunnableAndWrittenOnlyWhenChanged) {
  // A quote in the path survives the shell.
  const fs::path odd = data_.path() / "it's here";
  const fs::path record = data_.path() / "record";
  WriteFakeUv(odd / "uv", record);
  auto m = Manager();
  const std::string shims = m->ensurePythonShims((odd / "uv").string());
  ASSERT_EQ(shims, Shims());
  const fs::path python = fs::path(shims) / "python";
  struct stat st {};
  ASSERT_EQ(::stat(python.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::ReadFile(python).value_or(""),
            "#!/bin/sh\nexec '" + data_.str() + "/it'\\''s here/uv' run --no-project python \"$@\"\n");

  // An hour back makes a rewrite visible however coarse the file system's time stamps are.
  const auto old = fs::last_write_time(python) - std::chrono::hours(1);
  fs::last_write_time(python, old);
  EXPECT_EQ(m->ensurePythonShims((odd / "uv").string()), shims);
  EXPECT_EQ(fs::last_write_time(python), old);
  // Another uv rewrites it.
  WriteFakeUv(data_.path() / "uv2", record);
  // The path of uv is part of the shim's text, so a different one makes the contents differ.
  m->ensurePythonShims((data_.path() / "uv2").string());
  EXPECT_NE(fs::last_write_time(python), old);

  // The environment's pip installs into it through uv; py starts its Python.
  testkit::TempDir venv;
  m->ensurePythonVenvShims((odd / "uv").string(), venv.str());
  const std::string venv_python = (venv.path() / "bin" / "python").string();
  // The quoted argument has to arrive in one piece: the record shows "a b" on a single line. The
  // environment has no python, but the shim only passes its path on to uv.
  EXPECT_EQ(Bash("pip3 install 'a b'", {{"PATH", (venv.path() / "bin").string() + ":/usr/bin:/bin"}}), "");
  EXPECT_EQ(base::ReadFile(record).value_or(""), "UV_PYTHON=" + venv_python + "\npip\ninstall\na b\n");
  EXPECT_EQ(base::ReadFile(venv.path() / "bin" / "py").value_or(""), "#!/bin/sh\nexec '" + venv_python + "' \"$@\"\n");
  EXPECT_TRUE(fs::exists(venv.path() / "bin" / "pip"));
  EXPECT_EQ(m->ensurePythonShims(""), "");
}

TEST(WorkPythonPathTest, OtherPythonsAreDroppedAndPreferredFoldersStandOnceInFront) {
  testkit::TempDir dir;
  const fs::path venv = dir.path() / "venv", conda = dir.path() / "conda", plain = dir.path() / "tools";
  fs::create_directories(venv / "bin");
  ASSERT_TRUE(base::WriteFileAtomic(venv / "pyvenv.cfg", ""));
  fs::create_directories(conda / "conda-meta");
  fs::create_directories(plain / "bin");
  // Holding python3 or pip is no reason to go.
  WriteProgram(plain / "bin" / "python3", "");
  WriteProgram(plain / "bin" / "pip", "");
  const std::string shims = "/data/work/toolchains/bin";

  struct Case {
    std::string path;
    std::vector<std::string> preferred;
    std::string want;
  } cases[] = {
      {"/opt/python3.12/bin:/usr/bin:/bin", {shims}, shims + ":/usr/bin:/bin"},
      {"/opt/Python312:/srv/python-3.11/bin:/usr/local/python/bin:/usr/lib/pythonista", {},
       "/usr/lib/pythonista"},
      {(venv / "bin").string() + ":" + (conda / "bin").string() + ":" + (plain / "bin").string(), {},
       (plain / "bin").string()},
      {" /usr/bin : :/bin:", {}, "/usr/bin:/bin"},
      {"/usr/bin:/data/work/toolchains/bin/:\"/data//work/toolchains/bin\"", {"/data/./work/toolchains/bin/", shims},
       shims + ":/usr/bin"},
      {"/usr/bin", {" \"\" ", "."}, "/usr/bin"},
      {"", {shims}, shims},
  };
  // Some entries show the limits of the rules: "pythonista" stays since no digit follows "python",
  // and the quoted "/data//work/toolchains/bin" equals the shims folder once cleaned, so it goes
  // from its place and stands only in front. Blank and "." preferred folders add nothing.
  for (const Case& c : cases) EXPECT_EQ(isolatePythonPath(c.path, c.preferred), c.want) << c.path;

  EXPECT_TRUE(isPythonIsolationEnvKey(" pythonpath "));
  // ShellEnv sets this one itself, so it is not among those to remove.
  EXPECT_FALSE(isPythonIsolationEnvKey("PYTHONIOENCODING"));
}

}  // namespace
}  // namespace brindell::service::work
