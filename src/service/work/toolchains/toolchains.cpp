// The toolchain manager's toolchains: the table of builds, choosing a
// row, finding the program, listing and installing.
#include "service/work/toolchains/toolchains.h"

#include "base/error/invalid_request.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/selector.h"
#include "net/client/client.h"
#include "platform/hardware/perf.h"
#include "platform/process/process.h"
#include "runtime/toolchain/toolchain.h"
#include "service/work/toolchains/shell_env.h"
#include "service/work/toolchains/tool_resolver.h"
#include "service/work/workspace/work_folders.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

// Decides for each kind which build applies on this platform, where its program is, and how to
// make it usable. Selection picks a row from a table fixed at construction, and whether that row
// has download sources splits everything after it: rows with sources live only in their install
// folder, while rows without are looked up there and then on PATH. Listing runs the lookups in
// parallel, and installing holds a lock for the kind's folder while it checks, orders sources and
// hands over to the runtime installer. The order of this array is the order of the listing.
constexpr const char* kToolchainKinds[] = {"uv", "node", "pnpm", "git", "ffmpeg"};
constexpr auto kVersionRunBound = std::chrono::seconds(5);

// The manager's own selector: the downloader's, silent, with its cache file
// under the cache folder.
class ownSourceSelector final : public workDownloadSourceSelector, public cachedWorkDownloadSourceSelector {
 public:
  // The class implements both selector interfaces, so a manager using it can also get the cached
  // answer without a detection.
  explicit ownSourceSelector(std::string cache_file)
      : selector_(downloader::SelectorOptions{.Logger = downloader::DiscardLogger(), .CacheFile = std::move(cache_file)}) {}
  std::string Select(const base::Context& ctx) override { return selector_.Select(ctx); }
  std::string CachedSource() const override { return selector_.CachedSource(); }

 private:
  downloader::DownloadSourceSelector selector_;
};

struct windowsBuild {
  const char* kind;
  const char* version;
  const char* archive;
  const char* entry;
  const char* file;
  const char* own_source;  // the project's own download: its name and address
  const char* own_url;
};

// The uv, node, pnpm and git versions are repeated as defaults in normalizeToolchainVersion, so
// change both together. The entry path may contain the version too, as it does for node and
// ffmpeg.
constexpr windowsBuild kWindowsBuilds[] = {
    {"uv", "0.8.13", "zip", "uv.exe", "uv-x86_64-pc-windows-msvc.zip", "github",
     "https://github.com/astral-sh/uv/releases/download/0.8.13/uv-x86_64-pc-windows-msvc.zip"},
    {"node", "22.18.0", "zip", "node-v22.18.0-win-x64/node.exe", "node-v22.18.0-win-x64.zip", "direct",
     "https://nodejs.org/dist/v22.18.0/node-v22.18.0-win-x64.zip"},
    {"pnpm", "10.14.0", "", "pnpm.exe", "pnpm-win-x64.exe", "github",
     "https://github.com/pnpm/pnpm/releases/download/v10.14.0/pnpm-win-x64.exe"},
    {"git", "2.55.0.4", "zip", "cmd/git.exe", "MinGit-2.55.0.4-64-bit.zip", "github",
     "https://github.com/git-for-windows/git/releases/download/v2.55.0.windows.4/MinGit-2.55.0.4-64-bit.zip"},
    {"ffmpeg", "9.0.1", "zip", "ffmpeg-9.0.1-essentials_build/bin/ffmpeg.exe", "ffmpeg-9.0.1-essentials_build.zip",
     "direct", "https://www.gyan.dev/ffmpeg/builds/packages/ffmpeg-9.0.1-essentials_build.zip"},
};

// How to get a system program that is missing.
std::string notInstalledMessage(const workToolchainManifest& row) {
  if (row.Kind == "node") return "node is not installed: install the Debian package nodejs";
  if (row.Kind == "git" || row.Kind == "ffmpeg") {
    return fmt::format("{0} is not installed: install the Debian package {0}", row.Kind);
  }
  if (row.Kind == "pnpm") return "pnpm is not installed: install it with npm install -g pnpm";
  if (row.Kind == "uv") return "uv is not installed: put a uv executable on PATH";
  // Reached only for a kind outside the five above, which a caller's own table may contain.
  return fmt::format("{} {} has no download URL", row.Kind, row.Version);
}

