/*
 * Drives the Foundry service through its command line and its local HTTP routes, and keeps two
 * caches filled from them. The service's port is read from the text of "service status", the
 * versioned model ids from "cache list", and sizes and token limits from "/foundry/list". Lookups
 * fill a cache when they need it and remember a failed refresh, so that a failing service is not
 * asked again at once. The status and the two caches have a mutex each, and none of these is held
 * while a command or a request runs.
 */
#include "runtime/foundry_local/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/text/json.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/records.h"
#include "net/client/client.h"
#include "platform/process/process.h"

namespace brindell::runtime::foundry_local {
namespace {

namespace fs = std::filesystem;

constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr auto kCacheListTimeout = std::chrono::seconds(30);
constexpr auto kHTTPTimeout = std::chrono::seconds(2);
// Up to this age the version ids are used without running the command. The metadata cache has no
// such limit: its entries serve until a refresh replaces them.
constexpr auto kVersionCacheFresh = std::chrono::seconds(300);
constexpr auto kFailureCooldown = std::chrono::seconds(60);
// Passed along with the model list request: 16u << 20 is 16,777,216 bytes.
constexpr std::size_t kMaxListBytes = 16u << 20;

constexpr std::string_view kStarting = "starting";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopped = "stopped";

const char* const kErrStarting = "Foundry 服务正在启动中，请稍候";

// Carries kRuntimeStartingCode besides the text, so that a caller can recognise this state without
// comparing messages.
base::Error ErrStarting() { return base::Error(kErrStarting, kRuntimeStartingCode); }

// A directory can pass the X_OK check too, so the regular-file test is what keeps it out. With the
// error_code a failed lookup gives false instead of an exception.
bool IsExecutableFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool IsAllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool FoundryDigit(char c) { return c >= '0' && c <= '9'; }

// The digits right after the first place where prefix is followed by at
// least one digit, or "" when there is none. Read by hand, not by a
// backtracking regex: the output of a command can be long.
std::string_view FoundryDigitsAfter(std::string_view out, std::string_view prefix) {
  for (std::size_t at = out.find(prefix); at != std::string_view::npos; at = out.find(prefix, at + 1)) {
    const std::size_t start = at + prefix.size();
    std::size_t end = start;
    while (end < out.size() && FoundryDigit(out[end])) ++end;
    // The result points into out, whose text must outlive it.
    if (end > start) return out.substr(start, end - start);
  }
  return {};
}

// The port of the first http://localhost:<n>, else http://127.0.0.1:<n>, in out.
base::Result<int> ParsePort(const std::string& out) {
  std::string_view digits = FoundryDigitsAfter(out, "http://localhost:");
  if (digits.empty()) digits = FoundryDigitsAfter(out, "http://127.0.0.1:");
  if (digits.empty()) return base::Err("未从 foundry service 输出中解析到端口");
  // More than five digits can only be out of range.
  if (digits.size() > 5) return base::Err("解析到的端口无效");
  // Five digits reach at most 99999, which fits an int, so the range check alone decides: 0 and
  // 65536 are both refused.
  int port = base::ParseInt<int>(digits).value_or(0);
  if (port <= 0 || port > 65535) return base::Err("解析到的端口无效");
  return port;
}

// Every "<name>:<version>" of a cache listing by its lower-cased name: a
// letter, then letters, digits, "_", "." or "-", a colon and digits.
std::map<std::string, std::string> FoundryVersionedIDs(std::string_view out) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto name_char = [&](char c) { return letter(c) || FoundryDigit(c) || c == '_' || c == '.' || c == '-'; };
  std::map<std::string, std::string> ids;
  std::size_t i = 0;
  while (i < out.size()) {
    if (!letter(out[i])) {
      ++i;
      continue;
    }
    // A run of name characters can only be followed by its colon at its
    // end, so a run that fails fails from every later start inside it too.
    std::size_t colon = i;
    while (colon < out.size() && name_char(out[colon])) ++colon;
    // For "phi-4:9" with i at 0, colon is 5 and end becomes 7. An end of just colon + 1 means that
    // no digit followed. When the run reaches the end of the text, end lies past it, so the
    // condition below tests colon before anything else.
    std::size_t end = colon + 1;
    while (end < out.size() && FoundryDigit(out[end])) ++end;
    if (colon < out.size() && out[colon] == ':' && end > colon + 1) {
      // The key is lower case, the value keeps the listing's spelling. A repeated name overwrites
      // the earlier one, so the version listed last wins, not the highest number.
      ids[base::ToLowerASCII(out.substr(i, colon - i))] = std::string(out.substr(i, end - i));
      // Reading goes on right behind the digits: "q.w-e_r:12:34" gives version 12, and ":34"
      // starts no new name.
      i = end;
    } else {
      // out[i] was a letter, so colon is at least i + 1 and the loop moves forward.
      i = colon;
    }
  }
  return ids;
}

bool SaysNotRunning(const std::string& out) {
  return out.find("is not running") != std::string::npos || out.find("not running") != std::string::npos;
}

// A match just raises the unstable flag in refreshModelVersionCache; pairs found in the same
// output are stored all the same.
bool LooksUnstable(const std::string& out) {
  const std::string lower = base::ToLowerASCII(out);
  return lower.find("failed to process model") != std::string::npos ||
         lower.find("downloading pluggable eps") != std::string::npos ||
         lower.find("successfully downloaded and registered") != std::string::npos;
}

}  // namespace

