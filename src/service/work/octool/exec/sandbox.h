// The sandbox model-issued commands run in: bubblewrap with its own user,
// mount, PID and network namespaces, no capabilities, only the harmless
// variables of our environment, ended with this program. The file system is
// read-only but for the workspace, a private /tmp and /dev/shm and package
// caches of the sandbox's own in the data folder (the owner's caches stay
// read-only, existing or not: their contents run later); /dev is
// bubblewrap's minimal one. This program's own folders, the keyring sockets
// and the credential paths are hidden, the stores the program keeps (the list
// of stores, base/stores.h) are hidden again wherever a workspace lies over
// them, and of the data folder only the skill socket is
// reachable, at a fixed path. The shell start-up files and autostart folders
// cannot be changed or created. The network goes out through pasta, never
// to this machine's loopback, or there is none. A check of the shell line
// cannot hold against shell spelling; the mounts hold whatever the line
// says. Where bubblewrap or namespaces are missing, commands run unwrapped
// (with the same clean environment) and the sandbox says why, so the command
// tools can report a best-effort policy.
#pragma once

#include "service/work/octool/exec/request.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::octool {

inline constexpr std::string_view kBubblewrapPath = "/usr/bin/bwrap";
inline constexpr std::string_view kPastaPath = "/usr/bin/pasta";

// A program, the arguments after its name and the environment it starts with.
struct commandLine {
  std::filesystem::path executable;
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // nullopt: the one the caller gives
  // The program is the sandbox: its PID namespace ends everything the
  // command starts once the program is killed (see platform::StartOptions).
  bool contained = false;
};

// Where the skill socket of this program is bound inside the sandbox (in
// bubblewrap's own /dev, the one place made fresh for every command);
// commands are told so in BRINDELL_SKILL_SOCKET, which the `skill` client reads.
inline constexpr std::string_view kSandboxSkillSocketPath = "/dev/brindell/skill.sock";
// The folder of the sandbox's own package caches in this program's data
// folder; the variables that point each tool's cache there.
inline constexpr std::string_view kSandboxCacheFolder = "sandbox-cache";

// The real paths the sandbox covers: folders get an empty read-only tmpfs,
// files a read-only /dev/null, read-only ones are bound over themselves.
struct sandboxPaths {
  std::vector<std::string> hiddenDirs;
  std::vector<std::string> hiddenFiles;
  std::vector<std::string> readOnly;
  std::vector<std::string> writable;  // bound writable over the read-only tree
  // Start-up folders and owner's caches that do not exist but whose parent
  // is writable inside: an empty read-only folder stands there so nothing
  // can be created.
  std::vector<std::string> blockedDirs;
  // The sandbox's own package caches (also in writable), or "" without a
  // data folder to hold them.
  std::string ownCaches;
  // This program's skill socket, bound read-only at kSandboxSkillSocketPath;
  // "" when it is not listening.
  std::string skillSocket;
};

// The protected paths under each home folder, and the outside agent runtime's
// files that env names, as they exist now: links resolved, missing ones left
// out (there is nothing to read in them), each path once.
sandboxPaths protectedSandboxPaths(const std::vector<std::string>& homes, const EnvMap& env);

// How the sandbox's processes reach the network.
enum class sandboxNetwork {
  kNone,   // a network namespace of their own with loopback only
  kPasta,  // pasta's namespace: outbound connections, no way to our loopback
};

// The namespaces bubblewrap makes, as detected.
struct sandboxMode {
  bool userNamespace = true;  // false: uid 0 with every capability dropped
  sandboxNetwork network = sandboxNetwork::kNone;
  std::string networkNote;  // why there is no network, when kNone
};

// bwrap's arguments that cover paths and then run program with args in
// workdir (empty: ours) with exactly the entries of env.
std::vector<std::string> bubblewrapArgs(const sandboxPaths& paths, const sandboxMode& mode,
                                        const std::vector<std::string>& env, const std::string& workdir,
                                        const std::filesystem::path& program, const std::vector<std::string>& args);

