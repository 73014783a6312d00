// The two ways of signing in: the WeChat Open Platform QR login, which the
// account server pairs with the polling client through a login state, and a
// login code sent by e-mail. Both end in the sign-in completion, which checks
// the token with the server before it is stored.
//
// The token travels in the answers of the poll, the callback and the e-mail
// login; none of those bodies is ever logged.
#include "base/error/invalid_request.h"
#include "service/account/account_service.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/account/internal.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <initializer_list>
#include <utility>

namespace brindell::service::account {

namespace {

constexpr const char* kPrepareRoute = "/user/prepareThirdLogin";
constexpr const char* kQueryRoute = "/user/queryThirdLogin";
constexpr const char* kPendingMessage = "等待扫码";

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The answer decoded, its keys of the wrong type failing as a typed decoder
// fails ('n' a number, 's' a text); "data" is taken as it comes unless listed.
base::Result<base::Json> DecodeTyped(std::string_view body, std::initializer_list<std::pair<const char*, char>> keys) {
  auto j = detail::DecodeAnswer(body);
  if (!j) return j;
  for (const auto& [key, kind] : keys) {
    const base::Json* v = base::FindField(*j, key);
    if (v == nullptr || v->is_null()) continue;
    if ((kind == 'n' && !v->is_number()) || (kind == 's' && !v->is_string())) {
      return base::Err("json: cannot unmarshal {} into the field \"{}\"", v->type_name(), key);
    }
  }
  return j;
}

std::string FirstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

std::optional<std::string> NonBlankString(const base::Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string s = base::TrimmedCopy(v->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

// A state: a JSON string, or an object whose "state" is a text that is not blank.
std::optional<std::string> ParseStateData(const base::Json* data) {
  if (data == nullptr) return std::nullopt;
  if (data->is_string()) return NonBlankString(data);
  if (data->is_object()) return NonBlankString(base::FindField(*data, "state"));
  return std::nullopt;
}

// A token: a JSON string, or the first usable of "token", "accessToken" and "access_token".
std::optional<std::string> ParseTokenData(const base::Json* data) {
  if (data == nullptr) return std::nullopt;
  if (data->is_string()) return NonBlankString(data);
  if (!data->is_object()) return std::nullopt;
  for (const char* key : {"token", "accessToken", "access_token"}) {
    if (auto t = NonBlankString(base::FindField(*data, key))) return t;
  }
  return std::nullopt;
}

std::string RandomWechatState() {
  try {
    return base::HexEncode(base::RandomBytes(16));
  } catch (const std::exception&) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return "wx" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
}

detail::Request JSONPost(std::string url, const base::Json& body, std::chrono::milliseconds timeout) {
  detail::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  req.body = detail::EncodeTextBody(body);
  req.timeout = timeout;
  return req;
}

}  // namespace

base::Result<WechatLoginInfo> AccountService::GetWechatLoginInfo() const {
  return WechatLoginInfo{wechatAppID_, wechatAppSecret_, wechatRedirectURI_};
}

base::Result<std::string> AccountService::GetWechatLoginQRDataURL(const std::string& state) const {
  if (base::IsBlank(state)) return base::Err("state 为空");
  const std::string query = detail::EncodeSortedQuery({{"appid", wechatAppID_},
                                                      {"redirect_uri", wechatRedirectURI_},
                                                      {"response_type", "code"},
                                                      {"scope", "snsapi_login"},
                                                      {"state", state}});
  return qrConnectBase_ + "/connect/qrconnect?" + query + "#wechat_redirect";
}

base::Result<std::string> AccountService::BeginWechatLogin() {
  auto ex = detail::Send(JSONPost(serverBase_ + kPrepareRoute, {{"channel", channel_}, {"platform", "WECHAT"}},
                                  detail::kWechatTimeout));
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "请求失败: {}", kRequestFailedCode));
  const std::string body = base::TrimmedCopy(ex->body);
  if (ex->status == 404) {
    logger::Warnf("prepareThirdLogin 返回 404，改用本地 state；若无法登录请部署服务端 {}", kPrepareRoute);
    return RandomWechatState();
  }
  if (body.empty()) {
    if (!Is2xx(ex->status)) return tl::unexpected(detail::Unreadable(fmt::format("服务器返回空响应 (HTTP {})", ex->status)));
    logger::Warnf("prepareThirdLogin 返回空响应(HTTP {})，改用本地 state", ex->status);
    return RandomWechatState();
  }
  auto answer = DecodeTyped(body, {{"code", 'n'}, {"message", 's'}, {"msg", 's'}});
  if (!answer) {
    if (!Is2xx(ex->status)) return tl::unexpected(detail::Undecodable(answer.error()));
    logger::Warnf("prepareThirdLogin 响应非 JSON(HTTP {}): {}，改用本地 state", ex->status, answer.error().message());
    return RandomWechatState();
  }
  const std::int64_t code = detail::CodeField(*answer);
  if (code != 200) {
    return tl::unexpected(detail::Refused(fmt::format(
        "申请微信登录会话失败({}): {}", code,
        FirstNonEmpty(detail::TextField(*answer, "message"), detail::TextField(*answer, "msg")))));
  }
  auto state = ParseStateData(base::FindField(*answer, "data"));
  if (!state) return tl::unexpected(detail::Unreadable("申请微信登录会话失败: 无效的 data 字段"));
  return *state;
}

base::Result<WechatLoginPollResult> AccountService::PollWechatLogin(const std::string& state) {
  if (state.empty()) return WechatLoginPollResult{"error", "", "state 为空"};
  std::string url = serverBase_ + kQueryRoute;
  if (auto parsed = detail::ParseURL(url); !parsed) return base::WrapErr(parsed.error(), "解析 URL 失败: {}");
  net::Values query;
  if (auto q = url.find('?'); q != std::string::npos) {
    for (auto& kv : net::ParseQuery(std::string_view(url).substr(q + 1))) {
      if (kv.first != "platform" && kv.first != "state") query.push_back(std::move(kv));
    }
    url.resize(q);
  }
  query.emplace_back("platform", "WECHAT");
  query.emplace_back("state", state);
  detail::Request req;
  req.url = url + "?" + detail::EncodeSortedQuery(std::move(query));
  req.header.Set("Content-Type", "application/json");
  req.timeout = detail::kWechatTimeout;
  auto ex = detail::Send(req);
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "请求失败: {}", kRequestFailedCode));
  if (ex->status == 404) return WechatLoginPollResult{"error", "", "服务端未开放微信登录轮询接口 /user/queryThirdLogin"};
  const std::string body = base::TrimmedCopy(ex->body);
  if (body.empty()) {
    if (!Is2xx(ex->status)) return tl::unexpected(detail::Unreadable(fmt::format("服务器返回空响应 (HTTP {})", ex->status)));
    return WechatLoginPollResult{"pending", "", kPendingMessage};
  }
  auto answer = DecodeTyped(body, {{"code", 'n'}, {"message", 's'}, {"msg", 's'}});
  if (!answer) {
    if (!Is2xx(ex->status)) return tl::unexpected(detail::Undecodable(answer.error()));
    return WechatLoginPollResult{"pending", "", kPendingMessage};
  }
  const std::int64_t code = detail::CodeField(*answer);
  const std::string message = FirstNonEmpty(detail::TextField(*answer, "message"), detail::TextField(*answer, "msg"));
  if (code == 200) {
    if (auto token = ParseTokenData(base::FindField(*answer, "data"))) return WechatLoginPollResult{"success", *token, ""};
    return WechatLoginPollResult{"pending", "", kPendingMessage};
  }
  if (code == 202 || code == 560 || code == 561) return WechatLoginPollResult{"pending", "", message};
  return WechatLoginPollResult{"error", "", message.empty() ? fmt::format("错误码 {}", code) : message};
}