// Has to agree with the keys FoundryVersionedIDs builds, which are lower case and without a
// version; otherwise lookups in the version cache would miss.
std::string FoundryModelCacheKey(std::string_view id) {
  std::string s = base::TrimmedCopy(id);
  auto colon = s.rfind(':');
  // The last colon decides, so "a:b:12" becomes "a:b", while "model:v2" and "model:" stay whole.
  // The test for position 0 keeps ":5" from shrinking to an empty key.
  if (colon != std::string::npos && colon != 0 && colon + 1 < s.size() && IsAllDigits(s.substr(colon + 1))) {
    s.resize(colon);
  }
  return base::ToLowerASCII(s);
}

// All or nothing: one entry of the wrong shape fails the whole list, so a refresh never stores
// part of it.
base::Result<std::vector<foundryModelInfo>> ParseFoundryModelList(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Err("invalid JSON");
  const base::Json& doc = *parsed;
  std::vector<foundryModelInfo> out;
  // A JSON null is an empty list, not an error.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Err("the model list is not a JSON list");
  // A missing or null member reads as empty text; a value of another type is an error.
  auto text = [](const base::Json& e, const char* key) -> base::Result<std::string> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::string();
    if (!it->is_string()) return base::Err("{} is not text", base::Quote(key));
    return it->get<std::string>();
  };
  auto number = [](const base::Json& e, const char* key) -> base::Result<std::int64_t> {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return std::int64_t{0};
    // A number written with a fraction, such as 4096.0, is a float to the JSON library and is
    // refused.
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return base::Err("{} is not an integer", base::Quote(key));
  };
  for (const auto& e : doc) {
    if (!e.is_object()) return base::Err("an entry is not an object");
    foundryModelInfo info;
    auto name = text(e, "name");
    auto display = text(e, "displayName");
    auto alias = text(e, "alias");
    auto version = text(e, "version");
    auto size = number(e, "fileSizeMb");
    auto max_out = number(e, "maxOutputTokens");
    // The values are taken with * further down, which needs a result that holds one, so each error
    // has to leave the function first.
    for (const auto* r : {&name, &display, &alias, &version}) {
      if (!*r) return tl::unexpected(r->error());
    }
    if (!size) return tl::unexpected(size.error());
    if (!max_out) return tl::unexpected(max_out.error());
    info.name = *name;
    info.displayName = *display;
    info.alias = *alias;
    info.version = *version;
    info.fileSizeMb = *size;
    info.maxOutputTokens = *max_out;
    out.push_back(std::move(info));
  }
  return out;
}

// client_ is taken from options_, not from the argument that was moved away. This relies on the
// class declaring options_ before client_, because members are initialised in that order.
FoundryLocalRuntime::FoundryLocalRuntime(BaseRuntimeArgs args, FoundryLocalOptions options)
    : BaseRuntime(std::move(args)), options_(std::move(options)), client_(options_.client) {
  if (!client_) client_ = std::make_shared<net::Client>();
}

FoundryLocalRuntime::~FoundryLocalRuntime() = default;

// Returns a copy made under the lock; the status may have changed by the time the caller looks at
// it.
std::string FoundryLocalRuntime::serviceStatus() {
  std::lock_guard lock(status_mu_);
  return service_status_;
}

