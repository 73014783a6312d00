/*
 * Turns one cron run into records of a single debug trace. Starting picks a recorder, opens the
 * trace and writes the job's settings and run counters; the context then carries that trace to the
 * runner, and later calls add events, output, errors and the delivery until closing writes status
 * and duration. The shared state is the trace pointer, set only after a successful start, and the
 * start time taken with it. Recorder errors are not returned to the caller: a failed start is
 * logged and the results of later writes are dropped.
 */
#include "service/work/cron/trace.h"

#include "agent/event/codec.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "service/work/cron/run.h"

namespace brindell::service::work::cron {

base::OrderedJson cronDebugRunRecord(const Job& job, bool scheduled, std::optional<base::Time> due) {
  CronRunContext c = scheduledRunContext(job);
  base::OrderedJson r = {
      {"job_id", job.ID},
      {"job_name", job.Name},
      {"schedule", ScheduleSummary(job.Schedule)},
      {"reschedule", scheduled},
      {"delivery_channel", job.Delivery.Channel},
      {"delivery_target", job.Delivery.Target},
      {"timeout_sec", job.TimeoutSec},
      {"message", job.Message},
      {"run_index", c.RunIndex},
      {"has_max_runs", c.HasMaxRuns},
      {"max_runs", c.MaxRuns},
      {"remaining_runs", c.RemainingRuns},
      {"is_final_run", c.IsFinalRun},
  };
  // A missing or zero due time leaves the key out instead of writing a meaningless date.
  if (due && !due->IsZero()) r["scheduled_at"] = due->FormatRFC3339Nano();
  return r;
}

// With both errors set the run error wins. close picks its error text in the same order, so status
// and text describe the same failure.
std::string cronDebugTraceStatus(const std::optional<base::Error>& runErr,
                                 const std::optional<base::Error>& deliveryErr) {
  if (runErr) return std::string(kStatusFailed);
  if (deliveryErr) return std::string(kStatusDeliveryFailed);
  return std::string(kStatusSucceeded);
}

CronTrace CronTrace::start(const base::Context& ctx, const std::shared_ptr<const debugrecorder::Recorder>& own,
                           const Job& job, const std::string& session_id, bool scheduled,
                           std::optional<base::Time> due) {
  CronTrace t;
  // The recorder passed in wins; the one in the context is only a fallback.
  std::shared_ptr<const debugrecorder::Recorder> recorder = own ? own : debugrecorder::RecorderFromContext(ctx);
  if (!recorder) return t;
  debugrecorder::TraceStart start;
  start.Channel = job.Delivery.Channel;
  start.UserID = job.UserID;
  start.SessionID = session_id;
  start.Thread = job.Delivery.Target;
  // The session id doubles as request id, and so ends up in the name of the trace folder.
  start.RequestID = session_id;
  start.Source = "cron";
  base::Result<std::shared_ptr<debugrecorder::Trace>> trace = recorder->Start(start);
  if (!trace) {
    logger::Warnf("cron: start debug trace: {}", trace.error().message());
    return t;
  }
  t.trace_ = *trace;
  // A steady clock keeps the duration right when the wall clock is changed during the run.
  t.started_ = std::chrono::steady_clock::now();
  (void)t.trace_->Record("cron.run.start", cronDebugRunRecord(job, scheduled, due));
  return t;
}

base::Context CronTrace::attach(const base::Context& ctx) const {
  return trace_ ? debugrecorder::WithTrace(ctx, trace_) : ctx;
}

void CronTrace::event(const agent::event::Event& ev) const {
  // The event goes through text to become the OrderedJson that Record takes.
  if (trace_) (void)trace_->Record("runner.event", base::OrderedJson::parse(agent::event::EventToJSON(ev).dump()));
}

void CronTrace::runError(const std::optional<base::Error>& err) const {
  if (trace_ && err) (void)trace_->RecordError(err);
}

void CronTrace::output(const std::string& text) const {
  if (trace_ && !text.empty()) (void)trace_->RecordText(text);
}

void CronTrace::delivery(bool attempted, const Job& job, const std::optional<base::Error>& err,
                         std::string_view skip) const {
  if (!trace_) return;
  base::OrderedJson r = {{"attempted", attempted},
                         {"channel", base::TrimmedCopy(job.Delivery.Channel)},
                         {"target", base::TrimmedCopy(job.Delivery.Target)}};
  if (err) r["error"] = err->message();
  if (!skip.empty()) r["skip_reason"] = skip;
  (void)trace_->Record("cron.delivery", r);
}

void CronTrace::close(const std::optional<base::Error>& runErr, const std::optional<base::Error>& deliveryErr) const {
  if (!trace_) return;
  debugrecorder::TraceEnd end;
  end.Status = cronDebugTraceStatus(runErr, deliveryErr);
  end.Duration = std::chrono::steady_clock::now() - started_;
  if (runErr) {
    end.Error = runErr->message();
  } else if (deliveryErr) {
    end.Error = deliveryErr->message();
  }
  (void)trace_->Close(end);
}

}  // namespace brindell::service::work::cron
