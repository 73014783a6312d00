// The WeChat connector: QR logins, sending, and the account runtimes with
// their monitor, queue and worker.
#include "service/gateway/connectors/wechat/connector.h"

#include "base/crypto.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/ilink/login_endpoint.h"
#include "service/gateway/ilink/login_status.h"
#include "service/gateway/ilink/qrcode.h"

#include <condition_variable>
#include <deque>

namespace brindell::service::gateway::connectors::wechat {

namespace {

constexpr std::chrono::seconds kLoginSessionLifetime{120};
constexpr std::string_view kNoBaseURL = "wechat base url is not configured (gateway.wechat_base_url)";

// A signal closed once; waits end when it closes or their context ends.
class doneSignal {
 public:
  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  // True iff the signal closed before ctx ended.
  bool Wait(const base::Context& ctx) const {
    auto state = state_;
    // Registered before the lock: on an ended context it runs at once.
    const std::uint64_t id = ctx.OnDone([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    bool closed = false;
    {
      std::unique_lock lock(state->mu);
      state->cv.wait(lock, [&] { return state->closed || ctx.Done(); });
      closed = state->closed;
    }
    if (id != 0) ctx.RemoveCallback(id);
    return closed;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The bounded queue between a monitor and its worker. A full queue makes
// the monitor wait: what it took is never dropped.
class inboundQueue {
 public:
  // False when the queue is full.
  bool TryPush(ilink::Message m) {
    std::lock_guard lock(mu_);
    if (items_.size() >= kInboundQueueCapacity) return false;
    items_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  // Waits for room; false once ctx has ended.
  bool Push(const base::Context& ctx, ilink::Message m) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < kInboundQueueCapacity || ctx.Done(); });
    if (ctx.Done()) return false;
    items_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  // The next message, or nothing once ctx has ended.
  std::optional<ilink::Message> Pop(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || ctx.Done(); });
    if (ctx.Done()) return std::nullopt;
    ilink::Message m = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return m;
  }
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // a message queued, one taken, or the runtime's end
  std::deque<ilink::Message> items_;
};

std::string MetadataValue(const BindSession& s, const std::string& key) {
  auto it = s.Metadata.find(key);
  return it == s.Metadata.end() ? "" : it->second;
}

}  // namespace

struct Connector::monitorRuntime {
  std::string bindingID;
  std::string botID;
  std::shared_ptr<MonitorClient> client;
  base::Context ctx;
  base::CancelFunc cancel;
  doneSignal done;
  doneSignal workerDone;
  inboundQueue inbound;
  // The runtime of the same binding this one replaced: the record is its
  // until its tasks have ended.
  std::shared_ptr<monitorRuntime> replaced;
  // What the account took; set by the monitor task before it queues anything.
  std::unique_ptr<InboundJournal> journal;
};

Connector::Connector(ConnectorOptions options)
    : logger_(options.logger ? std::move(options.logger) : logger::ProcessLogger()),
      monitorClientFactory_(std::move(options.monitorClientFactory)),
      qrClientFactory_(std::move(options.qrClientFactory)),
      defaultBaseURL_(base::TrimmedCopy(options.defaultBaseURL)),
      inboundFolder_(std::move(options.inboundFolder)),
      inboundLimits_(options.inboundLimits) {}

Connector::~Connector() {
  std::map<std::string, std::shared_ptr<monitorRuntime>> monitors;
  {
    std::lock_guard lock(mu_);
    monitors.swap(monitors_);
  }
  for (auto& [id, rt] : monitors) rt->cancel();
  tasks_.Join();
}

std::shared_ptr<QRClient> Connector::qrClient(const std::string& token, const std::string& baseURL) const {
  if (qrClientFactory_) return qrClientFactory_(base::TrimmedCopy(token), base::TrimmedCopy(baseURL));
  return NewILinkClient(token, firstNonEmpty({baseURL, defaultBaseURL_}));
}

std::shared_ptr<MonitorClient> Connector::monitorClient(const std::string& token, const std::string& baseURL) const {
  if (monitorClientFactory_) return monitorClientFactory_(base::TrimmedCopy(token), base::TrimmedCopy(baseURL));
  return NewILinkClient(token, firstNonEmpty({baseURL, defaultBaseURL_}));
}

base::Result<BindSession> Connector::Bind(const base::Context& ctx, const BindRequest& request) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  const std::string base_url = firstNonEmpty({request.CallbackURL, defaultBaseURL_});
  if (base_url.empty()) return base::Err("{}", kNoBaseURL);
  auto client = qrClient("", base_url);
  if (!client) return base::Err("wechat client is not configured");
  auto code = client->FetchQRCode(ctx);
  if (!code) return tl::unexpected(code.error());
  auto data_url = ilink::normalizeQRCodeImage(code->qrcode_img_content);
  if (!data_url) return tl::unexpected(data_url.error());

