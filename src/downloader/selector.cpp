/*
 * Picks HuggingFace or ModelScope as the download source from the country the machine appears to
 * be in, and remembers the choice in memory and in a JSON cache file. Select drives the work:
 * detectDownloadSource finds a country by IP geolocation, then by the system's language, and
 * decide turns it into a source that answers a probe; the cache file and a fixed default come
 * last. Two mutexes share the state: detect_mu_ lets one detection run at a time, while result_mu_
 * guards the result, its flag and the generation counter and is not held across network or file
 * work. The free functions below the class read locale settings and encode or load the cache.
 */
#include "downloader/selector.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "net/client/client.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace brindell::downloader {

namespace {

namespace fs = std::filesystem;

// Geolocation answers are a few hundred bytes; anything near this is no answer of theirs.
constexpr std::size_t kMaxGeoBody = 1 << 20;

// The shapes are decoded leniently in the way the services' clients always
// have: a missing or null field is empty, a field of another type is an error.
base::Result<std::string> StringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Err("字段 {} 不是字符串", key);
  return it->get<std::string>();
}

// The answer must be an object; a bare null decodes as an empty one.
base::Result<base::Json> ParseObject(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return tl::unexpected(parsed.error());
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return base::Err("响应不是 JSON 对象");
  return parsed;
}

// The common form to which the four service parsers reduce their differing replies, so that
// detectCountryByIP can treat them alike. Either field may be empty, because StringField reads a
// missing key as an empty string.
struct GeoAnswer {
  Country country;
  std::string ip;
};

