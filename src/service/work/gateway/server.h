// The message gateway's front door: five HTTP routes (message, stream,
// status, cancel, health) and the in-process operations behind them. One
// inbound message is checked and normalised, given a user and a session,
// run through the work agent's runner under its session's lane (so runs of
// one session never overlap), and answered with its reply and token usage,
// whole or as a stream of events. Every route but the health check needs
// the gateway's bearer token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent/invocation.h"
#include "agent/runner/runner.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "net/http/http.h"
#include "service/work/debugrecorder/recorder.h"
#include "service/work/gateway/audio.h"
#include "service/work/gateway/context.h"
#include "service/work/gateway/fetch.h"
#include "service/work/gateway/messages.h"
#include "service/work/gateway/run.h"
#include "service/work/gwproto/gwproto.h"
#include "service/work/memoryfile/memoryfile.h"
#include "service/work/persona/persona.h"
#include "service/work/uploads/uploads.h"

namespace brindell::service::work::gateway {

inline constexpr std::int64_t kDefaultMaxBodyBytes = 1048576;
inline constexpr std::size_t kStreamQueue = 16;

using SessionIDFunc = std::function<base::Result<std::string>(const InboundMessage&)>;

struct RunOptionInput {
  InboundMessage Inbound;
  std::string UserID;
  std::string SessionID;
  std::string RequestID;
  agent::model::Message Message;
  std::shared_ptr<debugrecorder::Trace> Trace;
  std::map<std::string, std::string> Extensions;
};

// What a run-option resolver gives: a context to run under instead (or
// none) and options put after the gateway's own.
struct ResolvedRunOptions {
  std::optional<base::Context> ctx;
  std::vector<agent::agent::RunOption> options;
};
using RunOptionResolver =
    std::function<base::Result<ResolvedRunOptions>(const base::Context& ctx, const RunOptionInput& in)>;

// The construction settings; blank or too small values take the defaults.
struct options {
  std::string basePath = "/v1";
  std::string messagesPath = "/gateway/messages";
  std::string streamPath;
  bool streamPathSet = false;
  std::string statusPath = "/gateway/status";
  std::string cancelPath = "/gateway/cancel";
  std::string healthPath = "/healthz";
  std::int64_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::int64_t maxPartBytes = kDefaultMaxPartBytes;
  std::shared_ptr<gateway::partFetcher> partFetcher;
  bool allowPrivatePartURLs = false;
  std::vector<std::string> allowedPartPatterns;
  std::shared_ptr<gateway::audioTranscriber> audioTranscriber;
  std::string appName;
  SessionIDFunc sessionIDFunc;
  std::optional<std::set<std::string>> allowUsers;
  bool requireMention = false;
  std::vector<std::string> mentionPatterns;
  RunOptionResolver runOptionResolver;
  std::shared_ptr<const debugrecorder::Recorder> recorder;
  std::shared_ptr<const uploads::Store> uploads;
  std::shared_ptr<persona::Store> personaStore;
  std::shared_ptr<memoryfile::Store> memoryFileStore;
  std::string authToken;  // empty: every guarded route is refused
};

using Option = std::function<void(options&)>;

Option WithAppName(std::string name);
Option WithUploadStore(std::shared_ptr<const uploads::Store> store);
Option WithMemoryFileStore(std::shared_ptr<memoryfile::Store> store);
Option WithPersonaStore(std::shared_ptr<persona::Store> store);
Option WithDebugRecorder(std::shared_ptr<const debugrecorder::Recorder> recorder);
// The bearer token the routes other than the health check ask for.
Option WithAuthToken(std::string token);
// Thread messages must name one of the patterns to be run.
Option WithRequireMention(std::vector<std::string> patterns);

// A whole answer and its HTTP status.
struct MessageResult {
  gwproto::MessageResponse response;
  int status = 200;
};

struct CancelResult {
  bool canceled = false;
  std::optional<gwproto::APIError> error;
  int status = 200;
};

using StreamQueue = base::Channel<gwproto::StreamEvent>;

// A started stream: the queue (closed after its last event), or the refusal.
struct StreamResult {
  std::shared_ptr<StreamQueue> events;
  std::optional<gwproto::APIError> error;
  int status = 200;
};

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Waits for the streams still running.
  ~Server();

