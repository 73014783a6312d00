#include "service/gateway/panel.h"

#include "base/json.h"
#include "logger/logger.h"
#include "shell/binding.h"

#include <nlohmann/json.hpp>

namespace brindell::service::gateway {

namespace {

using shell::binding::Arg;

class GatewayPanel : public shell::FrontendService {
 public:
  explicit GatewayPanel(std::shared_ptr<GatewayService> svc) : FrontendService(kPanelServiceName), svc_(std::move(svc)) {}
  base::Status OnStartup(const base::Context& ctx) override { return svc_->ServiceStartup(ctx); }
  void OnShutdown() override {
    if (auto st = svc_->ServiceShutdown(base::Context()); !st) {
      logger::ProcessLogger()->Warn("Failed to write the gateway state at shutdown", {{"error", st.error().message()}});
    }
  }

 private:
  std::shared_ptr<GatewayService> svc_;
};

// A result as the panel's JSON, through the shared encoder (invalid UTF-8
// from a platform becomes U+FFFD instead of failing the call).
template <typename R>
base::Result<nlohmann::json> Answer(const R& r) {
  if (!r) return tl::unexpected(r.error());
  return base::ParseJSON(base::EncodeJSON(ToJSON(*r)));
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewGatewayPanelService(std::shared_ptr<GatewayService> svc) {
  auto fs = std::make_shared<GatewayPanel>(svc);
  using Args = const nlohmann::json&;
  using C = const base::Context&;
  fs->AddMethod("GetState", [svc](C ctx, Args) { return Answer(svc->GetState(ctx)); });
  fs->AddMethod("UpsertCredential", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto raw = Arg<nlohmann::json>(args, 0);
    if (!raw) return tl::unexpected(raw.error());
    auto input = DecodeUpsertCredentialInput(*raw);
    if (!input) return base::WrapErr(input.error(), "argument 1: {}");
    return Answer(svc->UpsertCredential(ctx, std::move(*input)));
  });
  fs->AddMethod("CheckCredential", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto platform = Arg<std::string>(args, 0);
    if (!platform) return tl::unexpected(platform.error());
    return Answer(svc->CheckCredential(ctx, *platform));
  });
  fs->AddMethod("SetAgentOnline", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->SetAgentOnline(ctx, *id));
  });
  fs->AddMethod("SetAgentOffline", [svc](C ctx, Args args) -> base::Result<nlohmann::json> {
    auto id = Arg<std::string>(args, 0);
    if (!id) return tl::unexpected(id.error());
    return Answer(svc->SetAgentOffline(ctx, *id));
  });
  return fs;
}

}  // namespace brindell::service::gateway
