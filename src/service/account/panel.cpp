#include "service/account/panel.h"

#include "shell/bridge/binding.h"

#include <string>
#include <type_traits>

namespace brindell::service::account {

namespace {

// Adds a method whose parameters are texts, read from the call's arguments in order.
template <typename F>
void AddTextMethod(shell::FrontendService& fs, std::string name, F fn) {
  fs.AddMethod(std::move(name), [fn](const base::Context&, const nlohmann::json& args) -> base::Result<nlohmann::json> {
    if constexpr (std::is_invocable_v<F>) {
      return shell::binding::Finish(fn());
    } else if constexpr (std::is_invocable_v<F, const std::string&>) {
      auto a = shell::binding::Arg<std::string>(args, 0);
      if (!a) return tl::unexpected(a.error());
      return shell::binding::Finish(fn(*a));
    } else {
      auto a = shell::binding::Arg<std::string>(args, 0);
      auto b = shell::binding::Arg<std::string>(args, 1);
      if (!a) return tl::unexpected(a.error());
      if (!b) return tl::unexpected(b.error());
      return shell::binding::Finish(fn(*a, *b));
    }
  });
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewAccountPanelService(std::shared_ptr<AccountService> svc) {
  auto fs = std::make_shared<shell::FrontendService>("AccountService");
  AddTextMethod(*fs, "IsAccountSystemEnabled", [svc] { return svc->IsAccountSystemEnabled(); });
  AddTextMethod(*fs, "IsWechatLoginEnabled", [svc] { return svc->IsWechatLoginEnabled(); });
  AddTextMethod(*fs, "IsEmailLoginEnabled", [svc] { return svc->IsEmailLoginEnabled(); });
  AddTextMethod(*fs, "GetCurrentUserInfo", [svc] { return svc->GetCurrentUserInfo(); });
  AddTextMethod(*fs, "GetAccessToken", [svc] { return svc->GetAccessToken(); });
  AddTextMethod(*fs, "GetCloudOpenAIBaseURL", [svc] { return svc->GetCloudOpenAIBaseURL(); });
  AddTextMethod(*fs, "ListAvailableDeruModels", [svc] { return svc->ListAvailableDeruModels(); });
  AddTextMethod(*fs, "Logout", [svc] { return svc->Logout(); });
  AddTextMethod(*fs, "GetWechatLoginInfo", [svc] { return svc->GetWechatLoginInfo(); });
  AddTextMethod(*fs, "GetWechatLoginQRDataURL", [svc](const std::string& s) { return svc->GetWechatLoginQRDataURL(s); });
  AddTextMethod(*fs, "BeginWechatLogin", [svc] { return svc->BeginWechatLogin(); });
  AddTextMethod(*fs, "PollWechatLogin", [svc](const std::string& s) { return svc->PollWechatLogin(s); });
  AddTextMethod(*fs, "ExchangeWechatOAuthCallback",
                [svc](const std::string& url) { return svc->ExchangeWechatOAuthCallback(url); });
  AddTextMethod(*fs, "FinalizeWechatLogin", [svc](const std::string& t) { return svc->FinalizeWechatLogin(t); });
  AddTextMethod(*fs, "SendEmailVerificationCode",
                [svc](const std::string& email) { return svc->SendEmailVerificationCode(email); });
  AddTextMethod(*fs, "EmailLogin",
                [svc](const std::string& email, const std::string& code) { return svc->EmailLogin(email, code); });
  return fs;
}

}  // namespace brindell::service::account