  const net::Handler& Handler() const { return handler_; }
  const std::string& BasePath() const { return basePath_; }
  const std::string& MessagesPath() const { return messagesPath_; }
  const std::string& MessagesStreamPath() const { return streamPath_; }
  const std::string& StatusPath() const { return statusPath_; }
  const std::string& CancelPath() const { return cancelPath_; }
  const std::string& HealthPath() const { return healthPath_; }

  MessageResult ProcessMessage(const base::Context& ctx, const gwproto::MessageRequest& req);
  CancelResult CancelRequest(const base::Context& ctx, std::string_view requestID);
  StreamResult StreamMessage(const base::Context& ctx, const gwproto::MessageRequest& req);
  StreamResult StreamMessageWithOptions(const base::Context& ctx,
                                        const std::optional<gwproto::MessageStreamOptions>& streamOptions,
                                        const gwproto::MessageRequest& req);

 private:
  friend base::Result<std::unique_ptr<Server>> New(std::shared_ptr<agent::runner::Runner> runner,
                                                   std::vector<Option> opts);
  Server() = default;

  // A prepared run, or the early answer that stands for it.
  struct prepared {
    std::optional<preparedMessageRun> run;
    MessageResult early;
  };
  prepared prepareMessageRun(const base::Context& ctx, const gwproto::MessageRequest& req,
                             const std::optional<gwproto::MessageStreamOptions>& streamOptions) const;

  struct runResult {
    std::string reply;
    std::string requestID;
    std::optional<gwproto::Usage> usage;
    std::optional<base::Error> err;
  };
  runResult runLocked(const base::Context& ctx, const preparedMessageRun& run);

  struct resolvedRun {
    base::Context ctx;
    std::vector<agent::agent::RunOption> options;
  };
  base::Result<resolvedRun> resolveRunOptions(const base::Context& ctx, const preparedMessageRun& run) const;
  std::vector<agent::agent::RunOption> runOptions(const base::Context& ctx, const preparedMessageRun& run) const;

  // Opens a trace for a request when the context has none and a recorder is
  // set; the second value tells whether this call opened it.
  std::pair<std::shared_ptr<debugrecorder::Trace>, bool> openTrace(const base::Context& ctx,
                                                                   const gwproto::MessageRequest& req) const;
  void recordRequest(const std::shared_ptr<debugrecorder::Trace>& trace, const gwproto::MessageRequest& req) const;
  void recordProfile(const base::Context& ctx, const std::shared_ptr<debugrecorder::Trace>& trace) const;

  // The stream's run on its own task; its outcome (status, message).
  std::pair<std::string, std::string> streamLocked(base::Context ctx, const preparedMessageRun& run,
                                                   StreamQueue& out);

  void buildHandler();
  void serveMessages(net::ResponseWriter& w, net::Request& r);
  void serveStream(net::ResponseWriter& w, net::Request& r);
  void serveStatus(net::ResponseWriter& w, net::Request& r);
  void serveCancel(net::ResponseWriter& w, net::Request& r);
  // False (and the refusal written) unless the request carries the token.
  bool authorized(net::ResponseWriter& w, const net::Request& r) const;

  std::string basePath_, messagesPath_, streamPath_, statusPath_, cancelPath_, healthPath_;
  std::int64_t maxBodyBytes_ = kDefaultMaxBodyBytes;
  messageNormalizer normalizer_;
  std::shared_ptr<agent::runner::Runner> runner_;
  agent::runner::ManagedRunner* managed_ = nullptr;  // runner_ when it can cancel and report status
  std::string appName_;
  SessionIDFunc sessionIDFunc_;
  std::optional<std::set<std::string>> allowUsers_;
  bool requireMention_ = false;
  std::vector<std::string> mentionPatterns_;
  RunOptionResolver runOptionResolver_;
  laneLocker lanes_;
  cancelTracker canceled_;
  net::Handler handler_;
  std::shared_ptr<const debugrecorder::Recorder> recorder_;
  contextStores stores_;
  std::string authToken_;
  base::TaskGroup streams_;  // the streams' run tasks
};

base::Result<std::unique_ptr<Server>> New(std::shared_ptr<agent::runner::Runner> runner, std::vector<Option> opts = {});

// True iff a and b are equal, in a time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// base and p joined as URL paths, cleaned of doubled and dot segments.
std::string joinURLPath(std::string_view base, std::string_view p);

}  // namespace brindell::service::work::gateway
