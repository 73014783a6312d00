#include "service/account/account_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/file.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "service/account/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

namespace brindell::service::account {
namespace {

using testutil::AccountTest;
namespace fs = std::filesystem;

bool IsLocalState(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// The account server as the fake engine plays it with its account-server script.
class FakeAccountServer {
 public:
  explicit FakeAccountServer(const fs::path& dir) {
    const fs::path exe = dir / "account-server";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe);
    fs::copy_file(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "account_server.json", exe.string() + ".fake-engine.json");
    port_ = testkit::FreeLoopbackPort();
    platform::StartOptions o;
    o.executable = exe;
    o.args = {"--port", std::to_string(port_)};
    auto p = platform::StartProcess(std::move(o));
    if (p) proc_ = *p;
    up_ = proc_ && testkit::Eventually([&] {
      net::Client c;
      auto r = c.Get(base::Context(), URL() + "/user/me");
      return r && r->status == 200;
    });
  }
  bool up() const { return up_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
  bool up_ = false;
};

TEST_F(AccountTest, EmailSignInAgainstTheAccountServerStoresTokenCachesAndRestores) {
  testkit::TempDir dir;
  FakeAccountServer server(dir.path());
  ASSERT_TRUE(server.up());
  Point(server.URL());
  auto svc = Make();
  bool hook_saw_token = false;
  svc->SetOnLogin([&] {
    auto t = svc->GetAccessToken();  // calls back into the service from the hook
    hook_saw_token = t && *t == "tok-email-1";
  });

  auto req_no = svc->SendEmailVerificationCode("lin@example.test");
  ASSERT_TRUE(req_no) << req_no.error().message();
  EXPECT_EQ(*req_no, "req-0001");
  auto login = svc->EmailLogin("lin@example.test", "123456");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_TRUE(hook_saw_token);
  EXPECT_EQ(login->UserInfo.Nickname, "Lin");
  EXPECT_EQ(login->UserInfo.Password, "");
  EXPECT_TRUE(login->UserInfo.IsLoggedIn);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_NEAR(static_cast<double>(login->ExpiresAt), static_cast<double>(now.count() + 2592000), 60.0);
  EXPECT_EQ(StoredToken(), "tok-email-1");
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ReadFile(CachePath())->find("tok-email-1"), std::string::npos);

  auto models = svc->ListAvailableDeruModels();
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->Cloud.size(), 1u);
  EXPECT_EQ(models->Cloud[0].ID, "Deru Large");
  EXPECT_EQ(models->Cloud[0].ContextWindow, 131072);

