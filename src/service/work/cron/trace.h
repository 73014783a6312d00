// The debug trace of one scheduled run: its start record, the runner's
// events, the outcome, the delivery and the end. Every step does nothing
// when no recorder is configured, neither on the service nor in the run's
// context.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/event/event.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/cron/job/job.h"
#include "service/work/debugrecorder/recorder.h"

namespace brindell::service::work::cron {

class CronTrace {
 public:
  // Starts the trace of a run; a recorder that fails is logged and the run
  // goes on untraced.
  static CronTrace start(const base::Context& ctx, const std::shared_ptr<const debugrecorder::Recorder>& own,
                         const Job& job, const std::string& session_id, bool scheduled, std::optional<base::Time> due);

  // ctx carrying the trace, when there is one.
  base::Context attach(const base::Context& ctx) const;
  void event(const agent::event::Event& ev) const;
  void runError(const std::optional<base::Error>& err) const;
  void output(const std::string& text) const;
  void delivery(bool attempted, const Job& job, const std::optional<base::Error>& err, std::string_view skip) const;
  void close(const std::optional<base::Error>& runErr, const std::optional<base::Error>& deliveryErr) const;

 private:
  std::shared_ptr<debugrecorder::Trace> trace_;
  std::chrono::steady_clock::time_point started_;
};

// The payload of "cron.run.start".
base::OrderedJson cronDebugRunRecord(const Job& job, bool scheduled, std::optional<base::Time> due);
std::string cronDebugTraceStatus(const std::optional<base::Error>& runErr,
                                 const std::optional<base::Error>& deliveryErr);

}  // namespace brindell::service::work::cron
