// The command policy's tests: plain substring searches over the normalised
// command line and working folder.
#include "service/work/octool/exec/policy.h"

#include "agent/agent/invocation.h"
#include "agent/skill/tools.h"
#include "base/text/text.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace brindell::service::work::octool {

namespace {

// Searched as substrings of text that normalizePolicyCommand has lower-cased, so entries must be
// lower-case. A bare "pip install" already counts as global, while the npm and pnpm entries
// include -g: "npm install left-pad" matches nothing here.
constexpr std::array<std::string_view, 9> kGlobalInstallMarkers = {
    "pip install",    "pip3 install", "python -m pip install", "python3 -m pip install", "uv pip install --system",
    "npm install -g", "npm i -g",     "pnpm add -g",           "pnpm install -g"};

// The spaces inside markers do the work of word breaks: "grep " needs something after it and " ls"
// something before it. These count only once the command also mentions a loaded skill's name.
constexpr std::array<std::string_view, 14> kSkillSearchMarkers = {
    "get-childitem", "select-string", "-filter", "-recurse", "find ", "find.exe", "grep ",
    "rg ",           "where ",        "where.exe", " dir",   " ls",   " search ", " locate "};

constexpr std::array<std::string_view, 11> kInterpreterMarkers = {
    "python ", "python3 ", "python.exe", "node ", "node.exe", "npm ", "pnpm ", "uv run ", "uvx ", "bun ", "deno "};

// Signs that an interpreter is being pointed at code, either by module or by script file. They are
// consulted only together with an interpreter marker.
constexpr std::array<std::string_view, 12> kCodeReferenceMarkers = {
    " import ", "import ", "import(", "importlib", " from ", "require(", " -m ", "--module ", ".py", ".js", ".mjs", ".cjs"};

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <std::size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return Contains(text, m); });
}

// Characters that may sit directly beside a protected fragment. '=' and ':' cover forms like
// "--file=.netrc"; letters, digits, '.' and '-' are not boundaries, so a longer file name that
// merely contains a fragment does not count.
bool isSensitivePathBoundary(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '"': case '\'': case '`': case '=': case ':': case '/': case '\\':
    case '|': case '&': case ';': case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>':
      return true;
    default:
      return false;
  }
}

bool hasSensitivePathBoundaryBefore(std::string_view text, std::size_t at) {
  return at == 0 || isSensitivePathBoundary(text[at - 1]);
}

// A fragment ending in "/" brings its own boundary, so ".ssh/" matches in "~/.ssh/id_rsa" although
// 'i' follows. The end-of-text test must come before text[end] is read, or that read would run
// past the view.
bool hasSensitivePathBoundaryAfter(std::string_view text, std::size_t end, std::string_view fragment) {
  if (base::HasSuffix(fragment, "/") || end == text.size()) return true;
  if (fragment == ".env" && text[end] == '.') return true;
  return isSensitivePathBoundary(text[end]);
}

bool containsSensitivePathFragment(std::string_view text, std::string_view fragment) {
  // find() reports an empty fragment at position 0, which could then pass the boundary tests, so
  // it is turned away here.
  if (fragment.empty()) return false;
  // The search resumes one character on, so an occurrence without boundaries doesn't hide a later
  // one. In "x.netrc .netrc" the hit at 1 follows 'x' and fails; the hit at 8 follows a space,
  // ends the text and matches.
  for (auto at = text.find(fragment); at != std::string_view::npos; at = text.find(fragment, at + 1)) {
    if (hasSensitivePathBoundaryBefore(text, at) && hasSensitivePathBoundaryAfter(text, at + fragment.size(), fragment)) {
      return true;
    }
  }
  return false;
}

bool matchesProtectedPathFragments(std::string_view text, const std::vector<std::string>& fragments) {
  auto any = [&](std::string_view t) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [&](const std::string& f) { return containsSensitivePathFragment(t, f); });
  };
  // Both passes are needed. Quotes are boundaries in the raw text, so --file".netrc" matches only
  // there; stripping them joins split words, so ~/.ss"h"/id matches only in the second pass.
  if (any(text)) return true;
  std::string stripped = stripShellQuotes(text);
  return stripped != text && !stripped.empty() && any(stripped);
}