// The version in a program's --version text: the first word of its first
// line that starts with a digit ("git version 2.39.5", "uv 0.8.13 (...)"),
// a leading "v" dropped ("v20.19.2").
std::string printedVersion(std::string_view output) {
  // Only the first non-blank line is examined; if it has no word starting with a digit, the result
  // is empty even when later lines have one.
  for (const std::string& line : base::Split(output, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) continue;
    for (std::string_view w : base::Fields(trimmed)) {
      // The "v" goes only when a digit follows, so the word "version" is left alone and skipped.
      // The cast matters because isdigit is undefined for negative char values.
      if (w.size() > 1 && (w[0] == 'v' || w[0] == 'V') && std::isdigit(static_cast<unsigned char>(w[1]))) {
        w.remove_prefix(1);
      }
      if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0]))) return std::string(w);
    }
    return "";
  }
  return "";
}

std::optional<base::Time> modTime(const std::string& path) {
  struct stat st {};
  // A failed stat gives no time rather than an error, and the status then simply omits the field.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)).Local();
}

std::string toolchainsDir(const std::string& data_dir) {
  return (fs::path(workStoreDir(data_dir)) / "toolchains").string();
}

}  // namespace

std::vector<workToolchainManifest> builtinToolchainManifests(std::string_view modelscope_root, std::string_view arch) {
  // Trailing slashes are stripped so that the joined address has exactly one slash before
  // "resolve".
  std::string root(base::TrimSpace(modelscope_root));
  while (base::HasSuffix(root, "/")) root.pop_back();
  std::vector<workToolchainManifest> rows;
  for (const windowsBuild& b : kWindowsBuilds) {
    workToolchainManifest row{.Kind = b.kind,
                              .Version = b.version,
                              .OS = "windows",
                              .Arch = "amd64",
                              .URL = b.own_url,
                              .Mirrors = {},
                              // Not pinned here: the table keeps the Windows builds as data, and
                              // a row without a digest is never downloaded.
                              .SHA256 = "",
                              .Archive = b.archive,
                              .Entry = b.entry};
    std::string modelscope;
    if (!root.empty()) {
      modelscope = fmt::format("{}/resolve/master/work/toolchains/{}/{}/{}", root, b.kind, b.version, b.file);
    }
    // With a blank root the modelscope address is empty, and normalizeToolchainDownloadSources
    // drops it. The project's address appears both here and as URL, so uv with a root ends up with
    // two sources, "modelscope" and "github".
    row.Mirrors = {{"modelscope", modelscope}, {b.own_source, b.own_url}};
    rows.push_back(std::move(row));
  }
  // On Linux the toolchains are the system's: one row per kind naming the
  // program, found in its install folder or on PATH.
  for (const char* kind : kToolchainKinds) {
    // Leaving URL and Mirrors unset is what marks a system row. Version is unset too, so any
    // requested version reaches this row through the fallback in selectManifest.
    rows.push_back({.Kind = kind, .OS = "linux", .Arch = std::string(arch), .Entry = kind});
  }
  return rows;
}

std::string normalizeToolchainVersion(std::string_view kind_in, std::string_view version_in) {
  const std::string kind = base::ToLowerASCII(base::TrimSpace(kind_in));
  std::string version(base::TrimSpace(version_in));
  if (version.empty()) {
    if (kind == "uv") return "0.8.13";
    if (kind == "git") return "2.55.0.4";
    if (kind == "node") return "22.18.0";
    if (kind == "pnpm") return "10.14.0";
    // ffmpeg and unknown kinds have no default here; selectManifest then falls back to the kind's
    // first row unless one has an empty version.
    return "";
  }
  if (kind == "node" && base::EqualFoldASCII(version, "lts")) return "22.18.0";
  // The empty case has returned above, so the first character exists. "v22.18.0" becomes
  // "22.18.0", while a capital "V" stays.
  if (version[0] == 'v') version.erase(0, 1);
  return version;
}

// Members are initialised in their declared order, and later ones read earlier ones: the cache
// folder uses dataDir_, the built-in table uses arch_, and the selector's cache file uses
// cacheDir_. Reordering the declarations in the class would read members before they are built.
workToolchainManager::workToolchainManager(std::string data_dir, std::string cache_dir,
                                                 workToolchainOptions options)
    : dataDir_(std::move(data_dir)),
      cacheDir_(base::TrimSpace(cache_dir).empty() ? (fs::path(dataDir_) / "cache").string() : std::move(cache_dir)),
      os_(options.OS.empty() ? "linux" : options.OS),
      arch_(options.Arch.empty() ? platform::HostArchitecture() : options.Arch),
      toolchains_(options.Toolchains.empty() ? builtinToolchainManifests(options.ModelScopeDatasetRoot, arch_)
                                             : std::move(options.Toolchains)),
      pypiMirrorIndex_(base::TrimSpace(options.PyPIMirrorIndex)),
      client_(options.Client ? std::move(options.Client) : [] {
        net::ClientOptions o;
        o.timeout = std::chrono::minutes(30);
        return std::make_shared<net::Client>(o);
      }()),
      sourceSelector_(options.SourceSelector
                          ? std::move(options.SourceSelector)
                          : std::make_shared<ownSourceSelector>(
                                (fs::path(cacheDir_) / "download_source" / "download_source_cache.json").string())) {}

