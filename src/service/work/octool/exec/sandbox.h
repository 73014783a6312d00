// The sandbox model-issued commands run in: bubblewrap with its own mount and
// PID namespaces, ended with this program, where the protected credential
// paths are hidden and the shell start-up files are read-only while the rest
// of the user's files stay as they are. A check of the shell line cannot hold
// against shell spelling; the mounts hold whatever the line says. Where
// bubblewrap or namespaces are missing, commands run unwrapped and the
// sandbox says why, so the command tools can report a best-effort policy.
#pragma once

#include "service/work/octool/exec/request.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::octool {

inline constexpr std::string_view kBubblewrapPath = "/usr/bin/bwrap";

// A program and the arguments after its name.
struct commandLine {
  std::filesystem::path executable;
  std::vector<std::string> args;
};

// The real paths the sandbox covers: folders get an empty read-only tmpfs,
// files a read-only /dev/null, read-only ones are bound over themselves.
struct sandboxPaths {
  std::vector<std::string> hiddenDirs;
  std::vector<std::string> hiddenFiles;
  std::vector<std::string> readOnly;
};

// The protected paths under each home folder, and the outside agent runtime's
// files that env names, as they exist now: links resolved, missing ones left
// out (there is nothing to read in them), each path once.
sandboxPaths protectedSandboxPaths(const std::vector<std::string>& homes, const EnvMap& env);

// bwrap's arguments that cover paths and then run program with args.
std::vector<std::string> bubblewrapArgs(const sandboxPaths& paths, const std::filesystem::path& program,
                                        const std::vector<std::string>& args);

class commandSandbox {
 public:
  // Probes bwrap at its absolute path by running it in the form commands use.
  static std::shared_ptr<const commandSandbox> Detect(std::filesystem::path bwrap = std::string(kBubblewrapPath));

  // True when commands run inside bubblewrap.
  bool enforced() const { return reason_.empty(); }
  // Why commands run without it; empty when enforced.
  const std::string& unavailableReason() const { return reason_; }
  // The text the command tools add to their results when not enforced.
  std::string bestEffortNote() const;

  // The program and arguments that run program with args: inside bubblewrap
  // over the protected paths of this moment when enforced, else unchanged.
  commandLine Wrap(const std::filesystem::path& program, std::vector<std::string> args) const;

  commandSandbox(std::filesystem::path bwrap, std::string reason) : bwrap_(std::move(bwrap)), reason_(std::move(reason)) {}

 private:
  std::filesystem::path bwrap_;
  std::string reason_;
};

// The home folders whose protected paths are covered: $HOME and the
// account's home folder, each once.
std::vector<std::string> sandboxHomeFolders();

// Variables a model may not set for a command: they make the shell or the
// loader run code of the model's choosing before the command itself.
bool isRefusedModelEnvName(std::string_view name);

}  // namespace brindell::service::work::octool
