/*
 * Finds the release offered on the update server, compares it with the running version and
 * downloads its package together with a detached signature. Control runs from CheckForUpdate
 * through IsNewer to DownloadUpdate; CheckAndDownloadUpdate chains the three and tells a callback
 * about each stage, but they can also be called one by one. Record and package lie in the same
 * server folder, named by region, channel and account kind of the build values. The configuration
 * is fetched anew at each use, while the running version is parsed once, when the updater is made.
 * Failures travel back as error values.
 */
#include "ota/updater.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "config/servers.h"
#include "downloader/downloader.h"
#include "net/client/client.h"
#include "net/client/guard.h"

#include <cmath>
#include <filesystem>
#include <system_error>

namespace brindell::ota {

namespace fs = std::filesystem;

namespace {

// Bounds the two small fetches, record and signature; the package download takes its timeout from
// the configuration instead.
constexpr auto kCheckTimeout = std::chrono::seconds(10);
// An update record is a few lines; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// A detached signature is 64 bytes; the cap only bounds a wrong answer.
constexpr std::size_t kMaxSignatureBytes = 4096;

// Only the exact text "true" selects the account folder; "True", "1" and an empty string all give
// "without_account".
const char* AccountFolder(const std::string& with_account) {
  return with_account == "true" ? "with_account" : "without_account";
}

// The length test also rules out the empty string, in which find_first_not_of finds nothing
// either.
bool Hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

base::Error NotHTTPS(const std::string& url) {
  return base::Error(fmt::format("refusing update address that is not https: {}", url));
}

// A string field of the record: absent and null are empty, another type fails.
base::Result<std::string> StringField(const base::Json& j, const char* key) {
  // Absence is no error at this level, so each user of a field decides: a record without sha256
  // decodes well but is turned down by DownloadUpdate.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Err("field {} is not a string", base::Quote(key));
  return it->get<std::string>();
}

}  // namespace

// Empty notes and an empty digest are left out; DecodeVersionInfo reads missing keys as empty, so
// the record survives the round trip.
void to_json(base::Json& j, const VersionInfo& v) {
  j = base::Json::object();
  j["version"] = v.Version;
  j["file"] = v.File;
  if (!v.ReleaseNotes.empty()) j["release_notes"] = v.ReleaseNotes;
  if (!v.SHA256.empty()) j["sha256"] = v.SHA256;
}

base::Result<VersionInfo> DecodeVersionInfo(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Err(parsed.error());
  if (!parsed->is_object()) return base::Err("the update record is not a JSON object");
  VersionInfo v;
  for (auto [key, field] : {std::pair{"version", &v.Version}, {"file", &v.File}, {"sha256", &v.SHA256}}) {
    auto s = StringField(*parsed, key);
    if (!s) return base::Err(s.error());
    *field = std::move(*s);
  }
  if (auto it = parsed->find("release_notes"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return base::Err("field \"release_notes\" is not an object");
    for (const auto& [lang, lines] : it->items()) {
      if (!lines.is_array()) return base::Err("release notes {} are not a list", base::Quote(lang));
      // The entry is made before its lines are read, so a language with an empty list stays in the
      // map.
      std::vector<std::string>& out = v.ReleaseNotes[lang];
      for (const base::Json& line : lines) {
        if (!line.is_string()) return base::Err("release notes {} hold a value that is not text", base::Quote(lang));
        out.push_back(line.get<std::string>());
      }
    }
  }
  return v;
}

// An empty base falls back to the address in the build values. The base must not end in a slash,
// as one is added here: "CN", "tolv" and "true" append "/CN/tolv/with_account/latest.json".
std::string BuildOTAURL(const std::string& region, const std::string& channel, const std::string& with_account,
                        const std::string& base) {
  return fmt::format("{}/{}/{}/{}/latest.json", base.empty() ? config::GetBuildValues().UpdateBaseURL : base, region,
                     channel, AccountFolder(with_account));
}

std::string BuildDownloadURL(const std::string& region, const std::string& channel, const std::string& with_account,
                             const std::string& file, const std::string& base) {
  return fmt::format("{}/{}/{}/{}/{}", base.empty() ? config::GetBuildValues().UpdateBaseURL : base, region, channel,
                     AccountFolder(with_account), file);
}

// Turns a fraction into a whole percentage and passes it on only when it differs from the last
// one: 0.125 gives 12.5 and reports 13, and a following 0.13 is dropped. A falling value is
// reported too, since only equality is tested.
void ProgressAdapter::Report(double fraction) {
  if (!fn_) return;
  double pct = std::round(fraction * 100);  // halves away from zero
  if (!(pct >= 0)) pct = 0;                 // also NaN
  if (pct > 100) pct = 100;
  // The clamping has to come first: converting NaN or a double outside the range of int is
  // undefined.
  const int p = static_cast<int>(pct);
  if (p == last_) return;
  last_ = p;
  fn_(p);
}

Updater::Updater(ConfigSource config, std::shared_ptr<logger::Logger> log, SemVer current)
    : config_(std::move(config)), log_(log ? std::move(log) : logger::ProcessLogger()), current_(std::move(current)) {}

// The running version goes through the same formatting as the offered one in IsNewer, so that both
// are compared in one form. If it does not parse no updater is made, and IsNewer can rely on
// current_.
base::Result<std::shared_ptr<Updater>> NewUpdater(ConfigSource config, std::shared_ptr<logger::Logger> log) {
  auto current = ParseSemVer(FormatSemVerWithBuild(config::GetBuildValues().Version));
  if (!current) return base::WrapErr(current.error(), "failed to parse current version: {}");
  return std::make_shared<Updater>(std::move(config), std::move(log), std::move(*current));
}

base::Result<VersionInfo> Updater::CheckForUpdate(const base::Context& ctx) const {
  const config::BuildValues bv = config::GetBuildValues();
  const std::string url = BuildOTAURL(bv.Region, bv.Channel, bv.WithAccount, UpdateBaseURL());
  log_->Debug("检查更新使用的URL", {{"url", url}});
  if (!net::HTTPSOrLoopbackURL(url)) return base::Err(NotHTTPS(url));
  // The https rule holds for every hop, not only the first address.
  net::Client client(net::ClientOptions{.timeout = kCheckTimeout, .https_redirects_only = true});
  net::ClientRequest req;
  req.url = url;
  auto resp = client.Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "failed to fetch version info: {}");
  if ((*resp)->status != 200) return base::Err("unexpected status code: {}", (*resp)->status);
  auto body = (*resp)->ReadAll(kMaxRecordBytes);
  if (!body) return base::WrapErr(body.error(), "failed to read response body: {}");
  auto info = DecodeVersionInfo(*body);
  if (!info) return base::WrapErr(info.error(), "failed to parse version info: {}");
  return info;
}

// Strictly greater: an equal or older version gives false, so a server that falls back to an
// earlier release causes no download.
base::Result<bool> Updater::IsNewer(const std::string& version) const {
  auto offered = ParseSemVer(FormatSemVerWithBuild(version));
  if (!offered) return base::WrapErr(offered.error(), "failed to parse new version: {}");
  return Compare(*offered, current_) > 0;
}

// The local shared pointer keeps the configuration alive while its raw pointer is in use.
std::string Updater::UpdateBaseURL() const {
  auto cfg = Config();
  return config::EffectiveServers(cfg.get()).UpdateBaseURL;
}

std::string Updater::TempDir() const {
  auto cfg = Config();
  return cfg ? cfg->GetTempDir() : std::string();
}

// Prefers the cache folder, then the configured temporary folder, then the system's: a cache
// folder "/c" gives "/c/ota_downloads". Only the path is built; DownloadUpdate creates the folder.
std::string Updater::DownloadDir() const {
  auto cfg = Config();
  if (cfg && !cfg->GetCacheDir().empty()) return (fs::path(cfg->GetCacheDir()) / "ota_downloads").string();
  if (cfg && !cfg->GetTempDir().empty()) return (fs::path(cfg->GetTempDir()) / "ota_downloads").string();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "brindell" / "ota_downloads").string();
}

