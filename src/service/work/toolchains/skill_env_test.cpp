// Per-skill environments: detection, project folders, preparation with
// stand-in uv, node, pnpm and git that record their arguments, and a real
// python3 -m venv where uv is absent.
#include "service/work/toolchains/skill_env.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/toolchains/runtime_code_executor.h"
#include "service/work/toolchains/shell_env.h"
#include "service/work/toolchains/test_util.h"
#include "service/work/toolchains/toolchains.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
// Most tests prepare as if the user had asked. The few that pass kAutomatic instead expect
// stricter commands or a refusal for the same skill.
constexpr SkillPreparation kAsked = SkillPreparation::kUserRequested;
namespace codeexec = agent::codeexec;
using testutil::WriteProgram;

// Parent folders come first so that nested names such as "src/deep/tool.PY" can be written.
// ASSERT_TRUE leaves only this helper on failure, and the calling test goes on.
void WriteSkillFile(const fs::path& path, const std::string& content = "") {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, content));
}

TEST(WorkSkillRuntimeSpecTest, DeclarationsAreNormalisedAndFoldersImplyRuntimes) {
  testkit::TempDir dir;
  // Each case gets a folder of its own name, so files of one case cannot influence the next. The
  // files are empty, which means detection has only names to go by.
  auto detect = [&](const std::string& name, const std::vector<std::string>& files, skills::RuntimeSpec spec = {}) {
    const fs::path skill = dir.path() / name;
    fs::create_directories(skill);
    for (const std::string& f : files) WriteSkillFile(skill / f);
    return detectWorkSkillRuntimeSpec(skill.string(), spec);
  };
  // Version stays empty here: a detected Python part gets a manager and a project but no default
  // version, whereas Node falls back to "lts".
  const skills::RuntimeSpec python{.Python = {.Manager = "uv", .Project = "."}};
  const skills::RuntimeSpec node{.Node = {.Version = "lts", .PackageManager = "pnpm", .Project = "."}};
  EXPECT_EQ(detect("lone", {"run.py"}), python);
  // Covers depth and letter case together: the script lies two folders down and ends in ".PY".
  EXPECT_EQ(detect("deep", {"src/deep/tool.PY"}), python);
  EXPECT_EQ(detect("reqs", {"requirements.txt"}), python);
  // Each of the four folders holds a ".py" file, so failing to skip just one of them would turn
  // the empty result into a Python part.
  EXPECT_EQ(detect("hidden", {"venv/a.py", "node_modules/x/b.py", "__pycache__/c.py", ".git/d.py"}),
            skills::RuntimeSpec{});
  EXPECT_EQ(detect("js", {"package.json"}), node);
  EXPECT_EQ(detect("lock", {"pnpm-lock.yaml"}), node);
  // A declared manager is replaced, not honoured: "pip" becomes "uv" while the declared version
  // 3.12 survives.
  EXPECT_EQ(detect("pip", {}, {.Python = {.Version = "3.12", .Manager = "pip"}}),
            (skills::RuntimeSpec{.Python = {.Version = "3.12", .Manager = "uv", .Project = "."}}));
  EXPECT_EQ(detect("npm", {}, {.Node = {.PackageManager = "npm", .Project = "web"}}),
            (skills::RuntimeSpec{.Node = {.Version = "lts", .PackageManager = "pnpm", .Project = "web"}}));
  // AllowScripts is a permission, not a need. A Node part that holds nothing else must not make a
  // runtime required.
  const skills::RuntimeSpec scripts_only = detect("scripts", {}, {.Node = {.AllowScripts = true}});
  EXPECT_FALSE(workSkillRuntimeSpecRequired(scripts_only));
  // Blanks have to go before the leading "v" can be recognised: " v2.39.5 " becomes "v2.39.5" and
  // then "2.39.5".
  EXPECT_EQ(detect("git", {}, {.Git = {.Version = " v2.39.5 "}}).Git.Version, "2.39.5");
}

