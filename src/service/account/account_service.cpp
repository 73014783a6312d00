/*
 * Signs a user in with a token, keeps the session across runs and ends it again. A session lives
 * in three places: the token in the keyring, a profile cache in the home folder and currentUser_
 * in memory. completeLogin fills them in the order keyring, memory, cache; GetCurrentUserInfo
 * restores memory from the cache or, failing that, from the server, but only while a token is
 * stored. Addresses and sign-in methods are settled once in the constructor, whereas the
 * account-system switch is read on each call.
 */
#include "service/account/account_service.h"

#include "base/file.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/build_values.h"
#include "config/paths.h"
#include "config/servers.h"
#include "logger/logger.h"
#include "service/account/internal.h"
#include "service/serverbase/join_path.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace brindell::service::account {

namespace fs = std::filesystem;

namespace {

// 2,592,000 seconds, added to this machine's clock in completeLogin and not taken from the
// server's answer: a login at second 1,700,000,000 gets 1,702,592,000.
constexpr std::int64_t kLoginLifetimeSeconds = 30LL * 24 * 60 * 60;

// "~/.brindell/account_user.json".
base::Result<fs::path> cachedUserPath() {
  auto home = config::UserHomeDir();
  if (!home) return tl::unexpected(home.error());
  return fs::path(*home) / ".brindell" / kCachedUserFile;
}

// Saving, loading and fetching a profile all pass through here, so none of them hands on a
// password. The flag is forced on: a cache file saying is_logged_in false still loads as signed
// in.
UserInfo Accepted(UserInfo u) {
  u.Password.clear();
  u.IsLoggedIn = true;
  return u;
}

base::Status saveCachedUser(const UserInfo& user) {
  auto path = cachedUserPath();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return base::Err("mkdir {}: {}", path->parent_path().string(), ec.message());
  return base::WriteFileAtomic(*path, base::EncodeJSONIndent(base::RecordToJSON(Accepted(user))), 0600);
}

// A missing file, broken JSON and a field of the wrong type all come back as errors, which
// GetCurrentUserInfo treats alike as a cache miss and then asks the server.
base::Result<UserInfo> loadCachedUser() {
  auto path = cachedUserPath();
  if (!path) return tl::unexpected(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return tl::unexpected(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return tl::unexpected(j.error());
  UserInfo u;
  if (auto st = ReadUserInfo(*j, u); !st) return tl::unexpected(st.error());
  return Accepted(std::move(u));
}

base::Status clearCachedUser() {
  auto path = cachedUserPath();
  if (!path) return tl::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return base::Err("remove {}: {}", path->string(), ec.message());
  return base::Ok();
}

// Runs a hook, keeping a failure inside it from reaching the operation.
void RunHook(const AccountHook& hook, const char* what) {
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    logger::Warnf("{} callback panic: {}", what, e.what());
  } catch (...) {
    logger::Warnf("{} callback panic: {}", what, "unknown failure");
  }
}

}  // namespace

const base::Error& ErrTokenInvalid() {
  static const base::Error err("account token invalid");
  return err;
}

UserInfo LoggedOutUserInfo() { return UserInfo{}; }

std::string KeyringAccountName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives a zero return and a null found, so both are checked. The strings
  // in pw point into buf, so the name must be copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return kFallbackAccountName;
  }
  // The display name is the first field of GECOS.
  std::string name = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  // "Ann Lee,Room 4" becomes "Ann Lee". setToken, getToken and clearToken each work the name out
  // afresh, so a changed rule would no longer find tokens stored under the old name.
  if (auto comma = name.find(','); comma != std::string::npos) name.resize(comma);
  return name;
}

AccountService::AccountService(AccountServiceOptions options) : keyring_(std::move(options.keyring)) {
  const config::BuildValues v = config::GetBuildValues();
  // The settings start-up read, or the build values where they are blank.
  serverBase_ = config::ServerAddress(options.server_base,
                                      v.Region == "INTL" ? v.AccountBaseURLIntl : v.AccountBaseURLCN);
  // Inserted as they are: the server matches the redirect literally.
  wechatRedirectURI_ = serverbase::JoinPath(
      serverBase_, fmt::format("/auth/third/callback?platform=WECHAT&app={}&version={}", "Brindell", v.Version));
  // The application ID follows the channel while the WeChat switch follows the region, so region
  // "XX" with channel "ozrik" gets the Intl ID with WeChat sign-in off.
  wechatAppID_ = v.Channel == "ozrik" ? v.WechatAppIDIntl : v.WechatAppIDCN;
  enableWechatLogin_ = v.Region == "CN";
  enableEmailLogin_ = true;
  channel_ = v.Channel;
  version_ = v.Version;
  qrConnectBase_ = config::ServerAddress(options.qr_connect_base, v.WechatQRConnectURL);
}

base::Result<std::shared_ptr<AccountService>> NewAccountService(AccountServiceOptions options) {
  if (!options.keyring) return base::Err("account service needs a keyring for its token");
  return std::make_shared<AccountService>(std::move(options));
}

bool AccountService::IsAccountSystemEnabled() const { return config::GetBuildValues().WithAccount == "true"; }

void AccountService::SetOnLogin(AccountHook hook) {
  std::lock_guard lock(mu_);
  onLogin_ = std::move(hook);
}

void AccountService::SetOnLogout(AccountHook hook) {
  std::lock_guard lock(mu_);
  onLogout_ = std::move(hook);
}

void AccountService::setCurrentUser(std::optional<UserInfo> user) {
  std::lock_guard lock(mu_);
  currentUser_ = std::move(user);
}

