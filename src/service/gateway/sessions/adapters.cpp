#include "service/gateway/sessions/adapters.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/ilink/login_endpoint.h"
#include "service/gateway/ilink/login_status.h"
#include "service/gateway/ilink/qrcode.h"
#include "service/gateway/state/state.h"

#include <fmt/format.h>

#include <optional>

namespace brindell::service::gateway {

namespace {

constexpr std::chrono::seconds kSessionLifetime{120};

bool IsPresent(std::string_view s) { return !base::IsBlank(s); }

std::string FirstNonBlankOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return base::TrimmedCopy(t);
  }
  return "";
}

QRCodeSession SessionTemplate(base::Time now, const StartSessionRequest& request) {
  QRCodeSession s;
  s.ID = "session-" + base::NewUUID();
  s.AgentID = request.AgentID;
  s.PersonaID = request.PersonaID;
  s.Status = "pending";
  SetCoded(s.StatusLabel, s.StatusCode, kLabelWaitingScan);
  s.ExpiresAt = TimeText(now.Add(kSessionLifetime));
  s.CreatedAt = TimeText(now);
  s.UpdatedAt = s.CreatedAt;
  return s;
}

ilink::ClientOptions LoginClient(const std::string& base_url, std::chrono::milliseconds status_timeout) {
  ilink::ClientOptions o;
  o.base_url = base_url;
  o.qr_status_timeout = status_timeout;
  return o;
}

}  // namespace

wechatAdapter::wechatAdapter(std::string defaultBaseURL, Options options)
    : defaultBaseURL(std::move(defaultBaseURL)), options_(options) {}

base::Result<QRCodeSession> wechatAdapter::StartQRCodeSession(const base::Context& ctx,
                                                              const StartSessionRequest& request) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string base_url = FirstNonBlankOf({request.BaseURL, defaultBaseURL});
  if (base_url.empty()) return base::Err("wechat base url is not configured (gateway.wechat_base_url)");
  ilink::Client client(LoginClient(base_url, options_.statusPollTimeout));
  auto code = client.FetchQRCode(ctx);
  if (!code) return tl::unexpected(code.error());
  auto data_url = ilink::normalizeQRCodeImage(code->qrcode_img_content);
  if (!data_url) return tl::unexpected(data_url.error());

  QRCodeSession s = SessionTemplate(base::Time::Now(), request);
  s.Platform = std::string(kPlatformWechat);
  s.PlatformLabel = "微信";
  s.QRCodeDataURL = std::move(*data_url);
  s.QRCodePayload = code->qrcode;
  s.BridgeTicket = code->qrcode;
  s.BridgeEndpoint = base_url;
  s.BaseURL = base_url;
  SetCoded(s.Message, s.MessageCode, kMessageScanPrompt);
  logger::ProcessLogger()->Info("wechat adapter qrcode fetched",
                                {{"session_id", s.ID},
                                 {"base_url", base_url},
                                 {"qrcode_payload_present", IsPresent(code->qrcode)},
                                 {"qrcode_image_present", IsPresent(code->qrcode_img_content)}});
  return s;
}