TEST(WorkSkillRuntimeSpecTest, ProjectFoldersStayInsideTheSkill) {
  EXPECT_EQ(safeSkillProjectDir("/s/skill/", "sub/dir").value_or(""), "/s/skill/sub/dir");
  EXPECT_EQ(safeSkillProjectDir("/s/skill", " ").value_or(""), "/s/skill");
  // Passing through ".." is fine as long as the result stays inside: "a/.." cancels out and leaves
  // /s/skill/b.
  EXPECT_EQ(safeSkillProjectDir("/s/skill", "a/../b").value_or(""), "/s/skill/b");
  // "a/../../b" starts inside but resolves to /s/b, one level above the skill. An absolute path is
  // refused rather than joined below the skill folder, and a backslash counts as a separator, so
  // "..\x" is a climb too.
  for (const char* project : {"../shared", "/etc", "a/../../b", "..\\x", ".."}) {
    auto dir = safeSkillProjectDir("/s/skill", project);
    // Stops the test here when a path was accepted, because the next line reads an error that
    // would not exist.
    ASSERT_FALSE(dir.has_value()) << project;
    EXPECT_EQ(dir.error().message(), "runtime project path " + base::Quote(project) + " escapes skill directory");
  }
  EXPECT_EQ(safeSkillProjectDir(" ", ".").error().message(), "skill directory is unavailable");

  skills::StatusRequirements reqs;
  // The blank package name of the second entry must vanish from the result; its module name "x"
  // does not stand in for it.
  reqs.Python = {{.Module = "yaml", .Package = "PyYAML"}, {.Module = "x", .Package = " "}};
  // " pyyaml " trims to a repeat of PyYAML from the Python list, and "requests" repeats
  // "Requests". The first spelling met wins, so five entries shrink to two.
  reqs.Packages = {" pyyaml ", "Requests", "requests"};
  EXPECT_EQ(pythonRequirementPackages(reqs), (std::vector<std::string>{"PyYAML", "Requests"}));

  std::vector<std::string> env = {"PATH=/bin", "PYTHONPATH=/x", "pythonpath=/y", "NOEQUALS"};
  EXPECT_EQ(removeEnvKeys(env, pythonIsolationEnvKeys()), (std::vector<std::string>{"PATH=/bin", "pythonpath=/y", "NOEQUALS"}));
  // The replaced entry keeps its place at the front and the others are left untouched, including
  // the one without an equals sign.
  EXPECT_EQ(setEnvValue(env, "PATH", "/usr/bin"),
            (std::vector<std::string>{"PATH=/usr/bin", "PYTHONPATH=/x", "pythonpath=/y", "NOEQUALS"}));
  // With no entry to replace, the pair is appended. The value may itself contain "=", since only
  // the first one ends the name.
  EXPECT_EQ(setEnvValue({}, "A", "b=c"), std::vector<std::string>{"A=b=c"});
}

