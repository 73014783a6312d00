// The WeChat runtime's supervision: which bindings take part, the runtime
// task with one long-poll monitor per binding, the marks of an expired bot
// login or a broken channel, and the runners closed when a runtime ends.
#include "base/stores.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/gateway/live/wechat_runtime.h"
#include "service/gateway/assistant/assistant_chat_im.h"
#include "service/gateway/bridge/persona_bridge.h"
#include "service/gateway/ilink/client.h"
#include "service/gateway/state/state.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace brindell::service::gateway {

namespace {

// These labels and details are shown to the user; the two prefixes are completed with the text of
// the error.
constexpr const char* kLoginExpiredLabel = "凭证失效";
constexpr const char* kLoginExpiredDetail = "微信登录已失效，请重新扫码绑定";
constexpr const char* kBrokenLabel = "连接中断";
constexpr const char* kBrokenDetailPrefix = "微信通道异常中断: ";
constexpr const char* kNotKeptDetailPrefix = "微信消息记录无法写入，消息暂不接收: ";
// Beside the state file: each binding's record of what it took.
constexpr std::string_view kInboundFolder = base::stores::NameOf(base::stores::kInboundJournal.path);

// Set on a monitor's task: a sync there would wait for its own monitor.
thread_local bool tOnMonitorTask = false;

// Holds the flag for one scope, so it is cleared on every way out of the monitor and a thread
// reused for other work does not carry it on. Copying is barred because the copy's destructor
// would clear the flag while the monitor still runs.
struct MonitorTaskMark {
  MonitorTaskMark() { tOnMonitorTask = true; }
  ~MonitorTaskMark() { tOnMonitorTask = false; }
  MonitorTaskMark(const MonitorTaskMark&) = delete;
  MonitorTaskMark& operator=(const MonitorTaskMark&) = delete;
};

}  // namespace

// The store, the bridge, the assistant chat and the runner cache are kept as references and must
// outlive this object: the destructor still waits for tasks that use them.
WechatRuntime::WechatRuntime(std::shared_ptr<logger::Logger> logger, Store& store, PersonaBridge& bridge,
                             AssistantChatIM& assistantChat, wechatRunnerCache& runners, WechatRuntimeOptions options)
    : logger_(std::move(logger)),
      store_(store),
      bridge_(bridge),
      assistantChat_(assistantChat),
      runners_(runners),
      syncOverride_(std::move(options.sync)),
      handleOverride_(std::move(options.handleMessage)),
      streamSleep_(options.streamSleep ? std::move(options.streamSleep)
                                       : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      runnerServices_(std::move(options.runnerServices)),
      monitorClock_(std::move(options.monitorClock)),
      inboundLimits_(options.inboundLimits),
      replyWindow_(options.replyWindow),
      requestTimeout_(options.requestTimeout),
      localAPIServing_(std::move(options.localAPIServing)),
      localAPIWait_(options.localAPIWait) {}

WechatRuntime::~WechatRuntime() { Shutdown(); }

// Goes through Sync, so an override is honoured here as well. The context is a fresh one, because
// the caller's may end before the task does.
base::Status WechatRuntime::SyncApart() {
  return syncTasks_.Spawn([this] { Sync(base::Context()); });
}

// Waits for the monitors to end. Called from a monitor's own task it would wait for itself.
void WechatRuntime::Stop() {
  std::lock_guard serial(syncMu_);
  stopLocked();
}

// Pending syncs are joined first, since one that ran after Stop would start a new runtime. They
// are joined without syncMu_, which they need in order to finish.
void WechatRuntime::Shutdown() {
  syncTasks_.Join();
  Stop();
}

// Empty while no runtime is registered.
std::string WechatRuntime::Key() const {
  std::lock_guard lock(mu_);
  return key_;
}

// The context reaches only the override; a real sync does not depend on how long its caller lives.
void WechatRuntime::Sync(const base::Context& ctx) {
  if (syncOverride_) {
    syncOverride_(ctx);
    return;
  }
  if (tOnMonitorTask) {
    // The sync stops the runtime and waits for its monitors, this one
    // among them; it runs apart so that this task can end.
    auto spawned = syncTasks_.Spawn([this] { syncNow(); });
    if (!spawned) logger_->Warn("wechat runtime sync not started", {{"error", spawned.error().message()}});
    return;
  }
  syncNow();
}

// Brings the running monitors in line with the stored bindings. Nothing happens when the key is
// unchanged; any difference stops all monitors and starts the whole new set, so a change to one
// binding also restarts the others.
void WechatRuntime::syncNow() {
  std::lock_guard serial(syncMu_);
  if (!bridge_.HasInferenceManager()) {
    logger_->Warn("wechat runtime sync skipped: inference manager is not configured");
    return;
  }
  // The list is a copy, and the reader that Read returns is gone at the end of this statement. It
  // must not be held across stopLocked, which waits for monitors that may be writing to the store.
  std::vector<wechatBindingRuntime> bindings = ListReadyWechatBindings(store_.Read().state());
  if (bindings.empty()) {
    logger_->Info("wechat runtime sync found no ready active binding");
    stopLocked();
    return;
  }
  std::string key = WechatRuntimeKey(bindings);
  {
    std::lock_guard lock(mu_);
    // A runtime that ended by itself has cleared its key in runTask, so the same bindings can be
    // started again by the next sync.
    if (key_ == key) {
      logger_->Info("wechat runtime already running for active binding", {{"binding_count", bindings.size()}});
      return;
    }
  }
  stopLocked();
  logger_->Info("wechat runtime starting for active binding", {{"binding_count", bindings.size()}});
  start(std::move(bindings), std::move(key));
}

// The caller holds syncMu_, so no start can come between the cancel and the join.
void WechatRuntime::stopLocked() {
  std::optional<base::CancelFunc> cancel;
  {
    std::lock_guard lock(mu_);
    cancel.swap(stop_);
    key_.clear();
  }
  // mu_ is released by now: the ending task takes it in runTask to clear its key, and joining
  // under the lock would deadlock.
  if (cancel) (*cancel)();
  tasks_.Join();
}

// Key and stop function are set before the task is spawned. A task that ended at once would
// otherwise find no key to clear, and the key set afterwards would make later syncs believe that a
// runtime is running.
void WechatRuntime::start(std::vector<wechatBindingRuntime> bindings, std::string key) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  {
    std::lock_guard lock(mu_);
    key_ = key;
    stop_ = cancel;
  }
  auto spawned = tasks_.Spawn(
      [this, ctx = ctx, cancel = cancel, bindings = std::move(bindings), key = key] {
        runTask(ctx, cancel, bindings, key);
      });
  // No task exists to clean up, so the entry made above is taken back here.
  if (!spawned) {
    logger_->Warn("wechat runtime not started", {{"error", spawned.error().message()}});
    cancel();
    std::lock_guard lock(mu_);
    if (key_ == key) {
      key_.clear();
      stop_.reset();
    }
  }
}

