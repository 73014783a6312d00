// The QR login adapters: the platform half of a QR binding session. An
// adapter opens a login at its messaging platform and hands back a new
// session with the QR code to show, and answers each poll of a session with
// the login's state mapped onto the session's statuses, labels and
// messages. The WeChat adapter drives the iLink bot API's QR login; the mock
// adapter makes a QR code of its own and never changes a session by polling.
// Adapters keep no state between calls and may be called from any task.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/gateway/state/records.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace brindell::service::gateway {

using PlatformKey = std::string;

// What a caller asks of a new login; a blank BaseURL means the adapter's default.
struct StartSessionRequest {
  std::string AgentID;
  std::string PersonaID;
  std::string BaseURL;
};

class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;
  // The session as the platform now sees it; an ended ctx gives its error.
  virtual base::Result<QRCodeSession> RefreshQRCodeSession(const base::Context& ctx, const QRCodeSession& session) = 0;
  // A new session with its QR code; an ended ctx gives its error.
  virtual base::Result<QRCodeSession> StartQRCodeSession(const base::Context& ctx,
                                                         const StartSessionRequest& request) = 0;
};

using PlatformAdapters = std::map<PlatformKey, std::shared_ptr<PlatformAdapter>>;

// The WeChat QR login over the iLink bot client, one client per call.
//
// The answers of the platform cannot steer the later calls, which carry the
// bot token, anywhere: a "redirect_host" is taken only as a bare host with
// an optional port and becomes an "https://" endpoint, and a confirmed
// login's "baseurl" only when it is https. While the poll base URL is
// itself http on a loopback address (a local test server), a loopback
// redirect host or base URL keeps http. The QR code string and the bot
// token never reach a log or an error text.
class wechatAdapter final : public PlatformAdapter {
 public:
  struct Options {
    // The cap of one status poll; its end answers "wait".
    std::chrono::milliseconds statusPollTimeout{35000};
  };

  wechatAdapter(std::string defaultBaseURL, Options options);

  base::Result<QRCodeSession> RefreshQRCodeSession(const base::Context& ctx, const QRCodeSession& session) override;
  base::Result<QRCodeSession> StartQRCodeSession(const base::Context& ctx,
                                                 const StartSessionRequest& request) override;

  // The base URL used when neither the request nor the session names one.
  const std::string defaultBaseURL;

 private:
  const Options options_;
};

// Stands in for a platform without a QR login of its own.
class mockAdapter final : public PlatformAdapter {
 public:
  explicit mockAdapter(PlatformKey platform) : platform(std::move(platform)) {}

  // The session unchanged.
  base::Result<QRCodeSession> RefreshQRCodeSession(const base::Context& ctx, const QRCodeSession& session) override;
  base::Result<QRCodeSession> StartQRCodeSession(const base::Context& ctx,
                                                 const StartSessionRequest& request) override;

  const PlatformKey platform;
};

// A WeChat adapter whose default is the trimmed defaultBaseURL (the setting
// "gateway.wechat_base_url"; blank leaves logins without a default).
std::shared_ptr<wechatAdapter> newWechatAdapter(const std::string& defaultBaseURL,
                                                wechatAdapter::Options options = {});

// The adapter map the service makes when none is handed over: "wechat" the
// WeChat adapter on defaultWechatBaseURL, "qq" the mock adapter for "qq".
PlatformAdapters DefaultPlatformAdapters(const std::string& defaultWechatBaseURL);

}  // namespace brindell::service::gateway
