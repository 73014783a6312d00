#include "service/gateway/ilink/login_status.h"

#include <array>

namespace brindell::service::gateway::ilink {

namespace {

constexpr std::array<LoginStatus, 5> kLoginStatuses{{
    {"wait", "pending", kLabelWaitingScan, kMessageQRReady, "pending"},
    {"scaned", "scanned", kLabelWaitingConfirm, kMessageScanned, "pending"},
    {"scaned_but_redirect", "scanned", kLabelConfirmAgain, kMessageRedirected, "pending", true},
    {"expired", "expired", kLabelExpired, kMessageExpiredNew, "expired"},
    {"confirmed", "bound", kLabelBindDone, kMessageWechatBound, "ready", false, true},
}};

constexpr LoginStatus kUnknownLoginStatus{"", "failed", kLabelAbnormal, kMessageBadState, "error"};

}  // namespace

const LoginStatus& LoginStatusFor(std::string_view word) {
  for (const LoginStatus& row : kLoginStatuses) {
    if (row.word == word) return row;
  }
  return kUnknownLoginStatus;
}

}  // namespace brindell::service::gateway::ilink
