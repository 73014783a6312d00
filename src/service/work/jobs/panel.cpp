// The "WorkJobService" front-end service: the Jobs page's methods, bound by name.
#include <nlohmann/json.hpp>

#include "base/text/record_json.h"
#include "service/work/jobs/jobs.h"
#include "shell/bridge/binding.h"
#include "shell/bridge/services.h"

namespace brindell::service::work::jobs {
namespace {

nlohmann::json jobJSON(const cron::Job& job) { return nlohmann::json::parse(cron::JobToJSON(job).dump()); }

base::Result<nlohmann::json> answer(const base::Result<cron::Job>& job) {
  if (!job) return tl::unexpected(job.error());
  return jobJSON(*job);
}

// The i-th argument, which must be there and of its type.
template <class T>
base::Result<T> required(const nlohmann::json& args, std::size_t i) {
  const bool present = args.is_array() ? i < args.size() && !args[i].is_null() : i == 0 && !args.is_null();
  if (!present) return base::Err(base::Error(fmt::format("argument {} is missing", i + 1), std::string(base::kInvalidRequestCode)));
  return shell::binding::Arg<T>(args, i);
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewWorkJobPanelService(std::shared_ptr<WorkJobService> svc) {
  using Ctx = const base::Context&;
  using Args = const nlohmann::json&;
  using Answer = base::Result<nlohmann::json>;
  auto fs = std::make_shared<shell::FrontendService>("WorkJobService");
  fs->AddMethod("ListWorkJobs", [svc](Ctx ctx, Args) -> Answer {
    auto jobs = svc->ListWorkJobs(ctx);
    if (!jobs) return tl::unexpected(jobs.error());
    nlohmann::json out = nlohmann::json::array();
    for (const cron::Job& j : *jobs) out.push_back(jobJSON(j));
    return out;
  });
  fs->AddMethod("CreateWorkJob", [svc](Ctx ctx, Args args) -> Answer {
    auto given = required<nlohmann::json>(args, 0);
    if (!given) return tl::unexpected(given.error());
    if (!given->is_object()) return base::Err(shell::binding::ArgumentFault(0, "want an object"));
    WorkJobInput in;
    if (auto st = base::ReadJSONStrict(*given, in); !st) return base::Err(shell::binding::ArgumentFault(0, st.error()));
    return answer(svc->CreateWorkJob(ctx, in));
  });
  fs->AddMethod("SetWorkJobEnabled", [svc](Ctx ctx, Args args) -> Answer {
    auto id = required<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    auto on = required<bool>(args, 1);
    if (!on) return tl::unexpected(on.error());
    return answer(svc->SetWorkJobEnabled(ctx, *id, *on));
  });
  fs->AddMethod("RunWorkJobNow", [svc](Ctx ctx, Args args) -> Answer {
    auto id = required<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return answer(svc->RunWorkJobNow(ctx, *id));
  });
  fs->AddMethod("RemoveWorkJob", [svc](Ctx ctx, Args args) -> Answer {
    auto id = required<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    if (auto st = svc->RemoveWorkJob(ctx, *id); !st) return tl::unexpected(st.error());
    return nlohmann::json();
  });
  return fs;
}

}  // namespace brindell::service::work::jobs