base::Result<std::string> Updater::DownloadUpdate(const base::Context& ctx, const VersionInfo& info,
                                                  DownloadProgressFunc progress) const {
  // Without the publisher's key no package could be checked: none is fetched.
  if (config::GetBuildValues().UpdatePublicKey.empty()) return base::Err(kNoUpdateKeyMessage);
  // A package that will be run is taken only with its digest.
  if (info.SHA256.empty()) return base::Err("update record has no sha256");
  if (!Hex64(info.SHA256)) return base::Err("update record sha256 is not 64 hexadecimal digits");
  const config::BuildValues bv = config::GetBuildValues();
  const std::string url = BuildDownloadURL(bv.Region, bv.Channel, bv.WithAccount, info.File, UpdateBaseURL());
  if (!net::HTTPSOrLoopbackURL(url)) return base::Err(NotHTTPS(url));

  const fs::path dir = fs::path(DownloadDir()).lexically_normal();
  // Both paths are normalised so that they can be compared as text. With "/c/ota_downloads", the
  // file "../x" becomes "/c/x", whose relative path "../x" starts with ".." and is refused; an
  // absolute name replaces the folder and fails the same way, while "a/../b" ends as "b" and
  // passes. The test for an empty rel must stand before rel.begin() is dereferenced.
  const fs::path path = (dir / info.File).lexically_normal();
  const fs::path rel = path.lexically_relative(dir);
  if (info.File.empty() || rel.empty() || rel == "." || *rel.begin() == "..") {
    return base::Err("invalid update file {}: it must name a file inside the download folder", base::Quote(info.File));
  }
  std::error_code ec;
  // The parent of the file is created, not just dir, because the name may contain subfolders.
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    return base::WrapErr(base::Error(ec.message()), "failed to create OTA download directory: {}");
  }
  // The small signature comes first, so a release without one fails before the large download
  // begins. It is saved under the package's name plus the suffix.
  if (auto st = downloadSignature(ctx, url + kSignatureSuffix, path.string() + kSignatureSuffix); !st) {
    return tl::unexpected(st.error());
  }
  return downloadUpdateOnce(ctx, url, path.string(), info.SHA256, std::move(progress));
}