base::Result<WechatOAuthExchangeResult> AccountService::ExchangeWechatOAuthCallback(const std::string& callback_url) {
  const std::string url = base::TrimmedCopy(callback_url);
  if (url.empty()) return base::Err("callback URL 为空");
  auto callback = detail::ParseURL(url);
  if (!callback) return base::WrapErr(callback.error(), "无效的回调 URL: {}");
  if (!detail::IsHTTPScheme(callback->scheme))
    return base::Err(base::Error("仅支持 http(s) 回调", std::string(base::kInvalidRequestCode)));
  auto redirect = detail::ParseURL(wechatRedirectURI_);
  if (!redirect) return base::WrapErr(redirect.error(), "微信 redirect 配置无效: {}");
  if (!base::EqualFoldASCII(base::TrimSpace(callback->scheme), base::TrimSpace(redirect->scheme)) ||
      base::TrimSpace(callback->host) != base::TrimSpace(redirect->host) ||
      base::TrimSpace(callback->path) != base::TrimSpace(redirect->path)) {
    return base::Err("回调地址与配置的微信 redirect 不一致");
  }
  if (base::IsBlank(net::ValueOf(net::ParseQuery(callback->raw_query), "code"))) return base::Err("回调缺少 code");

  detail::Request req;
  req.url = url;
  req.header.Set("Accept", "application/json");
  req.timeout = detail::kCallbackTimeout;
  auto ex = detail::Send(req);
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "请求账号服务失败: {}"));
  const std::string body = base::TrimmedCopy(ex->body);
  if (body.empty()) return tl::unexpected(detail::Unreadable(fmt::format("账号服务返回空响应 (HTTP {})", ex->status)));
  auto answer = DecodeTyped(body, {{"code", 'n'}, {"msg", 's'}});
  if (!answer) return tl::unexpected(detail::Undecodable(answer.error()));
  auto token = ParseTokenData(base::FindField(*answer, "data"));
  return WechatOAuthExchangeResult{detail::CodeField(*answer), token.value_or(""), detail::TextField(*answer, "msg")};
}