void FoundryLocalRuntime::setServiceStatus(std::string status) {
  std::lock_guard lock(status_mu_);
  service_status_ = std::move(status);
}

bool FoundryLocalRuntime::isServiceStarting() { return serviceStatus() == kStarting; }

bool FoundryLocalRuntime::modelVersionCacheUnstable() {
  std::shared_lock lock(version_cache_mu_);
  return model_version_cache_unstable_;
}

std::string FoundryLocalRuntime::getFoundryCommand() const {
  std::string path;
  if (!options_.command.empty()) {
    path = options_.command.string();
  } else if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local != '\0') {
    path = (fs::path(local) / "Microsoft" / "WindowsApps" / "foundry.exe").string();
  } else {
    path = "foundry";
  }
  // With forward slashes throughout, resolveFoundryCommand can tell a path from a bare name by
  // looking for "/" alone.
  return base::ReplaceAll(path, "\\", "/");
}

fs::path FoundryLocalRuntime::resolveFoundryCommand(const base::Context& ctx) {
  // A command that cannot be run, runs out of time or exits with a failure counts as not working.
  auto version_ok = [&](const fs::path& exe) {
    platform::CommandOptions opts;
    opts.timeout = kVersionTimeout;
    auto r = platform::RunCommand(ctx, exe, {"--version"}, opts);
    return r && r->status.Success();
  };
  const std::string cmd = getFoundryCommand();
  // With search_path off, a bare name fails all four steps: 1 and 3 are skipped, 2 wants a path,
  // and 4 finds no slash to turn round.
  const bool bare = cmd.find('/') == std::string::npos;
  // 1. The command path resolves as an executable.
  if (!bare || options_.search_path) {
    // Being found is enough here; unlike the later steps, this one does not run --version.
    if (auto p = platform::LookPath(cmd)) return *p;
  }
  // 2. The file exists and answers --version.
  if (!bare && IsExecutableFile(cmd) && version_ok(cmd)) return cmd;
  // 3. "foundry" on the search path answers --version.
  if (options_.search_path) {
    if (auto p = platform::LookPath("foundry"); p && version_ok(*p)) return *p;
  }
  // 4. The path written with backslashes, where that is another absolute path.
  const fs::path back = base::ReplaceAll(cmd, "/", "\\");
  // Where "/" is the separator, the turned path starts with a backslash and is not absolute, so
  // this step can succeed just where backslashes separate folders.
  if (back.string() != cmd && back.is_absolute() && IsExecutableFile(back) && version_ok(back)) return back;
  return {};
}

void FoundryLocalRuntime::CheckInstallationStatus() {
  if (!resolveFoundryCommand(base::Context()).empty()) {
    SetInstallStatus(kInstallStatusInstalled);
    return;
  }
  SetInstallStatus(kInstallStatusUninstalled);
  const std::string cmd = getFoundryCommand();
  logr().Warn("foundry 安装状态检测全部失败，标记为未安装",
              {{"command", cmd}, {"backslash_command", base::ReplaceAll(cmd, "/", "\\")}});
}

// Nothing remembers an earlier answer: the command is resolved on every call, so one installed or
// removed meanwhile is noticed.
bool FoundryLocalRuntime::isFoundryCommandAvailable(const base::Context& ctx) {
  if (!resolveFoundryCommand(ctx).empty()) return true;
  logr().Warn("foundry 命令不可用", {{"command", getFoundryCommand()}});
  return false;
}

base::Result<std::string> FoundryLocalRuntime::runFoundry(const base::Context& ctx,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds timeout, std::string* output) {
  fs::path exe = resolveFoundryCommand(ctx);
  if (exe.empty()) return base::Err("未找到 foundry 命令");
  platform::CommandOptions opts;
  opts.timeout = timeout;
  opts.combine_output = true;
  auto r = platform::RunCommand(ctx, exe, args, opts);
  if (!r) return tl::unexpected(r.error());
  // Filled before the exit status is looked at, because refreshModelVersionCache also uses what a
  // failing run printed. When no command was found or RunCommand returned an error, output keeps
  // its old content.
  if (output) *output = r->output;
  if (!r->status.Success()) return base::Err("{}", r->status.String());
  return r->output;
}