// A syntactically usable http(s) URL; curl would otherwise guess a scheme.
bool BuildableURL(std::string_view url) {
  std::string_view rest;
  if (base::HasPrefix(url, "http://")) {
    rest = url.substr(7);
  } else if (base::HasPrefix(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative and
    // wrongly count as a control character. Spaces, control characters and DEL are refused; bytes
    // from 0x80 up pass.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// One GET of a geolocation service; the body on a 200 answer.
base::Result<std::string> FetchGeo(const base::Context& ctx, const std::string& url,
                                   std::chrono::milliseconds timeout) {
  // A malformed URL fails before a client is made and carries kRequestCreateFailedCode, while a
  // failed send carries kRequestFailedCode, so callers can tell a bad configuration from a network
  // failure.
  if (!BuildableURL(url)) {
    return base::Err(
        base::Error(fmt::format("创建请求失败: invalid URL {}", base::Quote(url)), std::string(kRequestCreateFailedCode)));
  }
  net::Client client(net::ClientOptions{.timeout = timeout});
  net::ClientRequest req;
  req.url = url;
  auto resp = client.Send(ctx, req);
  if (!resp) return tl::unexpected(base::Wrap(resp.error(), "请求失败: {}").WithCode(std::string(kRequestFailedCode)));
  if ((*resp)->status != 200) return base::Err("HTTP 状态码: {}", (*resp)->status);
  auto body = (*resp)->ReadAll(kMaxGeoBody);
  if (!body) return base::WrapErr(body.error(), "读取响应失败: {}");
  return std::move(*body);
}

// Reads a flat object with "ip" and "country". The second lookup runs only if the first succeeded;
// otherwise the first error is handed on through the same variable, so one check covers both
// fields. ParseServiceC and ParseServiceD chain their lookups the same way.
base::Result<GeoAnswer> ParseServiceA(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return base::WrapErr(obj.error(), "解析响应失败: {}");
  auto ip = StringField(*obj, "ip");
  auto country = ip ? StringField(*obj, "country") : ip;
  if (!country) return base::WrapErr(country.error(), "解析响应失败: {}");
  return GeoAnswer{.country = *country, .ip = *ip};
}

// This service wraps its answer: "ret" holds a status and "data" the fields. A reply counts only
// if ret is 200, whatever the HTTP status was, and a missing ret stays 0 and so is an error.
base::Result<GeoAnswer> ParseServiceB(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return base::WrapErr(obj.error(), "解析响应失败: {}");
  std::int64_t ret = 0;
  if (auto it = obj->find("ret"); it != obj->end() && !it->is_null()) {
    auto n = base::NumberOf(*it);
    // The round trip through an integer rejects fractions: 200.0 comes back equal and passes,
    // while 200.5 comes back as 200 and fails.
    if (!n || *n != static_cast<double>(static_cast<std::int64_t>(*n))) {
      return base::Err("解析响应失败: 字段 ret 不是整数");
    }
    ret = static_cast<std::int64_t>(*n);
  }
  base::Json data = base::Json::object();
  if (auto it = obj->find("data"); it != obj->end() && !it->is_null()) {
    if (!it->is_object()) return base::Err("解析响应失败: 字段 data 不是对象");
    data = *it;
  }
  auto ip = StringField(data, "ip");
  auto code = ip ? StringField(data, "country_code") : ip;
  if (!code) return base::WrapErr(code.error(), "解析响应失败: {}");
  // Tested after the fields are decoded, so a reply with a wrongly typed field reports a parse
  // error even when ret also signals failure.
  if (ret != 200) return base::Err("API 返回错误: {}", ret);
  // Upper case is needed because decide compares with exactly "CN"; "cn" would otherwise be
  // handled as a foreign country.
  return GeoAnswer{.country = base::ToUpperASCII(*code), .ip = *ip};
}

base::Result<GeoAnswer> ParseServiceC(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return base::WrapErr(obj.error(), "解析响应失败: {}");
  auto ip = StringField(*obj, "ip");
  auto code = ip ? StringField(*obj, "country_code") : ip;
  if (!code) return base::WrapErr(code.error(), "解析响应失败: {}");
  return GeoAnswer{.country = base::ToUpperASCII(*code), .ip = *ip};
}

base::Result<GeoAnswer> ParseServiceD(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return base::WrapErr(obj.error(), "解析响应失败: {}");
  auto ip = StringField(*obj, "ip");
  auto cc = ip ? StringField(*obj, "cc") : ip;
  auto country = cc ? StringField(*obj, "country") : cc;  // shape only; the name is not used
  if (!country) return base::WrapErr(country.error(), "解析响应失败: {}");
  return GeoAnswer{.country = base::ToUpperASCII(*cc), .ip = *ip};
}

using GeoParser = base::Result<GeoAnswer> (*)(std::string_view);

// Fetches and parses in one step. A fetch error is passed on unwrapped, so the code set by
// FetchGeo survives.
base::Result<GeoAnswer> AskService(const base::Context& ctx, const std::string& url, GeoParser parse,
                                   std::chrono::milliseconds timeout) {
  auto body = FetchGeo(ctx, url, timeout);
  if (!body) return tl::unexpected(body.error());
  return parse(*body);
}

std::string TrimTrailingSlash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "LANG=zh_CN.UTF-8" / LANG="zh_CN.UTF-8" lines of a locale file; empty when absent.
std::string LangOfLocaleFile(const std::string& text) {
  std::string lang;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "export ")) line = base::TrimSpace(line.substr(7));
    // The equals sign is part of the prefix, so a LANGUAGE= line is not taken for LANG.
    if (!base::HasPrefix(line, "LANG=")) continue;
    std::string_view value = base::TrimSpace(line.substr(5));
    // The length test keeps a lone quote character from matching itself as both ends, where size
    // minus 2 would wrap around. For a quoted zh_CN.UTF-8 the value has 13 characters and the
    // inner 11 are kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    lang = std::string(value);  // the last assignment wins, as when the file is sourced
  }
  return lang;
}

// Reports every level as disabled and ignores any record that still arrives; DiscardLogger is
// built on it.
class DiscardHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void Handle(const logger::Record&) override {}
};

}  // namespace