TEST(WorkSkillRuntimeSpecTest, AutomaticPreparationTakesOnlyPlainRequirements) {
  // Texts that must pass: empty input, comments, CRLF endings, markers, extras, versions in
  // parentheses and local versions. The last one joins three physical lines through trailing
  // backslashes and carries "--hash", the one option allowed on a requirement.
  const char* plain[] = {
      "",
      "requests\n\n# a comment\n",
      "Requests==2.31.0\nnumpy>=1.26,<2 ; python_version >= \"3.9\"\n",
      "uvicorn[standard] ~= 0.29  # trailing comment\r\n",
      "pkg (>=1.0)\nlocal-ver==1.0+cpu\nname.with_dots-x\n",
      "pinned==1.0 \\\n    --hash=sha256:0123abcd \\\n    --hash=sha256:4567ef\n",
  };
  for (const char* text : plain) EXPECT_EQ(automaticRequirementsRefusal(text), std::nullopt) << text;
  struct Case {
    const char* text;
    const char* want;
  };
  // The whole message is compared. Lines count from 1 and text is trimmed at the ends, but a
  // continued requirement keeps its inner blanks: "pkg " joined with "  --config-settings=x=y"
  // gives three spaces, under the number of its first line. "pkg @ git+https..." shows that a
  // plain name in front does not excuse a URL.
  const Case refused[] = {
      {"--no-binary :all:\nbrindellhook\n", R"(line 1 "--no-binary :all:" is a pip option)"},
      {"ok\n-r other.txt\n", R"(line 2 "-r other.txt" is a pip option)"},
      {"  -e .\n", R"(line 1 "-e ." is a pip option)"},
      {"--index-url http://evil.invalid/simple\n", R"(line 1 "--index-url http://evil.invalid/simple" is a pip option)"},
      {"pkg --no-binary=:all:\n", R"(line 1 "pkg --no-binary=:all:" carries a pip option)"},
      {"pkg \\\n  --config-settings=x=y\n", R"(line 1 "pkg   --config-settings=x=y" carries a pip option)"},
      {"./local/project\n", R"(line 1 "./local/project" names a path, an archive or a URL)"},
      {"sub/dir\n", R"(line 1 "sub/dir" names a path, an archive or a URL)"},
      {"/abs/pkg-1.0.tar.gz\n", R"(line 1 "/abs/pkg-1.0.tar.gz" names a path, an archive or a URL)"},
      {"pkg-1.0-py3-none-any.whl\n", R"(line 1 "pkg-1.0-py3-none-any.whl" names a path, an archive or a URL)"},
      {"https://host.invalid/pkg.zip\n", R"(line 1 "https://host.invalid/pkg.zip" names a path, an archive or a URL)"},
      {"pkg @ git+https://host.invalid/p.git\n", R"(line 1 "pkg @ git+https://host.invalid/p.git" names a path, an archive or a URL)"},
      {"file:///tmp/x\n", R"(line 1 "file:///tmp/x" names a path, an archive or a URL)"},
      {"~/pkg\n", R"(line 1 "~/pkg" names a path, an archive or a URL)"},
  };
  // The fallback "taken" equals no expected message, so a line that is wrongly accepted fails and
  // shows up as such.
  for (const Case& c : refused) EXPECT_EQ(automaticRequirementsRefusal(c.text).value_or("taken"), c.want) << c.text;
}

// A data folder, a PATH of one folder for stand-ins plus the system's, and
// stand-ins that append their arguments, one call a line, to a record.
class WorkSkillPrepareTest : public ::testing::Test {
 protected:
  void StandIn(const std::string& name, int exit_code = 0) {
    WriteProgram(bin_.path() / name, "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
                                     "echo \"" + name + " $*\" >> '" + Record() + "'\necho \"" + name + " $1 done\"\n"
                                     "exit " + std::to_string(exit_code));
  }
  std::string Record() const { return (data_.path() / "calls").string(); }
  std::string Calls() const { return base::ReadFile(Record()).value_or(""); }
  // package.json gets "{}" so that it is valid JSON; other files stay empty. Asking again for the
  // same name reuses the folder and leaves earlier files in place.
  WorkSkillRecord Skill(const std::string& name, const std::vector<std::string>& files) {
    const fs::path dir = skills_.path() / name;
    fs::create_directories(dir);
    for (const std::string& f : files) WriteSkillFile(dir / f, f == "package.json" ? "{}" : "");
    return {.ID = "skill-" + name, .Name = name, .Path = dir.string()};
  }
  // Tests create the manager before or between their StandIn calls and still expect the tools to
  // be found, so tools must be looked up when a skill is prepared, not once at construction.
  std::shared_ptr<workToolchainManager> Manager() {
    return newWorkToolchainManager(data_.str(), cache_.str(),
                                   {.SourceSelector = std::make_shared<testutil::FakeSelector>("none")});
  }

  // Must be declared before path_, whose initialiser reads bin_. Destruction runs in reverse, so
  // PATH is restored before the folder it names is deleted.
  testkit::TempDir data_, cache_, skills_, bin_;
  testkit::ScopedEnv path_{"PATH", bin_.str()};
};

TEST_F(WorkSkillPrepareTest, StatusesWithoutAnyPreparationCommand) {
  auto m = Manager();
  StandIn("uv");
  // run.py makes this a Python skill and uv is present, yet nothing declares its packages. That
  // counts as "incompatible", and PreparedAt stays unset.
  WorkSkillRuntimeStatus lone = m->PrepareSkill(base::Context(), Skill("lone", {"run.py"}), {}, kAsked);
  EXPECT_EQ(lone.Status, "incompatible");
  EXPECT_EQ(lone.LastError, "Python Skill requires requirements.txt or metadata.zuduvozu.requires.python/packages");
  EXPECT_EQ(lone.Spec.Python.Manager, "uv");
  EXPECT_FALSE(lone.PreparedAt.has_value());

  WorkSkillRuntimeStatus none = m->PrepareSkill(base::Context(), Skill("plain", {"README.md"}), {}, kAsked);
  EXPECT_EQ(none.Status, "not_required");
  // Having nothing to prepare counts as a finished preparation, so PreparedAt is set to the time
  // of the update. RunEnv, in turn, gives no environment for such a skill.
  EXPECT_EQ(none.PreparedAt, none.UpdatedAt);
  EXPECT_FALSE(m->RunEnv(Skill("plain", {}), {}).has_value());

  WorkSkillRuntimeStatus node = m->PrepareSkill(base::Context(), Skill("web", {"index.js"}), {.Node = {.Version = "20"}}, kAsked);
  EXPECT_EQ(node.Status, "failed");
  // Missing lists both tools, while LastError explains only the first of them.
  EXPECT_EQ(node.Missing, (std::vector<std::string>{"node", "pnpm"}));
  EXPECT_EQ(node.LastError, "node is not installed: install the Debian package nodejs");

  StandIn("git");
  StandIn("node");
  StandIn("pnpm");
  // A Git part needs just the tool's presence: the skill is ready with an empty log.
  WorkSkillRuntimeStatus git = m->PrepareSkill(base::Context(), Skill("git", {}), {.Git = {.Version = "2"}}, kAsked);
  EXPECT_EQ(git.Status, "ready");
  EXPECT_EQ(git.Log, "");
  EXPECT_EQ(git.PreparedAt, git.UpdatedAt);
  // The folder still holds index.js but no package.json, so once node and pnpm exist there is
  // nothing to install and pnpm is not run.
  node = m->PrepareSkill(base::Context(), Skill("web", {}), {.Node = {.Version = "20"}}, kAsked);
  EXPECT_EQ(node.Status, "ready");
  EXPECT_EQ(node.Log, "");
  EXPECT_EQ(Calls(), "");  // nothing ran, not even for the lone script
}

TEST_F(WorkSkillPrepareTest, UvMakesTheEnvironmentAndInstallsWhatIsDeclared) {
  auto m = Manager();
  StandIn("uv");
  WorkSkillRecord skill = Skill("py", {"requirements.txt"});
  const std::string venv = m->pythonVenvDir(skill.ID);
  EXPECT_EQ(venv, (data_.path() / "work-store/skill-envs/skill-py/python").string());

  WorkSkillRuntimeStatus st = m->PrepareSkill(base::Context(), skill, {}, kAsked);
  EXPECT_EQ(st.Status, "ready") << st.LastError;
  EXPECT_EQ(st.Log, "uv venv done\n\nuv pip done");  // each output ends with its own line feed
  // The environment has to exist before the install, which is aimed at it through the path of its
  // own interpreter. Requirements are passed by full path.
  EXPECT_EQ(Calls(), "uv venv " + venv + "\nuv pip install --python " + venv + "/bin/python -r " + skill.Path +
                         "/requirements.txt\n");
  EXPECT_TRUE(fs::exists(fs::path(venv) / "bin" / "pip"));

  // Declared packages, each once, and a declared Python version.
  fs::remove(Record());
  WorkSkillRecord pkgs = Skill("pkgs", {});
  // Reaches the command line as "Requests numpy": the repeat is dropped whatever its case, and
  // blanks are trimmed.
  pkgs.Requirements.Packages = {"Requests", "requests", " numpy "};
  st = m->PrepareSkill(base::Context(), pkgs, {.Python = {.Version = "3.12"}}, kAsked);
  EXPECT_EQ(st.Status, "ready") << st.LastError;
  const std::string pkgs_venv = m->pythonVenvDir(pkgs.ID);
  // The declared version goes to "uv venv", not to the install. Without a requirements.txt the
  // packages are passed as plain arguments.
  EXPECT_EQ(Calls(), "uv venv " + pkgs_venv + " --python 3.12\nuv pip install --python " + pkgs_venv +
                         "/bin/python Requests numpy\n");

  std::optional<workEnvMap> env = m->RunEnv(pkgs, {.Python = {.Version = "3.12"}});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ((*env)["VIRTUAL_ENV"], pkgs_venv);
  // The environment's bin comes first, so its python is found ahead of any other on PATH.
  EXPECT_EQ((*env)["PATH"], pkgs_venv + "/bin:" + bin_.str());
  EXPECT_EQ((*env)["PYTHONNOUSERSITE"], "1");

  // An automatic preparation takes wheels only: a source build runs the package's own code.
  fs::remove(Record());
  st = m->PrepareSkill(base::Context(), pkgs, {.Python = {.Version = "3.12"}}, SkillPreparation::kAutomatic);
  EXPECT_EQ(st.Status, "ready") << st.LastError;
  // Both commands run again although this environment was prepared moments ago: a ready skill is
  // not skipped.
  EXPECT_EQ(Calls(), "uv venv " + pkgs_venv + " --python 3.12\nuv pip install --python " + pkgs_venv +
                         "/bin/python --only-binary :all: Requests numpy\n");

  // A failing command fails the preparation with its output kept.
  StandIn("uv", 3);
  st = m->PrepareSkill(base::Context(), skill, {}, kAsked);
  EXPECT_EQ(st.Status, "failed");
  // The error carries the command and its exit status, while the output goes to Log. The log ends
  // after "uv venv", so the install was not attempted.
  EXPECT_EQ(st.LastError, "uv venv " + venv + " failed: exit status 3");
  EXPECT_EQ(st.Log, "uv venv done");

  EXPECT_TRUE(m->RemoveSkillEnv(skill.ID).has_value());
  EXPECT_FALSE(fs::exists(m->skillEnvDir(skill.ID)));
  // Removing an environment that was never made succeeds, so callers need not check first; only a
  // blank id is an error.
  EXPECT_TRUE(m->RemoveSkillEnv("skill-never").has_value());
  EXPECT_EQ(m->RemoveSkillEnv(" ").error().message(), "skill id is required");
}

TEST_F(WorkSkillPrepareTest, PnpmInstallsWithoutScriptsUnlessAllowed) {
  auto m = Manager();
  for (const char* p : {"node", "pnpm"}) StandIn(p);
  WorkSkillRecord plain = Skill("plain", {"package.json"});
  // The log has one part because a Node skill is prepared with a single command.
  EXPECT_EQ(m->PrepareSkill(base::Context(), plain, {}, kAsked).Log, "pnpm install done");
  WorkSkillRecord locked = Skill("locked", {"package.json", "pnpm-lock.yaml"});
  EXPECT_EQ(m->PrepareSkill(base::Context(), locked, {.Node = {.AllowScripts = true}}, kAsked).Status, "ready");
  // An automatic preparation never runs them, whatever the skill allows.
  EXPECT_EQ(
      m->PrepareSkill(base::Context(), locked, {.Node = {.AllowScripts = true}}, SkillPreparation::kAutomatic).Status,
      "ready");
  // The three calls show how the flags combine. A lock file adds "--frozen-lockfile";
  // "--ignore-scripts" is left out only when the skill allows scripts and the user asked; an
  // automatic preparation adds "--ignore-pnpmfile" as well.
  EXPECT_EQ(Calls(), "pnpm install --dir " + plain.Path + " --ignore-scripts\npnpm install --dir " + locked.Path +
                         " --frozen-lockfile\npnpm install --dir " + locked.Path +
                         " --frozen-lockfile --ignore-scripts --ignore-pnpmfile\n");
  std::optional<workEnvMap> env = m->RunEnv(plain, {});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->count("PATH"), 0u);  // node and pnpm from PATH add nothing
  EXPECT_EQ(env->count("PNPM_HOME"), 0u);
  // The download cache lies in the manager's cache folder, outside the skill's own files.
  EXPECT_EQ((*env)["NPM_CONFIG_CACHE"], (cache_.path() / "work/toolchains/npm").string());
}

TEST_F(WorkSkillPrepareTest, RealPnpmRunsInstallScriptsOnlyWhenAllowed) {
  auto suite = testkit::NodeSuite("pnpm");
  // Without a usable pnpm the test is skipped, unless the run demands the Node suite; then its
  // absence is a failure, so coverage cannot vanish unnoticed.
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::RealPnpmOnPath pnpm(*suite, bin_.path(), data_.path());
  auto m = Manager();
  // The script belongs to the project itself and there are no dependencies, so nothing has to be
  // downloaded. Its relative "marker" lands in the skill folder, where the script runs.
  const std::string package =
      R"({"name":"demo","version":"1.0.0","private":true,)"
      R"("scripts":{"postinstall":"node -e \"require('fs').writeFileSync('marker','x')\""}})";
  // Each round has its own skill folder, so a marker written in one cannot be seen in the other.
  for (bool allow : {false, true}) {
    WorkSkillRecord skill = Skill(allow ? "allowed" : "plain", {});
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(skill.Path) / "package.json", package));
    WorkSkillRuntimeStatus st = m->PrepareSkill(base::Context(), skill, {.Node = {.AllowScripts = allow}}, kAsked);
    ASSERT_EQ(st.Status, "ready") << st.LastError << "\n" << st.Log;
    // Checks both directions: no marker when scripts are not allowed, and a marker when they are,
    // which proves the script would have run.
    EXPECT_EQ(fs::exists(fs::path(skill.Path) / "marker"), allow) << st.Log;
  }
}

