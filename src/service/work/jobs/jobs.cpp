#include "service/work/jobs/jobs.h"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "service/work/cron/service.h"

namespace brindell::service::work::jobs {
namespace {

// The lease of one call, released when the call ends.
class heldJobs {
 public:
  explicit heldJobs(WorkJobLease lease) : lease_(std::move(lease)) {}
  heldJobs(const heldJobs&) = delete;
  heldJobs& operator=(const heldJobs&) = delete;
  ~heldJobs() {
    if (lease_.release) lease_.release();
  }
  cron::Service* jobs() const { return lease_.jobs.get(); }
  std::string userID() const { return base::TrimmedCopy(lease_.userID); }

 private:
  WorkJobLease lease_;
};

// No runner, or one that schedules no jobs, is the program's state, not the
// page's mistake.
base::Error Unavailable() {
  return base::AsUnavailable(base::Error(kWorkJobsUnavailable, std::string(kErrWorkJobsUnavailable)));
}

base::Result<std::unique_ptr<heldJobs>> acquire(const WorkJobAccess& access) {
  if (!access) return tl::unexpected(Unavailable());
  auto lease = access();
  if (!lease) return tl::unexpected(lease.error());
  auto held = std::make_unique<heldJobs>(std::move(*lease));
  if (held->jobs() == nullptr) return tl::unexpected(Unavailable());
  return held;
}

// The user's job under id; another user's job is as unknown as a missing one.
base::Status checkOwned(const heldJobs& held, const std::string& id) {
  std::string trimmed = base::TrimmedCopy(id);
  if (trimmed.empty()) return base::Err("cron: job id is required");
  std::optional<cron::Job> job = held.jobs()->Get(trimmed);
  if (!job || base::TrimmedCopy(job->UserID) != held.userID())
    return base::Err(
        base::Error(fmt::format("cron: unknown job: {}", trimmed), std::string(base::kRequestNotFoundCode)));
  return base::Ok();
}

base::Status checkSize(std::string_view what, const std::string& value, std::size_t most) {
  if (value.size() <= most) return base::Ok();
  return base::Err(base::AsClientFault(
      base::Error(fmt::format("job {} is too long (at most {} bytes)", what, most), std::string(kErrJobFieldTooLong))));
}

// The form's field each schedule refusal of the job service is about.
constexpr std::pair<std::string_view, const char*> kRefusedFields[] = {
    {cron::kErrScheduleKind, "kind"},       {cron::kErrEveryInvalid, "every"},
    {cron::kErrCronInvalid, "cron_expr"},   {cron::kErrTimezoneInvalid, "timezone"},
    {cron::kErrAtInvalid, "at"},            {cron::kErrMessageRequired, "message"},
};

// err, when it refuses a field of the form, as the page's mistake naming the
// field; any other failure unchanged.
base::Error refusedForm(const base::Error& err) {
  for (const auto& [code, field] : kRefusedFields) {
    if (base::Is(err, code)) return base::AsClientFault(base::Wrap(err, "field \"{}\": {}", field));
  }
  return err;
}

base::Status checkSizes(const WorkJobInput& in) {
  for (auto [what, value, most] : {std::tuple<std::string_view, const std::string*, std::size_t>{"name", &in.Name, kMaxJobNameBytes},
                                   {"message", &in.Message, kMaxJobMessageBytes},
                                   {"schedule kind", &in.Kind, kMaxJobScheduleBytes},
                                   {"interval", &in.Every, kMaxJobScheduleBytes},
                                   {"cron expression", &in.CronExpr, kMaxJobScheduleBytes},
                                   {"time zone", &in.Timezone, kMaxJobScheduleBytes},
                                   {"time", &in.At, kMaxJobScheduleBytes}}) {
    if (auto st = checkSize(what, *value, most); !st) return st;
  }
  return base::Ok();
}

// The schedule of the chosen kind, with nothing of the other kinds' fields.
cron::Schedule scheduleOf(const WorkJobInput& in) {
  cron::Schedule s;
  s.Kind = cron::normalizeScheduleKind(in.Kind);
  if (s.Kind == cron::kKindEvery) {
    s.Every = base::TrimmedCopy(in.Every);
  } else if (s.Kind == cron::kKindCron) {
    s.CronExpr = base::TrimmedCopy(in.CronExpr);
    s.Timezone = base::TrimmedCopy(in.Timezone);
  } else if (s.Kind == cron::kKindAt) {
    s.At = base::TrimmedCopy(in.At);
  } else {
    s.Kind = base::TrimmedCopy(in.Kind);
  }
  return s;
}

}  // namespace

base::Result<std::vector<cron::Job>> WorkJobService::ListWorkJobs(const base::Context&) const {
  auto held = acquire(access_);
  if (!held) return tl::unexpected(held.error());
  return (*held)->jobs()->ListForUser((*held)->userID(), {});
}

base::Result<cron::Job> WorkJobService::CreateWorkJob(const base::Context&, const WorkJobInput& input) const {
  if (auto st = checkSizes(input); !st) return tl::unexpected(st.error());
  auto held = acquire(access_);
  if (!held) return tl::unexpected(held.error());
  cron::Job job;
  job.Name = input.Name;
  job.Message = input.Message;
  job.UserID = (*held)->userID();
  job.Schedule = scheduleOf(input);
  auto added = (*held)->jobs()->Add(job);
  if (!added) return tl::unexpected(refusedForm(added.error()));
  return added;
}

base::Result<cron::Job> WorkJobService::SetWorkJobEnabled(const base::Context&, const std::string& id,
                                                          bool enabled) const {
  auto held = acquire(access_);
  if (!held) return tl::unexpected(held.error());
  if (auto st = checkOwned(**held, id); !st) return tl::unexpected(st.error());
  cron::Patch patch;
  patch.Enabled = enabled;
  return (*held)->jobs()->Update(base::TrimmedCopy(id), patch);
}

base::Result<cron::Job> WorkJobService::RunWorkJobNow(const base::Context&, const std::string& id) const {
  auto held = acquire(access_);
  if (!held) return tl::unexpected(held.error());
  if (auto st = checkOwned(**held, id); !st) return tl::unexpected(st.error());
  return (*held)->jobs()->RunNow(base::TrimmedCopy(id));
}

base::Status WorkJobService::RemoveWorkJob(const base::Context&, const std::string& id) const {
  auto held = acquire(access_);
  if (!held) return tl::unexpected(held.error());
  if (auto st = checkOwned(**held, id); !st) return st;
  return (*held)->jobs()->Remove(base::TrimmedCopy(id));
}

}  // namespace brindell::service::work::jobs
