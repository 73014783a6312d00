// The web panel's view of the work agent's scheduled jobs: the panel user's
// jobs of the current runner's job service, a job made from the page's form,
// pause and resume, run now and delete. The page's user is the runner's work
// user, the same one the agent's job tool files a web-panel chat's jobs
// under, so the page shows the jobs the agent scheduled too. A job of
// another user answers as an unknown one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "service/work/cron/job/job.h"

namespace brindell::service::work::cron {
class Service;
}  // namespace brindell::service::work::cron

namespace brindell::service::work::jobs {

// The answer while no runner, or a runner without a job service, is current
// (coded kErrWorkJobsUnavailable, answered as unavailable).
inline constexpr char kWorkJobsUnavailable[] = "Work job service is unavailable";
inline constexpr std::string_view kErrWorkJobsUnavailable = "work_jobs_unavailable";
// The code of a form text past its size (kMaxJob...Bytes).
inline constexpr std::string_view kErrJobFieldTooLong = "job_field_too_long";

// The largest texts the form may send.
inline constexpr std::size_t kMaxJobNameBytes = 256;
inline constexpr std::size_t kMaxJobMessageBytes = 16 * 1024;
inline constexpr std::size_t kMaxJobScheduleBytes = 256;

// A job as the page's form writes it. Only the fields of the chosen kind
// are read: "every" takes every, "cron" takes cron_expr and timezone, "at"
// takes at (RFC 3339 with a zone offset).
struct WorkJobInput {
  std::string Name;
  std::string Message;
  std::string Kind;
  std::string Every;
  std::string CronExpr;
  std::string Timezone;
  std::string At;
};

template <class V>
void Fields(V& v, WorkJobInput& in) {
  v("name", in.Name, base::kOmitEmpty);
  v("message", in.Message);
  v("kind", in.Kind);
  v("every", in.Every, base::kOmitEmpty);
  v("cron_expr", in.CronExpr, base::kOmitEmpty);
  v("timezone", in.Timezone, base::kOmitEmpty);
  v("at", in.At, base::kOmitEmpty);
}

// One call's hold on the current runner's job service and its work user;
// release lets the runner go and is called exactly once.
struct WorkJobLease {
  std::shared_ptr<cron::Service> jobs;  // none: the runner schedules no jobs
  std::string userID;
  std::function<void()> release;
};

// Gives the current runner's lease; fails when there is no runner.
using WorkJobAccess = std::function<base::Result<WorkJobLease>()>;

class WorkJobService {
 public:
  explicit WorkJobService(WorkJobAccess access) : access_(std::move(access)) {}

  // The user's jobs, sorted by id.
  base::Result<std::vector<cron::Job>> ListWorkJobs(const base::Context& ctx) const;
  // A new enabled job without delivery target (the panel is no channel). A
  // form the job service cannot keep (a schedule that does not read, an
  // unknown kind, no message, a text too long) is refused as the caller's
  // mistake (base::kInvalidRequestCode) naming the form's field, with the
  // refusal's own code (cron::kErr..., kErrJobFieldTooLong) in its causes.
  base::Result<cron::Job> CreateWorkJob(const base::Context& ctx, const WorkJobInput& input) const;
  // Pauses (false) or resumes (true); a resumed job's next run is counted from now.
  base::Result<cron::Job> SetWorkJobEnabled(const base::Context& ctx, const std::string& id, bool enabled) const;
  // Starts a run now; the job comes back as the run started ("running").
  base::Result<cron::Job> RunWorkJobNow(const base::Context& ctx, const std::string& id) const;
  base::Status RemoveWorkJob(const base::Context& ctx, const std::string& id) const;

 private:
  WorkJobAccess access_;
};

}  // namespace brindell::service::work::jobs

namespace brindell::shell {
class FrontendService;
}  // namespace brindell::shell

namespace brindell::service::work::jobs {

// "WorkJobService": ListWorkJobs (), CreateWorkJob (a WorkJobInput object,
// read strictly), SetWorkJobEnabled (id, flag), RunWorkJobNow (id) and
// RemoveWorkJob (id). Jobs go back in their stored JSON form.
std::shared_ptr<shell::FrontendService> NewWorkJobPanelService(std::shared_ptr<WorkJobService> svc);

}  // namespace brindell::service::work::jobs
