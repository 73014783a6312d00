/*
 * Tests the account service from outside, against a fake account server and a keyring held by the
 * AccountTest fixture. A test sets the server address and build values with Point, arranges the
 * stored token, the cache file and the server's replies, and then calls Make. Point has to come
 * before Make because the constructor copies the build values. Results are checked through the
 * returned records and error texts, and through side effects: the keyring, the cache file, the log
 * and the number of requests that reached the server.
 */
#include "service/account/account_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "base/text/record_json.h"
#include "net/client/client.h"
#include "service/account/panel.h"
#include "service/account/test_util.h"
#include "shell/bridge/services.h"
#include "testing/common/port.h"

namespace brindell::service::account {
namespace {

using testutil::AccountTest;
namespace fs = std::filesystem;

TEST_F(AccountTest, BuildValuesChooseServerSignInMethodsAndApplication) {
  struct Case {
    std::string region, channel, with_account;
    std::string base_suffix;
    bool wechat;
    std::string app_id;
    bool enabled;
  };
  // Region and channel act apart. The third row has a region that is neither CN nor INTL: it gets
  // the CN server, hence no suffix, WeChat off, and the second application ID from its channel.
  // The last two rows pin that the account switch accepts the exact text "true" and neither "TRUE"
  // nor "1".
  const Case cases[] = {
      {"CN", "tolv", "true", "", true, "wx00000000000000a1", true},
      {"INTL", "tolv", "true", "/intl", false, "wx00000000000000a1", true},
      {"XX", "ozrik", "true", "", false, "wx00000000000000b2", true},
      {"CN", "other", "TRUE", "", true, "wx00000000000000a1", false},
      {"CN", "tolv", "1", "", true, "wx00000000000000a1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region + "/" + c.channel + "/" + c.with_account);
    Point(server_.URL(), c.region, c.channel, c.with_account);
    auto svc = Make();
    EXPECT_EQ(svc->ServerBase(), server_.URL() + c.base_suffix);
    EXPECT_EQ(svc->IsWechatLoginEnabled(), c.wechat);
    EXPECT_TRUE(svc->IsEmailLoginEnabled());
    EXPECT_EQ(svc->IsAccountSystemEnabled(), c.enabled);
    auto info = svc->GetWechatLoginInfo();
    EXPECT_EQ(info->AppID, c.app_id);
    EXPECT_EQ(info->AppSecret, "");
    EXPECT_EQ(info->RedirectURI, server_.URL() + c.base_suffix +
                                     "/auth/third/callback?platform=WECHAT&app=Brindell&version=v0.6.0-0-g744c9039");
    EXPECT_EQ(svc->GetCloudOpenAIBaseURL(), server_.URL() + c.base_suffix + "/v1");
  }
}

TEST_F(AccountTest, AServiceWithoutAKeyringIsRefusedAtConstruction) {
  auto svc = NewAccountService({});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "account service needs a keyring for its token");
}

// The servers settings start-up hands over replace the build values; the
// account server may be plain http only on this machine.
TEST_F(AccountTest, SettingsNameTheServersAndPlainHttpStaysOnThisMachine) {
  // The built address cannot be reached, so the request below succeeds only if the settings won.
  // The given base ends in a slash and the QR address has blanks around it; both are expected to
  // come out trimmed.
  Point("https://account.built.invalid/deru");
  server_.Respond("GET", "/deru/user/me", {.body = ProfileBody("set")});
  auto made = NewAccountService({keyring_, server_.URL() + "/deru/", " http://127.0.0.1:9/qr "});
  ASSERT_TRUE(made) << made.error().message();
  auto svc = *made;
  EXPECT_EQ(svc->ServerBase(), server_.URL() + "/deru");
  EXPECT_EQ(svc->GetCloudOpenAIBaseURL(), server_.URL() + "/deru/v1");
  EXPECT_TRUE(svc->GetWechatLoginInfo()->RedirectURI.starts_with(server_.URL() + "/deru/auth/third/callback?"));
  EXPECT_TRUE(svc->GetWechatLoginQRDataURL("s")->starts_with("http://127.0.0.1:9/qr/connect/qrconnect?"));
  auto user = svc->GetUserInfoByToken("tok");
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->Nickname, "set");
  EXPECT_EQ(server_.Requests().back().header.Get("Authorization"), "Bearer tok");