  const base::Time now = base::Time::Now();
  BindSession s;
  s.ID = "bind-" + base::NewUUID();
  s.Platform = "wechat";
  s.CharacterID = base::TrimmedCopy(request.CharacterID);
  s.BotID = firstNonEmpty({request.BotID, request.CharacterID});
  s.AuthMode = "qr";
  s.Status = "pending";
  s.StatusLabel = kLabelWaitingScan.text;
  s.CredentialStatus = "pending";
  s.QRCodeDataURL = std::move(*data_url);
  s.QRCodePayload = code->qrcode;
  s.Message = kMessageScanPrompt.text;
  s.ExpiresAt = now.Add(kLoginSessionLifetime);
  s.CreatedAt = now;
  s.UpdatedAt = now;
  s.Metadata = {{"base_url", base_url}};
  return s;
}

base::Result<BindSession> Connector::RefreshBindingSession(const base::Context& ctx, const BindSession& session) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (base::IsBlank(session.QRCodePayload)) return base::Err("wechat session {} missing qrcode payload", session.ID);
  const std::string base_url = firstNonEmpty({MetadataValue(session, "base_url"), defaultBaseURL_});
  if (base_url.empty()) return base::Err("{}", kNoBaseURL);
  auto client = qrClient("", base_url);
  if (!client) return base::Err("wechat client is not configured");
  auto status = client->PollQRStatus(ctx, base::TrimmedCopy(session.QRCodePayload), base_url);
  if (!status) return tl::unexpected(status.error());

  BindSession out = session;
  out.UpdatedAt = base::Time::Now();
  const ilink::LoginStatus& step = ilink::LoginStatusFor(status->status);
  out.Status = step.status;
  out.StatusLabel = step.label.text;
  out.Message = step.message.text;
  out.CredentialStatus = step.credential;
  if (step.redirect) {
    if (const std::string host = base::TrimmedCopy(status->redirect_host); !host.empty()) {
      // Only a bare host may move the next poll, and only to https (http
      // stays for a loopback test server).
      if (auto endpoint = ilink::LoginRedirectEndpoint(base_url, host)) {
        out.Metadata["base_url"] = std::move(*endpoint);
      } else {
        logger_->Warn("wechat connector redirect host ignored", {{"session_id", session.ID}, {"redirect_host", host}});
      }
    }
  }
  if (step.confirmed) {
    out.BotID = firstNonEmpty({status->ilink_bot_id, session.BotID});
    std::string given = base::TrimmedCopy(status->baseurl);
    if (!given.empty() && !ilink::LoginBaseURLAcceptable(base_url, given)) {
      logger_->Warn("wechat connector base url ignored", {{"session_id", session.ID}, {"base_url", given}});
      given.clear();
    }
    out.Metadata["account_id"] = base::TrimmedCopy(status->ilink_bot_id);
    out.Metadata["token"] = base::TrimmedCopy(status->bot_token);
    out.Metadata["base_url"] = firstNonEmpty({given, MetadataValue(session, "base_url"), base_url});
    out.Metadata["user_id"] = base::TrimmedCopy(status->ilink_user_id);
  }
  return out;
}

base::Status Connector::Send(const base::Context& ctx, const OutboundMessage& message) {
  if (auto st = ctx.Err(); !st) return st;
  std::shared_ptr<Client> client;
  const std::string bot_id = base::TrimmedCopy(message.BotID);
  {
    std::lock_guard lock(mu_);
    if (!client_) return base::Err("wechat client is not configured");
    const bool online = accounts_.count(bot_id) > 0;
    auto it = clients_.find(bot_id);
    client = it != clients_.end() ? it->second : client_;
    if (!bot_id.empty() && !online) return base::Err("wechat bot {} is not online", bot_id);
  }
  const std::string receiver = base::TrimmedCopy(message.ReceiverID);
  if (receiver.empty()) return base::Err("wechat receiver_id is required");
  const std::string conversation = base::TrimmedCopy(message.ConversationID);
  for (const MessagePart& part : message.Parts) {
    if (part.Type != "text" || base::IsBlank(part.Text)) continue;
    const std::string text = base::TrimmedCopy(part.Text);
    if (!conversation.empty() && client->SendText(ctx, receiver, text, conversation)) continue;
    if (auto pushed = client->Push(ctx, receiver, text); !pushed) return tl::unexpected(pushed.error());
  }
  return base::Ok();
}

