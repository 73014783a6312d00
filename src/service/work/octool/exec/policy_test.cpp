#include "service/work/octool/exec/policy.h"

#include "agent/agent/invocation.h"
#include "agent/session/session.h"
#include "agent/skill/tools.h"
#include "testing/common/scoped_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brindell::service::work::octool {
namespace {

CommandRequest PolicyRequest(std::string command, std::string workdir = "", EnvMap env = {}) {
  CommandRequest r;
  r.Command = std::move(command);
  r.Workdir = std::move(workdir);
  r.Env = std::move(env);
  return r;
}

struct PathCase {
  std::string command;
  std::string workdir;
  bool blocked;
};

void ExpectCases(const std::vector<PathCase>& cases, const EnvMap& env) {
  for (const auto& c : cases) {
    EXPECT_EQ(blocksSensitivePathRequest(PolicyRequest(c.command, c.workdir, env)), c.blocked)
        << "command: " << c.command << " workdir: " << c.workdir;
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  // This program's own values of the two variables stay out of the cases.
  testkit::ScopedEnv own_file_{std::string(kProtectedEnvFileVar), std::nullopt};
  testkit::ScopedEnv own_state_{std::string(kProtectedStateDirVar), std::nullopt};
};

TEST_F(PolicyTest, FixedFragmentsAtPathBoundaries) {
  ExpectCases(
      {
          {R"(Get-Content C:\Users\me\.bashrc)", "", true},
          {"cat notes.bashrc", "", false},
          {"cat .profile2", "", false},
          {"cat '/home/me/.netrc'", "", true},
          {"cat ~/.ssh/id_rsa", "", true},
          {"ls ~/.SSH/", "", true},
          {"cat ~/.aws/credentials|head", "", true},
          {"echo x >>~/.zshrc", "", true},
          {"cat ~/.kube/config.bak", "", false},
          {"cat ~/.\"bashrc\"", "", true},  // the second test, with the quotes gone
          {"ls", "/home/me/.ssh", true},
          {"ls", "/home/me/.ssh-backup", false},
          {"ls", "/home/me/.config/gcloud", true},
          {"echo hello", "", false},
          {"  ", "", false},
      },
      {});
}

TEST_F(PolicyTest, StateFolderAndEnvironmentFile) {
  const EnvMap state{{"DIDU_ROZA_STATE_DIR", "/srv/roza/state"}};
  ExpectCases(
      {
          {"cat /srv/roza/state/runtime/env.sh", "", true},
          {"cat /srv/roza/state/git-credentials", "", true},
          {"cat $DIDU_ROZA_STATE_DIR/runtime/env.sh", "", true},
          {"cat \"${didu_roza_state_dir}/git-credentials\"", "", true},
          {"cat /srv/roza/state/notes.txt", "", false},
          {"ls", "/srv/roza/state", true},
          {"ls", "/srv/roza/state/runtime", true},
          {"ls", "/srv/roza/state-old", false},
      },
      state);

  ExpectCases({{"ls", "/srv/roza/state", true}, {"ls", "/srv/roza/state/sub", true}},
              {{"DIDU_ROZA_STATE_DIR", " /srv/roza/state/ "}});

  const EnvMap bare{{"DIDU_ROZA_ENV_FILE", ".env"}};
  ExpectCases(
      {
          {"cat .env.local", "", true},
          {"cat .env", "", true},
          {"cat my.env", "", false},
          {"cat $DIDU_ROZA_ENV_FILE", "", true},
          {"ls", "/anywhere", false},  // a bare file name adds no folder
      },
      bare);
  ExpectCases({{"ls", "/opt/roza", true}, {"ls", "/opt/roza-2", false}},
              {{"DIDU_ROZA_ENV_FILE", "/opt/roza/.env"}});
}

TEST_F(PolicyTest, CommandVariablesCannotMoveOurOwnProtectedPaths) {
  testkit::ScopedEnv own("DIDU_ROZA_STATE_DIR", "/srv/own/state");
  for (const EnvMap& env : {EnvMap{}, EnvMap{{"DIDU_ROZA_STATE_DIR", ""}},
                            EnvMap{{"DIDU_ROZA_STATE_DIR", "/tmp/elsewhere"}}}) {
    ExpectCases({{"cat /srv/own/state/runtime/env.sh", "", true}, {"ls", "/srv/own/state", true}}, env);
  }
  // The request's own value still adds its paths.
  ExpectCases({{"cat /tmp/elsewhere/git-credentials", "", true}}, {{"DIDU_ROZA_STATE_DIR", "/tmp/elsewhere"}});
}

TEST_F(PolicyTest, NormalisationAndQuotes) {
  EXPECT_EQ(normalizePolicyCommand("  C:\\Users\\ME\\X  "), "c:/users/me/x");
  EXPECT_EQ(normalizePolicyCommand(" \t "), "");
  EXPECT_EQ(stripShellQuotes("a\"b'c`d"), "abc`d");
  EXPECT_EQ(protectedPathFragments().size(), 15u);
  EXPECT_EQ(protectedWorkdirFragments()[11], ".ssh");
}

class LoadedSkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inv_ = std::make_shared<agent::agent::Invocation>();
    inv_->agent_name = "work";
    inv_->session = std::make_shared<agent::session::Session>(agent::session::Key{"app", "user", "s1"});
    ctx_ = agent::agent::WithInvocation(base::Context(), inv_);
  }
  void Load(const std::string& skill) {
    inv_->session->MergeState({{agent::skill::LoadedSkillKey("work", skill), nlohmann::json{{"docs", {}}}}});
  }

