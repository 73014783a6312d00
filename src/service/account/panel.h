// The account service as the web panel reaches it.
#pragma once

#include "service/account/account_service.h"
#include "shell/bridge/services.h"

#include <memory>

namespace brindell::service::account {

// The front-end service "AccountService" over svc.
std::shared_ptr<shell::FrontendService> NewAccountPanelService(std::shared_ptr<AccountService> svc);

}  // namespace brindell::service::account