// Lives as long as the monitors do, then removes its own entry and closes the runners. An error is
// logged only if nobody asked for the stop.
void WechatRuntime::runTask(const base::Context& ctx, base::CancelFunc cancel,
                            const std::vector<wechatBindingRuntime>& bindings, const std::string& key) {
  base::Status st = runMonitors(ctx, bindings);
  if (!st && !ctx.Done()) logger_->Warn("wechat monitor stopped", {{"error", st.error().message()}});
  cancel();
  {
    std::lock_guard lock(mu_);
    // A newer runtime keeps its own key.
    if (key_ == key) {
      key_.clear();
      stop_.reset();
    }
  }
  // The monitors have been joined, so none of their replies still uses a runner. As stopLocked
  // joins this task, the closing is also finished before the next runtime starts.
  runners_.CloseAll();
}

// One monitor that fails leaves the others polling; the call returns when the last has ended.
// Errors that follow a stop are dropped, and of the rest the first one recorded is returned.
base::Status WechatRuntime::runMonitors(const base::Context& ctx, const std::vector<wechatBindingRuntime>& bindings) {
  std::mutex errors_mu;
  std::vector<base::Error> errors;
  {
    base::TaskGroup monitors;
    for (const wechatBindingRuntime& binding : bindings) {
      // The binding is copied into the task, while the error list and its mutex are shared by
      // reference. They are declared outside the inner block and so outlive the group joined in
      // it.
      auto spawned = monitors.Spawn([this, &ctx, &errors_mu, &errors, binding] {
        base::Status st = runMonitor(ctx, binding);
        if (!st && !ctx.Done()) {
          std::lock_guard lock(errors_mu);
          errors.push_back(st.error());
        }
      });
      if (!spawned) {
        std::lock_guard lock(errors_mu);
        errors.push_back(spawned.error());
      }
    }
    monitors.Join();
  }
  if (errors.empty()) return base::Ok();
  return tl::unexpected(errors.front());
}