// With external set this is a mere probe and leaves the status alone. Without it, a failed command
// or a "not running" answer marks the service stopped. Output without a usable port changes the
// status in neither case.
base::Result<int> FoundryLocalRuntime::servicePort(const base::Context& ctx, bool external) {
  std::string out;
  auto r = runFoundry(ctx, {"service", "status"}, std::chrono::milliseconds(0), &out);
  if (!r) {
    if (external) return base::WrapErr(r.error(), "foundry service status 执行失败: {}");
    setServiceStatus(std::string(kStopped));
    return base::WrapErr(r.error(), "foundry service status 失败: {}");
  }
  // The command may exit with success and still say that the service is down, so the text is
  // checked as well.
  if (SaysNotRunning(*r)) {
    if (external) return base::Err("Foundry 服务未运行");
    setServiceStatus(std::string(kStopped));
    return base::Err("Foundry 服务未启动");
  }
  return ParsePort(*r);
}

base::Result<std::pair<std::string, int>> FoundryLocalRuntime::detectAndSyncExternalService(const base::Context& ctx) {
  auto port = servicePort(ctx, true);
  if (!port) return tl::unexpected(port.error());
  const std::string endpoint = "http://localhost:" + std::to_string(*port);
  net::ClientRequest req;
  req.url = endpoint + "/openai/status";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout);
  auto resp = client_->Do(ctx, req, 1 << 20);
  // A port in the status text is not proof enough here: the service must answer with a 2xx status
  // before it is marked running.
  if (!resp || resp->status < 200 || resp->status > 299) return base::Err("Foundry 服务健康检查失败");
  setServiceStatus(std::string(kRunning));
  logr().Info("检测到外部 Foundry 服务正在运行，已同步状态", {{"port", std::int64_t{*port}}});
  return std::make_pair(endpoint, *port);
}

base::Result<std::pair<std::string, int>> FoundryLocalRuntime::getServiceEndpoint(const base::Context& ctx) {
  const std::string status = serviceStatus();
  // Starting is refused at once, with no command run, so that the caller gets the error that
  // carries the starting code.
  if (status == kStarting) return tl::unexpected(ErrStarting());
  if (status == kStopped) {
    auto ext = detectAndSyncExternalService(ctx);
    if (ext) return ext;
    return base::Err("Foundry 服务未启动，当前状态: {}，请先启动 Foundry 服务", status);
  }
  // Reached for "running" and for the empty status at the start. The port is taken from the text
  // without a health request. If servicePort marks the service stopped, the next call goes through
  // detectAndSyncExternalService instead.
  auto port = servicePort(ctx, false);
  if (!port) return tl::unexpected(port.error());
  return std::make_pair("http://localhost:" + std::to_string(*port), *port);
}

std::string FoundryLocalRuntime::foundryNPUVendor() {
  return options_.npu_vendor ? base::ToLowerASCII(options_.npu_vendor()) : std::string();
}

// The model's own vendor comes first, then the NPU vendor from the options, then the detected one.
std::string FoundryLocalRuntime::getFoundryModelID(const ModelInfo& model) {
  std::string vendor = model.Vendor;
  if (vendor.empty()) vendor = foundryNPUVendor();
  if (vendor.empty()) vendor = Deps().detect_vendor();
  if (model.Manifest) {
    for (const auto& arch : model.Manifest->architectures) {
      for (const auto& xpu : arch.xpus) {
        // Letter case is ignored, so "Qualcomm" in a manifest matches "qualcomm". The first match
        // with a model_id wins across the architectures; an entry without one is passed over.
        if (base::EqualFoldASCII(xpu.vendor, vendor) && !xpu.model_id.empty()) return xpu.model_id;
      }
    }
  }
  return model.Name;
}

// The cached ids and their time are kept. When a direct refresh fails while the ids are still
// within their 300 s, ensureModelVersionCache goes on serving them.
void FoundryLocalRuntime::recordVersionCacheFailure(const std::string& message) {
  std::unique_lock lock(version_cache_mu_);
  model_version_cache_fail_at_ = Clock::now();
  model_version_cache_fail_msg_ = message;
  model_version_cache_unstable_ = true;
}

