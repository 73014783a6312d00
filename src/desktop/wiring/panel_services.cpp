/*
 * Wraps backend services as front-end services whose methods take and return JSON. Some methods
 * are bound by name straight to a member function; others are lambdas that check arguments,
 * reshape answers or translate errors themselves. Services that need a start-up get it through a
 * HookedService, whose hook calls ServiceStartup; the others are plain. The closures hold shared
 * pointers, so a backend service lives at least as long as the closures that call it.
 */
#include "desktop/wiring/panel_services.h"

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "service/envfix/envfix_service.h"
#include "service/modelbenchmark/service.h"
#include "service/modelstats/service.h"
#include "service/modelrecord/modelrecord_service.h"
#include "service/monitor/monitor_service.h"
#include "service/work/jobs/jobs.h"
#include "service/work/service.h"
#include "service/work/workspace/store_open.h"
#include "shell/bridge/binding.h"
#include "skillcontrol/operation_store.h"
#include "skillcontrol/service/panel.h"

#include <optional>

namespace brindell::desktop {

using shell::Bind;
using shell::FrontendService;
using shell::HookedService;

std::shared_ptr<FrontendService> EnvFixPanel(std::shared_ptr<service::envfix::EnvFixService> svc) {
  using S = service::envfix::EnvFixService;
  // The hook passes an empty options value, so the service starts with its defaults.
  auto fs = std::make_shared<HookedService>(
      "EnvFixService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  Bind(*fs, "GetEnvironmentReport", svc, &S::GetEnvironmentReport);
  Bind(*fs, "RecheckEnvironment", svc, &S::RecheckEnvironment);
  Bind(*fs, "CheckEnvFix", svc, &S::CheckEnvFix);
  Bind(*fs, "StartEnvFixRepair", svc, &S::StartEnvFixRepair);
  Bind(*fs, "StartAICacheEnvRepair", svc, &S::StartAICacheEnvRepair);
  Bind(*fs, "StartEnvironmentRepair", svc, &S::StartEnvironmentRepair);
  return fs;
}

std::shared_ptr<FrontendService> MonitorPanel(std::shared_ptr<service::monitor::MonitorService> svc) {
  auto fs = std::make_shared<HookedService>(
      "MonitorService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  // Adapted by hand because the answer carries a status beside the snapshot instead of being a
  // Result: a failed status becomes the error and the snapshot is then dropped.
  fs->AddMethod("GetResourceSnapshot", [svc](const base::Context& ctx, const nlohmann::json&) -> base::Result<nlohmann::json> {
    auto answer = svc->GetResourceSnapshot(ctx);
    if (!answer.status) return tl::unexpected(answer.status.error());
    return nlohmann::json(answer.snapshot);
  });
  return fs;
}

std::shared_ptr<FrontendService> BenchmarkPanel(std::shared_ptr<service::modelbenchmark::Service> svc) {
  using S = service::modelbenchmark::Service;
  auto fs = std::make_shared<HookedService>("BenchmarkService",
                                              [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx); });
  Bind(*fs, "ListRuns", svc, &S::ListRuns);
  Bind(*fs, "GetRun", svc, &S::GetRun);
  Bind(*fs, "StartRun", svc, &S::StartRun);
  Bind(*fs, "CancelRun", svc, &S::CancelRun);
  Bind(*fs, "DeleteRun", svc, &S::DeleteRun);
  Bind(*fs, "ExportRun", svc, &S::ExportRun);
  Bind(*fs, "OpenRunLogDir", svc, &S::OpenRunLogDir);
  return fs;
}

std::shared_ptr<FrontendService> UsageStatsPanel(std::shared_ptr<service::modelstats::Service> svc) {
  auto fs = std::make_shared<HookedService>("ModelStatsService", [svc](const base::Context& ctx) {
    return svc->ServiceStartup(ctx, service::modelstats::ServiceOptions{});
  });
  // The argument is fetched as raw JSON first and then read strictly into the record, so a
  // malformed event is reported as a fault of argument 0 and never reaches the service. Errors
  // from the service itself pass on unchanged.
  fs->AddMethod("Record", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto raw = shell::binding::Arg<nlohmann::json>(args, 0);
    if (!raw) return tl::unexpected(raw.error());
    service::modelstats::Event event;
    if (auto st = base::ReadJSONStrict(*raw, event); !st) return base::Err(shell::binding::ArgumentFault(0, st.error()));
    if (auto st = svc->Record(ctx, event); !st) return tl::unexpected(st.error());
    return nlohmann::json();
  });
  fs->AddMethod("GetSummary", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto raw = shell::binding::Arg<nlohmann::json>(args, 0);
    if (!raw) return tl::unexpected(raw.error());
    service::modelstats::Query query;
    // A null argument skips the read and leaves the query as default-constructed; anything else
    // must read strictly as a Query.
    if (!raw->is_null()) {
      if (auto st = base::ReadJSONStrict(*raw, query); !st) return base::Err(shell::binding::ArgumentFault(0, st.error()));
    }
    auto summary = svc->GetSummary(ctx, query);
    if (!summary) return tl::unexpected(summary.error());
    // The record's JSON goes through text to become the nlohmann::json this method has to return.
    return nlohmann::json::parse(base::RecordToJSON(*summary).dump());
  });
  return fs;
}