  // An http address off this machine is accepted at construction and refused when a request is
  // formed, so the failure is worded as a request that could not be created.
  auto remote = NewAccountService({keyring_, "http://account.example/deru", ""});
  ASSERT_TRUE(remote);
  auto refused = (*remote)->GetUserInfoByToken("tok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "创建请求失败: refusing account address that is not https: "
                                       "http://account.example/deru/user/me");
  auto code = (*remote)->SendEmailVerificationCode("a@example.test");
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().message().find("not https"), std::string::npos) << code.error().message();
}

TEST_F(AccountTest, AccountSystemOffAnswersSignedOutWithoutStoreOrServer) {
  Point(server_.URL(), "CN", "tolv", "TRUE");
  // A token is present on purpose: the empty access token then shows that the switch is looked at
  // before the store, and the request count shows the same for the server.
  StoreToken("tok");
  auto svc = Make();
  EXPECT_EQ(*svc->GetAccessToken(), "");
  auto models = svc->ListAvailableDeruModels();
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->Auto.empty() && models->Cloud.empty());
  EXPECT_FALSE(svc->GetCurrentUserInfo()->IsLoggedIn);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(AccountRecords, EveryKeyIsWrittenAndTheSignedOutRecordIsEmpty) {
  const base::OrderedJson j = ToJSON(LoggedOutUserInfo());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // items() walks an ordered JSON object in insertion order, so this pins the order of the keys as
  // well as their names; a new field must be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "deleted_at", "username", "password",
                                            "nickname", "avatar", "email", "phone", "country", "city", "language",
                                            "open_id", "union_id", "status", "last_login_ip", "last_login_time",
                                            "currentPlan", "currentTalliverMembership", "team", "is_logged_in"}));
  EXPECT_TRUE(j["deleted_at"].is_null());
  EXPECT_EQ(j["is_logged_in"], false);
  EXPECT_EQ(j["team"]["ownerUser"].dump(), R"({"userId":0,"nickname":"","avatar":""})");
  EXPECT_EQ(j["currentTalliverMembership"].size(), 11u);

  DeruModelList empty;
  EXPECT_EQ(ToJSON(empty).dump(), R"({"auto":null,"cloud":null})");
  DeruModelList one;
  one.Cloud.push_back({"m", "m", "", "", 0});
  // Of the three empty values given, "endpoint" alone is written. The empty Auto list stays null,
  // not [].
  EXPECT_EQ(ToJSON(one).dump(), R"({"auto":null,"cloud":[{"id":"m","name":"m","endpoint":""}]})");
}