std::shared_ptr<workToolchainManager> newWorkToolchainManager(std::string data_dir, std::string cache_dir,
                                                              workToolchainOptions options) {
  return std::make_shared<workToolchainManager>(std::move(data_dir), std::move(cache_dir), std::move(options));
}

// Returns a copy of the row. A version that is not in the table is no error: asking for node 18 on
// Windows amd64 with the built-in table gives the 22.18.0 row, so callers must read the version
// from the result.
workToolchainManifest workToolchainManager::selectManifest(std::string_view kind_in,
                                                           std::string_view version_in) const {
  const std::string kind = base::ToLowerASCII(base::TrimSpace(kind_in));
  const std::string version = normalizeToolchainVersion(kind, version_in);
  const workToolchainManifest* first = nullptr;
  for (const workToolchainManifest& row : toolchains_) {
    if (row.Kind != kind || row.OS != os_ || row.Arch != arch_) continue;
    // An exact match returns at once, even after an earlier row was noted as the fallback.
    if (row.Version == version) return row;
    if (first == nullptr) first = &row;
  }
  return first != nullptr ? *first : workToolchainManifest{};
}

std::string workToolchainManager::toolchainRoot(const workToolchainManifest& row) const {
  if (row.empty()) return "";
  fs::path root = fs::path(toolchainsDir(dataDir_)) / "runtimes" / row.Kind;
  // A versioned row gets its own folder, such as runtimes/node/22.18.0, while a built-in system
  // row uses runtimes/node itself.
  if (!row.Version.empty()) root /= row.Version;
  return root.string();
}

std::string workToolchainManager::toolchainEntryPath(const workToolchainManifest& row) const {
  if (row.empty() || base::TrimSpace(row.Entry).empty()) return "";
  // A system program has no fixed place, so this searches for it and may give an empty path. The
  // downloadable path below is computed without checking that the file exists.
  if (normalizeToolchainDownloadSources(row).empty()) return locate(row).path;
  return (fs::path(toolchainRoot(row)) / row.Entry).lexically_normal().string();
}

// The built-in uv build gives "uv-0.8.13.zip", and pnpm, which has no archive format, gives
// "pnpm-10.14.0.exe".
std::string workToolchainManager::toolchainDownloadPath(const workToolchainManifest& row) const {
  std::string name = row.Kind + "-" + row.Version;
  if (!row.Archive.empty()) {
    name += "." + row.Archive;
  } else if (row.OS == "windows") {
    name += ".exe";
  }
  return (fs::path(cacheDir_) / "work" / "toolchains" / name).string();
}

workToolchainManager::located workToolchainManager::locate(const workToolchainManifest& row) const {
  if (row.empty() || base::TrimSpace(row.Entry).empty()) return {};
  // A downloadable row never falls back to PATH: a program of the same name there could be another
  // version than the row's.
  if (!normalizeToolchainDownloadSources(row).empty()) {
    std::string entry = (fs::path(toolchainRoot(row)) / row.Entry).lexically_normal().string();
    if (fileExists(entry)) return {std::move(entry), false};
    return {};
  }
  // The install folder is tried before PATH, so a copy placed there wins over the system's. The
  // flag tells callers which of the two it was.
  if (auto found = FindToolchainProgram(toolchainRoot(row), row.Entry)) return {std::move(*found), false};
  if (auto on_path = platform::LookPath(base::TrimSpace(row.Entry))) return {on_path->string(), true};
  return {};
}

workToolchainManager::located workToolchainManager::locate(std::string_view kind) const {
  return locate(selectManifest(kind, ""));
}

WorkToolchainStatus workToolchainManager::statusOf(std::string_view kind, const workToolchainManifest& row,
                                                   bool with_version) const {
  // With no row there is no kind to read, so the caller's spelling is reported.
  if (row.empty()) return {.Kind = std::string(kind), .Missing = "no manifest for current platform"};
  WorkToolchainStatus status{.Kind = row.Kind, .Version = row.Version};
  const bool system = normalizeToolchainDownloadSources(row).empty();
  const located loc = locate(row);
  // A missing downloadable build still reports the path it would be installed to; a missing system
  // program reports an empty one.
  status.Path = system ? loc.path : toolchainEntryPath(row);
  if (loc.path.empty()) {
    status.Missing = "not installed";
    return status;
  }
  status.Installed = true;
  status.UpdatedAt = modTime(loc.path);
  // A downloadable build already has its version from the row. Only a system program has to be run
  // to learn it, and only when the caller asks.
  if (system && with_version) {
    platform::CommandOptions opts;
    opts.timeout = kVersionRunBound;
    // Version text is read from both output streams, and at most 65536 bytes of it are kept.
    opts.combine_output = true;
    opts.max_output_bytes = 64 << 10;
    // A run that fails leaves the row's version in place, and the program still counts as
    // installed. The fresh context means that only the timeout bounds the run, not a caller's
    // cancellation.
    if (auto out = platform::RunCommand(base::Context(), loc.path, {"--version"}, opts)) {
      status.Version = printedVersion(out->output);
    }
  }
  return status;
}

