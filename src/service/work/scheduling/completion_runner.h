// The work agent's completion runner: wraps the agent framework's runner so
// that every run counts as foreground work of the model scheduler (no
// background model work starts while it lasts, also between its model
// calls), and, after a run that ended with a complete assistant answer,
// queues memory extraction of its latest turn on the background coordinator.
// The events of the run pass through unchanged, one at a time.
#pragma once

#include "agent/event/event.h"
#include "agent/runner/runner.h"
#include "agent/session/session.h"
#include "service/work/scheduling/background.h"
#include "service/work/scheduling/model_scheduler.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work {

struct workCompletionRunnerOptions {
  std::shared_ptr<agent::runner::Runner> Runner;  // the framework runner; required
  // Where finished sessions are loaded from (the scheduled session service).
  std::shared_ptr<agent::session::Service> Sessions;
  std::shared_ptr<workBackgroundCoordinator> Background;
  std::shared_ptr<workModelScheduler> Scheduler;
  // The work user id, for runs that name no user.
  std::string UserID;
  // The work agent model's locality (asked per run: a model resolved after
  // start becomes known late; none: not local) and name, given to memory jobs.
  std::function<bool()> MemoryLocal;
  std::string MemoryModelName;
};

// True when ev holds a whole, successful assistant answer that asks for no tool call.
bool workEventHasFinalAssistant(const agent::event::Event& ev);

class workCompletionRunner : public agent::runner::Runner {
 public:
  explicit workCompletionRunner(workCompletionRunnerOptions options);

  // The inner run's events handed on one at a time. The foreground mark
  // ends on every path (a run that fails to start, ends, or whose context
  // ends while an event waits for its reader, the rest of whose events are
  // then drained). Memory is queued only after a run without error whose
  // context is still live and that gave a final assistant answer.
  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string& user_id,
                                               const std::string& session_id, agent::model::Message message,
                                               const std::vector<agent::runner::RunOption>& options = {}) override;
  base::Status Close() override;

 private:
  // The options and the drains, shared with the forwarding tasks, which may outlive the runner.
  struct Shared;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace brindell::service::work
