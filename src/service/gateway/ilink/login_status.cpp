#include "service/gateway/ilink/login_status.h"

#include <array>

namespace brindell::service::gateway::ilink {

namespace {

constexpr std::array<LoginStatus, 5> kLoginStatuses{{
    {"wait", "pending", "等待扫码", "二维码已生成，请使用微信扫码", "pending"},
    {"scaned", "scanned", "已扫码，等待确认", "已扫码，请在微信中确认登录", "pending"},
    {"scaned_but_redirect", "scanned", "已扫码，继续确认", "扫码请求已切换节点，等待微信确认", "pending", true},
    {"expired", "expired", "二维码已过期", "二维码已过期，请重新生成", "expired"},
    {"confirmed", "bound", "绑定成功", "微信账号已绑定", "ready", false, true},
}};

constexpr LoginStatus kUnknownLoginStatus{"", "failed", "状态异常", "微信登录状态异常，请重新生成二维码", "error"};

}  // namespace

const LoginStatus& LoginStatusFor(std::string_view word) {
  for (const LoginStatus& row : kLoginStatuses) {
    if (row.word == word) return row;
  }
  return kUnknownLoginStatus;
}

}  // namespace brindell::service::gateway::ilink