base::Status Updater::downloadSignature(const base::Context& ctx, const std::string& url,
                                        const std::string& path) const {
  net::Client client(net::ClientOptions{.timeout = kCheckTimeout, .https_redirects_only = true});
  net::ClientRequest req;
  req.url = url;
  auto resp = client.Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "failed to fetch the package signature: {}");
  if ((*resp)->status != 200) return base::Err("failed to fetch the package signature: status {}", (*resp)->status);
  auto body = (*resp)->ReadAll(kMaxSignatureBytes);
  if (!body) return base::WrapErr(body.error(), "failed to fetch the package signature: {}");
  if (auto st = base::WriteFileAtomic(path, *body, 0600); !st) {
    return base::WrapErr(st.error(), "failed to save the package signature: {}");
  }
  return base::Ok();
}

base::Result<std::string> Updater::downloadUpdateOnce(const base::Context& ctx, const std::string& url,
                                                      const std::string& path, const std::string& sha256,
                                                      DownloadProgressFunc progress) const {
  downloader::Options opts;
  opts.Logger = log_;
  if (auto cfg = Config()) {
    opts.ConcurrentDownloads = static_cast<int>(cfg->Download.ConcurrentDownloads);
    opts.MaxRetries = static_cast<int>(cfg->Download.MaxRetries);
    opts.Timeout = static_cast<int>(cfg->Download.Timeout);
    opts.ChunkSize = static_cast<int>(cfg->Download.ChunkSize);
    opts.ParallelThreshold = cfg->Download.ParallelThreshold;
    // Without a cache folder the checkpoint folder stays at the downloader's default; the
    // fallbacks of DownloadDir do not apply here.
    if (!cfg->GetCacheDir().empty()) {
      opts.CacheDir = (fs::path(cfg->GetCacheDir()) / "ota_downloads" / "checkpoints").string();
    }
  }
  // Each client the downloader asks for is built here, so that its redirects obey the https rule
  // of CheckForUpdate as well; the other settings pass through unchanged.
  opts.NewClient = [](const downloader::ClientSettings& settings) {
    downloader::ClientSettings s = settings;
    s.https_redirects_only = true;
    return downloader::NewNetClient(s);
  };
  auto dl = downloader::NewHTTPDownloader(std::move(opts));
  downloader::ProgressCallback on_progress;
  if (progress) {
    // Shared, so that copies of the callback use one last percentage and do not repeat a value.
    auto adapter = std::make_shared<ProgressAdapter>(std::move(progress));
    on_progress = [adapter](double fraction, double) { adapter->Report(fraction); };
  }
  auto st = dl->DownloadWithContext(ctx, url, path, sha256, 0, std::move(on_progress));
  if (!st) return base::Err(st.error());
  return path;
}

// Each run ends with one closing status: error, no update or downloaded. "No update" returns Ok
// just as a finished download does, so a caller that must tell them apart needs the callback. An
// error goes both to the callback and into the return value.
base::Status Updater::CheckAndDownloadUpdate(const base::Context& ctx, UpdateCallback callback) const {
  auto tell = [&](const char* status, const std::string& message, base::Json data) {
    if (callback) callback(status, message, data);
  };
  log_->Info("检查更新...");
  tell(kStatusChecking, "正在检查更新", nullptr);
  auto info = CheckForUpdate(ctx);
  if (!info) {
    log_->Warn("检查更新失败", {{"error", info.error().message()}});
    tell(kStatusError, "检查更新失败", {{"error", info.error().message()}});
    return base::Err(info.error());
  }
  log_->Info("获取到版本信息", {{"remote_version", info->Version}, {"file", info->File}});
  auto newer = IsNewer(info->Version);
  if (!newer) {
    log_->Warn("版本比较失败", {{"error", newer.error().message()}});
    tell(kStatusError, "版本比较失败", {{"error", newer.error().message()}});
    return base::Err(newer.error());
  }
  if (!*newer) {
    log_->Info("当前已是最新版本", {{"current_version", current_.String()}});
    tell(kStatusNoUpdate, "当前已是最新版本", {{"current_version", current_.String()}, {"remote_version", info->Version}});
    return base::Ok();
  }
  log_->Info("发现新版本，开始下载", {{"new_version", info->Version}});
  tell(kStatusFoundUpdate, "发现新版本",
       {{"new_version", info->Version}, {"current_version", current_.String()}, {"file", info->File}});
  tell(kStatusDownloading, "开始下载更新", {{"version", info->Version}, {"file", info->File}});
  // No progress function is passed, so the callback hears of the start and the end of the download
  // but of no percentages.
  auto path = DownloadUpdate(ctx, *info);
  if (!path) {
    log_->Warn("下载更新失败", {{"error", path.error().message()}});
    tell(kStatusError, "下载更新失败", {{"error", path.error().message()}});
    return base::Err(path.error());
  }
  log_->Info("更新下载完成", {{"file_path", *path}, {"version", info->Version}});
  tell(kStatusDownloaded, "更新下载完成", {{"file_path", *path}, {"version", info->Version}});
  return base::Ok();
}

}  // namespace brindell::ota
