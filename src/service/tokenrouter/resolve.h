// Where the token router comes from: the pinned release for each platform,
// its install folder under the data folder, and the search for the
// executable to run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "runtime/toolchain/toolchain.h"

namespace brindell::service::tokenrouter {

inline constexpr const char* kExecutableName = "token-router";
inline constexpr const char* kOverrideEnv = "BRINDELL_TOKEN_ROUTER_EXE";

// One release of the token router for one platform.
struct ReleaseEntry {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::vector<runtime::toolchain::ArtifactSource> Sources;
  std::string SHA256;
  std::string Entry;  // the executable inside the install folder, "/"-separated
};

// The releases this build knows: the build values' release, which exists
// for windows/amd64 only.
std::vector<ReleaseEntry> BuiltinManifest();
// Replaces the manifest for this process; nullopt restores the built-in one.
void SetManifestForTesting(std::optional<std::vector<ReleaseEntry>> manifest);
// The entry for this host's platform.
std::optional<ReleaseEntry> ManifestEntry();

// data_dir/token-router/runtimes/<version>/<entry>; empty when the data
// folder, the version or the entry is blank.
std::string InstalledExecutablePathFor(const std::string& data_dir, const ReleaseEntry& entry);
// InstalledExecutablePathFor the platform's entry; empty without one.
std::string InstalledExecutablePath(const std::string& data_dir);
// The executable to run: the override variable alone when set, else the
// installed file, else the usual places beside our own executable (and
// beside BRINDELL_EXE). Never the current folder.
base::Result<std::string> ResolveExecutable(const std::string& data_dir);

}  // namespace brindell::service::tokenrouter
