// The checks and copies of a skill import: a folder package copied, or a ZIP
// unpacked from its one package root, within the package limits, and the
// folder name a skill gets in its root. The store's Import runs them in a
// private import folder before anything reaches a skill root.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::service::work {

inline constexpr int kMaxSkillPackageFiles = 500;
inline constexpr std::uint64_t kMaxSkillPackageBytes = 50ull << 20;

// Copies the tree at source (itself included) into target: folders 0750,
// files 0640; no links, at most 500 files and 50 MiB of content.
base::Status copySkillTree(const std::string& source, const std::string& target);

// Unpacks the package root of the ZIP at archive (the folder of its one
// SKILL.md, possibly the top) into target, the root's prefix cut off.
base::Status extractSkillZIP(const std::string& archive, const std::string& target);

// Whether an entry name is absolute or climbs out by Windows rules: a drive
// letter with a separator, two leading separators, or ".." left after
// cleaning. Packages are made on Windows as often as here.
bool unsafeSkillArchivePath(std::string_view name);

// The lower-cased name with everything but ASCII letters, digits, "-" and "_"
// turned into "-", trimmed of "-"; "skill" when nothing is left.
std::string safeWorkSkillDirName(std::string_view name);

}  // namespace brindell::service::work
