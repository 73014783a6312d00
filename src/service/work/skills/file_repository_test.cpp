#include "service/work/skills/file_repository.h"

#include "service/work/skills/test_util.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

namespace brindell::service::work::skills {
namespace {

namespace fs = std::filesystem;
using testutil::SkillText;
using testutil::WriteProgram;
using testutil::WriteSkill;

constexpr std::string_view kBinsFix =
    "fix: move the binary into an existing PATH dir or restart zuduvozu with PATH including its directory";
constexpr std::string_view kAnyFix =
    "fix: install one of these binaries into an existing PATH dir or restart zuduvozu with PATH including its "
    "directory";

std::string ReasonOf(FileRepository& repo, const std::string& name) {
  std::string reason = "<eligible>";
  repo.Read([&](const auto&, const FileRepository::Index& index) {
    if (auto it = index.reasons.find(name); it != index.reasons.end()) reason = it->second;
    else if (!index.eligible.count(name)) reason = "<not indexed>";
  });
  return reason;
}

class Eligibility : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteProgram(bin_, "have-tool");
    WriteProgram(bin_, "plain-file", /*executable=*/false);
    root_ = dir_.path() / "skills";
    WriteSkill(root_, "plain", SkillText("plain", ""));
    WriteSkill(root_, "off", SkillText("off", ""));
    WriteSkill(root_, "always", SkillText("always", "{always: true, os: [darwin], requires: {bins: [no-such], "
                                                    "env: [NO_SUCH_VAR], config: [a.b]}}"));
    WriteSkill(root_, "always-off", SkillText("always-off", "{always: true}"));
    WriteSkill(root_, "win", SkillText("win", "{os: [Win32]}"));
    WriteSkill(root_, "unix", SkillText("unix", "{os: [darwin, ' FreeBSD ']}"));
    WriteSkill(root_, "linux", SkillText("linux", "{os: [' Linux ', darwin]}"));
    WriteSkill(root_, "bins", SkillText("bins", "{requires: {bins: [have-tool, ' no-such ', plain-file, '']}}"));
    WriteSkill(root_, "any", SkillText("any", "{requires: {anyBins: [no-a, no-b]}}"));
    WriteSkill(root_, "any-ok", SkillText("any-ok", "{requires: {anyBins: [no-a, have-tool]}}"));
    WriteSkill(root_, "env", SkillText("env", "{requires: {env: [SKILLTEST_BLANK, SKILLTEST_SET, SKILLTEST_RUNENV, "
                                              "PYTHONPATH, SKILLTEST_CRED]}}"));
    WriteSkill(root_, "primary", SkillText("primary", "{primaryEnv: ' SKILLTEST_KEY ', requires: {env: [SKILLTEST_KEY]}}"));
    WriteSkill(root_, "primary-case",
               SkillText("primary-case", "{primaryEnv: SKILLTEST_KEY, requires: {env: [skilltest_key]}}"));
    WriteSkill(root_, "config", SkillText("config", "{requires: {config: [' Foo.Bar ', x]}}"));
    WriteSkill(root_, "broken", SkillText("broken", "{os: linux, requires: {bins: [no-such]}}"));
    WriteSkill(root_, "keyed", SkillText("keyed", "{skillKey: ' the-key ', os: [darwin]}"));
  }

  std::shared_ptr<FileRepository> Open(std::map<std::string, SkillConfig> configs) {
    auto repo = FileRepository::New({root_}, {WithSkillConfigs(std::move(configs))});
    EXPECT_TRUE(repo) << repo.error().message();
    return *repo;
  }

  std::map<std::string, SkillConfig> Configs() {
    std::map<std::string, SkillConfig> c;
    c["off"].Enabled = false;
    c[" always-off "].Enabled = false;
    c["env"].Env = {{"SKILLTEST_CRED", " v "}, {"PYTHONPATH", "/x"}};
    c["env"].RunEnv = {{"SKILLTEST_RUNENV", "v"}};
    c["primary"].APIKey = " secret ";
    c["primary-case"].APIKey = "secret";
    c["the-key"].Enabled = false;  // found by skill key, not by name
    return c;
  }

  testkit::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path root_;
  testkit::ScopedEnv blank_{"SKILLTEST_BLANK", "   "};
  testkit::ScopedEnv set_{"SKILLTEST_SET", "x"};
  testkit::ScopedEnv key_{"SKILLTEST_KEY", std::nullopt};
  testkit::ScopedEnv runenv_{"SKILLTEST_RUNENV", std::nullopt};
  testkit::ScopedEnv cred_{"SKILLTEST_CRED", std::nullopt};
  testkit::ScopedEnv pythonpath_{"PYTHONPATH", std::nullopt};
};