std::shared_ptr<FrontendService> SkillOperationsPanel(std::shared_ptr<skillcontrol::PanelService> svc) {
  using S = skillcontrol::PanelService;
  auto fs = std::make_shared<FrontendService>("PanelService");
  // The page may send null for "every operation".
  fs->AddMethod("ListSkillOperations", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    // Accepts the list as the first argument or null as the whole of args. [["a","b"]] gives
    // ["a","b"], while [] and [null] both give null; ["a"] gives the string "a", which is refused
    // below. The conditional yields a temporary, and binding it to a const reference keeps it
    // alive to the end of the lambda.
    const nlohmann::json& ids = args.is_array() ? (args.empty() ? nlohmann::json() : args[0]) : args;
    std::vector<std::string> wanted;
    if (!ids.is_null()) {
      if (!ids.is_array()) return base::Err(shell::binding::ArgumentFault(0, "want a list of operation ids"));
      for (const auto& id : ids) {
        // One element of the wrong type refuses the whole request, so the service never sees a
        // partial list.
        if (!id.is_string()) return base::Err(shell::binding::ArgumentFault(0, "want a list of operation ids"));
        wanted.push_back(id.get<std::string>());
      }
    }
    // wanted is empty both for null and for an empty list, so the service gets the same request in
    // either case.
    return shell::binding::PanelJSON(svc->ListSkillOperations(ctx, wanted));
  });
  Bind(*fs, "CancelSkillOperation", svc, &S::CancelSkillOperation);
  Bind(*fs, "ReadSkillOperationArtifact", svc, &S::ReadSkillOperationArtifact);
  // An operation id nothing holds is the page's mistake.
  for (const char* name : {"CancelSkillOperation", "ReadSkillOperationArtifact"}) {
    // The Bind calls above must come first, since the wrapper is built from the method they
    // registered. bound is a copy taken before the wrapper is added under the same name, so
    // calling it reaches the original and not the wrapper itself.
    fs->AddMethod(name,
                  [bound = *fs->FindMethod(name)](const base::Context& ctx,
                                                  const nlohmann::json& args) -> base::Result<nlohmann::json> {
                    auto r = bound(ctx, args);
                    if (!r && base::Is(r.error(), skillcontrol::ErrOperationNotFound())) {
                      return base::Err(base::AsClientFault(r.error(), base::kRequestNotFoundCode));
                    }
                    // Successes and other errors go through as they came.
                    return r;
                  });
  }
  return fs;
}

std::shared_ptr<FrontendService> ModelRecordPanel(std::shared_ptr<service::modelrecord::ModelRecordService> svc) {
  using S = service::modelrecord::ModelRecordService;
  auto fs = std::make_shared<HookedService>(
      "ModelRecordService", [svc](const base::Context& ctx) { return svc->ServiceStartup(ctx, {}); });
  Bind(*fs, "SaveLaunchRecord", svc, &S::SaveLaunchRecord);
  Bind(*fs, "GetLaunchHistory", svc, &S::GetLaunchHistory);
  Bind(*fs, "GetLastLaunchRecord", svc, &S::GetLastLaunchRecord);
  Bind(*fs, "GetAllLaunchRecords", svc, &S::GetAllLaunchRecords);
  Bind(*fs, "DeleteLaunchRecords", svc, &S::DeleteLaunchRecords);
  return fs;
}

std::shared_ptr<FrontendService> WorkJobPanel(std::shared_ptr<service::work::WorkService> work) {
  using service::work::jobs::WorkJobLease;
  // Runs each time the job service asks for a lease, so a runner replaced in the meantime is
  // picked up by the next request instead of being fixed when the panel is built.
  auto jobs = std::make_shared<service::work::jobs::WorkJobService>([work]() -> base::Result<WorkJobLease> {
    // Without a work service the lease is empty: no jobs, no user and nothing to release.
    if (!work) return WorkJobLease{};
    // Shared so that the release closure can keep the lease after this lambda returns; the runner
    // stays held until then.
    auto lease = std::make_shared<service::work::runnerLease>(work->acquireRunner());
    const auto& runner = lease->runner();
    WorkJobLease out;
    // A runner may be absent or have no runtime. jobs and userID then keep their defaults, but
    // release is still set, because the lease was taken either way.
    if (runner && runner->runtime()) {
      out.jobs = runner->runtime()->Cron;
      out.userID = runner->userID();
    }
    out.release = [lease] { lease->Release(); };
    return out;
  });
  return service::work::jobs::NewWorkJobPanelService(std::move(jobs));
}

std::shared_ptr<FrontendService> StoreNoticePanel(std::vector<std::string> stores, std::string keys_store,
                                                  std::function<nlohmann::json()> lost_keys) {
  auto fs = std::make_shared<FrontendService>("StoreNoticeService");
  // The closure owns its copies of the paths and the callback, and looks for set-aside stores on
  // each call, so nothing is cached between answers.
  fs->AddMethod("ListSetAsideStores", [stores = std::move(stores), keys_store = std::move(keys_store),
                                       lost_keys = std::move(lost_keys)](
                                          const base::Context&, const nlohmann::json&) -> base::Result<nlohmann::json> {
    nlohmann::json out = nlohmann::json::array();
    // Asked once an answer, however many times the keys were set aside.
    std::optional<nlohmann::json> lost;
    for (const auto& s : service::work::workStoresSetAsideAt(stores)) {
      nlohmann::json entry = {{"store", s.Store}, {"aside", s.Aside}};
      // The store path must equal keys_store exactly to get "keys_lost"; with an empty lost_keys
      // the field is left out.
      if (s.Store == keys_store && lost_keys) {
        // With the keys set aside twice, the first entry calls lost_keys and the second reuses the
        // value; with no such entry it is not called.
        if (!lost) lost = lost_keys();
        entry["keys_lost"] = *lost;
      }
      out.push_back(std::move(entry));
    }
    return out;
  });
  return fs;
}

}  // namespace brindell::desktop