// Joined and cleaned as paths are: "." and ".." resolved, no trailing separator.
std::string CleanJoin(std::string_view dir, std::string_view rel) {
  // Purely lexical: the disk is not consulted and links are not followed. "/srv/state/" joined
  // with "." normalises to "/srv/state/", and the loop then drops the slash; its size test keeps a
  // lone "/" intact.
  std::string out = (std::filesystem::path(std::string(dir)) / std::string(rel)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The folder part of a path ("." for a bare file name), cleaned.
std::string DirOf(std::string_view path) {
  std::string p(path);
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the substring so that a file directly under the root, such as "/x",
  // yields "/" and not an empty path.
  std::string dir = std::filesystem::path(p.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// Null means unset, which differs from a variable set to an empty string. The pointer refers into
// env and lasts only as long as that entry.
const std::string* Lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? nullptr : &it->second;
}

// The two variables as this program itself has them.
EnvMap OwnProtectedEnv() {
  // Read afresh on each call, and a variable that is unset gets no entry, so Lookup reports it as
  // null.
  EnvMap env;
  for (auto name : {kProtectedEnvFileVar, kProtectedStateDirVar}) {
    if (const char* v = getenv(std::string(name).c_str())) env[std::string(name)] = v;
  }
  return env;
}

void dynamicProtectedPathFragments(const EnvMap& env, std::vector<std::string>& out) {
  if (env.empty()) return;
  if (const auto* file = Lookup(env, kProtectedEnvFileVar)) {
    std::string f = normalizePathFragment(*file);
    if (!f.empty()) out.push_back(f);
  }
  // A blank state folder must be skipped: joined with an empty folder, the result would be the
  // relative "runtime/env.sh", which would match unrelated projects. With "/srv/state" the
  // fragments are "/srv/state/runtime/env.sh" and "/srv/state/git-credentials".
  if (const auto* state = Lookup(env, kProtectedStateDirVar); state && !base::IsBlank(*state)) {
    std::string dir = base::TrimmedCopy(*state);
    out.push_back(normalizePathFragment(CleanJoin(dir, "runtime/env.sh")));
    out.push_back(normalizePathFragment(CleanJoin(dir, "git-credentials")));
  }
}

void appendProtectedPathDir(const std::string& file, std::vector<std::string>& out) {
  std::string trimmed = base::TrimmedCopy(file);
  if (trimmed.empty()) return;
  std::string dir = DirOf(trimmed);
  // A bare file name has no folder to protect, and "." as a fragment would match ordinary relative
  // working folders.
  if (dir == ".") return;
  std::string f = normalizePathFragment(dir);
  if (!f.empty()) out.push_back(f);
}

// Folder counterpart of dynamicProtectedPathFragments: it yields the folder holding the
// environment file, the state folder and its runtime folder. Since '/' is a boundary, "/srv/state"
// also covers "/srv/state/logs" but not "/srv/state2".
void dynamicProtectedWorkdirFragments(const EnvMap& env, std::vector<std::string>& out) {
  if (env.empty()) return;
  if (const auto* file = Lookup(env, kProtectedEnvFileVar)) appendProtectedPathDir(*file, out);
  if (const auto* state = Lookup(env, kProtectedStateDirVar); state && !base::IsBlank(*state)) {
    std::string dir = base::TrimmedCopy(*state);
    // Cleaned, so that a value written with a trailing slash still covers the folder itself.
    out.push_back(normalizePathFragment(CleanJoin(dir, ".")));
    out.push_back(normalizePathFragment(CleanJoin(dir, "runtime")));
  }
}

// Replaces "$name" and "${name}" (name lower-cased) in one left-to-right pass.
std::string expandProtectedEnvReference(std::string_view value, std::string_view var, const EnvMap& env) {
  const auto* raw = Lookup(env, var);
  if (raw == nullptr) return std::string(value);
  std::string replacement = normalizePathFragment(*raw);
  if (replacement.empty()) return std::string(value);
  // The value being searched is already lower-cased, so the variable's name must be too, or no
  // reference would be found.
  const std::string name = base::ToLowerASCII(var);
  const std::string braced = "${" + name + "}";
  const std::string plain = "$" + name;
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value.compare(i, braced.size(), braced) == 0) {
      // The replacement goes to out and is not scanned again, so a value that contains its own
      // reference cannot loop.
      out += replacement;
      i += braced.size();
    } else if (value.compare(i, plain.size(), plain) == 0) {
      out += replacement;
      i += plain.size();
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::string expandProtectedEnvReferences(std::string_view value, const EnvMap& env) {
  if (value.empty() || env.empty()) return std::string(value);
  // The order matters: an environment file value written in terms of the state folder variable
  // gets that reference expanded by the second call.
  std::string out = expandProtectedEnvReference(value, kProtectedEnvFileVar, env);
  return expandProtectedEnvReference(out, kProtectedStateDirVar, env);
}

bool blocksSensitivePathValue(std::string_view value, const std::vector<std::string>& fixed,
                              const std::vector<std::string>& dynamic, const std::vector<const EnvMap*>& envs) {
  std::string v = normalizePolicyCommand(value);
  if (v.empty()) return false;
  if (matchesProtectedPathFragments(v, fixed) || matchesProtectedPathFragments(v, dynamic)) return true;
  // Each environment is expanded separately, since the same variable may differ between them. With
  // the state folder "/srv/state", "cat $DIDU_ROZA_STATE_DIR/git-credentials" matches only after
  // it becomes "cat /srv/state/git-credentials".
  for (const EnvMap* env : envs) {
    std::string expanded = expandProtectedEnvReferences(v, *env);
    if (expanded != v && matchesProtectedPathFragments(expanded, dynamic)) return true;
  }
  return false;
}

bool containsSkillPath(std::string_view command, std::string_view name) {
  return Contains(command, "/" + std::string(name)) || Contains(command, std::string(name) + "/");
}

bool commandMentionsSkillExecution(std::string_view command, std::string_view skill) {
  std::string name = normalizePolicyCommand(skill);
  if (name.empty()) return false;
  // The underscore form catches a skill's name used as a Python module. For "web-search", "python
  // -m web_search.run" matches through "python " and " -m ", while "echo web-search" is a mere
  // mention and passes.
  for (const std::string& candidate : {name, base::ReplaceAll(name, "-", "_")}) {
    if (!Contains(command, candidate)) continue;
    bool path = containsSkillPath(command, candidate);
    if (path || ContainsAny(command, kSkillSearchMarkers)) return true;
    if (ContainsAny(command, kInterpreterMarkers) && (path || ContainsAny(command, kCodeReferenceMarkers))) return true;
  }
  return false;
}

}  // namespace

// Fragments and commands are compared in this form, so literals in the tables must be lower-case
// with forward slashes.
std::string normalizePolicyCommand(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  std::string out(trimmed);
  std::replace(out.begin(), out.end(), '\\', '/');
  return base::ToLower(out);
}

std::string normalizePathFragment(std::string_view text) { return normalizePolicyCommand(text); }

std::string stripShellQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\'') out += c;
  }
  return out;
}