// Serves one binding from start to end: it opens the record, answers what was left over, polls
// until something ends it, and marks the binding according to the cause.
base::Status WechatRuntime::runMonitor(const base::Context& ctx, const wechatBindingRuntime& binding) {
  const MonitorTaskMark on_monitor_task;
  const std::string binding_id = binding.RuntimeBindingID();
  const std::string& agent_id = binding.Binding.AgentID;
  ilink::ClientOptions options;
  options.token = base::TrimmedCopy(binding.Credential.Token);
  options.base_url = base::TrimmedCopy(binding.Credential.BaseURL);
  if (options.base_url.empty()) options.base_url = store_.DefaultWechatBaseURL();
  options.clock = monitorClock_;
  // Zero keeps the client's own default.
  if (requestTimeout_.count() > 0) options.request_timeout = requestTimeout_;
  // Copied because options is moved into the client, and the address is still needed for the log.
  const std::string base_url = options.base_url;
  ilink::Client client(std::move(options));
  const std::unique_ptr<wechatMessageClient> messages = NewILinkMessageClient(client);

  // A context of this monitor's own: an expired login can end it without touching the other
  // bindings, while a stop of the runtime still reaches it.
  auto [monitor_ctx, cancel_monitor] = base::WithCancel(ctx);
  std::atomic<bool> expired{false};
  logger_->Info("wechat monitor started", {{"binding_id", binding_id},
                                           {"target_type", binding.TargetType},
                                           {"account_id", binding.Credential.AccountID},
                                           {"agent_id", agent_id},
                                           {"base_url", base_url}});

  ilink::MonitorOptions callbacks;
  callbacks.on_error = [&](const base::Error& err) {
    logger_->Warn("wechat monitor poll error", {{"binding_id", binding_id},
                                                {"target_type", binding.TargetType},
                                                {"agent_id", agent_id},
                                                {"account_id", binding.Credential.AccountID},
                                                {"error", err.message()}});
  };
  // The flag is set before the cancel, so that once Monitor returns the code below can tell an
  // expired login from other endings. The mark is written in between, on a context that the cancel
  // does not reach.
  callbacks.on_session_expired = [&, cancel = cancel_monitor] {
    expired = true;
    logger_->Warn("wechat monitor session expired", {{"binding_id", binding_id},
                                                     {"target_type", binding.TargetType},
                                                     {"agent_id", agent_id},
                                                     {"account_id", binding.Credential.AccountID}});
    reportSessionExpired(base::Context(), binding);
    cancel();
  };
  callbacks.on_response = [&](const ilink::UpdatesResponse& r) {
    // A poll that brought no messages is not logged.
    if (r.msgs.empty()) return;
    logger_->Info("wechat monitor poll response", {{"binding_id", binding_id},
                                                   {"target_type", binding.TargetType},
                                                   {"agent_id", agent_id},
                                                   {"message_count", r.msgs.size()},
                                                   {"cursor_present", !base::IsBlank(r.get_updates_buf)}});
  };
  const std::unique_ptr<InboundJournal> journal = openInbound(binding);
  const ilink::MessageHandler handler = [&](const base::Context& handler_ctx, const ilink::Message& m) {
    logger_->Info("wechat inbound message received", {{"binding_id", binding_id},
                                                      {"target_type", binding.TargetType},
                                                      {"agent_id", agent_id},
                                                      {"from_user_id", m.from_user_id},
                                                      {"message_id", m.message_id},
                                                      {"item_count", m.item_list.size()}});
    const std::string key = InboundMessageKey(m);
    // The reply's messages carry ids of this message's own: sent again
    // after a restart, they are the same messages to the platform.
    client.SetReplyKey(binding.Credential.AccountID + "\n" + key);
    // The segments that went out are kept: a restart sends only the rest.
    wechatReplyRecord record;
    // Without a journal the record keeps its defaults and has no onSent, which streamReply tests
    // before calling.
    if (journal != nullptr) {
      record.sentBefore = static_cast<int>(journal->SentSegments(key));
      record.onSent = [&](int segments) {
        if (auto st = journal->RecordSent(key, static_cast<std::size_t>(segments)); !st) {
          logger_->Warn("wechat inbound record not written",
                        {{"binding_id", binding_id}, {"error", st.error().message()}});
        }
      };
    }
    const wechatHandled handled = HandleMessage(handler_ctx, *messages, binding, m, record);
    client.SetReplyKey("");
    // A reply the stop cut short is the next start's to give.
    if (journal == nullptr || (handled.outcome != InboundOutcome::Answered && handler_ctx.Done())) return;
    // Failed and skipped messages are settled too, so a reply that failed is not tried again at
    // the next start. Left open are just those that a stop interrupted before they were answered.
    if (auto st = journal->Settle(InboundMessageKey(m), handled.outcome, handled.reason); !st) {
      logger_->Warn("wechat inbound record not written", {{"binding_id", binding_id}, {"error", st.error().message()}});
    }
  };
  // Set while the record cannot be written: the answers are dropped and
  // asked for again under the back-off, and the page says why none is
  // answered until a take is kept again (a disk freed, say).
  bool not_kept = false;
  // With a journal, polling resumes at its stored cursor, and the messages of a response are
  // written down before they reach the handler.
  if (journal != nullptr) {
    callbacks.cursor = journal->Cursor();
    callbacks.on_taken = [&](const ilink::UpdatesResponse& r) -> base::Result<std::vector<ilink::Message>> {
      auto taken = journal->Take(r, store_.Now().UnixMilli());
      if (!taken) {
        // Reports the change once; further failures in the same outage only return the error.
        if (!not_kept) {
          not_kept = true;
          logger_->Warn("wechat inbound record cannot be written: messages are not taken until it can",
                        {{"binding_id", binding_id}, {"error", taken.error().message()}});
          reportInboundNotKept(base::Context(), binding, taken.error());
        }
        return tl::unexpected(taken.error());
      }
      if (not_kept) {
        not_kept = false;
        logger_->Info("wechat inbound record written again: messages are taken", {{"binding_id", binding_id}});
        reportInboundKeptAgain(base::Context(), binding);
      }
      for (const auto& refused : taken->refused) {
        logger_->Warn("wechat inbound message not taken", {{"binding_id", binding_id},
                                                           {"message_key", refused.key},
                                                           {"reason", refused.reason}});
      }
      // Refused messages never reach the handler, so the sender is told here.
      answerRefused(monitor_ctx, client, *messages, binding, taken->refused);
      if (taken->duplicates > 0) {
        logger_->Info("wechat inbound messages handed out again were skipped",
                      {{"binding_id", binding_id}, {"count", taken->duplicates}});
      }
      return std::move(taken->handOver);
    };
    // Runs to its end before the first poll, so messages from before the restart are answered
    // ahead of new ones.
    answerTaken(monitor_ctx, client, *journal, binding, handler);
  }

  // Blocks until the polling ends. The checks after it go from the narrowest cause to the widest:
  // expired login, stop of the runtime, error, and last an end without any error.
  base::Status st = client.Monitor(monitor_ctx, handler, callbacks);
  // An expired login has already been reported by its callback, so it counts as a normal end and
  // not as an error of the runtime.
  if (expired) {
    cancel_monitor();
    return base::Ok();
  }
  // A requested stop marks nothing on the binding, which may be served again right away by the
  // next runtime.
  if (ctx.Done()) {
    cancel_monitor();
    return st;
  }
  if (!st) {
    ReportChannelBroken(base::Context(), binding, st.error());
    cancel_monitor();
    return st;
  }
  if (binding.TargetType != kTargetAssistantChat) {
    bridge_.ApplyStatus(base::Context(), agent_id, kAgentPollingStopped, "微信通道已停止轮询");
  }
  cancel_monitor();
  return base::Ok();
}