TEST_F(AccountTest, RestoreFromTokenAndCacheMakesNoRequest) {
  StoreToken("tok-1");
  fs::create_directories(CachePath().parent_path());
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // service reads it. Loading must change two of its values, emptying the password and turning
  // is_logged_in on, and keep deleted_at as written.
  std::ofstream(CachePath()) << R"({"id":5,"nickname":"cached","password":"secret","is_logged_in":false,"deleted_at":"2024"})";
  auto user = Make()->GetCurrentUserInfo();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Nickname, "cached");
  EXPECT_TRUE(user->IsLoggedIn);
  EXPECT_EQ(user->Password, "");
  EXPECT_EQ(user->DeletedAt, "2024");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AccountTest, RestoreWithoutCacheFetchesProfileAndCachesItPrivately) {
  // The leading blank shows that restore tests the token for blankness but sends it as stored,
  // which puts two spaces after Bearer; GetAccessToken is the one that trims.
  StoreToken(" tok-2");
  server_.Respond("GET", "/user/me", {.body = ProfileBody("fetched", "pw")});
  auto svc = Make();
  auto user = svc->GetCurrentUserInfo();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Nickname, "fetched");
  EXPECT_TRUE(user->IsLoggedIn);
  EXPECT_EQ(user->Password, "");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer  tok-2");  // untrimmed, as stored
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");

  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cached = base::ReadFile(CachePath());
  EXPECT_NE(cached->find("\n  \"id\": 42"), std::string::npos);
  EXPECT_NE(cached->find("\"password\": \"\""), std::string::npos);
  EXPECT_EQ(cached->find("tok-2"), std::string::npos);

  // The current user is kept for the run: no second request.
  EXPECT_EQ(svc->GetCurrentUserInfo()->Nickname, "fetched");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(AccountTest, RestoreRejectedTokenRemovesTokenAndCache) {
  // The server can reject a token by HTTP status or by a code inside an HTTP 200 body. Both must
  // end the same way: signed out, token removed, and a log line without the token in it.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {401, "{}"}, {200, R"({"code":403,"msg":"expired"})"}}) {
    SCOPED_TRACE(body);
    StoreToken("tok-3");
    server_.Respond("GET", "/user/me", {.status = status, .body = body});
    testutil::LogCapture log;
    auto user = Make()->GetCurrentUserInfo();
    ASSERT_TRUE(user);
    EXPECT_FALSE(user->IsLoggedIn);
    EXPECT_EQ(StoredToken(), "<none>");
    EXPECT_TRUE(log.Contains("从钥匙串恢复登录态失败: account token invalid"));
    EXPECT_FALSE(log.Contains("tok-3"));
  }
}

TEST_F(AccountTest, ProfileFetchFailures) {
  struct Case {
    int status;
    std::string body, want;
    bool token_invalid;
  };
  // The first two rows must match ErrTokenInvalid and the others must not, since restore deletes
  // the stored token on a match. The HTTP 500 row is worded from its body, because statuses other
  // than 401 and 403 are not judged themselves. The last row gives the id as text, which makes the
  // answer unreadable though its code is 200.
  const Case cases[] = {
      {403, "{}", "account token invalid: HTTP 403", true},
      {200, R"({"code":401,"msg":"expired"})", "account token invalid: expired", true},
      {500, R"({"code":500,"msg":"db down"})", "获取用户信息失败: db down", false},
      {200, "<html>", "解析响应失败: ", false},
      {200, R"({"code":200,"data":{"id":"42"}})", "解析响应失败: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testkit::FakeServer server;
    server.Respond("GET", "/user/me", {.status = c.status, .body = c.body});
    Point(server.URL());
    auto svc = Make();
    auto user = svc->GetUserInfoByToken("tok");
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().message().starts_with(c.want)) << user.error().message();
    EXPECT_EQ(base::Is(user.error(), ErrTokenInvalid()), c.token_invalid);
  }
  // Nothing listens on the free port, so the request is formed but cannot be sent; with the
  // address after it, no request can be formed at all.
  Point("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  EXPECT_TRUE(Make()->GetUserInfoByToken("tok").error().message().starts_with("发送请求失败: "));
  Point("not a url");
  EXPECT_TRUE(Make()->GetUserInfoByToken("tok").error().message().starts_with("创建请求失败: "));
}

// Calls the panel's method with an e-mail address and expects its failure
// to start with prefix and to reach the page under code; returns the failure.
base::Error ExpectPanelFailure(const std::shared_ptr<AccountService>& svc, const std::string& method,
                               std::string_view code, const std::string& prefix) {
  auto panel = NewAccountPanelService(svc);
  // The found method is dereferenced untested, so method must name one the panel has. The same
  // single argument goes to each of them: FinalizeWechatLogin takes it as its token, and
  // BeginWechatLogin has no use for it.
  auto failed = (*panel->FindMethod(method))(base::Context(), nlohmann::json::array({"a@example.test"}));
  if (failed) {
    // The fatal gtest ASSERT macros need a function that returns void, hence the recorded failure
    // and the explicit return.
    ADD_FAILURE() << method << " did not fail";
    return base::Error("");
  }
  EXPECT_TRUE(failed.error().message().starts_with(prefix)) << failed.error().message();
  EXPECT_EQ(shell::PanelErrorValue(failed.error()), (nlohmann::json{{"code", code}, {"message", failed.error().message()}}));
  return failed.error();
}

// A request that could not be formed, sent or answered keeps its text and
// reaches the page under a code of its own, the transport's code still in
// its causes; a refusal the server gave is coded as a failed request.
TEST_F(AccountTest, ARequestThatFailsOnTheWayReachesThePageUnderItsCode) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  server_.Respond("POST", "/user/getEmailRegisterValidCode", {.body = R"({"code":429,"message":"too often"})"});
  struct Case {
    std::string server;
    std::string method;
    std::string_view code;
    std::string prefix;
  };
  // BeginWechatLogin reports an unreachable server as a failed request, while the other two
  // methods report it as one that could not be sent. In the last row the server is reached and the
  // refusal sits in the body's code 429.
  const Case cases[] = {
      {"not a url", "FinalizeWechatLogin", kRequestCreateFailedCode, "创建请求失败: "},
      {"not a url", "BeginWechatLogin", kRequestCreateFailedCode, "创建请求失败: "},
      {unreachable, "FinalizeWechatLogin", kRequestSendFailedCode, "发送请求失败: "},
      {unreachable, "SendEmailVerificationCode", kRequestSendFailedCode, "发送请求失败: "},
      {unreachable, "BeginWechatLogin", kRequestFailedCode, "请求失败: "},
      {server_.URL(), "SendEmailVerificationCode", kRequestFailedCode, "请求失败: too often"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.method);
    Point(c.server);
    const base::Error failed = ExpectPanelFailure(Make(), c.method, c.code, c.prefix);
    if (c.server == unreachable) EXPECT_TRUE(base::Is(failed, net::kConnectFailedCode));
  }
}

