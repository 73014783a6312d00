// The shell's notification service: desktop notifications sent for the
// panel and the program, and the handler that runs when the user answers
// one (clicks it). The delivery itself is a Notifier: the desktop's
// notification server under a session (shell/gtk), or none.
#pragma once

#include "base/error/error.h"
#include "shell/bridge/services.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::shell {

struct NotificationOptions {
  std::string ID;
  std::string Title;
  std::string Subtitle;
  std::string Body;
};

struct NotificationResponse {
  std::string ID;                // the ID it was sent with
  std::string ActionIdentifier;  // "default" for a click on the notification
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Send(const NotificationOptions& n) = 0;
  // fn runs, on a thread of the notifier's, for every answer.
  virtual void SetResponseHandler(std::function<void(const NotificationResponse&)> fn) = 0;
};

// Front-end service "notifications": "SendNotification" {id, title,
// subtitle, body}, and "CheckNotificationAuthorization" /
// "RequestNotificationAuthorization", true iff notifications can be shown.
class NotificationService : public FrontendService {
 public:
  // notifier may be null: then sending fails and authorisation is false.
  explicit NotificationService(std::shared_ptr<Notifier> notifier);

  base::Status SendNotification(const NotificationOptions& n);
  void OnNotificationResponse(std::function<void(const NotificationResponse&)> fn);

 private:
  std::shared_ptr<Notifier> notifier_;
  std::mutex mu_;  // guards on_response_
  std::function<void(const NotificationResponse&)> on_response_;
};

}  // namespace brindell::shell
