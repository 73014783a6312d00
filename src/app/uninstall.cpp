#include "app/uninstall.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "platform/process/process.h"
#include "zip/extract.h"

#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool isLikelyUninstallerName(const std::string& name) {
  std::string lower = base::ToLowerASCII(name);
  if (lower.size() <= 4 || !base::HasSuffix(lower, ".exe")) return false;
  std::string stem = lower.substr(0, lower.size() - 4);
  if (stem == "uninstall" || stem == "uninstaller" || stem == "uninst") return true;
  return stem.size() >= 5 && base::HasPrefix(stem, "unins");
}

std::optional<std::string> findUninstaller(const std::string& dir, const std::string& declared) {
  if (!base::TrimSpace(declared).empty()) {
    // The manifest names it relative to the install folder; a name that
    // climbs out is not ours to run.
    auto rel = zip::SafeZipEntryPath(base::TrimSpace(declared));
    if (rel && !rel->empty()) {
      std::string path = (fs::path(dir) / *rel).string();
      if (isExecutableFile(path)) return path;
    }
  }
  for (const char* name : kUninstallerNames) {
    std::string path = (fs::path(dir) / name).string();
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

base::Status uninstallOrRemoveDir(const base::Context& ctx, const std::string& dir, const std::string& declared,
                                  const std::shared_ptr<logger::Logger>& log) {
  if (base::TrimSpace(dir).empty()) return base::Ok();
  if (auto uninstaller = findUninstaller(dir, declared)) {
    fs::path exe = fs::absolute(*uninstaller);
    platform::CommandOptions opts;
    opts.dir = exe.parent_path();
    auto res = platform::CommandOutput(ctx, exe, {}, opts);
    if (!res) return tl::unexpected(base::Wrap(res.error(), "failed to run uninstaller {}: {}", *uninstaller));
    if (log) log->Info("app uninstaller completed", {{"uninstaller", *uninstaller}});
    return base::Ok();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return tl::unexpected(
        base::Error(fmt::format("failed to remove install directory: remove {}: {}", dir, ec.message())));
  }
  if (log) log->Info("app install directory removed", {{"installDir", dir}});
  return base::Ok();
}

}  // namespace brindell::app