// An answer that cannot be read, or that lacks what it must carry, and the
// server's own refusal reach the page under codes of their own, the texts
// kept as they were.
TEST_F(AccountTest, AnUnreadableAnswerAndARefusalReachThePageUnderTheirCodes) {
  struct Case {
    std::string method;
    std::string verb;
    std::string route;
    testkit::Reply reply;
    std::string_view code;
    std::string prefix;
  };
  // An empty body is reported with its HTTP status, there being no other detail. Code 500 in the
  // body is a refusal in the server's words, whereas code 200 with a number for data is
  // unreadable: the server agreed, but data is not of a usable type.
  const Case cases[] = {
      {"SendEmailVerificationCode", "POST", "/user/getEmailRegisterValidCode", {.body = "<html>busy</html>"},
       kAccountAnswerUnreadableCode, "解析响应失败: "},
      {"BeginWechatLogin", "POST", "/user/prepareThirdLogin", {.status = 502, .body = ""}, kAccountAnswerUnreadableCode,
       "服务器返回空响应 (HTTP 502)"},
      {"BeginWechatLogin", "POST", "/user/prepareThirdLogin", {.body = R"({"code":500,"message":"down"})"},
       kAccountRefusedCode, "申请微信登录会话失败(500): down"},
      {"BeginWechatLogin", "POST", "/user/prepareThirdLogin", {.body = R"({"code":200,"data":7})"},
       kAccountAnswerUnreadableCode, "申请微信登录会话失败: 无效的 data 字段"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.prefix);
    // Three rows share one route, so each relies on its reply replacing the one before.
    server_.Respond(c.verb, c.route, c.reply);
    ExpectPanelFailure(Make(), c.method, c.code, c.prefix);
  }
}

