// One run of a scheduled job turned into one agent turn: the run context
// the task sees, the runtime state handed to the tools, the task message and
// the accumulation of the agent's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/event/event.h"
#include "agent/session/session.h"
#include "base/error/error.h"
#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {

inline constexpr std::string_view kStateRunPurpose = "work.run_purpose";
inline constexpr std::string_view kStateScheduledRun = "zuduvozu.cron.scheduled_run";

// The run is counted in RunCount when it starts, so the first run has index 1.
struct CronRunContext {
  std::int64_t RunIndex = 0;
  bool HasMaxRuns = false;
  std::int64_t MaxRuns = 0;
  std::int64_t RemainingRuns = 0;
  bool IsFinalRun = false;
};

CronRunContext scheduledRunContext(const Job& job);
agent::session::StateMap scheduledRunRuntimeState(const Job& job);
std::string buildScheduledRunMessage(const Job& job);
// The session id and request id of a run started at the moment given.
std::string freshRunSessionID(const Job& job, base::Time started);

extern const std::string_view kScheduledRunInstruction;

// The reply of one turn: whole answers win over streamed pieces.
class CronReplyAccumulator {
 public:
  void consume(const agent::event::Event& ev);
  const std::string& reply() const { return reply_; }
  const std::optional<base::Error>& error() const { return err_; }

 private:
  std::string reply_;
  std::string buffer_;
  bool final_ = false;
  std::optional<base::Error> err_;
};

}  // namespace brindell::service::work::cron
