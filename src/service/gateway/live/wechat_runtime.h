// The WeChat runtime, the live side of the gateway: while WeChat bindings
// are active and ready it runs one long-poll monitor per binding as one unit
// under a runtime key, restarts the unit when the bindings or their
// credentials change, marks a binding whose bot login expired or whose
// channel broke, and answers every inbound message: the assistant chat's
// through AssistantChatIM, a persona's with the agent runner of its model
// and instruction, streamed back in segments, the persona console told how
// it went. The runners close when the unit ends.
#pragma once

#include "base/error/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "service/gateway/ilink/message.h"
#include "service/gateway/reply/delivery.h"
#include "service/gateway/reply/images.h"
#include "service/gateway/reply/payload.h"
#include "service/gateway/reply/runner_cache.h"
#include "service/gateway/reply/runners.h"
#include "service/gateway/reply/streamer.h"
#include "service/gateway/store/inbound.h"
#include "service/gateway/store/store.h"
#include "service/gateway/wechat/runtime.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::logger {
class Logger;
}

namespace brindell::service::gateway {

class AssistantChatIM;
class PersonaBridge;

// Handles one inbound WeChat message on its monitor's task.
using wechatMessageHandler = std::function<void(const base::Context&, wechatMessageClient&,
                                                const wechatBindingRuntime&, const ilink::Message&)>;

// How the handling of one message ended, for the binding's record of what it took.
struct wechatHandled {
  InboundOutcome outcome = InboundOutcome::Answered;
  std::string reason;
};

struct WechatRuntimeOptions {
  // Replaces the sync that start-up and every change the runtime follows
  // call; none: the real sync.
  std::function<void(const base::Context&)> sync;
  // Replaces the handling of one inbound message; none: the runtime's own.
  wechatMessageHandler handleMessage;
  // The pause before each later segment of a reply; none: the system sleep.
  wechatSleepFunc streamSleep;
  // The stores and the image tool the reply runners are built over.
  wechatRunnerServices runnerServices;
  // What the monitors' back-off and poll floor wait on; none: the steady clock.
  std::shared_ptr<const base::Clock> monitorClock;
  // The bounds of each binding's record of what it took.
  InboundLimits inboundLimits;
  // How long a taken message can still be answered within its turn (the
  // life of its context token); one found older at a start is marked failed.
  std::chrono::milliseconds replyWindow = std::chrono::hours(24);
  // The time-out of each bot call but the update poll; zero: the bot client's own.
  std::chrono::milliseconds requestTimeout{0};
  // Whether the program's own API serves now. The monitors start with the
  // program and answer what they took before a restart at once, while the
  // API server may not listen yet: a reply waits for it (at most
  // localAPIWait). None: it is taken to serve.
  std::function<bool()> localAPIServing;
  std::chrono::milliseconds localAPIWait = std::chrono::minutes(5);
};

// What of one message's reply went out before, and where each segment that
// goes out now is noted (so that a restart sends only the rest).
struct wechatReplyRecord {
  int sentBefore = 0;
  // Called with the segments out so far after each one that went out.
  std::function<void(int)> onSent;
};

class WechatRuntime {
 public:
  WechatRuntime(std::shared_ptr<logger::Logger> logger, Store& store, PersonaBridge& bridge,
                AssistantChatIM& assistantChat, wechatRunnerCache& runners, WechatRuntimeOptions options);
  WechatRuntime(const WechatRuntime&) = delete;
  WechatRuntime& operator=(const WechatRuntime&) = delete;
  // Shutdown, if it has not run.
  ~WechatRuntime();

  // ---- supervision (runtime.cpp) ----
  // Brings the runtime in line with the ready bindings; syncs run one at a
  // time, and one asked on a monitor's task runs apart from it.
  void Sync(const base::Context& ctx);
  // Syncs on a task of its own, for a caller that holds what the sync reads;
  // the error says the task could not start.
  base::Status SyncApart();
  // Stops the running runtime and waits until its task, monitors and
  // handlers have ended and its runners are closed; a sync running ends first.
  void Stop();
  // Waits for the syncs running apart, then stops the runtime.
  void Shutdown();
  // The key of the running runtime, or "" (holds bot tokens: never logged).
  std::string Key() const;
  // Runtime tasks started and not yet joined.
  std::size_t Tasks() const { return tasks_.Size(); }
  // The marks of a monitor whose channel broke, and of a persona binding
  // that failed with code (kWechatStatus*) and label (blank: "异常"), no
  // longer active.
  void ReportChannelBroken(const base::Context& ctx, const wechatBindingRuntime& binding, const base::Error& err);
  void MarkBindingRuntimeError(const base::Context& ctx, const std::string& bindingID, std::string_view code,
                               const std::string& label, const std::string& detail);

