#include "service/work/skills/status.h"

#include "base/text/json.h"
#include "base/text/record_json.h"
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

// One skill per line of the golden report, with the fixture's folder as $ROOT.
std::string Golden(const StatusReport& report, const fs::path& root) {
  std::string out;
  for (const auto& e : report.Skills) {
    out += base::ReplaceAll(base::EncodeJSON(base::RecordToJSON(e)), root.string(), "$ROOT") + "\n";
  }
  return out;
}

TEST(BuildStatus, ReportsEverySkillWithWhatItLacks) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "skills";
  const fs::path run_bin = dir.path() / "run-bin";
  const fs::path proc_bin = dir.path() / "proc-bin";
  WriteProgram(run_bin, "only-in-run-env");
  WriteProgram(run_bin, "not-executable", /*executable=*/false);
  WriteProgram(proc_bin, "on-path");
  testkit::ScopedEnv path("PATH", proc_bin.string());
  testkit::ScopedEnv env("SKILLTEST_STATUS_ENV", std::nullopt);

  WriteSkill(root, "plain", SkillText("plain", ""));
  WriteSkill(root, "always",
             SkillText("always", "{always: true, os: [darwin], requires: {bins: [no-such-bin], env: "
                                 "[SKILLTEST_STATUS_ENV]}, install: [{kind: brew, formula: x}]}"));
  WriteSkill(root, "win", SkillText("win", "{os: [' Win32 ']}"));
  WriteSkill(root, "unix", SkillText("unix", "{os: [linux, darwin]}"));
  WriteSkill(root, "bins",
             SkillText("bins", "{skillKey: bk, primaryEnv: TOKEN, requires: {bins: [only-in-run-env, on-path, "
                               "not-executable], env: [TOKEN, ' SKILLTEST_STATUS_ENV '], config: [' A.B ']}, "
                               "runtime: {python: {version: '3.11'}}}"));
  WriteSkill(root, "any",
             SkillText("any", "{requires: {anyBins: [no-a, on-path]}, install: [{label: no kind}, {kind: npm, "
                              "packages: [' left ', right]}, {kind: go}]}"));
  WriteSkill(root, "hint",
             SkillText("hint", "{requires: {anyBins: [no-a, no-b]}, install: [{id: path-hint-existing-path, kind: "
                               "path_hint, label: mine}, {kind: download, url: 'https://x.test/a/tool.zip'}]}"));

  std::map<std::string, SkillConfig> configs;
  configs["bk"] = {.APIKey = "k", .RunEnv = {{"PATH", run_bin.string()}}};
  configs["plain"] = {.Enabled = false};
  auto report = BuildStatus({root}, {WithSkillConfigs(configs)});
  ASSERT_TRUE(report) << report.error().message();

  const std::string runtime = R"("runtime":{"python":{},"node":{},"git":{}})";
  const std::string flags_off = R"("bundled":false,"always":false,"disabled":false)";
  const std::string want =
      R"({"name":"always","description":"About always","skill_key":"always","config_key":"always",)"
      R"("file_path":"$ROOT/always","base_dir":"$ROOT/always","source":"workspace",)" +
      runtime + R"(,"bundled":false,"always":true,"disabled":false,"eligible":true,"blocked_by_allowlist":false,)"
      R"("requirements":{"os":["darwin"],"bins":["no-such-bin"],"env":["SKILLTEST_STATUS_ENV"]},"missing":{},)"
      R"("install":[{"id":"brew-0","kind":"brew","label":"brew install x"}]})" "\n"
      R"({"name":"any","description":"About any","skill_key":"any","config_key":"any",)"
      R"("file_path":"$ROOT/any","base_dir":"$ROOT/any","source":"workspace",)" +
      runtime + "," + flags_off + R"(,"eligible":true,"blocked_by_allowlist":false,)"
      R"("requirements":{"any_bins":["no-a","on-path"]},"missing":{},)"
      R"("install":[{"id":"npm-1","kind":"npm","label":"npm install -g left right"},)"
      R"({"id":"go-2","kind":"go","label":"run installer"}]})" "\n"
      R"({"name":"bins","description":"About bins","skill_key":"bk","config_key":"bk",)"
      R"("file_path":"$ROOT/bins","base_dir":"$ROOT/bins","source":"workspace",)"
      R"("reason":"missing bins: only-in-run-env, not-executable; searched PATH dirs: $ROOT/../proc-bin; fix: move )"
      R"(the binary into an existing PATH dir or restart zuduvozu with PATH including its directory",)"
      R"("primary_env":"TOKEN","runtime":{"python":{"version":"3.11","manager":"uv","project":"."},"node":{},)"
      R"("git":{}},)" + flags_off + R"(,"eligible":false,"blocked_by_allowlist":false,)"
      R"("requirements":{"bins":["only-in-run-env","on-path","not-executable"],)"
      R"("env":["TOKEN","SKILLTEST_STATUS_ENV"],"config":["a.b"]},)"
      R"("missing":{"bins":["not-executable"],"env":["SKILLTEST_STATUS_ENV"],"config":["a.b"]},)"
      R"("install":[{"id":"path-hint-restart-with-path","kind":"path_hint","label":"Restart zuduvozu after )"
      R"(updating PATH to include the binary directory"},{"id":"path-hint-existing-path","kind":"path_hint",)"
      R"("label":"Move the binary into one of the existing PATH directories"}]})" "\n"
      R"({"name":"hint","description":"About hint","skill_key":"hint","config_key":"hint",)"
      R"("file_path":"$ROOT/hint","base_dir":"$ROOT/hint","source":"workspace",)"
      R"("reason":"missing anyBins (need one): no-a, no-b; searched PATH dirs: $ROOT/../proc-bin; fix: install )"
      R"(one of these binaries into an existing PATH dir or restart zuduvozu with PATH including its directory",)" +
      runtime + "," + flags_off + R"(,"eligible":false,"blocked_by_allowlist":false,)"
      R"("requirements":{"any_bins":["no-a","no-b"]},"missing":{"any_bins":["no-a","no-b"]},)"
      R"("install":[{"id":"path-hint-existing-path","kind":"path_hint","label":"mine"},)"
      R"({"id":"download-1","kind":"download","label":"download tool.zip"},)"
      R"({"id":"path-hint-restart-with-path","kind":"path_hint","label":"Restart zuduvozu after updating PATH )"
      R"(to include the binary directory"}]})" "\n"
      R"({"name":"plain","description":"About plain","skill_key":"plain","config_key":"plain",)"
      R"("file_path":"$ROOT/plain","base_dir":"$ROOT/plain","source":"workspace","reason":"disabled by config",)" +
      runtime + R"(,"bundled":false,"always":false,"disabled":true,"eligible":false,"blocked_by_allowlist":false,)"
      R"("requirements":{},"missing":{}})" "\n"
      R"({"name":"unix","description":"About unix","skill_key":"unix","config_key":"unix",)"
      R"("file_path":"$ROOT/unix","base_dir":"$ROOT/unix","source":"workspace",)" +
      runtime + "," + flags_off + R"(,"eligible":true,"blocked_by_allowlist":false,)"
      R"("requirements":{"os":["linux","darwin"]},"missing":{}})" "\n"
      R"({"name":"win","description":"About win","skill_key":"win","config_key":"win",)"
      R"("file_path":"$ROOT/win","base_dir":"$ROOT/win","source":"workspace",)"
      R"x("reason":"os mismatch (allowed:  Win32 )",)x" +
      runtime + "," + flags_off + R"(,"eligible":false,"blocked_by_allowlist":false,)"
      R"("requirements":{"os":["Win32"]},"missing":{"os":["Win32"]}})" "\n";
  EXPECT_EQ(Golden(*report, root), base::ReplaceAll(want, "$ROOT/../", dir.path().string() + "/"));
}