base::Status FoundryLocalRuntime::refreshModelVersionCache(const base::Context& ctx) {
  if (isServiceStarting()) {
    recordVersionCacheFailure(kErrStarting);
    return tl::unexpected(ErrStarting());
  }
  if (!isFoundryCommandAvailable(ctx)) {
    recordVersionCacheFailure("未找到 foundry 命令");
    return base::Err("未找到 foundry 命令");
  }
  std::string out;
  auto r = runFoundry(ctx, {"cache", "list"}, std::chrono::duration_cast<std::chrono::milliseconds>(kCacheListTimeout),
                      &out);
  logr().Info("foundry cache list 输出", {{"output", out}});

  // Parsed before the exit status is judged: a run that exits with 1 but printed "phi-4:9" still
  // yields a usable id, and just a failing run without any pair is a failure.
  std::map<std::string, std::string> fresh = FoundryVersionedIDs(out);
  if (!r) {
    if (fresh.empty()) {
      base::Error err = base::Wrap(r.error(), "foundry cache list 失败: {}");
      recordVersionCacheFailure(err.message());
      return tl::unexpected(err);
    }
    logr().Warn("foundry cache list 失败，使用已解析的模型版本", {{"error", r.error().message()}});
  }
  // Locked this late because the command may take up to 30 s, during which readers keep the old
  // map. A successful run without pairs is stored too, and then ids stay without a version until
  // the cache ages out.
  std::unique_lock lock(version_cache_mu_);
  model_version_cache_ = std::move(fresh);
  model_version_cache_time_ = Clock::now();
  model_version_cache_fail_at_.reset();
  model_version_cache_fail_msg_.clear();
  model_version_cache_unstable_ = LooksUnstable(out);
  return base::Ok();
}

base::Status FoundryLocalRuntime::ensureModelVersionCache(const base::Context& ctx) {
  std::string fail_msg;
  {
    std::shared_lock lock(version_cache_mu_);
    const auto now = Clock::now();
    // Success is looked at before failure, so ids that are still fresh win over a later failed
    // refresh.
    if (model_version_cache_time_ && now - *model_version_cache_time_ <= kVersionCacheFresh) return base::Ok();
    // A non-empty fail_msg is also the sign of a cool-down, which is why an empty stored message
    // is replaced by a fixed text.
    if (model_version_cache_fail_at_ && now - *model_version_cache_fail_at_ <= kFailureCooldown) {
      fail_msg =
          model_version_cache_fail_msg_.empty() ? "Foundry 缓存刷新处于失败冷却中" : model_version_cache_fail_msg_;
    }
  }
  if (!fail_msg.empty()) return base::Err("{}", fail_msg);
  // The shared lock has to be released by now, since the refresh takes the same mutex exclusively
  // and would wait for itself.
  return refreshModelVersionCache(ctx);
}

// Never fails: a blank id, a failed refresh and an unlisted model all give the id back as it came.
// A version in id does not count, so asking for ":7" gives the cached ":2".
std::string FoundryLocalRuntime::getFoundryModelIDWithVersion(const base::Context& ctx, const std::string& id) {
  if (base::TrimmedCopy(id).empty()) return id;
  if (auto st = ensureModelVersionCache(ctx); !st) {
    logr().Warn("刷新模型版本缓存失败", {{"model_id", id}, {"error", st.error().message()}});
    return id;
  }
  std::shared_lock lock(version_cache_mu_);
  auto it = model_version_cache_.find(FoundryModelCacheKey(id));
  return it == model_version_cache_.end() ? id : it->second;
}

std::string FoundryLocalRuntime::getFoundryModelIDWithVersionFromInfo(const base::Context& ctx,
                                                                      const ModelInfo& model) {
  return getFoundryModelIDWithVersion(ctx, getFoundryModelID(model));
}

void FoundryLocalRuntime::recordMetadataFailure() {
  std::unique_lock lock(metadata_cache_mu_);
  metadata_cache_fail_at_ = Clock::now();
}