base::Status Connector::Start(const base::Context& ctx, InboundHandler handler) {
  if (auto st = ctx.Err(); !st) return st;
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  return base::Ok();
}

base::Status Connector::Stop(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  std::vector<std::shared_ptr<monitorRuntime>> cancelled;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rt] : monitors_) {
      rt->cancel();
      cancelled.push_back(rt);
    }
    handler_ = nullptr;
    accounts_.clear();
    clients_.clear();
    monitors_.clear();
  }
  waitMonitorRuntimes(ctx, cancelled);
  return base::Ok();
}

base::Status Connector::StartAccountRuntime(const base::Context& ctx, const ConnectorAccount& account,
                                            InboundHandler handler) {
  if (auto st = ctx.Err(); !st) return st;
  ConnectorAccount acct = account;
  acct.BindingID = base::TrimmedCopy(account.BindingID);
  acct.BotID = base::TrimmedCopy(account.BotID);
  if (acct.BindingID.empty()) return base::Err("wechat binding_id is required");
  if (acct.BotID.empty()) return base::Err("wechat bot_id is required");
  const bool has_token = !base::IsBlank(acct.AccessToken);

  std::shared_ptr<monitorRuntime> replaced;
  std::shared_ptr<monitorRuntime> started;
  {
    std::unique_lock lock(mu_);
    std::shared_ptr<Client> client;
    std::shared_ptr<MonitorClient> monitor;
    if (has_token || monitorClientFactory_) {
      if (!monitorClientFactory_) monitor = std::dynamic_pointer_cast<MonitorClient>(client_);
      if (!monitor) monitor = monitorClient(acct.AccessToken, acct.BaseURL);
      client = monitor;
    } else {
      client = client_;
    }
    if (!client) return base::Err("wechat client is not configured");
    if (!client_) client_ = client;
    handler_ = std::move(handler);

    if (auto it = accounts_.find(acct.BindingID); it != accounts_.end()) {
      const std::string old_bot = it->second.BotID;
      accounts_.erase(old_bot);
      clients_.erase(old_bot);
    }
    if (auto it = monitors_.find(acct.BindingID); it != monitors_.end()) {
      it->second->cancel();
      replaced = it->second;
      monitors_.erase(it);
    }
    accounts_[acct.BindingID] = acct;
    accounts_[acct.BotID] = acct;
    clients_[acct.BindingID] = client;
    clients_[acct.BotID] = client;

    if (monitor) {
      auto rt = std::make_shared<monitorRuntime>();
      rt->bindingID = acct.BindingID;
      rt->botID = acct.BotID;
      rt->client = monitor;
      auto [rctx, cancel] = base::WithCancel(base::Context());
      rt->ctx = rctx;
      rt->cancel = cancel;
      rt->replaced = replaced;
      monitors_[acct.BindingID] = rt;
      started = rt;
    }
  }
  if (started) {
    // The worker is woken when the runtime is cancelled.
    started->ctx.OnDone([rt = started.get()] { rt->inbound.Wake(); });
    if (auto st = tasks_.Spawn([this, rt = started] { runAccountWorker(rt); }); !st) {
      started->workerDone.Close();
      logger_->Warn("wechat connector worker not started", {{"binding_id", acct.BindingID}, {"error", st.error().message()}});
    }
    if (auto st = tasks_.Spawn([this, rt = started] { runAccountMonitor(rt); }); !st) {
      started->done.Close();
      logger_->Warn("wechat connector monitor not started", {{"binding_id", acct.BindingID}, {"error", st.error().message()}});
    }
  }
  logger_->Info("wechat connector account runtime started", {{"binding_id", acct.BindingID},
                                                              {"bot_id", acct.BotID},
                                                              {"has_access_token", has_token},
                                                              {"base_url", acct.BaseURL},
                                                              {"monitor_enabled", started != nullptr}});
  if (replaced) waitMonitorRuntimes(ctx, {replaced});
  return base::Ok();
}

