// The local executor: workspaces are folders below one private root,
// staging copies folders into them, and programs run as our children, or
// through the launcher (a sandbox) when one is given.
#include "agent/codeexec/codeexec.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/fs/folders.h"
#include "platform/process/process.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

extern char** environ;

namespace brindell::agent::codeexec {

namespace fs = std::filesystem;

namespace {

// Used when the program's environment has no PATH entry, both for finding the executable and as
// the PATH the program sees.
constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

// True iff p, already lexically normal, lies inside (or is) root.
bool Inside(const fs::path& root, const fs::path& p) {
  fs::path rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Joins rel to the workspace and normalizes before checking, so "a/../b" is accepted as b while
// "a/../.." is refused. An empty rel or "." names the workspace's top, which callers that must not
// touch the top have to rule out themselves.
base::Result<fs::path> InWorkspace(const Workspace& ws, const std::string& rel) {
  fs::path r(rel);
  if (r.is_absolute()) return base::Err("path {} is not relative to the workspace", base::Quote(rel));
  fs::path p = (ws.path / r).lexically_normal();
  if (!Inside(ws.path.lexically_normal(), p)) return base::Err("path {} leaves the workspace", base::Quote(rel));
  return p;
}

// name found on the PATH text, like the shell's lookup.
base::Result<fs::path> LookPathIn(const std::string& name, const std::string& path) {
  for (const auto& dir : base::Split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // relative entries would depend on the folder we run in
    fs::path cand = fs::path(dir) / name;
    // The folder test is needed because X_OK on a folder means it may be entered, so a folder with
    // the command's name would otherwise be chosen.
    if (::access(cand.c_str(), X_OK) == 0 && !fs::is_directory(cand)) return cand;
  }
  return base::Err("executable {} not found on PATH", base::Quote(name));
}

// Workspaces live in a root that only this user may enter, each under a
// name mkdtemp picks, so that nobody can guess a workspace's folder, plant
// one ahead of us or read what a program leaves there.
class LocalManager : public WorkspaceManager {
 public:
  explicit LocalManager(fs::path root) : root_(std::move(root)) {}

  base::Result<Workspace> CreateWorkspace(const base::Context&, const std::string& id) override {
    std::string name(base::TrimSpace(id));
    // "." and ".." consist of permitted characters and would pass the loop below, so they are
    // refused by name. The slash is not a permitted character, which keeps an id to a single path
    // component.
    bool ok = !name.empty() && name != "." && name != "..";
    for (char c : name) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
    }
    if (!ok) return base::Err("invalid workspace id {}", base::Quote(id));
    if (root_.empty()) {
      return base::Err("no private folder for code workspaces: XDG_RUNTIME_DIR is not usable and no data folder is set");
    }
    // Held across lookup, mkdtemp and insertion; otherwise two callers with the same new id could
    // each make a folder and receive different workspaces.
    std::lock_guard lock(mu_);
    if (auto st = platform::MakePrivateFolder(root_); !st) return base::WrapErr(st.error(), "workspace root: {}");
    if (auto it = workspaces_.find(name); it != workspaces_.end()) {
      // A remembered folder may have been removed or changed since the last call. It is handed out
      // again only while it still passes the private-folder check; otherwise the entry is
      // forgotten and a new folder is made below.
      if (platform::IsPrivateFolder(it->second)) return Workspace{.id = name, .path = it->second};
      workspaces_.erase(it);
    }
    std::string pattern = (root_ / (name + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in the buffer itself, so afterwards pattern holds the real
    // path, such as run-1-a8Kd2Z for the id run-1.
    if (::mkdtemp(pattern.data()) == nullptr) return base::Err(base::ErrnoError("mkdtemp " + pattern, errno));
    workspaces_[name] = pattern;
    return Workspace{.id = name, .path = pattern};
  }

  base::Status Cleanup(const base::Context&, const Workspace& ws) override {
    fs::path p = ws.path.lexically_normal();
    // Checked before anything is deleted: the path must lie below the root, and the root itself
    // (relative path ".") is refused because removing it would take every workspace with it.
    if (!Inside(root_.lexically_normal(), p) || p.lexically_relative(root_.lexically_normal()) == ".") {
      return base::Err("workspace {} is not one of ours", base::Quote(ws.path.string()));
    }
    std::lock_guard lock(mu_);
    std::error_code ec;
    fs::remove_all(ws.path, ec);
    if (ec) return base::Err("remove workspace {}: {}", base::Quote(ws.path.string()), ec.message());
    for (auto it = workspaces_.begin(); it != workspaces_.end(); ++it) {
      // Looked up by path rather than by ws.id, since the path is what was just removed. Dropping
      // the entry makes the next CreateWorkspace for that id start with a new folder.
      if (it->second.lexically_normal() == p) {
        workspaces_.erase(it);
        break;
      }
    }
    return base::Ok();
  }

 private:
  const fs::path root_;
  std::mutex mu_;  // guards workspaces_ and the making of folders
  std::map<std::string, fs::path> workspaces_;  // by id
};

class LocalFS : public WorkspaceFS {
 public:
  base::Status StageDirectory(const base::Context&, const Workspace& ws, const fs::path& src, const std::string& rel,
                              const StageOptions& options) override {
    std::error_code ec;
    if (!fs::is_directory(src, ec)) return base::Err("stage {}: not a folder", base::Quote(src.string()));
    auto dest = InWorkspace(ws, rel);
    if (!dest) return tl::unexpected(dest.error());
    // rel values such as "." or "a/.." pass InWorkspace but name the top, and the remove_all below
    // would then empty the whole workspace.
    if (dest->lexically_relative(ws.path.lexically_normal()) == ".") {
      return base::Err("stage {}: cannot replace the workspace", base::Quote(rel));
    }
    // Removing first makes this a replacement and not a merge: files left by an earlier run do not
    // survive. A destination that does not exist yet is no error here.
    fs::remove_all(*dest, ec);
    if (ec) return base::Err("stage {}: {}", base::Quote(rel), ec.message());
    // The recursive copy creates the destination folder but not its missing parents, so for
    // "skills/demo" the folder skills has to exist first.
    if (auto st = base::MakeDirs(dest->parent_path(), 0750); !st) return st;
    // Links are copied as links: a link inside the skill stays a link in the copy.
    fs::copy(src, *dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return base::Err("stage {} at {}: {}", base::Quote(src.string()), base::Quote(rel), ec.message());
    if (options.read_only) {
      for (fs::recursive_directory_iterator it(*dest, ec), end; !ec && it != end; it.increment(ec)) {
        // Changing permissions follows links, so without this skip the mode of a link's target,
        // possibly outside the copy, would be changed.
        if (it->is_symlink()) continue;
        fs::permissions(it->path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, ec);
      }
    }
    return base::Ok();
  }
};

// Prepares a program in a fixed order: working folder, environment, executable, then the optional
// launcher. Each step uses the one before, since a relative command needs the folder and a bare
// name needs the environment's PATH. An error in any of them returns before a process is started.
class LocalRunner : public ProgramRunner {
 public:
  LocalRunner(std::chrono::milliseconds default_timeout, ResourceLimits limits,
              std::shared_ptr<ProgramLauncher> launcher)
      : default_timeout_(default_timeout), limits_(limits), launcher_(std::move(launcher)) {}

  base::Result<ProgramResult> RunProgram(const base::Context& ctx, const Workspace& ws,
                                         const ProgramSpec& spec) override {
    std::string command(base::TrimSpace(spec.command));
    if (command.empty()) return base::Err("program command is empty");
    auto cwd = InWorkspace(ws, spec.cwd.empty() ? "." : spec.cwd);
    if (!cwd) return tl::unexpected(cwd.error());

    std::map<std::string, std::string> env;
    // With a launcher its answer is the environment: neither our own variables nor spec.env are
    // added here, so the launcher must carry over what it wants from the spec.
    if (launcher_) {
      auto made = launcher_->Environment(ctx, spec);
      if (!made) return tl::unexpected(made.error());
      env = std::move(*made);
    } else {
      if (!spec.clean_env) {
        for (char** e = environ; e && *e; ++e) {
          std::string_view entry(*e);
          auto eq = entry.find('=');
          if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
      }
      // Applied after the inherited variables so that the spec's value wins when a name occurs in
      // both.
      for (const auto& [k, v] : spec.env) env[k] = v;
    }
    if (!env.count("PATH")) env["PATH"] = kDefaultPath;

    fs::path exe;
    if (command.find('/') != std::string::npos) {
      // A command with a slash skips the PATH search. "./tool" with cwd "sub" becomes sub/tool
      // inside the workspace, and an absolute path is used as it stands.
      exe = fs::path(command).is_absolute() ? fs::path(command) : (*cwd / command).lexically_normal();
    } else {
      // Searches the PATH the program will get, which may differ from the one this process has.
      auto found = LookPathIn(command, env["PATH"]);
      if (!found) return tl::unexpected(found.error());
      exe = *found;
    }

    platform::CommandOptions opts;
    // Zero or negative means that no time-out was asked for. The output limit below falls back in
    // the same way, so neither can be switched off by passing zero.
    opts.timeout = spec.timeout.count() > 0 ? spec.timeout : default_timeout_;
    opts.dir = *cwd;
    opts.input = spec.stdin_data;
    opts.max_output_bytes = spec.limits.max_output_bytes > 0 ? spec.limits.max_output_bytes : limits_.max_output_bytes;
    fs::path start = exe;
    std::vector<std::string> args = spec.args;
    // Kept beyond the launch because FilterOutput needs the same request after the run; it also
    // tells later whether there is anything to filter. Its spec pointer refers to the caller's
    // argument and is valid only during this call.
    std::optional<LaunchRequest> launch;
    if (launcher_) {
      launch = LaunchRequest{.program = exe, .args = spec.args, .env = env, .cwd = *cwd, .workspace = ws.path,
                             .spec = &spec};
      auto line = launcher_->Launch(ctx, *launch);
      if (!line) return tl::unexpected(line.error());
      start = std::move(line->executable);
      args = std::move(line->args);
      opts.env = std::move(line->env);
    } else {
      std::vector<std::string> list;
      for (const auto& [k, v] : env) list.push_back(k + "=" + v);
      opts.env = std::move(list);
    }

    auto began = std::chrono::steady_clock::now();
    auto run = platform::RunCommand(ctx, start, args, opts);
    ProgramResult out;
    out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (!run) {
      // Only the program's own time-out becomes a result. When the caller's context has ended as
      // well, the error is passed on, so that a cancelled caller does not mistake it for a slow
      // program. exit_code keeps its default of -1 in the result.
      if (base::Is(run.error(), base::kDeadlineExceededCode) && !ctx.Done()) {
        out.timed_out = true;
        out.stderr_text = run.error().message();
        return out;
      }
      return tl::unexpected(run.error());
    }
    out.stdout_text = std::move(run->output);
    out.stderr_text = std::move(run->error_output);
    out.exit_code = run->status.code;
    if (launch) {
      out.stdout_text = launcher_->FilterOutput(*launch, std::move(out.stdout_text));
      out.stderr_text = launcher_->FilterOutput(*launch, std::move(out.stderr_text));
    }
    return out;
  }

 private:
  std::chrono::milliseconds default_timeout_;
  ResourceLimits limits_;
  std::shared_ptr<ProgramLauncher> launcher_;
};

// Bundles one manager, one file system and one runner, which share no state: the Workspace value
// passed between their calls is what connects them. The launcher is asked once, at construction,
// whether it isolates.
class LocalEngine : public Engine {
 public:
  explicit LocalEngine(const LocalOptions& o)
      : manager_(std::make_shared<LocalManager>(o.workspace_root)),
        fs_(std::make_shared<LocalFS>()),
        runner_(std::make_shared<LocalRunner>(o.default_timeout, o.limits, o.launcher)),
        isolated_(o.launcher && o.launcher->Isolated()) {}
  std::shared_ptr<WorkspaceManager> Manager() override { return manager_; }
  std::shared_ptr<WorkspaceFS> FS() override { return fs_; }
  std::shared_ptr<ProgramRunner> Runner() override { return runner_; }
  // Lists one name per interpreter; ExecuteCode also accepts aliases such as "py" and "sh".
  Capabilities Describe() const override { return {.isolated = isolated_, .languages = {"python", "bash"}}; }

 private:
  std::shared_ptr<LocalManager> manager_;
  std::shared_ptr<LocalFS> fs_;
  std::shared_ptr<LocalRunner> runner_;
  bool isolated_;
};

class LocalExecutor : public CodeExecutor, public EngineProvider {
 public:
  // engine_ is built from options_ and not from o, which has been moved from by then. This relies
  // on options_ being declared before engine_.
  explicit LocalExecutor(LocalOptions o) : options_(std::move(o)), engine_(std::make_shared<LocalEngine>(options_)) {}

  CodeBlockDelimiter Delimiter() const override { return options_.delimiter; }
  std::shared_ptr<Engine> GetEngine() override { return engine_; }

  base::Result<ExecutionResult> ExecuteCode(const base::Context& ctx, const ExecutionInput& input) override {
    // Shared by all executors of the process; together with the process id it gives each unnamed
    // run its own id, such as exec-4711-1 and then exec-4711-2.
    static std::atomic<int> counter{0};
    std::string id = input.execution_id.empty()
                         ? "exec-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)
                         : input.execution_id;
    auto ws = engine_->Manager()->CreateWorkspace(ctx, id);
    if (!ws) return tl::unexpected(ws.error());
    ExecutionResult result;
    for (std::size_t i = 0; i < input.blocks.size(); ++i) {
      const CodeBlock& b = input.blocks[i];
      std::string interpreter, ext;
      if (b.language == "python" || b.language == "py" || b.language == "python3") {
        interpreter = "python3";
        ext = ".py";
      } else if (b.language == "bash" || b.language == "sh" || b.language == "shell") {
        interpreter = "bash";
        ext = ".sh";
      } else {
        // An unknown or missing language becomes a line of output, not an error, so the remaining
        // blocks still run.
        result.output += fmt::format("unsupported language {}\n", base::Quote(b.language));
        continue;
      }
      // The number is the block's position in the input, with skipped blocks counted: bash, cobol,
      // sh gives code_0.sh and code_2.sh. A later run with the same execution id overwrites files
      // of the same name.
      std::string file = "code_" + std::to_string(i) + ext;
      if (auto st = base::WriteFileAtomic(ws->path / file, b.code, 0640); !st) return tl::unexpected(st.error());
      // The bare file name is enough because a blank cwd means the workspace's top, where the file
      // was just written.
      auto run = engine_->Runner()->RunProgram(
          ctx, *ws, ProgramSpec{.command = interpreter, .args = {file}, .clean_env = true});
      // A block that cannot be started ends the whole call with an error, and the output gathered
      // so far is not returned. A non-zero exit or a time-out lets the next block run.
      if (!run) return tl::unexpected(run.error());
      // Each block's standard output comes before its standard error, whatever order the program
      // wrote them in.
      result.output += run->stdout_text;
      result.output += run->stderr_text;
      if (run->timed_out) result.output += "\n(timed out)\n";
    }
    return result;
  }

 private:
  LocalOptions options_;
  std::shared_ptr<LocalEngine> engine_;
};

}  // namespace

// An explicit root wins over the runtime folder, and that over the data folder. With none of them
// the root stays blank: the executor is still created, and CreateWorkspace reports the error.
std::shared_ptr<CodeExecutor> NewLocalExecutor(LocalOptions options) {
  if (options.workspace_root.empty()) {
    if (fs::path run = platform::PrivateRuntimeDirFromEnv(); !run.empty()) {
      options.workspace_root = run / "brindell-codeexec";
    } else if (!options.data_dir.empty()) {
      options.workspace_root = options.data_dir / "codeexec";
    }
  }
  return std::make_shared<LocalExecutor>(std::move(options));
}

}  // namespace brindell::agent::codeexec
