/*
 * Converts jobs and patches to and from JSON by way of their Fields lists and copies job tables
 * into plain vectors. The copies share no Job with the source, so a caller can keep them after the
 * table changes.
 */
#include "service/work/cron/job/job.h"

#include "base/text/record_json.h"
#include "base/text/text.h"
#include "service/work/runtimeprofile/profile.h"

namespace brindell::service::work::cron {

namespace {

template <class T>
base::Result<T> ReadRecord(const base::Json& j) {
  T record;
  // Any read error drops the partly filled record, so callers get a whole one or none.
  if (base::Status st = base::ReadJSONStrict(j, record, base::KeyMatch::kIgnoreCase); !st) {
    return tl::unexpected(st.error());
  }
  return record;
}

}  // namespace

base::OrderedJson JobToJSON(const Job& job) { return base::RecordToJSON(job); }
base::Result<Job> JobFromJSON(const base::Json& j) { return ReadRecord<Job>(j); }
base::OrderedJson PatchToJSON(const Patch& patch) { return base::RecordToJSON(patch); }
base::Result<Patch> PatchFromJSON(const base::Json& j) { return ReadRecord<Patch>(j); }

std::vector<Job> cloneJobs(const std::vector<std::shared_ptr<Job>>& jobs) {
  std::vector<Job> out;
  for (const auto& job : jobs) {
    if (job) out.push_back(*job);
  }
  return out;
}

std::vector<Job> mapJobs(const std::map<std::string, std::shared_ptr<Job>>& jobs) {
  std::vector<Job> out;
  out.reserve(jobs.size());
  for (const auto& [id, job] : jobs) {
    if (job) out.push_back(*job);
  }
  return out;
}

bool hasProfile(const RuntimeProfileRef& ref) {
  runtimeprofile::Profile p;
  // Trimming first makes a blank id count as empty; Channel, TenantID and SessionID play no part.
  p.ID = base::TrimmedCopy(ref.ID);
  p.Version = base::TrimmedCopy(ref.Version);
  p.AppName = base::TrimmedCopy(ref.AppName);
  return runtimeprofile::HasProfile(p);
}

}  // namespace brindell::service::work::cron
