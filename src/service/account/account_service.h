// The desktop application's link to the user's cloud account on the maker's
// regional account server: which sign-in methods the panel offers, the
// access token in the OS credential store, the profile fetched with it and
// cached in the home folder, sign-out, the login and logout hooks through
// which the token router follows the sign-in, the account's cloud models,
// and the WeChat QR and e-mail code sign-in that obtain a token.
//
// Every request goes out on a client of its own with a fixed time limit and
// no cancellation from the caller. The one mutex guards only the current
// user and the e-mail request number; it is never held while a request is
// made or a hook runs, so a hook may call back into the service.
#pragma once

#include "base/error/error.h"
#include "platform/keyring.h"
#include "service/account/records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::service::account {

// The credential-store entry of the access token: this service name, and the
// current user's display name as the account (kFallbackAccountName when the
// user cannot be looked up).
inline constexpr const char* kKeyringService = "Brindell";
inline constexpr const char* kFallbackAccountName = "Brindell-User";
// The profile cache, in the data folder of the user's home.
inline constexpr const char* kCachedUserFile = "account_user.json";

// The codes of a request to the account server that failed on the way: one
// that could not be formed ("创建请求失败: ..."), one that could not be sent
// ("发送请求失败: ..."), and one that failed or was refused ("请求失败: ...").
// The texts stay as they are; the page words them by these codes.
inline constexpr std::string_view kRequestCreateFailedCode = "request_create_failed";
inline constexpr std::string_view kRequestSendFailedCode = "request_send_failed";
inline constexpr std::string_view kRequestFailedCode = "request_failed";
// An answer of the account server the program could not read, or one that
// lacks what it must carry ("解析响应失败: ...", an empty answer); and the
// server's refusal, its own reason in the text ("登录失败: ...").
inline constexpr std::string_view kAccountAnswerUnreadableCode = "account_answer_unreadable";
inline constexpr std::string_view kAccountRefusedCode = "account_refused";

// The account server rejected the token; recognised by identity (base::Is)
// through any wrapping.
const base::Error& ErrTokenInvalid();

// The signed-out record: everything empty, "deleted_at" null, not logged in.
UserInfo LoggedOutUserInfo();

// The credential store's account name for the current user.
std::string KeyringAccountName();

struct AccountServiceOptions {
  // Where the token lives: the credential store start-up chose. Required.
  std::shared_ptr<platform::Keyring> keyring;
  // The account server of the build's region and WeChat's QR-connect site,
  // as the settings name them; blank: the build values. The account server
  // must be https, or http on this machine's loopback (a test's fake).
  std::string server_base;
  std::string qr_connect_base;
};

using AccountHook = std::function<void()>;

class AccountService {
 public:
  // Use NewAccountService, which refuses options without a keyring.
  explicit AccountService(AccountServiceOptions options);
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  bool IsAccountSystemEnabled() const;
  bool IsWechatLoginEnabled() const { return enableWechatLogin_; }
  bool IsEmailLoginEnabled() const { return enableEmailLogin_; }

  // Hooks run on the task of the sign-in or sign-out, before it returns.
  void SetOnLogin(AccountHook hook);
  void SetOnLogout(AccountHook hook);

  // The signed-in user, restored from the stored token at the first call of
  // a run (cache file first, else the server); the signed-out record
  // otherwise. Never fails.
  base::Result<UserInfo> GetCurrentUserInfo();
  // The profile the account server gives for token; it becomes the current user.
  base::Result<UserInfo> GetUserInfoByToken(const std::string& token);
  // Forgets the user, the cache and the token, then runs the logout hook;
  // the credential store's error (not-found when nothing was stored).
  base::Status Logout();
  // The stored token, trimmed; empty without error when the account system is off.
  base::Result<std::string> GetAccessToken();
  // The account's OpenAI-compatible base URL: the server base and "/v1".
  std::string GetCloudOpenAIBaseURL() const;
  // The account's cloud models, fetched on every call.
  base::Result<DeruModelList> ListAvailableDeruModels();

  // WeChat QR sign-in.
  base::Result<WechatLoginInfo> GetWechatLoginInfo() const;
  base::Result<std::string> GetWechatLoginQRDataURL(const std::string& state) const;
  // The login state of a new QR login: the server's, else one made here.
  base::Result<std::string> BeginWechatLogin();
  base::Result<WechatLoginPollResult> PollWechatLogin(const std::string& state);
  base::Result<WechatOAuthExchangeResult> ExchangeWechatOAuthCallback(const std::string& callback_url);
  base::Result<LoginResult> FinalizeWechatLogin(const std::string& token);

  // E-mail code sign-in; the request number of the code sent.
  base::Result<std::string> SendEmailVerificationCode(const std::string& email);
  base::Result<LoginResult> EmailLogin(const std::string& email, const std::string& code);

  const std::string& ServerBase() const { return serverBase_; }

 private:
  // The profile for token, without touching the current user.
  base::Result<UserInfo> fetchUserInfo(const std::string& token) const;
  // Checks the token against the server, stores it, caches the profile and runs the login hook.
  base::Result<LoginResult> completeLogin(const std::string& token);
  void fireOnLogin();
  void setCurrentUser(std::optional<UserInfo> user);
  std::optional<UserInfo> currentUser();

  base::Status setToken(const std::string& token);
  base::Result<std::string> getToken();
  base::Status clearToken();

  std::string serverBase_;
  std::string wechatAppID_;
  std::string wechatAppSecret_;  // always empty: the client never holds the secret
  std::string wechatRedirectURI_;
  bool enableWechatLogin_ = false;
  bool enableEmailLogin_ = true;
  std::string channel_;
  std::string version_;
  std::string qrConnectBase_;
  std::shared_ptr<platform::Keyring> keyring_;

  std::mutex mu_;  // guards the four fields below; never held across a request or a hook
  std::optional<UserInfo> currentUser_;
  std::string validCodeReqNo_;
  AccountHook onLogout_;
  AccountHook onLogin_;
};

// The account service over options' keyring; an error without one.
base::Result<std::shared_ptr<AccountService>> NewAccountService(AccountServiceOptions options);

}  // namespace brindell::service::account