std::optional<UserInfo> AccountService::currentUser() {
  std::lock_guard lock(mu_);
  return currentUser_;
}

base::Status AccountService::setToken(const std::string& token) {
  return keyring_->Set(kKeyringService, KeyringAccountName(), token);
}

base::Result<std::string> AccountService::getToken() { return keyring_->Get(kKeyringService, KeyringAccountName()); }

base::Status AccountService::clearToken() { return keyring_->Delete(kKeyringService, KeyringAccountName()); }

base::Result<UserInfo> AccountService::GetUserInfoByToken(const std::string& token) {
  auto user = fetchUserInfo(token);
  // Set on success alone: a failed fetch leaves the earlier user in place. The token itself is not
  // stored here.
  if (user) setCurrentUser(*user);
  return user;
}

base::Result<UserInfo> AccountService::fetchUserInfo(const std::string& token) const {
  detail::Request req;
  req.url = serverBase_ + "/user/me";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + token);
  req.timeout = detail::kProfileTimeout;
  auto ex = detail::Send(req);
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "发送请求失败: {}", kRequestSendFailedCode, "解析响应失败: {}"));
  // Judged before the body is decoded, so a 403 with an unreadable body still counts as a rejected
  // token. Other statuses are left to the code in the body.
  if (ex->status == 401 || ex->status == 403) {
    return base::WrapErr(ErrTokenInvalid(), "{1}: HTTP {0}", ex->status);
  }
  auto answer = detail::DecodeAnswer(base::FirstJSONValue(ex->body));
  UserInfo user;
  if (answer && !answer->is_null()) {
    if (const base::Json* data = base::FindField(*answer, "data")) {
      // A mistyped field, such as "id":"42", turns the whole answer into an unreadable one,
      // whatever its code says.
      if (auto st = ReadUserInfo(*data, user); !st) answer = tl::unexpected(st.error());
    }
  }
  if (!answer) return tl::unexpected(detail::Undecodable(answer.error()));
  const std::int64_t code = detail::CodeField(*answer);
  const std::string msg = detail::TextField(*answer, "msg");
  if (code == 200) return Accepted(std::move(user));
  if (code == 401 || code == 403) return base::WrapErr(ErrTokenInvalid(), "{1}: {0}", msg);
  return tl::unexpected(detail::Refused("获取用户信息失败: " + msg));
}

base::Result<LoginResult> AccountService::completeLogin(const std::string& token) {
  // The profile becomes the current user only once the token is stored, so a
  // sign-in that cannot be kept leaves the user signed out.
  auto user = fetchUserInfo(token);
  if (!user) return tl::unexpected(user.error());
  if (auto st = setToken(token); !st) return base::WrapErr(st.error(), "保存登录态失败: {}");
  setCurrentUser(*user);
  // A failed cache write costs no more than a later request, as the stored token can fetch the
  // profile again, so the sign-in stands.
  if (auto st = saveCachedUser(*user); !st) logger::Warnf("保存用户缓存失败: {}", st.error().message());
  fireOnLogin();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return LoginResult{*user, now.count() + kLoginLifetimeSeconds};
}

void AccountService::fireOnLogin() {
  AccountHook hook;
  {
    // The hook is copied under the lock and run outside it: std::mutex is not recursive, so a hook
    // that called GetCurrentUserInfo or SetOnLogin with the lock held would deadlock.
    std::lock_guard lock(mu_);
    hook = onLogin_;
  }
  RunHook(hook, "Login onLogin");
}

base::Result<UserInfo> AccountService::GetCurrentUserInfo() {
  if (!IsAccountSystemEnabled()) return LoggedOutUserInfo();
  if (auto user = currentUser()) return *user;
  auto token = getToken();
  if (!token || base::IsBlank(*token)) return LoggedOutUserInfo();
  if (auto cached = loadCachedUser()) {
    setCurrentUser(*cached);
    return *cached;
  }
  auto user = GetUserInfoByToken(*token);
  if (!user) {
    logger::Warnf("从钥匙串恢复登录态失败: {}", user.error().message());
    // Just a rejected token is thrown away. After a network failure it stays, and as currentUser_
    // is still unset the next call tries again.
    if (base::Is(user.error(), ErrTokenInvalid())) {
      (void)clearToken();
      (void)clearCachedUser();
    }
    return LoggedOutUserInfo();
  }
  if (auto st = saveCachedUser(*user); !st) logger::Warnf("保存用户缓存失败: {}", st.error().message());
  return *user;
}

base::Status AccountService::Logout() {
  setCurrentUser(std::nullopt);
  if (auto st = clearCachedUser(); !st) logger::Warnf("清理用户缓存失败: {}", st.error().message());
  // Kept until the hook has run, so a failure of the store is reported without skipping the hook.
  base::Status cleared = clearToken();
  AccountHook hook;
  {
    std::lock_guard lock(mu_);
    hook = onLogout_;
  }
  RunHook(hook, "Logout onLogout");
  return cleared;
}

base::Result<std::string> AccountService::GetAccessToken() {
  if (!IsAccountSystemEnabled()) return std::string();
  auto token = getToken();
  if (!token) return tl::unexpected(token.error());
  return base::TrimmedCopy(*token);
}

std::string AccountService::GetCloudOpenAIBaseURL() const {
  std::string base = base::TrimmedCopy(serverBase_);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base ending in "/deru//" ends in "/deru" by now; one made of slashes or blanks alone falls
  // back to the build value.
  if (base.empty()) {
    const config::BuildValues v = config::GetBuildValues();
    base = v.Region == "INTL" ? v.AccountBaseURLIntl : v.AccountBaseURLCN;
  }
  return base + "/v1";
}

}  // namespace brindell::service::account
