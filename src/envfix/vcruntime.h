// The Visual C++ 2015-2022 runtime (x64) that Windows inference engines link
// against: whether its three libraries load and are recent enough, and whether
// the redistributable is registered as installed. The diagnosis, repair-all,
// the front-end service and "envfix check" read it. Where the runtime does not
// exist (Linux) the check says it is not applicable and asks for no repair.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform {
class Registry;
}

namespace brindell::envfix {

// The required libraries in the order they are checked.
inline const std::vector<std::string>& RequiredVCRuntimeDLLs() {
  static const std::vector<std::string> names{"vcruntime140.dll", "vcruntime140_1.dll", "msvcp140.dll"};
  return names;
}
inline constexpr std::string_view kVC14RuntimeRegPath = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
inline constexpr std::string_view kVC14InstalledValue = "Installed";
// The text of the check result's platform where the runtime is used.
inline constexpr std::string_view kWindowsPlatform = "windows/amd64";

struct vcRuntimeVersion {
  std::uint16_t Major = 0;
  std::uint16_t Minor = 0;
  std::uint16_t Build = 0;
  std::uint16_t Revision = 0;
  // "%d.%d.%d.%d".
  std::string String() const;
  // The parts compared in order, the first unequal one deciding.
  bool lessThan(const vcRuntimeVersion& o) const;
};
inline constexpr vcRuntimeVersion kMinimumVCRuntimeVersion{14, 44, 35211, 0};

// One required library as the inspection found it.
struct vcRuntimeDLLInspection {
  std::string Name;
  std::string Path;  // the loaded module's full path; may be empty
  vcRuntimeVersion Version;
  std::optional<base::Error> LoadErr;     // the library could not be loaded
  std::optional<base::Error> VersionErr;  // its path or version could not be read
};

struct CheckResult {
  std::string Platform;
  bool VcRuntimeOK = false;
  bool VcRedistInstalled = false;
  std::string MinimumVCRuntimeVersion;
  std::map<std::string, std::string> DLLVersions;
  std::map<std::string, std::string> DLLPaths;
  std::vector<std::string> MissingDLLs;
  std::vector<std::string> OutdatedDLLs;
  std::string VcRuntimeError;
  std::string VcRedistCheckError;
  bool NeedRepair = false;
  bool Elevated = false;
  std::string ElevationCheckError;
};
// Keys in field order; empty fields left out as the record says.
void to_json(base::OrderedJson& j, const CheckResult& r);
void to_json(base::Json& j, const CheckResult& r);

// What the check reads from the system; tests replace the members.
struct VCRuntimeProbes {
  // The platform text the result reports ("windows/amd64" where the runtime exists).
  std::string platform;
  // False where the runtime does not exist: the result says so and needs no repair.
  bool applicable = true;
  // Loads, reads and unloads each required library, in order.
  std::function<std::vector<vcRuntimeDLLInspection>()> inspect;
  // The registry value "Installed"; nullopt when the key or the value is
  // missing; an error when it could not be read for another reason.
  std::function<base::Result<std::optional<std::uint64_t>>()> installed_value;
  std::function<base::Result<bool>()> is_elevated;
};

// This host's probes. On Linux: not applicable, platform "linux/<arch>".
VCRuntimeProbes DefaultVCRuntimeProbes();
// Probes that read the installed value from registry (the other members unset).
std::function<base::Result<std::optional<std::uint64_t>>()> RegistryInstalledValue(
    std::shared_ptr<platform::Registry> registry);

// The text of the redistributable check where the runtime is not used.
std::string NotApplicableText(std::string_view platform);

// Never fails: problems are fields of the result.
CheckResult Check();
CheckResult Check(const VCRuntimeProbes& probes);

}  // namespace brindell::envfix