// A null logger or an empty function is replaced here by its default, so the other methods call
// log_, preferred_locales_ and system_culture_ without checking them.
DownloadSourceSelector::DownloadSourceSelector(SelectorOptions options)
    : log_(options.Logger ? std::move(options.Logger) : logger::ProcessLogger()),
      cache_file_(std::move(options.CacheFile)),
      endpoints_(std::move(options.Endpoints)),
      request_timeout_(options.RequestTimeout),
      preferred_locales_(options.PreferredLocales ? std::move(options.PreferredLocales)
                                                  : PreferredLocalesFunc(PreferredLocalesFromEnvironment)),
      system_culture_(options.SystemCulture ? std::move(options.SystemCulture)
                                            : SystemCultureFunc(SystemCultureFromLocaleFiles)) {}

// Returns the remembered source, or runs detection first if there is none. The first block is the
// fast path: once detected_ is set, callers need only a shared lock and never wait for detect_mu_.
DownloadSource DownloadSourceSelector::Select(const base::Context& ctx) {
  {
    std::shared_lock lock(result_mu_);
    if (detected_) return detection_result_ ? detection_result_->Source : DownloadSource(kSourceNone);
  }
  {
    // Held through detection and the cache write, so concurrent callers queue here instead of
    // probing in parallel. detect_mu_ is always taken before result_mu_; keep that order to avoid
    // deadlock.
    std::lock_guard detecting(detect_mu_);
    bool need;
    std::uint64_t generation;
    {
      std::shared_lock lock(result_mu_);
      // Checked again because another caller may have finished detecting while this one waited for
      // detect_mu_.
      need = !detected_;
      generation = generation_;
    }
    if (need) {
      // Runs without result_mu_, so GetDetectionResult, CachedSource and Reset are not blocked by
      // slow requests. The generation read earlier reveals a Reset in between: if it was 4 and is
      // now 5, detected_ stays false.
      DetectionResult result = detectDownloadSource(ctx);
      {
        std::unique_lock lock(result_mu_);
        detection_result_ = result;
        // A Reset during detection keeps this answer but asks for a fresh one next time.
        detected_ = generation == generation_;
      }
      // A failed write is only logged, since the result in memory is already usable. The write
      // happens outside result_mu_ but inside detect_mu_, so two writes by the same selector
      // cannot overlap.
      if (auto st = cacheResult(result); !st) {
        log_->Warn("缓存下载源检测结果失败", {{"error", st.error().message()}});
      }
    }
  }
  // Read afresh rather than taken from the local result, so a Reset that slips in just before this
  // lock yields kSourceNone.
  std::shared_lock lock(result_mu_);
  return detection_result_ ? detection_result_->Source : DownloadSource(kSourceNone);
}

// Hands out a copy made under the lock and never starts a detection; it is empty before the first
// one and after a Reset.
std::optional<DetectionResult> DownloadSourceSelector::GetDetectionResult() const {
  std::shared_lock lock(result_mu_);
  return detection_result_;
}

// Answers without network access: the result in memory first, then the cache file. What the file
// yields is not stored in memory, so a later Select still detects. An unreadable file gives
// kSourceNone.
DownloadSource DownloadSourceSelector::CachedSource() const {
  {
    std::shared_lock lock(result_mu_);
    if (detection_result_) return detection_result_->Source;
  }
  auto cached = loadCachedResult(cache_file_);
  if (!cached) return kSourceNone;
  return cached->Source;
}

// Does not take detect_mu_, so it returns without waiting for a running detection; the generation
// bump tells that detection that it is out of date. The cache file is left alone, so CachedSource
// can still answer from it.
void DownloadSourceSelector::Reset() {
  std::unique_lock lock(result_mu_);
  detected_ = false;
  ++generation_;
  detection_result_.reset();
}

DownloadSource CachedSource(const DownloadSourceSelector* selector) {
  if (selector == nullptr) return kSourceNone;
  return selector->CachedSource();
}