TEST(BuildStatus, AMissingRootIsAnEmptyReportAndABadOneAnError) {
  testkit::TempDir dir;
  auto empty = BuildStatus({dir.path() / "none"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(*empty)), "{}");
  empty->Watch = WatchStatus{.Enabled = true, .Roots = {"/r"}};
  EXPECT_EQ(base::EncodeJSON(base::RecordToJSON(*empty)),
            R"({"watch":{"enabled":true,"watch_bundled":false,"roots":["/r"]}})");
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "file", "x"));
  EXPECT_FALSE(BuildStatus({dir.path() / "file"}));
}

TEST(SkillSourceWord, NamesTheKindOfFolder) {
  const std::vector<fs::path> roots = {"", "/w/skills", "/data/extra"};
  struct Case {
    std::string folder;
    bool bundled;
    const char* want;
  } cases[] = {
      {"/w/skills/a", true, "bundled"},
      {"", false, "unknown"},
      {"/w/skills/.codex/skills/a", false, "codex"},
      {"/home/u/.codex/skills/a", false, "codex"},
      {"/p/skills/local", false, "local"},
      {"/p/skills/local/a", false, "local"},
      {"/p/.agents/skills", false, "project"},
      {"/p/.agents/skills/a", false, "project"},
      {"/w/skills/a", false, "workspace"},
      {"/w/skills", false, "workspace"},
      {"\\w\\skills\\b", false, "workspace"},
      {"/data/extra/deep/a", false, "extra"},
      {"/data/extras/a", false, "custom"},
      {"/elsewhere/a", false, "custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(SkillSourceWord(c.folder, c.bundled, roots), c.want) << c.folder;
}

}  // namespace
}  // namespace brindell::service::work::skills
