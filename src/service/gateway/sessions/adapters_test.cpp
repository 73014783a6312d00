// The QR login adapters: the WeChat adapter against tools/fake-ilink-server
// (sessions opened, the status table, redirects and base URLs it refuses,
// what its logs leave out) and the mock adapter.
#include "service/gateway/sessions/adapters.h"

#include "base/text/time.h"
#include "logger/logger.h"
#include "service/gateway/ilink/test_util.h"

#include <gtest/gtest.h>

#include <regex>

namespace brindell::service::gateway {
namespace {

using base::Json;
using ilink::testutil::FakeILink;

// Records what the adapters log to the process logger for the test's life.
class ProcessLog {
 public:
  // Both members are initialised before this body runs, so the previous logger is already saved in
  // before_ when the recording one takes its place. The destructor puts the saved one back, which
  // keeps one test's records out of the next test.
  ProcessLog() : before_(logger::ProcessLogger()) {
    logger::SetProcessLogger(std::make_shared<logger::Logger>(handler_));
  }
  ~ProcessLog() { logger::SetProcessLogger(before_); }
  // Every message and attribute value, one line per record.
  std::string Text() const {
    // A value that is not a string leaves its key with nothing after the "=". A test can therefore
    // look for the key "token_present", but cannot read a true or false from this text.
    std::string out;
    for (const logger::Record& r : handler_->All()) {
      out += r.message;
      for (const logger::Attr& a : r.attrs) {
        out += " " + a.key + "=";
        if (const auto* s = std::get_if<std::string>(&a.value)) out += *s;
      }
      out += "\n";
    }
    return out;
  }

 private:
  // Keeps records in memory behind a mutex, so a record logged on another thread while the test
  // reads does not race with the read.
  class Handler : public logger::Handler {
   public:
    // Accepts records of every level, so a secret written at a low level would show up in Text()
    // as well.
    bool Enabled(logger::Level) const override { return true; }
    void Handle(const logger::Record& r) override {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    }
    // Returns a copy taken under the lock, which lets Text() walk the records while new ones are
    // still being added.
    std::vector<logger::Record> All() {
      std::lock_guard lock(mu_);
      return records_;
    }

   private:
    std::mutex mu_;
    std::vector<logger::Record> records_;
  };
  std::shared_ptr<logger::Logger> before_;
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
};

// The time from one RFC 3339 text to the other, cut to whole seconds; it is negative when the
// second text is the earlier. A text that does not parse fails the test and gives zero, so the
// optionals are not read while empty.
std::chrono::seconds Between(const std::string& from, const std::string& to) {
  auto a = base::ParseRFC3339(from);
  auto b = base::ParseRFC3339(to);
  EXPECT_TRUE(a.has_value() && b.has_value()) << from << " " << to;
  if (!a || !b) return {};
  return std::chrono::duration_cast<std::chrono::seconds>(b->Sub(*a));
}

// Each test gets a fake server, an adapter whose default is that server, and a recorded log.
// Open() makes a session, PollWith() scripts one status answer and polls for it, and the test then
// compares the session returned with the one it passed in.
class WechatAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the QR string that the fake hands out, so that the tests can expect it exactly in a
    // session and search the log for it.
    fake_.Put("/_fake/qrcode",
              {{"qrcode", "qr-secret-string"}, {"qrcode_img_content", "https://login.ilink.invalid/q/1"},
               {"numbered", false}});
  }
  // A session as the adapter opened it on the fake.
  QRCodeSession Open() {
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a session. After a failure an empty session is returned and
    // the test runs on.
    auto s = adapter_->StartQRCodeSession(base::Context(), {.AgentID = "agent-1", .PersonaID = "persona-1"});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : QRCodeSession{};
  }
  // One poll whose status answer is step.
  QRCodeSession PollWith(const QRCodeSession& s, const Json& step) {
    // The script is filed under the session's QR payload, so s must carry the payload it is polled
    // with. The session is taken by const reference and stays as it was, which lets a test poll
    // the same starting state many times.
    fake_.ScriptStatus(s.QRCodePayload, Json::array({step}));
    auto out = adapter_->RefreshQRCodeSession(base::Context(), s);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : QRCodeSession{};
  }

