// The agent tool "cron": the work agent manages its own scheduled jobs
// through it. It turns the loose, alias-rich arguments a model writes into
// the job service's operations, scoped to the user of the current run,
// resolves a new job's delivery from the current chat, and refuses every
// change while a scheduled run executes.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "agent/tool/tool.h"
#include "base/text/fields.h"
#include "service/work/cron/service.h"

namespace brindell::service::work::cron {

inline constexpr std::string_view kToolName = "cron";

// The decoded arguments; several keys are aliases of one another.
struct toolInput {
  std::string Action;
  std::string JobID, JobIDAlt;
  std::string Name;
  std::string Message, Prompt, Task;
  std::optional<bool> Enabled;
  std::string ScheduleKind;
  std::string At, RunAt, RunAtAlt;
  std::string Every, Interval, Duration;
  std::optional<std::int64_t> EveryMS, EveryMSAlt;
  std::string After, Delay;
  std::optional<std::int64_t> AfterMS, DelayMS, AfterMSAlt, DelayMSAlt;
  std::string CronExpr, CronExprAlt;
  std::string Timezone;
  std::optional<std::int64_t> MaxRuns, MaxRunsAlt;
  std::string EndsAt, EndsAtAlt;
  std::string OverlapPolicy, OverlapPolicyAlt;
  std::optional<std::int64_t> TimeoutSec, TimeoutSecAlt;
  std::string Channel;
  std::string Target;
  std::optional<bool> Headless;
};

template <class V>
void Fields(V& v, toolInput& in) {
  v("action", in.Action);
  v("job_id", in.JobID);
  v("jobId", in.JobIDAlt);
  v("name", in.Name);
  v("message", in.Message);
  v("prompt", in.Prompt);
  v("task", in.Task);
  v("enabled", in.Enabled);
  v("schedule_kind", in.ScheduleKind);
  v("at", in.At);
  v("run_at", in.RunAt);
  v("runAt", in.RunAtAlt);
  v("every", in.Every);
  v("interval", in.Interval);
  v("duration", in.Duration);
  v("every_ms", in.EveryMS);
  v("everyMs", in.EveryMSAlt);
  v("after", in.After);
  v("delay", in.Delay);
  v("after_ms", in.AfterMS);
  v("delay_ms", in.DelayMS);
  v("afterMs", in.AfterMSAlt);
  v("delayMs", in.DelayMSAlt);
  v("cron_expr", in.CronExpr);
  v("cronExpr", in.CronExprAlt);
  v("timezone", in.Timezone);
  v("max_runs", in.MaxRuns);
  v("maxRuns", in.MaxRunsAlt);
  v("ends_at", in.EndsAt);
  v("endsAt", in.EndsAtAlt);
  v("overlap_policy", in.OverlapPolicy);
  v("overlapPolicy", in.OverlapPolicyAlt);
  v("timeout_sec", in.TimeoutSec);
  v("timeoutSec", in.TimeoutSecAlt);
  v("channel", in.Channel);
  v("target", in.Target);
  v("headless", in.Headless);
}

class Tool : public agent::tool::CallableTool {
 public:
  // The runtime sets the service once it is built; until then every call
  // fails with "cron tool is not configured".
  void SetService(std::shared_ptr<Service> svc) { svc_.store(std::move(svc)); }

  agent::model::ToolDeclaration Declaration() const override;
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;

 private:
  std::atomic<std::shared_ptr<Service>> svc_;
};

std::shared_ptr<Tool> NewTool();

// The arguments decoded: keys ignoring letter case (an exact key first),
// integer keys taking JSON integers only.
base::Result<toolInput> decodeToolInput(const base::Json& args);

}  // namespace brindell::service::work::cron