// Returns null when the store has no path to put the record beside or when it cannot be opened;
// runMonitor then works without one. What Open had to repair or give up comes back in the recovery
// and is only logged.
std::unique_ptr<InboundJournal> WechatRuntime::openInbound(const wechatBindingRuntime& binding) {
  const std::string state_path = store_.Path();
  if (state_path.empty()) return nullptr;
  const std::string binding_id = binding.RuntimeBindingID();
  const std::filesystem::path path =
      InboundJournalPath(std::filesystem::path(state_path).parent_path() / kInboundFolder, binding_id);
  InboundRecovery recovery;
  auto journal =
      InboundJournal::Open(path, base::TrimmedCopy(binding.Credential.AccountID), inboundLimits_, &recovery);
  if (!journal) {
    // The binding is still served; what it takes lives in memory only.
    logger_->Warn("wechat inbound record cannot be kept: messages taken are not kept across a restart",
                  {{"binding_id", binding_id}, {"error", journal.error().message()}});
    return nullptr;
  }
  if (!recovery.setAside.empty()) {
    logger_->Warn("wechat inbound record could not be read and was set aside",
                  {{"binding_id", binding_id}, {"aside", recovery.setAside}});
  }
  if (recovery.unreadableLines > 0) {
    logger_->Warn("wechat inbound record had unreadable lines",
                  {{"binding_id", binding_id}, {"lines", recovery.unreadableLines}});
  }
  if (recovery.abandoned > 0) {
    logger_->Warn("wechat inbound messages of the bot account bound before were given up",
                  {{"binding_id", binding_id}, {"count", recovery.abandoned}});
  }
  return std::move(*journal);
}