  // Members are built in this order and destroyed in reverse: the recording logger is in place
  // before the server and the adapter exist, and is removed after both are gone.
  ProcessLog log_;
  FakeILink fake_;
  // The blanks around the URL put the trimming in newWechatAdapter to the test. The cap of 300 ms
  // stands in for the 35 s default, so that the hanging poll ends soon.
  std::shared_ptr<wechatAdapter> adapter_ =
      newWechatAdapter(" " + fake_.URL() + " ", {.statusPollTimeout = std::chrono::milliseconds(300)});
};

TEST_F(WechatAdapterTest, ABlankBaseURLOpensASessionOnTheDefault) {
  EXPECT_EQ(adapter_->defaultBaseURL, fake_.URL());
  const QRCodeSession s = Open();
  // The 36 characters are those of a UUID in text form: 32 hex digits and 4 dashes.
  EXPECT_TRUE(std::regex_match(s.ID, std::regex("session-[0-9a-f-]{36}"))) << s.ID;
  EXPECT_EQ(s.Platform, "wechat");
  EXPECT_EQ(s.PlatformLabel, "微信");
  // The adapter leaves the target blank; BindingSessions::StartBinding sets it on the session it
  // gets back.
  EXPECT_EQ(s.TargetType, "");
  EXPECT_EQ(s.AgentID, "agent-1");
  EXPECT_EQ(s.PersonaID, "persona-1");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.StatusLabel, "等待扫码");
  EXPECT_EQ(s.StatusCode, "qr_waiting_scan");
  EXPECT_TRUE(s.QRCodeDataURL.starts_with("data:image/png;base64,"));
  // The QR string fills two fields, the payload that later polls are keyed by and the bridge
  // ticket.
  EXPECT_EQ(s.QRCodePayload, "qr-secret-string");
  EXPECT_EQ(s.BridgeTicket, "qr-secret-string");
  EXPECT_EQ(s.BridgeEndpoint, fake_.URL());
  EXPECT_EQ(s.BaseURL, fake_.URL());
  // The four texts joined are empty only if each of them is, so one check covers the account, the
  // token and the scanned user before any scan.
  EXPECT_EQ(s.AccountID + s.Token + s.ScannedUserID + s.ScannedNickname, "");
  EXPECT_EQ(s.Message, "请使用微信扫码，并在手机上确认登录");
  EXPECT_EQ(s.MessageCode, "qr_scan_prompt");
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  EXPECT_EQ(Between(s.CreatedAt, s.ExpiresAt), std::chrono::seconds(120));

  // A request's own base URL wins over the default.
  auto other = adapter_->StartQRCodeSession(base::Context(), {.BaseURL = " " + fake_.URL("localhost") + " "});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->BaseURL, fake_.URL("localhost"));
  // The fake answers under both spellings of its address, so the Host header of the last request
  // shows which base URL was really used.
  EXPECT_EQ(fake_.RequestsTo("/ilink/bot/get_bot_qrcode").back()["host"], "localhost:" + std::to_string(fake_.port()));
}

