#include "api/openai/shared/context.h"

#include "config/config.h"
#include "manager/manager.h"

namespace brindell::api::openai {

bool APIContext::logsRequestPayloads() const {
  if (!inference_manager) return false;
  auto cfg = inference_manager->GetConfig();
  return cfg && cfg->API.LogRequestPayload;
}

void APIContext::logFinalRequestPayload(std::string_view endpoint, std::string_view model, std::string_view target,
                                        bool stream, const Payload& payload) const {
  if (!inference_manager) return;
  openai::logFinalRequestPayload(inference_manager->GetConfig(), endpoint, model, target, stream, payload);
}

}  // namespace brindell::api::openai
