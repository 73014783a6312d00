// DownloadSourceSelector decides once which model hub this machine fetches
// from: ModelScope for machines in China when it answers, otherwise Hugging
// Face when it answers, else ModelScope. The inference manager, the companion
// application manager and the work agent's toolchain manager each own one.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::downloader {

// "huggingface", "modelscope" or "none" (no decision available).
using DownloadSource = std::string;
// Normally an upper-case two-letter code ("CN"); empty when a service gave none.
using Country = std::string;

inline constexpr char kSourceHuggingFace[] = "huggingface";
inline constexpr char kSourceModelScope[] = "modelscope";
inline constexpr char kSourceNone[] = "none";

// The codes of a geolocation request that could not be formed ("创建请求失败:
// ...") and of one that got no answer ("请求失败: ..."); the texts stay.
inline constexpr std::string_view kRequestCreateFailedCode = "request_create_failed";
inline constexpr std::string_view kRequestFailedCode = "request_failed";

struct DetectionResult {
  DownloadSource Source;
  std::string Country;  // see Country above
  // The public address the IP lookup reported; empty when the country came
  // from the operating system or is the default.
  std::string IP;

  bool operator==(const DetectionResult&) const = default;
};

// The outside addresses the selector talks to. Every one is a setting so that
// tests (and mirrors) can point it elsewhere; paths are appended to the bases.
struct SelectorEndpoints {
  // Answers {"ip","country"} at its root.
  std::string GeoServiceA = "https://api.country.is";
  // Answers {"ret","data":{"ip","country_code"}} at "/get".
  std::string GeoServiceB = "https://api.ip77.net";
  // Answers {"ip","country_code"} at "/geoip".
  std::string GeoServiceC = "https://api.ip.sb";
  // Answers {"ip","cc","country"} at "/json".
  std::string GeoServiceD = "https://api.myip.com";
  // The hubs' home pages; a 200 there means the hub is usable.
  std::string HuggingFaceURL = "https://huggingface.co";
  std::string ModelScopeURL = "https://www.modelscope.cn";
};

// The user's preferred locales, most preferred first, as BCP 47 tags ("zh-CN").
using PreferredLocalesFunc = std::function<base::Result<std::vector<std::string>>()>;
// The machine's culture name ("zh-CN", "en-US"): the second opinion asked
// when the preferred locales give no country.
using SystemCultureFunc = std::function<base::Result<std::string>(const base::Context&)>;

struct SelectorOptions {
  // Null means the process logger; DiscardLogger() for owners that log nothing.
  std::shared_ptr<logger::Logger> Logger;
  // Full path of the cache file ("<cache_dir>/download_source/download_source_cache.json").
  std::string CacheFile;
  SelectorEndpoints Endpoints;
  // Bound of each geolocation request and hub check.
  std::chrono::milliseconds RequestTimeout{5000};
  // Null means PreferredLocalesFromEnvironment.
  PreferredLocalesFunc PreferredLocales;
  // Null means SystemCultureFromLocaleFiles.
  SystemCultureFunc SystemCulture;
};

class DownloadSourceSelector {
 public:
  explicit DownloadSourceSelector(SelectorOptions options);
  DownloadSourceSelector(const DownloadSourceSelector&) = delete;
  DownloadSourceSelector& operator=(const DownloadSourceSelector&) = delete;

  // The hub to use. The first call (and the first after Reset) detects with
  // ctx and writes the cache file while concurrent callers wait; never fails.
  DownloadSource Select(const base::Context& ctx);
  // The current decision; nullopt before the first detection. Never detects.
  std::optional<DetectionResult> GetDetectionResult() const;
  // The current decision's source, else the cache file's (whatever its age),
  // else "none". Never detects.
  DownloadSource CachedSource() const;
  // Forgets the decision so that the next Select detects again; the cache file stays.
  void Reset();

 private:
  DetectionResult detectDownloadSource(const base::Context& ctx);
  std::optional<DownloadSource> decide(const base::Context& ctx, const Country& country);
  bool checkURL(const base::Context& ctx, const std::string& url);
  base::Result<DetectionResult> detectCountryByIP(const base::Context& ctx);
  base::Result<Country> detectCountryByOS(const base::Context& ctx);
  base::Result<Country> detectCountryByLocale();
  base::Result<Country> detectCountryBySystemCulture(const base::Context& ctx);
  base::Status cacheResult(const DetectionResult& result);

  const std::shared_ptr<logger::Logger> log_;
  const std::string cache_file_;
  const SelectorEndpoints endpoints_;
  const std::chrono::milliseconds request_timeout_;
  const PreferredLocalesFunc preferred_locales_;
  const SystemCultureFunc system_culture_;

  std::mutex detect_mu_;  // serialises detection: held by the one Select that detects
  mutable std::shared_mutex result_mu_;  // guards detected_, generation_ and detection_result_
  bool detected_ = false;
  std::uint64_t generation_ = 0;  // counts Resets
  std::optional<DetectionResult> detection_result_;
};

// CachedSource of selector; "none" when there is no selector.
DownloadSource CachedSource(const DownloadSourceSelector* selector);

// The cache file's content: the last decision and when it was made.
struct CacheResult {
  DownloadSource Source;
  std::string Country;  // see Country above
  std::string IP;
  // RFC 3339 with fractional seconds and zone offset; written, never consulted.
  std::string LastChecked;
};

// The cache file at path, whatever its age: "缓存文件不存在" when missing,
// "读取缓存文件失败: ..." / "解析缓存文件失败: ..." otherwise.
base::Result<CacheResult> loadCachedResult(const std::string& path);
// The cache file's bytes: keys source, country, ip, last_checked, two-space
// indent, no final line feed.
std::string EncodeCacheResult(const CacheResult& cache);

// The first tags of $LANGUAGE (colon-separated), else $LC_ALL, $LC_MESSAGES,
// $LANG, as BCP 47 tags ("zh_CN.UTF-8" -> "zh-CN"); "C" and "POSIX" name no
// language. An error when none is set.
base::Result<std::vector<std::string>> PreferredLocalesFromEnvironment();
// The system-wide LANG of /etc/locale.conf or /etc/default/locale as a BCP 47 tag.
base::Result<std::string> SystemCultureFromLocaleFiles(const base::Context& ctx);
// A POSIX locale name ("zh_CN.UTF-8@pinyin") as a BCP 47 tag ("zh-CN"); empty
// for "", "C" and "POSIX".
std::string LocaleToLanguageTag(std::string_view posix_locale);

// A logger that drops every record.
std::shared_ptr<logger::Logger> DiscardLogger();

}  // namespace brindell::downloader
