// The work agent's toolchain manager: it knows the toolchains skills use
// (uv, node, pnpm, git, ffmpeg), finds them in their install folders under
// the data folder or on PATH, installs pinned builds that carry download
// sources and a SHA-256, tells whether any source can be reached, and builds
// the environment that agent commands and skill programs run with, and
// prepares each skill's private Python or Node environment. The work service
// builds one and shares it with the skill store of every runner it builds, so
// the manager's locks cover every install and preparation in the process.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/keyed_mutex.h"
#include "base/text/fields.h"
#include "base/text/time.h"
#include "service/work/toolchains/skill_record.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::net {
class Client;
}

namespace brindell::service::work {

// Environments handed to commands: variable name to value.
using workEnvMap = std::map<std::string, std::string>;

// What the manager needs of a download-source selector.
class workDownloadSourceSelector {
 public:
  virtual ~workDownloadSourceSelector() = default;
  // "huggingface", "modelscope" or "none"; may detect over the network once.
  virtual std::string Select(const base::Context& ctx) = 0;
};

// A selector that can also answer from what it already knows, without any
// network access. The manager asks at run time whether its selector is one.
class cachedWorkDownloadSourceSelector {
 public:
  virtual ~cachedWorkDownloadSourceSelector() = default;
  virtual std::string CachedSource() const = 0;
};

// One named download address of a toolchain build.
struct workToolchainDownloadSource {
  std::string Source;  // "modelscope", "github", "direct", ...
  std::string URL;
};

// One toolchain row. A row without download sources is the system's own
// program: Entry is then its file name, looked for in the kind's install
// folders and then on PATH.
struct workToolchainManifest {
  std::string Kind;  // "uv", "node", "pnpm", "git" or "ffmpeg"
  std::string Version;
  std::string OS;    // "windows", "linux"
  std::string Arch;  // "amd64", "arm64"
  std::string URL;   // the main download address
  std::vector<workToolchainDownloadSource> Mirrors;
  std::string SHA256;   // of the downloaded file; a row without one is never downloaded
  std::string Archive;  // "zip", or empty when the download is the executable itself
  std::string Entry;    // the main executable below the install folder, "/"-separated

