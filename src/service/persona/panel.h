// The persona console as the web panel reaches it: the front-end service
// "PersonaService" with every operation, whose start-up and shutdown hooks
// load and write the console file.
#pragma once

#include "service/persona/persona_service.h"
#include "shell/bridge/services.h"

#include <memory>

namespace brindell::service::persona {

inline constexpr const char* kPanelServiceName = "PersonaService";

// The front-end service over svc. Each call's arguments are the method's
// parameters after the context, in order, as a JSON array; records are read
// strictly (a value of the wrong type fails the call).
std::shared_ptr<shell::FrontendService> NewPersonaPanelService(std::shared_ptr<PersonaService> svc);

}  // namespace brindell::service::persona