  // ---- replies (reply.cpp) ----
  // Handles one inbound message on its monitor's task; how it ended. A
  // handling the runtime's stop cut short says Failed with ctx ended. A
  // reply whose send went unanswered gets no failure text: it may have
  // reached the sender.
  wechatHandled HandleMessage(const base::Context& ctx, wechatMessageClient& client,
                              const wechatBindingRuntime& binding, const ilink::Message& message,
                              const wechatReplyRecord& record = {});
  // Where generated images may be fetched from: the local API's image cache.
  wechatImageFetchOptions ImageFetch() const;

 private:
  void syncNow();
  // The caller holds syncMu_.
  void stopLocked();
  // Starts a runtime for the bindings under key and returns at once.
  void start(std::vector<wechatBindingRuntime> bindings, std::string key);
  void runTask(const base::Context& ctx, base::CancelFunc cancel, const std::vector<wechatBindingRuntime>& bindings,
               const std::string& key);
  // One monitor per binding; the first error of a monitor that failed while
  // the runtime ran, once all have ended.
  base::Status runMonitors(const base::Context& ctx, const std::vector<wechatBindingRuntime>& bindings);
  base::Status runMonitor(const base::Context& ctx, const wechatBindingRuntime& binding);
  // The binding's record of what it took, read back; null where none can be
  // kept (the gateway has no state folder, or the record cannot be opened).
  std::unique_ptr<InboundJournal> openInbound(const wechatBindingRuntime& binding);
  // Answers, on a start, the messages a binding took and did not settle before.
  void answerTaken(const base::Context& ctx, ilink::Client& client, InboundJournal& journal,
                   const wechatBindingRuntime& binding,
                   const std::function<void(const base::Context&, const ilink::Message&)>& handle);
  void reportSessionExpired(const base::Context& ctx, const wechatBindingRuntime& binding);
  // The marks of a binding whose record of what it takes cannot be written
  // (its messages wait on the platform), and of one written again.
  void reportInboundNotKept(const base::Context& ctx, const wechatBindingRuntime& binding, const base::Error& err);
  void reportInboundKeptAgain(const base::Context& ctx, const wechatBindingRuntime& binding);

  // What came of streaming one reply: its text, whether any segment went
  // out, and the error that ended it.
  struct replyOutcome {
    std::string text;
    bool sent = false;
    base::Status status = base::Ok();
  };
  // Waits until the program's own API serves, within ctx and localAPIWait.
  base::Status waitForLocalAPI(const base::Context& ctx) const;
  replyOutcome streamReply(const base::Context& ctx, wechatMessageClient& client, const wechatBindingRuntime& binding,
                           const ilink::Message& message, const wechatInboundPayload& payload,
                           const wechatReplyRecord& record);
  // Tells the senders of messages too large to take so, within their turn.
  void answerRefused(const base::Context& ctx, ilink::Client& client, wechatMessageClient& messages,
                     const wechatBindingRuntime& binding, const std::vector<InboundTaken::Refusal>& refused);
  // The run's events or a direct reply for the message.
  base::Result<wechatPreparedReply> prepareReply(const base::Context& ctx, const wechatInboundPayload& payload,
                                                 const wechatBindingRuntime& binding, const ilink::Message& message);
  // The cached runner of this key, else a new one.
  base::Result<std::shared_ptr<agent::runner::Runner>> personaRunner(const std::string& model,
                                                                     const std::string& baseURL,
                                                                     const std::string& instruction,
                                                                     const std::string& imageModel);
  // Logs at warn level.
  wechatWarnFunc warner() const;

  const std::shared_ptr<logger::Logger> logger_;
  Store& store_;
  PersonaBridge& bridge_;
  AssistantChatIM& assistantChat_;
  wechatRunnerCache& runners_;
  const std::function<void(const base::Context&)> syncOverride_;
  const wechatMessageHandler handleOverride_;
  const wechatSleepFunc streamSleep_;
  const wechatRunnerServices runnerServices_;
  const std::shared_ptr<const base::Clock> monitorClock_;  // may be null
  const InboundLimits inboundLimits_;
  const std::chrono::milliseconds replyWindow_;
  const std::chrono::milliseconds requestTimeout_;
  const std::function<bool()> localAPIServing_;  // may be empty
  const std::chrono::milliseconds localAPIWait_;
  wechatTypingTicketCache typingTickets_;  // guarded by its own lock

  base::TaskGroup syncTasks_;  // syncs that run apart from their caller
  std::mutex syncMu_;          // one sync (or the final stop) at a time; taken before mu_
  mutable std::mutex mu_;      // guards key_ and stop_
  std::string key_;            // holds bot tokens: memory only, never logged
  std::optional<base::CancelFunc> stop_;
  base::TaskGroup tasks_;  // the runtime tasks, one per start
};

}  // namespace brindell::service::gateway
