// The runner: runs an agent (or one of its sub-agents, by name) for one user
// message in a session it finds or creates, and streams the run's events.
// It stores the user message, the whole answers, the tool results and state
// changes in the session; streamed pieces only go to the reader. A failed
// run ends with one "error" event, a successful one with "runner.completion";
// after a successful run the session service is asked for a summary job
// (when it makes summaries) and the memory service for an extraction job.
// Dropping the stream ends the run and joins it.
#pragma once

#include "agent/agent/agent.h"
#include "agent/artifact/artifact.h"
#include "agent/memory/memory.h"
#include "agent/session/session.h"
#include "base/sync/channel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::runner {

using agent::RunOption;
using EventStream = base::Stream<event::Event>;
// Takes one event of a run; false stops the run, as a reader that left does.
using EventHandler = std::function<bool(event::Event)>;

struct RunnerOptions {
  std::shared_ptr<session::Service> session_service;  // in-memory when unset
  std::shared_ptr<artifact::Service> artifact_service;
  // Offered to the agents (preload) and told of every successful run.
  std::shared_ptr<memory::Service> memory_service;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Starts a run; fails without a stream when the session key is invalid,
  // the session cannot be had or the named agent does not exist.
  virtual base::Result<EventStream> Run(const base::Context& ctx, const std::string& user_id,
                                        const std::string& session_id, model::Message message,
                                        const std::vector<RunOption>& options = {}) = 0;
  // Runs as Run does, on the calling thread: each event goes to on_event as
  // it is made, the run's last one too, and the call returns after that.
  // Fails, with no event handed, where Run fails without a stream. The
  // default runs Run and reads its stream.
  virtual base::Status RunInline(const base::Context& ctx, const std::string& user_id, const std::string& session_id,
                                 model::Message message, const EventHandler& on_event,
                                 const std::vector<RunOption>& options = {});
  // Refuses new runs, ends the live ones and returns once each has stopped
  // (their readers then reach the end of their streams). Must not be called
  // from inside a run.
  virtual base::Status Close() = 0;
};

// What a managed runner tells of one running run.
struct RunStatus {
  std::string request_id;
  std::string invocation_id;
  std::string agent_name;
  std::string app_name;
  std::string user_id;
  std::string session_id;
  std::chrono::system_clock::time_point started_at;
  std::chrono::system_clock::time_point last_event_at;
  std::int64_t event_count = 0;
};

// A runner whose runs can be cancelled and watched by request id.
class ManagedRunner : public Runner {
 public:
  // The record of the running run with this request id; nullopt when none runs.
  virtual std::optional<RunStatus> Status(const std::string& request_id) const = 0;
  // True iff a run with this request id was running and has been told to stop.
  virtual base::Result<bool> Cancel(const std::string& request_id) = 0;
  virtual bool Running(const std::string& request_id) const = 0;
};

std::shared_ptr<Runner> NewRunner(std::string app_name, std::shared_ptr<agent::Agent> root, RunnerOptions options = {});

}  // namespace brindell::agent::runner
