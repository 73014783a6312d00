// Running code for agents. A CodeExecutor runs the code blocks of a model's
// answer; an executor that is also an EngineProvider offers its Engine,
// through which tools run programs: a WorkspaceManager makes a workspace
// folder per run, a WorkspaceFS stages folders into it, and a ProgramRunner
// runs one program there from an argument vector (never a shell line), with
// an exact environment, a time-out and capped output.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::agent::codeexec {

struct CodeBlock {
  std::string language;  // the word after the opening fence ("python", "bash"), may be empty
  std::string code;
};

struct CodeBlockDelimiter {
  std::string start = "```";
  std::string end = "```";
};

// The fenced blocks of text, in order.
std::vector<CodeBlock> ExtractCodeBlocks(std::string_view text, const CodeBlockDelimiter& delimiter = {});

struct ExecutionInput {
  std::vector<CodeBlock> blocks;
  std::string execution_id;  // names the workspace; blank: a new one
};

struct ExecutionResult {
  std::string output;  // what the blocks printed, in order
};

class CodeExecutor {
 public:
  virtual ~CodeExecutor() = default;
  virtual CodeBlockDelimiter Delimiter() const = 0;
  virtual base::Result<ExecutionResult> ExecuteCode(const base::Context& ctx, const ExecutionInput& input) = 0;
};

struct Workspace {
  std::string id;
  std::filesystem::path path;  // the local folder
};

class WorkspaceManager {
 public:
  virtual ~WorkspaceManager() = default;
  // The workspace of this id, made when missing; one id gets the same
  // workspace until it is cleaned up.
  virtual base::Result<Workspace> CreateWorkspace(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Cleanup(const base::Context& ctx, const Workspace& ws) = 0;
};

struct StageOptions {
  bool read_only = false;
  bool allow_mount = false;  // a local copy is always made
};

class WorkspaceFS {
 public:
  virtual ~WorkspaceFS() = default;
  // Lays a copy of the local folder src at rel ("/"-separated, inside the
  // workspace), replacing what was there.
  virtual base::Status StageDirectory(const base::Context& ctx, const Workspace& ws, const std::filesystem::path& src,
                                      const std::string& rel, const StageOptions& options) = 0;
};

struct Capabilities {
  bool isolated = false;  // programs run apart from this machine's user
  std::vector<std::string> languages;  // code-block languages ExecuteCode runs
};

struct ResourceLimits {
  std::size_t max_output_bytes = 1u << 20;  // per stream; the rest is dropped
};

struct ProgramSpec {
  std::string command;  // a name looked up on PATH, or a path (relative ones from cwd)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set over the base environment
  bool clean_env = false;                  // start from env alone (plus a default PATH)
  // The entries of env the tool's caller (the model) chose, as the tool got
  // them: a launcher never takes a folder to trust from these.
  std::map<std::string, std::string> caller_env;
  std::string cwd;                         // relative to the workspace; blank: its top
  std::string stdin_data;
  std::chrono::milliseconds timeout{0};  // zero: the runner's default
  ResourceLimits limits;
};

struct ProgramResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;  // -1 when a signal or the time-out ended it
  std::chrono::milliseconds duration{0};
  bool timed_out = false;
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs the program to its end or its time-out; an error only when it
  // cannot be started (a time-out is a result with timed_out set).
  virtual base::Result<ProgramResult> RunProgram(const base::Context& ctx, const Workspace& ws,
                                                 const ProgramSpec& spec) = 0;
};

// A program started by an InteractiveProgramRunner, still running.
class InteractiveProgram {
 public:
  virtual ~InteractiveProgram() = default;
  // Sends data to the program's standard input (its terminal with tty).
  virtual base::Status WriteInput(std::string_view data) = 0;
  // Ends the program's input.
  virtual base::Status CloseInput() = 0;
  // Waits for the program's end (or its time-out) and answers its result.
  virtual base::Result<ProgramResult> Wait(const base::Context& ctx) = 0;
  // Ends the program at once.
  virtual void Kill() = 0;
};