TEST_F(WorkSkillPrepareTest, RealPnpmLoadsTheProjectsPnpmfileOnlyInAPreparationTheUserAsked) {
  auto suite = testkit::NodeSuite("pnpm");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::RealPnpmOnPath pnpm(*suite, bin_.path(), data_.path());
  auto m = Manager();
  for (SkillPreparation who : {SkillPreparation::kAutomatic, kAsked}) {
    const bool asked = who == kAsked;
    WorkSkillRecord skill = Skill(asked ? "asked" : "automatic", {});
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(skill.Path) / "package.json",
                                      R"({"name":"demo","version":"1.0.0","private":true})"));
    // The marker is written by top-level code, so loading the file is enough to leave it; no hook
    // has to be called. AllowScripts is unset in both rounds, so a marker in the asked one shows
    // that "--ignore-scripts" does not keep this file from loading.
    ASSERT_TRUE(base::WriteFileAtomic(fs::path(skill.Path) / ".pnpmfile.cjs",
                                      "require('fs').writeFileSync(__dirname + '/marker', 'x');\n"
                                      "module.exports = { hooks: {} };\n"));
    WorkSkillRuntimeStatus st = m->PrepareSkill(base::Context(), skill, {}, who);
    // Expected in both rounds: leaving the file unloaded must not make the preparation fail.
    ASSERT_EQ(st.Status, "ready") << st.LastError << "\n" << st.Log;
    EXPECT_EQ(fs::exists(fs::path(skill.Path) / "marker"), asked) << st.Log;
  }
}