const std::vector<std::string>& protectedPathFragments() {
  // Built once on first use and kept for the program's life, so callers may hold the reference.
  static const std::vector<std::string> fragments = {
      ".aws/credentials", ".bash_profile", ".bashrc",  ".config/gcloud", ".docker/config.json",
      ".git-credentials", ".kube/config",  ".netrc",   ".npmrc",         ".profile",
      ".pypirc",          ".ssh/",         ".zprofile", ".zshenv",       ".zshrc"};
  return fragments;
}

const std::vector<std::string>& protectedWorkdirFragments() {
  static const std::vector<std::string> fragments = [] {
    std::vector<std::string> out;
    for (std::string f : protectedPathFragments()) {
      // A working folder is usually given without a trailing slash, so ".ssh/" would miss
      // "/home/u/.ssh". As ".ssh" it matches at the end of the text, and the boundary rule still
      // excludes ".sshd".
      if (base::HasSuffix(f, "/")) f.pop_back();
      out.push_back(f);
    }
    return out;
  }();
  return fragments;
}

bool blocksSensitivePathRequest(const CommandRequest& request) {
  const EnvMap own = OwnProtectedEnv();
  const std::vector<const EnvMap*> envs = {&request.Env, &own};
  std::vector<std::string> workdir_dynamic, path_dynamic;
  for (const EnvMap* env : envs) {
    dynamicProtectedWorkdirFragments(*env, workdir_dynamic);
    dynamicProtectedPathFragments(*env, path_dynamic);
  }
  // The folder is tested separately because a command run inside a protected folder need not name
  // it: a plain "ls" shows nothing in its own text.
  if (blocksSensitivePathValue(request.Workdir, protectedWorkdirFragments(), workdir_dynamic, envs)) return true;
  return blocksSensitivePathValue(request.Command, protectedPathFragments(), path_dynamic, envs);
}