// Each failure must reach the caller as an error with its own text: a blank image, an image of an
// unknown kind, an HTTP error, no base URL, and a context that has already ended.
TEST_F(WechatAdapterTest, OpeningFailuresComeBackUnchanged) {
  // An image of blanks alone counts as empty and is not tried as an image format.
  fake_.Put("/_fake/qrcode", {{"qrcode_img_content", "   "}});
  auto blank = adapter_->StartQRCodeSession(base::Context(), {});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "wechat qrcode image is empty");
  fake_.Put("/_fake/qrcode", {{"qrcode_img_content", "<svg>"}});
  auto odd = adapter_->StartQRCodeSession(base::Context(), {});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "unsupported qrcode image format");
  fake_.Put("/_fake/qrcode", {{"http_status", 500}});
  auto down = adapter_->StartQRCodeSession(base::Context(), {});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "ilink get_bot_qrcode: http status 500");

  // Two blanks trim to an empty default, and the request names no base URL either, so nothing is
  // left to call.
  auto unset = newWechatAdapter("  ");
  auto nowhere = unset->StartQRCodeSession(base::Context(), {});
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error().message(), "wechat base url is not configured (gateway.wechat_base_url)");
  // The payload is filled in so that the missing base URL, and not a missing payload, is what
  // stops the poll.
  QRCodeSession orphan;
  orphan.QRCodePayload = "x";
  auto unpolled = unset->RefreshQRCodeSession(base::Context(), orphan);
  ASSERT_FALSE(unpolled.has_value());
  EXPECT_EQ(unpolled.error().message(), "wechat base url is not configured (gateway.wechat_base_url)");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the calls, so both must fail on the state of the context alone, although the
  // server is up.
  cancel();
  auto ended = adapter_->StartQRCodeSession(ctx, {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::kCanceledCode));
  QRCodeSession s;
  s.QRCodePayload = "x";
  EXPECT_FALSE(adapter_->RefreshQRCodeSession(ctx, s).has_value());
}

TEST_F(WechatAdapterTest, TheStatusTable) {
  QRCodeSession s = Open();
  // An old stamp makes the new one certain to differ. With the stamp from Open(), a poll within
  // the same second might give an equal text.
  s.UpdatedAt = "2000-01-01T00:00:00Z";
  struct Row {
    Json step;
    const char* status;
    const char* label;
    const char* message;
    const char* status_code;
    const char* message_code;
  };
  // "Confirmed" with a capital letter lands in the failed row, as the empty status does: the match
  // is exact, and a status outside the table must not bind anything.
  const std::vector<Row> rows = {
      {{{"status", "wait"}}, "pending", "等待扫码", "二维码已生成，请使用微信扫码", "qr_waiting_scan", "qr_ready"},
      {{{"status", "scaned"}}, "scanned", "已扫码，等待确认", "已扫码，请在微信中确认登录", "qr_waiting_confirm",
       "qr_scanned"},
      {{{"status", "scaned_but_redirect"}}, "scanned", "已扫码，继续确认", "扫码请求已切换节点，等待微信确认",
       "qr_waiting_confirm", "qr_redirected"},
      {{{"status", "expired"}}, "expired", "二维码已过期", "二维码已过期，请重新生成", "qr_expired",
       "qr_expired_new_code"},
      {{{"status", "Confirmed"}}, "failed", "状态异常", "微信登录状态异常，请重新生成二维码", "qr_failed",
       "qr_bad_state"},
      {{{"status", ""}}, "failed", "状态异常", "微信登录状态异常，请重新生成二维码", "qr_failed", "qr_bad_state"},
  };
  for (const Row& row : rows) {
    // Every row starts from the same s, so no row depends on the one before it.
    const QRCodeSession out = PollWith(s, row.step);
    EXPECT_EQ(out.Status, row.status) << row.step.dump();
    EXPECT_EQ(out.StatusLabel, row.label) << row.step.dump();
    EXPECT_EQ(out.Message, row.message) << row.step.dump();
    EXPECT_EQ(out.StatusCode, row.status_code) << row.step.dump();
    EXPECT_EQ(out.MessageCode, row.message_code) << row.step.dump();
    EXPECT_NE(out.UpdatedAt, s.UpdatedAt);
    // Everything else travels as it was.
    QRCodeSession rest = out;
    // The six fields a status may change are put back to their old values and the whole session is
    // compared. A change to any other field, the endpoint or token for instance, then fails the
    // test.
    rest.Status = s.Status;
    rest.StatusLabel = s.StatusLabel;
    rest.StatusCode = s.StatusCode;
    rest.Message = s.Message;
    rest.MessageCode = s.MessageCode;
    rest.UpdatedAt = s.UpdatedAt;
    EXPECT_EQ(rest, s) << row.step.dump();
  }
}