base::Status Connector::StopAccountRuntime(const base::Context& ctx, const std::string& bindingID) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string id = base::TrimmedCopy(bindingID);
  std::shared_ptr<monitorRuntime> cancelled;
  {
    std::lock_guard lock(mu_);
    if (auto it = accounts_.find(id); it != accounts_.end()) {
      const std::string bot = it->second.BotID;
      accounts_.erase(bot);
      clients_.erase(bot);
    }
    if (auto it = monitors_.find(id); it != monitors_.end()) {
      it->second->cancel();
      cancelled = it->second;
      monitors_.erase(it);
    }
    accounts_.erase(id);
    clients_.erase(id);
  }
  if (cancelled) waitMonitorRuntimes(ctx, {cancelled});
  return base::Ok();
}

void Connector::runAccountMonitor(const std::shared_ptr<monitorRuntime>& rt) {
  struct Closer {
    doneSignal& done;
    ~Closer() { done.Close(); }
  } closer{rt->done};
  if (!rt->client) return;
  if (auto replaced = std::exchange(rt->replaced, nullptr)) {
    if (!replaced->done.Wait(rt->ctx) || !replaced->workerDone.Wait(rt->ctx)) return;
  }
  logger_->Info("wechat connector monitor started", {{"binding_id", rt->bindingID}, {"bot_id", rt->botID}});
  const ilink::MessageHandler enqueue = [this, rt](const base::Context&, const ilink::Message& m) {
    logger_->Info("wechat connector raw inbound received", {{"binding_id", rt->bindingID},
                                                            {"bot_id", rt->botID},
                                                            {"message_id", m.message_id},
                                                            {"from_user_id", m.from_user_id}});
    if (rt->ctx.Done() || rt->inbound.TryPush(m)) return;
    logger_->Warn("wechat connector inbound queue full: the poll waits for the worker",
                  {{"binding_id", rt->bindingID}, {"bot_id", rt->botID}, {"message_id", m.message_id}});
    (void)rt->inbound.Push(rt->ctx, m);
  };
  ilink::MonitorOptions options;
  ConnectorAccount account;
  account.BindingID = rt->bindingID;
  account.BotID = rt->botID;
  rt->journal = openInbound(account);
  if (InboundJournal* journal = rt->journal.get()) {
    options.cursor = journal->Cursor();
    auto not_kept = std::make_shared<bool>(false);
    options.on_taken = [this, rt, journal, not_kept](const ilink::UpdatesResponse& r)
        -> base::Result<std::vector<ilink::Message>> {
      auto taken = journal->Take(r, base::Time::Now().UnixMilli());
      if (!taken) {
        if (!std::exchange(*not_kept, true)) {
          logger_->Warn("wechat connector inbound record cannot be written: messages are not taken until it can",
                        {{"binding_id", rt->bindingID}, {"error", taken.error().message()}});
        }
        return tl::unexpected(taken.error());
      }
      *not_kept = false;
      for (const auto& refused : taken->refused) {
        logger_->Warn("wechat connector inbound message not taken",
                      {{"binding_id", rt->bindingID}, {"message_key", refused.key}, {"reason", refused.reason}});
      }
      answerRefused(rt, taken->refused);
      return std::move(taken->handOver);
    };
    const std::vector<PendingInbound> pending = journal->Pending();
    if (!pending.empty()) {
      logger_->Info("wechat connector inbound messages taken before the restart are handed over first",
                    {{"binding_id", rt->bindingID}, {"count", pending.size()}});
    }
    for (const PendingInbound& p : pending) {
      if (!rt->inbound.Push(rt->ctx, p.message)) return;
    }
  }
  base::Status st = rt->client->Monitor(rt->ctx, enqueue, options);
  if (!st && !rt->ctx.Done()) {
    logger_->Warn("wechat connector monitor stopped with error",
                  {{"binding_id", rt->bindingID}, {"bot_id", rt->botID}, {"error", st.error().message()}});
    return;
  }
  const base::Status ended = rt->ctx.Err();
  logger_->Info("wechat connector monitor stopped", {{"binding_id", rt->bindingID},
                                                     {"bot_id", rt->botID},
                                                     {"error", ended ? std::string() : ended.error().message()}});
}