  bool empty() const { return Kind.empty(); }
};

// One toolchain as the panel shows it.
struct WorkToolchainStatus {
  std::string Kind;
  std::string Version;
  bool Installed = false;
  std::string Path;     // omitted when empty
  std::string Missing;  // "not installed" or "no manifest for current platform"; omitted when empty
  std::optional<base::Time> UpdatedAt;  // the executable's modification time; omitted when absent
};

template <class V>
void Fields(V& v, WorkToolchainStatus& s) {
  v("kind", s.Kind);
  v("version", s.Version);
  v("installed", s.Installed);
  v("path", s.Path, base::kOmitEmpty);
  v("missing", s.Missing, base::kOmitEmpty);
  v("updatedAt", s.UpdatedAt, base::kOmitEmpty);
}

// The table of builds: the five portable Windows x64 builds (with
// modelscope_root, the ModelScope dataset of runtime packages, as their
// first mirror; empty leaves that mirror out), then one system row per kind
// for linux on arch.
std::vector<workToolchainManifest> builtinToolchainManifests(std::string_view modelscope_root, std::string_view arch);

struct workToolchainOptions {
  // The toolchain table; empty uses builtinToolchainManifests for the host.
  std::vector<workToolchainManifest> Toolchains;
  // The ModelScope dataset root of the built-in Windows rows.
  std::string ModelScopeDatasetRoot;
  // Null: a DownloadSourceSelector of the manager's own, logging nothing,
  // with its cache file in <cache>/download_source.
  std::shared_ptr<workDownloadSourceSelector> SourceSelector;
  // Null: a client of the manager's own with a 30-minute bound per request.
  std::shared_ptr<net::Client> Client;
  // The simple index of a PyPI mirror (".../simple"), given to uv as
  // UV_DEFAULT_INDEX while the cached download source is "modelscope";
  // empty sets nothing.
  std::string PyPIMirrorIndex;
  // The host platform rows are chosen for; empty: "linux" and this machine's architecture.
  std::string OS;
  std::string Arch;
};

// How long the parallel probes of download sources may take: when ordering
// them for an install, and when asking whether any answers.
inline constexpr std::chrono::seconds kOrderProbeBound{8};
inline constexpr std::chrono::seconds kReadyProbeBound{5};

class workToolchainManager {
 public:
  workToolchainManager(std::string data_dir, std::string cache_dir, workToolchainOptions options);
  workToolchainManager(const workToolchainManager&) = delete;
  workToolchainManager& operator=(const workToolchainManager&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  const std::string& cacheDir() const { return cacheDir_; }

  // ---- toolchains ----

  // One status per kind, in the order uv, node, pnpm, git, ffmpeg. A found
  // system program reports its path, modification time and the version it
  // prints for --version (each run bounded at 5 s). Never downloads.
  std::vector<WorkToolchainStatus> ListToolchains() const;
  // Makes the build for kind and version (empty: the default) usable: a
  // found program answers its status; a row with sources is downloaded and
  // installed; a missing system program fails with how to install it.
  // Installs of one toolchain through this manager never overlap.
  base::Result<WorkToolchainStatus> InstallToolchain(const base::Context& ctx, std::string_view kind,
                                                     std::string_view version) const;
  // True when some download source of some row of this platform answers.
  bool ProbeToolchainNetwork(const base::Context& ctx) const;

  // The row for kind and version on this platform: the exact version, else
  // the kind's first row; an empty row when the kind has none.
  workToolchainManifest selectManifest(std::string_view kind, std::string_view version) const;
  // <work store folder>/toolchains/runtimes/<Kind>/<Version>; empty for an empty row.
  std::string toolchainRoot(const workToolchainManifest& row) const;
  // The row's executable: root/Entry for a downloadable row, the found
  // program for a system row; empty for an empty row or Entry, or a system
  // program found nowhere.
  std::string toolchainEntryPath(const workToolchainManifest& row) const;
  // The download of a row: <cache>/work/toolchains/<Kind>-<Version>.<Archive>
  // (".exe" for a Windows executable, nothing for another).
  std::string toolchainDownloadPath(const workToolchainManifest& row) const;

  // ---- download sources ----

  // The row's mirrors (names trimmed and lower-cased, "direct" when blank),
  // then its URL as "direct"; blank and repeated URLs dropped.
  static std::vector<workToolchainDownloadSource> normalizeToolchainDownloadSources(const workToolchainManifest& row);
  // "modelscope" for a "modelscope" selection, "github" for "huggingface",
  // else empty.
  std::string preferredDownloadSource(const base::Context& ctx) const;
  // The sources to try in order: preferred ones first, then those that
  // answered an 8-second parallel probe (the preference order unchanged
  // when the probe does not finish).
  std::vector<workToolchainDownloadSource> toolchainDownloadSources(const base::Context& ctx,
                                                                    const workToolchainManifest& row) const;
  // sources reordered by one parallel probe within bound: answering ones
  // first; unchanged when some probe did not report in time.
  std::vector<workToolchainDownloadSource> probeToolchainDownloadSources(
      const base::Context& ctx, const std::vector<workToolchainDownloadSource>& sources,
      std::chrono::milliseconds bound = kOrderProbeBound) const;
  // The row's sources that answered a 5-second parallel probe, in list order.
  std::vector<workToolchainDownloadSource> readyToolchainDownloadSources(const base::Context& ctx,
                                                                         const workToolchainManifest& row) const;
  // The sources that answered by the deadline, in list order; a hung
  // source costs only itself.
  std::vector<workToolchainDownloadSource> readyToolchainDownloadSourcesFrom(
      const base::Context& ctx, const std::vector<workToolchainDownloadSource>& sources) const;
  // Whether address answers HEAD, or a one-byte ranged GET after HEAD is refused.
  bool probeToolchainDownloadSource(const base::Context& ctx, std::string_view address) const;

  // ---- the shell environment ----

  // What every agent command and skill program runs with: the found
  // toolchains' install folders first in PATH with their variables, and,
  // when uv is found, the python shims first and a PATH without other
  // Pythons; "PYTHONIOENCODING" always.
  workEnvMap ShellEnv() const;
  // The Python isolation names when uv is found; otherwise none.
  std::vector<std::string> ShellUnsetEnv() const;
  // Sets "UV_DEFAULT_INDEX" in env when the selector's cached source is
  // "modelscope" and a PyPI mirror is set; never goes to the network.
  void applyPythonIndexEnv(workEnvMap& env) const;
  // The folder of the git found in its install folder; none for a git
  // found on PATH or nowhere.
  std::vector<std::string> gitPATHDirs(std::string_view version) const;
  // gitPATHDirs when that git's executable exists as a file.
  std::vector<std::string> gitPATHDirsIfInstalled(std::string_view version) const;
  // <data>/work/toolchains/bin with "python" and "python3" running uv's
  // Python outside any project; empty when it cannot be written.
  std::string ensurePythonShims(std::string_view uv_path) const;
  // "pip" and "pip3" (uv pip for the environment) and "py" (its Python) in
  // <venv>/bin; failures are quiet.
  void ensurePythonVenvShims(std::string_view uv_path, std::string_view venv_dir) const;

  // ---- per-skill environments ----

  // Detects what the skill needs, installs missing toolchains and prepares
  // its environment, running package scripts only as who allows; failures
  // are reported in the status. Preparations of one skill through this
  // manager never overlap.
  WorkSkillRuntimeStatus PrepareSkill(const base::Context& ctx, const WorkSkillRecord& record,
                                      const skills::RuntimeSpec& spec, SkillPreparation who) const;
  // The variables the skill's programs run with; nullopt when it needs no runtime.
  std::optional<workEnvMap> RunEnv(const WorkSkillRecord& record, const skills::RuntimeSpec& spec) const;
  // Deletes the skill's environment folder; a missing one is no error.
  base::Status RemoveSkillEnv(std::string_view skill_id) const;

  // The toolchains the (normalised) declaration needs, installed in order;
  // the first failure.
  base::Status ensureToolchains(const base::Context& ctx, const skills::RuntimeSpec& spec) const;
  // The kinds among those needed that are found nowhere.
  std::vector<std::string> missingToolchains(const skills::RuntimeSpec& spec) const;
  // The Python and Node steps in turn: their logs joined by a line feed, and
  // the first failure.
  std::pair<std::string, base::Status> prepareSkillRuntime(const base::Context& ctx, const WorkSkillRecord& record,
                                                           const skills::RuntimeSpec& spec, SkillPreparation who) const;
  std::pair<std::string, base::Status> preparePython(const base::Context& ctx, const WorkSkillRecord& record,
                                                     const skills::RuntimePythonSpec& python,
                                                     SkillPreparation who) const;
  std::pair<std::string, base::Status> prepareNode(const base::Context& ctx, const WorkSkillRecord& record,
                                                   const skills::RuntimeNodeSpec& node, SkillPreparation who) const;
  // The whole environment of a preparation command: ours, with RunEnv laid over it.
  std::vector<std::string> commandEnv(const WorkSkillRecord& record, const skills::RuntimeSpec& spec) const;
  // <work store folder>/skill-envs/<id as a folder name>.
  std::string skillEnvDir(std::string_view skill_id) const;
  // skillEnvDir/python.
  std::string pythonVenvDir(std::string_view skill_id) const;

 private:
  struct located {
    std::string path;   // empty when found nowhere
    bool onPATH = false;
  };
  // Where the kind's default build is, and whether it came from PATH.
  located locate(std::string_view kind) const;
  located locate(const workToolchainManifest& row) const;
  // Adds the folder of a build of our own to dirs; a program from PATH is
  // already found there. True when it added one.
  static bool addToolchainFolder(std::vector<std::string>& dirs, const located& loc);
  WorkToolchainStatus statusOf(std::string_view kind, const workToolchainManifest& row, bool with_version) const;
  std::vector<workToolchainDownloadSource> orderSources(const base::Context& ctx,
                                                       std::vector<workToolchainDownloadSource> sources,
                                                       const std::string& preferred) const;
  std::vector<std::optional<bool>> probeAll(const base::Context& ctx,
                                            const std::vector<workToolchainDownloadSource>& sources,
                                            std::chrono::milliseconds bound) const;

  const std::string dataDir_;
  const std::string cacheDir_;
  const std::string os_;
  const std::string arch_;
  const std::vector<workToolchainManifest> toolchains_;
  const std::string pypiMirrorIndex_;
  const std::shared_ptr<net::Client> client_;
  const std::shared_ptr<workDownloadSourceSelector> sourceSelector_;
  // Two installs of a kind write the same files: one lock per kind's install folder.
  mutable base::KeyedMutex installLocks_;
  // Two preparations of a skill would run uv or pnpm on the same folders:
  // one lock per skill environment folder.
  mutable base::KeyedMutex prepareLocks_;
};

// A manager for these folders; a blank cache folder becomes <data>/cache.
// Touches no file.
std::shared_ptr<workToolchainManager> newWorkToolchainManager(std::string data_dir, std::string cache_dir,
                                                              workToolchainOptions options = {});

// The kind as selection compares it (trimmed, lower-cased) and the version
// to look for: the defaults for an empty version ("lts" too for node), a
// leading lower-case "v" dropped.
std::string normalizeToolchainVersion(std::string_view kind, std::string_view version);

}  // namespace brindell::service::work