base::Result<LoginResult> AccountService::FinalizeWechatLogin(const std::string& token) {
  if (token.empty()) return base::Err("token 为空");
  return completeLogin(token);
}

base::Result<std::string> AccountService::SendEmailVerificationCode(const std::string& email) {
  {
    std::lock_guard lock(mu_);
    validCodeReqNo_.clear();
  }
  auto ex = detail::Send(JSONPost(serverBase_ + "/user/getEmailRegisterValidCode",
                                  {{"app", "Brindell"}, {"channel", channel_}, {"email", email}, {"version", version_}},
                                  detail::kEmailTimeout));
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "发送请求失败: {}", kRequestSendFailedCode, "解析响应失败: {}"));
  auto answer = DecodeTyped(base::FirstJSONValue(ex->body), {{"code", 'n'}, {"message", 's'}, {"data", 's'}});
  if (!answer) return tl::unexpected(detail::Undecodable(answer.error()));
  if (detail::CodeField(*answer) != 200) {
    return base::Err(base::Error(fmt::format("请求失败: {}", detail::TextField(*answer, "message")),
                                 std::string(kRequestFailedCode)));
  }
  std::string req_no = detail::TextField(*answer, "data");
  {
    std::lock_guard lock(mu_);
    validCodeReqNo_ = req_no;
  }
  return req_no;
}

base::Result<LoginResult> AccountService::EmailLogin(const std::string& email, const std::string& code) {
  std::string req_no;
  {
    std::lock_guard lock(mu_);
    req_no = validCodeReqNo_;
  }
  if (req_no.empty()) return base::Err(base::Error("请先发送验证码", std::string(base::kRequestConflictCode)));
  auto ex = detail::Send(JSONPost(serverBase_ + "/user/doLoginByEmail",
                                  {{"app", "Brindell"},
                                   {"email", email},
                                   {"validCode", code},
                                   {"validCodeReqNo", req_no},
                                   {"version", version_}},
                                  detail::kEmailTimeout));
  if (!ex) return tl::unexpected(detail::ExchangeFailure(ex.error(), "发送请求失败: {}", kRequestSendFailedCode, "解析响应失败: {}"));
  auto answer = DecodeTyped(base::FirstJSONValue(ex->body), {{"code", 'n'}, {"msg", 's'}, {"message", 's'}});
  if (!answer) return tl::unexpected(detail::Undecodable(answer.error()));
  if (detail::CodeField(*answer) != 200) {
    return tl::unexpected(detail::Refused(
        "登录失败: " + FirstNonEmpty(detail::TextField(*answer, "msg"), detail::TextField(*answer, "message"))));
  }
  auto token = ParseTokenData(base::FindField(*answer, "data"));
  if (!token) return tl::unexpected(detail::Unreadable("登录成功但未返回有效 token"));
  return completeLogin(*token);
}

}  // namespace brindell::service::account
