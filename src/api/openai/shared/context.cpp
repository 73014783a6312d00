/*
 * Answers questions that depend on both the manager and the start-up options: whether payloads are
 * logged, and where a request's media may come from. The configuration is asked for at each call,
 * not kept here.
 */
#include "api/openai/shared/context.h"

#include "config/config.h"
#include "manager/manager.h"

#include <algorithm>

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

ImageSourcePolicy APIContext::imageSourcePolicy(runtime::MediaCaller caller) const {
  ImageSourcePolicy policy;
  policy.caller = caller;
  // An empty folder name is left out instead of being listed as a permitted directory.
  if (!options.paste_dir.empty()) policy.own_dirs.push_back(options.paste_dir);
  if (options.image_guard) {
    policy.guard = *options.image_guard;
    // The download limit is a ceiling: a guard set lower keeps its own figure.
    policy.guard.max_bytes = std::min<std::uint64_t>(policy.guard.max_bytes, kImageDownloadLimit);
  }
  return policy;
}

}  // namespace brindell::api::openai
