// Per-skill runtime environments: what a skill needs, preparing its Python
// virtual environment (uv, else the system's python3 -m venv and pip) and
// its Node packages (pnpm), and the variables its programs run with.
#include "service/work/toolchains/skill_env.h"

#include "base/file.h"
#include "base/text/text.h"
#include "platform/process/process.h"
#include "service/work/toolchains/shell_env.h"
#include "service/work/toolchains/toolchains.h"
#include "service/work/workspace/work_folders.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

// Finds out what runtime a skill needs, makes it ready and describes the environment its programs
// run in. PrepareSkill is the main path: it completes the declared spec from the skill's files,
// takes a lock for the environment folder, has the tools installed, then creates the virtual
// environment and installs the Python and Node packages through runSkillRuntimeCommand. RunEnv
// works out the same folders again from the record, so nothing has to be handed over between
// preparing and running. An automatic preparation is held to stricter rules than one the user
// starts.
extern char** environ;

namespace brindell::service::work {

namespace fs = std::filesystem;

namespace {

// Folders never searched for Python files, by lower-cased name.
constexpr const char* kSkillScanSkippedDirs[] = {".git", ".hg", ".svn", ".venv", "venv", "env", "node_modules", "__pycache__"};

// These three tests expect a normalised spec. A raw one that sets only a Python version has an
// empty Manager and would count as asking for nothing.
bool pythonAsked(const skills::RuntimeSpec& spec) { return !base::IsBlank(spec.Python.Manager); }
bool nodeAsked(const skills::RuntimeSpec& spec) { return !base::IsBlank(spec.Node.PackageManager); }
bool gitAsked(const skills::RuntimeSpec& spec) { return !base::IsBlank(spec.Git.Version); }

std::string envName(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(entry.substr(0, eq));
}

// The system Python that can make a virtual environment with pip in it
// (Debian's python3 needs python3-venv for that); empty when there is none.
std::string systemPythonWithVenv() {
  auto python = platform::LookPath("python3");
  if (!python) return "";
  platform::CommandOptions opts;
  opts.timeout = std::chrono::seconds(10);
  // Importing both modules shows that the interpreter can make an environment with pip, without
  // making one. The time limit keeps a hanging interpreter from blocking the caller.
  if (!platform::CommandOutput(base::Context(), *python, {"-c", "import ensurepip, venv"}, opts)) return "";
  return python->string();
}

// The error code of an automatic preparation that leaves the skill to one
// its user starts.
constexpr std::string_view kNeedsAskedPreparation = "needs_asked_preparation";

// A requirements file larger than this is not read for an automatic preparation.
constexpr std::uintmax_t kMaxAutomaticRequirementsBytes = 1u << 20;

}  // namespace

skills::RuntimeSpec normalizeWorkSkillRuntimeSpec(skills::RuntimeSpec spec) {
  skills::RuntimePythonSpec& py = spec.Python;
  if (!py.Version.empty() || !py.Manager.empty() || !py.Project.empty()) {
    // Whatever manager was declared is replaced: "pip" becomes "uv" too. From here on a filled
    // Manager means no more than that Python is wanted.
    py.Manager = "uv";
    if (base::IsBlank(py.Project)) py.Project = ".";
  }
  skills::RuntimeNodeSpec& node = spec.Node;
  if (!node.Version.empty() || !node.PackageManager.empty() || !node.Project.empty()) {
    if (base::IsBlank(node.Version)) node.Version = "lts";
    node.PackageManager = "pnpm";
    if (base::IsBlank(node.Project)) node.Project = ".";
  }
  if (!base::IsBlank(spec.Git.Version)) {
    std::string v(base::TrimSpace(spec.Git.Version));
    // "v2.50.1" becomes "2.50.1". The blank test above guarantees a first character to look at.
    if (v[0] == 'v') v.erase(0, 1);
    spec.Git.Version = v;
  }
  return spec;
}

skills::RuntimeSpec detectWorkSkillRuntimeSpec(std::string_view skill_dir, const skills::RuntimeSpec& declared) {
  skills::RuntimeSpec spec = normalizeWorkSkillRuntimeSpec(declared);
  const fs::path dir(base::TrimSpace(skill_dir));
  if (!dir.empty()) {
    // Files are looked at only where nothing was declared, so a declaration wins. The requirements
    // file is tested first because it spares walking the whole skill folder.
    if (base::IsBlank(spec.Python.Manager) &&
        (fileExists((dir / "requirements.txt").string()) || skillContainsPythonFile(dir.string()))) {
      spec.Python.Manager = "uv";
      spec.Python.Project = ".";
    }
    if (base::IsBlank(spec.Node.PackageManager) &&
        (fileExists((dir / "package.json").string()) || fileExists((dir / "pnpm-lock.yaml").string()))) {
      spec.Node.Version = "lts";
      spec.Node.PackageManager = "pnpm";
      spec.Node.Project = ".";
    }
  }
  return normalizeWorkSkillRuntimeSpec(std::move(spec));
}

bool workSkillRuntimeSpecRequired(const skills::RuntimeSpec& spec) {
  return pythonAsked(spec) || nodeAsked(spec) || gitAsked(spec);
}

bool skillContainsPythonFile(std::string_view folder) {
  const std::string_view trimmed = base::TrimSpace(folder);
  if (trimmed.empty()) return false;
  const fs::path root = fs::path(trimmed).lexically_normal();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return false;
  // The iterator does not follow links to folders by default, so a link back up the tree cannot
  // trap the scan.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // A failed step ends the walk and an entry whose status cannot be read is passed over; neither
  // is reported, and the answer rests on what was seen.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string name = base::ToLowerASCII(it->path().filename().string());
    if (fs::is_directory(st)) {
      for (const char* skipped : kSkillScanSkippedDirs) {
        // This must happen before the next increment, which is what would enter the folder. The
        // skill folder itself is not held to the list.
        if (name == skipped) it.disable_recursion_pending();
      }
      continue;
    }
    if (base::HasSuffix(name, ".py")) return true;
  }
  return false;
}

