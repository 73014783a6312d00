// What a skill's runtime declaration means once its folder is looked at,
// where its projects lie, which Python packages it declares, and how its
// preparation commands run. The toolchain manager prepares skill
// environments with these; the skill store shows a skill's needs with them.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/skills/definition.h"
#include "service/work/toolchains/skill_record.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::service::work {

inline constexpr char kPythonDependenciesMissing[] =
    "Python Skill requires requirements.txt or metadata.zuduvozu.requires.python/packages";

// The declaration as preparation reads it: a Python part means uv, a Node
// part pnpm (version "lts" by default), projects "." by default, the Git
// version without a leading "v".
skills::RuntimeSpec normalizeWorkSkillRuntimeSpec(skills::RuntimeSpec spec);
// The normalised declaration with what the folder implies: Python for a
// "requirements.txt" or any ".py" file, Node for a "package.json" or
// "pnpm-lock.yaml" at the top.
skills::RuntimeSpec detectWorkSkillRuntimeSpec(std::string_view skill_dir, const skills::RuntimeSpec& spec);
// Whether the (normalised) declaration asks for any runtime.
bool workSkillRuntimeSpecRequired(const skills::RuntimeSpec& spec);

// Whether a ".py" file (any case) lies below folder, outside version
// control, environment, package and cache folders.
bool skillContainsPythonFile(std::string_view folder);
// skill_dir joined with project ("." when blank); "skill directory is
// unavailable" for a blank skill folder and "runtime project path %q
// escapes skill directory" for a project outside it.
base::Result<std::string> safeSkillProjectDir(std::string_view skill_dir, std::string_view project);
// Whether the Python project holds a requirements.txt or the record declares packages.
bool pythonSkillDependenciesDeclared(const WorkSkillRecord& record, const skills::RuntimeSpec& spec);
// The declared package names: the Python requirements' packages, then the
// plain packages, trimmed, each once whatever its letter case.
std::vector<std::string> pythonRequirementPackages(const skills::StatusRequirements& requirements);

// Why an automatic preparation leaves a list of Python requirements alone
// (the lines of a requirements file, or declared packages one a line): an
// option line, an option on a requirement (other than "--hash"), a path, an
// archive or a URL would let the list take pip past its wheels-only install
// and run package code. Gives `line N "<text>" <why>`; none when every line
// is a plain name with extras, versions and markers.
std::optional<std::string> automaticRequirementsRefusal(std::string_view lines);

// Runs executable with args in dir with exactly env, bound to ctx, and
// answers its output (standard error mixed in) with "<name> <args> failed:
// <cause>" when it cannot start, exits non-zero or is killed.
std::pair<std::string, base::Status> runSkillRuntimeCommand(const base::Context& ctx, const std::string& executable,
                                                            const std::vector<std::string>& args,
                                                            const std::string& dir, const std::vector<std::string>& env);

// env with NAME=value in place of the first entry of that name (any case),
// or appended.
std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view name, std::string_view value);
// env without the entries of these names (any case).
std::vector<std::string> removeEnvKeys(std::vector<std::string> env, const std::vector<std::string>& names);

}  // namespace brindell::service::work