std::vector<std::string> loadedSkillNames(const base::Context& ctx) {
  std::vector<std::string> names;
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv || !inv->session) return names;
  // An empty skill name gives the key prefix shared by this agent's loaded skills. What follows
  // the prefix is the skill's name; the stored value is not looked at.
  const std::string prefix = agent::skill::LoadedSkillKey(inv->agent_name, "");
  for (const auto& [key, value] : inv->session->State()) {
    if (key.size() > prefix.size() && base::HasPrefix(key, prefix)) names.push_back(key.substr(prefix.size()));
  }
  return names;
}

bool blocksLoadedSkillExecution(const base::Context& ctx, const std::string& command) {
  std::string normalized = normalizePolicyCommand(command);
  if (normalized.empty()) return false;
  for (const auto& name : loadedSkillNames(ctx)) {
    if (commandMentionsSkillExecution(normalized, name)) return true;
  }
  return false;
}

bool blocksLoadedSkillGlobalInstall(const base::Context& ctx, const std::string& command) {
  if (loadedSkillNames(ctx).empty()) return false;
  std::string normalized = normalizePolicyCommand(command);
  if (normalized.empty()) return false;
  // Must precede the marker search, because "uv pip install" contains "pip install" and an install
  // aimed at a chosen interpreter or prefix would otherwise be refused.
  if (Contains(normalized, "uv pip install") && (Contains(normalized, "--python") || Contains(normalized, "--prefix"))) {
    return false;
  }
  return ContainsAny(normalized, kGlobalInstallMarkers);
}

namespace {

base::Status Refuse(std::string_view reason) { return base::Err("exec_command blocked by safety policy: {}", reason); }

}  // namespace

CommandPolicy NewChatCommandSafetyPolicy() {
  return [](const base::Context&, const CommandRequest& request) -> base::Status {
    if (blocksSensitivePathRequest(request)) {
      return Refuse("reading or modifying shell or credential files is not allowed in chat");
    }
    return {};
  };
}

// An empty base is allowed and simply skipped. A command that fails both skill tests gets the
// first message: with "web-search" loaded, "pip install -r skills/web-search/requirements.txt" is
// pointed to skill_run.
CommandPolicy NewSkillAwareCommandPolicy(CommandPolicy base) {
  return [base = std::move(base)](const base::Context& ctx, const CommandRequest& request) -> base::Status {
    if (base) {
      if (auto st = base(ctx, request); !st) return st;
    }
    if (blocksLoadedSkillExecution(ctx, request.Command)) {
      return Refuse("a Skill is already loaded; use skill_run for its declared scripts instead of exec_command");
    }
    if (blocksLoadedSkillGlobalInstall(ctx, request.Command)) {
      return Refuse(
          "global package installation is not allowed after loading a Skill; use the Skill runtime prepare/repair "
          "action and then retry skill_run");
    }
    return {};
  };
}

}  // namespace brindell::service::work::octool
