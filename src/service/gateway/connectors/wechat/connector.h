// The WeChat connector: WeChat behind the gateway's connector contract,
// over the iLink bot client. It starts a QR login for a bot account and
// follows it to the end, sends text messages, and can run bot accounts of
// its own, each with a long-poll monitor, a bounded inbound queue and a
// worker that turns WeChat messages into InboundMessage records for an
// inbound handler. With an inbound folder, each account keeps what its
// monitor took in the gateway's record of taken messages (store/inbound.h):
// a message is kept before it is queued, settled once the handler is done
// with it, and a restart hands the unsettled ones over first and polls on
// from the kept cursor. A full queue holds the poll back rather than drop a
// message. Start-up builds one with only its default base URL; the WeChat
// conversations the gateway serves run through its own runtime.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "service/gateway/connector/connector.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/store/inbound.h"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::logger {
class Logger;
}

namespace brindell::service::gateway::connectors::wechat {

// The bot-client operations the connector sends with and downloads through.
class Client {
 public:
  virtual ~Client() = default;
  // The decrypted bytes of a message's media.
  virtual base::Result<std::string> DownloadMedia(const base::Context& ctx, const ilink::MediaRef& media) = 0;
  // Sends text with the context token last received from user_id.
  virtual base::Result<std::string> Push(const base::Context& ctx, const std::string& user_id,
                                         const std::string& text) = 0;
  // Sends text within the turn of context_token.
  virtual base::Result<std::string> SendText(const base::Context& ctx, const std::string& user_id,
                                             const std::string& text, const std::string& context_token) = 0;
};

// A bot client that also runs the update long poll.
class MonitorClient : public Client {
 public:
  // Polls until ctx ends, handing each message to handler.
  virtual base::Status Monitor(const base::Context& ctx, const ilink::MessageHandler& handler,
                               const ilink::MonitorOptions& options) = 0;
};

// The QR login operations.
class QRClient {
 public:
  virtual ~QRClient() = default;
  virtual base::Result<ilink::QRCode> FetchQRCode(const base::Context& ctx) = 0;
  virtual base::Result<ilink::QRStatus> PollQRStatus(const base::Context& ctx, const std::string& qrcode,
                                                     const std::string& poll_base_url) = 0;
};

// Makers of clients for a bot token and a base URL (both trimmed).
using MonitorClientFactory =
    std::function<std::shared_ptr<MonitorClient>(const std::string& token, const std::string& baseURL)>;
using QRClientFactory = std::function<std::shared_ptr<QRClient>(const std::string& token, const std::string& baseURL)>;

// The iLink bot client behind all three contracts.
class ILinkClient final : public MonitorClient, public QRClient {
 public:
  explicit ILinkClient(ilink::ClientOptions options) : client_(std::move(options)) {}

  base::Result<std::string> DownloadMedia(const base::Context& ctx, const ilink::MediaRef& media) override;
  base::Result<std::string> Push(const base::Context& ctx, const std::string& user_id,
                                 const std::string& text) override;
  base::Result<std::string> SendText(const base::Context& ctx, const std::string& user_id, const std::string& text,
                                     const std::string& context_token) override;
  base::Status Monitor(const base::Context& ctx, const ilink::MessageHandler& handler,
                       const ilink::MonitorOptions& options) override;
  base::Result<ilink::QRCode> FetchQRCode(const base::Context& ctx) override;
  base::Result<ilink::QRStatus> PollQRStatus(const base::Context& ctx, const std::string& qrcode,
                                             const std::string& poll_base_url) override;

  ilink::Client& client() { return client_; }

