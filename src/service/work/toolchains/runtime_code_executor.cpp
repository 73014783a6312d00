// The wrappers of the work agent's code executor: engine, runner and
// interactive runner, each passing everything through but the program's
// environment and, in a skill, its Python interpreter.
#include "service/work/toolchains/runtime_code_executor.h"

#include "base/text/text.h"
#include "service/work/toolchains/shell_env.h"

#include <filesystem>
#include <utility>

namespace brindell::service::work {

namespace codeexec = agent::codeexec;
namespace fs = std::filesystem;

namespace {

// The variables the runtime environment decides whatever the program says.
constexpr const char* kRuntimeWinsEnv[] = {"PATH",           "Path",           "path",
                                          "PNPM_HOME",      "VIRTUAL_ENV",    "UV_CACHE_DIR",
                                          "UV_DEFAULT_INDEX", "NPM_CONFIG_CACHE", "PYTHONIOENCODING",
                                          "PYTHONNOUSERSITE", "GIT_CONFIG_NOSYSTEM"};

// Compares exact spellings, which is why the list names PATH in three forms.
bool runtimeWins(const std::string& name) {
  for (const char* n : kRuntimeWinsEnv) {
    if (name == n) return true;
  }
  return false;
}

codeexec::ProgramSpec withRuntime(const base::Context& ctx, const codeexec::ProgramSpec& spec,
                                  const workRuntimeEnvProvider& provider) {
  // The caller's specification is const and may be used again, so the changes go into a copy.
  codeexec::ProgramSpec copy = spec;
  copy.env = mergeWorkRuntimeEnv(ctx, spec.env, provider);
  // Must follow the merge: it reads VIRTUAL_ENV from the merged environment, where the runtime's
  // value has already replaced the program's.
  enforceSkillRuntimeCommand(copy);
  return copy;
}

}  // namespace

// Asks the provider anew for each program, so a change in the runtime environment reaches the next
// run without a new runner.
class workRuntimeRunner : public codeexec::ProgramRunner {
 public:
  workRuntimeRunner(std::shared_ptr<codeexec::ProgramRunner> inner, workRuntimeEnvProvider provider)
      : inner_(std::move(inner)), provider_(std::move(provider)) {}

  base::Result<codeexec::ProgramResult> RunProgram(const base::Context& ctx, const codeexec::Workspace& ws,
                                                   const codeexec::ProgramSpec& spec) override {
    return inner_->RunProgram(ctx, ws, withRuntime(ctx, spec, provider_));
  }

 protected:
  const std::shared_ptr<codeexec::ProgramRunner> inner_;
  const workRuntimeEnvProvider provider_;
};

class workRuntimeInteractiveRunner final : public workRuntimeRunner, public codeexec::InteractiveProgramRunner {
 public:
  // inner is copied into the base, not moved, because the base is initialized first and the cast
  // after it still reads inner. A move would leave it null there, and StartProgram would then call
  // through a null pointer.
  workRuntimeInteractiveRunner(std::shared_ptr<codeexec::ProgramRunner> inner, workRuntimeEnvProvider provider)
      : workRuntimeRunner(inner, std::move(provider)),
        interactive_(dynamic_cast<codeexec::InteractiveProgramRunner*>(inner.get())) {}

  base::Result<std::shared_ptr<codeexec::InteractiveProgram>> StartProgram(
      const base::Context& ctx, const codeexec::Workspace& ws, const codeexec::InteractiveProgramSpec& spec) override {
    codeexec::InteractiveProgramSpec copy = spec;
    // Only the nested program is changed; the interactive settings around it go on as given.
    copy.program = withRuntime(ctx, spec.program, provider_);
    return interactive_->StartProgram(ctx, ws, copy);
  }

 private:
  // Not an owner: it stays valid because inner_ holds the same object. It is not null because the
  // engine makes this class only after the same cast has succeeded.
  codeexec::InteractiveProgramRunner* const interactive_;  // inner_ seen as interactive
};

class workRuntimeEngine final : public codeexec::Engine {
 public:
  workRuntimeEngine(std::shared_ptr<codeexec::Engine> inner, workRuntimeEnvProvider provider)
      : inner_(std::move(inner)), provider_(std::move(provider)) {}

