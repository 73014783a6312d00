// Storage scopes of a conversation: the user id under which the upload and
// memory-file stores keep a chat's files (the chat's scope) and the user's
// own scope, taken from the conversation annotation or from a request
// context, with the request's own user as fallback.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/work/conversation/annotation.h"

namespace brindell::service::work::conversationscope {

// The annotation's storage user id, else the trimmed fallback. A broken
// annotation gives the fallback together with the parse error, so callers
// can note it and go on.
std::pair<std::string, base::Status> ResolveStorageUserID(const conversation::Extensions& extensions,
                                                          std::string_view fallback);

// ctx carrying the chat's storage user id / the user's own storage id.
base::Context WithStorageUserID(const base::Context& ctx, std::string id);
base::Context WithUserStorageID(const base::Context& ctx, std::string id);
// The carried id trimmed when it is not blank, else the trimmed fallback.
std::string StorageUserIDFromContext(const base::Context& ctx, std::string_view fallback);
std::string UserStorageIDFromContext(const base::Context& ctx, std::string_view fallback);

}  // namespace brindell::service::work::conversationscope