std::unique_ptr<InboundJournal> Connector::openInbound(const ConnectorAccount& account) const {
  if (inboundFolder_.empty()) return nullptr;
  InboundRecovery recovery;
  auto journal = InboundJournal::Open(InboundJournalPath(inboundFolder_, account.BindingID), account.BotID,
                                      inboundLimits_, &recovery);
  if (!journal) {
    logger_->Warn("wechat connector inbound record cannot be kept: messages taken are not kept across a restart",
                  {{"binding_id", account.BindingID}, {"error", journal.error().message()}});
    return nullptr;
  }
  if (!recovery.setAside.empty()) {
    logger_->Warn("wechat connector inbound record could not be read and was set aside",
                  {{"binding_id", account.BindingID}, {"aside", recovery.setAside}});
  }
  if (recovery.unreadableLines > 0 || recovery.abandoned > 0) {
    logger_->Warn("wechat connector inbound record was read in part", {{"binding_id", account.BindingID},
                                                                       {"unreadable_lines", recovery.unreadableLines},
                                                                       {"abandoned", recovery.abandoned}});
  }
  return std::move(*journal);
}

void Connector::answerRefused(const std::shared_ptr<monitorRuntime>& rt,
                              const std::vector<InboundTaken::Refusal>& refused) {
  for (const auto& r : refused) {
    const std::string to = base::TrimmedCopy(r.message.from_user_id);
    if (!r.tooLarge || to.empty() || rt->ctx.Done()) continue;
    const std::string text = InboundTooLargeText(inboundLimits_.maxMessageBytes);
    const std::string turn = base::TrimmedCopy(r.message.context_token);
    auto sent = turn.empty() ? rt->client->Push(rt->ctx, to, text) : rt->client->SendText(rt->ctx, to, text, turn);
    if (!sent) {
      logger_->Warn("wechat connector too large message reply failed",
                    {{"binding_id", rt->bindingID}, {"from_user_id", to}, {"error", sent.error().message()}});
    }
  }
}

void Connector::runAccountWorker(const std::shared_ptr<monitorRuntime>& rt) {
  struct Closer {
    doneSignal& done;
    ~Closer() { done.Close(); }
  } closer{rt->workerDone};
  while (auto m = rt->inbound.Pop(rt->ctx)) {
    base::Status st = handleMonitorMessage(rt->ctx, rt->client.get(), rt->botID, *m);
    if (!st && !rt->ctx.Done()) {
      logger_->Warn("wechat connector inbound handler failed", {{"binding_id", rt->bindingID},
                                                                {"bot_id", rt->botID},
                                                                {"message_id", m->message_id},
                                                                {"error", st.error().message()}});
    }
    // A handling the runtime's end cut short is the next start's to give.
    if (rt->journal == nullptr || (!st && rt->ctx.Done())) continue;
    const InboundOutcome outcome = st ? InboundOutcome::Answered : InboundOutcome::Failed;
    if (auto settled = rt->journal->Settle(InboundMessageKey(*m), outcome, st ? "" : st.error().message()); !settled) {
      logger_->Warn("wechat connector inbound record not written",
                    {{"binding_id", rt->bindingID}, {"error", settled.error().message()}});
    }
  }
}

base::Status Connector::handleMonitorMessage(const base::Context& ctx, Client* downloader, const std::string& botID,
                                             const ilink::Message& message) {
  InboundHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return base::Err("wechat connector is not started");
  auto in = InboundFromWeixin(ctx, downloader, botID, message);
  if (!in) return tl::unexpected(in.error());
  return handler(ctx, *in);
}

base::Status Connector::HandleWeixinMessage(const base::Context& ctx, const std::string& botID,
                                            const ilink::Message& message) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  return handleMonitorMessage(ctx, client.get(), botID, message);
}

void Connector::waitMonitorRuntimes(const base::Context& ctx, const std::vector<std::shared_ptr<monitorRuntime>>& rts) {
  for (const auto& rt : rts) {
    if (!rt->done.Wait(ctx) || !rt->workerDone.Wait(ctx)) return;
  }
}

std::shared_ptr<Connector> NewConnector(ConnectorOptions options) {
  return std::make_shared<Connector>(std::move(options));
}

}  // namespace brindell::service::gateway::connectors::wechat