base::Result<QRCodeSession> wechatAdapter::RefreshQRCodeSession(const base::Context& ctx,
                                                                const QRCodeSession& session) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const auto& log = logger::ProcessLogger();
  if (base::IsBlank(session.QRCodePayload)) return base::Err("wechat session {} missing qrcode payload", session.ID);
  const std::string poll_base = FirstNonBlankOf({session.BridgeEndpoint, session.BaseURL, defaultBaseURL});
  if (poll_base.empty()) return base::Err("wechat base url is not configured (gateway.wechat_base_url)");
  log->Info("wechat adapter poll status request", {{"session_id", session.ID},
                                                   {"poll_base_url", poll_base},
                                                   {"payload_present", true}});
  ilink::Client client(LoginClient(poll_base, options_.statusPollTimeout));
  auto status = client.PollQRStatus(ctx, base::TrimmedCopy(session.QRCodePayload), poll_base);
  if (!status) {
    log->Warn("wechat adapter poll status failed",
              {{"session_id", session.ID}, {"poll_base_url", poll_base}, {"error", status.error().message()}});
    return tl::unexpected(status.error());
  }
  log->Info("wechat adapter poll status response", {{"session_id", session.ID},
                                                    {"raw_status", status->status},
                                                    {"redirect_host", status->redirect_host},
                                                    {"base_url", status->baseurl},
                                                    {"account_id", status->ilink_bot_id},
                                                    {"user_id", status->ilink_user_id},
                                                    {"token_present", IsPresent(status->bot_token)}});

  QRCodeSession out = session;
  out.UpdatedAt = TimeText(base::Time::Now());
  const ilink::LoginStatus& step = ilink::LoginStatusFor(status->status);
  out.Status = step.status;
  SetCoded(out.StatusLabel, out.StatusCode, step.label);
  SetCoded(out.Message, out.MessageCode, step.message);
  if (step.redirect) {
    if (const std::string host = base::TrimmedCopy(status->redirect_host); !host.empty()) {
      if (auto endpoint = ilink::LoginRedirectEndpoint(poll_base, host)) {
        out.BridgeEndpoint = std::move(*endpoint);
      } else {
        log->Warn("wechat adapter redirect host ignored", {{"session_id", session.ID}, {"redirect_host", host}});
      }
    }
  }
  if (step.confirmed) {
    out.AccountID = status->ilink_bot_id;
    out.Token = status->bot_token;
    std::string base_url = poll_base;
    if (const std::string given = base::TrimmedCopy(status->baseurl); !given.empty()) {
      if (ilink::LoginBaseURLAcceptable(poll_base, given)) {
        base_url = given;
      } else {
        log->Warn("wechat adapter base url ignored", {{"session_id", session.ID}, {"base_url", given}});
      }
    }
    out.BaseURL = base_url;
    out.BridgeEndpoint = base_url;
    out.ScannedUserID = status->ilink_user_id;
    if (base::IsBlank(session.ScannedNickname)) {
      SetCoded(out.ScannedNickname, out.ScannedNicknameCode, kNameWechatAccount);
    }
  }
  return out;
}

base::Result<QRCodeSession> mockAdapter::StartQRCodeSession(const base::Context& ctx,
                                                            const StartSessionRequest& request) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const base::Time now = base::Time::Now();
  const std::string login = base::NewUUID();
  // Inserted as they are: the payload is only ever shown as a QR code.
  const std::string payload = fmt::format("brindell://gateway/bind?platform={}&session={}&agent={}&persona={}",
                                          platform, login, request.AgentID, request.PersonaID);
  auto data_url = ilink::buildQRCodeDataURL(payload);
  if (!data_url) return tl::unexpected(data_url.error());
  QRCodeSession s = SessionTemplate(now, request);
  s.Platform = platform;
  s.PlatformLabel = platformLabel(platform);
  s.QRCodeDataURL = std::move(*data_url);
  s.QRCodePayload = payload;
  s.BridgeTicket = "ticket-" + base::NewUUID();
  s.BridgeEndpoint = fmt::format("bridge://{}/login", platform);
  s.BaseURL = request.BaseURL;
  s.Message = fmt::format("请使用{}扫码并在设备上确认登录", s.PlatformLabel);
  s.MessageCode = kMessageScanWithCode;
  return s;
}

base::Result<QRCodeSession> mockAdapter::RefreshQRCodeSession(const base::Context& ctx,
                                                              const QRCodeSession& session) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  return session;
}

std::shared_ptr<wechatAdapter> newWechatAdapter(const std::string& defaultBaseURL, wechatAdapter::Options options) {
  return std::make_shared<wechatAdapter>(base::TrimmedCopy(defaultBaseURL), options);
}

PlatformAdapters DefaultPlatformAdapters(const std::string& defaultWechatBaseURL) {
  PlatformAdapters adapters;
  adapters[std::string(kPlatformWechat)] = newWechatAdapter(defaultWechatBaseURL);
  adapters[std::string(kPlatformQQ)] = std::make_shared<mockAdapter>(std::string(kPlatformQQ));
  return adapters;
}

}  // namespace brindell::service::gateway