// Tries its steps in order until one gives a source. Knowing a country is not enough: if decide
// finds no site reachable for it, the next step runs. This method always returns a result, and
// Select stores whatever it returns, the final default included.
DetectionResult DownloadSourceSelector::detectDownloadSource(const base::Context& ctx) {
  if (auto geo = detectCountryByIP(ctx); !geo) {
    log_->Warn("通过 IP 检测国家失败", {{"error", geo.error().message()}});
  } else {
    log_->Info("通过 IP 检测到国家", {{"country", geo->Country}, {"ip", geo->IP}});
    if (auto source = decide(ctx, geo->Country)) {
      return DetectionResult{.Source = *source, .Country = geo->Country, .IP = geo->IP};
    }
  }

  if (auto country = detectCountryByOS(ctx); !country) {
    log_->Warn("通过操作系统检测国家失败", {{"error", country.error().message()}});
  } else {
    log_->Info("通过操作系统检测到国家", {{"country", *country}});
    if (auto source = decide(ctx, *country)) {
      return DetectionResult{.Source = *source, .Country = *country, .IP = ""};
    }
  }

  auto cached = loadCachedResult(cache_file_);
  if (cached) {
    log_->Info("使用缓存的下载源检测结果", {{"source", cached->Source}});
    // The cached source is taken as it stands, with no new probe, because reaching this point
    // means the steps above produced nothing.
    return DetectionResult{.Source = cached->Source, .Country = cached->Country, .IP = cached->IP};
  }
  log_->Warn("加载缓存失败", {{"error", cached.error().message()}});
  log_->Warn("所有检测方法都失败，默认使用 HuggingFace 作为下载源");
  return DetectionResult{.Source = kSourceHuggingFace, .Country = "US", .IP = ""};
}

// Maps a country to a site that responds now. For "CN" only ModelScope is probed; for any other
// value HuggingFace comes first and ModelScope second. An empty optional means that no probed site
// answered, which sends detectDownloadSource to its next step.
std::optional<DownloadSource> DownloadSourceSelector::decide(const base::Context& ctx, const Country& country) {
  if (country == "CN") {
    if (checkURL(ctx, endpoints_.ModelScopeURL)) {
      log_->Info("ModelScope 可用，选择 ModelScope 作为下载源");
      return kSourceModelScope;
    }
    return std::nullopt;
  }
  if (checkURL(ctx, endpoints_.HuggingFaceURL)) {
    log_->Info("HuggingFace 可用，选择 HuggingFace 作为下载源");
    return kSourceHuggingFace;
  }
  if (checkURL(ctx, endpoints_.ModelScopeURL)) {
    log_->Info("HuggingFace 不可用，但 ModelScope 可用，选择 ModelScope 作为下载源");
    return kSourceModelScope;
  }
  return std::nullopt;
}

// Turns every failure into false, so decide can simply move on to another site; the reason for a
// bad URL or failed request goes to the log.
bool DownloadSourceSelector::checkURL(const base::Context& ctx, const std::string& url) {
  if (!BuildableURL(url)) {
    log_->Warn("创建请求失败", {{"error", "invalid URL " + base::Quote(url)}});
    return false;
  }
  net::Client client(net::ClientOptions{.timeout = request_timeout_});
  net::ClientRequest req;
  req.url = url;
  auto resp = client.Send(ctx, req);
  if (!resp) {
    log_->Warn("请求失败", {{"error", resp.error().message()}});
    return false;
  }
  // Only the status matters; dropping the response ends the exchange unread.
  return (*resp)->status == 200;
}