// fake-package-index over folder, a child of the test until it goes.
struct PackageIndex {
  // Starts the server, then waits until its "listening <port>" line has arrived, so URL() is
  // usable once construction ends. It uses EXPECT because ASSERT returns from the function, which
  // a constructor does not permit.
  explicit PackageIndex(const fs::path& folder) {
    platform::StartOptions opts;
    opts.executable = fs::path(BRINDELL_TOOLS_DIR) / "fake-package-index";
    opts.args = {folder.string()};
    // The callback holds this object's address, so the object must stay where it is while the
    // server can still print.
    opts.std_out = platform::Stdio::Lines([this](std::string_view line) {
      // "listening " is ten characters long, so substr(10) leaves the port number.
      if (base::HasPrefix(line, "listening ")) port = std::atoi(std::string(line.substr(10)).c_str());
    });
    auto started = platform::StartProcess(std::move(opts));
    EXPECT_TRUE(started.has_value()) << started.error().message();
    if (started) proc = *started;
    EXPECT_TRUE(testkit::Eventually([&] { return port.load() > 0; }));
  }
  // Meaningful only once port is above zero; before that it would name port 0.
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/simple", port.load()); }

  // Atomic because the output callback may store it while the constructor is polling. Declared
  // before proc, it is also destroyed after it.
  std::atomic<int> port{0};
  std::shared_ptr<platform::Process> proc;
};