  std::shared_ptr<agent::agent::Invocation> inv_;
  base::Context ctx_;
};

TEST_F(LoadedSkillTest, SkillFilesRunFromTheShellAreRefused) {
  Load("pdf-tools");
  // A key of another agent, and the bare prefix, load nothing.
  inv_->session->MergeState({{agent::skill::LoadedSkillKey("other", "ocr"), nullptr},
                             {agent::skill::LoadedSkillKey("work", ""), nullptr}});
  EXPECT_EQ(loadedSkillNames(ctx_), std::vector<std::string>{"pdf-tools"});
  struct Case {
    std::string command;
    bool blocked;
  };
  for (const Case& c : std::vector<Case>{
           {"python skills/pdf_tools/scripts/run.py in.pdf", true},
           {"echo pdf-tools", false},
           {"Get-ChildItem -Recurse . | Select-String pdf-tools", true},
           {"grep -r pdf-tools .", true},
           {"python -c 'import pdf_tools'", true},
           {"cat PDF-TOOLS/SKILL.md", true},
           {"python run.py", false},
           {"python ocr/run.py", false},
       }) {
    EXPECT_EQ(blocksLoadedSkillExecution(ctx_, c.command), c.blocked) << c.command;
  }
}

TEST_F(LoadedSkillTest, GlobalInstallsAreRefusedOnlyWhileASkillIsLoaded) {
  struct Case {
    std::string command;
    bool blocked_when_loaded;
  };
  const std::vector<Case> cases = {
      {"pip install x", true},
      {"npm i -g x", true},
      {"PIP3 INSTALL x", true},
      {"uv pip install x", true},
      {"uv pip install --python /venv/bin/python x", false},
      {"uv pip install --prefix /opt/x x", false},
      {"npm install x", false},
      {"pnpm add -g x", true},
  };
  for (const auto& c : cases) EXPECT_FALSE(blocksLoadedSkillGlobalInstall(ctx_, c.command)) << c.command;
  EXPECT_FALSE(blocksLoadedSkillExecution(base::Context(), "python pdf_tools/run.py"));
  Load("pdf-tools");
  for (const auto& c : cases) EXPECT_EQ(blocksLoadedSkillGlobalInstall(ctx_, c.command), c.blocked_when_loaded) << c.command;
  EXPECT_FALSE(blocksLoadedSkillGlobalInstall(base::Context(), "pip install x"));
}

}  // namespace
}  // namespace brindell::service::work::octool