base::Result<DetectionResult> DownloadSourceSelector::detectCountryByIP(const base::Context& ctx) {
  // Source is left empty because geolocation yields only a country and an address;
  // detectDownloadSource fills it in from decide.
  auto done = [](const GeoAnswer& a) { return DetectionResult{.Source = "", .Country = a.country, .IP = a.ip}; };

  // The services reachable from inside China first, so that a blocked foreign
  // service never costs a Chinese machine its time-out.
  auto a = AskService(ctx, TrimTrailingSlash(endpoints_.GeoServiceA), ParseServiceA, request_timeout_);
  if (a) return done(*a);
  auto b = AskService(ctx, TrimTrailingSlash(endpoints_.GeoServiceB) + "/get", ParseServiceB, request_timeout_);
  if (b) return done(*b);
  log_->Warn("国内接口检测失败，尝试国外接口", {{"error", b.error().message()}});

  auto c = AskService(ctx, TrimTrailingSlash(endpoints_.GeoServiceC) + "/geoip", ParseServiceC, request_timeout_);
  if (c) return done(*c);
  auto d = AskService(ctx, TrimTrailingSlash(endpoints_.GeoServiceD) + "/json", ParseServiceD, request_timeout_);
  if (d) return done(*d);
  // If all four services fail, the caller gets the error of the last one.
  return tl::unexpected(d.error());
}

// The locale step can only confirm "CN" or fail, so for other languages the system culture
// decides, and it yields "CN" or "US".
base::Result<Country> DownloadSourceSelector::detectCountryByOS(const base::Context& ctx) {
  auto country = detectCountryByLocale();
  if (country) return country;
  log_->Warn("使用第三方库检测失败，尝试 PowerShell", {{"error", country.error().message()}});
  return detectCountryBySystemCulture(ctx);
}

// Looks only at the first, most preferred language. A non-Chinese one such as "en-US" is an error
// rather than "US", which makes detectCountryByOS go on to ask for the system culture.
base::Result<Country> DownloadSourceSelector::detectCountryByLocale() {
  auto locales = preferred_locales_();
  if (!locales) return base::WrapErr(locales.error(), "获取用户首选语言失败: {}");
  if (locales->empty()) return base::Err("获取用户首选语言失败: 没有首选语言");
  const std::string& lang = locales->front();
  log_->Info("检测到用户首选语言", {{"lang", lang}});
  if (base::ToLowerASCII(lang).find("zh") != std::string::npos) return Country("CN");
  return base::Err("无法从语言 {} 确定国家", base::Quote(lang));
}

// Here a readable culture always yields a country: "zh-CN" gives "CN", and anything not starting
// with "zh" gives "US". Trimming comes first because leading white space would defeat the prefix
// test.
base::Result<Country> DownloadSourceSelector::detectCountryBySystemCulture(const base::Context& ctx) {
  auto culture = system_culture_(ctx);
  if (!culture) return base::WrapErr(culture.error(), "执行 PowerShell 命令失败: {}");
  std::string lang(base::TrimSpace(*culture));
  log_->Info("检测到操作系统语言", {{"lang", lang}});
  if (base::HasPrefix(base::ToLowerASCII(lang), "zh")) return Country("CN");
  return Country("US");
}

base::Status DownloadSourceSelector::cacheResult(const DetectionResult& result) {
  CacheResult cache{.Source = result.Source,
                    .Country = result.Country,
                    .IP = result.IP,
                    .LastChecked = base::Time::Now().FormatRFC3339Nano()};
  fs::path path(cache_file_);
  // A bare file name such as "source.json" has no parent path, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) {
      return base::WrapErr(st.error(), "创建缓存目录失败: {}");
    }
  }
  if (auto st = base::WriteFileAtomic(path, EncodeCacheResult(cache), 0644); !st) {
    return base::WrapErr(st.error(), "写入缓存文件失败: {}");
  }
  log_->Info("已缓存下载源检测结果", {{"cacheFile", cache_file_}});
  return base::Ok();
}