std::vector<WorkToolchainStatus> workToolchainManager::ListToolchains() const {
  // Sized before any thread starts, so each thread can write its own element without a lock and no
  // reallocation moves them.
  std::vector<WorkToolchainStatus> out(std::size(kToolchainKinds));
  {
    // The version runs are bounded one by one; side by side they are bounded together.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run; the vector
      // is shared by reference.
      runs.emplace_back([this, i, &out] {
        const char* kind = kToolchainKinds[i];
        out[i] = statusOf(kind, selectManifest(kind, ""), true);
      });
    }
  }
  // The inner block has ended by now, and a jthread joins when destroyed, so every element is
  // written before the return.
  return out;
}

// Works through the cheap outcomes first: no row, a system program, a build already in place, a
// verified download in the cache. Only a row with a digest and no verified file leads to the
// selector and a probe here.
base::Result<WorkToolchainStatus> workToolchainManager::InstallToolchain(const base::Context& ctx,
                                                                         std::string_view kind,
                                                                         std::string_view version) const {
  const workToolchainManifest row = selectManifest(kind, version);
  if (row.empty())
    return base::Err(base::Error(fmt::format("no {} toolchain manifest for {}/{}", kind, os_, arch_),
                                 std::string(base::kRequestNotFoundCode)));
  const std::vector<workToolchainDownloadSource> sources = normalizeToolchainDownloadSources(row);
  if (sources.empty()) {
    // Nothing is fetched for a system row: it is either found and reported with its printed
    // version, or the error says how to install it.
    if (locate(row).path.empty()) return base::Err("{}", notInstalledMessage(row));
    return statusOf(row.Kind, row, true);
  }

  const std::string root = toolchainRoot(row);
  // The key is the parent of the version folder, such as runtimes/node, so two versions of one
  // kind also wait for each other. The guard holds until the method returns, covering the download
  // as well.
  const base::KeyedMutex::Guard install = installLocks_.Lock(fs::path(root).parent_path().string());
  const std::string entry = toolchainEntryPath(row);
  WorkToolchainStatus done{.Kind = row.Kind, .Version = row.Version, .Installed = true, .Path = entry};
  // Checked only after the lock is held, so a caller that waited for another install of the same
  // build finds its result and does not repeat it.
  if (fileExists(entry)) return done;

  const std::string download = toolchainDownloadPath(row);
  if (auto st = base::MakeDirs(fs::path(download).parent_path(), 0750); !st) return tl::unexpected(st.error());

  // The artifact borrows the client as a raw pointer; the manager's own shared pointer keeps it
  // alive through the install.
  runtime::toolchain::Artifact artifact{.Kind = row.Kind,
                                        .Version = row.Version,
                                        .OS = row.OS,
                                        .Arch = row.Arch,
                                        .Sources = {},
                                        .SHA256 = row.SHA256,
                                        .Format = row.Archive,
                                        .Entry = row.Entry,
                                        .Client = client_.get()};
  // A download that already has its digest is installed as it is, and a
  // row without a digest is refused by the installer: neither needs the
  // selector or a probe.
  const bool digest = !base::TrimSpace(row.SHA256).empty();
  // The digest test comes first, so a row without one never has its download file hashed.
  const bool cached = digest && runtime::toolchain::VerifySHA256(download, row.SHA256).has_value();
  // The normalised order is the starting point and stays as it is when no probe is needed.
  std::vector<workToolchainDownloadSource> ordered = sources;
  if (digest && !cached) {
    artifact.PreferredSource = preferredDownloadSource(ctx);
    artifact.ProbeTimeout = kOrderProbeBound;
    ordered = orderSources(ctx, sources, artifact.PreferredSource);
  }
  // Copied after the ordering step, so the installer receives the sources in their final order.
  for (const workToolchainDownloadSource& s : ordered) artifact.Sources.push_back({s.Source, s.URL});
  if (auto st = runtime::toolchain::Install(ctx, download, root, artifact); !st) return tl::unexpected(st.error());
  // The status prepared before the install is returned as it stands, without a modification time,
  // both here and when the build was already present.
  return done;
}

}  // namespace brindell::service::work