  std::shared_ptr<codeexec::WorkspaceManager> Manager() override { return inner_->Manager(); }
  std::shared_ptr<codeexec::WorkspaceFS> FS() override { return inner_->FS(); }
  codeexec::Capabilities Describe() const override { return inner_->Describe(); }
  std::shared_ptr<codeexec::ProgramRunner> Runner() override {
    std::shared_ptr<codeexec::ProgramRunner> runner = inner_->Runner();
    // No runner stays no runner; a wrapper around null would look usable and crash on its first
    // program.
    if (!runner) return nullptr;
    // Callers find out by a cast whether a runner is interactive, so the wrapper may claim that
    // only when the inner runner can do it.
    if (dynamic_cast<codeexec::InteractiveProgramRunner*>(runner.get()) != nullptr) {
      return std::make_shared<workRuntimeInteractiveRunner>(std::move(runner), provider_);
    }
    return std::make_shared<workRuntimeRunner>(std::move(runner), provider_);
  }

 private:
  const std::shared_ptr<codeexec::Engine> inner_;
  const workRuntimeEnvProvider provider_;
};

workRuntimeCodeExecutor::workRuntimeCodeExecutor(std::shared_ptr<codeexec::CodeExecutor> inner,
                                                 workRuntimeEnvProvider provider)
    : inner_(std::move(inner)), provider_(std::move(provider)) {}

codeexec::CodeBlockDelimiter workRuntimeCodeExecutor::Delimiter() const { return inner_->Delimiter(); }

base::Result<codeexec::ExecutionResult> workRuntimeCodeExecutor::ExecuteCode(const base::Context& ctx,
                                                                              const codeexec::ExecutionInput& input) {
  return inner_->ExecuteCode(ctx, input);
}

std::shared_ptr<codeexec::Engine> workRuntimeCodeExecutor::GetEngine() {
  std::shared_ptr<codeexec::Engine> engine = codeexec::EngineOf(*inner_);
  // An executor without an engine must go on showing none, as the wrapper's methods call the inner
  // engine without a check.
  if (!engine) return nullptr;
  return std::make_shared<workRuntimeEngine>(std::move(engine), provider_);
}

workRuntimeEnv mergeWorkRuntimeEnv(const base::Context& ctx, const workRuntimeEnv& program_env,
                                   const workRuntimeEnvProvider& provider) {
  // An empty std::function throws when called, so a missing provider means no change.
  if (!provider) return program_env;
  workRuntimeEnv result = program_env;
  // The provider sees the program's environment as given, before any name is removed from it.
  const std::optional<workRuntimeEnv> runtime = provider(ctx, program_env);
  if (!runtime) return result;
  // Tests the first character only: "1" and "10" both count, "0" and an empty value do not.
  if (auto it = runtime->find("PYTHONNOUSERSITE"); it != runtime->end() && base::HasPrefix(it->second, "1")) {
    // Clears the program's own isolation names. The loop below skips the runtime's, so after this
    // neither side supplies any.
    std::erase_if(result, [](const auto& kv) { return isPythonIsolationEnvKey(kv.first); });
  }
  for (const auto& [name, value] : *runtime) {
    if (isPythonIsolationEnvKey(name)) continue;
    if (runtimeWins(name)) {
      result[name] = value;
    } else {
      // emplace does nothing when the name exists, so the program's value stays: with FOO=a in the
      // program and FOO=b in the runtime, the result is a.
      result.emplace(name, value);
    }
  }
  return result;
}

// Looks at the last path element in lower case, so "/opt/py/bin/PYTHON" counts. The names must
// match whole: "python3.11" is not one of them.
bool isPythonInterpreterCommand(std::string_view command) {
  const std::string name = base::ToLowerASCII(fs::path(base::TrimSpace(command)).filename().string());
  for (const char* python : {"py", "py.exe", "python", "python.exe", "python3", "python3.exe"}) {
    if (name == python) return true;
  }
  return false;
}

void enforceSkillRuntimeCommand(codeexec::ProgramSpec& spec) {
  // A variable that is missing and one that holds only blanks both come back empty, so both count
  // as not set.
  auto value = [&spec](const char* name) {
    auto it = spec.env.find(name);
    return it == spec.env.end() ? std::string() : std::string(base::TrimSpace(it->second));
  };
  if (value("SKILL_NAME").empty()) return;
  const std::string venv = value("VIRTUAL_ENV");
  if (venv.empty() || !isPythonInterpreterCommand(spec.command)) return;
  // Cleans the path as text only, without reading the disk or following links.
  const fs::path command = fs::path(base::TrimSpace(spec.command)).lexically_normal();
  // A bare "python" is left to PATH, whose first folder is the environment's bin.
  if (!command.is_absolute()) return;
  const fs::path target = (fs::path(venv) / "bin" / "python").lexically_normal();
  // Compares the cleaned forms but leaves a matching command as it was written: with
  // VIRTUAL_ENV=/v, "/v//bin/./python" stays, while "/usr/bin/python3" and "/v/bin/python3" both
  // become "/v/bin/python".
  if (command.string() != target.string()) spec.command = target.string();
}

}  // namespace brindell::service::work