  // A new run restores from the cache; a run without it asks the server.
  Point("http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort()));
  auto restored = Make()->GetCurrentUserInfo();
  EXPECT_EQ(restored->Nickname, "Lin");
  EXPECT_TRUE(restored->IsLoggedIn);
  fs::remove(CachePath());
  Point(server.URL());
  EXPECT_EQ(Make()->GetCurrentUserInfo()->Team.TeamID, 9);
  EXPECT_TRUE(fs::exists(CachePath()));

  auto state = svc->BeginWechatLogin();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, "state-0001");
  EXPECT_EQ(svc->PollWechatLogin(*state)->Status, "pending");
  auto done = svc->PollWechatLogin(*state);
  EXPECT_EQ(done->Status, "success");
  EXPECT_EQ(done->Token, "tok-wechat-1");
}

TEST_F(AccountTest, TokenThatCannotBeStoredLeavesTheUserSignedOut) {
  server_.Respond("GET", "/user/me", {.body = ProfileBody("nobody")});
  auto svc = Make(std::make_shared<testutil::UnavailableKeyring>());
  int logins = 0;
  svc->SetOnLogin([&] { ++logins; });
  auto r = svc->FinalizeWechatLogin("tok-x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "保存登录态失败: no Secret Service on the session bus");
  EXPECT_TRUE(base::Is(r.error(), platform::kKeyringUnavailableCode));
  EXPECT_EQ(logins, 0);
  EXPECT_FALSE(svc->GetCurrentUserInfo()->IsLoggedIn);
  EXPECT_FALSE(fs::exists(CachePath()));
  EXPECT_EQ(svc->FinalizeWechatLogin("").error().message(), "token 为空");
}

TEST_F(AccountTest, QRConnectURLKeepsItsQueryOrderAndFragment) {
  auto svc = Make();
  auto url = svc->GetWechatLoginQRDataURL(" s 1");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://qr.example.test/connect/qrconnect?appid=wx00000000000000a1&redirect_uri=" +
                      net::QueryEscape(svc->GetWechatLoginInfo()->RedirectURI) +
                      "&response_type=code&scope=snsapi_login&state=+s+1#wechat_redirect");
  EXPECT_EQ(svc->GetWechatLoginQRDataURL("  ").error().message(), "state 为空");
}

TEST_F(AccountTest, BeginWechatLoginFallsBackToALocalState) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "local" for a made-up state, else the state, else "error: ..."
  };
  const std::vector<Case> cases = {
      {404, R"({"code":200,"data":"srv"})", "local"},
      {200, "  ", "local"},
      {204, "", "local"},
      {200, "<html>", "local"},
      {502, "", "error: 服务器返回空响应 (HTTP 502)"},
      {500, "<html>", "error: 解析响应失败: "},
      {200, R"({"code":200,"data":"  srv-1 "})", "srv-1"},
      {200, R"({"code":200,"data":{"state":" srv-2"}})", "srv-2"},
      {200, R"({"code":200,"data":"   "})", "error: 申请微信登录会话失败: 无效的 data 字段"},
      {200, R"({"code":200,"data":{"id":1}})", "error: 申请微信登录会话失败: 无效的 data 字段"},
      {500, R"({"code":503,"msg":"busy"})", "error: 申请微信登录会话失败(503): busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testkit::FakeServer server;
    server.Respond("POST", "/user/prepareThirdLogin", {.status = c.status, .body = c.body});
    Point(server.URL());
    auto state = Make()->BeginWechatLogin();
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(state);
      EXPECT_TRUE(state.error().message().starts_with(c.want.substr(7))) << state.error().message();
    } else {
      ASSERT_TRUE(state) << state.error().message();
      if (c.want == "local") {
        EXPECT_TRUE(IsLocalState(*state)) << *state;
      } else {
        EXPECT_EQ(*state, c.want);
      }
    }
    auto req = server.Requests().at(0);
    EXPECT_EQ(req.body, R"({"channel":"tolv","platform":"WECHAT"})");
    EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  }
}

TEST_F(AccountTest, PollOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string status_want, token, message;
  };
  const std::vector<Case> cases = {
      {200, R"({"code":202,"message":"wait"})", "pending", "", "wait"},
      {200, R"({"code":560})", "pending", "", ""},
      {200, R"({"code":561,"msg":"expired"})", "pending", "", "expired"},
      {200, R"({"code":500})", "error", "", "错误码 500"},
      {200, R"({"code":400,"message":"bad","msg":"x"})", "error", "", "bad"},
      {200, R"({"code":200,"data":{"token":" ","access_token":" tok-a "}})", "success", "tok-a", ""},
      {200, R"({"code":200,"data":" tok-s "})", "success", "tok-s", ""},
      {200, R"({"code":200,"data":{"token":""}})", "pending", "", "等待扫码"},
      {200, "", "pending", "", "等待扫码"},
      {200, "not json", "pending", "", "等待扫码"},
      {404, "", "error", "", "服务端未开放微信登录轮询接口 /user/queryThirdLogin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testkit::FakeServer server;
    server.Respond("GET", "/user/queryThirdLogin", {.status = c.status, .body = c.body});
    Point(server.URL());
    auto r = Make()->PollWechatLogin("st 1");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.status_want);
    EXPECT_EQ(r->Token, c.token);
    EXPECT_EQ(r->Message, c.message);
    EXPECT_EQ(server.Requests().at(0).raw_query, "platform=WECHAT&state=st+1");
  }
  testkit::FakeServer failing;
  failing.Respond("GET", "/user/queryThirdLogin", {.status = 502, .body = "<html>"});
  Point(failing.URL());
  auto svc = Make();
  EXPECT_TRUE(svc->PollWechatLogin("s").error().message().starts_with("解析响应失败: "));
  auto empty = svc->PollWechatLogin("");
  EXPECT_EQ(empty->Status, "error");
  EXPECT_EQ(empty->Message, "state 为空");
}

