// The skill tools an agent calls: "skill_load" (a skill's instructions, and
// a record in session state that it is loaded), "skill_list_docs",
// "skill_select_docs" and "skill_run" (stage the skill into the run's
// workspace, then run one command there). skill_run splits its command into
// an argument vector (no shell), runs it in the staged folder with a
// time-out and a clean environment (the default PATH, "SKILL_NAME" and the
// call's own variables, which may not set PATH or LD_*; an engine with a
// launcher decides the rest), and refuses commands on its denied list. Calls
// running one skill in one conversation take turns, since each stages the
// skill's folder afresh.
#pragma once

#include "agent/codeexec/codeexec.h"
#include "agent/skill/source.h"
#include "agent/skill/stager.h"
#include "agent/tool/tool.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::skill {

// Session-state keys of loaded skills: the prefix, the agent's name, ".",
// the skill's name. The value is {"docs": [selected document paths]}.
inline constexpr std::string_view kLoadedSkillPrefix = "skill.loaded.";
std::string LoadedSkillKey(const std::string& agent_name, const std::string& skill_name);

inline constexpr std::string_view kSkillNameEnv = "SKILL_NAME";

struct ToolsConfig {
  std::shared_ptr<Source> repository;
  std::shared_ptr<Stager> stager;  // none: the plain copy stager
  std::shared_ptr<codeexec::Engine> engine;
  // Commands skill_run refuses, matched against the command's program name
  // and its path as written.
  std::vector<std::string> denied_commands;
  std::chrono::milliseconds run_timeout{300000};  // also the most a call may ask for
};

// The four tools, in the order named above.
std::vector<std::shared_ptr<tool::Tool>> NewSkillTools(ToolsConfig config);

}  // namespace brindell::agent::skill
