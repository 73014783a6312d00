// The shell environment of agent commands and skill programs: toolchain
// folders in PATH, the python shims, PATH cleaning and the package index.
#include "service/work/toolchains/shell_env.h"

#include "base/file.h"
#include "base/text/text.h"
#include "service/work/toolchains/toolchains.h"
#include "service/work/workspace/work_folders.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

// Builds the variables that agent commands run with, out of wherever the manager finds its tools.
// ShellEnv gathers the folders of the located tools, puts the python shims in front and the
// process PATH behind, and, once uv is located, passes the whole through isolatePythonPath so that
// the folders of other Pythons drop out. The result is an overlay for an existing environment, and
// ShellUnsetEnv names what must be removed beside it. Folders are compared as cleaned text, so a
// list of protected folders has to be normalised before it reaches the checks.
std::string unquote(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = base::TrimSpace(s.substr(1, s.size() - 2));
  return std::string(s);
}

// The folder in one spelling: unquoted, "." and ".." resolved as text, no
// trailing slash; "" and "." for nothing.
std::string cleanFolder(std::string_view folder) {
  const std::string s = unquote(folder);
  if (s.empty()) return "";
  // This works on the text alone, so the folder need not exist and links are not followed.
  // "/a/b/../c/" becomes "/a/c/" here and "/a/c" after the loop, which stops at one character to
  // leave "/" whole.
  std::string clean = fs::path(s).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

bool containsFolder(const std::vector<std::string>& folders, const std::string& clean) {
  for (const std::string& f : folders) {
    if (f == clean) return true;
  }
  return false;
}

// A folder part that names a Python installation: "python", "python-3.11",
// "python3.12", "Python312".
bool pythonNamed(std::string_view part) {
  const std::string p = base::ToLowerASCII(part);
  if (p == "python" || base::HasPrefix(p, "python-") || base::HasPrefix(p, "python3")) return true;
  // The digit must follow the six letters directly: "Python27" is taken, "pythonista" is not. The
  // cast is needed because isdigit is undefined for a negative char.
  return p.size() > 6 && base::HasPrefix(p, "python") && std::isdigit(static_cast<unsigned char>(p[6]));
}

bool ownerCanRun(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

const std::vector<std::string>& pythonIsolationEnvKeys() {
  static const std::vector<std::string> keys = {"PYTHONHOME", "PYTHONPATH", "PYTHONUSERBASE", "PYTHONSTARTUP"};
  return keys;
}

bool isPythonIsolationEnvKey(std::string_view name) {
  const std::string upper = base::ToUpperASCII(base::TrimSpace(name));
  for (const std::string& key : pythonIsolationEnvKeys()) {
    if (key == upper) return true;
  }
  return false;
}

std::vector<std::string> normalizeProtectedPaths(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& f : folders) {
    std::string clean = cleanFolder(f);
    if (clean.empty() || clean == "." || containsFolder(out, clean)) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

bool isProtectedPath(std::string_view folder, const std::vector<std::string>& protected_folders) {
  const std::string clean = cleanFolder(folder);
  return !clean.empty() && containsFolder(protected_folders, clean);
}

bool isOtherPythonPath(std::string_view folder, const std::vector<std::string>& protected_folders) {
  const std::string clean = cleanFolder(folder);
  // Asked before the names are, or a protected folder that lies below one called "python" would be
  // dropped.
  if (clean.empty() || containsFolder(protected_folders, clean)) return false;
  for (const std::string& part : base::Split(clean, "/")) {
    if (pythonNamed(part)) return true;
  }
  // A relative entry is not looked up: its meaning depends on the command's folder.
  if (clean.front() != '/') return false;
  // For "/x/env/bin" the marks are looked for in "/x/env". The error code makes an unreadable
  // folder count as no environment instead of throwing.
  const fs::path env = fs::path(clean).parent_path();
  std::error_code ec;
  return fileExists((env / "pyvenv.cfg").string()) || fs::is_directory(env / "conda-meta", ec);
}

std::string isolatePythonPath(std::string_view path_text, const std::vector<std::string>& preferred) {
  std::vector<std::string> out = normalizeProtectedPaths(preferred);
  // Copied before out grows. Tested against out itself, an ordinary entry that occurs twice would
  // lose its second copy.
  const std::vector<std::string> protected_folders = out;
  for (const std::string& entry : base::Split(path_text, ":")) {
    const std::string_view trimmed = base::TrimSpace(entry);
    if (trimmed.empty()) continue;
    if (isProtectedPath(trimmed, protected_folders) || isOtherPythonPath(trimmed, protected_folders)) continue;
    out.emplace_back(trimmed);
  }
  return base::Join(out, ":");
}

std::string pythonVenvBinDir(std::string_view venv_dir) {
  if (base::TrimSpace(venv_dir).empty()) return "";
  return (fs::path(venv_dir) / "bin").string();
}

std::string pythonVenvPythonPath(std::string_view venv_dir) {
  if (base::TrimSpace(venv_dir).empty()) return "";
  return (fs::path(venv_dir) / "bin" / "python").string();
}

std::string shellQuote(std::string_view s) {
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'. An empty s gives '', still one argument.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

std::string shimScript(std::string_view command) { return fmt::format("#!/bin/sh\n{}\n", command); }

base::Status writePythonShim(const std::string& folder, const std::string& name, const std::string& content) {
  const std::string path = (fs::path(folder) / name).string();
  // Both tests are needed: a file with the right text that has lost its execute bit is written
  // again, while an unchanged one keeps its time stamp.
  if (auto have = base::ReadFile(path); have && *have == content && ownerCanRun(path)) return base::Ok();
  return base::WriteFileAtomic(path, content, 0700);
}

void writePythonVenvShim(const std::string& folder, const std::string& name, const std::string& content) {
  (void)writePythonShim(folder, name, content);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// ---- the manager's shell environment ----

std::string workToolchainManager::ensurePythonShims(std::string_view uv_path) const {
  if (base::TrimSpace(uv_path).empty()) return "";
  const std::string folder = (fs::path(workStoreDir(dataDir_)) / "toolchains" / "bin").string();
  if (!base::MakeDirs(folder, 0750)) return "";
  // "exec" lets uv take the place of the sh process, so its exit status and signals reach the
  // caller directly, and "$@" hands on each argument unsplit.
  const std::string content = shimScript("exec " + shellQuote(uv_path) + " run --no-project python \"$@\"");
  for (const char* name : {"python", "python3"}) {
    // One failed name spoils the whole: the empty result tells ShellEnv to leave the folder out of
    // PATH.
    if (!writePythonShim(folder, name, content)) return "";
  }
  return folder;
}

void workToolchainManager::ensurePythonVenvShims(std::string_view uv_path, std::string_view venv_dir) const {
  if (base::TrimSpace(uv_path).empty() || base::TrimSpace(venv_dir).empty()) return;
  const std::string bin = pythonVenvBinDir(venv_dir);
  if (!base::MakeDirs(bin, 0750)) return;
  const std::string python = shellQuote(pythonVenvPythonPath(venv_dir));
  // UV_PYTHON is uv's --python for every pip subcommand, which the option
  // itself (placed before the subcommand) is not.
  const std::string pip = shimScript("UV_PYTHON=" + python + " exec " + shellQuote(uv_path) + " pip \"$@\"");
  writePythonVenvShim(bin, "pip", pip);
  writePythonVenvShim(bin, "pip3", pip);
  writePythonVenvShim(bin, "py", shimScript("exec " + python + " \"$@\""));
}

void workToolchainManager::applyPythonIndexEnv(workEnvMap& env) const {
  if (pypiMirrorIndex_.empty() || !sourceSelector_) return;
  // With a selector of another type the cast gives null and the index stays unset, even when a
  // mirror is configured.
  const auto* cached = dynamic_cast<const cachedWorkDownloadSourceSelector*>(sourceSelector_.get());
  if (cached != nullptr && cached->CachedSource() == "modelscope") env["UV_DEFAULT_INDEX"] = pypiMirrorIndex_;
}

std::vector<std::string> workToolchainManager::gitPATHDirs(std::string_view version) const {
  const workToolchainManifest row = selectManifest("git", version);
  if (row.empty()) return {};
  std::string entry;
  // A git without download sources is used where the system has it, and one on PATH needs no
  // folder. With sources the path is computed from the manifest whether or not the file is there,
  // which is why gitPATHDirsIfInstalled checks first.
  if (normalizeToolchainDownloadSources(row).empty()) {
    const located loc = locate(row);
    if (loc.onPATH) return {};
    entry = loc.path;
  } else {
    entry = toolchainEntryPath(row);
  }
  if (entry.empty()) return {};
  return {fs::path(entry).parent_path().string()};
}

std::vector<std::string> workToolchainManager::gitPATHDirsIfInstalled(std::string_view version) const {
  // A system git is only ever reported where it was found.
  const workToolchainManifest row = selectManifest("git", version);
  if (!normalizeToolchainDownloadSources(row).empty() && !fileExists(toolchainEntryPath(row))) return {};
  return gitPATHDirs(version);
}

bool workToolchainManager::addToolchainFolder(std::vector<std::string>& dirs, const located& loc) {
  // False means nothing was appended, so callers may read dirs.back() as this tool's folder only
  // after true.
  if (loc.path.empty() || loc.onPATH) return false;
  dirs.push_back(fs::path(loc.path).parent_path().string());
  return true;
}

workEnvMap workToolchainManager::ShellEnv() const {
  workEnvMap env;
  std::vector<std::string> dirs;
  const fs::path caches = fs::path(cacheDir_) / "work" / "toolchains";

  const located uv = locate("uv");
  if (!uv.path.empty()) {
    addToolchainFolder(dirs, uv);
    env["UV_CACHE_DIR"] = (caches / "uv").string();
    applyPythonIndexEnv(env);
  }
  addToolchainFolder(dirs, locate("node"));
  const located pnpm = locate("pnpm");
  if (!pnpm.path.empty()) {
    if (addToolchainFolder(dirs, pnpm)) env["PNPM_HOME"] = dirs.back();
    env["NPM_CONFIG_CACHE"] = (caches / "npm").string();
  }
  if (std::vector<std::string> git = gitPATHDirsIfInstalled(""); !git.empty()) {
    dirs.insert(dirs.end(), git.begin(), git.end());
    env["GIT_CONFIG_NOSYSTEM"] = "1";
  }
  addToolchainFolder(dirs, locate("ffmpeg"));

  std::vector<std::string> preferred;
  if (!uv.path.empty()) {
    if (std::string shims = ensurePythonShims(uv.path); !shims.empty()) {
      // In front of uv's own folder and the rest, so that the shims win the search. The insert
      // copies the name, which the next line then moves away.
      dirs.insert(dirs.begin(), shims);
      preferred.push_back(std::move(shims));
    }
  }
  // With uv on PATH and no shims written dirs is empty, yet the PATH still needs its cleaning.
  if (!dirs.empty() || !uv.path.empty()) {
    const char* process_path = std::getenv("PATH");
    std::string path = base::Join(dirs, ":");
    // An empty entry would mean the command's own folder.
    if (process_path != nullptr && *process_path != '\0') path += (path.empty() ? "" : ":") + std::string(process_path);
    if (!uv.path.empty()) {
      // Whether or not the shims could be written, no other Python stays reachable.
      path = isolatePythonPath(path, preferred);
      env["PYTHONNOUSERSITE"] = "1";
    }
    env["PATH"] = std::move(path);
  }
  env["PYTHONIOENCODING"] = "utf-8";
  return env;
}

std::vector<std::string> workToolchainManager::ShellUnsetEnv() const {
  // The same test as for the PATH cleaning, so both apply together. A separate list is needed
  // because the map can set a variable but not remove one.
  if (locate("uv").path.empty()) return {};
  return pythonIsolationEnvKeys();
}

}  // namespace brindell::service::work
