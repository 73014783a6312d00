// The AG-UI server: one HTTP handler over a runner that picks its operation
// by path. Run (POST base + run path) streams a run's AG-UI events as
// server-sent events; cancel (body {threadId, runId}) stops a running run;
// messages snapshot (body {threadId, runId}) answers RUN_STARTED, one
// MESSAGES_SNAPSHOT rebuilt from the thread's recorded "agui" track, the
// live events of a run of that thread still in progress (with follow), and
// RUN_FINISHED. The web panel's assistant and the work page mount it.
//
// A run hands the runner only the newest user message of its input: the
// conversation before it lives in the session. That message is recorded in
// the track as a CUSTOM event named kUserMessageEventName (messages.h).
// Sent again under the id of the thread's newest recorded user message, it
// is asked again (a regenerated answer): the session does not store it a
// second time and the snapshot shows it once, with the newest answer.
#pragma once

#include "agent/agui/input.h"
#include "agent/agui/translator.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "net/http/http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::agui {

// The user a request runs as; an error refuses the request.
using UserIDResolver = std::function<base::Result<std::string>(const base::Context& ctx, const RunAgentInput& input)>;
// The run options of one run; an error refuses it before any event is
// streamed. A snapshot never asks it: reading a stored thread needs no model.
using RunOptionResolver =
    std::function<base::Result<std::vector<runner::RunOption>>(const base::Context& ctx, const RunAgentInput& input)>;

// The error code of RUN_ERROR for a run that was cancelled.
inline constexpr std::string_view kCanceledCode = "canceled";
// The user of a request when no resolver says otherwise and its
// forwardedProps carry no "userId".
inline constexpr std::string_view kDefaultUserID = "user";
// What a run's (and a snapshot's) body may weigh unless the server is told
// otherwise; a cancel names a thread and a run, and is held to 1 MiB.
inline constexpr std::size_t kDefaultMaxRunBody = 64u << 20;
inline constexpr std::size_t kMaxControlBody = 1u << 20;

struct ServerOptions {
  // The application every run's session, its track and its snapshots are
  // keyed by, whatever application the runner or a resolver would choose:
  // a run's events and the thread the panel reads back must be one session.
  std::string app_name;
  // Where the runs' sessions and tracks live: the runner's session service.
  std::shared_ptr<session::Service> session_service;
  // Paths: base, and the operations' paths below it ("agui" under "/" is "/agui").
  std::string base_path = "/";
  std::string run_path;
  bool cancel_enabled = false;
  std::string cancel_path = "cancel";
  bool snapshot_enabled = false;
  std::string snapshot_path = "history";
  // A snapshot of a thread with a run in progress keeps streaming that run.
  bool snapshot_follow = false;
  // Consecutive deltas are merged before they go into the track.
  bool aggregate_deltas = false;
  std::chrono::milliseconds flush_interval{1000};
  // A run (or snapshot) whose body is larger is refused with 413 before
  // anything of it is stored or handed to a resolver.
  std::size_t max_run_body = kDefaultMaxRunBody;
  // A run's session writes (the thread, its state, the user's message, the
  // stored events) go to the store without waiting for the disk: the
  // recorder's last flush before the run's end is told is a synced commit on
  // the same store, which makes all of them durable first. Only for a session
  // service that keeps the runner's sessions and the tracks on one file.
  bool defer_run_sync = false;
  // A run ends when the request that started it ends (the client left);
  // otherwise it runs on and is recorded.
  bool cancel_on_request_end = false;
  // After this long without an event an SSE comment goes out, so that a
  // client that left is noticed (its closed connection fails the write)
  // while a run or a follow is quiet; zero sends none.
  std::chrono::milliseconds heartbeat_interval{15000};
  TranslatorOptions translator;
  TranslatorFactory translator_factory;  // the default translator when unset
  UserIDResolver user_id_resolver;
  RunOptionResolver run_option_resolver;
  // The API's Host check: while it says the API is loopback-only, requests
  // whose Host names no loopback host get 403.
  std::function<bool()> loopback_only;
};

class Server {
 public:
  virtual ~Server() = default;
  // The handler serving every path of the server; others answer 404.
  virtual net::Handler Handler() = 0;
  // Cancels the run; true iff it was running.
  virtual bool Cancel(const std::string& user_id, const std::string& thread_id, const std::string& run_id) = 0;
};

// Fails without a runner or session service, or with an application name missing.
base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<runner::Runner> runner, ServerOptions options);

}  // namespace brindell::agent::agui