TEST_F(AccountTest, CallbackChecksInOrderThenExchange) {
  server_.RespondSequence("GET", "/auth/third/callback",
                          {{.body = R"({"code":500,"msg":"bad code","data":{"token":"never"}})"},
                           {.body = R"({"code":200,"data":"tok-secret-1")"}});
  auto svc = Make();
  const std::string host = server_.HostPort();
  const std::string good = "http://" + host + "/auth/third/callback?code=abc&state=s";
  const std::pair<std::string, std::string> refused[] = {
      {"  ", "callback URL 为空"},
      {"http://" + host + "/a\x01", "无效的回调 URL: "},
      {"ftp://" + host + "/auth/third/callback?code=a", "仅支持 http(s) 回调"},
      {"HTTP://" + host + "/other?code=a", "回调地址与配置的微信 redirect 不一致"},
      {"http://" + host + "/auth/third/callback?state=s&code=%20", "回调缺少 code"},
  };
  for (const auto& [url, want] : refused) {
    SCOPED_TRACE(url);
    auto r = svc->ExchangeWechatOAuthCallback(url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Hosts are compared exactly: a host that differs only in case is another redirect.
  Point("https://Account.Example.test/deru");
  auto named = Make()->ExchangeWechatOAuthCallback("https://account.example.test/deru/auth/third/callback?code=a");
  EXPECT_EQ(named.error().message(), "回调地址与配置的微信 redirect 不一致");
  Point(server_.URL());

  // A bad code is the caller's to judge: the server's code comes back without error.
  auto r = svc->ExchangeWechatOAuthCallback(" HTTP" + good.substr(4) + " ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Code, 500);
  EXPECT_EQ(r->Data, "never");
  EXPECT_EQ(r->Message, "bad code");
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.header.Get("Accept"), "application/json");
  EXPECT_FALSE(req.header.Has("Content-Type"));

  // The answer carries the token: a broken one is reported without quoting it.
  auto broken = svc->ExchangeWechatOAuthCallback(good);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("解析响应失败: ")) << broken.error().message();
  EXPECT_EQ(broken.error().message().find("tok-secret"), std::string::npos) << broken.error().message();
}

TEST_F(AccountTest, EmailCodeRequests) {
  server_.RespondSequence("POST", "/user/getEmailRegisterValidCode",
                          {{.status = 500, .body = R"({"code":200,"data":"req-9"} {"code":1})"},
                           {.body = R"({"code":429,"message":"too often"})"}});
  server_.Respond("POST", "/user/doLoginByEmail", {.body = R"({"code":401,"message":"wrong code"})"});
  auto svc = Make();
  EXPECT_EQ(*svc->SendEmailVerificationCode(" a@example.test"), "req-9");
  EXPECT_EQ(server_.Requests().at(0).body,
            R"({"app":"Brindell","channel":"tolv","email":" a@example.test","version":"v0.6.0-0-g744c9039"})");
  auto wrong = svc->EmailLogin("a@example.test", " 12 ");
  EXPECT_EQ(wrong.error().message(), "登录失败: wrong code");
  EXPECT_EQ(server_.Requests().at(1).body,
            R"({"app":"Brindell","email":"a@example.test","validCode":" 12 ","validCodeReqNo":"req-9","version":"v0.6.0-0-g744c9039"})");

  EXPECT_EQ(svc->SendEmailVerificationCode("a@example.test").error().message(), "请求失败: too often");
  EXPECT_EQ(svc->EmailLogin("a@example.test", "12").error().message(), "请先发送验证码");
  EXPECT_EQ(server_.RequestCount(), 3u);
}

}  // namespace
}  // namespace brindell::service::account