base::Result<std::string> safeSkillProjectDir(std::string_view skill_dir_in, std::string_view project_in) {
  const std::string_view skill_dir = base::TrimSpace(skill_dir_in);
  if (skill_dir.empty()) return base::Err("skill directory is unavailable");
  const fs::path base_dir = fs::path(skill_dir).lexically_normal();
  std::string project(base::TrimSpace(project_in));
  const std::string quoted = base::Quote(project);
  if (project.empty()) project = ".";
  // A backslash is no separator here, but a project written for Windows
  // must not slip out through one.
  const fs::path clean = fs::path(base::ReplaceAll(project, "\\", "/")).lexically_normal();
  auto escapes = [](const fs::path& p) {
    const std::string s = p.string();
    return p.is_absolute() || s == ".." || base::HasPrefix(s, "../");
  };
  if (escapes(clean)) return base::Err("runtime project path {} escapes skill directory", quoted);
  fs::path joined = (base_dir / clean).lexically_normal();
  // Measured again from the skill folder after joining. Both tests work on the text of the path,
  // so the project folder need not exist.
  if (escapes(joined.lexically_relative(base_dir))) {
    return base::Err("runtime project path {} escapes skill directory", quoted);
  }
  // For the project "." the join leaves a slash at the end, "/s/a/", which the loop takes off
  // again.
  std::string out = joined.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::vector<std::string> pythonRequirementPackages(const skills::StatusRequirements& requirements) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name_in) {
    const std::string_view name = base::TrimSpace(name_in);
    if (name.empty()) return;
    for (const std::string& have : out) {
      // The first spelling wins: "Requests" keeps "requests" out. The whole text is compared, so
      // "requests" and "requests>=2" both stay.
      if (base::EqualFoldASCII(have, name)) return;
    }
    out.emplace_back(name);
  };
  for (const auto& p : requirements.Python) add(p.Package);
  for (const auto& p : requirements.Packages) add(p);
  return out;
}

bool pythonSkillDependenciesDeclared(const WorkSkillRecord& record, const skills::RuntimeSpec& spec) {
  auto project = safeSkillProjectDir(record.Path, spec.Python.Project);
  // A project path that is refused counts as nothing declared, and PrepareSkill then reports the
  // skill as incompatible.
  if (!project) return false;
  if (fileExists((fs::path(*project) / "requirements.txt").string())) return true;
  return !pythonRequirementPackages(record.Requirements).empty();
}

namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-'; }

// What pip takes for a local archive rather than a package name.
bool NamesArchive(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  for (const char* ext : {".whl", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tar.xz", ".txz", ".tlz",
                          ".tar.lz", ".tar.lzma"}) {
    if (base::HasSuffix(lower, ext)) return true;
  }
  return false;
}

