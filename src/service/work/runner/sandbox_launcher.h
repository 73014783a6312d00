// The road of every program the work agent's code executor starts (a
// skill_run command, a skill's own programs, code blocks): the command
// sandbox exec_command's commands run in, the environment they get, the
// deny list in front of it and held secrets masked in the output. Where the
// sandbox is not enforced the launcher refuses every program.
#pragma once

#include "agent/codeexec/codeexec.h"
#include "service/work/octool/exec/request.h"
#include "service/work/octool/exec/sandbox.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work {

struct sandboxLauncherOptions {
  std::shared_ptr<const octool::commandSandbox> sandbox;
  octool::CommandPolicy policy;      // none: no deny list in front
  octool::OutputRedactor redactor;  // none: output as it came
  // The toolchain environment and the names removed, as exec_command's commands get them.
  std::function<octool::EnvMap()> baseEnv;
  std::function<std::vector<std::string>()> unsetEnv;
};

std::shared_ptr<agent::codeexec::ProgramLauncher> newSandboxProgramLauncher(sandboxLauncherOptions options);

}  // namespace brindell::service::work
