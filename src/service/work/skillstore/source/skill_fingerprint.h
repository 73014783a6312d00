// The fingerprint of a skill folder's contents: what the person approves when
// they enable a skill that a model could have written, so that a later change
// by anyone but the person switches it off again.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace brindell::service::work {

// Bounds of a folder that can be fingerprinted.
inline constexpr std::size_t kSkillFingerprintMaxEntries = 4096;
inline constexpr std::uintmax_t kSkillFingerprintMaxBytes = 64ull << 20;
inline constexpr int kSkillFingerprintMaxDepth = 32;

// "sha256:" and the hex digest over every entry in name order: its path
// relative to the folder, its kind, for files the executable bit, size and
// content digest. A folder that is itself a link, or holds a link or anything
// but folders and plain files, has none: a link's target could change with no
// change in the folder. A folder beyond the bounds has none either.
base::Result<std::string> SkillFolderFingerprint(const std::filesystem::path& folder);

}  // namespace brindell::service::work