// Hands the open messages of the journal to the same handler as live ones, in the order Pending
// gives. When the context ends, the rest stay open for the next start.
void WechatRuntime::answerTaken(const base::Context& ctx, ilink::Client& client, InboundJournal& journal,
                                const wechatBindingRuntime& binding,
                                const std::function<void(const base::Context&, const ilink::Message&)>& handle) {
  const std::vector<PendingInbound> pending = journal.Pending();
  if (pending.empty()) return;
  const std::string binding_id = binding.RuntimeBindingID();
  logger_->Info("wechat inbound messages taken before the restart are answered now",
                {{"binding_id", binding_id}, {"count", pending.size()}});
  const std::int64_t now_ms = store_.Now().UnixMilli();
  for (const PendingInbound& p : pending) {
    if (ctx.Done()) return;
    // With a window of 600000 ms, a message taken 900000 ms ago is settled as failed with "taken
    // 15 minutes ago"; one exactly 600000 ms old is still answered. Without a taking time the age
    // is not tested.
    if (p.takenAtMs > 0 && now_ms - p.takenAtMs > replyWindow_.count()) {
      // Its turn has ended: a reply could no longer reach the sender.
      const std::string reason = "context token expired: taken " +
                                 std::to_string((now_ms - p.takenAtMs) / 60000) + " minutes ago";
      logger_->Warn("wechat inbound message taken before the restart cannot be answered",
                    {{"binding_id", binding_id},
                     {"message_id", p.message.message_id},
                     {"from_user_id", p.message.from_user_id},
                     {"reason", reason}});
      if (auto st = journal.Settle(p.key, InboundOutcome::Failed, reason); !st) {
        logger_->Warn("wechat inbound record not written", {{"binding_id", binding_id}, {"error", st.error().message()}});
      }
      continue;
    }
    // The client is new since the restart and has not seen this sender's token, so it is given
    // back before the handler sends a reply.
    client.RememberContextToken(p.message.from_user_id, p.message.context_token);
    handle(ctx, p.message);
  }
}

// Only messages refused for their size get an answer; other refusals are left at the caller's log
// line. For an assistant chat the owner rule of HandleMessage applies here too, so a stranger gets
// no text. A failed send is logged and not repeated here.
void WechatRuntime::answerRefused(const base::Context& ctx, ilink::Client& client, wechatMessageClient& messages,
                                  const wechatBindingRuntime& binding,
                                  const std::vector<InboundTaken::Refusal>& refused) {
  for (const auto& r : refused) {
    if (!r.tooLarge || base::IsBlank(r.message.from_user_id) || ctx.Done()) continue;
    if (binding.TargetType == kTargetAssistantChat && !assistantChat_.SenderIsOwner(binding, r.message)) continue;
    client.RememberContextToken(r.message.from_user_id, r.message.context_token);
    // Built like the reply key of a handled message and cleared again below, since the handler
    // uses the same client.
    client.SetReplyKey(binding.Credential.AccountID + "\n" + r.key);
    const base::Status st =
        sendWechatReplySegment(ctx, messages, InboundTooLargeText(inboundLimits_.maxMessageBytes), r.message);
    client.SetReplyKey("");
    if (!st) {
      logger_->Warn("wechat too large message reply failed",
                    {{"error", st.error().message()}, {"from_user_id", r.message.from_user_id}});
    }
  }
}

