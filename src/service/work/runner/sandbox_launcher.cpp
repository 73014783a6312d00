#include "service/work/runner/sandbox_launcher.h"

#include "base/text/text.h"
#include "service/work/octool/exec/manager.h"
#include "service/work/octool/exec/shell.h"

#include <utility>

namespace brindell::service::work {

namespace {

namespace codeexec = agent::codeexec;

// What the sandbox may take as this program's own from the variables a
// program was given: every one but those the model chose (a variable naming
// a tool cache or PATH folder opens that folder inside the sandbox), and
// never an own-folder entry, which only we hand out.
octool::EnvMap OwnEntries(const codeexec::ProgramSpec& spec) {
  octool::EnvMap own;
  for (const auto& [name, value] : spec.env) {
    if (base::HasPrefix(name, octool::kOwnFolderEnvPrefix) || base::HasPrefix(name, octool::kOwnReadOnlyEnvPrefix)) {
      continue;
    }
    if (auto it = spec.caller_env.find(name); it != spec.caller_env.end() && it->second == value) continue;
    own[name] = value;
  }
  return own;
}

class sandboxProgramLauncher final : public codeexec::ProgramLauncher {
 public:
  explicit sandboxProgramLauncher(sandboxLauncherOptions o) : o_(std::move(o)) {}

  bool Isolated() const override { return o_.sandbox && o_.sandbox->enforced(); }

  base::Result<std::map<std::string, std::string>> Environment(const base::Context&,
                                                              const codeexec::ProgramSpec& spec) override {
    if (auto st = Usable(); !st) return tl::unexpected(st.error());
    if (auto st = CheckCallerEnv(spec.caller_env); !st) return tl::unexpected(st.error());
    // Exactly what a command of exec_command gets with these variables.
    auto entries = octool::mergedEnv(BaseEnv(), spec.env, UnsetEnv());
    // Never this program's own environment in its place.
    if (!entries) return tl::unexpected(base::Error("the program's environment could not be made"));
    std::vector<std::string_view> views(entries->begin(), entries->end());
    return octool::envListToMap(views);
  }

  base::Result<codeexec::LaunchCommand> Launch(const base::Context& ctx, const codeexec::LaunchRequest& r) override {
    if (auto st = Usable(); !st) return tl::unexpected(st.error());
    if (o_.policy) {
      if (auto st = o_.policy(ctx, Request(r)); !st) return tl::unexpected(st.error());
    }
    octool::EnvMap tool_env = BaseEnv();
    if (r.spec != nullptr) {
      for (auto& [name, value] : OwnEntries(*r.spec)) tool_env[name] = std::move(value);
    }
    // A skill's prepared environment lies in our data folder: readable
    // inside, as the folders of its PATH are, never writable.
    if (auto venv = tool_env.find("VIRTUAL_ENV"); venv != tool_env.end() && !base::IsBlank(venv->second)) {
      std::string& path = tool_env["PATH"];
      path = path.empty() ? venv->second : path + ":" + venv->second;
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : r.env) env.push_back(name + "=" + value);
    // The run's workspace is the one folder the program may write, even
    // where it lies in our hidden runtime or data folder.
    octool::commandLine line =
        o_.sandbox->Wrap(r.program, r.args, env, r.cwd.string(), r.workspace.string(), tool_env);
    return codeexec::LaunchCommand{
        .executable = std::move(line.executable), .args = std::move(line.args), .env = line.env ? *line.env : env};
  }

  std::string FilterOutput(const codeexec::LaunchRequest& r, std::string text) override {
    if (!o_.redactor || text.empty()) return text;
    return o_.redactor(Request(r), text);
  }

 private:
  base::Status Usable() const {
    if (!o_.sandbox) return base::Err("programs cannot run here: there is no command sandbox");
    if (!o_.sandbox->enforced()) {
      return base::Err("programs cannot run here: {}", o_.sandbox->unavailableReason());
    }
    return base::Ok();
  }

  // The model's variables pass the checks exec_command's do.
  static base::Status CheckCallerEnv(const std::map<std::string, std::string>& env) {
    if (env.size() > octool::kMaxModelEnvVars) {
      return base::Err("too many variables ({}, at most {})", env.size(), octool::kMaxModelEnvVars);
    }
    std::size_t bytes = 0;
    for (const auto& [name, value] : env) {
      if (name.empty() || name.find_first_of(std::string_view("=\0\x01", 3)) != std::string::npos ||
          value.find('\0') != std::string::npos) {
        return base::Err("invalid variable name {}", base::Quote(name));
      }
      if (octool::isRefusedModelEnvName(name)) {
        return base::Err("blocked by safety policy: the variable {} may not be set for a program", name);
      }
      bytes += name.size() + value.size();
    }
    if (bytes > octool::kMaxModelEnvBytes) {
      return base::Err("the variables are too large ({} bytes, at most {})", bytes, octool::kMaxModelEnvBytes);
    }
    return base::Ok();
  }

  // The program as the deny list and the redactor see a command.
  static octool::CommandRequest Request(const codeexec::LaunchRequest& r) {
    octool::CommandRequest req;
    std::vector<std::string> words;
    words.push_back(r.spec != nullptr ? std::string(base::TrimSpace(r.spec->command)) : r.program.string());
    words.insert(words.end(), r.args.begin(), r.args.end());
    req.Command = base::TrimmedCopy(base::Join(words, " "));
    req.Workdir = r.cwd.string();
    req.Env = octool::EnvMap(r.env.begin(), r.env.end());
    return req;
  }

  octool::EnvMap BaseEnv() const {
    octool::EnvMap out;
    if (!o_.baseEnv) return out;
    for (auto& [name, value] : o_.baseEnv()) {
      if (!base::IsBlank(name)) out[name] = value;
    }
    return out;
  }
  std::vector<std::string> UnsetEnv() const { return o_.unsetEnv ? o_.unsetEnv() : std::vector<std::string>{}; }

  const sandboxLauncherOptions o_;
};

}  // namespace

std::shared_ptr<codeexec::ProgramLauncher> newSandboxProgramLauncher(sandboxLauncherOptions options) {
  return std::make_shared<sandboxProgramLauncher>(std::move(options));
}

}  // namespace brindell::service::work
