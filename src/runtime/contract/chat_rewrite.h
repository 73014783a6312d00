// ChatRewrite: the role of a runtime kind whose engine wants a chat
// completion request written its own way (the id it serves a model under,
// its token caps, members it refuses left out). The API's readiness gate asks
// the runtime of the kind that runs the model for it (CapabilityOf) and hands
// it the one parsed request body twice: before the API checks and inlines
// the request's images, and after. Kinds without it get the client's body.
// Below the role, the readers and rewrites that several kinds share.
#pragma once

#include "base/sync/context.h"
#include "base/text/json.h"
#include "runtime/contract/types.h"

#include <cstdint>
#include <string>
#include <utility>

namespace brindell::runtime {

class ChatRewrite {
 public:
  virtual ~ChatRewrite() = default;
  // Rewrites body, a chat completion request object that names
  // requested_model, for model's engine before the request's images are
  // checked; true iff it changed anything.
  virtual bool RewriteChatBeforeImages(const base::Context& ctx, base::Json& body, const std::string& requested_model,
                                       const ModelInfo& model) {
    (void)ctx, (void)body, (void)requested_model, (void)model;
    return false;
  }
  // The same once the images are checked, inlined and limited.
  virtual bool RewriteChatAfterImages(const base::Context& ctx, base::Json& body, const std::string& requested_model,
                                      const ModelInfo& model) {
    (void)ctx, (void)body, (void)requested_model, (void)model;
    return false;
  }
};

// A number as an integer: integers as they are, positive floats truncated,
// zero or negative floats 0, numbers kept as text parsed; anything else 0.
std::int64_t intFromAny(const base::Json& v);
// (value, true) for whole numbers of 0 or more; (0, false) for anything else.
std::pair<std::int64_t, bool> nonNegativeIntFromAny(const base::Json& v);
// Caps "max_tokens" / "max_completion_tokens" by the model's parameter "max_tokens".
bool applyManifestChatMaxTokens(base::Json& body, const ModelInfo& model);

}  // namespace brindell::runtime