TEST_F(WorkSkillPrepareTest, RealPipRunsPackageCodeOnlyInAPreparationTheUserAsked) {
  // Imports both modules as a cheap check that this Python can build an environment with pip
  // inside.
  if (!platform::CommandOutput(base::Context(), "/usr/bin/python3", {"-c", "import ensurepip, venv"})) {
    GTEST_SKIP() << "python3 cannot make virtual environments here";
  }
  // The index serves only the source archive of a package whose build
  // backend writes the marker as soon as pip loads it.
  testkit::TempDir archives;
  // Lies outside every skill folder and is handed to the archive builder, so the package's code
  // knows where to leave its trace.
  const fs::path marker = data_.path() / "package-code-ran";
  auto built = platform::CommandOutput(
      base::Context(), "/usr/bin/python3",
      {std::string(BRINDELL_TESTDATA_DIR) + "/make_sdist.py", archives.str(), marker.string()});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  PackageIndex index(archives.path());
  testkit::ScopedEnv path("PATH", bin_.str() + ":/usr/bin:/bin");
  auto m = newWorkToolchainManager(
      data_.str(), cache_.str(),
      {.SourceSelector = std::make_shared<testutil::FakeCachedSelector>("modelscope", "modelscope"),
       .PyPIMirrorIndex = index.URL()});

  // A line of the skill's own file would cancel the wheels-only install: the
  // automatic preparation runs nothing and says why.
  WorkSkillRecord hostile = Skill("hostile", {});
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(hostile.Path) / "requirements.txt", "--no-binary :all:\nbrindellhook\n"));
  WorkSkillRuntimeStatus st = m->PrepareSkill(base::Context(), hostile, {}, SkillPreparation::kAutomatic);
  // A refusal is "needs_setup", not "failed": the user can still prepare the skill by asking for
  // it.
  EXPECT_EQ(st.Status, "needs_setup");
  EXPECT_EQ(st.LastError,
            "the automatic preparation does not install requirements.txt: line 1 \"--no-binary :all:\" is a pip "
            "option; prepare the skill to install it");
  // Not even the environment exists, so the requirements are checked before the first command
  // runs.
  EXPECT_FALSE(fs::exists(m->pythonVenvDir(hostile.ID)));
  EXPECT_FALSE(fs::exists(marker));

  // A plain line takes wheels only, so the archive is not built.
  WorkSkillRecord plain = Skill("plain", {});
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(plain.Path) / "requirements.txt", "brindellhook\n"));
  st = m->PrepareSkill(base::Context(), plain, {}, SkillPreparation::kAutomatic);
  // The index has no wheel for the package, so a wheels-only install finds nothing to install. The
  // missing marker shows that pip did not fall back to building the archive.
  EXPECT_EQ(st.Status, "failed") << st.Log;
  EXPECT_FALSE(fs::exists(marker)) << st.Log;

  // The user's own preparation runs the file as it stands.
  st = m->PrepareSkill(base::Context(), hostile, {}, kAsked);
  EXPECT_EQ(st.Status, "ready") << st.LastError << "\n" << st.Log;
  // Also gives the two earlier checks their weight: the marker does appear once the package is
  // built.
  EXPECT_TRUE(fs::exists(marker)) << st.Log;
}

