// The model service as the panel calls it: a front-end service of the shell
// named "ModelService" with the panel's methods bound by name.
#pragma once

#include <memory>

#include "service/model/model_service.h"
#include "shell/bridge/services.h"

namespace brindell::service::model {

std::shared_ptr<shell::FrontendService> NewModelFrontendService(std::shared_ptr<ModelService> svc);

}  // namespace brindell::service::model