// The ordered object keeps the keys in the order they are assigned here. The names must match
// those loadCachedResult looks up, or saved values would load as empty strings.
std::string EncodeCacheResult(const CacheResult& cache) {
  base::OrderedJson obj = base::OrderedJson::object();
  obj["source"] = cache.Source;
  obj["country"] = cache.Country;
  obj["ip"] = cache.IP;
  obj["last_checked"] = cache.LastChecked;
  std::string out = base::EncodeJSONIndent(obj);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<CacheResult> loadCachedResult(const std::string& path) {
  std::error_code ec;
  // Only a definite absence is reported as a missing file. If the check itself fails, ec is set
  // and the read below is left to give the real error.
  if (!fs::exists(fs::path(path), ec) && !ec) return base::Err("缓存文件不存在");
  auto text = base::ReadFile(path);
  if (!text) return base::WrapErr(text.error(), "读取缓存文件失败: {}");
  auto obj = ParseObject(*text);
  if (!obj) return base::WrapErr(obj.error(), "解析缓存文件失败: {}");
  CacheResult cache;
  // Pairs each key with the address of the member it fills, so one loop decodes all four. The
  // braced list needs a single pair type, so it compiles only while these members share one type.
  for (auto [key, field] : {std::pair{"source", &cache.Source}, std::pair{"country", &cache.Country},
                            std::pair{"ip", &cache.IP}, std::pair{"last_checked", &cache.LastChecked}}) {
    auto value = StringField(*obj, key);
    if (!value) return base::WrapErr(value.error(), "解析缓存文件失败: {}");
    *field = std::move(*value);
  }
  // The time is never consulted, but a file whose time is no time is no cache of ours.
  if (!cache.LastChecked.empty()) {
    if (auto t = base::ParseRFC3339(cache.LastChecked); !t) {
      return base::WrapErr(t.error(), "解析缓存文件失败: {}");
    }
  }
  return cache;
}

// Cuts the modifier and then the encoding: "zh_CN.UTF-8" becomes "zh-CN" and "sr_RS@latin" becomes
// "sr-RS". "C.UTF-8" is cut to "C" before the comparison, so it too gives the empty string, which
// callers read as no language.
std::string LocaleToLanguageTag(std::string_view posix_locale) {
  std::string_view name = base::TrimSpace(posix_locale);
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  if (name.empty() || name == "C" || name == "POSIX") return "";
  return base::ReplaceAll(name, "_", "-");
}

// LANGUAGE is a list in order of preference: "zh_CN:en_US" gives "zh-CN" and then "en-US". Only if
// it yields no usable tag are the single-valued variables consulted.
base::Result<std::vector<std::string>> PreferredLocalesFromEnvironment() {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  std::vector<std::string> tags;
  for (const auto& part : base::Split(env("LANGUAGE"), ":")) {
    if (std::string tag = LocaleToLanguageTag(part); !tag.empty()) tags.push_back(std::move(tag));
  }
  if (!tags.empty()) return tags;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = env(name);
    if (value.empty()) continue;
    // The first variable that is set decides, as for the C library.
    if (std::string tag = LocaleToLanguageTag(value); !tag.empty()) return std::vector<std::string>{tag};
    // Stops even though the value named no language: with LC_ALL=C, a LANG of zh_CN.UTF-8 is not
    // looked at and the function returns the error below.
    break;
  }
  return base::Err("no language set in LANGUAGE, LC_ALL, LC_MESSAGES or LANG");
}

// The first file that yields a tag wins; one that cannot be read, or that sets no usable LANG, is
// passed over for the next.
base::Result<std::string> SystemCultureFromLocaleFiles(const base::Context&) {
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    auto text = base::ReadFile(file);
    if (!text) continue;
    if (std::string tag = LocaleToLanguageTag(LangOfLocaleFile(*text)); !tag.empty()) return tag;
  }
  return base::Err("no system language in /etc/locale.conf or /etc/default/locale");
}

std::shared_ptr<logger::Logger> DiscardLogger() {
  // A function-local static is initialised once, even with concurrent first calls, so all callers
  // share one logger.
  static const auto discard = std::make_shared<logger::Logger>(std::make_shared<DiscardHandler>());
  return discard;
}

}  // namespace brindell::downloader
