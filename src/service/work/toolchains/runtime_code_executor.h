// The code executor the work agent hands to the agent framework: the
// framework's local executor with every program a skill runs given the
// runtime environment (the toolchains and the skill's prepared environment)
// and kept on the skill's own Python. Code blocks pass through unchanged.
#pragma once

#include "agent/codeexec/codeexec.h"
#include "base/sync/context.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::work {

using workRuntimeEnv = std::map<std::string, std::string>;
// The runtime variables for a program whose own environment is the
// argument; nullopt leaves the program's environment as it is.
using workRuntimeEnvProvider =
    std::function<std::optional<workRuntimeEnv>(const base::Context& ctx, const workRuntimeEnv& program_env)>;

// Wraps an executor; its engine (when it offers one) hands out runners that
// merge the provider's environment into every program.
class workRuntimeCodeExecutor final : public agent::codeexec::CodeExecutor, public agent::codeexec::EngineProvider {
 public:
  workRuntimeCodeExecutor(std::shared_ptr<agent::codeexec::CodeExecutor> inner, workRuntimeEnvProvider provider);

  agent::codeexec::CodeBlockDelimiter Delimiter() const override;
  base::Result<agent::codeexec::ExecutionResult> ExecuteCode(const base::Context& ctx,
                                                              const agent::codeexec::ExecutionInput& input) override;
  std::shared_ptr<agent::codeexec::Engine> GetEngine() override;

 private:
  const std::shared_ptr<agent::codeexec::CodeExecutor> inner_;
  const workRuntimeEnvProvider provider_;
};

// The program's environment with the runtime's laid over it: the runtime
// decides the toolchain variables, the program keeps its other ones, and
// Python isolation names never come from the runtime (and go altogether
// when the runtime sets PYTHONNOUSERSITE=1). Names compare exactly.
workRuntimeEnv mergeWorkRuntimeEnv(const base::Context& ctx, const workRuntimeEnv& program_env,
                                   const workRuntimeEnvProvider& provider);
// In a skill (SKILL_NAME set) with a virtual environment (VIRTUAL_ENV set),
// an absolute path to another Python interpreter becomes
// <VIRTUAL_ENV>/bin/python; never fails.
void enforceSkillRuntimeCommand(agent::codeexec::ProgramSpec& spec);
// Whether command's last path element is a Python interpreter's name.
bool isPythonInterpreterCommand(std::string_view command);

}  // namespace brindell::service::work