TEST_F(WechatAdapterTest, ConfirmedFillsTheAccountAndKeepsTheNickname) {
  QRCodeSession s = Open();
  // Has no "baseurl" at first; the later cases add one to a copy, so that only this field differs
  // between them.
  const Json confirmed = {{"status", "confirmed"}, {"bot_token", "bot-secret-token"}, {"ilink_bot_id", "bot-1@im.bot"},
                          {"ilink_user_id", "user-1@im.wechat"}};
  QRCodeSession out = PollWith(s, confirmed);
  EXPECT_EQ(out.Status, "bound");
  EXPECT_EQ(out.StatusLabel, "绑定成功");
  EXPECT_EQ(out.Message, "微信账号已绑定");
  EXPECT_EQ(out.StatusCode, "qr_bound");
  EXPECT_EQ(out.MessageCode, "qr_wechat_bound");
  EXPECT_EQ(out.AccountID, "bot-1@im.bot");
  EXPECT_EQ(out.Token, "bot-secret-token");
  EXPECT_EQ(out.ScannedUserID, "user-1@im.wechat");
  // The session came in without a nickname, so the adapter supplies one of its own and marks it
  // with a code.
  EXPECT_EQ(out.ScannedNickname, "微信账号");
  EXPECT_EQ(out.ScannedNicknameCode, "platform_account") << "a name of ours is worded by its code";
  // No "baseurl": the poll base URL stays.
  EXPECT_EQ(out.BaseURL, fake_.URL());
  EXPECT_EQ(out.BridgeEndpoint, fake_.URL());

  // With a nickname already present, the confirmation must keep it and leave the code blank.
  s.ScannedNickname = "小明";
  Json with_base = confirmed;
  with_base["baseurl"] = "https://ilink.example.com/api";
  out = PollWith(s, with_base);
  EXPECT_EQ(out.ScannedNickname, "小明");
  EXPECT_EQ(out.ScannedNicknameCode, "") << "a person's name has no code";
  EXPECT_EQ(out.BaseURL, "https://ilink.example.com/api");
  EXPECT_EQ(out.BridgeEndpoint, "https://ilink.example.com/api");

  // The local server may name itself under another loopback spelling.
  with_base["baseurl"] = fake_.URL("localhost");
  EXPECT_EQ(PollWith(s, with_base).BaseURL, fake_.URL("localhost"));

  // Refused in turn for plain http to a foreign host, another scheme, a user part, no scheme at
  // all, a blank inside, and a script URL. The login still counts as bound in each case; only the
  // address is dropped, and the poll base URL stays.
  for (const char* refused : {"http://ilink.example.com", "ftp://ilink.example.com", "https://user@ilink.example.com",
                              "ilink.example.com", "https://ilink.example.com/a b", "javascript:alert(1)"}) {
    with_base["baseurl"] = refused;
    out = PollWith(s, with_base);
    EXPECT_EQ(out.Status, "bound") << refused;
    EXPECT_EQ(out.BaseURL, fake_.URL()) << refused;
    EXPECT_EQ(out.BridgeEndpoint, fake_.URL()) << refused;
  }

  // Neither the QR code string nor the bot token reached a log line.
  const std::string logged = log_.Text();
  // These two lines must be present first. On an empty log the searches for the token and the QR
  // string below would pass without proving anything.
  EXPECT_NE(logged.find("wechat adapter poll status response"), std::string::npos);
  EXPECT_NE(logged.find("token_present"), std::string::npos);
  EXPECT_EQ(logged.find("bot-secret-token"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("qr-secret-string"), std::string::npos) << logged;
}

TEST_F(WechatAdapterTest, ARedirectSendsTheNextPollToItsHost) {
  QRCodeSession s = Open();
  // The same server under its other loopback name, with its port, so that a followed redirect
  // shows in the Host header.
  const std::string local_host = "localhost:" + std::to_string(fake_.port());
  QRCodeSession out = PollWith(s, {{"status", "scaned_but_redirect"}, {"redirect_host", local_host}});
  EXPECT_EQ(out.Status, "scanned");
  // http is kept here because both the poll base URL and the redirect host are loopback addresses.
  EXPECT_EQ(out.BridgeEndpoint, "http://" + local_host);
  EXPECT_EQ(out.BaseURL, fake_.URL());

  // Polls with the session the redirect returned, not with s: the new host travels in
  // BridgeEndpoint alone, as the adapter keeps no state between calls.
  const QRCodeSession next = PollWith(out, {{"status", "scaned"}});
  EXPECT_EQ(next.Status, "scanned");
  EXPECT_EQ(fake_.RequestsTo("/ilink/bot/get_qrcode_status").back()["host"], local_host);

  // A foreign host is reached over https only, whatever the poll base URL.
  out = PollWith(s, {{"status", "scaned_but_redirect"}, {"redirect_host", "sh.ilink.example.com:8443"}});
  EXPECT_EQ(out.BridgeEndpoint, "https://sh.ilink.example.com:8443");
  // No redirect host: the endpoint stays.
  out = PollWith(s, {{"status", "scaned_but_redirect"}});
  EXPECT_EQ(out.BridgeEndpoint, s.BridgeEndpoint);
}

TEST_F(WechatAdapterTest, AMalformedRedirectHostIsIgnored) {
  const QRCodeSession s = Open();
  // Each entry breaks the form "host" or "host:port" in one way. Port 99999 is above the highest
  // port, 65535, and a colon with nothing after it names no port. The rest carry a scheme, path,
  // user, query, fragment, blank, control character or backslash, or are no valid host.
  for (const char* bad : {"https://evil.example.com", "evil.example.com/path", "user@evil.example.com",
                          "evil.example.com:99999", "evil.example.com:", "evil .example.com", "evil.example.com\x01",
                          "evil.example.com?x=1", "evil.example.com#f", "[zz::1]", "..", "evil\\example.com"}) {
    const QRCodeSession out = PollWith(s, {{"status", "scaned_but_redirect"}, {"redirect_host", bad}});
    // The scan itself is still reported; a bad host costs only the redirect, and the next poll
    // goes to the old endpoint.
    EXPECT_EQ(out.Status, "scanned") << bad;
    EXPECT_EQ(out.BridgeEndpoint, s.BridgeEndpoint) << bad;
  }
  EXPECT_NE(log_.Text().find("wechat adapter redirect host ignored"), std::string::npos);
}

TEST_F(WechatAdapterTest, AHangingPollAnswersPendingAtTheCap) {
  QRCodeSession s = Open();
  // The session starts as scanned so that "pending" can only come from the answer at the cap. Had
  // the poll handed the session back unchanged, the test would fail.
  s.Status = "scanned";
  s.StatusLabel = "已扫码，等待确认";
  const QRCodeSession out = PollWith(s, {{"hang", true}});
  EXPECT_EQ(out.Status, "pending");
  EXPECT_EQ(out.StatusLabel, "等待扫码");
  EXPECT_EQ(out.Message, "二维码已生成，请使用微信扫码");
}

TEST_F(WechatAdapterTest, PollFailuresAreErrors) {
  QRCodeSession s = Open();
  // Blanks count as a missing payload, and the error names the session by its ID, not by the
  // payload.
  s.QRCodePayload = "  ";
  auto blank = adapter_->RefreshQRCodeSession(base::Context(), s);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "wechat session " + s.ID + " missing qrcode payload");

  s.QRCodePayload = "qr-secret-string";
  // An answer that is not JSON must be an error. Read as an unknown status, it would end the login
  // as failed.
  fake_.ScriptStatus(s.QRCodePayload, Json::array({{{"raw", "not json"}}}));
  auto garbage = adapter_->RefreshQRCodeSession(base::Context(), s);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message(), "ilink get_qrcode_status: undecodable answer");
  EXPECT_NE(log_.Text().find("wechat adapter poll status failed"), std::string::npos);

  // The session's endpoint comes first, then its base URL, then the default.
  s.BridgeEndpoint = "";
  // With the endpoint blank, the base URL is next in line. It uses the localhost spelling, which
  // the adapter's default does not, so the Host header tells the two apart.
  s.BaseURL = fake_.URL("localhost");
  fake_.ScriptStatus(s.QRCodePayload, Json::array({{{"status", "wait"}}}));
  ASSERT_TRUE(adapter_->RefreshQRCodeSession(base::Context(), s).has_value());
  EXPECT_EQ(fake_.RequestsTo("/ilink/bot/get_qrcode_status").back()["host"], "localhost:" + std::to_string(fake_.port()));
}