 private:
  ilink::Client client_;
};

// A new iLink client with the token on the base URL.
std::shared_ptr<ILinkClient> NewILinkClient(const std::string& token, const std::string& baseURL);

struct ConnectorOptions {
  // The iLink base URL used when a request names none (the setting
  // "gateway.wechat_base_url"; this system builds in no address).
  std::string defaultBaseURL;
  MonitorClientFactory monitorClientFactory;  // none: new iLink clients
  QRClientFactory qrClientFactory;            // none: new iLink clients
  std::shared_ptr<logger::Logger> logger;     // none: the process logger
  // Where each account keeps what its monitor took, one record per binding
  // id; empty: nothing is kept across a restart.
  std::filesystem::path inboundFolder;
  InboundLimits inboundLimits;
};

// The inbound queue of one account runtime.
inline constexpr std::size_t kInboundQueueCapacity = 64;
// The images one message may carry.
inline constexpr int kMaxInboundImages = 4;
// The largest inbound image.
inline constexpr std::size_t kMaxInboundImageBytes = 8u << 20;

class Connector final : public gateway::Connector, public gateway::BindingSessionRefresher {
 public:
  explicit Connector(ConnectorOptions options);
  // Cancels every account runtime and waits for its tasks.
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  std::string Platform() const override { return "wechat"; }
  ConnectorCapabilities Capabilities() const override { return {true, true, true, false}; }
  // A QR login session ("pending") with its QR image.
  base::Result<BindSession> Bind(const base::Context& ctx, const BindRequest& request) override;
  // One status poll of the session's login, mapped onto the session.
  base::Result<BindSession> RefreshBindingSession(const base::Context& ctx, const BindSession& session) override;
  // Sends the text parts, in turn where a conversation id is given, else pushed.
  base::Status Send(const base::Context& ctx, const OutboundMessage& message) override;
  base::Status Start(const base::Context& ctx, InboundHandler handler) override;
  // Ends every account runtime and forgets every account and the handler.
  base::Status Stop(const base::Context& ctx) override;
  // Registers the account (replacing the runtime of its binding id, which
  // this waits for) and, with a monitor client, runs its monitor and worker.
  base::Status StartAccountRuntime(const base::Context& ctx, const ConnectorAccount& account, InboundHandler handler);
  base::Status StopAccountRuntime(const base::Context& ctx, const std::string& bindingID);
  // Converts message (media through the default client) and hands it to the handler.
  base::Status HandleWeixinMessage(const base::Context& ctx, const std::string& botID, const ilink::Message& message);

 private:
  struct monitorRuntime;

  std::shared_ptr<QRClient> qrClient(const std::string& token, const std::string& baseURL) const;
  std::shared_ptr<MonitorClient> monitorClient(const std::string& token, const std::string& baseURL) const;
  void runAccountMonitor(const std::shared_ptr<monitorRuntime>& rt);
  void runAccountWorker(const std::shared_ptr<monitorRuntime>& rt);
  // The account's record of what it took, read back; null without an
  // inbound folder or when it cannot be opened (then nothing is kept).
  std::unique_ptr<InboundJournal> openInbound(const ConnectorAccount& account) const;
  // Tells the senders of messages too large to take so.
  void answerRefused(const std::shared_ptr<monitorRuntime>& rt, const std::vector<InboundTaken::Refusal>& refused);
  base::Status handleMonitorMessage(const base::Context& ctx, Client* downloader, const std::string& botID,
                                    const ilink::Message& message);
  static void waitMonitorRuntimes(const base::Context& ctx, const std::vector<std::shared_ptr<monitorRuntime>>& rts);

  const std::shared_ptr<logger::Logger> logger_;
  const MonitorClientFactory monitorClientFactory_;
  const QRClientFactory qrClientFactory_;
  const std::string defaultBaseURL_;
  const std::filesystem::path inboundFolder_;
  const InboundLimits inboundLimits_;

  std::mutex mu_;  // guards the five below; never held while calling out or waiting
  std::shared_ptr<Client> client_;
  InboundHandler handler_;
  std::map<std::string, ConnectorAccount> accounts_;         // by binding id and by bot id
  std::map<std::string, std::shared_ptr<Client>> clients_;   // the same two keys
  std::map<std::string, std::shared_ptr<monitorRuntime>> monitors_;  // by binding id

  base::TaskGroup tasks_;  // the monitor and worker tasks
};

std::shared_ptr<Connector> NewConnector(ConnectorOptions options);

// The gateway's record of one iLink message; images are downloaded through
// downloader (none: attachments without bytes).
base::Result<InboundMessage> InboundFromWeixin(const base::Context& ctx, Client* downloader, const std::string& botID,
                                               const ilink::Message& message);
// "png", "jpeg", "gif" or "webp" by the file's first bytes, and whether one was recognised.
std::pair<std::string, bool> SniffImageFormat(std::string_view data);
// The first text that is not blank, trimmed; else "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

}  // namespace brindell::service::gateway::connectors::wechat
