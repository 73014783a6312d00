// The updater: finds and fetches new releases of the application. It reads
// the update record for the build's region, channel and account flavour from
// the update server, decides by version precedence whether the offered
// release is newer than the running one, and downloads the package, checked
// against the record's SHA-256, through the shared downloader. Applying a
// package is the `ota apply` helper's job.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "config/config.h"
#include "logger/logger.h"
#include "ota/version.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brindell::ota {

// The publisher's detached signature of a package sits beside it, on the
// server and on disk, under the package's name with this suffix.
inline constexpr const char* kSignatureSuffix = ".sig";
// Why a build without the publisher's key takes no update.
inline constexpr const char* kNoUpdateKeyMessage =
    "updates are refused: this build of the program carries no update signing key";

// The update record ("latest.json").
struct VersionInfo {
  std::string Version;  // semantic version, optional "v", git-describe suffix allowed
  std::string File;     // package name, relative to the record's folder
  std::map<std::string, std::vector<std::string>> ReleaseNotes;  // language tag -> lines; omitted when empty
  std::string SHA256;   // hex digest of the package; a download requires it

  bool operator==(const VersionInfo&) const = default;
};

void to_json(base::Json& j, const VersionInfo& v);
// Reads the record; keys other than the four are ignored.
base::Result<VersionInfo> DecodeVersionInfo(std::string_view text);

using UpdateStatus = std::string;
inline constexpr const char* kStatusChecking = "checking";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kStatusFoundUpdate = "found_update";
inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusDownloaded = "downloaded";
inline constexpr const char* kStatusNoUpdate = "no_update";

// Status, message, data (an object, or null when there is none).
using UpdateCallback = std::function<void(const UpdateStatus&, const std::string&, const base::Json&)>;
// The percentage done, 0 to 100.
using DownloadProgressFunc = std::function<void(int)>;

// The configuration record as it is now, or null when there is none; read at
// every use, so saved settings apply to the next check or download.
using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;

// The record's URL: base/region/channel/with_account/latest.json when
// with_account is exactly "true", else .../without_account/latest.json.
// A blank base is the build's update base URL.
std::string BuildOTAURL(const std::string& region, const std::string& channel, const std::string& with_account,
                        const std::string& base = "");
// The package's URL in the same folder as the record.
std::string BuildDownloadURL(const std::string& region, const std::string& channel, const std::string& with_account,
                             const std::string& file, const std::string& base = "");

// Rounds a fraction done to a whole percentage (halves away from zero,
// clamped to 0..100) and forwards it only when it changed.
class ProgressAdapter {
 public:
  explicit ProgressAdapter(DownloadProgressFunc fn) : fn_(std::move(fn)) {}
  void Report(double fraction);

 private:
  DownloadProgressFunc fn_;
  int last_ = -1;
};

class Updater {
 public:
  // Use NewUpdater.
  Updater(ConfigSource config, std::shared_ptr<logger::Logger> log, SemVer current);

  // One GET of the update record (10 s limit).
  base::Result<VersionInfo> CheckForUpdate(const base::Context& ctx) const;
  // True iff version ranks strictly above the running version.
  base::Result<bool> IsNewer(const std::string& version) const;
  // Downloads the record's package into DownloadDir(), and its signature
  // beside it; returns the package's path. Redirects never leave https.
  base::Result<std::string> DownloadUpdate(const base::Context& ctx, const VersionInfo& info,
                                           DownloadProgressFunc progress = nullptr) const;
  // Check, compare and, when newer, download, telling callback of each stage.
  base::Status CheckAndDownloadUpdate(const base::Context& ctx, UpdateCallback callback = nullptr) const;

  // Starts the apply helper (ota/apply.h) for the running executable with the
  // downloaded package and its expected SHA-256; the application goes on
  // running until the helper ends it.
  base::Status UpdateAndRestart(const base::Context& ctx, const std::string& package, const std::string& sha256) const;

  // The update server's root: the "servers.update_base_url" setting of the
  // configuration, else the build value.
  std::string UpdateBaseURL() const;
  // storage.temp_dir of the configuration ("" without one).
  std::string TempDir() const;
  // general.cache_dir/ota_downloads, else storage.temp_dir/ota_downloads,
  // else <system temp>/brindell/ota_downloads.
  std::string DownloadDir() const;

  const SemVer& CurrentVersion() const { return current_; }
  std::shared_ptr<const config::Config> Config() const { return config_ ? config_() : nullptr; }

 private:
  base::Status downloadSignature(const base::Context& ctx, const std::string& url, const std::string& path) const;
  base::Result<std::string> downloadUpdateOnce(const base::Context& ctx, const std::string& url,
                                               const std::string& path, const std::string& sha256,
                                               DownloadProgressFunc progress) const;

  ConfigSource config_;
  std::shared_ptr<logger::Logger> log_;
  SemVer current_;
};

// Reads the build version; fails with "failed to parse current version: %w".
base::Result<std::shared_ptr<Updater>> NewUpdater(ConfigSource config, std::shared_ptr<logger::Logger> log);

}  // namespace brindell::ota