TEST(MockAdapter, PayloadAndTemplate) {
  mockAdapter qq("qq");
  auto s = qq.StartQRCodeSession(base::Context(), {.AgentID = "agent 1&x", .PersonaID = "p/1", .BaseURL = " b "});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::smatch m;
  // The group captures the UUID inside the payload, which the checks below compare with those of
  // the session ID and the ticket.
  ASSERT_TRUE(std::regex_match(s->QRCodePayload, m,
                               std::regex("brindell://gateway/bind\\?platform=qq&session=([0-9a-f-]{36})"
                                          "&agent=agent 1&x&persona=p/1")))
      << s->QRCodePayload;
  EXPECT_NE("session-" + m[1].str(), s->ID);
  EXPECT_TRUE(std::regex_match(s->ID, std::regex("session-[0-9a-f-]{36}")));
  EXPECT_TRUE(std::regex_match(s->BridgeTicket, std::regex("ticket-[0-9a-f-]{36}")));
  // substr(7) cuts off "ticket-", which is 7 characters long, and leaves the bare UUID. The
  // payload, the session ID and the ticket must not share one.
  EXPECT_NE(s->BridgeTicket.substr(7), m[1].str());
  EXPECT_EQ(s->Platform, "qq");
  EXPECT_EQ(s->PlatformLabel, "QQ");
  EXPECT_EQ(s->Status, "pending");
  EXPECT_EQ(s->StatusLabel, "等待扫码");
  EXPECT_EQ(s->BridgeEndpoint, "bridge://qq/login");
  // The mock hands the base URL back with its blanks, where the WeChat adapter trims it.
  EXPECT_EQ(s->BaseURL, " b ");
  EXPECT_EQ(s->Message, "请使用QQ扫码并在设备上确认登录");
  EXPECT_EQ(s->StatusCode + " " + s->MessageCode, "qr_waiting_scan qr_scan_with");
  EXPECT_TRUE(s->QRCodeDataURL.starts_with("data:image/png;base64,"));
  EXPECT_EQ(Between(s->CreatedAt, s->ExpiresAt), std::chrono::seconds(120));

  // Polling a mock session any number of times gives an equal session, its UpdatedAt included, so
  // such a login moves on only through the panel's methods.
  for (int i = 0; i < 3; ++i) {
    auto again = qq.RefreshQRCodeSession(base::Context(), *s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *s);
  }
  EXPECT_EQ(mockAdapter("wechat").StartQRCodeSession(base::Context(), {})->PlatformLabel, "微信");
  // A platform the mock has no label for is shown by its key.
  EXPECT_EQ(mockAdapter("line").StartQRCodeSession(base::Context(), {})->PlatformLabel, "line");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(qq.StartQRCodeSession(ctx, {}).has_value());
  EXPECT_FALSE(qq.RefreshQRCodeSession(ctx, *s).has_value());
}

TEST(PlatformAdapters, TheDefaultMap) {
  PlatformAdapters adapters = DefaultPlatformAdapters(" https://ilink.example.com ");
  ASSERT_EQ(adapters.size(), 2u);
  // The map holds adapters by their base class; the cast gives null for the wrong kind, and the
  // pointer stays owned by the map.
  auto* wechat = dynamic_cast<wechatAdapter*>(adapters.at("wechat").get());
  ASSERT_NE(wechat, nullptr);
  EXPECT_EQ(wechat->defaultBaseURL, "https://ilink.example.com");
  auto* qq = dynamic_cast<mockAdapter*>(adapters.at("qq").get());
  ASSERT_NE(qq, nullptr);
  EXPECT_EQ(qq->platform, "qq");
}

}  // namespace
}  // namespace brindell::service::gateway