// Why one requirement (comment and continuations gone) is no plain one.
std::optional<std::string> RequirementRefusal(std::string_view line) {
  if (line.front() == '-') return "is a pip option";
  // Options after the requirement: only hashes, which narrow what is taken.
  std::string_view spec = line;
  for (std::size_t at = 0; (at = line.find('-', at)) != std::string_view::npos; ++at) {
    // Only a dash after white space starts an option, so the one in "scikit-learn" is passed over.
    if (at == 0 || !std::isspace(static_cast<unsigned char>(line[at - 1]))) continue;
    // The sizes are equal only until the first option is met. In "a==1 --hash=x --hash=y" spec
    // becomes "a==1" there and stays so, while the loop goes on to check the later options.
    if (spec.size() == line.size()) spec = base::TrimSpace(line.substr(0, at));
    if (!base::HasPrefix(line.substr(at), "--hash")) return "carries a pip option";
  }
  // The environment marker goes before the characters are checked, as its quotes would be refused:
  // from tomli; python_version < "3.11" only "tomli" is left.
  std::string_view requirement = spec.substr(0, spec.find(';'));
  // A PEP 508 name, then extras and version specifiers; a URL, a path or a
  // direct reference ("name @ url") has other characters.
  std::size_t i = 0;
  while (i < requirement.size() && IsNameChar(requirement[i])) ++i;
  const std::string_view name = requirement.substr(0, i);
  // "./pkg" fails on its leading dot, "/pkg" has no name at all, and "pkg.zip" ends like an
  // archive. A URL that starts with "https:" passes here with the name "https" and falls at the
  // ":" below.
  if (name.empty() || name.front() == '.' || NamesArchive(name)) return "names a path, an archive or a URL";
  for (; i < requirement.size(); ++i) {
    const char c = requirement[i];
    if (IsNameChar(c) || std::isspace(static_cast<unsigned char>(c)) != 0) continue;
    if (std::string_view("[],<>=!~*+()").find(c) != std::string_view::npos) continue;
    return "names a path, an archive or a URL";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> automaticRequirementsRefusal(std::string_view lines) {
  int number = 0;
  int first = 0;
  std::string logical;  // one requirement over its continuation lines
  for (std::string_view rest = lines; !rest.empty() || !logical.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The last line may have no newline, and then one past its length would be more than is left;
    // min keeps remove_prefix within bounds.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    ++number;
    // Set only at the start of a requirement, so the refusal names the line it begins on and not
    // the last of its continuations.
    if (logical.empty()) first = number;
    // Has to come before the backslash test, or a continued line with Windows line ends would not
    // be seen as one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A backslash with no line after it continues nothing and stays in the text that is judged.
    if (!line.empty() && line.back() == '\\' && !rest.empty()) {
      logical.append(line.substr(0, line.size() - 1));
      continue;
    }
    logical.append(line);
    // A comment starts a line or follows white space.
    for (std::size_t hash = logical.find('#'); hash != std::string::npos; hash = logical.find('#', hash + 1)) {
      // In "name#part" the mark is no comment: it stays, and the requirement is refused for it.
      if (hash == 0 || std::isspace(static_cast<unsigned char>(logical[hash - 1])) != 0) {
        logical.resize(hash);
        break;
      }
    }
    const std::string_view text = base::TrimSpace(logical);
    if (!text.empty()) {
      if (auto why = RequirementRefusal(text)) return fmt::format("line {} {} {}", first, base::Quote(text), *why);
    }
    logical.clear();
    if (rest.empty()) break;
  }
  return std::nullopt;
}

namespace {

// Why an automatic preparation does not install the skill's Python
// requirements, as its status tells the user; none when it may.
std::optional<std::string> automaticPythonRefusal(const WorkSkillRecord& record, const std::string& requirements,
                                                  bool from_file) {
  constexpr std::string_view kAsk = "prepare the skill to install it";
  if (!from_file) {
    // One package to a line, so that the line number in a refusal is the package's place in the
    // merged list.
    const std::string declared = base::Join(pythonRequirementPackages(record.Requirements), "\n");
    if (auto why = automaticRequirementsRefusal(declared)) {
      return fmt::format("the automatic preparation does not install the declared packages: {}; {}", *why, kAsk);
    }
    return std::nullopt;
  }
  std::error_code ec;
  // A failed size is the largest one.
  if (!fs::is_regular_file(requirements, ec) || fs::file_size(requirements, ec) > kMaxAutomaticRequirementsBytes) {
    return fmt::format(
        "the automatic preparation does not install requirements.txt: it is no regular file of at most {} bytes; {}",
        kMaxAutomaticRequirementsBytes, kAsk);
  }
  base::Result<std::string> text = base::ReadFile(requirements);
  if (!text) return fmt::format("the automatic preparation cannot read requirements.txt: {}", text.error().message());
  if (auto why = automaticRequirementsRefusal(*text)) {
    return fmt::format("the automatic preparation does not install requirements.txt: {}; {}", *why, kAsk);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, base::Status> runSkillRuntimeCommand(const base::Context& ctx, const std::string& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::string& dir, const std::vector<std::string>& env) {
  if (base::IsBlank(executable)) return {"", base::Err("empty runtime executable")};
  const std::string name = fs::path(executable).filename().string();
  const std::string joined = base::Join(args, " ");
  platform::CommandOptions opts;
  opts.env = env;
  opts.dir = dir;
  opts.combine_output = true;
  auto result = platform::RunCommand(ctx, executable, args, opts);
  // Here the command gave no result, so there is no output to hand back. A command that ran and
  // failed is told apart below and keeps its output for the log.
  if (!result) return {"", tl::unexpected(base::Wrap(result.error(), "{} {} failed: {}", name, joined))};
  if (!result->status.Success()) {
    return {result->output, base::Err("{} {} failed: {}", name, joined, result->status.String())};
  }
  return {result->output, base::Ok()};
}

std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view name, std::string_view value) {
  const std::string entry = fmt::format("{}={}", name, value);
  for (std::string& e : env) {
    if (envName(e) == name) {
      e = entry;
      return env;
    }
  }
  env.push_back(entry);
  return env;
}

std::vector<std::string> removeEnvKeys(std::vector<std::string> env, const std::vector<std::string>& names) {
  std::erase_if(env, [&](const std::string& e) {
    const std::string n = envName(e);
    if (n.empty()) return false;
    for (const std::string& want : names) {
      if (n == want) return true;
    }
    return false;
  });
  return env;
}

// ---- the manager's skill environments ----

std::string workToolchainManager::skillEnvDir(std::string_view skill_id) const {
  std::string name;
  for (char c : base::ToLowerASCII(base::TrimSpace(skill_id))) {
    // Anything else turns into a dash, one for each byte, and is dropped at the start, so slashes
    // and dots never reach the folder name: "../My Skill!" becomes "my-skill-" here and "my-skill"
    // after the trimming.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      name += c;
    } else if (!name.empty()) {
      name += '-';
    }
  }
  const std::size_t first = name.find_first_not_of('-');
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of('-') - first + 1);
  // An empty name would make the result the "skill-envs" folder itself, which holds the
  // environments of all skills.
  if (name.empty()) name = "skill";
  return (fs::path(workStoreDir(dataDir_)) / "skill-envs" / name).string();
}

std::string workToolchainManager::pythonVenvDir(std::string_view skill_id) const {
  return (fs::path(skillEnvDir(skill_id)) / "python").string();
}

base::Status workToolchainManager::ensureToolchains(const base::Context& ctx, const skills::RuntimeSpec& spec) const {
  // uv is installed only when neither it nor a fitting system Python is there. The Python test
  // comes last because it starts a process that may take seconds.
  if (pythonAsked(spec) && locate("uv").path.empty() && systemPythonWithVenv().empty()) {
    if (auto st = InstallToolchain(ctx, "uv", ""); !st) return tl::unexpected(st.error());
  }
  if (nodeAsked(spec)) {
    if (auto st = InstallToolchain(ctx, "node", spec.Node.Version); !st) return tl::unexpected(st.error());
    if (auto st = InstallToolchain(ctx, "pnpm", ""); !st) return tl::unexpected(st.error());
  }
  if (gitAsked(spec)) {
    if (auto st = InstallToolchain(ctx, "git", spec.Git.Version); !st) return tl::unexpected(st.error());
  }
  return base::Ok();
}

// Changes nothing: PrepareSkill uses it after a failed install to list what is still lacking.
std::vector<std::string> workToolchainManager::missingToolchains(const skills::RuntimeSpec& spec) const {
  std::vector<std::string> missing;
  auto absent = [this](const char* kind, std::string_view version) {
    return !fileExists(toolchainEntryPath(selectManifest(kind, version)));
  };
  if (pythonAsked(spec) && absent("uv", "") && systemPythonWithVenv().empty()) missing.push_back("uv");
  if (nodeAsked(spec)) {
    if (absent("node", spec.Node.Version)) missing.push_back("node");
    if (absent("pnpm", "")) missing.push_back("pnpm");
  }
  if (gitAsked(spec) && absent("git", spec.Git.Version)) missing.push_back("git");
  return missing;
}

std::optional<workEnvMap> workToolchainManager::RunEnv(const WorkSkillRecord& record,
                                                       const skills::RuntimeSpec& declared) const {
  // Detection runs again here, so a caller may pass the spec as declared or one already completed.
  const skills::RuntimeSpec spec = detectWorkSkillRuntimeSpec(record.Path, declared);
  if (!workSkillRuntimeSpecRequired(spec)) return std::nullopt;
  workEnvMap env;
  std::vector<std::string> dirs;
  const fs::path caches = fs::path(cacheDir_) / "work" / "toolchains";

  std::string venv_bin;
  if (pythonAsked(spec)) {
    const std::string venv = pythonVenvDir(record.ID);
    venv_bin = pythonVenvBinDir(venv);
    env["VIRTUAL_ENV"] = venv;
    env["PYTHONNOUSERSITE"] = "1";
    env["UV_CACHE_DIR"] = (caches / "uv").string();
    applyPythonIndexEnv(env);
    // pip of an environment made without uv reads its own variable.
    if (auto index = env.find("UV_DEFAULT_INDEX"); index != env.end()) env["PIP_INDEX_URL"] = index->second;
    // The environment's folder leads, so its python and pip are found before those of uv's folder
    // and the system.
    dirs.push_back(venv_bin);
    const located uv = locate("uv");
    if (!uv.path.empty()) {
      // An environment uv made has no pip of its own.
      ensurePythonVenvShims(uv.path, venv);
      addToolchainFolder(dirs, uv);
    }
  }
  if (nodeAsked(spec)) {
    addToolchainFolder(dirs, locate(selectManifest("node", spec.Node.Version)));
    if (const located pnpm = locate("pnpm"); addToolchainFolder(dirs, pnpm)) env["PNPM_HOME"] = dirs.back();
    env["NPM_CONFIG_CACHE"] = (caches / "npm").string();
  }
  if (gitAsked(spec)) {
    if (std::vector<std::string> git = gitPATHDirs(spec.Git.Version); !git.empty()) {
      dirs.insert(dirs.end(), git.begin(), git.end());
      env["GIT_CONFIG_NOSYSTEM"] = "1";
    }
  }
  if (!dirs.empty()) {
    std::string path = base::Join(dirs, ":");
    if (const char* process_path = std::getenv("PATH"); process_path != nullptr && *process_path != '\0') {
      path += ":" + std::string(process_path);
    }
    // Only a Python skill has its PATH cleaned. Its own bin folder must be named as preferred: it
    // lies in a folder called "python" and would be dropped with the others.
    if (pythonAsked(spec)) path = isolatePythonPath(path, {venv_bin});
    env["PATH"] = std::move(path);
  }
  env["PYTHONIOENCODING"] = "utf-8";
  return env;
}

std::vector<std::string> workToolchainManager::commandEnv(const WorkSkillRecord& record,
                                                          const skills::RuntimeSpec& spec) const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // Removed before the skill's variables are laid over, so a value from the process cannot lead to
  // another Python.
  if (pythonAsked(spec)) env = removeEnvKeys(std::move(env), pythonIsolationEnvKeys());
  if (std::optional<workEnvMap> run = RunEnv(record, spec)) {
    for (const auto& [name, value] : *run) env = setEnvValue(std::move(env), name, value);
  }
  // Set for each skill, with Python or not; it tells uv's project commands to use this environment
  // instead of a ".venv" in the project.
  env = setEnvValue(std::move(env), "UV_PROJECT_ENVIRONMENT", pythonVenvDir(record.ID));
  // These two are read by pip itself, which a preparation starts only when uv is not located.
  // Without the second, pip could stop to ask a question nobody is there to answer.
  if (pythonAsked(spec) && locate("uv").path.empty()) {
    env = setEnvValue(std::move(env), "PIP_DISABLE_PIP_VERSION_CHECK", "1");
    env = setEnvValue(std::move(env), "PIP_NO_INPUT", "1");
  }
  return env;
}

std::pair<std::string, base::Status> workToolchainManager::preparePython(const base::Context& ctx,
                                                                         const WorkSkillRecord& record,
                                                                         const skills::RuntimePythonSpec& python,
                                                                         SkillPreparation who) const {
  auto project = safeSkillProjectDir(record.Path, python.Project);
  if (!project) return {"", tl::unexpected(project.error())};
  const std::string requirements = (fs::path(*project) / "requirements.txt").string();
  const bool from_file = fileExists(requirements);
  // Judged before this function makes a folder or starts a command, so a refusal leaves the
  // skill's environment as it was. The error code lets PrepareSkill tell a refusal from a failure.
  if (who == SkillPreparation::kAutomatic) {
    if (auto why = automaticPythonRefusal(record, requirements, from_file)) {
      return {"", tl::unexpected(base::Error(*why, std::string(kNeedsAskedPreparation)))};
    }
  }
  const std::string uv = locate("uv").path;
  const std::string venv = pythonVenvDir(record.ID);
  const std::vector<std::string> env = commandEnv(record, {.Python = python});
  if (auto st = base::MakeDirs(skillEnvDir(record.ID), 0750); !st) return {"", st};

  const std::string version(base::TrimSpace(python.Version));
  std::pair<std::string, base::Status> made;
  if (!uv.empty()) {
    std::vector<std::string> args = {"venv", venv};
    // uv takes the version as an option, whereas the system way puts it into the program's name:
    // "3.12" looks for "python3.12".
    if (!version.empty()) args.insert(args.end(), {"--python", version});
    made = runSkillRuntimeCommand(ctx, uv, args, *project, env);
  } else {
    const std::string program = version.empty() ? "python3" : "python" + version;
    auto system = platform::LookPath(program);
    // ensureToolchains only tested "python3", so a particular version can still be lacking here.
    if (!system) return {"", base::Err("{} is not on PATH", program)};
    made = runSkillRuntimeCommand(ctx, system->string(), {"-m", "venv", venv}, *project, env);
  }
  if (!made.second) return made;

  const std::string venv_python = pythonVenvPythonPath(venv);
  std::vector<std::string> install;
  if (from_file) {
    install = {"-r", requirements};
  } else {
    install = pythonRequirementPackages(record.Requirements);
    // PrepareSkill rules this out beforehand for its own calls; here it keeps pip from being
    // started with nothing to install.
    if (install.empty()) return {made.first, base::Err("{}", kPythonDependenciesMissing)};
  }
  // A source distribution runs its build script as it installs.
  if (who == SkillPreparation::kAutomatic) install.insert(install.begin(), {"--only-binary", ":all:"});
  std::pair<std::string, base::Status> installed;
  if (!uv.empty()) {
    std::vector<std::string> args = {"pip", "install", "--python", venv_python};
    args.insert(args.end(), install.begin(), install.end());
    installed = runSkillRuntimeCommand(ctx, uv, args, *project, env);
  } else {
    std::vector<std::string> args = {"-m", "pip", "install"};
    args.insert(args.end(), install.begin(), install.end());
    // pip runs as a module of the environment's own Python and therefore installs into that
    // environment.
    installed = runSkillRuntimeCommand(ctx, venv_python, args, *project, env);
  }
  return {made.first + "\n" + installed.first, installed.second};
}

std::pair<std::string, base::Status> workToolchainManager::prepareNode(const base::Context& ctx,
                                                                       const WorkSkillRecord& record,
                                                                       const skills::RuntimeNodeSpec& node,
                                                                       SkillPreparation who) const {
  auto project = safeSkillProjectDir(record.Path, node.Project);
  if (!project) return {"", tl::unexpected(project.error())};
  const fs::path dir(*project);
  // Without a package.json there is nothing to install, which is a success with an empty log.
  if (!fileExists((dir / "package.json").string())) return {"", base::Ok()};
  std::vector<std::string> args = {"install", "--dir", *project};
  // With a lock file pnpm has to install exactly what it lists and fails if it does not match
  // package.json, instead of changing it.
  if (fileExists((dir / "pnpm-lock.yaml").string())) args.push_back("--frozen-lockfile");
  // Scripts run only if the skill allows them and the user started the preparation; either one
  // missing adds the option.
  if (!node.AllowScripts || who == SkillPreparation::kAutomatic) args.push_back("--ignore-scripts");
  // A ".pnpmfile.cjs" is the project's own code, and pnpm loads it whatever
  // --ignore-scripts says.
  if (who == SkillPreparation::kAutomatic) args.push_back("--ignore-pnpmfile");
  const std::vector<std::string> env = commandEnv(record, {.Node = node});
  return runSkillRuntimeCommand(ctx, toolchainEntryPath(selectManifest("pnpm", "")), args, *project, env);
}

std::pair<std::string, base::Status> workToolchainManager::prepareSkillRuntime(const base::Context& ctx,
                                                                               const WorkSkillRecord& record,
                                                                               const skills::RuntimeSpec& spec,
                                                                               SkillPreparation who) const {
  std::vector<std::string> logs;
  if (pythonAsked(spec)) {
    auto [log, st] = preparePython(ctx, record, spec.Python, who);
    if (!st) return {log, st};
    logs.push_back(std::move(log));
  }
  if (nodeAsked(spec)) {
    auto [log, st] = prepareNode(ctx, record, spec.Node, who);
    // Kept before the status is looked at, so a failed Node step still returns its output together
    // with the Python log.
    logs.push_back(std::move(log));
    if (!st) return {base::Join(logs, "\n"), st};
  }
  return {base::Join(logs, "\n"), base::Ok()};
}

WorkSkillRuntimeStatus workToolchainManager::PrepareSkill(const base::Context& ctx, const WorkSkillRecord& record,
                                                          const skills::RuntimeSpec& declared,
                                                          SkillPreparation who) const {
  WorkSkillRuntimeStatus status{.SkillID = record.ID,
                                .SkillName = record.Name,
                                .Status = kRuntimeNotRequired,
                                .Spec = detectWorkSkillRuntimeSpec(record.Path, declared)};
  const skills::RuntimeSpec& spec = status.Spec;
  if (!workSkillRuntimeSpecRequired(spec)) {
    status.PreparedAt = status.UpdatedAt = base::Time::Now();
    return status;
  }
  // Tested before the lock and the installs, so a skill that lacks a list of packages costs no
  // download.
  if (pythonAsked(spec) && !pythonSkillDependenciesDeclared(record, spec)) {
    status.Status = kRuntimeIncompatible;
    status.LastError = kPythonDependenciesMissing;
    status.UpdatedAt = base::Time::Now();
    return status;
  }
  // Held until the function returns. It goes by the folder, so two preparations that write to the
  // same environment wait for each other, while those with other folders run side by side.
  const base::KeyedMutex::Guard prepare = prepareLocks_.Lock(skillEnvDir(record.ID));
  if (auto st = ensureToolchains(ctx, spec); !st) {
    status.Status = kRuntimeFailed;
    status.Missing = missingToolchains(spec);
    status.LastError = st.error().message();
    status.UpdatedAt = base::Time::Now();
    return status;
  }
  auto [log, st] = prepareSkillRuntime(ctx, record, spec, who);
  status.Log = base::TrimmedCopy(log);
  status.UpdatedAt = base::Time::Now();
  // This case has to come first, since the next branch takes every other error for a failure.
  if (!st && base::Is(st.error(), kNeedsAskedPreparation)) {
    // Nothing ran: the skill waits for a preparation its user starts.
    status.Status = kRuntimeNeedsSetup;
    status.LastError = st.error().message();
  } else if (!st) {
    status.Status = kRuntimeFailed;
    status.LastError = st.error().message();
  } else {
    status.Status = kRuntimeReady;
    // Only success sets this time here; a failed attempt moves UpdatedAt alone.
    status.PreparedAt = status.UpdatedAt;
  }
  return status;
}

base::Status workToolchainManager::RemoveSkillEnv(std::string_view skill_id) const {
  // Needed because skillEnvDir turns a blank id into "skill", and the environment of that name
  // would be removed.
  if (base::IsBlank(skill_id)) return base::Err("skill id is required");
  std::error_code ec;
  // Removing a folder that does not exist is no error, so the call may be repeated.
  fs::remove_all(skillEnvDir(skill_id), ec);
  if (ec) return base::Err("remove {}: {}", skillEnvDir(skill_id), ec.message());
  return base::Ok();
}

}  // namespace brindell::service::work
