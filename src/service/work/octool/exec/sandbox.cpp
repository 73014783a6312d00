// The bubblewrap sandbox of model-issued commands.
#include "service/work/octool/exec/sandbox.h"

#include "base/stores.h"
#include "base/text/text.h"
#include "config/paths.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/policy.h"
#include "skillcontrol/server.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

extern char** environ;

namespace brindell::service::work::octool {

namespace {

namespace fs = std::filesystem;

// The start-up files and autostart folders: what a shell, a desktop session
// or the user's service manager runs later, outside the sandbox. Kept
// readable, since they are the user's settings rather than credentials, but
// never changed or created.
constexpr std::array<std::string_view, 14> kStartupFiles = {
    ".bash_profile", ".bash_login", ".bash_logout", ".bashrc",      ".profile",    ".zprofile",        ".zshenv",
    ".zshrc",        ".zlogin",     ".xprofile",    ".xsessionrc",  ".xinitrc",    ".pam_environment", ".inputrc"};
constexpr std::array<std::string_view, 4> kStartupDirs = {".config/autostart", ".config/systemd",
                                                          ".config/environment.d", ".config/fish"};
// Credentials and histories beyond the deny list's fragments: hidden whole.
constexpr std::array<std::string_view, 15> kCredentialPaths = {
    ".gnupg",        ".aws",                  ".azure",         ".config/gh",        ".local/share/keyrings",
    ".password-store", ".mozilla",             ".config/chromium", ".config/google-chrome", ".bash_history",
    ".zsh_history",  ".python_history",       ".node_repl_history", ".psql_history",   ".mysql_history"};
// The owner's package caches: what lies there is built, linked or run by the
// owner's next install or build outside the sandbox, so they stay read-only
// even inside a writable workspace, and one that is not there yet cannot be
// made there; commands get caches of their own.
constexpr std::array<std::string_view, 9> kOwnerCaches = {".cache/pip",  ".cache/uv",       ".npm",
                                                          ".cache/pnpm", ".local/share/pnpm/store",
                                                          ".cargo/registry", ".cargo/git",  ".cache/go-build",
                                                          "go/pkg/mod"};

// Each tool's cache variable and its folder in the sandbox's own caches.
struct CacheVar {
  std::string_view name;
  std::string_view folder;
};
constexpr std::array<CacheVar, 10> kSandboxCacheVars = {{{"PIP_CACHE_DIR", "pip"},
                                                         {"UV_CACHE_DIR", "uv"},
                                                         {"npm_config_cache", "npm"},
                                                         {"NPM_CONFIG_CACHE", "npm"},
                                                         {"npm_config_store_dir", "pnpm-store"},
                                                         {"YARN_CACHE_FOLDER", "yarn"},
                                                         {"GOCACHE", "go-build"},
                                                         {"GOMODCACHE", "go-mod"},
                                                         {"CARGO_HOME", "cargo"},
                                                         {"XDG_CACHE_HOME", "xdg"}}};

// Folders an install or import works in for a moment: "<prefix>XXXXXX".
constexpr std::array<std::string_view, 2> kWorkStoreTempPrefixes = {"marrowick-install-", "skill-import-"};

// Where this program keeps its stores below one of its folders, from the
// list of stores: the work agent's store folder, what the data folder holds
// at its top (the secrets file's folder, the gateway's and the persona
// console's state with their credentials, the databases, the settings), and
// the work stores where earlier builds kept them, in <folder>/work (also the
// default workspace) with its state folder. A workspace set inside one of
// them is not made writable, and one laid over them never shows them.
std::vector<std::string> StorePaths(const fs::path& folder) {
  namespace stores = base::stores;
  std::vector<std::string> out = {(folder / stores::kWorkStoreFolder).string()};
  const fs::path old_work = folder / stores::kOldWorkFolder;
  out.push_back((old_work / stores::kOldStateFolder).string());
  for (const stores::Store& store : stores::All()) {
    if (store.place == stores::Place::kWorkState) continue;  // in the state folders named above
    const fs::path at = store.place == stores::Place::kData ? folder : old_work;
    std::string top(stores::TopName(store));
    const bool whole = top == store.path;
    for (const std::string& name : stores::FileNames(store)) {
      // A store below a folder of its own hides with that folder.
      out.push_back((at / (whole ? name : top)).string());
      if (!whole) break;
    }
  }
  return out;
}

// The environment bwrap and pasta themselves start with.
const std::vector<std::string>& FixedLauncherEnv() {
  static const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return env;
}

// pasta: its own namespace with outbound TCP and UDP, nothing forwarded in
// either direction (-t/-u into it, -T/-U out to this machine's ports) and
// the gateway not mapped to our loopback.
const std::vector<std::string>& PastaArgs() {
  static const std::vector<std::string> args = {"--config-net", "--quiet", "--foreground", "--no-map-gw",
                                                "-t", "none", "-u", "none", "-T", "none", "-U", "none"};
  return args;
}

// The probe runs what every wrapped command needs; a failure names the cause.
constexpr std::chrono::seconds kProbeTimeout{10};
// pasta starts in a fraction of a second where it works; where it cannot set
// up its namespace it may spin instead of failing, and commands then go
// without a network rather than wait.
constexpr std::chrono::seconds kPastaProbeTimeout{3};
constexpr std::size_t kProbeOutputBytes = 300;

bool IsStartupFragment(std::string_view fragment) {
  return std::find(kStartupFiles.begin(), kStartupFiles.end(), fragment) != kStartupFiles.end();
}

// The real path of an existing path, or "" when there is none.
std::string RealPath(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return "";
  return real.string();
}

// True iff path is inside, or is, folder (both real, absolute paths).
bool IsWithin(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (base::HasPrefix(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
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

// One mount of the sandbox's tree.
enum class MountKind { kHideDir, kWritable, kReadOnly, kHideFile, kBlockDir };
struct Mount {
  std::string path;
  MountKind kind;
};

std::size_t Depth(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// The mounts in an order where each covers what it should: a folder before
// what lies in it (so a workspace inside the hidden data folder is bound
// into its empty tmpfs, and a credential folder inside the workspace is
// hidden again), and on one path a writable bind before what hides it.
std::vector<Mount> OrderedMounts(const sandboxPaths& paths) {
  std::vector<Mount> mounts;
  for (const auto& p : paths.hiddenDirs) mounts.push_back({p, MountKind::kHideDir});
  for (const auto& p : paths.writable) mounts.push_back({p, MountKind::kWritable});
  for (const auto& p : paths.readOnly) mounts.push_back({p, MountKind::kReadOnly});
  for (const auto& p : paths.hiddenFiles) mounts.push_back({p, MountKind::kHideFile});
  for (const auto& p : paths.blockedDirs) mounts.push_back({p, MountKind::kBlockDir});
  std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
    std::size_t da = Depth(a.path), db = Depth(b.path);
    if (da != db) return da < db;
    if (a.path != b.path) return a.path < b.path;
    return static_cast<int>(a.kind) < static_cast<int>(b.kind);
  });
  return mounts;
}

std::string PasswdHome() {
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// A writable folder may not be the root, a home folder or hold one: the
// start-up files there could then be created, and the home's own mounts would
// be undone by the bind over it.
bool MayBeWritable(const std::string& real, const std::vector<std::string>& real_homes) {
  if (real.empty() || real == "/") return false;
  return std::none_of(real_homes.begin(), real_homes.end(),
                      [&](const std::string& home) { return IsWithin(home, real); });
}

// The session bus socket named by a "unix:path=..." address, or "".
std::string BusSocketPath(const char* address) {
  if (address == nullptr) return "";
  std::string_view a(address);
  constexpr std::string_view kPrefix = "unix:path=";
  if (!base::HasPrefix(a, kPrefix)) return "";
  a.remove_prefix(kPrefix.size());
  return std::string(a.substr(0, a.find(',')));
}

// Runs the probe command line; "" when it worked, else what went wrong.
std::string Probe(const commandLine& line, std::chrono::seconds timeout) {
  platform::CommandOptions options;
  options.timeout = timeout;
  options.combine_output = true;
  options.env = line.env;
  base::Result<platform::CommandResult> result = base::Err("not run");
  try {
    result = platform::RunCommand(base::Context(), line.executable, line.args, options);
  } catch (const std::system_error& e) {
    result = base::Err("{}", e.what());
  }
  if (!result) return fmt::format("did not run: {}", result.error().message());
  if (result->status.Success()) return "";
  std::string said = base::TrimmedCopy(result->output.substr(0, kProbeOutputBytes));
  return fmt::format("{}{}{}", result->status.String(), said.empty() ? "" : ": ", said);
}

}  // namespace

bool isRefusedModelEnvName(std::string_view name) {
  static constexpr std::array<std::string_view, 25> kNames = {
      "BASH_ENV",    "ENV",         "PROMPT_COMMAND", "SHELLOPTS",    "BASHOPTS",      "PS4",
      "PS0",         "IFS",         "CDPATH",         "GLOBIGNORE",   "GCONV_PATH",    "GLIBC_TUNABLES",
      "LOCPATH",     "HOSTALIASES", "NODE_OPTIONS",   "PYTHONSTARTUP", "PYTHONPATH",   "PYTHONHOME",
      "PYTHONINSPECT", "PERL5OPT",  "PERL5LIB",       "RUBYOPT",      "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
      "ZDOTDIR"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || base::HasPrefix(name, "BASH_FUNC_") ||
         base::HasPrefix(name, "LD_");
}

bool isInheritedEnvName(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TERM", "TZ", "SHELL", "TMPDIR", "BRINDELL_EXE"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || base::HasPrefix(name, "LC_");
}

std::vector<std::string> inheritedEnvEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || !isInheritedEnvName(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  return out;
}

EnvMap sandboxCommandEnv(const sandboxPaths& paths) {
  EnvMap env;
  if (!paths.ownCaches.empty()) {
    for (const CacheVar& v : kSandboxCacheVars) {
      env[std::string(v.name)] = (fs::path(paths.ownCaches) / v.folder).string();
    }
  }
  if (!paths.skillSocket.empty()) {
    env[std::string(skillcontrol::kSkillSocketEnv)] = std::string(kSandboxSkillSocketPath);
  }
  return env;
}

std::vector<std::string> sandboxHomeFolders() {
  std::vector<std::string> homes;
  auto add = [&](const std::string& home) {
    if (home.empty()) return;
    if (std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(home);
  };
  if (const char* h = getenv("HOME")) add(h);
  add(PasswdHome());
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

std::vector<std::string> bubblewrapArgs(const sandboxPaths& paths, const sandboxMode& mode,
                                        const std::vector<std::string>& env, const std::string& workdir,
                                        const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> out = {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc",
                                  "--unshare-uts", "--unshare-cgroup-try"};
  if (mode.userNamespace) {
    // The owner's ids inside; a model that makes a user namespace of its own
    // would get capabilities over what it holds there.
    out.insert(out.end(), {"--unshare-user", "--disable-userns", "--uid", std::to_string(getuid()), "--gid",
                           std::to_string(getgid())});
  }
  // Without a user namespace uid 0 keeps none of root's powers either.
  out.insert(out.end(), {"--cap-drop", "ALL"});
  // pasta made the network namespace already.
  if (mode.network == sandboxNetwork::kNone) out.push_back("--unshare-net");
  // The whole tree read-only, a /dev of bubblewrap's with only the harmless
  // devices (no /dev/kvm, /dev/fuse or disks) and a /dev/shm of its own, a
  // /proc of the new PID namespace (the old one would lead through
  // /proc/<pid>/root into this program's view) and a /tmp of its own.
  out.insert(out.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--perms", "1777", "--tmpfs", "/dev/shm", "--proc",
                         "/proc", "--tmpfs", "/tmp"});
  // Of this program's data folder the skill socket alone, read-only so that
  // its mode cannot be changed; connecting needs no write.
  if (!paths.skillSocket.empty()) {
    out.insert(out.end(), {"--ro-bind", paths.skillSocket, std::string(kSandboxSkillSocketPath)});
  }
  std::vector<std::string> remount;
  for (const Mount& m : OrderedMounts(paths)) {
    switch (m.kind) {
      case MountKind::kHideDir:
      case MountKind::kBlockDir:
        // Read-only only after everything bound inside it is in place.
        out.insert(out.end(), {"--tmpfs", m.path});
        remount.push_back(m.path);
        break;
      case MountKind::kWritable:
        out.insert(out.end(), {"--bind", m.path, m.path});
        break;
      case MountKind::kReadOnly:
        out.insert(out.end(), {"--ro-bind", m.path, m.path});
        break;
      case MountKind::kHideFile:
        out.insert(out.end(), {"--ro-bind", "/dev/null", m.path});
        break;
    }
  }
  for (const auto& p : remount) out.insert(out.end(), {"--remount-ro", p});
  if (!workdir.empty()) out.insert(out.end(), {"--chdir", workdir});
  out.push_back("--clearenv");
  for (const std::string& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.insert(out.end(), {"--setenv", entry.substr(0, eq), entry.substr(eq + 1)});
  }
  out.push_back("--");
  out.push_back(program.string());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::shared_ptr<const commandSandbox> commandSandbox::Detect(fs::path bwrap) {
  sandboxOptions options;
  options.bwrap = std::move(bwrap);
  return Detect(std::move(options));
}

std::shared_ptr<const commandSandbox> commandSandbox::Detect(sandboxOptions options) {
  const fs::path& bwrap = options.bwrap;
  if (!bwrap.is_absolute() || access(bwrap.c_str(), X_OK) != 0) {
    return std::make_shared<commandSandbox>(options, fmt::format("bubblewrap is not installed ({})", bwrap.string()));
  }
  // The fullest form first: a user namespace, then pasta's network.
  std::vector<sandboxMode> forms;
  const bool pasta_installed = options.pasta.is_absolute() && access(options.pasta.c_str(), X_OK) == 0;
  // Run as root, pasta gives its powers up for nobody's through a user
  // namespace mapping; where root may not write that mapping (containers),
  // it spins at full speed instead of failing. A program run as root gives
  // its commands no network rather than pasta as root.
  const bool pasta = pasta_installed && getuid() != 0;
  if (pasta) forms.push_back({.userNamespace = true, .network = sandboxNetwork::kPasta});
  forms.push_back({.userNamespace = true, .network = sandboxNetwork::kNone});
  if (getuid() == 0) forms.push_back({.userNamespace = false, .network = sandboxNetwork::kNone});
  std::string pasta_failure, first_failure;
  for (sandboxMode& mode : forms) {
    commandSandbox candidate(options, "", mode);
    std::string failed = Probe(candidate.Wrap("/bin/sh", {"-c", "true"}, FixedLauncherEnv(), "/", ""),
                               mode.network == sandboxNetwork::kPasta ? kPastaProbeTimeout : kProbeTimeout);
    if (failed.empty()) {
      if (mode.network == sandboxNetwork::kNone) {
        if (pasta) {
          mode.networkNote = "pasta did not run here (" + pasta_failure + ")";
        } else if (pasta_installed) {
          mode.networkNote = "pasta is not used while the program runs as root";
        } else {
          mode.networkNote = "pasta is not installed (" + options.pasta.string() + ")";
        }
      }
      return std::make_shared<commandSandbox>(options, "", mode);
    }
    if (mode.network == sandboxNetwork::kPasta) {
      pasta_failure = failed;
    } else if (first_failure.empty()) {
      first_failure = failed;
    }
  }
  return std::make_shared<commandSandbox>(options,
                                          fmt::format("bubblewrap cannot create its namespaces here ({})", first_failure));
}

std::string commandSandbox::bestEffortNote() const {
  if (!enforced()) {
    return "best effort: commands run without the sandbox (" + reason_ +
           "), so only the command policy's deny list guards protected files";
  }
  std::vector<std::string> weaker;
  if (!mode_.userNamespace) weaker.push_back("no user namespace: commands run as uid 0 with every capability dropped");
  if (mode_.network == sandboxNetwork::kNone) weaker.push_back("commands have no network: " + mode_.networkNote);
  if (weaker.empty()) return "";
  return "sandboxed (" + base::Join(weaker, "; ") + ")";
}

sandboxPaths commandSandbox::View(const std::string& workspace, const EnvMap& toolEnv) const {
  std::vector<std::string> homes = sandboxHomeFolders();
  EnvMap own;
  for (auto name : {kProtectedEnvFileVar, kProtectedStateDirVar}) {
    if (const char* v = getenv(std::string(name).c_str())) own[std::string(name)] = v;
  }
  sandboxPaths paths = protectedSandboxPaths(homes, own);
  std::set<std::string> taken(paths.hiddenDirs.begin(), paths.hiddenDirs.end());
  taken.insert(paths.hiddenFiles.begin(), paths.hiddenFiles.end());
  taken.insert(paths.readOnly.begin(), paths.readOnly.end());
  auto add = [&](std::vector<std::string>& list, const std::string& real) {
    if (real.empty() || real == "/" || !taken.insert(real).second) return;
    list.push_back(real);
  };
  auto hide = [&](const fs::path& path) {
    std::string real = RealPath(path);
    std::error_code ec;
    add(fs::is_directory(real, ec) ? paths.hiddenDirs : paths.hiddenFiles, real);
  };
  std::vector<std::string> real_homes;
  for (const auto& home : homes) {
    if (std::string real = RealPath(home); !real.empty()) real_homes.push_back(real);
  }
  std::vector<std::string> private_folders;
  for (const auto& folder : options_.privateFolders) {
    std::string real = RealPath(folder);
    if (real.empty()) continue;
    private_folders.push_back(real);
    hide(real);
  }
  auto inside_private = [&](const std::string& real) {
    return std::any_of(private_folders.begin(), private_folders.end(),
                       [&](const std::string& f) { return real != f && IsWithin(real, f); });
  };
  // A folder of ours a command writes into: made if missing, writable where
  // it lies in a hidden folder.
  auto own_writable = [&](const fs::path& path) {
    const fs::path folder = path.lexically_normal();
    std::error_code mkdir_ec;
    if (folder.is_absolute() && inside_private(RealPath(folder.parent_path()))) {
      fs::create_directories(folder, mkdir_ec);
    }
    if (std::string real = RealPath(folder); inside_private(real)) paths.writable.push_back(real);
  };
  // The toolchains this program keeps in its folders, and the folders our
  // tools gave the command (the session's uploads).
  for (const auto& [name, value] : toolEnv) {
    if (name == "PATH") {
      for (std::string_view entry : base::Split(value, ":")) {
        std::string real = RealPath(std::string(entry));
        if (inside_private(real)) add(paths.readOnly, real);
      }
    } else if (name.rfind(kOwnFolderEnvPrefix, 0) == 0) {
      own_writable(value);
    } else if (name.rfind(kOwnReadOnlyEnvPrefix, 0) == 0) {
      if (std::string real = RealPath(value); inside_private(real) && fs::is_regular_file(real)) {
        add(paths.readOnly, real);
      }
    }
  }
  if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') hide(runtime);
  if (std::string bus = BusSocketPath(getenv("DBUS_SESSION_BUS_ADDRESS")); !bus.empty()) hide(bus);

  // Of the data folder: the sandbox's own caches, writable, and the skill
  // socket, bound at its fixed path.
  std::string data = options_.dataFolder;
  if (data.empty() && !real_homes.empty()) data = config::DefaultDataDirForHome(real_homes.front());
  if (std::string real_data = RealPath(data); !real_data.empty()) {
    const fs::path caches = fs::path(real_data) / kSandboxCacheFolder;
    std::error_code mkdir_ec;
    fs::create_directory(caches, mkdir_ec);
    fs::permissions(caches, fs::perms::owner_all, mkdir_ec);
    if (std::string real = RealPath(caches); !real.empty() && real != "/" && IsWithin(real, real_data)) {
      paths.ownCaches = real;
      paths.writable.push_back(real);
    }
    struct stat st {};
    // The sandbox's own socket, never the person's: a request through it is a
    // sandboxed caller's, and the server answers it as such.
    const std::string socket = skillcontrol::SandboxSkillSocketPath(real_data).string();
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) paths.skillSocket = socket;
  }
  // The executable the skills call, readable where it lies in a hidden folder.
  if (const char* exe = getenv("BRINDELL_EXE"); exe != nullptr && *exe == '/') {
    if (std::string real = RealPath(exe); inside_private(real) && fs::is_regular_file(real)) add(paths.readOnly, real);
  }

  // Where this program keeps its stores, in each of its folders.
  std::vector<std::string> stores;
  for (const auto& folder : private_folders) {
    const fs::path work = fs::path(folder) / base::stores::kOldWorkFolder;
    for (std::string& path : StorePaths(folder)) stores.push_back(std::move(path));
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (std::any_of(kWorkStoreTempPrefixes.begin(), kWorkStoreTempPrefixes.end(),
                      [&](std::string_view prefix) { return base::HasPrefix(name, prefix); })) {
        stores.push_back(it->path().string());
      }
    }
  }

  // The workspace (our current folder without one) is the writable part; one
  // that holds a home folder, is one of our folders or lies in a store stays
  // as it is (read-only, or hidden with the folder it lies in).
  std::error_code ec;
  std::string ws = RealPath(workspace.empty() ? fs::current_path(ec) : fs::path(workspace));
  const bool ws_ours = std::find(private_folders.begin(), private_folders.end(), ws) != private_folders.end() ||
                       std::any_of(stores.begin(), stores.end(), [&](const std::string& store) {
                         std::string real = RealPath(store);
                         return !real.empty() && IsWithin(ws, real);
                       });
  if (MayBeWritable(ws, real_homes) && !ws_ours) paths.writable.push_back(ws);
  // The stores a writable folder would show are hidden again in it. Our own
  // folders inside the workspace are hidden over it already: each deeper
  // mount comes after the workspace's.
  for (const auto& store : stores) {
    std::string real = RealPath(store);
    if (real.empty()) continue;
    const bool shown = std::any_of(paths.writable.begin(), paths.writable.end(), [&](const std::string& w) {
      if (w == real || !IsWithin(real, w)) return false;
      return std::none_of(private_folders.begin(), private_folders.end(),
                          [&](const std::string& f) { return f != w && IsWithin(f, w) && IsWithin(real, f); });
    });
    if (shown) hide(real);
  }
  for (const auto& home : real_homes) {
    for (auto fragment : kCredentialPaths) hide(fs::path(home) / fragment);
    for (auto fragment : kStartupFiles) add(paths.readOnly, RealPath(fs::path(home) / fragment));
    add(paths.readOnly, home);
  }
  // A start-up folder or an owner's cache that does not exist can be created
  // only where a writable folder holds the place it would have: an empty
  // read-only folder stands there instead.
  std::vector<std::string_view> kept_folders(kStartupDirs.begin(), kStartupDirs.end());
  kept_folders.insert(kept_folders.end(), kOwnerCaches.begin(), kOwnerCaches.end());
  for (const auto& home : real_homes) {
    for (auto fragment : kept_folders) {
      const fs::path dir = fs::path(home) / fragment;
      if (fs::exists(dir, ec)) {
        add(paths.readOnly, RealPath(dir));
        continue;
      }
      fs::path parent = dir.parent_path();
      while (!parent.empty() && parent != parent.root_path() && !fs::exists(parent, ec)) parent = parent.parent_path();
      std::string real_parent = RealPath(parent);
      const bool inside_writable = std::any_of(paths.writable.begin(), paths.writable.end(),
                                               [&](const std::string& w) { return IsWithin(real_parent, w); });
      if (inside_writable) add(paths.blockedDirs, (fs::path(real_parent) / dir.lexically_relative(parent)).string());
    }
  }

  return paths;
}

commandLine commandSandbox::Wrap(const fs::path& program, std::vector<std::string> args,
                                 const std::optional<std::vector<std::string>>& env, const std::string& workdir,
                                 const std::string& workspace, const EnvMap& toolEnv) const {
  std::vector<std::string> entries = env ? *env : inheritedEnvEntries();
  if (!enforced()) return {program, std::move(args), std::move(entries)};
  sandboxPaths paths = View(workspace, toolEnv);
  for (const auto& [name, value] : sandboxCommandEnv(paths)) {
    std::erase_if(entries, [&name](const std::string& e) {
      return e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).substr(0, name.size()) == name;
    });
    entries.push_back(name + "=" + value);
  }
  std::error_code ec;
  // bwrap changes folder after it has made its root: a relative one would be taken from "/".
  std::string dir = workdir.empty() ? fs::current_path(ec).string() : fs::absolute(workdir, ec).lexically_normal().string();
  std::vector<std::string> inner = bubblewrapArgs(paths, mode_, entries, dir, program, args);
  // pasta and bwrap each die with their parent, and bwrap's namespace with
  // its first process: what the command starts ends then, whatever group or
  // session it made for itself, so its job needs no keeper of its own.
  if (mode_.network != sandboxNetwork::kPasta) return {options_.bwrap, std::move(inner), FixedLauncherEnv(), true};
  std::vector<std::string> outer = PastaArgs();
  outer.push_back("--");
  outer.push_back(options_.bwrap.string());
  outer.insert(outer.end(), inner.begin(), inner.end());
  return {options_.pasta, std::move(outer), FixedLauncherEnv(), true};
}

}  // namespace brindell::service::work::octool
