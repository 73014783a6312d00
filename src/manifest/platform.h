// The platform identity of this process in the manifests' vocabulary
// ("linux"/"amd64", "windows"/"amd64", "darwin"/"arm64", ...). Every lookup of
// an architecture entry, install folder or filter asks this instead of
// naming a system.
#pragma once

#include <string>

namespace brindell::manifest {

struct Platform {
  std::string os;    // "linux", "windows", "darwin"
  std::string arch;  // "amd64", "arm64"
  bool operator==(const Platform&) const = default;
};

// The host this binary was built for.
Platform CurrentPlatform();

}  // namespace brindell::manifest