base::Status FoundryLocalRuntime::refreshFoundryModelMetadataCache(const base::Context& ctx) {
  // Checked anew on each refresh, since the command may have come or gone since the last one. A
  // missing command starts no cool-down.
  CheckInstallationStatus();
  if (GetInstallStatus() != kInstallStatusInstalled) return base::Err("runtime not installed");
  if (isServiceStarting()) {
    recordMetadataFailure();
    return base::Err("Foundry service is starting, please wait");
  }
  auto endpoint = getServiceEndpoint(ctx);
  if (!endpoint) {
    recordMetadataFailure();
    return tl::unexpected(endpoint.error());
  }
  net::ClientRequest req;
  req.url = endpoint->first + "/foundry/list";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHTTPTimeout);
  auto resp = client_->Do(ctx, req, kMaxListBytes);
  if (!resp) {
    recordMetadataFailure();
    return tl::unexpected(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    recordMetadataFailure();
    return base::Err("get model list failed: http {}", resp->status);
  }
  auto list = ParseFoundryModelList(resp->body);
  if (!list) return base::WrapErr(list.error(), "parse model list failed: {}");

  // Built aside and swapped in whole, so models that left the list also leave the cache, and a
  // failed refresh leaves the old entries in place.
  std::map<std::string, foundryModelMetadata> fresh;
  for (const auto& e : *list) {
    foundryModelMetadata md;
    // A size of 3 becomes 3,145,728 bytes; zero and negative sizes become 0.
    md.FileSizeBytes = e.fileSizeMb > 0 ? e.fileSizeMb * 1048576 : 0;
    // Clamped before narrowing, so that 5,000,000,000 becomes 2,147,483,647 and does not wrap.
    md.MaxOutputTokens = static_cast<int>(std::clamp<std::int64_t>(e.maxOutputTokens, INT32_MIN, INT32_MAX));
    // Without a colon, find gives npos and substr keeps the whole name.
    const std::string name_part = e.name.substr(0, e.name.find(':'));
    // One model is found under up to three keys. Where two entries share a key, the later one in
    // the list wins.
    for (const std::string& raw : {e.displayName, name_part, e.alias}) {
      std::string key = base::ToLowerASCII(base::TrimmedCopy(raw));
      if (!key.empty()) fresh[key] = md;
    }
  }
  std::unique_lock lock(metadata_cache_mu_);
  metadata_cache_ = std::move(fresh);
  metadata_cache_init_ = true;
  metadata_cache_fail_at_.reset();
  return base::Ok();
}

// Known names are served even during a cool-down, which just stops new refreshes. A miss asks the
// service again, as the model may have been added since the last list.
std::optional<foundryModelMetadata> FoundryLocalRuntime::getMetadataFromCache(const base::Context& ctx,
                                                                              const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto warn = [&](std::string_view msg, const base::Error& err) {
    if (IsRuntimeStartingError(err)) return;
    logr().Warn(msg, {{"error", err.message()}});
  };
  // Reads guarded state, so it must be called with metadata_cache_mu_ held.
  auto cooling = [&] { return metadata_cache_fail_at_ && Clock::now() - *metadata_cache_fail_at_ <= kFailureCooldown; };
  bool init = false;
  bool cooling_now = false;
  {
    std::shared_lock lock(metadata_cache_mu_);
    init = metadata_cache_init_;
    cooling_now = cooling();
  }
  if (!init) {
    if (cooling_now) return std::nullopt;
    if (auto st = refreshFoundryModelMetadataCache(ctx); !st) {
      warn("initialize Foundry metadata cache failed", st.error());
      return std::nullopt;
    }
  }
  const std::string key = base::ToLowerASCII(base::TrimmedCopy(name));
  {
    std::shared_lock lock(metadata_cache_mu_);
    if (auto it = metadata_cache_.find(key); it != metadata_cache_.end()) return it->second;
    // Read again under this lock, because another thread may have recorded a failure since the
    // first look.
    cooling_now = cooling();
  }
  if (cooling_now) return std::nullopt;
  if (auto st = refreshFoundryModelMetadataCache(ctx); !st) {
    warn("refresh Foundry metadata cache failed", st.error());
    return std::nullopt;
  }
  std::shared_lock lock(metadata_cache_mu_);
  if (auto it = metadata_cache_.find(key); it != metadata_cache_.end()) return it->second;
  return std::nullopt;
}

// The Foundry id is tried first. An entry found with a limit of 0 counts as unknown too, and then
// the model's name is tried. The final 0 lets applyFoundryChatDefaults fall back to the model's
// own parameter.
int FoundryLocalRuntime::GetMaxOutputTokens(const base::Context& ctx, const ModelInfo& model) {
  auto md = getMetadataFromCache(ctx, getFoundryModelID(model));
  if (!md || md->MaxOutputTokens <= 0) md = getMetadataFromCache(ctx, model.Name);
  if (!md || md->MaxOutputTokens <= 0) return 0;
  return md->MaxOutputTokens;
}

}  // namespace brindell::runtime::foundry_local