// What the caller knows of this program's folders and the programs to use.
struct sandboxOptions {
  std::filesystem::path bwrap = std::string(kBubblewrapPath);
  std::filesystem::path pasta = std::string(kPastaPath);  // a missing one means no network
  // This program's data, cache and runtime folders: hidden inside, and the
  // stores the program keeps in them hidden again where a workspace lies
  // over them.
  std::vector<std::string> privateFolders;
  // This program's data folder, which holds the sandbox's own caches and the
  // skill socket; empty: the default one of the home folder.
  std::string dataFolder;
};

class commandSandbox {
 public:
  // Probes bwrap (and pasta) at their absolute paths by running them in the
  // forms commands use, the fullest that works here.
  static std::shared_ptr<const commandSandbox> Detect(sandboxOptions options);
  static std::shared_ptr<const commandSandbox> Detect(std::filesystem::path bwrap = std::string(kBubblewrapPath));

  // True when commands run inside bubblewrap.
  bool enforced() const { return reason_.empty(); }
  // Why commands run without it; empty when enforced.
  const std::string& unavailableReason() const { return reason_; }
  // What is enforced when it is.
  const sandboxMode& mode() const { return mode_; }
  // The text the command tools add to their results when the sandbox is
  // missing or weaker than its full form; empty otherwise.
  std::string bestEffortNote() const;

  // What commands see of the file system with workspace writable (our
  // current folder when empty): the paths hidden, read-only and writable at
  // this moment, as Wrap mounts them. Computed whether or not bubblewrap is
  // enforced, so that code reading files for a model can apply the same view.
  // toolEnv is the toolchain environment this program sets (never the
  // model's): its PATH folders stay readable where they lie in this
  // program's hidden folders, and its own-folder entries writable.
  sandboxPaths View(const std::string& workspace, const EnvMap& toolEnv = {}) const;

  // The program, arguments and environment that run program with args and
  // env (nullopt: inheritedEnvEntries()) in workdir with workspace writable:
  // inside bubblewrap over View(workspace, toolEnv) when enforced, with the
  // package cache variables pointing at the sandbox's own caches and
  // BRINDELL_SKILL_SOCKET at the bound socket; else run as they are, never
  // with more of our environment than env.

  commandLine Wrap(const std::filesystem::path& program, std::vector<std::string> args,
                   const std::optional<std::vector<std::string>>& env = std::nullopt, const std::string& workdir = "",
                   const std::string& workspace = "", const EnvMap& toolEnv = {}) const;

  commandSandbox(sandboxOptions options, std::string reason, sandboxMode mode = {})
      : options_(std::move(options)), reason_(std::move(reason)), mode_(std::move(mode)) {}

 private:
  sandboxOptions options_;
  std::string reason_;
  sandboxMode mode_;
};

// In Wrap's toolEnv, names starting so carry a folder this program gave the
// command to write into; they are never set in the command's environment.
inline constexpr std::string_view kOwnFolderEnvPrefix = "\x01own-folder-";
// Names starting so carry a file of ours the command may only read.
inline constexpr std::string_view kOwnReadOnlyEnvPrefix = "\x01own-read-only-";

// The home folders whose protected paths are covered: $HOME and the
// account's home folder, each once.
std::vector<std::string> sandboxHomeFolders();

// True iff a command inherits this variable of this program's environment:
// the harmless ones (PATH, HOME, USER, LOGNAME, LANG, LANGUAGE, LC_*, TERM,
// TZ, SHELL, TMPDIR) and BRINDELL_EXE, the executable the skills call. Tokens
// and keys the program was started with never reach a command.
bool isInheritedEnvName(std::string_view name);
// The entries of this program's environment a command inherits.
std::vector<std::string> inheritedEnvEntries();

// The variables the sandbox sets for a command over whatever it was given:
// each tool's package cache in paths.ownCaches, and the skill socket's
// fixed path when paths.skillSocket is bound.
EnvMap sandboxCommandEnv(const sandboxPaths& paths);

// Variables a model may not set for a command: they make the shell, the
// loader or an interpreter run code of the model's choosing before the
// command itself.
bool isRefusedModelEnvName(std::string_view name);

}  // namespace brindell::service::work::octool