TEST_F(Eligibility, EachRuleGivesItsReason) {
  testkit::ScopedEnv path("PATH", bin_.string() + ":relative:: /no/such/dir ");
  auto repo = Open(Configs());
  const std::string searched = "searched PATH dirs: " + bin_.string() + ", relative, /no/such/dir; ";
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"plain", "<eligible>"},
      {"off", "disabled by config"},
      {"always", "<eligible>"},
      {"always-off", "disabled by config"},
      {"win", "os mismatch (allowed: Win32)"},
      {"unix", "os mismatch (allowed: darwin,  FreeBSD )"},
      {"linux", "<eligible>"},
      {"bins", "missing bins: no-such, plain-file; " + searched + std::string(kBinsFix)},
      {"any", "missing anyBins (need one): no-a, no-b; " + searched + std::string(kAnyFix)},
      {"any-ok", "<eligible>"},
      {"env", "missing env: SKILLTEST_BLANK, SKILLTEST_RUNENV, PYTHONPATH"},
      {"primary", "<eligible>"},
      {"primary-case", "missing env: skilltest_key"},
      {"config", "missing config: foo.bar, x"},
      {"broken", "<eligible>"},  // an undecodable block counts as none
      {"keyed", "disabled by config"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonOf(*repo, c.name), c.want) << c.name;

  std::vector<std::string> served;
  for (const auto& s : repo->Summaries()) served.push_back(s.name);
  EXPECT_EQ(served, (std::vector<std::string>{"always", "any-ok", "broken", "linux", "plain", "primary"}));
}

TEST_F(Eligibility, AnEmptyPATHIsSearchedAsEmpty) {
  testkit::ScopedEnv path("PATH", " : ");
  auto repo = Open({});
  EXPECT_EQ(ReasonOf(*repo, "bins"),
            "missing bins: have-tool, no-such, plain-file; searched PATH dirs: (empty); " + std::string(kBinsFix));
}

TEST_F(Eligibility, GetAndPathServeOnlyEligibleSkills) {
  testkit::ScopedEnv path("PATH", bin_.string());
  auto repo = Open(Configs());
  EXPECT_EQ(repo->Get(" ").error().message(), "empty skill name");
  EXPECT_EQ(repo->Get("win").error().message(), "skill \"win\" is disabled: os mismatch (allowed: Win32)");
  EXPECT_EQ(repo->Path("nope").error().message(), "skill \"nope\" is disabled");
  EXPECT_EQ(repo->Path("plain").value(), root_ / "plain");

  // Configurations change eligibility without a rescan.
  ASSERT_TRUE(repo->SetSkillEnabled(" plain ", false));
  EXPECT_EQ(repo->Get("plain").error().message(), "skill \"plain\" is disabled: disabled by config");
  EXPECT_EQ(repo->SetSkillEnabled("  ", true).error().message(), "skill config key is required");
  repo->SetSkillConfigs({});
  EXPECT_TRUE(repo->Get("plain"));
  EXPECT_TRUE(repo->Get("off"));
}

TEST(FileRepository, BaseDirIsFilledIntoBodyAndDocuments) {
  testkit::TempDir dir;
  const fs::path folder = WriteSkill(dir.path(), "doc", SkillText("doc", "", "Run {baseDir}/run.sh or {baseDir}\n"));
  ASSERT_TRUE(base::WriteFileAtomic(folder / "guide.md", "see {baseDir}/data"));
  auto repo = FileRepository::New({dir.path()});
  ASSERT_TRUE(repo);
  auto s = (*repo)->Get("doc");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->body, "Run " + folder.string() + "/run.sh or " + folder.string() + "\n");
  ASSERT_EQ(s->documents.size(), 1u);
  EXPECT_EQ(s->documents[0].content, "see " + folder.string() + "/data");
}

TEST(FileRepository, NamesThatDifferOnlyByQuotesAreOneSkill) {
  testkit::TempDir dir;
  WriteSkill(dir.path(), "a", SkillText("\"dup\"", ""));
  WriteSkill(dir.path(), "b", SkillText("dup", ""));
  WriteSkill(dir.path(), "c", SkillText("' single '", ""));
  auto repo = FileRepository::New({dir.path()});
  ASSERT_TRUE(repo);
  std::vector<std::string> names;
  for (const auto& s : (*repo)->Summaries()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "single"}));
  // The first in the base's name order wins: "\"dup\"" sorts before "dup".
  EXPECT_EQ((*repo)->Path("dup").value(), dir.path() / "a");
  EXPECT_EQ((*repo)->Get("'dup'").error().message(), "skill \"'dup'\" is disabled");

  auto normalized = NormalizedFSSource::New({dir.path()});
  ASSERT_TRUE(normalized);
  EXPECT_EQ((*normalized)->Get("'dup'").value().summary.name, "dup");
  EXPECT_EQ((*normalized)->Get("other").error().message(), "skill \"other\" not found");
  EXPECT_EQ(NormalizeSkillName(" \"'x'\" "), "'x'");
  EXPECT_EQ(NormalizeSkillName("\"x'"), "\"x'");
}

