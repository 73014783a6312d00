// Where the token router comes from: the pinned release and its install
// under the data folder, and the search for the executable to run.
#include "service/tokenrouter/resolve.h"

#include "base/text/text.h"
#include "config/build_values.h"
#include "manifest/platform.h"
#include "platform/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace brindell::service::tokenrouter {

namespace fs = std::filesystem;

namespace {

std::mutex manifestMu;
std::optional<std::vector<ReleaseEntry>> manifestOverride;

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimmedCopy(v) : std::string();
}

}  // namespace

std::string InstalledExecutablePathFor(const std::string& data_dir, const ReleaseEntry& entry) {
  const std::string dir = base::TrimmedCopy(data_dir);
  if (dir.empty() || base::IsBlank(entry.Version) || base::IsBlank(entry.Entry)) return {};
  return (fs::path(dir) / "token-router" / "runtimes" / entry.Version / fs::path(entry.Entry).relative_path())
      .lexically_normal()
      .string();
}

std::vector<ReleaseEntry> BuiltinManifest() {
  const auto release = config::GetBuildValues().TokenRouter;
  return {ReleaseEntry{
      .Version = release.Version,
      .OS = "windows",
      .Arch = "amd64",
      .Sources = {{"modelscope", release.URL}},
      .SHA256 = release.SHA256,
      .Entry = "token-router.exe",
  }};
}

void SetManifestForTesting(std::optional<std::vector<ReleaseEntry>> manifest) {
  std::lock_guard lock(manifestMu);
  manifestOverride = std::move(manifest);
}

std::optional<ReleaseEntry> ManifestEntry() {
  std::vector<ReleaseEntry> entries;
  {
    std::lock_guard lock(manifestMu);
    entries = manifestOverride ? *manifestOverride : BuiltinManifest();
  }
  const manifest::Platform host = manifest::CurrentPlatform();
  for (auto& e : entries) {
    if (e.OS == host.os && e.Arch == host.arch) return std::move(e);
  }
  return std::nullopt;
}

std::string InstalledExecutablePath(const std::string& data_dir) {
  const auto entry = ManifestEntry();
  return entry ? InstalledExecutablePathFor(data_dir, *entry) : std::string();
}

base::Result<std::string> ResolveExecutable(const std::string& data_dir) {
  if (const std::string override = TrimmedEnv(kOverrideEnv); !override.empty()) {
    if (!IsRegularFile(override)) return base::Err("{} not found: {}", kOverrideEnv, override);
    return override;
  }
  if (const std::string installed = InstalledExecutablePath(data_dir);
      !installed.empty() && IsRegularFile(installed)) {
    return installed;
  }
  // Only folders tied to our own program: one started from wherever the
  // user happens to stand could be anybody's.
  std::vector<fs::path> bases;
  auto addAround = [&bases](const fs::path& exe) {
    const fs::path d = exe.parent_path();
    if (d.empty()) return;
    bases.push_back(d);
    bases.push_back(d / ".." / "build" / "bin");
    bases.push_back(d / "..");
  };
  if (const std::string self = TrimmedEnv("BRINDELL_EXE"); !self.empty()) addAround(fs::path(self));
  if (auto self = platform::CurrentExecutable()) addAround(*self);

  std::vector<fs::path> candidates;
  for (const auto& b : bases) {
    for (fs::path c : {b / "resources" / "token-router" / kExecutableName, b / "token-router" / kExecutableName,
                       b / kExecutableName, b / "build" / "bin" / "resources" / "token-router" / kExecutableName}) {
      c = c.lexically_normal();
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
  }
  for (const auto& c : candidates) {
    if (IsRegularFile(c)) return c.string();
  }
  return base::Err(
      "token-router executable not found (set BRINDELL_TOKEN_ROUTER_EXE or place under resources/token-router/)");
}

}  // namespace brindell::service::tokenrouter