struct InteractiveProgramSpec {
  ProgramSpec program;
  bool tty = false;  // under a pseudo-terminal
};

// What a ProgramRunner may also offer (found with dynamic_cast): starting a
// program and talking to it while it runs. The local runner offers none.
class InteractiveProgramRunner {
 public:
  virtual ~InteractiveProgramRunner() = default;
  virtual base::Result<std::shared_ptr<InteractiveProgram>> StartProgram(const base::Context& ctx, const Workspace& ws,
                                                                         const InteractiveProgramSpec& spec) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Each may be absent (nullptr).
  virtual std::shared_ptr<WorkspaceManager> Manager() = 0;
  virtual std::shared_ptr<WorkspaceFS> FS() = 0;
  virtual std::shared_ptr<ProgramRunner> Runner() = 0;
  virtual Capabilities Describe() const = 0;
};

class EngineProvider {
 public:
  virtual ~EngineProvider() = default;
  virtual std::shared_ptr<Engine> GetEngine() = 0;
};

// The executor's engine when it offers one, else nullptr.
std::shared_ptr<Engine> EngineOf(CodeExecutor& executor);

// How the local runner starts a program, when its programs are to run apart
// from this machine's user (inside a sandbox): the launcher decides the
// program's whole environment, may refuse the program, and turns it into
// the command line that runs it there.
struct LaunchRequest {
  std::filesystem::path program;  // absolute, found on PATH of env
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // as the launcher's Environment gave it
  std::filesystem::path cwd;               // absolute, inside the workspace
  std::filesystem::path workspace;         // the run's workspace: the one folder it may write
  const ProgramSpec* spec = nullptr;       // what was asked for
};

struct LaunchCommand {
  std::filesystem::path executable;  // absolute
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value": the launched program's whole environment
};

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // Whether programs are kept apart from this machine's user; a launcher
  // that cannot keep them apart refuses every program.
  virtual bool Isolated() const = 0;
  // The whole environment of the program that the ProgramSpec describes.
  virtual base::Result<std::map<std::string, std::string>> Environment(const base::Context& ctx,
                                                                      const ProgramSpec& spec) = 0;
  // The command line that runs the request; an error refuses it and nothing starts.
  virtual base::Result<LaunchCommand> Launch(const base::Context& ctx, const LaunchRequest& request) = 0;
  // The program's output as the caller may see it (secrets masked).
  virtual std::string FilterOutput(const LaunchRequest& request, std::string text) {
    (void)request;
    return text;
  }
};

struct LocalOptions {
  // The folder of the workspaces, made private to the user (0700, ours, no
  // link). Blank: "brindell-codeexec" in $XDG_RUNTIME_DIR when that is a
  // private folder, else "codeexec" in data_dir.
  std::filesystem::path workspace_root;
  // The program's data folder; without it and without a usable
  // $XDG_RUNTIME_DIR no workspace can be made.
  std::filesystem::path data_dir;
  CodeBlockDelimiter delimiter;
  std::chrono::milliseconds default_timeout{300000};
  ResourceLimits limits;
  // Every program starts through it when set (code blocks too), and the
  // engine then describes itself as isolated; none: programs run as our
  // children with the environment their ProgramSpec describes.
  std::shared_ptr<ProgramLauncher> launcher;
};

// The executor that runs everything on this machine, in workspace folders
// below its root, each made by mkdtemp under a name that starts with its
// id. Code blocks of "python" ("py", "python3") and "bash" ("sh", "shell")
// run with a clean environment.
std::shared_ptr<CodeExecutor> NewLocalExecutor(LocalOptions options = {});

// Splits a command line into an argument vector the way a POSIX shell
// splits words (blanks separate, single and double quotes group,
// backslashes escape), without expanding anything: no variables, globs,
// pipes or redirections. An unfinished quote or escape is an error.
base::Result<std::vector<std::string>> SplitCommand(std::string_view line);

}  // namespace brindell::agent::codeexec