TEST_F(AccountTest, RestoreWithUnreachableServerKeepsTheTokenAndTriesAgain) {
  Point("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  StoreToken("tok-4");
  auto svc = Make();
  EXPECT_FALSE(svc->GetCurrentUserInfo()->IsLoggedIn);
  EXPECT_EQ(StoredToken(), "tok-4");
  // The first failure must leave nothing behind: the signed-out record is not kept as the current
  // user, so this call goes through the restore again with the token still in place.
  EXPECT_FALSE(svc->GetCurrentUserInfo()->IsLoggedIn);
  EXPECT_EQ(StoredToken(), "tok-4");
}

TEST_F(AccountTest, CacheWithoutTokenStaysSignedOut) {
  fs::create_directories(CachePath().parent_path());
  std::ofstream(CachePath()) << R"({"id":5,"nickname":"cached"})";
  // The empty round stores nothing and so tests a missing token; the second stores blanks, which
  // count as none. In both the cache file is neither used nor removed.
  for (const std::string token : {"", "   "}) {
    if (!token.empty()) StoreToken(token);
    EXPECT_FALSE(Make()->GetCurrentUserInfo()->IsLoggedIn);
  }
  EXPECT_TRUE(fs::exists(CachePath()));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AccountTest, LogoutWithoutTokenRemovesCacheRunsHookAndReportsNotFound) {
  fs::create_directories(CachePath().parent_path());
  std::ofstream(CachePath()) << "{}";
  auto svc = Make();
  int runs = 0;
  svc->SetOnLogout([&] { ++runs; });
  // Not-found comes from the keyring and is returned last, so the cache is gone and the hook has
  // run once even though the call reports an error.
  auto st = svc->Logout();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), platform::kKeyringNotFoundCode));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fs::exists(CachePath()));
}

TEST_F(AccountTest, HooksThatThrowAreLoggedAndHooksMayCallBack) {
  StoreToken("tok-5");
  auto svc = Make();
  std::string seen;
  svc->SetOnLogout([&] {
    auto t = svc->GetAccessToken();  // the service's lock is free while a hook runs
    seen = t ? *t : t.error().message();
    throw std::runtime_error("router gone");
  });
  testutil::LogCapture log;
  // The hook's exception does not reach the caller; the result is that of the token's removal,
  // which succeeded.
  EXPECT_TRUE(svc->Logout());
  EXPECT_TRUE(log.Contains("Logout onLogout callback panic: router gone"));
  EXPECT_NE(seen, "tok-5");  // cleared before the hook
  EXPECT_EQ(StoredToken(), "<none>");
}

TEST_F(AccountTest, AccessTokenIsTrimmedAndMissingTokenIsNotFound) {
  auto svc = Make();
  auto none = svc->GetAccessToken();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), platform::kKeyringNotFoundCode));
  StoreToken("  tok-6\n");
  EXPECT_EQ(*svc->GetAccessToken(), "tok-6");
}

TEST_F(AccountTest, PanelServiceOffersTheOperations) {
  auto fs = NewAccountPanelService(Make());
  EXPECT_EQ(fs->Name(), "AccountService");
  // Each call registers the panel service in a registry of its own. Methods without parameters are
  // given a JSON null, the others an array in parameter order.
  auto call = [&](std::string_view m, const nlohmann::json& args) {
    shell::ServiceRegistry reg;
    EXPECT_TRUE(reg.Register(fs));
    return reg.Call(base::Context(), "AccountService", m, args);
  };
  auto user = call("GetCurrentUserInfo", nullptr);
  ASSERT_TRUE(user);
  EXPECT_EQ((*user)["is_logged_in"], false);
  EXPECT_EQ(*call("IsEmailLoginEnabled", nullptr), true);
  auto url = call("GetWechatLoginQRDataURL", nlohmann::json::array({"s1"}));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->get<std::string>().ends_with("#wechat_redirect"));
  // No verification code was sent through this service beforehand, so the login is turned down
  // with a message to send one first.
  auto login = call("EmailLogin", nlohmann::json::array({"a@example.test", "1234"}));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "请先发送验证码");
}

}  // namespace
}  // namespace brindell::service::account