// The marks are written on a context of their own: the monitor's ends right after.
void WechatRuntime::reportSessionExpired(const base::Context& ctx, const wechatBindingRuntime& binding) {
  // An assistant chat keeps its mark on its own binding record. A persona needs two: the binding's
  // error and the agent's status in the console.
  if (binding.TargetType == kTargetAssistantChat) {
    assistantChat_.MarkBindingRuntimeError(ctx, binding.AssistantChatBinding.ID, kWechatStatusLoginExpired,
                                           kLoginExpiredLabel, kLoginExpiredDetail);
    return;
  }
  MarkBindingRuntimeError(ctx, binding.Binding.ID, kWechatStatusLoginExpired, kLoginExpiredLabel, kLoginExpiredDetail);
  bridge_.ApplyStatus(ctx, binding.Binding.AgentID, kAgentLoginExpired, kLoginExpiredDetail);
}

// The monitor goes on, so a persona's binding record is not set to an error; only the agent's
// status changes. The raw error is passed along beside the worded detail.
void WechatRuntime::reportInboundNotKept(const base::Context& ctx, const wechatBindingRuntime& binding,
                                         const base::Error& err) {
  const std::string detail = kNotKeptDetailPrefix + err.message();
  if (binding.TargetType == kTargetAssistantChat) {
    // Still served: the label says why no message is answered.
    assistantChat_.MarkBindingConnection(ctx, binding.AssistantChatBinding.ID, kWechatStatusNotRecorded, kBrokenLabel,
                                         detail);
    return;
  }
  bridge_.ApplyStatus(ctx, binding.Binding.AgentID, kAgentNotRecorded, detail, err.message());
}

// Uses the binding copied when the monitor started, which still holds the words from before the
// outage. A persona gets the serving status with a reason code instead.
void WechatRuntime::reportInboundKeptAgain(const base::Context& ctx, const wechatBindingRuntime& binding) {
  if (binding.TargetType == kTargetAssistantChat) {
    // Back to the words it had when the monitor started.
    assistantChat_.MarkBindingConnection(ctx, binding.AssistantChatBinding.ID, binding.AssistantChatBinding.StatusCode,
                                         binding.AssistantChatBinding.StatusLabel,
                                         binding.AssistantChatBinding.ConnectionState);
    return;
  }
  bridge_.ApplyStatus(ctx, binding.Binding.AgentID, kAgentServing, std::string(kReasonMessagesRecordedAgain.text), "",
                      kReasonMessagesRecordedAgain.code);
}

// For a persona this sets the agent's status alone. Unlike an expired login, it leaves the
// binding's record and its active entry as they are.
void WechatRuntime::ReportChannelBroken(const base::Context& ctx, const wechatBindingRuntime& binding,
                                        const base::Error& err) {
  const std::string detail = kBrokenDetailPrefix + err.message();
  if (binding.TargetType == kTargetAssistantChat) {
    assistantChat_.MarkBindingRuntimeError(ctx, binding.AssistantChatBinding.ID, kWechatStatusChannelBroken,
                                           kBrokenLabel, detail);
    return;
  }
  bridge_.ApplyStatus(ctx, binding.Binding.AgentID, kAgentChannelBroken, detail, err.message());
}

// Puts the error on a stored binding and takes it out of active use. A blank id or a binding
// removed in the meantime changes nothing. The detail goes no further than the log line of a
// failed write; the record keeps the label and the code.
void WechatRuntime::MarkBindingRuntimeError(const base::Context& ctx, const std::string& bindingID,
                                            std::string_view code, const std::string& label,
                                            const std::string& detail) {
  const std::string id = base::TrimmedCopy(bindingID);
  if (id.empty()) return;
  // The writer is held to the end of the function, so the lookup, the changes and the persist
  // belong to one write.
  auto w = store_.Write();
  auto it = std::find_if(w->Bindings.begin(), w->Bindings.end(),
                         [&](const BindingRecord& b) { return b.ID == id; });
  if (it == w->Bindings.end()) return;
  it->Status = "error";
  it->StatusLabel = base::IsBlank(label) ? std::string("异常") : label;
  it->StatusCode = code;
  it->UpdatedAt = store_.NowText();
  if (auto active = w->ActiveBindings.find(it->Platform);
      active != w->ActiveBindings.end() && active->second == id) {
    // The active entry is cleared only if it still names this binding, so another one activated
    // for the platform meanwhile stays active.
    w.SetActiveBinding(it->Platform, "");
  }
  w.Touch();
  if (auto st = w.Persist(ctx); !st) {
    logger_->Warn("persist wechat binding runtime error failed",
                  {{"error", st.error().message()}, {"binding_id", id}, {"detail", detail}});
  }
}

}  // namespace brindell::service::gateway
