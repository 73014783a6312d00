// Versions of the application as the update server and the build name them:
// Semantic Versioning 2.0.0 read leniently (a leading "v", missing minor or
// patch numbers, leading zeros in the numbers), with a git-describe hash
// suffix taken as build metadata.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::ota {

struct SemVer {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::vector<std::string> PreRelease;  // dot-separated identifiers
  std::vector<std::string> Build;       // build metadata; ignored by Compare

  // major.minor.patch, then "-" and the pre-release, then "+" and the build
  // metadata, without a leading "v".
  std::string String() const;
};

// Turns a trailing "-g" plus lower-case hex digits into "+g" and the same
// digits ("v0.6.0-0-g744c9039" -> "v0.6.0-0+g744c9039"); other text unchanged.
std::string FormatSemVerWithBuild(std::string_view version);

// Reads text as a version, leniently (see the top of this file). A numeric
// pre-release identifier with a leading zero, an empty identifier or any text
// that does not fit is an error.
base::Result<SemVer> ParseSemVer(std::string_view text);

// Precedence: < 0, 0 or > 0 as a ranks below, with or above b. Build metadata
// does not count.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace brindell::ota
