#include "shell/notifications.h"

#include "base/error/invalid_request.h"
#include "base/text/json.h"

namespace brindell::shell {

NotificationService::NotificationService(std::shared_ptr<Notifier> notifier)
    : FrontendService("notifications"), notifier_(std::move(notifier)) {
  if (notifier_) {
    notifier_->SetResponseHandler([this](const NotificationResponse& r) {
      std::function<void(const NotificationResponse&)> fn;
      {
        std::lock_guard lock(mu_);
        fn = on_response_;
      }
      if (fn) fn(r);
    });
  }
  AddMethod(
      "SendNotification", [this](const base::Context&, const nlohmann::json& args) -> base::Result<nlohmann::json> {
        if (!args.is_object())
          return base::Err(base::Error("a notification needs an object", std::string(base::kInvalidRequestCode)));
        NotificationOptions n{base::GetString(args, "id").value_or(""), base::GetString(args, "title").value_or(""),
                              base::GetString(args, "subtitle").value_or(""),
                              base::GetString(args, "body").value_or("")};
        if (auto st = SendNotification(n); !st) return tl::unexpected(st.error());
        return nlohmann::json();
      });
  auto authorised = [this](const base::Context&, const nlohmann::json&) -> base::Result<nlohmann::json> {
    return notifier_ != nullptr;
  };
  AddMethod("CheckNotificationAuthorization", authorised);
  AddMethod("RequestNotificationAuthorization", authorised);
}

base::Status NotificationService::SendNotification(const NotificationOptions& n) {
  if (!notifier_) return base::Err("desktop notifications are not available");
  if (n.ID.empty()) return base::Err("a notification needs an id");
  return notifier_->Send(n);
}

void NotificationService::OnNotificationResponse(std::function<void(const NotificationResponse&)> fn) {
  std::lock_guard lock(mu_);
  on_response_ = std::move(fn);
}

}  // namespace brindell::shell