TEST(FileRepository, SkillRunEnvMergesConfigurationOverRunEnvironment) {
  testkit::TempDir dir;
  WriteSkill(dir.path(), "run", SkillText("run", "{skillKey: rk, primaryEnv: API_TOKEN}"));
  WriteSkill(dir.path(), "given", SkillText("given", "{primaryEnv: API_TOKEN}"));
  WriteSkill(dir.path(), "none", SkillText("none", ""));
  std::map<std::string, SkillConfig> configs;
  configs["rk"] = {.APIKey = " k ",
                   .Env = {{"PATH", "/env"}, {" PYTHONPATH ", "/p"}, {"BLANK", " "}},
                   .RunEnv = {{"PATH", "/run"}, {"VIRTUAL_ENV", "/venv"}, {"ld_preload", "/x.so"}}};
  configs["given"] = {.APIKey = "k", .Env = {{"API_TOKEN", "own"}}};
  auto repo = FileRepository::New({dir.path()}, {WithSkillConfigs(configs), nullptr});
  ASSERT_TRUE(repo);
  base::Context ctx;
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, " run "),
            (std::map<std::string, std::string>{{"API_TOKEN", "k"}, {"PATH", "/env"}, {"VIRTUAL_ENV", "/venv"}}));
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, "given"), (std::map<std::string, std::string>{{"API_TOKEN", "own"}}));
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, "none"), std::nullopt);
  EXPECT_EQ((*repo)->SkillRunEnv(ctx, " "), std::nullopt);
}

TEST(FileRepository, DependencySourcesListBlocksByName) {
  testkit::TempDir dir;
  WriteSkill(dir.path(), "a", SkillText("a", "{os: [darwin], requires: {bins: [x]}, install: [{kind: brew, formula: x}]}"));
  WriteSkill(dir.path(), "b", SkillText("b", ""));
  WriteSkill(dir.path(), "c", SkillText("c", "{requires: {env: [E]}}"));
  auto repo = FileRepository::New({dir.path()});
  ASSERT_TRUE(repo);
  auto all = (*repo)->DependencySources({});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "a");  // listed although it is not eligible
  EXPECT_EQ((*all)[0].Description, "About a");
  EXPECT_EQ((*all)[0].Requires.Bins, std::vector<std::string>{"x"});
  ASSERT_EQ((*all)[0].Install.size(), 1u);
  EXPECT_EQ((*all)[0].Install[0].Formula, "x");
  EXPECT_EQ((*all)[1].Name, "c");

  auto picked = (*repo)->DependencySources({" c , a", "c"});
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->size(), 2u);
  EXPECT_EQ((*repo)->DependencySources({"a,b", "a"}).error().message(), "unknown skill: b");
  EXPECT_EQ((*repo)->DependencySources({"zz, b"}).error().message(), "unknown skill: zz");
}

TEST(FileRepository, AFailedRescanKeepsTheLastIndex) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  WriteSkill(root, "one", SkillText("one", ""));
  auto repo = FileRepository::New({root});
  ASSERT_TRUE(repo);
  WriteSkill(root, "two", SkillText("two", ""));
  ASSERT_TRUE((*repo)->Refresh());
  EXPECT_EQ((*repo)->Summaries().size(), 2u);

  fs::remove_all(root);
  ASSERT_TRUE(base::WriteFileAtomic(root, "no folder"));
  EXPECT_FALSE((*repo)->Refresh());
  EXPECT_EQ((*repo)->Summaries().size(), 2u);
  EXPECT_TRUE((*repo)->Path("two"));
}

TEST(BlockedKeys, AreMatchedTrimmedInAnyCase) {
  for (const char* k : {"LD_PRELOAD", " ld_library_path ", "DYLD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES",
                        "DYLD_FORCE_FLAT_NAMESPACE", "PYTHONHOME", "pythonpath", "PYTHONSTARTUP", "PYTHONUSERBASE",
                        "OPENSSL_CONF"}) {
    EXPECT_TRUE(IsBlockedSkillEnvKey(k)) << k;
  }
  for (const char* k : {"PATH", "PYTHON", "LD_PRELOAD_X", ""}) EXPECT_FALSE(IsBlockedSkillEnvKey(k)) << k;
}

}  // namespace
}  // namespace brindell::service::work::skills