TEST_F(WorkSkillPrepareTest, WithoutUvTheSystemPythonInstallsFromTheMirrorForTheSkillsPrograms) {
  if (!platform::CommandOutput(base::Context(), "/usr/bin/python3", {"-c", "import ensurepip, venv"})) {
    GTEST_SKIP() << "python3 cannot make virtual environments here";
  }
  // A package index on loopback serving a wheel built here.
  testkit::TempDir wheels;
  auto built = platform::CommandOutput(base::Context(), "/usr/bin/python3",
                                       {std::string(BRINDELL_TESTDATA_DIR) + "/make_wheel.py", wheels.str()});
  ASSERT_TRUE(built.has_value()) << built.error().message();
  PackageIndex index(wheels.path());
  // Without a port the index URL would be useless, so the test ends here rather than with a
  // puzzling install error.
  ASSERT_GT(index.port.load(), 0);

  testkit::ScopedEnv path("PATH", bin_.str() + ":/usr/bin:/bin");
  auto m = newWorkToolchainManager(
      data_.str(), cache_.str(),
      {.SourceSelector = std::make_shared<testutil::FakeCachedSelector>("modelscope", "modelscope"),
       .PyPIMirrorIndex = index.URL()});
  WorkSkillRecord skill = Skill("tiny", {});
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(skill.Path) / "requirements.txt", "brindelltiny\n"));
  WorkSkillRuntimeStatus st = m->PrepareSkill(base::Context(), skill, {}, kAsked);
  ASSERT_EQ(st.Status, "ready") << st.LastError << "\n" << st.Log;
  // The environment keeps its own pip rather than a uv shim.
  EXPECT_EQ(base::ReadFile(fs::path(m->pythonVenvDir(skill.ID)) / "bin" / "pip").value_or("").find("UV_PYTHON"),
            std::string::npos);

  // The skill's program, run as the work runtime runs it, finds the package.
  workRuntimeCodeExecutor exec(
      codeexec::NewLocalExecutor({.workspace_root = data_.path() / "workspaces"}),
      [&](const base::Context&, const workRuntimeEnv& program) -> std::optional<workRuntimeEnv> {
        // Starts from the general shell environment and lays the skill's values over it, so the
        // skill wins where both set a name such as PATH. Programs whose SKILL_NAME does not match
        // get the shell environment alone.
        workEnvMap env = m->ShellEnv();
        if (auto name = program.find("SKILL_NAME"); name != program.end() && name->second == skill.Name) {
          if (auto run = m->RunEnv(skill, {})) {
            for (const auto& [k, v] : *run) env[k] = v;
          }
        }
        return env;
      });
  auto engine = exec.GetEngine();
  ASSERT_TRUE(engine);
  auto ws = engine->Manager()->CreateWorkspace(base::Context(), "tiny");
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // "python" is a bare name, so which interpreter runs depends on the PATH supplied by the
  // callback above.
  auto run = engine->Runner()->RunProgram(
      base::Context(), *ws,
      {.command = "python", .args = {"-c", "import brindelltiny, sys; print(brindelltiny.VALUE, sys.prefix)"},
       .env = {{"SKILL_NAME", "tiny"}}});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // 42 comes from the installed wheel, and sys.prefix is the environment's folder only when its
  // own interpreter is running, so one line proves both.
  EXPECT_EQ(run->stdout_text, "42 " + m->pythonVenvDir(skill.ID) + "\n") << run->stderr_text;
}

TEST(WorkSkillEnvDirTest, FolderNamesFromSkillIds) {
  auto m = newWorkToolchainManager("/d", "");
  // Ids are lowercased, runs of other characters become one dash, and dashes at the ends are
  // dropped: " My Skill!! " gives "my-skill". When nothing is left, as with "***", the name is
  // "skill". "../x" shrinks to "x", so an id cannot lead out of skill-envs.
  const std::pair<const char*, const char*> cases[] = {
      {"skill-0123abcdef", "skill-0123abcdef"}, {" My Skill!! ", "my-skill"}, {"***", "skill"},
      {"-a_b-", "a_b"},                        {"../x", "x"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(m->skillEnvDir(id), std::string("/d/work-store/skill-envs/") + want) << id;
}

}  // namespace
}  // namespace brindell::service::work
