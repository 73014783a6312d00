// The bubblewrap sandbox of model-issued commands.
#include "service/work/octool/exec/sandbox.h"

#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/policy.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;

// The protected fragments a shell reads at start-up: kept readable, since
// they are the user's settings rather than credentials, but never changed.
constexpr std::array<std::string_view, 6> kStartupFragments = {".bash_profile", ".bashrc",  ".profile",
                                                               ".zprofile",     ".zshenv",  ".zshrc"};

// The probe runs what every wrapped command needs; a failure names the cause.
constexpr std::chrono::seconds kProbeTimeout{10};
constexpr std::size_t kProbeOutputBytes = 300;

bool IsStartupFragment(std::string_view fragment) {
  return std::find(kStartupFragments.begin(), kStartupFragments.end(), fragment) != kStartupFragments.end();
}

// The real path of an existing path, or "" when there is none.
std::string RealPath(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return "";
  return real.string();
}

class PathSet {
 public:
  explicit PathSet(sandboxPaths& out) : out_(out) {}
  // Adds the real path of path as hidden, or as read-only when readOnly.
  void Add(const fs::path& path, bool readOnly) {
    std::string real = RealPath(path);
    // The root, or a home folder given as "/", is never covered whole.
    if (real.empty() || real == "/" || !seen_.insert(real).second) return;
    std::error_code ec;
    const bool dir = fs::is_directory(real, ec);
    if (readOnly) {
      out_.readOnly.push_back(real);
    } else if (dir) {
      out_.hiddenDirs.push_back(real);
    } else {
      out_.hiddenFiles.push_back(real);
    }
  }

 private:
  sandboxPaths& out_;
  std::set<std::string> seen_;
};

}  // namespace

bool isRefusedModelEnvName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"BASH_ENV", "ENV", "PROMPT_COMMAND", "LD_PRELOAD",
                                                             "LD_LIBRARY_PATH"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || base::HasPrefix(name, "BASH_FUNC_");
}

std::vector<std::string> sandboxHomeFolders() {
  std::vector<std::string> homes;
  auto add = [&](const char* h) {
    if (h == nullptr || *h == '\0') return;
    std::string home(h);
    if (std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(std::move(home));
  };
  add(getenv("HOME"));
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr) add(pw->pw_dir);
  return homes;
}

sandboxPaths protectedSandboxPaths(const std::vector<std::string>& homes, const EnvMap& env) {
  sandboxPaths out;
  PathSet set(out);
  for (const std::string& home : homes) {
    if (base::IsBlank(home)) continue;
    for (std::string fragment : protectedPathFragments()) {
      if (base::HasSuffix(fragment, "/")) fragment.pop_back();
      set.Add(fs::path(home) / fragment, IsStartupFragment(fragment));
    }
  }
  if (auto it = env.find(std::string(kProtectedEnvFileVar)); it != env.end() && !base::IsBlank(it->second)) {
    set.Add(base::TrimmedCopy(it->second), false);
  }
  if (auto it = env.find(std::string(kProtectedStateDirVar)); it != env.end() && !base::IsBlank(it->second)) {
    const fs::path state = base::TrimmedCopy(it->second);
    set.Add(state / "runtime" / "env.sh", false);
    set.Add(state / "git-credentials", false);
  }
  return out;
}

std::vector<std::string> bubblewrapArgs(const sandboxPaths& paths, const fs::path& program,
                                        const std::vector<std::string>& args) {
  // The whole tree as it is, devices included (terminals, /dev/null), then a
  // /proc of the new PID namespace: the old one would lead through
  // /proc/<pid>/root into this program's unhidden view.
  std::vector<std::string> out = {"--die-with-parent", "--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc"};
  for (const auto& p : paths.readOnly) out.insert(out.end(), {"--ro-bind", p, p});
  for (const auto& p : paths.hiddenDirs) out.insert(out.end(), {"--tmpfs", p, "--remount-ro", p});
  for (const auto& p : paths.hiddenFiles) out.insert(out.end(), {"--ro-bind", "/dev/null", p});
  out.push_back("--");
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::shared_ptr<const commandSandbox> commandSandbox::Detect(fs::path bwrap) {
  if (!bwrap.is_absolute() || access(bwrap.c_str(), X_OK) != 0) {
    return std::make_shared<commandSandbox>(bwrap, fmt::format("bubblewrap is not installed ({})", bwrap.string()));
  }
  sandboxPaths probe;
  probe.hiddenDirs.push_back(fs::temp_directory_path().string());
  platform::CommandOptions options;
  options.timeout = kProbeTimeout;
  options.combine_output = true;
  base::Result<platform::CommandResult> result = base::Err("not run");
  try {
    result = platform::RunCommand(base::Context(), bwrap, bubblewrapArgs(probe, "/bin/sh", {"-c", "true"}), options);
  } catch (const std::system_error& e) {
    result = base::Err("{}", e.what());
  }
  if (!result) {
    return std::make_shared<commandSandbox>(bwrap, fmt::format("bubblewrap did not run: {}", result.error().message()));
  }
  if (!result->status.Success()) {
    std::string said = base::TrimmedCopy(result->output.substr(0, kProbeOutputBytes));
    return std::make_shared<commandSandbox>(
        bwrap, fmt::format("bubblewrap cannot create its namespaces here ({}{}{})", result->status.String(),
                           said.empty() ? "" : ": ", said));
  }
  return std::make_shared<commandSandbox>(bwrap, "");
}

std::string commandSandbox::bestEffortNote() const {
  if (enforced()) return "";
  return "best effort: commands run without the sandbox (" + reason_ +
         "), so only the command policy's deny list guards protected files";
}

commandLine commandSandbox::Wrap(const fs::path& program, std::vector<std::string> args) const {
  if (!enforced()) return {program, std::move(args)};
  std::vector<std::string> homes = sandboxHomeFolders();
  EnvMap own;
  for (auto name : {kProtectedEnvFileVar, kProtectedStateDirVar}) {
    if (const char* v = getenv(std::string(name).c_str())) own[std::string(name)] = v;
  }
  return {bwrap_, bubblewrapArgs(protectedSandboxPaths(homes, own), program, args)};
}

}  // namespace brindell::service::work::octool
