#include "service/visualmonitor/panel.h"

#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "logger/logger.h"
#include "shell/bridge/binding.h"

namespace brindell::service::visualmonitor {
namespace {

using shell::binding::Arg;
using shell::binding::ArgumentFault;

class VisualMonitorPanel : public shell::FrontendService {
 public:
  explicit VisualMonitorPanel(std::shared_ptr<MonitorService> svc)
      : FrontendService(kPanelServiceName), svc_(std::move(svc)) {}
  void OnShutdown() override {
    if (auto st = svc_->ServiceShutdown(base::Context()); !st) {
      logger::ProcessLogger()->Warn("Failed to close visual monitor service", {{"error", st.error().message()}});
    }
  }

 private:
  std::shared_ptr<MonitorService> svc_;
};

template <class T>
base::Result<T> RecordArg(const nlohmann::json& args, std::size_t i) {
  auto v = Arg<nlohmann::json>(args, i);
  if (!v) return tl::unexpected(v.error());
  T record;
  if (auto st = base::ReadJSONStrict(*v, record); !st) {
    return base::Err(ArgumentFault(i, st.error()));
  }
  return record;
}

template <class T>
base::Result<nlohmann::json> Answer(const base::Result<T>& r) {
  if (!r) return tl::unexpected(r.error());
  return nlohmann::json(base::RecordToJSON(*r));
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewVisualMonitorPanelService(std::shared_ptr<MonitorService> svc) {
  auto fs = std::make_shared<VisualMonitorPanel>(svc);
  fs->AddMethod("StartSession", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto req = RecordArg<MonitorStartRequest>(args, 0);
    if (!req) return tl::unexpected(req.error());
    auto started = svc->StartSession(ctx, *req);
    // Every session taken is the page's to stop, not a failure of ours.
    if (!started && base::Is(started.error(), kTooManySessionsCode)) {
      return tl::unexpected(base::AsClientFault(started.error(), base::kRequestConflictCode));
    }
    return Answer(started);
  });
  fs->AddMethod("StopSession", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->StopSession(ctx, *id));
  });
  fs->AddMethod("GetSession", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->GetSession(ctx, *id));
  });
  fs->AddMethod("ListSessions", [svc](const base::Context& ctx, const nlohmann::json&) -> base::Result<nlohmann::json> {
    nlohmann::json out = nlohmann::json::array();
    for (const MonitorSession& s : svc->ListSessions(ctx)) out.push_back(nlohmann::json(base::RecordToJSON(s)));
    return out;
  });
  fs->AddMethod("GetVisualContext", [svc](const base::Context& ctx, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    auto req = RecordArg<VisualContextRequest>(args, 0);
    if (!req) return tl::unexpected(req.error());
    return Answer(svc->GetVisualContext(ctx, *req));
  });
  return fs;
}

}  // namespace brindell::service::visualmonitor
